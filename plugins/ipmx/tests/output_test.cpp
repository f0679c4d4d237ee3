// The access-unit output and the pass-through output against a network output that keeps its
// frames: payload types from codec information, which video units are taken, the bound of the
// video queue, the pause between video packets, the idle send thread, the frames' addresses,
// audio sent at once (AAC and PCM), and packets passed through unchanged.

#include "DravaneIpmxAuOutput.h"
#include "DravaneIpmxPassOutput.h"

#include "IpmxTestSupport.h"
#include "TestSupport/StdoutCapture.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

using IpmxTest::Bytes;
using IpmxTest::CaptureOutput;
using IpmxTest::Frame_t;

namespace
{
const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5010;
const Zu::CMacAddress SOURCE_MAC("02:00:00:00:00:01");
const Zu::CIpAddress SOURCE_IP("10.0.0.1");

Qor::IpmxCommonConfig_t Config(const std::string& video, const std::string& audio)
{
    Qor::IpmxCommonConfig_t config;
    config.m_Video.m_IpAddress = Zu::CIpAddress(video);
    config.m_Video.m_Port = VIDEO_PORT;
    config.m_Audio.m_IpAddress = Zu::CIpAddress(audio);
    config.m_Audio.m_Port = AUDIO_PORT;
    return config;
}

template<typename Output>
void Attach(Output& output, const std::shared_ptr<CaptureOutput>& video, const std::shared_ptr<CaptureOutput>& audio,
            const Qor::IpmxCommonConfig_t& config)
{
    output.SetVideoNetOutputIf(video);
    output.SetAudioNetOutputIf(audio);
    output.SetVideoSource(SOURCE_MAC, SOURCE_IP);
    output.SetAudioSource(SOURCE_MAC, SOURCE_IP);
    output.Configure(config);
}

// An H.264 unit of one NAL unit of `size` payload bytes (an IDR slice).
template<typename Unit = Qor::AvcAu>
Unit VideoUnit(size_t size, uint64_t pts)
{
    Bytes bytes = {0, 0, 0, 1, 0x65};
    for (size_t i = 0; i < size; ++i)
    {
        bytes.push_back(static_cast<unsigned char>(i * 7 + 1));
    }
    return Unit(IpmxTest::Slice(bytes), Qor::Pcr::FromTimestamp(pts));
}

Qor::VideoCodecInfo_t VideoInfo(Qor::VideoCodecInfo_t::Codec_e codec)
{
    Qor::VideoCodecInfo_t info;
    info.codec = codec;
    return info;
}

std::vector<Frame_t> Rtp(const std::vector<Frame_t>& frames)
{
    std::vector<Frame_t> out;
    for (const Frame_t& frame : frames)
    {
        if (!frame.IsRtcp())
        {
            out.push_back(frame);
        }
    }
    return out;
}

uint32_t RtpTimestamp(const Frame_t& frame)
{
    const Bytes& p = frame.m_Payload;
    return (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
           (static_cast<uint32_t>(p[6]) << 8) | p[7];
}
} // namespace

TEST(IpmxAuOutput, PayloadTypesFollowTheCodecInformation)
{
    typedef Qor::VideoCodecInfo_t V;
    typedef Qor::AudioCodecInfo_t A;
    Qor::DravaneIpmxAuOutput output;
    EXPECT_EQ(output.GetVideoPayloadType(), Qor::IPMX_PAYLOAD_TYPE_NONE);
    EXPECT_EQ(output.GetAudioPayloadType(), Qor::IPMX_PAYLOAD_TYPE_NONE);
    struct VideoStep
    {
        V::Codec_e m_Codec;
        Qor::IpmxPayloadType_e m_Type;
    };
    // H.264, again, H.265, then a codec without a type keeps H.265.
    const VideoStep video[] = {{V::CODEC_H264, Qor::IPMX_PAYLOAD_TYPE_H264},
                               {V::CODEC_H264, Qor::IPMX_PAYLOAD_TYPE_H264},
                               {V::CODEC_H265, Qor::IPMX_PAYLOAD_TYPE_H265},
                               {V::CODEC_NONE, Qor::IPMX_PAYLOAD_TYPE_H265},
                               {V::CODEC_UNKNOWN, Qor::IPMX_PAYLOAD_TYPE_H265}};
    for (const VideoStep& step : video)
    {
        output.PutVideoInfo(VideoInfo(step.m_Codec));
        EXPECT_EQ(output.GetVideoPayloadType(), step.m_Type) << step.m_Codec;
    }
    struct AudioStep
    {
        A::Codec_e m_Codec;
        Qor::IpmxPayloadType_e m_Type;
    };
    const AudioStep audio[] = {{A::CODEC_AAC_HE, Qor::IPMX_PAYLOAD_TYPE_AAC},
                               {A::CODEC_PCM, Qor::IPMX_PAYLOAD_TYPE_PCM},
                               {A::CODEC_SMPTE302M, Qor::IPMX_PAYLOAD_TYPE_PCM},
                               {A::CODEC_NONE, Qor::IPMX_PAYLOAD_TYPE_PCM},
                               {A::CODEC_AAC_MAIN, Qor::IPMX_PAYLOAD_TYPE_AAC}};
    for (const AudioStep& step : audio)
    {
        A info;
        info.codec = step.m_Codec;
        output.PutAudioInfo(info);
        EXPECT_EQ(output.GetAudioPayloadType(), step.m_Type) << step.m_Codec;
    }
    // The stored video information keeps what a codec-only record does not say.
    Qor::VideoCodecInfo_t sized = VideoInfo(V::CODEC_H265);
    sized.picture.width = 1280;
    sized.picture.height = 720;
    sized.picture.frameRateNumerator = 50;
    output.PutVideoInfo(sized);
    output.PutVideoInfo(VideoInfo(V::CODEC_H265));
    EXPECT_EQ(output.GetVideoInfo().picture.width, 1280u);
    EXPECT_EQ(output.GetVideoInfo().picture.frameRateNumerator, 50u);
}

TEST(IpmxAuOutput, VideoUnitsOfTheOtherCodecAreRefused)
{
    auto net = std::make_shared<CaptureOutput>();
    TestSupport::StdoutCapture capture;
    Qor::DravaneIpmxAuOutput output;
    Attach(output, net, net, Config("239.1.2.3", "239.1.2.4"));
    output.PutVideoAccessUnit(VideoUnit(10, 0)); // no payload type yet
    output.PutVideoInfo(VideoInfo(Qor::VideoCodecInfo_t::CODEC_H264));
    output.PutVideoAccessUnit(VideoUnit<Qor::HevcAu>(10, 3600));
    output.PutVideoAccessUnit(VideoUnit<Qor::HevcAu>(10, 7200));
    EXPECT_EQ(capture.Count("PutVideoAccessUnit Invalid access unit."), 1u) << "once for the run";
    output.PutVideoAccessUnit(VideoUnit(10, 10800));
    output.PutVideoAccessUnit(VideoUnit<Qor::AccessUnit>(10, 14400)); // a plain unit names no codec
    ASSERT_TRUE(net->WaitFrames(4));
    EXPECT_EQ(capture.Count("PutVideoAccessUnit 3 invalid access units."), 1u) << "the run summed up at its end";
    const std::vector<Frame_t> rtp = Rtp(net->Frames());
    ASSERT_EQ(rtp.size(), 2u);
    EXPECT_EQ(RtpTimestamp(rtp[0]), 10800u);
    EXPECT_EQ(RtpTimestamp(rtp[1]), 14400u);
    EXPECT_EQ(rtp[0].m_Payload[1] & 0x7F, 96);
}

TEST(IpmxAuOutput, AtMost121UnitsWait)
{
    auto net = std::make_shared<CaptureOutput>();
    TestSupport::StdoutCapture capture;
    {
        Qor::DravaneIpmxAuOutput output;
        Attach(output, net, net, Config("239.1.2.3", "239.1.2.4"));
        output.PutVideoInfo(VideoInfo(Qor::VideoCodecInfo_t::CODEC_H264));
        // The send thread is held inside the network output with the first unit taken.
        net->Close();
        output.PutVideoAccessUnit(VideoUnit(10, 0));
        ASSERT_TRUE(net->WaitBlocked());
        for (int i = 1; i <= 121; ++i)
        {
            output.PutVideoAccessUnit(VideoUnit(10, i * 3600));
        }
        EXPECT_EQ(output.GetVideoQueueLength(), 121u);
        EXPECT_EQ(capture.Count("PutVideoAccessUnit drop access unit."), 0u);
        output.PutVideoAccessUnit(VideoUnit(10, 122 * 3600));
        output.PutVideoAccessUnit(VideoUnit(10, 123 * 3600));
        EXPECT_EQ(output.GetVideoQueueLength(), 121u);
        EXPECT_EQ(output.GetDroppedVideoUnits(), 2u);
        EXPECT_EQ(capture.Count("PutVideoAccessUnit drop access unit."), 1u);
        net->Open();
        // Every unit that was queued goes out: a report and one packet each.
        ASSERT_TRUE(net->WaitFrames(2 * 122));
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return output.GetVideoQueueLength() == 0; }));
        output.PutVideoAccessUnit(VideoUnit(10, 124 * 3600));
        EXPECT_EQ(capture.Count("PutVideoAccessUnit dropped 2 access units."), 1u);
    }
    const std::vector<Frame_t> rtp = Rtp(net->Frames());
    ASSERT_GE(rtp.size(), 122u);
    for (size_t i = 0; i < 122; ++i)
    {
        EXPECT_EQ(RtpTimestamp(rtp[i]), i * 3600) << "in order, none lost but the two dropped";
    }
}

