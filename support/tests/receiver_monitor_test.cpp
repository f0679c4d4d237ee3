// The receiver monitor's rule driven look-up by look-up with an answering stand-in (intervals of
// an hour, so the schedule never runs one by itself), then once against a real receiver: ARP
// between two network namespaces joined by a veth pair.
#include "ReceiverMonitor.h"

#include "QorArp.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/ThreadStarter.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using TestSupport::VethPair;

namespace
{
const std::string UNKNOWN = Zu::CMacAddress(std::string("000000000000")).ToString();
const std::string RECEIVER = Zu::CMacAddress(std::string("02:00:00:00:00:2a")).ToString();

// Subscriber that records every address it is told.
class Recorder
{
public:
    void OnMac(const Zu::CMacAddress& mac)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Macs.push_back(mac.ToString());
    }
    Zu::CFunctor<void(const Zu::CMacAddress&)> Functor() { return Zu::MakeFunctor<&Recorder::OnMac>(this); }
    std::vector<std::string> Macs()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Macs;
    }
    // Waits for the count; the bound only ends a failing test.
    bool WaitForCount(size_t count, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Macs().size() < count && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Macs().size() >= count;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Macs;
};

// A receiver that answers when told to, at once. A look-up may end after its monitor went, so
// what it counts is shared with it.
struct StandIn
{
    struct State_t
    {
        std::atomic<bool> answers{false};
        std::atomic<int> lookUps{0};
    };
    std::shared_ptr<State_t> state = std::make_shared<State_t>();
    std::atomic<bool>& answers = state->answers;
    std::atomic<int>& lookUps = state->lookUps;
    ReceiverMonitor::LookUp_t LookUp()
    {
        const std::shared_ptr<State_t> shared = state;
        return [shared](const Zu::CIpAddress&, const std::string&, const std::atomic<bool>&) {
            ++shared->lookUps;
            return shared->answers ? Zu::CMacAddress(std::string("02:00:00:00:00:2a")) : Zu::CMacAddress();
        };
    }
};

constexpr uint64_t KNOWN = 3600000;
constexpr uint64_t SEARCH = 3500000;

ReceiverMonitor::ReceiverMonitorConfig_t Config(uint64_t known, uint64_t search, const std::string& address = "10.1.1.1",
                                                const std::string& interfaceName = "eth0")
{
    ReceiverMonitor::ReceiverMonitorConfig_t config;
    config.ipAddress = Zu::CIpAddress(address);
    config.interfaceName = interfaceName;
    config.knownInterval = known;
    config.searchInterval = search;
    return config;
}

// Runs one look-up per step: 'A' the receiver answers, '-' it does not.
void Drive(ReceiverMonitor& monitor, StandIn& receiver, const std::string& steps)
{
    for (char step : steps)
    {
        receiver.answers = step == 'A';
        monitor.SendReceiverDiscovery();
    }
}

std::string Misses(size_t count)
{
    return std::string(count, '-');
}
} // namespace

TEST(ReceiverMonitorRule, ReportsAndPaceFollowTheAnswers)
{
    struct Case
    {
        const char* what;
        std::string steps;
        std::vector<std::string> reports;  // after the all-zero address of Configure
        uint64_t misses;
        uint64_t interval;
    };
    const Case cases[] = {
        {"unanswered search", Misses(40), {}, 0, SEARCH},
        {"found", "--A", {RECEIVER}, 0, KNOWN},
        {"still there: no second report", "AAAA", {RECEIVER}, 0, KNOWN},
        {"a miss switches to the search pace", "A-", {RECEIVER}, 1, SEARCH},
        {"answered after 29 misses: back to the known pace", "A" + Misses(29) + "A", {RECEIVER}, 0, KNOWN},
        {"the 30th miss in a row reports it lost", "A" + Misses(30), {RECEIVER, UNKNOWN}, 0, SEARCH},
        {"misses after the loss report nothing", "A" + Misses(45), {RECEIVER, UNKNOWN}, 0, SEARCH},
        {"found again after the loss", "A" + Misses(30) + "--A", {RECEIVER, UNKNOWN, RECEIVER}, 0, KNOWN},
        {"misses start over after an answer", "A" + Misses(29) + "A" + Misses(29), {RECEIVER}, 29, SEARCH},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        StandIn receiver;
        Recorder recorder;
        ReceiverMonitor monitor(receiver.LookUp());
        monitor.Subscribe(recorder.Functor());
        monitor.Configure(Config(KNOWN, SEARCH));
        monitor.Start();
        EXPECT_EQ(monitor.GetInterval(), SEARCH);
        Drive(monitor, receiver, c.steps);
        std::vector<std::string> expected{UNKNOWN};
        expected.insert(expected.end(), c.reports.begin(), c.reports.end());
        EXPECT_EQ(recorder.Macs(), expected);
        EXPECT_EQ(monitor.GetMissCount(), c.misses);
        EXPECT_EQ(monitor.GetInterval(), c.interval);
        EXPECT_EQ(receiver.lookUps.load(), static_cast<int>(c.steps.size()));
        monitor.Stop();
        monitor.Unsubscribe(recorder.Functor());
    }
}

