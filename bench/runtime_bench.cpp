// Costs of the runtime pieces that every media packet passes through.
#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"
#include "ZuSliceStitcher.h"
#include "ZuTime.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
typedef Zu::CSlice<unsigned char> ByteSlice;

// Handing a packet on: one copy of the slice (one atomic increment) and its release.
void BM_SliceCopy(benchmark::State& state)
{
    // 1316 bytes is seven 188-byte transport packets, the same size the stitcher's buffers and the
    // SRT benchmark's messages use.
    ByteSlice packet(1316);
    for (auto _ : state)
    {
        // The copy is made and then destroyed inside each iteration, so the time covers both the
        // copy and its release; DoNotOptimize keeps the compiler from dropping the copy.
        ByteSlice copy(packet);
        benchmark::DoNotOptimize(copy.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceCopy);

void BM_SliceView(benchmark::State& state)
{
    ByteSlice datagram(1500);
    for (auto _ : state)
    {
        // The view covers bytes 28 to 1343 of the 1500-byte datagram, so it stays within the
        // allocation, and no bytes are copied into it.
        ByteSlice view = datagram.SubSlice(28, 1316);
        benchmark::DoNotOptimize(view.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceView);

class Consumer
{
public:
    // Adding the size and `left` gives each call an effect that the compiler must keep, because
    // m_Bytes is later passed to DoNotOptimize.
    void OnPacket(const ByteSlice& packet, unsigned long left)
    {
        m_Bytes += packet.GetSize() + left;
    }
    void OnValue(int value)
    {
        m_Ticks += static_cast<uint64_t>(value);
    }
    uint64_t m_Bytes = 0;
    uint64_t m_Ticks = 0;
};

void BM_FunctorCall(benchmark::State& state)
{
    Consumer consumer;
    // The member function is a template argument and the object a pointer, so `consumer` must
    // outlive the functor; each call below goes through the functor and not directly to OnPacket.
    Zu::CFunctor<void(const ByteSlice&, unsigned long)> functor = Zu::MakeFunctor<&Consumer::OnPacket>(&consumer);
    ByteSlice packet(188);
    for (auto _ : state)
    {
        functor(packet, 0);
    }
    benchmark::DoNotOptimize(consumer.m_Bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FunctorCall);

// One notification of a delegate with N subscribers; allocates nothing.
void BM_DelegateCall(benchmark::State& state)
{
    Consumer consumer;
    Zu::CDelegate<void(const ByteSlice&, unsigned long)> output;
    // state.range(0) is the Arg value, 1 or 4, so BM_DelegateCall/1 and BM_DelegateCall/4 report
    // the cost of one notification to that many subscribers.
    for (int64_t i = 0; i < state.range(0); ++i)
    {
        output.Subscribe(Zu::MakeFunctor<&Consumer::OnPacket>(&consumer));
    }
    ByteSlice packet(188);
    for (auto _ : state)
    {
        output(packet, 0);
    }
    benchmark::DoNotOptimize(consumer.m_Bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelegateCall)->Arg(1)->Arg(4);

// Subscribers made by Zu::Bind carry a holder; a notification still costs no allocation.
void BM_DelegateCallBound(benchmark::State& state)
{
    Consumer consumer;
    Zu::CFunctor<void(int)> inner = Zu::MakeFunctor<&Consumer::OnValue>(&consumer);
    Zu::CDelegate<void()> tick;
    // The bound values are 1 and 2, so each tick() adds 3 to m_Ticks.
    tick.Subscribe(Zu::Bind(inner, 1));
    tick.Subscribe(Zu::Bind(inner, 2));
    for (auto _ : state)
    {
        tick();
    }
    benchmark::DoNotOptimize(consumer.m_Ticks);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelegateCallBound);

// Packing 188-byte packets into 1316-byte buffers, the path of every transport output.
class Pool
{
public:
    // The stitcher gets its buffers from here, so the timing includes a fresh 1316-byte allocation
    // each time it asks for one.
    ByteSlice Allocate()
    {
        return ByteSlice(1316);
    }
};

void BM_StitcherPut(benchmark::State& state)
{
    Pool pool;
    Consumer consumer;
    Zu::CSliceStitcher<unsigned char> stitcher(Zu::MakeFunctor<&Pool::Allocate>(&pool));
    stitcher.Subscribe(Zu::MakeFunctor<&Consumer::OnPacket>(&consumer));
    ByteSlice packet(188);
    for (auto _ : state)
    {
        // Each Put counts as one item, so the reported rate is per 188-byte packet and not per
        // 1316-byte buffer.
        stitcher.Put(packet);
    }
    benchmark::DoNotOptimize(consumer.m_Bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StitcherPut);

void BM_Ticks27M(benchmark::State& state)
{
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Zu::Time::GetTicks27M());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ticks27M);
} // namespace

BENCHMARK_MAIN();
