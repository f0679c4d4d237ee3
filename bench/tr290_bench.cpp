// Packets per second through one TR 101 290 analyser on one core. The packets are written
// beforehand into one buffer, as a receiver would leave them, and handed over one call per
// packet as views of that buffer (no copy of the bytes), with the clock set to each packet's
// arrival time as a replay does.
//
// Each iteration is one pass over ten seconds of stream. The analyser is reset at the start of
// every pass so that the jump back to the stream's first PCR does not count as a broken clock;
// the reset itself is taken up inside the timed loop, at the pass's first packet, like any
// restart. Counters: "error_slots" is how many error kinds the last pass reported (0 on the
// clean stream, named in the label), "notifications" how many error-set updates it sent.

#include "TrTestStream.h"

#include "TrCore.h"
#include "TrErrors.h"

#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <vector>

namespace
{
using namespace TrTest;

const double STREAM_MS = 10000.0;

// The packets of one stream in one buffer, a view per packet and its arrival time.
struct Stream_t
{
    Zu::CSlice<unsigned char> buffer;
    std::vector<Zu::CSlice<unsigned char>> packets;
    std::vector<uint64_t> times27M;
    uint64_t duration27M = 0;
};

Stream_t Build(const std::vector<TimedPacket_t>& written)
{
    Stream_t stream;
    stream.buffer = Zu::CSlice<unsigned char>(written.size() * Tr::TrCore::TS_PACKET_LENGTH);
    stream.packets.reserve(written.size());
    stream.times27M.reserve(written.size());
    for (size_t i = 0; i < written.size(); ++i)
    {
        unsigned char* at = stream.buffer.GetData() + i * Tr::TrCore::TS_PACKET_LENGTH;
        std::copy(written[i].bytes.begin(), written[i].bytes.end(), at);
        stream.packets.push_back(stream.buffer.SubSlice(i * Tr::TrCore::TS_PACKET_LENGTH, Tr::TrCore::TS_PACKET_LENGTH));
        stream.times27M.push_back(written[i].time27M);
    }
    if (!written.empty())
    {
        stream.duration27M = written.back().time27M - written.front().time27M + Mux::PACKET_TICKS;
    }
    return stream;
}

const Stream_t& CleanStream()
{
    static const Stream_t stream = [] {
        Mux mux;
        return Build(mux.Generate(STREAM_MS));
    }();
    return stream;
}

// Lost packets on every elementary stream, a CRC error in every third PAT/PMT and one in every
// second CAT/NIT/SDT/EIT, and a PCR jump of one second in every fifth PCR.
const Stream_t& BrokenStream()
{
    static const Stream_t stream = [] {
        Mux mux;
        uint64_t psi = 0;
        uint64_t pcrs = 0;
        mux.m_Hook = [&psi, &pcrs](PacketPlan_t& plan, const Mux::Slot_t& slot) {
            switch (plan.kind)
            {
            case KIND_PAT:
            case KIND_PMT:
                if (++psi % 3 == 0)
                {
                    CorruptSectionCrc(plan.payload);
                }
                break;
            case KIND_CAT:
            case KIND_NIT:
            case KIND_SDT:
            case KIND_EIT:
                if (slot.index % 10000 < 5000)
                {
                    CorruptSectionCrc(plan.payload);
                }
                break;
            case KIND_PCR:
                if (++pcrs % 5 == 0)
                {
                    plan.pcr27M = (plan.pcr27M + 27000000ULL) % Qor::Pcr::MODULO;
                }
                break;
            case KIND_DATA:
                if (slot.index % 997 == 0)
                {
                    plan.drop = true;
                }
                break;
            default:
                break;
            }
        };
        return Build(mux.Generate(STREAM_MS));
    }();
    return stream;
}

// Counts what the analyser reports, as a subscriber does.
class Counter
{
public:
    void OnErrors(const Tr::TrErrors::Errors_t& errors)
    {
        m_Latest = errors;
        ++m_Notifications;
    }

    std::set<size_t> ErrorSlots() const
    {
        std::set<size_t> slots;
        for (size_t i = 0; i < Tr::TrErrors::SLOT_COUNT; ++i)
        {
            if (Tr::TrErrors::GetSlot(m_Latest, i).count != 0)
            {
                slots.insert(i);
            }
        }
        return slots;
    }

    Tr::TrErrors::Errors_t m_Latest;
    uint64_t m_Notifications = 0;
};

void Analyse(benchmark::State& state, const Stream_t& stream)
{
    Tr::TrCore core;
    TestClock clock;
    core.SetClock(&clock);
    Counter counter;
    const auto subscriber = Zu::MakeFunctor<&Counter::OnErrors>(&counter);
    core.SubscribeErrors(subscriber);

    const size_t count = stream.packets.size();
    uint64_t offset = 0;
    uint64_t passNotifications = 0;
    for (auto _ : state)
    {
        core.Reset();
        const uint64_t before = counter.m_Notifications;
        for (size_t i = 0; i < count; ++i)
        {
            clock.Set(stream.times27M[i] + offset);
            core.AddPacket(stream.packets[i]);
        }
        passNotifications = counter.m_Notifications - before;
        offset += stream.duration27M;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count) *
                            static_cast<int64_t>(Tr::TrCore::TS_PACKET_LENGTH));
    const std::set<size_t> slots = counter.ErrorSlots();
    state.counters["error_slots"] = static_cast<double>(slots.size());
    state.SetLabel(SlotNames(slots));
    state.counters["notifications"] = static_cast<double>(passNotifications);
    core.UnsubscribeErrors(subscriber);
}

void BM_Tr290CleanStream(benchmark::State& state)
{
    Analyse(state, CleanStream());
}

void BM_Tr290BrokenStream(benchmark::State& state)
{
    Analyse(state, BrokenStream());
}

BENCHMARK(BM_Tr290CleanStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tr290BrokenStream)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
