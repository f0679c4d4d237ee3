// The RTSP worker: the URL it builds (credentials and path that cannot move the request or leak
// the password, IPv6, ports), and its input's life over a recording input under the media
// plug-in's key: what a new input is told, a settings change that restarts the same input, a
// forced or state change that replaces it, the reports, and the units re-assembled on the way.

#include "RtspReceive.h"
#include "RtspTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using RtspTest::Calls;
using RtspTest::FakeRtspInput;
using RtspTest::TakeJournal;
using RtspTest::Unit;

TEST(RtspUrl, PartsAreEncodedSoNoneMovesTheTargetOrLeaksThePassword)
{
    struct Case
    {
        const char* name;
        const char* user;
        const char* password;
        const char* host;
        uint16_t port;
        const char* path;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"plain", "", "", "10.0.0.5", 554, "live", "rtsp://10.0.0.5:554/live"},
        {"credentials", "op", "secret", "10.0.0.5", 554, "live", "rtsp://op:secret@10.0.0.5:554/live"},
        {"user alone gives none", "op", "", "10.0.0.5", 554, "live", "rtsp://10.0.0.5:554/live"},
        {"password alone gives none", "", "secret", "10.0.0.5", 554, "live", "rtsp://10.0.0.5:554/live"},
        // An "@" and a host in the user name must not become the target.
        {"user name with a host in it", "a@10.9.9.9:554/", "pw", "10.0.0.5", 554, "live",
         "rtsp://a%4010.9.9.9%3A554%2F:pw@10.0.0.5:554/live"},
        {"password with @/:?#%", "op", "p@ss/w:rd?x#y%z", "10.0.0.5", 8554, "live",
         "rtsp://op:p%40ss%2Fw%3Ard%3Fx%23y%25z@10.0.0.5:8554/live"},
        {"path that begins with a slash", "", "", "10.0.0.5", 554, "/live", "rtsp://10.0.0.5:554//live"},
        {"path keeps what a path may hold", "", "", "10.0.0.5", 554, "live/cam1;a=b@c:d,e",
         "rtsp://10.0.0.5:554/live/cam1;a=b@c:d,e"},
        {"path with query, fragment and blanks", "", "", "10.0.0.5", 554, "live?x=1#f g%",
         "rtsp://10.0.0.5:554/live%3Fx=1%23f%20g%25"},
        {"no port: the default", "", "", "10.0.0.5", 0, "live", "rtsp://10.0.0.5/live"},
        {"highest port", "", "", "10.0.0.5", 65535, "live", "rtsp://10.0.0.5:65535/live"},
        {"IPv6", "op", "pw", "2001:db8::5", 554, "live", "rtsp://op:pw@[2001:db8::5]:554/live"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.url, RtspReceive::BuildUrl(c.user, c.password, c.host, c.port, c.path));
    }
}

struct Reports
{
    void OnBitrate(unsigned long bitrate)
    {
        bitrates.push_back(bitrate);
    }
    void OnState(int state)
    {
        states.push_back(state);
    }
    std::vector<unsigned long> bitrates;
    std::vector<int> states;
};

class RtspWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RtspTest::UseFakeInput();
        m_pWorker.reset(new RtspReceive(m_Schedule));
        m_pWorker->SubscribeInputStatus(Zu::MakeFunctor<&Reports::OnBitrate>(&m_Reports));
        m_pWorker->SubscribeRtspStatus(Zu::MakeFunctor<&Reports::OnState>(&m_Reports));
        m_pWorker->SubscribeVideoAu(Zu::MakeFunctor<&RtspTest::Units::OnVideo>(&m_Units));
        m_pWorker->SubscribeAudioAu(Zu::MakeFunctor<&RtspTest::Units::OnAudio>(&m_Units));
        m_pWorker->SubscribeVideoInfo(Zu::MakeFunctor<&RtspTest::Units::OnVideoInfo>(&m_Units));
        m_pWorker->SubscribeAudioInfo(Zu::MakeFunctor<&RtspTest::Units::OnAudioInfo>(&m_Units));
        m_pWorker->SetHost("10.0.0.5");
        m_pWorker->SetPort(554);
        m_pWorker->SetPath("live");
        TakeJournal();
    }
    void TearDown() override
    {
        m_pWorker->UnsubscribeInputStatus(Zu::MakeFunctor<&Reports::OnBitrate>(&m_Reports));
        m_pWorker->UnsubscribeRtspStatus(Zu::MakeFunctor<&Reports::OnState>(&m_Reports));
        m_pWorker->UnsubscribeVideoAu(Zu::MakeFunctor<&RtspTest::Units::OnVideo>(&m_Units));
        m_pWorker->UnsubscribeAudioAu(Zu::MakeFunctor<&RtspTest::Units::OnAudio>(&m_Units));
        m_pWorker->UnsubscribeVideoInfo(Zu::MakeFunctor<&RtspTest::Units::OnVideoInfo>(&m_Units));
        m_pWorker->UnsubscribeAudioInfo(Zu::MakeFunctor<&RtspTest::Units::OnAudioInfo>(&m_Units));
        m_pWorker.reset();
        TakeJournal();
        RtspTest::UseFakeInput();
    }

    void Enable()
    {
        m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
        m_pWorker->UpdateInput(true);
    }

    Zu::CSchedule m_Schedule; // not driven: the tests call the report themselves
    Reports m_Reports;
    RtspTest::Units m_Units;
    std::unique_ptr<RtspReceive> m_pWorker;
};

const std::string CONFIGURE = "Configure rtsp://10.0.0.5:554/live mode=0 timeout=5000";

TEST_F(RtspWorkerTest, TheInputFollowsStateAndSettings)
{
    // Without an input the report says nothing.
    m_pWorker->UpdateStatus();
    EXPECT_TRUE(m_Reports.bitrates.empty() && m_Reports.states.empty());

    Enable();
    EXPECT_EQ((std::vector<std::string>{"new", "SubscribeVideo", "SubscribeAudio", CONFIGURE, "Start"}),
              Calls(TakeJournal()));
    m_pWorker->UpdateStatus();
    EXPECT_EQ(std::vector<int>{QorProto::RTSP_CONNECTION_STATE_CONNECTING}, m_Reports.states);

    // A setting changed without force: the same input again.
    m_pWorker->SetPath("other");
    m_pWorker->UpdateInput(false);
    std::vector<std::string> lines = TakeJournal();
    EXPECT_EQ((std::vector<std::string>{"Stop", "Configure rtsp://10.0.0.5:554/other mode=0 timeout=5000", "Start"}),
              Calls(lines));
    for (const std::string& line : lines)
    {
        EXPECT_EQ(lines.front().substr(0, lines.front().find(' ')), line.substr(0, line.find(' '))) << "one input";
    }
    // Nothing changed: nothing happens.
    m_pWorker->UpdateInput(false);
    EXPECT_TRUE(TakeJournal().empty());
    // Forced: a new input, and the state of the old one reported unknown.
    m_Reports = Reports();
    m_pWorker->UpdateInput(true);
    EXPECT_EQ((std::vector<std::string>{"Stop", "UnsubscribeVideo", "UnsubscribeAudio", "delete", "new",
                                        "SubscribeVideo", "SubscribeAudio",
                                        "Configure rtsp://10.0.0.5:554/other mode=0 timeout=5000", "Start"}),
              Calls(TakeJournal()));
    EXPECT_EQ(std::vector<int>{QorProto::RTSP_CONNECTION_STATE_UNKNOWN}, m_Reports.states);

    // Units flowing: connected, with a bitrate.
    m_Reports = Reports();
    Qor::VideoCodecInfo_t h264;
    h264.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    FakeRtspInput::Newest()->Video(h264, Unit({0, 0, 0, 1, 0x65, 1, 2, 3}, 3600));
    m_pWorker->UpdateStatus();
    ASSERT_EQ(1u, m_Reports.bitrates.size());
    EXPECT_GT(m_Reports.bitrates[0], 0u);
    EXPECT_EQ(std::vector<int>{QorProto::RTSP_CONNECTION_STATE_CONNECTED}, m_Reports.states);

    // Disabled: stopped and deleted, state reported unknown once, no report after.
    m_Reports = Reports();
    m_pWorker->SetReceiveState(Common::ENABLE_DISABLED);
    m_pWorker->UpdateInput(false);
    EXPECT_EQ((std::vector<std::string>{"Stop", "UnsubscribeVideo", "UnsubscribeAudio", "delete"}), Calls(TakeJournal()));
    EXPECT_EQ(std::vector<int>{QorProto::RTSP_CONNECTION_STATE_UNKNOWN}, m_Reports.states);
    m_pWorker->UpdateStatus();
    EXPECT_EQ(1u, m_Reports.states.size());
    EXPECT_FALSE(m_pWorker->HasInput());
}

