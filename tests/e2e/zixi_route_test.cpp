// Zixi through the gateway: MPEG-TS over UDP into the input interface, a route to a Zixi
// destination, the stand-in broker on 127.0.0.1, a Zixi source, a second route to an MPEG/IP
// destination, out of the output interface to a receiver in another namespace. The broker is the
// stand-in SDK's program, run beside the server; records go to Redis as an operator writes them,
// status and alarms are read back from Redis.

#include "E2eSupport.h"
#include "ServerTestSupport.h"
#include "ZixiTestSupport.h"

#include "route-status-event.pb.h"
#include "ts-status-event.pb.h"
#include "zixi-destination-status-event.pb.h"
#include "zixi-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

typedef std::vector<unsigned char> Bytes;

const uint16_t ZIXI_PID = 0x300;   // the stream that crosses the Zixi hop
const uint16_t BACKUP_PID = 0x200; // the Zixi source's backup
const char* const IN_GROUP = "239.11.1.1";
const char* const BACKUP_GROUP = "239.11.1.2";
const char* const OUT_GROUP = "239.21.1.1";

// Every 188-byte packet that arrives on a port of the receiver namespace, in order.
class PacketReceiver
{
public:
    // The socket must be open before the thread starts, because Run reads m_Fd from its first
    // pass; all members are already built when the body runs, so the thread never sees an
    // unconstructed mutex or flag.
    PacketReceiver(const std::string& ns, uint16_t port, const std::string& group, const std::string& interfaceAddress)
    {
        m_Fd = E2e::OpenReceiveSocket(ns, port, group, interfaceAddress);
        m_Thread = std::thread([this] { Run(); });
    }
    // Setting m_Quit lets Run's loop end within one 50 ms poll, so join returns promptly; the
    // socket is closed only after the thread can no longer read it.
    ~PacketReceiver()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }

    // The packets of one PID, or of every PID but one, in order.
    std::vector<Bytes> Packets(uint16_t pid, bool except = false)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Bytes> packets;
        for (const Bytes& packet : m_Packets)
        {
            // A packet is kept when "PID matches" differs from `except`: with pid 0x300 and except
            // true, a 0x200 packet gives false != true and is kept, while a 0x300 packet gives
            // true != true and is dropped.
            if ((E2e::PacketPid(packet.data()) == pid) != except)
            {
                packets.push_back(packet);
            }
        }
        return packets;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets.size();
    }
    // Gives 0 when nothing has arrived, which equals neither ZIXI_PID nor BACKUP_PID, so the
    // tests' wait conditions stay false until packets come.
    uint16_t LastPid()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets.empty() ? 0 : E2e::PacketPid(m_Packets.back().data());
    }

private:
    void Run()
    {
        std::vector<unsigned char> buffer(65536);
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            // The 50 ms timeout makes the loop recheck m_Quit even when no datagram arrives.
            if (poll(&waitFor, 1, 50) <= 0)
            {
                continue;
            }
            // Each datagram is cut into whole 188-byte packets: a 1316-byte datagram gives 7, a
            // 1400-byte one gives 7 with 84 bytes dropped, and a failed recv (n of -1) stores
            // nothing.
            const ssize_t n = recv(m_Fd, buffer.data(), buffer.size(), 0);
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (ssize_t at = 0; at + 188 <= n; at += 188)
            {
                m_Packets.emplace_back(buffer.begin() + at, buffer.begin() + at + 188);
            }
        }
    }

    int m_Fd = -1;
    std::mutex m_Mutex;
    std::vector<Bytes> m_Packets;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

