// Frames through the stand-in between a sender and receivers: every kind arrives as sent, with
// the receiver's own layouts; asynchronous video leaves one send late and reads the caller's
// buffers only then (the poison switch shows callers that break that rule); receivers get what
// their bandwidth asks for; and the injected faults do what they say.

#include "SdkTestSupport.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using SdkTest::Capture;
using SdkTest::MakeReceiver;
using SdkTest::MakeSender;
using SdkTest::StandinDirectory;
using SdkTest::WaitForReceivers;

// Transport tests between a sender and receivers in one process, each inside a fresh
// StandinDirectory. Pattern fills buffers with bytes that differ from their neighbours, seed plus
// 7 per index and wrapping at 256, so index 37 with seed 1 holds 4; a shifted or mixed-up row then
// fails the comparison. Pair joins a sender and a receiver by URL, and Ready waits until the
// sender counts the receiver. Frames are then sent, asynchronous video is released by a null send
// or by destroying the sender, and the results are read back with Capture.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Owns one sender named "camera one" and one receiver that asks for that sender's URL with an
// empty name, so the connection rests on the URL alone; if the sender cannot be made the receiver
// stays null and Ready returns false.
struct Pair
{
    NdiSdkSend* sender = nullptr;
    NdiSdkRecv* receiver = nullptr;

    explicit Pair(int32_t bandwidth = NDI_SDK_RECV_BANDWIDTH_HIGHEST)
    {
        sender = MakeSender("camera one");
        if (sender != nullptr)
        {
            receiver = MakeReceiver("", NDIlib_send_get_source_name(sender)->url, bandwidth);
        }
    }

    // Receiver first, then sender; tests that destroy the sender themselves set sender to null
    // before this runs.
    ~Pair()
    {
        NDIlib_recv_destroy(receiver);
        NDIlib_send_destroy(sender);
    }

    bool Ready()
    {
        // Waiting for one connection means the test's first frame goes out to a receiver that is
        // already connected.
        return sender != nullptr && receiver != nullptr && WaitForReceivers(sender, 1);
    }
};

TEST(StandinTransport, UncompressedVideoArrivesInItsLayout)
{
    StandinDirectory directory;
    Pair pair;
    ASSERT_TRUE(pair.Ready());
    struct Case
    {
        const char* name;
        uint32_t fourcc;
        int32_t width;
        int32_t height;
        int32_t stride;
        size_t bytes; // as the header describes the layout
    };
    // Byte counts from width, height and stride: UYVY 3x2 at stride 8 is 8 × 2 = 16; I420 5x3 has
    // a 15-byte luma plane and two chroma planes of stride 3 with 2 lines each, 15 + 12 = 27; NV12
    // has one chroma plane of stride 6 and 2 lines, again 27.
    const Case cases[] = {
        {"UYVY 3x2", NDI_SDK_FOURCC_UYVY, 3, 2, 8, 16},
        {"BGRA 2x2", NDI_SDK_FOURCC_BGRA, 2, 2, 8, 16},
        {"I420 5x3: chroma stride 3, two lines each", NDI_SDK_FOURCC_I420, 5, 3, 5, 15 + 2 * 3 * 2},
        {"NV12 5x3: chroma stride 6, two lines", NDI_SDK_FOURCC_NV12, 5, 3, 5, 15 + 6 * 2},
    };
    uint8_t seed = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Pattern(c.bytes, seed++);
        NdiSdkVideoFrame_t frame{};
        frame.width = c.width;
        frame.height = c.height;
        frame.fourcc = c.fourcc;
        frame.frameRateN = 50;
        frame.frameRateD = 1;
        frame.frameFormatType = NDI_SDK_FRAME_FORMAT_PROGRESSIVE;
        frame.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
        frame.data = data.data();
        frame.strideOrSize = c.stride;
        frame.metadata = "<per-frame/>";
        // Without the null send the frame would stay pending until the next asynchronous send, and
        // Capture would find nothing.
        NDIlib_send_send_video_async_v2(pair.sender, &frame);
        NDIlib_send_send_video_async_v2(pair.sender, nullptr); // flush
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata));
        EXPECT_EQ(c.fourcc, video.fourcc);
        EXPECT_EQ(c.width, video.width);
        EXPECT_EQ(c.height, video.height);
        EXPECT_EQ(c.stride, video.strideOrSize);
        EXPECT_EQ(50, video.frameRateN);
        // Only the c.bytes that the layout describes are compared with what was sent.
        EXPECT_EQ(std::vector<uint8_t>(data), std::vector<uint8_t>(video.data, video.data + c.bytes));
        ASSERT_NE(nullptr, video.metadata);
        EXPECT_STREQ("<per-frame/>", video.metadata);
        // A synthesize request must come back as a real timecode, and the timestamp must be set
        // and positive.
        EXPECT_NE(NDI_SDK_TIMECODE_SYNTHESIZE, video.timecode);
        EXPECT_GT(video.timestamp, 0);
        EXPECT_NE(NDI_SDK_TIMESTAMP_UNDEFINED, video.timestamp);
        NDIlib_recv_free_video_v2(pair.receiver, &video);
    }
}

