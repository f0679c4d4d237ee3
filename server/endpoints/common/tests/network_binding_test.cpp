// The network binding every endpoint kind stands on: interface records that come before or
// after the links, go and come back, change address or MAC (the system's own MAC when the record
// has none); hosts resolved off the configuration path, once per host, with late answers for a
// host that changed since dropped; and a binding destroyed while a look-up is in flight.

#include "NetworkBinding.h"

#include "EndpointTestSupport.h"

#include "Network.h"
#include "TestSupport/SilentNameServer.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using EndpointTest::ServerParts;
using EndpointTest::WaitFor;

namespace
{
// The least record a binding needs: its kind, id and logger.
class TestRecord : public EndpointDbBase
{
public:
    TestRecord(ServerContext& context)
        : EndpointDbBase("MpegIpSource", "binding.test", "b1", context, "route", {})
    {
    }
    Logger& GetLogger()
    {
        return m_Logger;
    }
};

// A record with its binding, counting the changes the binding reports under the lock.
struct Bound
{
    Bound(ServerContext& context, NetworkBinding::Options_t options = NetworkBinding::Options_t())
        : record(context)
        , binding(record, record.GetLogger(), mutex, context, options, [this](NetworkBinding::Cause_e) {
            // Runs under the configuration lock: taking it again must work (it is recursive).
            std::lock_guard<std::recursive_mutex> lock(mutex);
            changes.fetch_add(1);
        })
    {
    }
    NetworkBinding::View_t View(size_t i = 0)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return binding.GetView(i);
    }

    std::recursive_mutex mutex;
    TestRecord record;
    std::atomic<int> changes{0};
    NetworkBinding binding;
};

class NetworkBindingTest : public ::testing::Test
{
protected:
    ServerParts m_Parts;
};

// The interface's records in every order: each state of the view is the one the records say,
// and every change of them reaches the record.
TEST_F(NetworkBindingTest, InterfaceRecordsInAnyOrder)
{
    struct Case_t
    {
        const char* what;
        bool before;
    };
    for (const Case_t& c : {Case_t{"records before the links", true}, Case_t{"records after the links", false}})
    {
        SCOPED_TRACE(c.what);
        const std::string id = c.before ? "if-before" : "if-after";
        if (c.before)
        {
            m_Parts.SetInterface(id, "eth7", "192.0.2.7", 24, true, "02:00:00:00:00:07", "192.0.2.1");
        }
        Bound bound(m_Parts.m_Context);
        bound.binding.SetLink(id);
        EXPECT_EQ(c.before, bound.View().found);
        if (!c.before)
        {
            m_Parts.SetInterface(id, "eth7", "192.0.2.7", 24, true, "02:00:00:00:00:07", "192.0.2.1");
            EXPECT_GE(bound.changes.load(), 1);
        }
        NetworkBinding::View_t view = bound.View();
        ASSERT_TRUE(view.found);
        EXPECT_EQ("eth7", view.info.name);
        EXPECT_EQ("192.0.2.7", view.info.address);
        EXPECT_EQ("255.255.255.0", view.info.netmask);
        EXPECT_EQ("192.0.2.1", view.info.gateway);
        EXPECT_EQ("02:00:00:00:00:07", view.info.mac);
        EXPECT_EQ(Common::LINK_STATUS_UP, view.info.linkStatus);

        // Link down, a new address, a new MAC: each reaches the record.
        int changes = bound.changes.load();
        m_Parts.SetLink(id, false);
        EXPECT_EQ(Common::LINK_STATUS_DOWN, bound.View().info.linkStatus);
        m_Parts.SetDevice(id, "192.0.2.8", 24, "192.0.2.1");
        EXPECT_EQ("192.0.2.8", bound.View().info.address);
        m_Parts.SetStatus(id, "eth7", "02:00:00:00:00:08");
        EXPECT_EQ("02:00:00:00:00:08", bound.View().info.mac);
        EXPECT_EQ(changes + 3, bound.changes.load());

        // The records go: the view says so; they come back: the view is whole again.
        m_Parts.m_NetworkManager.NetworkInterfaceStatusEvent(
            "NetworkInterfaceStatusStream",
            {EndpointTest::Entry("2-0", {EndpointTest::DeleteEvent<QorProto::NetworkInterfaceStatusEvent>(id)})});
        EXPECT_FALSE(bound.View().found);
        m_Parts.SetStatus(id, "eth7", "02:00:00:00:00:08");
        EXPECT_TRUE(bound.View().found);
        EXPECT_EQ("eth7", bound.View().info.name);

        // Another interface's records are none of this record's business.
        changes = bound.changes.load();
        m_Parts.SetInterface(id + "-other", "eth9", "198.51.100.9", 24, true);
        EXPECT_EQ(changes, bound.changes.load());
    }
}