class ZixiRouteTest : public E2e::GatewayTest
{
protected:
    // Order matters here: both interfaces are written before the gateway starts, and the broker is
    // listening before the gateway and its Zixi endpoints try to connect; ports are 2088 for
    // feeders, 2077 for clients and 2099 for control.
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap() && HavePlugin("zixi-in") && HavePlugin("zixi-out"))
            << "the pcap or Zixi plug-ins are missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        Flush();
        m_pIn.reset(new TestSupport::PeerLink("10.83.1", "zi"));
        m_pOut.reset(new TestSupport::PeerLink("10.84.1", "zo"));
        ASSERT_TRUE(m_pIn->Ok() && m_pOut->Ok());
        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-out", *m_pOut);
        ASSERT_TRUE(StartBroker(m_Broker, 2088, 2077, 2099));
        StartGateway(*m_pOut);
        m_pReceiver.reset(new PacketReceiver(m_pOut->Ns(), 6000, OUT_GROUP, m_pOut->RemoteAddress()));
    }

    // Senders stop before the gateway so nothing feeds a stopping server, and the receiver closes
    // its socket before its link's namespace is torn down; the broker ends with the fixture
    // itself.
    void TearDown() override
    {
        m_pZixiSender.reset();
        m_pBackupSender.reset();
        StopGateway();
        m_pReceiver.reset();
        m_pOut.reset();
        m_pIn.reset();
    }

    // The plug-in counts as present only if its library file can be read, e.g. "zixi-in" checks
    // QOR_PLUGIN_DIR/libqor-zixi-in.so.
    bool HavePlugin(const std::string& key)
    {
        return access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-" + key + ".so").c_str(), R_OK) == 0;
    }

    // Succeeds only once the broker has started and printed "listening on", so callers may connect
    // right away; the same call restarts a stopped broker on the same ports.
    static bool StartBroker(ServerTest::LoggedProcess& broker, uint16_t feeders, uint16_t clients, uint16_t control)
    {
        return broker.Start({QOR_E2E_ZIXI_BROKER, "--feeder-port", std::to_string(feeders), "--client-port",
                             std::to_string(clients), "--control-port", std::to_string(control),
                             "--discovery-timeout-ms", "2000"}) &&
               broker.WaitForOut("listening on");
    }

    static std::string Remotes(const std::vector<std::string>& remotes)
    {
        std::string text;
        for (const std::string& remote : remotes)
        {
            text += " remotes { host: '127.0.0.1' port: " + remote + " }";
        }
        return text;
    }

    // The source connects to port 2077, the broker's client port, and `extra` is appended inside
    // the payload so a test can add fields.
    void WriteZixiSource(const std::string& id, const std::string& password, const std::string& extra = "")
    {
        ServerTest::XAdd("ZixiSourceStream", "QorProto.ZixiSourceEvent", "zixi-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: 'if-out' "
                             "streamId: 'cam1' remoteId: 'gateway' password: '" +
                             password + "'" + Remotes({"2077"}) + " " + extra + " }");
    }

    // No packets-per-frame mode: the destination frames as its route's source does.
    void WriteZixiDestination(const std::string& id, const std::string& fields)
    {
        // `fields` must supply the stream id, the password and any remotes; the destination always
        // sits on if-in.
        ServerTest::XAdd("ZixiDestinationStream", "QorProto.ZixiDestinationEvent", "zixi-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: 'if-in' " +
                             fields + " }");
    }

    // A route from a primary (and a backup) source to destinations, each "Kind:id".
    void WriteRoute(const std::string& id, const std::string& primary, const std::string& backup,
                    const std::vector<std::string>& destinations)
    {
        // Splits at the first colon: "ZixiSource:zs" becomes { type: 'ZixiSource' id: 'zs' }; with
        // no colon, npos + 1 wraps to 0 and both type and id are the whole string.
        auto globalId = [](const std::string& entry) {
            const size_t colon = entry.find(':');
            return "{ type: '" + entry.substr(0, colon) + "' id: '" + entry.substr(colon + 1) + "' }";
        };
        // The primary is listed both among sourceIds and as primarySourceId; the route switches on
        // TS sync loss after 500 and restores once the primary's TS returns.
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 500 sourceIds " +
                           globalId(primary) + " primarySourceId " + globalId(primary);
        // An empty backup gives a single-source route with nothing to fail over to.
        if (!backup.empty())
        {
            text += " sourceIds " + globalId(backup) + " backupSourceId " + globalId(backup);
        }
        for (const std::string& destination : destinations)
        {
            text += " destinationIds " + globalId(destination);
        }
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text + " }");
    }

    // The stream into the Zixi destination, and out of the Zixi source to the receiver.
    void WriteZixiPath(const std::string& sourcePassword, const std::string& backup = "")
    {
        // Two chained routes: mi feeds zd, which pushes cam1 to the broker's feeder port 2088; zs
        // pulls cam1 from port 2077 and feeds md, which sends to OUT_GROUP:6000, where the
        // receiver listens. Only the source's password varies, so a test can make it mismatch the
        // destination's 'pw'.
        WriteMpegIpSource("mi", "if-in", IN_GROUP, 5000);
        WriteZixiDestination("zd", "streamId: 'cam1' password: 'pw'" + Remotes({"2088"}));
        WriteRoute("r1", "MpegIpSource:mi", "", {"ZixiDestination:zd"});
        WriteZixiSource("zs", sourcePassword);
        WriteMpegIpDestination("md", "if-out", OUT_GROUP, 6000);
        WriteRoute("r2", "ZixiSource:zs", backup, {"MpegIpDestination:md"});
    }

    void StartZixiSender()
    {
        // The synthetic stream enters the input namespace on IN_GROUP port 5000, all on ZIXI_PID.
        m_pZixiSender.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), IN_GROUP, 5000, ZIXI_PID));
        m_pZixiSender->Start();
    }

    // With nothing published yet, this gives a default payload whose accessors read defaults and
    // zero counters, so comparisons stay false instead of failing outright.
    template<class Event>
    Payload_t<Event> Last(const std::string& stream, const std::string& id)
    {
        const std::vector<Payload_t<Event>> payloads = Payloads<Event>(stream, id);
        return payloads.empty() ? Payload_t<Event>() : payloads.back();
    }

    bool Connected(const std::string& source, const std::string& destination)
    {
        return Last<QorProto::ZixiSourceStatusEvent>("ZixiSourceStatusStream", source).connectionstate() ==
                   QorProto::ZIXI_CONNECTION_STATE_CONNECTED &&
               Last<QorProto::ZixiDestinationStatusEvent>("ZixiDestinationStatusStream", destination)
                       .connectionstate() == QorProto::ZIXI_CONNECTION_STATE_CONNECTED;
    }

    // Gives 0 when the alarm has no transitions; the tests treat 2 as raised and 1 as cleared.
    int LastAlarm(const std::string& alarm, const std::string& id)
    {
        const std::vector<int> transitions = Alarm(alarm, id);
        return transitions.empty() ? 0 : transitions.back();
    }

    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<E2e::Sender> m_pZixiSender;
    std::unique_ptr<E2e::Sender> m_pBackupSender;
    std::unique_ptr<PacketReceiver> m_pReceiver;
    ServerTest::LoggedProcess m_Broker;
};