TEST(IpmxAuOutput, VideoPacketsKeepTheirInterval)
{
    auto net = std::make_shared<CaptureOutput>();
    Qor::DravaneIpmxAuOutput output;
    Attach(output, net, net, Config("239.1.2.3", "239.1.2.4"));
    const unsigned long interval = 400; // µs
    output.SetVideoPacketInterval(interval);
    output.PutVideoInfo(VideoInfo(Qor::VideoCodecInfo_t::CODEC_H264));
    // Two units of several packets each.
    output.PutVideoAccessUnit(VideoUnit(6000, 0));
    output.PutVideoAccessUnit(VideoUnit(6000, 3600));
    ASSERT_TRUE(net->WaitFrames(2 + 2 * 5));
    const std::vector<Frame_t> frames = net->Frames();
    const std::vector<Frame_t> rtp = Rtp(frames);
    ASSERT_EQ(rtp.size(), 10u);
    ASSERT_TRUE(frames[0].IsRtcp()) << "the report leads each unit";
    for (size_t i = 1; i < rtp.size(); ++i)
    {
        EXPECT_GE(rtp[i].m_SendTime - rtp[i - 1].m_SendTime, interval) << "packet " << i;
        // The thread waited for each send time rather than handing the packets on early.
        EXPECT_GE(rtp[i].m_HandedAt, rtp[i].m_SendTime) << "packet " << i;
    }
    // The second unit's report comes between its packets and the first unit's.
    size_t reports = 0;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (frames[i].IsRtcp())
        {
            EXPECT_EQ(i, reports * 6);
            ++reports;
        }
    }
    EXPECT_EQ(reports, 2u);
}

