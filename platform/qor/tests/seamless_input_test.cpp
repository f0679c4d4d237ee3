// Two-path seamless RTP (SMPTE 2022-7): the merge on its own, then the input on real sockets
// with the two paths losing different packets.

#include "media_test_helpers.h"

#include "QorSeamless.h"

#include "TestSupport/TestNet.h"
#include "net_test_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
typedef Qor::RtpSeamlessSwitcher Switcher;
constexpr unsigned long MS = 27000;

Zu::CSlice<unsigned char> Payload(uint16_t sequence)
{
    unsigned char bytes[188] = {0x47, 0x01, 0x00, 0x10};
    bytes[4] = static_cast<unsigned char>(sequence >> 8);
    bytes[5] = static_cast<unsigned char>(sequence);
    return Zu::CSlice<unsigned char>::CopyOf(bytes, sizeof(bytes));
}

std::vector<uint16_t> Sequences(const std::vector<Switcher::Released_t>& released)
{
    std::vector<uint16_t> out;
    for (const Switcher::Released_t& r : released)
    {
        out.push_back(r.m_Sequence);
        EXPECT_EQ(r.m_Sequence >> 8, r.m_Payload[4]) << "the payload is the packet's own";
    }
    return out;
}

std::vector<uint16_t> Range(uint16_t first, size_t count)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < count; ++i)
    {
        out.push_back(static_cast<uint16_t>(first + i));
    }
    return out;
}

// Path 2 runs 20 packets behind path 1; path 1 loses every 7th packet, path 2 every 11th one
// that path 1 did not lose. The merged stream is whole and in order across the 16-bit wrap,
// and each path's counters show its own losses.
TEST(RtpSeamlessSwitcher, MergesTwoLossyPathsWithoutAGap)
{
    Switcher merge;
    std::vector<Switcher::Released_t> out;
    merge.Configure({100, 500}, out);
    const uint16_t first = 65000;
    const size_t count = 2000;
    auto lost1 = [](size_t i) { return i % 7 == 3; };
    auto lost2 = [](size_t i) { return i % 11 == 5 && i % 7 != 3; };
    size_t expectedLost1 = 0;
    size_t expectedLost2 = 0;
    unsigned long now = 1000 * MS;
    for (size_t step = 0; step < count + 20; ++step, now += MS / 10)
    {
        if (step < count)
        {
            if (lost1(step))
            {
                ++expectedLost1;
            }
            else
            {
                merge.PutPacket(1, static_cast<uint16_t>(first + step), Payload(static_cast<uint16_t>(first + step)), now, out);
            }
        }
        if (step >= 20)
        {
            const size_t i = step - 20;
            if (lost2(i))
            {
                ++expectedLost2;
            }
            else
            {
                merge.PutPacket(2, static_cast<uint16_t>(first + i), Payload(static_cast<uint16_t>(first + i)), now, out);
            }
        }
    }
    EXPECT_EQ(Range(first, count), Sequences(out));
    EXPECT_FALSE(merge.IsHolding());
    const Switcher::MergeCounters_t merged = merge.GetMergeCounters(false);
    EXPECT_EQ(0u, merged.m_Lost);
    EXPECT_EQ(count, merged.m_Released);
    const Qor::RtpCorrector::RtpCounters_t c1 = merge.GetPathCounters(1, true);
    const Qor::RtpCorrector::RtpCounters_t c2 = merge.GetPathCounters(2, false);
    EXPECT_EQ(expectedLost1, c1.m_Lost);
    EXPECT_EQ(expectedLost2, c2.m_Lost);
    EXPECT_EQ(0u, c1.m_Duplicate + c1.m_OutOfOrder + c1.m_Discontinuity);
    EXPECT_EQ(0u, merge.GetPathCounters(1, false).m_Lost) << "reset";
    uint64_t received[2];
    merge.TakeReceived(received);
    EXPECT_EQ(count - expectedLost1, received[0]);
    EXPECT_EQ(count - expectedLost2, received[1]);
}