// An ffmpeg-made transport stream crosses both routes and the Zixi hop packet for packet, and
// both Zixi endpoints publish their connection, counters and bitrate.
TEST_F(ZixiRouteTest, TransportStreamArrivesPacketExact)
{
    StartZixiSender();
    WriteZixiPath("pw");
    // The last received packet carrying ZIXI_PID shows the whole two-hop path carries data, not
    // just that the endpoints connected.
    ASSERT_TRUE(WaitFor([&] {
        return m_pReceiver->LastPid() == ZIXI_PID && InSync("ZixiSourceTsStatusStream", "zs") &&
               InSync("ZixiDestinationTsStatusStream", "zd");
    })) << m_Gateway.Out();
    EXPECT_TRUE(Connected("zs", "zd"));
    // 7 packets per frame matches the 7 packets per datagram the sender uses, carried through the
    // hop because the destination frames as its route's source does.
    EXPECT_EQ(7u, Last<QorProto::TsStatusEvent>("ZixiSourceTsStatusStream", "zs").packetsper());
    EXPECT_EQ(7u, Last<QorProto::TsStatusEvent>("ZixiDestinationTsStatusStream", "zd").packetsper());
    // Index 0 is the only remote either endpoint was given.
    EXPECT_EQ(0u, Last<QorProto::ZixiSourceStatusEvent>("ZixiSourceStatusStream", "zs").currentremoteindex());
    EXPECT_EQ(QorProto::ZIXI_DECRYPTION_STATE_UNSECURED,
              Last<QorProto::ZixiSourceStatusEvent>("ZixiSourceStatusStream", "zs").decryptionstate());
    ASSERT_TRUE(WaitFor([&] {
        return Last<QorProto::ZixiSourceStatsEvent>("ZixiSourceStatsStream", "zs").receivedpackets() > 0 &&
               Last<QorProto::ZixiDestinationStatsEvent>("ZixiDestinationStatsStream", "zd").sentpackets() > 0;
    }));

    // The file, five times over, 7 packets a datagram, right behind the synthetic stream.
    const char* top = std::getenv("QOR_SOURCE_DIR");
    // Without QOR_SOURCE_DIR the path is taken relative to the working directory.
    std::ifstream file(std::string(top != nullptr ? top : ".") + "/platform/qor/tests/data/h264_aac.ts",
                       std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file must hold whole 7-packet datagrams; otherwise the inner loop below would read past
    // the end of `expected`. Five copies keep that multiple.
    ASSERT_EQ(0u, all.size() % (7 * 188));
    std::vector<Bytes> expected;
    for (int copy = 0; copy < 5; ++copy)
    {
        for (size_t at = 0; at < all.size(); at += 188)
        {
            expected.emplace_back(all.begin() + at, all.begin() + at + 188);
        }
    }
    // The synthetic stream stops before the file is sent; the received file packets are then
    // picked out by excluding ZIXI_PID.
    m_pZixiSender->Stop();
    for (size_t at = 0; at < expected.size(); at += 7)
    {
        std::string datagram;
        for (size_t i = at; i < at + 7; ++i)
        {
            datagram.append(reinterpret_cast<const char*>(expected[i].data()), 188);
        }
        m_pZixiSender->SendRaw(datagram);
        // Sleeps after every second datagram (after 1, 3, 5, …), pacing about 14 packets per 10
        // ms.
        if ((at / 7) % 2 == 1)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Waits for at least the expected count, then demands the exact count, so both missing and
    // extra packets fail.
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->Packets(ZIXI_PID, true).size() >= expected.size(); }));
    const std::vector<Bytes> received = m_pReceiver->Packets(ZIXI_PID, true);
    ASSERT_EQ(expected.size(), received.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        ASSERT_TRUE(expected[i] == received[i]) << "packet " << i;
    }
    // Asked without an id, the alarms must be absent for every endpoint.
    EXPECT_TRUE(Alarm("Zixi Receive Dropped Packets").empty());
    EXPECT_TRUE(Alarm("Zixi Transmit Dropped Packets").empty());
}

