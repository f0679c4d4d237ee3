// RIST through the gateway against the RIST tools: ristsender in the input namespace sends an
// ffmpeg-made transport stream into a RIST source; routes carry it to an MPEG/IP destination and
// to a RIST destination that ristreceiver in the output namespace listens for, and a RIST
// destination's primary link fails over to its backup and back. Loss is made with nftables
// rules on the gateway's side of the input link, darkness on the output side (this kernel has no
// netem).

#include "E2eSupport.h"
#include "RistTestSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "log-event.pb.h"
#include "rist-destination-status-event.pb.h"
#include "rist-source-event.pb.h"
#include "rist-source-stats-event.pb.h"
#include "rist-source-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace
{
using RistTest::Bytes;
using ServerTest::WaitFor;

const char* const SECRET = "route passphrase";

// ristsender/ristreceiver run in a namespace; a short keep-alive so each side hears the other at
// once, and main profile with AES-128 from the passphrase.
std::vector<std::string> PeerArgs(const std::string& ns, const char* tool, const std::string& in,
                                  const std::string& out)
{
    return {"ip", "netns", "exec", ns, tool, "-i", in, "-o", out, "-p", "1", "-s", SECRET, "-e", "128",
            "-v", "3", "-S", "0"};
}

std::string RistUrl(const std::string& host, unsigned short port, bool listen)
{
    return std::string("rist://") + (listen ? "@" : "") + host + ":" + std::to_string(port) +
           "?keepalive-interval=100&buffer=400";
}

// Every datagram that reaches a port of a namespace (any address), as bytes.
class Collector
{
public:
    Collector(const std::string& ns, unsigned short port)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
            TestSupport::SetReceiveBuffer(m_Fd, 8 << 20);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        });
        m_Thread = std::thread([this] { Run(); });
    }
    ~Collector()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return RistTest::SplitPackets(m_Data);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Data.size() / 188;
    }
    // Packets other than null packets.
    size_t Payload()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t count = 0;
        for (size_t offset = 0; offset + 188 <= m_Data.size(); offset += 188)
        {
            count += ((m_Data[offset + 1] & 0x1F) << 8 | m_Data[offset + 2]) != 0x1FFF ? 1 : 0;
        }
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Data.clear();
    }

private:
    void Run()
    {
        unsigned char buffer[65536];
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) <= 0)
            {
                continue;
            }
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Data.insert(m_Data.end(), buffer, buffer + n);
            }
        }
    }

    int m_Fd = -1;
    std::mutex m_Mutex;
    Bytes m_Data;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// 420 null packets: a lead-in or a tail that pushes the fixture's end through the buffers.
Bytes NullPackets()
{
    Bytes packets;
    for (int i = 0; i < 7 * 60; ++i)
    {
        const unsigned char header[4] = {0x47, 0x1F, 0xFF, static_cast<unsigned char>(0x10 | (i & 0x0F))};
        packets.insert(packets.end(), header, header + 4);
        packets.insert(packets.end(), 184, 0xFF);
    }
    return packets;
}

bool IsNull(const Bytes& packet)
{
    return packet.size() == 188 && (((packet[1] & 0x1F) << 8) | packet[2]) == 0x1FFF;
}

