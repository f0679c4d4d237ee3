// The output's send rate after its input pauses: libsrt paces a live sender at its measured
// input rate plus the overhead, and the measurement that spans a pause comes out far below the
// stream's rate. The output must not let that hold back what follows the pause (a source that
// fails over, a route that switches).

#include "SrtTestSupport.h"

#include "HaivisionInputRateFloor.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

using namespace SrtTest;

namespace
{
class SrtPacing : public WithModule
{
};

typedef std::chrono::steady_clock Clock;

struct InputPause
{
    const char* name;
    int pauseMs;
};

// About 4.2 Mbit/s (14 TS packets every 5 ms, 7 to a message) to srt-live-transmit; the stream
// pauses once and goes on. From the pause to the end, libsrt's send-rate ceiling (which the
// output reports) never falls under the stream's rate, and the peer gets every message in
// order. Before the floor, the ceiling fell to a fraction of the rate for the second after the
// pause, and the stream after it reached the peer most of a second late (or not at all).
TEST_F(SrtPacing, CeilingHoldsTheStreamRateAcrossAnInputPause)
{
    const std::vector<InputPause> cases = {{"one second", 1000}, {"three seconds", 3000}};
    const int tick = 5;
    const uint32_t perTick = 14;
    const uint32_t perMessage = 7;
    const uint64_t streamBits = uint64_t(perTick) * 188 * 8 * (1000 / tick);
    for (const InputPause& c : cases)
    {
        SCOPED_TRACE(c.name);
        const uint16_t port = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        UdpSink sink(udp);
        TestSupport::Process peer = LiveTransmit(ListenUri(port, ""), Udp(udp));
        HaivisionSrtTsOutput output;
        output.SetTimings(FastTimings());
        output.Configure(CallerOutput(port));
        ASSERT_TRUE(WaitFor([&] { return Connected(output); }));

        uint32_t serial = 0;
        auto send = [&](int ms) {
            const Clock::time_point start = Clock::now();
            for (int at = 0; at < ms; at += tick)
            {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
                for (uint32_t i = 0; i < perTick; ++i, ++serial)
                {
                    output.SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(serial), serial)));
                }
            }
        };
        // More than one whole second of input first: libsrt and the floor have measured it.
        send(1600);
        std::atomic<bool> watching{true};
        uint64_t lowest = UINT64_MAX;
        std::thread watcher([&] {
            while (watching.load())
            {
                Qor::SrtOutputStatus_t status;
                output.GetStatus(status);
                lowest = std::min<uint64_t>(lowest, status.maxBandwidth);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        send(2000);
        watching.store(false);
        watcher.join();
        EXPECT_GE(lowest, streamBits) << "the ceiling fell under the stream's rate";

        const uint32_t messages = serial / perMessage;
        ASSERT_TRUE(WaitFor([&] { return sink.Size() >= messages * perMessage * 188; }))
            << sink.Size() / (perMessage * 188) << " of " << messages << " messages arrived";
        EXPECT_EQ(TsRun(0, serial), sink.GetBytes());
    }
}

// libsrt's send-queue threads (named "SRT:SndQ..."), by thread id, with their timer slack (ns).
std::map<std::string, unsigned long> SendQueueThreads()
{
    std::map<std::string, unsigned long> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("SRT:SndQ", 0) == 0)
        {
            // A thread's slack is shown under its id at the top of /proc, not under task/.
            std::ifstream slack("/proc/" + entry.path().filename().string() + "/timerslack_ns");
            unsigned long ns = 0;
            slack >> ns;
            threads[entry.path().filename().string()] = ns;
        }
    }
    return threads;
}

// The send queue that paces an output sleeps with a slack of milliseconds, so it wakes once for
// a few milliseconds of the stream rather than once a packet (see HaivisionSrtOutputSocket);
// an input's queues, and the thread that configured the output, keep their own slack.
TEST(SrtSendQueueSlack, OutputsQueuesSleepCoarselyInputsAsBefore)
{
    HaivisionSrtModule module;
    const unsigned long own = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    const auto before = SendQueueThreads();
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    output.Configure(ListenerOutput(FreeUdpPort()));
    auto after = SendQueueThreads();
    std::vector<unsigned long> made;
    for (const auto& thread : after)
    {
        if (before.count(thread.first) == 0)
        {
            made.push_back(thread.second);
        }
    }
    ASSERT_EQ(1u, made.size()) << "the output's local address should have one send queue of its own";
    EXPECT_EQ(HaivisionSrtSocketBase::SEND_QUEUE_TIMER_SLACK_NS, made[0]);
    EXPECT_EQ(own, static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)));

    HaivisionSrtTsInput input;
    input.SetTimings(FastTimings());
    input.Configure(ListenerInput(FreeUdpPort()));
    made.clear();
    for (const auto& thread : SendQueueThreads())
    {
        if (after.count(thread.first) == 0)
        {
            made.push_back(thread.second);
        }
    }
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(own, made[0]);
}

