// The access-unit output and the pass-through output against a network output that keeps its
// frames: payload types from codec information, which video units are taken, the bound of the
// video queue, the pause between video packets, the idle send thread, the frames' addresses,
// audio paced and reported on its units' times (on a clock the test drives), PCM packets of one
// packet time across units, PCM that keeps the route's format after AAC, each essence's RTP
// packets in their order whatever send times they are given, and packets passed through
// unchanged.

#include "DravaneIpmxAuOutput.h"
#include "DravaneIpmxPassOutput.h"
#include "DravaneIpmxReport.h"

#include "QorPreciseScheduler.h"

#include "IpmxTestSupport.h"
#include "ManualMediaClock.h"
#include "TestSupport/StdoutCapture.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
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

uint32_t Read32(const Bytes& p, size_t at)
{
    return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
           (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
}

uint32_t RtpTimestamp(const Frame_t& frame)
{
    return Read32(frame.m_Payload, 4);
}

std::vector<Frame_t> Rtcp(const std::vector<Frame_t>& frames)
{
    std::vector<Frame_t> out;
    for (const Frame_t& frame : frames)
    {
        if (frame.IsRtcp())
        {
            out.push_back(frame);
        }
    }
    return out;
}

// An access-unit output on a clock the test drives, both essences into one capture, its audio
// described by `audio`.
struct ClockedAudioOutput
{
    explicit ClockedAudioOutput(const Qor::AudioCodecInfo_t& audio)
    {
        m_Output.SetClock(m_Clock);
        Attach(m_Output, m_Net, m_Net, Config("239.1.2.3", "239.1.2.4"));
        m_Output.PutAudioInfo(audio);
    }

    std::shared_ptr<CaptureOutput> m_Net = std::make_shared<CaptureOutput>();
    QorTest::ManualMediaClock m_Clock;
    Qor::DravaneIpmxAuOutput m_Output;
};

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
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return output.GetAudioStatus().m_Unsent == 2; }));
    EXPECT_TRUE(audio->Frames().empty()) << "nothing goes to a unicast receiver before its MAC is known";
    EXPECT_FALSE(output.GetAudioStatus().m_Ready);
    output.SetAudioDestinationMac(Zu::CMacAddress("02:00:00:00:00:20"));
    EXPECT_TRUE(output.GetAudioStatus().m_Ready);
    output.PutAudioAccessUnit(audioUnit);
    output.PutVideoAccessUnit(VideoUnit(10, 0));
    ASSERT_TRUE(video->WaitFrames(2));
    ASSERT_TRUE(audio->WaitFrames(2));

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

// PCM leaves in packets of one packet time (125 µs, 6 sample frames at 48 kHz), across units:
// the frames left at a unit's end lead the next unit's first packet when it continues the sound
// (1024-frame units: 170 packets and 4 frames over, then 171 and 2, then 171), and go first,
// filled up with silence to a whole packet, before a unit that does not.
TEST(IpmxAuOutput, PcmPacketsHoldOnePacketTimeAcrossUnits)
{
    typedef Qor::AudioCodecInfo_t A;
    struct Case
    {
        A::AudioBitsPerSample_e m_Bits;
        uint32_t m_Layout;
        size_t m_FrameBytes;
    };
    const Case cases[] = {
        {A::BITS_PER_SAMPLE_16, A::CHANNEL_LAYOUT_STEREO, 4},
        {A::BITS_PER_SAMPLE_20, A::CHANNEL_LAYOUT_STEREO, 5},
        {A::BITS_PER_SAMPLE_24, A::CHANNEL_LAYOUT_7_1, 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_FrameBytes);
        ClockedAudioOutput rig(IpmxTest::AudioInfo(A::CODEC_PCM, 48000, c.m_Layout, c.m_Bits));
        const std::shared_ptr<CaptureOutput>& net = rig.m_Net;
        Qor::DravaneIpmxAuOutput& output = rig.m_Output;
        // Three units of 1024 frames (1920 ticks) in a row, then 50 frames, then 50 more a second
        // later. 90 kHz 1800 is 960 at 48 kHz.
        const uint64_t starts[] = {1800, 1800 + 1920, 1800 + 3840, 1800 + 5760, 1800 + 5760 + 90000};
        const size_t sizes[] = {1024, 1024, 1024, 50, 50};
        Bytes sound;
        size_t expectedPackets = 0;
        for (size_t u = 0; u < 5; ++u)
        {
            Bytes samples(sizes[u] * c.m_FrameBytes);
            for (size_t i = 0; i < samples.size(); ++i)
            {
                samples[i] = static_cast<unsigned char>(i * 7 + u);
            }
            sound.insert(sound.end(), samples.begin(), samples.end());
            output.PutAudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(samples), Qor::Pcr::FromTimestamp(starts[u])));
        }
        // 3072 frames are 512 whole packets; 50 more make 8 and leave 2, which go before the last
        // unit filled up with silence to a whole packet; that unit makes 8 and leaves 2 that wait.
        expectedPackets = 512 + 8 + 1 + 8;
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return Rtp(net->Frames()).size() >= expectedPackets; }));
        const std::vector<Frame_t> rtp = Rtp(net->Frames());
        ASSERT_EQ(rtp.size(), expectedPackets);
        Bytes joined;
        for (size_t i = 0; i < rtp.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(rtp[i].m_Payload[1] & 0x7F, 99);
            const size_t frames = (rtp[i].m_Payload.size() - 12) / c.m_FrameBytes;
            if (i < 520)
            {
                EXPECT_EQ(frames, 6u);
                EXPECT_EQ(RtpTimestamp(rtp[i]), 960u + 6 * i);
            }
            else if (i == 520)
            {
                EXPECT_EQ(frames, 6u) << "the frames left before a gap go first, filled up";
                EXPECT_EQ(RtpTimestamp(rtp[i]), 960u + 3120);
            }
            else
            {
                EXPECT_EQ(frames, 6u);
                EXPECT_EQ(RtpTimestamp(rtp[i]), 960u + 48000 + 3072 + 6 * (i - 521));
            }
            joined.insert(joined.end(), rtp[i].m_Payload.begin() + 12, rtp[i].m_Payload.end());
        }
        Bytes sent(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(3122 * c.m_FrameBytes));
        sent.resize(sent.size() + 4 * c.m_FrameBytes, 0);
        sent.insert(sent.end(), sound.begin() + static_cast<std::ptrdiff_t>(3122 * c.m_FrameBytes),
                    sound.end() - static_cast<std::ptrdiff_t>(2 * c.m_FrameBytes));
        EXPECT_EQ(joined, sent);
    }
}

