#ifndef QOR_MEDIA_TIME_H
#define QOR_MEDIA_TIME_H

// The time of IPMX media, the same for every kind of endpoint that carries it (the IPMX inputs
// and outputs, and a route that turns IPMX RTP into access units or access units into IPMX RTP):
// the 90 kHz media clock against NTP time stamps (an RFC 3550 sender report carries its sender's
// wall clock as a 64-bit NTP time, 32.32 seconds, and the RTP time of the media at that same
// instant), a clock that a test can replace, the one time line that a sender's reports of both
// essences are stamped from (MediaTimeline), and a received sender's essences on one time line
// of their own, kept in the offset between them that the sender's reports give (SenderClock,
// SenderTimeline).

#include "QorAccessUnit.h"
#include "QorPacketizer.h"
#include "QorRtcp.h"

#include "ZuFunctor.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace Qor
{
constexpr uint64_t PTS_RATE = 90000;
constexpr uint64_t PTS_MODULO = 1ULL << 33;

// The signed distance from `from` to `to` on the 33-bit 90 kHz clock (the shorter way round).
int64_t PtsDistance(uint64_t from, uint64_t to);
// `pts` moved by `ticks` on the 33-bit clock.
uint64_t PtsAdd(uint64_t pts, int64_t ticks);
// An NTP time as 90 kHz ticks (to the nearest) on the 33-bit clock.
uint64_t NtpToPts(uint64_t ntp);
// A signed number of 90 kHz ticks as microseconds.
int64_t TicksToMicros(int64_t ticks);
// A signed number of 90 kHz ticks as an NTP time difference (32.32 seconds).
int64_t TicksToNtp(int64_t ticks);

class MediaClock
{
public:
    virtual ~MediaClock() = default;
    // Monotonic microseconds, the unit of frame send times (Zu::Time::GetTicks1M).
    virtual uint64_t Now() = 0;
    // The wall clock as an NTP time stamp.
    virtual uint64_t NtpNow() = 0;
    // Returns once Now() has reached `due`, or sooner when a wake-up signal finds `halt` set.
    virtual void SleepUntil(uint64_t due, const std::atomic<bool>& halt) = 0;
};

// The system's clocks: the monotonic one and the real-time one.
class SystemMediaClock : public MediaClock
{
public:
    uint64_t Now() override;
    uint64_t NtpNow() override;
    void SleepUntil(uint64_t due, const std::atomic<bool>& halt) override;

    // The one instance used unless a test gives another.
    static MediaClock& Instance();
};

// The NTP times of a sender's reports, from the media times of the units they precede: the first
// unit of either essence ties its PTS to the wall clock, and every later PTS is that NTP time
// moved by the media time between them. Both essences share the line, so a receiver that times
// each by its reports finds them as they were in the stream; and every report states exactly
// the RTP time of the media at its NTP time (Stamp). The line starts again (logged, at most every
// 10 s, with `owner` in front) when a PTS lies more than RESYNC_US away from the wall clock's own
// advance since the line's start: a jump of the stream's time, or a drift of its clock gathered
// over hours. Any thread may call.
class MediaTimeline
{
public:
    static constexpr int64_t RESYNC_US = 3000000;

    explicit MediaTimeline(const char* owner = "IPMX output")
        : m_Owner(owner)
    {
    }
    MediaTimeline(const MediaTimeline&) = delete;
    MediaTimeline& operator=(const MediaTimeline&) = delete;

    // The NTP time of the media time `pts` (90 kHz).
    uint64_t Ntp(uint64_t pts, MediaClock& clock);
    // A report that precedes the unit of media time `pts`, whose first packet carries the RTP
    // time `rtpTime`: both times name the instant of that unit's first sample.
    void Stamp(RtcpSrPacket& report, uint64_t pts, uint32_t rtpTime, MediaClock& clock);
    // Times the line started again after its first start.
    uint64_t GetRestarts() const;

private:
    const char* const m_Owner;
    mutable std::mutex m_Lock;
    bool m_Started = false;
    uint64_t m_Pts = 0;
    uint64_t m_Ntp = 0;
    uint64_t m_Now = 0; // Clock::Now() at m_Pts
    uint64_t m_Restarts = 0;
    uint64_t m_LastLog = 0;
    uint64_t m_Unlogged = 0;
};

// The time line of an output that keeps one of its own (an RTMP stream, the RTP of an IPMX or an
// SRT-IPMX destination, NDI frames): the route's source times carried on without their steps,
// and without their 33-bit wrap. A receiver of such an output takes its time stamps as one clock,
// so an encoder restarted from 0, a failover to a source of another clock or the daily wrap must
// reach it as what really happened: a frame, or the outage, and then the media going on.
//
// Each essence's units go at their own times moved by an offset: within one line of the source
// they step exactly as the source steps (also across the wrap, and across a gap whose media time
// matches the time that passed). A unit whose time lies more than STEP_TICKS either way from its
// essence's last one, and as far from what the time that passed since that unit would give, is a
// step: the line does not follow it. The unit goes where its essence's last one went moved by
// the time that really passed since its media stopped coming (at least the essence's last step),
// and the other essence, when it steps onto the same new line, goes on at the offset from the
// first that the new source has, so the two stay as they are in the source. (A video unit whose
// PES has no length comes only when the next PES begins: the old source's last picture comes
// with the new source's first, so the time that passed is taken from the other essence's last
// unit too, when that essence was still coming along with this one.) A unit that would then begin
// before its essence's last one ended (the other essence led by that much in the old source) is
// dropped until its essence passes that point. Steps are logged, at most every 10 s, with `owner` in
// front. The first unit of all keeps its own time; the first of the other essence goes at the
// offset the source gives (or next to the first essence's latest unit when that offset is
// beyond RELATION_TICKS). Any thread may call; the lock is taken for a moment.
class OutputTimeline
{
public:
    enum Essence_e
    {
        VIDEO = 0,
        AUDIO = 1,
    };

    static constexpr int64_t STEP_TICKS = static_cast<int64_t>(PTS_RATE); // a second
    // How far an essence may lie from the other in the source and still keep that offset on the
    // line: audio and video of one program lie within a second or two of each other.
    static constexpr int64_t RELATION_TICKS = 10 * static_cast<int64_t>(PTS_RATE);
    // The other essence counts as coming along when its last unit came at most this long before
    // this essence's unit before last (µs): more than a PES of audio apart.
    static constexpr uint64_t FLOWING_US = 1000000;
    static constexpr int64_t FLOOR_SLACK_TICKS = 2;

    // A unit's times on the line: 90 kHz ticks that never wrap.
    struct Times_t
    {
        int64_t m_Pts = 0;
        int64_t m_Dts = 0; // the presentation time when the unit has no decoding time
    };

    explicit OutputTimeline(const char* owner = "output");
    OutputTimeline(const OutputTimeline&) = delete;
    OutputTimeline& operator=(const OutputTimeline&) = delete;

    // The times on the line of a unit of times `pts` (valid) and `dts` (may be invalid) that came
    // at `now` (µs of the monotonic clock); false when the unit is to be dropped.
    bool Place(Essence_e essence, const Pcr& pts, const Pcr& dts, uint64_t now, Times_t& times);
    // The unit's own times replaced by the line's (as 33-bit time stamps); false when it is to
    // be dropped. A unit without a presentation time is left as it is.
    bool Restamp(Essence_e essence, AccessUnit& unit, uint64_t now);
    // A time of the line as a 33-bit time stamp.
    static Pcr ToPcr(int64_t ticks);

    // Steps of the source the line did not follow.
    uint64_t GetSteps() const;

private:
    struct Essence_t
    {
        bool m_Started = false;
        uint64_t m_Source = 0;   // the last unit's time in the source (its DTS, else its PTS)
        int64_t m_Line = 0;      // where that unit went
        uint64_t m_Arrival = 0;  // when it came
        uint64_t m_Before = 0;   // when the unit before it came
        int64_t m_Frame = 0;     // the last step of the source's time within one line
        uint64_t m_LineId = 0;   // which line of the source the essence follows
        bool m_Floor = false;    // after a step: units that begin before the last one sent ended go
        int64_t m_Emitted = 0;   // where the last unit handed on went
    };

    // Where the essence goes on after a step: its last unit moved by the time that passed since
    // its media stopped coming, at least its last step.
    int64_t Continue(const Essence_t& essence, const Essence_t& other, uint64_t now) const;

    const char* const m_Owner;
    mutable std::mutex m_Lock;
    Essence_t m_Essences[2];
    uint64_t m_NextLineId = 0;
    uint64_t m_Steps = 0;
    uint64_t m_LastLog = 0;
    uint64_t m_Unlogged = 0;
};

// A received sender's two essences on one time line of this receiver's. Each essence keeps its
// own RTP time line: a unit's PTS is its RTP time at 90 kHz moved by the essence's offset, so its
// units step exactly as their RTP times step, whatever a single report says. The sender's
// reports (RFC 3550 section 6.4.1: a report's NTP and RTP times name one instant) give the offset
// between the essences: each essence's reports say how far its RTP time lies from the sender's
// wall clock, those are averaged over about AVERAGE_TICKS of media, and the audio is kept at the
// video's offset moved by the difference of the two averages. A sender that makes its reports
// from packet arrival (NTP and RTP times a few milliseconds apart from report to report) so moves
// neither essence by that jitter: the audio is corrected only once it is more than SLACK_TICKS
// off the averages, by at most CORRECTION_PPM of its media time, until it is there.
//
// The first essence placed goes where its reports put it (a unit's PTS is the NTP time of its
// RTP time at 90 kHz), or on its own RTP time when it goes without reports (SenderTimeline);
// the second at the offset from the first that the averages give when both have reports, else
// next to the first: its latest unit where the first's latest went. Reports that come later so
// find the essences about a unit apart, however far apart their RTP times or wall clocks lie,
// and bring them to the averages by the rules below: a first report late by seconds (RFC 3550
// 6.2: a sender's first report comes some seconds after its media) moves no unit far.
//
// Far off (more than FAR_TICKS), and no unit's time goes back for it:
// - a report is left out of its average; STEP_REPORTS in a row that agree move the average by as
//   much (logged: the sender's clock or the essence's RTP time stepped). When the other essence's
//   reports then move alike, the sender's clock stepped: both averages move by the same amount,
//   and no unit does;
// - the offset between the essences, through RELATION_REPORTS reports of each: the essence that
//   has to move forward for the offset to be right is put later by the difference (logged), the
//   other stays; an average that moved alone then weighs its reports since the move as a new
//   average's.
//
// Each SenderTimeline calls from its own thread; the lock here is taken last, for a moment.
class SenderClock
{
public:
    enum Essence_e
    {
        VIDEO = 0,
        AUDIO = 1,
    };

    // Two minutes of media: reports of each essence that jitter by 10 ms either way, two a
    // second, keep the essences within about a millisecond of the sender's offset; a drift
    // between the essences' clocks of 10 ppm would lag 1.2 ms.
    static constexpr int64_t AVERAGE_TICKS = 120 * static_cast<int64_t>(PTS_RATE);
    static constexpr int64_t FAR_TICKS = 4500;      // 50 ms
    static constexpr int64_t SLACK_TICKS = 45;      // 0.5 ms
    static constexpr int64_t CORRECTION_PPM = 300;  // 0.3 ms a second
    static constexpr unsigned STEP_REPORTS = 2;
    static constexpr unsigned RELATION_REPORTS = 3;

    // `owner` names the log lines ("IPMX input").
    explicit SenderClock(const char* owner);
    SenderClock(const SenderClock&) = delete;
    SenderClock& operator=(const SenderClock&) = delete;

    static const char* EssenceName(Essence_e essence);
    const char* GetOwner() const
    {
        return m_Owner;
    }
    // Another sender from now on (a source switched to another): both essences start again,
    // placed as at first. With the essences' SenderTimelines restarted under their own locks.
    void Restart();
    // Times an essence was put later to keep the offset between the essences.
    uint64_t GetSteps() const;
    // Times an essence's reports moved far, and its average with them.
    uint64_t GetReportSteps() const;

private:
    friend class SenderTimeline;

    // Offsets and averages are kept in 1/65536 of a 90 kHz tick, on the 33-bit clock's circle.
    struct Essence_t
    {
        // Units go at their RTP time moved by m_Offset, once placed.
        bool m_Placed = false;
        uint64_t m_Offset = 0;
        bool m_HaveLastPts = false;
        uint64_t m_LastPts = 0; // the last unit's own PTS
        // The average of the reports' NTP less RTP times (none while m_Reports is 0), and the
        // RTP time of the last report, as a PTS.
        uint64_t m_Reports = 0;
        uint64_t m_Average = 0;
        bool m_HaveReportPts = false;
        uint64_t m_ReportPts = 0;
        // Far reports in a row that agree, and reports since the essences' offset went far.
        uint64_t m_FarReports[STEP_REPORTS] = {};
        unsigned m_FarCount = 0;
        unsigned m_SinceFar = 0;
        // The last move of the reports, while it is not known whether the other essence's
        // moved alike, and the reports averaged since.
        bool m_MovePending = false;
        int64_t m_Move = 0;
        uint64_t m_SinceMove = 0;
    };

    // For the essences' SenderTimelines.
    // A report whose NTP time lies `offset` ticks after its RTP time made into the PTS
    // `reportPts` as the essence's units make theirs.
    void Report(Essence_e essence, uint64_t offset, uint64_t reportPts);
    // The ticks a unit of own PTS `pts` is moved by, placing the essence at its first unit;
    // `newest` is the own PTS of the essence's latest unit received (the one placed next to the
    // other essence's latest when there is no offset between them to go by).
    uint64_t Offset(Essence_e essence, uint64_t pts, uint64_t newest);
    // The essence's units make their PTS `ticks` later from now on (another depacketizer or
    // clock rate): its time line stays where it was.
    void Shift(Essence_e essence, int64_t ticks);

    void Average(Essence_t& essence, Essence_e which, uint64_t offset, uint64_t reportPts);
    bool Related() const;
    int64_t Mismatch() const;
    void Step(int64_t mismatch);

    const char* const m_Owner;
    mutable std::mutex m_Lock;
    Essence_t m_Essences[2];
    bool m_Far = false;
    bool m_Correcting = false;
    uint64_t m_Steps = 0;
    uint64_t m_ReportSteps = 0;
};

// One essence of a received sender: the units its depacketizers make, put on the sender's time
// line (SenderClock) by the essence's sender reports.
//
// Units that come before the essence's first report (a report with the NTP time 0 names no
// time) wait for it, at most REPORT_WAIT_TICKS of their media time and REPORT_WAIT_UNITS units;
// after that they all go on, on their own RTP time next to the other essence's units (logged),
// and a report that comes later corrects them as any other (logged too).
//
// A unit is handed on with the depacketizer that made it and the RTP clock of its packets: the
// reports' RTP times are extended across their wrap as that depacketizer extends its packets',
// and a unit of another depacketizer or clock rate carries the time line on from the last
// report's RTP time. The owner calls Forget before it destroys a depacketizer whose units may be
// waiting (they are dropped: they belong to a stream that is gone). One thread uses an instance;
// the functor it hands units to runs on that thread.
class SenderTimeline
{
public:
    typedef Zu::CFunctor<void(const AccessUnit&)> AuFunctor_t;

    static constexpr uint64_t REPORT_WAIT_TICKS = 90000;
    static constexpr size_t REPORT_WAIT_UNITS = 256;
    // Reports kept until a unit gives their RTP times a depacketizer (the latest ones).
    static constexpr size_t UNPLACED_REPORTS = 16;

    SenderTimeline(SenderClock& clock, SenderClock::Essence_e essence, const AuFunctor_t& out);
    SenderTimeline(const SenderTimeline&) = delete;
    SenderTimeline& operator=(const SenderTimeline&) = delete;

    // The times of a sender report of the essence (any sender report, with or without an IPMX
    // block); units that waited for it go on. False when the packet names no time.
    bool ReadReport(const RtcpPacket& packet);
    // A unit made by `from` from RTP of clock `rate`: handed on on the sender's time line, or
    // held.
    void Deliver(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate);
    // `from` is about to go: its waiting units are dropped.
    void Forget(const RtpDepacketizer& from);
    // Another sender from now on (with SenderClock::Restart): waiting units are dropped, and
    // the units from now on wait for its first report.
    void Restart();

    bool HasReport() const
    {
        return m_HaveReport;
    }
    size_t GetHeldUnits() const
    {
        return m_Held.size();
    }

private:
    // A unit waiting for the first report, with what made it.
    struct Held_t
    {
        std::unique_ptr<AccessUnit> m_Unit;
        const RtpDepacketizer* m_From;
        uint32_t m_Rate;
    };
    struct Report_t
    {
        uint64_t m_Ntp;
        uint32_t m_Rtp;
    };

    // `newest`: the own PTS of the latest unit received (SenderClock::Offset).
    void Send(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate, uint64_t newest);
    // The waiting units go on.
    void Release();
    // Units of `from` at `rate` from now on.
    void Follow(const RtpDepacketizer& from, uint32_t rate);
    // An RTP time as the PTS the followed depacketizer would make of it.
    uint64_t PtsOf(uint32_t rtp) const;
    void Take(const Report_t& report);

    SenderClock& m_Clock;
    const SenderClock::Essence_e m_Essence;
    const char* const m_Name;
    AuFunctor_t m_Out;
    bool m_HaveReport = false;
    // No report came in time: units went on their own RTP time.
    bool m_OwnTime = false;
    std::deque<Held_t> m_Held;
    // The depacketizer and RTP clock of the last unit sent (null: none yet, or it went).
    const RtpDepacketizer* m_From = nullptr;
    uint32_t m_Rate = 0;
    // The RTP time of the last report taken and the PTS it was taken as.
    bool m_HaveAnchor = false;
    uint32_t m_AnchorRtp = 0;
    uint64_t m_AnchorPts = 0;
    std::deque<Report_t> m_Unplaced;
};
} // namespace Qor

#endif
