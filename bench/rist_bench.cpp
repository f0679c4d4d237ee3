// RIST throughput cost: transport stream through our RIST output to ristreceiver, and from
// ristsender through our RIST input, at 100 and 500 Mbit/s, beside the reference tools relaying
// the same traffic in the same run:
//
//   output   ours:   bench --SendPacket--> our output --rist--> ristreceiver --udp--> sink
//            theirs: bench --udp--> ristsender --rist--> ristreceiver --udp--> sink
//   input    ours:   bench --udp--> ristsender --rist--> our input --> subscriber
//            theirs: bench --udp--> ristsender --rist--> ristreceiver --udp--> sink
//
// Ours runs twice: handed packets and handing them on one by one, and a payload's seven at a
// time (runs, as the server's routes carry them).
//
// "Ours" is the CPU time of this process less its traffic feeder and sink threads; "theirs" is
// the CPU time of ristsender (output) or ristreceiver (input). Reported: CPU seconds per Gbit
// delivered, their ratio (ours / theirs, aim <= 1) and the share of the traffic delivered.
//
// Needs root: it makes a network namespace of its own and runs everything on its loopback.
//   bench_rist [seconds per phase, default 3]

#include "VideoLanRistTsInput.h"
#include "VideoLanRistTsOutput.h"

#include "TestSupport/TestProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
// 1316 bytes: seven 188-byte TS packets per datagram or RIST payload.
const unsigned int PAYLOAD = 7 * 188;
// Rates in Mbit/s; each is run through every phase in main.
const double RATES[] = {100, 500};

