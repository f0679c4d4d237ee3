// The information blocks of IPMX sender reports: the bytes the access-unit output writes at the
// positions the input reads, the byte examples of the format, and reports too short for what
// they announce (read under AddressSanitizer from buffers of their exact size).

#include "DravaneIpmxAuInput.h"
#include "DravaneIpmxAuOutput.h"
#include "DravaneIpmxReport.h"

#include "IpmxTestSupport.h"
#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <memory>

using IpmxTest::Bytes;
using IpmxTest::CaptureOutput;
using IpmxTest::Frame_t;

namespace
{
// The video and audio groups use different RTP ports, and FirstRtcp checks that each report goes
// to the port one above, so 5005 for video and 5007 for audio.
const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5006;

// An output sending to two groups through one capturing network output.
struct Sender
{
    // Both media are routed into one CaptureOutput, so the report and the RTP packet of either one
    // appear in a single list in the order they were sent. Configure is called last, after both
    // network outputs and both sources are set.
    Sender()
        : m_Net(std::make_shared<CaptureOutput>())
    {
        Qor::IpmxCommonConfig_t config;
        config.m_Video.m_IpAddress = Zu::CIpAddress("239.1.1.1");
        config.m_Video.m_Port = VIDEO_PORT;
        config.m_Audio.m_IpAddress = Zu::CIpAddress("239.1.1.2");
        config.m_Audio.m_Port = AUDIO_PORT;
        m_Output.SetVideoNetOutputIf(m_Net);
        m_Output.SetAudioNetOutputIf(m_Net);
        m_Output.SetVideoSource(Zu::CMacAddress("02:00:00:00:00:01"), Zu::CIpAddress("10.0.0.1"));
        m_Output.SetAudioSource(Zu::CMacAddress("02:00:00:00:00:01"), Zu::CIpAddress("10.0.0.1"));
        m_Output.Configure(config);
    }

    // The report sent before one unit.
    Bytes VideoReport(const Qor::VideoCodecInfo_t& info)
    {
        // The info is put before the unit, so the report that goes out ahead of this unit carries
        // it. The slice is a short unit that begins with a four-byte start code.
        m_Output.PutVideoInfo(info);
        const unsigned char slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        m_Output.PutVideoAccessUnit(Qor::AvcAu(Zu::CSlice<unsigned char>::CopyOf(slice, sizeof(slice)),
                                               Qor::Pcr::FromTimestamp(9000)));
        // The two frames awaited are the report and the unit's RTP packet. If the wait times out,
        // the test fails, but FirstRtcp still runs and returns an empty report.
        EXPECT_TRUE(m_Net->WaitFrames(2));
        return FirstRtcp();
    }

    Bytes AudioReport(const Qor::AudioCodecInfo_t& info, size_t unitSize)
    {
        m_Output.PutAudioInfo(info);
        // The unit is `unitSize` bytes of 0x11. Its contents do not matter; its size is chosen per
        // case, as for the PCM case's one packet time.
        m_Output.PutAudioAccessUnit(Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(Bytes(unitSize, 0x11).data(),
                                                                                      unitSize),
                                                    Qor::Pcr::FromTimestamp(9000)));
        EXPECT_TRUE(m_Net->WaitFrames(2));
        return FirstRtcp();
    }

    Bytes FirstRtcp()
    {
        const std::vector<Frame_t> frames = m_Net->Frames();
        EXPECT_GE(frames.size(), 2u);
        // Returning early keeps the indexing below in range. A caller then gets an empty report
        // and fails on its size assertion instead of reading past the end.
        if (frames.size() < 2)
        {
            return Bytes();
        }
        // The report leads, on the port above the RTP port, then the unit's RTP.
        EXPECT_TRUE(frames[0].IsRtcp());
        EXPECT_FALSE(frames[1].IsRtcp());
        // An RTCP port one above its RTP port, for example 5005 for video sent to 5004.
        EXPECT_EQ(frames[0].m_DestinationPort, frames[1].m_DestinationPort + 1);
        return frames[0].m_Payload;
    }

    std::shared_ptr<CaptureOutput> m_Net;
    Qor::DravaneIpmxAuOutput m_Output;
};

// The codec is always H.264. `interlace` is stored as given, and the cases pass 1 for interlaced
// pictures.
Qor::VideoCodecInfo_t Video(uint32_t width, uint32_t height, uint64_t numerator, uint64_t denominator,
                            Qor::PictureInfo_t::PixelFormat_e format, int32_t interlace)
{
    Qor::VideoCodecInfo_t info;
    info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    info.picture.width = width;
    info.picture.height = height;
    info.picture.frameRateNumerator = numerator;
    info.picture.frameRateDenominator = denominator;
    info.picture.pixelFormat = format;
    info.interlace = interlace;
    return info;
}

