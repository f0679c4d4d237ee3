/*
 * Checks the Zu clock and atomic helpers. Fixed seconds-plus-nanoseconds readings go through the
 * four INTERNAL conversions at 1 kHz, 1 MHz, 1 GHz and 27 MHz, each of which truncates its result.
 * Live readings of each unit are bracketed between two 1 GHz readings to show they share one
 * monotonic clock. The atomic tests check wraparound, the values returned, and that counts from
 * several threads add up.
 */
#include "ZuAtomic.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace
{
struct ClockCase
{
    uint64_t seconds;
    uint64_t nanoseconds;
    uint64_t ticks1K;
    uint64_t ticks1M;
    uint64_t ticks1G;
    uint64_t ticks27M;
};

TEST(TimeTest, ConversionsOfClockReadings)
{
    // Trace of {2, 999999}: at 1 MHz it is 2000000 + 999 = 2000999, and at 27 MHz it is 54000000 +
    // 999999 * 27 / 1000 = 54000000 + 26999 = 54026999. In the last row, 27000000 * 1000000000 is
    // 2.7e16, below the 2^64 limit of about 1.8e19.
    const ClockCase cases[] = {
        {0, 0, 0, 0, 0, 0},
        {5, 999999999, 5999, 5999999, 5999999999ULL, 161999999},
        {2, 999999, 2000, 2000999, 2000999999ULL, 54026999},
        {2, 1000000, 2001, 2001000, 2001000000ULL, 54027000},
        {0, 37, 0, 0, 37, 0},           // 37 ns is 0.999 of a 27 MHz tick: truncated
        {0, 38, 0, 0, 38, 1},
        {1, 1000, 1000, 1000001, 1000001000ULL, 27000027},
        // About 31 years of uptime: the 27 MHz product of the seconds still fits.
        {1000000000ULL, 999999999, 1000000000999ULL, 1000000000999999ULL, 1000000000999999999ULL,
         27000000026999999ULL},
    };
    for (const ClockCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.nanoseconds << " ns");
        EXPECT_EQ(c.ticks1K, Zu::INTERNAL::Ticks1K(c.seconds, c.nanoseconds));
        EXPECT_EQ(c.ticks1M, Zu::INTERNAL::Ticks1M(c.seconds, c.nanoseconds));
        EXPECT_EQ(c.ticks1G, Zu::INTERNAL::Ticks1G(c.seconds, c.nanoseconds));
        EXPECT_EQ(c.ticks27M, Zu::INTERNAL::Ticks27M(c.seconds, c.nanoseconds));
    }
}

// The 27 MHz conversion must be exact for every nanosecond value: compare against a
// formulation that cannot overflow or round differently.
TEST(TimeTest, Ticks27MIsExactAcrossTheSecond)
{
    // A step just under a million gives 1001 samples whose last three digits keep changing, so the
    // remainder term is exercised.
    for (uint64_t ns = 0; ns < 1000000000ULL; ns += 999983)
    {
        // Splitting at the microsecond keeps each product small: for 999999999 ns it gives 999999
        // * 27 + 999 * 27 / 1000 = 26999973 + 26 = 26999999.
        const uint64_t expected = (ns / 1000) * 27 + ((ns % 1000) * 27) / 1000;
        ASSERT_EQ(7 * 27000000ULL + expected, Zu::INTERNAL::Ticks27M(7, ns)) << ns;
    }
    EXPECT_EQ(26999999ULL, Zu::INTERNAL::Ticks27M(0, 999999999));
}

// All units read the same clock: a reading in one unit lies between two readings of another.
TEST(TimeTest, UnitsReadTheSameMonotonicClock)
{
    const uint64_t g1 = Zu::Time::GetTicks1G();
    const uint64_t m = Zu::Time::GetTicks1M();
    const uint64_t k = Zu::Time::GetTicks1K();
    const uint64_t u = Zu::Time::GetUptime();
    const uint64_t t = Zu::Time::GetTicks27M();
    const uint64_t g2 = Zu::Time::GetTicks1G();

    // Every reading was taken between g1 and g2, so each, compared after the same truncating
    // division, must lie between them.
    EXPECT_LE(g1 / 1000, m);
    EXPECT_LE(m, g2 / 1000);
    EXPECT_LE(g1 / 1000000, k);
    // GetUptime is compared unscaled with the 1 kHz reading, so it counts in the same unit.
    EXPECT_LE(k, u);
    EXPECT_LE(u, g2 / 1000000);
    EXPECT_LE(Zu::INTERNAL::Ticks27M(g1 / 1000000000, g1 % 1000000000), t);
    EXPECT_LE(t, Zu::INTERNAL::Ticks27M(g2 / 1000000000, g2 % 1000000000));

    uint64_t last = Zu::Time::GetTicks1G();
    for (int i = 0; i < 10000; ++i)
    {
        const uint64_t now = Zu::Time::GetTicks1G();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(TimeTest, ResolutionIsBelowOneSecond)
{
    const uint32_t resolution = Zu::Time::GetResolution();
    EXPECT_GT(resolution, 0u);
    EXPECT_LT(resolution, 1000000000u);
}

TEST(AtomicTest, IncrementDecrementAndCompareAndSwap)
{
    volatile unsigned int word = 0;
    // Increment and Decrement return the new value: going below zero wraps to 4294967295, and
    // incrementing from there wraps back to 0.
    EXPECT_EQ(4294967295u, Zu::Atomic::Decrement<unsigned int>(&word));
    EXPECT_EQ(0u, Zu::Atomic::Increment<unsigned int>(&word));
    EXPECT_EQ(1u, Zu::Atomic::Increment<unsigned int>(&word));

    // The third argument is stored only when the word equals the second; otherwise the word is
    // left as it was and false is returned.
    EXPECT_FALSE(Zu::Atomic::CompareAndSwap<unsigned int>(&word, 7u, 9u));
    EXPECT_EQ(1u, word);
    EXPECT_TRUE(Zu::Atomic::CompareAndSwap<unsigned int>(&word, 1u, 9u));
    EXPECT_EQ(9u, word);
}

// Two threads add 2 per round and two subtract 1, so the net is 2 * 100000 = 200000, which equals
// threads / 2 * rounds.
TEST(AtomicTest, NoCountIsLostBetweenThreads)
{
    volatile unsigned int word = 0;
    const int threads = 4;
    const int rounds = 100000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&word, t] {
            for (int i = 0; i < rounds; ++i)
            {
                if (t % 2 == 0)
                {
                    Zu::Atomic::Increment<unsigned int>(&word);
                    Zu::Atomic::Increment<unsigned int>(&word);
                }
                else
                {
                    Zu::Atomic::Decrement<unsigned int>(&word);
                }
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    EXPECT_EQ(static_cast<unsigned int>(threads / 2 * rounds), Zu::Atomic::Load(&word));
}
} // namespace