TEST(StandinTransport, CompressedAudioAndMetadataArriveWhole)
{
    StandinDirectory directory;
    Pair pair;
    ASSERT_TRUE(pair.Ready());

    // Compressed video as three pieces arrives as one packet.
    const std::vector<uint8_t> payload = Pattern(100000, 3); // more than one socket packet
    const std::vector<uint8_t> extra = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68};
    SdkTest::SendCompressedVideo(pair.sender, NDI_SDK_FOURCC_H264, payload, extra, 123, 100, 1);

    // Planar float audio with a padded stride; the receiver has its own.
    const int32_t samples = 100;
    // Each plane carries 16 bytes of padding: 100 float samples take 400 bytes of a 416-byte
    // stride, and the buffer holds two planes.
    const int32_t senderStride = samples * 4 + 16;
    std::vector<uint8_t> planes = Pattern(static_cast<size_t>(senderStride) * 2, 9);
    NdiSdkAudioFrame_t floats{};
    floats.sampleRate = 48000;
    floats.channels = 2;
    floats.samples = samples;
    floats.fourcc = NDI_SDK_FOURCC_FLTP;
    floats.data = planes.data();
    floats.channelStrideOrSize = senderStride;
    floats.timecode = 42;
    NDIlib_send_send_audio_v3(pair.sender, &floats);

    // Compressed audio in pieces.
    const std::vector<uint8_t> aac = Pattern(300, 5);
    const uint8_t config[2] = {0x11, 0x90};
    NdiSdkCompressedPacket_t audioPacket{};
    audioPacket.fourcc = NDI_SDK_FOURCC_COMPRESSED_AUDIO;
    audioPacket.payloadSize = static_cast<uint32_t>(aac.size());
    audioPacket.extraSize = 2;
    // The header is written by the test, so its payload and extra sizes must agree with the pieces
    // that follow: 300 payload bytes and a 2-byte config.
    uint8_t audioHeader[NDI_SDK_COMPRESSED_HEADER_SIZE];
    NdiSdkWriteCompressedHeader(audioHeader, &audioPacket);
    // Both lists end with a null piece and a zero size.
    const uint8_t* audioPieces[] = {audioHeader, aac.data(), config, nullptr};
    const int32_t audioSizes[] = {static_cast<int32_t>(sizeof(audioHeader)), static_cast<int32_t>(aac.size()), 2, 0};
    NdiSdkScatter_t audioScatter{audioPieces, audioSizes};
    NdiSdkAudioFrame_t compressed{};
    compressed.sampleRate = 48000;
    compressed.channels = 2;
    compressed.samples = 1024;
    compressed.fourcc = NDI_SDK_FOURCC_COMPRESSED_AUDIO;
    // For compressed audio this field holds the payload size alone, not the size of all the
    // pieces.
    compressed.channelStrideOrSize = static_cast<int32_t>(aac.size());
    NDIlib_send_send_audio_scatter(pair.sender, &compressed, &audioScatter);

    char text[] = "<tally on=\"1\"/>";
    NdiSdkMetadataFrame_t note{0, 77, text};
    NDIlib_send_send_metadata(pair.sender, &note);

    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};
    // Frames come back in the order they were sent across kinds: the video, both audio frames,
    // then the metadata.
    ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata));
    NdiSdkCompressedPacket_t received;
    ASSERT_TRUE(NdiSdkReadCompressedPacket(video.data, static_cast<uint64_t>(video.strideOrSize), &received));
    // The joined size is exactly NDI_SDK_COMPRESSED_HEADER_SIZE + 100000 + 11 bytes: the three
    // pieces with nothing added or lost.
    EXPECT_EQ(NDI_SDK_COMPRESSED_HEADER_SIZE + payload.size() + extra.size(), static_cast<size_t>(video.strideOrSize));
    EXPECT_EQ(123, received.pts);
    EXPECT_EQ(100, received.dts);
    EXPECT_EQ(1u, received.flags);
    EXPECT_EQ(payload, std::vector<uint8_t>(received.payload, received.payload + received.payloadSize));
    EXPECT_EQ(extra, std::vector<uint8_t>(received.extra, received.extra + received.extraSize));
    NDIlib_recv_free_video_v2(pair.receiver, &video);

    ASSERT_EQ(NDI_SDK_FRAME_AUDIO, Capture(pair.receiver, video, audio, metadata));
    EXPECT_EQ(NDI_SDK_FOURCC_FLTP, audio.fourcc);
    EXPECT_EQ(2, audio.channels);
    EXPECT_EQ(samples, audio.samples);
    EXPECT_EQ(42, audio.timecode);
    ASSERT_GE(audio.channelStrideOrSize, samples * 4);
    // The receiver's stride differs from the sender's 416 and is at least 400, so channel c starts
    // at c times the receiver's stride, not the sender's.
    EXPECT_NE(senderStride, audio.channelStrideOrSize) << "receivers must use the stride they are given";
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ(0, std::memcmp(planes.data() + c * senderStride, audio.data + c * audio.channelStrideOrSize,
                                 static_cast<size_t>(samples) * 4))
            << c;
    }
    NDIlib_recv_free_audio_v3(pair.receiver, &audio);

    ASSERT_EQ(NDI_SDK_FRAME_AUDIO, Capture(pair.receiver, video, audio, metadata));
    ASSERT_TRUE(NdiSdkReadCompressedPacket(audio.data, static_cast<uint64_t>(audio.channelStrideOrSize), &received));
    EXPECT_EQ(aac, std::vector<uint8_t>(received.payload, received.payload + received.payloadSize));
    // 0x11 is config[0], so the two-byte extra piece came through as extra data.
    EXPECT_EQ(0x11, received.extra[0]);
    NDIlib_recv_free_audio_v3(pair.receiver, &audio);

    ASSERT_EQ(NDI_SDK_FRAME_METADATA, Capture(pair.receiver, video, audio, metadata));
    // Sent with 0 in its first field, the note comes back with sizeof(text) = 16 as its length,
    // the 15 characters plus the terminating zero, and 77 as its timecode.
    EXPECT_EQ(static_cast<int32_t>(sizeof(text)), metadata.length);
    EXPECT_STREQ(text, metadata.data);
    EXPECT_EQ(77, metadata.timecode);
    NDIlib_recv_free_metadata(pair.receiver, &metadata);
}

