// The plug-in's inputs and output whose threads cannot be made: nothing throws to the transport
// work, a start that failed leaves nothing half made (and nothing a Stop or the destructor trips
// over), and the next start or configuration makes the threads.
#include "FfmpegHlsTsInput.h"
#include "FfmpegRtmpOutput.h"
#include "FfmpegRtspInput.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/ThreadStarter.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

namespace
{
std::string Unanswered(const std::string& scheme, const std::string& path)
{
    return scheme + "://127.0.0.1:" + std::to_string(TestSupport::FreePort(SOCK_STREAM)) + path;
}

TEST(ThreadStart, RtspInputStartsOnlyWithItsThread)
{
    TestSupport::ThreadStarter starter;
    Qor::RtspInputConfig_t config;
    config.url = Unanswered("rtsp", "/live");
    {
        // Never started: its end joins nothing.
        FfmpegRtspInput input;
        input.Configure(config);
        starter.Refuse(true);
        EXPECT_FALSE(input.Start());
        input.Stop();
    }
    FfmpegRtspInput input;
    input.Configure(config);
    EXPECT_FALSE(input.Start());
    EXPECT_EQ(2, starter.Tries());
    starter.Refuse(false);
    EXPECT_TRUE(input.Start());
    input.Stop();
}

TEST(ThreadStart, HlsInputMakesBothThreadsOrNeitherAndTriesAgainAtItsNextStart)
{
    TestSupport::ThreadStarter starter;
    FfmpegHlsTsInput input;
    Qor::HlsInputConfig_t config;
    config.url = Unanswered("http", "/live/index.m3u8");
    config.discoveryTimeout = 3000;
    ASSERT_TRUE(input.Configure(config));
    starter.Refuse(true);
    input.Start();
    input.Start();
    EXPECT_EQ(2, starter.Tries()) << "a start whose threads were not made was not tried again";
    // The reader made, the sender not: the reader goes too.
    starter.RefuseAfter(1);
    input.Start();
    EXPECT_EQ(4, starter.Tries());
    starter.Refuse(false);
    input.Start();
    EXPECT_EQ(6, starter.Tries());
    input.Start(); // running: nothing to do
    EXPECT_EQ(6, starter.Tries());
    input.Stop();
}

TEST(ThreadStart, RtmpOutputMakesItsThreadAtTheNextConfiguration)
{
    TestSupport::ThreadStarter starter;
    FfmpegRtmpOutput output;
    Qor::RtmpOutputConfig_t config;
    config.common.url = Unanswered("rtmp", "/live/key");
    starter.Refuse(true);
    output.Configure(config);
    output.Configure(config);
    EXPECT_EQ(2, starter.Tries());
    starter.Refuse(false);
    output.Configure(config);
    output.Configure(config);
    EXPECT_EQ(3, starter.Tries());
}
} // namespace
