// Access units to NDI frames: parameter sets as extra data in VPS, SPS, PPS order and with the
// unit that brings them, the picture from the stream's own SPS, key-frame flags and times; AAC
// with the AudioSpecificConfig of the stream.

#include "NdiConverter.h"

#include "NdiSdk.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace Qor;

typedef std::vector<unsigned char> Bytes;

// Reads two hex digits at a time into one byte. The i + 1 bound drops a lone trailing digit, so
// "ab1" gives {0xAB}.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The NAL units behind four-byte start codes.
Bytes Stream(const std::vector<Bytes>& nals)
{
    // Two units of 4 and 2 bytes come out as 4 + 4 + 4 + 2 = 14 bytes. An empty list gives no
    // bytes.
    Bytes out;
    for (const Bytes& nal : nals)
    {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

AccessUnit Unit(const Bytes& bytes, uint64_t pts90k, uint64_t dts90k)
{
    // Times are given in 90 kHz ticks. The tests below expect 3600 ticks (40 ms) to arrive as
    // 400000 units of 100 ns.
    return AccessUnit(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()), Pcr::FromTimestamp(pts90k),
                      Pcr::FromTimestamp(dts90k));
}

// Keeps what the converters hand over, and frees it.
struct Collector
{
    // These are byte copies taken before the frame is destroyed, so the tests can compare them
    // afterwards. Index i matches the i-th frame of its kind.
    std::vector<Bytes> payloads;
    std::vector<Bytes> extras;
    std::vector<VideoFrame_t> videos; // copies of the scalar fields
    std::vector<AudioFrame_t> audios;

    // Dispatches on the frame's type tag and casts the opaque pointer to the matching record. It
    // copies what it keeps and then destroys the record, so each video or audio frame handed over
    // is freed here. Frames of other types are ignored.
    void Take(const NdiFrame_t& frame)
    {
        if (frame.type == NDI_FRAME_VIDEO)
        {
            VideoFrame_t* video = static_cast<VideoFrame_t*>(frame.frame);
            payloads.emplace_back(video->planes[0], video->planes[0] + video->compressedSize);
            extras.emplace_back(video->extraData, video->extraData + video->extraDataSize);
            // The struct copy still holds the plane and extra-data pointers, which dangle after
            // the next line. Only its scalar fields are read later.
            videos.push_back(*video);
            DestroyVideoFrame(video);
        }
        else if (frame.type == NDI_FRAME_AUDIO)
        {
            AudioFrame_t* audio = static_cast<AudioFrame_t*>(frame.frame);
            // For compressed audio the payload sits in channels[0] and is compressedSize bytes
            // long.
            payloads.emplace_back(audio->channels[0], audio->channels[0] + audio->compressedSize);
            extras.emplace_back(audio->extraData, audio->extraData + audio->extraDataSize);
            audios.push_back(*audio);
            DestroyAudioFrame(audio);
        }
    }
};

// x264, baseline, 160x120 at 25 frames per second.
const Bytes AVC_SPS = FromHex("6742c00bda0a11f97011000003000100000300320f142aa0");
const Bytes AVC_PPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes AVC_IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes AVC_SLICE = {0x41, 0x9A, 0x21, 0x6C};
const Bytes AVC_SEI = {0x06, 0x05, 0x01, 0x80};
// x265, 1280x720 at 50.
const Bytes HEVC_VPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const Bytes HEVC_SPS =
    FromHex("4201010408000003009e080000030000789000501005a2cb2b2a5261780b7020200040000003004000000c82");
const Bytes HEVC_PPS = {0x44, 0x01, 0xC1, 0x72, 0xB4};
const Bytes HEVC_IDR = {0x26, 0x01, 0xAF, 0x10};
const Bytes HEVC_TRAIL = {0x02, 0x01, 0xD0, 0x20};

// 90000 ticks (one second) give 10000000 and 9 ticks give 1000. The 33-bit case expects the same
// result as multiplying in 64 bits before dividing, a product of about 8.6·10^16.
TEST(NdiConverters, TimesIn100ns)
{
    EXPECT_EQ(10000000u, VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits(90000));
    EXPECT_EQ(1000u, VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits(9));
    EXPECT_EQ(0u, VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits(0));
    // The 33-bit clock's last tick still fits.
    EXPECT_EQ(((1ull << 33) - 1) * 10000000ull / 90000, VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits((1ull << 33) - 1));
}

TEST(NdiConverters, ParameterSetsTravelInOrderWithTheUnitThatBringsThem)
{
    struct Case
    {
        const char* name;
        VideoCodecInfo_t::Codec_e codec;
        std::vector<std::vector<Bytes>> units;
        std::vector<Bytes> expectedExtra; // per unit
        // 1 on the unit that carries the key frame, 0 on the others.
        std::vector<uint32_t> expectedFlags;
    };
    // Each unit's expected extra data is every parameter set seen so far, each behind a start code
    // and in VPS, SPS, PPS order. A later unit with no sets repeats the last ones. A unit with
    // only a new PPS replaces the PPS and keeps the SPS. SEI never appears in the extra data.
    const Case cases[] = {
        {"H.264: sets with the key frame, then carried on",
         VideoCodecInfo_t::CODEC_H264,
         {{AVC_SPS, AVC_PPS, AVC_SEI, AVC_IDR}, {AVC_SLICE}, {AVC_SLICE}},
         {Stream({AVC_SPS, AVC_PPS}), Stream({AVC_SPS, AVC_PPS}), Stream({AVC_SPS, AVC_PPS})},
         {1, 0, 0}},
        {"H.264: a unit with a new PPS alone keeps the SPS",
         VideoCodecInfo_t::CODEC_H264,
         {{AVC_SPS, AVC_PPS, AVC_IDR}, {{0x68, 0xEE}, AVC_SLICE}},
         {Stream({AVC_SPS, AVC_PPS}), Stream({AVC_SPS, {0x68, 0xEE}})},
         {1, 0}},
        {"H.264: slices before any set go without extra data",
         VideoCodecInfo_t::CODEC_H264,
         {{AVC_SLICE}, {AVC_SPS, AVC_PPS, AVC_IDR}},
         {Bytes(), Stream({AVC_SPS, AVC_PPS})},
         {0, 1}},
        {"HEVC: VPS, SPS, PPS whatever order the unit has them in",
         VideoCodecInfo_t::CODEC_H265,
         {{HEVC_PPS, HEVC_SPS, HEVC_VPS, HEVC_IDR}, {HEVC_TRAIL}},
         {Stream({HEVC_VPS, HEVC_SPS, HEVC_PPS}), Stream({HEVC_VPS, HEVC_SPS, HEVC_PPS})},
         {1, 0}},
        {"HEVC: two PPS stay together",
         VideoCodecInfo_t::CODEC_H265,
         {{HEVC_VPS, HEVC_SPS, HEVC_PPS, {0x44, 0x01, 0xC0}, HEVC_IDR}},
         {Stream({HEVC_VPS, HEVC_SPS, HEVC_PPS, {0x44, 0x01, 0xC0}})},
         {1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new converter, so parameter sets gathered in one case cannot reach the
        // next.
        VideoToNdiFrame converter;
        Collector collector;
        converter.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        VideoCodecInfo_t info;
        info.codec = c.codec;
        for (size_t i = 0; i < c.units.size(); ++i)
        {
            // Codec info is sent again before every unit. The carried-over sets in the
            // expectations show that repeating the same codec does not clear them.
            converter.ReceiveCodecInfo(info);
            // pts leads dts by one frame of 3600 ticks. Unit 1 has pts 7200 and dts 3600, expected
            // as 800000 and 400000 in 100 ns.
            converter.ReceiveAccessUnit(Unit(Stream(c.units[i]), 3600 * (i + 1), 3600 * i));
        }
        ASSERT_EQ(c.units.size(), collector.videos.size());
        for (size_t i = 0; i < c.units.size(); ++i)
        {
            // The payload is the whole unit as received, parameter sets and SEI included.
            EXPECT_EQ(Stream(c.units[i]), collector.payloads[i]) << i;
            EXPECT_EQ(c.expectedExtra[i], collector.extras[i]) << i;
            EXPECT_EQ(c.expectedFlags[i], collector.videos[i].flags) << i;
            EXPECT_EQ(static_cast<int64_t>(400000 * (i + 1)), collector.videos[i].presentationTime) << i;
            EXPECT_EQ(static_cast<int64_t>(400000 * i), collector.videos[i].decodingTime) << i;
        }
        // The collector is declared after the converter and so is destroyed first. Unsubscribing
        // here leaves the converter no pointer to it.
        converter.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    }
}

TEST(NdiConverters, PictureComesFromTheStreamsOwnSps)
{
    struct Case
    {
        const char* name;
        VideoCodecInfo_t::Codec_e codec;
        std::vector<Bytes> unit;
        int32_t format;
        const char* fourcc;
        uint32_t width;
        uint32_t height;
        int32_t rateN;
        int32_t rateD;
    };
    // Width, height and rate must come from the SPS bytes of each case, since the codec info sets
    // only the codec.
    const Case cases[] = {
        {"H.264", VideoCodecInfo_t::CODEC_H264, {AVC_SPS, AVC_PPS, AVC_IDR}, VIDEO_FORMAT_H264, "H264", 160, 120, 25, 1},
        {"HEVC", VideoCodecInfo_t::CODEC_H265, {HEVC_VPS, HEVC_SPS, HEVC_PPS, HEVC_IDR}, VIDEO_FORMAT_HEVC, "HEVC", 1280,
         720, 50, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VideoToNdiFrame converter;
        Collector collector;
        converter.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        VideoCodecInfo_t info;
        info.codec = c.codec;
        converter.ReceiveCodecInfo(info);
        converter.ReceiveAccessUnit(Unit(Stream(c.unit), 0, 0));
        ASSERT_EQ(1u, collector.videos.size());
        const VideoFrame_t& frame = collector.videos[0];
        EXPECT_EQ(c.format, frame.format);
        EXPECT_EQ(NDI_SDK_FOURCC(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]), frame.fourcc);
        EXPECT_EQ(c.width, frame.width);
        EXPECT_EQ(c.height, frame.height);
        EXPECT_EQ(c.rateN, frame.frameRateNumerator);
        EXPECT_EQ(c.rateD, frame.frameRateDenominator);
        EXPECT_EQ(NDI_SDK_FRAME_FORMAT_PROGRESSIVE, frame.frameFormatType);
        // Width over height: 160 / 120 ≈ 1.333 for H.264 and 1280 / 720 ≈ 1.778 for HEVC.
        EXPECT_FLOAT_EQ(static_cast<float>(c.width) / static_cast<float>(c.height), frame.pictureAspectRatio);
        // Both are expected to be zero here, where the unit's times are also zero.
        EXPECT_EQ(0, frame.timestamp);
        EXPECT_EQ(0, frame.timecode);
    }
}

TEST(NdiConverters, UnitsWithoutAVideoCodecAreRefusedOncePerRun)
{
    // Captures standard output so the refusal messages can be counted.
    TestSupport::StdoutCapture out;
    VideoToNdiFrame converter;
    Collector collector;
    converter.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    for (int i = 0; i < 5; ++i)
    {
        converter.ReceiveAccessUnit(Unit(Stream({AVC_IDR}), 0, 0));
    }
    // Five refused units print one message, not five.
    EXPECT_EQ(1u, out.Count("Access unit not AVC or HEVC."));
    VideoCodecInfo_t info;
    info.codec = VideoCodecInfo_t::CODEC_H264;
    converter.ReceiveCodecInfo(info);
    // With a codec set, the same unit converts, giving the single frame counted at the end.
    converter.ReceiveAccessUnit(Unit(Stream({AVC_IDR}), 0, 0));
    info.codec = VideoCodecInfo_t::CODEC_NONE;
    converter.ReceiveCodecInfo(info);
    converter.ReceiveAccessUnit(Unit(Stream({AVC_IDR}), 0, 0));
    // After codec info with no codec, the next refused unit prints the message again, so the count
    // reaches two.
    EXPECT_EQ(2u, out.Count("Access unit not AVC or HEVC."));
    EXPECT_EQ(1u, collector.videos.size());
}

// Nobody subscribed: the converters free what they make (the ASan run reports leaks).
TEST(NdiConverters, FramesWithoutSubscriberAreFreed)
{
    // Without a subscriber each frame made has nowhere to go. The GetExtraData check shows the
    // unit was still parsed and its SPS and PPS kept.
    VideoToNdiFrame video;
    VideoCodecInfo_t info;
    info.codec = VideoCodecInfo_t::CODEC_H264;
    video.ReceiveCodecInfo(info);
    video.ReceiveAccessUnit(Unit(Stream({AVC_SPS, AVC_PPS, AVC_IDR}), 0, 0));
    EXPECT_EQ(Stream({AVC_SPS, AVC_PPS}), video.GetExtraData());
    AudioToNdiFrame audio;
    AudioCodecInfo_t aac;
    aac.codec = AudioCodecInfo_t::CODEC_AAC_LC;
    audio.ReceiveCodecInfo(aac);
    // Three bytes as an AAC payload, with no rate or layout set.
    audio.ReceiveAccessUnit(Unit({1, 2, 3}, 0, 0));
}

TEST(NdiConverters, AacFramesCarryTheStreamsConfig)
{
    struct Case
    {
        const char* name;
        AudioCodecInfo_t::Codec_e codec;
        uint32_t rate;
        uint32_t layout;
        bool asAudioUnit; // the unit brings its own information
        bool converted;
        Bytes config;
        // Channels expected from the layout: stereo 2, mono 1, 5.1 six, unknown taken as 2.
        uint32_t channels;
    };
    // The unknown-rate row expects the same config bytes as the LC 48 kHz stereo row, while the
    // frame's own sampleRate stays 0, as checked below.
    const Case cases[] = {
        {"AAC main 48 kHz stereo", AudioCodecInfo_t::CODEC_AAC_MAIN, 48000, AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, true,
         true, {0x09, 0x90}, 2},
        {"AAC LC 48 kHz stereo", AudioCodecInfo_t::CODEC_AAC_LC, 48000, AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, false,
         true, {0x11, 0x90}, 2},
        {"AAC LC 44.1 kHz mono", AudioCodecInfo_t::CODEC_AAC_LC, 44100, AudioCodecInfo_t::CHANNEL_LAYOUT_MONO, false,
         true, {0x12, 0x08}, 1},
        {"ADTS as the demultiplexer labels it (HE), 5.1", AudioCodecInfo_t::CODEC_AAC_HE, 48000,
         AudioCodecInfo_t::CHANNEL_LAYOUT_5_1, false, true, {0x11, 0xB0}, 6},
        {"unknown rate and layout: 48 kHz stereo", AudioCodecInfo_t::CODEC_AAC_LC, 0,
         AudioCodecInfo_t::CHANNEL_LAYOUT_UNKNOWN, true, true, {0x11, 0x90}, 2},
        {"PCM is not AAC", AudioCodecInfo_t::CODEC_PCM, 48000, AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, true, false, {}, 0},
        {"SMPTE 302M is not AAC", AudioCodecInfo_t::CODEC_SMPTE302M, 48000, AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO, false,
         false, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::StdoutCapture out;
        AudioToNdiFrame converter;
        Collector collector;
        converter.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        AudioCodecInfo_t info;
        info.codec = c.codec;
        info.sampleRate = c.rate;
        info.channel = c.layout;
        // Arbitrary payload bytes, passed through unchanged. 90000 ticks is one second, 10000000
        // in 100 ns units.
        const Bytes raw = {0x21, 0x10, 0x05, 0x00};
        const AccessUnit unit = Unit(raw, 90000, 90000);
        if (c.asAudioUnit)
        {
            // The codec info travels inside the unit instead of through ReceiveCodecInfo.
            converter.ReceiveAccessUnit(AudioAccessUnit(unit, info, c.rate));
        }
        else
        {
            converter.ReceiveCodecInfo(info);
            converter.ReceiveAccessUnit(unit);
        }
        // Nothing is printed in any case, so the PCM and SMPTE 302M units are dropped silently,
        // unlike video units without a codec.
        EXPECT_EQ("", out.Text());
        ASSERT_EQ(c.converted ? 1u : 0u, collector.audios.size());
        if (!c.converted)
        {
            continue;
        }
        const AudioFrame_t& frame = collector.audios[0];
        EXPECT_EQ(AUDIO_FORMAT_COMPRESSED, frame.format);
        EXPECT_EQ(NDI_COMPRESSED_AUDIO_FOURCC, frame.fourcc);
        // Every AAC frame is taken as 1024 samples, whatever the rate.
        EXPECT_EQ(1024u, frame.samples);
        EXPECT_EQ(c.channels, frame.channelCount);
        EXPECT_EQ(c.rate, frame.sampleRate);
        EXPECT_EQ(1u, frame.flags);
        EXPECT_EQ(10000000, frame.presentationTime);
        EXPECT_EQ(raw, collector.payloads[0]);
        EXPECT_EQ(c.config, collector.extras[0]);
    }
}
} // namespace
