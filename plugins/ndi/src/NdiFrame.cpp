/*
 * Builds, copies and frees the frame records passed between the SDK and the rest of the system.
 * ComputeLayout decides how a single zero-filled buffer is split into planes for each format.
 * CreateVideoFrame allocates according to that layout, and CopyVideoFrame copies either row by row
 * or as one payload. CloneVideoFrame and CreateAndSetVideoFrame combine the two for plane frames
 * and for compressed packets. The fourcc tables map SDK codes to formats in both directions, and
 * each Create function's record is freed by the matching Destroy function.
 */
#include "NdiFrame.h"

#include "NdiSdk.h"

#include <algorithm>
#include <cstring>

namespace Qor
{
namespace
{
// No frame this system handles comes near this; a larger layout is a wrong description.
const uint64_t MAX_BUFFER = 512ull * 1024 * 1024;

// Offsets and strides are bytes from the start of one buffer; size is its total, 0 for a format
// without a layout.
struct Layout_t
{
    uint32_t planes = 0;
    uint64_t offsets[MAX_VIDEO_PLANES] = {0, 0, 0, 0};
    uint64_t strides[MAX_VIDEO_PLANES] = {0, 0, 0, 0};
    uint64_t size = 0;
};

// Rounds up to a multiple of 32: 33 becomes 64, and 64 stays 64.
uint64_t Align32(uint64_t x)
{
    return (x + 31) & ~31ull;
}

// Rounds up to even: 5 becomes 6.
uint64_t Even(uint64_t x)
{
    return (x + 1) & ~1ull;
}

void SetPlanes(Layout_t& layout, std::initializer_list<uint64_t> offsets, std::initializer_list<uint64_t> strides)
{
    // Callers pass two lists of equal length with at most MAX_VIDEO_PLANES entries.
    layout.planes = static_cast<uint32_t>(offsets.size());
    std::copy(offsets.begin(), offsets.end(), layout.offsets);
    std::copy(strides.begin(), strides.end(), layout.strides);
}

// The buffer layout of a new frame of the format.
Layout_t ComputeLayout(int32_t format, uint64_t w, uint64_t h, uint64_t size)
{
    // The products are 64-bit, so 32-bit dimensions cannot wrap here.
    Layout_t layout;
    const uint64_t wh = w * h;
    const uint64_t half = (w + 1) / 2;
    switch (format)
    {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_YUVA420P:
    case VIDEO_FORMAT_YUV422P:
    case VIDEO_FORMAT_YUVA422P:
    {
        const bool is420 = format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_YUVA420P;
        // I420 at 3×3 gives wh 9, half 2, s 4 and chroma Align32(9) = 32, with planes at 0, 32 and
        // 64, strides 3, 2 and 2, and size 96.
        const uint64_t s = half * (is420 ? (h + 1) / 2 : h);
        const uint64_t chroma = Align32(wh);
        if (format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_YUV422P)
        {
            SetPlanes(layout, {0, chroma, chroma + Align32(s)}, {w, half, half});
            layout.size = chroma + 2 * Align32(s);
        }
        else
        {
            // The alpha plane comes last and is as large as luma, hence the second chroma term in
            // the size.
            SetPlanes(layout, {0, chroma, chroma + Align32(s), chroma + 2 * Align32(s)}, {w, half, half, w});
            layout.size = 2 * chroma + 2 * Align32(s);
        }
        break;
    }
    case VIDEO_FORMAT_NV12:
        // NV12 at 3×3 puts the chroma plane at 32 with stride 4, for a size of Align32(32 + 4 × 2)
        // = 64.
        SetPlanes(layout, {0, Align32(wh)}, {w, Even(w)});
        layout.size = Align32(Align32(wh) + Even(w) * ((h + 1) / 2));
        break;
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_UYVY:
    {
        // Two bytes per pixel, with rows padded to four bytes: width 3 gives stride 8.
        const uint64_t stride = (2 * w + 3) & ~3ull;
        SetPlanes(layout, {0}, {stride});
        layout.size = Align32(h * stride);
        break;
    }
    case VIDEO_FORMAT_RGBA:
    case VIDEO_FORMAT_RGBX:
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_ARGB:
        SetPlanes(layout, {0}, {4 * w});
        layout.size = Align32(4 * wh);
        break;
    case VIDEO_FORMAT_GRAY8:
        SetPlanes(layout, {0}, {w});
        layout.size = Align32(wh);
        break;
    case VIDEO_FORMAT_YUV444P:
        SetPlanes(layout, {0, Align32(wh), 2 * Align32(wh)}, {w, w, w});
        layout.size = 3 * Align32(wh);
        break;
    case VIDEO_FORMAT_RGB24:
        SetPlanes(layout, {0}, {3 * w});
        layout.size = Align32(3 * wh);
        break;
    case VIDEO_FORMAT_YUVA444P:
        SetPlanes(layout, {0, Align32(wh), 2 * Align32(wh), 3 * Align32(wh)}, {w, w, w, w});
        layout.size = 4 * Align32(wh);
        break;
    case VIDEO_FORMAT_YUV420P16:
    case VIDEO_FORMAT_YUV422P16:
    {
        // With two-byte samples, Even(w) is the byte width of a half-width chroma row, and Even(h)
        // × half equals (h+1)/2 such rows.
        const uint64_t s = format == VIDEO_FORMAT_YUV420P16 ? Even(h) * half : 2 * h * half;
        const uint64_t chroma = Align32(2 * wh);
        SetPlanes(layout, {0, chroma, chroma + Align32(s)}, {2 * w, Even(w), Even(w)});
        layout.size = chroma + 2 * Align32(s);
        break;
    }
    case VIDEO_FORMAT_P016:
        SetPlanes(layout, {0, Align32(2 * wh)}, {2 * w, 2 * Even(w)});
        // Even(w) × Even(h) equals (h+1)/2 rows at the chroma stride of 2 × Even(w).
        layout.size = Align32(Align32(2 * wh) + Even(w) * Even(h));
        break;
    case VIDEO_FORMAT_YUV444P16:
        SetPlanes(layout, {0, Align32(2 * wh), 2 * Align32(2 * wh)}, {2 * w, 2 * w, 2 * w});
        layout.size = 3 * Align32(2 * wh);
        break;
    case VIDEO_FORMAT_YUVA444P16:
        SetPlanes(layout, {0, Align32(2 * wh), 2 * Align32(2 * wh), 3 * Align32(2 * wh)}, {2 * w, 2 * w, 2 * w, 2 * w});
        layout.size = 4 * Align32(2 * wh);
        break;
    default:
        // Compressed formats get one plane whose stride and size are the payload size rounded up,
        // so 100 bytes gives 128; any other format keeps size 0.
        if (format >= VIDEO_FORMAT_H264 && format <= VIDEO_FORMAT_AEVC_LOWER)
        {
            SetPlanes(layout, {0}, {Align32(size)});
            layout.size = Align32(size);
        }
        break;
    }
    return layout;
}

// Lines of plane `plane` when the picture has `lines` lines: the chroma planes of the 4:2:0
// layouts have half as many, rounded up.
uint64_t PlaneLines(int32_t format, uint32_t plane, uint64_t lines)
{
    const bool halfChroma = format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_NV12 ||
                            format == VIDEO_FORMAT_YUVA420P || format == VIDEO_FORMAT_YUV420P16 ||
                            format == VIDEO_FORMAT_P016;
    // NV12 and P016 have no plane 2, and plane 3 (alpha) always has full lines; with five lines,
    // chroma gets three.
    const bool chromaPlane = plane == 1 || (plane == 2 && format != VIDEO_FORMAT_NV12 && format != VIDEO_FORMAT_P016);
    return halfChroma && chromaPlane ? (lines + 1) / 2 : lines;
}

void CopyScalars(VideoFrame_t& frame, const VideoFrame_t& source)
{
    // Header fields only; the caller sets buffers, strides, sizes, times and flags.
    frame.format = source.format;
    frame.timestamp = source.timestamp;
    frame.timecode = source.timecode;
    frame.width = source.width;
    frame.height = source.height;
    frame.frameRateNumerator = source.frameRateNumerator;
    frame.frameRateDenominator = source.frameRateDenominator;
    frame.frameFormatType = source.frameFormatType;
    frame.pictureAspectRatio = source.pictureAspectRatio;
}

unsigned char* CopyBytes(const unsigned char* data, uint64_t size)
{
    // Returns null when there are no bytes, so a zero size never allocates.
    if (size == 0 || data == nullptr)
    {
        return nullptr;
    }
    unsigned char* copy = new unsigned char[size];
    std::memcpy(copy, data, size);
    return copy;
}

void SetExtraData(VideoFrame_t& frame, const unsigned char* data, uint32_t size)
{
    frame.extraData = CopyBytes(data, size);
    frame.extraDataSize = frame.extraData != nullptr ? size : 0;
}

// A compressed frame as a new frame of the source's format: the packet's payload in a buffer of
// `bufferSize` bytes (at least the payload), its extra data and header fields.
VideoFrame_t* MakeCompressedCopy(const VideoFrame_t& source, const NdiSdkCompressedPacket_t& packet,
                                 uint32_t bufferSize)
{
    // For a compressed format the layout is one plane of bufferSize rounded up to 32; the
    // zero-filled tail behind the payload serves as padding.
    VideoFrame_t* frame = CreateVideoFrame(source.format, source.width, source.height, bufferSize);
    if (frame == nullptr)
    {
        return nullptr;
    }
    CopyScalars(*frame, source);
    // A view holding only the payload sends CopyVideoFrame down its single-plane path, which
    // copies at most the destination stride.
    VideoFrame_t view{};
    view.planes[0] = const_cast<unsigned char*>(packet.payload);
    view.dataSize = packet.payloadSize;
    CopyVideoFrame(*frame, view, source.format, source.height);
    // dataSize reports the payload, not the larger buffer.
    frame->dataSize = packet.payloadSize;
    frame->compressedSize = packet.payloadSize;
    frame->fourcc = packet.fourcc;
    frame->presentationTime = packet.pts;
    frame->decodingTime = packet.dts;
    frame->flags = packet.flags;
    SetExtraData(*frame, packet.extra, packet.extraSize);
    return frame;
}

// An uncompressed (or SpeedHQ) frame as a new frame with its own compact layout.
VideoFrame_t* MakePlaneCopy(const VideoFrame_t& source)
{
    // source.dataSize matters only to payload layouts; a format in the payload range that
    // IsCompresseVideoFormat rejects still gets one plane, copied up to its stride.
    VideoFrame_t* frame = CreateVideoFrame(source.format, source.width, source.height, source.dataSize);
    if (frame == nullptr)
    {
        return nullptr;
    }
    CopyScalars(*frame, source);
    CopyVideoFrame(*frame, source, source.format, source.height);
    return frame;
}
} // namespace

namespace
{
struct FourccCode_t
{
    uint32_t fourcc;
    VideoFormat_e format;
};

// Searched before COMPRESSED_CODES in both directions, and the first match wins.
const FourccCode_t UNCOMPRESSED_CODES[] = {
    {NDI_SDK_FOURCC_I420, VIDEO_FORMAT_I420}, {NDI_SDK_FOURCC_NV12, VIDEO_FORMAT_NV12},
    {NDI_SDK_FOURCC_UYVY, VIDEO_FORMAT_UYVY}, {NDI_SDK_FOURCC_RGBA, VIDEO_FORMAT_RGBA},
    {NDI_SDK_FOURCC_RGBX, VIDEO_FORMAT_RGBX}, {NDI_SDK_FOURCC_BGRA, VIDEO_FORMAT_BGRA},
    {NDI_SDK_FOURCC_BGRX, VIDEO_FORMAT_BGRX},
};

const FourccCode_t COMPRESSED_CODES[] = {
    {NDI_SDK_FOURCC_H264, VIDEO_FORMAT_H264},
    {NDI_SDK_FOURCC_HEVC, VIDEO_FORMAT_HEVC},
    {NDI_SDK_FOURCC_H264_LOWER, VIDEO_FORMAT_H264_LOWER},
    {NDI_SDK_FOURCC_HEVC_LOWER, VIDEO_FORMAT_HEVC_LOWER},
    {NDI_SDK_FOURCC('S', 'H', 'Q', '0'), VIDEO_FORMAT_SHQ0},
    {NDI_SDK_FOURCC('S', 'H', 'Q', '2'), VIDEO_FORMAT_SHQ2},
    {NDI_SDK_FOURCC('S', 'H', 'Q', '7'), VIDEO_FORMAT_SHQ7},
    {NDI_SDK_FOURCC('s', 'h', 'q', '0'), VIDEO_FORMAT_SHQ0_LOWER},
    {NDI_SDK_FOURCC('s', 'h', 'q', '2'), VIDEO_FORMAT_SHQ2_LOWER},
    {NDI_SDK_FOURCC('s', 'h', 'q', '7'), VIDEO_FORMAT_SHQ7_LOWER},
    {NDI_SDK_FOURCC_A264, VIDEO_FORMAT_A264},
    {NDI_SDK_FOURCC_AEVC, VIDEO_FORMAT_AEVC},
    {NDI_SDK_FOURCC_A264_LOWER, VIDEO_FORMAT_A264_LOWER},
    {NDI_SDK_FOURCC_AEVC_LOWER, VIDEO_FORMAT_AEVC_LOWER},
};

template<size_t N, typename Match>
const FourccCode_t* FindCode(const FourccCode_t (&codes)[N], Match match)
{
    const FourccCode_t* found = std::find_if(codes, codes + N, match);
    return found != codes + N ? found : nullptr;
}

template<size_t N>
const FourccCode_t* ByFourcc(const FourccCode_t (&codes)[N], uint32_t fourcc)
{
    return FindCode(codes, [fourcc](const FourccCode_t& code) { return code.fourcc == fourcc; });
}

template<size_t N>
const FourccCode_t* ByFormat(const FourccCode_t (&codes)[N], int32_t format)
{
    return FindCode(codes, [format](const FourccCode_t& code) { return code.format == format; });
}
} // namespace

VideoFormat_e NdiVideoFormatToVideoConvert(uint32_t fourcc)
{
    const FourccCode_t* code = ByFourcc(UNCOMPRESSED_CODES, fourcc);
    // A code missing from the uncompressed table is tried as a compressed one; an unknown code
    // gives VIDEO_FORMAT_NONE.
    return code != nullptr ? code->format : NdiVideoExFormatToVideoConvert(fourcc);
}

VideoFormat_e NdiVideoExFormatToVideoConvert(uint32_t fourcc)
{
    const FourccCode_t* code = ByFourcc(COMPRESSED_CODES, fourcc);
    return code != nullptr ? code->format : VIDEO_FORMAT_NONE;
}

uint32_t VideoToNdiVideoConvert(int32_t format)
{
    const FourccCode_t* code = ByFormat(UNCOMPRESSED_CODES, format);
    // An unknown format gives NDI_NO_FOURCC.
    return code != nullptr ? code->fourcc : VideoToNdiVideoExConvert(format);
}

uint32_t VideoToNdiVideoExConvert(int32_t format)
{
    const FourccCode_t* code = ByFormat(COMPRESSED_CODES, format);
    return code != nullptr ? code->fourcc : NDI_NO_FOURCC;
}

bool HasPayloadLayout(int32_t format)
{
    return format >= VIDEO_FORMAT_H264 && format <= VIDEO_FORMAT_AEVC_LOWER;
}

bool IsCompresseVideoFormat(int32_t format)
{
    return (format >= VIDEO_FORMAT_H264 && format <= VIDEO_FORMAT_HEVC_LOWER) ||
           (format >= VIDEO_FORMAT_A264 && format <= VIDEO_FORMAT_AEVC_LOWER);
}

VideoFrame_t* CreateVideoFrame(int32_t format, uint32_t width, uint32_t height, uint32_t size)
{
    const Layout_t layout = ComputeLayout(format, width, height, size);
    // A layout over 512 MiB fails with null before anything is allocated.
    if (layout.size > MAX_BUFFER)
    {
        return nullptr;
    }
    VideoFrame_t* frame = new VideoFrame_t();
    // VIDEO_FORMAT_NONE gives an empty record with no format, size or buffer.
    if (format == VIDEO_FORMAT_NONE)
    {
        return frame;
    }
    frame->format = static_cast<VideoFormat_e>(format);
    frame->width = width;
    frame->height = height;
    // A format without a layout gets its format and size but no buffer.
    if (layout.size == 0)
    {
        return frame;
    }
    // One zero-filled buffer; plane 0 sits at offset 0 in every layout, so freeing planes[0] frees
    // all planes.
    unsigned char* buffer = new unsigned char[layout.size]();
    for (uint32_t p = 0; p < layout.planes; ++p)
    {
        frame->planes[p] = buffer + layout.offsets[p];
        frame->strides[p] = static_cast<uint32_t>(layout.strides[p]);
    }
    // The cast fits because the size is at most MAX_BUFFER.
    frame->dataSize = static_cast<uint32_t>(layout.size);
    return frame;
}

void CopyVideoFrame(VideoFrame_t& destination, const VideoFrame_t& source, int32_t format, uint32_t lines)
{
    if (HasPayloadLayout(format))
    {
        // The destination's buffer holds its (aligned) stride's worth of bytes.
        const uint64_t bytes = std::min<uint64_t>(source.dataSize, destination.strides[0]);
        // Nothing is copied for an empty payload or a missing buffer.
        if (bytes != 0 && destination.planes[0] != nullptr && source.planes[0] != nullptr)
        {
            std::memcpy(destination.planes[0], source.planes[0], bytes);
        }
        return;
    }
    // A 1×1 layout, used only for its plane count.
    const Layout_t layout = ComputeLayout(format, 1, 1, 0);
    for (uint32_t p = 0; p < layout.planes; ++p)
    {
        if (destination.planes[p] == nullptr || source.planes[p] == nullptr)
        {
            continue;
        }
        // Rows are copied at the narrower stride, so a padded source row does not spill into the
        // destination's next row.
        const uint64_t rowBytes = std::min(destination.strides[p], source.strides[p]);
        const uint64_t rows = PlaneLines(format, p, lines);
        for (uint64_t row = 0; row < rows; ++row)
        {
            std::memcpy(destination.planes[p] + row * destination.strides[p], source.planes[p] + row * source.strides[p],
                        rowBytes);
        }
    }
}

VideoFrame_t* CreateAndSetVideoFrame(const VideoFrame_t& source)
{
    if (!IsCompresseVideoFormat(source.format))
    {
        return MakePlaneCopy(source);
    }
    // The packet came from the remote sender: every size in its header is checked against the
    // bytes that arrived.
    NdiSdkCompressedPacket_t packet;
    if (!NdiSdkReadCompressedPacket(source.planes[0], source.dataSize, &packet))
    {
        return nullptr;
    }
    // The buffer is sized to the payload rounded up to 32.
    return MakeCompressedCopy(source, packet, packet.payloadSize);
}

VideoFrame_t* CloneVideoFrame(const VideoFrame_t& source)
{
    if (!IsCompresseVideoFormat(source.format))
    {
        return MakePlaneCopy(source);
    }
    // Rejects headers that cannot describe their buffers: a payload larger than the buffer it must
    // fit in, or a nonzero size paired with a null pointer.
    if (source.compressedSize > source.dataSize || (source.compressedSize != 0 && source.planes[0] == nullptr) ||
        (source.extraDataSize != 0 && source.extraData == nullptr))
    {
        return nullptr;
    }
    NdiSdkCompressedPacket_t packet{};
    packet.fourcc = source.fourcc;
    packet.pts = source.presentationTime;
    packet.dts = source.decodingTime;
    packet.flags = source.flags;
    packet.payloadSize = source.compressedSize;
    packet.extraSize = source.extraDataSize;
    packet.payload = source.planes[0];
    packet.extra = source.extraData;
    // dataSize, which may include padding, sets the buffer size; compressedSize bytes of that
    // buffer are payload.
    return MakeCompressedCopy(source, packet, source.dataSize);
}

void DestroyVideoFrame(VideoFrame_t* frame)
{
    if (frame == nullptr)
    {
        return;
    }
    delete[] frame->planes[0];
    delete[] frame->extraData;
    delete frame;
}

// Points the planes into an SDK buffer with the given luma stride and returns the bytes the layout
// spans. I420 with stride 5 and 3 lines has luma 15 and chroma stride 3 over 2 lines, so 15 + 2 ×
// 6 = 27.
uint64_t SetSdkPlanes(VideoFrame_t& frame, unsigned char* data, uint32_t stride)
{
    const uint64_t lines = frame.height;
    const uint64_t lumaBytes = static_cast<uint64_t>(stride) * lines;
    for (uint32_t p = 0; p < MAX_VIDEO_PLANES; ++p)
    {
        frame.planes[p] = nullptr;
        frame.strides[p] = 0;
    }
    frame.planes[0] = data;
    frame.strides[0] = stride;
    switch (frame.format)
    {
    case VIDEO_FORMAT_I420:
    {
        const uint32_t chromaStride = (stride + 1) / 2;
        const uint64_t chromaBytes = static_cast<uint64_t>(chromaStride) * ((lines + 1) / 2);
        frame.planes[1] = data + lumaBytes;
        frame.planes[2] = data + lumaBytes + chromaBytes;
        frame.strides[1] = chromaStride;
        frame.strides[2] = chromaStride;
        return lumaBytes + 2 * chromaBytes;
    }
    case VIDEO_FORMAT_NV12:
    {
        // NV12 with stride 5 has chroma stride 6, so 15 + 6 × 2 = 27 bytes.
        const uint32_t chromaStride = static_cast<uint32_t>(Even(stride));
        frame.planes[1] = data + lumaBytes;
        frame.strides[1] = chromaStride;
        return lumaBytes + static_cast<uint64_t>(chromaStride) * ((lines + 1) / 2);
    }
    case VIDEO_FORMAT_UYVY:
    case VIDEO_FORMAT_RGBA:
    case VIDEO_FORMAT_RGBX:
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
        return lumaBytes;
    default:
        // An unmapped format ends with every plane null and returns 0.
        frame.planes[0] = nullptr;
        frame.strides[0] = 0;
        return 0;
    }
}

AudioFrame_t* CreateAudioFrame(const unsigned char* data, int32_t format, uint32_t channels, uint32_t samples,
                               uint32_t sampleRate, int64_t timestamp, int64_t timecode, uint32_t size)
{
    if (data == nullptr)
    {
        return nullptr;
    }
    // packet is filled only on the compressed path and read only in the switch's default case,
    // which only compressed frames reach.
    NdiSdkCompressedPacket_t packet;
    const uint64_t plane = static_cast<uint64_t>(samples) * 4;
    if (format == AUDIO_FORMAT_FLOAT_PLANAR)
    {
        // The SDK's channel stride, not samples x 4, separates the planes.
        if (size < plane || plane == 0)
        {
            return nullptr;
        }
    }
    else if (format == AUDIO_FORMAT_COMPRESSED)
    {
        if (!NdiSdkReadCompressedPacket(data, size, &packet))
        {
            return nullptr;
        }
    }
    else if (format != AUDIO_FORMAT_OPUS)
    {
        return nullptr;
    }
    AudioFrame_t* frame = new AudioFrame_t();
    frame->format = static_cast<AudioFormat_e>(format);
    frame->timestamp = timestamp;
    frame->timecode = timecode;
    frame->sampleRate = sampleRate;
    frame->channelCount = channels;
    frame->samples = samples;
    switch (format)
    {
    case AUDIO_FORMAT_FLOAT_PLANAR:
        // Channels beyond MAX_AUDIO_CHANNELS are not copied. Each copy takes samples × 4 bytes
        // starting c × size bytes in, so 480 samples give 1920 bytes.
        for (uint32_t c = 0; c < std::min(channels, MAX_AUDIO_CHANNELS); ++c)
        {
            frame->channels[c] = CopyBytes(data + static_cast<uint64_t>(c) * size, plane);
        }
        frame->dataSize = size;
        break;
    case AUDIO_FORMAT_OPUS:
        frame->channels[0] = CopyBytes(data, size);
        frame->dataSize = size;
        break;
    default:
        frame->fourcc = packet.fourcc;
        frame->presentationTime = packet.pts;
        frame->decodingTime = packet.dts;
        frame->flags = packet.flags;
        frame->compressedSize = packet.payloadSize;
        frame->dataSize = packet.payloadSize;
        frame->channels[0] = CopyBytes(packet.payload, packet.payloadSize);
        frame->extraData = CopyBytes(packet.extra, packet.extraSize);
        // The size stays 0 when there was no extra data to copy.
        frame->extraDataSize = frame->extraData != nullptr ? packet.extraSize : 0;
        break;
    }
    return frame;
}

void DestroyAudioFrame(AudioFrame_t* frame)
{
    if (frame == nullptr)
    {
        return;
    }
    // Compressed and Opus frames keep their bytes in the first pointer whatever the channel
    // count says; unused pointers are null.
    for (unsigned char* channel : frame->channels)
    {
        delete[] channel;
    }
    delete[] frame->extraData;
    delete frame;
}

MetadataFrame_t* CreateMetadataFrame(const char* text, uint32_t length, int64_t timecode)
{
    MetadataFrame_t* frame = new MetadataFrame_t();
    frame->length = length;
    frame->timecode = timecode;
    if (length != 0)
    {
        // Zero-filled, so text shorter than length leaves zeros behind it, and null text leaves
        // the whole buffer zero.
        frame->text = new char[length]();
        if (text != nullptr)
        {
            std::strncpy(frame->text, text, length);
        }
    }
    return frame;
}

void DestroyMetadataFrame(MetadataFrame_t* frame)
{
    if (frame == nullptr)
    {
        return;
    }
    delete[] frame->text;
    delete frame;
}

void DestroyNdiFrameRecord(const NdiFrame_t& frame)
{
    // Other types are left alone, and nothing is freed.
    switch (frame.type)
    {
    case NDI_FRAME_VIDEO:
        DestroyVideoFrame(static_cast<VideoFrame_t*>(frame.frame));
        break;
    case NDI_FRAME_AUDIO:
        DestroyAudioFrame(static_cast<AudioFrame_t*>(frame.frame));
        break;
    case NDI_FRAME_METADATA:
        DestroyMetadataFrame(static_cast<MetadataFrame_t*>(frame.frame));
        break;
    default:
        break;
    }
}
} // namespace Qor
