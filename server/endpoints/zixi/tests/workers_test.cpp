// The Zixi workers on the real plug-ins (loaded by key, as the server loads them) and the stand-in
// broker, with a schedule whose thread never runs: the tests call the timer bodies themselves.
// Also the translations between the records' and the plug-ins' enumerations.

#include "TransportWork.h"
#include "ZixiEndpointTestSupport.h"
#include "ZixiReceive.h"
#include "ZixiTranslate.h"
#include "ZixiTransmit.h"

#include "TestSupport/StdoutCapture.h"

#include "ZuSchedule.h"
#include "ZuThread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace ZixiEndpointTest;
using ZixiTest::WaitUntil;

TEST(ZixiTranslate, RecordAndPluginEnumerations)
{
    // Record to plug-in: unknown (0) and disabled (1) both mean off.
    const std::vector<std::pair<int, Qor::ZixiBondingMode_e>> bonding = {
        {0, Qor::ZIXI_BONDING_MODE_DISABLED},        {1, Qor::ZIXI_BONDING_MODE_DISABLED},
        {2, Qor::ZIXI_BONDING_MODE_ALL_INTERFACES}, {3, Qor::ZIXI_BONDING_MODE_ONE_INTERFACE},
        {4, Qor::ZIXI_BONDING_MODE_ANY_INTERFACE},  {9, Qor::ZIXI_BONDING_MODE_DISABLED}};
    for (const auto& row : bonding)
    {
        EXPECT_EQ(row.second, Zixi::Translate(static_cast<QorProto::ZixiBondingMode>(row.first))) << row.first;
    }
    const std::vector<std::pair<int, Qor::ZixiCryptoMode_e>> crypto = {
        {0, Qor::ZIXI_CRYPTO_MODE_NONE},    {1, Qor::ZIXI_CRYPTO_MODE_NONE},    {2, Qor::ZIXI_CRYPTO_MODE_AES_128},
        {3, Qor::ZIXI_CRYPTO_MODE_AES_192}, {4, Qor::ZIXI_CRYPTO_MODE_AES_256}, {5, Qor::ZIXI_CRYPTO_MODE_AUTO},
        {6, Qor::ZIXI_CRYPTO_MODE_NONE}};
    for (const auto& row : crypto)
    {
        EXPECT_EQ(row.second, Zixi::Translate(static_cast<QorProto::ZixiCryptoMode>(row.first))) << row.first;
    }
    EXPECT_FALSE(Zixi::Translate(QorProto::PRIORITY_UNKNOWN));
    EXPECT_FALSE(Zixi::Translate(QorProto::PRIORITY_PRIMARY));
    EXPECT_TRUE(Zixi::Translate(QorProto::PRIORITY_BACKUP));

    // Plug-in to record: every plug-in value has a definite record value, never 0 (unknown).
    for (uint32_t value = 0; value < 4; ++value)
    {
        const int state = Zixi::Translate(static_cast<Qor::ZixiConnectionState_e>(value));
        EXPECT_EQ(value < 3 ? static_cast<int>(value) + 1 : 0, state) << value;
        const int decryption = Zixi::Translate(static_cast<Qor::ZixiDecryptionState_e>(value));
        EXPECT_EQ(value < 3 ? static_cast<int>(value) + 1 : 0, decryption) << value;
    }
    for (uint32_t value = 0; value < 6; ++value)
    {
        const int error = Zixi::Translate(static_cast<Qor::ZixiConnectionError_e>(value));
        EXPECT_EQ(value < 5 ? static_cast<int>(value) + 1 : 0, error) << value;
    }
}

class ZixiReceiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePlugin(ZixiReceive::PLUGIN_KEY)) << "the zixi-in plug-in is missing";
        m_Worker.reset(new ZixiReceive(m_Schedule));
        m_Worker->Subscribe(Zu::MakeFunctor<&Collector::OnPackets>(&m_Collector));
        m_Worker->SubscribeTpPerZixi(Zu::MakeFunctor<&Collector::OnCount>(&m_Counts));
        m_Worker->SubscribeInputStatus(Zu::MakeFunctor<&Collector::OnCount>(&m_Bitrates));
        m_Worker->SubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnInputStatus>(&m_Collector));
        m_Worker->SetStreamId("cam1");
        m_Worker->SetPassword("pw");
        m_Worker->SetRemoteHost("127.0.0.1", 1);
        m_Worker->SetRemotePort(ZixiTest::CLIENT_PORT, 1);
    }

    void TearDown() override
    {
        m_Worker.reset();
        // The transport goes on the endpoint work pool: it is gone before the next case's broker
        // takes the same ports (a late feeder of "cam1" took over the next case's stream).
        TransportWork::WaitAll();
    }

    // All-zero statuses the subscribers got.
    size_t ZeroStatuses()
    {
        size_t zeros = 0;
        for (const Qor::ZixiInputStatus_t& status : m_Collector.InputStatuses())
        {
            zeros += IsZero(status) ? 1 : 0;
        }
        return zeros;
    }

    Zu::CSchedule m_Schedule;
    std::unique_ptr<ZixiReceive> m_Worker;
    Collector m_Collector;
    Collector m_Counts;
    Collector m_Bitrates;
};