// A report of `size` bytes held in a buffer of exactly that size, declaring `declared` bytes.
Qor::RtcpPacket Report(size_t size, uint32_t declared, uint8_t type = 200)
{
    // The buffer holds exactly `size` zeroed bytes. The header is written only when four bytes
    // exist, so 0- and 3-byte reports stay all zero. The length field counts 32-bit words minus
    // one, as RTCP does: 204 declared bytes give 204 / 4 - 1 = 50, which is bytes 0x00 0x32.
    Bytes bytes(size, 0);
    if (size >= 4)
    {
        // 0x80 is RTCP version 2 with no padding and a count of zero. The packet type defaults to
        // 200, a sender report; the receiver-report case passes 201.
        bytes[0] = 0x80;
        bytes[1] = type;
        bytes[2] = static_cast<unsigned char>((declared / 4 - 1) >> 8);
        bytes[3] = static_cast<unsigned char>(declared / 4 - 1);
    }
    return Qor::RtcpPacket(IpmxTest::Slice(bytes));
}

// Writes straight into the packet's own buffer with no bounds check, so `at` plus the number of
// values must stay within the size the report was made with.
void Put(Qor::RtcpPacket& packet, size_t at, std::initializer_list<unsigned char> values)
{
    unsigned char* p = packet.GetData().GetData() + at;
    for (unsigned char value : values)
    {
        *p++ = value;
    }
}

// Keeps both how many infos were announced and the last one, so a test can check that a report was
// accepted and also what it said.
struct Counter
{
    int m_Video = 0;
    int m_Audio = 0;
    Qor::VideoCodecInfo_t m_LastVideo;
    Qor::AudioCodecInfo_t m_LastAudio;
    void OnVideo(const Qor::VideoCodecInfo_t& info)
    {
        ++m_Video;
        m_LastVideo = info;
    }
    void OnAudio(const Qor::AudioCodecInfo_t& info)
    {
        ++m_Audio;
        m_LastAudio = info;
    }
};
} // namespace