TEST(ReceiverMonitorRule, ConfigureStartsAFreshSearchAndStopEndsLookUps)
{
    StandIn receiver;
    Recorder recorder;
    ReceiverMonitor monitor(receiver.LookUp());
    monitor.Subscribe(recorder.Functor());
    monitor.Configure(Config(KNOWN, SEARCH));
    monitor.Start();
    monitor.Start();  // a second Start changes nothing
    Drive(monitor, receiver, "A---");
    ASSERT_EQ(monitor.GetMissCount(), 3u);

    // While checking: subscribers hear the address is unknown at once, and the search starts
    // from scratch, without the misses of before.
    monitor.Configure(Config(KNOWN + 1, SEARCH + 1));
    EXPECT_EQ(recorder.Macs(), (std::vector<std::string>{UNKNOWN, RECEIVER, UNKNOWN}));
    EXPECT_EQ(monitor.GetMissCount(), 0u);
    EXPECT_EQ(monitor.GetInterval(), SEARCH + 1);
    Drive(monitor, receiver, "--");
    EXPECT_EQ(monitor.GetInterval(), SEARCH + 1);
    Drive(monitor, receiver, "A");
    EXPECT_EQ(recorder.Macs().back(), RECEIVER);
    EXPECT_EQ(monitor.GetInterval(), KNOWN + 1);

    // A look-up that comes after Stop (one already handed to the thread) does nothing.
    monitor.Stop();
    monitor.Stop();
    const int before = receiver.lookUps;
    Drive(monitor, receiver, "---");
    EXPECT_EQ(receiver.lookUps.load(), before);
    EXPECT_EQ(recorder.Macs().size(), 4u);

    // Configure of a stopped monitor tells the subscribers but schedules nothing.
    monitor.Configure(Config(KNOWN, SEARCH));
    Drive(monitor, receiver, "A");
    EXPECT_EQ(receiver.lookUps.load(), before);
    EXPECT_EQ(recorder.Macs(), (std::vector<std::string>{UNKNOWN, RECEIVER, UNKNOWN, RECEIVER, UNKNOWN}));
    monitor.Unsubscribe(recorder.Functor());
}

TEST(ReceiverMonitorRule, StopThenDestroyNeverRacesALookUp)
{
    // Look-ups due every millisecond on the shared thread; each monitor is stopped and destroyed
    // at once. A look-up still running then must find its monitor's state alive and stopped: a
    // report would reach a recorder that is gone.
    StandIn receiver;
    receiver.answers = true;
    for (int i = 0; i < 40; ++i)
    {
        Recorder recorder;
        auto monitor = std::make_unique<ReceiverMonitor>(receiver.LookUp());
        monitor->Subscribe(recorder.Functor());
        monitor->Configure(Config(1, 1));
        monitor->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        if (i % 2 == 0)
        {
            monitor->Stop();
        }
        monitor.reset();
    }
}

// A look-up is in progress when the monitor is stopped: Stop is called on the configuration
// path, one endpoint after another, so it must not wait for the look-up, even one that cannot
// give up at once (the ARP look-up's socket waits for the kernel when it is opened and closed).
// The look-up is told to stop, may end after its monitor is gone, and what it brings back is
// not taken for an answer. A look-up that heeds its stop gives up at once.
TEST(ReceiverMonitorRule, StopNeverWaitsForALookUp)
{
    struct Shared_t
    {
        std::atomic<bool> inLookUp{false};
        std::atomic<bool> sawStop{false};
        std::atomic<int> lookUps{0};
        std::atomic<bool> heedStop{false};
    };
    const std::shared_ptr<Shared_t> shared = std::make_shared<Shared_t>();
    const ReceiverMonitor::LookUp_t lookUp = [shared](const Zu::CIpAddress&, const std::string&,
                                                      const std::atomic<bool>& stop) {
        ++shared->lookUps;
        shared->inLookUp = true;
        // Two seconds whatever the stop, unless told to heed it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end && !(shared->heedStop && stop.load()))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        shared->sawStop = stop.load();
        shared->inLookUp = false;
        return Zu::CMacAddress(std::string("02:00:00:00:00:2a"));
    };
    for (const bool heed : {false, true})
    {
        SCOPED_TRACE(heed ? "a look-up that heeds its stop" : "a look-up that cannot stop");
        shared->heedStop = heed;
        shared->sawStop = false;
        auto recorder = std::make_shared<Recorder>();
        auto monitor = std::make_unique<ReceiverMonitor>(lookUp);
        monitor->Subscribe(recorder->Functor());
        monitor->Configure(Config(1, 1));
        monitor->Start();
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return shared->inLookUp.load(); }, 10000));
        const auto start = std::chrono::steady_clock::now();
        monitor->Stop();
        monitor.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << "Stop waited for the look-up";
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return !shared->inLookUp.load(); }, 10000));
        EXPECT_TRUE(shared->sawStop.load()) << "the look-up was not told to stop";
        if (heed)
        {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        }
        // Only the unknown address of the Configure: the look-up of the stopped run told nobody.
        EXPECT_EQ(recorder->Macs(), (std::vector<std::string>{UNKNOWN}));
    }
    // Started again after a Stop, a monitor looks up afresh.
    shared->heedStop = true;
    ReceiverMonitor monitor(lookUp);
    monitor.Configure(Config(1, 1));
    monitor.Start();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return shared->inLookUp.load(); }, 10000));
    monitor.Stop();
    const int before = shared->lookUps.load();
    monitor.Start();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return shared->lookUps.load() > before; }, 10000));
    monitor.Stop();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return !shared->inLookUp.load(); }, 10000));
}