// One video frame through an asynchronous send and what the receiver sees of it.
NdiSdkVideoFrame_t Uyvy(uint8_t* data)
{
    // A 4x2 UYVY frame at stride 8 covers 16 bytes, the size of every buffer these tests pass;
    // everything but size, fourcc and data stays zero.
    NdiSdkVideoFrame_t frame{};
    frame.width = 4;
    frame.height = 2;
    frame.fourcc = NDI_SDK_FOURCC_UYVY;
    frame.data = data;
    frame.strideOrSize = 8;
    return frame;
}

TEST(StandinTransport, AsyncVideoLeavesAtTheNextSendOrDestroy)
{
    StandinDirectory directory;
    Pair pair;
    ASSERT_TRUE(pair.Ready());
    std::vector<uint8_t> first(16, 1);
    std::vector<uint8_t> second(16, 2);
    NdiSdkVideoFrame_t frameA = Uyvy(first.data());
    NdiSdkVideoFrame_t frameB = Uyvy(second.data());
    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};

    NDIlib_send_send_video_async_v2(pair.sender, &frameA);
    // Frame A stays pending: nothing arrives within 300 ms, until frame B's send releases it with
    // its first byte 1, the contents of first.
    EXPECT_EQ(NDI_SDK_FRAME_NONE, NDIlib_recv_capture_v3(pair.receiver, &video, &audio, &metadata, 300));
    NDIlib_send_send_video_async_v2(pair.sender, &frameB);
    ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata));
    EXPECT_EQ(1, video.data[0]);
    NDIlib_recv_free_video_v2(pair.receiver, &video);
    EXPECT_EQ(NDI_SDK_FRAME_NONE, NDIlib_recv_capture_v3(pair.receiver, &video, &audio, &metadata, 300));
    // Destroying the sender releases B, the frame still pending, so it arrives after the sender is
    // gone; sender is set to null so the Pair destructor does not destroy it again.
    NDIlib_send_destroy(pair.sender);
    pair.sender = nullptr;
    ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata));
    EXPECT_EQ(2, video.data[0]);
    NDIlib_recv_free_video_v2(pair.receiver, &video);
}