// The apply step: the input exists exactly while enabled with the link up; a configuration change
// keeps the input, a state change or force makes a new one, and taking it down hands the
// subscribers one all-zero status and a bitrate of 0.
TEST_F(ZixiReceiveTest, InputFollowsStateLinkAndForce)
{
    struct Step_t
    {
        const char* name;
        Common::Enable_e state;
        Common::LinkStatus_e link;
        bool newStream; // a configuration change before the apply step
        bool force;
        bool input;       // an input exists afterwards
        bool sameInput;   // the input of the step before (when both exist)
        size_t zeros;     // all-zero statuses handed over by this step
    };
    const std::vector<Step_t> steps = {
        {"enabled, link unknown", Common::ENABLE_ENABLED, Common::LINK_STATUS_UNKNOWN, false, false, false, false, 0},
        {"enabled, link down", Common::ENABLE_ENABLED, Common::LINK_STATUS_DOWN, false, false, false, false, 0},
        {"link up", Common::ENABLE_ENABLED, Common::LINK_STATUS_UP, false, false, true, false, 0},
        {"nothing changed", Common::ENABLE_ENABLED, Common::LINK_STATUS_UP, false, false, true, true, 0},
        {"new stream id", Common::ENABLE_ENABLED, Common::LINK_STATUS_UP, true, false, true, true, 0},
        {"forced", Common::ENABLE_ENABLED, Common::LINK_STATUS_UP, false, true, true, false, 1},
        {"link down", Common::ENABLE_ENABLED, Common::LINK_STATUS_DOWN, false, false, false, false, 1},
        {"disabled while down", Common::ENABLE_DISABLED, Common::LINK_STATUS_DOWN, false, false, false, false, 0},
        {"link up while disabled", Common::ENABLE_DISABLED, Common::LINK_STATUS_UP, false, false, false, false, 0},
        {"enabled", Common::ENABLE_ENABLED, Common::LINK_STATUS_UP, false, false, true, false, 0},
        {"disabled", Common::ENABLE_DISABLED, Common::LINK_STATUS_UP, false, false, false, false, 1},
    };
    int stream = 0;
    for (const Step_t& step : steps)
    {
        SCOPED_TRACE(step.name);
        const size_t zerosBefore = ZeroStatuses();
        const size_t bitratesBefore = m_Bitrates.Counts().size();
        m_Worker->SetReceiveState(step.state);
        m_Worker->SetLinkStatus(step.link);
        if (step.newStream)
        {
            m_Worker->SetStreamId("cam" + std::to_string(++stream));
        }
        Qor::ZixiTsInput* before = m_Worker->GetInput();
        m_Worker->UpdateInput(step.force);
        EXPECT_EQ(step.input, m_Worker->GetInput() != nullptr);
        if (step.sameInput)
        {
            EXPECT_EQ(before, m_Worker->GetInput());
        }
        EXPECT_FALSE(m_Worker->IsDirty());
        // A new input (where one was) shows as the all-zero status of the old one's end.
        EXPECT_EQ(step.zeros, ZeroStatuses() - zerosBefore);
        // Every take-down tells the bitrate subscribers 0 at once.
        const std::vector<unsigned long> bitrates = m_Bitrates.Counts();
        EXPECT_EQ(step.zeros, bitrates.size() - bitratesBefore);
        for (size_t i = bitratesBefore; i < bitrates.size(); ++i)
        {
            EXPECT_EQ(0u, bitrates[i]);
        }
    }
    EXPECT_EQ("cam1", m_Worker->GetConfig().m_StreamId);
}

