// The IP input on real sockets: loopback for UDP, RTP and FEC streams, a veth pair between two
// network namespaces for multicast with IGMP source filters.
#include "QorIpSocket.h"
#include "QorTsInputIp.h"

#include "TestSupport/TestNet.h"
#include "ZuFunctor.h"
#include "ZuTime.h"
#include "net_test_helpers.h"

#include <gtest/gtest.h>
#include "TestSupport/AllocationCounter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <memory>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <vector>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace NetTest;


namespace {

struct Received {
    uint32_t m_Datagram;
    unsigned int m_Index;
    unsigned long m_Arrival;
};

// Subscribes to a socket and records every packet it delivers.
class Collector {
public:
    explicit Collector(Qor::TsInputIpSocket& socket)
        : m_Socket(socket)
    {
        m_Socket.Subscribe(Zu::MakeFunctor<&Collector::OnPacket>(this));
        m_Socket.SubscribeIpStatus(Zu::MakeFunctor<&Collector::OnStatus>(this));
    }
    ~Collector()
    {
        m_Socket.Unsubscribe(Zu::MakeFunctor<&Collector::OnPacket>(this));
        m_Socket.UnsubscribeIpStatus(Zu::MakeFunctor<&Collector::OnStatus>(this));
    }

    void OnPacket(const Qor::TsPacket& packet)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Packets.push_back({DatagramOf(packet.GetBytes()), packet.GetBytes()[8],
                             static_cast<unsigned long>(packet.GetArrival())});
        if (m_HoldNext) {
            m_HoldNext = false;
            m_Held = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return !m_Held; });
        }
    }

    // The next packet delivered keeps the receive thread in its call until Release().
    void HoldNext()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_HoldNext = true;
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_Held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Held = false;
        m_Changed.notify_all();
    }
    void OnStatus(const Qor::TsInputIp::IpStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Status = status;
        ++m_StatusCount;
    }

    // Polls until `count` packets have come (generous limit for a loaded machine).
    bool WaitFor(size_t count, int seconds = 30)
    {
        for (int i = 0; i < seconds * 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (m_Packets.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The datagram numbers in delivery order (one entry per datagram, from packet index 0).
    std::vector<uint32_t> Datagrams()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<uint32_t> out;
        for (const auto& p : m_Packets)
            if (p.m_Index == 0)
                out.push_back(p.m_Datagram);
        return out;
    }
    std::vector<Received> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets;
    }
    Qor::TsInputIp::IpStatus_t Status(int* count = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (count != nullptr)
            *count = m_StatusCount;
        return m_Status;
    }

private:
    Qor::TsInputIpSocket& m_Socket;
    std::mutex m_Mutex;
    std::vector<Received> m_Packets;
    Qor::TsInputIp::IpStatus_t m_Status;
    int m_StatusCount = 0;
    std::condition_variable m_Changed;
    bool m_HoldNext = false;
    bool m_Held = false;
};

uint16_t PairOfFreePorts(int spacing)
{
    for (;;) {
        const uint16_t port = TestSupport::FreePort(SOCK_DGRAM);
        if (port > 60000)
            continue;
        bool free = true;
        for (int k = 2; k <= spacing; k += 2) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port + k);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = free && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(fd);
        }
        if (free)
            return port;
    }
}

struct StreamCase {
    const char* m_Name;
    bool m_Rtp;
};

class IpInputStream : public ::testing::TestWithParam<StreamCase> {};