// Callers that keep to the buffer rules get every frame intact; the ones that do not get frames
// they can tell are wrong, poisoned ones where they rely on a buffer the library has let go.
TEST(StandinTransport, PoisonShowsCallersThatBreakTheBufferRules)
{
    struct Case
    {
        const char* name;
        size_t buffers;   // buffers used in turn
        bool refill;      // each send fills its buffer with the frame's number first
        std::vector<int> expected; // first byte of each frame received; 0xDD is poison
    };
    const Case cases[] = {
        {"two buffers in turn", 2, true, {0, 1, 2, 3, 4, 5}},
        {"one buffer reused: the SDK reads it after it was changed", 1, true, {1, 2, 3, 4, 5, 0xDD}},
        {"a buffer sent again without being filled: the SDK had let it go", 2, false, {0, 1, 0xDD, 0xDD, 0xDD, 0xDD}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandinDirectory directory;
        setenv("NDI_STANDIN_POISON", "1", 1);
        Pair pair;
        ASSERT_TRUE(pair.Ready());
        // Buffers start filled with their own index, which is what the no-refill case sends:
        // buffer 0 holds 0 and buffer 1 holds 1.
        std::vector<std::vector<uint8_t>> buffers(c.buffers, std::vector<uint8_t>(16, 0));
        for (size_t i = 0; i < c.buffers; ++i)
        {
            std::fill(buffers[i].begin(), buffers[i].end(), static_cast<uint8_t>(i));
        }
        // Two frame structures in turn, like VideoSet_t in the tool, so the one a pending send was
        // given is not overwritten by the next.
        NdiSdkVideoFrame_t frames[2];
        for (int i = 0; i < 6; ++i)
        {
            std::vector<uint8_t>& buffer = buffers[static_cast<size_t>(i) % c.buffers];
            if (c.refill)
            {
                std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(i));
            }
            frames[i % 2] = Uyvy(buffer.data());
            NDIlib_send_send_video_async_v2(pair.sender, &frames[i % 2]);
        }
        // Destroying the sender releases the sixth frame, so all six are waiting for the receiver.
        NDIlib_send_destroy(pair.sender);
        pair.sender = nullptr;
        std::vector<int> received;
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            NdiSdkVideoFrame_t video{};
            NdiSdkAudioFrame_t audio{};
            NdiSdkMetadataFrame_t metadata{};
            ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata)) << i;
            // The last byte is read, so a frame that is right only at its start is still caught.
            received.push_back(video.data[15]);
            NDIlib_recv_free_video_v2(pair.receiver, &video);
        }
        EXPECT_EQ(c.expected, received);
    }
}

