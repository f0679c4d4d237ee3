// The pace of an IPMX output's audio, on times the test gives.

#include "DravaneClock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
const uint64_t WRAP = Qor::PTS_MODULO;
} // namespace

// The audio's pace: the first unit at once, later ones when the clock has moved by their media
// time; a unit a little late goes at its past due time (sent at once), one more than 20 ms late
// or more than 1 s ahead starts the pace again from itself, now; a pace that a second shows to be
// later than the units need moves earlier, 10 ms a second at most.
TEST(IpmxClock, AudioPace)
{
    struct Step
    {
        const char* m_Name;
        uint64_t m_Arrival;
        uint64_t m_Now;
        uint64_t m_Pts;
        uint64_t m_Due;
    };
    const uint64_t t = 5000000;
    const uint64_t p = WRAP - 3840; // two AAC frames before the wrap
    const uint64_t r = t + 64000 + 21333 + 60000; // where the pace starts again
    const Step steps[] = {
        {"first unit: at once", t, t, p, t},
        {"a burst: at the pace of the times", t, t, p + 1920, t + 21333},
        {"across the wrap", t, t, 0, t + 42666},
        {"10 ms late: still its due time", t + 74000, t + 74000, 1920, t + 64000},
        {"ahead by 1 s: still waits", t + 74000, t + 74000, 1920 + 90000 + 900, t + 64000 + 1010000},
        {"30 ms late: the pace starts again", r, r, 3840, r},
        {"then in step from there", r, r, 3840 + 1920, r + 21333},
        // The units that follow come 100 ms before they are due, for a whole second.
        {"100 ms to spare", r + 1000000 - 100000, r + 1000000 - 100000, 3840 + 90000, r + 1000000},
        {"a second on: still its own time", r + 1000000, r + 1000000, 3840 + 180000, r + 2000000},
        {"the next: 10 ms earlier", r + 1100000, r + 1100000, 3840 + 180000 + 1920, r + 2021333 - 10000},
        {"ahead by more than 1 s: starts again", r + 1100000, r + 1100000, 3840 + 1000000, r + 1100000},
    };
    Dravane::AudioPacer pacer;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_Name);
        EXPECT_EQ(pacer.Due(step.m_Pts % WRAP, step.m_Arrival, step.m_Now), step.m_Due);
    }
    EXPECT_EQ(pacer.GetRestarts(), 2u);
}
