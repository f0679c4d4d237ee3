// The seamless switcher alone: two synthetic paths, an injected clock, and the releases and
// drops it makes. ReleaseDue runs one pass of the thread's work at the clock's time.

#include "RistSeamlessSwitcher.h"

#include "TestSupport/EndsWithin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Qor::RistSeamlessPacket_t;
using Qor::RistSeamlessSwitcher;

const uint64_t MS = RistSeamlessSwitcher::NTP_PER_MS;
const uint32_t HOLD_MS = 100;

struct FakeClock
{
    uint64_t now = 1000 * MS;
    uint64_t Now() const { return now; }
};

struct Sink
{
    std::mutex mutex;
    std::vector<uint16_t> released;
    std::vector<uint32_t> releasedPath;
    std::vector<uint16_t> dropped;
    std::vector<RistSeamlessSwitcher::SeamlessRistStatus_t> statuses;

    void Released(const RistSeamlessPacket_t& packet)
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(packet.seq);
        releasedPath.push_back(packet.path);
    }
    void Dropped(const RistSeamlessPacket_t& packet)
    {
        dropped.push_back(packet.seq);
    }
    void Status(const RistSeamlessSwitcher::SeamlessRistStatus_t& status)
    {
        statuses.push_back(status);
    }
    size_t ReleasedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return released.size();
    }
};

RistSeamlessPacket_t Packet(uint16_t seq, uint64_t arrival, uint32_t path)
{
    RistSeamlessPacket_t packet;
    packet.payload = Zu::CSlice<unsigned char>::CopyOf(reinterpret_cast<const unsigned char*>("\x47"), 1);
    packet.seq = seq;
    packet.arrival = arrival;
    packet.path = path;
    return packet;
}

struct Bench
{
    Bench()
        : switcher(Zu::MakeFunctor<&FakeClock::Now>(&clock))
    {
        switcher.SetSeamlessBufferSize(HOLD_MS);
        switcher.SubscribePacket(Zu::MakeFunctor<&Sink::Released>(&sink));
        switcher.SubscribeFreePacket(Zu::MakeFunctor<&Sink::Dropped>(&sink));
        switcher.SubscribeStatus(Zu::MakeFunctor<&Sink::Status>(&sink));
    }

    ~Bench()
    {
        switcher.FreeTwoQueues();
    }

    // Every packet of both paths arrives now; then the clock passes the hold time.
    void Feed(const std::vector<int>& path1, const std::vector<int>& path2)
    {
        for (int seq : path1)
        {
            switcher.PutRistPacketPath1(Packet(static_cast<uint16_t>(seq), clock.now, 1));
        }
        for (int seq : path2)
        {
            switcher.PutRistPacketPath2(Packet(static_cast<uint16_t>(seq), clock.now, 2));
        }
    }

    void PassHoldTime()
    {
        clock.now += (HOLD_MS + 1) * MS;
        switcher.ReleaseDue();
    }

    FakeClock clock;
    Sink sink;
    RistSeamlessSwitcher switcher;
};

class SwitcherTest : public testing::Test, public Bench
{
};

std::vector<uint16_t> Seqs(std::initializer_list<int> values)
{
    std::vector<uint16_t> out;
    for (int value : values)
    {
        out.push_back(static_cast<uint16_t>(value));
    }
    return out;
}

// What came out and what was dropped, with nothing left in either queue.
void ExpectOutcome(Bench& bench, const std::vector<uint16_t>& released, const std::vector<uint16_t>& dropped)
{
    EXPECT_EQ(released, bench.sink.released);
    EXPECT_EQ(dropped, bench.sink.dropped);
    EXPECT_EQ(0u, bench.switcher.GetQueueSize(1));
    EXPECT_EQ(0u, bench.switcher.GetQueueSize(2));
}

TEST(SwitcherSequence, DistanceClasses)
{
    struct Case
    {
        uint32_t x, y;
        bool precedes, far;
    };
    const Case cases[] = {
        {10, 11, true, false},      {11, 10, false, false},   {65535, 0, true, false}, {0, 65535, false, false},
        {65500, 20, true, false},   {100, 2600, true, false}, {100, 2601, false, true}, {2601, 100, false, true},
        {0, 63035, false, true},    {0, 63036, false, false}, {63036, 0, true, false},  {7, 7, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.precedes, RistSeamlessSwitcher::Precedes(c.x, c.y)) << c.x << " " << c.y;
        EXPECT_EQ(c.far, RistSeamlessSwitcher::FarApart(c.x, c.y)) << c.x << " " << c.y;
    }
}

