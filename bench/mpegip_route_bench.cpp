// One UDP MPEG-TS source through a route to one MPEG/IP destination, on the end-to-end
// namespace set-up (sender namespace -> gateway -> receiver namespace over veth pairs), the rate
// stepped up until the receiver sees loss. Reported: the highest loss-free rate, the gateway's
// CPU time per Mbit/s, and the latency it adds (p50/p99, sender to receiver). The same traffic
// then goes through a reference relay, srt-live-transmit udp -> udp, and the ratios are printed.
//
// Needs root (it makes a network namespace of its own and starts redis-server in it), the
// gateway program of the end-to-end tests and the "pcap" plug-in. Run it alone on the machine:
//   bench_mpegip_route [--benchmark_...]

#include "E2eSupport.h"

#include "RedisAccess.h"
#include "RedisClient.h"

#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "mpegip-destination-event.pb.h"
#include "mpegip-source-event.pb.h"
#include "network-interface-status-event.pb.h"
#include "route-event.pb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <iterator>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>

namespace
{
const unsigned int DATAGRAM = 7 * 188;
const int STEP_MS = 2000;
const double RATES[] = {20, 50, 100, 200, 300, 500, 700, 1000, 1500};

uint64_t NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// User plus system CPU seconds of a process.
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
        {
            utime = std::stoul(field);
        }
        if (i == 15)
        {
            stime = std::stoul(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Program
{
public:
    Program(const std::vector<std::string>& args, const std::string& ns = "")
    {
        std::vector<std::string> all;
        if (!ns.empty())
        {
            all = {"ip", "netns", "exec", ns};
        }
        all.insert(all.end(), args.begin(), args.end());
        m_Pid = fork();
        if (m_Pid == 0)
        {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (const std::string& arg : all)
            {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Program()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    pid_t Pid() const
    {
        return m_Pid;
    }

private:
    pid_t m_Pid = -1;
};

// Paced datagrams of 7 packets; the first packet carries the send time.
class RateSender
{
public:
    RateSender(const std::string& ns, const std::string& from, const std::string& to, uint16_t port)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local;
            memset(&local, 0, sizeof(local));
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
            const int size = 16 << 20;
            setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        });
        memset(&m_To, 0, sizeof(m_To));
        m_To.sin_family = AF_INET;
        m_To.sin_port = htons(port);
        inet_pton(AF_INET, to.c_str(), &m_To.sin_addr);
    }
    ~RateSender()
    {
        close(m_Fd);
    }

    // Sends at `mbps` for `ms`; the number of datagrams sent.
    uint64_t Run(double mbps, int ms)
    {
        const double perSecond = mbps * 1e6 / (DATAGRAM * 8.0);
        const uint64_t start = NowNs();
        const uint64_t end = start + static_cast<uint64_t>(ms) * 1000000ULL;
        uint64_t sent = 0;
        std::vector<unsigned char> buffer(64 * DATAGRAM);
        mmsghdr messages[64];
        iovec vectors[64];
        for (uint64_t now = start; now < end; now = NowNs())
        {
            const uint64_t due = static_cast<uint64_t>(perSecond * static_cast<double>(now - start) / 1e9);
            unsigned int batch = static_cast<unsigned int>(std::min<uint64_t>(due - std::min(due, sent), 64));
            if (batch == 0)
            {
                timespec pause = {0, 100000};
                nanosleep(&pause, nullptr);
                continue;
            }
            const uint64_t stamp = NowNs();
            for (unsigned int i = 0; i < batch; ++i)
            {
                unsigned char* datagram = buffer.data() + i * DATAGRAM;
                for (unsigned int p = 0; p < 7; ++p)
                {
                    E2e::MakePacket(0x100, m_Index++, datagram + 188 * p);
                }
                memcpy(datagram + 12, &stamp, sizeof(stamp));
                vectors[i] = {datagram, DATAGRAM};
                memset(&messages[i], 0, sizeof(messages[i]));
                messages[i].msg_hdr.msg_name = &m_To;
                messages[i].msg_hdr.msg_namelen = sizeof(m_To);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int done = sendmmsg(m_Fd, messages, batch, 0);
            sent += done > 0 ? static_cast<uint64_t>(done) : 0;
        }
        return sent;
    }

private:
    int m_Fd = -1;
    sockaddr_in m_To;
    uint64_t m_Index = 0;
};

// Counts datagrams of the right size and keeps the one-way delay of each.
class RateReceiver
{
public:
    RateReceiver(const std::string& ns, const std::string& group, const std::string& interfaceAddress, uint16_t port)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
            const int size = 64 << 20;
            setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            sockaddr_in local;
            memset(&local, 0, sizeof(local));
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            ip_mreq request;
            inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
            inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
            setsockopt(m_Fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        });
        m_Thread = std::thread([this] { Run(); });
    }
    ~RateReceiver()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Count = 0;
        m_Delays.clear();
    }
    uint64_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }
    // The delay at a quantile, microseconds.
    double DelayUs(double quantile)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Delays.empty())
        {
            return 0;
        }
        std::vector<uint64_t> delays = m_Delays;
        const size_t at = std::min(delays.size() - 1, static_cast<size_t>(quantile * static_cast<double>(delays.size())));
        std::nth_element(delays.begin(), delays.begin() + static_cast<long>(at), delays.end());
        return static_cast<double>(delays[at]) / 1000.0;
    }