// Reads utime and stime from /proc/<pid>/stat, with pid 0 meaning this process. The search takes
// the last ')' because the command name in parentheses may itself contain spaces or parentheses.
// Counting starts at field 3, the state just after ") ", and fields 14 and 15 hold the clock
// ticks. For example, 250 + 50 ticks at 100 ticks/s gives 3.0 s. An unreadable file gives empty
// text with no ')', so the result is 0.
double ProcessCpu(pid_t pid)
{
    std::ifstream file(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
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

// CPU time of the calling thread only, in seconds. It lets the feeder and sink threads be taken
// out of the process total.
double ThreadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The FORCE options can raise buffers past the system limit, which works because the program runs
// as root. Port 0 leaves the socket unbound for sending, and the kernel assigns a source port on
// the first sendto.
int UdpSocket(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    if (port != 0)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    return fd;
}

// Counts what arrives on a UDP port; its own CPU time is kept apart.
class Sink
{
public:
    // m_Fd is declared before the atomics and m_Thread is declared last. This guarantees the
    // socket and counters are initialised before Run starts on the new thread.
    explicit Sink(unsigned short port)
        : m_Fd(UdpSocket(port))
        , m_Thread([this] { Run(); })
    {
    }
    // The 100 ms receive timeout set in Run means the thread notices m_Stop within that time, so
    // join does not block on an idle socket.
    ~Sink()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }
    uint64_t Bytes() const { return m_Bytes.load(); }
    double Cpu() const { return m_Cpu.load(); }

private:
    // The timeout turns recv into a poll so the stop flag is rechecked. m_Cpu is refreshed every
    // pass, so Cpu() gives a current figure while the thread still runs.
    void Run()
    {
        timeval timeout{0, 100000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        unsigned char buffer[2048];
        const double start = ThreadCpu();
        while (!m_Stop)
        {
            const ssize_t size = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (size > 0)
            {
                m_Bytes += static_cast<uint64_t>(size);
            }
            m_Cpu = ThreadCpu() - start;
        }
    }

    int m_Fd;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Bytes{0};
    std::atomic<double> m_Cpu{0};
    std::thread m_Thread;
};

// Transport-stream packets with running continuity counters, the same for every phase.
std::vector<unsigned char> MakeStream()
{
    // 1000 payloads make 7000 packets, each filled with byte value i truncated to 8 bits. Byte 3
    // is 0x10, which sets payload only, with the continuity counter i mod 16 in its low nibble.
    // For example, packet 17 gets 0x11.
    std::vector<unsigned char> stream(PAYLOAD * 1000);
    for (size_t i = 0; i < stream.size() / 188; ++i)
    {
        unsigned char* packet = stream.data() + i * 188;
        std::memset(packet, static_cast<int>(i), 188);
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = 0x00;
        packet[3] = static_cast<unsigned char>(0x10 | (i & 0x0F));
    }
    return stream;
}

struct Feed_t
{
    // Bytes handed to sendto and the feeding thread's CPU seconds, which callers subtract from
    // process CPU.
    uint64_t bytes = 0;
    double cpu = 0;
};

// Sends `seconds` of the stream at `mbps` as 1316-byte datagrams to 127.0.0.1:port.
Feed_t FeedUdp(const std::vector<unsigned char>& stream, unsigned short port, double mbps, double seconds)
{
    // At 100 Mbit/s the rate is 100e6 / 8 / 1316 ≈ 9498.5 datagrams/s, so 3 s sends 28495
    // datagrams, cycling over the 1000 payloads. Every 16 datagrams it sleeps until datagram i's
    // scheduled time, begin + i / perSecond, so the traffic arrives in bursts of 16 at the mean
    // rate. If the thread falls behind, sleep_until returns at once and sending catches up.
    // `bytes` counts every send attempted, whatever sendto returns.
    Feed_t feed;
    const double start = ThreadCpu();
    const int fd = UdpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double perSecond = mbps * 1e6 / 8 / PAYLOAD;
    const uint64_t total = static_cast<uint64_t>(perSecond * seconds);
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < total; ++i)
    {
        const size_t offset = (i % (stream.size() / PAYLOAD)) * PAYLOAD;
        sendto(fd, stream.data() + offset, PAYLOAD, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        feed.bytes += PAYLOAD;
        if (i % 16 == 15)
        {
            std::this_thread::sleep_until(begin + std::chrono::nanoseconds(static_cast<long>(i * 1e9 / perSecond)));
        }
    }
    close(fd);
    feed.cpu = ThreadCpu() - start;
    return feed;
}

// The same option list is appended to every ristsender and ristreceiver command line, so both
// reference tools run with the same settings.
std::vector<std::string> RistArgs()
{
    return {"-p", "1", "-v", "3", "-S", "0"};
}

std::string RistUrl(unsigned short port, bool listen)
{
    return std::string("rist://") + (listen ? "@" : "") + "127.0.0.1:" + std::to_string(port) +
           "?buffer=300&keepalive-interval=100";
}

// This is a template because the input and output config types share these field names, so both
// get identical session settings.
template<class Config>
void Common(Config& config)
{
    config.profileMode = Qor::RIST_PROFILE_MAIN;
    config.tunnelingMode = Qor::RIST_TUNNELING_REDUCED_OVERHEAD;
    config.latency = 300;
    config.sessionTimeout = 2000;
    config.keepaliveInterval = 100;
    config.logLevel = Qor::RIST_LOG_LEVEL_DISABLE;
}

// Polls every 10 ms, ms / 10 times, then checks once more after the last sleep. For example, 2000
// gives 200 polls plus a final check, and an ms below 10 gives only the final check.
bool WaitFor(const std::function<bool()>& condition, int ms)
{
    for (int i = 0; i < ms / 10; ++i)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

struct Result_t
{
    double cpu = 0;       // seconds
    uint64_t sent = 0;    // bytes
    uint64_t arrived = 0; // bytes
};

// CPU seconds per Gbit delivered. For example, 0.5 s for 1.25e8 bytes (1 Gbit) gives 0.5. Zero
// bytes arrived gives 0 instead of dividing by zero.
double PerGbit(const Result_t& result)
{
    return result.arrived == 0 ? 0 : result.cpu / (static_cast<double>(result.arrived) * 8 / 1e9);
}

// Each call hands out a port 2 above the last, starting at 21002. Every phase therefore binds
// fresh ports and never reuses one from an earlier phase.
unsigned short g_NextPort = 21000;
unsigned short Port()
{
    g_NextPort += 2;
    return g_NextPort;
}

// The sink and ristreceiver start before our output is configured, so the output has a listener to
// connect to. If no connection comes within 10 s, an all-zero result is returned, which Print
// shows as 0.
Result_t OutputOurs(const std::vector<unsigned char>& stream, double mbps, double seconds, bool runs)
{
    Result_t result;
    const unsigned short ristPort = Port();
    const unsigned short sinkPort = Port();
    Sink sink(sinkPort);
    std::vector<std::string> args = {"ristreceiver", "-i", RistUrl(ristPort, true), "-o",
                                     "udp://127.0.0.1:" + std::to_string(sinkPort)};
    for (const std::string& arg : RistArgs())
    {
        args.push_back(arg);
    }
    TestSupport::Process receiver(args);
    VideoLanRistTsOutput output;
    Qor::RistOutputConfig_t config;
    Common(config);
    Qor::RistOutputInterfaceConfig_t link;
    link.destinationAddress = Zu::CIpAddress(std::string("127.0.0.1"));
    link.destinationPort = ristPort;
    link.localPort = 0;
    config.interfaces[1] = link;
    output.Configure(config);
    if (!WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }, 10000))
    {
        std::printf("our output did not connect to ristreceiver\n");
        return result;
    }
    std::vector<Qor::TsPacket> packets;
    // The stream is copied once into a single slice, and the 7000 packets are 188-byte sub-slices
    // of it.
    const Zu::CSlice<unsigned char> all = Zu::CSlice<unsigned char>::CopyOf(stream.data(), stream.size());
    for (size_t offset = 0; offset < stream.size(); offset += 188)
    {
        packets.emplace_back(all.SubSlice(offset, 188));
    }
    const double cpuBefore = ProcessCpu(0);
    const double perSecond = mbps * 1e6 / 8 / 188;
    // The rate is counted in TS packets, and the total is rounded down to a multiple of 7 so runs
    // mode sends only whole groups. For example, 3 s at 100 Mbit/s gives 199468.08, which becomes
    // 199468 and then 199465.
    const uint64_t total = static_cast<uint64_t>(perSecond * seconds) / 7 * 7;
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < total; ++i)
    {
        const size_t at = i % packets.size();
        if (!runs)
        {
            output.SendPacket(packets[at]);
        }
        else if (i % 7 == 0)
        {
            // `at` is a multiple of 7 whenever i is, and 7000 packets is one too, so each span
            // holds exactly 7 packets and never runs past the end.
            output.SendPackets(Qor::TsPacketSpan(packets.data() + at, std::min<size_t>(7, packets.size() - at)));
        }
        // Pacing every 112 packets matches FeedUdp's bursts of 16 payloads of 7 packets each.
        if (i % 112 == 111)
        {
            std::this_thread::sleep_until(begin + std::chrono::nanoseconds(static_cast<long>(i * 1e9 / perSecond)));
        }
    }
    result.sent = total * 188;
    WaitFor([&] { return sink.Bytes() >= result.sent; }, 2000);
    // Only the sink thread's CPU is taken out. The calling thread, which makes every SendPacket
    // call, stays in "ours".
    result.cpu = ProcessCpu(0) - cpuBefore - sink.Cpu();
    result.arrived = sink.Bytes();
    return result;
}

