#include "QorMediaTime.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <algorithm>
#include <cmath>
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

// A sender's offsets are kept in fine ticks, 1/65536 of a 90 kHz tick, on the circle of the
// 33-bit clock: corrections of a fraction of a tick a unit add up without rounding.
constexpr int FINE_BITS = 16;
constexpr uint64_t FINE_MODULO = PTS_MODULO << FINE_BITS;
constexpr int64_t FINE_PER_TICK = 1LL << FINE_BITS;

// The signed distance from `from` to `to` on a clock that wraps at `modulo` (a power of two),
// the shorter way round.
int64_t CircleDistance(uint64_t from, uint64_t to, uint64_t modulo)
{
    int64_t distance = static_cast<int64_t>((to - from) % modulo);
    if (distance >= static_cast<int64_t>(modulo / 2))
    {
        distance -= static_cast<int64_t>(modulo);
    }
    return distance;
}

int64_t FineDistance(uint64_t from, uint64_t to)
{
    return CircleDistance(from, to, FINE_MODULO);
}

uint64_t FineAdd(uint64_t fine, int64_t distance)
{
    return (fine + static_cast<uint64_t>(distance)) % FINE_MODULO;
}

uint64_t TicksToFine(uint64_t ticks)
{
    return (ticks % PTS_MODULO) << FINE_BITS;
}

// To the nearest tick.
uint64_t FineToTicks(uint64_t fine)
{
    return ((fine + static_cast<uint64_t>(FINE_PER_TICK / 2)) >> FINE_BITS) % PTS_MODULO;
}

