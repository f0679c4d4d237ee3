// Sequence order and counters of the RTP corrector, one table row per network behaviour.
#include "QorRtpCorrector.h"

#include <gtest/gtest.h>

namespace {

struct Step {
    int m_Sequence; // -1: check the hold timeout at `m_Time`; -2: flush
    unsigned long m_Time;
    // Marks a rebuilt datagram. Such steps carry time 0 and take the arrival of the packet before
    // them. Repeats of them count as neither duplicate nor out of order.
    bool m_Recovered;
};

struct CorrectorCase {
    const char* m_Name;
    uint32_t m_Window;
    std::vector<Step> m_Steps;
    std::vector<int> m_Released;
    Qor::RtpCorrector::RtpCounters_t m_Counters; // lost, duplicate, out of order, discontinuity
};

// Every step has the same time and is not rebuilt, so the 500 hold time never runs out and only
// the window gives up a gap.
std::vector<Step> InOrder(std::initializer_list<int> sequences, unsigned long time = 1000)
{
    std::vector<Step> steps;
    for (int s : sequences)
        steps.push_back({s, time, false});
    return steps;
}

Qor::RtpCorrector::RtpCounters_t Counters(uint64_t lost, uint64_t duplicate, uint64_t outOfOrder, uint64_t discontinuity)
{
    Qor::RtpCorrector::RtpCounters_t c;
    c.m_Lost = lost;
    c.m_Duplicate = duplicate;
    c.m_OutOfOrder = outOfOrder;
    c.m_Discontinuity = discontinuity;
    return c;
}

class RtpCorrectorTable : public ::testing::TestWithParam<CorrectorCase> {};

TEST_P(RtpCorrectorTable, ReleasesInOrderAndCounts)
{
    const CorrectorCase& c = GetParam();
    Qor::RtpCorrector corrector;
    corrector.SetWindow(c.m_Window);
    // In HoldTimeGivesUpTheGap, the check at 1400 comes 400 after the gap opened and gives nothing
    // up. The one at 1501 is past 500, releases 2 and counts 1 lost.
    corrector.SetHoldTime(500);
    std::vector<Qor::RtpCorrector::Released_t> out;
    for (const Step& step : c.m_Steps) {
        if (step.m_Sequence == -1)
            corrector.CheckTimeout(step.m_Time, out);
        else if (step.m_Sequence == -2)
            corrector.Flush(out);
        else
            corrector.PutPacket(static_cast<uint16_t>(step.m_Sequence), Zu::CSlice<unsigned char>(188), step.m_Time,
                                step.m_Recovered, out);
    }
    std::vector<int> released;
    for (const auto& r : out) {
        released.push_back(r.m_Sequence);
        EXPECT_NE(r.m_Arrival, 0u) << "a rebuilt datagram takes its predecessor's time";
    }
    EXPECT_EQ(released, c.m_Released);
    // Reading with true resets the counters, so the following read returns the default value.
    const auto counters = corrector.GetCounters(true);
    EXPECT_EQ(counters.m_Lost, c.m_Counters.m_Lost);
    EXPECT_EQ(counters.m_Duplicate, c.m_Counters.m_Duplicate);
    EXPECT_EQ(counters.m_OutOfOrder, c.m_Counters.m_OutOfOrder);
    EXPECT_EQ(counters.m_Discontinuity, c.m_Counters.m_Discontinuity);
    EXPECT_EQ(corrector.GetCounters(false), Qor::RtpCorrector::RtpCounters_t());
}

// In LateAfterGivingUp, the window of 2 gives up 1 before it comes, so its arrival counts out of
// order and is dropped. A jump of thousands counts one discontinuity rather than the skipped
// numbers as lost. Flush counts 1, 2 and 4 lost.
const CorrectorCase kCases[] = {
    {"InOrderAcrossTheWrap", 4, InOrder({65534, 65535, 0, 1}), {65534, 65535, 0, 1}, Counters(0, 0, 0, 0)},
    {"LossGivenUpByTheWindow", 4, InOrder({0, 1, 3, 4, 5, 6, 7}), {0, 1, 3, 4, 5, 6, 7}, Counters(1, 0, 0, 0)},
    {"ReorderWithinTheWindow", 4, InOrder({0, 2, 1, 3}), {0, 1, 2, 3}, Counters(0, 0, 1, 0)},
    {"DuplicatesHeldAndReleased", 4, InOrder({0, 2, 2, 1, 1}), {0, 1, 2}, Counters(0, 2, 1, 0)},
    {"LateAfterGivingUp", 2, InOrder({0, 2, 3, 4, 1}), {0, 2, 3, 4}, Counters(1, 0, 1, 0)},
    {"JumpForward", 4, InOrder({0, 1, 5000, 5001}), {0, 1, 5000, 5001}, Counters(0, 0, 0, 1)},
    {"JumpBackward", 4, InOrder({1000, 1001, 10, 11}), {1000, 1001, 10, 11}, Counters(0, 0, 0, 1)},
    {"HoldTimeGivesUpTheGap", 32, {{0, 1000, false}, {2, 1000, false}, {-1, 1400, false}, {-1, 1501, false}},
     {0, 2}, Counters(1, 0, 0, 0)},
    {"RebuiltFillsTheGapSilently", 32, {{0, 1000, false}, {2, 1000, false}, {1, 0, true}, {1, 0, true}, {2, 0, true}},
     {0, 1, 2}, Counters(0, 0, 0, 0)},
    {"FlushGivesUpEveryGap", 32, {{0, 1000, false}, {3, 1000, false}, {5, 1000, false}, {-2, 0, false}},
     {0, 3, 5}, Counters(3, 0, 0, 0)},
};

// Each row's m_Name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Behaviours, RtpCorrectorTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.m_Name); });

} // namespace
