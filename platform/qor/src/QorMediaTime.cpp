#include "QorMediaTime.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <cstdlib>
#include <time.h>

namespace Qor
{
namespace
{
// A line kept longer than this moves its start up to the present unit (the same line), so
// the distances it measures never come near the 33-bit clock's wrap.
constexpr int64_t REBASE_TICKS = 3600 * static_cast<int64_t>(PTS_RATE);
// Repeated restarts of a time line are logged at most this often (µs).
constexpr uint64_t RESTART_LOG_INTERVAL = 10000000;

// The bytes of a sender report that can be read: 0 for anything else, or one that declares more
// than it holds.
uint32_t ReadableReportSize(const RtcpPacket& packet)
{
    if (packet.GetPacketType() != RtcpPacket::TYPE_SENDER_REPORT)
    {
        return 0;
    }
    const uint64_t held = packet.GetData().GetSize();
    const uint32_t declared = packet.GetLength();
    return declared == 0 || declared > held ? 0 : declared;
}

// The unit with other times, of its own kind.
void Emit(const SenderTimeline::AuFunctor_t& out, const AccessUnit& unit, const Pcr& pts, const Pcr& dts)
{
    const AccessUnit plain(unit.GetData(), pts, dts);
    if (const AudioAccessUnit* audio = dynamic_cast<const AudioAccessUnit*>(&unit))
    {
        out(AudioAccessUnit(plain, audio->GetCodecInfo(), audio->GetSampleRate()));
    }
    else if (dynamic_cast<const HevcAu*>(&unit) != nullptr)
    {
        out(HevcAu(unit.GetData(), pts, dts));
    }
    else if (dynamic_cast<const AvcAu*>(&unit) != nullptr)
    {
        out(AvcAu(unit.GetData(), pts, dts));
    }
    else
    {
        out(plain);
    }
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

int64_t TicksToMicros(int64_t ticks)
{
    return ticks * 100 / 9;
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

uint32_t RtpTimeOf(uint64_t pts, uint32_t clockRate)
{
    return static_cast<uint32_t>(pts * clockRate / Pcr::BASE_FREQUENCY);
}

// ---- SystemMediaClock -------------------------------------------------------------------------
uint64_t SystemMediaClock::Now()
{
    return Zu::Time::GetTicks1M();
}

uint64_t SystemMediaClock::NtpNow()
{
    return RtcpSrPacket::GetNtpNow();
}

void SystemMediaClock::SleepUntil(uint64_t due, const std::atomic<bool>& halt)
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

MediaClock& SystemMediaClock::Instance()
{
    static SystemMediaClock clock;
    return clock;
}

// ---- MediaTimeline ----------------------------------------------------------------------------
uint64_t MediaTimeline::Ntp(uint64_t pts, MediaClock& clock)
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
                Zu::MyPrintf("%s: the media time line started again (%llu times; a unit %lld ms from "
                             "the wall clock)",
                             m_Owner, static_cast<unsigned long long>(m_Unlogged), static_cast<long long>(off / 1000));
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

void MediaTimeline::Stamp(RtcpSrPacket& report, uint64_t pts, uint32_t rtpTime, MediaClock& clock)
{
    report.SetNtpTimestamp(Ntp(pts, clock));
    report.SetRtpTimestamp(rtpTime);
}

uint64_t MediaTimeline::GetRestarts() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Restarts;
}

// ---- SenderTimeline ---------------------------------------------------------------------------
SenderTimeline::SenderTimeline(const char* owner, const char* essence, const AuFunctor_t& out)
    : m_Owner(owner)
    , m_Essence(essence)
    , m_Out(out)
{
}

bool SenderTimeline::ReadReport(const RtcpPacket& packet)
{
    if (ReadableReportSize(packet) < RtcpSrPacket::SR_SIZE)
    {
        return false;
    }
    const RtcpSrPacket report(packet.GetData());
    // A sender without a wall clock may send the NTP time 0: such a report ties nothing.
    if (report.GetNtpTimestamp() == 0)
    {
        return false;
    }
    m_ReportNtp = report.GetNtpTimestamp();
    m_ReportRtp = report.GetRtpTimestamp();
    m_ResolvedFor = nullptr;
    m_HaveReport = true;
    if (m_OwnTime)
    {
        m_OwnTime = false;
        Zu::MyPrintf("%s: %s follows its sender reports again.", m_Owner, m_Essence);
    }
    std::deque<Held_t> held;
    held.swap(m_Held);
    for (const Held_t& unit : held)
    {
        Send(*unit.m_Unit, *unit.m_From, unit.m_Rate);
    }
    return true;
}

void SenderTimeline::Deliver(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate)
{
    if (m_HaveReport)
    {
        Send(unit, from, rate);
        return;
    }
    if (m_OwnTime)
    {
        m_Out(unit);
        return;
    }
    m_Held.push_back(Held_t{std::unique_ptr<AccessUnit>(unit.Clone()), &from, rate});
    const uint64_t first = m_Held.front().m_Unit->GetPts().GetBase();
    const int64_t waited = PtsDistance(first, unit.GetPts().GetBase());
    if (waited < static_cast<int64_t>(REPORT_WAIT_TICKS) && m_Held.size() < REPORT_WAIT_UNITS)
    {
        return;
    }
    m_OwnTime = true;
    Zu::MyPrintf("%s: no %s sender report in %llu units; %s goes on its own RTP time.", m_Owner, m_Essence,
                 static_cast<unsigned long long>(m_Held.size()), m_Essence);
    std::deque<Held_t> held;
    held.swap(m_Held);
    for (const Held_t& waiting : held)
    {
        m_Out(*waiting.m_Unit);
    }
}

void SenderTimeline::Forget(const RtpDepacketizer& from)
{
    if (m_ResolvedFor == &from)
    {
        m_ResolvedFor = nullptr;
    }
    for (auto it = m_Held.begin(); it != m_Held.end();)
    {
        it = it->m_From == &from ? m_Held.erase(it) : it + 1;
    }
}

void SenderTimeline::Send(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate)
{
    if (rate == 0)
    {
        return;
    }
    if (m_ResolvedFor != &from || m_ResolvedRate != rate)
    {
        // The report's RTP time extended and scaled exactly as `from` makes a unit's PTS.
        const uint64_t extended = from.PeekExtend(m_ReportRtp);
        m_ReportPts = Pcr::FromTimestamp(extended * Pcr::BASE_FREQUENCY / rate).GetBase();
        m_ResolvedFor = &from;
        m_ResolvedRate = rate;
    }
    const uint64_t own = unit.GetPts().GetBase();
    const uint64_t pts = SenderPts(own, m_ReportPts, m_ReportNtp);
    const int64_t shift = PtsDistance(own, pts);
    const Pcr dts = unit.GetDts().IsValid() ? Pcr::FromTimestamp(PtsAdd(unit.GetDts().GetBase(), shift)) : Pcr();
    Emit(m_Out, unit, Pcr::FromTimestamp(pts), dts);
}
} // namespace Qor