double FineToMs(int64_t fine)
{
    return static_cast<double>(fine) / static_cast<double>(FINE_PER_TICK) * 1000.0 / static_cast<double>(PTS_RATE);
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
    return CircleDistance(from, to, PTS_MODULO);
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

// ---- OutputTimeline ---------------------------------------------------------------------------
OutputTimeline::OutputTimeline(const char* owner)
    : m_Owner(owner)
{
}

int64_t OutputTimeline::Continue(const Essence_t& essence, const Essence_t& other, uint64_t now) const
{
    uint64_t since = essence.m_Arrival;
    // The other essence of the same line was still coming when this one's unit before last came:
    // its last unit tells when the source stopped, if this essence's last one came late.
    if (other.m_Started && other.m_LineId == essence.m_LineId && other.m_Arrival < since &&
        other.m_Arrival + FLOWING_US >= essence.m_Before)
    {
        since = other.m_Arrival;
    }
    const int64_t elapsed = now > since ? static_cast<int64_t>((now - since) * 9 / 100) : 0;
    return essence.m_Line + std::max<int64_t>(std::max<int64_t>(elapsed, essence.m_Frame), 1);
}

bool OutputTimeline::Place(Essence_e which, const Pcr& pts, const Pcr& dts, uint64_t now, Times_t& times)
{
    // Video is followed by its decoding times, which only rise; the presentation time keeps its
    // distance from them.
    const uint64_t stamp = (dts.IsValid() ? dts : pts).GetBase();
    const int64_t presentation = dts.IsValid() ? PtsDistance(dts.GetBase(), pts.GetBase()) : 0;
    std::lock_guard<std::mutex> lock(m_Lock);
    Essence_t& essence = m_Essences[which];
    const Essence_t& other = m_Essences[which == VIDEO ? AUDIO : VIDEO];
    int64_t line = 0;
    if (!essence.m_Started)
    {
        if (!other.m_Started)
        {
            line = static_cast<int64_t>(stamp);
            essence.m_LineId = ++m_NextLineId;
        }
        else
        {
            // At the offset the source gives, unless that lies far from the other essence.
            const int64_t related = other.m_Line + PtsDistance(other.m_Source, stamp);
            const int64_t beside = Continue(other, essence, now);
            const bool near = std::llabs(related - beside) <= RELATION_TICKS;
            line = near ? related : beside;
            essence.m_LineId = near ? other.m_LineId : ++m_NextLineId;
        }
    }
    else
    {
        const int64_t ticks = PtsDistance(essence.m_Source, stamp);
        const int64_t elapsed =
            now > essence.m_Arrival ? static_cast<int64_t>((now - essence.m_Arrival) * 9 / 100) : 0;
        if (std::llabs(ticks) <= STEP_TICKS || std::llabs(ticks - elapsed) <= STEP_TICKS)
        {
            line = essence.m_Line + ticks;
            if (ticks > 0 && ticks <= STEP_TICKS)
            {
                essence.m_Frame = ticks;
            }
        }
        else
        {
            const int64_t expected = Continue(essence, other, now);
            line = expected;
            // The other essence already on a new line: this one joins it at the source's offset.
            bool joined = false;
            if (other.m_Started && other.m_LineId != essence.m_LineId)
            {
                const int64_t related = other.m_Line + PtsDistance(other.m_Source, stamp);
                if (std::llabs(related - expected) <= RELATION_TICKS)
                {
                    line = related;
                    essence.m_LineId = other.m_LineId;
                    joined = true;
                }
            }
            if (!joined)
            {
                essence.m_LineId = ++m_NextLineId;
                ++m_Steps;
                ++m_Unlogged;
                if (m_LastLog == 0 || now - m_LastLog >= RESTART_LOG_INTERVAL)
                {
                    Zu::MyPrintf("%s: the source's %s time stepped by %+.3f s; the output's goes on %.3f s "
                                 "later (%llu steps)",
                                 m_Owner, which == VIDEO ? "video" : "audio", static_cast<double>(ticks) / PTS_RATE,
                                 static_cast<double>(expected - essence.m_Line) / PTS_RATE,
                                 static_cast<unsigned long long>(m_Unlogged));
                    m_LastLog = now;
                    m_Unlogged = 0;
                }
            }
            essence.m_Floor = true;
        }
    }
    essence.m_Started = true;
    essence.m_Source = stamp;
    essence.m_Line = line;
    essence.m_Before = essence.m_Arrival;
    essence.m_Arrival = now;
    if (essence.m_Floor)
    {
        // Joined at the source's offset, the essence may begin where its last unit still plays
        // (a tick or two of rounding aside).
        if (line - essence.m_Emitted < std::max<int64_t>(essence.m_Frame - FLOOR_SLACK_TICKS, 1))
        {
            return false;
        }
        essence.m_Floor = false;
    }
    essence.m_Emitted = line;
    times.m_Dts = line;
    times.m_Pts = line + presentation;
    return true;
}

bool OutputTimeline::Restamp(Essence_e essence, AccessUnit& unit, uint64_t now)
{
    if (!unit.GetPts().IsValid())
    {
        return true;
    }
    Times_t times;
    if (!Place(essence, unit.GetPts(), unit.GetDts(), now, times))
    {
        return false;
    }
    unit.SetTimes(ToPcr(times.m_Pts), unit.GetDts().IsValid() ? ToPcr(times.m_Dts) : Pcr());
    return true;
}

Pcr OutputTimeline::ToPcr(int64_t ticks)
{
    // 2^64 is a whole number of 33-bit cycles: a time before 0 comes out as the wrapped stamp.
    return Pcr::FromTimestamp(static_cast<uint64_t>(ticks) % PTS_MODULO);
}

uint64_t OutputTimeline::GetSteps() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Steps;
}

// ---- SenderClock ------------------------------------------------------------------------------
SenderClock::SenderClock(const char* owner)
    : m_Owner(owner)
{
}

const char* SenderClock::EssenceName(Essence_e essence)
{
    return essence == VIDEO ? "video" : "audio";
}

void SenderClock::Restart()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Essences[VIDEO] = Essence_t();
    m_Essences[AUDIO] = Essence_t();
    m_Far = false;
    m_Correcting = false;
}

uint64_t SenderClock::GetSteps() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Steps;
}

uint64_t SenderClock::GetReportSteps() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_ReportSteps;
}

void SenderClock::Report(Essence_e which, uint64_t offset, uint64_t reportPts)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Essence_t& essence = m_Essences[which];
    Average(essence, which, TicksToFine(offset), reportPts);
    // An essence that went without reports was placed next to the other: its first report finds
    // it as far off as the essences came apart, the correction's to take in when that is near,
    // the step's below when it is far, as any other offset.
    const int64_t mismatch = Related() ? Mismatch() : 0;
    if (std::llabs(mismatch) <= FAR_TICKS * FINE_PER_TICK)
    {
        // In step (or nothing to be in step with): a move of one essence's reports that is not
        // far from the other's is the average's to absorb.
        m_Far = false;
        m_Essences[VIDEO].m_MovePending = false;
        m_Essences[AUDIO].m_MovePending = false;
        return;
    }
    if (!m_Far)
    {
        m_Far = true;
        m_Essences[VIDEO].m_SinceFar = 0;
        m_Essences[AUDIO].m_SinceFar = 0;
    }
    // Both essences' reports must say so: a step of the sender's clock shows in one essence's
    // reports before the other's, and the offset is back when it shows in both.
    ++essence.m_SinceFar;
    if (m_Essences[VIDEO].m_SinceFar >= RELATION_REPORTS && m_Essences[AUDIO].m_SinceFar >= RELATION_REPORTS)
    {
        Step(mismatch);
    }
}

