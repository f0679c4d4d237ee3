// The NDI receiver against a stand-in sender: one SDK receiver however often it is started,
// frames to every subscriber on the capture thread, malformed compressed frames dropped and
// reported on the edges of a run, the configured bandwidth honoured, and a sender that turns up
// late found.

#include "NdiInput.h"

#include "NdiSdk.h"
#include "SdkTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace Qor;
using SdkTest::MakeSender;
using SdkTest::StandinDirectory;
using SdkTest::WaitForReceivers;

typedef std::vector<unsigned char> Bytes;

// What subscribers saw, copied on the capture thread.
class Collector
{
public:
    // Owns copies of the frame's buffers so the test thread can inspect them after Take returns;
    // fields a frame type does not fill stay zero or empty, e.g. format, dataSize and
    // presentationTime for metadata.
    struct Frame_t
    {
        int32_t type;
        int32_t format;
        Bytes bytes; // video: the first plane's data size; audio: the first channel; metadata: the text
        Bytes extra;
        // For audio this is the SDK's channel stride as delivered, which
        // FramesReachEverySubscriber expects to differ from the 400 bytes it sent.
        uint32_t dataSize;
        int64_t presentationTime;
    };

    // Called on the capture thread once per frame for each subscription; the copy is built outside
    // the lock and only the append is locked, so a slow test thread never holds up capture for
    // long.
    void Take(NdiFrame_t& frame)
    {
        // Only the type is known up front; a frame of any other type is stored with empty buffers.
        Frame_t copy{frame.type, 0, {}, {}, 0, 0};
        if (frame.type == NDI_FRAME_VIDEO)
        {
            const VideoFrame_t& video = *static_cast<VideoFrame_t*>(frame.frame);
            copy.format = video.format;
            copy.bytes.assign(video.planes[0], video.planes[0] + video.dataSize);
            copy.extra.assign(video.extraData, video.extraData + video.extraDataSize);
            copy.dataSize = video.dataSize;
            copy.presentationTime = video.presentationTime;
        }
        else if (frame.type == NDI_FRAME_AUDIO)
        {
            const AudioFrame_t& audio = *static_cast<AudioFrame_t*>(frame.frame);
            copy.format = audio.format;
            // Planar floats are 4 bytes per sample per channel, so 100 samples give 400 bytes for
            // channels[0]; other formats use dataSize as the whole buffer.
            const uint32_t size = audio.format == AUDIO_FORMAT_FLOAT_PLANAR ? audio.samples * 4 : audio.dataSize;
            copy.bytes.assign(audio.channels[0], audio.channels[0] + size);
            // The second channel goes to extra only for planar audio with at least two channels;
            // with the 800-byte two-channel frame below it holds bytes 400 to 799.
            if (audio.format == AUDIO_FORMAT_FLOAT_PLANAR && audio.channelCount > 1)
            {
                copy.extra.assign(audio.channels[1], audio.channels[1] + size);
            }
            copy.dataSize = audio.dataSize;
        }
        else if (frame.type == NDI_FRAME_METADATA)
        {
            const MetadataFrame_t& metadata = *static_cast<MetadataFrame_t*>(frame.frame);
            // The test expects the terminating zero among the copied bytes: "<m/>" comes back as
            // five bytes.
            copy.bytes.assign(metadata.text, metadata.text + metadata.length);
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Frames.push_back(copy);
    }

    // Returns a copy taken under the lock, so callers can iterate while the capture thread keeps
    // appending.
    std::vector<Frame_t> Frames()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }

    // Waits until `count` frames came (up to 10 s).
    bool WaitFor(size_t count)
    {
        // Polls 20 ms at a time and compares with >=, so extra frames do not fail it; returns
        // false on timeout.
        for (int i = 0; i < 500 && Frames().size() < count; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Frames().size() >= count;
    }

private:
    std::mutex m_Lock;
    std::vector<Frame_t> m_Frames;
};

// bandwidth defaults to 0, which BandwidthDecidesWhatArrives shows delivers video, audio and
// metadata.
NdiInputConfig_t Config(const char* source, uint32_t bandwidth = 0)
{
    NdiInputConfig_t config;
    config.receiverName = "test input";
    config.receiveMode = 1;
    config.bandwidth = bandwidth;
    config.sourceName = source;
    return config;
}

void SendMetadata(NdiSdkSend* sender, const char* text)
{
    // const_cast only because the SDK struct holds a non-const pointer; the text is passed as
    // given.
    NdiSdkMetadataFrame_t note{0, 0, const_cast<char*>(text)};
    NDIlib_send_send_metadata(sender, &note);
}

// A 4 × 2 UYVY frame: 8 bytes per row, 16 bytes in all, every byte set to value, so the first byte
// identifies which call sent it.
void SendUyvy(NdiSdkSend* sender, uint8_t value)
{
    Bytes pixels(16, value);
    NdiSdkVideoFrame_t frame{};
    frame.width = 4;
    frame.height = 2;
    frame.fourcc = NDI_SDK_FOURCC_UYVY;
    frame.data = pixels.data();
    frame.strideOrSize = 8;
    NDIlib_send_send_video_async_v2(sender, &frame);
    // The second call with nullptr comes before pixels goes out of scope, so the async send is not
    // left using the local buffer once this returns.
    NDIlib_send_send_video_async_v2(sender, nullptr);
}

// The same pts goes into both time arguments; FramesReachEverySubscriber expects it back as
// presentationTime.
void SendH264(NdiSdkSend* sender, const Bytes& payload, const Bytes& extra, int64_t pts)
{
    SdkTest::SendCompressedVideo(sender, NDI_SDK_FOURCC_H264, payload, extra, pts, pts, 1);
}

// Two Starts must leave exactly one SDK receiver and two Stops must release it, and a Start after
// that must connect again; Activate before Configure and Start must do nothing.
TEST(NdiInputTest, OneReceiverHoweverOftenStarted)
{
    StandinDirectory directory;
    NdiSdkSend* sender = MakeSender("source-a");
    ASSERT_NE(nullptr, sender);
    NdiInput input;
    input.Activate(); // no receiver yet: nothing happens
    input.Hide();
    input.Configure(Config("source-a"));
    input.Start();
    input.Start();
    // A receiver is connected when its create call returns.
    EXPECT_EQ(1, NDIlib_send_get_no_connections(sender, 0));
    ASSERT_TRUE(WaitForReceivers(sender, 1));
    // Still one connection after WaitForReceivers, so the second Start did not add a receiver.
    EXPECT_EQ(1, NDIlib_send_get_no_connections(sender, 200));
    input.Deactivate();
    input.Show();
    input.Stop();
    input.Stop();
    // Polls for up to 250 × 20 ms = 5 s until the sender reports no connections, since the
    // receiver's release after Stop is only observed from the sender's side.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i)
    {
        gone = NDIlib_send_get_no_connections(sender, 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    // The third Start, after two Stops, must create a fresh receiver that the sender sees again.
    input.Start();
    EXPECT_EQ(1, NDIlib_send_get_no_connections(sender, 2000));
    NDIlib_send_destroy(sender);
}

// Both subscribers must receive every frame in send order: compressed video, planar audio, then
// metadata.
TEST(NdiInputTest, FramesReachEverySubscriber)
{
    StandinDirectory directory;
    NdiSdkSend* sender = MakeSender("source-b");
    ASSERT_NE(nullptr, sender);
    NdiInput input;
    Collector first;
    Collector second;
    input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&first));
    input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&second));
    input.Configure(Config("source-b"));
    input.Start();
    ASSERT_TRUE(WaitForReceivers(sender, 1));

    const Bytes payload = {0, 0, 0, 1, 0x65, 1, 2, 3, 4};
    const Bytes extra = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
    SendH264(sender, payload, extra, 1234);
    // Two channels × 100 samples × 4 bytes = 800 bytes, filled with i * 3 truncated to a byte so
    // the two channel halves differ.
    Bytes planes(2 * 100 * 4);
    for (size_t i = 0; i < planes.size(); ++i)
    {
        planes[i] = static_cast<uint8_t>(i * 3);
    }
    NdiSdkAudioFrame_t floats{48000, 2, 100, 0, NDI_SDK_FOURCC_FLTP, planes.data(), 400, nullptr, 0};
    NDIlib_send_send_audio_v3(sender, &floats);
    SendMetadata(sender, "<m/>");

    // Both collectors are waited on before comparing, as each is appended to independently.
    ASSERT_TRUE(first.WaitFor(3));
    ASSERT_TRUE(second.WaitFor(3));
    const std::vector<Collector::Frame_t> frames = first.Frames();
    EXPECT_EQ(NDI_FRAME_VIDEO, frames[0].type);
    EXPECT_EQ(VIDEO_FORMAT_H264, frames[0].format);
    EXPECT_EQ(payload, frames[0].bytes);
    EXPECT_EQ(extra, frames[0].extra);
    EXPECT_EQ(1234, frames[0].presentationTime);
    EXPECT_EQ(NDI_FRAME_AUDIO, frames[1].type);
    EXPECT_EQ(AUDIO_FORMAT_FLOAT_PLANAR, frames[1].format);
    EXPECT_EQ(Bytes(planes.begin(), planes.begin() + 400), frames[1].bytes);
    EXPECT_EQ(Bytes(planes.begin() + 400, planes.end()), frames[1].extra) << "the second channel, at the SDK's stride";
    EXPECT_NE(400u, frames[1].dataSize) << "the SDK's stride is kept";
    EXPECT_EQ(NDI_FRAME_METADATA, frames[2].type);
    EXPECT_EQ(Bytes({'<', 'm', '/', '>', 0}), frames[2].bytes);
    EXPECT_EQ(frames.size(), second.Frames().size());
    // A nonzero bitrate after the frames shows the input counts what it received.
    EXPECT_GT(input.GetCalculatedBitrate(true), 0u);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&first));
    input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&second));
    NDIlib_send_destroy(sender);
}