// After AAC, a live output switched to PCM (or to SMPTE 302M, sent as PCM) keeps the format the
// route's audio information gives, although its sound begins like an ADTS header (FF F1: AAC,
// 44.1 kHz): the units never reach an AAC extractor, and every packet and report describes 24-bit
// stereo at 48 kHz.
TEST(IpmxAuOutput, PcmAfterAacKeepsTheRoutesFormat)
{
    typedef Qor::AudioCodecInfo_t A;
    const Bytes adtsLike = {0xFF, 0xF1, 0x50, 0x80, 0x10, 0x1F};
    // An SMPTE 302M unit (4-byte header: size, one pair, 24 bits) of 1024 pair frames whose
    // first sample comes out as FF F1 50: its frame bytes are bit-reversed, low byte first.
    Bytes smpte302 = {0x1C, 0x00, 0x00, 0x20};
    for (size_t k = 0; k < 1024; ++k)
    {
        const Bytes frame = {0x0A, 0x8F, 0xFF, 0x00, 0x00, 0x00, 0x00};
        smpte302.insert(smpte302.end(), frame.begin(), frame.end());
    }
    Bytes pcm(1024 * 6, 0);
    std::copy(adtsLike.begin(), adtsLike.end(), pcm.begin());
    A smpte302Info = IpmxTest::AudioInfo(A::CODEC_SMPTE302M, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_24);
    struct Case
    {
        const char* m_Name;
        A m_Info;
        Bytes m_Unit;
    };
    const Case cases[] = {
        {"PCM", IpmxTest::AudioInfo(A::CODEC_PCM, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_24), pcm},
        {"SMPTE 302M", smpte302Info, smpte302},
    };
    const A expected = IpmxTest::AudioInfo(A::CODEC_PCM, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_24);
    const IpmxTest::Units_t units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
    ASSERT_GE(units.m_Audio.size(), 4u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ClockedAudioOutput rig(IpmxTest::AudioInfo(A::CODEC_AAC_LC, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16));
        const std::shared_ptr<CaptureOutput>& net = rig.m_Net;
        Qor::DravaneIpmxAuOutput& output = rig.m_Output;
        for (size_t i = 0; i < 4; ++i)
        {
            output.PutAudioAccessUnit(*units.m_Audio[i]);
        }
        ASSERT_TRUE(net->WaitFrames(8));
        net->ClearFrames();
        output.PutAudioInfo(c.m_Info);
        ASSERT_EQ(output.GetAudioPayloadType(), Qor::IPMX_PAYLOAD_TYPE_PCM);
        for (uint64_t u = 0; u < 3; ++u)
        {
            output.PutAudioAccessUnit(
                Qor::AccessUnit(IpmxTest::Slice(c.m_Unit), Qor::Pcr::FromTimestamp(900000 + u * 1920)));
        }
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return Rtp(net->Frames()).size() >= 512; }));
        const std::vector<Frame_t> frames = net->Frames();
        const std::vector<Frame_t> rtp = Rtp(frames);
        ASSERT_EQ(rtp.size(), 512u);
        EXPECT_EQ(Bytes(rtp[0].m_Payload.begin() + 12, rtp[0].m_Payload.begin() + 15), Bytes({0xFF, 0xF1, 0x50}));
        for (const Frame_t& packet : rtp)
        {
            EXPECT_EQ(packet.m_Payload.size(), 12u + 36u) << "6 frames of 24-bit stereo";
        }
        for (const Frame_t& report : Rtcp(frames))
        {
            Qor::AudioCodecInfo_t read;
            Dravane::AudioReportIssues_t issues;
            ASSERT_TRUE(Dravane::ReadAudioReport(Qor::RtcpPacket(IpmxTest::Slice(report.m_Payload)), read, issues));
            EXPECT_EQ(read.codec, A::CODEC_PCM);
            EXPECT_EQ(read.sampleRate, 48000u);
            EXPECT_EQ(read.GetBitsPerSample(), 24u);
            EXPECT_EQ(read.GetChannelCount(), 2u);
        }
        EXPECT_EQ(output.GetAudioInfo(), expected);
    }
}