// Each row: what both paths carry (all arriving at once), what comes out and what is dropped.
TEST(SwitcherMerge, Table)
{
    struct Case
    {
        const char* name;
        std::vector<int> path1, path2;
        std::vector<uint16_t> released, dropped;
    };
    const std::vector<Case> cases = {
        {"one path only", {1, 2, 3}, {}, Seqs({1, 2, 3}), {}},
        {"other path only", {}, {7, 8}, Seqs({7, 8}), {}},
        {"same stream on both", {1, 2, 3}, {1, 2, 3}, Seqs({1, 2, 3}), Seqs({1, 2, 3})},
        {"path 1 lost 2", {1, 3}, {1, 2, 3}, Seqs({1, 2, 3}), Seqs({1, 3})},
        {"wrap 65535 to 0", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}, Seqs({65534, 65535, 0, 1}),
         Seqs({65534, 65535, 0, 1})},
        {"wrapped heads: the one below 65535 first", {2}, {65535, 0, 1, 2}, Seqs({65535, 0, 1, 2}), Seqs({2})},
        // The other path lacks s = 5: drop what precedes it, keep what follows.
        {"other path lacks s", {4, 5, 6, 7}, {3, 4, 6, 7}, Seqs({3, 4, 5, 6, 7}), Seqs({4, 6, 7})},
        {"heads far apart: path 1 wins", {10, 11}, {9000, 9001}, Seqs({10, 11}), Seqs({9000, 9001})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.Feed(c.path1, c.path2);
        bench.PassHoldTime();
        ExpectOutcome(bench, c.released, c.dropped);
    }
}

// The case the mend is about: path 2 arrives late with stale packets and lacks 8 and 9. Taking
// 9 from path 1 drops the stale ones but not 10 and 11, so when path 1 then lacks 10, path 2
// still has it.
TEST_F(SwitcherTest, ProtectionPacketsAfterAGapSurvive)
{
    Feed({5, 6, 7, 8}, {});
    PassHoldTime();
    Feed({9, 11}, {5, 6, 7, 10, 11});
    PassHoldTime();
    EXPECT_EQ(Seqs({5, 6, 7, 8, 9, 10, 11}), sink.released);
    EXPECT_EQ(Seqs({5, 6, 7, 11}), sink.dropped);
    EXPECT_EQ(2u, switcher.GetStatus().path);
}