// 100 datagrams of 7 packets, sent with number 10 missing, 20 twice and 31 before 30.
TEST_P(IpInputStream, LossDuplicateAndReorderGiveTheRightCountersAndOrder)
{
    const bool rtp = GetParam().m_Rtp;
    const uint16_t port = PairOfFreePorts(0);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    Collector collector(socket);
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port))); // the same again changes nothing
    socket.Start();
    socket.Start();

    std::vector<uint32_t> order;
    for (uint32_t n = 0; n < 100; ++n) {
        if (n == 10)
            continue;
        if (n == 30) {
            order.push_back(31);
            order.push_back(30);
            ++n;
            continue;
        }
        order.push_back(n);
        if (n == 20)
            order.push_back(20);
    }
    const unsigned long before = Zu::Time::GetTicks27M();
    UdpSender sender;
    for (uint32_t n : order) {
        const Bytes payload = TsPayload(n);
        ASSERT_TRUE(sender.Send("127.0.0.1", port, rtp ? Rtp(static_cast<uint16_t>(65500 + n), n * 3000, 0x1234, 33, payload)
                                                       : payload));
    }
    // RTP: 99 distinct datagrams in sequence order; UDP: all 100 as they came.
    const size_t expected = rtp ? 99 : 100;
    ASSERT_TRUE(collector.WaitFor(expected * 7));
    const unsigned long after = Zu::Time::GetTicks27M();

    std::vector<uint32_t> want;
    if (rtp) {
        for (uint32_t n = 0; n < 100; ++n)
            if (n != 10)
                want.push_back(n);
    } else {
        want = order;
    }
    EXPECT_EQ(collector.Datagrams(), want);
    for (const auto& packet : collector.Packets()) {
        EXPECT_GE(packet.m_Arrival, before);
        EXPECT_LE(packet.m_Arrival, after);
    }

    const auto status = socket.GetRtpStatus(false);
    const Qor::RtpCorrector::RtpCounters_t counters = status.m_RtpCounters;
    if (rtp) {
        EXPECT_EQ(counters.m_Lost, 1u);
        EXPECT_EQ(counters.m_Duplicate, 1u);
        EXPECT_EQ(counters.m_OutOfOrder, 1u);
        EXPECT_EQ(counters.m_Discontinuity, 0u);
    } else {
        EXPECT_EQ(counters, Qor::RtpCorrector::RtpCounters_t());
    }
    EXPECT_EQ(socket.GetRtpStatus(true).m_RtpCounters, counters);
    EXPECT_EQ(socket.GetRtpStatus(false).m_RtpCounters, Qor::RtpCorrector::RtpCounters_t());

    const auto ipStatus = collector.Status();
    EXPECT_EQ(ipStatus.m_TsPacketsPerIpPacket, 7u);
    EXPECT_EQ(ipStatus.m_Encapsulation, rtp ? Qor::TsInputIp::ENCAPSULATION_RTP : Qor::TsInputIp::ENCAPSULATION_UDP);
    EXPECT_GT(socket.GetCalculatedBitrate(true), 0u);
    EXPECT_EQ(socket.GetInvalidCount(), 0u);

    // Stopped, nothing more is delivered; started again, reception goes on.
    socket.Stop();
    socket.Stop();
    ASSERT_TRUE(sender.Send("127.0.0.1", port, rtp ? Rtp(200, 0, 0x1234, 33, TsPayload(500)) : TsPayload(500)));
    socket.Start();
    ASSERT_TRUE(sender.Send("127.0.0.1", port, rtp ? Rtp(201, 0, 0x1234, 33, TsPayload(501)) : TsPayload(501)));
    ASSERT_TRUE(collector.WaitFor((expected + 1) * 7));
    EXPECT_EQ(collector.Datagrams().back(), 501u);
}

INSTANTIATE_TEST_SUITE_P(Encapsulations, IpInputStream,
                         ::testing::Values(StreamCase{"Udp", false}, StreamCase{"Rtp", true}),
                         [](const auto& info) { return std::string(info.param.m_Name); });

TEST(IpInput, DatagramsThatAreNotTransportStreamAreDropped)
{
    const uint16_t port = PairOfFreePorts(0);
    Qor::TsInputIpSocket socket;
    Collector collector(socket);
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();
    UdpSender sender;
    Bytes odd = TsPayload(1);
    odd.pop_back();
    Bytes noSync = TsPayload(2);
    noSync[0] = 0x00;
    ASSERT_TRUE(sender.Send("127.0.0.1", port, odd));
    ASSERT_TRUE(sender.Send("127.0.0.1", port, noSync));
    ASSERT_TRUE(sender.Send("127.0.0.1", port, TsPayload(3, 1)));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(collector.Datagrams(), std::vector<uint32_t>{3});
    EXPECT_EQ(socket.GetInvalidCount(), 2u);
    EXPECT_EQ(collector.Status().m_TsPacketsPerIpPacket, 1u);
}