// A SMPTE 302M stream goes out as PCM at 48 kHz: L16 for 16-bit samples, L24 for 20 and 24.
TEST(IpmxAuOutput, Smpte302IsSentAsL16OrL24)
{
    for (const uint32_t bits : {16u, 20u, 24u})
    {
        Qor::AudioCodecInfo_t smpte302;
        smpte302.codec = Qor::AudioCodecInfo_t::CODEC_SMPTE302M;
        smpte302.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
        smpte302.bitsPerSample = Qor::AudioCodecInfo_t::BitsPerSampleFromBits(bits);
        const Qor::AudioCodecInfo_t pcm = Qor::DravaneIpmxAuOutput::GetPcmInfo(smpte302);
        EXPECT_EQ(pcm.codec, Qor::AudioCodecInfo_t::CODEC_PCM);
        EXPECT_EQ(pcm.sampleRate, 48000u);
        EXPECT_EQ(pcm.GetBitsPerSample(), bits == 16 ? 16u : 24u);
        EXPECT_EQ(pcm.GetChannelCount(), 2u);
    }
}

// AAC frames that arrive together (eight of them, as in one PES packet) leave one after the
// other at the pace of their times, each on its own send time. (What their reports say is the
// table of every IPMX kind, gateway_ipmx_kinds.)
TEST(IpmxAuOutput, AudioIsPacedOnItsUnitsTimes)
{
    typedef Qor::AudioCodecInfo_t A;
    auto video = std::make_shared<CaptureOutput>();
    auto audio = std::make_shared<CaptureOutput>();
    QorTest::ManualMediaClock clock;
    Qor::DravaneIpmxAuOutput output;
    output.SetClock(clock);
    Attach(output, video, audio, Config("239.1.2.3", "239.1.2.4"));
    output.PutAudioInfo(IpmxTest::AudioInfo(A::CODEC_AAC_LC, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16));
    const uint64_t first = 7200000; // 80 s
    const Bytes raw(120, 0x21);
    for (uint64_t k = 0; k < 8; ++k)
    {
        output.PutAudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(raw), Qor::Pcr::FromTimestamp(first + k * 1920)));
    }
    ASSERT_TRUE(audio->WaitFrames(16));
    const std::vector<Frame_t> packets = Rtp(audio->Frames());
    ASSERT_EQ(packets.size(), 8u);
    for (size_t k = 0; k < 8; ++k)
    {
        SCOPED_TRACE(k);
        // 1920 ticks are 21333.3 µs.
        EXPECT_EQ(packets[k].m_SendTime, QorTest::ManualMediaClock::START + k * 1920 * 100 / 9);
        EXPECT_EQ(RtpTimestamp(packets[k]), static_cast<uint32_t>(first * 48000 / 90000 + k * 1024));
    }
}