// Null packets into a UDP port on a namespace's loopback, 7 a datagram every 5 ms, on a thread
// of its own while it lives: a lead-in, a tail, or traffic without the fixture.
class NullFeeder
{
public:
    NullFeeder(const std::string& ns, unsigned short port)
    {
        TestSupport::VethPair::RunIn(ns, [&] { m_Fd = socket(AF_INET, SOCK_DGRAM, 0); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Thread = std::thread([this, to] {
            const Bytes nulls = NullPackets();
            size_t offset = 0;
            auto next = std::chrono::steady_clock::now();
            while (!m_Quit.load())
            {
                sendto(m_Fd, nulls.data() + offset, 7 * 188, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                offset = (offset + 7 * 188) % nulls.size();
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~NullFeeder()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    NullFeeder(const NullFeeder&) = delete;
    NullFeeder& operator=(const NullFeeder&) = delete;

private:
    int m_Fd = -1;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// A record's profile and crypto fields: main profile with the passphrase and `crypto`.
std::string MainPsk(const char* crypto = "RIST_CRYPTO_MODE_PSK")
{
    return std::string("profileMode: RIST_PROFILE_MODE_MAIN cryptoMode: ") + crypto + " passphrase: '" + SECRET + "'";
}

class RistRouteTest : public E2e::LinkedRouteTest
{
protected:
    // The ffmpeg-made stream, made the first time a test of the program asks for it.
    static const Bytes& Fixture()
    {
        if (s_Fixture.empty())
        {
            s_Dir.reset(new RistTest::TempDir());
            const std::string path = s_Dir->File("fixture.ts");
            EXPECT_TRUE(RistTest::MakeFfmpegTs(path, 1)) << "ffmpeg could not make the fixture";
            s_Fixture = RistTest::ReadFile(path);
            EXPECT_GT(s_Fixture.size(), 100u * 188);
        }
        return s_Fixture;
    }
    static void TearDownTestSuite()
    {
        s_Dir.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        ASSERT_EQ(0, access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-videolan.so").c_str(), R_OK))
            << "the RIST plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        m_CertificateDir.reset(new RistTest::TempDir());
        setenv("QOR_RIST_CERTIFICATE_DIR", m_CertificateDir->File("").c_str(), 1);
        SetUpLinks("10.85.1", "10.86.1");
    }

    void TearDown() override
    {
        m_Peers.clear();
        LinkedRouteTest::TearDown();
        unsetenv("QOR_RIST_CERTIFICATE_DIR");
    }

    // A source listening on the gateway's input address (main profile with PSK unless `modes`
    // says otherwise); `links` are extra link fields after the first, `extra` extra payload fields.
    void WriteRistSource(const std::string& id, unsigned short port, const std::string& links = "",
                         const std::string& extra = "", const std::string& modes = MainPsk())
    {
        ServerTest::XAdd("RistSourceStream", "QorProto.RistSourceEvent", "rist-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true latency: 400 " + modes + " " +
                             SourceLink(port) + links + " " + extra + " }");
    }
    std::string SourceLink(unsigned short port, const char* priority = "PRIORITY_PRIMARY")
    {
        return "links { networkInterfaceId: 'if-in' destinationAddress: '" + m_pIn->LocalAddress() +
               "' destinationPort: " + std::to_string(port) + " streamMode: IP_STREAM_MODE_UNICAST priority: " +
               priority + " } ";
    }

    void WriteRistDestination(const std::string& id, const std::string& host, unsigned short port,
                              const std::string& modes = MainPsk())
    {
        ServerTest::XAdd("RistDestinationStream", "QorProto.RistDestinationEvent", "rist-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true latency: 400 " + modes +
                             " tunnelingMode: RIST_TUNNELING_MODE_REDUCED_OVERHEAD links { networkInterfaceId: "
                             "'if-out' destinationHost: '" + host + "' destinationPort: " + std::to_string(port) +
                             " priority: PRIORITY_PRIMARY } }");
    }

    // A route from a source (and a backup MPEG/IP source when given) to destinations
    // ("<type>:<id>" each).
    void WriteRoute(const std::string& id, const std::string& sourceType, const std::string& source,
                    const std::string& backup, const std::vector<std::string>& destinations)
    {
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1000 "
                           "sourceIds { type: '" + sourceType + "' id: '" + source + "' } primarySourceId { type: '" +
                           sourceType + "' id: '" + source + "' } ";
        if (!backup.empty())
        {
            text += "sourceIds { type: 'MpegIpSource' id: '" + backup +
                    "' } backupSourceId { type: 'MpegIpSource' id: '" + backup + "' } ";
        }
        for (const std::string& destination : destinations)
        {
            const size_t colon = destination.find(':');
            text += "destinationIds { type: '" + destination.substr(0, colon) + "' id: '" +
                    destination.substr(colon + 1) + "' } ";
        }
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text + "}");
    }

    // ristsender in the input namespace, from UDP on its loopback to the given RIST URLs.
    TestSupport::Process& StartSender(unsigned short udpPort, const std::string& urls)
    {
        m_Peers.emplace_back(new TestSupport::Process(
            PeerArgs(m_pIn->Ns(), "ristsender", "udp://127.0.0.1:" + std::to_string(udpPort), urls)));
        return *m_Peers.back();
    }

    // The fixture with null packets around it, into ristsender's UDP port, at its own pace.
    void Feed(unsigned short udpPort)
    {
        Bytes all = NullPackets();
        all.insert(all.end(), Fixture().begin(), Fixture().end());
        const Bytes tail = NullPackets();
        all.insert(all.end(), tail.begin(), tail.end());
        TestSupport::VethPair::RunIn(m_pIn->Ns(), [&] { RistTest::SendUdp(all, udpPort, 1500); });
    }

    // The fixture whole and in order, every packet once, only null packets around it.
    static void ExpectFixture(const std::vector<Bytes>& received)
    {
        const std::vector<Bytes> sent = RistTest::SplitPackets(Fixture());
        size_t first = 0;
        while (first < received.size() && IsNull(received[first]))
        {
            ++first;
        }
        ASSERT_GE(received.size() - first, sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
        {
            ASSERT_EQ(sent[i], received[first + i]) << "packet " << i << " of " << sent.size();
        }
        for (size_t i = first + sent.size(); i < received.size(); ++i)
        {
            ASSERT_TRUE(IsNull(received[i])) << "only null packets follow, at " << i;
        }
    }
    static size_t FixturePackets()
    {
        return Fixture().size() / 188;
    }

    // A line in the gateway's output, its errors or its log stream.
    bool Logged(const std::string& text)
    {
        if (m_Gateway.Out().find(text) != std::string::npos || m_Gateway.Err().find(text) != std::string::npos)
        {
            return true;
        }
        for (const LogProto::LogEvent& event : Read<LogProto::LogEvent>("QorServerLogStream"))
        {
            if (event.payload().message().find(text) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }

    template<class Event>
    bool LastPayload(const std::string& stream, const std::string& id, E2e::GatewayTest::Payload_t<Event>& payload)
    {
        const auto payloads = Payloads<Event>(stream, id);
        if (payloads.empty())
        {
            return false;
        }
        payload = payloads.back();
        return true;
    }

    bool SourceConnected(const std::string& id)
    {
        QorProto::RistSourceStatus status;
        return LastPayload<QorProto::RistSourceStatusEvent>("RistSourceStatusStream", id, status) &&
               status.connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED;
    }

    // The source's last reports, for a failure message.
    std::string SourceReports()
    {
        std::string text;
        QorProto::RistSourceStatus status;
        if (LastPayload<QorProto::RistSourceStatusEvent>("RistSourceStatusStream", "rs", status))
        {
            text += status.DebugString();
        }
        QorProto::RistSourceStats stats;
        if (LastPayload<QorProto::RistSourceStatsEvent>("RistSourceStatsStream", "rs", stats))
        {
            text += stats.DebugString();
        }
        return text;
    }

    // Whether the gateway still runs (one that ended is left for StopGateway to collect).
    bool GatewayRunning()
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(m_Gateway.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    void FailBackAndForth(bool mainProfile, int cycles);

    static std::unique_ptr<RistTest::TempDir> s_Dir;
    static Bytes s_Fixture;
    std::unique_ptr<RistTest::TempDir> m_CertificateDir;
    std::vector<std::unique_ptr<TestSupport::Process>> m_Peers;
};

std::unique_ptr<RistTest::TempDir> RistRouteTest::s_Dir;
Bytes RistRouteTest::s_Fixture;

// ristsender into a RIST source; one route to an MPEG/IP destination, a second to a RIST
// destination that ristreceiver listens for. Both receivers get the fixture packet for packet,
// and the records report the connection, the bitrate and their link rows.
TEST_F(RistRouteTest, SenderThroughTheGatewayToBothReceivers)
{
    const unsigned short sourcePort = 7000;
    const unsigned short senderUdp = 7100;
    const unsigned short listenPort = 7200;
    const unsigned short receiverUdp = 7300;
    Collector mpegIp(m_pOut->Ns(), 6000);
    Collector rist(m_pOut->Ns(), receiverUdp);
    m_Peers.emplace_back(new TestSupport::Process(
        PeerArgs(m_pOut->Ns(), "ristreceiver", RistUrl(m_pOut->RemoteAddress(), listenPort, true),
                 "udp://127.0.0.1:" + std::to_string(receiverUdp))));
    StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), sourcePort, false));

    WriteRistSource("rs", sourcePort);
    WriteMpegIpDestination("dst", "if-out", m_pOut->RemoteAddress(), 6000);
    WriteRistDestination("rd", m_pOut->RemoteAddress(), listenPort);
    WriteRoute("r1", "RistSource", "rs", "", {"MpegIpDestination:dst"});
    WriteRoute("r2", "RistSource", "rs", "", {"RistDestination:rd"});

    ASSERT_TRUE(WaitFor([&] { return SourceConnected("rs"); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] {
        QorProto::RistDestinationStatus status;
        return LastPayload<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "rd", status) &&
               status.connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED;
    })) << m_Gateway.Out();
    // Null packets until both receivers hear them (the MPEG/IP destination found its receiver).
    {
        NullFeeder leadIn(m_pIn->Ns(), senderUdp);
        ASSERT_TRUE(WaitFor([&] { return mpegIp.Count() > 0 && rist.Count() > 0; })) << m_Gateway.Out();
    }
    mpegIp.Clear();
    rist.Clear();

    Feed(senderUdp);
    ASSERT_TRUE(WaitFor([&] { return mpegIp.Payload() >= FixturePackets() && rist.Payload() >= FixturePackets(); }))
        << mpegIp.Payload() << " " << rist.Payload();
    {
        SCOPED_TRACE("MPEG/IP destination");
        ExpectFixture(mpegIp.Packets());
    }
    {
        SCOPED_TRACE("RIST destination");
        ExpectFixture(rist.Packets());
    }

    QorProto::RistSourceStatus status;
    ASSERT_TRUE(LastPayload<QorProto::RistSourceStatusEvent>("RistSourceStatusStream", "rs", status));
    ASSERT_EQ(1, status.links_size());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTED, status.links(0).connectionstate());
    EXPECT_EQ(sourcePort, status.links(0).localport());
    EXPECT_EQ(QorProto::RIST_DECRYPTION_STATE_SECURED, status.decryptionstate());
    ASSERT_TRUE(WaitFor([&] {
        QorProto::RistSourceStats stats;
        return LastPayload<QorProto::RistSourceStatsEvent>("RistSourceStatsStream", "rs", stats) &&
               stats.links_size() == 1 && stats.links(0).receivedpackets() > 0 && stats.receivedbytes() > 0;
    }));
    QorProto::RistDestinationStatus sent;
    ASSERT_TRUE(LastPayload<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "rd", sent));
    ASSERT_EQ(1, sent.links_size());
    EXPECT_EQ(listenPort, sent.links(0).remoteport());
    EXPECT_EQ(m_pOut->RemoteAddress(), sent.links(0).remoteaddress());
    NullFeeder traffic(m_pIn->Ns(), senderUdp);
    EXPECT_TRUE(WaitFor([&] {
        const auto source = Payloads<QorProto::TsStatusEvent>("RistSourceTsStatusStream", "rs");
        const auto destination = Payloads<QorProto::TsStatusEvent>("RistDestinationTsStatusStream", "rd");
        const auto carried = [](const std::vector<QorProto::TsStatus>& statuses) {
            for (const QorProto::TsStatus& status : statuses)
            {
                if (status.sync() && status.bitrate() > 0)
                {
                    return true;
                }
            }
            return false;
        };
        return carried(source) && carried(destination);
    }));
    EXPECT_TRUE(Alarm("RIST Receive Connection", "rs").empty() || Alarm("RIST Receive Connection", "rs").back() == 1);
    // The passphrase is in both records and never in a line of the gateway.
    EXPECT_FALSE(Logged(SECRET));
    // Both records ask for what the plug-in does: nothing is reported unsupported.
    EXPECT_FALSE(Logged("is not supported by this RIST library"));
    EXPECT_TRUE(Alarm("RIST Transmit Connection", "rd").empty() ||
                Alarm("RIST Transmit Connection", "rd").back() == 1);
}

// A source on two links, one of which loses every tenth datagram on the way: the output stays
// whole, both rows carry packets. Then both paths go dark for longer than the latency: the
// lost packets are counted and alarmed, and the alarm clears once nothing more is lost.
TEST_F(RistRouteTest, TwoLinksOneLossyThenAnOutage)
{
    const unsigned short port1 = 7010;
    const unsigned short port2 = 7012;
    const unsigned short senderUdp = 7110;
    Collector mpegIp(m_pOut->Ns(), 6000);
    // The sender keeps both peers through a second without a word back from the gateway.
    StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), port1, false) + "&weight=0&session-timeout=30000," +
                               RistUrl(m_pIn->LocalAddress(), port2, false) + "&weight=0&session-timeout=30000");
    WriteRistSource("rs", port1, SourceLink(port2), "seamlessMode: STATE_ENABLED seamlessBuffer: 200");
    WriteMpegIpDestination("dst", "if-out", m_pOut->RemoteAddress(), 6000);
    WriteRoute("r1", "RistSource", "rs", "", {"MpegIpDestination:dst"});

    // The rules sit on the gateway's side of the link (the test's own namespace), so the sender
    // sees nothing of them.
    const std::string table = "qor_rist_loss";
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "table", "ip", table}));
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "chain", "ip", table, "in", "{ type filter hook input priority 0 ; }"}));
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "rule", "ip", table, "in", "udp", "dport", std::to_string(port2),
                                   "numgen", "inc", "mod", "10", "==", "0", "counter", "drop"}));

    ASSERT_TRUE(WaitFor([&] {
        QorProto::RistSourceStatus status;
        return LastPayload<QorProto::RistSourceStatusEvent>("RistSourceStatusStream", "rs", status) &&
               status.links_size() == 2 &&
               status.links(0).connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED &&
               status.links(1).connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED;
    })) << m_Gateway.Out();
    {
        NullFeeder leadIn(m_pIn->Ns(), senderUdp);
        ASSERT_TRUE(WaitFor([&] { return mpegIp.Count() > 0; })) << SourceReports();
    }
    mpegIp.Clear();
    Feed(senderUdp);
    ASSERT_TRUE(WaitFor([&] { return mpegIp.Payload() >= FixturePackets(); })) << mpegIp.Payload();
    ExpectFixture(mpegIp.Packets());
    std::string rules;
    TestSupport::Run({"nft", "list", "chain", "ip", table, "in"}, &rules);
    EXPECT_EQ(std::string::npos, rules.find("counter packets 0 ")) << "the lossy path lost nothing:\n" << rules;
    ASSERT_TRUE(WaitFor([&] {
        QorProto::RistSourceStats stats;
        return LastPayload<QorProto::RistSourceStatsEvent>("RistSourceStatsStream", "rs", stats) &&
               stats.links_size() == 2 && stats.links(0).receivedpackets() > 0 && stats.links(1).receivedpackets() > 0;
    }));

    // For a second nothing the gateway sends reaches the sender (no retransmission requests),
    // path 2 is dark and path 1 loses every fifth datagram: those packets cannot be recovered,
    // so they are counted lost and alarmed; the alarm clears once nothing more is lost.
    const size_t lostBefore = Alarm("RIST Receive Lost Packets", "rs").size();
    NullFeeder traffic(m_pIn->Ns(), senderUdp);
    ASSERT_EQ(0, TestSupport::Run({"nft", "flush", "chain", "ip", table, "in"}));
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "chain", "ip", table, "out", "{ type filter hook output priority 0 ; }"}));
    for (unsigned short port : {port1, port2})
    {
        ASSERT_EQ(0, TestSupport::Run({"nft", "add", "rule", "ip", table, "out", "udp", "sport", std::to_string(port),
                                       "drop"}));
    }
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "rule", "ip", table, "in", "udp", "dport", std::to_string(port2),
                                   "drop"}));
    ASSERT_EQ(0, TestSupport::Run({"nft", "add", "rule", "ip", table, "in", "udp", "dport", std::to_string(port1),
                                   "numgen", "inc", "mod", "5", "==", "0", "counter", "drop"}));
    // The dark second counts from the first datagram the rule took: a sender that a busy machine
    // held back meanwhile would send its datagrams only after the rules went, and lose none.
    ASSERT_TRUE(WaitFor([&] {
        std::string dark;
        TestSupport::Run({"nft", "list", "chain", "ip", table, "in"}, &dark);
        return dark.find("counter packets ") != std::string::npos &&
               dark.find("counter packets 0 ") == std::string::npos;
    })) << SourceReports();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(0, TestSupport::Run({"nft", "flush", "chain", "ip", table, "in"}));
    ASSERT_EQ(0, TestSupport::Run({"nft", "flush", "chain", "ip", table, "out"}));
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<int> lost = Alarm("RIST Receive Lost Packets", "rs");
        return lost.size() >= lostBefore + 2 && lost.back() == 1;
    })) << SourceReports();
    EXPECT_EQ(2, Alarm("RIST Receive Lost Packets", "rs")[lostBefore]);
    TestSupport::Run({"nft", "delete", "table", "ip", table});
}

