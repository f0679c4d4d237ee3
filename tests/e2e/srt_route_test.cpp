// SRT end to end: srt-live-transmit in a peer namespace calls the gateway's SRT source (a
// listener with a passphrase) with a transport stream, which a route takes out as MPEG/IP; a
// route from an MPEG/IP source leaves through the gateway's SRT destination, which calls an
// srt-live-transmit listener in the output namespace; and the other way round, a source that
// calls and a destination that listens. The far ends check every packet and
// continuity counter; the status, statistics and TS status streams and the alarms are read back
// from Redis. (Each SRT endpoint's first configuration waits out the plug-in's reconfiguration
// pause, so each case sets up one SRT connection of the gateway's.)

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "log-event.pb.h"
#include "route-status-event.pb.h"
#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t SRT_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;
const char* PASSPHRASE = "correct horse battery";
const uint16_t SOURCE_PORT = 9000;
const uint16_t PEER_LISTEN_PORT = 9100;
const uint16_t PEER_UDP_IN = 5100;
const uint16_t PEER_UDP_OUT = 5200;

class SrtRouteTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        SetUpLinks("10.83.1", "10.84.1");
    }

    void TearDown() override
    {
        m_Caller.Stop(SIGKILL);
        m_Listener.Stop(SIGKILL);
        m_pSrtReceiver.reset();
        LinkedRouteTest::TearDown();
    }

    // The caller in the input namespace: UDP from the sender to the gateway's SRT source.
    void StartCaller(const std::string& passphrase)
    {
        m_Caller.Stop(SIGKILL);
        ASSERT_TRUE(m_Caller.Start({"ip", "netns", "exec", m_pIn->Ns(), "srt-live-transmit", "-q", "-loglevel:fatal",
                                    "udp://127.0.0.1:" + std::to_string(PEER_UDP_IN),
                                    "srt://" + m_pIn->LocalAddress() + ":" + std::to_string(SOURCE_PORT) +
                                        "?mode=caller&passphrase=" + passphrase}));
    }

    // The listener in the output namespace: SRT from the gateway's destination to UDP.
    void StartListener()
    {
        ASSERT_TRUE(m_Listener.Start({"ip", "netns", "exec", m_pOut->Ns(), "srt-live-transmit", "-q",
                                      "-loglevel:fatal", "srt://:" + std::to_string(PEER_LISTEN_PORT) + "?mode=listener",
                                      "udp://127.0.0.1:" + std::to_string(PEER_UDP_OUT)}));
    }

    void WriteSrtSource(const std::string& id, const std::string& extra = "")
    {
        ServerTest::XAdd("SrtSourceStream", "QorProto.SrtSourceEvent", "srt-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true callMode: SRT_CALL_MODE_LISTENER "
                             "latency: 120 passphrase: '" + PASSPHRASE +
                             "' links { networkInterfaceId: 'if-in' localPortMode: MODE_AUTO_MANUAL_MANUAL "
                             "localPort: " + std::to_string(SOURCE_PORT) + " } " + extra + " }");
    }

    void WriteSrtDestination(const std::string& id)
    {
        ServerTest::XAdd("SrtDestinationStream", "QorProto.SrtDestinationEvent", "srt-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true callMode: SRT_CALL_MODE_CALLER "
                             "latency: 120 links { networkInterfaceId: 'if-out' remoteHost: '" +
                             m_pOut->RemoteAddress() + "' remotePort: " + std::to_string(PEER_LISTEN_PORT) +
                             " localPortMode: MODE_AUTO_MANUAL_AUTO } }");
    }

    // A route from the SRT source, with an MPEG/IP backup when `backup` is given, to one
    // destination of the given kind.
    void WriteSrtRoute(const std::string& id, const std::string& destinationKind, const std::string& destination,
                       const std::string& backup = "")
    {
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1500 "
                           "sourceIds { type: 'SrtSource' id: 'ss' } primarySourceId { type: 'SrtSource' id: 'ss' } ";
        if (!backup.empty())
        {
            text += "sourceIds { type: 'MpegIpSource' id: '" + backup + "' } backupSourceId { type: 'MpegIpSource' id: '" +
                    backup + "' } ";
        }
        text += "destinationIds { type: '" + destinationKind + "' id: '" + destination + "' } }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    bool SourceConnected()
    {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss");
        return !statuses.empty() && statuses.back().connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    }

    // Only the PID, whole datagrams, every packet as sent, in order, counters clean.
    static void ExpectClean(const E2e::Receiver::Stats_t& stats, uint16_t pid)
    {
        EXPECT_GT(stats.datagrams, 0u);
        EXPECT_EQ(0u, stats.badSize);
        EXPECT_EQ(0u, stats.corrupt);
        EXPECT_EQ(0u, stats.continuityErrors);
        EXPECT_EQ(0u, stats.counterErrors);
        ASSERT_EQ(1u, stats.packets.size());
        EXPECT_EQ(pid, stats.packets.begin()->first);
    }

    // Drops about `percent` of the caller's datagrams to the gateway (nftables in the input
    // namespace: this kernel has no netem); 0 removes the rule.
    // With `firstSendsOnly`, only data packets sent the first time are dropped (an SRT data
    // packet's first header bit is 0, and its retransmission flag is bit 5 of its second word's
    // first byte): every loss is then recoverable by one retransmission within the latency,
    // where random drops of retransmissions too would now and then lose a packet for good.
    void SetLoss(int percent, bool firstSendsOnly = false)
    {
        TestSupport::VethPair::ExecIn(m_pIn->Ns(), {"nft", "delete", "table", "inet", "loss"});
        if (percent == 0)
        {
            return;
        }
        ASSERT_EQ(0, TestSupport::VethPair::ExecIn(m_pIn->Ns(), {"nft", "add", "table", "inet", "loss"}));
        ASSERT_EQ(0, TestSupport::VethPair::ExecIn(m_pIn->Ns(), {"nft", "add", "chain", "inet", "loss", "out",
                                                                 "{ type filter hook output priority 0 ; }"}));
        std::vector<std::string> rule = {"nft", "add", "rule", "inet", "loss", "out", "udp", "dport",
                                         std::to_string(SOURCE_PORT)};
        if (firstSendsOnly)
        {
            rule.insert(rule.end(), {"@th,64,1", "0", "@th,101,1", "0"});
        }
        rule.insert(rule.end(), {"numgen", "random", "mod", "100", "<", std::to_string(percent), "drop"});
        ASSERT_EQ(0, TestSupport::VethPair::ExecIn(m_pIn->Ns(), rule));
    }

    // Record lines go to the server's standard output.
    bool HasLogLine(const std::string& text)
    {
        return m_Gateway.Out().find(text) != std::string::npos;
    }

    TestSupport::Process m_Caller;
    TestSupport::Process m_Listener;
    std::unique_ptr<E2e::Receiver> m_pSrtReceiver;
};

