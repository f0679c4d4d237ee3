/*
 * RealTimeStc maps the 27 MHz monotonic clock into a stream's time base. AddSampleAt keeps a ring
 * of stream-minus-local offsets and publishes the chosen offset as one atomic word with a flag
 * bit. GetTimeAt reads that word to shift the local time. A window of 0 is raised to 1, so the
 * ring index never wraps modulo zero.
 */
#include "QorStc.h"

#include "ZuTime.h"

namespace Qor
{
RealTimeStc::RealTimeStc(unsigned int window)
    : m_Window(window == 0 ? 1 : window)
    , m_Next(0)
    , m_Offset(0)
{
    m_Offsets.reserve(m_Window);
}

Pcr RealTimeStc::GetCurrentTime() const
{
    return GetTimeAt(Zu::Time::GetTicks27M());
}

Pcr RealTimeStc::GetTimeAt(uint64_t localTicks27M) const
{
    const uint64_t offset = m_Offset.load(std::memory_order_acquire);
    Pcr now(localTicks27M);
    if ((offset & HAS_OFFSET) != 0)
    {
        now += Pcr(offset & ~HAS_OFFSET);
    }
    return now;
}

void RealTimeStc::AddSample(const Pcr& sample)
{
    AddSampleAt(sample, Zu::Time::GetTicks27M());
}

void RealTimeStc::AddSampleAt(const Pcr& sample, uint64_t localTicks27M)
{
    if (!sample.IsValid())
    {
        return;
    }
    const Pcr offset = sample - Pcr(localTicks27M);
    if (!m_Offsets.empty())
    {
        const uint64_t current = m_Offset.load(std::memory_order_relaxed) & ~HAS_OFFSET;
        const int64_t jump = Pcr::SignedDiff(Pcr(current), offset);
        if (jump > static_cast<int64_t>(JUMP_LIMIT) || jump < -static_cast<int64_t>(JUMP_LIMIT))
        {
            m_Offsets.clear();
            m_Next = 0;
        }
    }
    if (m_Offsets.size() < m_Window)
    {
        m_Offsets.push_back(offset);
        // While the ring fills, m_Next points just past the newest entry. Once the ring is full it
        // wraps to 0, so the oldest offset is overwritten next.
        m_Next = static_cast<unsigned int>(m_Offsets.size()) % m_Window;
    }
    else
    {
        m_Offsets[m_Next] = offset;
        m_Next = (m_Next + 1) % m_Window;
    }
    // Smallest offset of the window, compared circularly against the newest one.
    int64_t smallest = 0;
    for (const Pcr& candidate : m_Offsets)
    {
        const int64_t d = Pcr::SignedDiff(offset, candidate);
        if (d < smallest)
        {
            smallest = d;
        }
    }
    // This is the newest offset plus the most negative circular difference. Adding MODULO keeps
    // the sum non-negative before the remainder: with offset 5 and smallest -10 it gives
    // (5+MODULO-10)%MODULO = MODULO-5.
    const uint64_t chosen =
        static_cast<uint64_t>(static_cast<int64_t>(offset.GetValue() + Pcr::MODULO) + smallest) % Pcr::MODULO;
    m_Offset.store(HAS_OFFSET | chosen, std::memory_order_release);
}

void RealTimeStc::Reset()
{
    m_Offsets.clear();
    m_Next = 0;
    m_Offset.store(0, std::memory_order_release);
}
} // namespace Qor