typedef HaivisionInputRateFloor::Time Time;

// One message every `everyMs` for `forMs`, from `start`; whether the floor changed on the way.
bool Feed(HaivisionInputRateFloor& floor, Time& now, int64_t bytes, int everyMs, int forMs)
{
    bool changed = false;
    for (int at = 0; at < forMs; at += everyMs)
    {
        changed = floor.Count(bytes, now) || changed;
        now += std::chrono::milliseconds(everyMs);
    }
    return changed;
}

struct FloorCase
{
    const char* name;
    // Run after 3 s of 1316-byte messages every 2 ms (680,000 bytes a second with headers).
    std::function<bool(HaivisionInputRateFloor&, Time&)> then;
    bool changed;
    int64_t floor;
};

// The rule, on a clock of its own: the floor is the highest whole window of the last ten; a
// pause neither lowers it nor counts as a window; it follows a slower stream ten windows
// later and a faster one within a fifth of a second; a change of an eighth or less is not
// reported.
TEST(SrtInputRateFloor, HighestWholeWindowOfTheLastTen)
{
    const int64_t rate = (1316 + HaivisionInputRateFloor::HEADER_BYTES) * 500;
    const std::vector<FloorCase> cases = {
        {"steady", [](auto& f, Time& t) { return Feed(f, t, 1316, 2, 5000); }, false, rate},
        {"pause of a second, then on",
         [](auto& f, Time& t) {
             t += std::chrono::seconds(1);
             return Feed(f, t, 1316, 2, 3000);
         },
         false, rate},
        {"pause of a minute, then on",
         [](auto& f, Time& t) {
             t += std::chrono::seconds(60);
             return Feed(f, t, 1316, 2, 3000);
         },
         false, rate},
        {"half the rate for five seconds", [](auto& f, Time& t) { return Feed(f, t, 1316, 4, 5000); }, false, rate},
        {"half the rate for twelve seconds", [](auto& f, Time& t) { return Feed(f, t, 1316, 4, 12000); }, true,
         rate / 2},
        {"twice the rate", [](auto& f, Time& t) { return Feed(f, t, 1316, 1, 3000); }, true, 2 * rate},
        {"twice the rate, seen within a fifth of a second", [](auto& f, Time& t) { return Feed(f, t, 1316, 1, 210); },
         true, 2 * rate},
        {"twice the rate for a tenth of a second", [](auto& f, Time& t) { return Feed(f, t, 1316, 1, 100); }, false,
         rate},
        {"a tenth more", [](auto& f, Time& t) { return Feed(f, t, 1316 + 136, 2, 3000); }, false, rate},
    };
    // A window ends at the message that completes it, so a rate may be off by a message's share.
    for (const FloorCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        HaivisionInputRateFloor floor;
        Time now{};
        EXPECT_TRUE(Feed(floor, now, 1316, 2, 3000));
        EXPECT_NEAR(static_cast<double>(rate), static_cast<double>(floor.Floor()), rate * 0.01);
        EXPECT_EQ(c.changed, c.then(floor, now));
        EXPECT_NEAR(static_cast<double>(c.floor), static_cast<double>(floor.Floor()), c.floor * 0.01);
    }
}

TEST(SrtInputRateFloor, UnknownUntilAWholeWindow)
{
    HaivisionInputRateFloor floor;
    Time now{};
    EXPECT_FALSE(Feed(floor, now, 1316, 2, 1000));
    EXPECT_EQ(0, floor.Floor());
    // A window that spanned a pause is not a measurement.
    now += std::chrono::seconds(5);
    EXPECT_FALSE(floor.Count(1316, now));
    EXPECT_EQ(0, floor.Floor());
}
} // namespace
