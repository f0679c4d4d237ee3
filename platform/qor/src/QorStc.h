#ifndef QOR_STC_H
#define QOR_STC_H

#include "QorPcr.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Qor
{
// A system time clock: the current time as a Pcr.
class Stc
{
public:
    virtual ~Stc() = default;
    virtual Pcr GetCurrentTime() const = 0;
};

// The monotonic clock (Zu::Time::GetTicks27M) mapped into the time base of a stream.
//
// Until a sample arrives the clock is the local 27 MHz clock itself, taken modulo the PCR
// range, so its base grows with real time. Each AddSample (a PCR, or the PTS of a unit as it
// arrives) gives the offset between the stream's time and the local clock; the clock then runs
// at local speed with the smallest offset of the latest `window` samples. The smallest offset
// belongs to the sample that came latest relative to its time stamp, so every sample already
// received lies at or ahead of the clock and none is overdue when it is taken in. A sample more
// than one second away from the current mapping is a jump of the stream's time line: the
// window restarts with it.
//
// AddSample is called by one thread at a time; GetCurrentTime may be called from any thread
// at the same time (the mapping is one atomic word).
class RealTimeStc : public Stc
{
public:
    static constexpr uint64_t JUMP_LIMIT = Pcr::SYSTEM_FREQUENCY; // one second of 27 MHz ticks

    explicit RealTimeStc(unsigned int window = 10);

    Pcr GetCurrentTime() const override;

    // The clock at a given local time (27 MHz ticks of the monotonic clock).
    Pcr GetTimeAt(uint64_t localTicks27M) const;

    void AddSample(const Pcr& sample);
    // As AddSample, with the local time the sample was taken at.
    void AddSampleAt(const Pcr& sample, uint64_t localTicks27M);

    // Forgets every sample: the clock is the local clock again.
    void Reset();

    bool HasSamples() const
    {
        return (m_Offset.load(std::memory_order_acquire) & HAS_OFFSET) != 0;
    }

private:
    static constexpr uint64_t HAS_OFFSET = 1ULL << 63;

    unsigned int m_Window;
    std::vector<Pcr> m_Offsets; // ring of the latest offsets (stream time - local time)
    unsigned int m_Next;
    std::atomic<uint64_t> m_Offset; // HAS_OFFSET | offset in ticks, or 0 without samples
};

// The clock of the transport-stream analyser: the same real-time clock; the analyser only
// reads it.
class TsRealTimeStc : public RealTimeStc
{
public:
    explicit TsRealTimeStc(unsigned int window = 10)
        : RealTimeStc(window)
    {
    }
};
} // namespace Qor

#endif