// PCM units that come well ahead of their time for a whole second make the pace move earlier
// (AudioPacer): the unit after that step is due before the last packets of the unit before it,
// which the network output still holds to their times. Each packet still carries a send time no
// earlier than the packet before it, so the network output, sending by time, keeps the stream's
// order: sequence numbers one apart, RTP times 6 frames apart.
TEST(IpmxAuOutput, PcmKeepsItsOrderWhenThePaceMovesEarlier)
{
    typedef Qor::AudioCodecInfo_t A;
    ClockedAudioOutput rig(IpmxTest::AudioInfo(A::CODEC_PCM, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16));
    const std::shared_ptr<CaptureOutput>& net = rig.m_Net;
    Qor::DravaneIpmxAuOutput& output = rig.m_Output;
    // 1.1 s of 10 ms units (480 frames, 900 ticks), put at once: every unit after the first is at
    // least 10 ms early, so after a second the pace moves 8 ms earlier.
    const size_t UNITS = 110;
    const Bytes samples(480 * 4, 0x11);
    for (uint64_t u = 0; u < UNITS; ++u)
    {
        output.PutAudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(samples), Qor::Pcr::FromTimestamp(900000 + u * 900)));
    }
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Rtp(net->Frames()).size() >= UNITS * 80; }));
    const std::vector<Frame_t> rtp = Rtp(net->Frames());
    ASSERT_EQ(rtp.size(), UNITS * 80);
    size_t backwards = 0;
    for (size_t i = 1; i < rtp.size(); ++i)
    {
        SCOPED_TRACE(i);
        backwards += rtp[i].m_SendTime < rtp[i - 1].m_SendTime ? 1 : 0;
        ASSERT_EQ(static_cast<uint16_t>(Read32(rtp[i].m_Payload, 0) - Read32(rtp[i - 1].m_Payload, 0)), 1u);
        ASSERT_EQ(RtpTimestamp(rtp[i]) - RtpTimestamp(rtp[i - 1]), 6u);
    }
    EXPECT_EQ(backwards, 0u) << "packets due before the packet ahead of them";
    // The pace did move: the packets of the units after the step go at their own, earlier times.
    EXPECT_LT(rtp.back().m_SendTime, QorTest::ManualMediaClock::START + (UNITS * 80 - 1) * 125);
}

// A PCM stream whose time steps (an encoder restarted 600 s behind, a failover 600 s ahead, the
// 33-bit wrap, and a step back of under a second that the output's time line follows) with
// samples left over at every unit's end (1000 frames a unit: 166 packets and 4 frames): each
// packet is timed from the unit its samples came from, so no packet is due far from the pace
// and none holds the packets after it. The big steps never reach the RTP: it counts on, 6 frames
// a packet, in sequence order.
TEST(IpmxAuOutput, PcmLeftOverBeforeAStepHoldsNothing)
{
    typedef Qor::AudioCodecInfo_t A;
    struct Case
    {
        const char* m_Name;
        uint64_t m_Before; // the first stretch's first unit's PTS
        int64_t m_Step;    // the second stretch's start against where the first ends, ticks
        bool m_Followed;   // the step is within what the time line follows
    };
    const uint64_t wrap = Qor::PTS_MODULO;
    const Case cases[] = {
        {"restarted 600 s behind", 600 * 90000ULL, -600 * 90000LL, false},
        {"a source 600 s ahead", 600 * 90000ULL, 600 * 90000LL, false},
        {"across the wrap", wrap - 20 * 1875, 0, false},
        {"0.8 s back", 600 * 90000ULL, -72000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ClockedAudioOutput rig(IpmxTest::AudioInfo(A::CODEC_PCM, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16));
        const Bytes samples(1000 * 4, 0x11);
        const int UNITS = 40;
        for (int u = 0; u < UNITS; ++u)
        {
            const int64_t step = u < UNITS / 2 ? 0 : c.m_Step;
            const uint64_t pts = (c.m_Before + static_cast<uint64_t>(u) * 1875 + static_cast<uint64_t>(step)) % wrap;
            rig.m_Output.PutAudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(samples), Qor::Pcr::FromTimestamp(pts)));
        }
        // 40000 frames: 6666 packets of 6 and 4 frames that wait (where the step is followed, the
        // frames left before it are dropped instead: the next unit begins before them).
        const size_t expected = 6666;
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return Rtp(rig.m_Net->Frames()).size() >= expected; }));
        const std::vector<Frame_t> rtp = Rtp(rig.m_Net->Frames());
        EXPECT_EQ(rtp.size(), expected);
        for (size_t i = 1; i < rtp.size(); ++i)
        {
            SCOPED_TRACE(i);
            ASSERT_GE(rtp[i].m_SendTime, rtp[i - 1].m_SendTime);
            ASSERT_LE(rtp[i].m_SendTime - rtp[i - 1].m_SendTime, 100000u) << "a packet held the ones after it";
            ASSERT_EQ(static_cast<uint16_t>(Read32(rtp[i].m_Payload, 0) - Read32(rtp[i - 1].m_Payload, 0)), 1u);
            if (!c.m_Followed)
            {
                ASSERT_EQ(RtpTimestamp(rtp[i]) - RtpTimestamp(rtp[i - 1]), 6u);
            }
        }
        // 0.83 s of sound leaves within about that time.
        EXPECT_LE(rtp.back().m_SendTime, QorTest::ManualMediaClock::START + 1000000);
    }
}

