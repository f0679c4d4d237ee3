// The MPEG/IP source record on real sockets and a real Redis: what a record does to the worker,
// the interface look-up, status and TS status, the sync-change list, and the three alarms, each
// raised and cleared once per edge.

#include "MpegIpReceiveDb.h"

#include "EndpointTestSupport.h"
#include "MpegIpTestSupport.h"
#include "net_test_helpers.h"

#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using EndpointTest::WaitFor;

const char* const TS_STREAM = "MpegIpSourceTsStatusStream";
const char* const STATUS_STREAM = "MpegIpSourceStatusStream";

// What a route would subscribe.
class RouteProbe
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        ++m_Packets;
        if (packet.GetPid() == m_CountedPid)
        {
            ++m_PidPackets;
        }
    }
    void OnPacketsPerFrame(unsigned long count)
    {
        m_PacketsPerFrame = count;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Announced.push_back(count);
    }
    std::vector<unsigned long> Announced()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Announced;
    }
    void OnSync()
    {
        ++m_SyncChanges;
    }
    std::atomic<unsigned long> m_Packets{0};
    std::atomic<uint16_t> m_CountedPid{0xFFFF};
    std::atomic<unsigned long> m_PidPackets{0};
    std::atomic<unsigned long> m_PacketsPerFrame{999};
    std::atomic<int> m_SyncChanges{0};
    std::mutex m_Mutex;
    std::vector<unsigned long> m_Announced;
};

class MpegIpReceiveDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        MpegIpTest::EnableLoopbackMulticast();
        m_Port = TestSupport::FreePort(SOCK_DGRAM);
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->SetInterface("if1", "lo", "127.0.0.1", 8, true);
    }

    void TearDown() override
    {
        if (m_pDb)
        {
            Unsubscribe();
        }
        m_pDb.reset();
        m_pParts.reset();
    }

    QorProto::MpegIpSource Record(const std::string& group = "239.1.1.1")
    {
        QorProto::MpegIpSource record;
        record.set_label("Camera 1");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_networkinterfaceid("if1");
        record.set_ipstreammode(QorProto::IP_STREAM_MODE_MULTICAST);
        record.set_destinationaddress(group);
        record.set_destinationport(m_Port);
        return record;
    }

    // Parts whose timers do not fire: the test drives the reports.
    void WithoutTimers()
    {
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_pParts->SetInterface("if1", "lo", "127.0.0.1", 8, true);
    }

    void Create()
    {
        m_pDb.reset(new MpegIpReceiveDb("src1", m_pParts->m_Context, "Route A"));
        m_pDb->SubscribeSendPacket(Zu::MakeFunctor<&RouteProbe::OnPacket>(&m_Route));
        m_pDb->SubscribePacketsPerFrame(Zu::MakeFunctor<&RouteProbe::OnPacketsPerFrame>(&m_Route));
        m_pDb->m_TsSyncDelegate.Subscribe(Zu::MakeFunctor<&RouteProbe::OnSync>(&m_Route));
    }

    void Unsubscribe()
    {
        m_pDb->UnsubscribeSendPacket(Zu::MakeFunctor<&RouteProbe::OnPacket>(&m_Route));
        m_pDb->UnsubscribePacketsPerFrame(Zu::MakeFunctor<&RouteProbe::OnPacketsPerFrame>(&m_Route));
        m_pDb->m_TsSyncDelegate.Unsubscribe(Zu::MakeFunctor<&RouteProbe::OnSync>(&m_Route));
    }

    // Sends while waiting for the condition.
    bool SendUntil(MpegIpTest::TsSender& sender, const std::function<bool()>& done, int timeoutMs = 30000)
    {
        return WaitFor(
            [&] {
                sender.Send();
                return done();
            },
            timeoutMs);
    }

    bool LastSync()
    {
        const std::vector<QorProto::TsStatus> statuses = m_pParts->TsStatuses(TS_STREAM, "src1");
        return !statuses.empty() && statuses.back().sync();
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<MpegIpReceiveDb> m_pDb;
    RouteProbe m_Route;
    uint16_t m_Port = 0;
};