TEST_F(RtspWorkerTest, UnitsAreWholeAndCodecInformationAlwaysGoesOn)
{
    Enable();
    FakeRtspInput* input = FakeRtspInput::Newest();
    ASSERT_NE(nullptr, input);
    Qor::VideoCodecInfo_t h264;
    h264.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    Qor::VideoCodecInfo_t other;
    other.codec = Qor::VideoCodecInfo_t::CODEC_NONE;
    Qor::AudioCodecInfo_t aac;
    aac.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;

    // A whole unit goes on at once (not when the next one starts), in canonical form, with its
    // times; three-byte start codes become four.
    // A connection's pictures before its first random access point refer to parameter sets no
    // receiver has: they do not go on.
    input->Video(h264, Unit({0, 0, 0, 1, 0x41, 0x9A}, 5400));
    EXPECT_TRUE(m_Units.video.empty());
    input->Video(h264, Unit({0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, 9000, 6000));
    ASSERT_EQ(1u, m_Units.video.size());
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}), m_Units.video[0]);
    EXPECT_EQ(9000u, m_Units.videoPts[0]);
    EXPECT_EQ(6000u, m_Units.videoDts[0]);
    // A codec neither H.264 nor H.265: its information, no unit.
    input->Video(other, Unit({0, 0, 0, 1, 0x40, 1}, 12000));
    EXPECT_EQ(1u, m_Units.video.size());
    EXPECT_EQ((std::vector<int>{Qor::VideoCodecInfo_t::CODEC_H264, Qor::VideoCodecInfo_t::CODEC_H264,
                                Qor::VideoCodecInfo_t::CODEC_NONE}),
              m_Units.videoInfos);

    // Audio: one AAC frame per unit, split when the input hands two ADTS frames at once, without
    // the ADTS header (the route's multiplexer writes its own: two headers make noise).
    std::vector<unsigned char> frame = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 0xAA, 0xBB};
    std::vector<unsigned char> two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    input->Audio(aac, Unit(two, 18000));
    ASSERT_EQ(2u, m_Units.audio.size());
    EXPECT_EQ((std::vector<unsigned char>{0xAA, 0xBB}), m_Units.audio[0]);
    EXPECT_EQ((std::vector<unsigned char>{0xAA, 0xBB}), m_Units.audio[1]);
    EXPECT_EQ(std::vector<int>{Qor::AudioCodecInfo_t::CODEC_AAC_LC}, m_Units.audioInfos);

    // After the first one, every picture goes on; a new connection waits for its own.
    input->Video(h264, Unit({0, 0, 0, 1, 0x41, 0x9A}, 12600));
    EXPECT_EQ(2u, m_Units.video.size());
    m_pWorker->UpdateInput(true);
    input = FakeRtspInput::Newest();
    ASSERT_NE(nullptr, input);
    input->Video(h264, Unit({0, 0, 0, 1, 0x41, 0x9A}, 16200));
    EXPECT_EQ(2u, m_Units.video.size());
    input->Video(h264, Unit({0, 0, 0, 1, 0x65, 0x88}, 19800));
    EXPECT_EQ(3u, m_Units.video.size());
}

TEST_F(RtspWorkerTest, WithoutThePlugInNothingIsMadeUntilItIsThere)
{
    RtspTest::UseFakeInput(false);
    TestSupport::StdoutCapture capture;
    Enable();
    EXPECT_FALSE(m_pWorker->HasInput());
    EXPECT_EQ(1u, capture.Count("No plugin found for ffmpeg"));
    RtspTest::UseFakeInput(true);
    m_pWorker->UpdateInput(true);
    EXPECT_TRUE(m_pWorker->HasInput());
    EXPECT_EQ(std::string::npos, capture.Text().find("rtsp://")) << "the URL may carry a password";
}
} // namespace
