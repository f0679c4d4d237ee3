// Packets per second per core through one route: a source's subscriber list, the route's media
// process with its restamping, and N transport-stream destinations, all on the source's thread
// as in the server. The rate is per CPU second of the delivering thread, so it is per core.
// BM_RouteTsPath hands the packets on one by one, BM_RouteTsRuns a datagram's seven at once,
// as an MPEG/IP source and destination take them.
// BM_MessageSource* add, in front of the route, the receiving half the SRT, RIST and Zixi
// sources share (each received message cut by the extractor and handed on by the input): one
// by one (Path) or a message's packets as one run (Runs). BM_SrtOutput* put the SRT plug-in's
// output behind the route (its framing into messages, up to the write, with no connection).
// Also the demultiplexer a route converting a transport stream runs: a recorded H.264 + AAC
// stream, its video and audio followed, alone or with as many packets again of PIDs nobody
// follows spread over the whole PID range (as in a multi-programme stream).

#include "ConcurrentDelegate.h"
#include "ConversionTestSupport.h"
#include "RouteProcess.h"
#include "TsContainerProcess.h"

#include "HaivisionSrtTsOutput.h"

#include "QorInput.h"
#include "QorMediaTime.h"
#include "QorTsContainer.h"
#include "QorTsExtractor.h"
#include "QorTsPacket.h"

#include "ZuSchedule.h"
#include "ZuSlice.h"
#include "ZuTime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
// A destination that takes the packet and its send time, as a sender would before queueing.
struct Destination
{
    uint64_t bytes = 0;
    unsigned long lastTime = 0;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
    {
        bytes += packet.GetSize();
        lastTime = time;
    }
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
    {
        bytes += packets.size() * Qor::TsPacket::SIZE;
        lastTime = time;
    }
};

Qor::ArrivalTsPacket MakePacket()
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    for (uint32_t i = 0; i < Qor::TsPacket::SIZE; ++i)
    {
        data[i] = 0xFF;
    }
    data[0] = Qor::TsPacket::SYNC_BYTE;
    data[1] = 0x01;
    data[2] = 0x00;
    data[3] = 0x10;
    return Qor::ArrivalTsPacket(data, static_cast<unsigned long>(Zu::Time::GetTicks27M()));
}

// `count` destinations on a route, taking packets one by one or runs, for as long as it lives.
template<bool Runs>
class Destinations
{
public:
    Destinations(RouteProcess& process, size_t count)
        : m_Process(process)
        , m_List(count)
    {
        for (Destination& destination : m_List)
        {
            if (Runs)
            {
                m_Process.SubscribeTsPackets(Zu::MakeFunctor<&Destination::SendPacketsTs>(&destination));
            }
            else
            {
                m_Process.SubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
            }
        }
        m_Process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    }
    ~Destinations()
    {
        for (Destination& destination : m_List)
        {
            m_Process.UnsubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
            m_Process.UnsubscribeTsPackets(Zu::MakeFunctor<&Destination::SendPacketsTs>(&destination));
        }
    }
    size_t size() const
    {
        return m_List.size();
    }
    uint64_t Bytes() const
    {
        return m_List.front().bytes;
    }

private:
    RouteProcess& m_Process;
    std::vector<Destination> m_List;
};

template<bool Runs>
void RouteTs(benchmark::State& state)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    Destinations<Runs> destinations(process, static_cast<size_t>(state.range(0)));
    ConcurrentDelegate<void(const Qor::TsPacket&)> source;
    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> runs;
    source.Subscribe(Zu::MakeFunctor<&RouteProcess::PutTsPacket>(&process));
    runs.Subscribe(Zu::MakeFunctor<&RouteProcess::PutTsPackets>(&process));

    // Seven packets of one datagram share an arrival time, as an input stamps them.
    std::vector<Qor::TsPacket> datagram;
    for (int i = 0; i < 7; ++i)
    {
        datagram.push_back(MakePacket());
    }
    uint64_t packets = 0;
    for (auto _ : state)
    {
        const uint64_t arrival = Zu::Time::GetTicks27M();
        for (Qor::TsPacket& packet : datagram)
        {
            packet.SetArrival(arrival);
        }
        if (Runs)
        {
            runs(Qor::TsPacketSpan(datagram.data(), datagram.size()));
        }
        else
        {
            for (const Qor::TsPacket& packet : datagram)
            {
                source(packet);
            }
        }
        packets += datagram.size();
    }
    benchmark::DoNotOptimize(destinations.Bytes());
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["deliveries_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets * destinations.size()), benchmark::Counter::kIsRate);

    source.Clear();
    runs.Clear();
}

