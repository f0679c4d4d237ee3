// Packets per second per core through one route: a source's subscriber list, the route's media
// process with its restamping, and N transport-stream destinations, all on the source's thread
// as in the server. The rate is per CPU second of the delivering thread, so it is per core.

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

void BM_RouteTsPath(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Zu::CSchedule schedule;
    RouteProcess process(schedule);
    std::vector<Destination> destinations(static_cast<size_t>(count));
    for (Destination& destination : destinations)
    {
        process.SubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
    }
    process.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    ConcurrentDelegate<void(const Qor::TsPacket&)> source;
    source.Subscribe(Zu::MakeFunctor<&RouteProcess::PutTsPacket>(&process));

    // Seven packets of one datagram share an arrival time, as an input stamps them.
    std::vector<Qor::ArrivalTsPacket> datagram;
    for (int i = 0; i < 7; ++i)
    {
        datagram.push_back(MakePacket());
    }
    uint64_t packets = 0;
    for (auto _ : state)
    {
        const unsigned long arrival = static_cast<unsigned long>(Zu::Time::GetTicks27M());
        for (Qor::ArrivalTsPacket& packet : datagram)
        {
            packet.SetArrivalRaw(arrival);
            source(packet);
        }
        packets += datagram.size();
    }
    benchmark::DoNotOptimize(destinations.front().bytes);
    state.counters["packets_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["deliveries_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(packets * destinations.size()), benchmark::Counter::kIsRate);

    source.Clear();
    for (Destination& destination : destinations)
    {
        process.UnsubscribeTsPacket(Zu::MakeFunctor<&Destination::SendPacketTs>(&destination));
    }
}
} // namespace

BENCHMARK(BM_RouteTsPath)->Arg(1)->Arg(4)->Arg(16);

BENCHMARK_MAIN();
