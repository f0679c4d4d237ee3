// The route's media process on its transport-stream path: fan-out through the restamping,
// conversions only with a consumer, and the rule that runs the transport-stream generator.

#include "RouteProcess.h"

#include "ConversionTestSupport.h"
#include "GatewayTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <new>

// Counts heap allocations of this thread, to show that the media path makes none.
namespace
{
thread_local long t_Allocations = 0;
}

// The replacement pair below uses malloc/free on purpose; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    ++t_Allocations;
    if (void* memory = std::malloc(size != 0 ? size : 1))
    {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace
{
struct TsSink
{
    std::vector<const Qor::TsPacket*> packets;
    std::vector<unsigned long> times;
    void OnPacket(const Qor::TsPacket& packet, unsigned long time)
    {
        packets.push_back(&packet);
        times.push_back(time);
    }
    RouteProcess::TsPacketFunctor_t Functor()
    {
        return Zu::MakeFunctor<&TsSink::OnPacket>(this);
    }
};

// The PIDs of the packets a generator thread delivers.
struct PidSink
{
    std::mutex mutex;
    std::set<uint16_t> pids;
    void OnPacket(const Qor::TsPacket& packet, unsigned long)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pids.insert(packet.GetPid());
    }
    bool Saw(uint16_t pid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pids.count(pid) != 0;
    }
    RouteProcess::TsPacketFunctor_t Functor()
    {
        return Zu::MakeFunctor<&PidSink::OnPacket>(this);
    }
};

struct RtpSink
{
    int packets = 0;
    void OnPacket(const Qor::RtpPacket&)
    {
        ++packets;
    }
    RouteProcess::RtpFunctor_t Functor()
    {
        return Zu::MakeFunctor<&RtpSink::OnPacket>(this);
    }
};

struct AuSink
{
    int units = 0;
    void OnUnit(const Qor::AccessUnit&)
    {
        ++units;
    }
};
} // namespace

TEST(RouteProcess, EveryTransportStreamSubscriberGetsTheSameRestampedPacket)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    TsSink first;
    TsSink second;
    process.SubscribeTsPacket(first.Functor());
    process.SubscribeTsPacket(second.Functor());
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);

    const uint64_t arrival = Zu::Time::GetTicks27M();
    for (int i = 0; i < 3; ++i)
    {
        process.PutTsPacket(GatewayTest::MakePacket(0x100, arrival + static_cast<uint64_t>(i)));
    }
    ASSERT_EQ(3u, first.packets.size());
    ASSERT_EQ(3u, second.packets.size());
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(first.packets[i], second.packets[i]);
        EXPECT_EQ(first.times[i], second.times[i]);
        // The framework timestamper adds its latency to the restamped arrival.
        EXPECT_GE(first.times[i], arrival + Qor::TsRtTimestamper::DEFAULT_LATENCY);
        if (i > 0)
        {
            EXPECT_GT(first.times[i], first.times[i - 1]);
        }
    }

    process.UnsubscribeTsPacket(first.Functor());
    process.PutTsPacket(GatewayTest::MakePacket(0x100));
    EXPECT_EQ(3u, first.packets.size());
    EXPECT_EQ(4u, second.packets.size());
    process.UnsubscribeTsPacket(second.Functor());
}

TEST(RouteProcess, TheGeneratorRunsOnlyForATransportStreamOutputOfAnotherForm)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    TsSink sink;
    EXPECT_FALSE(process.IsGeneratorRunning());
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
    EXPECT_FALSE(process.IsGeneratorRunning()) << "no transport-stream subscriber";
    process.SubscribeTsPacket(sink.Functor());
    EXPECT_TRUE(process.IsGeneratorRunning());
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    EXPECT_FALSE(process.IsGeneratorRunning());
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_NONE);
    EXPECT_TRUE(process.IsGeneratorRunning());
    process.UnsubscribeTsPacket(sink.Functor());
    EXPECT_FALSE(process.IsGeneratorRunning());
}

// A source of another form: its program (PAT at least) goes out from the start, not from the
// first program-map check. The schedule here never runs, so no check ever comes.
TEST(RouteProcess, AGeneratedProgramGoesOutWithoutWaitingForTheFirstCheck)
{
    const std::vector<std::vector<RouteProcess::RouteProcessType_e>> orders = {
        {RouteProcess::ROUTE_PROCESS_TYPE_AU},
        {RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP},
        {RouteProcess::ROUTE_PROCESS_TYPE_NONE, RouteProcess::ROUTE_PROCESS_TYPE_AU},
    };
    for (const auto& types : orders)
    {
        SCOPED_TRACE(types.size());
        Zu::CSchedule schedule;
        RouteProcess process(schedule);
        PidSink sink;
        process.SubscribeTsPacket(sink.Functor());
        for (RouteProcess::RouteProcessType_e type : types)
        {
            process.SetReceiveType(type);
        }
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return sink.Saw(0); }, 10000)) << "no PAT";
        process.UnsubscribeTsPacket(sink.Functor());
        EXPECT_FALSE(process.IsGeneratorRunning());
    }
}