// A first complete record starts the source: it joins, delivers, publishes its TS status every
// second and tells the route about sync; a stop of the stream raises "TS Sync Loss" once and its
// return clears it once. The worker is made by that record: the route subscribed and the
// interface changed before it existed.
TEST_F(MpegIpReceiveDbTest, ReceivesReportsAndRaisesSyncLoss)
{
    Create();
    m_pParts->SetInterface("if1", "lo", "127.0.0.1", 8, true);
    EXPECT_FALSE(m_pDb->HasWorker());
    EXPECT_EQ(0u, m_Route.m_PacketsPerFrame.load()); // told at once on subscription
    const std::vector<QorProto::TsStatus> initial = m_pParts->TsStatuses(TS_STREAM, "src1");
    ASSERT_EQ(1u, initial.size());
    EXPECT_FALSE(initial[0].sync());
    const std::vector<QorProto::MpegIpSourceStatusEvent> status =
        m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM);
    ASSERT_EQ(1u, status.size());
    EXPECT_TRUE(status[0].payload().has_fec());
    EXPECT_TRUE(status[0].payload().has_rtp());
    EXPECT_EQ(QorProto::IP_ENCAPSULATION_UDP, status[0].payload().encapsulation());

    m_pDb->Set(Record());
    EXPECT_TRUE(m_pDb->HasWorker());
    EXPECT_EQ("lo", m_pDb->GetWorker().GetNic());
    EXPECT_TRUE(m_pDb->GetWorker().IsRunning());
    EXPECT_TRUE(MpegIpTest::IsJoined("lo", "239.1.1.1"));

    MpegIpTest::TsSender sender("239.1.1.1", m_Port, 256, 7);
    ASSERT_TRUE(SendUntil(sender, [&] { return LastSync(); }));
    EXPECT_EQ(7u, m_Route.m_PacketsPerFrame.load());
    EXPECT_GT(m_Route.m_Packets.load(), 0u);
    EXPECT_TRUE(m_pDb->GetTsSync());
    EXPECT_GT(m_pDb->GetTsBitrate(), 0u);
    EXPECT_EQ(1, m_Route.m_SyncChanges.load());
    const QorProto::TsStatus last = m_pParts->TsStatuses(TS_STREAM, "src1").back();
    EXPECT_EQ(7u, last.packetsper());
    EXPECT_GT(last.bitrate(), 0u);
    // A report that came before the first packets may have raised and cleared the alarm.
    const std::vector<int> before = m_pParts->AlarmTransitions("TS Sync Loss", "src1");
    ASSERT_TRUE(before.empty() || before == (std::vector<int>{2, 1}));

    // The stream stops: sync goes, the alarm is raised once.
    ASSERT_TRUE(WaitFor([&] { return !LastSync(); }));
    ASSERT_TRUE(WaitFor([&] { return m_pParts->AlarmTransitions("TS Sync Loss", "src1").size() == before.size() + 1; }));
    EXPECT_EQ(2, m_Route.m_SyncChanges.load());
    const std::vector<LogProto::Log> alarms = m_pParts->Alarms("TS Sync Loss", "src1");
    EXPECT_EQ(LogProto::Log_Transition_TRANSITION_WENT_BAD, alarms.back().transition());
    EXPECT_EQ("MpegIpSource", alarms.back().locationtype());
    EXPECT_EQ("Route A", alarms.back().locationlabel());
    EXPECT_EQ("Camera 1", alarms.back().devicelabel());

    ASSERT_TRUE(SendUntil(sender, [&] { return LastSync(); }));
    ASSERT_TRUE(WaitFor([&] { return m_pParts->AlarmTransitions("TS Sync Loss", "src1").size() == before.size() + 2; }));
    EXPECT_EQ(1, m_pParts->AlarmTransitions("TS Sync Loss", "src1").back());

    // Disabled: a zero TS status at once, nothing delivered any more.
    QorProto::MpegIpSource off = Record();
    off.set_groupactive(false);
    m_pDb->Set(off);
    EXPECT_FALSE(LastSync());
    EXPECT_FALSE(m_pDb->GetWorker().IsRunning());
    EXPECT_FALSE(MpegIpTest::IsJoined("lo", "239.1.1.1"));
}

