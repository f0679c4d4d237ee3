// The framework's inputs and generator whose thread cannot be made: nothing throws to the
// caller (the configuration path), each stays stopped, and its next start makes the thread once
// threads can be made.
#include "QorIpmx.h"
#include "QorSeamless.h"
#include "QorTsInputIp.h"
#include "QorTsTransportGenerator.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/ThreadStarter.h"
#include "net_test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <vector>

namespace {

// An IPMX input that drops what it receives.
class IgnoringIpmxInput : public Qor::IpmxInput {
public:
    // Stop runs here while this class's overrides still belong to the object; the test also stops
    // this input itself before it goes out of scope.
    ~IgnoringIpmxInput() override { Stop(); }

protected:
    // The test only looks at whether a thread starts, so received packets are thrown away.
    void HandleVideoRtp(const Qor::RtpPacket&) override {}
    void HandleVideoRtcp(const Qor::RtcpPacket&) override {}
    void HandleAudioRtp(const Qor::RtpPacket&) override {}
    void HandleAudioRtcp(const Qor::RtcpPacket&) override {}
};

TEST(ThreadStart, InputsAndGeneratorStartAtTheirNextStartOnceAThreadCanBeMade)
{
    Qor::TsInputIpSocket ip;
    ASSERT_TRUE(ip.Configure(NetTest::LoopbackConfig(TestSupport::FreePort(SOCK_DGRAM))));
    Qor::TsInputSeamlessRtp seamless;
    Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t paths;
    paths.m_Path1 = NetTest::LoopbackConfig(TestSupport::FreePort(SOCK_DGRAM));
    paths.m_Path2 = NetTest::LoopbackConfig(TestSupport::FreePort(SOCK_DGRAM));
    ASSERT_TRUE(seamless.ConfigureIp(paths));
    IgnoringIpmxInput ipmx;
    Qor::TsTransportGenerator generator;
    // Pairs each start call with that object's own query: the seamless input and the generator
    // report through IsStarted, the other two through IsRunning.
    struct Case_t {
        const char* what;
        std::function<void()> start;
        std::function<bool()> running;
    };
    const std::vector<Case_t> cases = {
        {"MPEG/IP input", [&] { ip.Start(); }, [&] { return ip.IsRunning(); }},
        {"seamless input", [&] { seamless.Start(); }, [&] { return seamless.IsStarted(); }},
        {"IPMX input", [&] { ipmx.Start(); }, [&] { return ipmx.IsRunning(); }},
        {"transport stream generator", [&] { generator.Start(); }, [&] { return generator.IsStarted(); }},
    };
    for (const Case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh starter for each case, so the expected count of two tries covers only this
        // case's starts.
        TestSupport::ThreadStarter starter;
        starter.Refuse(true);
        // Both starts are refused; each one still tries to make its thread, and neither may throw,
        // or the loop would stop here.
        c.start();
        c.start();
        EXPECT_EQ(2, starter.Tries()) << "a start that failed is not tried again";
        EXPECT_FALSE(c.running());
        // Threads can be made again, so this third start must leave the object running.
        starter.Refuse(false);
        c.start();
        EXPECT_TRUE(c.running());
    }
    // Every object is stopped before the test ends, so no thread outlives it.
    ip.Stop();
    seamless.Stop();
    ipmx.Stop();
    generator.Stop();
}

} // namespace