// A source with the wrong password raises its connection alarm and never delivers.
TEST_F(ZixiRouteTest, WrongPasswordRaisesTheConnectionAlarmAndNeverDelivers)
{
    StartZixiSender();
    WriteZixiPath("not the password");
    // More than 200 packets sent by the destination show the refusal is on the source side alone,
    // with the stream reaching the broker.
    ASSERT_TRUE(WaitFor([&] {
        return LastAlarm("Zixi Receive Connection", "zs") == 2 &&
               Last<QorProto::ZixiSourceStatusEvent>("ZixiSourceStatusStream", "zs").connectionerror() ==
                   QorProto::ZIXI_CONNECTION_ERROR_PASSWORD_ERROR &&
               Last<QorProto::ZixiDestinationStatsEvent>("ZixiDestinationStatsStream", "zd").sentpackets() > 200;
    })) << m_Gateway.Out();
    EXPECT_EQ(0u, m_pReceiver->Count());
    EXPECT_EQ(0u, Last<QorProto::ZixiSourceStatsEvent>("ZixiSourceStatsStream", "zs").receivedpackets());
    EXPECT_FALSE(InSync("ZixiSourceTsStatusStream", "zs"));
    // The configured password must never be printed to the gateway's output.
    EXPECT_EQ(std::string::npos, m_Gateway.Out().find("not the password"));
}

