// CPU cost of carrying a transport stream over SRT on loopback: the plug-in's output and input
// (one process: the feeding thread, the send and receive engines, libsrt's threads) against two
// srt-live-transmit processes doing the same hop (UDP into one, SRT between them, UDP out of the
// other), at 100 and 500 Mbit/s. Prints CPU seconds per Gbit carried for both and their ratio.
// The plug-in runs twice: handed packets and handing them on one by one, and a message's
// packets at a time (runs, as the server's routes now carry them); also as packets per second
// per core (packets carried per CPU second of the whole process).
//
// Run from the plain build tree: build/bin/bench_srt [seconds per run, default 4]

#include "HaivisionSrtModule.h"
#include "HaivisionSrtTsInput.h"
#include "HaivisionSrtTsOutput.h"

#include "QorTsPacket.h"

#include "ZuTime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is passed this process's environment, so both srt-live-transmit processes inherit
// it.
extern char** environ;

namespace
{
// Spawn uses posix_spawn, which does not search PATH, so argv[0] must be a full path.
const char* const LIVE_TRANSMIT = "/usr/bin/srt-live-transmit";
// One SRT message is seven 188-byte transport packets, 7 × 188 = 1316; Pace counts in messages of
// this size.
const uint32_t MESSAGE = 1316;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, all threads included, so the plug-in's engines and
// libsrt's threads are counted along with the feeding thread.
double SelfCpu()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Returns 0 if the stat file cannot be read, because the empty text has no ')'; times in the file
// are in clock ticks and are converted to seconds with _SC_CLK_TCK.
double ProcessCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
    // found from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The first field after ") " is field 3 of the stat line, so i starts at 3; fields 14 and 15
    // are user and system time.
    for (int i = 3; fields >> field; ++i)
    {
        if (i == 14)
        {
            utime = std::stoull(field);
        }
        else if (i == 15)
        {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint16_t FreePort()
{
    // Binding to port 0 lets the kernel choose a free loopback UDP port, which is read back and
    // then released before it is returned.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The pid > 0 check matters: a failed Spawn returns -1, and kill(-1, SIGKILL) would signal every
// process the user may signal; waitpid reaps the child.
void Kill(pid_t pid)
{
    if (pid > 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Calls `send(messages)` once a millisecond with the number of 1316-byte messages due for the
// rate, for `seconds`.
template<typename Send>
void Pace(double bitsPerSecond, double seconds, Send send)
{
    // At 100 Mbit/s this is 1e8 / 8 / 1316 ≈ 9498.5 messages per second, about 9.5 per
    // millisecond.
    const double perSecond = bitsPerSecond / 8.0 / MESSAGE;
    const double start = Now();
    uint64_t sent = 0;
    for (double now = start; now < start + seconds; now = Now())
    {
        // `due` counts from the start, so rounding and late wake-ups do not drift; after a long
        // sleep the backlog goes out in one burst.
        const uint64_t due = static_cast<uint64_t>((now - start) * perSecond);
        send(static_cast<int>(due - sent));
        sent = due;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
}

struct Result
{
    double cpu;
    double gbit;
    double PerGbit() const
    {
        // Gives 0 instead of dividing by zero when nothing was carried.
        return gbit > 0 ? cpu / gbit : 0;
    }
};

std::vector<Qor::TsPacket> Packets()
{
    std::vector<Qor::TsPacket> packets;
    // 7 × 64 = 448 packets, a multiple of 7, so each message's seven packets are contiguous and
    // `next` wraps back to exactly 0.
    for (uint32_t i = 0; i < 7 * 64; ++i)
    {
        Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
        std::memset(data.GetData(), static_cast<int>(i), Qor::TsPacket::SIZE);
        // Transport packet header: sync byte 0x47, PID 0x100, payload only, continuity counter i
        // mod 16; 448 is a multiple of 16, so the counter stays continuous when the buffer wraps.
        data[0] = 0x47;
        data[1] = 0x01;
        data[2] = 0x00;
        data[3] = static_cast<unsigned char>(0x10 | (i & 0x0F));
        packets.emplace_back(data);
    }
    return packets;
}

struct Counter
{
    // Called on a receiving thread while the main thread reads the count; relaxed ordering is
    // enough since only the total is used.
    void OnPacket(const Qor::TsPacket&)
    {
        m_Packets.fetch_add(1, std::memory_order_relaxed);
    }
    void OnPackets(const Qor::TsPacketSpan& packets)
    {
        m_Packets.fetch_add(packets.size(), std::memory_order_relaxed);
    }
    std::atomic<uint64_t> m_Packets{0};
};

Result RunPlugin(double rate, double seconds, bool runs)
{
    const uint16_t port = FreePort();
    Counter counter;
    HaivisionSrtTsInput input;
    HaivisionSrtTsOutput output;
    if (runs)
    {
        input.SubscribeRuns(Zu::MakeFunctor<&Counter::OnPackets>(&counter));
    }
    else
    {
        input.Subscribe(Zu::MakeFunctor<&Counter::OnPacket>(&counter));
    }
    Qor::SrtInputConfig_t in;
    in.callMode = Qor::SRT_CALL_MODE_LISTENER;
    in.links[1].localIp = Zu::CIpAddress("127.0.0.1");
    in.links[1].localPort = port;
    Qor::SrtOutputConfig_t out;
    out.links[1].remoteIp = Zu::CIpAddress("127.0.0.1");
    out.links[1].remotePort = port;
    // The input's Configure runs on a second thread while the output configures on this one; both
    // are finished before Start.
    std::thread configure([&] { input.Configure(in); });
    output.Configure(out);
    configure.join();
    input.Start();
    // No timeout: if either side never reports connected, the run waits here for good.
    while (output.GetConnectionState() != Qor::SRT_CONNECTION_STATE_CONNECTED ||
           input.GetConnectionState() != Qor::SRT_CONNECTION_STATE_CONNECTED)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<Qor::TsPacket> packets = Packets();
    size_t next = 0;
    auto send = [&](int messages) {
        for (int i = 0; i < messages; ++i)
        {
            if (runs)
            {
                output.SendPackets(Qor::TsPacketSpan(packets.data() + next, 7));
            }
            else
            {
                for (size_t j = next; j < next + 7; ++j)
                {
                    output.SendPacket(packets[j]);
                }
            }
            // Advances by one message, wrapping at 448: 441 + 7 = 448 → 0.
            next = (next + 7) % packets.size();
        }
    };
    // Half a second of traffic before the measured run; neither its CPU nor its packets are
    // counted.
    Pace(rate, 0.5, send);
    const uint64_t before = counter.m_Packets.load();
    const double cpu = SelfCpu();
    Pace(rate, seconds, send);
    const double used = SelfCpu() - cpu;
    const uint64_t carried = counter.m_Packets.load() - before;
    // Both subscriptions are removed whichever one `runs` made.
    input.Unsubscribe(Zu::MakeFunctor<&Counter::OnPacket>(&counter));
    input.UnsubscribeRuns(Zu::MakeFunctor<&Counter::OnPackets>(&counter));
    // Counts payload as 188 bytes per packet received, the same bytes per message as the 1316-byte
    // datagrams that srt-live-transmit delivers.
    return Result{used, carried * 188.0 * 8.0 / 1e9};
}

Result RunLiveTransmit(double rate, double seconds)
{
    const uint16_t srtPort = FreePort();
    const uint16_t inPort = FreePort();
    const uint16_t outPort = FreePort();
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 * 1024 * 1024;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(outPort);
    bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    timeval tv{0, 100000};
    // A 100 ms receive timeout lets the reader see `stop` even when no data arrives.
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        unsigned char buffer[2048];
        while (!stop)
        {
            const ssize_t n = recv(sink, buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        }
    });
    // The receiver listens for SRT and writes UDP to the sink; the sender reads UDP from inPort
    // and calls it.
    const pid_t receiver = Spawn({LIVE_TRANSMIT, "-q", "-loglevel:fatal",
                                  "srt://:" + std::to_string(srtPort) + "?mode=listener",
                                  "udp://127.0.0.1:" + std::to_string(outPort)});
    const pid_t sender = Spawn({LIVE_TRANSMIT, "-q", "-loglevel:fatal",
                                "udp://127.0.0.1:" + std::to_string(inPort) + "?rcvbuf=16777216",
                                "srt://127.0.0.1:" + std::to_string(srtPort)});
    const int source = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in = to;
    in.sin_port = htons(inPort);
    unsigned char message[MESSAGE];
    std::memset(message, 0xFF, sizeof(message));
    for (uint32_t offset = 0; offset < MESSAGE; offset += 188)
    {
        message[offset] = 0x47;
    }
    auto send = [&](int messages) {
        for (int i = 0; i < messages; ++i)
        {
            sendto(source, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        }
    };
    // Until data comes through: both are up and connected.
    const double deadline = Now() + 10;
    while (bytes.load() == 0 && Now() < deadline)
    {
        // Sends in 0.1 s slices until the first bytes reach the sink, giving up after 10 s.
        Pace(rate, 0.1, send);
    }
    Pace(rate, 0.5, send);
    const uint64_t before = bytes.load();
    // Only the two children's CPU is counted, not this process's sending and reading threads.
    const double cpu = ProcessCpu(sender) + ProcessCpu(receiver);
    Pace(rate, seconds, send);
    const double used = ProcessCpu(sender) + ProcessCpu(receiver) - cpu;
    const uint64_t carried = bytes.load() - before;
    stop = true;
    reader.join();
    Kill(sender);
    Kill(receiver);
    close(source);
    close(sink);
    return Result{used, carried * 8.0 / 1e9};
}
} // namespace

int main(int argc, char** argv)
{
    // Ignored so that a write to a closed socket or pipe fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // atof gives 0 for text that is not a number, which makes each measured run last no time.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    HaivisionSrtModule module;
    std::printf("%-10s %-24s %10s %10s %14s %18s\n", "rate", "path", "Gbit", "CPU s", "CPU s per Gbit",
                "M packets/s/core");
    auto print = [](const char* rate, const char* path, const Result& result) {
        // Packets from Gbit, e.g. 0.4 Gbit → 4e8 / 8 / 188 ≈ 2.13 million packets, then divided by
        // CPU seconds.
        const double packets = result.gbit * 1e9 / 8.0 / Qor::TsPacket::SIZE;
        std::printf("%-10s %-24s %10.3f %10.3f %14.3f %18.3f\n", rate, path, result.gbit, result.cpu,
                    result.PerGbit(), result.cpu > 0 ? packets / result.cpu / 1e6 : 0.0);
    };
    for (double mbps : {100.0, 500.0})
    {
        const Result runs = RunPlugin(mbps * 1e6, seconds, true);
        const Result single = RunPlugin(mbps * 1e6, seconds, false);
        const Result theirs = RunLiveTransmit(mbps * 1e6, seconds);
        const std::string rate = std::to_string(static_cast<int>(mbps)) + "M";
        print(rate.c_str(), "plug-in, one by one", single);
        print("", "plug-in, runs", runs);
        print("", "srt-live-transmit x2", theirs);
        // A ratio above 1 means the plug-in spends more CPU per Gbit than the two
        // srt-live-transmit processes together; 0 when those carried nothing.
        std::printf("%-10s ratio (plug-in / srt-live-transmit): one by one %.2f, runs %.2f\n", "",
                    theirs.PerGbit() > 0 ? single.PerGbit() / theirs.PerGbit() : 0.0,
                    theirs.PerGbit() > 0 ? runs.PerGbit() / theirs.PerGbit() : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