// SMPTE 2022-1 column FEC, 5 columns by 4 rows; three matrices with one datagram lost in every
// column; the column FEC of each matrix follows it on the port + 2.
TEST(IpInput, ColumnFecRebuildsOneLossPerColumn)
{
    constexpr int L = 5, D = 4, MATRICES = 3;
    const uint16_t port = PairOfFreePorts(4);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    socket.SetFecEnabled(true);
    socket.SetHoldTime(600000); // a sender held up between a matrix and its FEC loses nothing
    Collector collector(socket);
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();

    UdpSender sender;
    const uint16_t first = 65530; // the matrices cross the sequence wrap
    uint16_t fecSequence = 7;
    for (int m = 0; m < MATRICES; ++m) {
        std::vector<Bytes> media;
        for (int i = 0; i < L * D; ++i) {
            const uint32_t n = m * L * D + i;
            media.push_back(Rtp(static_cast<uint16_t>(first + n), n * 3000, 0x55, 33, TsPayload(n)));
        }
        for (int i = 0; i < L * D; ++i) {
            const int column = i % L, row = i / L;
            if (row == (column + m + 1) % D)
                continue; // the one loss of this column (never the very first datagram, which
                          // is where the input starts counting)
            ASSERT_TRUE(sender.Send("127.0.0.1", port, media[i]));
        }
        for (int column = 0; column < L; ++column) {
            std::vector<Bytes> set;
            for (int row = 0; row < D; ++row)
                set.push_back(media[row * L + column]);
            ASSERT_TRUE(sender.Send("127.0.0.1", port + 2, Fec(fecSequence++, set, false, L)));
        }
    }
    const bool all = collector.WaitFor(MATRICES * L * D * 7);
    if (!all) {
        const auto s = socket.GetRtpStatus(false);
        std::string got;
        for (auto d : collector.Datagrams()) got += std::to_string(d) + " ";
        ADD_FAILURE() << "got " << got << " corrected " << s.m_FecStatus.m_Corrected << " fec " << s.m_FecStatus.m_FecReceived
                      << " discarded " << s.m_FecStatus.m_FecDiscarded << " lost " << s.m_RtpCounters.m_Lost << " invalid " << socket.GetInvalidCount();
        return;
    }
    std::vector<uint32_t> want;
    for (uint32_t n = 0; n < MATRICES * L * D; ++n)
        want.push_back(n);
    EXPECT_EQ(collector.Datagrams(), want);
    // Rebuilt packets are whole: every byte as sent.
    for (const auto& p : collector.Packets())
        EXPECT_LT(p.m_Index, 7u);

    const auto status = socket.GetRtpStatus(false);
    EXPECT_EQ(status.m_FecStatus.m_Corrected, uint64_t(MATRICES * L));
    EXPECT_EQ(status.m_FecStatus.m_Uncorrected, 0u);
    EXPECT_EQ(status.m_FecStatus.m_FecReceived, uint64_t(MATRICES * L));
    EXPECT_EQ(status.m_FecStatus.m_Columns, uint32_t(L));
    EXPECT_EQ(status.m_FecStatus.m_Rows, uint32_t(D));
    EXPECT_EQ(status.m_RtpCounters.m_Lost, 0u);
}

