// The first end-to-end service: MPEG-TS over UDP (or RTP) sent into the gateway's input
// interface, a route with a primary and a backup MPEG/IP source, out of the gateway's output
// interface as MPEG/IP, received in another namespace. Configuration is written to Redis as an
// operator would (protoc --encode, redis-cli); status and alarms are read back from Redis.

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "RedisAccess.h"
#include "RedisClient.h"

#include "TestSupport/TestRedis.h"

#include "log-event.pb.h"
#include "mpegip-destination-status-event.pb.h"
#include "mpegip-source-status-event.pb.h"
#include "route-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t PRIMARY_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;

class MpegIpRouteTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        SetUpLinks("10.81.1", "10.82.1");
    }

    void WriteSource(const std::string& id, const std::string& group, uint16_t port)
    {
        WriteMpegIpSource(id, "if-in", group, port);
    }

    void WriteRoute(const std::string& id, const std::string& primary, const std::string& backup,
                    const std::string& destination, const std::string& extra = "")
    {
        WriteFailoverRoute(id, primary, backup, destination, 1500, extra);
    }

    std::vector<QorProto::TsStatus> TsStatuses(const std::string& stream, const std::string& id)
    {
        return Payloads<QorProto::TsStatusEvent>(stream, id);
    }

    // Two live streams on two groups; a route from the primary with the backup to a group on
    // the output side, carrying the primary's stream with every endpoint in sync.
    void StartFailoverRoute()
    {
        m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.1", 5000, PRIMARY_PID));
        m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.2", 5000, BACKUP_PID));
        m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.1.1", m_pOut->RemoteAddress(), 1316, 0));
        m_pPrimary->Start();
        m_pBackup->Start();

        WriteSource("prim", "239.10.1.1", 5000);
        WriteSource("back", "239.10.1.2", 5000);
        WriteMpegIpDestination("dst", "if-out", "239.20.1.1", 6000);
        WriteRoute("r1", "prim", "back", "dst");

        ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-prim"; })) << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] {
            return InSync("MpegIpSourceTsStatusStream", "prim") && InSync("MpegIpSourceTsStatusStream", "back") &&
                   InSync("MpegIpDestinationTsStatusStream", "dst");
        })) << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));
    }

    // Waits until the receiver has seen `packets` more of the PID, then returns what arrived,
    // continuity followed across the whole wait.
    E2e::Receiver::Stats_t Window(uint16_t pid, uint64_t packets = 3000)
    {
        return GatewayTest::Window(*m_pReceiver, pid, packets);
    }

    // Only the PID, whole datagrams, every packet as sent and in order.
    static void ExpectClean(const E2e::Receiver::Stats_t& stats, uint16_t pid)
    {
        EXPECT_GT(stats.datagrams, 0u);
        EXPECT_EQ(0u, stats.badSize);
        EXPECT_EQ(0u, stats.corrupt);
        EXPECT_EQ(0u, stats.continuityErrors);
        ASSERT_EQ(1u, stats.packets.size());
        EXPECT_EQ(pid, stats.packets.begin()->first);
    }
};

// The route carries the primary's stream steadily; the primary stops (failover to the backup) and
// comes back (restore).
TEST_F(MpegIpRouteTest, FailoverAndRestore)
{
    ASSERT_NO_FATAL_FAILURE(StartFailoverRoute());

    // Steady: each endpoint goes on reporting its TS status, only the primary's PID, no drop, no
    // new sync loss. The reports are waited for, not expected within the packets' window: how
    // soon a burst of packets that a busy machine held back arrives says nothing of the clock
    // of the reports.
    const std::vector<int> syncLoss = Alarm("TS Sync Loss");
    const size_t primaryReports = TsStatuses("MpegIpSourceTsStatusStream", "prim").size();
    const size_t backupReports = TsStatuses("MpegIpSourceTsStatusStream", "back").size();
    const size_t destinationReports = TsStatuses("MpegIpDestinationTsStatusStream", "dst").size();
    const E2e::Receiver::Stats_t steady = Window(PRIMARY_PID, 4000);
    ExpectClean(steady, PRIMARY_PID);
    EXPECT_TRUE(WaitFor([&] {
        return TsStatuses("MpegIpSourceTsStatusStream", "prim").size() >= primaryReports + 2 &&
               TsStatuses("MpegIpSourceTsStatusStream", "back").size() >= backupReports + 2 &&
               TsStatuses("MpegIpDestinationTsStatusStream", "dst").size() >= destinationReports + 2;
    })) << m_Gateway.Out();
    const QorProto::TsStatus destination = TsStatuses("MpegIpDestinationTsStatusStream", "dst").back();
    EXPECT_EQ(7u, destination.packetsper());
    EXPECT_GT(destination.bitrate(), 1000000u);
    EXPECT_EQ(7u, TsStatuses("MpegIpSourceTsStatusStream", "prim").back().packetsper());
    EXPECT_EQ(syncLoss, Alarm("TS Sync Loss"));
    EXPECT_TRUE(syncLoss.empty() || syncLoss.back() == 1);
    EXPECT_TRUE(Alarm("Packets Dropped.").empty());

    // The primary stops: its sync loss is raised, the route fails over to the backup.
    const size_t primaryLoss = Alarm("TS Sync Loss", "prim").size();
    m_pPrimary->Stop();
    ASSERT_TRUE(WaitFor([&] { return Alarm("TS Sync Loss", "prim").size() == primaryLoss + 1; }));
    EXPECT_EQ(2, Alarm("TS Sync Loss", "prim").back());
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));
    ExpectClean(Window(BACKUP_PID, 2000), BACKUP_PID);

    // The primary comes back: its alarm clears and the route restores it.
    m_pPrimary->Start();
    ASSERT_TRUE(WaitFor([&] { return Alarm("TS Sync Loss", "prim").size() == primaryLoss + 2; }));
    EXPECT_EQ(1, Alarm("TS Sync Loss", "prim").back());
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-prim"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));
    ExpectClean(Window(PRIMARY_PID, 2000), PRIMARY_PID);
    EXPECT_TRUE(Alarm("Packets Dropped.").empty());
}