// ristsender -> ristreceiver, both fed and drained by this process; the CPU time measured is
// that of the sender (the reference output) or of the receiver (the reference input).
Result_t Reference(const std::vector<unsigned char>& stream, double mbps, double seconds, bool measureSender)
{
    Result_t result;
    const unsigned short ristPort = Port();
    const unsigned short sinkPort = Port();
    const unsigned short inPort = Port();
    Sink sink(sinkPort);
    std::vector<std::string> receiverArgs = {"ristreceiver", "-i", RistUrl(ristPort, true), "-o",
                                             "udp://127.0.0.1:" + std::to_string(sinkPort)};
    std::vector<std::string> senderArgs = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(inPort), "-o",
                                           RistUrl(ristPort, false)};
    for (const std::string& arg : RistArgs())
    {
        receiverArgs.push_back(arg);
        senderArgs.push_back(arg);
    }
    TestSupport::Process receiver(receiverArgs);
    TestSupport::Process sender(senderArgs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const pid_t measured = measureSender ? sender.Pid() : receiver.Pid();
    const double cpuBefore = ProcessCpu(measured);
    result.sent = FeedUdp(stream, inPort, mbps, seconds).bytes;
    WaitFor([&] { return sink.Bytes() >= result.sent; }, 2000);
    result.cpu = ProcessCpu(measured) - cpuBefore;
    result.arrived = sink.Bytes();
    return result;
}

// Both callbacks add bytes, so one-by-one and runs delivery can be compared with the same `sent`
// figure. The counter is atomic because delivery happens off the thread that polls it.
class Counter
{
public:
    void On(const Qor::TsPacket& packet) { m_Bytes.fetch_add(packet.GetSize(), std::memory_order_relaxed); }
    void OnRun(const Qor::TsPacketSpan& packets)
    {
        m_Bytes.fetch_add(packets.size() * Qor::TsPacket::SIZE, std::memory_order_relaxed);
    }
    uint64_t Bytes() const { return m_Bytes.load(); }

private:
    std::atomic<uint64_t> m_Bytes{0};
};