TEST(StandinTransport, ReceiversGetWhatTheirBandwidthAsksFor)
{
    StandinDirectory directory;
    NdiSdkSend* sender = MakeSender("studio");
    ASSERT_NE(nullptr, sender);
    struct Case
    {
        int32_t bandwidth;
        std::vector<NdiSdkFrameType_e> expected;
        NdiSdkRecv* receiver;
    };
    // LOWEST still gets video; AUDIO_ONLY drops the video, and METADATA_ONLY keeps only the
    // metadata.
    Case cases[] = {
        {NDI_SDK_RECV_BANDWIDTH_HIGHEST, {NDI_SDK_FRAME_VIDEO, NDI_SDK_FRAME_AUDIO, NDI_SDK_FRAME_METADATA}, nullptr},
        {NDI_SDK_RECV_BANDWIDTH_LOWEST, {NDI_SDK_FRAME_VIDEO, NDI_SDK_FRAME_AUDIO, NDI_SDK_FRAME_METADATA}, nullptr},
        {NDI_SDK_RECV_BANDWIDTH_AUDIO_ONLY, {NDI_SDK_FRAME_AUDIO, NDI_SDK_FRAME_METADATA}, nullptr},
        {NDI_SDK_RECV_BANDWIDTH_METADATA_ONLY, {NDI_SDK_FRAME_METADATA}, nullptr},
    };
    // Four receivers find the sender by name with no URL; all four are connected before anything
    // is sent, so each gets the same three frames to filter.
    for (Case& c : cases)
    {
        c.receiver = MakeReceiver("studio", "", c.bandwidth);
        ASSERT_NE(nullptr, c.receiver);
    }
    ASSERT_TRUE(WaitForReceivers(sender, 4));
    std::vector<uint8_t> pixels(16, 7);
    NdiSdkVideoFrame_t frame = Uyvy(pixels.data());
    NDIlib_send_send_video_async_v2(sender, &frame);
    // The null send releases the video, so it goes out before the audio and the metadata.
    NDIlib_send_send_video_async_v2(sender, nullptr);
    std::vector<uint8_t> samples(64, 0);
    NdiSdkAudioFrame_t floats{48000, 1, 16, 0, NDI_SDK_FOURCC_FLTP, samples.data(), 64, nullptr, 0};
    NDIlib_send_send_audio_v3(sender, &floats);
    char text[] = "<x/>";
    NdiSdkMetadataFrame_t note{0, 0, text};
    NDIlib_send_send_metadata(sender, &note);
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.bandwidth);
        std::vector<NdiSdkFrameType_e> received;
        for (;;)
        {
            NdiSdkVideoFrame_t video{};
            NdiSdkAudioFrame_t audio{};
            NdiSdkMetadataFrame_t metadata{};
            // Everything was written before the last send returned: a pause means the end.
            const NdiSdkFrameType_e type = NDIlib_recv_capture_v3(c.receiver, &video, &audio, &metadata, 300);
            if (type == NDI_SDK_FRAME_NONE)
            {
                break;
            }
            received.push_back(type);
            // Each free call is given the frame only for its own kind and null otherwise, so a
            // captured frame is freed once.
            NDIlib_recv_free_video_v2(c.receiver, type == NDI_SDK_FRAME_VIDEO ? &video : nullptr);
            NDIlib_recv_free_audio_v3(c.receiver, type == NDI_SDK_FRAME_AUDIO ? &audio : nullptr);
            NDIlib_recv_free_metadata(c.receiver, type == NDI_SDK_FRAME_METADATA ? &metadata : nullptr);
        }
        EXPECT_EQ(c.expected, received);
        NDIlib_recv_destroy(c.receiver);
    }
    NDIlib_send_destroy(sender);
}