// Remotes are numbered from 1 and the list grows to the number named, with port 2077 for the
// ones in between; it shrinks only when told to. The same local address changes nothing.
TEST_F(ZixiReceiveTest, RemoteListAndLocalAddress)
{
    ZixiReceive worker(m_Schedule);
    worker.SetRemotePort(5000, 2);
    ASSERT_EQ(2u, worker.GetConfig().m_Remotes.size());
    EXPECT_EQ("", worker.GetConfig().m_Remotes[0].m_Host);
    EXPECT_EQ(2077, worker.GetConfig().m_Remotes[0].m_Port);
    EXPECT_EQ(5000, worker.GetConfig().m_Remotes[1].m_Port);
    worker.SetRemoteHost("10.0.0.9", 3);
    ASSERT_EQ(3u, worker.GetConfig().m_Remotes.size());
    EXPECT_EQ("10.0.0.9", worker.GetConfig().m_Remotes[2].m_Host);
    worker.SetRemoteCount(5);
    EXPECT_EQ(3u, worker.GetConfig().m_Remotes.size());
    worker.SetRemoteCount(1);
    EXPECT_EQ(1u, worker.GetConfig().m_Remotes.size());

    worker.UpdateInput(false);
    EXPECT_FALSE(worker.IsDirty());
    worker.SetLocalIpAddress(Zu::CIpAddress("10.1.1.1"));
    EXPECT_TRUE(worker.IsDirty());
    worker.UpdateInput(false);
    worker.SetLocalIpAddress(Zu::CIpAddress("10.1.1.1"));
    EXPECT_FALSE(worker.IsDirty());

    // Without an input a statistics reset calls nobody.
    Collector statuses;
    worker.SubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnInputStatus>(&statuses));
    worker.ResetStatistics();
    EXPECT_TRUE(statuses.InputStatuses().empty());
    worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnInputStatus>(&statuses));
}

// A fed stream reaches the packet and count subscribers; the timer bodies give the connected
// status and a bitrate; a statistics reset hands over the counts so far.
TEST_F(ZixiReceiveTest, PacketsCountsStatusAndBitrate)
{
    ZixiTest::TestBroker broker(3000);
    ASSERT_TRUE(broker.Start());
    ZixiTest::Feeder feeder;
    ASSERT_EQ(0, feeder.Result());
    m_Worker->SetReceiveState(Common::ENABLE_ENABLED);
    m_Worker->SetLinkStatus(Common::LINK_STATUS_UP);
    m_Worker->UpdateInput(false);
    ASSERT_TRUE(WaitUntil([&] { return ZixiTest::TestBroker::Info("cam1", "clients") == "1"; }, 15000));

    const std::vector<Bytes> stream = ReadTsFile("h264_aac.ts");
    ASSERT_EQ(0u, stream.size() % 7);
    m_Worker->UpdateBitrateStatus(); // starts the measured interval
    for (size_t at = 0; at < stream.size(); at += 7)
    {
        std::string frame;
        for (size_t i = at; i < at + 7; ++i)
        {
            frame.append(reinterpret_cast<const char*>(stream[i].data()), stream[i].size());
        }
        ASSERT_EQ(0, feeder.Send(frame));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Collector.PacketCount() == stream.size(); }, 15000));
    EXPECT_TRUE(m_Collector.Packets() == stream);
    EXPECT_EQ((std::vector<unsigned long>{7}), m_Counts.Counts());

    m_Worker->UpdateZixiStatus();
    ASSERT_FALSE(m_Collector.InputStatuses().empty());
    const Qor::ZixiInputStatus_t status = m_Collector.InputStatuses().back();
    EXPECT_EQ(Qor::ZIXI_CONNECTION_STATE_CONNECTED, status.m_ConnectionState);
    EXPECT_EQ(1u, status.m_CurrentRemoteIndex);
    EXPECT_EQ(stream.size() * Qor::TsPacket::SIZE, status.m_ReceivedBytes);
    // A report less than a quarter of the interval before it after the last one keeps the last
    // rate (a held-up timer catching up), and the first interval ran from the input's making,
    // through the wait for the broker: reports until the feed's interval counts.
    ASSERT_TRUE(WaitUntil(
        [&] {
            m_Worker->UpdateBitrateStatus();
            return m_Bitrates.Counts().back() > 0u;
        },
        15000));

    m_Worker->ResetStatistics();
    EXPECT_EQ(stream.size() * Qor::TsPacket::SIZE, m_Collector.InputStatuses().back().m_ReceivedBytes);
    m_Worker->UpdateZixiStatus();
    EXPECT_EQ(0u, m_Collector.InputStatuses().back().m_ReceivedBytes);
}