void BM_RouteTsPath(benchmark::State& state)
{
    RouteTs<false>(state);
}

void BM_RouteTsRuns(benchmark::State& state)
{
    RouteTs<true>(state);
}

// A transport's input as the SRT, RIST and Zixi plug-ins make it: the extractor's packets go
// to the subscribers one at a time or a message at a time.
template<bool Runs>
class MessageInput : public Qor::TsInput
{
public:
    MessageInput()
    {
        if (Runs)
        {
            m_Extractor.SubscribeRuns(Zu::MakeFunctor<&MessageInput::Deliver>(this));
        }
        else
        {
            m_Extractor.Subscribe(Zu::MakeFunctor<&MessageInput::DeliverOne>(this));
        }
    }
    ~MessageInput() override
    {
        m_Extractor.UnsubscribeRuns(Zu::MakeFunctor<&MessageInput::Deliver>(this));
        m_Extractor.Unsubscribe(Zu::MakeFunctor<&MessageInput::DeliverOne>(this));
    }
    void Start() override {}
    void Stop() override {}
    void Receive(const Zu::CSlice<unsigned char>& message, unsigned long time)
    {
        m_Extractor.PutBuffer(message, time);
    }

private:
    void Deliver(const Qor::TsPacketSpan& packets)
    {
        SendPackets(packets);
    }
    void DeliverOne(const Qor::TsPacket& packet)
    {
        SendPacket(packet);
    }

    Qor::TsExtractor m_Extractor;
};

Zu::CSlice<unsigned char> MakeMessage()
{
    Zu::CSlice<unsigned char> message(7 * Qor::TsPacket::SIZE);
    for (uint32_t i = 0; i < 7; ++i)
    {
        const Qor::TsPacket packet = MakePacket();
        std::copy(packet.GetBytes(), packet.GetBytes() + Qor::TsPacket::SIZE,
                  message.GetData() + i * Qor::TsPacket::SIZE);
    }
    return message;
}

// One received message of seven packets per iteration: input, route with its restamping, and
// N destinations taking packets or runs as the source hands them.
template<bool Runs>
void MessageSource(benchmark::State& state)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    Destinations<Runs> destinations(process, static_cast<size_t>(state.range(0)));
    MessageInput<Runs> input;
    if (Runs)
    {
        input.SubscribeRuns(Zu::MakeFunctor<&RouteProcess::PutTsPackets>(&process));
    }
    else
    {
        input.Subscribe(Zu::MakeFunctor<&RouteProcess::PutTsPacket>(&process));
    }
    const Zu::CSlice<unsigned char> message = MakeMessage();
    uint64_t packets = 0;
    for (auto _ : state)
    {
        input.Receive(message, static_cast<unsigned long>(Zu::Time::GetTicks27M()));
        packets += 7;
    }
    benchmark::DoNotOptimize(destinations.Bytes());
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    input.UnsubscribeRuns(Zu::MakeFunctor<&RouteProcess::PutTsPackets>(&process));
    input.Unsubscribe(Zu::MakeFunctor<&RouteProcess::PutTsPacket>(&process));
}

void BM_MessageSourcePath(benchmark::State& state)
{
    MessageSource<false>(state);
}

void BM_MessageSourceRuns(benchmark::State& state)
{
    MessageSource<true>(state);
}

// The route's datagrams into the SRT plug-in's output, as the SRT destination hands them on:
// packet by packet, or a datagram's packets in one call.
struct SrtDestination
{
    HaivisionSrtTsOutput* output = nullptr;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long)
    {
        output->SendPacket(packet);
    }
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long)
    {
        output->SendPackets(packets);
    }
};

template<bool Runs>
void SrtOutput(benchmark::State& state)
{
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    HaivisionSrtTsOutput output;
    SrtDestination destination{&output};
    process.SubscribeTsPacket(Zu::MakeFunctor<&SrtDestination::SendPacketTs>(&destination));
    process.SubscribeTsPackets(Zu::MakeFunctor<&SrtDestination::SendPacketsTs>(&destination));
    if (Runs)
    {
        process.UnsubscribeTsPacket(Zu::MakeFunctor<&SrtDestination::SendPacketTs>(&destination));
    }
    else
    {
        process.UnsubscribeTsPackets(Zu::MakeFunctor<&SrtDestination::SendPacketsTs>(&destination));
    }
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    std::vector<Qor::TsPacket> datagram;
    for (int i = 0; i < 7; ++i)
    {
        datagram.push_back(MakePacket());
    }
    uint64_t packets = 0;
    for (auto _ : state)
    {
        const uint64_t arrival = Zu::Time::GetTicks27M();
        for (Qor::TsPacket& packet : datagram)
        {
            packet.SetArrival(arrival);
        }
        process.PutTsPackets(Qor::TsPacketSpan(datagram.data(), datagram.size()));
        packets += datagram.size();
    }
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    process.UnsubscribeTsPacket(Zu::MakeFunctor<&SrtDestination::SendPacketTs>(&destination));
    process.UnsubscribeTsPackets(Zu::MakeFunctor<&SrtDestination::SendPacketsTs>(&destination));
}