// The send thread waits for work without using the processor: its processor time over an idle
// interval is measured on the thread's own clock, so a busy machine cannot make it pass or fail.
TEST(IpmxAuOutput, IdleSendThreadUsesNoProcessor)
{
    const char* setting = std::getenv("IPMX_IDLE_INTERVAL_MS");
    const int intervalMs = setting != nullptr ? std::atoi(setting) : 500;
    auto net = std::make_shared<CaptureOutput>();
    Qor::DravaneIpmxAuOutput output;
    Attach(output, net, net, Config("239.1.2.3", "239.1.2.4"));
    output.PutVideoInfo(VideoInfo(Qor::VideoCodecInfo_t::CODEC_H264));
    output.PutVideoAccessUnit(VideoUnit(10, 0));
    ASSERT_TRUE(net->WaitFrames(2));
    const int64_t before = IpmxTest::ThreadCpuNs("QOR-IpmxVideoAuOutput");
    ASSERT_GT(before, 0) << "the send thread is there and has worked";
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    const int64_t used = IpmxTest::ThreadCpuNs("QOR-IpmxVideoAuOutput") - before;
    const double percent = 100.0 * static_cast<double>(used) / (intervalMs * 1e6);
    std::printf("Idle send thread: %lld ns of processor time in %d ms (%.4f%% of a core)\n",
                static_cast<long long>(used), intervalMs, percent);
    EXPECT_LT(percent, 0.1);
    // And it still wakes for work.
    output.PutVideoAccessUnit(VideoUnit(10, 3600));
    EXPECT_TRUE(net->WaitFrames(4));
}

