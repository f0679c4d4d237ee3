// The RTMP worker over a recording output under the media plug-in's key: the URL rule, the
// outputs made, replaced and deleted, the media calls with and without an output, and the codec
// information a replacing output gets before any unit.

#include "RtmpTestSupport.h"
#include "RtmpTransmit.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using RtmpTest::Calls;
using RtmpTest::FakeRtmpOutput;

class RtmpWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RtmpTest::UseFakeOutput();
        FakeRtmpOutput::TakeJournal();
    }
    void TearDown() override
    {
        RtmpTest::UseFakeOutput();
        FakeRtmpOutput::TakeJournal();
        EXPECT_EQ(0, FakeRtmpOutput::State().lateCalls.load());
    }
};

TEST_F(RtmpWorkerTest, TheUrlIsTheBaseUrlAndTheStreamKey)
{
    struct Case
    {
        const char* name;
        std::function<void(RtmpTransmit&)> set;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"base and key", [](RtmpTransmit& w) { w.SetUrl("rtmp://10.0.0.1/live"); w.SetStreamKey("abc"); },
         "rtmp://10.0.0.1/live/abc"},
        {"key first", [](RtmpTransmit& w) { w.SetStreamKey("abc"); w.SetUrl("rtmp://10.0.0.1/live"); },
         "rtmp://10.0.0.1/live/abc"},
        {"no key", [](RtmpTransmit& w) { w.SetUrl("rtmp://10.0.0.1/live"); }, "rtmp://10.0.0.1/live"},
        {"base ending in a slash", [](RtmpTransmit& w) { w.SetUrl("rtmp://10.0.0.1/live/"); w.SetStreamKey("abc"); },
         "rtmp://10.0.0.1/live//abc"},
        {"key emptied again",
         [](RtmpTransmit& w) {
             w.SetUrl("rtmp://10.0.0.1/live");
             w.SetStreamKey("abc");
             w.SetStreamKey("");
         },
         "rtmp://10.0.0.1/live"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RtmpTransmit worker;
        c.set(worker);
        EXPECT_EQ(c.url, worker.GetConfig().common.url);
    }
}

TEST_F(RtmpWorkerTest, OutputsAreMadeReplacedAndDeleted)
{
    RtmpTransmit worker;
    int changes = 0;
    struct Counter
    {
        void On()
        {
            ++*count;
        }
        int* count;
    } counter{&changes};
    worker.SubscribeRtmpStatus(Zu::MakeFunctor<&Counter::On>(&counter));
    worker.SetUrl("rtmp://10.0.0.1/live");
    worker.SetStreamKey("key1");
    worker.SetNic("eth1");
    worker.SetUserName("op");
    worker.SetPassword("pw");

    // No output: media goes nowhere, a rebuild makes nothing.
    worker.PutVideoAccessUnit(RtmpTest::Unit(100));
    worker.ResetOutput(true);
    EXPECT_FALSE(worker.HasOutput());

    // Enabled: one output, configured with the settings held now.
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    EXPECT_EQ((std::vector<std::string>{"new", "Configure rtmp://10.0.0.1/live/key1 nic=eth1 user=op password=pw"}),
              Calls(FakeRtmpOutput::TakeJournal()));
    EXPECT_TRUE(worker.IsConfigured());
    EXPECT_EQ(1, changes);
    // Nothing changed since: nothing rebuilt.
    worker.ResetOutput(false);
    EXPECT_TRUE(FakeRtmpOutput::TakeJournal().empty());

    // Codec information reaches the output and is kept for the next one.
    Qor::VideoCodecInfo_t video;
    video.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    Qor::AudioCodecInfo_t audio;
    audio.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    worker.PutVideoInfo(video);
    worker.PutAudioInfo(audio);
    worker.PutVideoAccessUnit(RtmpTest::Unit(100));
    worker.PutAudioAccessUnit(RtmpTest::Unit(10));
    EXPECT_EQ(1u, FakeRtmpOutput::Newest()->m_Video.load());
    EXPECT_EQ(1u, FakeRtmpOutput::Newest()->m_Audio.load());

    // A settings change: a new output with the new settings, given the codec information first.
    worker.SetStreamKey("key2");
    worker.ResetOutput(false);
    // The old output ends off the configuration path.
    worker.WaitForTransport();
    EXPECT_EQ((std::vector<std::string>{"new", "Configure rtmp://10.0.0.1/live/key2 nic=eth1 user=op password=pw",
                                        "delete"}),
              Calls(FakeRtmpOutput::TakeJournal()));
    EXPECT_EQ(std::vector<int>{Qor::VideoCodecInfo_t::CODEC_H264}, FakeRtmpOutput::Newest()->m_VideoInfos);
    EXPECT_EQ(std::vector<int>{Qor::AudioCodecInfo_t::CODEC_AAC_LC}, FakeRtmpOutput::Newest()->m_AudioInfos);
    EXPECT_EQ(2, changes);

    // An output that refuses its URL is no configured output.
    worker.SetUrl("http://10.0.0.1/live");
    worker.ResetOutput(false);
    EXPECT_FALSE(worker.IsConfigured());
    worker.WaitForTransport();
    FakeRtmpOutput::TakeJournal();

    // Disabled: deleted.
    worker.SetTransmitState(Common::ENABLE_DISABLED);
    worker.WaitForTransport();
    EXPECT_EQ(std::vector<std::string>{"delete"}, Calls(FakeRtmpOutput::TakeJournal()));
    EXPECT_FALSE(worker.HasOutput());
    worker.UnsubscribeRtmpStatus(Zu::MakeFunctor<&Counter::On>(&counter));
}

TEST_F(RtmpWorkerTest, WithoutThePlugInNothingIsMadeUntilTheNextEnabling)
{
    RtmpTest::UseFakeOutput(false);
    TestSupport::StdoutCapture capture;
    RtmpTransmit worker;
    worker.SetUrl("rtmp://10.0.0.1/live");
    worker.SetStreamKey("SECRETKEY");
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    EXPECT_FALSE(worker.HasOutput());
    EXPECT_EQ(1u, capture.Count("No plugin found for ffmpeg"));
    worker.PutVideoAccessUnit(RtmpTest::Unit(10));
    RtmpTest::UseFakeOutput(true);
    worker.ResetOutput(true);
    EXPECT_FALSE(worker.HasOutput()) << "a rebuild makes no output where there was none";
    worker.SetTransmitState(Common::ENABLE_DISABLED);
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    EXPECT_TRUE(worker.HasOutput());
    EXPECT_EQ(std::string::npos, capture.Text().find("SECRETKEY"));
}
} // namespace
