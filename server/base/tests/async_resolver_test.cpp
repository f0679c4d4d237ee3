// Look-ups that never hold their caller: every look-up is bounded, however silent the name
// servers (the given ones and the system's), and the asynchronous resolver answers off the
// caller's thread, shares a look-up between equal requests, and never calls back a request given
// up, also when it is destroyed with look-ups in flight. A thread that cannot be made fails
// nothing for good: the request waits for a later submit, and a system look-up fails at once.

#include "AsyncResolver.h"
#include "HostResolver.h"

#include "TestSupport/SilentNameServer.h"
#include "TestSupport/ThreadStarter.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef std::chrono::steady_clock Clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The process asks only the silent server 127.0.0.54 when it falls back to the system resolver.
class ResolverTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pSystem = new TestSupport::SilentNameServer("127.0.0.54");
        ASSERT_TRUE(s_pSystem->Ok());
        ASSERT_TRUE(TestSupport::UsePrivateResolvConf(s_pSystem->Address()));
    }
    static void TearDownTestSuite()
    {
        delete s_pSystem;
        s_pSystem = nullptr;
    }
    void SetUp() override
    {
        SetResolveTimeoutMs(800);
    }
    void TearDown() override
    {
        SetResolveTimeoutMs(DEFAULT_RESOLVE_TIMEOUT_MS);
    }

    static TestSupport::SilentNameServer* s_pSystem;
};

TestSupport::SilentNameServer* ResolverTest::s_pSystem = nullptr;

// Each way of looking a name up ends within its bound, having asked the silent servers.
TEST_F(ResolverTest, EveryLookUpIsBounded)
{
    TestSupport::SilentNameServer silent("127.0.0.53");
    TestSupport::SilentNameServer second("127.0.0.55");
    ASSERT_TRUE(silent.Ok() && second.Ok());
    struct Case_t
    {
        const char* what;
        std::function<bool()> lookUp;
        long long boundMs;
    };
    const std::vector<Case_t> cases = {
        {"one silent name server", [&] {
             Zu::CIpAddress address;
             return GetIpAddressByHost("never.gw.test", address, silent.Address(), "", 600);
         }, 600},
        // The second server is asked after the first has had its second.
        {"two silent name servers", [&] {
             Zu::CIpAddress address;
             return GetIpAddressByHost("never.gw.test", address, silent.Address(), second.Address(), 1600);
         }, 1600},
        {"a name server given by a name the system cannot find", [&] {
             Zu::CIpAddress address;
             return GetIpAddressByHost("never.gw.test", address, "ns.gw.test", "", 600);
         }, 600},
        {"the system resolver", [&] {
             Zu::CIpAddress address;
             return GetIpAddressByHost("never.gw.test", address, 600);
         }, 600},
        {"the whole sequence", [&] {
             return ResolveRemoteHost("never.gw.test", silent.Address(), "", 800).source !=
                    RemoteHostResult_t::SOURCE_NONE;
         }, 800},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const unsigned before = silent.Queries() + second.Queries() + s_pSystem->Queries();
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(c.lookUp());
        const long long took = MillisecondsSince(start);
        EXPECT_GE(took, c.boundMs - 50);
        // Without the bound udns takes 28 s and more: the slack on top of it is for a busy
        // machine (3 s was once not enough under a load of 25 on eight cores).
        EXPECT_LT(took, c.boundMs + 10000);
        EXPECT_GT(silent.Queries() + second.Queries() + s_pSystem->Queries(), before);
    }
    EXPECT_GT(second.Queries(), 0u);
    EXPECT_GT(s_pSystem->Queries(), 0u);
}