// A record without a MAC gets the interface's own, read from the system; a MAC written later
// replaces it.
TEST_F(NetworkBindingTest, SystemMacWhenTheRecordHasNone)
{
    ASSERT_EQ(0, TestSupport::Run({"ip", "link", "add", "qbind0", "type", "veth", "peer", "name", "qbind1"}));
    const std::string own = Network::GetMacAddressFromOs("qbind0").ToString(true);
    ASSERT_NE("00:00:00:00:00:00", own);
    m_Parts.SetInterface("dummy", "qbind0", "192.0.2.20", 24, true, "");
    Bound bound(m_Parts.m_Context);
    bound.binding.SetLink("dummy");
    EXPECT_EQ(own, bound.View().info.mac);
    m_Parts.SetStatus("dummy", "qbind0", "02:11:22:33:44:55");
    EXPECT_EQ("02:11:22:33:44:55", bound.View().info.mac);
    TestSupport::Run({"ip", "link", "del", "qbind0"});
}

// A resolver whose look-ups wait until the test lets each host's answer go.
class HeldResolver
{
public:
    HeldResolver()
        : m_Resolver(4, [this](const AsyncResolver::Request_t& request) { return LookUp(request); })
    {
    }
    ~HeldResolver()
    {
        ReleaseAll();
    }
    AsyncResolver& Get()
    {
        return m_Resolver;
    }
    void Release(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released.push_back(host);
        m_Wake.notify_all();
    }
    void ReleaseAll()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_All = true;
        m_Wake.notify_all();
    }
    int Started()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Started;
    }

private:
    RemoteHostResult_t LookUp(const AsyncResolver::Request_t& request)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Started;
        m_Wake.wait(lock, [&] {
            return m_All || std::find(m_Released.begin(), m_Released.end(), request.host) != m_Released.end();
        });
        RemoteHostResult_t result;
        result.address = request.host == "old.gw.test" ? "10.0.0.1" : "10.0.0.2";
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        return result;
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::vector<std::string> m_Released;
    bool m_All = false;
    int m_Started = 0;
    AsyncResolver m_Resolver;
};

