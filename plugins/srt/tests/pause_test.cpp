// Configure pauses by what changed: 5 s (here shortened) when the links, or an output's TTL or
// TOS, changed; 2 s for a bonded caller with the same links; none otherwise.

#include "SrtTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace SrtTest;

namespace
{
class SrtEngine : public WithModule
{
};

struct Pause
{
    const char* name;
    std::function<void(Qor::SrtInputConfig_t&)> change;
    bool longPause;
    bool shortPause;
};

// Configure pauses by what changed. The pauses are set long here so that a configuration that
// must not pause is far below them even on a busy machine.
TEST_F(SrtEngine, ReconfigurationPausesByWhatChanged)
{
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 2000;
    timings.bondedCallerPause = 1000;
    const uint16_t port = FreeUdpPort();
    const std::vector<Pause> cases = {
        {"links unchanged", [](auto&) {}, false, false},
        {"remote address only", [](auto& c) { c.links[1].remoteIp = Zu::CIpAddress("127.0.0.2"); }, false, false},
        {"local address", [](auto& c) { c.links[1].localIp = Zu::CIpAddress("127.0.0.1"); }, true, false},
        {"another link", [&](auto& c) { c.links[2] = Link("0.0.0.0", 0, "127.0.0.1", port); }, true, false},
        {"bonded caller, same links", [](auto& c) { c.bondingMode = Qor::SRT_BONDING_MODE_BROADCAST; }, false, true},
    };
    // A bonded listener to call: a group whose members all fail to connect trips a fault
    // inside libsrt 1.5.1 (a member freed while still registered), which is not tested here.
    HaivisionSrtTsInput listener;
    listener.SetTimings(FastTimings());
    Qor::SrtInputConfig_t bonded = ListenerInput(port);
    bonded.bondingMode = Qor::SRT_BONDING_MODE_BROADCAST;
    listener.Configure(bonded);
    for (const Pause& c : cases)
    {
        SCOPED_TRACE(c.name);
        HaivisionSrtTsInput input;
        Qor::SrtInputConfig_t base = CallerInput(port);
        base.discoveryTimeout = 200;
        timings.reconfigurePause = 0;
        input.SetTimings(timings);
        input.Configure(base);
        timings.reconfigurePause = 2000;
        input.SetTimings(timings);
        Qor::SrtInputConfig_t next = base;
        c.change(next);
        const auto start = std::chrono::steady_clock::now();
        input.Configure(next);
        const long elapsed = ElapsedMs(start);
        if (c.longPause)
        {
            EXPECT_GE(elapsed, 2000);
        }
        else if (c.shortPause)
        {
            EXPECT_GE(elapsed, 1000);
            EXPECT_LT(elapsed, 1950);
        }
        else
        {
            EXPECT_LT(elapsed, 950);
        }
    }
}

TEST_F(SrtEngine, OutputPausesForTtlAndTos)
{
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 0;
    HaivisionSrtTsOutput output;
    output.SetTimings(timings);
    Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
    config.discoveryTimeout = 200;
    output.Configure(config);
    timings.reconfigurePause = 2500;
    output.SetTimings(timings);
    config.ttl = 10;
    auto start = std::chrono::steady_clock::now();
    output.Configure(config);
    EXPECT_GE(ElapsedMs(start), 2500);
    config.links[1].remotePort = FreeUdpPort();
    start = std::chrono::steady_clock::now();
    output.Configure(config);
    EXPECT_LT(ElapsedMs(start), 2000);
}

} // namespace
