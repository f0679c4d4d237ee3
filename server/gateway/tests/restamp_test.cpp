// The restamping of transport-stream packets on their way to the route's destinations, on a
// clock the test sets.

#include "TsRtTimestampAdjuster.h"

#include "GatewayTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
uint64_t g_Now = 0;

uint64_t TestClock()
{
    return g_Now;
}

const uint64_t MS = 27000; // 27 MHz ticks per millisecond

struct Output_t
{
    const Qor::TsPacket* packet;
    const unsigned char* bytes;
    unsigned long time;
};

class RestampTest : public ::testing::Test
{
protected:
    RestampTest()
        : m_Adjuster(&TestClock)
    {
        g_Now = 1000000 * MS;
        // The framework timestamper adds no latency of its own here, so the times the
        // subscribers see are the adjuster's.
        m_Adjuster.SetLatency(0);
        m_Adjuster.Subscribe(Zu::MakeFunctor<&RestampTest::OnPacket>(this));
    }

    ~RestampTest() override
    {
        m_Adjuster.Unsubscribe(Zu::MakeFunctor<&RestampTest::OnPacket>(this));
    }

    void OnPacket(const Qor::TsPacket& packet, unsigned long time)
    {
        m_Outputs.push_back(Output_t{&packet, packet.GetBytes(), time});
    }

    unsigned long Put(uint64_t arrival)
    {
        const Qor::ArrivalTsPacket packet = GatewayTest::MakePacket(0x100, arrival);
        const size_t before = m_Outputs.size();
        m_Adjuster.PutPacket(packet);
        EXPECT_EQ(before + 1, m_Outputs.size());
        EXPECT_EQ(packet.GetBytes(), m_Outputs.back().bytes) << "the bytes are shared, not copied";
        return m_Outputs.back().time;
    }

    TsRtTimestampAdjuster m_Adjuster;
    std::vector<Output_t> m_Outputs;
};
} // namespace

TEST_F(RestampTest, ArrivalDelaysAreSmoothedUpToTenMilliseconds)
{
    struct Case_t
    {
        const char* name;
        int64_t arrivalOffset; // ticks relative to now
        bool smoothed;
    };
    // Each case on a fresh adjuster, so the first packet's time is its own.
    const Case_t cases[] = {
        {"arrived 9 ms ago", -9 * static_cast<int64_t>(MS), true},
        {"arrived exactly 10 ms ago", -10 * static_cast<int64_t>(MS), true},
        {"arrived 11 ms ago", -11 * static_cast<int64_t>(MS), false},
        {"arrives in the future", 1 * static_cast<int64_t>(MS), false},
    };
    for (const Case_t& c : cases)
    {
        TsRtTimestampAdjuster adjuster(&TestClock);
        adjuster.SetLatency(0);
        std::vector<unsigned long> times;
        struct Sink
        {
            std::vector<unsigned long>* times;
            void OnPacket(const Qor::TsPacket&, unsigned long time)
            {
                times->push_back(time);
            }
        } sink{&times};
        adjuster.Subscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
        g_Now = 5000000 * MS;
        const uint64_t arrival = static_cast<uint64_t>(static_cast<int64_t>(g_Now) + c.arrivalOffset);
        adjuster.PutPacket(GatewayTest::MakePacket(0x100, arrival));
        ASSERT_EQ(1u, times.size()) << c.name;
        // Smoothed: arrival plus the average delay, which with one delay is now; otherwise now.
        EXPECT_EQ(g_Now, times[0]) << c.name;
        EXPECT_EQ(c.smoothed ? 1u : 0u, adjuster.GetDelayCount()) << c.name;
        adjuster.Unsubscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
    }
}

TEST_F(RestampTest, TheTimeIsTheArrivalPlusTheAverageOfRecentDelays)
{
    EXPECT_EQ(g_Now, Put(g_Now - 9 * MS)); // delays {9 ms}
    g_Now += 100 * MS;
    // delays {9 ms, 1 ms}: average 5 ms.
    EXPECT_EQ(g_Now - 1 * MS + 5 * MS, Put(g_Now - 1 * MS));
    g_Now += 100 * MS;
    // An 11 ms delay gets the current time and is not kept, so the next packet's average is
    // over {9, 1, 3} ms.
    EXPECT_EQ(g_Now, Put(g_Now - 11 * MS));
    g_Now += 100 * MS;
    EXPECT_EQ(g_Now - 3 * MS + 13 * MS / 3, Put(g_Now - 3 * MS));
    EXPECT_EQ(3u, m_Adjuster.GetDelayCount());
}

