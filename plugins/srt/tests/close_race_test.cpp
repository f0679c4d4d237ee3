// A bonded caller whose connection is closed while it connects (a new configuration, the end
// of the endpoint), over and over as a server does whose bonded links are all unreachable.
// libsrt 1.5.1 frees a group member whose connect fails because its group was closed at the
// same moment, while the closing group still holds it: the socket never closes its group while
// a connect call runs on it. Run under AddressSanitizer this also shows that the closes leave
// libsrt's collector nothing freed twice.

#include "SrtTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace SrtTest;

namespace
{
Qor::SrtInputConfig_t BondedCaller(uint16_t port, size_t links)
{
    Qor::SrtInputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_CALLER;
    config.bondingMode = Qor::SRT_BONDING_MODE_BROADCAST;
    config.discoveryTimeout = 300;
    for (size_t i = 1; i <= links; ++i)
    {
        config.links[i] = Link("0.0.0.0", 0, "127.0.0.1", port);
    }
    return config;
}

// A group connect call that stays in the call until the test has begun to close, and a while
// after, so a close can only meet it there. Entering is latched (a test that looks late still
// sees it), and the call waits for the close to begin however long the test took to get there.
std::atomic<int> s_Calls{0};
std::atomic<bool> s_Entered{false};
std::atomic<bool> s_Closing{false};
std::atomic<long> s_CallEnd{0};

long NowUs()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

int SlowConnectGroup(int group, SRT_SOCKGROUPCONFIG* members, int count)
{
    ++s_Calls;
    s_Entered.store(true);
    const int result = srt_connect_group(group, members, count);
    WaitFor([] { return s_Closing.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s_CallEnd.store(NowUs());
    return result;
}

class SrtCloseRace : public WithModule
{
protected:
    void SetUp() override
    {
        s_Entered.store(false);
        s_Closing.store(false);
    }

    void TearDown() override
    {
        HaivisionSrtSocketBase::s_ConnectGroup = &srt_connect_group;
    }
};
} // namespace

TEST_F(SrtCloseRace, CloseWaitsForAGroupConnectInProgress)
{
    HaivisionSrtSocketBase::s_ConnectGroup = &SlowConnectGroup;
    // A far end that never answers: a port merely free could be given to a member as its own
    // source port, and a member sending to itself connects.
    const uint16_t port = FreeUdpPort();
    UdpSink silent(port);
    ASSERT_TRUE(silent.Ok());
    HaivisionSrtInputSocket socket(BondedCaller(port, 3));
    ASSERT_TRUE(socket.IsMade());
    std::atomic<bool> connected{true};
    std::thread connecting([&] { connected.store(socket.Connect()); });
    const bool entered = WaitFor([] { return s_Entered.load(); });
    s_Closing.store(true);
    if (!entered)
    {
        connecting.join();
        FAIL() << "the group connect call was never made";
    }
    socket.Close();
    const long closedAt = NowUs();
    connecting.join();
    EXPECT_GE(closedAt, s_CallEnd.load()) << "the group was closed while its connect call ran";
    EXPECT_FALSE(connected.load());
}

TEST_F(SrtCloseRace, ClosedSocketMakesNoConnectCall)
{
    HaivisionSrtSocketBase::s_ConnectGroup = &SlowConnectGroup;
    const int before = s_Calls.load();
    HaivisionSrtInputSocket socket(BondedCaller(FreeUdpPort(), 2));
    socket.Close();
    EXPECT_FALSE(socket.Connect());
    EXPECT_EQ(before, s_Calls.load());
}

// Engines closed at every point of their connection attempts, with two or three members that
// all fail; then libsrt's collector gets the time to collect what was closed.
TEST_F(SrtCloseRace, ClosingWhileMembersFailLeavesLibsrtSound)
{
    const uint16_t port = FreeUdpPort();
    UdpSink silent(port);
    ASSERT_TRUE(silent.Ok());
    HaivisionTimings_t timings = FastTimings();
    timings.reconfigurePause = 0;
    timings.bondedCallerPause = 0;
    for (int i = 0; i < 60; ++i)
    {
        HaivisionSrtTsInput input;
        input.SetTimings(timings);
        input.Configure(BondedCaller(port, 2 + i % 2));
        if (i % 3 == 0)
        {
            input.Configure(BondedCaller(port, 2 + (i + 1) % 2));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000 * (i % 7) + 137 * (i % 5)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}