// RTP: the encapsulation is detected and published; a sequence gap raises "RTP Reception" once,
// steady counters clear it once, and a counter reset raises nothing.
TEST_F(MpegIpReceiveDbTest, RtpCountersAndTheirAlarm)
{
    Create();
    m_pDb->Set(Record());
    MpegIpTest::TsSender sender("239.1.1.1", m_Port, 256, 7, true);
    auto encapsulation = [&] {
        const auto events = m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM);
        return events.back().payload().encapsulation();
    };
    ASSERT_TRUE(SendUntil(sender, [&] { return encapsulation() == QorProto::IP_ENCAPSULATION_RTP; }));

    sender.SkipSequence(5);
    ASSERT_TRUE(SendUntil(sender, [&] { return m_pParts->AlarmTransitions("RTP Reception", "src1").size() == 1; }));
    ASSERT_TRUE(SendUntil(sender, [&] { return m_pParts->AlarmTransitions("RTP Reception", "src1").size() == 2; }));
    const auto events = m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM);
    EXPECT_GE(events.back().payload().rtp().lost(), 5u);

    QorProto::MpegIpSource reset = Record();
    reset.mutable_rtpresetat()->set_seconds(1700000000);
    m_pDb->Set(reset);
    ASSERT_TRUE(SendUntil(sender, [&] {
        const auto all = m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM);
        return all.back().payload().rtp().lost() == 0;
    }));
    // Two more reports without a new raise.
    const size_t statuses = m_pParts->TsStatuses(TS_STREAM, "src1").size();
    ASSERT_TRUE(SendUntil(sender, [&] { return m_pParts->TsStatuses(TS_STREAM, "src1").size() >= statuses + 2; }));
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("RTP Reception", "src1"));
}

