#ifndef DRAVANE_CLOCK_H
#define DRAVANE_CLOCK_H

// Time in the IPMX plug-in: the 90 kHz media clock against NTP time stamps (RFC 3550 sender
// reports carry the sender's wall clock as a 64-bit NTP time, 32.32 seconds), the clock the
// output reads and sleeps on (replaceable, so that a test drives time itself), the one time line
// that gives both essences of an output the NTP times of their sender reports, and the pace at
// which an output's audio leaves.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Dravane
{
constexpr uint64_t PTS_RATE = 90000;
constexpr uint64_t PTS_MODULO = 1ULL << 33;

// The signed distance from `from` to `to` on the 33-bit 90 kHz clock (the shorter way round).
int64_t PtsDistance(uint64_t from, uint64_t to);
// `pts` moved by `ticks` on the 33-bit clock.
uint64_t PtsAdd(uint64_t pts, int64_t ticks);
// An NTP time as 90 kHz ticks (to the nearest) on the 33-bit clock.
uint64_t NtpToPts(uint64_t ntp);
// A signed number of 90 kHz ticks as an NTP time difference (32.32 seconds).
int64_t TicksToNtp(int64_t ticks);

// The PTS on a sender's wall clock of a unit whose PTS was made from its essence's RTP time: a
// sender report ties the NTP time `reportNtp` to the RTP time whose 90 kHz form (made as the
// unit's PTS was) is `reportPts`, and the unit lies as far from that instant as its PTS from
// `reportPts`. Every essence of one sender so lands on one time line: the sender's clock.
uint64_t SenderPts(uint64_t unitPts, uint64_t reportPts, uint64_t reportNtp);

class Clock
{
public:
    virtual ~Clock() = default;
    // Monotonic microseconds, the unit of frame send times (Zu::Time::GetTicks1M).
    virtual uint64_t Now() = 0;
    // The wall clock as an NTP time stamp.
    virtual uint64_t NtpNow() = 0;
    // Returns once Now() has reached `due`, or sooner when a wake-up signal finds `halt` set.
    virtual void SleepUntil(uint64_t due, const std::atomic<bool>& halt) = 0;
};

// The system's clocks: the monotonic one and the real-time one.
class SystemClock : public Clock
{
public:
    uint64_t Now() override;
    uint64_t NtpNow() override;
    void SleepUntil(uint64_t due, const std::atomic<bool>& halt) override;

    // The one instance the outputs use unless given another.
    static Clock& Instance();
};

// The NTP times of an output's sender reports, from the media times of the units they precede:
// the first unit of either essence ties its PTS to the wall clock, and every later PTS is that
// NTP time moved by the media time between them. Both essences share the line, so a receiver
// that times each by its reports finds them as they were in the stream; and every report states
// exactly the RTP time of the media at its NTP time. The line starts again (logged) when a PTS
// lies more than RESYNC_US away from the wall clock's own advance since the line's start: a
// jump of the stream's time, or a drift of its clock gathered over hours. Any thread may call.
class MediaTimeline
{
public:
    static constexpr int64_t RESYNC_US = 3000000;

    // The NTP time of the media time `pts` (90 kHz).
    uint64_t Ntp(uint64_t pts, Clock& clock);
    // Times the line started again after its first start.
    uint64_t GetRestarts() const;

private:
    mutable std::mutex m_Lock;
    bool m_Started = false;
    uint64_t m_Pts = 0;
    uint64_t m_Ntp = 0;
    uint64_t m_Now = 0; // Clock::Now() at m_Pts
    uint64_t m_Restarts = 0;
    uint64_t m_LastLog = 0;
    uint64_t m_Unlogged = 0;
};

// When each audio unit of an output leaves: the first at once, every later one when the clock
// has advanced by its media time since then, so units that arrive together (several audio
// frames in one PES packet) leave at the pace of their times. A unit due more than MAX_LEAD_US
// ahead, or more than MAX_LATE_US behind, starts the pace again from itself, now: so the pace
// follows a stream that jumps or whose clock runs slower than this machine's, nothing waits
// longer than MAX_LEAD_US, and a late unit is never more than MAX_LATE_US of sound sent at once.
// A pace started again after a stall of the stream would hold every later unit as long as the
// stall lasted; so when in a whole SLACK_WINDOW_US no unit came later than KEEP_SLACK_US before
// its due time, the pace moves earlier by what was to spare, at most MAX_PULL_US a window (1%
// faster). One thread uses it.
class AudioPacer
{
public:
    static constexpr int64_t MAX_LEAD_US = 1000000;
    static constexpr int64_t MAX_LATE_US = 20000;
    static constexpr int64_t SLACK_WINDOW_US = 1000000;
    static constexpr int64_t KEEP_SLACK_US = 2000;
    static constexpr int64_t MAX_PULL_US = 10000;

    // The time (µs of the clock) at which the unit of media time `pts`, which arrived at
    // `arrival`, is due; may be past. `now` is when it is asked.
    uint64_t Due(uint64_t pts, uint64_t arrival, uint64_t now);
    uint64_t GetRestarts() const
    {
        return m_Restarts;
    }

private:
    bool m_Started = false;
    uint64_t m_Pts = 0;
    uint64_t m_Now = 0;
    uint64_t m_Restarts = 0;
    uint64_t m_WindowStart = 0;
    int64_t m_LeastSlack = 0;
};
} // namespace Dravane

#endif
