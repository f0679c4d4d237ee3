// Frame records and helpers: the format table, the buffer layouts, plane copies that honour each
// plane's stride, and compressed packets from a remote sender whose header sizes are checked
// against the bytes that arrived (the ASan run reads nothing outside them).

#include "NdiFrame.h"

#include "NdiSdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace Qor;

// Packs the first four characters of text, which must hold at least four.
uint32_t Fourcc(const char* text)
{
    return NDI_SDK_FOURCC(text[0], text[1], text[2], text[3]);
}

// Each row gives a format number, its fourcc or none, and whether it counts as compressed video.
// Only 23 to 26 and 33 to 36 do; the SHQ codes do not.
TEST(NdiFormats, FourccTable)
{
    struct Row
    {
        int32_t format;
        const char* fourcc; // null: none
        bool compressed;
    };
    const Row rows[] = {
        {0, nullptr, false},  {1, "I420", false},  {2, "NV12", false},  {3, nullptr, false},  {4, nullptr, false},
        {5, "UYVY", false},   {6, "RGBA", false},  {7, "RGBX", false},  {8, "BGRA", false},   {9, "BGRX", false},
        {10, nullptr, false}, {17, nullptr, false}, {22, nullptr, false}, {23, "H264", true}, {24, "HEVC", true},
        {25, "h264", true},   {26, "hevc", true},  {27, "SHQ0", false}, {28, "SHQ2", false},  {29, "SHQ7", false},
        {30, "shq0", false},  {31, "shq2", false}, {32, "shq7", false}, {33, "A264", true},   {34, "AEVC", true},
        {35, "a264", true},   {36, "aevc", true},  {37, nullptr, false}, {-1, nullptr, false}, {1000, nullptr, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(row.compressed, IsCompresseVideoFormat(row.format));
        if (row.fourcc == nullptr)
        {
            // Formats without a fourcc, including negative and far-out values, map to
            // NDI_NO_FOURCC.
            EXPECT_EQ(NDI_NO_FOURCC, VideoToNdiVideoConvert(row.format));
            continue;
        }
        EXPECT_EQ(Fourcc(row.fourcc), VideoToNdiVideoConvert(row.format));
        // A mapped fourcc converts back to the same format, so each mapping in the table runs both
        // ways.
        EXPECT_EQ(row.format, NdiVideoFormatToVideoConvert(Fourcc(row.fourcc)));
        // The extended conversion knows only the codes from 23 upward and returns 0 for the lower
        // ones.
        EXPECT_EQ(row.format >= 23 ? row.format : 0, NdiVideoExFormatToVideoConvert(Fourcc(row.fourcc)));
    }
    // Fourccs outside the table, the compressed-audio one among them, give VIDEO_FORMAT_NONE.
    // Lowercase h265 is not taken for hevc.
    for (const char* other : {"FLTp", "Opus", "YUY2", "h265"})
    {
        EXPECT_EQ(VIDEO_FORMAT_NONE, NdiVideoFormatToVideoConvert(Fourcc(other))) << other;
    }
    EXPECT_EQ(VIDEO_FORMAT_NONE, NdiVideoFormatToVideoConvert(NDI_COMPRESSED_AUDIO_FOURCC));
}

TEST(NdiFormats, BufferLayouts)
{
    struct Row
    {
        const char* name;
        int32_t format;
        uint32_t width;
        uint32_t height;
        uint32_t size;
        std::vector<uint32_t> offsets;
        std::vector<uint32_t> strides;
        uint32_t bufferSize;
    };
    // Plane offsets and the total are rounded up to multiples of 32, while strides stay at the
    // plane's width. Example, I420 5x3: a 15-byte Y plane, then 3 by 2 = 6 chroma bytes at 32, the
    // second chroma plane at 64, and a total of 70 rounded up to 96.
    const Row rows[] = {
        {"I420 16x8", 1, 16, 8, 0, {0, 128, 160}, {16, 8, 8}, 192},
        {"UYVY 3x2", 5, 3, 2, 0, {0}, {8}, 32},
        {"I420 5x3", 1, 5, 3, 0, {0, 32, 64}, {5, 3, 3}, 96},
        {"NV12 5x3", 2, 5, 3, 0, {0, 32}, {5, 6}, 64},
        {"BGRA 3x3", 8, 3, 3, 0, {0}, {12}, 64},
        {"GRAY8 5x5", 10, 5, 5, 0, {0}, {5}, 32},
        {"YUV444P 4x4", 11, 4, 4, 0, {0, 32, 64}, {4, 4, 4}, 96},
        {"RGB24 2x2", 12, 2, 2, 0, {0}, {6}, 32},
        {"YUV422P 4x2", 13, 4, 2, 0, {0, 32, 64}, {4, 2, 2}, 96},
        {"YUVA420P 16x8", 14, 16, 8, 0, {0, 128, 160, 192}, {16, 8, 8, 16}, 320},
        {"YUVA444P 4x4", 16, 4, 4, 0, {0, 32, 64, 96}, {4, 4, 4, 4}, 128},
        {"YUV420P16 4x3", 18, 4, 3, 0, {0, 32, 64}, {8, 4, 4}, 96},
        {"P016 4x3", 19, 4, 3, 0, {0, 32}, {8, 8}, 64},
        {"YUV422P16 4x2", 20, 4, 2, 0, {0, 32, 64}, {8, 4, 4}, 96},
        {"YUVA444P16 2x2", 22, 2, 2, 0, {0, 32, 64, 96}, {4, 4, 4, 4}, 128},
        {"H264 of 100 bytes", 23, 1920, 1080, 100, {0}, {128}, 128},
        {"SHQ2 of 33 bytes", 28, 8, 8, 33, {0}, {64}, 64},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // For the two compressed rows the size argument is the payload length: 100 bytes give one
        // 128-byte plane and 33 give 64, with the stride equal to the buffer.
        VideoFrame_t* frame = CreateVideoFrame(row.format, row.width, row.height, row.size);
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ(row.format, frame->format);
        EXPECT_EQ(row.width, frame->width);
        EXPECT_EQ(row.height, frame->height);
        // UYVY 3x2 gets a stride of 8 rather than 6, and its 16 bytes round up to 32.
        EXPECT_EQ(row.bufferSize, frame->dataSize);
        ASSERT_NE(nullptr, frame->planes[0]);
        for (size_t p = 0; p < MAX_VIDEO_PLANES; ++p)
        {
            if (p < row.offsets.size())
            {
                // YUVA420P 16x8 puts the full-size alpha plane after both chroma planes: 128 + 32
                // + 32 = 192, plus 128 gives 320.
                EXPECT_EQ(row.offsets[p], static_cast<uint32_t>(frame->planes[p] - frame->planes[0])) << p;
                EXPECT_EQ(row.strides[p], frame->strides[p]) << p;
            }
            else
            {
                // Planes past the format's count stay null.
                EXPECT_EQ(nullptr, frame->planes[p]) << p;
            }
        }
        // The whole buffer is there and zeroed (ASan checks the bounds).
        for (uint32_t i = 0; i < frame->dataSize; ++i)
        {
            ASSERT_EQ(0, frame->planes[0][i]) << i;
        }
        DestroyVideoFrame(frame);
    }
    // Formats with no layout give a record without a buffer. The width is kept, except for format
    // 0, where it is 0.
    for (int32_t format : {0, 37, 100})
    {
        SCOPED_TRACE(format);
        VideoFrame_t* frame = CreateVideoFrame(format, 16, 8, 10);
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ(nullptr, frame->planes[0]);
        EXPECT_EQ(0u, frame->dataSize);
        EXPECT_EQ(format == 0 ? 0u : 16u, frame->width);
        DestroyVideoFrame(frame); // frees the record alone
    }
    // A BGRA frame of 100000 by 100000 would need 4·10^10 bytes, more than a 32-bit size holds,
    // and creation gives null.
    EXPECT_EQ(nullptr, CreateVideoFrame(VIDEO_FORMAT_BGRA, 100000, 100000, 0));
    // Destroying null is accepted.
    DestroyVideoFrame(nullptr);
}

// Source planes with strides wider than the destination's, and an odd number of lines: each
// plane is copied line by line with its own strides, chroma lines rounded up.
TEST(NdiFormats, PlaneCopiesUseEachPlanesOwnStride)
{
    struct Row
    {
        const char* name;
        int32_t format;
        uint32_t width;
        uint32_t height;
        std::vector<uint32_t> sourceStrides;
        std::vector<uint32_t> lines;      // lines of each plane
        std::vector<uint32_t> lineBytes;  // bytes that matter in each line
    };
    // Chroma line counts round up, so 3 luma lines give 2 for I420. Line bytes are the real
    // content: 3 for 5-pixel I420 chroma, 6 for interleaved NV12 chroma, 6 for 3 UYVY pixels. The
    // YUVA420P alpha plane keeps full size.
    const Row rows[] = {
        {"I420 5x3", VIDEO_FORMAT_I420, 5, 3, {8, 7, 6}, {3, 2, 2}, {5, 3, 3}},
        {"NV12 5x3", VIDEO_FORMAT_NV12, 5, 3, {9, 10}, {3, 2}, {5, 6}},
        {"YUVA420P 4x5", VIDEO_FORMAT_YUVA420P, 4, 5, {6, 5, 4, 7}, {5, 3, 3, 5}, {4, 2, 2, 4}},
        {"UYVY 3x3", VIDEO_FORMAT_UYVY, 3, 3, {16}, {3}, {6}},
        {"YUV422P 4x3", VIDEO_FORMAT_YUV422P, 4, 3, {4, 8, 8}, {3, 3, 3}, {4, 2, 2}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<uint8_t>> planes;
        VideoFrame_t source{};
        source.format = static_cast<VideoFormat_e>(row.format);
        source.width = row.width;
        source.height = row.height;
        for (size_t p = 0; p < row.sourceStrides.size(); ++p)
        {
            // Each source plane is exactly stride × lines bytes, so reading past its last line
            // leaves the vector.
            planes.emplace_back(static_cast<size_t>(row.sourceStrides[p]) * row.lines[p]);
            for (size_t i = 0; i < planes[p].size(); ++i)
            {
                // Offsetting each plane's values by 64 keeps the planes distinguishable, so a
                // swapped plane shows in the comparison.
                planes[p][i] = static_cast<uint8_t>(p * 64 + i);
            }
            source.planes[p] = planes[p].data();
            source.strides[p] = row.sourceStrides[p];
        }
        source.dataSize = 1;
        // The copy gets a new buffer with its own strides, which may differ from the source's.
        VideoFrame_t* copy = CreateAndSetVideoFrame(source);
        ASSERT_NE(nullptr, copy);
        for (size_t p = 0; p < row.sourceStrides.size(); ++p)
        {
            for (uint32_t line = 0; line < row.lines[p]; ++line)
            {
                // Only lineBytes of each line are compared, since the padding in the two buffers
                // may differ.
                EXPECT_EQ(0, std::memcmp(copy->planes[p] + line * copy->strides[p],
                                         planes[p].data() + line * row.sourceStrides[p], row.lineBytes[p]))
                    << "plane " << p << " line " << line;
            }
        }
        // The clone must match the copy over its whole buffer, dataSize bytes from planes[0].
        VideoFrame_t* clone = CloneVideoFrame(*copy);
        ASSERT_NE(nullptr, clone);
        EXPECT_EQ(0, std::memcmp(clone->planes[0], copy->planes[0], copy->dataSize));
        DestroyVideoFrame(clone);
        DestroyVideoFrame(copy);
    }
}

// The SDK hands an uncompressed frame as one pointer and one stride; the planes are found where
// its layout puts them.
TEST(NdiFormats, SdkPlanesFollowTheSdkLayout)
{
    VideoFrame_t frame{};
    frame.format = VIDEO_FORMAT_I420;
    frame.height = 3;
    std::vector<uint8_t> data(64);
    // SDK planes follow one another without padding. I420 at stride 5 with 3 lines has 15 Y bytes
    // and chroma of stride 3 over 2 lines, so U starts at 15, V at 21, and the total is 27.
    EXPECT_EQ(5u * 3 + 2 * 3 * 2, SetSdkPlanes(frame, data.data(), 5));
    EXPECT_EQ(data.data() + 15, frame.planes[1]);
    EXPECT_EQ(data.data() + 21, frame.planes[2]);
    EXPECT_EQ(3u, frame.strides[1]);
    frame.format = VIDEO_FORMAT_NV12;
    // NV12 puts interleaved chroma at stride 6 for 2 lines after the 15 luma bytes, again 27. The
    // third plane left by I420 is cleared.
    EXPECT_EQ(5u * 3 + 6 * 2, SetSdkPlanes(frame, data.data(), 5));
    EXPECT_EQ(6u, frame.strides[1]);
    EXPECT_EQ(nullptr, frame.planes[2]);
    frame.format = VIDEO_FORMAT_UYVY;
    // UYVY is one plane, stride 8 over 3 lines. A compressed format gets no planes and 0 bytes.
    EXPECT_EQ(24u, SetSdkPlanes(frame, data.data(), 8));
    EXPECT_EQ(nullptr, frame.planes[1]);
    frame.format = VIDEO_FORMAT_H264;
    EXPECT_EQ(0u, SetSdkPlanes(frame, data.data(), 8));
}

// A compressed packet exactly as long as it claims to be, in its own allocation so that ASan
// sees any byte read past it.
std::vector<uint8_t> Packet(uint32_t headerSize, uint32_t payloadSize, uint32_t extraSize, size_t actual)
{
    // A packet too short for a header is left as filler bytes only.
    std::vector<uint8_t> bytes(actual, 0xAB);
    if (actual >= NDI_SDK_COMPRESSED_HEADER_SIZE)
    {
        NdiSdkCompressedPacket_t packet{};
        packet.fourcc = NDI_SDK_FOURCC_H264;
        packet.pts = 1000;
        packet.dts = 900;
        packet.flags = 1;
        packet.payloadSize = payloadSize;
        packet.extraSize = extraSize;
        NdiSdkWriteCompressedHeader(bytes.data(), &packet);
        // The header's size field is then overwritten with the row's value, so packets can claim
        // header sizes the writer would not produce.
        NdiSdkWriteLe(bytes.data(), headerSize, 4);
    }
    return bytes;
}

TEST(NdiFormats, CompressedHeadersAreCheckedAgainstTheBytesReceived)
{
    struct Row
    {
        const char* name;
        uint32_t headerSize;
        uint32_t payloadSize;
        uint32_t extraSize;
        size_t actual;
        bool accepted;
    };
    // A packet is accepted only when at least 44 bytes arrived, the header size is at least 44,
    // and header + payload + extra, summed without wrapping, fits the bytes received. So 44 + 20 +
    // 6 = 70 fits and 44 + 27 = 71 does not. 0xFFFFFFF0 + 0x20 would wrap to 16 in 32 bits and
    // seem to fit.
    const Row rows[] = {
        {"exact fit", 44, 20, 6, 70, true},
        {"no extra data", 44, 26, 0, 70, true},
        {"trailing bytes", 44, 20, 0, 70, true},
        {"a longer header", 48, 20, 2, 70, true},
        {"empty payload", 44, 0, 0, 44, true},
        {"shorter than a header", 44, 0, 0, 43, false},
        {"nothing at all", 44, 0, 0, 0, false},
        {"header size below 44", 40, 20, 0, 70, false},
        {"header size past the end", 71, 0, 0, 70, false},
        {"payload one byte too long", 44, 27, 0, 70, false},
        {"extra data one byte too long", 44, 20, 7, 70, false},
        {"payload size near 4 GiB", 44, 0xFFFFFFFF, 0, 70, false},
        {"sizes that wrap in 32 bits", 44, 0xFFFFFFF0, 0x20, 70, false},
        {"header size that wraps with the payload", 0xFFFFFFFF, 2, 0, 70, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> bytes = Packet(row.headerSize, row.payloadSize, row.extraSize, row.actual);
        VideoFrame_t sdk{};
        sdk.format = VIDEO_FORMAT_H264;
        sdk.width = 160;
        sdk.height = 120;
        // An empty packet is passed as a null pointer with size 0.
        sdk.planes[0] = bytes.empty() ? nullptr : bytes.data();
        sdk.dataSize = static_cast<uint32_t>(bytes.size());
        VideoFrame_t* video = CreateAndSetVideoFrame(sdk);
        // The audio path reads the same packet and must reach the same verdict.
        AudioFrame_t* audio = CreateAudioFrame(bytes.empty() ? nullptr : bytes.data(), AUDIO_FORMAT_COMPRESSED, 2, 1024,
                                               48000, 1, 2, static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(row.accepted, video != nullptr);
        EXPECT_EQ(row.accepted, audio != nullptr);
        if (video != nullptr)
        {
            EXPECT_EQ(row.payloadSize, video->compressedSize);
            // The frame's dataSize is the payload alone, not the whole packet.
            EXPECT_EQ(row.payloadSize, video->dataSize);
            EXPECT_EQ(row.extraSize, video->extraDataSize);
            EXPECT_EQ(1000, video->presentationTime);
            EXPECT_EQ(900, video->decodingTime);
            EXPECT_EQ(1u, video->flags);
            EXPECT_EQ(NDI_SDK_FOURCC_H264, video->fourcc);
            if (row.payloadSize != 0)
            {
                // The payload is taken from just after the claimed header, at 48 bytes in the
                // longer-header row.
                EXPECT_EQ(0, std::memcmp(video->planes[0], bytes.data() + row.headerSize, row.payloadSize));
            }
            // No extra data gives a null extraData.
            EXPECT_EQ(row.extraSize != 0, video->extraData != nullptr);
            EXPECT_EQ(row.payloadSize, audio->compressedSize);
            EXPECT_EQ(row.extraSize, audio->extraDataSize);
        }
        DestroyVideoFrame(video);
        DestroyAudioFrame(audio);
    }
}

TEST(NdiFormats, AudioAndMetadataFrames)
{
    // Planar float with the SDK's stride (wider than the samples): each channel read at its stride.
    const uint32_t samples = 10;
    const uint32_t stride = 64;
    // Nine channels of 64 bytes each, of which 10 float samples use 40.
    std::vector<uint8_t> planar(stride * 9);
    for (size_t i = 0; i < planar.size(); ++i)
    {
        planar[i] = static_cast<uint8_t>(i);
    }
    AudioFrame_t* audio = CreateAudioFrame(planar.data(), AUDIO_FORMAT_FLOAT_PLANAR, 9, samples, 48000, 5, 6, stride);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(9u, audio->channelCount);
    // dataSize records the stride, not samples × 4.
    EXPECT_EQ(stride, audio->dataSize);
    for (uint32_t c = 0; c < MAX_AUDIO_CHANNELS; ++c)
    {
        ASSERT_NE(nullptr, audio->channels[c]);
        EXPECT_EQ(0, std::memcmp(audio->channels[c], planar.data() + c * stride, samples * 4)) << c;
    }
    DestroyAudioFrame(audio);
    // A stride of 39 is below the 40 bytes that 10 float samples need, so creation gives null.
    EXPECT_EQ(nullptr, CreateAudioFrame(planar.data(), AUDIO_FORMAT_FLOAT_PLANAR, 2, samples, 48000, 5, 6, 39));
    // Format value 3 is refused for audio.
    EXPECT_EQ(nullptr, CreateAudioFrame(planar.data(), 3, 2, samples, 48000, 5, 6, 64));

    // Opus is copied as one block of 33 bytes into channels[0], whatever the channel count.
    AudioFrame_t* opus = CreateAudioFrame(planar.data(), AUDIO_FORMAT_OPUS, 2, 960, 48000, 5, 6, 33);
    ASSERT_NE(nullptr, opus);
    EXPECT_EQ(33u, opus->dataSize);
    EXPECT_EQ(0, std::memcmp(opus->channels[0], planar.data(), 33));
    DestroyAudioFrame(opus);

    // Length 0 gives no text, whatever string is passed, but the timecode is still kept.
    MetadataFrame_t* empty = CreateMetadataFrame("ignored", 0, 9);
    EXPECT_EQ(nullptr, empty->text);
    EXPECT_EQ(9, empty->timecode);
    DestroyMetadataFrame(empty);
    // A length past the string's end is padded with zero bytes, and a shorter one cuts the string.
    MetadataFrame_t* padded = CreateMetadataFrame("ab", 5, 0);
    EXPECT_EQ(0, std::memcmp(padded->text, "ab\0\0\0", 5));
    DestroyMetadataFrame(padded);
    MetadataFrame_t* cut = CreateMetadataFrame("abcdef", 3, 0);
    EXPECT_EQ(0, std::memcmp(cut->text, "abc", 3));
    DestroyMetadataFrame(cut);
    // Both destroy functions accept null.
    DestroyAudioFrame(nullptr);
    DestroyMetadataFrame(nullptr);
}

TEST(NdiFormats, ClonesOwnTheirCompressedData)
{
    std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
    std::vector<uint8_t> extra = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68};
    VideoFrame_t view{};
    view.format = VIDEO_FORMAT_H264;
    view.fourcc = NDI_SDK_FOURCC_H264;
    view.planes[0] = payload.data();
    view.compressedSize = static_cast<uint32_t>(payload.size());
    // dataSize claims 200 bytes more than the payload, and the clone trims it to compressedSize.
    view.dataSize = view.compressedSize + 200;
    view.extraData = extra.data();
    view.extraDataSize = static_cast<uint32_t>(extra.size());
    view.presentationTime = 7;
    view.flags = 1;
    VideoFrame_t* clone = CloneVideoFrame(view);
    ASSERT_NE(nullptr, clone);
    // Overwriting the sources shows that the clone holds its own payload and extra data.
    std::fill(payload.begin(), payload.end(), 0xEE);
    std::fill(extra.begin(), extra.end(), 0xEE);
    EXPECT_EQ(8u, clone->compressedSize);
    EXPECT_EQ(8u, clone->dataSize);
    EXPECT_EQ(0x65, clone->planes[0][4]);
    EXPECT_EQ(0x67, clone->extraData[4]);
    EXPECT_EQ(7, clone->presentationTime);
    EXPECT_EQ(1u, clone->flags);
    DestroyVideoFrame(clone);
    // A payload longer than the buffer claims to hold is refused.
    view.compressedSize = view.dataSize + 1;
    EXPECT_EQ(nullptr, CloneVideoFrame(view));
}
} // namespace
