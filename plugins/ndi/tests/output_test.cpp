// The NDI sender against stand-in receivers, with the poison switch on: whatever the caller does
// with its frame once a send returns (the destination frees it at once), every frame arrives as
// it was sent, header, payload and extra data alike.

#include "NdiOutput.h"

#include "NdiSdk.h"
#include "SdkTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Qor;
using SdkTest::Capture;
using SdkTest::MakeReceiver;
using SdkTest::StandinDirectory;

typedef std::vector<unsigned char> Bytes;

// A receiver of the output's sender, connected (the sender sends it every frame from now on).
NdiSdkRecv* Watch(const char* name)
{
    // Polls every 20 ms, up to 250 times (about 5 s). The receiver is returned whether or not a
    // connection came, and a null receiver is returned without waiting.
    NdiSdkRecv* receiver = MakeReceiver(name, "");
    for (int i = 0; receiver != nullptr && i < 250 && NDIlib_recv_get_no_connections(receiver) == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return receiver;
}

// All three kinds are on unless the caller turns them off; every output here uses the group
// "public".
NdiOutputConfig_t Config(const char* name, bool video = true, bool audio = true, bool metadata = true)
{
    NdiOutputConfig_t config;
    config.name = name;
    config.groups = "public";
    config.videoEnabled = video;
    config.audioEnabled = audio;
    config.metadataEnabled = metadata;
    return config;
}

// An owned compressed frame like the converter makes it.
VideoFrame_t* Compressed(uint8_t seed, size_t size, size_t extraSize)
{
    // Payload bytes run seed, seed+1, … and extra bytes seed*3, seed*3+1, …, both wrapping at 256,
    // so each frame's content differs from the others and from the 0x5A scribble.
    Bytes payload(size);
    Bytes extra(extraSize);
    for (size_t i = 0; i < size; ++i)
    {
        payload[i] = static_cast<uint8_t>(seed + i);
    }
    for (size_t i = 0; i < extraSize; ++i)
    {
        extra[i] = static_cast<uint8_t>(seed * 3 + i);
    }
    // view points into the local vectors, so only the clone it returns may outlive this call.
    VideoFrame_t view{};
    view.format = VIDEO_FORMAT_H264;
    view.fourcc = VideoToNdiVideoConvert(VIDEO_FORMAT_H264);
    view.width = 160;
    view.height = 120;
    view.frameRateNumerator = 25;
    view.frameRateDenominator = 1;
    view.frameFormatType = 1;
    view.planes[0] = payload.data();
    view.compressedSize = static_cast<uint32_t>(size);
    view.dataSize = static_cast<uint32_t>(size + extraSize + 192);
    view.extraData = extra.empty() ? nullptr : extra.data();
    view.extraDataSize = static_cast<uint32_t>(extraSize);
    // At 25 frames per second, 400000 per frame makes 10,000,000 ticks a second. The decoding time
    // is one tick earlier, and odd seeds set flag 1.
    view.presentationTime = seed * 400000;
    view.decodingTime = seed * 400000 - 1;
    view.flags = seed % 2;
    return CloneVideoFrame(view);
}

// A started output in a directory of its own, poison switched on, and a connected receiver.
class NdiOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the output starts and not unset afterwards in this process.
        setenv("NDI_STANDIN_POISON", "1", 1);
        output.Configure(Config("under test"));
        ASSERT_TRUE(output.Start());
        // SetUp asserts both the start and the connection, so each test begins with a receiver
        // that gets every frame sent.
        receiver = Watch("under test");
        ASSERT_NE(nullptr, receiver);
    }

    // Only the receiver is freed here; the output and the directory go with member destruction.
    void TearDown() override
    {
        NDIlib_recv_destroy(receiver);
    }

    // Declared first, so it is built before the output and destroyed after it.
    StandinDirectory directory;
    NdiOutput output;
    NdiSdkRecv* receiver = nullptr;
};