// The schedule's thread, for the tests whose timers run.
class ScheduleThread
{
public:
    explicit ScheduleThread(Zu::CSchedule& schedule)
        : m_Thread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler", Zu::CThread::GetPriority())
    {
        m_Thread.Run();
    }
    ~ScheduleThread()
    {
        m_Thread.Cancel();
    }

private:
    Zu::CThread m_Thread;
};

// The input is made and taken down again and again while a feeder sends and both timers run
// every 2 ms: no timer body and no packet reaches an input that is gone (ASan, TSan).
TEST_F(ZixiReceiveTest, InputReplacedWhileTimersRunAndPacketsFlow)
{
    ZixiTest::TestBroker broker(3000);
    ASSERT_TRUE(broker.Start());
    ZixiTest::Feeder feeder;
    ASSERT_EQ(0, feeder.Result());
    const std::vector<Bytes> stream = ReadTsFile("h264_aac.ts");
    std::string frame;
    for (size_t i = 0; i < 7; ++i)
    {
        frame.append(reinterpret_cast<const char*>(stream[i].data()), stream[i].size());
    }
    std::atomic<bool> quit{false};
    std::thread feed([&] {
        while (!quit.load())
        {
            feeder.Send(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        ScheduleThread thread(m_Schedule);
        ZixiReceive worker(m_Schedule, 2);
        Collector collector;
        worker.Subscribe(Zu::MakeFunctor<&Collector::OnPackets>(&collector));
        worker.SubscribeInputStatus(Zu::MakeFunctor<&Collector::OnCount>(&collector));
        worker.SubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnInputStatus>(&collector));
        worker.SetStreamId("cam1");
        worker.SetPassword("pw");
        worker.SetRemoteHost("127.0.0.1", 1);
        worker.SetRemotePort(ZixiTest::CLIENT_PORT, 1);
        worker.SetReceiveState(Common::ENABLE_ENABLED);
        for (int round = 0; round < 20; ++round)
        {
            worker.SetLinkStatus(Common::LINK_STATUS_UP);
            worker.UpdateInput(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            worker.SetMaxLatency(1000 + round);
            worker.UpdateInput(false);
            worker.ResetStatistics();
            worker.SetLinkStatus(Common::LINK_STATUS_DOWN);
            worker.UpdateInput(false);
        }
        EXPECT_EQ(nullptr, worker.GetInput());
        worker.Unsubscribe(Zu::MakeFunctor<&Collector::OnPackets>(&collector));
        worker.UnsubscribeInputStatus(Zu::MakeFunctor<&Collector::OnCount>(&collector));
        worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnInputStatus>(&collector));
    }
    quit.store(true);
    feed.join();
}

class ZixiTransmitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Worker.reset(new ZixiTransmit(m_Schedule));
        m_Worker->SubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnOutputStatus>(&m_Collector));
    }
    void TearDown() override
    {
        m_Worker.reset();
        // The transport goes on the endpoint work pool: it is gone before the next case's broker
        // takes the same ports (a late feeder of "cam1" took over the next case's stream).
        TransportWork::WaitAll();
    }

    std::vector<std::string> ConfigAddresses()
    {
        std::vector<std::string> addresses;
        for (const Qor::ZixiInterfaceBondingConfig_t& entry : m_Worker->GetConfig().m_Interfaces)
        {
            addresses.push_back(entry.m_IpAddress.GetIp(false) + "/" + std::to_string(entry.m_BandwidthLimit) +
                                (entry.m_Backup ? "/backup" : ""));
        }
        return addresses;
    }

    Zu::CSchedule m_Schedule;
    std::unique_ptr<ZixiTransmit> m_Worker;
    Collector m_Collector;
};