private:
    void Run()
    {
        std::vector<unsigned char> buffer(64 * 2048);
        mmsghdr messages[64];
        iovec vectors[64];
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) <= 0)
            {
                continue;
            }
            for (unsigned int i = 0; i < 64; ++i)
            {
                vectors[i] = {buffer.data() + i * 2048, 2048};
                memset(&messages[i], 0, sizeof(messages[i]));
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(m_Fd, messages, 64, MSG_DONTWAIT, nullptr);
            const uint64_t now = NowNs();
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (int i = 0; i < n; ++i)
            {
                if (messages[i].msg_len != DATAGRAM)
                {
                    continue;
                }
                uint64_t stamp = 0;
                memcpy(&stamp, buffer.data() + i * 2048 + 12, sizeof(stamp));
                ++m_Count;
                if (now >= stamp)
                {
                    m_Delays.push_back(now - stamp);
                }
            }
        }
    }

    int m_Fd = -1;
    std::mutex m_Mutex;
    uint64_t m_Count = 0;
    std::vector<uint64_t> m_Delays;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

struct Result_t
{
    double lossFreeMbps = 0;
    double cpuUsPerMbit = 0; // at the highest loss-free rate
    double p50Us = 0;
    double p99Us = 0;
    std::map<double, double> cpuUsPerMbitByRate; // every loss-free step, by rate asked
};

// Steps the rate up through the relay of `pid` until a step loses datagrams.
Result_t StepUp(pid_t pid, RateSender& sender, RateReceiver& receiver)
{
    Result_t result;
    // Warm-up: the route and the receiver's MAC settle.
    sender.Run(5, 3000);
    usleep(500000);
    for (double rate : RATES)
    {
        receiver.Reset();
        const double cpuBefore = CpuSeconds(pid);
        const uint64_t sent = sender.Run(rate, STEP_MS);
        usleep(500000);
        const double cpu = CpuSeconds(pid) - cpuBefore;
        const uint64_t received = receiver.Count();
        const double achieved = static_cast<double>(sent) * DATAGRAM * 8.0 / (STEP_MS / 1000.0) / 1e6;
        printf("  %7.1f Mbit/s asked, %7.1f sent: %llu of %llu datagrams, %.3f s CPU, p50 %.0f us, p99 %.0f us\n",
               rate, achieved, static_cast<unsigned long long>(received), static_cast<unsigned long long>(sent), cpu,
               receiver.DelayUs(0.5), receiver.DelayUs(0.99));
        fflush(stdout);
        if (received < sent)
        {
            break;
        }
        result.lossFreeMbps = achieved;
        result.cpuUsPerMbit = cpu * 1e6 / (achieved * STEP_MS / 1000.0);
        result.cpuUsPerMbitByRate[rate] = result.cpuUsPerMbit;
        result.p50Us = receiver.DelayUs(0.5);
        result.p99Us = receiver.DelayUs(0.99);
    }
    return result;
}

void XAdd(RedisClient& client, const std::string& stream, const google::protobuf::Message& event)
{
    client.XAdd(stream, {{"", event.SerializeAsString()}});
}

void Configure(RedisClient& client, const E2e::Link& in, const E2e::Link& out)
{
    for (const auto& entry : {std::make_pair(std::string("if-in"), &in), std::make_pair(std::string("if-out"), &out)})
    {
        QorProto::DeviceNetworkInterfaceEvent device;
        device.set_id(entry.first);
        QorProto::NetworkAddress* address = device.mutable_payload()->add_addresses();
        address->set_address(entry.second->LocalAddress());
        address->set_prefixlength(24);
        XAdd(client, "DeviceNetworkInterfaceStream", device);
        QorProto::NetworkInterfaceStatusEvent status;
        status.set_id(entry.first);
        status.mutable_payload()->set_name(entry.second->Local());
        status.mutable_payload()->set_macaddress(entry.second->LocalMac());
        XAdd(client, "NetworkInterfaceStatusStream", status);
        QorProto::NetworkInterfaceLinkEvent link;
        link.set_id(entry.first);
        link.mutable_payload()->set_status(QorProto::NetworkInterfaceLink_Status_STATUS_UP);
        XAdd(client, "NetworkInterfaceLinkStream", link);
    }
    QorProto::MpegIpSourceEvent source;
    source.set_id("src");
    QorProto::MpegIpSource* s = source.mutable_payload();
    s->set_active(true);
    s->set_routeactive(true);
    s->set_groupactive(true);
    s->set_networkinterfaceid("if-in");
    s->set_ipstreammode(QorProto::IP_STREAM_MODE_MULTICAST);
    s->set_destinationaddress("239.10.1.1");
    s->set_destinationport(5000);
    XAdd(client, "MpegIpSourceStream", source);
    QorProto::MpegIpDestinationEvent destination;
    destination.set_id("dst");
    QorProto::MpegIpDestination* d = destination.mutable_payload();
    d->set_active(true);
    d->set_routeactive(true);
    d->set_groupactive(true);
    d->set_networkinterfaceid("if-out");
    d->set_destinationaddress("239.20.1.1");
    d->set_destinationport(6000);
    d->set_sourceipaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    d->set_sourcemacaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    d->set_sourceport(7000);
    d->set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    d->set_tspackets(7);
    XAdd(client, "MpegIpDestinationStream", destination);
    QorProto::RouteEvent route;
    route.set_id("r");
    QorProto::Route* r = route.mutable_payload();
    r->set_label("bench");
    r->set_active(true);
    GlobalId* sourceId = r->add_sourceids();
    sourceId->set_type("MpegIpSource");
    sourceId->set_id("src");
    r->mutable_primarysourceid()->CopyFrom(*sourceId);
    GlobalId* destinationId = r->add_destinationids();
    destinationId->set_type("MpegIpDestination");
    destinationId->set_id("dst");
    XAdd(client, "RouteStream", route);
}