// A number both paths lost holds the packets behind it until the buffer is full or the time
// aim is reached, whichever comes first; then it is given up and counted.
TEST(RtpSeamlessSwitcher, GapLostOnBothPathsFollowsCountAndTimeAims)
{
    struct Case
    {
        uint16_t buffer;
        uint16_t delayMs;
        size_t releasedBeforeTimeout; // of the 50 packets after the gap, fed 1 ms apart
    };
    // A buffer of 10 packets gives the gap up at the 10th packet behind it; a buffer of 60000
    // (clamped to MAX_WINDOW) waits for the 500 ms aim.
    for (const Case& c : {Case{10, 500, 50}, Case{60000, 500, 0}})
    {
        SCOPED_TRACE(c.buffer);
        Switcher merge;
        std::vector<Switcher::Released_t> out;
        merge.Configure({c.buffer, c.delayMs}, out);
        EXPECT_LE(merge.GetWindow(), Switcher::MAX_WINDOW);
        unsigned long now = 1000 * MS;
        merge.PutPacket(1, 10, Payload(10), now, out);
        for (uint16_t s = 12; s < 62; ++s)
        {
            now += MS;
            merge.PutPacket(1, s, Payload(s), now, out);
            merge.PutPacket(2, s, Payload(s), now, out);
        }
        EXPECT_EQ(1 + c.releasedBeforeTimeout, out.size());
        merge.CheckTimeout(now + 400 * MS, out);
        EXPECT_EQ(1 + c.releasedBeforeTimeout, out.size()) << "not before the time aim";
        merge.CheckTimeout(now + 600 * MS, out);
        ASSERT_EQ(51u, out.size());
        std::vector<uint16_t> expected = {10};
        const std::vector<uint16_t> rest = Range(12, 50);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(expected, Sequences(out));
        EXPECT_EQ(1u, merge.GetMergeCounters(false).m_Lost);
    }
}

// The sender starts again with unrelated numbers: after a few packets the merge follows them.
// Resizing the buffer while packets are held keeps them.
TEST(RtpSeamlessSwitcher, SenderRestartAndResizeWhileHolding)
{
    Switcher merge;
    std::vector<Switcher::Released_t> out;
    unsigned long now = 1000 * MS;
    for (uint16_t s = 100; s < 110; ++s)
    {
        merge.PutPacket(1, s, Payload(s), now++, out);
    }
    merge.PutPacket(1, 111, Payload(111), now++, out); // 110 missing: 111 is held
    merge.Configure({2000, 500}, out);
    EXPECT_TRUE(merge.IsHolding());
    merge.PutPacket(2, 110, Payload(110), now++, out);
    EXPECT_EQ(Range(100, 12), Sequences(out));
    out.clear();
    for (uint16_t s = 40000; s < 40000 + 2 * Switcher::RESYNC_COUNT; ++s)
    {
        merge.PutPacket(1, s, Payload(s), now++, out);
    }
    EXPECT_EQ(1u, merge.GetMergeCounters(false).m_Restarts);
    EXPECT_EQ(Range(40000 + Switcher::RESYNC_COUNT - 1, Switcher::RESYNC_COUNT + 1), Sequences(out));
}

TEST(RtpSeamlessSwitcher, MergeBufferPacketsAreClampedNotWrapped)
{
    struct Case
    {
        uint64_t bitrate;
        uint64_t perRtp;
        uint16_t packets;
    };
    const Case cases[] = {
        {20000000, 7, 942},       // 10 Mbit / 10624 bits, rounded up
        {12000000, 7, 565},
        {1000000, 7, 48},         // low rates too: 500 ms, not a fixed 100 packets
        {3000000000ULL, 7, 65535}, // 141190 packets would wrap to 10118
        {1000, 7, 1},
        {0, 7, 0},
        {20000000, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.packets, Switcher::GetMergeBufferPackets(c.bitrate, c.perRtp, 500)) << c.bitrate;
    }
}

// ---- the input on sockets --------------------------------------------------------------------

struct Received
{
    std::mutex m_Mutex;
    std::vector<uint32_t> m_Counters; // the counter each TS packet carries
    std::vector<uint8_t> m_Cc;
    std::vector<Qor::TsInputSeamlessRtp::SeamlessRtpStatus_t> m_Status;
    bool m_Arrival = true;

