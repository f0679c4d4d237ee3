// Configure pauses by what changed: 5 s (here shortened) when the links, or an output's TTL or
// TOS, changed; 2 s for a bonded caller with the same links; none otherwise.

#include "SrtTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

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
    std::vector<unsigned int> pauses; // what Configure waits, ms
};

// Keeps the pauses Configure takes (on the calling thread) instead of sleeping them, so the
// choice is seen exactly, whatever the time the rest of Configure takes on a busy machine.
class PauseRecorder
{
public:
    HaivisionTimings_t Timings(HaivisionTimings_t timings)
    {
        timings.takePause = [this](unsigned int milliseconds) { m_Taken.push_back(milliseconds); };
        return timings;
    }
    // The pauses taken since the last call.
    std::vector<unsigned int> Taken()
    {
        std::vector<unsigned int> taken;
        taken.swap(m_Taken);
        return taken;
    }

private:
    std::vector<unsigned int> m_Taken;
};

// Configure pauses by what changed.
TEST_F(SrtEngine, ReconfigurationPausesByWhatChanged)
{
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 2000;
    timings.bondedCallerPause = 1000;
    const uint16_t port = FreeUdpPort();
    const std::vector<Pause> cases = {
        {"links unchanged", [](auto&) {}, {}},
        {"remote address only", [](auto& c) { c.links[1].remoteIp = Zu::CIpAddress("127.0.0.2"); }, {}},
        {"local address", [](auto& c) { c.links[1].localIp = Zu::CIpAddress("127.0.0.1"); }, {2000}},
        {"another link", [&](auto& c) { c.links[2] = Link("0.0.0.0", 0, "127.0.0.1", port); }, {2000}},
        {"bonded caller, same links", [](auto& c) { c.bondingMode = Qor::SRT_BONDING_MODE_BROADCAST; }, {1000}},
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
        PauseRecorder recorder;
        HaivisionSrtTsInput input;
        input.SetTimings(recorder.Timings(timings));
        Qor::SrtInputConfig_t base = CallerInput(port);
        base.discoveryTimeout = 200;
        input.Configure(base);
        EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{}) << "a first configuration";
        Qor::SrtInputConfig_t next = base;
        c.change(next);
        input.Configure(next);
        EXPECT_EQ(recorder.Taken(), c.pauses);
    }
}

// A first configuration has no earlier connection to wind down: it does not pause, so a new
// endpoint connects at once and its configuration path is not held up. The pause itself is a
// real wait of the calling thread.
TEST_F(SrtEngine, FirstConfigurationDoesNotPause)
{
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 2000;
    PauseRecorder recorder;
    HaivisionSrtTsInput input;
    input.SetTimings(recorder.Timings(timings));
    Qor::SrtInputConfig_t config = CallerInput(FreeUdpPort());
    config.discoveryTimeout = 200;
    input.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{});
    // The next one with other links does.
    config.links[2] = Link("0.0.0.0", 0, "127.0.0.1", FreeUdpPort());
    input.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{2000});
    // Left to itself, the engine sleeps its pause (never less).
    timings.reconfigurePause = 300;
    input.SetTimings(timings);
    config.links[3] = Link("0.0.0.0", 0, "127.0.0.1", FreeUdpPort());
    const auto start = std::chrono::steady_clock::now();
    input.Configure(config);
    EXPECT_GE(ElapsedMs(start), 300);
}

TEST_F(SrtEngine, OutputPausesForTtlAndTos)
{
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 2500;
    PauseRecorder recorder;
    HaivisionSrtTsOutput output;
    output.SetTimings(recorder.Timings(timings));
    Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
    config.discoveryTimeout = 200;
    output.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{});
    config.ttl = 10;
    output.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{2500});
    config.tos = 0x88;
    output.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{2500});
    config.links[1].remotePort = FreeUdpPort();
    output.Configure(config);
    EXPECT_EQ(recorder.Taken(), std::vector<unsigned int>{});
}

// A listener whose port another listener holds can never listen: its worker fails, pauses and
// tries again for ever. A stop (the engine's deletion) or a new configuration wakes that pause
// at once, for inputs and outputs alike: deleting many of them one after another must not cost
// a retry pause each (it held the server's configuration for most of a second per source).
TEST_F(SrtEngine, StopAndConfigureWakeTheRetryPause)
{
    HaivisionTimings_t timings = FastTimings();
    timings.retryPause = 60000;
    const uint16_t port = FreeUdpPort();
    // The port's listener listens before any engine below exists. An engine listens on its
    // worker some time after its Configure returned (reporting "connecting" meanwhile), so an
    // engine as the holder could lose the port to one of these on a busy machine.
    HaivisionSrtInputSocket holder(ListenerInput(port));
    ASSERT_TRUE(holder.IsMade());
    ASSERT_NE(SRT_ERROR, srt_listen(holder.GetSocket(), 1)) << srt_getlasterror_str();

    const size_t count = 8;
    std::vector<std::unique_ptr<HaivisionSrtTsInput>> inputs;
    std::vector<std::unique_ptr<HaivisionSrtTsOutput>> outputs;
    for (size_t i = 0; i < count; ++i)
    {
        inputs.emplace_back(new HaivisionSrtTsInput());
        inputs.back()->SetTimings(timings);
        inputs.back()->Configure(ListenerInput(port));
        outputs.emplace_back(new HaivisionSrtTsOutput());
        outputs.back()->SetTimings(timings);
        outputs.back()->Configure(ListenerOutput(port));
    }
    // Each has failed to listen (or to bind) and sleeps its pause.
    for (size_t i = 0; i < count; ++i)
    {
        ASSERT_TRUE(WaitFor([&] {
            Qor::SrtInputStatus_t in;
            Qor::SrtOutputStatus_t out;
            inputs[i]->GetStatus(in);
            outputs[i]->GetStatus(out);
            return in.connectionError != Qor::SRT_CONNECTION_ERROR_NONE &&
                   out.connectionError != Qor::SRT_CONNECTION_ERROR_NONE;
        })) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    // A new configuration is taken at once too (an input's Configure waits for its worker to drop
    // the socket; an output's parks the worker first).
    inputs[0]->Configure(ListenerInput(port));
    outputs[0]->Configure(ListenerOutput(port));
    inputs.clear();
    outputs.clear();
    // A fraction of one pause, however busy the machine.
    EXPECT_LT(ElapsedMs(start), 20000);
}

} // namespace