// The broker stops: both connection alarms are raised and the route fails over to the Zixi
// source's backup; the broker comes back: the alarms clear and the route restores the Zixi source.
TEST_F(ZixiRouteTest, BrokerStopFailsOverAndRestartRestores)
{
    StartZixiSender();
    // The backup runs on its own group and PID, so the receiver's last PID shows which source the
    // route is using.
    m_pBackupSender.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), BACKUP_GROUP, 5000, BACKUP_PID));
    m_pBackupSender->Start();
    // mb is written before the path, so the backup named in r2 already exists.
    WriteMpegIpSource("mb", "if-in", BACKUP_GROUP, 5000);
    WriteZixiPath("pw", "MpegIpSource:mb");
    ASSERT_TRUE(WaitFor([&] {
        return ActiveSource("r2") == "ZixiSource-zs" && m_pReceiver->LastPid() == ZIXI_PID &&
               InSync("ZixiSourceTsStatusStream", "zs");
    })) << m_Gateway.Out();

    // The broker must exit with status 0 within 10 s of SIGTERM.
    ASSERT_EQ(0, m_Broker.StopWith(SIGTERM, 10000));
    ASSERT_TRUE(WaitFor([&] {
        return LastAlarm("Zixi Receive Connection", "zs") == 2 && LastAlarm("Zixi Transmit Connection", "zd") == 2 &&
               ActiveSource("r2") == "MpegIpSource-mb" && m_pReceiver->LastPid() == BACKUP_PID;
    })) << m_Gateway.Out();
    EXPECT_FALSE(InSync("ZixiSourceTsStatusStream", "zs"));

    // Same ports as in SetUp, so both endpoints reconnect to the remotes they already hold.
    ASSERT_TRUE(StartBroker(m_Broker, 2088, 2077, 2099));
    ASSERT_TRUE(WaitFor([&] {
        return LastAlarm("Zixi Receive Connection", "zs") == 1 && LastAlarm("Zixi Transmit Connection", "zd") == 1 &&
               ActiveSource("r2") == "ZixiSource-zs" && m_pReceiver->LastPid() == ZIXI_PID;
    })) << m_Gateway.Out();
}

// The first remote refuses every open: the destination goes on to its second remote, a broker of
// its own, from which the source takes the stream.
TEST_F(ZixiRouteTest, SecondRemoteTakesOverWhenTheFirstRefuses)
{
    ServerTest::LoggedProcess second;
    // A second broker on separate ports (3088, 3077, 3099) acts as the destination's second
    // remote.
    ASSERT_TRUE(StartBroker(second, 3088, 3077, 3099));
    // The control command must answer "OK" before any record is written, so the destination meets
    // the refusal on its very first open.
    ASSERT_EQ("OK", ZixiTest::TestBroker::Control("refuse-open 1000 -7"));
    StartZixiSender();
    WriteMpegIpSource("mi", "if-in", IN_GROUP, 5000);
    // 2088 is remote index 0 and 3088 is index 1.
    WriteZixiDestination("zd", "streamId: 'cam1' password: 'pw'" + Remotes({"2088", "3088"}));
    WriteRoute("r1", "MpegIpSource:mi", "", {"ZixiDestination:zd"});
    // Written inline instead of WriteZixiSource, because the source must pull from 3077, the
    // second broker's client port.
    ServerTest::XAdd("ZixiSourceStream", "QorProto.ZixiSourceEvent", "zixi-source-event.proto",
                     "id: 'zs' payload { label: 'zs' active: true routeActive: true groupActive: true "
                     "networkInterfaceId: 'if-out' streamId: 'cam1' password: 'pw'" +
                         Remotes({"3077"}) + " }");
    WriteMpegIpDestination("md", "if-out", OUT_GROUP, 6000);
    WriteRoute("r2", "ZixiSource:zs", "", {"MpegIpDestination:md"});

    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == ZIXI_PID && Connected("zs", "zd"); }))
        << m_Gateway.Out();
    // Index 1 is the 3088 remote, the second broker.
    EXPECT_EQ(1u, Last<QorProto::ZixiDestinationStatusEvent>("ZixiDestinationStatusStream", "zd").currentremoteindex());
    // The refusing broker never took the stream.
    EXPECT_EQ("", ZixiTest::TestBroker::Info("cam1", "feeders"));
}