// SMPTE 2022-1 column FEC on a multicast source: losses FEC can rebuild are counted as corrected
// and raise nothing (FEC is present, so the moving RTP counters raise nothing either); two
// losses in one column are uncorrected and raise "FEC Uncorrected Packet" once, cleared once
// the stream is clean again.
TEST_F(MpegIpReceiveDbTest, FecCorrectsAndReportsUncorrectedPackets)
{
    const int L = 5;
    const int D = 4;
    m_Port = 20000; // with 20002 and 20004 for the FEC (the namespace is the test's own)
    Create();
    QorProto::MpegIpSource record = Record("239.1.1.5");
    record.set_fecstate(QorProto::STATE_ENABLED);
    m_pDb->Set(record);
    ASSERT_TRUE(m_pDb->GetWorker().IsRunning());

    MpegIpTest::TsSender media("239.1.1.5", m_Port, 0);
    MpegIpTest::TsSender columns("239.1.1.5", static_cast<uint16_t>(m_Port + 2), 0);
    uint32_t next = 0;
    uint16_t fecSequence = 0;
    // One matrix; `losses` datagrams of column 1 are not sent (1 is rebuilt, 2 are not).
    auto matrix = [&](int losses) {
        std::vector<NetTest::Bytes> sent;
        for (int i = 0; i < L * D; ++i, ++next)
        {
            sent.push_back(NetTest::Rtp(static_cast<uint16_t>(next), next * 3000, 0x55, 33, NetTest::TsPayload(next)));
        }
        for (int i = 0; i < L * D; ++i)
        {
            const int column = i % L;
            const int row = i / L;
            if (column == 1 && row >= 1 && row <= losses)
            {
                continue;
            }
            media.SendRaw(std::string(sent[i].begin(), sent[i].end()));
        }
        for (int column = 0; column < L; ++column)
        {
            std::vector<NetTest::Bytes> set;
            for (int row = 0; row < D; ++row)
            {
                set.push_back(sent[row * L + column]);
            }
            const NetTest::Bytes fec = NetTest::Fec(fecSequence++, set, false, L);
            columns.SendRaw(std::string(fec.begin(), fec.end()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto status = [&] {
        return m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM).back().payload();
    };

    ASSERT_TRUE(WaitFor([&] {
        matrix(1);
        const QorProto::MpegIpSourceStatus last = status();
        return last.fec().corrected() >= 10 && last.fec().present();
    }));
    QorProto::MpegIpSourceStatus last = status();
    EXPECT_EQ(5u, last.fec().columns());
    EXPECT_EQ(4u, last.fec().rows());
    EXPECT_EQ(0u, last.fec().uncorrected());
    EXPECT_TRUE(m_pParts->AlarmTransitions("FEC Uncorrected Packet", "src1").empty());
    EXPECT_TRUE(m_pParts->AlarmTransitions("RTP Reception", "src1").empty());

    ASSERT_TRUE(WaitFor([&] {
        matrix(2);
        return m_pParts->AlarmTransitions("FEC Uncorrected Packet", "src1").size() == 1;
    }));
    // The status follows the alarm on the reporting thread; the two streams are read apart.
    EXPECT_TRUE(WaitFor([&] { return status().fec().uncorrected() > 0; }));
    ASSERT_TRUE(WaitFor([&] {
        matrix(0);
        return m_pParts->AlarmTransitions("FEC Uncorrected Packet", "src1").size() == 2;
    }));
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("FEC Uncorrected Packet", "src1"));
    EXPECT_TRUE(m_pParts->AlarmTransitions("RTP Reception", "src1").empty());
}

// IGMP source filter: with INCLUDE only the listed sender is received.
TEST_F(MpegIpReceiveDbTest, IgmpIncludeFilterSelectsTheSender)
{
    TestSupport::Run({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"});
    Create();
    QorProto::MpegIpSource record = Record("232.1.1.1");
    record.mutable_igmp()->set_mode(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE);
    record.mutable_igmp()->add_addresses("127.0.0.2");
    m_pDb->Set(record);

    MpegIpTest::TsSender wanted("232.1.1.1", m_Port, 0x21, 7, false, "127.0.0.2");
    MpegIpTest::TsSender other("232.1.1.1", m_Port, 0x22, 7, false, "127.0.0.1");
    m_Route.m_CountedPid = 0x21;
    ASSERT_TRUE(WaitFor([&] {
        wanted.Send();
        other.Send();
        return m_Route.m_PidPackets.load() >= 700;
    }));
    // Every packet received is the included sender's.
    EXPECT_EQ(m_Route.m_PidPackets.load(), m_Route.m_Packets.load());

    // EXCLUDE of the same sender: now only the other one.
    record.mutable_igmp()->set_mode(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_EXCLUDE);
    m_pDb->Set(record);
    m_Route.m_CountedPid = 0x22;
    const unsigned long before = m_Route.m_Packets.load();
    m_Route.m_PidPackets = 0;
    ASSERT_TRUE(WaitFor([&] {
        wanted.Send();
        other.Send();
        return m_Route.m_PidPackets.load() >= 700;
    }));
    EXPECT_LE(m_Route.m_Packets.load() - before, m_Route.m_PidPackets.load() + 7);
}

// The count of TS packets per datagram that the routes hear: senders that end a datagram early
// at every frame do not make it flap; it rises at once and falls only after a whole period
// (from one bitrate report to the next) without a larger datagram.
TEST_F(MpegIpReceiveDbTest, PacketsPerFrameFollowsTheLargestRecentDatagram)
{
    struct Case_t
    {
        const char* name;
        // Datagram sizes in packets; 0 ends a period (a bitrate report).
        std::vector<uint64_t> steps;
        std::vector<unsigned long> announced;
    };
    const std::vector<Case_t> cases = {
        {"datagrams cut short at frames", {7, 3, 7, 5, 0, 7, 1, 0, 7, 0}, {0, 7}},
        {"the sender moves to 4", {7, 0, 4, 4, 0, 4, 0}, {0, 7, 4}},
        {"a short first datagram", {3, 7, 0}, {0, 3, 7}},
        {"silent periods keep the count", {7, 0, 0, 0}, {0, 7}},
        {"a larger one mid-period at once", {4, 0, 4, 7}, {0, 4, 7}},
    };
    WithoutTimers();
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Route.m_Announced.clear();
        Create();
        m_pDb->Set(Record());
        for (uint64_t step : c.steps)
        {
            if (step == 0)
            {
                m_pDb->UpdateMpegIpTsStatus(1000000);
                continue;
            }
            Qor::TsInputIp::IpStatus_t status;
            status.m_TsPacketsPerIpPacket = step;
            m_pDb->UpdateIpStatus(status);
        }
        EXPECT_EQ(c.announced, m_Route.Announced());
        Unsubscribe();
        m_pDb.reset();
    }
}

// An encapsulation change is published when the socket reports it, with no bitrate report in
// between; an unchanged one publishes nothing.
TEST_F(MpegIpReceiveDbTest, EncapsulationChangesArePublishedAtOnce)
{
    WithoutTimers();
    Create();
    m_pDb->Set(Record());
    auto statuses = [&] { return m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM); };
    ASSERT_TRUE(WaitFor([&] { return !statuses().empty(); }));
    const size_t before = statuses().size();
    struct Step_t
    {
        Qor::TsInputIp::Encapsulation_e reported;
        size_t published;
        QorProto::IpEncapsulation last;
    };
    const std::vector<Step_t> steps = {
        {Qor::TsInputIp::ENCAPSULATION_RTP, 1, QorProto::IP_ENCAPSULATION_RTP},
        {Qor::TsInputIp::ENCAPSULATION_RTP, 1, QorProto::IP_ENCAPSULATION_RTP},
        {Qor::TsInputIp::ENCAPSULATION_UDP, 2, QorProto::IP_ENCAPSULATION_UDP},
    };
    for (const Step_t& step : steps)
    {
        Qor::TsInputIp::IpStatus_t status;
        status.m_TsPacketsPerIpPacket = 7;
        status.m_Encapsulation = step.reported;
        m_pDb->UpdateIpStatus(status);
        ASSERT_TRUE(m_pParts->m_Redis.WaitForStatusWrites(5000));
        ASSERT_EQ(before + step.published, statuses().size());
        EXPECT_EQ(step.last, statuses().back().payload().encapsulation());
    }
    Unsubscribe();
}

// The RTP and FEC rules, driven report by report.
TEST_F(MpegIpReceiveDbTest, RtpAndFecRules)
{
    WithoutTimers();
    Create();
    m_pDb->Set(Record());
    Qor::RtpCorrector::RtpCounters_t counters;
    Qor::FecCorrector::FecStatus_t fec;

    // Moving counters raise once and stay raised; steady counters clear once.
    counters.m_Lost = 3;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    counters.m_Lost = 5;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    m_pDb->UpdateMpegIpRtpStatus(counters);
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("RTP Reception", "src1"));

    // With FEC arriving, moving counters raise nothing; an uncorrected packet raises its alarm once.
    fec.m_FecReceived = 10;
    m_pDb->UpdateIpFecStatus(fec);
    EXPECT_TRUE(m_pDb->IsFecPresent());
    counters.m_Lost = 9;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    EXPECT_EQ(2u, m_pParts->AlarmTransitions("RTP Reception", "src1").size());
    fec.m_FecReceived = 20;
    fec.m_Uncorrected = 1;
    m_pDb->UpdateIpFecStatus(fec);
    fec.m_FecReceived = 30;
    fec.m_Uncorrected = 2;
    m_pDb->UpdateIpFecStatus(fec);
    m_pDb->UpdateIpFecStatus(fec);
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("FEC Uncorrected Packet", "src1"));
    // The third counter stood still: FEC is no longer present.
    EXPECT_TRUE(m_pDb->IsFecPresent());
    fec.m_Corrected = 4;
    m_pDb->UpdateIpFecStatus(fec);
    EXPECT_FALSE(m_pDb->IsFecPresent());

    const auto events = m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM);
    const QorProto::MpegIpSourceStatus& status = events.back().payload();
    EXPECT_EQ(9u, status.rtp().lost());
    EXPECT_EQ(4u, status.fec().corrected());
    EXPECT_EQ(2u, status.fec().uncorrected());
    EXPECT_EQ(0u, status.fec().correctedperperiod());
    EXPECT_FALSE(status.fec().present());

    // Disabled: the reports are ignored and raised alarms are cleared.
    counters.m_Lost = 50;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    QorProto::MpegIpSource off = Record();
    off.set_active(false);
    m_pDb->Set(off);
    counters.m_Lost = 70;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    EXPECT_EQ((std::vector<int>{2, 1, 2, 1}), m_pParts->AlarmTransitions("RTP Reception", "src1"));

    // Clamped to what the management side carries.
    m_pDb->Set(Record());
    counters.m_Lost = 5000000000ULL;
    m_pDb->UpdateMpegIpRtpStatus(counters);
    EXPECT_EQ(2147483647u,
              m_pParts->Read<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM).back().payload().rtp().lost());
}

