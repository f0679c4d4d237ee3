// The plug-in's time arithmetic: NTP time stamps against the 33-bit 90 kHz clock, a unit's PTS
// on its sender's clock, the one time line of an output's sender reports, and the pace of its
// audio; all on a clock the test drives.

#include "DravaneClock.h"

#include "ManualClock.h"
#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{
const uint64_t WRAP = Dravane::PTS_MODULO;
const uint64_t NTP_SECOND = 1ULL << 32;
} // namespace

TEST(IpmxClock, NtpAndPtsArithmetic)
{
    // Distances the shorter way round the 33-bit clock.
    EXPECT_EQ(Dravane::PtsDistance(WRAP - 900, 900), 1800);
    EXPECT_EQ(Dravane::PtsDistance(900, WRAP - 900), -1800);
    EXPECT_EQ(Dravane::PtsAdd(WRAP - 900, 1800), 900u);
    EXPECT_EQ(Dravane::PtsAdd(900, -1800), WRAP - 900);
    // NTP to ticks to the nearest, and back exactly, whatever the fraction.
    for (const int64_t ticks : {int64_t(0), int64_t(1), int64_t(36000), int64_t(89999), int64_t(90000 * 7 + 1)})
    {
        SCOPED_TRACE(ticks);
        const uint64_t ntp = (1000ULL * NTP_SECOND) + static_cast<uint64_t>(Dravane::TicksToNtp(ticks));
        EXPECT_EQ(Dravane::NtpToPts(ntp), (1000ULL * 90000 + static_cast<uint64_t>(ticks)) % WRAP);
        EXPECT_EQ(Dravane::TicksToNtp(-ticks), -Dravane::TicksToNtp(ticks));
    }
    EXPECT_EQ(Dravane::TicksToNtp(45000), static_cast<int64_t>(NTP_SECOND / 2));
    // A unit 1 s after its report's RTP time is 1 s after the report's NTP time, across the wrap.
    const uint64_t reportNtp = 0xE0000000ULL * NTP_SECOND;
    EXPECT_EQ(Dravane::SenderPts(500, WRAP - 89500, reportNtp), Dravane::PtsAdd(Dravane::NtpToPts(reportNtp), 90000));
    EXPECT_EQ(Dravane::SenderPts(0, 0, reportNtp), Dravane::NtpToPts(reportNtp));
}

// The reports' time line: the first unit ties its PTS to the wall clock now; later units are
// that NTP time moved by their media time, across the 33-bit wrap and over hours (the line moves
// its start up without changing); a unit more than 3 s off the wall clock's advance starts the
// line again, from now (said in the log); one within 3 s does not.
TEST(IpmxClock, ReportsTimeLine)
{
    struct Step
    {
        const char* m_Name;
        uint64_t m_Advance; // µs the clock moves before the unit
        uint64_t m_Pts;
        bool m_Restart;
        int64_t m_FromFirst; // ticks from the first unit's NTP time, when not restarted
    };
    const uint64_t start = WRAP - 45000;
    const Step steps[] = {
        {"first unit", 0, start, false, 0},
        {"in step", 20000, start + 1800, false, 1800},
        {"a burst ahead of the clock", 0, start + 9000, false, 9000},
        {"across the wrap", 500000, 9000, false, 54000},
        {"2.9 s ahead of the clock", 0, 9000 + 261000, false, 315000},
        {"hours later, in step", 7200000000ULL - 520000, 9000 + 7200ULL * 90000 % WRAP, false,
         static_cast<int64_t>(7200) * 90000 + 54000},
        {"in step after the line moved its start up", 1000000, 9000 + 7201ULL * 90000 % WRAP, false,
         static_cast<int64_t>(7201) * 90000 + 54000},
        {"a jump of 4 s", 0, 9000 + 7205ULL * 90000 % WRAP, true, 0},
    };
    IpmxTest::ManualClock clock;
    Dravane::MediaTimeline timeline;
    TestSupport::StdoutCapture capture;
    uint64_t first = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_Name);
        clock.Advance(step.m_Advance);
        const uint64_t ntp = timeline.Ntp(step.m_Pts, clock);
        if (step.m_Name == std::string("first unit"))
        {
            first = ntp;
            EXPECT_EQ(ntp, clock.NtpNow());
            continue;
        }
        if (step.m_Restart)
        {
            EXPECT_EQ(ntp, clock.NtpNow());
            continue;
        }
        EXPECT_EQ(ntp, first + static_cast<uint64_t>(Dravane::TicksToNtp(step.m_FromFirst)));
    }
    EXPECT_EQ(timeline.GetRestarts(), 1u);
    EXPECT_EQ(capture.Count("media time line started again"), 1u);
}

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
