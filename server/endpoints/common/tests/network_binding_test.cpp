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
#include <map>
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

// A resolver whose look-ups wait until the test lets each host's answer go. Each host's answer
// comes from `answers` (an empty address fails), `otherwise` for a host not listed.
class HeldResolver
{
public:
    explicit HeldResolver(size_t threads = 4,
                          const std::map<std::string, std::string>& answers = {{"old.gw.test", "10.0.0.1"}},
                          const std::string& otherwise = "10.0.0.2")
        : m_Answers(answers)
        , m_Otherwise(otherwise)
        , m_Resolver(
              threads, [this](const AsyncResolver::Request_t& request) { return LookUp(request); },
              [this](const AsyncResolver::Request_t&) { m_Delivering.fetch_add(1); })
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
    // Answers that went past every check of the resolver into the binding (they may still wait
    // for its configuration lock).
    int Delivering() const
    {
        return m_Delivering.load();
    }

private:
    RemoteHostResult_t LookUp(const AsyncResolver::Request_t& request)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Started;
        m_Wake.wait(lock, [&] {
            return m_All || std::find(m_Released.begin(), m_Released.end(), request.host) != m_Released.end();
        });
        const auto listed = m_Answers.find(request.host);
        RemoteHostResult_t result;
        result.address = listed != m_Answers.end() ? listed->second : m_Otherwise;
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        if (result.address.empty())
        {
            result.address = DEFAULT_ADDRESS;
            result.source = RemoteHostResult_t::SOURCE_NONE;
        }
        return result;
    }

    const std::map<std::string, std::string> m_Answers;
    const std::string m_Otherwise;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::vector<std::string> m_Released;
    bool m_All = false;
    int m_Started = 0;
    std::atomic<int> m_Delivering{0};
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
    // Both were asked. On a busy machine the system resolver's thread, left to finish alone, may
    // send its query only after the look-up has given up on it, and a server may read late.
    EXPECT_TRUE(WaitFor([&] { return silent.Queries() > 0 && system.Queries() > 0; }, 10000));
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

// A link removed while its host's answer waits for the configuration lock, and another link
// added in its place: the old answer must not land on the new link (whose first look-up is just
// as new as the old one's was), and when the new host then fails the link is held, never
// configured towards the mark.
TEST_F(NetworkBindingTest, AnAnswerForARemovedLinkNeverReachesTheLinkInItsPlace)
{
    m_Parts.SetInterface("if-g", "eth8", "192.0.2.8", 24, true);
    // One resolver thread: it takes the new host's look-up only once the old answer is through.
    HeldResolver held(1, {{"old.gw.test", "10.9.9.9"}, {"new.gw.test", ""}});
    NetworkBinding::Options_t options;
    options.resolver = &held.Get();
    // No later try within the test.
    options.retryFirst = std::chrono::minutes(10);
    Bound bound(m_Parts.m_Context, options);
    bound.binding.SetLink("if-g", "old.gw.test");
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 1; }, 5000));
    {
        std::lock_guard<std::recursive_mutex> config(bound.mutex);
        held.Release("old.gw.test");
        // The answer is past the resolver's checks and waits for this lock.
        ASSERT_TRUE(WaitFor([&] { return held.Delivering() == 1; }, 5000));
        bound.binding.SetLinks({});
        bound.binding.SetLink("if-g", "new.gw.test");
    }
    ASSERT_TRUE(WaitFor([&] { return held.Started() == 2; }, 5000));
    NetworkBinding::View_t view = bound.View();
    EXPECT_EQ("new.gw.test", view.host);
    EXPECT_EQ(DEFAULT_ADDRESS, view.address);
    EXPECT_TRUE(view.HostHeld());

    held.Release("new.gw.test");
    // The failed answer has set the host's next try.
    ASSERT_TRUE(WaitFor([&] { return held.Get().GetSubmits() == 3; }, 5000));
    view = bound.View();
    EXPECT_EQ(DEFAULT_ADDRESS, view.address);
    EXPECT_TRUE(view.HostHeld());
    {
        std::lock_guard<std::recursive_mutex> config(bound.mutex);
        EXPECT_TRUE(bound.binding.IsHeld(0));
    }
}

// A resolver whose answers the test sets per host as it goes (an unlisted host fails); it
// notes every look-up's host, name server and time.
class ScriptedResolver
{
public:
    struct Asked_t
    {
        std::string host;
        std::string primary;
        std::chrono::steady_clock::time_point at;
    };

    ScriptedResolver()
        : m_Resolver(2, [this](const AsyncResolver::Request_t& request) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_LookUps.push_back(Asked_t{request.host, request.primary, std::chrono::steady_clock::now()});
            const auto listed = m_Answers.find(request.host);
            RemoteHostResult_t result;
            result.address = listed != m_Answers.end() ? listed->second : DEFAULT_ADDRESS;
            result.source = listed != m_Answers.end() ? RemoteHostResult_t::SOURCE_NAME_SERVERS
                                                      : RemoteHostResult_t::SOURCE_NONE;
            return result;
        })
    {
    }
    AsyncResolver& Get()
    {
        return m_Resolver;
    }
    void Answer(const std::string& host, const std::string& address)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Answers[host] = address;
    }
    std::vector<Asked_t> LookUps()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LookUps;
    }
    size_t Count(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<size_t>(std::count_if(m_LookUps.begin(), m_LookUps.end(),
                                                 [&](const Asked_t& lookUp) { return lookUp.host == host; }));
    }

private:
    std::mutex m_Mutex;
    std::map<std::string, std::string> m_Answers;
    std::vector<Asked_t> m_LookUps;
    AsyncResolver m_Resolver;
};

