// MPEG/IP routes through three relays on the same traffic, side by side: qor-server (MPEG/IP
// source -> route -> MPEG/IP destination, UDP, 7 packets per datagram), srt-live-transmit
// udp:// -> udp://, and a plain recvmmsg/sendmmsg relay of our own (this program run with
// --relay). Sender namespace -> this namespace (the relay) -> receiver namespace, over veth pairs.
//
// Printed per relay: CPU seconds per Gbit at 50, 200 and 1000 Mbit/s, datagrams lost, continuity
// errors and latency p50/p99 at the receiver, inter-departure jitter p99 (the change, between
// consecutive datagrams, of the time from the kernel's arrival stamp on the relay's input
// interface to the receiver's kernel stamp: both taken in the kernel, neither after a thread's
// wake-up), the server's CPU per thread, idle
// CPU, and the ratios to srt-live-transmit. Then 1000 Mbit/s with every core loaded by a CPU hog,
// and 16 routes of 50 Mbit/s at once.
// The jitter floor comes from a paced reference on the same path (this program with --reference):
// it sends each datagram at its kernel arrival stamp plus 2 ms, busy-waiting to that time, so its
// jitter is what the path and the machine add to perfect pacing. It spins a core as an ordinary
// thread (--reference-fifo: at real-time priority, where the kernel's real-time throttling holds
// it off for tens of milliseconds at a time), so only its jitter and loss are printed.
//
// Needs root (a network namespace of its own with its own redis-server). Run it when the machine
// is quiet, with nothing else measuring:
//   bench_mpegip_route [--server PATH] [--repeat N] [--step-ms MS] [--skip-1] [--skip-load] [--skip-16] [--cases ...]
//                      [--no-fq] [--only qor|srt|relay|reference] [--reference-fifo] [--server-log FILE]
//                      [--rates MBPS,...]
// --server runs another qor-server build (its plug-ins are found beside it, in ../lib/plugins).
// The relays' output interface gets the fq queueing discipline where the kernel has it (as an
// operator would give a paced output), so qor-server's frames leave at their times; --no-fq
// leaves the veth's default.
//
// --cases mpegip,srt-in,srt-out,rist-in (or all) chooses the routes measured; mpegip is the
// above, the others set qor-server beside the peer program that does the same job, on the same
// traffic, with the same latency setting, one route each at the one-route rates:
//   srt-in:  SRT listener source -> MPEG/IP destination, against
//            srt-live-transmit srt://:p?mode=listener udp://..
//   srt-out: MPEG/IP source -> SRT listener destination, against
//            srt-live-transmit udp://.. srt://:p?mode=listener
//   rist-in: RIST source (simple profile) -> MPEG/IP destination, against ristreceiver
// The SRT and RIST ends that are not measured run in the sender's and the receiver's namespaces
// for both relays alike: srt-live-transmit (a caller) turns the sender's datagrams into SRT or
// the SRT out into datagrams, ristsender turns them into RIST. Each relay keeps its peers for
// all its steps, and a step starts only once traffic flows end to end, so no reconnection counts
// as loss. Printed: CPU seconds per Gbit, the ratio qor-server / peer, datagrams lost and
// continuity errors.
//   bench_mpegip_route --cases srt-in,srt-out,rist-in --rates 20,50,200 --repeat 3 --step-ms 8000
// --srt-live-transmit PATH runs another srt-live-transmit (as relay and as the SRT peers).
// --paced-peer adds, to srt-out, srt-live-transmit sending as the server's SRT destination must
// (maxbw=0, paced to the measured input rate plus 25%; by default it sends unpaced): the cost
// of the same job, where the plain peer's figure also leaves the pacing out.
// --relay-cpus LIST (taskset's form, e.g. 2,3) runs the relay under test, and it alone, on those
// CPUs: the same cores for every relay, while the traffic and the peers at the ends run
// anywhere (on a busy machine they would otherwise crowd the relay's cores out).

#include "BenchSupport.h"
#include "E2eSupport.h"

#include "RedisAccess.h"
#include "RedisClient.h"

#include "mpegip-destination-event.pb.h"
#include "mpegip-source-event.pb.h"
#include "network-interface-status-event.pb.h"
#include "rist-source-event.pb.h"
#include "route-event.pb.h"
#include "srt-destination-event.pb.h"
#include "srt-source-event.pb.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>

namespace
{
const unsigned int DATAGRAM = 7 * 188;
const uint16_t PID = 0x100;
const std::vector<double> DEFAULT_RATES = {50, 200, 1000};
// The transport cases: the sender's datagrams reach the SRT or RIST peer that feeds the relay on
// this port of its namespace's loopback; the relay's SRT or RIST port; one latency for all.
const uint16_t FEED_PORT = 5100;
const uint16_t SRT_PORT = 9000;
const uint16_t RIST_PORT = 9200; // even: the simple profile's RTCP is the port above
const unsigned int SRT_LATENCY_MS = 120;
const unsigned int RIST_BUFFER_MS = 500;

// The route measured.
enum Case_e
{
    CASE_MPEGIP,
    CASE_SRT_IN,
    CASE_SRT_OUT,
    CASE_RIST_IN,
};

struct CaseInfo_t
{
    Case_e id;
    const char* key;
    const char* title;
};

const std::vector<CaseInfo_t> CASES = {
    {CASE_MPEGIP, "mpegip", "MPEG/IP in -> MPEG/IP out"},
    {CASE_SRT_IN, "srt-in", "SRT in (listener) -> UDP out"},
    {CASE_SRT_OUT, "srt-out", "UDP in -> SRT out (listener)"},
    {CASE_RIST_IN, "rist-in", "RIST in (simple profile) -> UDP out"},
};

// How long after the sender stops the last datagram has left the relay: its latency and more.
int SettleMs(Case_e routeCase)
{
    return 300 + (routeCase == CASE_RIST_IN ? static_cast<int>(RIST_BUFFER_MS)
                  : routeCase == CASE_MPEGIP ? 0
                                             : static_cast<int>(SRT_LATENCY_MS));
}

uint64_t RealNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The kernel's receive stamp of a datagram read with SO_TIMESTAMPNS (CLOCK_REALTIME ns), or 0.
int64_t KernelStamp(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
    {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        {
            timespec at;
            memcpy(&at, CMSG_DATA(c), sizeof(at));
            return static_cast<int64_t>(at.tv_sec) * 1000000000LL + at.tv_nsec;
        }
    }
    return 0;
}

// Batches of up to 64 datagrams with their kernel receive stamps, read without waiting.
class StampedBatch
{
public:
    static constexpr unsigned int SIZE = 64;