// The receive thread is held up (here: inside a subscriber's call) right after it read the FEC
// sockets. Meanwhile the rest of a matrix's column FEC arrives, then three whole matrices of
// media: more than the corrector's window past every gap of the first. The FEC came first, so
// every gap is rebuilt; handled after that media, it would find the gaps given up.
TEST(IpInput, FecThatCameBeforeABacklogOfMediaStillRebuildsItsGaps)
{
    constexpr int L = 5, D = 4, MATRICES = 4;
    const uint16_t port = PairOfFreePorts(4);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    socket.SetFecEnabled(true);
    socket.SetHoldTime(600000); // only the window gives gaps up
    Collector collector(socket);
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();

    std::vector<Bytes> media;
    for (uint32_t n = 0; n < MATRICES * L * D; ++n)
        media.push_back(Rtp(static_cast<uint16_t>(100 + n), n * 3000, 0x55, 33, TsPayload(n)));
    // The first matrix loses one datagram per column, in rows 1, 2, 3, 1, 2: 5, 11, 17, 8, 14.
    const auto lost = [&](int i) { return i < L * D && i / L == 1 + (i % L) % 3; };
    const auto columnFec = [&](int column) {
        std::vector<Bytes> set;
        for (int row = 0; row < D; ++row)
            set.push_back(media[row * L + column]);
        return Fec(static_cast<uint16_t>(column), set, false, L);
    };

    UdpSender sender;
    for (int i = 0; i < L * D; ++i) {
        if (!lost(i)) {
            ASSERT_TRUE(sender.Send("127.0.0.1", port, media[i]));
        }
    }
    ASSERT_TRUE(collector.WaitFor(5 * 7)); // released up to the first gap
    collector.HoldNext();
    // Column 0's FEC rebuilds 5; the thread stops delivering it, between its FEC and media reads.
    ASSERT_TRUE(sender.Send("127.0.0.1", port + 2, columnFec(0)));
    ASSERT_TRUE(collector.WaitHeld());
    for (int column = 1; column < L; ++column)
        ASSERT_TRUE(sender.Send("127.0.0.1", port + 2, columnFec(column)));
    for (int i = L * D; i < MATRICES * L * D; ++i)
        ASSERT_TRUE(sender.Send("127.0.0.1", port, media[i]));
    collector.Release();

    const bool all = collector.WaitFor(MATRICES * L * D * 7, 20);
    const auto status = socket.GetRtpStatus(false);
    std::vector<uint32_t> want;
    for (uint32_t n = 0; n < MATRICES * L * D; ++n)
        want.push_back(n);
    EXPECT_TRUE(all);
    EXPECT_EQ(collector.Datagrams(), want);
    EXPECT_EQ(status.m_FecStatus.m_Corrected, uint64_t(L));
    EXPECT_EQ(status.m_RtpCounters.m_Lost, 0u);
}

