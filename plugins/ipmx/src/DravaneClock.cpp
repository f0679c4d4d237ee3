#include "DravaneClock.h"

#include "QorRtcp.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <time.h>

namespace Dravane
{
namespace
{
// A line kept longer than this moves its start up to the present unit (the same line), so
// the distances it measures never come near the 33-bit clock's wrap.
constexpr int64_t REBASE_TICKS = 3600 * static_cast<int64_t>(PTS_RATE);
// Repeated restarts of a time line are logged at most this often (µs).
constexpr uint64_t RESTART_LOG_INTERVAL = 10000000;

int64_t TicksToMicros(int64_t ticks)
{
    return ticks * 100 / 9;
}
} // namespace

int64_t PtsDistance(uint64_t from, uint64_t to)
{
    int64_t distance = static_cast<int64_t>((to - from) % PTS_MODULO);
    if (distance >= static_cast<int64_t>(PTS_MODULO / 2))
    {
        distance -= static_cast<int64_t>(PTS_MODULO);
    }
    return distance;
}

uint64_t PtsAdd(uint64_t pts, int64_t ticks)
{
    return (pts + static_cast<uint64_t>(ticks)) % PTS_MODULO;
}

uint64_t NtpToPts(uint64_t ntp)
{
    const uint64_t seconds = ntp >> 32;
    const uint64_t fraction = ntp & 0xFFFFFFFFULL;
    // To the nearest tick, so that an NTP time made from ticks gives them back exactly.
    return (seconds * PTS_RATE + ((fraction * PTS_RATE + (1ULL << 31)) >> 32)) % PTS_MODULO;
}

int64_t TicksToNtp(int64_t ticks)
{
    const uint64_t magnitude = static_cast<uint64_t>(ticks < 0 ? -ticks : ticks);
    const uint64_t ntp = ((magnitude / PTS_RATE) << 32) + (((magnitude % PTS_RATE) << 32) / PTS_RATE);
    return ticks < 0 ? -static_cast<int64_t>(ntp) : static_cast<int64_t>(ntp);
}

uint64_t SenderPts(uint64_t unitPts, uint64_t reportPts, uint64_t reportNtp)
{
    return PtsAdd(NtpToPts(reportNtp), PtsDistance(reportPts, unitPts));
}

// ---- SystemClock ------------------------------------------------------------------------------
uint64_t SystemClock::Now()
{
    return Zu::Time::GetTicks1M();
}

uint64_t SystemClock::NtpNow()
{
    return Qor::RtcpSrPacket::GetNtpNow();
}

void SystemClock::SleepUntil(uint64_t due, const std::atomic<bool>& halt)
{
    uint64_t now = Now();
    while (now < due && !halt.load())
    {
        const uint64_t rest = due - now;
        timespec pause;
        pause.tv_sec = static_cast<time_t>(rest / 1000000);
        pause.tv_nsec = static_cast<long>(rest % 1000000 * 1000);
        nanosleep(&pause, nullptr);
        now = Now();
    }
}

Clock& SystemClock::Instance()
{
    static SystemClock clock;
    return clock;
}

// ---- MediaTimeline ----------------------------------------------------------------------------
uint64_t MediaTimeline::Ntp(uint64_t pts, Clock& clock)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const uint64_t now = clock.Now();
    int64_t ticks = PtsDistance(m_Pts, pts);
    const int64_t off = TicksToMicros(ticks) - static_cast<int64_t>(now - m_Now);
    if (!m_Started || std::llabs(off) > RESYNC_US)
    {
        if (m_Started)
        {
            ++m_Restarts;
            ++m_Unlogged;
            if (m_LastLog == 0 || now - m_LastLog >= RESTART_LOG_INTERVAL)
            {
                Zu::MyPrintf("IPMX output: the media time line started again (%llu times; a unit %lld ms from "
                             "the wall clock)",
                             static_cast<unsigned long long>(m_Unlogged), static_cast<long long>(off / 1000));
                m_LastLog = now;
                m_Unlogged = 0;
            }
        }
        m_Started = true;
        m_Pts = pts;
        m_Ntp = clock.NtpNow();
        m_Now = now;
        return m_Ntp;
    }
    const uint64_t ntp = m_Ntp + static_cast<uint64_t>(TicksToNtp(ticks));
    if (std::llabs(ticks) > REBASE_TICKS)
    {
        m_Pts = pts;
        m_Ntp = ntp;
        m_Now += static_cast<uint64_t>(TicksToMicros(ticks));
    }
    return ntp;
}

uint64_t MediaTimeline::GetRestarts() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Restarts;
}

// ---- AudioPacer -------------------------------------------------------------------------------
uint64_t AudioPacer::Due(uint64_t pts, uint64_t arrival, uint64_t now)
{
    const int64_t ticks = PtsDistance(m_Pts, pts);
    const int64_t due = static_cast<int64_t>(m_Now) + TicksToMicros(ticks);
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