// The caller's stream leaves as MPEG/IP packet-exact; the source's status, statistics and TS
// status show the connection, a bitrate, the round trip and its one link row.
TEST_F(SrtRouteTest, ListenerSourceWithPassphraseToMpegIp)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", PEER_UDP_IN, SRT_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.1", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();

    WriteSrtSource("ss");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.1", 6000);
    WriteSrtRoute("r1", "MpegIpDestination", "dst");
    // The caller once the source exists: its first handshake then finds the listener.
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").empty(); }));
    ASSERT_NO_FATAL_FAILURE(StartCaller(PASSPHRASE));

    ASSERT_TRUE(WaitFor([&] { return SourceConnected(); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return InSync("SrtSourceTsStatusStream", "ss"); })) << m_Gateway.Out();
    ExpectClean(Window(*m_pReceiver, SRT_PID, 3000), SRT_PID);

    const auto source = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").back();
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_CONNECTED, source.connectionstate());
    EXPECT_GT(source.roundtriptime(), 0u);
    EXPECT_EQ(QorProto::SRT_ENCRYPTION_MODE_AES128, source.encryptionmode());
    EXPECT_EQ(1, source.links_size());
    EXPECT_FALSE(Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "ss").empty());
    const auto ts = Payloads<QorProto::TsStatusEvent>("SrtSourceTsStatusStream", "ss").back();
    EXPECT_EQ(7u, ts.packetsper());
    EXPECT_GT(ts.bitrate(), 1000000u);
    const auto alarm = Alarm("SRT Receive Connection", "ss");
    EXPECT_TRUE(alarm.empty() || alarm.back() == 1);
}

