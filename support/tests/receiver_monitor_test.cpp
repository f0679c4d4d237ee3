// The receiver monitor between two network namespaces joined by a veth pair: the monitor asks
// from namespace A, the receiver is namespace B's address.
#include "ReceiverMonitor.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using TestSupport::VethPair;

namespace
{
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
    bool WaitForCount(size_t count, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Macs().size() < count && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Macs().size() >= count;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Macs;
};

template<typename Predicate>
bool WaitUntil(Predicate predicate, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate() && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

const std::string UNKNOWN = Zu::CMacAddress(std::string("000000000000")).ToString();

class ReceiverMonitorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Pair = std::make_unique<VethPair>("10.77.31");
        ASSERT_TRUE(s_Pair->Ok());
        // The shared look-up thread is made by its first user and stays in that user's
        // namespace: make it from namespace A.
        VethPair::RunIn(s_Pair->NsA(), [] { ReceiverMonitor::MonitorScheduler::Instance(); });
        std::string link;
        VethPair::ExecIn(s_Pair->NsB(), {"ip", "-o", "link", "show", s_Pair->IfB()}, &link);
        const size_t at = link.find("link/ether ");
        ASSERT_NE(at, std::string::npos) << link;
        s_ReceiverMac = Zu::CMacAddress(link.substr(at + 11, 17)).ToString();
    }
    static void TearDownTestSuite() { s_Pair.reset(); }

    void SetUp() override { Answer(true); }

    // Whether the receiver has its address (and so answers ARP for it).
    static void Answer(bool on)
    {
        VethPair::ExecIn(s_Pair->NsB(), {"ip", "addr", on ? "replace" : "del", s_Pair->AddrB() + "/24", "dev",
                                         s_Pair->IfB()});
    }

    static ReceiverMonitor::ReceiverMonitorConfig_t Config(uint64_t known, uint64_t search)
    {
        ReceiverMonitor::ReceiverMonitorConfig_t config;
        config.ipAddress = Zu::CIpAddress(s_Pair->AddrB());
        config.interfaceName = s_Pair->IfA();
        config.knownInterval = known;
        config.searchInterval = search;
        return config;
    }

    static std::unique_ptr<VethPair> s_Pair;
    static std::string s_ReceiverMac;
};

std::unique_ptr<VethPair> ReceiverMonitorTest::s_Pair;
std::string ReceiverMonitorTest::s_ReceiverMac;
} // namespace

TEST_F(ReceiverMonitorTest, FindsTheReceiverOnceAndReportsItLostAfterThirtyMisses)
{
    Recorder recorder;
    ReceiverMonitor monitor;
    monitor.Subscribe(recorder.Functor());
    monitor.Configure(Config(300, 100));
    EXPECT_EQ(recorder.Macs(), std::vector<std::string>{UNKNOWN});
    monitor.Start();
    monitor.Start();  // a second Start changes nothing

    ASSERT_TRUE(recorder.WaitForCount(2, 60));
    EXPECT_EQ(recorder.Macs()[1], s_ReceiverMac);
    // Checked again every 300 ms, and not reported again while it answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.Macs().size(), 2u);
    EXPECT_EQ(monitor.GetMissCount(), 0u);

    Answer(false);
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetMissCount() >= 1; }, 60));
    EXPECT_EQ(recorder.Macs().size(), 2u);
    // The 30th miss in a row reports the receiver lost.
    ASSERT_TRUE(recorder.WaitForCount(3, 240));
    EXPECT_EQ(recorder.Macs()[2], UNKNOWN);
    EXPECT_EQ(monitor.GetMissCount(), 0u);

    // Searching goes on at the search pace and finds it when it is back.
    Answer(true);
    ASSERT_TRUE(recorder.WaitForCount(4, 60));
    EXPECT_EQ(recorder.Macs()[3], s_ReceiverMac);
    monitor.Stop();
    monitor.Stop();
    monitor.Unsubscribe(recorder.Functor());
}

TEST_F(ReceiverMonitorTest, MissesEndWhenItAnswersAndAConfigureStartsAFreshSearch)
{
    Recorder recorder;
    ReceiverMonitor monitor;
    monitor.Subscribe(recorder.Functor());
    monitor.Configure(Config(300, 100));
    monitor.Start();
    ASSERT_TRUE(recorder.WaitForCount(2, 60));

    // A few misses, then it answers again: nothing is reported, the count goes back to 0.
    Answer(false);
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetMissCount() >= 2; }, 60));
    Answer(true);
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetMissCount() == 0; }, 60));
    EXPECT_EQ(recorder.Macs().size(), 2u);

    // Configure while checking: subscribers hear the address is unknown, and the search
    // starts from scratch, without the misses of before.
    Answer(false);
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetMissCount() >= 1; }, 60));
    monitor.Configure(Config(300, 100));
    EXPECT_EQ(monitor.GetMissCount(), 0u);
    ASSERT_EQ(recorder.Macs().size(), 3u);
    EXPECT_EQ(recorder.Macs()[2], UNKNOWN);
    Answer(true);
    ASSERT_TRUE(recorder.WaitForCount(4, 60));
    EXPECT_EQ(recorder.Macs()[3], s_ReceiverMac);
    monitor.Stop();
}

TEST_F(ReceiverMonitorTest, StopThenDestroyNeverRacesALookUp)
{
    // Look-ups due every millisecond; each monitor is stopped and destroyed at once. A look-up
    // that ran after its monitor was gone would touch freed memory.
    for (int i = 0; i < 40; ++i)
    {
        Recorder recorder;
        auto monitor = std::make_unique<ReceiverMonitor>();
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