void BM_SrtOutputPath(benchmark::State& state)
{
    SrtOutput<false>(state);
}

void BM_SrtOutputRuns(benchmark::State& state)
{
    SrtOutput<true>(state);
}

// What a followed stream receives.
struct FragmentCount
{
    uint64_t bytes = 0;
    void PutFragment(const Qor::Fragment& fragment)
    {
        bytes += fragment.GetSize();
    }
};

std::vector<unsigned char> ReadFixture()
{
    std::vector<unsigned char> bytes;
    if (FILE* file = std::fopen(QOR_BENCH_TS_FIXTURE, "rb"))
    {
        unsigned char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        std::fclose(file);
    }
    return bytes;
}

void BM_Demultiplex(benchmark::State& state)
{
    const bool foreign = state.range(0) != 0;
    const std::vector<unsigned char> file = ReadFixture();
    if (file.size() < Qor::TsPacket::SIZE)
    {
        state.SkipWithError("the transport-stream fixture could not be read");
        return;
    }
    const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(file.data(), file.size());
    std::vector<Qor::TsPacket> packets;
    uint8_t cc = 0;
    for (uint64_t pos = 0; pos + Qor::TsPacket::SIZE <= bytes.GetSize(); pos += Qor::TsPacket::SIZE)
    {
        packets.emplace_back(bytes.SubSlice(pos, Qor::TsPacket::SIZE));
        if (foreign)
        {
            // Continuity counters kept right, so the demultiplexer's checks run as on clean input.
            Zu::CSlice<unsigned char> other(Qor::TsPacket::SIZE);
            std::fill(other.GetData(), other.GetData() + Qor::TsPacket::SIZE, 0xFF);
            const unsigned int pid = 0x20 + (packets.size() * 131) % 0x1FC0;
            other[0] = Qor::TsPacket::SYNC_BYTE;
            other[1] = static_cast<unsigned char>(pid >> 8);
            other[2] = static_cast<unsigned char>(pid);
            other[3] = static_cast<unsigned char>(0x10 | (cc++ & 0x0F));
            packets.emplace_back(other);
        }
    }
    Zu::CSchedule schedule;
    Qor::TsContainer container(schedule, Qor::TsContainer::Hook_t(), false, true, true);
    FragmentCount video;
    FragmentCount audio;
    // The fixture's programme: video on 0x100, audio on 0x101.
    container.SubscribeFragment(1, 0x100, Zu::MakeFunctor<&FragmentCount::PutFragment>(&video));
    container.SubscribeFragment(1, 0x101, Zu::MakeFunctor<&FragmentCount::PutFragment>(&audio));
    uint64_t count = 0;
    for (auto _ : state)
    {
        // Batches of seven, as datagrams bring them.
        for (size_t i = 0; i < packets.size(); ++i)
        {
            container.PutPacket(packets[i]);
            if (i % 7 == 6)
            {
                container.ProcessPackets();
            }
        }
        container.ProcessPackets();
        count += packets.size();
    }
    benchmark::DoNotOptimize(video.bytes + audio.bytes);
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    container.UnsubscribeFragment(1, 0x100, Zu::MakeFunctor<&FragmentCount::PutFragment>(&video));
    container.UnsubscribeFragment(1, 0x101, Zu::MakeFunctor<&FragmentCount::PutFragment>(&audio));
}
// Counts what an SRT-IPMX destination would get: RTP packets and their bytes.
struct RtpCount
{
    uint64_t bytes = 0;
    void Put(const Qor::RtpPacket& packet)
    {
        bytes += packet.GetData().GetSize();
    }
};

// The recorded stream's access units (their bytes), as a converting route's demultiplexer hands
// them on, with its codec information.
struct FixtureUnits_t
{
    std::vector<Zu::CSlice<unsigned char>> video;
    std::vector<Zu::CSlice<unsigned char>> audio;
    Qor::VideoCodecInfo_t videoInfo;
    Qor::AudioCodecInfo_t audioInfo;
};