// A route's stream leaves through the SRT destination, calling srt-live-transmit, packet-exact,
// with packets per message following the route; the destination's status and TS status show
// the connection, one link row and the bitrate that leaves.
TEST_F(SrtRouteTest, MpegIpToCallerDestination)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.3.1", 5000, SRT_PID));
    m_pSrtReceiver.reset(new E2e::Receiver(m_pOut->Ns(), PEER_UDP_OUT, "", "", 1316, 0));
    ASSERT_NO_FATAL_FAILURE(StartListener());
    m_pPrimary->Start();

    WriteMpegIpSource("mp", "if-in", "239.10.3.1", 5000);
    WriteSrtDestination("sd");
    WriteRoute("r2", "MpegIpSource", "mp", "sd", "SrtDestination");

    ASSERT_TRUE(WaitFor([&] { return InSync("SrtDestinationTsStatusStream", "sd"); })) << m_Gateway.Out();
    ExpectClean(Window(*m_pSrtReceiver, SRT_PID, 3000), SRT_PID);

    const auto destination = Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "sd").back();
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_CONNECTED, destination.connectionstate());
    EXPECT_EQ(1, destination.links_size());
    EXPECT_FALSE(Payloads<QorProto::SrtDestinationStatsEvent>("SrtDestinationStatsStream", "sd").empty());
    const auto ts = Payloads<QorProto::TsStatusEvent>("SrtDestinationTsStatusStream", "sd").back();
    EXPECT_EQ(7u, ts.packetsper());
    EXPECT_GT(ts.bitrate(), 1000000u);
    const auto alarm = Alarm("SRT Transmit Connection", "sd");
    EXPECT_TRUE(alarm.empty() || alarm.back() == 1);
}

// The call modes the peer tests above do not meet: a destination that listens, called by
// srt-live-transmit from the output namespace, and a source that calls srt-live-transmit
// listening in the input namespace. Each carries the stream packet-exact and reports its link
// with the peer's address.
TEST_F(SrtRouteTest, MpegIpToListenerDestination)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.3.5", 5000, SRT_PID));
    m_pSrtReceiver.reset(new E2e::Receiver(m_pOut->Ns(), PEER_UDP_OUT, "", "", 1316, 0));
    m_pPrimary->Start();
    WriteMpegIpSource("mp", "if-in", "239.10.3.5", 5000);
    ServerTest::XAdd("SrtDestinationStream", "QorProto.SrtDestinationEvent", "srt-destination-event.proto",
                     "id: 'sd' payload { label: 'sd' active: true routeActive: true groupActive: true "
                     "callMode: SRT_CALL_MODE_LISTENER latency: 120 links { networkInterfaceId: 'if-out' "
                     "localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: " + std::to_string(PEER_LISTEN_PORT) + " } }");
    WriteRoute("r2", "MpegIpSource", "mp", "sd", "SrtDestination");
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "sd").empty(); }));
    ASSERT_TRUE(m_Listener.Start({"ip", "netns", "exec", m_pOut->Ns(), "srt-live-transmit", "-q", "-loglevel:fatal",
                                  "srt://" + m_pOut->LocalAddress() + ":" + std::to_string(PEER_LISTEN_PORT) +
                                      "?mode=caller&latency=120",
                                  "udp://127.0.0.1:" + std::to_string(PEER_UDP_OUT)}));

    ASSERT_TRUE(WaitFor([&] { return InSync("SrtDestinationTsStatusStream", "sd"); })) << m_Gateway.Out();
    ExpectClean(Window(*m_pSrtReceiver, SRT_PID, 3000), SRT_PID);
    const auto destination = Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "sd").back();
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_CONNECTED, destination.connectionstate());
    ASSERT_EQ(1, destination.links_size());
    EXPECT_EQ(m_pOut->RemoteAddress(), destination.links(0).remoteipaddress());
    EXPECT_EQ(PEER_LISTEN_PORT, destination.links(0).localport());
    const auto alarm = Alarm("SRT Transmit Connection", "sd");
    EXPECT_TRUE(alarm.empty() || alarm.back() == 1);
}