// Killing ristsender raises the connection alarm and the route fails over to its MPEG/IP
// backup; a new ristsender clears it and the route goes back to the RIST source.
TEST_F(RistRouteTest, KilledSenderFailsOverToTheBackup)
{
    const unsigned short sourcePort = 7020;
    const unsigned short senderUdp = 7120;
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "", "", 1316, 0));
    m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.2.2", 5000, 0x200));
    m_pBackup->Start();
    TestSupport::Process* sender = &StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), sourcePort, false));
    // The sender's input: the primary stream as the E2e sender makes it, on its loopback.
    std::unique_ptr<E2e::Sender> primary(new E2e::Sender(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", senderUdp, 0x100));
    primary->Start();

    WriteRistSource("rs", sourcePort);
    WriteMpegIpSource("back", "if-in", "239.10.2.2", 5000);
    WriteMpegIpDestination("dst", "if-out", m_pOut->RemoteAddress(), 6000);
    WriteRoute("r1", "RistSource", "rs", "back", {"MpegIpDestination:dst"});
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "RistSource-rs"; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == 0x100; })) << m_Gateway.Out();

    const size_t connection = Alarm("RIST Receive Connection", "rs").size();
    sender->Stop(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == 0x200; }));
    ASSERT_TRUE(WaitFor([&] { return Alarm("RIST Receive Connection", "rs").size() > connection; }));
    EXPECT_EQ(2, Alarm("RIST Receive Connection", "rs").back());

    StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), sourcePort, false));
    ASSERT_TRUE(WaitFor([&] { return Alarm("RIST Receive Connection", "rs").back() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "RistSource-rs"; }));
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == 0x100; }));
    primary.reset();
}

