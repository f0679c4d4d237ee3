// Bonded SRT into the gateway: libsrt's own group-capable live program (srt-test-live, built with
// the libsrt the plug-in links) calls the gateway's SRT source, a listener with a group of two
// links, over two paths from one peer namespace, reading a file of numbered packets at about
// 2 Mbit/s (no lossy hop before it); a route takes the stream out as MPEG/IP. One
// path is then cut (every datagram on it dropped both ways, the link itself staying up, as a
// cable cut further on): the output goes on packet-exact, the status keeps the source connected
// and its link rows show the cut link go while the other stays; no alarm is raised. Run with a
// broadcast group (both links carry every packet) and a backup group (the heavier link carries
// the stream until it is cut, then the other takes over); the cut path is the heavier link's.
//
//   peer ns --path a (10.87.1.0/24)--> gateway (link 1) --if-out--> receiver ns
//           --path b (10.88.1.0/24)--> gateway (link 2)
//
// Also the gateway's other bonded ends against the same peer program: a source that calls a
// group listener, and a destination that listens for a group caller (fed from the output
// namespace's side).

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t PID = 0x100;
const uint16_t SOURCE_PORT = 9000;
// What the peer reads: 40 s of numbered packets, as E2e::Sender makes them, at 2.1 Mbit/s.
const uint64_t FILE_PACKETS = 40 * 1400;
const char* const FILE_RATE = "263200"; // bytes a second
const char* const OUT_GROUP = "239.20.7.1";
const uint16_t OUT_PORT = 6000;

struct Mode
{
    const char* name;
    const char* bondingMode; // of the source record
    const char* groupType;   // of the peer
};

