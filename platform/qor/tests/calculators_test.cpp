#include "QorCalculators.h"
#include "QorInput.h"
#include "QorTsRtTimestamper.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
TEST(HistoryCalculator, AverageOfTheLatestValues)
{
    Qor::HistoryCalculator history(4, false);
    EXPECT_EQ(0u, history.GetAverage());
    struct Step
    {
        unsigned long value;
        unsigned long average;
    } steps[] = {{10, 10}, {20, 15}, {30, 20}, {40, 25}, {50, 35}, {0, 30}, {0, 22}};
    for (const Step& s : steps)
    {
        history.Add(s.value);
        EXPECT_EQ(s.average, history.GetAverage()) << s.value;
    }
    EXPECT_EQ(4u, history.GetCount());
    history.Reset();
    EXPECT_EQ(0u, history.GetCount());
    EXPECT_EQ(0u, history.GetAverage());

    // Prefilled with zeros: the average grows in.
    Qor::HistoryCalculator prefilled(4, true);
    prefilled.Add(40);
    EXPECT_EQ(10u, prefilled.GetAverage());
    // Large values do not overflow the sum.
    Qor::HistoryCalculator big(100, false);
    for (int i = 0; i < 100; ++i)
    {
        big.Add(~0UL);
    }
    EXPECT_EQ(~0UL, big.GetAverage());
}

TEST(BitrateCalculator, RatesOverStreamTimeAndStability)
{
    const uint64_t second = 27000000;
    Qor::BitrateCalculator calc;
    EXPECT_EQ(0u, calc.CalculateBitrate());
    EXPECT_FALSE(calc.IsStable());
    // 1000 packets of 188 bytes spread evenly over each second: 1 504 000 bit/s.
    uint64_t time = 5 * second;
    auto feed = [&](uint64_t packets, uint64_t span) {
        for (uint64_t i = 0; i < packets; ++i)
        {
            time += span / packets;
            calc.AddBytes(188, time);
        }
    };
    feed(1000, second);
    const uint64_t first = calc.CalculateBitrate();
    EXPECT_NEAR(1504000.0, static_cast<double>(first), 1504000.0 * 0.002);
    EXPECT_FALSE(calc.IsStable()); // one rate is not yet a trend
    feed(1000, second);
    EXPECT_NEAR(1504000.0, static_cast<double>(calc.CalculateBitrate()), 1.0);
    EXPECT_TRUE(calc.IsStable());
    // Twice the rate: not stable, then stable again.
    feed(2000, second);
    EXPECT_NEAR(3008000.0, static_cast<double>(calc.CalculateBitrate()), 1.0);
    EXPECT_FALSE(calc.IsStable());
    feed(2000, second);
    calc.CalculateBitrate();
    EXPECT_TRUE(calc.IsStable());
    // No new bytes: the interval has no length and the rate stays.
    EXPECT_NEAR(3008000.0, static_cast<double>(calc.CalculateBitrate()), 1.0);
    calc.Reset();
    EXPECT_FALSE(calc.IsStable());
    EXPECT_EQ(0u, calc.GetBitrate());
}

class Sink
{
public:
    void OnPacket(const Qor::TsPacket& packet, unsigned long time)
    {
        packets.push_back(&packet);
        times.push_back(time);
    }
    std::vector<const Qor::TsPacket*> packets;
    std::vector<unsigned long> times;
};

class MeasuredInput : public Qor::Input
{
public:
    using Qor::Input::AddBytes;
    using Qor::Input::CalculateBitrateAt;
};

// A status timer calls once a period; after its thread was held up it catches up with calls back
// to back. Those must not read a live stream as stopped, and a stream that stops still reads 0
// one period later.
TEST(InputBitrate, CatchUpCallsKeepTheRateAndAStopStillShows)
{
    MeasuredInput input;
    const unsigned long start = input.GetCalculatedTime();
    struct Step
    {
        const char* what;
        unsigned long atUs; // after the input was made
        uint64_t bytes;     // delivered since the step before
        unsigned long bitrate;
    } steps[] = {
        {"first period", 1000000, 125000, 1000000},
        {"catch-up right after it", 1000040, 0, 1000000},
        {"second catch-up", 1000090, 0, 1000000},
        {"next period, counted from the first", 2000000, 250000, 2000000},
        {"stream stopped", 3000000, 0, 0},
        {"back, after the timer was held up for three periods", 6000000, 375000, 1000000},
        {"one period later", 7000000, 125000, 1000000},
    };
    for (const Step& s : steps)
    {
        input.AddBytes(s.bytes);
        EXPECT_EQ(s.bitrate, input.CalculateBitrateAt(start + s.atUs)) << s.what;
        EXPECT_EQ(s.bitrate, input.GetCalculatedBitrate(false)) << s.what;
    }
}

TEST(TsRtTimestamper, SendTimeIsArrivalPlusLatencyAndNeverGoesBack)
{
    Qor::TsRtTimestamper stamper;
    Sink sink;
    stamper.Subscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
    EXPECT_EQ(1u, stamper.GetSubscriberCount());
    const uint64_t latency = stamper.GetLatency();
    EXPECT_EQ(270000u, latency);
    Zu::CSlice<unsigned char> data(188);
    data[0] = 0x47;

    struct Case
    {
        unsigned long arrival;
        unsigned long expected;
    } cases[] = {
        {1000000, 1000000 + latency},
        {2000000, 2000000 + latency},
        {1500000, 2000000 + latency}, // earlier arrival: the time stays where it was
        {2000005, 2000005 + latency},
    };
    for (const Case& c : cases)
    {
        Qor::ArrivalTsPacket packet(data, c.arrival);
        stamper.PutPacket(packet);
        ASSERT_FALSE(sink.times.empty());
        EXPECT_EQ(c.expected, sink.times.back()) << c.arrival;
        EXPECT_EQ(&packet, sink.packets.back()); // the same object goes on
    }
    // A packet without an arrival time is sent at the current time plus the latency.
    const uint64_t before = Zu::Time::GetTicks27M();
    stamper.PutPacket(Qor::TsPacket(data));
    const uint64_t after = Zu::Time::GetTicks27M();
    EXPECT_GE(sink.times.back(), before + latency);
    EXPECT_LE(sink.times.back(), after + latency);
    stamper.Unsubscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
    EXPECT_EQ(0u, stamper.GetSubscriberCount());
    const size_t count = sink.times.size();
    stamper.PutPacket(Qor::TsPacket(data));
    EXPECT_EQ(count, sink.times.size());
}
} // namespace