TEST_F(SrtRouteTest, CallerSourceToMpegIp)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", PEER_UDP_IN, SRT_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.6", m_pOut->RemoteAddress(), 1316, 0));
    ASSERT_TRUE(m_Caller.Start({"ip", "netns", "exec", m_pIn->Ns(), "srt-live-transmit", "-q", "-loglevel:fatal",
                                "udp://127.0.0.1:" + std::to_string(PEER_UDP_IN),
                                "srt://:" + std::to_string(SOURCE_PORT) + "?mode=listener&latency=120"}));
    m_pPrimary->Start();
    ServerTest::XAdd("SrtSourceStream", "QorProto.SrtSourceEvent", "srt-source-event.proto",
                     "id: 'ss' payload { label: 'ss' active: true routeActive: true groupActive: true "
                     "callMode: SRT_CALL_MODE_CALLER latency: 120 links { networkInterfaceId: 'if-in' remoteHost: '" +
                         m_pIn->RemoteAddress() + "' remotePort: " + std::to_string(SOURCE_PORT) +
                         " localPortMode: MODE_AUTO_MANUAL_AUTO } }");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.6", 6000);
    WriteSrtRoute("r1", "MpegIpDestination", "dst");

    ASSERT_TRUE(WaitFor([&] { return SourceConnected(); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return InSync("SrtSourceTsStatusStream", "ss"); })) << m_Gateway.Out();
    ExpectClean(Window(*m_pReceiver, SRT_PID, 3000), SRT_PID);
    const auto source = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").back();
    ASSERT_EQ(1, source.links_size());
    EXPECT_EQ(m_pIn->RemoteAddress(), source.links(0).remoteipaddress());
    EXPECT_EQ(SOURCE_PORT, source.links(0).remoteport());
    EXPECT_NE(0u, source.links(0).localport());
}

// Loss the retransmissions recover leaves the output clean and raises no alarm while the
// statistics count it; loss beyond recovery raises "SRT Receive Lost Packets", which clears once
// the path is clean again.
TEST_F(SrtRouteTest, LossIsRecoveredAndUnrecoveredLossRaisesTheAlarm)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", PEER_UDP_IN, SRT_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.4", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();
    WriteSrtSource("ss");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.4", 6000);
    WriteSrtRoute("r1", "MpegIpDestination", "dst");
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").empty(); }));
    ASSERT_NO_FATAL_FAILURE(StartCaller(PASSPHRASE));
    ASSERT_TRUE(WaitFor([&] { return InSync("SrtSourceTsStatusStream", "ss"); })) << m_Gateway.Out();

    ASSERT_NO_FATAL_FAILURE(SetLoss(2, true));
    ExpectClean(Window(*m_pReceiver, SRT_PID, 3000), SRT_PID);
    ASSERT_TRUE(WaitFor([&] {
        const auto stats = Payloads<QorProto::SrtSourceStatsEvent>("SrtSourceStatsStream", "ss");
        return !stats.empty() && stats.back().lostpackets() > 0;
    }));
    EXPECT_TRUE(Alarm("SRT Receive Lost Packets", "ss").empty());

    ASSERT_NO_FATAL_FAILURE(SetLoss(60));
    ASSERT_TRUE(WaitFor([&] {
        const auto alarm = Alarm("SRT Receive Lost Packets", "ss");
        return !alarm.empty() && alarm.back() == 2;
    })) << m_Gateway.Out();
    ASSERT_NO_FATAL_FAILURE(SetLoss(0));
    ASSERT_TRUE(WaitFor([&] {
        const auto alarm = Alarm("SRT Receive Lost Packets", "ss");
        return !alarm.empty() && alarm.back() == 1;
    })) << m_Gateway.Out();
}