// Which interfaces the output is given, by bonding mode and the destination's own interface.
// Interface 2 has no address: it keeps its number and is never handed over.
TEST_F(ZixiTransmitTest, BondingTable)
{
    struct Case_t
    {
        Qor::ZixiBondingMode_e mode;
        uint64_t index;
        std::vector<std::string> expected;
    };
    const std::vector<Case_t> cases = {
        {Qor::ZIXI_BONDING_MODE_DISABLED, 3, {"10.0.0.3/300/backup"}},
        {Qor::ZIXI_BONDING_MODE_DISABLED, 4, {}},
        {Qor::ZIXI_BONDING_MODE_DISABLED, 0, {}},
        {Qor::ZIXI_BONDING_MODE_ONE_INTERFACE, 1, {"10.0.0.1/0"}},
        {Qor::ZIXI_BONDING_MODE_ONE_INTERFACE, 2, {}},
        {Qor::ZIXI_BONDING_MODE_ANY_INTERFACE, 0, {"10.0.0.1/0", "10.0.0.3/300/backup"}},
        {Qor::ZIXI_BONDING_MODE_ALL_INTERFACES, 1, {"10.0.0.1/0", "10.0.0.3/300/backup"}},
        {static_cast<Qor::ZixiBondingMode_e>(9), 1, {}},
    };
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.mode) + " " + std::to_string(test.index));
        m_Worker->SetInterfaces({Zu::CIpAddress("10.0.0.1"), Zu::CIpAddress(), Zu::CIpAddress("10.0.0.3")});
        m_Worker->SetInterfaceBandwidthLimit(300, 3);
        m_Worker->SetInterfacePriorityBackup(true, 3);
        m_Worker->SetInterfaceBondingMode(test.mode);
        m_Worker->SetInterfaceIndex(test.index);
        EXPECT_EQ(test.expected, ConfigAddresses());
        EXPECT_TRUE(m_Worker->GetConfig().m_ExplicitInterfaceList);
    }

    // Interface numbers out of range change nothing and say so.
    TestSupport::StdoutCapture capture;
    m_Worker->ResetOutput(false);
    m_Worker->SetInterfaceIpAddress(Zu::CIpAddress("10.0.0.9"), 4);
    m_Worker->SetInterfaceBandwidthLimit(500, 0);
    m_Worker->SetInterfacePriorityBackup(true, 7);
    EXPECT_FALSE(m_Worker->IsConfigDirty());
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("SetInterfaceIpAddress: 4 out of index (10.0.0.9)."));
    EXPECT_NE(std::string::npos, text.find("SetInterfaceBandwidthLimit: 0 out of index (500)."));
    EXPECT_NE(std::string::npos, text.find("SetInterfacePriorityBackup: 7 out of index (1)."));
    // The address an interface already has changes nothing either.
    m_Worker->SetInterfaceIpAddress(Zu::CIpAddress("10.0.0.1"), 1);
    EXPECT_FALSE(m_Worker->IsConfigDirty());
    m_Worker->SetInterfaceIpAddress(Zu::CIpAddress("10.0.0.2"), 2);
    EXPECT_TRUE(m_Worker->IsConfigDirty());
}

// The output is made and deleted again and again while a route's thread hands over packets and
// counts and the status timer reads the output every 2 ms: nothing reaches an output that is
// gone (ASan, TSan).
TEST_F(ZixiTransmitTest, OutputReplacedWhilePacketsFlowAndTheTimerRuns)
{
    ASSERT_TRUE(HavePlugin(ZixiTransmit::PLUGIN_KEY)) << "the zixi-out plug-in is missing";
    ZixiTest::TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ScheduleThread thread(m_Schedule);
    ZixiTransmit worker(m_Schedule, 2);
    Collector collector;
    worker.SubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnOutputStatus>(&collector));
    worker.SetStreamId("cam1");
    worker.SetPassword("pw");
    worker.SetRemoteHost("127.0.0.1", 1);
    worker.SetRemotePort(ZixiTest::FEEDER_PORT, 1);
    const std::vector<Bytes> stream = ReadTsFile("h264_aac.ts");
    std::atomic<bool> quit{false};
    std::thread route([&] {
        size_t next = 0;
        while (!quit.load())
        {
            for (int i = 0; i < 14; ++i, ++next)
            {
                worker.SendPacketTs(ToPacket(stream[next % stream.size()]), 0);
            }
            worker.SetTsPacketsNow(1 + next % 7);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 20; ++round)
    {
        worker.SetTransmitState(Common::ENABLE_ENABLED);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        worker.SetMaxBitrate(9000000 + round);
        worker.ResetOutput(false);
        worker.ResetStatistics();
        worker.SetTransmitState(Common::ENABLE_DISABLED);
    }
    quit.store(true);
    route.join();
    EXPECT_EQ(nullptr, worker.GetOutput());
    worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&Collector::OnOutputStatus>(&collector));
}

// Remotes grow to the number named (port 2088 between) and shrink only when told.
TEST_F(ZixiTransmitTest, RemoteList)
{
    m_Worker->SetRemotePort(2000, 2);
    ASSERT_EQ(2u, m_Worker->GetConfig().m_Remotes.size());
    EXPECT_EQ("", m_Worker->GetConfig().m_Remotes[0].m_Host);
    EXPECT_EQ(2088, m_Worker->GetConfig().m_Remotes[0].m_Port);
    EXPECT_EQ(2000, m_Worker->GetConfig().m_Remotes[1].m_Port);
    m_Worker->SetRemoteCount(1);
    EXPECT_EQ(1u, m_Worker->GetConfig().m_Remotes.size());
    m_Worker->InsertDefaultRemotes(0);
    EXPECT_TRUE(m_Worker->IsConfigDirty());
}