TEST(IpmxAuOutput, FramesCarryTheEssenceAddresses)
{
    auto video = std::make_shared<CaptureOutput>();
    auto audio = std::make_shared<CaptureOutput>();
    Qor::DravaneIpmxAuOutput output;
    // Multicast video, unicast audio whose receiver is not known yet.
    Attach(output, video, audio, Config("239.129.2.3", "10.0.0.20"));
    output.PutVideoInfo(VideoInfo(Qor::VideoCodecInfo_t::CODEC_H264));
    Qor::AudioCodecInfo_t aac;
    aac.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    aac.sampleRate = 48000;
    aac.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    output.PutAudioInfo(aac);
    const Bytes raw(100, 0x21);
    const Qor::AccessUnit audioUnit(IpmxTest::Slice(raw), Qor::Pcr::FromTimestamp(90000));
    output.PutAudioAccessUnit(audioUnit);
    EXPECT_TRUE(audio->Frames().empty()) << "nothing goes to a unicast receiver before its MAC is known";
    EXPECT_EQ(output.GetAudioStatus().m_Unsent, 2u);
    EXPECT_FALSE(output.GetAudioStatus().m_Ready);
    output.SetAudioDestinationMac(Zu::CMacAddress("02:00:00:00:00:20"));
    EXPECT_TRUE(output.GetAudioStatus().m_Ready);
    output.PutAudioAccessUnit(audioUnit);
    output.PutVideoAccessUnit(VideoUnit(10, 0));
    ASSERT_TRUE(video->WaitFrames(2));
    ASSERT_EQ(audio->Frames().size(), 2u);

    struct Expect
    {
        const char* m_Name;
        Frame_t m_Frame;
        const char* m_Mac;
        const char* m_Destination;
        uint16_t m_Port;
    };
    const Expect expected[] = {
        {"video report", video->Frames()[0], "01:00:5E:01:02:03", "239.129.2.3", VIDEO_PORT + 1},
        {"video RTP", video->Frames()[1], "01:00:5E:01:02:03", "239.129.2.3", VIDEO_PORT},
        {"audio report", audio->Frames()[0], "02:00:00:00:00:20", "10.0.0.20", AUDIO_PORT + 1},
        {"audio RTP", audio->Frames()[1], "02:00:00:00:00:20", "10.0.0.20", AUDIO_PORT},
    };
    for (const Expect& e : expected)
    {
        SCOPED_TRACE(e.m_Name);
        EXPECT_EQ(e.m_Frame.m_DestinationMac, Zu::CMacAddress(e.m_Mac));
        EXPECT_EQ(e.m_Frame.m_SourceMac, SOURCE_MAC);
        EXPECT_EQ(e.m_Frame.m_SourceIp, SOURCE_IP);
        EXPECT_EQ(e.m_Frame.m_DestinationIp, Zu::CIpAddress(e.m_Destination));
        EXPECT_EQ(e.m_Frame.m_DestinationPort, e.m_Port);
        EXPECT_EQ(e.m_Frame.m_SourcePort, e.m_Port);
        EXPECT_TRUE(e.m_Frame.m_ChecksumsValid);
    }
    // The AAC RTP clock is the sample rate: one second of PTS is 48000.
    EXPECT_EQ(RtpTimestamp(audio->Frames()[1]), 48000u);
    EXPECT_EQ(audio->Frames()[1].m_Payload[1] & 0x7F, 98);

    // A network output that is being reconfigured takes nothing.
    video->SetState(Qor::NetOutputIf::CONFIG_STATE_RECONFIGURING);
    const uint64_t unsent = output.GetVideoStatus().m_Unsent;
    output.PutVideoAccessUnit(VideoUnit(10, 3600));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return output.GetVideoStatus().m_Unsent == unsent + 2; }));
    EXPECT_EQ(video->Frames().size(), 2u);
    video->SetState(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED);
}

