#include "DravaneClock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace Dravane
{
namespace
{
// A pace kept longer than this moves its start up to the present unit (the same pace), so the
// distances it measures never come near the 33-bit clock's wrap.
constexpr int64_t REBASE_TICKS = 3600 * static_cast<int64_t>(Qor::PTS_RATE);
} // namespace

// ---- AudioPacer -------------------------------------------------------------------------------
uint64_t AudioPacer::Due(uint64_t pts, uint64_t arrival, uint64_t now)
{
    const int64_t ticks = Qor::PtsDistance(m_Pts, pts);
    const int64_t due = static_cast<int64_t>(m_Now) + Qor::TicksToMicros(ticks);
    const int64_t lead = due - static_cast<int64_t>(now);
    if (!m_Started || lead > MAX_LEAD_US || lead < -MAX_LATE_US)
    {
        m_Restarts += m_Started ? 1 : 0;
        m_Started = true;
        m_Pts = pts;
        m_Now = now;
        m_WindowStart = now;
        m_LeastSlack = INT64_MAX;
        return now;
    }
    if (std::llabs(ticks) > REBASE_TICKS)
    {
        m_Pts = pts;
        m_Now = static_cast<uint64_t>(due);
    }
    m_LeastSlack = std::min(m_LeastSlack, due - static_cast<int64_t>(arrival));
    if (static_cast<int64_t>(now - m_WindowStart) >= SLACK_WINDOW_US)
    {
        if (m_LeastSlack > KEEP_SLACK_US)
        {
            m_Now -= static_cast<uint64_t>(std::min(m_LeastSlack - KEEP_SLACK_US, MAX_PULL_US));
        }
        m_WindowStart = now;
        m_LeastSlack = INT64_MAX;
    }
    return static_cast<uint64_t>(due);
}
} // namespace Dravane