// Link 1's host has failed and been said to; the line that it "resolves now" is for that host
// only, and only once it was held itself.
TEST_F(NetworkBindingTest, TheResolvesNowLineSpeaksOfAHeldHost)
{
    struct Case_t
    {
        const char* what;
        const char* next;   // the host the link names after first.gw.test failed
        bool nextFailsFirst; // the next host fails before it resolves
        size_t lines;       // "<next> ... resolves now" lines
    };
    const Case_t cases[] = {
        {"another host that resolves at once", "next.gw.test", false, 0},
        {"another host that fails first", "next.gw.test", true, 1},
        {"the same host, once it answers", "first.gw.test", true, 1},
    };
    m_Parts.SetInterface("if-l", "eth9", "192.0.2.9", 24, true);
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScriptedResolver scripted;
        NetworkBinding::Options_t options;
        options.resolver = &scripted.Get();
        options.retryFirst = std::chrono::milliseconds(10);
        options.retryLongest = std::chrono::milliseconds(20);
        EndpointTest::StdoutCapture capture;
        Bound bound(m_Parts.m_Context, options);
        const auto failed = [&](const std::string& host) {
            return WaitFor([&] {
                std::lock_guard<std::recursive_mutex> lock(bound.mutex);
                return scripted.Count(host) >= 1 && bound.binding.IsHeld(0) && !bound.binding.IsResolving(0);
            }, 5000);
        };
        bound.binding.SetLink("if-l", "first.gw.test");
        ASSERT_TRUE(failed("first.gw.test"));
        if (!c.nextFailsFirst)
        {
            scripted.Answer(c.next, "10.0.0.8");
        }
        bound.binding.SetLink("if-l", c.next);
        if (c.nextFailsFirst)
        {
            ASSERT_TRUE(failed(c.next));
            scripted.Answer(c.next, "10.0.0.8");
        }
        ASSERT_TRUE(WaitFor([&] { return !bound.View().HostHeld(); }, 5000));
        EXPECT_EQ("10.0.0.8", bound.View().address);
        EXPECT_EQ(1u, capture.Count("The remote host first.gw.test of link 1 does not resolve"));
        const std::string next = c.next;
        EXPECT_EQ(c.lines, capture.Count("The remote host " + next + " of link 1 resolves now"));
        if (next != "first.gw.test")
        {
            EXPECT_EQ(0u, capture.Count("The remote host first.gw.test of link 1 resolves now"));
        }
    }
}

// A held host whose name servers change is looked up at once and then tried again after the
// shortest pause, however often it failed before: the change is a fresh start.
TEST_F(NetworkBindingTest, ANameServerChangeStartsTheRetriesAfresh)
{
    struct Case_t
    {
        const char* what;
        NetworkBinding::NameServers_e nameServers;
    };
    const Case_t cases[] = {
        {"the interface's name servers", NetworkBinding::NAME_SERVERS_INTERFACE},
        {"the device's name servers", NetworkBinding::NAME_SERVERS_DEVICE},
    };
    m_Parts.SetInterface("if-n", "eth10", "192.0.2.10", 24, true);
    const auto setServers = [&](NetworkBinding::NameServers_e whose, const std::string& primary) {
        if (whose == NetworkBinding::NAME_SERVERS_DEVICE)
        {
            QorProto::DeviceStatusEvent device;
            device.set_uuid("device");
            device.mutable_payload()->mutable_networknameserver()->set_primary(primary);
            m_Parts.m_DeviceManager.DeviceStatusEvent("DeviceStatusStream",
                                                      {EndpointTest::Entry("1-0", {device.SerializeAsString()})});
            return;
        }
        SystemProto::NetworkInterfaceEvent servers;
        servers.set_id("if-n");
        servers.mutable_payload()->mutable_nameservers()->set_primary(primary);
        m_Parts.m_NetworkManager.NetworkInterfaceEvent("NetworkInterfaceStream",
                                                       {EndpointTest::Entry("1-0", {servers.SerializeAsString()})});
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScriptedResolver scripted;
        NetworkBinding::Options_t options;
        options.resolver = &scripted.Get();
        options.nameServers = c.nameServers;
        const auto first = std::chrono::milliseconds(50);
        options.retryFirst = first;
        // Far beyond the test: a pause still doubled from the failures before the last change
        // would be this long.
        options.retryLongest = std::chrono::minutes(10);
        EndpointTest::StdoutCapture quiet;
        Bound bound(m_Parts.m_Context, options);
        bound.binding.SetLink("if-n", "held.gw.test");
        // Each change: a look-up with the new name server at once, failed. Fourteen failures in a
        // row would make the next pause 50 ms * 2^14, more than the longest.
        for (int k = 1; k <= 14; ++k)
        {
            const std::string primary = "198.51.100." + std::to_string(k);
            setServers(c.nameServers, primary);
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::recursive_mutex> lock(bound.mutex);
                const std::vector<ScriptedResolver::Asked_t> lookUps = scripted.LookUps();
                return !lookUps.empty() && lookUps.back().primary == primary && !bound.binding.IsResolving(0);
            }, 5000)) << "change " << k;
        }
        const std::vector<ScriptedResolver::Asked_t> before = scripted.LookUps();
        if (!WaitFor([&] { return scripted.LookUps().size() > before.size(); }, 10000))
        {
            ADD_FAILURE() << "no later try after the last change";
            continue;
        }
        const std::vector<ScriptedResolver::Asked_t> after = scripted.LookUps();
        EXPECT_GE(after[before.size()].at - before.back().at, first);
        EXPECT_TRUE(bound.View().HostHeld());
    }
}
} // namespace