// Each case gets a fresh Sender, so the first two captured frames belong to that case. The cases
// show byte 134 holding the chroma format (1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4) and byte 135 the
// bit depth. An unknown pixel format is written like 8-bit 4:2:0.
TEST(IpmxReport, VideoBlockBytesAtTheirPositions)
{
    typedef Qor::PictureInfo_t P;
    struct Case
    {
        const char* m_Name;
        Qor::VideoCodecInfo_t m_Info;
        Bytes m_At133To135;
        Bytes m_At184To191;
    };
    // The last three cases give rates the output does not send as they are (120/1, 23/1, and a
    // zero denominator). All three produce the same rate bytes. A zero width and height are
    // written as four zero bytes.
    const Case cases[] = {
        {"1080i 59.94 4:2:2 10 bits", Video(1920, 1080, 60000, 1001, P::PIXEL_FORMAT_YUV422P10, 1), {0x40, 2, 10},
         {0x07, 0x80, 0x04, 0x38, 0x03, 0xA9, 0x83, 0xE9}},
        {"720p 24 4:2:0 8 bits", Video(1280, 720, 24, 1, P::PIXEL_FORMAT_YUV420P, 0), {0x00, 1, 8},
         {0x05, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x60, 0x01}},
        {"120/1 goes out as 60/1; no size yet", Video(0, 0, 120, 1, P::PIXEL_FORMAT_UNKNOWN, 0), {0x00, 1, 8},
         {0, 0, 0, 0, 0x00, 0x00, 0xF0, 0x01}},
        {"23/1 goes out as 60/1", Video(640, 480, 23, 1, P::PIXEL_FORMAT_YUV444P, 0), {0x00, 3, 8},
         {0x02, 0x80, 0x01, 0xE0, 0x00, 0x00, 0xF0, 0x01}},
        {"x/0 goes out as 60/1", Video(640, 480, 30, 0, P::PIXEL_FORMAT_YUV420P10, 0), {0x00, 1, 10},
         {0x02, 0x80, 0x01, 0xE0, 0x00, 0x00, 0xF0, 0x01}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Sender sender;
        const Bytes report = sender.VideoReport(c.m_Info);
        ASSERT_EQ(report.size(), 204u) << "28 bytes of report, 84 reserved, a 92-byte block";
        // 200 marks an RTCP sender report.
        EXPECT_EQ(report[1], 200);
        EXPECT_EQ(Bytes(report.begin() + 133, report.begin() + 136), c.m_At133To135);
        EXPECT_EQ(Bytes(report.begin() + 184, report.begin() + 192), c.m_At184To191);
    }
}

// Byte 113 carries the type (4 for both AAC cases, 2 for PCM). Bytes 116 to 119 carry the sample
// rate big-endian: 0x0000BB80 is 48000 and 0x0000AC44 is 44100. Bytes 120 and 121 carry the bits
// per sample and the channel count.
TEST(IpmxReport, AudioBlockBytesAtTheirPositions)
{
    typedef Qor::AudioCodecInfo_t A;
    struct Case
    {
        const char* m_Name;
        Qor::AudioCodecInfo_t m_Info;
        size_t m_UnitSize;
        Bytes m_Expected; // 113, 116-119, 120, 121, 151
    };
    const Case cases[] = {
        {"AAC main", IpmxTest::AudioInfo(A::CODEC_AAC_MAIN, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16), 64,
         {4, 0x00, 0x00, 0xBB, 0x80, 16, 2, 0x02}},
        {"AAC LC", IpmxTest::AudioInfo(A::CODEC_AAC_LC, 44100, A::CHANNEL_LAYOUT_5_1, A::BITS_PER_SAMPLE_16), 64,
         {4, 0x00, 0x00, 0xAC, 0x44, 16, 6, 0x12}},
        // One packet time: 6 sample frames of 8 channels of 3 bytes.
        {"PCM 7.1 24 bits", IpmxTest::AudioInfo(A::CODEC_PCM, 48000, A::CHANNEL_LAYOUT_7_1, A::BITS_PER_SAMPLE_24), 144,
         {2, 0x00, 0x00, 0xBB, 0x80, 24, 8, 0x01}},
        {"sample rate 0: the block only", IpmxTest::AudioInfo(A::CODEC_AAC_LC, 0, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16),
         64, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Sender sender;
        const Bytes report = sender.AudioReport(c.m_Info, c.m_UnitSize);
        // With a sample rate of 0 the report keeps its full 152 bytes, and the checked fields are
        // all zero.
        ASSERT_EQ(report.size(), 152u) << "28 bytes of report, 84 reserved, a 40-byte block";
        const Bytes got = {report[113], report[116], report[117], report[118],
                           report[119], report[120], report[121], report[151]};
        EXPECT_EQ(got, c.m_Expected);
    }
}

// Each report is built by hand with only bytes 133 to 135 and 184 to 191 set, the rest zero. The
// cases map the scan flags 0x20, 0x40 and 0x60 to scan structures 1, 3 and 2. Chroma 1 and depth 8
// come straight from bytes 134 and 135.
TEST(IpmxReport, ByteExamplesAndScanFlagsDecode)
{
    struct Case
    {
        Bytes m_At184;
        uint8_t m_Flags;
        uint32_t m_Width, m_Height;
        uint64_t m_Numerator, m_Denominator;
        uint32_t m_Scan;
    };
    const Case cases[] = {
        {{0x07, 0x80, 0x04, 0x38, 0x03, 0xA9, 0x83, 0xE9}, 0x20, 1920, 1080, 60000, 1001, 1},
        {{0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0xC8, 0x01}, 0x40, 1920, 1080, 50, 1, 3},
        {{0x05, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x60, 0x01}, 0x60, 1280, 720, 24, 1, 2},
    };
    for (const Case& c : cases)
    {
        // A report that holds exactly what it declares and reaches past the block's end at 192.
        Qor::RtcpPacket report = Report(204, 204);
        Put(report, 133, {c.m_Flags, 1, 8});
        Put(report, 184, {c.m_At184[0], c.m_At184[1], c.m_At184[2], c.m_At184[3], c.m_At184[4], c.m_At184[5],
                          c.m_At184[6], c.m_At184[7]});
        Qor::VideoCodecInfo_t info;
        ASSERT_TRUE(Dravane::ReadVideoReport(report, info));
        EXPECT_EQ(info.picture.width, c.m_Width);
        EXPECT_EQ(info.picture.height, c.m_Height);
        EXPECT_EQ(info.picture.frameRateNumerator, c.m_Numerator);
        EXPECT_EQ(info.picture.frameRateDenominator, c.m_Denominator);
        EXPECT_EQ(info.picture.scanStructure, c.m_Scan);
        EXPECT_EQ(info.picture.chromaFormat, 1u);
        EXPECT_EQ(info.picture.bitDepth, 8u);
        EXPECT_EQ(info.codec, Qor::VideoCodecInfo_t::CODEC_NONE) << "the codec comes from RTP only";
    }
}

// Each report is handled twice, which checks both the repeated announcement and a message printed
// only once. An unknown type or profile still announces the sample rate, depth and layout with
// codec NONE. An unsupported depth of 18 keeps codec PCM with depth UNKNOWN. Channel counts 1, 2,
// 4, 6 and 8 map to mono, stereo, 4.0, 5.1 and 7.1.
TEST(IpmxReport, AudioReportsDecodeWithTheirMessages)
{
    typedef Qor::AudioCodecInfo_t A;
    struct Case
    {
        uint8_t m_Type, m_Byte151, m_Bits, m_Channels;
        A::Codec_e m_Codec;
        A::AudioBitsPerSample_e m_SampleSize;
        uint32_t m_Layout;
        const char* m_Message; // or null
    };
    const Case cases[] = {
        {4, 0x02, 16, 2, A::CODEC_AAC_MAIN, A::BITS_PER_SAMPLE_16, A::CHANNEL_LAYOUT_STEREO, nullptr},
        {4, 0x12, 24, 6, A::CODEC_AAC_LC, A::BITS_PER_SAMPLE_24, A::CHANNEL_LAYOUT_5_1, nullptr},
        {2, 0x01, 20, 8, A::CODEC_PCM, A::BITS_PER_SAMPLE_20, A::CHANNEL_LAYOUT_7_1, nullptr},
        {4, 0x22, 16, 1, A::CODEC_NONE, A::BITS_PER_SAMPLE_16, A::CHANNEL_LAYOUT_MONO,
         "Unsupported audio codec type 4 profile 2 codec 2"},
        {7, 0x00, 32, 4, A::CODEC_NONE, A::BITS_PER_SAMPLE_32, A::CHANNEL_LAYOUT_4_0,
         "Unsupported audio codec type 7 profile 0 codec 0"},
        {2, 0x01, 18, 2, A::CODEC_PCM, A::BITS_PER_SAMPLE_UNKNOWN, A::CHANNEL_LAYOUT_STEREO,
         "Unsupported bitsPerSample 18 for audio stream"},
    };
    for (const Case& c : cases)
    {
        // Type 4 with byte 0x12 traces as 4018.
        SCOPED_TRACE(static_cast<int>(c.m_Type) * 1000 + c.m_Byte151);
        // A fresh capture and input per case, so message counts and announcement counts are not
        // carried over from earlier cases.
        TestSupport::StdoutCapture capture;
        Qor::DravaneIpmxAuInput input;
        Counter counter;
        input.SubscribeAudioInfo(Zu::MakeFunctor<&Counter::OnAudio>(&counter));
        Qor::RtcpPacket report = Report(152, 152);
        Put(report, 113, {c.m_Type});
        Put(report, 116, {0x00, 0x00, 0xBB, 0x80, c.m_Bits, c.m_Channels});
        // The warnings print "type 4 profile 2 codec 2" for 0x22 and "profile 0 codec 0" for 0x00,
        // which shows the high nibble of this byte being read as the profile and the low nibble as
        // the codec.
        Put(report, 151, {c.m_Byte151});
        input.HandleAudioRtcp(report);
        input.HandleAudioRtcp(report);
        EXPECT_EQ(counter.m_Audio, 2) << "every accepted report is announced, even unchanged";
        EXPECT_EQ(counter.m_LastAudio.codec, c.m_Codec);
        EXPECT_EQ(counter.m_LastAudio.sampleRate, 48000u);
        EXPECT_EQ(counter.m_LastAudio.bitsPerSample, c.m_SampleSize);
        EXPECT_EQ(counter.m_LastAudio.channel, c.m_Layout);
        if (c.m_Message != nullptr)
        {
            EXPECT_EQ(capture.Count(c.m_Message), 1u) << "printed once for a run of such reports";
        }
        else
        {
            EXPECT_EQ(capture.Count("Unsupported"), 0u);
        }
        // Unsubscribed before the counter leaves scope at the end of the iteration.
        input.UnsubscribeAudioInfo(Zu::MakeFunctor<&Counter::OnAudio>(&counter));
    }
}

TEST(IpmxReport, WrittenBlocksReadBack)
{
    // Write and read are called directly on the packet types, with no sender or input in between.
    // A 4:2:0 10-bit format comes back as chroma 1 and depth 10, and interlace 1 comes back as
    // SCAN_INTERLACED.
    Qor::IpmxVideoSrPacket video;
    const Qor::VideoCodecInfo_t sent = Video(3840, 2160, 30000, 1001, Qor::PictureInfo_t::PIXEL_FORMAT_YUV420P10, 1);
    Dravane::WriteVideoReport(sent, video);
    Qor::VideoCodecInfo_t read;
    ASSERT_TRUE(Dravane::ReadVideoReport(video, read));
    EXPECT_EQ(read.picture.width, 3840u);
    EXPECT_EQ(read.picture.height, 2160u);
    EXPECT_EQ(read.picture.frameRateNumerator, 30000u);
    EXPECT_EQ(read.picture.frameRateDenominator, 1001u);
    EXPECT_EQ(read.picture.chromaFormat, 1u);
    EXPECT_EQ(read.picture.bitDepth, 10u);
    EXPECT_EQ(read.picture.scanStructure, Qor::PictureInfo_t::SCAN_INTERLACED);

    Qor::IpmxAudioSrPacket audio;
    const Qor::AudioCodecInfo_t pcm = IpmxTest::AudioInfo(Qor::AudioCodecInfo_t::CODEC_PCM, 48000,
                                            Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_5_1,
                                            Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24);
    Dravane::WriteAudioReport(pcm, audio);
    Qor::AudioCodecInfo_t back;
    // `issues` is filled by the read but not inspected here; the round trip compares the whole
    // AudioCodecInfo_t.
    Dravane::AudioReportIssues_t issues;
    ASSERT_TRUE(Dravane::ReadAudioReport(audio, back, issues));
    EXPECT_EQ(back, pcm);
}

// Reports that announce more than they hold, or hold too little for their block, change nothing
// and are never read beyond their bytes (each lies in a heap buffer of exactly its size).
TEST(IpmxReport, ShortReportsAreLeftUnread)
{
    // The video block ends at byte 192 (184 plus 8), so 192 bytes suffice and 188 do not. The
    // audio block ends with byte 151, so it needs 152. A report holding 200 bytes but declaring
    // 120 is still refused. A receiver report (201) is refused even when whole.
    struct Case
    {
        const char* m_Name;
        size_t m_Held;
        uint32_t m_Declared;
        uint8_t m_Type;
        bool m_Read;
    };
    const Case video[] = {
        {"declares more than it holds", 100, 204, 200, false},
        {"whole but shorter than the block", 120, 120, 200, false},
        {"one byte short of the block", 188, 188, 200, false},
        {"just reaches the block's end", 192, 192, 200, true},
        {"shorter than a header", 3, 0, 200, false},
        {"a receiver report", 204, 204, 201, false},
    };
    const Case audio[] = {
        {"declares more than it holds", 60, 152, 200, false},
        {"whole but shorter than the block", 148, 148, 200, false},
        {"just reaches the block's end", 152, 152, 200, true},
        {"holds more than it declares", 200, 120, 200, false},
        {"empty", 0, 0, 200, false},
    };
    // One input and one counter serve all cases, so each case checks the change in the count
    // rather than the total.
    Qor::DravaneIpmxAuInput input;
    Counter counter;
    input.SubscribeVideoInfo(Zu::MakeFunctor<&Counter::OnVideo>(&counter));
    input.SubscribeAudioInfo(Zu::MakeFunctor<&Counter::OnAudio>(&counter));
    for (const Case& c : video)
    {
        SCOPED_TRACE(c.m_Name);
        Qor::RtcpPacket report = Report(c.m_Held, c.m_Declared, c.m_Type);
        const int before = counter.m_Video;
        input.HandleVideoRtcp(report);
        EXPECT_EQ(counter.m_Video - before, c.m_Read ? 1 : 0);
    }
    for (const Case& c : audio)
    {
        SCOPED_TRACE(c.m_Name);
        Qor::RtcpPacket report = Report(c.m_Held, c.m_Declared, c.m_Type);
        const int before = counter.m_Audio;
        input.HandleAudioRtcp(report);
        EXPECT_EQ(counter.m_Audio - before, c.m_Read ? 1 : 0);
    }
    input.UnsubscribeVideoInfo(Zu::MakeFunctor<&Counter::OnVideo>(&counter));
    input.UnsubscribeAudioInfo(Zu::MakeFunctor<&Counter::OnAudio>(&counter));
}