void SenderClock::Average(Essence_t& essence, Essence_e which, uint64_t offset, uint64_t reportPts)
{
    const int64_t elapsed =
        essence.m_HaveReportPts ? std::max<int64_t>(0, PtsDistance(essence.m_ReportPts, reportPts)) : 0;
    essence.m_HaveReportPts = true;
    essence.m_ReportPts = reportPts;
    if (essence.m_Reports == 0)
    {
        essence.m_Reports = 1;
        essence.m_Average = offset;
        essence.m_FarCount = 0;
        return;
    }
    const int64_t off = FineDistance(essence.m_Average, offset);
    if (std::llabs(off) <= FAR_TICKS * FINE_PER_TICK)
    {
        // The mean of the reports so far, until they span the averaging time; then each report
        // weighs by the media time it adds.
        ++essence.m_Reports;
        const double weight = std::max(1.0 / static_cast<double>(essence.m_Reports),
                                       std::min(1.0, static_cast<double>(elapsed) / AVERAGE_TICKS));
        essence.m_Average = FineAdd(essence.m_Average, std::llround(static_cast<double>(off) * weight));
        essence.m_FarCount = 0;
        ++essence.m_SinceMove;
        return;
    }
    if (essence.m_FarCount != 0 &&
        std::llabs(FineDistance(essence.m_FarReports[essence.m_FarCount - 1], offset)) > FAR_TICKS * FINE_PER_TICK)
    {
        essence.m_FarCount = 0; // far, but not where the last far one was: an outlier so far
    }
    essence.m_FarReports[essence.m_FarCount++] = offset;
    if (essence.m_FarCount < STEP_REPORTS)
    {
        return;
    }
    int64_t sum = 0;
    for (unsigned i = 1; i < essence.m_FarCount; ++i)
    {
        sum += FineDistance(essence.m_FarReports[0], essence.m_FarReports[i]);
    }
    int64_t move = FineDistance(essence.m_Average, FineAdd(essence.m_FarReports[0], sum / essence.m_FarCount));
    essence.m_FarCount = 0;
    ++m_ReportSteps;
    Essence_t& other = m_Essences[which == VIDEO ? AUDIO : VIDEO];
    const bool both = other.m_MovePending && std::llabs(move - other.m_Move) <= FAR_TICKS * FINE_PER_TICK;
    Zu::MyPrintf("%s: the %s sender reports moved by %+.1f ms%s.", m_Owner, EssenceName(which), FineToMs(move),
                 both ? ", as the other essence's did: the sender's clock stepped, the offset between them stays"
                      : " (a step of the sender's clock, or of the essence's RTP time)");
    if (both)
    {
        // The same step in both essences' reports: both averages move by the same amount, so
        // the offset between them keeps all they had averaged.
        move = other.m_Move;
        other.m_MovePending = false;
    }
    else
    {
        // The average keeps its weight: if the other essence's reports move alike, the offset
        // between the averages stays; if not, the essence is put where it now belongs (Step) and
        // the reports since the move weigh as a new average's.
        essence.m_MovePending = true;
        essence.m_Move = move;
        essence.m_SinceMove = 0;
    }
    essence.m_Average = FineAdd(essence.m_Average, move);
}

bool SenderClock::Related() const
{
    for (const Essence_t& essence : m_Essences)
    {
        if (!essence.m_Placed || essence.m_Reports == 0)
        {
            return false;
        }
    }
    return true;
}

int64_t SenderClock::Mismatch() const
{
    // Where the audio should be: the video's offset moved by the difference of the averages.
    const Essence_t& video = m_Essences[VIDEO];
    const Essence_t& audio = m_Essences[AUDIO];
    const uint64_t wanted = FineAdd(video.m_Offset, FineDistance(video.m_Average, audio.m_Average));
    return FineDistance(wanted, audio.m_Offset);
}

