#ifndef QOR_NDI_FRAME_H
#define QOR_NDI_FRAME_H

// The records that carry NDI video, audio and metadata frames between the SDK, the receiver and
// sender, the access-unit converters and the server's NDI endpoints; the receiver, sender and
// finder settings; the format codes with their FourCC tables; and the helpers that create,
// copy, clone and destroy frames.
//
// Every pointer marked owned belongs to the record and is freed by its destroy function. Frame
// buffers are allocated with new[]; a video frame's planes all lie in one buffer that starts at
// the first plane. Times are in 100 ns units.

#include <cstdint>
#include <string>

namespace Qor
{
enum VideoFormat_e : int32_t
{
    VIDEO_FORMAT_NONE = 0,
    VIDEO_FORMAT_I420 = 1,        // planar 4:2:0, 8 bits
    VIDEO_FORMAT_NV12 = 2,        // luma plane and interleaved chroma plane, 8 bits
    VIDEO_FORMAT_YUY2 = 3,        // packed 4:2:2, 8 bits (no FourCC)
    VIDEO_FORMAT_YVYU = 4,        // packed 4:2:2, 8 bits (no FourCC)
    VIDEO_FORMAT_UYVY = 5,        // packed 4:2:2, 8 bits
    VIDEO_FORMAT_RGBA = 6,
    VIDEO_FORMAT_RGBX = 7,
    VIDEO_FORMAT_BGRA = 8,
    VIDEO_FORMAT_BGRX = 9,
    VIDEO_FORMAT_GRAY8 = 10,      // the formats 10 to 22 have no FourCC
    VIDEO_FORMAT_YUV444P = 11,
    VIDEO_FORMAT_RGB24 = 12,
    VIDEO_FORMAT_YUV422P = 13,
    VIDEO_FORMAT_YUVA420P = 14,
    VIDEO_FORMAT_YUVA422P = 15,
    VIDEO_FORMAT_YUVA444P = 16,
    VIDEO_FORMAT_ARGB = 17,
    VIDEO_FORMAT_YUV420P16 = 18,
    VIDEO_FORMAT_P016 = 19,
    VIDEO_FORMAT_YUV422P16 = 20,
    VIDEO_FORMAT_YUV444P16 = 21,
    VIDEO_FORMAT_YUVA444P16 = 22,
    VIDEO_FORMAT_H264 = 23,       // compressed, FourCC "H264"
    VIDEO_FORMAT_HEVC = 24,       // "HEVC"
    VIDEO_FORMAT_H264_LOWER = 25, // "h264"
    VIDEO_FORMAT_HEVC_LOWER = 26, // "hevc"
    VIDEO_FORMAT_SHQ0 = 27,       // 27 to 32: SpeedHQ, not handled as compressed here
    VIDEO_FORMAT_SHQ2 = 28,
    VIDEO_FORMAT_SHQ7 = 29,
    VIDEO_FORMAT_SHQ0_LOWER = 30,
    VIDEO_FORMAT_SHQ2_LOWER = 31,
    VIDEO_FORMAT_SHQ7_LOWER = 32,
    VIDEO_FORMAT_A264 = 33,       // compressed with alpha: "A264", "AEVC", "a264", "aevc"
    VIDEO_FORMAT_AEVC = 34,
    VIDEO_FORMAT_A264_LOWER = 35,
    VIDEO_FORMAT_AEVC_LOWER = 36
};

enum AudioFormat_e : int32_t
{
    AUDIO_FORMAT_FLOAT_PLANAR = 0, // FourCC "FLTp"
    AUDIO_FORMAT_COMPRESSED = 1,   // a compressed packet, FourCC 255
    AUDIO_FORMAT_OPUS = 2          // "Opus"
};

enum NdiFrameType_e : int32_t
{
    NDI_FRAME_NONE = 0,
    NDI_FRAME_VIDEO = 1,
    NDI_FRAME_AUDIO = 2,
    NDI_FRAME_METADATA = 3
};

const uint32_t NDI_NO_FOURCC = 0x7FFFFFFF;
const uint32_t NDI_COMPRESSED_AUDIO_FOURCC = 255;
const uint32_t MAX_VIDEO_PLANES = 4;
const uint32_t MAX_AUDIO_CHANNELS = 8;

struct VideoFrame_t
{
    unsigned char* planes[MAX_VIDEO_PLANES]; // owned: one buffer at planes[0]
    uint32_t strides[MAX_VIDEO_PLANES];
    uint32_t width;
    uint32_t height;
    int32_t frameRateNumerator;
    int32_t frameRateDenominator;
    int32_t frameFormatType; // the SDK's code, carried unchanged
    uint32_t dataSize;       // bytes in the buffer; for compressed formats the payload size
    int64_t timestamp;
    int64_t timecode;
    VideoFormat_e format;
    float pictureAspectRatio;
    // Compressed formats only.
    uint32_t fourcc;
    int64_t presentationTime;
    int64_t decodingTime;
    uint32_t flags;
    uint32_t compressedSize;
    uint32_t extraDataSize;
    unsigned char* extraData; // owned: codec parameter sets
};

struct AudioFrame_t
{
    unsigned char* channels[MAX_AUDIO_CHANNELS]; // each owned; compressed and Opus use the first
    uint32_t channelCount;
    uint32_t samples; // per channel
    uint32_t sampleRate;
    int64_t timestamp;
    int64_t timecode;
    uint32_t dataSize; // bytes in the first channel buffer (planar float: the SDK's channel stride)
    AudioFormat_e format;
    // Compressed audio only.
    uint32_t fourcc;
    int64_t presentationTime;
    int64_t decodingTime;
    uint32_t flags;
    uint32_t compressedSize;
    uint32_t extraDataSize;
    unsigned char* extraData; // owned
};

struct MetadataFrame_t
{
    char* text; // owned, no terminator added
    uint32_t length;
    int64_t timecode;
};

// One frame handed to subscribers; it never owns the record it points to.
struct NdiFrame_t
{
    int32_t type; // NdiFrameType_e; 0 carries nothing
    void* frame;
};

struct NdiSource_t
{
    std::string name;
    std::string url;
};

struct NdiInputConfig_t
{
    std::string receiverName;
    uint32_t receiveMode = 1; // 1: compressed frames as they are sent; anything else: uncompressed
    uint32_t bandwidth = 0;   // 0 highest, 1 lowest, 2 audio only, 3 metadata only
    std::string sourceName;
    std::string sourceUrl;
};

struct NdiOutputConfig_t
{
    std::string name;
    std::string groups;
    bool videoEnabled = true;
    bool audioEnabled = true;
    bool metadataEnabled = true;
};

struct NdiFinderConfig_t
{
    uint32_t waitTime = 1000; // milliseconds
    bool showLocalSources = true;
    std::string groups;
    std::string extraIps;
};

// FourCC to format; 0 for a code not in the table. The second looks up the compressed codes.
VideoFormat_e NdiVideoFormatToVideoConvert(uint32_t fourcc);
VideoFormat_e NdiVideoExFormatToVideoConvert(uint32_t fourcc);
// Format to FourCC; 0x7FFFFFFF for a format without one.
uint32_t VideoToNdiVideoConvert(int32_t format);
uint32_t VideoToNdiVideoExConvert(int32_t format);
// H.264 and HEVC with or without alpha (23 to 26, 33 to 36).
bool IsCompresseVideoFormat(int32_t format);
// The formats 23 to 36, whose one plane holds a byte payload rather than lines of pixels.
bool HasPayloadLayout(int32_t format);

// A zeroed frame with its buffer laid out for the format; `size` counts for compressed formats
// only. Null when the buffer would be larger than any frame this system handles.
VideoFrame_t* CreateVideoFrame(int32_t format, uint32_t width, uint32_t height, uint32_t size);
// Copies `lines` luma lines of every plane of the format (the chroma planes of 4:2:0 layouts
// half as many, rounded up) from source to destination, each plane line by line with its own
// stride on both sides; compressed formats copy the source's data size, bounded by the
// destination's buffer.
void CopyVideoFrame(VideoFrame_t& destination, const VideoFrame_t& source, int32_t format, uint32_t lines);
// An owned copy of a frame whose planes belong to someone else (the SDK's frame on the receive
// path). For compressed formats the first plane holds a compressed packet of `dataSize` bytes;
// a packet whose header does not fit those bytes gives null.
VideoFrame_t* CreateAndSetVideoFrame(const VideoFrame_t& source);
// An owned copy of an owned frame; null for a compressed frame whose sizes do not fit its buffer.
VideoFrame_t* CloneVideoFrame(const VideoFrame_t& source);
void DestroyVideoFrame(VideoFrame_t* frame);

// Points the frame's planes and strides into SDK data laid out as the SDK hands over an
// uncompressed frame (one data pointer, one stride; I420 and NV12 chroma planes follow the luma
// plane with their own strides). Returns the byte size of that layout; 0 for a format without
// one.
uint64_t SetSdkPlanes(VideoFrame_t& frame, unsigned char* data, uint32_t stride);

// An owned audio frame from SDK data. Planar float: `size` is the SDK's channel stride (at least
// samples x 4). Compressed: `data` holds a compressed packet of `size` bytes. Null when the data
// does not fit what the header or the stride claims.
AudioFrame_t* CreateAudioFrame(const unsigned char* data, int32_t format, uint32_t channels, uint32_t samples,
                               uint32_t sampleRate, int64_t timestamp, int64_t timecode, uint32_t size);
void DestroyAudioFrame(AudioFrame_t* frame);

// Copies exactly `length` bytes: the text up to its terminator, then zeros.
MetadataFrame_t* CreateMetadataFrame(const char* text, uint32_t length, int64_t timecode);
void DestroyMetadataFrame(MetadataFrame_t* frame);

// Destroys the record of a frame by its type; the NdiFrame_t itself is not touched.
void DestroyNdiFrameRecord(const NdiFrame_t& frame);
} // namespace Qor

#endif