// Copies that come after their numbers went out (the slower path, or a path that recovered a
// loss late) are dropped, also when they are all there is: nothing goes out twice or out of
// order, whichever path is behind.
TEST(SwitcherMerge, LateCopiesOfPacketsAlreadyOutAreDropped)
{
    struct Case
    {
        const char* name;
        std::vector<int> first1, first2; // the first arrivals, released
        std::vector<int> late1, late2;   // then these, after the first ones went out
        std::vector<uint16_t> released, dropped;
    };
    const std::vector<Case> cases = {
        {"path 2 behind, path 1 idle", {5, 6, 7, 8}, {}, {}, {6, 7, 8, 9}, Seqs({5, 6, 7, 8, 9}), Seqs({6, 7, 8})},
        {"path 1 behind, path 2 idle", {}, {5, 6, 7, 8}, {6, 7, 8, 9}, {}, Seqs({5, 6, 7, 8, 9}), Seqs({6, 7, 8})},
        {"only copies come", {5, 6, 7, 8}, {5, 6}, {}, {7, 8}, Seqs({5, 6, 7, 8}), Seqs({5, 6, 7, 8})},
        {"copies on both, new on one", {5, 6, 7}, {5, 6, 7}, {6, 7, 8}, {7}, Seqs({5, 6, 7, 8}),
         Seqs({5, 6, 7, 6, 7, 7})},
        {"copies then new across the wrap", {65534, 65535}, {}, {}, {65535, 0, 1}, Seqs({65534, 65535, 0, 1}),
         Seqs({65535})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.Feed(c.first1, c.first2);
        bench.PassHoldTime();
        bench.Feed(c.late1, c.late2);
        bench.PassHoldTime();
        ExpectOutcome(bench, c.released, c.dropped);
    }
}

TEST_F(SwitcherTest, SwitchesToThePathThatHasTheExpectedPacketAndReportsIt)
{
    Feed({1, 2}, {1, 2});
    PassHoldTime();
    ASSERT_FALSE(sink.statuses.empty());
    EXPECT_EQ(1u, sink.statuses.back().path);
    EXPECT_TRUE(sink.statuses.back().pathsAligned);
    Feed({4}, {3, 4});
    PassHoldTime();
    EXPECT_EQ(Seqs({1, 2, 3, 4}), sink.released);
    EXPECT_EQ(2u, sink.statuses.back().path);
}

TEST_F(SwitcherTest, ResynchronisesWhenBothHeadsAreFarFromTheExpectedNumber)
{
    Feed({100, 101}, {100, 101});
    PassHoldTime();
    Feed({5000, 5001}, {5000, 5001});
    PassHoldTime();
    EXPECT_EQ(Seqs({100, 101, 5000, 5001}), sink.released);
}

TEST_F(SwitcherTest, HoldsEachPacketForTheHoldTime)
{
    Feed({1}, {});
    clock.now += (HOLD_MS - 1) * MS;
    EXPECT_EQ(0u, switcher.ReleaseDue());
    clock.now += 2 * MS;
    EXPECT_EQ(1u, switcher.ReleaseDue());
}

TEST_F(SwitcherTest, AFullPathHandsNewPacketsStraightToTheDropSubscribers)
{
    for (size_t i = 0; i < RistSeamlessSwitcher::MAX_QUEUE + 3; ++i)
    {
        switcher.PutRistPacketPath1(Packet(static_cast<uint16_t>(i), clock.now, 1));
    }
    EXPECT_EQ(RistSeamlessSwitcher::MAX_QUEUE, switcher.GetQueueSize(1));
    EXPECT_EQ(Seqs({5005, 5006, 5007}), sink.dropped);
    switcher.FreeTwoQueues();
    EXPECT_EQ(3u + RistSeamlessSwitcher::MAX_QUEUE, sink.dropped.size());
}

TEST_F(SwitcherTest, APacketWithoutPayloadIsNotDeliveredAndRestartsTheChoice)
{
    RistSeamlessPacket_t empty = Packet(1, clock.now, 1);
    empty.payload.Reset();
    switcher.PutRistPacketPath1(empty);
    switcher.PutRistPacketPath1(Packet(2, clock.now, 1));
    PassHoldTime();
    EXPECT_EQ(Seqs({2}), sink.released);
    EXPECT_EQ(Seqs({1}), sink.dropped);
}

uint64_t NtpNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((static_cast<uint64_t>(ts.tv_sec) + 2208988800ULL) << 32) |
           ((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000ULL);
}

// With the thread and the wall clock: a path that stops still gets its last packets out,
// without any further arrival to wake the switcher.
TEST(SwitcherThread, ReleasesTheLastPacketsOfAStreamThatStops)
{
    RistSeamlessSwitcher switcher;
    Sink sink;
    switcher.SetSeamlessBufferSize(20);
    switcher.SubscribePacket(Zu::MakeFunctor<&Sink::Released>(&sink));
    switcher.Stop(); // never started: returns at once
    switcher.Start();
    for (uint16_t seq = 1; seq <= 3; ++seq)
    {
        switcher.PutRistPacketPath1(Packet(seq, NtpNow(), 1));
    }
    for (int i = 0; i < 1000 && sink.ReleasedCount() < 3; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(3u, sink.ReleasedCount());
    switcher.Stop();
    switcher.Stop();
    switcher.UnsubscribePacket(Zu::MakeFunctor<&Sink::Released>(&sink));
}

// A stop right after a start (an input started and closed in one breath), before the switcher's
// thread has had a turn: the stop returns. On one processor the thread gets no turn before the
// stop unless the stop lets it have one; a stop that paused the thread before it ever ran its loop
// waited for ever for the loop to say it had stopped (seen as an input whose end never came on a
// busy machine). Fresh switchers (a thread's very first turn) and one started again and again.
TEST(SwitcherThread, AStopRightAfterAStartReturns)
{
    cpu_set_t all;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(all), &all));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // This thread's threads, and theirs, are made on the one processor too.
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
    TestSupport::EndsWithin(
        "a stop waited for a switcher thread it had kept from running",
        [] {
            for (int i = 0; i < 50; ++i)
            {
                RistSeamlessSwitcher fresh;
                fresh.Start();
                fresh.Stop();
            }
            RistSeamlessSwitcher again;
            for (int i = 0; i < 200; ++i)
            {
                again.Start();
                again.Stop();
            }
        },
        std::chrono::seconds(15));
    sched_setaffinity(0, sizeof(all), &all);
}
} // namespace