TEST_F(NdiOutputTest, CompressedFramesDoNotDependOnTheCallersFrame)
{
    // What the caller sent, copied before the send because the frame is scribbled over and freed
    // straight after it.
    struct Sent
    {
        Bytes payload;
        Bytes extra;
        int64_t pts;
        int64_t dts;
        uint32_t flags;
    };
    std::vector<Sent> sent;
    // Eight frames with payloads of 1100 to 1800 bytes and extra data of 21, 22, 0, 24, 25, 0, 27
    // and 28 bytes.
    for (uint8_t i = 1; i <= 8; ++i)
    {
        // Every third frame without extra data: three pieces instead of four.
        VideoFrame_t* frame = Compressed(i, 1000 + i * 100, i % 3 == 0 ? 0 : 20 + i);
        ASSERT_NE(nullptr, frame);
        // A null extraData with size 0 gives an empty Bytes, so frames 3 and 6 expect no extra
        // data at all.
        sent.push_back({Bytes(frame->planes[0], frame->planes[0] + frame->compressedSize),
                        Bytes(frame->extraData, frame->extraData + frame->extraDataSize), frame->presentationTime,
                        frame->decodingTime, frame->flags});
        output.SetOutputVideo(*frame);
        // The destination frees its frame as soon as the send returns; scribble first, so a
        // sender that still pointed into it would send this.
        std::memset(frame->planes[0], 0x5A, frame->compressedSize);
        if (frame->extraData != nullptr)
        {
            std::memset(frame->extraData, 0x5A, frame->extraDataSize);
        }
        DestroyVideoFrame(frame);
    }
    output.Stop(); // the last frame leaves here
    // Frames come back in send order, so sent[i] is what the i-th capture must carry.
    for (size_t i = 0; i < sent.size(); ++i)
    {
        SCOPED_TRACE(i);
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(receiver, video, audio, metadata));
        EXPECT_EQ(NDI_SDK_FOURCC_H264, video.fourcc);
        EXPECT_EQ(160, video.width);
        EXPECT_EQ(25, video.frameRateN);
        const Sent& expected = sent[i];
        // The packet is the header, then payload, then extra data: frame 1 is
        // NDI_SDK_COMPRESSED_HEADER_SIZE + 1100 + 21 bytes.
        ASSERT_EQ(NDI_SDK_COMPRESSED_HEADER_SIZE + expected.payload.size() + expected.extra.size(),
                  static_cast<size_t>(video.strideOrSize));
        EXPECT_EQ(44u, NdiSdkReadLe(video.data, 4));
        EXPECT_EQ(0u, NdiSdkReadLe(video.data + 24, 8)) << "reserved";
        NdiSdkCompressedPacket_t packet;
        // The payload and extra pointers parsed here point into video.data, which is only read
        // before the free at the end of the iteration.
        ASSERT_TRUE(NdiSdkReadCompressedPacket(video.data, static_cast<uint64_t>(video.strideOrSize), &packet));
        EXPECT_EQ(NDI_SDK_FOURCC_H264, packet.fourcc);
        EXPECT_EQ(expected.pts, packet.pts);
        EXPECT_EQ(expected.dts, packet.dts);
        EXPECT_EQ(expected.flags, packet.flags);
        EXPECT_EQ(expected.payload, Bytes(packet.payload, packet.payload + packet.payloadSize));
        EXPECT_EQ(expected.extra, Bytes(packet.extra, packet.extra + packet.extraSize));
        NDIlib_recv_free_video_v2(receiver, &video);
    }
}

TEST_F(NdiOutputTest, UncompressedFramesGoOutOfTwoBuffersInTheSdkLayout)
{
    // I420 5x3 in the caller's layout (32-byte aligned planes), three frames in a row.
    for (uint8_t n = 0; n < 3; ++n)
    {
        // 5x3 I420 has a 15-byte Y plane and two 3x2 chroma planes. The fill writes every byte of
        // the buffer, gaps between planes included, with (n*50 + offset) mod 256, so each received
        // byte shows which source offset it came from.
        VideoFrame_t* frame = CreateVideoFrame(VIDEO_FORMAT_I420, 5, 3, 0);
        ASSERT_NE(nullptr, frame);
        for (uint32_t i = 0; i < frame->dataSize; ++i)
        {
            frame->planes[0][i] = static_cast<uint8_t>(n * 50 + i);
        }
        output.SetOutputVideo(*frame);
        DestroyVideoFrame(frame);
    }
    // A format without FourCC is not sent.
    VideoFrame_t* yuy2 = CreateVideoFrame(VIDEO_FORMAT_YUY2, 4, 2, 0);
    output.SetOutputVideo(*yuy2);
    DestroyVideoFrame(yuy2);
    output.Stop();
    for (uint8_t n = 0; n < 3; ++n)
    {
        SCOPED_TRACE(static_cast<int>(n));
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(receiver, video, audio, metadata));
        EXPECT_EQ(NDI_SDK_FOURCC_I420, video.fourcc);
        // A stride of 5 means the Y lines arrive packed, without the gaps of the caller's layout.
        ASSERT_EQ(5, video.strideOrSize);
        // Y lines at 0 (stride 5); U at 15 and V at 21, stride 3, two lines each. The caller's
        // planes were at 0, 32 and 64.
        for (uint32_t line = 0; line < 3; ++line)
        {
            for (uint32_t x = 0; x < 5; ++x)
            {
                EXPECT_EQ(static_cast<uint8_t>(n * 50 + line * 5 + x), video.data[line * 5 + x]);
            }
        }
        for (uint32_t plane = 1; plane < 3; ++plane)
        {
            for (uint32_t line = 0; line < 2; ++line)
            {
                for (uint32_t x = 0; x < 3; ++x)
                {
                    const uint32_t source = plane * 32 + line * 3 + x;
                    EXPECT_EQ(static_cast<uint8_t>(n * 50 + source), video.data[15 + (plane - 1) * 6 + line * 3 + x])
                        << plane << " " << line << " " << x;
                }
            }
        }
        NDIlib_recv_free_video_v2(receiver, &video);
    }
    // Nothing more arrives within 300 ms: the YUY2 frame was dropped, not sent late.
    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};
    EXPECT_EQ(NDI_SDK_FRAME_NONE, NDIlib_recv_capture_v3(receiver, &video, &audio, &metadata, 300));
}

