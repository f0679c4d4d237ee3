#pragma once
// The end-to-end set-up: the test's own network namespace holds Redis and the gateway; a veth
// pair leads to a sender namespace (the gateway's input interface) and another to a receiver
// namespace (its output interface). Senders and the receiver are threads whose sockets live in
// those namespaces.
//
// Every transport-stream packet sent carries its PID, a running continuity counter and its
// index in its stream; the rest of its bytes follow from the index, so a receiver can check that
// each packet arrived byte for byte and in order.
//
// GatewayTest is the fixture the tests share: the server run on interface records, records
// written as an operator would write them, status and alarms read back from Redis.

#include "ServerTestSupport.h"

#include "RedisAccess.h"
#include "RedisClient.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "log-event.pb.h"
#include "mpegip-source-event.pb.h"
#include "route-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <unistd.h>
#include <vector>

namespace E2e
{
// A MAC address as the status records write it (upper case, colons).
inline std::string UpperMac(const std::string& mac)
{
    std::string upper;
    for (char c : mac)
    {
        upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// The packet of a PID with a given index in its stream.
inline void MakePacket(uint16_t pid, uint64_t index, unsigned char* packet)
{
    packet[0] = 0x47;
    packet[1] = static_cast<unsigned char>((pid >> 8) & 0x1F);
    packet[2] = static_cast<unsigned char>(pid & 0xFF);
    packet[3] = static_cast<unsigned char>(0x10 | (index & 0x0F));
    for (int i = 0; i < 8; ++i)
    {
        packet[4 + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
    }
    for (unsigned int i = 12; i < 188; ++i)
    {
        packet[i] = static_cast<unsigned char>(index * 7 + i + pid);
    }
}

inline uint16_t PacketPid(const unsigned char* packet)
{
    return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

inline uint64_t PacketIndex(const unsigned char* packet)
{
    uint64_t index = 0;
    for (int i = 0; i < 8; ++i)
    {
        index = (index << 8) | packet[4 + i];
    }
    return index;
}

// Sends one PID to an address as datagrams of 7 packets (UDP, or RTP with `rtp`), about
// 2 Mbit/s, from a socket of the sender namespace, on a thread of its own until stopped.
class Sender
{
public:
    Sender(const std::string& ns, const std::string& from, const std::string& to, uint16_t port, uint16_t pid,
           bool rtp = false)
        : m_Pid(pid)
        , m_Rtp(rtp)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local;
            memset(&local, 0, sizeof(local));
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
            const int ttl = 8;
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        });
        memset(&m_To, 0, sizeof(m_To));
        m_To.sin_family = AF_INET;
        m_To.sin_port = htons(port);
        inet_pton(AF_INET, to.c_str(), &m_To.sin_addr);
    }
    ~Sender()
    {
        Stop();
        close(m_Fd);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void Start()
    {
        Stop();
        m_Quit.store(false);
        m_Thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        m_Quit.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }
    // The next `packets` packets are left out of the stream, as a lossy link would lose them.
    void Skip(uint64_t packets)
    {
        m_Skip.fetch_add(packets);
    }
    void SendRaw(const std::string& bytes)
    {
        sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof(m_To));
    }

private:
    void Run()
    {
        auto next = std::chrono::steady_clock::now();
        while (!m_Quit.load())
        {
            // 2 datagrams of 7 packets every 10 ms: about 2.1 Mbit/s.
            for (int burst = 0; burst < 2; ++burst)
            {
                m_Index += m_Skip.exchange(0);
                unsigned char datagram[12 + 7 * 188];
                size_t offset = 0;
                if (m_Rtp)
                {
                    const unsigned char header[12] = {0x80, 33, static_cast<unsigned char>(m_Sequence >> 8),
                                                      static_cast<unsigned char>(m_Sequence), 0, 0, 0, 0,
                                                      0x0A, 0x0B, 0x0C, 0x0D};
                    memcpy(datagram, header, sizeof(header));
                    ++m_Sequence;
                    offset = 12;
                }
                for (int i = 0; i < 7; ++i)
                {
                    MakePacket(m_Pid, m_Index++, datagram + offset + 188 * i);
                }
                sendto(m_Fd, datagram, offset + 7 * 188, 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof(m_To));
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    uint16_t m_Pid;
    bool m_Rtp;
    int m_Fd = -1;
    sockaddr_in m_To;
    uint64_t m_Index = 0;
    uint16_t m_Sequence = 0;
    std::atomic<uint64_t> m_Skip{0};
    std::atomic<bool> m_Quit{true};
    std::thread m_Thread;
};

// Sends one RTP stream of one PID (as Sender does) on two paths at once, each from a socket of
// its own namespace to its own address; each path can be switched off or made to lose every
// datagram whose sequence number is `offset` modulo `every`.
class DualPathSender
{
public:
    struct Path_t
    {
        std::string ns;
        std::string to;
        uint16_t port;
    };

    DualPathSender(const Path_t& first, const Path_t& second, uint16_t pid)
        : m_Pid(pid)
    {
        const Path_t* paths[2] = {&first, &second};
        for (int i = 0; i < 2; ++i)
        {
            TestSupport::VethPair::RunIn(paths[i]->ns, [&] { m_Fd[i] = socket(AF_INET, SOCK_DGRAM, 0); });
            memset(&m_To[i], 0, sizeof(m_To[i]));
            m_To[i].sin_family = AF_INET;
            m_To[i].sin_port = htons(paths[i]->port);
            inet_pton(AF_INET, paths[i]->to.c_str(), &m_To[i].sin_addr);
        }
        m_Thread = std::thread([this] { Run(); });
    }
    ~DualPathSender()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd[0]);
        close(m_Fd[1]);
    }
    DualPathSender(const DualPathSender&) = delete;
    DualPathSender& operator=(const DualPathSender&) = delete;

    // Path 1 or 2: on or off, and its losses (every 0: none).
    void SetPath(int path, bool on, uint32_t every = 0, uint32_t offset = 0)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_On[path - 1] = on;
        m_Every[path - 1] = every;
        m_Offset[path - 1] = offset;
    }

private:
    void Run()
    {
        auto next = std::chrono::steady_clock::now();
        while (!m_Quit.load())
        {
            for (int burst = 0; burst < 2; ++burst)
            {
                unsigned char datagram[12 + 7 * 188];
                const uint32_t timestamp = uint32_t(m_Sequence) * 900;
                const unsigned char header[12] = {0x80, 33, static_cast<unsigned char>(m_Sequence >> 8),
                                                  static_cast<unsigned char>(m_Sequence),
                                                  static_cast<unsigned char>(timestamp >> 24),
                                                  static_cast<unsigned char>(timestamp >> 16),
                                                  static_cast<unsigned char>(timestamp >> 8),
                                                  static_cast<unsigned char>(timestamp), 0x0A, 0x0B, 0x0C, 0x0E};
                memcpy(datagram, header, sizeof(header));
                for (int i = 0; i < 7; ++i)
                {
                    MakePacket(m_Pid, m_Index++, datagram + 12 + 188 * i);
                }
                std::lock_guard<std::mutex> lock(m_Mutex);
                for (int path = 0; path < 2; ++path)
                {
                    const bool lost = m_Every[path] != 0 && m_Sequence % m_Every[path] == m_Offset[path];
                    if (m_On[path] && !lost)
                    {
                        sendto(m_Fd[path], datagram, sizeof(datagram), 0,
                               reinterpret_cast<const sockaddr*>(&m_To[path]), sizeof(m_To[path]));
                    }
                }
                ++m_Sequence;
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    uint16_t m_Pid;
    int m_Fd[2] = {-1, -1};
    sockaddr_in m_To[2];
    uint64_t m_Index = 0;
    uint16_t m_Sequence = 0;
    std::mutex m_Mutex;
    bool m_On[2] = {true, true};
    uint32_t m_Every[2] = {0, 0};
    uint32_t m_Offset[2] = {0, 0};
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// Cuts a path as a cable cut further on would: every datagram through `dev` of namespace `ns`
// is dropped from now on, both ways, the link itself staying up. One program sets the whole
// table at once: on a loaded machine each program started costs a tenth of a second or more, and
// a cut made of several (table, chains, rules one by one) took seconds to be in place. What nft
// said when it failed, or empty.
inline std::string CutPath(const std::string& ns, const std::string& dev)
{
    const std::string table = "table inet cut {\n"
                              "  chain out { type filter hook output priority 0 ; oifname \"" + dev + "\" drop ; }\n"
                              "  chain in { type filter hook input priority 0 ; iifname \"" + dev + "\" drop ; }\n"
                              "}\n";
    std::string said;
    if (TestSupport::RunWithInput({"ip", "netns", "exec", ns, "nft", "-f", "-"}, table, &said) != 0)
    {
        return "nft -f: " + (said.empty() ? std::string("failed") : said);
    }
    return std::string();
}

// A UDP socket in namespace `ns` (the test's own when empty: what reaches the gateway) bound to
// `port` with a large receive buffer, joined to `group` on `interfaceAddress` when a group is given.
inline int OpenReceiveSocket(const std::string& ns, uint16_t port, const std::string& group,
                             const std::string& interfaceAddress)
{
    int fd = -1;
    const auto open = [&] {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        TestSupport::SetReceiveBuffer(fd, 8 << 20);
        sockaddr_in local;
        memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (!group.empty())
        {
            ip_mreq request;
            inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
            inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        }
    };
    if (ns.empty())
    {
        open();
    }
    else
    {
        TestSupport::VethPair::RunIn(ns, open);
    }
    return fd;
}

// Collects what arrives on a port of the receiver namespace (joined to a group when given).
class Receiver
{
public:
    struct Stats_t
    {
        uint64_t datagrams = 0;
        uint64_t badSize = 0;           // datagrams of another size than expected (and not short)
        // Datagrams of fewer whole packets than expected: an output closes its partial datagram
        // when the next packet is due more than 100 ms after its first (a stall, which a loaded
        // machine makes now and then); their packets are checked like the others'.
        uint64_t shortFrames = 0;
        uint64_t corrupt = 0;           // packets whose bytes are not what was sent
        std::map<uint16_t, uint64_t> packets; // per PID
        uint64_t continuityErrors = 0;  // a PID's next packet is not the one after the last
        std::map<uint16_t, uint64_t> pidContinuityErrors;
        uint64_t counterErrors = 0;     // a PID's continuity counter does not follow its last
        std::string firstGaps;          // "pid: last -> next" of the first few, for the failure text
    };

    Receiver(const std::string& ns, uint16_t port, const std::string& group, const std::string& interfaceAddress,
             size_t expectedSize, size_t header)
        : m_ExpectedSize(expectedSize)
        , m_Header(header)
    {
        m_Fd = OpenReceiveSocket(ns, port, group, interfaceAddress);
        m_Thread = std::thread([this] { Run(); });
    }
    ~Receiver()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // What arrived since the last Take; continuity is followed from there on, or across the
    // Take with `keepContinuity`.
    Stats_t Take(bool keepContinuity = false)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Stats_t stats = m_Stats;
        m_Stats = Stats_t();
        if (!keepContinuity)
        {
            m_LastIndex.clear();
            m_LastCounter.clear();
        }
        return stats;
    }
    // The PID of the last packet received, 0 before any.
    uint16_t LastPid() const
    {
        return m_LastPid.load();
    }
    // Waits until the socket has been found empty after this call: what had arrived by then is
    // counted (a Take that follows sees it) however long a busy machine kept this thread away.
    void Drain()
    {
        const uint64_t empty = m_EmptyPolls.load();
        ServerTest::WaitFor([&] { return m_EmptyPolls.load() > empty + 1; });
    }

private:
    void Run()
    {
        std::vector<unsigned char> buffer(65536);
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) <= 0)
            {
                m_EmptyPolls.fetch_add(1);
                continue;
            }
            const ssize_t n = recv(m_Fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
            {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Stats.datagrams;
            if (static_cast<size_t>(n) != m_ExpectedSize)
            {
                const size_t size = static_cast<size_t>(n);
                if (size <= m_Header || size > m_ExpectedSize || (size - m_Header) % 188 != 0)
                {
                    ++m_Stats.badSize;
                    continue;
                }
                ++m_Stats.shortFrames;
            }
            for (size_t offset = m_Header; offset + 188 <= static_cast<size_t>(n); offset += 188)
            {
                const unsigned char* packet = buffer.data() + offset;
                const uint16_t pid = PacketPid(packet);
                const uint64_t index = PacketIndex(packet);
                unsigned char expected[188];
                MakePacket(pid, index, expected);
                if (memcmp(expected, packet, 188) != 0)
                {
                    ++m_Stats.corrupt;
                }
                auto last = m_LastIndex.find(pid);
                if (last != m_LastIndex.end() && index != last->second + 1)
                {
                    if (m_Stats.continuityErrors < 4)
                    {
                        m_Stats.firstGaps += std::to_string(pid) + ": " + std::to_string(last->second) + " -> " +
                                             std::to_string(index) + "; ";
                    }
                    ++m_Stats.continuityErrors;
                    ++m_Stats.pidContinuityErrors[pid];
                }
                m_LastIndex[pid] = index;
                const unsigned int counter = packet[3] & 0x0F;
                auto lastCounter = m_LastCounter.find(pid);
                if (lastCounter != m_LastCounter.end() && counter != ((lastCounter->second + 1) & 0x0F))
                {
                    ++m_Stats.counterErrors;
                }
                m_LastCounter[pid] = counter;
                ++m_Stats.packets[pid];
                m_LastPid.store(pid);
            }
        }
    }

    size_t m_ExpectedSize;
    size_t m_Header;
    int m_Fd = -1;
    std::mutex m_Mutex;
    Stats_t m_Stats;
    std::map<uint16_t, uint64_t> m_LastIndex;
    std::map<uint16_t, unsigned int> m_LastCounter;
    std::atomic<uint16_t> m_LastPid{0};
    std::atomic<uint64_t> m_EmptyPolls{0};
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// The wall clock (ns) that DatagramCapture's arrival stamps are on.
inline int64_t RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Every datagram a port of a namespace receives (joined to a group), kept in order with the
// time it arrived.
class DatagramCapture
{
public:
    struct Timed_t
    {
        int64_t m_ArrivalNs; // the wall clock, as the kernel stamped the datagram
        std::string m_Bytes;
    };

    DatagramCapture(const std::string& ns, const std::string& group, const std::string& interfaceAddress,
                    uint16_t port)
        : m_Fd(E2e::OpenReceiveSocket(ns, port, group, interfaceAddress))
    {
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        m_Thread = std::thread([this] { Run(); });
    }
    ~DatagramCapture()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    DatagramCapture(const DatagramCapture&) = delete;
    DatagramCapture& operator=(const DatagramCapture&) = delete;

    std::vector<std::string> Datagrams()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Datagrams;
    }
    // From the `from`th datagram on: a reader that polls takes only what came since its last look.
    std::vector<Timed_t> TimedDatagrams(size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Timed_t> timed;
        for (size_t i = from; i < m_Datagrams.size(); ++i)
        {
            timed.push_back({m_Arrivals[i], m_Datagrams[i]});
        }
        return timed;
    }
    // What arrived so far, one datagram after the other, written to a file.
    void Save(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::ofstream out(path, std::ios::binary);
        for (const std::string& datagram : m_Datagrams)
        {
            out.write(datagram.data(), static_cast<std::streamsize>(datagram.size()));
        }
    }

private:
    void Run()
    {
        std::vector<char> buffer(65536);
        while (!m_Quit.load())
        {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) <= 0)
            {
                continue;
            }
            iovec vector = {buffer.data(), buffer.size()};
            char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(m_Fd, &message, 0);
            if (n <= 0)
            {
                continue;
            }
            int64_t arrival = 0;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
            {
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec stamp;
                    memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
                    arrival = static_cast<int64_t>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
                }
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Datagrams.emplace_back(buffer.data(), static_cast<size_t>(n));
            m_Arrivals.push_back(arrival);
        }
    }

    int m_Fd = -1;
    std::mutex m_Mutex;
    std::vector<std::string> m_Datagrams;
    std::vector<int64_t> m_Arrivals;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// A folder of a test's own for the media it makes, and the ffmpeg run that makes it, started at
// once so that it works while the links and the gateway come up. The run ends and the folder
// goes with the object.
class MediaFolder
{
public:
    MediaFolder() = default;
    ~MediaFolder()
    {
        // The run ends before its folder goes.
        m_Maker.Stop(SIGKILL);
    }
    MediaFolder(const MediaFolder&) = delete;
    MediaFolder& operator=(const MediaFolder&) = delete;

    // Starts the run (its arguments name files through Path).
    bool Make(const std::vector<std::string>& args)
    {
        return !m_Folder.Path().empty() && m_Maker.Start(args);
    }
    std::string Path(const std::string& name) const
    {
        return m_Folder.Path() + "/" + name;
    }
    // Waits for the run: true when it made the media.
    bool Made()
    {
        const int status = m_Maker.Wait(60000);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    TestSupport::TempDir m_Folder{"qor-e2e-media"};
    TestSupport::Process m_Maker;
};

// What the end-to-end tests share: the gateway started on its interface records, records written
// as an operator would, and status read back from Redis. SetUp of a test makes its links, writes
// their interfaces, then calls StartGateway.
class GatewayTest : public ::testing::Test
{
protected:
    // Whether the pcap plug-in every interface sends through is in place (the tests depend on it).
    bool HavePcap()
    {
        return access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK) == 0;
    }

    // The first of the plug-in files the test's kinds load that is not in place; empty when all are.
    static std::string MissingPlugin(const std::vector<std::string>& files)
    {
        for (const std::string& file : files)
        {
            if (access((ServerTest::Env("QOR_PLUGIN_DIR") + "/" + file).c_str(), R_OK) != 0)
            {
                return file;
            }
        }
        return std::string();
    }

    void Flush()
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("e2e-test"));
    }

    // Runs the server (with `environment` added to its environment) and waits until it opened
    // the output of `out`.
    void StartGateway(const TestSupport::PeerLink& out, std::vector<std::string> environment = {})
    {
        environment.push_back("REDIS_HOST=127.0.0.1");
        // What a route carries is checked here, not how punctual this shared machine is: a frame
        // held off by the load is sent late rather than dropped as it would be after 200 ms.
        environment.push_back("QOR_OUTPUT_TIMEOUT_US=10000000");
        ASSERT_TRUE(m_Gateway.Start({QOR_E2E_SERVER}, environment));
        ASSERT_TRUE(m_Gateway.WaitForOut("The network interface corresponding to PCAP is " + out.Local()))
            << m_Gateway.Out();
    }

    // Stops the server, which must still be running and must end cleanly.
    void StopGateway()
    {
        if (m_Gateway.Pid() > 0)
        {
            const bool running = kill(m_Gateway.Pid(), 0) == 0;
            EXPECT_TRUE(running) << "the gateway ended during the test:\n" << m_Gateway.Err();
            EXPECT_EQ(0, m_Gateway.StopWith(SIGTERM, 20000)) << m_Gateway.StopFailure() << "\n" << m_Gateway.Err();
        }
    }

    // The interface of this side of `link`, with a default gateway when given.
    void WriteInterface(const std::string& id, const TestSupport::PeerLink& link, const std::string& gateway = "")
    {
        const std::string proto = "network-interface-status-event.proto";
        ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                         "id: '" + id + "' payload { addresses { address: '" + link.LocalAddress() +
                             "' prefixLength: 24 } gateway: '" + gateway + "' }");
        ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                         "id: '" + id + "' payload { name: '" + link.Local() + "' macAddress: '" + link.LocalMac() +
                             "' }");
        ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                         "id: '" + id + "' payload { status: STATUS_UP }");
    }

    void WriteMpegIpSource(const std::string& id, const std::string& networkInterface, const std::string& group,
                           uint16_t port)
    {
        ServerTest::XAdd("MpegIpSourceStream", "QorProto.MpegIpSourceEvent", "mpegip-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: '" +
                             networkInterface + "' ipStreamMode: IP_STREAM_MODE_MULTICAST destinationAddress: '" +
                             group + "' destinationPort: " + std::to_string(port) + " }");
    }

    // Seven TS packets a datagram (`tsPackets`), UDP; `extra` adds fields to the payload. The port
    // is wide enough to write one out of range.
    // An IPMX destination sending both essences on one interface.
    void WriteIpmxDestination(const std::string& id, const std::string& networkInterface, const std::string& videoGroup,
                              uint32_t videoPort, const std::string& audioGroup, uint32_t audioPort)
    {
        ServerTest::XAdd("IpmxDestinationStream", "QorProto.IpmxDestinationEvent", "ipmx-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true "
                             "videoNetworkInterfaceId: '" + networkInterface + "' videoIpAddress: '" + videoGroup +
                             "' videoPort: " + std::to_string(videoPort) + " audioNetworkInterfaceId: '" +
                             networkInterface + "' audioIpAddress: '" + audioGroup +
                             "' audioPort: " + std::to_string(audioPort) + " }");
    }

    void WriteMpegIpDestination(const std::string& id, const std::string& networkInterface,
                                const std::string& address, uint32_t port, const std::string& extra = "",
                                unsigned int tsPackets = 7)
    {
        ServerTest::XAdd("MpegIpDestinationStream", "QorProto.MpegIpDestinationEvent",
                         "mpegip-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true networkInterfaceId: '" +
                             networkInterface + "' destinationAddress: '" + address +
                             "' destinationPort: " + std::to_string(port) +
                             " sourceIpAddressMode: MODE_AUTO_MANUAL_AUTO sourceMacAddressMode: "
                             "MODE_AUTO_MANUAL_AUTO sourcePort: 7000 tsPacketsMode: MODE_AUTO_MANUAL_MANUAL "
                             "tsPackets: " +
                             std::to_string(tsPackets) + " " + extra + " }");
    }

    // A route from one source (kind and id) to one destination (an MPEG/IP one unless said).
    void WriteRoute(const std::string& id, const std::string& sourceKind, const std::string& source,
                    const std::string& destination, const std::string& destinationKind = "MpegIpDestination")
    {
        const std::string sourceId = "{ type: '" + sourceKind + "' id: '" + source + "' }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: '" + id + "' payload { label: 'Route " + id +
                             "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                             "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1500 "
                             "sourceIds " + sourceId + " primarySourceId " + sourceId +
                             " destinationIds { type: '" + destinationKind + "' id: '" + destination + "' } }");
    }

    // A route with a primary and, unless `backup` is empty, a backup MPEG/IP source, failing over
    // on TS sync loss after `switchoverMs` and restoring by `restoreOn` (the primary's restored
    // sync unless said); `extra` adds fields to the payload.
    void WriteFailoverRoute(const std::string& id, const std::string& primary, const std::string& backup,
                            const std::string& destination, unsigned int switchoverMs = 1500,
                            const std::string& extra = "",
                            const std::string& restoreOn = "RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE")
    {
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS restoreOn: " + restoreOn +
                           " switchover: " + std::to_string(switchoverMs) + " sourceIds { type: 'MpegIpSource' id: '" + primary +
                           "' } primarySourceId { type: 'MpegIpSource' id: '" + primary + "' } ";
        if (!backup.empty())
        {
            text += "sourceIds { type: 'MpegIpSource' id: '" + backup +
                    "' } backupSourceId { type: 'MpegIpSource' id: '" + backup + "' } ";
        }
        text += "destinationIds { type: 'MpegIpDestination' id: '" + destination + "' } " + extra + " }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    // The route's active source as its last status gives it: "<type>-<id>", empty before any.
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

    // The endpoint's last TS status reports sync and a bitrate.
    bool InSync(const std::string& stream, const std::string& id)
    {
        const std::vector<QorProto::TsStatus> statuses = Payloads<QorProto::TsStatusEvent>(stream, id);
        return !statuses.empty() && statuses.back().sync() && statuses.back().bitrate() > 0;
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

    // The payloads of one id's events on a stream, in order.
    template<class Event>
    using Payload_t = typename std::decay<decltype(std::declval<Event>().payload())>::type;

    template<class Event>
    std::vector<Payload_t<Event>> Payloads(const std::string& stream, const std::string& id)
    {
        std::vector<Payload_t<Event>> payloads;
        for (const Event& event : Read<Event>(stream))
        {
            if (event.id() == id)
            {
                payloads.push_back(event.payload());
            }
        }
        return payloads;
    }

    // Transitions of an alarm (2 raised, 1 cleared) at one location, in order; every location
    // when id is empty.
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

    // Waits until `receiver` has seen `packets` more of the PID (counted from its last Take
    // with `sinceLastTake`); what arrived meanwhile, continuity followed throughout.
    static Receiver::Stats_t Window(Receiver& receiver, uint16_t pid, uint64_t packets, bool sinceLastTake = false)
    {
        if (!sinceLastTake)
        {
            receiver.Take();
        }
        Receiver::Stats_t total;
        ServerTest::WaitFor([&] {
            const Receiver::Stats_t stats = receiver.Take(true);
            total.datagrams += stats.datagrams;
            total.badSize += stats.badSize;
            total.shortFrames += stats.shortFrames;
            total.corrupt += stats.corrupt;
            total.continuityErrors += stats.continuityErrors;
            total.counterErrors += stats.counterErrors;
            total.firstGaps += stats.firstGaps;
            for (const auto& entry : stats.pidContinuityErrors)
            {
                total.pidContinuityErrors[entry.first] += entry.second;
            }
            for (const auto& entry : stats.packets)
            {
                total.packets[entry.first] += entry.second;
            }
            return total.packets[pid] >= packets;
        }, 60000);
        return total;
    }

    std::unique_ptr<RedisAccess> m_pRedis;
    ServerTest::LoggedProcess m_Gateway;
};

// A route between two links: senders (a primary and a backup) on the input link's far side, the
// gateway between, and a receiver on the output link's far side. SetUpLinks makes the links,
// writes their interfaces "if-in" and "if-out" and starts the gateway; the test makes the
// senders and the receiver.
class LinkedRouteTest : public GatewayTest
{
protected:
    void SetUpLinks(const std::string& inSubnet, const std::string& outSubnet)
    {
        Flush();
        m_pIn.reset(new TestSupport::PeerLink(inSubnet, "i"));
        m_pOut.reset(new TestSupport::PeerLink(outSubnet, "o"));
        ASSERT_TRUE(m_pIn->Ok() && m_pOut->Ok());
        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-out", *m_pOut);
        // The server program opens the outputs of the interfaces its records name.
        StartGateway(*m_pOut);
    }

    // Writes an MPEG/IP record of a new id and returns how long the server took to apply it:
    // from the moment Redis appended it (its entry id is Redis's clock, in milliseconds) until
    // its line is seen. The record is encoded and written here, on the test's own connection,
    // and counted from the append, so what the test itself needs to bring it to Redis on two
    // busy cores is not laid on the server.
    long TimeToApply()
    {
        const std::string id = "marker-" + std::to_string(++m_Markers);
        QorProto::MpegIpSourceEvent event;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
            "id: '" + id + "' payload { label: '" + id + "' active: true routeActive: true groupActive: true "
            "networkInterfaceId: 'if-in' ipStreamMode: IP_STREAM_MODE_MULTICAST destinationAddress: '239.10.7.9' "
            "destinationPort: 5009 }",
            &event));
        const std::string entry = m_pRedis->GetConnection()->XAdd("MpegIpSourceStream", {{"", event.SerializeAsString()}});
        const long long appended = std::atoll(entry.c_str());
        EXPECT_GT(appended, 0) << "no entry id: " << entry;
        const std::string line = "Set MpegIpSource with ID(" + id + ") does not exist .";
        EXPECT_TRUE(ServerTest::WaitFor([&] { return m_Gateway.Out().find(line) != std::string::npos; }, 30000))
            << "the record was never applied";
        const long long seen = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        printf("%s: applied %lld ms after Redis took it\n", id.c_str(), seen - appended);
        return static_cast<long>(seen - appended);
    }

    void TearDown() override
    {
        m_pPrimary.reset();
        m_pBackup.reset();
        StopGateway();
        m_pReceiver.reset();
        m_pOut.reset();
        m_pIn.reset();
    }

    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<Sender> m_pPrimary;
    std::unique_ptr<Sender> m_pBackup;
    std::unique_ptr<Receiver> m_pReceiver;
    int m_Markers = 0;
};

// The packets up to the last point where every PID starts a new unit (a PES packet or a
// section), so a capture cut anywhere ends with whole frames; packets without payload and null
// packets do not count.
inline std::vector<std::string> WholeUnits(const std::vector<std::string>& packets)
{
    auto pidOf = [](const std::string& packet) {
        return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | static_cast<unsigned char>(packet[2]));
    };
    auto counts = [&](const std::string& packet) {
        return pidOf(packet) != 0x1FFF && (packet[3] & 0x10) != 0;
    };
    auto starts = [](const std::string& packet) { return (packet[1] & 0x40) != 0; };
    // Per PID: does its first counted packet after the position start a unit (or is there none)?
    std::map<uint16_t, bool> nextStarts;
    size_t notStarting = 0;
    for (size_t i = packets.size(); i-- > 0;)
    {
        if (!counts(packets[i]))
        {
            continue;
        }
        bool& next = nextStarts.emplace(pidOf(packets[i]), true).first->second;
        notStarting -= next ? 0 : 1;
        if (starts(packets[i]) && notStarting == 0)
        {
            return std::vector<std::string>(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(i));
        }
        next = starts(packets[i]);
        notStarting += next ? 0 : 1;
    }
    return {};
}

} // namespace E2e