// A caller with the wrong passphrase never connects: the source raises its connection alarm,
// the route fails over to its MPEG/IP backup; the right passphrase brings the source back.
TEST_F(SrtRouteTest, WrongPassphraseFailsOverAndTheRightOneRestores)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", PEER_UDP_IN, SRT_PID));
    m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.3.2", 5000, BACKUP_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.2", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();
    m_pBackup->Start();
    ASSERT_NO_FATAL_FAILURE(StartCaller("not the passphrase"));

    WriteSrtSource("ss");
    WriteMpegIpSource("back", "if-in", "239.10.3.2", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.3.2", 6000);
    WriteSrtRoute("r1", "MpegIpDestination", "dst", "back");

    ASSERT_TRUE(WaitFor([&] {
        const auto alarm = Alarm("SRT Receive Connection", "ss");
        return !alarm.empty() && alarm.back() == 2;
    })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));
    EXPECT_FALSE(SourceConnected());
    // The console says it once, naming the caller (which has tried many times by now, one
    // attempt every few tens of milliseconds); the status says what the record asked for.
    const std::string said = "SRT input: wrong passphrase from " + m_pIn->RemoteAddress() + ":";
    EXPECT_EQ(1u, ServerTest::CountOf(m_Gateway.Out(), said)) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss");
        return !statuses.empty() &&
               statuses.back().decryptionstate() == QorProto::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    }));
    EXPECT_EQ(QorProto::SRT_ENCRYPTION_MODE_AES128,
              Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").back().encryptionmode());
    EXPECT_EQ(std::string::npos, m_Gateway.Out().find(PASSPHRASE));

    ASSERT_NO_FATAL_FAILURE(StartCaller(PASSPHRASE));
    ASSERT_TRUE(WaitFor([&] { return SourceConnected(); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "SrtSource-ss"; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == SRT_PID; }));
    EXPECT_EQ(1, Alarm("SRT Receive Connection", "ss").back());
    ExpectClean(Window(*m_pReceiver, SRT_PID, 2000), SRT_PID);
}

// Sends one PID into srt-live-transmit's UDP port as datagrams of a cycle of sizes (7, 3, 7, 5,
// 7, 6 packets), each of which it carries as one SRT message, as an encoder that ends a
// datagram at every frame does; about 2 Mbit/s.
class MixedSizeSender
{
public:
    MixedSizeSender(const std::string& ns, uint16_t port)
        : m_Sender(ns, "127.0.0.1", "127.0.0.1", port, SRT_PID)
        , m_Thread([this] { Run(); })
    {
    }
    ~MixedSizeSender()
    {
        m_Quit.store(true);
        m_Thread.join();
    }

private:
    void Run()
    {
        const unsigned int sizes[] = {7, 3, 7, 5, 7, 6};
        size_t next = 0;
        auto due = std::chrono::steady_clock::now();
        while (!m_Quit.load())
        {
            for (int i = 0; i < 3; ++i)
            {
                const unsigned int packets = sizes[next++ % (sizeof(sizes) / sizeof(sizes[0]))];
                std::string datagram(188 * packets, '\0');
                for (unsigned int p = 0; p < packets; ++p)
                {
                    E2e::MakePacket(SRT_PID, m_Index++, reinterpret_cast<unsigned char*>(&datagram[188 * p]));
                }
                m_Sender.SendRaw(datagram);
            }
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
        }
    }

    E2e::Sender m_Sender;
    uint64_t m_Index = 0;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// SRT messages of changing size: the source announces the largest, and the destination says
// its count when it rises at the start and then no more, where a line per change came several
// times a second; the MPEG/IP
// destination still sends whole datagrams of its 7 packets, every packet in order.
TEST_F(SrtRouteTest, MessagesOfChangingSizeAreSaidOnce)
{
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.5", m_pOut->RemoteAddress(), 1316, 0));
    MixedSizeSender sender(m_pIn->Ns(), PEER_UDP_IN);
    WriteSrtSource("ss");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.5", 6000);
    WriteSrtRoute("r1", "MpegIpDestination", "dst");
    ASSERT_TRUE(WaitFor([&] { return !Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "ss").empty(); }));
    ASSERT_NO_FATAL_FAILURE(StartCaller(PASSPHRASE));
    ASSERT_TRUE(WaitFor([&] { return InSync("SrtSourceTsStatusStream", "ss"); })) << m_Gateway.Out();

