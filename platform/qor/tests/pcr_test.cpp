#include "QorPcr.h"
#include "QorStc.h"

#include <gtest/gtest.h>

namespace
{
using Qor::Pcr;

constexpr uint64_t M = Pcr::MODULO;               // 2^33 x 300
constexpr uint64_t BASE_MAX = Pcr::BASE_MODULO - 1; // last base before the wrap

TEST(Pcr, DefaultIsInvalidAndValueZeroIsValid)
{
    Pcr none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(0u, none.GetValue());
    Pcr zero(0);
    EXPECT_TRUE(zero.IsValid());
    EXPECT_NE(none, zero);
    EXPECT_EQ(Pcr(), Pcr());
    // Arithmetic with an invalid operand stays invalid.
    EXPECT_FALSE((none + zero).IsValid());
    EXPECT_FALSE(Pcr::AbsDiff(none, zero).IsValid());
}

TEST(Pcr, FieldsAndCount)
{
    struct Case
    {
        uint64_t base;
        uint32_t ext;
        uint64_t value;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 300},
        {0, 299, 299},
        {90000, 0, 27000000},
        {BASE_MAX, 299, M - 1},
        {BASE_MAX + 1, 0, 0}, // only 33 bits of the base count
    };
    for (const Case& c : cases)
    {
        Pcr p(c.base, c.ext);
        EXPECT_EQ(c.value, p.GetValue()) << c.base << "/" << c.ext;
        EXPECT_EQ(c.value / 300, p.GetBase());
        EXPECT_EQ(c.value % 300, p.GetExtension());
        EXPECT_EQ(p, Pcr(c.value));
    }
    EXPECT_EQ(Pcr(5), Pcr(M + 5));
    EXPECT_EQ(90000u, Pcr::BASE_FREQUENCY);
    // A time stamp is a base, not a 27 MHz count.
    EXPECT_EQ(900u, Pcr::FromTimestamp(900).GetBase());
    EXPECT_EQ(270000u, Pcr::FromTimestamp(900).GetValue());
}

TEST(Pcr, ArithmeticAcrossTheWrap)
{
    struct Case
    {
        uint64_t a;      // 27 MHz values
        uint64_t b;
        uint64_t sum;    // a + b
        uint64_t diff;   // a - b, forward
        uint64_t abs;    // shorter distance
    } cases[] = {
        {1000, 400, 1400, 600, 600},
        {400, 1000, 1400, M - 600, 600},
        // a just after the wrap, b just before it: 10 ticks apart, not 2^33 x 300 - 10
        {5, M - 5, 0, 10, 10},
        {M - 5, 5, 0, M - 10, 10},
        // exactly half the range either way
        {M / 2, 0, M / 2, M / 2, M / 2},
        {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        Pcr a(c.a);
        Pcr b(c.b);
        EXPECT_EQ(c.sum, (a + b).GetValue()) << c.a << " " << c.b;
        EXPECT_EQ(c.diff, (a - b).GetValue()) << c.a << " " << c.b;
        EXPECT_EQ(c.abs, Pcr::AbsDiff(a, b).GetValue()) << c.a << " " << c.b;
        EXPECT_EQ(c.abs, Pcr::AbsDiff(b, a).GetValue()) << c.a << " " << c.b;
        EXPECT_EQ(b + (a - b), a);
    }
    // 900 base ticks (10 ms) across the wrap of the base.
    Pcr before(BASE_MAX - 400, 0);
    Pcr after(499, 0);
    EXPECT_EQ(900u, Pcr::AbsDiff(before, after).GetBase());
    EXPECT_EQ(900 * 300, Pcr::SignedDiff(before, after));
    EXPECT_EQ(-900 * 300, Pcr::SignedDiff(after, before));
    EXPECT_EQ(after, before + Pcr(900, 0));
}

TEST(RealTimeStc, FollowsTheLocalClockUntilSamplesArrive)
{
    Qor::RealTimeStc stc(10);
    EXPECT_FALSE(stc.HasSamples());
    EXPECT_EQ(Pcr(123456789), stc.GetTimeAt(123456789));
    EXPECT_EQ(Pcr(5), stc.GetTimeAt(M + 5));
    // The live clock grows with real time.
    Pcr first = stc.GetCurrentTime();
    Pcr second = stc.GetCurrentTime();
    EXPECT_TRUE(first.IsValid());
    EXPECT_GE(Pcr::SignedDiff(first, second), 0);
    Qor::TsRealTimeStc ts(10);
    EXPECT_TRUE(ts.GetCurrentTime().IsValid());
}

TEST(RealTimeStc, MapsIntoTheSampleTimeBaseWithTheSmallestRecentOffset)
{
    Qor::RealTimeStc stc(3);
    const uint64_t local = 1000000000ULL;
    // Units 40 ms apart (3600 base ticks), arriving with jitter.
    stc.AddSampleAt(Pcr::FromTimestamp(90000), local);                   // offset 90000*300 - local
    EXPECT_TRUE(stc.HasSamples());
    EXPECT_EQ(Pcr::FromTimestamp(90000), stc.GetTimeAt(local));
    // The next unit comes 1 ms late: the clock follows the later one (smaller offset).
    stc.AddSampleAt(Pcr::FromTimestamp(93600), local + 1080000 + 27000);
    EXPECT_EQ(Pcr::FromTimestamp(93600), stc.GetTimeAt(local + 1080000 + 27000));
    // One on time again: the late one still sets the clock.
    stc.AddSampleAt(Pcr::FromTimestamp(97200), local + 2160000);
    EXPECT_EQ(Pcr::FromTimestamp(93600) + Pcr(1080000), stc.GetTimeAt(local + 2160000 + 27000));
    // Three more on time push the late one out of the window of 3.
    for (int i = 3; i < 6; ++i)
    {
        stc.AddSampleAt(Pcr::FromTimestamp(90000 + 3600 * i), local + 1080000ULL * i);
    }
    EXPECT_EQ(Pcr::FromTimestamp(90000), stc.GetTimeAt(local));
    // A jump of the time line restarts the window at once.
    stc.AddSampleAt(Pcr::FromTimestamp(9000000), local + 1080000ULL * 6);
    EXPECT_EQ(Pcr::FromTimestamp(9000000), stc.GetTimeAt(local + 1080000ULL * 6));
    // Samples across the wrap of the base keep the mapping continuous.
    Qor::RealTimeStc wrap(10);
    wrap.AddSampleAt(Pcr::FromTimestamp(BASE_MAX - 1799), local);
    wrap.AddSampleAt(Pcr::FromTimestamp(1800), local + 3600 * 300);
    EXPECT_EQ(Pcr::FromTimestamp(1800), wrap.GetTimeAt(local + 3600 * 300));
    stc.Reset();
    EXPECT_FALSE(stc.HasSamples());
    EXPECT_EQ(Pcr(local), stc.GetTimeAt(local));
}
} // namespace