TEST_F(NdiOutputTest, AudioAndMetadata)
{
    // Stdout is captured so the log for the unsupported format can be counted.
    TestSupport::StdoutCapture out;
    // Planar float, two channels of 1024 samples, sent back to back with stride 4096.
    Bytes left(4096);
    Bytes right(4096);
    for (size_t i = 0; i < 4096; ++i)
    {
        left[i] = static_cast<uint8_t>(i);
        right[i] = static_cast<uint8_t>(255 - i);
    }
    AudioFrame_t floats{};
    floats.format = AUDIO_FORMAT_FLOAT_PLANAR;
    floats.channelCount = 2;
    floats.samples = 1024;
    floats.sampleRate = 48000;
    floats.channels[0] = left.data();
    floats.channels[1] = right.data();
    floats.dataSize = 4096;
    output.SetOutputAudio(floats);

    // Three bytes of payload and two of codec configuration; the receiver must get both back, kept
    // apart, from one compressed packet.
    Bytes aac = {0x21, 0x10, 0x05};
    Bytes config = {0x11, 0x90};
    AudioFrame_t compressed{};
    compressed.format = AUDIO_FORMAT_COMPRESSED;
    compressed.fourcc = NDI_COMPRESSED_AUDIO_FOURCC;
    compressed.channelCount = 2;
    compressed.samples = 1024;
    compressed.sampleRate = 48000;
    compressed.presentationTime = 5;
    compressed.flags = 1;
    compressed.channels[0] = aac.data();
    compressed.compressedSize = 3;
    compressed.dataSize = 3;
    compressed.extraData = config.data();
    compressed.extraDataSize = 2;
    output.SetOutputAudio(compressed);

    // Format 7 is sent twice but logged once. Neither send reaches the receiver: the captures
    // below find the metadata right after the compressed audio.
    AudioFrame_t unsupported = compressed;
    unsupported.format = static_cast<AudioFormat_e>(7);
    output.SetOutputAudio(unsupported);
    output.SetOutputAudio(unsupported);
    EXPECT_EQ(1u, out.Count("[NdiOutput::SendCompressedAudio] Unsupported audio format: 7"));

    char text[] = "<hello/>";
    // The receiver must report a length of 12, with the bytes after "<hello/>" zero.
    MetadataFrame_t note{text, 12, 3};
    output.SetOutputMetadata(note);

    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};
    // Frames arrive in send order: float audio, then compressed audio, then metadata.
    ASSERT_EQ(NDI_SDK_FRAME_AUDIO, Capture(receiver, video, audio, metadata));
    EXPECT_EQ(NDI_SDK_FOURCC_FLTP, audio.fourcc);
    ASSERT_EQ(2, audio.channels);
    EXPECT_EQ(0, std::memcmp(audio.data, left.data(), 4096));
    // The second channel starts channelStrideOrSize bytes after the first.
    EXPECT_EQ(0, std::memcmp(audio.data + audio.channelStrideOrSize, right.data(), 4096));
    NDIlib_recv_free_audio_v3(receiver, &audio);

    ASSERT_EQ(NDI_SDK_FRAME_AUDIO, Capture(receiver, video, audio, metadata));
    NdiSdkCompressedPacket_t packet;
    // For compressed audio, channelStrideOrSize is passed as the packet's total size.
    ASSERT_TRUE(NdiSdkReadCompressedPacket(audio.data, static_cast<uint64_t>(audio.channelStrideOrSize), &packet));
    EXPECT_EQ(aac, Bytes(packet.payload, packet.payload + packet.payloadSize));
    EXPECT_EQ(config, Bytes(packet.extra, packet.extra + packet.extraSize));
    EXPECT_EQ(5, packet.pts);
    NDIlib_recv_free_audio_v3(receiver, &audio);

    ASSERT_EQ(NDI_SDK_FRAME_METADATA, Capture(receiver, video, audio, metadata));
    ASSERT_EQ(12, metadata.length);
    EXPECT_EQ(0, std::memcmp(metadata.data, "<hello/>\0\0\0\0", 12));
    NDIlib_recv_free_metadata(receiver, &metadata);
}