TEST_F(ResolverTest, AnswersComeOffTheCallersThreadWithinTheBound)
{
    TestSupport::SilentNameServer silent("127.0.0.53");
    ASSERT_TRUE(silent.Ok());
    AsyncResolver resolver(2);
    std::mutex mutex;
    std::condition_variable done;
    int answers = 0;
    RemoteHostResult_t last;
    std::thread::id answeredOn;
    const auto callback = [&](const RemoteHostResult_t& result) {
        std::lock_guard<std::mutex> lock(mutex);
        ++answers;
        last = result;
        answeredOn = std::this_thread::get_id();
        done.notify_all();
    };
    // Long enough that an answer right after the submits would mean they waited for it.
    SetResolveTimeoutMs(3000);
    const AsyncResolver::Request_t request{"never.gw.test", silent.Address(), ""};
    AsyncResolver::Ticket_t first = resolver.Submit(request, callback);
    AsyncResolver::Ticket_t second = resolver.Submit(request, callback);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(0, answers);
    }
    EXPECT_EQ(2u, resolver.GetInFlight());
    EXPECT_EQ(2u, resolver.GetSubmits());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return answers == 2; }));
    EXPECT_EQ(DEFAULT_ADDRESS, last.address);
    EXPECT_EQ(RemoteHostResult_t::SOURCE_NONE, last.source);
    EXPECT_NE(std::this_thread::get_id(), answeredOn);
    // Two equal requests in flight shared one look-up.
    EXPECT_EQ(1u, resolver.GetLookUps());
    EXPECT_EQ(0u, resolver.GetInFlight());
}

TEST_F(ResolverTest, RequestsGivenUpAreNeverAnswered)
{
    // A look-up that waits until the test lets it go.
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::atomic<int> started{0};
    AsyncResolver::LookUp_t slow = [&](const AsyncResolver::Request_t& request) {
        started.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        release.wait(lock, [&] { return released; });
        RemoteHostResult_t result;
        result.address = request.host == "a.gw.test" ? "10.0.0.1" : "10.0.0.2";
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        return result;
    };
    std::atomic<int> calls{0};
    const auto count = [&](const RemoteHostResult_t&) { calls.fetch_add(1); };
    std::unique_ptr<AsyncResolver> resolver(new AsyncResolver(2, slow));
    AsyncResolver::Ticket_t abandoned = resolver->Submit({"a.gw.test", "", ""}, count);
    AsyncResolver::Ticket_t cancelled = resolver->Submit({"b.gw.test", "", ""}, count);
    AsyncResolver::Ticket_t kept = resolver->Submit({"a.gw.test", "", ""}, count);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return started.load() == 2; }, 5000));
    AsyncResolver::Abandon(abandoned);
    AsyncResolver::Cancel(cancelled);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    release.notify_all();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return calls.load() == 1; }, 5000));
    // Destroyed with a look-up in flight: it waits for the look-up and answers nobody.
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = false;
    }
    resolver->Submit({"c.gw.test", "", ""}, count);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return started.load() == 3; }, 5000));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        release.notify_all();
    });
    resolver.reset();
    releaser.join();
    EXPECT_EQ(1, calls.load());
}

// A callback may give its own request up (a record that changes its host while answered).
TEST_F(ResolverTest, CallbackMayCancelItself)
{
    AsyncResolver resolver(1, [](const AsyncResolver::Request_t&) {
        RemoteHostResult_t result;
        result.address = "10.0.0.9";
        result.source = RemoteHostResult_t::SOURCE_SYSTEM;
        return result;
    });
    std::atomic<int> calls{0};
    AsyncResolver::Ticket_t ticket;
    std::mutex ticketMutex;
    {
        std::lock_guard<std::mutex> lock(ticketMutex);
        ticket = resolver.Submit({"self.gw.test", "", ""}, [&](const RemoteHostResult_t&) {
            std::lock_guard<std::mutex> lock(ticketMutex);
            AsyncResolver::Cancel(ticket);
            calls.fetch_add(1);
        });
    }
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return calls.load() == 1; }, 5000));
}

// With no resolver thread to be had, requests wait (those that share a look-up too), and every
// later submit tries again, also one that joins the waiting look-up.
TEST_F(ResolverTest, RequestsWaitForAThreadAndAreAnsweredOnceOneCanBeMade)
{
    TestSupport::ThreadStarter starter;
    starter.Refuse(true);
    AsyncResolver resolver(2, [](const AsyncResolver::Request_t&) {
        RemoteHostResult_t result;
        result.address = "10.0.0.7";
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        return result;
    });
    std::atomic<int> answers{0};
    const auto count = [&](const RemoteHostResult_t& result) {
        EXPECT_EQ("10.0.0.7", result.address);
        answers.fetch_add(1);
    };
    const AsyncResolver::Request_t request{"wait.gw.test", "", ""};
    AsyncResolver::Ticket_t first = resolver.Submit(request, count);
    AsyncResolver::Ticket_t shared = resolver.Submit(request, count);
    EXPECT_EQ(2, starter.Tries());
    EXPECT_EQ(2u, resolver.GetInFlight());
    EXPECT_EQ(0u, resolver.GetLookUps());
    EXPECT_EQ(0, answers.load());

    starter.Refuse(false);
    AsyncResolver::Ticket_t last = resolver.Submit(request, count);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return answers.load() == 3; }, 5000)) << answers.load() << " answers";
    EXPECT_EQ(1u, resolver.GetLookUps());
    EXPECT_EQ(0u, resolver.GetInFlight());
}

