#ifndef DRAVANE_CLOCK_H
#define DRAVANE_CLOCK_H

// The pace at which an IPMX output's audio leaves. The media clock, the NTP arithmetic and the
// time lines of sender reports are the library's (QorMediaTime.h), shared with the routes that
// carry IPMX over other transports.

#include "QorMediaTime.h"

#include <cstdint>

namespace Dravane
{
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