// A route into a RIST destination with a primary and a backup link, both to ristreceiver (one
// receiver listening on two ports), while an MPEG/IP source's stream flows. The primary's path
// goes dark (its datagrams dropped in the receiver's namespace) and comes back, again and
// again: each time the backup takes over once the primary's receiver has been silent for the
// session timeout, and gives back once the primary is heard again. Between the switches the
// receiver's stream is whole; at a switch to the backup it jumps over what went into the dark
// path, and at a switch back ristreceiver's merging of the two paths may jump a little.
void RistRouteTest::FailBackAndForth(bool mainProfile, int cycles)
{
    const unsigned short primaryPort = mainProfile ? 7260 : 7240;
    const unsigned short backupPort = mainProfile ? 7270 : 7250;
    const unsigned short receiverUdp = 7310;
    E2e::Sender media(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.4.4", 5000, 0x100);
    media.Start();
    E2e::Receiver receiver(m_pOut->Ns(), receiverUdp, "", "", 1316, 0);
    std::vector<std::string> args = {"ip", "netns", "exec", m_pOut->Ns(), "ristreceiver", "-i",
                                     RistUrl(m_pOut->RemoteAddress(), primaryPort, true) + "," +
                                         RistUrl(m_pOut->RemoteAddress(), backupPort, true),
                                     "-o", "udp://127.0.0.1:" + std::to_string(receiverUdp), "-v", "3", "-S", "0",
                                     "-p", mainProfile ? "1" : "0"};
    if (mainProfile)
    {
        args.insert(args.end(), {"-s", SECRET, "-e", "128"});
    }
    m_Peers.emplace_back(new TestSupport::Process(args));

    WriteMpegIpSource("src", "if-in", "239.10.4.4", 5000);
    const std::string link = "links { networkInterfaceId: 'if-out' destinationHost: '" + m_pOut->RemoteAddress() +
                             "' destinationPort: ";
    const std::string profile = mainProfile ? "profileMode: RIST_PROFILE_MODE_MAIN cryptoMode: RIST_CRYPTO_MODE_PSK "
                                              "passphrase: '" + std::string(SECRET) +
                                                  "' tunnelingMode: RIST_TUNNELING_MODE_REDUCED_OVERHEAD "
                                            : "";
    ServerTest::XAdd("RistDestinationStream", "QorProto.RistDestinationEvent", "rist-destination-event.proto",
                     "id: 'rd' payload { label: 'rd' active: true routeActive: true groupActive: true latency: 400 " +
                         profile + link + std::to_string(primaryPort) + " priority: PRIORITY_PRIMARY } " + link +
                         std::to_string(backupPort) + " priority: PRIORITY_BACKUP } }");
    WriteRoute("r1", "MpegIpSource", "src", "", {"RistDestination:rd"});

    // Which link carries, from the destination's link rows.
    auto carrying = [&](int index) {
        QorProto::RistDestinationStatus status;
        return LastPayload<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "rd", status) &&
               status.links_size() == 2 &&
               status.links(index).connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED &&
               status.links(1 - index).connectionstate() != QorProto::RIST_CONNECTION_STATE_CONNECTED;
    };
    // The stream since the last look, a third of a second on (continuity followed throughout).
    auto window = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return receiver.Take(true);
    };
    auto whole = [](const E2e::Receiver::Stats_t& stats) {
        return stats.packets.count(0x100) != 0 && stats.packets.at(0x100) > 200 && stats.continuityErrors == 0 &&
               stats.corrupt == 0 && stats.badSize == 0;
    };
    // Through a switch: windows until one is whole (after one that is not, with `gap`); what
    // came before it is the switch's.
    E2e::Receiver::Stats_t switched;
    auto through = [&](bool gap) {
        switched = E2e::Receiver::Stats_t();
        receiver.Take(true);
        bool broken = false;
        return WaitFor([&] {
            const E2e::Receiver::Stats_t stats = window();
            if (whole(stats) && (broken || !gap))
            {
                return true;
            }
            broken = broken || !whole(stats);
            switched.continuityErrors += stats.continuityErrors;
            switched.corrupt += stats.corrupt;
            switched.badSize += stats.badSize;
            return false;
        }, 15000);
    };
    ASSERT_TRUE(WaitFor([&] { return carrying(0); })) << m_Gateway.Out();
    ASSERT_TRUE(through(false)) << m_Gateway.Out();

    const std::string table = "qor_rist_dark";
    ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "table", "ip", table}));
    ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "chain", "ip", table, "in", "{ type filter hook input priority 0 ; }"}));
    const std::string primaryPorts = std::to_string(primaryPort) + "-" + std::to_string(primaryPort + 1);
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "rule", "ip", table, "in", "udp", "dport", primaryPorts, "drop"}));
        ASSERT_TRUE(through(true)) << "the stream does not go on through the backup";
        EXPECT_GE(switched.continuityErrors, 1u) << "nothing went into the dark path";
        EXPECT_EQ(0u, switched.corrupt + switched.badSize);
        ASSERT_TRUE(WaitFor([&] { return carrying(1); })) << "the backup does not carry";
        ASSERT_EQ(0, m_pOut->Exec({"nft", "flush", "chain", "ip", table, "in"}));
        ASSERT_TRUE(WaitFor([&] { return carrying(0); })) << "no failback to the primary";
        ASSERT_TRUE(through(false)) << "the stream does not go on through the primary";
        EXPECT_EQ(0u, switched.corrupt + switched.badSize);
    }
    m_pOut->Exec({"nft", "delete", "table", "ip", table});
    media.Stop();
}