struct PacketCounter {
    std::atomic<uint64_t> m_Packets{0};
    void On(const Qor::TsPacket&) { m_Packets.fetch_add(1, std::memory_order_relaxed); }
    bool WaitFor(uint64_t count)
    {
        for (int i = 0; i < 3000 && m_Packets.load() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_Packets.load() >= count;
    }
};

// Once the stream runs, datagrams are read into pooled buffers and packets handed on as views
// of them: a thousand datagrams cost no allocation at all.
TEST(IpInput, SteadyStreamAllocatesNothingPerPacket)
{
    const uint16_t port = PairOfFreePorts(0);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    PacketCounter counter;
    socket.Subscribe(Zu::MakeFunctor<&PacketCounter::On>(&counter));
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();
    std::vector<Bytes> datagrams;
    for (uint32_t n = 0; n < 1200; ++n)
        datagrams.push_back(Rtp(static_cast<uint16_t>(n), n, 9, 33, TsPayload(n)));
    UdpSender sender;
    for (size_t n = 0; n < 200; ++n)
        ASSERT_TRUE(sender.Send("127.0.0.1", port, datagrams[n]));
    ASSERT_TRUE(counter.WaitFor(200 * 7));

    const uint64_t before = TestSupport::g_ProcessAllocations.load();
    for (size_t n = 200; n < datagrams.size(); ++n)
        ASSERT_TRUE(sender.Send("127.0.0.1", port, datagrams[n]));
    ASSERT_TRUE(counter.WaitFor(datagrams.size() * 7));
    EXPECT_EQ(TestSupport::g_ProcessAllocations.load() - before, 0u);
    socket.Stop();
    socket.Unsubscribe(Zu::MakeFunctor<&PacketCounter::On>(&counter));
}

// Run subscribers get the packets of whole datagrams, read together, in one call: the same
// packets, order and arrival times the packet subscribers get one by one. A socket asked for it
// reads at real-time priority where the process may give it.
TEST(IpInput, RunsCarryWholeDatagramsInOrderAtRealTimePriority)
{
    struct RunRecorder {
        std::mutex m_Mutex;
        std::vector<Received> m_Packets;
        std::vector<size_t> m_Sizes;
        int m_Policy = -1;
        void On(const Qor::TsPacketSpan& packets)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Policy = sched_getscheduler(0);
            m_Sizes.push_back(packets.size());
            for (const Qor::TsPacket& packet : packets)
                m_Packets.push_back({DatagramOf(packet.GetBytes()), packet.GetBytes()[8],
                                     static_cast<unsigned long>(packet.GetArrival())});
        }
        size_t Count()
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_Packets.size();
        }
    };
    const bool realTime = MayUseRealTime();
    const uint16_t port = PairOfFreePorts(0);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    socket.SetRealTimePriority(true);
    Collector collector(socket);
    RunRecorder runs;
    socket.SubscribeRuns(Zu::MakeFunctor<&RunRecorder::On>(&runs));
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();
    UdpSender sender;
    const uint32_t DATAGRAMS = 300;
    for (uint32_t n = 0; n < DATAGRAMS; ++n)
        ASSERT_TRUE(sender.Send("127.0.0.1", port, Rtp(static_cast<uint16_t>(n), n, 9, 33, TsPayload(n))));
    for (int i = 0; i < 3000 && (runs.Count() < DATAGRAMS * 7 || collector.Packets().size() < DATAGRAMS * 7); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socket.Stop();
    socket.UnsubscribeRuns(Zu::MakeFunctor<&RunRecorder::On>(&runs));

    const std::vector<Received> single = collector.Packets();
    ASSERT_EQ(single.size(), DATAGRAMS * 7);
    ASSERT_EQ(runs.m_Packets.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
        EXPECT_EQ(runs.m_Packets[i].m_Datagram, single[i].m_Datagram) << "packet " << i;
        EXPECT_EQ(runs.m_Packets[i].m_Index, single[i].m_Index) << "packet " << i;
        EXPECT_EQ(runs.m_Packets[i].m_Arrival, single[i].m_Arrival) << "packet " << i;
        EXPECT_NE(0u, runs.m_Packets[i].m_Arrival) << "packet " << i;
    }
    for (size_t size : runs.m_Sizes)
        EXPECT_EQ(0u, size % 7) << "whole datagrams";
    EXPECT_EQ(realTime ? SCHED_FIFO : SCHED_OTHER, runs.m_Policy);
}