bool FixtureUnits(FixtureUnits_t& units)
{
    const std::vector<unsigned char> file = ReadFixture();
    const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(file.data(), file.size());
    ConversionTest::AuCollector out;
    TsContainerProcess process;
    out.Attach(process);
    for (uint64_t pos = 0; pos + Qor::TsPacket::SIZE <= bytes.GetSize(); pos += Qor::TsPacket::SIZE)
    {
        process.PutTsPacket(Qor::TsPacket(bytes.SubSlice(pos, Qor::TsPacket::SIZE)));
    }
    const bool whole =
        ConversionTest::WaitUntil([&] { return out.VideoCount() >= 24 && out.AudioCount() >= 48; }, 10000);
    out.Detach(process);
    for (const ConversionTest::Unit_t& unit : out.Video())
    {
        units.video.push_back(ConversionTest::Slice(unit.bytes));
    }
    for (const ConversionTest::Unit_t& unit : out.Audio())
    {
        units.audio.push_back(ConversionTest::Slice(unit.bytes));
    }
    if (!out.VideoInfos().empty() && !out.AudioInfos().empty())
    {
        units.videoInfo = out.VideoInfos().back();
        units.audioInfo = out.AudioInfos().back();
    }
    return whole;
}

// A route of access units to an SRT-IPMX destination: each unit placed on the RTP's own time
// line, preceded by its sender report and packetized, on the source's thread. The recorded
// second of H.264 and AAC over and over, its times going on (and across the 33-bit wrap).
void BM_RouteAuToRtp(benchmark::State& state)
{
    FixtureUnits_t units;
    if (!FixtureUnits(units))
    {
        state.SkipWithError("the fixture's units could not be read");
        return;
    }
    Zu::CSchedule schedule;
    RouteProcess route(schedule);
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
    RtpCount rtp;
    route.SubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCount::Put>(&rtp));
    route.SubscribeAudioRtpPacket(Zu::MakeFunctor<&RtpCount::Put>(&rtp));
    route.PutVideoInfo(units.videoInfo);
    route.PutAudioInfo(units.audioInfo);
    uint64_t base = Qor::Pcr::BASE_MODULO - 90000;
    uint64_t count = 0;
    for (auto _ : state)
    {
        // One second: 24 pictures (0.96 s) and 48 AAC frames (1.024 s), interleaved.
        for (size_t i = 0; i < 48; ++i)
        {
            if (i % 2 == 0)
            {
                route.PutVideoAccessUnit(Qor::AvcAu(units.video[i / 2],
                                                    Qor::Pcr::FromTimestamp((base + i / 2 * 3600) % Qor::Pcr::BASE_MODULO)));
            }
            route.PutAudioAccessUnit(
                Qor::AccessUnit(units.audio[i], Qor::Pcr::FromTimestamp((base + i * 1920) % Qor::Pcr::BASE_MODULO)));
        }
        base += 92160; // the longer of the two: the audio's 1.024 s
        count += 72;
    }
    benchmark::DoNotOptimize(rtp.bytes);
    state.counters["units_per_second_per_core"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    route.UnsubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCount::Put>(&rtp));
    route.UnsubscribeAudioRtpPacket(Zu::MakeFunctor<&RtpCount::Put>(&rtp));
}

// The time line alone, as each of those units passes it: its share of the route's work.
void BM_OutputTimeline(benchmark::State& state)
{
    Qor::OutputTimeline timeline("bench");
    uint64_t base = Qor::Pcr::BASE_MODULO - 90000;
    uint64_t now = 1000000;
    uint64_t count = 0;
    Qor::OutputTimeline::Times_t times;
    for (auto _ : state)
    {
        for (size_t i = 0; i < 48; ++i)
        {
            if (i % 2 == 0)
            {
                timeline.Place(Qor::OutputTimeline::VIDEO, Qor::Pcr::FromTimestamp((base + i / 2 * 3600) % Qor::Pcr::BASE_MODULO),
                               Qor::Pcr(), now, times);
            }
            timeline.Place(Qor::OutputTimeline::AUDIO, Qor::Pcr::FromTimestamp((base + i * 1920) % Qor::Pcr::BASE_MODULO),
                           Qor::Pcr(), now, times);
            now += 21333;
        }
        base += 92160;
        count += 72;
    }
    benchmark::DoNotOptimize(times.m_Pts);
    state.counters["units_per_second_per_core"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK(BM_RouteTsPath)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_RouteTsRuns)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_MessageSourcePath)->Arg(1)->Arg(4);
BENCHMARK(BM_MessageSourceRuns)->Arg(1)->Arg(4);
BENCHMARK(BM_SrtOutputPath);
BENCHMARK(BM_SrtOutputRuns);
BENCHMARK(BM_Demultiplex)->Arg(0)->Arg(1);
BENCHMARK(BM_RouteAuToRtp);
BENCHMARK(BM_OutputTimeline);

BENCHMARK_MAIN();