    StampedBatch()
        : m_Buffer(SIZE * 2048)
    {
    }
    // The datagrams read (0 when none).
    int Receive(int fd)
    {
        for (unsigned int i = 0; i < SIZE; ++i)
        {
            m_Vectors[i] = {m_Buffer.data() + i * 2048, 2048};
            m_Messages[i] = {};
            m_Messages[i].msg_hdr.msg_iov = &m_Vectors[i];
            m_Messages[i].msg_hdr.msg_iovlen = 1;
            m_Messages[i].msg_hdr.msg_control = m_Control[i].data;
            m_Messages[i].msg_hdr.msg_controllen = sizeof(m_Control[i].data);
        }
        return std::max(0, recvmmsg(fd, m_Messages, SIZE, MSG_DONTWAIT, nullptr));
    }
    const unsigned char* Data(int i) const
    {
        return m_Buffer.data() + i * 2048;
    }
    unsigned int Length(int i) const
    {
        return m_Messages[i].msg_len;
    }
    int64_t Stamp(int i)
    {
        return KernelStamp(m_Messages[i].msg_hdr);
    }

private:
    struct Control
    {
        alignas(cmsghdr) unsigned char data[CMSG_SPACE(sizeof(timespec))];
    };
    std::vector<unsigned char> m_Buffer;
    Control m_Control[SIZE];
    mmsghdr m_Messages[SIZE];
    iovec m_Vectors[SIZE];
};

// The sender and the receiver run before any ordinary thread, so a loaded machine (or the CPU
// hog) delays the relays under test and not the traffic that measures them.
// The programs under test are started with ordinary scheduling: the thread goes back to it when
// the guard ends.
struct RunFirst
{
    RunFirst()
    {
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    ~RunFirst()
    {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
};

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string InGroup(unsigned int i)
{
    return "239.10.1." + std::to_string(i + 1);
}
std::string OutGroup(unsigned int i)
{
    return "239.20.1." + std::to_string(i + 1);
}
uint16_t InPort(unsigned int i)
{
    return static_cast<uint16_t>(5000 + i);
}
uint16_t OutPort(unsigned int i)
{
    return static_cast<uint16_t>(6000 + i);
}

// ---- the plain relay and the pacing reference -----------------------------------------------
// The sockets of one route: datagrams from group:port joined on the input address, out to a group
// through the output address.
bool OpenRelaySockets(const char* inAddress, const char* inGroup, int inPort, const char* outAddress,
                      const char* outGroup, int outPort, int& in, int& out)
{
    in = socket(AF_INET, SOCK_DGRAM, 0);
    out = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 6 << 20; // as the server's MPEG/IP source
    setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(inPort));
    inet_pton(AF_INET, inGroup, &local.sin_addr);
    ip_mreq join{};
    inet_pton(AF_INET, inGroup, &join.imr_multiaddr);
    inet_pton(AF_INET, inAddress, &join.imr_interface);
    in_addr outIf{};
    inet_pton(AF_INET, outAddress, &outIf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(outPort));
    inet_pton(AF_INET, outGroup, &to.sin_addr);
    const int ttl = 8;
    if (bind(in, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0 ||
        setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &outIf, sizeof(outIf)) != 0 ||
        setsockopt(out, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        connect(out, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
    {
        perror("relay");
        return false;
    }
    return true;
}

// One route in batches of up to 64, blocking only while the socket is empty.
int RunRelay(int in, int out)
{
    static unsigned char buffers[64][2048];
    mmsghdr messages[64];
    iovec vectors[64];
    for (;;)
    {
        for (int i = 0; i < 64; ++i)
        {
            vectors[i] = {buffers[i], sizeof(buffers[i])};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(in, messages, 64, MSG_WAITFORONE, nullptr);
        if (n <= 0)
        {
            continue;
        }
        for (int i = 0; i < n; ++i)
        {
            vectors[i].iov_len = messages[i].msg_len;
        }
        for (int sent = 0; sent < n;)
        {
            const int done = sendmmsg(out, messages + sent, static_cast<unsigned int>(n - sent), 0);
            sent += done > 0 ? done : n - sent;
        }
    }
}

// The jitter floor: each datagram leaves at its kernel arrival stamp plus a fixed delay, the
// thread busy-waiting to that time, so what the receiver measures beyond it is the path's and the
// machine's noise, not pacing. A measuring reference only: it spins a core (at real-time priority
// when `realTime`).
int RunPacedReference(int in, int out, bool realTime)
{
    if (realTime)
    {
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    const int on = 1;
    setsockopt(in, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    const int64_t DELAY_NS = 2000000;
    constexpr uint64_t SLOTS = 8192; // 2 ms at 1 Gbit/s is about 190 datagrams
    constexpr unsigned int BATCH = 64;
    struct Slot
    {
        int64_t due;
        unsigned int length;
        unsigned char bytes[2048];
    };
    std::vector<Slot> slots(SLOTS);
    struct Control
    {
        alignas(cmsghdr) unsigned char data[CMSG_SPACE(sizeof(timespec))];
    };
    Control control[BATCH];
    mmsghdr messages[BATCH];
    iovec vectors[BATCH];
    uint64_t head = 0;
    uint64_t tail = 0;
    for (;;)
    {
        const unsigned int room = static_cast<unsigned int>(std::min<uint64_t>(BATCH, SLOTS - (tail - head)));
        for (unsigned int i = 0; i < room; ++i)
        {
            Slot& slot = slots[(tail + i) % SLOTS];
            vectors[i] = {slot.bytes, sizeof(slot.bytes)};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i].data;
            messages[i].msg_hdr.msg_controllen = sizeof(control[i].data);
        }
        const int n = room == 0 ? 0 : recvmmsg(in, messages, room, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i)
        {
            Slot& slot = slots[(tail + static_cast<uint64_t>(i)) % SLOTS];
            slot.length = messages[i].msg_len;
            const int64_t arrival = KernelStamp(messages[i].msg_hdr);
            slot.due = (arrival != 0 ? arrival : static_cast<int64_t>(RealNs())) + DELAY_NS;
        }
        tail += n > 0 ? static_cast<uint64_t>(n) : 0;
        const int64_t now = static_cast<int64_t>(RealNs());
        unsigned int due = 0;
        while (due < BATCH && head + due < tail && slots[(head + due) % SLOTS].due <= now)
        {
            Slot& slot = slots[(head + due) % SLOTS];
            vectors[due] = {slot.bytes, slot.length};
            messages[due] = {};
            messages[due].msg_hdr.msg_iov = &vectors[due];
            messages[due].msg_hdr.msg_iovlen = 1;
            ++due;
        }
        for (unsigned int sent = 0; sent < due;)
        {
            const int done = sendmmsg(out, messages + sent, due - sent, 0);
            sent += done > 0 ? static_cast<unsigned int>(done) : due - sent;
        }
        head += due;
    }
}

// ---- processes and CPU time -----------------------------------------------------------------
using Bench::ProcessCpu;
using Bench::ThreadCpu_t;
using Bench::ThreadsCpu;

// A relay process (or several, for several routes), ended when this goes.
class Processes
{
public:
    void Start(const std::vector<std::string>& args)
    {
        m_Processes.emplace_back();
        m_Processes.back().Start(args);
    }
    double Cpu() const
    {
        double total = 0;
        for (const TestSupport::Process& process : m_Processes)
        {
            total += ProcessCpu(process.Pid());
        }
        return total;
    }
    // The threads of all, by thread id.
    std::map<std::string, ThreadCpu_t> Threads() const
    {
        std::map<std::string, ThreadCpu_t> threads;
        for (const TestSupport::Process& process : m_Processes)
        {
            const std::map<std::string, ThreadCpu_t> more = ThreadsCpu(process.Pid());
            threads.insert(more.begin(), more.end());
        }
        return threads;
    }

private:
    std::vector<TestSupport::Process> m_Processes;
};

// ---- traffic --------------------------------------------------------------------------------
// Datagrams of 7 packets of one PID per stream, paced; every packet carries the time it was
// handed to the kernel (CLOCK_REALTIME ns, bytes 12-19). To the relay's groups, or, with
// `loopbackPort`, to that port of the namespace's loopback (one stream), where a peer program
// turns them into the relay's transport.
class Sender
{
public:
    Sender(const std::string& ns, const std::string& from, unsigned int streams, uint16_t loopbackPort = 0)
        : m_Index(streams, 0)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
            const int size = 16 << 20;
            setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
        });
        for (unsigned int i = 0; i < streams; ++i)
        {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(loopbackPort != 0 ? loopbackPort : InPort(i));
            inet_pton(AF_INET, loopbackPort != 0 ? "127.0.0.1" : InGroup(i).c_str(), &to.sin_addr);
            m_To.push_back(to);
        }
    }
    ~Sender()
    {
        close(m_Fd);
    }

    // Sends `mbps` per stream for `ms`, the streams interleaved; the datagrams sent.
    uint64_t Run(double mbps, int ms)
    {
        const RunFirst first;
        const unsigned int streams = static_cast<unsigned int>(m_To.size());
        const double perSecond = mbps * streams * 1e6 / (DATAGRAM * 8.0);
        const uint64_t start = RealNs();
        const uint64_t end = start + static_cast<uint64_t>(ms) * 1000000ULL;
        uint64_t sent = 0;
        const unsigned int BATCH = 8;
        std::vector<unsigned char> buffer(BATCH * DATAGRAM);
        mmsghdr messages[BATCH];
        iovec vectors[BATCH];
        for (uint64_t now = start; now < end; now = RealNs())
        {
            const uint64_t due = static_cast<uint64_t>(perSecond * static_cast<double>(now - start) / 1e9);
            const unsigned int batch = static_cast<unsigned int>(std::min<uint64_t>(due - std::min(due, sent), BATCH));
            if (batch == 0)
            {
                timespec pause = {0, 50000};
                nanosleep(&pause, nullptr);
                continue;
            }
            for (unsigned int i = 0; i < batch; ++i)
            {
                const unsigned int stream = static_cast<unsigned int>((sent + i) % streams);
                unsigned char* datagram = buffer.data() + i * DATAGRAM;
                for (unsigned int p = 0; p < 7; ++p)
                {
                    E2e::MakePacket(PID, m_Index[stream]++, datagram + 188 * p);
                }
                vectors[i] = {datagram, DATAGRAM};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &m_To[stream];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Every packet carries the time, so a relay that regroups packets into datagrams
            // still gives each datagram a true one.
            const uint64_t stamp = RealNs();
            for (unsigned int i = 0; i < batch * 7; ++i)
            {
                memcpy(buffer.data() + i * 188 + 12, &stamp, sizeof(stamp));
            }
            const int done = sendmmsg(m_Fd, messages, batch, 0);
            sent += done > 0 ? static_cast<uint64_t>(done) : 0;
        }
        return sent;
    }

private:
    int m_Fd = -1;
    std::vector<sockaddr_in> m_To;
    std::vector<uint64_t> m_Index;
};

struct Received_t
{
    uint64_t datagrams = 0;
    uint64_t foreign = 0; // of the right size but not the sender's
    uint64_t continuityErrors = 0;
    std::vector<int64_t> delays; // ns, kernel receive time less send time
    std::vector<int64_t> jitter; // ns, |change of delay from input arrival| between consecutive datagrams of a stream
    uint64_t unmatched = 0;      // datagrams whose input arrival the tap did not see
};

double Quantile(std::vector<int64_t> values, double q)
{
    if (values.empty())
    {
        return 0;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return static_cast<double>(values[at]);
}

// Datagrams the calling thread's network namespace dropped for full UDP receive buffers.
uint64_t UdpOverflows()
{
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(snmp, line))
    {
        if (line.rfind("Udp: ", 0) == 0)
        {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value)
    {
        if (name == "RcvbufErrors")
        {
            return std::stoull(value);
        }
    }
    return 0;
}

// The kernel's arrival stamp of every datagram on the relays' input interface (a packet socket
// in this namespace), by stream and datagram number: the time a relay's schedule starts from,
// where the sender's own stamp also carries the sender's delay into its system call.
class ArrivalTap
{
public:
    ArrivalTap(const std::string& interfaceName, unsigned int streams)
        : m_Streams(streams)
    {
        for (Stream_t& stream : m_Streams)
        {
            stream.entries.reset(new Entry_t[SLOTS]);
        }
        m_Fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
        const int on = 1;
        const int size = 64 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        setsockopt(m_Fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
        if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0)
        {
            perror("arrival tap");
            return;
        }
        m_Thread = std::thread([this] { Run(); });
    }
    ~ArrivalTap()
    {
        m_Quit.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
        close(m_Fd);
    }

    // The arrival (CLOCK_REALTIME ns) of the datagram whose first packet was packet `index` of
    // stream `s`, or 0 when the tap did not see it.
    int64_t Arrival(size_t s, uint64_t index) const
    {
        const uint64_t datagram = index / 7;
        const Entry_t& entry = m_Streams[s].entries[datagram % SLOTS];
        return entry.datagram.load(std::memory_order_acquire) == datagram + 1 ? entry.stamp.load(std::memory_order_relaxed) : 0;
    }

private:
    static constexpr uint64_t SLOTS = 1 << 18;
    struct Entry_t
    {
        std::atomic<uint64_t> datagram{0}; // number + 1
        std::atomic<int64_t> stamp{0};
    };
    struct Stream_t
    {
        std::unique_ptr<Entry_t[]> entries;
    };

    void Run()
    {
        const RunFirst first;
        std::unique_ptr<StampedBatch> batch(new StampedBatch);
        pollfd fd = {m_Fd, POLLIN, 0};
        while (!m_Quit.load())
        {
            if (poll(&fd, 1, 50) <= 0)
            {
                continue;
            }
            for (int n = batch->Receive(m_Fd); n > 0; n = batch->Receive(m_Fd))
            {
                for (int i = 0; i < n; ++i)
                {
                    Take(batch->Data(i), batch->Length(i), batch->Stamp(i));
                }
            }
        }
    }

    void Take(const unsigned char* ip, unsigned int length, int64_t stamp)
    {
        const unsigned int header = (ip[0] & 0x0F) * 4u;
        if (length < header + 8 + DATAGRAM || ip[9] != IPPROTO_UDP || stamp == 0)
        {
            return;
        }
        const unsigned int port = (ip[header + 2] << 8) | ip[header + 3];
        const unsigned char* packet = ip + header + 8;
        if (port < InPort(0) || port - InPort(0) >= m_Streams.size() || E2e::PacketPid(packet) != PID)
        {
            return;
        }
        const uint64_t datagram = E2e::PacketIndex(packet) / 7;
        Entry_t& entry = m_Streams[port - InPort(0)].entries[datagram % SLOTS];
        entry.datagram.store(0, std::memory_order_relaxed);
        entry.stamp.store(stamp, std::memory_order_relaxed);
        entry.datagram.store(datagram + 1, std::memory_order_release);
    }

    int m_Fd = -1;
    std::vector<Stream_t> m_Streams;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// One socket per stream in the receiver namespace, kernel receive stamps, read until empty.
class Receiver
{
public:
    Receiver(const std::string& ns, const std::string& interfaceAddress, unsigned int streams, const ArrivalTap& tap)
        : m_Streams(streams)
        , m_Ns(ns)
        , m_Tap(tap)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            for (unsigned int i = 0; i < streams; ++i)
            {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                const int size = 64 << 20;
                const int on = 1;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
                setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
                // Any address: the group, or this end's own for a relay that sends unicast.
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_port = htons(OutPort(i));
                bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
                ip_mreq request{};
                inet_pton(AF_INET, OutGroup(i).c_str(), &request.imr_multiaddr);
                inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
                setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
                m_Fds.push_back(fd);
            }
        });
        m_Thread = std::thread([this] { Run(); });
    }
    ~Receiver()
    {
        m_Quit.store(true);
        m_Thread.join();
        for (int fd : m_Fds)
        {
            close(fd);
        }
    }

    Received_t Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Resolve(INT64_MAX);
        Received_t taken = std::move(m_Received);
        m_Received = Received_t();
        for (Stream_t& stream : m_Streams)
        {
            stream.haveLast = false;
            stream.carried = false;
        }
        return taken;
    }
    uint64_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received.datagrams;
    }
    // Streams that received something since the last Take.
    size_t StreamsCarried()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<size_t>(std::count_if(m_Streams.begin(), m_Streams.end(),
                                                 [](const Stream_t& stream) { return stream.carried; }));
    }
    size_t StreamCount() const
    {
        return m_Streams.size();
    }
    // Datagrams the receiver's namespace dropped for full receive buffers so far.
    uint64_t Overflows() const
    {
        uint64_t overflows = 0;
        TestSupport::VethPair::RunIn(m_Ns, [&] { overflows = UdpOverflows(); });
        return overflows;
    }

private:
    struct Stream_t
    {
        bool carried = false; // since the last Take
        bool haveLast = false;
        int64_t lastDelay = 0; // from the relay's input arrival
        int counter = -1;
    };