// Five switches to the backup and back in all, split so that no case runs much over 20 s (each
// switch to the backup waits out the 3 s session timeout): the server's default, the simple
// profile (an RTCP peer of its own beside each link's data), twice and once more, and the main
// profile twice.
struct FailoverCase_t
{
    const char* name;
    bool mainProfile;
    int cycles;
};

class RistFailoverTest : public RistRouteTest, public ::testing::WithParamInterface<FailoverCase_t>
{
};

TEST_P(RistFailoverTest, PrimaryAndBackupFailBackAndForth)
{
    FailBackAndForth(GetParam().mainProfile, GetParam().cycles);
}

INSTANTIATE_TEST_SUITE_P(FiveSwitches, RistFailoverTest,
                         ::testing::Values(FailoverCase_t{"SimpleTwice", false, 2},
                                           FailoverCase_t{"SimpleOnce", false, 1},
                                           FailoverCase_t{"MainTwice", true, 2}),
                         [](const ::testing::TestParamInfo<FailoverCase_t>& info) {
                             return std::string(info.param.name);
                         });

// A destination to an address nobody holds: "receiver not found" until the address is taken in
// the receiver's namespace and answers ARP.
TEST_F(RistRouteTest, UnicastReceiverFoundByArp)
{
    const std::string absent = "10.86.1.50";
    WriteRistSource("rs", 7050);
    WriteRistDestination("rd", absent, 7210);
    WriteRoute("r1", "RistSource", "rs", "", {"RistDestination:rd"});
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<int> alarm = Alarm("RIST Transmit Interface Unicast Receiver Not Found", "rd");
        return !alarm.empty() && alarm.back() == 2;
    })) << m_Gateway.Out();
    ASSERT_EQ(0, m_pOut->Exec({"ip", "addr", "add", absent + "/24", "dev", m_pOut->Remote()}));
    ASSERT_TRUE(WaitFor([&] {
        return Alarm("RIST Transmit Interface Unicast Receiver Not Found", "rd").back() == 1;
    })) << m_Gateway.Out();
}