// Destination records the gateway must refuse or survive: 10 packets per frame, no remote, a
// port out of range, a 10 kB stream id. Each is said in the log; the Zixi route beside them
// carries its stream whole.
TEST_F(ZixiRouteTest, BadDestinationRecordsLeaveTheOtherRoutesFlowing)
{
    StartZixiSender();
    WriteZixiPath("pw");
    // 10 packets per frame lies outside the 1 to 7 the gateway accepts.
    WriteZixiDestination("ten", "streamId: 'ten' password: 'pw' tsPacketsMode: MODE_AUTO_MANUAL_MANUAL tsPackets: 10" +
                                    Remotes({"2088"}));
    WriteZixiDestination("none", "streamId: 'none' password: 'pw'");
    // 70000 does not fit a 16-bit port.
    WriteZixiDestination("port", "streamId: 'port' password: 'pw' remotes { host: '127.0.0.1' port: 70000 }");
    WriteZixiDestination("long", "streamId: '" + std::string(10000, 'L') + "' password: 'pw'" + Remotes({"2088"}));
    WriteRoute("rbad", "MpegIpSource:mi", "",
               {"ZixiDestination:ten", "ZixiDestination:none", "ZixiDestination:port", "ZixiDestination:long"});

    ASSERT_TRUE(m_Gateway.WaitForOut("The number of TS packets per frame 10 is refused: it must be 1 to 7."))
        << m_Gateway.Out();
    ASSERT_TRUE(m_Gateway.WaitForOut("No usable remote is configured; nothing is connected."));
    ASSERT_TRUE(
        m_Gateway.WaitForOut("The port 70000 of remote 1 is out of range (1 to 65535); the remote is not used."));
    // The long stream id is carried to the broker like any other.
    ASSERT_TRUE(WaitFor([&] {
        return Last<QorProto::ZixiDestinationStatusEvent>("ZixiDestinationStatusStream", "long").connectionstate() ==
               QorProto::ZIXI_CONNECTION_STATE_CONNECTED;
    }));

    // The first wait proves flow; the second, 1500 packets past it, proves flow continued after
    // the bad records were handled.
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->Packets(ZIXI_PID).size() > 1000; }));
    const size_t before = m_pReceiver->Packets(ZIXI_PID).size();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->Packets(ZIXI_PID).size() > before + 1500; }));
    // In order and whole, from the first packet on.
    const std::vector<Bytes> packets = m_pReceiver->Packets(ZIXI_PID);
    // The first received packet fixes the starting index; each later packet must equal
    // MakePacket(first + i), so any gap, repeat or reorder fails.
    const uint64_t first = E2e::PacketIndex(packets[0].data());
    for (size_t i = 0; i < packets.size(); ++i)
    {
        unsigned char expected[188];
        E2e::MakePacket(ZIXI_PID, first + i, expected);
        ASSERT_EQ(0, memcmp(expected, packets[i].data(), 188)) << "packet " << i;
    }
    // Signal 0 only checks that the gateway process still exists.
    EXPECT_EQ(0, kill(m_Gateway.Pid(), 0));
}
} // namespace