TEST_F(NetworkBindingTest, HostsResolveOnceAndLateAnswersAreDropped)
{
    m_Parts.SetInterface("if-h", "eth3", "192.0.2.3", 24, true);
    HeldResolver held;
    NetworkBinding::Options_t options;
    options.resolver = &held.Get();
    Bound bound(m_Parts.m_Context, options);

    // The first host: the link is set while its look-up is held, and keeps the placeholder
    // until the answer comes.
    bound.binding.SetLink("if-h", "old.gw.test");
    EXPECT_EQ(DEFAULT_ADDRESS, bound.View().address);
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 1; }, 5000));
    // The same host again (any record update that leaves it) asks nobody again.
    bound.binding.SetLink("if-h", "old.gw.test");
    held.Release("old.gw.test");
    ASSERT_TRUE(WaitFor([&] { return bound.View().address == "10.0.0.1"; }, 5000));
    EXPECT_EQ(1, held.Started());
    const int changes = bound.changes.load();
    EXPECT_GE(changes, 1);

    // A host changed while the old one's answer is on its way: the old answer is dropped, and
    // the link is held (what it had was the old host's) until the new one's comes.
    bound.binding.SetLink("if-h", "slow.gw.test");
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 2; }, 5000));
    EXPECT_TRUE(bound.View().HostHeld());
    bound.binding.SetLink("if-h", "new.gw.test");
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 3; }, 5000));
    EXPECT_EQ(DEFAULT_ADDRESS, bound.View().address);
    EXPECT_TRUE(bound.View().HostHeld());
    held.Release("new.gw.test");
    ASSERT_TRUE(WaitFor([&] { return bound.View().address == "10.0.0.2"; }, 5000));
    EXPECT_FALSE(bound.View().HostHeld());
    held.Release("slow.gw.test");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("new.gw.test", bound.View().host);
    EXPECT_EQ("10.0.0.2", bound.View().address);

    // Destroyed while a look-up is in flight: nothing is called back afterwards.
    std::unique_ptr<Bound> doomed(new Bound(m_Parts.m_Context, options));
    doomed->binding.SetLink("if-h", "gone.gw.test");
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 4; }, 5000));
    doomed.reset();
    held.ReleaseAll();
}

// A name server that never answers holds nothing: the link is set at once, the look-up ends
// within its bound, and the link stays at the placeholder, said once.
TEST_F(NetworkBindingTest, SilentNameServerHoldsNothing)
{
    TestSupport::SilentNameServer silent("127.0.0.53");
    TestSupport::SilentNameServer system("127.0.0.54");
    ASSERT_TRUE(silent.Ok() && system.Ok());
    ASSERT_TRUE(TestSupport::UsePrivateResolvConf(system.Address()));
    // Long enough that a look-up over when SetLink returns would mean SetLink waited for it.
    SetResolveTimeoutMs(3000);
    SystemProto::NetworkInterfaceEvent servers;
    servers.set_id("if-s");
    servers.mutable_payload()->mutable_nameservers()->set_primary(silent.Address());
    m_Parts.m_NetworkManager.NetworkInterfaceEvent("NetworkInterfaceStream",
                                                   {EndpointTest::Entry("1-0", {servers.SerializeAsString()})});
    m_Parts.SetInterface("if-s", "eth4", "192.0.2.4", 24, true);
    Bound bound(m_Parts.m_Context);
    bound.binding.SetLink("if-s", "never.gw.test");
    {
        std::lock_guard<std::recursive_mutex> lock(bound.mutex);
        EXPECT_TRUE(bound.binding.IsResolving(0));
    }
    EXPECT_EQ(DEFAULT_ADDRESS, bound.View().address);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::recursive_mutex> lock(bound.mutex);
        return !bound.binding.IsResolving(0);
    }, 10000));
    EXPECT_GT(silent.Queries(), 0u);
    EXPECT_GT(system.Queries(), 0u);
    EXPECT_EQ(DEFAULT_ADDRESS, bound.View().address);
    EXPECT_EQ(silent.Address(), bound.View().primary);
    EXPECT_TRUE(bound.View().HostHeld());
    SetResolveTimeoutMs(DEFAULT_RESOLVE_TIMEOUT_MS);
}