    void Run()
    {
        const RunFirst first;
        std::unique_ptr<StampedBatch> batch(new StampedBatch);
        std::vector<pollfd> fds;
        for (int fd : m_Fds)
        {
            fds.push_back({fd, POLLIN, 0});
        }
        while (!m_Quit.load())
        {
            if (poll(fds.data(), fds.size(), 50) <= 0)
            {
                continue;
            }
            for (size_t s = 0; s < fds.size(); ++s)
            {
                for (int n = batch->Receive(m_Fds[s]); n > 0; n = batch->Receive(m_Fds[s]))
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    for (int i = 0; i < n; ++i)
                    {
                        Take(s, batch->Data(i), batch->Length(i), batch->Stamp(i));
                    }
                }
                std::lock_guard<std::mutex> lock(m_Mutex);
                Resolve(static_cast<int64_t>(RealNs()) - 50000000); // 50 ms: the tap has read them
            }
        }
    }

    void Take(size_t s, const unsigned char* datagram, unsigned int length, int64_t received)
    {
        if (length != DATAGRAM)
        {
            return;
        }
        if (received == 0)
        {
            received = static_cast<int64_t>(RealNs());
        }
        if (E2e::PacketPid(datagram) != PID)
        {
            // Not the sender's (a relay's own packets, e.g. nulls while a route has no input).
            ++m_Received.foreign;
            return;
        }
        uint64_t stamp = 0;
        memcpy(&stamp, datagram + 12, sizeof(stamp));
        Stream_t& stream = m_Streams[s];
        for (unsigned int p = 0; p < 7; ++p)
        {
            if (E2e::PacketPid(datagram + 188 * p) != PID)
            {
                continue;
            }
            const int counter = datagram[188 * p + 3] & 0x0F;
            if (stream.counter >= 0 && counter != ((stream.counter + 1) & 0x0F))
            {
                ++m_Received.continuityErrors;
            }
            stream.counter = counter;
        }
        ++m_Received.datagrams;
        stream.carried = true;
        m_Received.delays.push_back(received - static_cast<int64_t>(stamp));
        m_Pending.push_back(Pending_t{s, E2e::PacketIndex(datagram), received});
    }

