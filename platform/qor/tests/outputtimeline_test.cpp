// An output's own time line of a route's units: the source's times carried on exactly within
// one line of the source (across the 33-bit wrap, and across a gap the wall clock agrees with),
// and across a step of the source's time (an encoder restarted, a failover to a source of
// another clock) on by the time that really passed, the two essences at the offset the new
// source gives them. One table of sources; every row is checked for the same things.

#include "QorMediaTime.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace
{
const int64_t WRAP = static_cast<int64_t>(Qor::PTS_MODULO);
const int64_t VIDEO_FRAME = 3600; // 25 pictures a second
const int64_t AUDIO_FRAME = 1920; // 1024 samples at 48 kHz
const uint64_t START_US = 5000000000ULL;

// One stretch of a source: both essences' times start at `m_Video` and `m_Video + m_AudioOffset`
// (90 kHz, taken modulo the 33-bit wrap) and run `m_Seconds`; the first unit comes `m_GapUs`
// after the last unit of the stretch before. `m_AudioLeadUs`: the audio of the stretch is muxed
// (arrives) this much ahead of the video of the same time, and runs that much longer.
struct Stretch_t
{
    int64_t m_Video;
    int64_t m_AudioOffset;
    int64_t m_Seconds;
    int64_t m_GapUs;
    int64_t m_AudioLeadUs;
    // The stretch's last picture comes only with the next stretch's first unit (a video PES of
    // no length is whole when the next one begins).
    bool m_LastPictureLate = false;
};

struct Case_t
{
    const char* m_Name;
    std::vector<Stretch_t> m_Stretches;
    uint64_t m_Steps;     // steps of the source the line does not follow
    bool m_Decoding;      // video units carry decoding times (pictures reordered by two)
};

struct Unit_t
{
    Qor::OutputTimeline::Essence_e m_Essence;
    size_t m_Stretch;
    int64_t m_Source;    // the unit's time in its stretch, before the wrap is taken
    uint64_t m_Arrival;  // µs
    uint64_t m_Sent = 0; // when the source sent it (its arrival unless it came late)
    int64_t m_Pts = 0;   // on the line
    int64_t m_Dts = 0;
    bool m_Kept = false;
};

int64_t Ticks(int64_t microseconds)
{
    return microseconds * 9 / 100;
}

// The units of a case in the order they arrive, arriving in real time.
std::vector<Unit_t> Source(const Case_t& c)
{
    std::vector<Unit_t> units;
    int64_t start = static_cast<int64_t>(START_US);
    for (size_t s = 0; s < c.m_Stretches.size(); ++s)
    {
        const Stretch_t& stretch = c.m_Stretches[s];
        start += stretch.m_GapUs;
        const int64_t videoUnits = stretch.m_Seconds * 25;
        // Audio muxed ahead has sent that much more media by the stretch's end.
        const int64_t audioUnits = (stretch.m_Seconds * 90000 + Ticks(stretch.m_AudioLeadUs)) / AUDIO_FRAME;
        for (int64_t i = 0; i < videoUnits; ++i)
        {
            units.push_back({Qor::OutputTimeline::VIDEO, s, stretch.m_Video + i * VIDEO_FRAME,
                             static_cast<uint64_t>(start + i * 40000)});
        }
        for (int64_t i = 0; i < audioUnits; ++i)
        {
            const int64_t at = start + i * AUDIO_FRAME * 100 / 9 - stretch.m_AudioLeadUs;
            units.push_back({Qor::OutputTimeline::AUDIO, s, stretch.m_Video + stretch.m_AudioOffset + i * AUDIO_FRAME,
                             static_cast<uint64_t>(std::max<int64_t>(at, start))});
        }
        start += stretch.m_Seconds * 1000000;
        if (stretch.m_LastPictureLate && s + 1 < c.m_Stretches.size())
        {
            Unit_t& last = units[units.size() - static_cast<size_t>(audioUnits) - 1];
            last.m_Sent = last.m_Arrival;
            last.m_Arrival = static_cast<uint64_t>(start + c.m_Stretches[s + 1].m_GapUs);
        }
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const Unit_t& a, const Unit_t& b) { return a.m_Arrival < b.m_Arrival; });
    return units;
}