TEST_F(RestampTest, TimesNeverFallBack)
{
    const unsigned long first = Put(g_Now - 2 * MS);
    EXPECT_EQ(g_Now, first);
    // Arrived earlier than the first: its smoothed time falls before the first one's.
    const unsigned long second = Put(g_Now - 4 * MS);
    EXPECT_EQ(first + TsRtTimestampAdjuster::FALLBACK_STEP, second);
    EXPECT_EQ(second, m_Adjuster.GetLastTime());
    // A time equal to the last one is not raised.
    const uint64_t equalArrival = second - m_Adjuster.GetAverageDelay();
    // The packet's own delay joins the average first; arrange it to keep the average: its
    // delay equals the current average.
    g_Now = equalArrival + m_Adjuster.GetAverageDelay();
    EXPECT_EQ(second, Put(equalArrival));
}

// The seven packets of a datagram share its arrival time: one restamping, one delay sample, one
// time for all, whatever the clock does meanwhile; the next datagram is restamped afresh.
TEST_F(RestampTest, ThePacketsOfOneDatagramAreRestampedOnce)
{
    const uint64_t arrival = g_Now - 2 * MS;
    const unsigned long first = Put(arrival);
    for (int i = 1; i < 7; ++i)
    {
        g_Now += 1 * MS;
        EXPECT_EQ(first, Put(arrival)) << "packet " << i;
    }
    EXPECT_EQ(1u, m_Adjuster.GetDelayCount());
    const unsigned long next = Put(arrival + 1 * MS);
    EXPECT_EQ(2u, m_Adjuster.GetDelayCount());
    EXPECT_GT(next, first);
}

TEST_F(RestampTest, APacketWithoutArrivalTimePassesUnchanged)
{
    Put(g_Now - 1 * MS);
    const uint64_t lastTime = m_Adjuster.GetLastTime();
    const uint32_t delays = m_Adjuster.GetDelayCount();

    const Qor::ArrivalTsPacket stamped = GatewayTest::MakePacket(0x200, 0);
    const Qor::TsPacket plain(stamped.GetData());
    // The timestamper stamps it at the adjuster's clock's now, the one clock of every time here
    // (not the machine's, which reads anything against the test's).
    g_Now += 5 * MS;
    ASSERT_GT(g_Now, lastTime);
    m_Adjuster.PutPacket(plain);
    ASSERT_EQ(2u, m_Outputs.size());
    EXPECT_EQ(&plain, m_Outputs.back().packet) << "the same packet object goes on";
    EXPECT_EQ(m_Outputs.back().time, g_Now);
    EXPECT_EQ(lastTime, m_Adjuster.GetLastTime());
    EXPECT_EQ(delays, m_Adjuster.GetDelayCount());
}