    // Jitter against the relay's own schedule: its input arrival stamp, the same one a relay that
    // restamps starts from. Looked up for the datagrams received before `before` (the tap may
    // read a datagram's arrival after a fast relay's copy reached this thread).
    void Resolve(int64_t before)
    {
        for (; !m_Pending.empty() && m_Pending.front().received < before; m_Pending.pop_front())
        {
            const Pending_t& pending = m_Pending.front();
            Stream_t& stream = m_Streams[pending.stream];
            const int64_t arrival = m_Tap.Arrival(pending.stream, pending.index);
            if (arrival == 0)
            {
                ++m_Received.unmatched;
                stream.haveLast = false;
                continue;
            }
            const int64_t delay = pending.received - arrival;
            if (stream.haveLast)
            {
                m_Received.jitter.push_back(std::llabs(delay - stream.lastDelay));
            }
            stream.haveLast = true;
            stream.lastDelay = delay;
        }
    }

    std::vector<int> m_Fds;
    std::vector<Stream_t> m_Streams;
    std::string m_Ns;
    const ArrivalTap& m_Tap;
    struct Pending_t
    {
        size_t stream;
        uint64_t index; // of its first packet
        int64_t received;
    };
    std::deque<Pending_t> m_Pending; // received, jitter not yet taken
    std::mutex m_Mutex;
    Received_t m_Received;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// Every core busy while it lives (ordinary threads, as another program's would be).
class CpuHog
{
public:
    CpuHog()
    {
        for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i)
        {
            m_Threads.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!m_Quit.load(std::memory_order_relaxed))
                {
                    spin = spin + 1;
                }
            });
        }
    }
    ~CpuHog()
    {
        m_Quit.store(true);
        for (std::thread& thread : m_Threads)
        {
            thread.join();
        }
    }

private:
    std::atomic<bool> m_Quit{false};
    std::vector<std::thread> m_Threads;
};

// ---- the relays -----------------------------------------------------------------------------
struct Setup_t
{
    TestSupport::PeerLink& in;
    TestSupport::PeerLink& out;
    std::string server;
    std::string self;
    int stepMs;
    std::string logFile;
    bool referenceRealTime;
    Case_e routeCase;
    std::string srtLiveTransmit;
    std::string relayCpus; // the relay under test runs on these CPUs alone (taskset's list); empty: any
};

// The relay's argument list, run on the relay CPUs when they are given.
std::vector<std::string> OnRelayCpus(const Setup_t& setup, std::vector<std::string> args)
{
    if (!setup.relayCpus.empty())
    {
        args.insert(args.begin(), {"/usr/bin/taskset", "-c", setup.relayCpus});
    }
    return args;
}

void XAdd(RedisClient& client, const std::string& stream, const google::protobuf::Message& event)
{
    client.XAdd(stream, {{"", event.SerializeAsString()}});
}

void WriteInterfaces(RedisClient& client, const Setup_t& setup)
{
    for (const auto& entry : {std::make_pair(std::string("if-in"), &setup.in), std::make_pair(std::string("if-out"), &setup.out)})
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
}

void WriteMpegIpSource(RedisClient& client, unsigned int i)
{
    QorProto::MpegIpSourceEvent source;
    source.set_id("src" + std::to_string(i));
    QorProto::MpegIpSource* s = source.mutable_payload();
    s->set_active(true);
    s->set_routeactive(true);
    s->set_groupactive(true);
    s->set_networkinterfaceid("if-in");
    s->set_ipstreammode(QorProto::IP_STREAM_MODE_MULTICAST);
    s->set_destinationaddress(InGroup(i));
    s->set_destinationport(InPort(i));
    XAdd(client, "MpegIpSourceStream", source);
}

void WriteMpegIpDestination(RedisClient& client, unsigned int i)
{
    QorProto::MpegIpDestinationEvent destination;
    destination.set_id("dst" + std::to_string(i));
    QorProto::MpegIpDestination* d = destination.mutable_payload();
    d->set_active(true);
    d->set_routeactive(true);
    d->set_groupactive(true);
    d->set_networkinterfaceid("if-out");
    d->set_destinationaddress(OutGroup(i));
    d->set_destinationport(OutPort(i));
    d->set_sourceipaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    d->set_sourcemacaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    d->set_sourceport(7000);
    d->set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    d->set_tspackets(7);
    XAdd(client, "MpegIpDestinationStream", destination);
}

// A listener on one interface's address at a manual port.
void SetListenerLink(QorProto::SrtLink* link, const char* interfaceId)
{
    link->set_networkinterfaceid(interfaceId);
    link->set_localportmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    link->set_localport(SRT_PORT);
}