// Each new manualSwitchAt switches to the other source while both are healthy, and the switch
// holds: with a restore by hand only, the check after the switchover finds nothing to undo (with
// the primary's restored sync as restore condition it would take the primary back then).
TEST_F(MpegIpRouteTest, ManualSwitch)
{
    ASSERT_NO_FATAL_FAILURE(StartFailoverRoute());
    const std::string manual = "RESTORE_CONDITION_MANUAL_ONLY";
    WriteFailoverRoute("r1", "prim", "back", "dst", 1500, "manualSwitchAt { seconds: 1700000000 }", manual);
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));
    ExpectClean(Window(BACKUP_PID, 2000), BACKUP_PID);

    WriteFailoverRoute("r1", "prim", "back", "dst", 1500, "manualSwitchAt { seconds: 1700000001 }", manual);
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-prim"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));
    ExpectClean(Window(PRIMARY_PID, 2000), PRIMARY_PID);
    EXPECT_TRUE(Alarm("Packets Dropped.").empty());
}

// RTP in, and out to a unicast receiver whose MAC address the gateway finds by ARP.
TEST_F(MpegIpRouteTest, RtpInAndUnicastOutFoundByArp)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.3", 5002, PRIMARY_PID, true));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6002, "", "", 12 + 1316, 12));
    m_pPrimary->Start();
    WriteSource("rtpin", "239.10.1.3", 5002);
    WriteMpegIpDestination("uni", "if-out", m_pOut->RemoteAddress(), 6002, "encapsulation: IP_ENCAPSULATION_RTP");
    WriteRoute("r2", "rtpin", "", "uni");

    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Read<QorProto::MpegIpSourceStatusEvent>("MpegIpSourceStatusStream");
        return !statuses.empty() && statuses.back().payload().encapsulation() == QorProto::IP_ENCAPSULATION_RTP;
    })) << m_Gateway.Out();
    const std::string remoteMac = E2e::UpperMac(m_pOut->RemoteMac());
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Read<QorProto::MpegIpDestinationStatusEvent>("MpegIpDestinationStatusStream");
        return !statuses.empty() && statuses.back().payload().receivermacaddress() == remoteMac;
    })) << m_Gateway.Out();
    EXPECT_EQ(QorProto::IP_STREAM_MODE_UNICAST,
              Read<QorProto::MpegIpDestinationStatusEvent>("MpegIpDestinationStatusStream").back().payload().streammode());
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));
    ExpectClean(Window(PRIMARY_PID, 3000), PRIMARY_PID);
}

// Bad input of every kind: the gateway logs, keeps running, and the route keeps flowing.
TEST_F(MpegIpRouteTest, BadInputLeavesTheRouteFlowing)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.1", 5000, PRIMARY_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.1.1", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();
    WriteSource("prim", "239.10.1.1", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.1.1", 6000);
    WriteRoute("r1", "prim", "", "dst");
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; })) << m_Gateway.Out();

    // Malformed entries on every stream the gateway reads.
    for (const char* stream : {"MpegIpSourceStream", "MpegIpDestinationStream", "RouteStream",
                               "DeviceNetworkInterfaceStream", "NetworkInterfaceStatusStream"})
    {
        ServerTest::XAddRaw(stream, std::string("\xff\xff\x07garbage", 10));
        ServerTest::XAddRaw(stream, std::string("\x0a\x05", 2)); // a field that ends too soon
    }
    // Values out of range: a second destination and route, an interface with a bad prefix, a
    // source whose group is no address.
    ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent",
                     "network-interface-status-event.proto",
                     "id: 'if-bad' payload { addresses { address: '10.9.9.9' prefixLength: 40 } }");
    WriteMpegIpDestination("odd", "if-bad", "239.20.1.2", 70000, "", 300);
    WriteSource("nogroup", "239.10.1", 5000);
    WriteRoute("r3", "nogroup", "", "odd");

    // Garbage on the source's own port: truncated packets, odd sizes, a stream that is no TS.
    E2e::Sender junk(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.1", 5000, 0x1FFF);
    for (int i = 0; i < 50; ++i)
    {
        junk.SendRaw(std::string(100, '\x47'));
        junk.SendRaw(std::string(188 * 7 + 3, '\x00'));
        junk.SendRaw(std::string("\x80\x21 not rtp at all"));
        junk.SendRaw(std::string(188 * 7, '\x00'));
    }
    ASSERT_TRUE(m_Gateway.WaitForOut("The number of TS packets per IP packet 300 is refused")) << m_Gateway.Out();
    ASSERT_TRUE(m_Gateway.WaitForOut("The destination address (239.10.1) is not an IPv4 address"));

    // The non-TS datagrams of whole packet size pass as packets (the source does not check sync
    // bytes); the primary's own packets keep flowing, whole and in order.
    const E2e::Receiver::Stats_t after = Window(PRIMARY_PID, 3000);
    EXPECT_GE(after.packets.at(PRIMARY_PID), 3000u);
    EXPECT_EQ(0u, after.pidContinuityErrors.count(PRIMARY_PID));
    EXPECT_EQ(0u, after.badSize);
    EXPECT_EQ(0, kill(m_Gateway.Pid(), 0));
}
} // namespace
