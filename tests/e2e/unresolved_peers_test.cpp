// Peers whose host names do not resolve yet, in the real server, over every kind that resolves
// a host: SRT and SRT-IPMX callers (source and destination), a RIST destination, Zixi sources and
// destinations, an HLS pull and an RTSP source. "1.0.0.1" marks a host that has not resolved;
// it belongs to a stranger, so nothing may ever be sent there.
//
// The server's namespace has its default route (and the interface record its gateway) through
// the peer's veth pair, and in the peer's namespace every IPv4 packet for 1.0.0.1 is counted, from
// before the first record to the end (that namespace forwards nothing, so none goes further).
// Each case writes its endpoint with the host name of the peer, which only the test's name
// server can answer, and that server stays silent at first:
//  - while it is silent (from its first query, that look-up's bound and a second more, and
//    until the alarm is raised) the endpoint is held: not connected, its connection alarm raised where the kind has one, and not
//    one packet to 1.0.0.1 (a RIST destination's other link, to a literal address, carries the
//    stream meanwhile: a link that has not answered used to get a copy of every packet);
//  - then the name server answers: the server asks again by itself and the endpoint connects to
//    the real peer within a bounded time, still without a packet to 1.0.0.1.
//
// The test process and the server have a resolver configuration of their own that names only a
// silent server, so the system resolver's fallback asks nothing outside the test.

#include "E2eSupport.h"
#include "EndpointKindTable.h"
#include "FfmpegTestSupport.h"
#include "IpmxPeer.h"
#include "MediaE2eSupport.h"

#include "hls-source-status-event.pb.h"
#include "rist-destination-status-event.pb.h"
#include "rtsp-source-status-event.pb.h"
#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "zixi-destination-status-event.pb.h"
#include "zixi-source-status-event.pb.h"

#include "TestSupport/SilentNameServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ServerTest::WaitFor;
typedef std::chrono::steady_clock Clock;

const char* const MARK = "1.0.0.1";
const char* const PEER_NAME = "peer.gw.test";
// The bound of one look-up in the server (its default resolve timeout).
const int RESOLVE_TIMEOUT_MS = 4000;
// How long the endpoint has, once the name server answers, to connect: the server's next
// look-up comes within seconds (a pause of about a second after a failed answer, doubling up to a
// minute; the name server answers its next query), and the peer answers at once; the rest is for
// a busy machine.
const int CONNECT_BOUND_MS = 40000;
const char* const RIST_SECRET = "held host passphrase";

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Every IPv4 packet that arrives on an interface of a namespace for 1.0.0.1, counted by
// protocol and destination port, from construction on.
class MarkCapture
{
public:
    MarkCapture(const std::string& ns, const std::string& interface)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            if (m_Fd < 0)
            {
                return;
            }
            TestSupport::SetReceiveBuffer(m_Fd, 8 << 20);
            // Only packets for the mark are queued (the peer's own traffic would keep the socket
            // busy): the destination address of the IPv4 header, where a datagram socket's
            // filter starts.
            sock_filter code[] = {
                {BPF_LD | BPF_W | BPF_ABS, 0, 0, 16},
                {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x01000001},
                {BPF_RET | BPF_K, 0, 0, 0xFFFF},
                {BPF_RET | BPF_K, 0, 0, 0},
            };
            sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
            sockaddr_ll local{};
            local.sll_family = AF_PACKET;
            local.sll_protocol = htons(ETH_P_IP);
            local.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
            m_Ok = setsockopt(m_Fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0 &&
                   local.sll_ifindex > 0 && bind(m_Fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
        });
        inet_pton(AF_INET, MARK, &m_Mark);
        m_Thread = std::thread([this] { Run(); });
    }
    ~MarkCapture()
    {
        m_Quit.store(true);
        m_Thread.join();
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }
    MarkCapture(const MarkCapture&) = delete;
    MarkCapture& operator=(const MarkCapture&) = delete;

    bool Ok() const
    {
        return m_Ok;
    }
    // Packets for the mark counted so far. Unless some are counted already, what had arrived
    // before the call is counted however long a busy machine kept the capture thread away.
    uint64_t Total()
    {
        const uint64_t empty = m_EmptyPolls.load();
        WaitFor([&] { return m_EmptyPolls.load() > empty + 1 || m_Total.load() > 0; }, 30000);
        return m_Total.load();
    }
    // "udp/7210: 120, tcp/2088: 3", for a failure message.
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string text;
        for (const auto& entry : m_Counts)
        {
            text += (text.empty() ? "" : ", ") + entry.first + ": " + std::to_string(entry.second);
        }
        return text.empty() ? "none" : text;
    }