void SenderClock::Step(int64_t mismatch)
{
    // A later audio moves the video up to it, an earlier one moves itself: never back.
    const Essence_e later = mismatch > 0 ? VIDEO : AUDIO;
    Essence_t& essence = m_Essences[later];
    essence.m_Offset = FineAdd(essence.m_Offset, std::llabs(mismatch));
    for (Essence_t& moved : m_Essences)
    {
        if (moved.m_MovePending)
        {
            // Its reports alone moved: those since weigh as a new average's.
            moved.m_MovePending = false;
            moved.m_Reports = std::max<uint64_t>(moved.m_SinceMove + STEP_REPORTS, STEP_REPORTS);
        }
    }
    m_Far = false;
    m_Correcting = false;
    ++m_Steps;
    Zu::MyPrintf("%s: %s put %.1f ms later, to the offset from the %s that the sender's reports give.", m_Owner,
                 EssenceName(later), FineToMs(std::llabs(mismatch)), EssenceName(later == VIDEO ? AUDIO : VIDEO));
}

uint64_t SenderClock::Offset(Essence_e which, uint64_t pts, uint64_t newest)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Essence_t& essence = m_Essences[which];
    const int64_t elapsed =
        essence.m_HaveLastPts ? std::min<int64_t>(std::max<int64_t>(0, PtsDistance(essence.m_LastPts, pts)), PTS_RATE)
                              : 0;
    essence.m_HaveLastPts = true;
    essence.m_LastPts = pts;
    if (!essence.m_Placed)
    {
        essence.m_Placed = true;
        const Essence_t& other = m_Essences[which == VIDEO ? AUDIO : VIDEO];
        if (other.m_Placed && other.m_Reports != 0 && essence.m_Reports != 0)
        {
            essence.m_Offset = FineAdd(other.m_Offset, FineDistance(other.m_Average, essence.m_Average));
        }
        else if (other.m_Placed)
        {
            // Without the reports of both there is no offset between the essences to go by:
            // the unit that came last goes where the other essence's last unit went, so the
            // reports, when both have them, find the essences no more apart than the units
            // came (their own RTP times, or the other's wall clock, lie anywhere).
            const uint64_t otherLast = FineAdd(other.m_Offset, static_cast<int64_t>(TicksToFine(other.m_LastPts)));
            essence.m_Offset = FineAdd(otherLast, -static_cast<int64_t>(TicksToFine(newest)));
        }
        else if (essence.m_Reports != 0)
        {
            essence.m_Offset = essence.m_Average; // on the sender's wall clock
        }
        else
        {
            essence.m_Offset = 0; // its own RTP time
        }
    }
    if (which == AUDIO && Related() && !m_Far)
    {
        const int64_t error = -Mismatch();
        if (std::llabs(error) <= FAR_TICKS * FINE_PER_TICK &&
            (m_Correcting || std::llabs(error) > SLACK_TICKS * FINE_PER_TICK))
        {
            const int64_t most = elapsed * FINE_PER_TICK * CORRECTION_PPM / 1000000;
            const int64_t move = std::min(std::max(error, -most), most);
            essence.m_Offset = FineAdd(essence.m_Offset, move);
            m_Correcting = move != error;
        }
    }
    return FineToTicks(essence.m_Offset);
}

void SenderClock::Shift(Essence_e which, int64_t ticks)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Essence_t& essence = m_Essences[which];
    const int64_t fine = ticks * FINE_PER_TICK;
    // Units and reports alike are made `ticks` later: the offsets and the average come down by as
    // much, and the offset between the essences stays.
    essence.m_Offset = FineAdd(essence.m_Offset, -fine);
    essence.m_Average = FineAdd(essence.m_Average, -fine);
    for (unsigned i = 0; i < essence.m_FarCount; ++i)
    {
        essence.m_FarReports[i] = FineAdd(essence.m_FarReports[i], -fine);
    }
    essence.m_LastPts = PtsAdd(essence.m_LastPts, ticks);
    essence.m_ReportPts = PtsAdd(essence.m_ReportPts, ticks);
}

// ---- SenderTimeline ---------------------------------------------------------------------------
SenderTimeline::SenderTimeline(SenderClock& clock, SenderClock::Essence_e essence, const AuFunctor_t& out)
    : m_Clock(clock)
    , m_Essence(essence)
    , m_Name(SenderClock::EssenceName(essence))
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
    const Report_t times{report.GetNtpTimestamp(), report.GetRtpTimestamp()};
    if (m_From != nullptr)
    {
        Take(times);
    }
    else
    {
        m_Unplaced.push_back(times);
        if (m_Unplaced.size() > UNPLACED_REPORTS)
        {
            m_Unplaced.pop_front();
        }
    }
    m_HaveReport = true;
    if (m_OwnTime)
    {
        m_OwnTime = false;
        Zu::MyPrintf("%s: %s follows its sender reports again.", m_Clock.GetOwner(), m_Name);
    }
    Release();
    return true;
}