Qor::Pcr Stamp(int64_t ticks)
{
    return Qor::Pcr::FromTimestamp(static_cast<uint64_t>(((ticks % WRAP) + WRAP) % WRAP));
}

const int64_t S = 90000; // a second of ticks

const Case_t CASES[] = {
    {"OneLineAcrossTheWrap", {{WRAP - 4 * S, 1800, 8, 0, 0}}, 0, false},
    {"OneLineWithReorderedPictures", {{WRAP - 4 * S, -900, 8, 0, 20000}}, 0, true},
    {"EncoderRestartedFromZero", {{600 * S, 1800, 4, 0, 0}, {0, 1800, 4, 300000, 0}}, 1, false},
    {"FailoverToABackupBehind", {{600 * S, 1800, 4, 0, 0}, {3 * S, 900, 4, 2000000, 0}}, 1, false},
    {"FailoverToABackupAhead", {{600 * S, 1800, 4, 0, 0}, {1200 * S, 900, 4, 1500000, 0}}, 1, false},
    {"RestartedAcrossTheWrap", {{WRAP - 2 * S, 1800, 4, 0, 0}, {WRAP - 600 * S, 1800, 4, 300000, 0}}, 1, false},
    // The backup's clock lies as far behind as the outage lasted: the line goes on as it is.
    {"FailoverToABackupOfTheSameClock", {{600 * S, 1800, 4, 0, 0}, {607 * S, 1800, 4, 3000000, 0}}, 0, false},
    // The old source's audio was muxed 0.4 s ahead of its video, the new one's is not: the new
    // audio that would begin before the last audio sent is dropped; none goes back.
    {"NewSourceWithAudioMuxedLessAhead", {{600 * S, 0, 4, 0, 400000}, {0, 0, 4, 300000, 0}}, 1, false},
    // The old source's last picture comes with the new source's first: the outage still counts.
    {"FailoverWithTheLastPictureLate", {{600 * S, 1800, 4, 0, 0, true}, {3 * S, 900, 4, 2000000, 0}}, 1, false},
    {"TwoStepsInARow", {{600 * S, 1800, 3, 0, 0}, {0, 1800, 3, 300000, 0}, {9000 * S, -1800, 3, 800000, 0}}, 2,
     false},
};

void PrintTo(const Case_t& c, std::ostream* out)
{
    *out << c.m_Name;
}

std::string CaseName(const ::testing::TestParamInfo<Case_t>& info)
{
    return info.param.m_Name;
}

class OutputTimelineTest : public ::testing::TestWithParam<Case_t>
{
};
} // namespace