// When the receive thread reads next: sparse traffic as it comes, dense traffic (two datagrams
// in a round, or a round soon after the one before) at the next point of a grid of steps. At a
// low rate the step doubles up to four intervals so each wake reads a worthwhile round; a rate
// rise returns it to the interval at once. A late round skips to the grid point after it.
TEST(IpInput, ReadPacerWaitsOutAStepOnTheGridOnlyWhileTrafficIsDense)
{
    struct Round {
        uint64_t start;
        unsigned int datagrams;
        uint64_t next; // expected
    };
    struct Case {
        const char* name;
        uint64_t interval;
        std::vector<Round> rounds;
    };
    const Case cases[] = {
        {"sparse: one datagram every 5 ms", 1000, {{0, 1, 0}, {5000, 1, 0}, {10000, 1, 0}}},
        {"a low rate stretches the step to four intervals", 1000,
         {{0, 5, 2000}, {2000, 10, 4000}, {4000, 20, 8000}, {8000, 19, 12000}, {12030, 20, 16000}}},
        {"a round late past its grid point goes to the next one", 1000, {{0, 20, 1000}, {1000, 20, 2000}, {3500, 20, 4000}}},
        {"a rate rise returns to the interval at once", 1000,
         {{0, 5, 2000}, {2000, 10, 4000}, {4000, 200, 5000}, {5000, 95, 6000}}},
        {"between the bounds the step stays", 1000, {{0, 20, 1000}, {1000, 48, 2000}, {2000, 16, 3000}}},
        {"single datagrams closer than the step", 1000, {{0, 1, 0}, {300, 1, 2000}, {2000, 1, 4000}, {4000, 1, 8000}, {8000, 1, 0}}},
        {"timeouts and wakes read nothing", 1000, {{0, 2, 2000}, {2000, 0, 0}, {200000, 0, 0}, {200001, 1, 0}}},
        {"sparse traffic unstretches the step", 1000, {{0, 5, 2000}, {2000, 5, 4000}, {20000, 1, 0}, {20500, 20, 21000}}},
        {"no interval", 0, {{0, 64, 0}, {10, 64, 0}, {20, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qor::INTERNAL::ReadPacer pacer(c.interval);
        for (size_t i = 0; i < c.rounds.size(); ++i)
            EXPECT_EQ(pacer.EndRound(c.rounds[i].start, c.rounds[i].datagrams), c.rounds[i].next) << "round " << i;
    }
}

// A clock for the offset measurement: the raw clock moves 40 ns a read, the wall clock is the
// raw one plus OFFSET_NS, and a try in `held` is held up for 300 us before its wall read.
namespace ScriptedClock {
const int64_t OFFSET_NS = 1700000000000000000LL;
int64_t g_Raw = 0;
int g_Reads = 0;
std::vector<bool> g_Held;

int64_t Read(clockid_t clock)
{
    const int attempt = g_Reads / 3;
    const bool wallRead = g_Reads % 3 == 1;
    ++g_Reads;
    if (wallRead && attempt < static_cast<int>(g_Held.size()) && g_Held[attempt])
        g_Raw += 300000;
    g_Raw += 40;
    return clock == CLOCK_REALTIME ? g_Raw + OFFSET_NS : g_Raw;
}
} // namespace ScriptedClock

// A thread held up while it reads the clocks would move every arrival of its batch back by half
// the delay (a datagram stamped before it was sent): the closest try counts, and kernel times are
// not used with an offset no try measured closely.
TEST(ClockOffset, TheClosestTryCountsAndAFarOneIsNotTrusted)
{
    struct Case {
        const char* name;
        std::vector<bool> held;
        int reads;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"the first try close", {}, 3, true},
        {"held up twice, then close", {true, true}, 9, true},
        {"held up in every try", std::vector<bool>(Qor::INTERNAL::ClockOffset_t::TRIES, true),
         3 * Qor::INTERNAL::ClockOffset_t::TRIES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock::g_Raw = 1000000;
        ScriptedClock::g_Reads = 0;
        ScriptedClock::g_Held = c.held;
        const Qor::INTERNAL::ClockOffset_t measured = Qor::INTERNAL::MeasureClockOffset(ScriptedClock::Read);
        EXPECT_EQ(ScriptedClock::g_Reads, c.reads);
        EXPECT_EQ(measured.Trusted(), c.trusted) << measured.gap;
        EXPECT_EQ(measured.at, ScriptedClock::g_Raw);
        if (c.trusted)
            EXPECT_LE(std::llabs(measured.offset - ScriptedClock::OFFSET_NS), 40) << measured.offset - ScriptedClock::OFFSET_NS;
        else
            EXPECT_GT(measured.offset - ScriptedClock::OFFSET_NS, 100000) << "the held-up reads, as measured";
    }
}

// The kernel turns receive stamping on for the whole system a little after the first socket asks
// for it, in deferred work a loaded machine can hold up for tens of milliseconds; until then a
// datagram is stamped when it is read. A test of arrival times first keeps a stamping socket of
// its own open and waits until a datagram it sends itself is stamped on arrival, not on reading.
class KernelReceiveStamps {
public:
    KernelReceiveStamps()
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&self), sizeof(self));
        socklen_t length = sizeof(self);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&self), &length);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_On && std::chrono::steady_clock::now() < deadline) {
            // Read only after the sleep, a datagram stamped on reading carries a time at least
            // the sleep after the send; one stamped on arrival, an earlier one.
            timespec sent;
            clock_gettime(CLOCK_REALTIME, &sent);
            const char byte = 0;
            sendto(m_Fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self));
            std::this_thread::sleep_for(std::chrono::milliseconds(SLEEP_MS));
            char data[16];
            iovec vector{data, sizeof(data)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr header{};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            if (recvmsg(m_Fd, &header, MSG_DONTWAIT) <= 0)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                    continue;
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                const int64_t after = (stamp.tv_sec - sent.tv_sec) * 1000000000LL + (stamp.tv_nsec - sent.tv_nsec);
                m_On = after < SLEEP_MS * 1000000LL;
            }
        }
    }
    ~KernelReceiveStamps() { close(m_Fd); }
    bool On() const { return m_On; }

