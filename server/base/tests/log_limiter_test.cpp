// A failure line that may repeat on every packet goes out a few times per window; the rest are
// counted and the count is said with the next line that goes out. The clock is the test's.

#include "LogLimiter.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{
TEST(LogLimiter, ABurstPerWindowGoesOutAndTheRestIsCounted)
{
    uint64_t now = 1000;
    LogLimiter limiter(3, 10000, [&now] { return now; });
    struct Step
    {
        uint64_t at;
        bool allowed;
        uint64_t held; // when allowed
    };
    const Step steps[] = {
        {1000, true, 0},   {1001, true, 0},   {1002, true, 0},  {1003, false, 0}, {5000, false, 0},
        {10999, false, 0}, {11000, true, 3},  {11001, true, 0}, {11002, true, 0}, {11003, false, 0},
        {40000, true, 1},  // a later window, long after: the one held back is still said
    };
    int index = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(index++);
        now = step.at;
        uint64_t held = 99;
        ASSERT_EQ(step.allowed, limiter.Allow(held));
        if (step.allowed)
        {
            EXPECT_EQ(step.held, held);
        }
    }
}

TEST(LogLimiter, PrintSaysHowManyLinesWereHeldBack)
{
    uint64_t now = 0;
    LogLimiter limiter(1, 1000, [&now] { return now; });
    TestSupport::StdoutCapture log;
    for (int i = 0; i < 4; ++i)
    {
        limiter.Print("Frame refused.");
    }
    now = 1000;
    limiter.Print("Frame refused.");
    EXPECT_EQ(2u, log.Count("Frame refused.\n"));
    EXPECT_EQ(1u, log.Count("(3 more like the next line were not shown)\n"));
}
} // namespace