// A system look-up whose thread cannot be made fails at once, and leaves no count behind: once
// threads can be made, look-ups beyond the limit of those in flight work.
TEST_F(ResolverTest, SystemLookUpsWithoutAThreadFailAtOnce)
{
    {
        TestSupport::ThreadStarter starter;
        starter.Refuse(true);
        for (int i = 0; i < 12; ++i)
        {
            Zu::CIpAddress address;
            const Clock::time_point start = Clock::now();
            EXPECT_FALSE(GetIpAddressByHost("localhost", address, 3000));
            EXPECT_LT(MillisecondsSince(start), 1000);
        }
        EXPECT_EQ(12, starter.Tries());
    }
    Zu::CIpAddress address;
    ASSERT_TRUE(GetIpAddressByHost("localhost", address, 3000));
    EXPECT_EQ(Zu::CIpAddress("127.0.0.1"), address);
}

// A resolver whose look-ups the test holds: retries until it lets them go (at the latest when
// it ends), first look-ups never. Notes the order in which hosts are looked up, and counts the
// answers.
class HeldRetries
{
public:
    explicit HeldRetries(size_t threads)
        : m_Resolver(threads, [this](const AsyncResolver::Request_t& request) {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Order.push_back(request.host);
            m_Wake.wait(lock, [&] { return m_Released || !request.retry; });
            RemoteHostResult_t result;
            result.address = DEFAULT_ADDRESS;
            return result;
        })
    {
    }
    ~HeldRetries()
    {
        Release();
    }
    void Ask(const std::string& host, bool retry)
    {
        AsyncResolver::Request_t request{host, "", ""};
        request.retry = retry;
        m_Resolver.Submit(request, [this](const RemoteHostResult_t&) { m_Answers.fetch_add(1); });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Wake.notify_all();
    }
    std::vector<std::string> Order()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Order;
    }
    int Answers() const
    {
        return m_Answers.load();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Released = false;
    std::vector<std::string> m_Order;
    std::atomic<int> m_Answers{0};
    AsyncResolver m_Resolver;
};

// Retries of hosts that do not resolve never keep a first look-up waiting: they run on all
// threads but one, and a first look-up finds that one while they are all held.
TEST_F(ResolverTest, RetriesLeaveAThreadToFirstLookUps)
{
    HeldRetries held(4);
    for (int k = 0; k < 6; ++k)
    {
        held.Ask("held" + std::to_string(k) + ".gw.test", true);
    }
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return held.Order().size() >= 3; }, 5000));
    held.Ask("new.gw.test", false);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return held.Answers() == 1; }, 5000))
        << "the first look-up waited behind the retries";
    const std::vector<std::string> order = held.Order();
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ("new.gw.test", order.back());
    held.Release();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return held.Answers() == 7; }, 5000));
}

// Queued first look-ups go before queued retries, oldest first; a first look-up of a host whose
// retry is queued makes that retry a first look-up.
TEST_F(ResolverTest, FirstLookUpsAreQueuedBeforeRetries)
{
    HeldRetries held(1);
    // The one thread is held by the first retry; the rest queue behind it.
    held.Ask("r0.gw.test", true);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return held.Order().size() == 1; }, 5000));
    held.Ask("r1.gw.test", true);
    held.Ask("r2.gw.test", true);
    held.Ask("f1.gw.test", false);
    held.Ask("r2.gw.test", false);
    held.Ask("f2.gw.test", false);
    held.Release();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return held.Answers() == 6; }, 5000));
    const std::vector<std::string> expected = {"r0.gw.test", "r2.gw.test", "f1.gw.test", "f2.gw.test", "r1.gw.test"};
    EXPECT_EQ(expected, held.Order());
}
} // namespace