// The configuration path changes a host while the old host's answer waits for the configuration
// lock, and deletes the record right after: the answer given up must never run on the binding
// that is gone (nor on its record's lock). The configuration path lets the lock go and takes it
// again at once to delete, ahead of the answer woken by the release; each round is the whole
// race, repeated so that an unsafe binding is caught under the sanitizers.
TEST_F(NetworkBindingTest, AnAnswerGivenUpNeverOutlivesTheBinding)
{
    m_Parts.SetInterface("if-r", "eth5", "192.0.2.5", 24, true);
    std::atomic<int> looked{0};
    AsyncResolver resolver(2, [&](const AsyncResolver::Request_t&) {
        looked.fetch_add(1);
        RemoteHostResult_t result;
        result.address = "10.0.0.3";
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        return result;
    });
    NetworkBinding::Options_t options;
    options.resolver = &resolver;
    // An answer let loose on a freed record most often blocks for good on its freed lock, where
    // the sanitizer does not look: a round that takes seconds (it takes milliseconds) ends the
    // test with that said.
    std::mutex watched;
    std::condition_variable roundDone;
    int rounds = 0;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watched);
        for (int seen = 0; !over; seen = rounds)
        {
            if (!roundDone.wait_for(lock, std::chrono::seconds(10), [&] { return over || rounds != seen; }))
            {
                std::fprintf(stderr, "Round %d of the binding's deletion has hung: an answer given up ran on it.\n",
                             rounds + 1);
                std::abort();
            }
        }
    });
    for (int round = 0; round < 20; ++round)
    {
        {
            std::lock_guard<std::mutex> lock(watched);
            rounds = round;
        }
        roundDone.notify_all();
        std::unique_ptr<Bound> bound(new Bound(m_Parts.m_Context, options));
        {
            std::lock_guard<std::recursive_mutex> config(bound->mutex);
            const int before = looked.load();
            bound->binding.SetLink("if-r", "first.gw.test");
            // The answer is on its way and waits for the lock this thread holds.
            ASSERT_TRUE(WaitFor([&] { return looked.load() > before; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bound->binding.SetLink("if-r", "second.gw.test");
        }
        bound.reset();
    }
    {
        std::lock_guard<std::mutex> lock(watched);
        over = true;
    }
    roundDone.notify_all();
    watchdog.join();
}

// A host that does not resolve is held and looked up again on its own, the pause doubling up to
// the longest; said once when it starts failing and once when it resolves; and nothing more is
// asked once it has.
TEST_F(NetworkBindingTest, AHeldHostIsLookedUpAgainUntilItResolves)
{
    m_Parts.SetInterface("if-t", "eth6", "192.0.2.6", 24, true);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    bool answering = false;
    AsyncResolver resolver(2, [&](const AsyncResolver::Request_t&) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        RemoteHostResult_t result;
        result.address = answering ? "10.0.0.4" : DEFAULT_ADDRESS;
        result.source = answering ? RemoteHostResult_t::SOURCE_NAME_SERVERS : RemoteHostResult_t::SOURCE_NONE;
        return result;
    });
    const auto lookUps = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    };
    NetworkBinding::Options_t options;
    options.resolver = &resolver;
    options.retryFirst = std::chrono::milliseconds(10);
    options.retryLongest = std::chrono::milliseconds(20);
    options.texts.unresolved = "<host><link> does not resolve.";
    EndpointTest::StdoutCapture capture;
    Bound bound(m_Parts.m_Context, options);
    bound.binding.SetLink("if-t", "late.gw.test");
    ASSERT_TRUE(WaitFor([&] { return lookUps() >= 9; }, 10000));
    EXPECT_TRUE(bound.View().HostHeld());
    EXPECT_EQ(DEFAULT_ADDRESS, bound.View().address);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each pause at least what it should be; capped, eight of them take well under what
        // doubling without a cap would (2.55 s).
        for (size_t k = 1; k < 9; ++k)
        {
            const auto least = std::chrono::milliseconds(k == 1 ? 10 : 20);
            EXPECT_GE(times[k] - times[k - 1], least) << "pause " << k;
        }
        EXPECT_LT(times[8] - times[0], std::chrono::milliseconds(2000));
        answering = true;
    }
    ASSERT_TRUE(WaitFor([&] { return !bound.View().HostHeld(); }, 5000));
    EXPECT_EQ("10.0.0.4", bound.View().address);
    EXPECT_GE(bound.changes.load(), 1);
    const size_t after = lookUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after, lookUps());
    EXPECT_EQ(1u, capture.Count("late.gw.test of link 1 does not resolve."));
    EXPECT_EQ(1u, capture.Count("The remote host late.gw.test of link 1 resolves now, to 10.0.0.4"));
}
} // namespace