// A multicast source whose address is not an address is refused and stays stopped.
TEST_F(MpegIpReceiveDbTest, BadAddressKeepsTheSourceStopped)
{
    EndpointTest::StdoutCapture capture;
    Create();
    QorProto::MpegIpSource record = Record("239.1.1");
    m_pDb->Set(record);
    EXPECT_EQ(Common::ENABLE_DISABLED, m_pDb->GetWorker().GetReceiveState());
    EXPECT_FALSE(m_pDb->GetWorker().IsRunning());
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The destination address (239.1.1) is not an IPv4 address"));

    record.mutable_igmp()->add_addresses("10.0.0.x");
    record.mutable_igmp()->add_addresses("10.0.0.7");
    record.set_destinationaddress("239.1.1.9");
    m_pDb->Set(record);
    EXPECT_TRUE(m_pDb->GetWorker().IsRunning());
    EXPECT_EQ((std::vector<Zu::CIpAddress>{Zu::CIpAddress(std::string("10.0.0.7"))}),
              m_pDb->GetWorker().GetConfig().m_IgmpFilterList);
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The IGMP filter address (10.0.0.x) is not an IPv4 address"));
}

// Only the label changed: nothing to reconfigure, the next alarm carries the new label.
TEST_F(MpegIpReceiveDbTest, LabelChangeReconfiguresNothing)
{
    WithoutTimers();
    Create();
    m_pDb->Set(Record());
    QorProto::MpegIpSource renamed = Record();
    renamed.set_label("Camera 2");
    EXPECT_FALSE(m_pDb->SetMpegIpSourceVar(renamed));
    EXPECT_FALSE(m_pDb->GetWorker().IsDirty());
    m_pDb->UpdateMpegIpTsStatus(0);
    const std::vector<LogProto::Log> alarms = m_pParts->Alarms("TS Sync Loss", "src1");
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("Camera 2", alarms[0].devicelabel());
}