TEST(NdiInputTest, MalformedCompressedFramesDroppedAndReportedOnTheEdges)
{
    StandinDirectory directory;
    TestSupport::StdoutCapture out;
    NdiSdkSend* sender = MakeSender("source-c");
    ASSERT_NE(nullptr, sender);
    setenv("NDI_STANDIN_FAULTS", "oversize-compressed-header", 1);
    NdiInput input;
    Collector collector;
    input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    input.Configure(Config("source-c"));
    input.Start();
    ASSERT_TRUE(WaitForReceivers(sender, 1));
    for (int i = 0; i < 3; ++i)
    {
        SendH264(sender, Bytes(50, 1), Bytes(), i);
    }
    SendUyvy(sender, 9);
    // The UYVY frame was sent after the three compressed ones, so once it arrives all three drops
    // have been counted.
    ASSERT_TRUE(collector.WaitFor(1));
    const std::vector<Collector::Frame_t> frames = collector.Frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(VIDEO_FORMAT_UYVY, frames[0].format);
    EXPECT_EQ(9, frames[0].bytes[0]);
    EXPECT_EQ(3u, input.GetMalformedFrames());
    input.Stop();
    // Exactly one per-frame message although three frames were dropped; the summary with the count
    // of 3 is checked after Stop.
    EXPECT_EQ(1u, out.Count("[NdiInput::CapturePass] A compressed video frame whose header does not fit its 94 bytes "
                            "was dropped."))
        << out.Text();
    EXPECT_EQ(1u, out.Count("[NdiInput::CapturePass] 3 compressed frames with a header that did not fit were dropped."))
        << out.Text();
    input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    NDIlib_send_destroy(sender);
}

TEST(NdiInputTest, BandwidthDecidesWhatArrives)
{
    struct Case
    {
        uint32_t bandwidth;
        std::vector<int32_t> types;
    };
    // Bandwidths 0, 1 and 7 deliver everything, 2 drops video and 3 keeps only metadata.
    const Case cases[] = {
        {0, {NDI_FRAME_VIDEO, NDI_FRAME_AUDIO, NDI_FRAME_METADATA}},
        {1, {NDI_FRAME_VIDEO, NDI_FRAME_AUDIO, NDI_FRAME_METADATA}},
        {2, {NDI_FRAME_AUDIO, NDI_FRAME_METADATA}},
        {3, {NDI_FRAME_METADATA}},
        {7, {NDI_FRAME_VIDEO, NDI_FRAME_AUDIO, NDI_FRAME_METADATA}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bandwidth);
        // Each case gets its own directory, sender and input, so no frame or connection carries
        // over between bandwidths.
        StandinDirectory directory;
        NdiSdkSend* sender = MakeSender("source-d");
        ASSERT_NE(nullptr, sender);
        NdiInput input;
        Collector collector;
        input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        input.Configure(Config("source-d", c.bandwidth));
        input.Start();
        ASSERT_TRUE(WaitForReceivers(sender, 1));
        SendUyvy(sender, 1);
        Bytes samples(64, 0);
        NdiSdkAudioFrame_t floats{48000, 1, 16, 0, NDI_SDK_FOURCC_FLTP, samples.data(), 64, nullptr, 0};
        NDIlib_send_send_audio_v3(sender, &floats);
        SendMetadata(sender, "<last/>");
        // The metadata frame comes last to every receiver.
        for (int i = 0; i < 500; ++i)
        {
            const std::vector<Collector::Frame_t> frames = collector.Frames();
            if (!frames.empty() && frames.back().type == NDI_FRAME_METADATA)
            {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stopped before the final read so no frame can arrive between the wait and the
        // comparison.
        input.Stop();
        std::vector<int32_t> types;
        for (const Collector::Frame_t& frame : collector.Frames())
        {
            types.push_back(frame.type);
        }
        // Compares the exact sequence of types, so a frame that should have been filtered fails
        // the case even when metadata arrived.
        EXPECT_EQ(c.types, types);
        input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        NDIlib_send_destroy(sender);
    }
}

// Start runs before any sender named "late" exists; the input must keep looking and connect once
// the sender appears, shown by WaitForReceivers and a metadata frame arriving.
TEST(NdiInputTest, FindsASenderThatTurnsUpLater)
{
    StandinDirectory directory;
    NdiInput input;
    input.SetIdleInterval(20);
    Collector collector;
    input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    input.Configure(Config("late"));
    input.Start();
    NdiSdkSend* sender = MakeSender("late");
    ASSERT_NE(nullptr, sender);
    ASSERT_TRUE(WaitForReceivers(sender, 1));
    SendMetadata(sender, "<hi/>");
    ASSERT_TRUE(collector.WaitFor(1));
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
    NDIlib_send_destroy(sender);
}

TEST(NdiInputTest, AReceiverTheSdkDoesNotCreateLeavesTheInputStopped)
{
    StandinDirectory directory;
    setenv("NDI_STANDIN_FAULTS", "recv-create-null", 1);
    TestSupport::StdoutCapture out;
    NdiInput input;
    input.Configure(Config("nobody"));
    input.Start();
    input.Activate();
    input.Stop();
    EXPECT_EQ(0u, input.GetCalculatedBitrate(true));
    EXPECT_EQ("", out.Text());
}
} // namespace
