#pragma once
// Helpers of the RIST plug-in's tests: waiting, collecting packets, feeding and reading UDP,
// making a transport-stream fixture with ffmpeg, and the process's memory.

#include "QorTsPacket.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <sys/select.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace RistTest
{
typedef std::vector<unsigned char> Bytes;

// Polls until the condition holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A free UDP port that is even (the simple profile puts RTCP on the port above).
inline unsigned short EvenPort()
{
    return static_cast<unsigned short>(TestSupport::FreePort(SOCK_DGRAM) & ~1u);
}

// Transport-stream packets as a subscriber receives them.
class PacketSink
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
    }
    // The same as a run subscriber: the packets, and how many came in each call.
    void OnRun(const Qor::TsPacketSpan& packets)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const Qor::TsPacket& packet : packets)
        {
            m_Packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
        }
        m_RunSizes.push_back(packets.size());
    }
    std::vector<size_t> RunSizes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_RunSizes;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets.size();
    }
    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets;
    }

private:
    std::mutex m_Mutex;
    std::vector<Bytes> m_Packets;
    std::vector<size_t> m_RunSizes;
};

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::vector<Bytes> SplitPackets(const Bytes& stream)
{
    std::vector<Bytes> packets;
    for (size_t offset = 0; offset + 188 <= stream.size(); offset += 188)
    {
        packets.emplace_back(stream.begin() + static_cast<long>(offset), stream.begin() + static_cast<long>(offset + 188));
    }
    return packets;
}

// A temporary directory removed with its files.
class TempDir
{
public:
    TempDir()
    {
        char path[] = "/tmp/qor-rist-XXXXXX";
        if (mkdtemp(path) != nullptr)
        {
            m_Path = path;
        }
    }
    ~TempDir()
    {
        if (!m_Path.empty())
        {
            TestSupport::Run({"rm", "-rf", m_Path});
        }
    }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// `seconds` of a test pattern with a tone, made by ffmpeg as MPEG-TS at a few Mbit/s.
inline bool MakeFfmpegTs(const std::string& path, int seconds)
{
    const std::string duration = std::to_string(seconds);
    return TestSupport::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                             "-t", duration, "-c:v", "mpeg2video", "-b:v", "4M", "-c:a", "mp2", "-fflags", "+bitexact",
                             "-flags", "+bitexact", "-f", "mpegts", path}) == 0;
}

inline int UdpSocket(unsigned short bindPort)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (bindPort != 0)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(bindPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    return fd;
}

// Sends the stream as datagrams of seven packets to 127.0.0.1:port, `rate` datagrams per second.
inline void SendUdp(const Bytes& stream, unsigned short port, int rate)
{
    const int fd = UdpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (size_t offset = 0; offset < stream.size(); offset += 1316, ++sent)
    {
        const size_t size = std::min<size_t>(1316, stream.size() - offset);
        sendto(fd, stream.data() + offset, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>((sent + 1) * 1000000 / rate)));
    }
    close(fd);
}

// As SendUdp, but never more than `window` datagrams of seven packets ahead of the packets
// `delivered` reports at the far end. The first hop is a peer's UDP input with the system's
// default receive buffer (about a hundred such datagrams): a peer that is kept from running for
// a moment on a loaded machine, or a burst that makes up for a late sender, would overflow it
// and lose packets before they ever reach RIST. A far end that delivers nothing holds each step
// for at most `stallMs`.
inline void SendUdpWindowed(const Bytes& stream, unsigned short port, int rate, const std::function<size_t()>& delivered,
                            size_t window = 60, int stallMs = 2000)
{
    const int fd = UdpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t sent = 0;
    for (size_t offset = 0; offset < stream.size(); offset += 1316, ++sent)
    {
        const auto stall = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        while (sent >= window && delivered() / 7 + window <= sent && std::chrono::steady_clock::now() < stall)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const size_t size = std::min<size_t>(1316, stream.size() - offset);
        sendto(fd, stream.data() + offset, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / rate));
    }
    close(fd);
}

// Collects every datagram that arrives on 127.0.0.1:port.
class UdpCollector
{
public:
    explicit UdpCollector(unsigned short port)
        : m_Fd(UdpSocket(port))
        , m_Stop(false)
        , m_Thread([this] { Run(); })
    {
    }
    ~UdpCollector()
    {
        m_Stop = true;
        shutdown(m_Fd, SHUT_RDWR);
        m_Thread.join();
        close(m_Fd);
    }
    Bytes Data()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Data;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Data.size();
    }
    std::vector<size_t> Sizes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sizes;
    }

private:
    void Run()
    {
        timeval timeout{0, 100000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        unsigned char buffer[2048];
        while (!m_Stop)
        {
            const ssize_t size = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (size > 0)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Data.insert(m_Data.end(), buffer, buffer + size);
                m_Sizes.push_back(static_cast<size_t>(size));
            }
        }
    }

    int m_Fd;
    std::atomic<bool> m_Stop;
    std::mutex m_Mutex;
    Bytes m_Data;
    std::vector<size_t> m_Sizes;
    std::thread m_Thread;
};

