#ifndef QOR_MEDIA_TIME_H
#define QOR_MEDIA_TIME_H

// The time of IPMX media, the same for every kind of endpoint that carries it (the IPMX inputs
// and outputs, and a route that turns IPMX RTP into access units or access units into IPMX RTP):
// the 90 kHz media clock against NTP time stamps (an RFC 3550 sender report carries its sender's
// wall clock as a 64-bit NTP time, 32.32 seconds, and the RTP time of the media at that same
// instant), a clock that a test can replace, the one time line that a sender's reports of both
// essences are stamped from (MediaTimeline), and a receiver's essence put on its sender's wall
// clock by those reports (SenderTimeline).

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

// The PTS on a sender's wall clock of a unit whose PTS was made from its essence's RTP time: a
// sender report ties the NTP time `reportNtp` to the RTP time whose 90 kHz form (made as the
// unit's PTS was) is `reportPts`, and the unit lies as far from that instant as its PTS from
// `reportPts`. Every essence of one sender so lands on one time line: the sender's clock.
uint64_t SenderPts(uint64_t unitPts, uint64_t reportPts, uint64_t reportNtp);

// The RTP time of a PTS at an RTP clock rate, as this library's packetizers stamp a unit's
// first packet (video: the PTS itself at 90 kHz).
uint32_t RtpTimeOf(uint64_t pts, uint32_t clockRate);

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

// One essence of a received sender, on the sender's wall clock: each essence's RTP time starts
// where its sender chose, so its units' times are put on the sender's clock by its sender
// reports (RFC 3550 section 6.4.1: a report's NTP time and RTP time name one instant). A unit's
// PTS becomes the NTP time of its RTP time at 90 kHz, so the video and the audio of one sender
// land on one time line, each report taking over from the one before.
//
// Units that come before the essence's first report (a report with the NTP time 0 names no
// time) wait for it, at most REPORT_WAIT_TICKS of their media time and REPORT_WAIT_UNITS units;
// after that they go on their own RTP time (logged), until a report comes (logged too).
//
// A unit is handed on with the depacketizer that made it and the RTP clock of its packets: the
// report's RTP time is extended across its wrap as that depacketizer extends its packets'. The
// owner calls Forget before it destroys a depacketizer whose units may be waiting (they are
// dropped: they belong to a stream that is gone). One thread uses an instance; the functor it
// hands units to runs on that thread.
class SenderTimeline
{
public:
    typedef Zu::CFunctor<void(const AccessUnit&)> AuFunctor_t;

    static constexpr uint64_t REPORT_WAIT_TICKS = 90000;
    static constexpr size_t REPORT_WAIT_UNITS = 256;

    // `owner` and `essence` name the log lines ("IPMX input", "video").
    SenderTimeline(const char* owner, const char* essence, const AuFunctor_t& out);
    SenderTimeline(const SenderTimeline&) = delete;
    SenderTimeline& operator=(const SenderTimeline&) = delete;

    // The times of a sender report of the essence (any sender report, with or without an IPMX
    // block); units that waited for it go on. False when the packet names no time.
    bool ReadReport(const RtcpPacket& packet);
    // A unit made by `from` from RTP of clock `rate`: handed on on the sender's clock, or held.
    void Deliver(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate);
    // `from` is about to go: its waiting units are dropped and its report time forgotten.
    void Forget(const RtpDepacketizer& from);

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

    void Send(const AccessUnit& unit, const RtpDepacketizer& from, uint32_t rate);

    const char* const m_Owner;
    const char* const m_Essence;
    AuFunctor_t m_Out;
    bool m_HaveReport = false;
    uint64_t m_ReportNtp = 0;
    uint32_t m_ReportRtp = 0;
    // The report's RTP time as a PTS, made as the units of m_ResolvedFor at m_ResolvedRate make
    // theirs (null: not yet).
    const RtpDepacketizer* m_ResolvedFor = nullptr;
    uint32_t m_ResolvedRate = 0;
    uint64_t m_ReportPts = 0;
    // No report came in time: units go on their own RTP time.
    bool m_OwnTime = false;
    std::deque<Held_t> m_Held;
};
} // namespace Qor

#endif