// Simple-profile links whose RTCP port (the one above the link's) another program holds: a
// source listening on the gateway's input address, whose own RTCP port is held (the library
// cannot make its link), and a destination calling a receiver host whose RTCP port is held
// (nothing there can answer it). The server stays up; the source says once that its link cannot
// be made, however often it tries, and each raises its connection alarm. Once the ports are
// free, ristsender and ristreceiver take them and the stream flows through both.
TEST_F(RistRouteTest, SimpleProfileLinksWhoseRtcpPortIsHeld)
{
    const unsigned short sourcePort = 7060;
    const unsigned short senderUdp = 7160;
    const unsigned short listenPort = 7260;
    const unsigned short receiverUdp = 7360;
    const std::string simple = "profileMode: RIST_PROFILE_MODE_SIMPLE cryptoMode: RIST_CRYPTO_MODE_DISABLED";
    struct Case_t
    {
        const char* what;
        std::string ns; // where the RTCP port is held, and its peer runs
        std::string address;
        unsigned short port;
        const char* alarm;
        const char* id;
    };
    const Case_t cases[] = {
        {"source listening", "", m_pIn->LocalAddress(), sourcePort, "RIST Receive Connection", "rs"},
        {"destination calling", m_pOut->Ns(), m_pOut->RemoteAddress(), listenPort, "RIST Transmit Connection", "rd"},
    };
    std::vector<std::unique_ptr<TestSupport::HeldUdpPort>> held;
    for (const Case_t& c : cases)
    {
        held.emplace_back(new TestSupport::HeldUdpPort(c.address, static_cast<unsigned short>(c.port + 1), c.ns));
        ASSERT_TRUE(held.back()->Bound()) << c.what;
    }
    WriteRistSource("rs", sourcePort, "", "", simple);
    WriteRistDestination("rd", m_pOut->RemoteAddress(), listenPort, simple);
    WriteRoute("r1", "RistSource", "rs", "", {"RistDestination:rd"});

    // Tried again and again (the library says why at each try), said once.
    const std::string failing = "Could not add peer @" + m_pIn->LocalAddress() + ":" + std::to_string(sourcePort) + ".";
    ASSERT_TRUE(WaitFor([&] {
        return !GatewayRunning() || ServerTest::CountOf(m_Gateway.Err(), "Address already in use") >= 3;
    }))
        << m_Gateway.Out() << m_Gateway.Err();
    ASSERT_TRUE(GatewayRunning()) << "the gateway ended:\n" << m_Gateway.Err();
    EXPECT_EQ(1u, ServerTest::CountOf(m_Gateway.Out(), failing)) << m_Gateway.Out();
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(WaitFor([&] { return !Alarm(c.alarm, c.id).empty() && Alarm(c.alarm, c.id).back() == 2; }));
    }
    QorProto::RistDestinationStatus waiting;
    ASSERT_TRUE(LastPayload<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "rd", waiting));
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_WAITING_FOR, waiting.connectionstate());
    EXPECT_FALSE(SourceConnected("rs"));

    held.clear();
    Collector rist(m_pOut->Ns(), receiverUdp);
    m_Peers.emplace_back(new TestSupport::Process(
        {"ip", "netns", "exec", m_pOut->Ns(), "ristreceiver", "-i", RistUrl(m_pOut->RemoteAddress(), listenPort, true),
         "-o", "udp://127.0.0.1:" + std::to_string(receiverUdp), "-p", "0", "-v", "3", "-S", "0"}));
    m_Peers.emplace_back(new TestSupport::Process(
        {"ip", "netns", "exec", m_pIn->Ns(), "ristsender", "-i", "udp://127.0.0.1:" + std::to_string(senderUdp), "-o",
         RistUrl(m_pIn->LocalAddress(), sourcePort, false), "-p", "0", "-v", "3", "-S", "0"}));
    NullFeeder traffic(m_pIn->Ns(), senderUdp);
    ASSERT_TRUE(WaitFor([&] { return SourceConnected("rs") && rist.Count() > 0; }))
        << SourceReports() << m_Gateway.Out();
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(WaitFor([&] { return Alarm(c.alarm, c.id).back() == 1; }));
    }
    EXPECT_EQ(1u, ServerTest::CountOf(m_Gateway.Out(), failing));
    const std::string made =
        "Peer @" + m_pIn->LocalAddress() + ":" + std::to_string(sourcePort) + " added after it could not be.";
    EXPECT_EQ(1u, ServerTest::CountOf(m_Gateway.Out(), made));
    EXPECT_TRUE(GatewayRunning());
}