// A UDP relay between one sender and 127.0.0.1:target that drops every `dropEvery`-th datagram
// on the way to the target (the kernel here has no netem). Replies go back to the sender.
class LossyRelay
{
public:
    LossyRelay(unsigned short listenPort, unsigned short target, unsigned int dropEvery)
        : m_Front(UdpSocket(listenPort))
        , m_Back(UdpSocket(0))
        , m_Target(target)
        , m_DropEvery(dropEvery)
        , m_Stop(false)
        , m_Forwarded(0)
        , m_Dropped(0)
        , m_Thread([this] { Run(); })
    {
    }
    ~LossyRelay()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Front);
        close(m_Back);
    }
    uint64_t Dropped() const { return m_Dropped.load(); }
    uint64_t Forwarded() const { return m_Forwarded.load(); }

private:
    void Run()
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(m_Target);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in client{};
        bool haveClient = false;
        unsigned char buffer[2048];
        uint64_t count = 0;
        while (!m_Stop)
        {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(m_Front, &set);
            FD_SET(m_Back, &set);
            timeval timeout{0, 50000};
            if (select(std::max(m_Front, m_Back) + 1, &set, nullptr, nullptr, &timeout) <= 0)
            {
                continue;
            }
            if (FD_ISSET(m_Front, &set))
            {
                socklen_t length = sizeof(client);
                const ssize_t size = recvfrom(m_Front, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client), &length);
                haveClient = true;
                if (size > 0 && ++count % m_DropEvery == 0)
                {
                    ++m_Dropped;
                }
                else if (size > 0)
                {
                    ++m_Forwarded;
                    sendto(m_Back, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
                }
            }
            if (FD_ISSET(m_Back, &set))
            {
                const ssize_t size = recv(m_Back, buffer, sizeof(buffer), 0);
                if (size > 0 && haveClient)
                {
                    sendto(m_Front, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
                }
            }
        }
    }

    int m_Front;
    int m_Back;
    unsigned short m_Target;
    unsigned int m_DropEvery;
    std::atomic<bool> m_Stop;
    std::atomic<uint64_t> m_Forwarded;
    std::atomic<uint64_t> m_Dropped;
    std::thread m_Thread;
};

// nftables rules in the test's own network namespace (every test has one, so the table is its
// own): counters of the datagrams sent to ports, on the way out, and random loss on ports, on
// the way in (a loopback datagram passes each once), so that a counter sees what was sent and a
// sender sees no error for what is lost. Removed on destruction.
class NftRules
{
public:
    NftRules()
    {
        m_Ok = Nft({"add", "table", "inet", TABLE}) &&
               Nft({"add", "chain", "inet", TABLE, "count", "{ type filter hook output priority -10 ; }"}) &&
               Nft({"add", "chain", "inet", TABLE, "loss", "{ type filter hook input priority 0 ; }"});
    }
    ~NftRules()
    {
        Nft({"delete", "table", "inet", TABLE});
    }
    NftRules(const NftRules&) = delete;
    NftRules& operator=(const NftRules&) = delete;

    bool Ok() const { return m_Ok; }

    // A counter `name` of the datagrams to ports first..last.
    bool Count(const std::string& name, unsigned short first, unsigned short last)
    {
        return Nft({"add", "counter", "inet", TABLE, name}) &&
               Nft({"add", "rule", "inet", TABLE, "count", "udp", "dport", Range(first, last), "counter", "name",
                    name});
    }
    uint64_t Packets(const std::string& name)
    {
        std::string text;
        TestSupport::Run({"nft", "list", "counter", "inet", TABLE, name}, &text);
        const size_t at = text.find("packets ");
        return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 8, nullptr, 10);
    }
    // Drops `percent` % of the datagrams to and from ports first..last, at random; counted in
    // the counter "dropped".
    bool Lose(unsigned short first, unsigned short last, int percent)
    {
        if (!m_Dropped)
        {
            m_Dropped = Nft({"add", "counter", "inet", TABLE, "dropped"});
        }
        for (const char* way : {"dport", "sport"})
        {
            if (!Nft({"add", "rule", "inet", TABLE, "loss", "udp", way, Range(first, last), "numgen", "random", "mod",
                      "100", "<", std::to_string(percent), "counter", "name", "dropped", "drop"}))
            {
                return false;
            }
        }
        return m_Dropped;
    }

private:
    static constexpr const char* TABLE = "qor_rist_test";

    static bool Nft(std::vector<std::string> args)
    {
        args.insert(args.begin(), "nft");
        return TestSupport::Run(args) == 0;
    }
    static std::string Range(unsigned short first, unsigned short last)
    {
        return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
    }

    bool m_Ok = false;
    bool m_Dropped = false;
};

// Sockets this process holds open (bound or not: a sender's socket is bound only by its first
// datagram).
inline size_t OpenSockets()
{
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
    {
        return 0;
    }
    while (const dirent* entry = readdir(fds))
    {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
        {
            ++count;
        }
    }
    closedir(fds);
    return count;
}

// Resident memory of this process in KiB.
inline long RssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}
} // namespace RistTest