// Interface look-up and interface changes.
TEST_F(MpegIpReceiveDbTest, InterfaceLookupAndChanges)
{
    EndpointTest::StdoutCapture capture;
    Create();

    // A VLAN: no link or status of its own, the parent's with its tag.
    m_pParts->SetStatus("parent", "eth0", "02:00:00:00:00:02");
    m_pParts->SetLink("parent", true);
    m_pParts->SetDevice("vlan", "10.5.0.2", 24);
    m_pParts->SetVlan("vlan", "parent", 100);
    QorProto::MpegIpSource onVlan = Record();
    onVlan.set_networkinterfaceid("vlan");
    onVlan.set_ipstreammode(QorProto::IP_STREAM_MODE_UNICAST);
    m_pDb->Set(onVlan);
    EXPECT_EQ("eth0.100", m_pDb->GetWorker().GetNic());
    EXPECT_EQ("10.5.0.2", m_pDb->GetWorker().GetConfig().m_IpAddress.GetIp());
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "Failed to find the NetworkInterfaceLink record with ID(vlan)."));
    QorProto::MpegIpSource nowhere = Record();
    nowhere.set_networkinterfaceid("none");
    m_pDb->Set(nowhere);
    EXPECT_EQ(1u,
              EndpointTest::CountOf(capture.Text(), "Failed to find the DeviceNetworkInterface record with ID(none)."));

    // The record's interface goes down and up again: the source follows.
    QorProto::MpegIpSource unicast = Record();
    unicast.set_ipstreammode(QorProto::IP_STREAM_MODE_UNICAST);
    m_pDb->Set(unicast);
    EXPECT_EQ("127.0.0.1", m_pDb->GetWorker().GetConfig().m_IpAddress.GetIp());
    EXPECT_TRUE(m_pDb->GetWorker().IsRunning());
    m_pParts->SetLink("if1", false);
    EXPECT_FALSE(m_pDb->GetWorker().IsRunning());
    m_pParts->SetLink("if1", true);
    EXPECT_TRUE(m_pDb->GetWorker().IsRunning());
    EXPECT_EQ(2u, EndpointTest::CountOf(capture.Text(), "Update network info successfully."));

    // Another interface's change does nothing.
    m_pParts->SetLink("parent", false);
    EXPECT_TRUE(m_pDb->GetWorker().IsRunning());

    // Unicast on the interface's address: datagrams to it arrive.
    MpegIpTest::TsSender sender("127.0.0.1", m_Port, 300, 7);
    ASSERT_TRUE(SendUntil(sender, [&] { return m_Route.m_Packets.load() > 70; }));
}

// Through the manager: a record set before the route exists is applied when the route adds the
// endpoint; a delete event stops a routed source.
TEST_F(MpegIpReceiveDbTest, ManagerStopsADeletedSource)
{
    MpegIpReceiveManager manager(m_pParts->m_Context);
    QorProto::MpegIpSourceEvent event;
    event.set_id("m1");
    event.mutable_payload()->CopyFrom(Record());
    manager.SetEndpoint(event);
    std::shared_ptr<MpegIpReceiveDb> source = manager.Add("m1", "Route M");
    EXPECT_TRUE(source->GetWorker().IsRunning());
    manager.DeleteEndpoint("m1");
    EXPECT_FALSE(source->GetWorker().IsRunning());
    EXPECT_FALSE(MpegIpTest::IsJoined("lo", "239.1.1.1"));
    EXPECT_FALSE(source->GetTsSync());
    manager.Remove("m1");
}
} // namespace