// A certificate naming a file outside the directory is refused and logged; a destination asking
// for DTLS is reported unsupported and sends nothing (not even in the clear) to a listener.
TEST_F(RistRouteTest, CertificateOutsideTheDirectoryAndDtls)
{
    {
        std::ofstream inside(m_CertificateDir->File("ok.pem"));
        inside << "not a real certificate\n";
    }
    ServerTest::XAdd("RistCertificateUploadStream", "QorProto.CertificateEvent", "certificate.proto",
                     "payload { localCertificateFile: '../x.pem' localPrivateKeyFile: 'ok.pem' }");
    ASSERT_TRUE(WaitFor([&] { return Logged("The certificate upload is refused"); })) << m_Gateway.Out();
    EXPECT_TRUE(Logged("\"../x.pem\""));

    const unsigned short listenPort = 7220;
    Collector listener(m_pOut->Ns(), listenPort);
    const unsigned short senderUdp = 7130;
    StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), 7030, false));
    WriteRistSource("rs", 7030);
    WriteRistDestination("rd", m_pOut->RemoteAddress(), listenPort, MainPsk("RIST_CRYPTO_MODE_DTLS"));
    WriteRoute("r1", "RistSource", "rs", "", {"RistDestination:rd"});
    ASSERT_TRUE(WaitFor([&] { return Logged("DTLS (certificate) encryption is not supported"); }))
        << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return SourceConnected("rs"); })) << m_Gateway.Out();
    {
        NullFeeder leadIn(m_pIn->Ns(), senderUdp);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Feed(senderUdp);
    EXPECT_EQ(0u, listener.Count());
    QorProto::RistDestinationStatus status;
    ASSERT_TRUE(LastPayload<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "rd", status));
    EXPECT_NE(QorProto::RIST_CONNECTION_STATE_CONNECTED, status.connectionstate());
    EXPECT_FALSE(Alarm("RIST Transmit Connection", "rd").empty());
}