TEST(StandinTransport, InjectedFaults)
{
    {
        SCOPED_TRACE("create calls that return null");
        StandinDirectory directory;
        // Faults are named in a comma-separated list, and the space after the first comma is
        // tolerated; all three creates must then fail.
        setenv("NDI_STANDIN_FAULTS", "find-create-null, recv-create-null,send-create-null", 1);
        NdiSdkFindSettings_t find{};
        EXPECT_EQ(nullptr, NDIlib_find_create_v3(&find));
        EXPECT_EQ(nullptr, MakeReceiver("x", ""));
        EXPECT_EQ(nullptr, MakeSender("x"));
        // Naming only the receiver fault leaves senders working, so each fault applies to its own
        // kind of object.
        setenv("NDI_STANDIN_FAULTS", "recv-create-null", 1);
        NdiSdkSend* sender = MakeSender("x");
        EXPECT_NE(nullptr, sender);
        NDIlib_send_destroy(sender);
    }
    {
        SCOPED_TRACE("a connection dropped after two frames, made again later");
        StandinDirectory directory;
        setenv("NDI_STANDIN_FAULTS", "drop-connection-after=2", 1);
        Pair pair;
        ASSERT_TRUE(pair.Ready());
        char text[] = "<n/>";
        NdiSdkMetadataFrame_t note{0, 0, text};
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        // Two frames arrive normally before the fault drops the connection.
        for (int i = 0; i < 2; ++i)
        {
            NDIlib_send_send_metadata(pair.sender, &note);
            ASSERT_EQ(NDI_SDK_FRAME_METADATA, Capture(pair.receiver, video, audio, metadata));
            NDIlib_recv_free_metadata(pair.receiver, &metadata);
        }
        // The sender sees the receiver go; the receiver's next call connects again.
        bool gone = false;
        // Up to 100 polls 20 ms apart, about 2 s, for the sender's count to reach 0.
        for (int i = 0; i < 100 && !gone; ++i)
        {
            gone = NDIlib_send_get_no_connections(pair.sender, 0) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone);
        EXPECT_EQ(1, NDIlib_recv_get_no_connections(pair.receiver));
        ASSERT_TRUE(WaitForReceivers(pair.sender, 1));
        // After the reconnection one more frame must get through.
        NDIlib_send_send_metadata(pair.sender, &note);
        ASSERT_EQ(NDI_SDK_FRAME_METADATA, Capture(pair.receiver, video, audio, metadata));
        NDIlib_recv_free_metadata(pair.receiver, &metadata);
    }
    {
        SCOPED_TRACE("a compressed header that claims more than arrived");
        StandinDirectory directory;
        setenv("NDI_STANDIN_FAULTS", "oversize-compressed-header", 1);
        Pair pair;
        ASSERT_TRUE(pair.Ready());
        NdiSdkCompressedPacket_t packet{};
        packet.fourcc = NDI_SDK_FOURCC_HEVC;
        packet.payloadSize = 10;
        // The bytes sent agree with their header; only the fault enlarges the header's claim, so
        // parsing the received frame must fail.
        std::vector<uint8_t> bytes(NDI_SDK_COMPRESSED_HEADER_SIZE + 10, 0);
        NdiSdkWriteCompressedHeader(bytes.data(), &packet);
        NdiSdkVideoFrame_t frame{};
        frame.fourcc = NDI_SDK_FOURCC_HEVC;
        frame.data = bytes.data();
        frame.strideOrSize = static_cast<int32_t>(bytes.size());
        NDIlib_send_send_video_async_v2(pair.sender, &frame);
        NDIlib_send_send_video_async_v2(pair.sender, nullptr);
        NdiSdkVideoFrame_t video{};
        NdiSdkAudioFrame_t audio{};
        NdiSdkMetadataFrame_t metadata{};
        ASSERT_EQ(NDI_SDK_FRAME_VIDEO, Capture(pair.receiver, video, audio, metadata));
        NdiSdkCompressedPacket_t received;
        EXPECT_FALSE(NdiSdkReadCompressedPacket(video.data, static_cast<uint64_t>(video.strideOrSize), &received));
        NDIlib_recv_free_video_v2(pair.receiver, &video);
    }
}

// A receiver that names its sender follows it when the sender comes back as a new object.
TEST(StandinTransport, ReceiverByNameFollowsASenderThatComesBack)
{
    StandinDirectory directory;
    NdiSdkSend* sender = MakeSender("returning");
    ASSERT_NE(nullptr, sender);
    // The receiver names its sender and gives no URL, so it is matched by name alone.
    NdiSdkRecv* receiver = MakeReceiver("returning", "");
    ASSERT_NE(nullptr, receiver);
    ASSERT_TRUE(WaitForReceivers(sender, 1));
    NDIlib_send_destroy(sender);
    sender = MakeSender("returning");
    ASSERT_NE(nullptr, sender);
    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};
    // The receiver notices the old connection ended and finds the new sender by its name.
    EXPECT_EQ(NDI_SDK_FRAME_NONE, NDIlib_recv_capture_v3(receiver, &video, &audio, &metadata, 200));
    ASSERT_TRUE(WaitForReceivers(sender, 1));
    char text[] = "<back/>";
    NdiSdkMetadataFrame_t note{0, 0, text};
    NDIlib_send_send_metadata(sender, &note);
    ASSERT_EQ(NDI_SDK_FRAME_METADATA, Capture(receiver, video, audio, metadata));
    EXPECT_STREQ("<back/>", metadata.data);
    NDIlib_recv_free_metadata(receiver, &metadata);
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}
} // namespace