TEST(NdiOutputStart, StartAndStop)
{
    StandinDirectory directory;
    {
        SCOPED_TRACE("metadata alone makes no sender");
        TestSupport::StdoutCapture out;
        NdiOutput output;
        output.Configure(Config("meta-only", false, false, true));
        // With video and audio off there is nothing to send, so Start fails and prints nothing.
        EXPECT_FALSE(output.Start());
        EXPECT_EQ("", out.Text());
    }
    {
        SCOPED_TRACE("a sender the SDK does not create");
        TestSupport::StdoutCapture out;
        setenv("NDI_STANDIN_FAULTS", "send-create-null", 1);
        NdiOutput output;
        output.Configure(Config("refused"));
        EXPECT_FALSE(output.Start());
        EXPECT_EQ(1u, out.Count("[NdiOutput::Start]Failed to create NDI sender"));
        unsetenv("NDI_STANDIN_FAULTS");
    }
    {
        SCOPED_TRACE("one sender however often started; a restart sets the video up afresh");
        NdiOutput output;
        output.Configure(Config("restarted"));
        ASSERT_TRUE(output.Start());
        // A second Start on a running output still leaves a single sender, as the finder's count
        // of local sources shows.
        ASSERT_TRUE(output.Start());
        NdiSdkFindSettings_t settings{};
        settings.showLocalSources = true;
        NdiSdkFind* finder = NDIlib_find_create_v3(&settings);
        uint32_t count = 0;
        NDIlib_find_get_current_sources(finder, &count);
        EXPECT_EQ(1u, count);
        NDIlib_find_destroy(finder);

        // A compressed frame goes out before Stop. After the restart the UYVY frame must come out
        // as plain UYVY, untouched by the earlier session's setup.
        VideoFrame_t* big = Compressed(1, 5000, 30);
        output.SetOutputVideo(*big);
        DestroyVideoFrame(big);
        output.Stop();
        output.Configure(Config("restarted", true, true, true));
        ASSERT_TRUE(output.Start());
        NdiSdkRecv* receiver = Watch("restarted");
        ASSERT_NE(nullptr, receiver);
        VideoFrame_t* uyvy = CreateVideoFrame(VIDEO_FORMAT_UYVY, 3, 2, 0);
        // Only the first byte is marked, which is enough to show the frame's own data came
        // through.
        uyvy->planes[0][0] = 0x77;
        output.SetOutputVideo(*uyvy);
        DestroyVideoFrame(uyvy);
        output.Stop();
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(receiver, video, audio, metadata));
        EXPECT_EQ(NDI_SDK_FOURCC_UYVY, video.fourcc);
        EXPECT_EQ(8, video.strideOrSize);
        EXPECT_EQ(0x77, video.data[0]);
        NDIlib_recv_free_video_v2(receiver, &video);
        NDIlib_recv_destroy(receiver);
    }
    {
        SCOPED_TRACE("switched off kinds are not sent");
        NdiOutput output;
        // Only audio is on. A video frame and a metadata frame are offered, and after Stop the
        // receiver gets nothing within 300 ms.
        output.Configure(Config("audio-only", false, true, false));
        ASSERT_TRUE(output.Start());
        NdiSdkRecv* receiver = Watch("audio-only");
        VideoFrame_t* frame = Compressed(2, 100, 0);
        output.SetOutputVideo(*frame);
        DestroyVideoFrame(frame);
        char text[] = "x";
        MetadataFrame_t note{text, 1, 0};
        output.SetOutputMetadata(note);
        output.Stop();
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        EXPECT_EQ(NDI_SDK_FRAME_NONE, NDIlib_recv_capture_v3(receiver, &video, &audio, &metadata, 300));
        NDIlib_recv_destroy(receiver);
    }
}
} // namespace