// A route holds its conversions only once it uses them: no generator while its source's form
// is about to be known (it turns out a transport stream) and no demultiplexer until a
// transport-stream packet is to become units. A source whose form stays unknown gets its
// generator at the first check, sending the program's tables from then on.
TEST(RouteProcess, ConversionsAreMadeAtTheirFirstUse)
{
    {
        Zu::CSchedule schedule; // never driven: no check comes
        RouteProcess process(schedule);
        PidSink sink;
        process.SubscribeTsPacket(sink.Functor());
        EXPECT_TRUE(process.IsGeneratorRunning()) << "waits for the source's form";
        process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
        EXPECT_FALSE(process.IsGeneratorRunning());
        process.PutTsPacket(GatewayTest::MakePacket(0x100));
        EXPECT_EQ(nullptr, process.GetAuToTsProcess());
        EXPECT_EQ(nullptr, process.GetTsContainerProcess()) << "nobody takes units";
        AuSink units;
        process.SubscribeVideoAccessUnit(Zu::MakeFunctor<&AuSink::OnUnit>(&units));
        process.PutTsPacket(GatewayTest::MakePacket(0x100));
        EXPECT_NE(nullptr, process.GetTsContainerProcess());
        EXPECT_TRUE(process.GetTsContainerProcess()->IsStarted());
        process.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&AuSink::OnUnit>(&units));
        process.UnsubscribeTsPacket(sink.Functor());
    }
    {
        // The audio RTP conversions: not for audio nobody converts, made by the first AAC unit
        // an audio RTP destination takes, which then gets its packets.
        Zu::CSchedule schedule;
        RouteProcess process(schedule);
        process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
        process.PutAudioInfo(ConversionTest::AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000,
                                                     Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
        const Qor::AccessUnit unit(ConversionTest::Slice(std::vector<unsigned char>(120, 0x5A)),
                                   Qor::Pcr::FromTimestamp(90000));
        process.PutAudioAccessUnit(unit);
        EXPECT_FALSE(process.HasAudioRtpConversion());
        RtpSink rtp;
        process.SubscribeAudioRtpPacket(rtp.Functor());
        process.PutAudioAccessUnit(unit);
        EXPECT_TRUE(process.HasAudioRtpConversion());
        EXPECT_GT(rtp.packets, 0);
        process.UnsubscribeAudioRtpPacket(rtp.Functor());
    }
    {
        ConversionTest::ScheduleThread schedule;
        RouteProcess process(schedule.Get());
        PidSink sink;
        process.SubscribeTsPacket(sink.Functor());
        EXPECT_EQ(nullptr, process.GetAuToTsProcess());
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return sink.Saw(0); }, 10000)) << "no PAT after the first check";
        ASSERT_NE(nullptr, process.GetAuToTsProcess());
        EXPECT_TRUE(process.IsGeneratorRunning());
        process.UnsubscribeTsPacket(sink.Functor());
        EXPECT_FALSE(process.IsGeneratorRunning());
    }
}

TEST(RouteProcess, AccessUnitsPassThroughToAccessUnitSubscribers)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    AuSink video;
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
    process.SubscribeVideoAccessUnit(Zu::MakeFunctor<&AuSink::OnUnit>(&video));
    Qor::AccessUnit unit;
    process.PutVideoAccessUnit(unit);
    process.PutAudioAccessUnit(unit);
    EXPECT_EQ(1, video.units);
    process.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&AuSink::OnUnit>(&video));
    process.PutVideoAccessUnit(unit);
    EXPECT_EQ(1, video.units);
}

TEST(RouteProcess, APacketFromTheSourceToEveryDestinationAllocatesNothing)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    struct Counter
    {
        unsigned long packets = 0;
        void OnPacket(const Qor::TsPacket&, unsigned long)
        {
            ++packets;
        }
    } destinations[3];
    for (Counter& destination : destinations)
    {
        process.SubscribeTsPacket(Zu::MakeFunctor<&Counter::OnPacket>(&destination));
    }
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    // The source's list, as an endpoint keeps it.
    ConcurrentDelegate<void(const Qor::TsPacket&)> source;
    source.Subscribe(Zu::MakeFunctor<&RouteProcess::PutTsPacket>(&process));

    const Qor::ArrivalTsPacket packet = GatewayTest::MakePacket(0x100);
    for (int i = 0; i < 200; ++i)
    {
        source(packet);
    }
    const long before = t_Allocations;
    for (int i = 0; i < 1000; ++i)
    {
        source(packet);
    }
    EXPECT_EQ(before, t_Allocations);
    for (const Counter& destination : destinations)
    {
        EXPECT_EQ(1200u, destination.packets);
    }
    source.Clear();
    for (Counter& destination : destinations)
    {
        process.UnsubscribeTsPacket(Zu::MakeFunctor<&Counter::OnPacket>(&destination));
    }
}