TEST_P(OutputTimelineTest, StepsReachNoOutput)
{
    const Case_t& c = GetParam();
    std::vector<Unit_t> units = Source(c);
    Qor::OutputTimeline timeline("test output");
    TestSupport::StdoutCapture log;
    for (Unit_t& unit : units)
    {
        const Qor::Pcr pts = Stamp(unit.m_Source + (c.m_Decoding && unit.m_Essence == Qor::OutputTimeline::VIDEO
                                                        ? ((unit.m_Source / VIDEO_FRAME) % 3 == 0 ? 3 : 0) * VIDEO_FRAME
                                                        : 0));
        const Qor::Pcr dts = c.m_Decoding && unit.m_Essence == Qor::OutputTimeline::VIDEO
                                 ? Stamp(unit.m_Source - 2 * VIDEO_FRAME)
                                 : Qor::Pcr();
        Qor::OutputTimeline::Times_t times;
        unit.m_Kept = timeline.Place(unit.m_Essence, pts, dts, unit.m_Arrival, times);
        unit.m_Pts = times.m_Pts;
        unit.m_Dts = times.m_Dts;
    }
    const std::string said = log.Text();
    EXPECT_EQ(timeline.GetSteps(), c.m_Steps) << said;

    for (const Qor::OutputTimeline::Essence_e essence : {Qor::OutputTimeline::VIDEO, Qor::OutputTimeline::AUDIO})
    {
        SCOPED_TRACE(essence == Qor::OutputTimeline::VIDEO ? "video" : "audio");
        const int64_t frame = essence == Qor::OutputTimeline::VIDEO ? VIDEO_FRAME : AUDIO_FRAME;
        const Unit_t* last = nullptr;
        size_t dropped = 0;
        for (const Unit_t& unit : units)
        {
            if (unit.m_Essence != essence)
            {
                continue;
            }
            if (!unit.m_Kept)
            {
                ++dropped;
                continue;
            }
            if (last != nullptr)
            {
                const int64_t step = unit.m_Dts - last->m_Dts;
                if (unit.m_Stretch == last->m_Stretch)
                {
                    // Within one line of the source: exactly the source's own step.
                    ASSERT_EQ(step, unit.m_Source - last->m_Source) << "unit at " << unit.m_Arrival;
                }
                else
                {
                    // Across a step: on, never back, and no further than the time that passed (a
                    // frame at least; the other essence's offset may add a little).
                    const uint64_t sent = last->m_Sent != 0 ? last->m_Sent : last->m_Arrival;
                    const int64_t passed = Ticks(static_cast<int64_t>(unit.m_Arrival - sent));
                    EXPECT_GT(step, 0);
                    EXPECT_LE(step, std::max(passed, frame) + S / 2) << "a leap beyond the real gap";
                    EXPECT_GE(step, passed - S / 2) << "the outage is not on the line";
                }
            }
            last = &unit;
        }
        // Only audio muxed ahead across a step is ever dropped, and at most what overlaps.
        const bool overlap = std::string(c.m_Name) == "NewSourceWithAudioMuxedLessAhead" &&
                             essence == Qor::OutputTimeline::AUDIO;
        EXPECT_EQ(dropped != 0, overlap) << dropped << " dropped";
        EXPECT_LE(dropped, 400000 / 21333 + 2u);
    }

    // In every stretch both essences keep the offset their source gives them.
    for (size_t s = 0; s < c.m_Stretches.size(); ++s)
    {
        SCOPED_TRACE(s);
        const Unit_t* video = nullptr;
        const Unit_t* audio = nullptr;
        for (const Unit_t& unit : units)
        {
            if (unit.m_Stretch == s && unit.m_Kept)
            {
                (unit.m_Essence == Qor::OutputTimeline::VIDEO ? video : audio) = &unit;
            }
        }
        ASSERT_TRUE(video != nullptr && audio != nullptr);
        EXPECT_EQ((audio->m_Pts - video->m_Dts) - (audio->m_Source - video->m_Source),
                  c.m_Decoding ? 2 * VIDEO_FRAME : 0);
    }
    // A step is said (at most one line in 10 s, which names the steps since the last); nothing
    // else is.
    EXPECT_EQ(log.Count("stepped"), std::min<uint64_t>(c.m_Steps, 1)) << said;
}

INSTANTIATE_TEST_SUITE_P(MediaTime, OutputTimelineTest, ::testing::ValuesIn(CASES), CaseName);

// A single unit whose time is nonsense (a corrupt time stamp) goes next to its essence's last
// one; the essence then goes back to its line, the other essence never leaves it.
TEST(OutputTimeline, AStrayTimeStampLeavesTheLine)
{
    Qor::OutputTimeline timeline("test output");
    TestSupport::StdoutCapture log;
    std::vector<int64_t> audio;
    std::vector<int64_t> video;
    for (int64_t i = 0; i < 100; ++i)
    {
        const uint64_t now = START_US + static_cast<uint64_t>(i) * 20000;
        Qor::OutputTimeline::Times_t times;
        // 50 units a second of each essence; unit 40 of the audio is 10 hours off.
        const int64_t source = 1000000 + i * 1800;
        ASSERT_TRUE(timeline.Place(Qor::OutputTimeline::VIDEO, Stamp(source), Qor::Pcr(), now, times));
        video.push_back(times.m_Pts);
        const int64_t stray = i == 40 ? 10 * 3600 * S : 0;
        if (timeline.Place(Qor::OutputTimeline::AUDIO, Stamp(source + 900 + stray), Qor::Pcr(), now, times))
        {
            audio.push_back(times.m_Pts);
        }
    }
    for (size_t i = 1; i < video.size(); ++i)
    {
        EXPECT_EQ(video[i] - video[i - 1], 1800);
    }
    ASSERT_GE(audio.size(), 98u);
    for (size_t i = 1; i < audio.size(); ++i)
    {
        EXPECT_GT(audio[i], audio[i - 1]);
    }
    EXPECT_EQ(audio.back() - video.back(), 900) << "the audio back on its line";
}
