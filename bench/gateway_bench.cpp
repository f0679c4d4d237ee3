// Packets per second per core through one route: a source's subscriber list, the route's media
// process with its restamping, and N transport-stream destinations, all on the source's thread
// as in the server. The rate is per CPU second of the delivering thread, so it is per core.
// BM_RouteTsPath hands the packets on one by one, BM_RouteTsRuns a datagram's seven at once,
// as an MPEG/IP source and destination take them.

#include "ConcurrentDelegate.h"
#include "RouteProcess.h"

#include "QorTsPacket.h"

#include "ZuSchedule.h"
#include "ZuSlice.h"
#include "ZuTime.h"

#include <benchmark/benchmark.h>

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

template<bool Runs>
void RouteTs(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    std::vector<Destination> destinations(static_cast<size_t>(count));
    for (Destination& destination : destinations)
    {
        if (Runs)
        {
            process.SubscribeTsPackets(Zu::MakeFunctor<&Destination::SendPacketsTs>(&destination));
        }
        else
        {
            process.SubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
        }
    }
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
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
    benchmark::DoNotOptimize(destinations.front().bytes);
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["deliveries_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets * destinations.size()), benchmark::Counter::kIsRate);

    source.Clear();
    runs.Clear();
    for (Destination& destination : destinations)
    {
        process.UnsubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
        process.UnsubscribeTsPackets(Zu::MakeFunctor<&Destination::SendPacketsTs>(&destination));
    }
}

void BM_RouteTsPath(benchmark::State& state)
{
    RouteTs<false>(state);
}

void BM_RouteTsRuns(benchmark::State& state)
{
    RouteTs<true>(state);
}
} // namespace

BENCHMARK(BM_RouteTsPath)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_RouteTsRuns)->Arg(1)->Arg(4)->Arg(16);

BENCHMARK_MAIN();