// The monitors' shared thread could not be made when the first monitor started (a child process,
// where the monitors' scheduler is made fresh): the monitors look nothing up until a later
// monitor start finds that threads can be made again, and then all of them do.
TEST(ReceiverMonitorRule, TheSharedThreadIsMadeAtALaterStartWhenItCouldNotBe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        StandIn first;
        StandIn second;
        ReceiverMonitor firstMonitor(first.LookUp());
        ReceiverMonitor secondMonitor(second.LookUp());
        firstMonitor.Configure(Config(1, 1));
        secondMonitor.Configure(Config(1, 1));
        {
            TestSupport::ThreadStarter starter;
            starter.Refuse(true);
            firstMonitor.Start();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (first.lookUps.load() != 0)
            {
                std::fprintf(stderr, "looked up with no thread\n");
                std::exit(1);
            }
        }
        secondMonitor.Start();
        const bool both = TestSupport::WaitUntil([&] { return first.lookUps.load() > 0 && second.lookUps.load() > 0; });
        firstMonitor.Stop();
        secondMonitor.Stop();
        std::fprintf(stderr, both ? "both monitors looked up\n" : "a monitor looked nothing up\n");
        std::exit(both ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "both monitors looked up");
}

// The real look-up on the shared thread: namespace A asks for namespace B's address.
TEST(ReceiverMonitorArp, FindsAReceiverLosesItAndFindsItAgain)
{
    VethPair pair("10.77.31");
    ASSERT_TRUE(pair.Ok());
    std::string link;
    VethPair::ExecIn(pair.NsB(), {"ip", "-o", "link", "show", pair.IfB()}, &link);
    const size_t at = link.find("link/ether ");
    ASSERT_NE(at, std::string::npos) << link;
    const std::string receiverMac = Zu::CMacAddress(link.substr(at + 11, 17)).ToString();
    const auto answer = [&](bool on) {
        VethPair::ExecIn(pair.NsB(),
                         {"ip", "addr", on ? "replace" : "del", pair.AddrB() + "/24", "dev", pair.IfB()});
    };

    // The shared thread may live in another namespace: each look-up asks from A, and waits
    // 100 ms for an answer rather than a second, so 30 misses take a few seconds.
    const std::string nsA = pair.NsA();
    ReceiverMonitor monitor([nsA](const Zu::CIpAddress& address, const std::string& interfaceName,
                                  const std::atomic<bool>&) {
        Zu::CMacAddress found;
        VethPair::RunIn(nsA, [&] { found = Qor::ArpMacAddressFromIpAddress(address, interfaceName, 100); });
        return found;
    });
    Recorder recorder;
    monitor.Subscribe(recorder.Functor());
    monitor.Configure(Config(20, 10, pair.AddrB(), pair.IfA()));
    monitor.Start();
    ASSERT_TRUE(recorder.WaitForCount(2, 15));
    EXPECT_EQ(recorder.Macs()[1], receiverMac);

    answer(false);
    ASSERT_TRUE(recorder.WaitForCount(3, 30));
    EXPECT_EQ(recorder.Macs()[2], UNKNOWN);

    answer(true);
    ASSERT_TRUE(recorder.WaitForCount(4, 15));
    EXPECT_EQ(recorder.Macs()[3], receiverMac);
    monitor.Stop();
    monitor.Unsubscribe(recorder.Functor());
}