// The shared sending of every IPMX output: an RTP packet whose send time lies before the last RTP
// packet's of its essence goes at that packet's time; each essence on its own, and its RTCP
// reports at their own times. Never for a time far from now: a packet stamped further ahead than
// any pace reaches (a wrong time, which the network output sends at once) orders nothing, and
// one that far before the last starts the order again. "Now" is the output's clock's, whatever
// the machine's reads: the table runs at three readings of the output's clock, 1000 s, an hour
// later and 200 days later (an output that bounded the order by the machine's clock ordered
// nothing on a machine up for less than the first, and ordered the wrong times on one up longer
// than the second).
TEST(IpmxOutput, RtpPacketsOfAnEssenceNeverGoBeforeTheOneBefore)
{
    class TimedOutput : public Qor::IpmxOutput
    {
    public:
        using Qor::IpmxOutput::SendAudioPacket;
        using Qor::IpmxOutput::SendAudioRtcpPacket;
        using Qor::IpmxOutput::SendVideoPacket;
        using Qor::IpmxOutput::SendVideoRtcpPacket;
    };
    struct Step
    {
        bool m_Video;
        uint64_t m_Given;
        uint64_t m_Sent;
    };
    const uint64_t advances[] = {0, 3600000000ULL, 200ULL * 86400000000ULL};
    for (const uint64_t advance : advances)
    {
        SCOPED_TRACE(advance);
        QorTest::ManualMediaClock clock;
        clock.Advance(advance);
        const uint64_t t = clock.Now() + 1000000; // a second ahead: later than any report
        const uint64_t far = t + 3600000000ULL;   // an hour on
        const Step steps[] = {
            {true, t + 1000, t + 1000},
            {true, t + 900, t + 1000}, // before the one before: right after it
            {false, t + 500, t + 500}, // the audio has its own order
            {true, t + 1000, t + 1000},
            {true, t + 1200, t + 1200},
            {false, t + 100, t + 500},
            {false, t + 2000, t + 2000},
            {true, t + 1100, t + 1200},
            {false, far, far},         // a wrong time: as given (the network output sends it at once)
            {false, t + 2100, t + 2100}, // held by nothing
            {false, t - Qor::PreciseScheduler::MAX_LEAD, t - Qor::PreciseScheduler::MAX_LEAD}, // a step back
            {false, t - Qor::PreciseScheduler::MAX_LEAD + 10, t - Qor::PreciseScheduler::MAX_LEAD + 10},
        };
        auto video = std::make_shared<CaptureOutput>();
        auto audio = std::make_shared<CaptureOutput>();
        TimedOutput output;
        output.SetClock(clock);
        Attach(output, video, audio, Config("239.1.2.3", "239.1.2.4"));
        const Bytes rtp = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3};
        const Bytes rtcp = {0x81, 201, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
        std::vector<uint64_t> wantVideo;
        std::vector<uint64_t> wantAudio;
        for (const Step& step : steps)
        {
            if (step.m_Video)
            {
                output.SendVideoPacket(Qor::RtpPacket(IpmxTest::Slice(rtp)), step.m_Given);
                output.SendVideoRtcpPacket(Qor::RtcpPacket(IpmxTest::Slice(rtcp)));
                wantVideo.push_back(step.m_Sent);
            }
            else
            {
                output.SendAudioPacket(Qor::RtpPacket(IpmxTest::Slice(rtp)), step.m_Given);
                output.SendAudioRtcpPacket(Qor::RtcpPacket(IpmxTest::Slice(rtcp)));
                wantAudio.push_back(step.m_Sent);
            }
        }
        for (const auto& leg : {std::make_pair(video, wantVideo), std::make_pair(audio, wantAudio)})
        {
            std::vector<uint64_t> sent;
            for (const Frame_t& frame : Rtp(leg.first->Frames()))
            {
                sent.push_back(frame.m_SendTime);
            }
            EXPECT_EQ(sent, leg.second);
            for (const Frame_t& report : Rtcp(leg.first->Frames()))
            {
                EXPECT_EQ(report.m_SendTime, clock.Now()) << "a report goes at once, by the output's clock";
            }
        }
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
