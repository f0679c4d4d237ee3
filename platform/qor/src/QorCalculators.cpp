/*
 * Implements the bitrate and sliding-average calculators. BitrateCalculator lets AddBytes update
 * atomic counters without a lock, while CalculateBitrate, under the mutex, drains the byte counter
 * and divides its bits by the 27 MHz ticks since the last interval start. IsStable compares the
 * last two rates. HistoryCalculator keeps a ring of values with a running 128-bit sum, so
 * averaging needs no loop.
 */
#include "QorCalculators.h"

namespace Qor
{
BitrateCalculator::BitrateCalculator()
    : m_Bytes(0)
    , m_LastTime(0)
    , m_FirstTime(0)
    , m_HasTime(false)
    , m_HasStart(false)
    , m_IntervalStart(0)
    , m_Bitrate(0)
    , m_PreviousBitrate(0)
    , m_Calculations(0)
{
}

void BitrateCalculator::AddBytes(uint64_t bytes, uint64_t time)
{
    m_Bytes.fetch_add(bytes, std::memory_order_relaxed);
    m_LastTime.store(time, std::memory_order_relaxed);
    // m_HasTime is stored with release after m_FirstTime, so CalculateBitrate, loading it with
    // acquire, reads the first time once it sees the flag set.
    if (!m_HasTime.load(std::memory_order_relaxed))
    {
        m_FirstTime.store(time, std::memory_order_relaxed);
        m_HasTime.store(true, std::memory_order_release);
    }
}

uint64_t BitrateCalculator::CalculateBitrate()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_HasTime.load(std::memory_order_acquire))
    {
        return m_Bitrate;
    }
    const uint64_t end = m_LastTime.load(std::memory_order_relaxed);
    if (!m_HasStart)
    {
        // The first interval starts with the first bytes.
        m_HasStart = true;
        m_IntervalStart = m_FirstTime.load(std::memory_order_relaxed);
    }
    // Unsigned: a time earlier than the interval start wraps to a huge value that the next test
    // catches.
    const uint64_t elapsed = end - m_IntervalStart;
    if (elapsed == 0 || elapsed > (1ULL << 62))
    {
        // No time has passed in the stream (or it went back): keep the rate.
        if (elapsed != 0)
        {
            m_IntervalStart = end;
            // Bytes counted across a jump backwards are dropped, and the next interval starts at
            // the new time.
            m_Bytes.store(0, std::memory_order_relaxed);
        }
        return m_Bitrate;
    }
    const uint64_t bytes = m_Bytes.exchange(0, std::memory_order_relaxed);
    m_IntervalStart = end;
    // Worked: 3,375,000 bytes over 27,000,000 ticks (one second) gives 3,375,000 × 8 × 27,000,000
    // / 27,000,000 = 27,000,000 bits per second; 128 bits keep the product from overflowing.
    const unsigned __int128 bits = static_cast<unsigned __int128>(bytes) * 8 * TICKS_PER_SECOND;
    m_PreviousBitrate = m_Bitrate;
    m_Bitrate = static_cast<uint64_t>(bits / elapsed);
    // Capped at 2, since IsStable only needs to know that two rates exist.
    if (m_Calculations < 2)
    {
        ++m_Calculations;
    }
    return m_Bitrate;
}

uint64_t BitrateCalculator::GetBitrate() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Bitrate;
}

bool BitrateCalculator::IsStable() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Calculations < 2)
    {
        return false;
    }
    const uint64_t high = m_Bitrate > m_PreviousBitrate ? m_Bitrate : m_PreviousBitrate;
    const uint64_t low = m_Bitrate > m_PreviousBitrate ? m_PreviousBitrate : m_Bitrate;
    // Worked: rates 100 and 96 differ by 4, and 400 ≤ 500, so stable; 100 and 94 give 600 > 500,
    // not stable.
    return static_cast<unsigned __int128>(high - low) * 100 <= static_cast<unsigned __int128>(high) * STABLE_PERCENT;
}

void BitrateCalculator::Reset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HasTime.store(false, std::memory_order_relaxed);
    m_Bytes.store(0, std::memory_order_relaxed);
    m_LastTime.store(0, std::memory_order_relaxed);
    m_FirstTime.store(0, std::memory_order_relaxed);
    m_HasStart = false;
    m_IntervalStart = 0;
    m_Bitrate = 0;
    m_PreviousBitrate = 0;
    m_Calculations = 0;
}

// A size of 0 becomes 1. With prefill the window counts as full of zeros, so the first value 90 in
// a window of 3 averages to 30.
HistoryCalculator::HistoryCalculator(uint32_t size, bool prefill)
    : m_Size(size == 0 ? 1 : size)
    , m_Prefill(prefill)
    , m_Next(0)
    , m_Count(prefill ? m_Size : 0)
    , m_Sum(0)
{
}

void HistoryCalculator::Add(unsigned long value)
{
    // The window is made at the first value: many are made (one per route) that never get one.
    if (m_Values.empty())
    {
        m_Values.assign(m_Size, 0);
    }
    if (m_Count == m_Size)
    {
        // Window full: the oldest value, at m_Next, leaves the sum before it is overwritten.
        m_Sum -= m_Values[m_Next];
    }
    else
    {
        ++m_Count;
    }
    m_Values[m_Next] = value;
    m_Sum += value;
    // Wraps: in a window of 3 the slots go 0, 1, 2, 0.
    m_Next = (m_Next + 1) % m_Size;
}

unsigned long HistoryCalculator::GetAverage() const
{
    return m_Count == 0 ? 0 : static_cast<unsigned long>(m_Sum / m_Count);
}

uint32_t HistoryCalculator::GetCount() const
{
    return m_Count;
}

void HistoryCalculator::Reset()
{
    // A calculator that never got a value stays unallocated across Reset.
    if (!m_Values.empty())
    {
        m_Values.assign(m_Size, 0);
    }
    m_Next = 0;
    m_Count = m_Prefill ? m_Size : 0;
    m_Sum = 0;
}
} // namespace Qor