// Route i of the case: its source and destination records, then the route.
void WriteRoute(RedisClient& client, unsigned int i, Case_e routeCase)
{
    const std::string n = std::to_string(i);
    std::string sourceKind = "MpegIpSource";
    std::string destinationKind = "MpegIpDestination";
    switch (routeCase)
    {
    case CASE_SRT_IN:
    {
        sourceKind = "SrtSource";
        QorProto::SrtSourceEvent source;
        source.set_id("src" + n);
        QorProto::SrtSource* s = source.mutable_payload();
        s->set_active(true);
        s->set_routeactive(true);
        s->set_groupactive(true);
        s->set_callmode(QorProto::SRT_CALL_MODE_LISTENER);
        s->set_latency(SRT_LATENCY_MS);
        SetListenerLink(s->add_links(), "if-in");
        XAdd(client, "SrtSourceStream", source);
        WriteMpegIpDestination(client, i);
        break;
    }
    case CASE_SRT_OUT:
    {
        destinationKind = "SrtDestination";
        WriteMpegIpSource(client, i);
        QorProto::SrtDestinationEvent destination;
        destination.set_id("dst" + n);
        QorProto::SrtDestination* d = destination.mutable_payload();
        d->set_active(true);
        d->set_routeactive(true);
        d->set_groupactive(true);
        d->set_callmode(QorProto::SRT_CALL_MODE_LISTENER);
        d->set_latency(SRT_LATENCY_MS);
        d->set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
        d->set_tspackets(7);
        SetListenerLink(d->add_links(), "if-out");
        XAdd(client, "SrtDestinationStream", destination);
        break;
    }
    case CASE_RIST_IN:
    {
        sourceKind = "RistSource";
        QorProto::RistSourceEvent source;
        source.set_id("src" + n);
        QorProto::RistSource* s = source.mutable_payload();
        s->set_active(true);
        s->set_routeactive(true);
        s->set_groupactive(true);
        s->set_profilemode(QorProto::RIST_PROFILE_MODE_SIMPLE);
        s->set_latency(RIST_BUFFER_MS);
        QorProto::RistSourceLink* link = s->add_links();
        link->set_networkinterfaceid("if-in");
        link->set_destinationport(RIST_PORT);
        link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
        link->set_priority(QorProto::PRIORITY_PRIMARY);
        XAdd(client, "RistSourceStream", source);
        WriteMpegIpDestination(client, i);
        break;
    }
    default:
        WriteMpegIpSource(client, i);
        WriteMpegIpDestination(client, i);
        break;
    }
    QorProto::RouteEvent route;
    route.set_id("r" + n);
    QorProto::Route* r = route.mutable_payload();
    r->set_label("bench " + n);
    r->set_active(true);
    GlobalId* sourceId = r->add_sourceids();
    sourceId->set_type(sourceKind);
    sourceId->set_id("src" + n);
    r->mutable_primarysourceid()->CopyFrom(*sourceId);
    GlobalId* destinationId = r->add_destinationids();
    destinationId->set_type(destinationKind);
    destinationId->set_id("dst" + n);
    XAdd(client, "RouteStream", route);
}

// The argument list that runs a program in a namespace.
std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> args)
{
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return args;
}

std::string SrtUrl(const std::string& host, const char* mode)
{
    return "srt://" + host + ":" + std::to_string(SRT_PORT) + "?mode=" + mode + "&latency=" + std::to_string(SRT_LATENCY_MS);
}

std::string RistUrl(const std::string& host, bool listen)
{
    return std::string("rist://") + (listen ? "@" : "") + host + ":" + std::to_string(RIST_PORT) +
           "?buffer=" + std::to_string(RIST_BUFFER_MS);
}

// One relay kind with `routes` routes running, up and carrying traffic, until destroyed. In the
// transport cases the relay also owns the peers at its two ends, the same for every kind.
class Relay
{
public:
    enum Kind_e
    {
        QOR,
        SRT, // srt-live-transmit
        PLAIN,
        REFERENCE, // the jitter floor: paced exactly, spinning
        RIST,      // ristreceiver
        SRT_PACED, // srt-live-transmit sending as the server must: paced to the input rate
    };

    static const char* KindName(Kind_e kind)
    {
        switch (kind)
        {
        case QOR:
            return "qor-server";
        case SRT:
            return "srt-live-transmit";
        case PLAIN:
            return "recvmmsg relay";
        case RIST:
            return "ristreceiver";
        case SRT_PACED:
            return "srt-live-transmit paced";
        default:
            return "paced reference";
        }
    }

    Relay(Kind_e kind, const Setup_t& setup, unsigned int routes)
        : m_Kind(kind)
        , m_LogFile(setup.logFile)
    {
        if (kind == QOR)
        {
            TestSupport::RedisCli({"FLUSHALL"});
            RedisAccess redis("bench");
            // The interfaces are known before start, so the outputs exist from the first scan.
            WriteInterfaces(*redis.GetConnection(), setup);
            for (unsigned int i = 0; i < routes; ++i)
            {
                WriteRoute(*redis.GetConnection(), i, setup.routeCase);
            }
            m_Server.Start(OnRelayCpus(setup, {setup.server}), {"REDIS_HOST=127.0.0.1"});
            m_Ready = m_Server.WaitForOut("The network interface corresponding to PCAP is " + setup.out.Local(), 60000);
            StartEnds(setup);
            return;
        }
        if (setup.routeCase != CASE_MPEGIP)
        {
            StartTransportRelay(setup, kind == SRT_PACED);
            StartEnds(setup);
            m_Ready = true;
            return;
        }
        for (unsigned int i = 0; i < routes; ++i)
        {
            if (kind == SRT)
            {
                m_Relays.Start(OnRelayCpus(setup, {setup.srtLiveTransmit, "-q",
                                "udp://" + InGroup(i) + ":" + std::to_string(InPort(i)) + "?adapter=" + setup.in.LocalAddress() + "&rcvbuf=8388608",
                                "udp://" + OutGroup(i) + ":" + std::to_string(OutPort(i)) + "?adapter=" +
                                    setup.out.LocalAddress() + "&ttl=8"}));
            }
            else
            {
                std::vector<std::string> args = {setup.self, kind == PLAIN ? "--relay" : "--reference", setup.in.LocalAddress(),
                                                 InGroup(i), std::to_string(InPort(i)), setup.out.LocalAddress(), OutGroup(i),
                                                 std::to_string(OutPort(i))};
                if (kind == REFERENCE && setup.referenceRealTime)
                {
                    args.push_back("fifo");
                }
                m_Relays.Start(OnRelayCpus(setup, args));
            }
        }
        m_Ready = true;
    }

    const char* Name() const
    {
        return KindName(m_Kind);
    }
    bool Ready() const
    {
        return m_Ready;
    }
    double Cpu() const
    {
        return m_Kind == QOR ? ProcessCpu(m_Server.Pid()) : m_Relays.Cpu();
    }
    std::map<std::string, ThreadCpu_t> Threads() const
    {
        return m_Kind == QOR ? ThreadsCpu(m_Server.Pid()) : m_Relays.Threads();
    }
    std::string Log() const
    {
        return m_Server.Out();
    }
    ~Relay()
    {
        if (m_Kind == QOR && !m_LogFile.empty())
        {
            std::ofstream(m_LogFile, std::ios::app) << m_Server.Out();
        }
    }

private:
    // The peer program in the relay's place (this namespace), one route.
    // `paced`: an SRT sender limited as the server's is (SRTO_MAXBW 0 and the same overhead).
    void StartTransportRelay(const Setup_t& setup, bool paced)
    {
        const std::string out = "udp://" + OutGroup(0) + ":" + std::to_string(OutPort(0)) + "?adapter=" +
                                setup.out.LocalAddress() + "&ttl=8";
        switch (setup.routeCase)
        {
        case CASE_SRT_IN:
            m_Relays.Start(OnRelayCpus(setup, {setup.srtLiveTransmit, "-q", SrtUrl("", "listener"), out}));
            break;
        case CASE_SRT_OUT:
            m_Relays.Start(OnRelayCpus(setup, {setup.srtLiveTransmit, "-q",
                                               "udp://" + InGroup(0) + ":" + std::to_string(InPort(0)) + "?adapter=" +
                                                   setup.in.LocalAddress() + "&rcvbuf=8388608",
                                               SrtUrl("", "listener") + (paced ? "&maxbw=0&oheadbw=25" : "")}));
            break;
        default:
            // ristreceiver sends to the receiver's own address (its multicast output takes no
            // interface address).
            m_Relays.Start(OnRelayCpus(setup, {"ristreceiver", "-p", "0", "-v", "-1", "-S", "0", "-i",
                                               RistUrl(setup.in.LocalAddress(), true), "-o",
                                               "udp://" + setup.out.RemoteAddress() + ":" + std::to_string(OutPort(0))}));
            break;
        }
    }