// Packets per frame the output is given: automatic unless told otherwise, never a count the
// output cannot take.
TEST_F(ZixiTransmitTest, PacketsPerFrameTable)
{
    struct Case_t
    {
        const char* name;
        int automatic; // -1: never set
        uint64_t manual;
        uint64_t route;
        uint64_t expected;
    };
    const std::vector<Case_t> cases = {
        {"no mode, no route count", -1, 0, 0, 7},  {"no mode, route 5", -1, 0, 5, 5},
        {"automatic, route 1", 1, 3, 1, 1},         {"automatic, route 9", 1, 0, 9, 7},
        {"manual 3, route 5", 0, 3, 5, 3},          {"manual never given", 0, 0, 5, 7},
    };
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(test.name);
        ZixiTransmit worker(m_Schedule);
        if (test.automatic >= 0)
        {
            worker.SetTsPacketsAuto(test.automatic == 1);
            EXPECT_TRUE(worker.IsPacketsDirty());
        }
        if (test.manual != 0)
        {
            worker.SetTsPackets(test.manual);
        }
        worker.SetTsPacketsNow(test.route);
        EXPECT_EQ(test.expected, worker.GetFramePackets());
    }
}

// Enabling makes the output and gives it everything; a second enable or disable does nothing;
// disabling hands over one all-zero status; the output sends what it is given.
TEST_F(ZixiTransmitTest, OutputFollowsTheTransmitState)
{
    ASSERT_TRUE(HavePlugin(ZixiTransmit::PLUGIN_KEY)) << "the zixi-out plug-in is missing";
    ZixiTest::TestBroker broker;
    ASSERT_TRUE(broker.Start());
    m_Worker->SetStreamId("cam1");
    m_Worker->SetPassword("pw");
    m_Worker->SetRemoteHost("127.0.0.1", 1);
    m_Worker->SetRemotePort(ZixiTest::FEEDER_PORT, 1);
    m_Worker->SetTransmitState(Common::ENABLE_DISABLED);
    EXPECT_TRUE(m_Collector.OutputStatuses().empty());

    m_Worker->SetTransmitState(Common::ENABLE_ENABLED);
    Qor::ZixiTsOutput* output = m_Worker->GetOutput();
    ASSERT_NE(nullptr, output);
    EXPECT_FALSE(m_Worker->IsConfigDirty());
    m_Worker->SetTransmitState(Common::ENABLE_ENABLED);
    EXPECT_EQ(output, m_Worker->GetOutput());
    ASSERT_TRUE(WaitUntil([&] {
        m_Worker->UpdateZixiStatus();
        return m_Collector.OutputStatuses().back().m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED;
    }, 15000));
    EXPECT_EQ(1u, m_Collector.OutputStatuses().back().m_CurrentRemoteIndex);

    // No mode was ever named: the route's count is used and the packets go out.
    m_Worker->SetTsPacketsNow(7);
    const std::vector<Bytes> stream = ReadTsFile("h264_aac.ts");
    for (const Bytes& packet : stream)
    {
        m_Worker->SendPacketTs(ToPacket(packet), 0);
    }
    ASSERT_TRUE(WaitUntil([&] {
        m_Worker->UpdateZixiStatus();
        return m_Collector.OutputStatuses().back().m_SentPackets == stream.size() / 7;
    }, 15000));

    // Nothing dirty: the output is left alone.
    m_Worker->ResetOutput(false);
    EXPECT_EQ(output, m_Worker->GetOutput());

    m_Collector.Clear();
    m_Worker->SetTransmitState(Common::ENABLE_DISABLED);
    EXPECT_EQ(nullptr, m_Worker->GetOutput());
    ASSERT_EQ(1u, m_Collector.OutputStatuses().size());
    EXPECT_TRUE(IsZero(m_Collector.OutputStatuses()[0]));
    m_Worker->SetTransmitState(Common::ENABLE_DISABLED);
    EXPECT_EQ(1u, m_Collector.OutputStatuses().size());
    // Packets without an output go nowhere.
    m_Worker->SendPacketTs(ToPacket(stream[0]), 0);
}
} // namespace