Result_t InputOurs(const std::vector<unsigned char>& stream, double mbps, double seconds, bool runs)
{
    Result_t result;
    const unsigned short ristPort = Port();
    const unsigned short inPort = Port();
    std::vector<std::string> senderArgs = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(inPort), "-o",
                                           RistUrl(ristPort, false)};
    for (const std::string& arg : RistArgs())
    {
        senderArgs.push_back(arg);
    }
    TestSupport::Process sender(senderArgs);
    Counter counter;
    VideoLanRistTsInput input;
    // Only one delivery mode is subscribed per run, so each phase exercises a single path through
    // the input.
    if (runs)
    {
        input.SubscribeRuns(Zu::MakeFunctor<&Counter::OnRun>(&counter));
    }
    else
    {
        input.Subscribe(Zu::MakeFunctor<&Counter::On>(&counter));
    }
    Qor::RistInputConfig_t config;
    Common(config);
    Qor::RistInputInterfaceConfig_t link;
    link.address = Zu::CIpAddress(std::string("127.0.0.1"));
    link.destinationPort = ristPort;
    config.interfaces[1] = link;
    // The input is configured and started after ristsender is already running, and the wait below
    // then requires its status to report connected within 10 s.
    input.Configure(config);
    input.Start();
    const bool connected = WaitFor(
        [&] {
            Qor::RistInputStatus_t status;
            status.linksStatus[1];
            input.GetStatus(status);
            return status.connectionState == Qor::RIST_CONNECTION_CONNECTED;
        },
        10000);
    if (!connected)
    {
        std::printf("our input did not hear ristsender\n");
        return result;
    }
    const double cpuBefore = ProcessCpu(0);
    const Feed_t feed = FeedUdp(stream, inPort, mbps, seconds);
    result.sent = feed.bytes;
    WaitFor([&] { return counter.Bytes() >= result.sent; }, 2000);
    // FeedUdp runs on this thread, so its CPU is subtracted from the process total. What remains
    // is the input's own threads.
    result.cpu = ProcessCpu(0) - cpuBefore - feed.cpu;
    result.arrived = counter.Bytes();
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&Counter::On>(&counter));
    input.UnsubscribeRuns(Zu::MakeFunctor<&Counter::OnRun>(&counter));
    return result;
}

void Print(const char* direction, double mbps, const char* mode, const Result_t& ours, const Result_t& theirs,
           const char* peer)
{
    const double a = PerGbit(ours);
    const double b = PerGbit(theirs);
    // Packets per CPU second of ours.
    const double rate = ours.cpu > 0 ? static_cast<double>(ours.arrived) / 188 / ours.cpu / 1e6 : 0.0;
    std::printf("%-6s %4.0f Mbit/s %-10s | ours %7.3f CPU s/Gbit, %6.3f M packets/s/core (%5.1f%% delivered) | "
                "%-12s %7.3f CPU s/Gbit (%5.1f%% delivered) | ratio %.2f\n",
                direction, mbps, mode, a, rate, ours.sent ? 100.0 * ours.arrived / ours.sent : 0.0, peer, b,
                theirs.sent ? 100.0 * theirs.arrived / theirs.sent : 0.0, b > 0 ? a / b : 0.0);
    // Flushing makes each line appear as its phase finishes, even when the output goes to a pipe
    // or file.
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument makes atof return 0, so that run sends no traffic.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // A network namespace of its own isolates the fixed ports and loopback traffic, and creating
    // one needs root. Its loopback starts down, which is why the next line brings it up.
    if (unshare(CLONE_NEWNET) != 0)
    {
        std::printf("bench_rist needs root: it runs in a network namespace of its own\n");
        return 1;
    }
    TestSupport::Run({"ip", "link", "set", "lo", "up"});
    // SIGPIPE is ignored so that a write to a pipe whose reader has gone returns an error instead
    // of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<unsigned char> stream = MakeStream();
    std::printf("RIST, main profile, 1316-byte payloads, %.1f s per phase, loopback\n", seconds);
    for (double mbps : RATES)
    {
        // Each rate runs our two modes and then the reference, all on fresh ports. Results are
        // printed after all three are in, so each line can show the ratio against the same
        // reference run.
        const Result_t outRuns = OutputOurs(stream, mbps, seconds, true);
        const Result_t outSingle = OutputOurs(stream, mbps, seconds, false);
        const Result_t outTheirs = Reference(stream, mbps, seconds, true);
        Print("output", mbps, "one by one", outSingle, outTheirs, "ristsender");
        Print("output", mbps, "runs", outRuns, outTheirs, "ristsender");
        const Result_t inRuns = InputOurs(stream, mbps, seconds, true);
        const Result_t inSingle = InputOurs(stream, mbps, seconds, false);
        const Result_t inTheirs = Reference(stream, mbps, seconds, false);
        Print("input", mbps, "one by one", inSingle, inTheirs, "ristreceiver");
        Print("input", mbps, "runs", inRuns, inTheirs, "ristreceiver");
    }
    return 0;
}