class SrtBondingRouteTest : public E2e::GatewayTest, public ::testing::WithParamInterface<Mode>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        char folder[] = "/tmp/qor-e2e-srtbond-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_Folder = folder;
        {
            std::ofstream file(File(), std::ios::binary);
            unsigned char packet[188];
            for (uint64_t i = 0; i < FILE_PACKETS; ++i)
            {
                E2e::MakePacket(PID, i, packet);
                file.write(reinterpret_cast<const char*>(packet), sizeof(packet));
            }
            ASSERT_TRUE(file.good());
        }
        Flush();
        m_pA.reset(new TestSupport::PeerLink("10.87.1", "a"));
        m_pB.reset(new TestSupport::PeerLink("10.88.1", "b"));
        m_pOut.reset(new TestSupport::PeerLink("10.89.1", "o"));
        ASSERT_TRUE(m_pA->Ok() && m_pB->Ok() && m_pOut->Ok());
        // Both paths end in the peer namespace of path a.
        ASSERT_EQ(0, m_pB->Exec({"ip", "link", "set", m_pB->Remote(), "netns", m_pA->Ns()}));
        ASSERT_EQ(0, m_pA->Exec({"ip", "addr", "add", m_pB->RemoteAddress() + "/24", "dev", m_pB->Remote()}));
        ASSERT_EQ(0, m_pA->Exec({"ip", "link", "set", m_pB->Remote(), "up"}));
        WriteInterface("if-a", *m_pA);
        WriteInterface("if-b", *m_pB);
        WriteInterface("if-out", *m_pOut);
        StartGateway(*m_pOut);
    }

    void TearDown() override
    {
        m_Peer.Stop(SIGKILL);
        StopGateway();
        m_pReceiver.reset();
        m_pOut.reset();
        m_pB.reset();
        m_pA.reset();
        if (!m_Folder.empty())
        {
            TestSupport::Run({"rm", "-rf", m_Folder});
        }
    }

    std::string File() const
    {
        return m_Folder + "/packets.ts";
    }

    // The bonded listener: link 1 on path a, link 2 on path b, the same port on each.
    void WriteBondedSource(const std::string& id)
    {
        ServerTest::XAdd("SrtSourceStream", "QorProto.SrtSourceEvent", "srt-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true callMode: SRT_CALL_MODE_LISTENER "
                             "latency: 1000 bondingMode: " + GetParam().bondingMode +
                             " links { networkInterfaceId: 'if-a' localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: " +
                             std::to_string(SOURCE_PORT) +
                             " } links { networkInterfaceId: 'if-b' localPortMode: MODE_AUTO_MANUAL_MANUAL "
                             "localPort: " + std::to_string(SOURCE_PORT) + " } }");
    }

    // The group caller in the peer namespace, reading the file: one member per path, the member
    // on path a the heavier (the backup group's main link).
    void StartPeer()
    {
        const std::string port = std::to_string(SOURCE_PORT);
        ASSERT_TRUE(m_Peer.Start({"ip", "netns", "exec", m_pA->Ns(), std::string(QOR_SRT_PREFIX) + "/bin/srt-test-live",
                                  "-ll", "fatal", "-b", FILE_RATE, "file://" + File(), "-g",
                                  std::string("srt://*?type=") + GetParam().groupType + "&latency=1000",
                                  m_pA->LocalAddress() + ":" + port + "?weight=10",
                                  m_pB->LocalAddress() + ":" + port + "?weight=5"}));
    }

    // The source's last status: connected, with both link rows in the given states.
    bool Status(QorProto::SrtConnectionState first, QorProto::SrtConnectionState second,
                QorProto::SrtSourceStatus* last = nullptr)
    {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "bs");
        if (statuses.empty())
        {
            return false;
        }
        const QorProto::SrtSourceStatus& status = statuses.back();
        if (last != nullptr)
        {
            *last = status;
        }
        return status.connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED && status.links_size() == 2 &&
               status.links(0).connectionstate() == first && status.links(1).connectionstate() == second;
    }

    // Only the PID, every packet as sent, in order, counters clean. A packet is missing only
    // where the gateway said it was lost: the output interface dropped packets ("Packets
    // Dropped.", its raw output overflowing while its thread waits for a core on a loaded
    // machine), or, where `sourceMayLose`, the source counted packets its group lost (a backup
    // group resends what its cut main link had not delivered on the link it switches to, and
    // what libsrt did not resend in time is lost; it must then be counted, never passed over).
    void ExpectClean(const E2e::Receiver::Stats_t& stats, uint64_t packets, bool sourceMayLose = false)
    {
        EXPECT_GE(stats.packets.count(PID) ? stats.packets.at(PID) : 0u, packets);
        EXPECT_EQ(0u, stats.badSize);
        EXPECT_EQ(0u, stats.corrupt);
        EXPECT_EQ(1u, stats.packets.size());
        if (stats.continuityErrors != 0 || stats.counterErrors != 0)
        {
            // The checks say so at their next period (3 s for the interface's); a busy machine
            // may run them late, so the alarm is waited for, not expected by a time.
            EXPECT_TRUE(WaitFor([&] {
                return !Alarm("Packets Dropped.", "if-out").empty() ||
                       (sourceMayLose && !Alarm("SRT Receive Lost Packets", "bs").empty());
            })) << stats.continuityErrors << " gaps in the output (" << stats.firstGaps << "), which no "
                      << "alarm reported";
        }
    }

    // The source connected with both links and in sync; its last status.
    void WaitForBothLinks(QorProto::SrtSourceStatus& status)
    {
        const auto connected = QorProto::SRT_CONNECTION_STATE_CONNECTED;
        ASSERT_TRUE(WaitFor([&] { return Status(connected, connected, &status); }))
            << status.DebugString() << "the peer " << (m_Peer.Wait(0) == -1 ? "runs" : "has ended") << "; sockets:\n"
            << Sockets() << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] { return InSync("SrtSourceTsStatusStream", "bs"); })) << m_Gateway.Out();
    }

    // The UDP sockets of this namespace, for a failure's text.
    static std::string Sockets()
    {
        std::string out;
        TestSupport::Run({"ss", "-uanp"}, &out);
        return out;
    }

    // Every datagram on the path is dropped from now on, both ways, in the peer namespace.
    void CutPath(const TestSupport::PeerLink& path)
    {
        const std::string failed = E2e::CutPath(m_pA->Ns(), path.Remote());
        ASSERT_TRUE(failed.empty()) << failed;
    }

    std::unique_ptr<TestSupport::PeerLink> m_pA;
    std::unique_ptr<TestSupport::PeerLink> m_pB;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::string m_Folder;
    std::unique_ptr<E2e::Receiver> m_pReceiver;
    TestSupport::Process m_Peer;
};