// Runs of packets (the datagrams an input read together) get the times their packets would get
// one by one: one call per datagram for run subscribers, the same packets and times for packet
// subscribers, whatever way the packets are cut into runs.
TEST(RestampRunTest, RunsGiveEachDatagramTheTimeItsPacketsGetOneByOne)
{
    struct Case_t
    {
        const char* name;
        std::vector<int64_t> arrivals; // ms before now, one per packet; INT64_MIN: no arrival time
        std::vector<size_t> cuts;      // packets per PutPackets call
        std::vector<size_t> runs;      // packets per call the run subscriber sees
    };
    const int64_t NONE = INT64_MIN;
    const std::vector<int64_t> a(7, 5);
    const std::vector<int64_t> b(7, 4);
    auto join = [](std::initializer_list<std::vector<int64_t>> parts) {
        std::vector<int64_t> all;
        for (const auto& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const Case_t cases[] = {
        {"one datagram", a, {7}, {7}},
        {"three datagrams read together", join({a, b, std::vector<int64_t>(7, 3)}), {21}, {7, 7, 7}},
        {"a datagram cut across two reads", join({a, b}), {10, 4}, {7, 3, 4}},
        {"an arrival earlier than the last one", join({b, a}), {14}, {7, 7}},
        {"an arrival too old to smooth", join({a, std::vector<int64_t>(7, 11)}), {14}, {7, 7}},
        {"a packet without arrival time between datagrams", join({a, {NONE}, b}), {15}, {7, 1, 7}},
        {"datagrams of one packet", {6, 5, 4, 3}, {2, 2}, {1, 1, 1, 1}},
    };
    for (const Case_t& c : cases)
    {
        // The packet without arrival time is stamped at the clock's now, which the smoothed times
        // before it may pass: the same way in every delivery.
        g_Now = 1000000 * MS;
        std::vector<Qor::TsPacket> packets;
        for (size_t i = 0; i < c.arrivals.size(); ++i)
        {
            const uint64_t arrival = c.arrivals[i] == NONE ? 0 : g_Now - static_cast<uint64_t>(c.arrivals[i]) * MS;
            packets.push_back(GatewayTest::MakePacket(static_cast<uint16_t>(0x100 + i), arrival));
        }

        // One by one, as a source of single packets delivers them.
        std::vector<unsigned long> alone;
        struct PacketSink
        {
            std::vector<const unsigned char*> bytes;
            std::vector<unsigned long>* times;
            void On(const Qor::TsPacket& packet, unsigned long time)
            {
                bytes.push_back(packet.GetBytes());
                times->push_back(time);
            }
        };
        {
            TsRtTimestampAdjuster reference(&TestClock);
            reference.SetLatency(0);
            PacketSink sink{{}, &alone};
            reference.Subscribe(Zu::MakeFunctor<&PacketSink::On>(&sink));
            for (const Qor::TsPacket& packet : packets)
            {
                reference.PutPacket(packet);
            }
            reference.Unsubscribe(Zu::MakeFunctor<&PacketSink::On>(&sink));
        }

        // In runs, to a run subscriber and a packet subscriber at once.
        struct RunSink
        {
            std::vector<size_t> sizes;
            std::vector<const unsigned char*> bytes;
            std::vector<unsigned long> times;
            void On(const Qor::TsPacketSpan& run, unsigned long time)
            {
                sizes.push_back(run.size());
                for (const Qor::TsPacket& packet : run)
                {
                    bytes.push_back(packet.GetBytes());
                    times.push_back(time);
                }
            }
        };
        RunSink runs;
        std::vector<unsigned long> single;
        PacketSink singles{{}, &single};
        TsRtTimestampAdjuster adjuster(&TestClock);
        adjuster.SetLatency(0);
        adjuster.SubscribeRuns(Zu::MakeFunctor<&RunSink::On>(&runs));
        adjuster.Subscribe(Zu::MakeFunctor<&PacketSink::On>(&singles));
        EXPECT_EQ(2u, adjuster.GetSubscriberCount()) << c.name;
        size_t first = 0;
        for (size_t cut : c.cuts)
        {
            adjuster.PutPackets(Qor::TsPacketSpan(packets.data() + first, cut));
            first += cut;
        }
        ASSERT_EQ(packets.size(), first) << c.name;
        adjuster.UnsubscribeRuns(Zu::MakeFunctor<&RunSink::On>(&runs));
        adjuster.Unsubscribe(Zu::MakeFunctor<&PacketSink::On>(&singles));

        EXPECT_EQ(c.runs, runs.sizes) << c.name;
        ASSERT_EQ(packets.size(), runs.bytes.size()) << c.name;
        ASSERT_EQ(packets.size(), singles.bytes.size()) << c.name;
        ASSERT_EQ(packets.size(), alone.size()) << c.name;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            EXPECT_EQ(packets[i].GetBytes(), runs.bytes[i]) << c.name << ", packet " << i << ": in order, not copied";
            EXPECT_EQ(packets[i].GetBytes(), singles.bytes[i]) << c.name << ", packet " << i;
            EXPECT_EQ(runs.times[i], single[i]) << c.name << ", packet " << i;
            EXPECT_EQ(alone[i], runs.times[i]) << c.name << ", packet " << i;
            if (i != 0)
            {
                EXPECT_GE(runs.times[i], runs.times[i - 1]) << c.name << ", packet " << i;
            }
        }
    }
}
