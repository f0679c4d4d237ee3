#ifndef QOR_CALCULATORS_H
#define QOR_CALCULATORS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Qor
{
// The bitrate of a stream from the bytes it carries and their times (27 MHz ticks, e.g. the
// send times a route attaches). Each CalculateBitrate measures the interval since the previous
// calculation: the bytes added meanwhile over the time between the latest time then and now.
// The first interval starts at the time of the first AddBytes. AddBytes is called by one
// thread at a time.
//
// Stable: two calculations in a row whose rates differ by at most 5 % of the larger one (two
// rates of 0 included). After Reset, and until then, the rate is not stable.
//
// AddBytes may run on one thread while another calculates (the counters are atomic).
class BitrateCalculator
{
public:
    static constexpr uint64_t TICKS_PER_SECOND = 27000000;
    static constexpr uint32_t STABLE_PERCENT = 5;

    BitrateCalculator();

    void AddBytes(uint64_t bytes, uint64_t time);

    // Bits per second over the interval since the previous calculation (the previous rate when
    // the interval has no length yet).
    uint64_t CalculateBitrate();

    uint64_t GetBitrate() const;
    bool IsStable() const;
    void Reset();

private:
    std::atomic<uint64_t> m_Bytes;      // bytes since the last calculation
    std::atomic<uint64_t> m_LastTime;   // latest time added
    std::atomic<uint64_t> m_FirstTime;  // first time added since Reset
    std::atomic<bool> m_HasTime;        // a time was added since Reset

    mutable std::mutex m_Mutex;         // the calculation state below
    bool m_HasStart;
    uint64_t m_IntervalStart;
    uint64_t m_Bitrate;
    uint64_t m_PreviousBitrate;
    uint32_t m_Calculations;
};

// The average of the latest values (a sliding window of `size` values).
//
// The second constructor argument fills the window with zeros at the start, so the average
// grows in over the first `size` values; without it the average is over the values added so
// far. Values are added and read by one thread at a time.
class HistoryCalculator
{
public:
    explicit HistoryCalculator(uint32_t size = 100, bool prefill = false);

    void Add(unsigned long value);
    // 0 while empty.
    unsigned long GetAverage() const;
    uint32_t GetCount() const;
    void Reset();

private:
    std::vector<unsigned long> m_Values;
    uint32_t m_Size;
    bool m_Prefill;
    uint32_t m_Next;
    uint32_t m_Count;
    unsigned __int128 m_Sum;
};
} // namespace Qor

#endif