TEST_P(SrtBondingRouteTest, OnePathCutTheStreamGoesOn)
{
    const bool broadcast = std::string(GetParam().groupType) == "broadcast";
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), OUT_PORT, OUT_GROUP, m_pOut->RemoteAddress(), 1316, 0));
    WriteBondedSource("bs");
    WriteMpegIpDestination("dst", "if-out", OUT_GROUP, OUT_PORT);
    WriteRoute("r1", "SrtSource", "bs", "dst");
    // The peer once the source listens: its first handshakes then find it.
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "bs").empty(); }));
    ASSERT_NO_FATAL_FAILURE(StartPeer());

    const auto connected = QorProto::SRT_CONNECTION_STATE_CONNECTED;
    QorProto::SrtSourceStatus status;
    ASSERT_NO_FATAL_FAILURE(WaitForBothLinks(status));
    {
        SCOPED_TRACE("before the cut");
        ExpectClean(Window(*m_pReceiver, PID, 1400), 1400);
    }

    // Each row names its own path: the peer's address on it and the listening port.
    EXPECT_EQ(m_pA->RemoteAddress(), status.links(0).remoteipaddress());
    EXPECT_EQ(m_pB->RemoteAddress(), status.links(1).remoteipaddress());
    EXPECT_EQ(SOURCE_PORT, status.links(0).localport());
    EXPECT_EQ(SOURCE_PORT, status.links(1).localport());
    // A broadcast group receives every packet on both links; a backup group on its main link.
    ASSERT_TRUE(WaitFor([&] {
        const auto stats = Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "bs");
        return !stats.empty() && stats.back().links_size() == 2 && stats.back().links(0).receivedpackets() > 100 &&
               (!broadcast || stats.back().links(1).receivedpackets() > 100);
    })) << m_Gateway.Out();

    // Continuity is followed from here across the cut, and the group's own counters of loss
    // and reconnections must not move.
    const QorProto::SrtSourceStats before = Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "bs").back();
    m_pReceiver->Take();
    ASSERT_NO_FATAL_FAILURE(CutPath(*m_pA));
    // libsrt lets the silent member go after its peer idle time (5 s); the group stays connected.
    EXPECT_TRUE(WaitFor([&] { return Status(QorProto::SRT_CONNECTION_STATE_INVALID, connected, &status) ||
                                     Status(QorProto::SRT_CONNECTION_STATE_CONNECTING, connected, &status); }))
        << status.DebugString() << m_Gateway.Out();
    E2e::Receiver::Stats_t across;
    {
        SCOPED_TRACE("across the cut");
        across = Window(*m_pReceiver, PID, 1400, true);
        ExpectClean(across, 1400, !broadcast);
    }
    const QorProto::SrtSourceStats after = Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "bs").back();
    EXPECT_EQ(before.reconnections(), after.reconnections());
    // A broadcast group had every packet on the link left; a backup group may lose (above), and
    // only then.
    const bool lossSeen = across.continuityErrors != 0 || across.counterErrors != 0;
    if (broadcast || !lossSeen)
    {
        EXPECT_EQ(before.uncorrectedpackets(), after.uncorrectedpackets());
    }
    EXPECT_GT(after.receivedpackets(), before.receivedpackets());
    // The link that is left went on receiving.
    ASSERT_EQ(2, after.links_size());
    EXPECT_GT(after.links(1).receivedpackets(), before.links(1).receivedpackets());
    EXPECT_TRUE(InSync("SrtSourceTsStatusStream", "bs"));
    const auto alarm = Alarm("SRT Receive Connection", "bs");
    EXPECT_TRUE(alarm.empty() || alarm.back() == 1) << "the source counted as disconnected";
    const auto lost = Alarm("SRT Receive Lost Packets", "bs");
    EXPECT_TRUE(lost.empty() || (!broadcast && lossSeen))
        << "the source counted lost packets the output had; its last statistics:\n"
        << Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "bs").back().DebugString();
}

// The gateway's bonded source as the caller: a group of two links, one per path, calls
// srt-test-live listening for groups in the peer namespace and sending the file. The stream
// leaves packet-exact and each link row names its path's remote.
TEST_P(SrtBondingRouteTest, BondedCallerSourceFromAGroupListener)
{
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), OUT_PORT, OUT_GROUP, m_pOut->RemoteAddress(), 1316, 0));
    const std::string port = std::to_string(SOURCE_PORT);
    ASSERT_TRUE(m_Peer.Start({"ip", "netns", "exec", m_pA->Ns(), std::string(QOR_SRT_PREFIX) + "/bin/srt-test-live",
                              "-ll", "fatal", "-b", FILE_RATE, "file://" + File(),
                              "srt://:" + port + "?mode=listener&groupconnect=1&latency=1000"}));
    ServerTest::XAdd("SrtSourceStream", "QorProto.SrtSourceEvent", "srt-source-event.proto",
                     "id: 'bs' payload { label: 'bs' active: true routeActive: true groupActive: true "
                     "callMode: SRT_CALL_MODE_CALLER latency: 1000 bondingMode: " + std::string(GetParam().bondingMode) +
                         " links { networkInterfaceId: 'if-a' remoteHost: '" + m_pA->RemoteAddress() + "' remotePort: " +
                         port + " priority: 10 } links { networkInterfaceId: 'if-b' remoteHost: '" +
                         m_pB->RemoteAddress() + "' remotePort: " + port + " priority: 5 } }");
    WriteMpegIpDestination("dst", "if-out", OUT_GROUP, OUT_PORT);
    WriteRoute("r1", "SrtSource", "bs", "dst");

    QorProto::SrtSourceStatus status;
    ASSERT_NO_FATAL_FAILURE(WaitForBothLinks(status));
    ExpectClean(Window(*m_pReceiver, PID, 1400), 1400);
    EXPECT_EQ(m_pA->RemoteAddress(), status.links(0).remoteipaddress());
    EXPECT_EQ(m_pB->RemoteAddress(), status.links(1).remoteipaddress());
    EXPECT_EQ(SOURCE_PORT, status.links(0).remoteport());
    EXPECT_EQ(SOURCE_PORT, status.links(1).remoteport());
}