    // The transport's far ends, not measured: the sender's datagrams into the relay's SRT or
    // RIST input, or the relay's SRT output into datagrams for the receiver.
    void StartEnds(const Setup_t& setup)
    {
        const std::string feed = "udp://:" + std::to_string(FEED_PORT) + "?rcvbuf=8388608";
        switch (setup.routeCase)
        {
        case CASE_SRT_IN:
            m_Ends.emplace_back(InNamespace(setup.in.Ns(), {setup.srtLiveTransmit, "-q", feed,
                                                            SrtUrl(setup.in.LocalAddress(), "caller")}));
            break;
        case CASE_SRT_OUT:
            m_Ends.emplace_back(InNamespace(
                setup.out.Ns(), {setup.srtLiveTransmit, "-q", SrtUrl(setup.out.LocalAddress(), "caller"),
                                 "udp://" + OutGroup(0) + ":" + std::to_string(OutPort(0)) + "?adapter=" +
                                     setup.out.RemoteAddress() + "&ttl=8"}));
            break;
        case CASE_RIST_IN:
            m_Ends.emplace_back(InNamespace(setup.in.Ns(), {"ristsender", "-p", "0", "-v", "-1", "-S", "0", "-i",
                                                            "udp://127.0.0.1:" + std::to_string(FEED_PORT), "-o",
                                                            RistUrl(setup.in.LocalAddress(), false)}));
            break;
        default:
            break;
        }
    }

    Kind_e m_Kind;
    std::string m_LogFile;
    bool m_Ready = false;
    ServerTest::LoggedProcess m_Server;
    Processes m_Relays;
    std::vector<TestSupport::Process> m_Ends;
};

struct Step_t
{
    double mbps = 0;      // per stream, sent
    uint64_t sent = 0;
    Received_t received;
    double cpu = 0;       // seconds
    std::map<std::string, double> threads; // name -> seconds
    std::map<std::string, uint64_t> wakes;  // name -> wakes
    uint64_t inputOverflows = 0;    // dropped by the relay's full receive buffers
    uint64_t receiverOverflows = 0; // dropped by the receiver's
    // Per Gbit carried to the receiver: with loss, what a relay never read cost it little.
    double CpuPerGbit() const
    {
        const double gbit = static_cast<double>(std::min(sent, received.datagrams)) * DATAGRAM * 8.0 / 1e9;
        return gbit > 0 ? cpu / gbit : 0;
    }
};

Step_t RunStep(Relay& relay, Sender& sender, Receiver& receiver, double mbps, int ms, unsigned int streams,
               int settleMs = 300)
{
    Step_t step;
    receiver.Take();
    const auto threadsBefore = relay.Threads();
    const double cpuBefore = relay.Cpu();
    const uint64_t inputBefore = UdpOverflows();
    const uint64_t receiverBefore = receiver.Overflows();
    step.sent = sender.Run(mbps, ms);
    SleepMs(settleMs);
    step.cpu = relay.Cpu() - cpuBefore;
    step.inputOverflows = UdpOverflows() - inputBefore;
    step.receiverOverflows = receiver.Overflows() - receiverBefore;
    for (const auto& thread : relay.Threads())
    {
        const auto before = threadsBefore.find(thread.first);
        step.threads[thread.second.name] += thread.second.seconds - (before != threadsBefore.end() ? before->second.seconds : 0);
        step.wakes[thread.second.name] += thread.second.wakes - (before != threadsBefore.end() ? before->second.wakes : 0);
    }
    step.received = receiver.Take();
    step.mbps = static_cast<double>(step.sent) * DATAGRAM * 8.0 / (ms / 1000.0) / 1e6 / streams;
    return step;
}

// Sends a little until the receiver sees it on every stream (the relay's outputs exist and every
// route carries).
bool WaitForTraffic(Sender& sender, Receiver& receiver, int settleMs = 300)
{
    for (int i = 0; i < 60; ++i)
    {
        receiver.Take();
        sender.Run(2, 500);
        SleepMs(100);
        if (receiver.StreamsCarried() == receiver.StreamCount())
        {
            // Settled: one more second of steady traffic.
            sender.Run(5, 1000);
            SleepMs(settleMs);
            return true;
        }
    }
    return false;
}

void PrintStep(const char* what, const Step_t& step, double wallSeconds)
{
    const uint64_t lost = step.sent > step.received.datagrams ? step.sent - step.received.datagrams : 0;
    printf("  %-14s %7.1f Mbit/s  CPU %6.3f s/Gbit (%5.1f%% core)  lost %llu of %llu  cc errors %llu  latency p50 %6.0f us p99 %6.0f us  jitter p99 %5.0f us%s\n",
           what, step.mbps, step.CpuPerGbit(), 100.0 * step.cpu / wallSeconds, static_cast<unsigned long long>(lost),
           static_cast<unsigned long long>(step.sent), static_cast<unsigned long long>(step.received.continuityErrors),
           Quantile(step.received.delays, 0.5) / 1000, Quantile(step.received.delays, 0.99) / 1000,
           Quantile(step.received.jitter, 0.99) / 1000,
           step.received.foreign != 0 ? ("  (+" + std::to_string(step.received.foreign) + " datagrams not sent by us)").c_str() : "");
    if (step.received.unmatched != 0)
    {
        printf("  %-14s %llu datagrams without an input arrival stamp (left out of the jitter)\n", "",
               static_cast<unsigned long long>(step.received.unmatched));
    }
    if (lost != 0)
    {
        printf("  %-14s of the lost: %llu in the relay's full receive buffers, %llu in the receiver's, the rest inside the relay\n", "",
               static_cast<unsigned long long>(step.inputOverflows), static_cast<unsigned long long>(step.receiverOverflows));
    }
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& thread : step.threads)
    {
        if (thread.second > 0.005 * wallSeconds)
        {
            threads.push_back({thread.second, thread.first});
        }
    }
    std::sort(threads.rbegin(), threads.rend());
    if (!threads.empty())
    {
        printf("  %-14s threads:", "");
        for (const auto& thread : threads)
        {
            const auto wakes = step.wakes.find(thread.second);
            printf(" %s %.1f%% (%.0f wakes/s)", thread.second.c_str(), 100.0 * thread.first / wallSeconds,
                   wakes != step.wakes.end() ? static_cast<double>(wakes->second) / wallSeconds : 0.0);
        }
        printf("\n");
    }
    fflush(stdout);
}

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Options_t
{
    std::string server = QOR_BENCH_SERVER;
    int repeat = 1;
    int stepMs = 3000;
    bool load = true;
    bool many = true;
    bool single = true;
    bool fq = true;
    std::string only;     // one relay kind: qor, srt, relay or reference
    bool referenceFifo = false; // the paced reference at real-time priority
    std::string logFile;  // qor-server's output goes there at the end of each run
    std::vector<double> rates = DEFAULT_RATES; // Mbit/s of the one-route steps
    std::vector<Case_e> cases = {CASE_MPEGIP};
    std::string srtLiveTransmit = "srt-live-transmit";
    std::string relayCpus;
    bool pacedPeer = false; // srt-out: also srt-live-transmit paced as the server is
};

