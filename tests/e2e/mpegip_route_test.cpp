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

class MpegIpRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK) != 0)
        {
            GTEST_SKIP() << "the pcap plug-in is not built";
        }
        TestSupport::RedisCli({"FLUSHALL"});
        m_pIn.reset(new E2e::Link("10.81.1", "i"));
        m_pOut.reset(new E2e::Link("10.82.1", "o"));
        ASSERT_TRUE(m_pIn->Ok() && m_pOut->Ok());
        m_pRedis.reset(new RedisAccess("e2e-test"));
        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-out", *m_pOut);
        // The server program opens the outputs of the interfaces its records name.
        ASSERT_TRUE(m_Gateway.Start({QOR_E2E_SERVER}, {"REDIS_HOST=127.0.0.1"}));
        ASSERT_TRUE(m_Gateway.WaitForOut("The network interface corresponding to PCAP is " + m_pOut->Local()))
            << m_Gateway.Out();
    }

    void TearDown() override
    {
        m_pPrimary.reset();
        m_pBackup.reset();
        if (m_Gateway.Pid() > 0)
        {
            const bool running = kill(m_Gateway.Pid(), 0) == 0;
            EXPECT_TRUE(running) << "the gateway ended during the test:\n" << m_Gateway.Err();
            EXPECT_EQ(0, m_Gateway.StopWith(SIGTERM, 20000)) << m_Gateway.Err();
        }
        m_pReceiver.reset();
        m_pOut.reset();
        m_pIn.reset();
    }

    void WriteInterface(const std::string& id, const E2e::Link& link)
    {
        const std::string proto = "network-interface-status-event.proto";
        ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                         "id: '" + id + "' payload { addresses { address: '" + link.LocalAddress() +
                             "' prefixLength: 24 } }");
        ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                         "id: '" + id + "' payload { name: '" + link.Local() + "' macAddress: '" + link.LocalMac() +
                             "' }");
        ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                         "id: '" + id + "' payload { status: STATUS_UP }");
    }

    void WriteSource(const std::string& id, const std::string& group, uint16_t port)
    {
        ServerTest::XAdd("MpegIpSourceStream", "QorProto.MpegIpSourceEvent", "mpegip-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: 'if-in' "
                             "ipStreamMode: IP_STREAM_MODE_MULTICAST destinationAddress: '" +
                             group + "' destinationPort: " + std::to_string(port) + " }");
    }

    // `extra` adds fields to the payload; `tsPackets` and `networkInterface` replace the usual ones.
    void WriteDestination(const std::string& id, const std::string& address, uint32_t port,
                          const std::string& extra = "", unsigned int tsPackets = 7,
                          const std::string& networkInterface = "if-out")
    {
        ServerTest::XAdd("MpegIpDestinationStream", "QorProto.MpegIpDestinationEvent",
                         "mpegip-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: '" +
                             networkInterface + "' destinationAddress: '" +
                             address + "' destinationPort: " + std::to_string(port) +
                             " sourceIpAddressMode: MODE_AUTO_MANUAL_AUTO sourceMacAddressMode: "
                             "MODE_AUTO_MANUAL_AUTO sourcePort: 7000 tsPacketsMode: MODE_AUTO_MANUAL_MANUAL "
                             "tsPackets: " +
                             std::to_string(tsPackets) + " " + extra + " }");
    }

    void WriteRoute(const std::string& id, const std::string& primary, const std::string& backup,
                    const std::string& destination, const std::string& extra = "")
    {
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1500 "
                           "sourceIds { type: 'MpegIpSource' id: '" +
                           primary + "' } primarySourceId { type: 'MpegIpSource' id: '" + primary + "' } ";
        if (!backup.empty())
        {
            text += "sourceIds { type: 'MpegIpSource' id: '" + backup +
                    "' } backupSourceId { type: 'MpegIpSource' id: '" + backup + "' } ";
        }
        text += "destinationIds { type: 'MpegIpDestination' id: '" + destination + "' } " + extra + " }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    template<class Event>
    std::vector<Event> Read(const std::string& stream)
    {
        std::vector<Event> events;
        for (const auto& item : m_pRedis->GetConnection()->XRange(stream))
        {
            if (!item.second)
            {
                continue;
            }
            for (const auto& field : *item.second)
            {
                Event event;
                if (event.ParseFromString(field.second))
                {
                    events.push_back(event);
                }
            }
        }
        return events;
    }

    std::string ActiveSource(const std::string& route)
    {
        std::string active;
        for (const QorProto::RouteStatusEvent& event : Read<QorProto::RouteStatusEvent>("RouteStatusStream"))
        {
            if (event.id() == route)
            {
                active = event.payload().activesourceid().type() + "-" + event.payload().activesourceid().id();
            }
        }
        return active;
    }

    std::vector<QorProto::TsStatus> TsStatuses(const std::string& stream, const std::string& id)
    {
        std::vector<QorProto::TsStatus> statuses;
        for (const QorProto::TsStatusEvent& event : Read<QorProto::TsStatusEvent>(stream))
        {
            if (event.id() == id)
            {
                statuses.push_back(event.payload());
            }
        }
        return statuses;
    }

    bool InSync(const std::string& stream, const std::string& id)
    {
        const std::vector<QorProto::TsStatus> statuses = TsStatuses(stream, id);
        return !statuses.empty() && statuses.back().sync() && statuses.back().bitrate() > 0;
    }

    // Transitions of an alarm (2 raised, 1 cleared) in order; every location when id is empty.
    std::vector<int> Alarm(const std::string& message, const std::string& id = "")
    {
        std::vector<int> transitions;
        for (const LogProto::LogEvent& event : Read<LogProto::LogEvent>("QorServerLogStream"))
        {
            if (event.payload().message() == message && (id.empty() || event.payload().locationid() == id))
            {
                transitions.push_back(static_cast<int>(event.payload().transition()));
            }
        }
        return transitions;
    }

    // Waits until the receiver has seen `packets` more of the PID, then returns what arrived.
    E2e::Receiver::Stats_t Window(uint16_t pid, uint64_t packets = 3000)
    {
        m_pReceiver->Take();
        E2e::Receiver::Stats_t total;
        WaitFor([&] {
            const E2e::Receiver::Stats_t stats = m_pReceiver->Take();
            total.datagrams += stats.datagrams;
            total.badSize += stats.badSize;
            total.corrupt += stats.corrupt;
            total.continuityErrors += stats.continuityErrors;
            for (const auto& entry : stats.pidContinuityErrors)
            {
                total.pidContinuityErrors[entry.first] += entry.second;
            }
            for (const auto& entry : stats.packets)
            {
                total.packets[entry.first] += entry.second;
            }
            return total.packets[pid] >= packets;
        });
        return total;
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

    std::unique_ptr<E2e::Link> m_pIn;
    std::unique_ptr<E2e::Link> m_pOut;
    std::unique_ptr<RedisAccess> m_pRedis;
    ServerTest::LoggedProcess m_Gateway;
    std::unique_ptr<E2e::Sender> m_pPrimary;
    std::unique_ptr<E2e::Sender> m_pBackup;
    std::unique_ptr<E2e::Receiver> m_pReceiver;
};

// Two live streams on two groups; the route sends the primary's to a group on the output side;
// the primary stops (failover to the backup), comes back (restore) and a manual switch follows.
TEST_F(MpegIpRouteTest, FailoverRestoreAndManualSwitch)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.1", 5000, PRIMARY_PID));
    m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.2", 5000, BACKUP_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.1.1", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();
    m_pBackup->Start();

    WriteSource("prim", "239.10.1.1", 5000);
    WriteSource("back", "239.10.1.2", 5000);
    WriteDestination("dst", "239.20.1.1", 6000);
    WriteRoute("r1", "prim", "back", "dst");

    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-prim"; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] {
        return InSync("MpegIpSourceTsStatusStream", "prim") && InSync("MpegIpSourceTsStatusStream", "back") &&
               InSync("MpegIpDestinationTsStatusStream", "dst");
    })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));

    // Steady: TS status every second for each endpoint, only the primary's PID, no drop, no
    // new sync loss.
    const std::vector<int> syncLoss = Alarm("TS Sync Loss");
    const size_t primaryReports = TsStatuses("MpegIpSourceTsStatusStream", "prim").size();
    const size_t backupReports = TsStatuses("MpegIpSourceTsStatusStream", "back").size();
    const size_t destinationReports = TsStatuses("MpegIpDestinationTsStatusStream", "dst").size();
    const E2e::Receiver::Stats_t steady = Window(PRIMARY_PID, 4000);
    ExpectClean(steady, PRIMARY_PID);
    EXPECT_GE(TsStatuses("MpegIpSourceTsStatusStream", "prim").size(), primaryReports + 2);
    EXPECT_GE(TsStatuses("MpegIpSourceTsStatusStream", "back").size(), backupReports + 2);
    EXPECT_GE(TsStatuses("MpegIpDestinationTsStatusStream", "dst").size(), destinationReports + 2);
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

    // A changed manualSwitchAt switches to the other source.
    WriteRoute("r1", "prim", "back", "dst", "manualSwitchAt { seconds: 1700000000 }");
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));
    ExpectClean(Window(BACKUP_PID, 2000), BACKUP_PID);
    EXPECT_TRUE(Alarm("Packets Dropped.").empty());
}

// RTP in, and out to a unicast receiver whose MAC address the gateway finds by ARP.
TEST_F(MpegIpRouteTest, RtpInAndUnicastOutFoundByArp)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.3", 5002, PRIMARY_PID, true));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6002, "", "", 12 + 1316, 12));
    m_pPrimary->Start();
    WriteSource("rtpin", "239.10.1.3", 5002);
    WriteDestination("uni", m_pOut->RemoteAddress(), 6002, "encapsulation: IP_ENCAPSULATION_RTP");
    WriteRoute("r2", "rtpin", "", "uni");

    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Read<QorProto::MpegIpSourceStatusEvent>("MpegIpSourceStatusStream");
        return !statuses.empty() && statuses.back().payload().encapsulation() == QorProto::IP_ENCAPSULATION_RTP;
    })) << m_Gateway.Out();
    const std::string remoteMac = m_pOut->RemoteMacUpper();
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
    WriteDestination("dst", "239.20.1.1", 6000);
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
    WriteDestination("odd", "239.20.1.2", 70000, "", 300, "if-bad");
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