private:
    void Run()
    {
        std::vector<unsigned char> buffer(65536);
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (m_Fd < 0 || poll(&waitFor, 1, 50) <= 0)
            {
                m_EmptyPolls.fetch_add(1);
                if (m_Fd < 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            const ssize_t n =
                recvfrom(m_Fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20 || from.sll_pkttype == PACKET_OUTGOING || (buffer[0] >> 4) != 4 ||
                memcmp(&buffer[16], &m_Mark, 4) != 0)
            {
                continue;
            }
            const size_t header = 4u * (buffer[0] & 0x0F);
            const int protocol = buffer[9];
            std::string key = protocol == IPPROTO_TCP   ? "tcp"
                              : protocol == IPPROTO_UDP ? "udp"
                              : protocol == IPPROTO_ICMP ? "icmp"
                                                         : "ip-protocol-" + std::to_string(protocol);
            if ((protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && static_cast<size_t>(n) >= header + 4)
            {
                key += "/" + std::to_string((buffer[header + 2] << 8) | buffer[header + 3]);
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Counts[key];
            m_Total.fetch_add(1);
        }
    }

    int m_Fd = -1;
    bool m_Ok = false;
    in_addr m_Mark{};
    std::mutex m_Mutex;
    std::map<std::string, uint64_t> m_Counts;
    std::atomic<uint64_t> m_Total{0};
    std::atomic<uint64_t> m_EmptyPolls{0};
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// True when a TCP connection to address:port is accepted (from this namespace).
bool CanConnect(const std::string& address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    if (fd >= 0)
    {
        close(fd);
    }
    return ok;
}

// The RIST destination's link to a port of the peer is connected.
bool RistLinkConnected(const QorProto::RistDestinationStatus& status, uint16_t port)
{
    for (const QorProto::RistLinkStatus& link : status.links())
    {
        if (link.remoteport() == port)
        {
            return link.connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED;
        }
    }
    return false;
}

// What an endpoint's status records say: whether any said it was connected, whether the last
// does, and the last as text.
struct State_t
{
    bool ever = false;
    bool now = false;
    std::string last = "no status yet";
};

class UnresolvedPeerTest;

// One kind: its peer, its records (the host name wherever the peer is named), how its status
// says connected, and its connection alarm ("" where it has none that the held link raises).
struct Row_t
{
    std::string name;
    std::string alarm;
    std::function<void(UnresolvedPeerTest&)> start;
    std::function<void(UnresolvedPeerTest&)> write;
    std::function<State_t(UnresolvedPeerTest&)> state;
};

void PrintTo(const Row_t& row, std::ostream* out)
{
    *out << row.name;
}

class UnresolvedPeerTest : public E2e::GatewayTest, public ::testing::WithParamInterface<Row_t>
{
public:
    static std::vector<Row_t> Rows();

protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        m_pNames.reset(new TestSupport::SwitchableNameServer("127.0.0.53"));
        m_pSystem.reset(new TestSupport::SilentNameServer("127.0.0.54"));
        ASSERT_TRUE(m_pNames->Ok() && m_pSystem->Ok());
        ASSERT_TRUE(TestSupport::UsePrivateResolvConf(m_pSystem->Address()));
        Flush();
        m_pIn.reset(new TestSupport::PeerLink("10.74.1", "i"));
        m_pPeer.reset(new TestSupport::PeerLink("10.75.1", "p"));
        ASSERT_TRUE(m_pIn->Ok() && m_pPeer->Ok());
        // Whatever has no route of its own, 1.0.0.1 among it, goes to the peer's namespace.
        ASSERT_EQ(0, TestSupport::Run({"ip", "route", "add", "default", "via", PeerAddress()}));
        m_pCapture.reset(new MarkCapture(m_pPeer->Ns(), m_pPeer->Remote()));
        ASSERT_TRUE(m_pCapture->Ok());

        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-out", *m_pPeer, PeerAddress());
        // The name servers of the interfaces, and the device's (for the kinds that use it).
        for (const char* id : {"if-in", "if-out"})
        {
            ServerTest::XAdd("NetworkInterfaceStream", "SystemProto.NetworkInterfaceEvent",
                             "network-interface-event.proto",
                             std::string("id: '") + id + "' payload { nameservers { primary: '" + m_pNames->Address() +
                                 "' } }");
        }
        ServerTest::XAdd("DeviceStatusStream", "QorProto.DeviceStatusEvent", "device-status-event.proto",
                         "uuid: 'held-hosts' payload { networkNameserver { primary: '" + m_pNames->Address() +
                             "' } }");
        StartGateway(*m_pPeer);
    }

    void TearDown() override
    {
        m_Feeds.clear();
        m_Peers.clear();
        m_pSrtPeer.reset();
        m_pLive.reset();
        StopGateway();
        m_pCapture.reset();
        m_pPeer.reset();
        m_pIn.reset();
        m_pNames.reset();
        m_pSystem.reset();
    }

    RedisClient& Client()
    {
        return *m_pRedis->GetConnection();
    }
    // Record n of every kind, its peers named by `host`, on the peer's interface.
    EndpointKinds::Kind_t Kind(const std::string& name, const std::string& host)
    {
        for (const EndpointKinds::Kind_t& kind : EndpointKinds::Kinds(host, m_pPeer->LocalAddress(), "if-out"))
        {
            if (kind.name == name)
            {
                return kind;
            }
        }
        ADD_FAILURE() << "no kind " << name;
        return EndpointKinds::Kind_t();
    }
    std::string PeerAddress() const
    {
        return m_pPeer->RemoteAddress();
    }

    // A stream into an MPEG/IP source "src" on the input interface, for the destinations.
    void FeedSource()
    {
        m_Feeds.emplace_back(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.9.1", 5000, 0x100));
        m_Feeds.back()->Start();
        WriteMpegIpSource("src", "if-in", "239.10.9.1", 5000);
    }
    // A route from "src" to the endpoint of a destination kind, or from the endpoint of a source
    // kind to an MPEG/IP destination.
    void RouteFrom(const std::string& recordKind)
    {
        WriteRoute("r-" + recordKind, "MpegIpSource", "src", "ep", recordKind);
    }
    void RouteTo(const std::string& recordKind)
    {
        WriteMpegIpDestination("dst", "if-in", "239.20.9.1", 6000);
        WriteRoute("r-" + recordKind, recordKind, "ep", "dst");
    }
    // A program in the peer namespace.
    void StartPeer(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {"ip", "netns", "exec", m_pPeer->Ns()};
        command.insert(command.end(), args.begin(), args.end());
        m_Peers.emplace_back(new TestSupport::Process(command));
        ASSERT_TRUE(m_Peers.back()->Running()) << command[4];
    }
    // The stand-in Zixi broker, listening on the peer's address.
    void StartBroker()
    {
        ASSERT_NO_FATAL_FAILURE(StartPeer({QOR_E2E_ZIXI_BROKER, "--bind", PeerAddress(), "--feeder-port", "2088",
                                           "--client-port", "2077", "--control-port", "2099",
                                           "--discovery-timeout-ms", "2000"}));
        ASSERT_TRUE(WaitFor([&] { return CanConnect(PeerAddress(), 2088); }, 30000)) << "the broker does not listen";
    }

    // The endpoint "ep"'s status on `stream`, connected as `connected` says.
    template<class Event>
    State_t StateOf(const std::string& stream,
                    const std::function<bool(const Payload_t<Event>&)>& connected)
    {
        State_t state;
        for (const Payload_t<Event>& status : Payloads<Event>(stream, "ep"))
        {
            state.now = connected(status);
            state.ever = state.ever || state.now;
            state.last = status.ShortDebugString();
        }
        return state;
    }

    int LastAlarm(const std::string& alarm)
    {
        const std::vector<int> transitions = Alarm(alarm, "ep");
        return transitions.empty() ? 0 : transitions.back();
    }

    // What a failure message needs: the packets to the mark, the name server's work, the status.
    std::string Seen(const State_t& state)
    {
        return "packets to " + std::string(MARK) + ": " + m_pCapture->Text() + "; the name server read " +
               std::to_string(m_pNames->Queries()) + " queries and answered " + std::to_string(m_pNames->Answers()) +
               "; last status: " + state.last;
    }

    std::unique_ptr<TestSupport::SwitchableNameServer> m_pNames;
    std::unique_ptr<TestSupport::SilentNameServer> m_pSystem;
    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pPeer;
    std::unique_ptr<MarkCapture> m_pCapture;
    std::vector<std::unique_ptr<E2e::Sender>> m_Feeds;
    std::vector<std::unique_ptr<TestSupport::Process>> m_Peers;
    std::unique_ptr<IpmxPeer::SrtLink> m_pSrtPeer;
    std::unique_ptr<MediaE2e::LiveHls> m_pLive;
    FfTest::TempDir m_Work;
};

std::vector<Row_t> UnresolvedPeerTest::Rows()
{
    typedef UnresolvedPeerTest F;
    const std::string peerName = PEER_NAME;
    // srt-live-transmit listening in the peer namespace, as the SRT routes meet it.
    const auto srtListener = [](F& f, uint16_t port, const std::string& udp, bool input) {
        const std::string srt = "srt://:" + std::to_string(port) + "?mode=listener&latency=120";
        f.StartPeer({"srt-live-transmit", "-q", "-loglevel:fatal", input ? udp : srt, input ? srt : udp});
    };
    const auto srtConnected = [](const QorProto::SrtSourceStatus& status) {
        return status.connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    };
    const auto srtSent = [](const QorProto::SrtDestinationStatus& status) {
        return status.connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    };
    const std::string ipmxCaller = "label: 'ep' active: true routeActive: true groupActive: true latency: " +
                                   std::to_string(IpmxPeer::SrtLink::LATENCY_MS) + " callMode: SRT_CALL_MODE_CALLER ";
    std::vector<Row_t> rows;

    rows.push_back({"srt_source", "SRT Receive Connection",
                    [srtListener](F& f) {
                        f.m_Feeds.emplace_back(new E2e::Sender(f.m_pPeer->Ns(), "127.0.0.1", "127.0.0.1", 5100, 0x100));
                        f.m_Feeds.back()->Start();
                        srtListener(f, 9000, "udp://127.0.0.1:5100", true);
                    },
                    [peerName](F& f) {
                        EndpointKinds::Add<QorProto::SrtSourceEvent>(
                            f.Client(), "SrtSourceStream",
                            "id: 'ep' payload { label: 'ep' " + std::string(EndpointKinds::ACTIVE) +
                                "callMode: SRT_CALL_MODE_CALLER latency: 120 links { networkInterfaceId: 'if-out' "
                                "remoteHost: '" + peerName + "' remotePort: 9000 localPortMode: MODE_AUTO_MANUAL_AUTO } }");
                        f.RouteTo("SrtSource");
                    },
                    [srtConnected](F& f) {
                        return f.StateOf<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", srtConnected);
                    }});
    rows.push_back({"srt_destination", "SRT Transmit Connection",
                    [srtListener](F& f) { srtListener(f, 20000, "udp://127.0.0.1:5200", false); },
                    [peerName](F& f) {
                        f.FeedSource();
                        f.Kind("srt-destination", peerName).write(f.Client(), "ep", 0);
                        f.RouteFrom("SrtDestination");
                    },
                    [srtSent](F& f) {
                        return f.StateOf<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", srtSent);
                    }});
    // The IPMX peer's SRT listener accepts the four connections by their stream ids.
    rows.push_back({"srt_ipmx_source", "SRT IPMX Receive Connection",
                    [](F& f) {
                        f.m_pSrtPeer.reset(new IpmxPeer::SrtLink(f.m_pPeer->Ns(), f.PeerAddress(), 9300, "239.92.9.2"));
                        ASSERT_TRUE(f.m_pSrtPeer->Listening());
                    },
                    [peerName, ipmxCaller](F& f) {
                        EndpointKinds::Add<QorProto::SrtIpmxSourceEvent>(
                            f.Client(), "SrtIpmxSourceStream",
                            "id: 'ep' payload { " + ipmxCaller + "links { networkInterfaceId: 'if-out' remoteHost: '" +
                                peerName + "' remotePort: 9300 } }");
                        f.RouteTo("SrtIpmxSource");
                    },
                    [srtConnected](F& f) {
                        State_t state = f.StateOf<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", srtConnected);
                        state.now = state.now && f.m_pSrtPeer->AllConnected();
                        return state;
                    }});
    rows.push_back({"srt_ipmx_destination", "SRT IPMX Transmit Connection",
                    [](F& f) {
                        f.m_pSrtPeer.reset(new IpmxPeer::SrtLink(f.m_pPeer->Ns(), f.PeerAddress(), 40000, "239.92.9.2"));
                        ASSERT_TRUE(f.m_pSrtPeer->Listening());
                    },
                    [peerName](F& f) {
                        f.FeedSource();
                        f.Kind("srt-ipmx-destination", peerName).write(f.Client(), "ep", 0);
                        f.RouteFrom("SrtIpmxDestination");
                    },
                    [srtSent](F& f) {
                        State_t state =
                            f.StateOf<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", srtSent);
                        state.now = state.now && f.m_pSrtPeer->AllConnected();
                        return state;
                    }});
    // Two primary links: one to a literal address, which carries the stream from the start, and
    // one named; ristreceiver listens for both. A link's row is found by its port (a link that
    // is not built has no row).
    rows.push_back({"rist_destination", "",
                    [](F& f) {
                        const auto url = [&](uint16_t port) {
                            return "rist://@" + f.PeerAddress() + ":" + std::to_string(port) +
                                   "?keepalive-interval=100&buffer=400";
                        };
                        f.StartPeer({"ristreceiver", "-i", url(7200) + "," + url(7210), "-o", "udp://127.0.0.1:7300",
                                     "-p", "1", "-s", RIST_SECRET, "-e", "128", "-v", "3", "-S", "0"});
                    },
                    [peerName](F& f) {
                        f.FeedSource();
                        const auto link = [](const std::string& host, uint16_t port) {
                            return "links { networkInterfaceId: 'if-out' destinationHost: '" + host +
                                   "' destinationPort: " + std::to_string(port) + " priority: PRIORITY_PRIMARY } ";
                        };
                        EndpointKinds::Add<QorProto::RistDestinationEvent>(
                            f.Client(), "RistDestinationStream",
                            "id: 'ep' payload { label: 'ep' " + std::string(EndpointKinds::ACTIVE) +
                                "profileMode: RIST_PROFILE_MODE_MAIN latency: 400 cryptoMode: RIST_CRYPTO_MODE_PSK "
                                "passphrase: '" + RIST_SECRET + "' tunnelingMode: RIST_TUNNELING_MODE_REDUCED_OVERHEAD " +
                                link(f.PeerAddress(), 7200) + link(peerName, 7210) + "}");
                        f.RouteFrom("RistDestination");
                        // The literal link carries the stream while the named one is held.
                        ASSERT_TRUE(WaitFor([&] {
                            const auto statuses =
                                f.Payloads<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "ep");
                            return !statuses.empty() && RistLinkConnected(statuses.back(), 7200);
                        }, 30000)) << "the literal link never connected; " << f.Seen(f.GetParam().state(f)) << "\n"
                                   << f.m_Gateway.Out();
                    },
                    [](F& f) {
                        return f.StateOf<QorProto::RistDestinationStatusEvent>(
                            "RistDestinationStatusStream",
                            [](const QorProto::RistDestinationStatus& status) { return RistLinkConnected(status, 7210); });
                    }});
    // The Zixi source takes stream "cam" from the broker, fed by a Zixi destination of the same
    // server that names the broker by its address.
    rows.push_back({"zixi_source", "Zixi Receive Connection", [](F& f) { f.StartBroker(); },
                    [peerName](F& f) {
                        f.FeedSource();
                        EndpointKinds::Add<QorProto::ZixiDestinationEvent>(
                            f.Client(), "ZixiDestinationStream",
                            "id: 'feed' payload { label: 'feed' " + std::string(EndpointKinds::ACTIVE) +
                                "networkInterfaceId: 'if-out' streamId: 'cam' password: 'pw' remotes { host: '" +
                                f.PeerAddress() + "' port: 2088 } }");
                        f.WriteRoute("r-feed", "MpegIpSource", "src", "feed", "ZixiDestination");
                        f.Kind("zixi-source", peerName).write(f.Client(), "ep", 0);
                        f.RouteTo("ZixiSource");
                    },
                    [](F& f) {
                        return f.StateOf<QorProto::ZixiSourceStatusEvent>(
                            "ZixiSourceStatusStream", [](const QorProto::ZixiSourceStatus& status) {
                                return status.connectionstate() == QorProto::ZIXI_CONNECTION_STATE_CONNECTED;
                            });
                    }});
    rows.push_back({"zixi_destination", "Zixi Transmit Connection", [](F& f) { f.StartBroker(); },
                    [peerName](F& f) {
                        f.FeedSource();
                        f.Kind("zixi-destination", peerName).write(f.Client(), "ep", 0);
                        f.RouteFrom("ZixiDestination");
                    },
                    [](F& f) {
                        return f.StateOf<QorProto::ZixiDestinationStatusEvent>(
                            "ZixiDestinationStatusStream", [](const QorProto::ZixiDestinationStatus& status) {
                                return status.connectionstate() == QorProto::ZIXI_CONNECTION_STATE_CONNECTED;
                            });
                    }});
    // A live stream that ffmpeg writes in real time, served by python3's web server on the
    // peer's address.
    rows.push_back({"hls_pull", "HLS Receive Connection",
                    [](F& f) {
                        const std::string site = f.m_Work.Path() + "/site";
                        ASSERT_EQ(0, mkdir(site.c_str(), 0755));
                        ASSERT_EQ(0, mkdir((site + "/ep").c_str(), 0755));
                        f.m_pLive.reset(new MediaE2e::LiveHls(site + "/ep/index.m3u8", 60, 3));
                        ASSERT_NO_FATAL_FAILURE(f.StartPeer({"/usr/bin/python3", "-m", "http.server", "8080", "--bind",
                                                             f.PeerAddress(), "--directory", site}));
                        ASSERT_TRUE(WaitFor([&] { return CanConnect(f.PeerAddress(), 8080); }, 30000));
                    },
                    [peerName](F& f) {
                        f.Kind("hls-source", peerName).write(f.Client(), "ep", 0);
                        f.RouteTo("HlsSource");
                    },
                    [](F& f) {
                        return f.StateOf<QorProto::HlsSourceStatusEvent>(
                            "HlsSourceStatusStream", [](const QorProto::HlsSourceStatus& status) {
                                return status.connectionstate() ==
                                           QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_READING ||
                                       status.connectionstate() ==
                                           QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_END_OF_READING;
                            });
                    }});
    // GStreamer's RTSP server on the peer's address. The RTSP source has no interface: its host
    // is resolved with the device's name servers.
    rows.push_back({"rtsp_source", "",
                    [](F& f) {
                        const std::string file = f.m_Work.Path() + "/av.ts";
                        ASSERT_TRUE(FfTest::MakeTs(file, 60));
                        ASSERT_NO_FATAL_FAILURE(f.StartPeer({"/usr/bin/python3",
                                                             FfTest::SourceDir() + "/plugins/ffmpeg/tests/rtsp_server.py",
                                                             f.PeerAddress() + ":8554", "ep", file}));
                        ASSERT_TRUE(WaitFor([&] { return CanConnect(f.PeerAddress(), 8554); }, 30000));
                    },
                    [peerName](F& f) {
                        f.Kind("rtsp-source", peerName).write(f.Client(), "ep", 0);
                        f.RouteTo("RtspSource");
                    },
                    [](F& f) {
                        return f.StateOf<QorProto::RtspSourceStatusEvent>(
                            "RtspSourceStatusStream", [](const QorProto::RtspSourceStatus& status) {
                                return status.connectionstate() == QorProto::RTSP_CONNECTION_STATE_CONNECTED;
                            });
                    }});
    return rows;
}

TEST_P(UnresolvedPeerTest, HeldUntilTheNameResolvesThenConnectsAndNothingGoesToTheMark)
{
    const Row_t& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(row.start(*this));
    const Clock::time_point written = Clock::now();
    ASSERT_NO_FATAL_FAILURE(row.write(*this));

    // Silent: the first look-up asks, is not answered, and ends within its bound; the server
    // then has a second more to do what it does with a host that did not resolve (and to ask
    // again, unanswered). The alarm may take longer: it is waited for.
    ASSERT_TRUE(WaitFor([&] { return m_pNames->Queries() > 0; }, 30000))
        << "the name server was never asked\n" << m_Gateway.Out();
    const int64_t asked =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_pNames->FirstQuery() - written).count();
    std::this_thread::sleep_until(m_pNames->FirstQuery() + std::chrono::milliseconds(RESOLVE_TIMEOUT_MS + 1000));
    if (!row.alarm.empty())
    {
        EXPECT_TRUE(WaitFor([&] { return LastAlarm(row.alarm) == 2; }, 20000))
            << "\"" << row.alarm << "\" is not raised while the host does not resolve; " << Seen(row.state(*this));
    }
    const State_t held = row.state(*this);
    EXPECT_FALSE(held.ever) << "connected while the host did not resolve; " << Seen(held);
    EXPECT_EQ(0u, m_pCapture->Total()) << "sent to " << MARK << " while the host did not resolve; " << Seen(held);

    // The name server answers now: the server must find the name by itself and connect.
    const unsigned queries = m_pNames->Queries();
    const Clock::time_point answering = Clock::now();
    m_pNames->StartAnswering({{PEER_NAME, PeerAddress()}});
    int64_t answered = -1;
    const bool connected = WaitFor([&] {
        if (answered < 0 && m_pNames->Answers() > 0)
        {
            answered = MsSince(answering);
        }
        return row.state(*this).now;
    }, CONNECT_BOUND_MS);
    const int64_t took = MsSince(answering);
    EXPECT_TRUE(connected) << "not connected " << took << " ms after the name server began to answer ("
                           << m_pNames->Queries() - queries << " queries since); " << Seen(row.state(*this)) << "\n"
                           << m_Gateway.Out();
    if (connected && !row.alarm.empty())
    {
        EXPECT_TRUE(WaitFor([&] { return LastAlarm(row.alarm) != 2; }, 20000))
            << "\"" << row.alarm << "\" is still raised once connected";
    }
    EXPECT_EQ(0u, m_pCapture->Total()) << "sent to " << MARK << " during the case; " << Seen(row.state(*this));
    std::printf("%s: first query %lld ms after the records; after the name server began to answer: its first "
                "answer %lld ms, connected %lld ms\n",
                row.name.c_str(), static_cast<long long>(asked), static_cast<long long>(answered),
                static_cast<long long>(took));
    std::fflush(stdout);
}

std::string Name(const ::testing::TestParamInfo<Row_t>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryResolvingKind, UnresolvedPeerTest, ::testing::ValuesIn(UnresolvedPeerTest::Rows()),
                         Name);
} // namespace