// The gateway's bonded destination as the listener, on one link per path: srt-test-live calls
// it with a group of two members from the peer namespace and hands the stream on as UDP, where
// it arrives packet-exact; the destination reports both links connected.
TEST_P(SrtBondingRouteTest, BondedListenerDestinationToAGroupCaller)
{
    const uint16_t sourcePort = 5000;
    const uint16_t peerUdp = 6100;
    const uint16_t listenPort = 9100;
    E2e::Sender sender(m_pOut->Ns(), m_pOut->RemoteAddress(), "239.10.7.1", sourcePort, PID);
    m_pReceiver.reset(new E2e::Receiver(m_pA->Ns(), peerUdp, "", "", 1316, 0));
    sender.Start();
    WriteMpegIpSource("mp", "if-out", "239.10.7.1", sourcePort);
    const std::string port = std::to_string(listenPort);
    ServerTest::XAdd("SrtDestinationStream", "QorProto.SrtDestinationEvent", "srt-destination-event.proto",
                     "id: 'bd' payload { label: 'bd' active: true routeActive: true groupActive: true "
                     "callMode: SRT_CALL_MODE_LISTENER latency: 1000 bondingMode: " + std::string(GetParam().bondingMode) +
                         " links { networkInterfaceId: 'if-a' localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: " + port +
                         " } links { networkInterfaceId: 'if-b' localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: " + port +
                         " } }");
    WriteRoute("r1", "MpegIpSource", "mp", "bd", "SrtDestination");
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "bd").empty(); }));
    ASSERT_TRUE(m_Peer.Start({"ip", "netns", "exec", m_pA->Ns(), std::string(QOR_SRT_PREFIX) + "/bin/srt-test-live",
                              "-ll", "fatal", "-g", std::string("srt://*?type=") + GetParam().groupType + "&latency=1000",
                              m_pA->LocalAddress() + ":" + port + "?weight=10", m_pB->LocalAddress() + ":" + port + "?weight=5",
                              "udp://127.0.0.1:" + std::to_string(peerUdp)}));

    QorProto::SrtDestinationStatus status;
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "bd");
        if (statuses.empty())
        {
            return false;
        }
        status = statuses.back();
        return status.connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED && status.links_size() == 2 &&
               status.links(0).connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED &&
               status.links(1).connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    })) << status.DebugString() << "the peer " << (m_Peer.Wait(0) == -1 ? "runs" : "has ended") << m_Gateway.Out();
    const E2e::Receiver::Stats_t stats = Window(*m_pReceiver, PID, 1400);
    EXPECT_GE(stats.packets.count(PID) ? stats.packets.at(PID) : 0u, 1400u);
    EXPECT_EQ(0u, stats.badSize);
    EXPECT_EQ(0u, stats.corrupt);
    EXPECT_EQ(0u, stats.continuityErrors) << stats.firstGaps;
    EXPECT_EQ(0u, stats.counterErrors);
    EXPECT_EQ(m_pA->RemoteAddress(), status.links(0).remoteipaddress());
    EXPECT_EQ(m_pB->RemoteAddress(), status.links(1).remoteipaddress());
    EXPECT_EQ(listenPort, status.links(0).localport());
    EXPECT_EQ(listenPort, status.links(1).localport());
}

INSTANTIATE_TEST_SUITE_P(Groups, SrtBondingRouteTest,
                         ::testing::Values(Mode{"broadcast", "SRT_BONDING_MODE_BROADCAST", "broadcast"},
                                           Mode{"backup", "SRT_BONDING_MODE_BACKUP", "backup"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
} // namespace