    void Put(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const unsigned char* p = packet.GetBytes();
        m_Counters.push_back((static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
        m_Cc.push_back(packet.GetContinuityCounter());
        m_Arrival = m_Arrival && packet.GetArrival() != 0;
    }

    // As a run subscriber: the same record, and the size of each run.
    std::vector<size_t> m_RunSizes;
    void PutRun(const Qor::TsPacketSpan& packets)
    {
        for (const Qor::TsPacket& packet : packets)
        {
            Put(packet);
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RunSizes.push_back(packets.size());
    }

    void Status(const Qor::TsInputSeamlessRtp::SeamlessRtpStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Status.push_back(status);
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Counters.size();
    }

    uint32_t LastActivePath()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Status.empty() ? 0 : m_Status.back().m_ActivePath;
    }
};

// An RTP datagram of 7 TS packets whose payloads count up from 7 x sequence number.
std::vector<unsigned char> Datagram(uint32_t index)
{
    std::vector<unsigned char> d(12 + 7 * 188, 0xFF);
    d[0] = 0x80;
    d[1] = 33;
    d[2] = static_cast<unsigned char>(index >> 8);
    d[3] = static_cast<unsigned char>(index);
    d[7] = static_cast<unsigned char>(index);
    d[11] = 0x55;
    for (uint32_t k = 0; k < 7; ++k)
    {
        unsigned char* p = d.data() + 12 + 188 * k;
        const uint32_t counter = index * 7 + k;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<unsigned char>(0x10 | (counter & 0x0F));
        p[4] = static_cast<unsigned char>(counter >> 24);
        p[5] = static_cast<unsigned char>(counter >> 16);
        p[6] = static_cast<unsigned char>(counter >> 8);
        p[7] = static_cast<unsigned char>(counter);
    }
    return d;
}

void SendTo(int fd, uint16_t port, const std::vector<unsigned char>& datagram)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
              sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

TEST(TsInputSeamlessRtp, PathsLosingDifferentPacketsGiveAGapFreeStream)
{
    const uint16_t port1 = TestSupport::FreePort(SOCK_DGRAM);
    uint16_t port2 = TestSupport::FreePort(SOCK_DGRAM);
    while (port2 == port1)
    {
        port2 = TestSupport::FreePort(SOCK_DGRAM);
    }
    Qor::TsInputSeamlessRtp input;
    Received received;
    Received runs;
    input.Subscribe(Zu::MakeFunctor<&Received::Put>(&received));
    input.SubscribeRuns(Zu::MakeFunctor<&Received::PutRun>(&runs));
    input.SubscribeSeamlessRtpStatus(Zu::MakeFunctor<&Received::Status>(&received));
    input.SetSocketBufferSize(6291456);
    input.SetRtpSeamlessConfig({100, 500});
    Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t config;
    config.m_Path1 = NetTest::LoopbackConfig(port1);
    config.m_Path2 = NetTest::LoopbackConfig(port2);
    ASSERT_TRUE(input.ConfigureIp(config));
    input.Start();
    input.Start();
    input.SendIgmpJoin(); // unicast: nothing to join, and no harm
    ASSERT_TRUE(input.IsStarted());

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Path 2 runs 5 datagrams behind path 1; each path drops its own packets.
    const uint32_t count = 3000;
    auto drop1 = [](uint32_t i) { return i % 10 == 3; };
    auto drop2 = [](uint32_t i) { return i % 13 == 5 && i % 10 != 3; };
    uint32_t dropped1 = 0;
    uint32_t dropped2 = 0;
    for (uint32_t step = 0; step < count + 5; ++step)
    {
        if (step < count)
        {
            drop1(step) ? ++dropped1 : (SendTo(fd, port1, Datagram(step)), 0);
        }
        if (step >= 5)
        {
            drop2(step - 5) ? ++dropped2 : (SendTo(fd, port2, Datagram(step - 5)), 0);
        }
        if (step % 50 == 49)
        {
            // Keep at most a few hundred datagrams in flight, so that a stalled receiver on a
            // busy machine never overflows its socket buffers (which would lose a packet on
            // both paths at once).
            ASSERT_TRUE(QorTest::WaitFor([&] { return received.Count() + 7 * 300 >= 7 * static_cast<size_t>(step); }));
        }
    }
    ASSERT_TRUE(QorTest::WaitFor([&] { return received.Count() >= count * 7; }))
        << received.Count() << " packets; merge lost " << input.GetMergeCounters(false).m_Lost << ", datagrams "
        << input.GetDatagramCount();
    {
        std::lock_guard<std::mutex> lock(received.m_Mutex);
        ASSERT_EQ(count * 7, received.m_Counters.size());
        for (uint32_t i = 0; i < received.m_Counters.size(); ++i)
        {
            ASSERT_EQ(i, received.m_Counters[i]) << "gap or reorder at " << i;
            ASSERT_EQ(i & 0x0F, received.m_Cc[i]);
        }
        EXPECT_TRUE(received.m_Arrival) << "packets carry their arrival time";
    }
    // Path 2 runs behind: its last gap is seen when its last datagrams arrive, which may be
    // after the merged stream is complete.
    static_cast<void>(QorTest::WaitFor(
        [&] {
            const Qor::TsInputSeamlessRtp::SeamlessRtpCounters_t now = input.GetRtpCounters(false);
            return now.m_Path1.m_Lost >= dropped1 && now.m_Path2.m_Lost >= dropped2;
        },
        10));
    const Qor::TsInputSeamlessRtp::SeamlessRtpCounters_t counters = input.GetRtpCounters(false);
    EXPECT_EQ(dropped1, counters.m_Path1.m_Lost);
    EXPECT_EQ(dropped2, counters.m_Path2.m_Lost);
    EXPECT_EQ(0u, input.GetMergeCounters(false).m_Lost);
    EXPECT_EQ(0u, input.GetInvalidCount());
    EXPECT_GT(input.GetCalculatedBitrate(true), 0u);

    // Path 1 stops: the stream goes on from path 2 and the active path follows.
    input.SetRtpSeamlessConfig({Switcher::GetMergeBufferPackets(10000000, 7, 500), 500});
    uint32_t next = count;
    ASSERT_TRUE(QorTest::WaitFor([&] {
        for (int i = 0; i < 20; ++i)
        {
            SendTo(fd, port2, Datagram(next++));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return received.LastActivePath() == 2;
    }));
    ASSERT_TRUE(QorTest::WaitFor([&] { return received.Count() >= next * 7; }));
    {
        // The run subscriber got the same stream, whole datagrams per call.
        std::lock_guard<std::mutex> lock(received.m_Mutex);
        std::lock_guard<std::mutex> runLock(runs.m_Mutex);
        EXPECT_EQ(received.m_Counters, runs.m_Counters);
        EXPECT_EQ(received.m_Cc, runs.m_Cc);
        EXPECT_TRUE(runs.m_Arrival);
        for (size_t size : runs.m_RunSizes)
        {
            ASSERT_EQ(0u, size % 7) << "a datagram split between runs";
        }
    }
    {
        std::lock_guard<std::mutex> lock(received.m_Mutex);
        ASSERT_FALSE(received.m_Status.empty());
        EXPECT_EQ(7u, received.m_Status.front().m_TsPacketsPerRtpPacket);
        EXPECT_EQ(Qor::TsInputIp::ENCAPSULATION_RTP, received.m_Status.front().m_Encapsulation);
        EXPECT_EQ(1u, received.m_Status.front().m_ActivePath);
        for (uint32_t i = 0; i < received.m_Counters.size(); ++i)
        {
            ASSERT_EQ(i, received.m_Counters[i]);
        }
    }
    // Counters reset for both paths.
    input.GetRtpCounters(true);
    EXPECT_EQ(0u, input.GetRtpCounters(false).m_Path1.m_Lost);

    input.Stop();
    input.Stop();
    EXPECT_FALSE(input.IsStarted());
    // Not RTP: counted invalid once running again.
    input.Start();
    const std::vector<unsigned char> plain(7 * 188, 0x47);
    SendTo(fd, port1, plain);
    EXPECT_TRUE(QorTest::WaitFor([&] { return input.GetInvalidCount() == 1; }));
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&Received::Put>(&received));
    input.UnsubscribeRuns(Zu::MakeFunctor<&Received::PutRun>(&runs));
    input.UnsubscribeSeamlessRtpStatus(Zu::MakeFunctor<&Received::Status>(&received));
    close(fd);
}

// One path whose interface does not exist still lets the other path run; with neither, the
// configuration fails.
TEST(TsInputSeamlessRtp, ConfigurationFailsOnlyWithoutAnyPath)
{
    Qor::TsInputSeamlessRtp input;
    Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t config;
    config.m_Path1 = NetTest::LoopbackConfig(TestSupport::FreePort(SOCK_DGRAM));
    config.m_Path2 = NetTest::LoopbackConfig(TestSupport::FreePort(SOCK_DGRAM));
    config.m_Path2.m_InterfaceName = "nosuchif0";
    EXPECT_TRUE(input.ConfigureIp(config));
    config.m_Path1.m_InterfaceName = "nosuchif1";
    EXPECT_FALSE(input.ConfigureIp(config));
    input.Start(); // waits for a configuration
    EXPECT_FALSE(input.IsStarted());
    config.m_Path1.m_InterfaceName = "lo";
    EXPECT_TRUE(input.ConfigureIp(config));
    EXPECT_TRUE(input.IsStarted());
    input.Stop();
}
} // namespace