// A varint as the wire writes it.
std::string Varint(uint64_t value)
{
    std::string bytes;
    while (value >= 0x80)
    {
        bytes += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    return bytes + static_cast<char>(value);
}

// Malformed and out-of-range RIST records: log lines, the gateway runs on, the route flows.
TEST_F(RistRouteTest, BadRecordsLeaveTheRouteFlowing)
{
    const unsigned short sourcePort = 7040;
    const unsigned short senderUdp = 7140;
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "", "", 1316, 0));
    StartSender(senderUdp, RistUrl(m_pIn->LocalAddress(), sourcePort, false));
    E2e::Sender primary(m_pIn->Ns(), "127.0.0.1", "127.0.0.1", senderUdp, 0x100);
    primary.Start();
    WriteRistSource("rs", sourcePort);
    WriteMpegIpDestination("dst", "if-out", m_pOut->RemoteAddress(), 6000);
    WriteRoute("r1", "RistSource", "rs", "", {"MpegIpDestination:dst"});
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == 0x100; })) << m_Gateway.Out();

    for (const char* stream : {"RistSourceStream", "RistDestinationStream", "RistCertificateUploadStream"})
    {
        ServerTest::XAddRaw(stream, std::string("\xff\xff\x07garbage", 10));
        ServerTest::XAddRaw(stream, std::string("\x0a\x05", 2));
    }
    // Latency 2^32 + 5 on the wire (a reader keeps the low 32 bits), unknown profile and crypto.
    QorProto::RistSourceEvent odd;
    odd.set_id("odd");
    QorProto::RistSource* payload = odd.mutable_payload();
    payload->set_active(true);
    payload->set_profilemode(static_cast<QorProto::RistProfileMode>(9));
    payload->set_cryptomode(static_cast<QorProto::RistCryptoMode>(77));
    QorProto::RistSourceLink* link = payload->add_links();
    link->set_networkinterfaceid("if-in");
    link->set_destinationaddress(m_pIn->LocalAddress());
    link->set_destinationport(7042);
    std::string body = payload->SerializeAsString() + "\x30" + Varint((uint64_t(1) << 32) + 5);
    ServerTest::XAddRaw("RistSourceStream", "\x0a\x03odd\x12" + Varint(body.size()) + body);
    // A port past 16 bits, and 200 links.
    WriteRistSource("wide", 7044, "links { networkInterfaceId: 'if-in' destinationAddress: '" +
                                      m_pIn->LocalAddress() + "' destinationPort: 70000 }");
    std::string many;
    for (int k = 0; k < 200; ++k)
    {
        many += "links { networkInterfaceId: 'if-out' destinationHost: '10.86.1.2' destinationPort: " +
                std::to_string(8000 + 2 * k) + " } ";
    }
    ServerTest::XAdd("RistDestinationStream", "QorProto.RistDestinationEvent", "rist-destination-event.proto",
                     "id: 'many' payload { active: true profileMode: RIST_PROFILE_MODE_MAIN " + many + "}");
    WriteRoute("r2", "RistSource", "odd", "", {"RistDestination:many"});
    WriteRoute("r3", "RistSource", "wide", "", {"RistDestination:many"});

    ASSERT_TRUE(WaitFor([&] { return Logged("destination port 70000 of link 2 is out of range"); }))
        << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return Logged("has 200 links; at most 100"); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return Logged("The profile mode 9 is unknown"); })) << m_Gateway.Out();
    EXPECT_TRUE(Logged("The crypto mode 77 is unknown"));
    // The route flows on, whole datagrams of intact packets. Continuity is not asked for here:
    // the stream crosses ristsender's UDP input and a 400 ms RIST buffer, which a starved CI
    // machine may overrun whatever the gateway does; the packet-exact cases show continuity.
    const E2e::Receiver::Stats_t after = Window(*m_pReceiver, 0x100, 2000);
    ASSERT_EQ(1u, after.packets.count(0x100));
    EXPECT_GE(after.packets.at(0x100), 2000u);
    EXPECT_EQ(0u, after.corrupt);
    EXPECT_EQ(0u, after.badSize);
    EXPECT_EQ("RistSource-rs", ActiveSource("r1"));
    EXPECT_EQ(0, kill(m_Gateway.Pid(), 0));
}
} // namespace
