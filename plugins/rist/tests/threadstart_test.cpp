// The RIST input's and output's threads when none can be made (the process out of threads):
// nothing waits for a thread that does not exist, neither a configuration, a stop nor the end, and
// the thread is made at the next configuration (a seamless input's switcher: at its next start).

#include "RistPeerSupport.h"

#include "TestSupport/EndsWithin.h"
#include "TestSupport/ThreadStarter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace RistTest;

namespace
{
// A call that waits for a thread that does not exist never returns: the program ends with the
// failure.
void ReturnsWithin(const char* what, const std::function<void()>& body, std::chrono::seconds bound)
{
    TestSupport::EndsWithin(std::string(what) + ": a call waited for a thread that does not exist", body, bound);
}

// Whether `state` still reads `expected` after more than a dozen of the thread's turns.
bool Stays(const std::function<uint32_t()>& state, uint32_t expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end)
    {
        if (state() != expected)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One input or output: made, configured (a seamless input also started) and ended by the case;
// `state` reads what only its thread moves on: connecting, until the thread has connected the
// group, which then waits for its other side.
struct Case_t
{
    const char* what;
    std::function<void()> make;
    std::function<void()> configure;
    std::function<uint32_t()> state;
    uint32_t connecting;
    uint32_t waiting;
    std::function<void()> end;
};

class ThreadStartTest : public testing::Test
{
protected:
    // A made thread takes its first turn at once and the next after 30 ms.
    VideoLanRistTimingScope m_Timing{VideoLanRistTiming_t::All(30)};
};

TEST_F(ThreadStartTest, InputAndOutputMakeTheirThreadAtTheNextConfiguration)
{
    std::unique_ptr<VideoLanRistTsInput> input;
    std::unique_ptr<VideoLanRistTsOutput> output;
    const unsigned short inputPort = EvenPort();
    const unsigned short outputPort = EvenPort();
    const Case_t cases[] = {
        {"output", [&] { output.reset(new VideoLanRistTsOutput()); },
         [&] { output->Configure(OutputConfig(VARIANTS[1], outputPort)); }, [&] { return output->GetConnectionState(); },
         Qor::RIST_CONNECTION_CONNECTING, Qor::RIST_CONNECTION_WAITING_FOR, [&] { output.reset(); }},
        {"input", [&] { input.reset(new VideoLanRistTsInput()); },
         [&] { input->Configure(InputConfig(VARIANTS[1], inputPort)); }, [&] { return input->GetConnectionState(); },
         RIST_SOCKET_STATE_CONNECTING, RIST_SOCKET_STATE_WAITING, [&] { input.reset(); }},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestSupport::ThreadStarter starter;
        starter.Refuse(true);
        ReturnsWithin(c.what, [&] {
            // Ended without a thread, never configured.
            c.make();
            c.end();

            c.make();
            c.configure();
            c.configure();
            EXPECT_EQ(4, starter.Tries()) << "made with each, then tried again at each configuration";
            EXPECT_TRUE(Stays(c.state, c.connecting)) << "nothing connects the group without the thread";

            starter.Refuse(false);
            c.configure();
            EXPECT_EQ(5, starter.Tries());
            EXPECT_TRUE(WaitFor([&] { return c.state() == c.waiting; })) << c.state();
            c.configure();
            EXPECT_EQ(5, starter.Tries()) << "a thread that is there is not made again";
            EXPECT_TRUE(WaitFor([&] { return c.state() == c.waiting; })) << c.state();
            c.end();
        }, std::chrono::seconds(15));
    }
}

// A seamless input's switcher thread: refused at a start, the input stays usable, its stop and
// end return, and a later start makes it.
TEST_F(ThreadStartTest, SeamlessSwitcherIsMadeAtALaterStart)
{
    TestSupport::ThreadStarter starter;
    ReturnsWithin("seamless input", [&] {
        VideoLanRistTsInput input;
        Qor::RistInputConfig_t config = InputConfig(VARIANTS[1], EvenPort());
        Qor::RistInputInterfaceConfig_t second = config.interfaces[1];
        second.destinationPort = EvenPort();
        config.interfaces[2] = second;
        config.seamlessMode = Qor::RIST_SEAMLESS_ON;
        input.Configure(config);
        ASSERT_EQ(1, starter.Tries()) << "the input's own thread";
        starter.Refuse(true);
        input.Start();
        input.Stop();
        input.Start();
        EXPECT_EQ(3, starter.Tries()) << "a start whose switcher was not made tries again";
        starter.Refuse(false);
        input.Stop();
        input.Start();
        EXPECT_EQ(4, starter.Tries());
        input.Stop();
        input.Start();
        EXPECT_EQ(4, starter.Tries()) << "a switcher thread that is there is not made again";
    }, std::chrono::seconds(15));
}
} // namespace