void BM_MpegIpRoute(benchmark::State& state)
{
    E2e::Link in("10.91.1", "i");
    E2e::Link out("10.92.1", "o");
    if (!in.Ok() || !out.Ok())
    {
        state.SkipWithError("the namespaces could not be set up (root needed)");
        return;
    }
    RedisAccess redis("bench");
    Result_t gateway;
    Result_t reference;
    for (auto _ : state)
    {
        TestSupport::RedisCli({"FLUSHALL"});
        RateSender sender(in.Ns(), in.RemoteAddress(), "239.10.1.1", 5000);
        RateReceiver receiver(out.Ns(), "239.20.1.1", out.RemoteAddress(), 6000);
        {
            Program node({QOR_E2E_GATEWAY, "if-in=" + in.Local(), "if-out=" + out.Local()});
            usleep(500000);
            Configure(*redis.GetConnection(), in, out);
            printf("gateway route:\n");
            gateway = StepUp(node.Pid(), sender, receiver);
        }
        {
            Program relay({"srt-live-transmit", "-q", "udp://239.10.1.1:5000?adapter=" + in.LocalAddress(),
                           "udp://239.20.1.1:6000?adapter=" + out.LocalAddress() + "&ttl=8"});
            usleep(500000);
            printf("srt-live-transmit relay:\n");
            reference = StepUp(relay.Pid(), sender, receiver);
        }
        state.SetIterationTime(1.0);
    }
    state.counters["lossfree_Mbps"] = gateway.lossFreeMbps;
    state.counters["cpu_us_per_Mbit"] = gateway.cpuUsPerMbit;
    state.counters["p50_us"] = gateway.p50Us;
    state.counters["p99_us"] = gateway.p99Us;
    state.counters["ref_lossfree_Mbps"] = reference.lossFreeMbps;
    state.counters["ref_cpu_us_per_Mbit"] = reference.cpuUsPerMbit;
    state.counters["ref_p50_us"] = reference.p50Us;
    state.counters["ref_p99_us"] = reference.p99Us;
    // CPU is compared at the highest rate both carried without loss: fixed costs weigh more at
    // low rates.
    double common = 0;
    for (const auto& step : reference.cpuUsPerMbitByRate)
    {
        if (gateway.cpuUsPerMbitByRate.count(step.first) != 0)
        {
            common = step.first;
        }
    }
    const double cpuRatio =
        common > 0 ? gateway.cpuUsPerMbitByRate[common] / reference.cpuUsPerMbitByRate[common] : 0.0;
    state.counters["cpu_ratio_at_common_rate"] = cpuRatio;
    printf("ratios gateway/reference: loss-free rate %.2f, CPU per Mbit at %.0f Mbit/s %.2f, p50 %.2f, p99 %.2f\n",
           reference.lossFreeMbps > 0 ? gateway.lossFreeMbps / reference.lossFreeMbps : 0.0, common, cpuRatio,
           reference.p50Us > 0 ? gateway.p50Us / reference.p50Us : 0.0,
           reference.p99Us > 0 ? gateway.p99Us / reference.p99Us : 0.0);
}
BENCHMARK(BM_MpegIpRoute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
} // namespace

int main(int argc, char** argv)
{
    // A network namespace of its own with its own Redis, before any thread exists.
    if (unshare(CLONE_NEWNET) != 0)
    {
        fprintf(stderr, "bench_mpegip_route needs root (a network namespace of its own)\n");
        return 1;
    }
    TestSupport::Run({"ip", "link", "set", "lo", "up"});
    TestSupport::RedisServer redisServer(6379);
    if (!redisServer.Start())
    {
        fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    setenv("REDIS_HOST", "127.0.0.1", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