TEST(IpmxAuOutput, PcmGoesOutInPacketsOfThePacketTime)
{
    auto net = std::make_shared<CaptureOutput>();
    Qor::DravaneIpmxAuOutput output;
    Attach(output, net, net, Config("239.1.2.3", "239.1.2.4"));
    struct Case
    {
        Qor::AudioCodecInfo_t::AudioBitsPerSample_e m_Bits;
        uint32_t m_Layout;
        size_t m_FrameBytes;
    };
    const Case cases[] = {
        {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, 4},
        {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_20, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, 5},
        {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_7_1, 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_FrameBytes);
        net->ClearFrames();
        Qor::AudioCodecInfo_t pcm;
        pcm.codec = Qor::AudioCodecInfo_t::CODEC_PCM;
        pcm.sampleRate = 48000;
        pcm.channel = c.m_Layout;
        pcm.bitsPerSample = c.m_Bits;
        output.PutAudioInfo(pcm);
        // 50 sample frames: 125 µs at 48 kHz is 6 frames per packet, the last packet 2.
        Bytes samples(50 * c.m_FrameBytes);
        for (size_t i = 0; i < samples.size(); ++i)
        {
            samples[i] = static_cast<unsigned char>(i);
        }
        output.PutAudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(samples), Qor::Pcr::FromTimestamp(1800)));
        const std::vector<Frame_t> rtp = Rtp(net->Frames());
        ASSERT_EQ(rtp.size(), 9u);
        Bytes joined;
        for (size_t i = 0; i < rtp.size(); ++i)
        {
            EXPECT_EQ(RtpTimestamp(rtp[i]), 960u + 6 * i) << "1800 at 90 kHz is 960 at 48 kHz";
            EXPECT_EQ(rtp[i].m_Payload[1] & 0x7F, 99);
            joined.insert(joined.end(), rtp[i].m_Payload.begin() + 12, rtp[i].m_Payload.end());
        }
        EXPECT_EQ(rtp.back().m_Payload.size(), 12 + 2 * c.m_FrameBytes);
        EXPECT_EQ(joined, samples);
    }
}

TEST(IpmxPassOutput, PacketsLeaveUnchangedOnTheirEssence)
{
    auto video = std::make_shared<CaptureOutput>();
    auto audio = std::make_shared<CaptureOutput>();
    Qor::DravaneIpmxPassOutput output;
    Attach(output, video, audio, Config("239.1.2.3", "239.1.2.4"));
    const Bytes rtp = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3};
    const Bytes rtcp = {0x81, 201, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    output.PutVideoPacket(Qor::RtpPacket(IpmxTest::Slice(rtp)));
    output.PutAudioRtcpPacket(Qor::RtcpPacket(IpmxTest::Slice(rtcp)));
    output.PutAudioPacket(Qor::RtpPacket(IpmxTest::Slice(rtp)));
    output.PutVideoRtcpPacket(Qor::RtcpPacket(IpmxTest::Slice(rtcp)));
    ASSERT_EQ(video->Frames().size(), 2u);
    ASSERT_EQ(audio->Frames().size(), 2u);
    EXPECT_EQ(video->Frames()[0].m_Payload, rtp);
    EXPECT_EQ(video->Frames()[0].m_DestinationPort, VIDEO_PORT);
    EXPECT_EQ(video->Frames()[1].m_Payload, rtcp);
    EXPECT_EQ(video->Frames()[1].m_DestinationPort, VIDEO_PORT + 1);
    EXPECT_EQ(audio->Frames()[0].m_Payload, rtcp);
    EXPECT_EQ(audio->Frames()[0].m_DestinationPort, AUDIO_PORT + 1);
    EXPECT_EQ(audio->Frames()[1].m_Payload, rtp);
    EXPECT_EQ(audio->Frames()[1].m_DestinationIp, Zu::CIpAddress("239.1.2.4"));
}