    // The count rises at once to the largest message seen (the first messages may be short
    // ones): at most a line for a first short count and one for 7.
    const std::string line = "The number of ts packets per frame is ";
    const size_t said = ServerTest::CountOf(m_Gateway.Out(), line);
    EXPECT_LE(said, 2u) << m_Gateway.Out();
    // Then a few bitrate reports, each of which ends a period of the count, over about 3 s of
    // messages of every size: not one line more.
    const size_t reports = Payloads<QorProto::TsStatusEvent>("SrtSourceTsStatusStream", "ss").size();
    ExpectClean(Window(*m_pReceiver, SRT_PID, 6000), SRT_PID);
    ASSERT_TRUE(WaitFor([&] {
        return Payloads<QorProto::TsStatusEvent>("SrtSourceTsStatusStream", "ss").size() >= reports + 3;
    }));
    EXPECT_EQ(7u, Payloads<QorProto::TsStatusEvent>("SrtSourceTsStatusStream", "ss").back().packetsper());
    const std::string out = m_Gateway.Out();
    EXPECT_EQ(said, ServerTest::CountOf(out, line)) << out;
    EXPECT_EQ(1u, ServerTest::CountOf(out, line + "7 "));
}

// Records the gateway cannot use are refused with a line each and connect nothing, while a
// working route beside them keeps flowing.
TEST_F(SrtRouteTest, BadSourceRecordsAreRefusedAndOthersFlow)
{
    m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.3.3", 5000, BACKUP_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.3.3", m_pOut->RemoteAddress(), 1316, 0));
    m_pBackup->Start();
    WriteMpegIpSource("mp", "if-in", "239.10.3.3", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.3.3", 6000);
    WriteRoute("good", "MpegIpSource", "mp", "dst");
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));

    struct Bad
    {
        const char* id;
        std::string payload;
        const char* line;
    };
    const std::string common = "active: true routeActive: true groupActive: true ";
    const Bad bad[] = {
        {"short", common + "callMode: SRT_CALL_MODE_LISTENER passphrase: 'five5' links { networkInterfaceId: 'if-in' "
                           "localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: 9001 }",
         "The passphrase has 5 characters"},
        {"port0", common + "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-in' remoteHost: '10.83.1.2' "
                           "remotePort: 0 }",
         "The remote port of link 1 is 0"},
        {"port70000", common + "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-in' remoteHost: "
                               "'10.83.1.2' remotePort: 70000 }",
         "The remote port 70000 of link 1 is above 65535"},
        {"mode", common + "callMode: 7 links { networkInterfaceId: 'if-in' localPortMode: MODE_AUTO_MANUAL_MANUAL "
                          "localPort: 9002 }",
         "The call mode 7 is not known"},
        {"host", common + "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-in' remoteHost: "
                          "'no-such-host.invalid' remotePort: 9003 }",
         "The remote host no-such-host.invalid of link 1 does not resolve"},
    };
    for (const Bad& b : bad)
    {
        ServerTest::XAdd("SrtSourceStream", "QorProto.SrtSourceEvent", "srt-source-event.proto",
                         std::string("id: '") + b.id + "' payload { label: '" + b.id + "' " + b.payload + " }");
        WriteMpegIpDestination(std::string("d-") + b.id, "if-out", "239.20.3.9", 6009);
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         std::string("id: 'r-") + b.id + "' payload { label: 'bad' active: true sourceIds { type: "
                                                         "'SrtSource' id: '" + b.id +
                             "' } primarySourceId { type: 'SrtSource' id: '" + b.id +
                             "' } destinationIds { type: 'MpegIpDestination' id: 'd-" + b.id + "' } }");
    }
    WaitFor([&] {
        for (const Bad& b : bad)
        {
            if (!HasLogLine(b.line))
            {
                return false;
            }
        }
        return true;
    });
    for (const Bad& b : bad)
    {
        EXPECT_TRUE(HasLogLine(b.line)) << b.id << ": " << b.line;
    }
    for (const Bad& b : bad)
    {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", b.id);
        for (const auto& status : statuses)
        {
            EXPECT_NE(QorProto::SRT_CONNECTION_STATE_CONNECTED, status.connectionstate()) << b.id;
        }
    }
    ExpectClean(Window(*m_pReceiver, BACKUP_PID, 2000), BACKUP_PID);
}
} // namespace