void SenderTimeline::Deliver(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate)
{
    if (m_HaveReport || m_OwnTime)
    {
        Send(unit, from, rate, unit.GetPts().GetBase());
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
    Zu::MyPrintf("%s: no %s sender report in %llu units; %s goes on its own RTP time.", m_Clock.GetOwner(), m_Name,
                 static_cast<unsigned long long>(m_Held.size()), m_Name);
    Release();
}

void SenderTimeline::Release()
{
    if (m_Held.empty())
    {
        return;
    }
    std::deque<Held_t> held;
    held.swap(m_Held);
    const uint64_t newest = held.back().m_Unit->GetPts().GetBase();
    for (const Held_t& waiting : held)
    {
        Send(*waiting.m_Unit, *waiting.m_From, waiting.m_Rate, newest);
    }
}

void SenderTimeline::Forget(const RtpDepacketizer& from)
{
    if (m_From == &from)
    {
        m_From = nullptr;
    }
    for (auto it = m_Held.begin(); it != m_Held.end();)
    {
        it = it->m_From == &from ? m_Held.erase(it) : it + 1;
    }
}

void SenderTimeline::Restart()
{
    m_HaveReport = false;
    m_OwnTime = false;
    m_Held.clear();
    m_From = nullptr;
    m_Rate = 0;
    m_HaveAnchor = false;
    m_Unplaced.clear();
}

uint64_t SenderTimeline::PtsOf(uint32_t rtp) const
{
    // The report's RTP time extended and scaled exactly as the depacketizer makes a unit's PTS;
    // one from before its first packet, across the wrap, extends below 0 and keeps to that line.
    const int64_t extended = static_cast<int64_t>(m_From->PeekExtend(rtp));
    const int64_t scaled = extended * static_cast<int64_t>(Pcr::BASE_FREQUENCY);
    int64_t ticks = scaled / static_cast<int64_t>(m_Rate);
    if (scaled < 0 && scaled % static_cast<int64_t>(m_Rate) != 0)
    {
        --ticks;
    }
    const int64_t modulo = static_cast<int64_t>(PTS_MODULO);
    return static_cast<uint64_t>((ticks % modulo + modulo) % modulo);
}

void SenderTimeline::Take(const Report_t& report)
{
    const uint64_t pts = PtsOf(report.m_Rtp);
    m_HaveAnchor = true;
    m_AnchorRtp = report.m_Rtp;
    m_AnchorPts = pts;
    m_Clock.Report(m_Essence, (NtpToPts(report.m_Ntp) + PTS_MODULO - pts) % PTS_MODULO, pts);
}

void SenderTimeline::Follow(const RtpDepacketizer& from, uint32_t rate)
{
    if (m_From == &from && m_Rate == rate)
    {
        return;
    }
    m_From = &from;
    m_Rate = rate;
    if (m_HaveAnchor)
    {
        // Another depacketizer extends RTP times from its own first packet, another rate scales
        // them otherwise: the last report's RTP time carries the time line over.
        const uint64_t pts = PtsOf(m_AnchorRtp);
        m_Clock.Shift(m_Essence, PtsDistance(m_AnchorPts, pts));
        m_AnchorPts = pts;
    }
    while (!m_Unplaced.empty())
    {
        Take(m_Unplaced.front());
        m_Unplaced.pop_front();
    }
}

void SenderTimeline::Send(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate, uint64_t newest)
{
    if (rate == 0)
    {
        return;
    }
    Follow(from, rate);
    const uint64_t offset = m_Clock.Offset(m_Essence, unit.GetPts().GetBase(), newest);
    const Pcr pts = Pcr::FromTimestamp((unit.GetPts().GetBase() + offset) % PTS_MODULO);
    const Pcr dts =
        unit.GetDts().IsValid() ? Pcr::FromTimestamp((unit.GetDts().GetBase() + offset) % PTS_MODULO) : Pcr();
    Emit(m_Out, unit, pts, dts);
}
} // namespace Qor