// The MPEG/IP route through qor-server, srt-live-transmit, the plain relay and the reference.
int RunMpegIpCase(const Options_t& options, const Setup_t& setup)
{
    TestSupport::PeerLink& in = setup.in;
    TestSupport::PeerLink& out = setup.out;
    const double wall = options.stepMs / 1000.0;
    std::vector<Relay::Kind_e> kinds;
    for (const auto& kind : {std::make_pair("qor", Relay::QOR), std::make_pair("srt", Relay::SRT), std::make_pair("relay", Relay::PLAIN),
                             std::make_pair("reference", Relay::REFERENCE)})
    {
        if (options.only.empty() || options.only == kind.first)
        {
            kinds.push_back(kind.second);
        }
    }
    std::map<int, std::map<double, std::vector<double>>> cpuPerGbit; // kind -> rate -> runs
    std::map<int, std::map<double, std::vector<double>>> jitter;     // µs, p99
    std::map<int, std::map<double, std::vector<double>>> lost;       // datagrams
    const std::map<int, const char*> names = {{Relay::QOR, "qor-server"},
                                              {Relay::SRT, "srt-live-transmit"},
                                              {Relay::PLAIN, "recvmmsg relay"},
                                              {Relay::REFERENCE, "paced reference"}};
    std::map<int, double> loadLoss;
    std::map<int, double> manyCpu;
    double qorIdle = 0;
    if (options.single)
    {
        Sender sender(in.Ns(), in.RemoteAddress(), 1);
        ArrivalTap tap(in.Local(), 1);
        Receiver receiver(out.Ns(), out.RemoteAddress(), 1, tap);
        for (int run = 0; run < options.repeat; ++run)
        {
            for (Relay::Kind_e kind : kinds)
            {
                Relay relay(kind, setup, 1);
                printf("%s, one route (run %d):\n", relay.Name(), run + 1);
                if (!relay.Ready() || !WaitForTraffic(sender, receiver))
                {
                    printf("  never carried traffic\n%s\n", relay.Log().c_str());
                    return 1;
                }
                for (double rate : options.rates)
                {
                    const Step_t step = RunStep(relay, sender, receiver, rate, options.stepMs, 1);
                    PrintStep("", step, wall);
                    cpuPerGbit[kind][rate].push_back(step.CpuPerGbit());
                    jitter[kind][rate].push_back(Quantile(step.received.jitter, 0.99) / 1000);
                    lost[kind][rate].push_back(static_cast<double>(step.sent - std::min(step.sent, step.received.datagrams)));
                }
                if (kind == Relay::REFERENCE)
                {
                    continue; // it spins: neither its idle nor its load figures mean anything
                }
                if (run == 0)
                {
                    SleepMs(1000);
                    const auto threadsBefore = relay.Threads();
                    const double before = relay.Cpu();
                    SleepMs(10000);
                    const double idle = 100.0 * (relay.Cpu() - before) / 10.0;
                    printf("  idle (route up, no traffic): %.2f%% of a core", idle);
                    for (const auto& thread : relay.Threads())
                    {
                        const auto was = threadsBefore.find(thread.first);
                        const double used = thread.second.seconds - (was != threadsBefore.end() ? was->second.seconds : 0);
                        if (used > 0)
                        {
                            printf(" %s %.2f%%", thread.second.name.c_str(), 100.0 * used / 10.0);
                        }
                    }
                    printf("\n");
                    if (kind == Relay::QOR)
                    {
                        qorIdle = idle;
                    }
                }
                if (run == 0 && options.load)
                {
                    WaitForTraffic(sender, receiver);
                    Step_t step;
                    {
                        CpuHog hog;
                        SleepMs(200);
                        step = RunStep(relay, sender, receiver, 1000, options.stepMs, 1);
                    }
                    PrintStep("every core busy", step, wall);
                    loadLoss[kind] = static_cast<double>(step.sent - std::min(step.sent, step.received.datagrams));
                }
            }
        }
    }
    if (options.many)
    {
        const unsigned int ROUTES = 16;
        Sender sender(in.Ns(), in.RemoteAddress(), ROUTES);
        ArrivalTap tap(in.Local(), ROUTES);
        Receiver receiver(out.Ns(), out.RemoteAddress(), ROUTES, tap);
        for (Relay::Kind_e kind : kinds)
        {
            if (kind == Relay::REFERENCE)
            {
                continue;
            }
            Relay relay(kind, setup, ROUTES);
            printf("%s, %u routes of 50 Mbit/s:\n", relay.Name(), ROUTES);
            if (!relay.Ready() || !WaitForTraffic(sender, receiver))
            {
                printf("  never carried traffic\n");
                continue;
            }
            const Step_t step = RunStep(relay, sender, receiver, 50, options.stepMs, ROUTES);
            PrintStep("16 x", step, wall);
            manyCpu[kind] = step.CpuPerGbit();
        }
    }
    printf("\nCPU seconds per Gbit (median of %d):\n  %-20s", options.repeat, "Mbit/s");
    for (double rate : options.rates)
    {
        printf(" %8.0f", rate);
    }
    printf("\n");
    for (Relay::Kind_e kind : kinds)
    {
        if (kind == Relay::REFERENCE)
        {
            continue;
        }
        printf("  %-20s", names.at(kind));
        for (double rate : options.rates)
        {
            printf(" %8.3f", Median(cpuPerGbit[kind][rate]));
        }
        printf("\n");
    }
    for (Relay::Kind_e kind : {Relay::QOR, Relay::PLAIN})
    {
        printf("  %-20s", (std::string(names.at(kind)) + " / srt").c_str());
        for (double rate : options.rates)
        {
            const double reference = Median(cpuPerGbit[Relay::SRT][rate]);
            printf(" %7.2fx", reference > 0 ? Median(cpuPerGbit[kind][rate]) / reference : 0.0);
        }
        printf("\n");
    }
    // The paced reference is the floor: what the receiver sees from a relay that sends each
    // datagram exactly at its arrival plus a fixed delay.
    for (const auto& table : {std::make_pair("jitter p99 at the receiver, us", &jitter), std::make_pair("datagrams lost", &lost)})
    {
        printf("%s (median of %d):\n", table.first, options.repeat);
        for (Relay::Kind_e kind : kinds)
        {
            printf("  %-20s", names.at(kind));
            for (double rate : options.rates)
            {
                printf(" %8.0f", Median((*table.second)[kind][rate]));
            }
            printf("\n");
        }
    }
    if (options.load)
    {
        printf("datagrams lost at 1000 Mbit/s with every core busy: qor-server %.0f, srt-live-transmit %.0f, recvmmsg relay %.0f\n",
               loadLoss[Relay::QOR], loadLoss[Relay::SRT], loadLoss[Relay::PLAIN]);
    }
    if (options.many)
    {
        printf("16 x 50 Mbit/s, CPU s/Gbit: qor-server %.3f, srt-live-transmit %.3f, recvmmsg relay %.3f\n",
               manyCpu[Relay::QOR], manyCpu[Relay::SRT], manyCpu[Relay::PLAIN]);
    }
    printf("qor-server idle: %.2f%% of a core\n", qorIdle);
    return 0;
}
// One SRT or RIST route through qor-server and through the peer program that does its job,
// interleaved run by run; CPU per Gbit and the ratio, loss and continuity errors.
int RunTransportCase(const Options_t& options, const Setup_t& setup)
{
    const Relay::Kind_e peer = setup.routeCase == CASE_RIST_IN ? Relay::RIST : Relay::SRT;
    std::vector<Relay::Kind_e> kinds;
    std::vector<Relay::Kind_e> all = {Relay::QOR, peer};
    if (options.pacedPeer && setup.routeCase == CASE_SRT_OUT)
    {
        all.push_back(Relay::SRT_PACED);
    }
    for (Relay::Kind_e kind : all)
    {
        if (options.only.empty() || options.only == (kind == Relay::QOR ? "qor" : "peer"))
        {
            kinds.push_back(kind);
        }
    }
    const double wall = options.stepMs / 1000.0;
    const int settle = SettleMs(setup.routeCase);
    const bool fed = setup.routeCase == CASE_SRT_IN || setup.routeCase == CASE_RIST_IN;
    Sender sender(setup.in.Ns(), setup.in.RemoteAddress(), 1, fed ? FEED_PORT : 0);
    ArrivalTap tap(setup.in.Local(), 1);
    Receiver receiver(setup.out.Ns(), setup.out.RemoteAddress(), 1, tap);
    std::map<int, std::map<double, std::vector<double>>> cpuPerGbit; // kind -> rate -> runs
    std::map<int, std::map<double, std::vector<double>>> lost;
    std::map<int, std::map<double, std::vector<double>>> continuity;
    for (int run = 0; run < options.repeat; ++run)
    {
        for (Relay::Kind_e kind : kinds)
        {
            Relay relay(kind, setup, 1);
            printf("%s, one route (run %d):\n", relay.Name(), run + 1);
            if (!relay.Ready() || !WaitForTraffic(sender, receiver, settle))
            {
                printf("  never carried traffic\n%s\n", relay.Log().c_str());
                return 1;
            }
            for (double rate : options.rates)
            {
                Step_t step = RunStep(relay, sender, receiver, rate, options.stepMs, 1, settle);
                // The relay's input is not tapped here: no jitter to report.
                step.received.jitter.clear();
                step.received.unmatched = 0;
                PrintStep("", step, wall);
                cpuPerGbit[kind][rate].push_back(step.CpuPerGbit());
                lost[kind][rate].push_back(static_cast<double>(step.sent - std::min(step.sent, step.received.datagrams)));
                continuity[kind][rate].push_back(static_cast<double>(step.received.continuityErrors));
            }
        }
    }
    printf("\nCPU seconds per Gbit (median of %d):\n  %-24s", options.repeat, "Mbit/s");
    for (double rate : options.rates)
    {
        printf(" %8.0f", rate);
    }
    printf("\n");
    for (Relay::Kind_e kind : kinds)
    {
        printf("  %-24s", Relay::KindName(kind));
        for (double rate : options.rates)
        {
            printf(" %8.3f", Median(cpuPerGbit[kind][rate]));
        }
        printf("\n");
    }
    for (Relay::Kind_e other : kinds)
    {
        if (other == Relay::QOR || kinds.front() != Relay::QOR)
        {
            continue;
        }
        printf("  %-24s", (std::string("qor-server / ") + (other == Relay::RIST ? "rist" : other == Relay::SRT ? "srt" : "srt paced")).c_str());
        for (double rate : options.rates)
        {
            const double reference = Median(cpuPerGbit[other][rate]);
            printf(" %7.2fx", reference > 0 ? Median(cpuPerGbit[Relay::QOR][rate]) / reference : 0.0);
        }
        printf("\n");
    }
    for (const auto& table : {std::make_pair("datagrams lost", &lost), std::make_pair("continuity errors", &continuity)})
    {
        printf("%s (most of %d runs):\n", table.first, options.repeat);
        for (Relay::Kind_e kind : kinds)
        {
            printf("  %-24s", Relay::KindName(kind));
            for (double rate : options.rates)
            {
                const std::vector<double>& runs = (*table.second)[kind][rate];
                printf(" %8.0f", runs.empty() ? 0.0 : *std::max_element(runs.begin(), runs.end()));
            }
            printf("\n");
        }
    }
    return 0;
}