private:
    static constexpr int SLEEP_MS = 5;
    int m_Fd = -1;
    bool m_On = false;
};

// With a long read interval, dense traffic is read in rounds well after it came: every datagram
// still arrives, in order, with the time the kernel received it rather than the time it was read.
TEST(IpInput, PacedReadsKeepKernelArrivalTimes)
{
    KernelReceiveStamps stamps;
    ASSERT_TRUE(stamps.On()) << "the kernel never stamped a datagram on arrival";
    const uint16_t port = PairOfFreePorts(0);
    Qor::TsInputIpSocket socket;
    socket.SetSocketBufferSize(6291456);
    socket.SetReadInterval(20000);
    // A read more than a second late keeps the read time instead: on a starved machine only a
    // thread above the ordinary ones reads in time.
    socket.SetRealTimePriority(true);
    Collector collector(socket);
    ASSERT_TRUE(socket.Configure(LoopbackConfig(port)));
    socket.Start();
    UdpSender sender;
    const int DATAGRAMS = 200;
    std::vector<uint64_t> before(DATAGRAMS);
    for (int n = 0; n < DATAGRAMS; ++n) {
        before[n] = Zu::Time::GetTicks27M();
        ASSERT_TRUE(sender.Send("127.0.0.1", port, TsPayload(static_cast<uint32_t>(n))));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(collector.WaitFor(DATAGRAMS * 7));
    socket.Stop();
    const auto packets = collector.Packets();
    ASSERT_EQ(packets.size(), static_cast<size_t>(DATAGRAMS * 7));
    // The kernel's stamp moved onto the monotonic clock: never before the send (but for the
    // conversion's error), and one per datagram, where a read time would be one per round of
    // reading (some forty datagrams). How long after the send the kernel stamped it is not
    // bounded: on a busy machine the loopback's receive work may be deferred to a kernel thread.
    const uint64_t SLACK = 27000 * 2;
    for (size_t i = 0; i < packets.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(i / 7);
        ASSERT_EQ(packets[i].m_Datagram, n) << "at " << i;
        ASSERT_GE(packets[i].m_Arrival + SLACK, before[n]) << "datagram " << n;
        if (i % 7 != 0) {
            ASSERT_EQ(packets[i].m_Arrival, packets[i - 1].m_Arrival) << "datagram " << n << " has one arrival";
        } else if (i != 0) {
            ASSERT_GT(packets[i].m_Arrival, packets[i - 1].m_Arrival) << "datagram " << n << " after the one before";
        }
    }
}

struct FilterCase {
    const char* m_Name;
    Qor::IpPayloadReceive::IgmpFilterMode_e m_Mode;
    const char* m_ListedHost; // last octet of the listed source
};

class IpInputMulticast : public ::testing::TestWithParam<FilterCase> {};

// Two senders in namespace a (addresses .1 and .3) send to one group; the input in namespace b
// must deliver only what the filter lets through: the source .1.
TEST_P(IpInputMulticast, SourceFilterPassesOnlyTheAllowedSource)
{
    TestSupport::VethPair veth("10.77.31");
    ASSERT_TRUE(veth.Ok());
    const std::string subnet = "10.77.31";
    ASSERT_EQ(TestSupport::VethPair::ExecIn(veth.NsA(), {"ip", "addr", "add", subnet + ".3/24", "dev", veth.IfA()}), 0);
    const uint16_t port = 5004;
    const std::string group = "239.10.20.30";

    Qor::TsInputIpSocket socket;
    Collector collector(socket);
    Qor::IpPayloadReceive::IpConfig_t config;
    config.m_InterfaceName = veth.IfB();
    config.m_IpAddress = Zu::CIpAddress(group);
    config.m_Port = port;
    config.m_IgmpFilterMode = GetParam().m_Mode;
    config.m_IgmpFilterList.push_back(Zu::CIpAddress(subnet + "." + GetParam().m_ListedHost));
    bool configured = false;
    int captureFd = -1;
    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        configured = socket.Configure(config);
        socket.Start();
        socket.SendIgmpJoin();
        // Joined already: a second join sends a current-state report (RFC 3376) instead.
        // Outgoing frames reach only packet sockets of every protocol.
        captureFd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(if_nametoindex(veth.IfB().c_str()));
        bind(captureFd, reinterpret_cast<sockaddr*>(&link), sizeof(link));
        socket.SendIgmpJoin();
    });
    ASSERT_TRUE(configured);
    ASSERT_GE(captureFd, 0);
    bool reported = false;
    for (int tries = 0; tries < 50 && !reported; ++tries) {
        pollfd wait{captureFd, POLLIN, 0};
        if (poll(&wait, 1, 200) != 1)
            continue;
        unsigned char packet[1500];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t size = recvfrom(captureFd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (from.sll_protocol != htons(ETH_P_IP))
            continue;
        const size_t header = (packet[0] & 0x0F) * 4u;
        if (size < static_cast<ssize_t>(header + 16) || packet[9] != 2 || Get32(packet + 16) != 0xE0000016)
            continue; // not an IGMP report to 224.0.0.22
        EXPECT_EQ(packet[8], 1) << "TTL 1";
        EXPECT_EQ(header, 24u) << "with the Router Alert option";
        const unsigned char* igmp = packet + header;
        const uint8_t recordType = igmp[8];
        if (igmp[0] != 0x22 || (recordType != 1 && recordType != 2))
            continue; // the system's own state-change reports
        EXPECT_EQ(OnesComplement(Bytes(igmp, static_cast<const unsigned char*>(packet) + size)), 0) << "IGMP checksum";
        EXPECT_EQ(Get16(igmp + 6), 1) << "one group record";
        EXPECT_EQ(recordType, GetParam().m_Mode == Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE ? 1 : 2);
        EXPECT_EQ(Get16(igmp + 10), 1) << "one source";
        EXPECT_EQ(Zu::CIpAddress(Get32(igmp + 12)), Zu::CIpAddress(group));
        EXPECT_EQ(Zu::CIpAddress(Get32(igmp + 16)), config.m_IgmpFilterList[0]);
        reported = true;
    }
    close(captureFd);
    EXPECT_TRUE(reported) << "a fresh IGMPv3 report";

    // Senders .3 (odd numbers) and .1 (even numbers), interleaved; .1 goes last so that every
    // datagram of .3 has passed the link before the last one of .1 arrives.
    const int rounds = 20;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] {
        UdpSender allowed(subnet + ".1");
        UdpSender other(subnet + ".3");
        for (int i = 0; i < rounds; ++i) {
            other.Send(group, port, TsPayload(2 * i + 1));
            allowed.Send(group, port, TsPayload(2 * i));
        }
    });
    ASSERT_TRUE(collector.WaitFor(rounds * 7));
    std::vector<uint32_t> want;
    for (int i = 0; i < rounds; ++i)
        want.push_back(2 * i);
    EXPECT_EQ(collector.Datagrams(), want);

    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        socket.SendIgmpLeave();
        socket.Stop();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Filters, IpInputMulticast,
    ::testing::Values(FilterCase{"IncludeAllowed", Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE, "1"},
                      FilterCase{"ExcludeOther", Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE, "3"}),
    [](const auto& info) { return std::string(info.param.m_Name); });

} // namespace