int RunBenchmark(const Options_t& options, const std::string& self)
{
    TestSupport::PeerLink in("10.91.1", "i");
    TestSupport::PeerLink out("10.92.1", "o");
    if (!in.Ok() || !out.Ok())
    {
        fprintf(stderr, "the namespaces could not be set up\n");
        return 1;
    }
    const bool fq =
        options.fq && TestSupport::Run({"tc", "qdisc", "replace", "dev", out.Local(), "root", "fq", "flow_limit", "1000"}) == 0;
    printf("output interface queueing discipline: %s\n",
           fq ? "fq" : options.fq ? "default (this kernel has no fq)" : "default");
    int result = 0;
    for (Case_e routeCase : options.cases)
    {
        const CaseInfo_t& info = *std::find_if(CASES.begin(), CASES.end(), [&](const CaseInfo_t& c) { return c.id == routeCase; });
        printf("\n== %s ==\n", info.title);
        fflush(stdout);
        const Setup_t setup{in, out, options.server, self, options.stepMs, options.logFile, options.referenceFifo,
                            routeCase, options.srtLiveTransmit, options.relayCpus};
        const int done = routeCase == CASE_MPEGIP ? RunMpegIpCase(options, setup) : RunTransportCase(options, setup);
        result = result != 0 ? result : done;
    }
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    if ((argc == 8 || argc == 9) && (std::string(argv[1]) == "--relay" || std::string(argv[1]) == "--reference"))
    {
        int in = -1;
        int out = -1;
        if (!OpenRelaySockets(argv[2], argv[3], atoi(argv[4]), argv[5], argv[6], atoi(argv[7]), in, out))
        {
            return 1;
        }
        return std::string(argv[1]) == "--relay" ? RunRelay(in, out) : RunPacedReference(in, out, argc == 9);
    }
    Options_t options;
    Bench::CommandLine line("[--server PATH] [--repeat N] [--step-ms MS] [--skip-1] [--skip-load] [--skip-16] [--no-fq]\n"
                            "          [--only qor|srt|relay|reference] [--reference-fifo] [--server-log FILE] "
                            "[--rates MBPS,...]\n"
                            "          [--cases mpegip,srt-in,srt-out,rist-in|all] [--srt-live-transmit PATH] [--relay-cpus LIST] [--paced-peer]");
    bool rates = false;
    bool cases = false;
    line.Text("--server", options.server)
        .Number("--repeat", options.repeat, 1)
        .Number("--step-ms", options.stepMs, 500)
        .Flag("--skip-load", options.load, false)
        .Flag("--skip-16", options.many, false)
        .Flag("--no-fq", options.fq, false)
        .Flag("--reference-fifo", options.referenceFifo)
        .Flag("--skip-1", options.single, false)
        .Text("--only", options.only)
        .Text("--server-log", options.logFile)
        // Comma-separated Mbit/s, e.g. 50,200.
        .List("--rates", [&](const std::string& rate) {
            if (!rates)
            {
                options.rates.clear();
                rates = true;
            }
            options.rates.push_back(std::max(1.0, atof(rate.c_str())));
        })
        .List("--cases", [&](const std::string& name) {
            if (!cases)
            {
                options.cases.clear();
                cases = true;
            }
            const size_t before = options.cases.size();
            for (const CaseInfo_t& info : CASES)
            {
                if (name == info.key || name == "all")
                {
                    options.cases.push_back(info.id);
                }
            }
            if (options.cases.size() == before)
            {
                fprintf(stderr, "--cases takes mpegip, srt-in, srt-out, rist-in or all\n");
                exit(2);
            }
        })
        .Text("--srt-live-transmit", options.srtLiveTransmit)
        .Text("--relay-cpus", options.relayCpus)
        .Flag("--paced-peer", options.pacedPeer);
    if (!line.Parse(argc, argv))
    {
        return 2;
    }
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
    {
        return 1;
    }
    self[length] = '\0';
    // A network namespace of its own with its own Redis, before any thread exists.
    return Bench::RunIsolated("bench_mpegip_route", [&] {
        setenv("REDIS_HOST", "127.0.0.1", 1);
        printf("load average at start: %s", ServerTest::ReadFile("/proc/loadavg").c_str());
        return RunBenchmark(options, self);
    });
}
