#ifndef NDI_SDK_H
#define NDI_SDK_H

/*
 * A stand-in for the NDI SDK: the calls and frame records this system uses, written for this
 * project. It does not speak the NDI network protocol and cannot reach real NDI devices or
 * programs; it carries frames between processes of one machine.
 *
 * Transport: every sender listens on a Unix-domain sequenced-packet socket "<id>.sock" in one
 * directory and announces itself there with a small text file "<id>.ann" (name, groups, URL).
 * The directory is NDI_STANDIN_DIR, by default /run/ndi-standin; it is created with mode 0700
 * when missing and must belong to the calling user and be writable by nobody else, so other
 * users can neither plant senders nor read frames. URLs have the form "ndi-standin://<id>".
 *
 * Environment read at every create call:
 *   NDI_STANDIN_DIR      the directory above.
 *   NDI_STANDIN_POISON   "1": after an asynchronous video frame has been sent, the buffers it was
 *                        read from (its data, or its scatter pieces) are overwritten with 0xDD,
 *                        so a caller that breaks the buffer rules below sees it.
 *   NDI_STANDIN_FAULTS   comma-separated faults to inject:
 *                          find-create-null, recv-create-null, send-create-null: that create call
 *                            returns null;
 *                          drop-connection-after=N: a receiver drops its connection once, after
 *                            N frames, and connects again on a later call;
 *                          oversize-compressed-header: a receiver hands out compressed frames
 *                            whose header claims a payload larger than the packet.
 *
 * Rules the stand-in enforces strictly:
 *   - NDIlib_initialize and NDIlib_destroy are counted; the library works while the count is
 *     above zero. Create calls made at zero return null, and objects still alive when the count
 *     drops to zero stop working (both are reported once on standard output).
 *   - An asynchronous video send keeps the caller's buffers (frame data, per-frame metadata, the
 *     scatter list and its pieces) and reads them only at the next asynchronous video send, at a
 *     flush (an asynchronous send with a null frame) or at NDIlib_send_destroy. Until then the
 *     caller must neither free nor change them. Frames therefore leave one send late.
 *   - Synchronous sends (audio, metadata) read the caller's buffers before they return.
 *
 * Data layouts of uncompressed frames, one data pointer and one stride per frame:
 *   UYVY, RGBA, RGBX, BGRA, BGRX: one plane, stride x height bytes.
 *   I420: Y (stride x height), then U and V, each with stride (stride + 1) / 2 and
 *         (height + 1) / 2 lines, one after the other.
 *   NV12: Y (stride x height), then interleaved UV with the stride rounded up to an even number
 *         and (height + 1) / 2 lines.
 *   Any other video FourCC: the stride field holds the byte size of the data.
 *   FLTp audio: one plane of samples per channel, planes `channelStrideOrSize` bytes apart
 *   (a receiver may be handed a larger stride than the sender used); any other audio FourCC: the
 *   stride field holds the byte size.
 * Compressed video and audio travel as a compressed packet (NdiSdkCompressedPacket_t below); a
 * receiver gets one contiguous packet whose size is in the stride field. The stand-in neither
 * decodes nor encodes: receivers get frames in the form they were sent, whatever colour format
 * they ask for.
 *
 * Receivers connect by URL, or by sender name when the URL is not a stand-in URL; they connect
 * again by themselves when the sender comes back. A receiver counts as connected (on both sides)
 * once the sender has answered it, and gets every frame sent from then on. A sender whose
 * receiver stops reading for two seconds drops that receiver.
 */

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NDI_SDK_FOURCC(a, b, c, d)                                                                              \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |                 \
     ((uint32_t)(uint8_t)(d) << 24))

/* FourCC codes, the four characters in memory order read as a little-endian value. */
enum
{
    NDI_SDK_FOURCC_UYVY = NDI_SDK_FOURCC('U', 'Y', 'V', 'Y'),
    NDI_SDK_FOURCC_I420 = NDI_SDK_FOURCC('I', '4', '2', '0'),
    NDI_SDK_FOURCC_NV12 = NDI_SDK_FOURCC('N', 'V', '1', '2'),
    NDI_SDK_FOURCC_RGBA = NDI_SDK_FOURCC('R', 'G', 'B', 'A'),
    NDI_SDK_FOURCC_RGBX = NDI_SDK_FOURCC('R', 'G', 'B', 'X'),
    NDI_SDK_FOURCC_BGRA = NDI_SDK_FOURCC('B', 'G', 'R', 'A'),
    NDI_SDK_FOURCC_BGRX = NDI_SDK_FOURCC('B', 'G', 'R', 'X'),
    NDI_SDK_FOURCC_H264 = NDI_SDK_FOURCC('H', '2', '6', '4'),
    NDI_SDK_FOURCC_HEVC = NDI_SDK_FOURCC('H', 'E', 'V', 'C'),
    NDI_SDK_FOURCC_H264_LOWER = NDI_SDK_FOURCC('h', '2', '6', '4'),
    NDI_SDK_FOURCC_HEVC_LOWER = NDI_SDK_FOURCC('h', 'e', 'v', 'c'),
    NDI_SDK_FOURCC_A264 = NDI_SDK_FOURCC('A', '2', '6', '4'),
    NDI_SDK_FOURCC_AEVC = NDI_SDK_FOURCC('A', 'E', 'V', 'C'),
    NDI_SDK_FOURCC_A264_LOWER = NDI_SDK_FOURCC('a', '2', '6', '4'),
    NDI_SDK_FOURCC_AEVC_LOWER = NDI_SDK_FOURCC('a', 'e', 'v', 'c'),
    NDI_SDK_FOURCC_FLTP = NDI_SDK_FOURCC('F', 'L', 'T', 'p'),
    NDI_SDK_FOURCC_OPUS = NDI_SDK_FOURCC('O', 'p', 'u', 's'),
    NDI_SDK_FOURCC_COMPRESSED_AUDIO = 255, /* audio as a compressed packet */
    NDI_SDK_FOURCC_NONE = 0x7FFFFFFF
};

/* What NDIlib_recv_capture_v3 returns. */
typedef enum NdiSdkFrameType_e
{
    NDI_SDK_FRAME_NONE = 0,
    NDI_SDK_FRAME_VIDEO = 1,
    NDI_SDK_FRAME_AUDIO = 2,
    NDI_SDK_FRAME_METADATA = 3,
    NDI_SDK_FRAME_ERROR = 4,
    NDI_SDK_FRAME_STATUS_CHANGE = 100
} NdiSdkFrameType_e;

/* Receiver colour formats. The stand-in hands out frames as they were sent under both. */
enum
{
    NDI_SDK_RECV_COLOR_UNCOMPRESSED = 1,
    NDI_SDK_RECV_COLOR_COMPRESSED = 308
};

/* Receiver bandwidths: what a receiver asks the sender for. */
enum
{
    NDI_SDK_RECV_BANDWIDTH_METADATA_ONLY = -10,
    NDI_SDK_RECV_BANDWIDTH_AUDIO_ONLY = 10, /* audio and metadata */
    NDI_SDK_RECV_BANDWIDTH_LOWEST = 0,      /* everything (no proxy stream here) */
    NDI_SDK_RECV_BANDWIDTH_HIGHEST = 100
};

/* Video frame format types (passed through unchanged). */
enum
{
    NDI_SDK_FRAME_FORMAT_INTERLEAVED = 0,
    NDI_SDK_FRAME_FORMAT_PROGRESSIVE = 1,
    NDI_SDK_FRAME_FORMAT_FIELD_0 = 2,
    NDI_SDK_FRAME_FORMAT_FIELD_1 = 3
};

/* A timecode of this value is filled in by the sender (100 ns units of the real-time clock). */
#define NDI_SDK_TIMECODE_SYNTHESIZE INT64_MAX
/* Timestamps handed to receivers: the sender's real-time clock at sending, 100 ns units. */
#define NDI_SDK_TIMESTAMP_UNDEFINED INT64_MAX

typedef struct NdiSdkSource_t
{
    const char* name;
    const char* url;
} NdiSdkSource_t;

typedef struct NdiSdkFindSettings_t
{
    bool showLocalSources; /* false: senders of the calling process are left out */
    const char* groups;    /* comma-separated; null or empty: "public" */
    const char* extraIps;  /* accepted and ignored: every sender is on this machine */
} NdiSdkFindSettings_t;

typedef struct NdiSdkRecvSettings_t
{
    NdiSdkSource_t source;
    int32_t colorFormat;
    int32_t bandwidth;
    bool allowVideoFields;
    const char* name; /* the receiver's own name, told to the sender */
} NdiSdkRecvSettings_t;

typedef struct NdiSdkSendSettings_t
{
    const char* name;   /* required, non-empty */
    const char* groups; /* comma-separated; null or empty: "public" */
    bool clockVideo;    /* accepted; the stand-in never paces */
    bool clockAudio;
} NdiSdkSendSettings_t;

typedef struct NdiSdkTally_t
{
    bool onProgram;
    bool onPreview;
} NdiSdkTally_t;

typedef struct NdiSdkVideoFrame_t
{
    int32_t width;
    int32_t height;
    uint32_t fourcc;
    int32_t frameRateN;
    int32_t frameRateD;
    float pictureAspectRatio;
    int32_t frameFormatType;
    int64_t timecode;
    uint8_t* data;
    int32_t strideOrSize;
    const char* metadata; /* per-frame text, NUL-terminated, or null */
    int64_t timestamp;
} NdiSdkVideoFrame_t;

typedef struct NdiSdkAudioFrame_t
{
    int32_t sampleRate;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    uint32_t fourcc;
    uint8_t* data;
    int32_t channelStrideOrSize;
    const char* metadata;
    int64_t timestamp;
} NdiSdkAudioFrame_t;

typedef struct NdiSdkMetadataFrame_t
{
    int32_t length; /* bytes of data; 0: up to and including the terminating NUL */
    int64_t timecode;
    char* data;
} NdiSdkMetadataFrame_t;

/* Pieces sent one after the other as one frame; the list ends at a null piece. */
typedef struct NdiSdkScatter_t
{
    const uint8_t* const* pieces;
    const int32_t* sizes;
} NdiSdkScatter_t;

typedef struct NdiSdkFind NdiSdkFind;
typedef struct NdiSdkRecv NdiSdkRecv;
typedef struct NdiSdkSend NdiSdkSend;

bool NDIlib_initialize(void);
void NDIlib_destroy(void);

NdiSdkFind* NDIlib_find_create_v3(const NdiSdkFindSettings_t* settings);
void NDIlib_find_destroy(NdiSdkFind* finder);
/* True when the list of senders changed since it was last read, waiting up to timeoutMs. */
bool NDIlib_find_wait_for_sources(NdiSdkFind* finder, uint32_t timeoutMs);
/* The senders seen now; valid until the next call on the finder or its destruction. */
const NdiSdkSource_t* NDIlib_find_get_current_sources(NdiSdkFind* finder, uint32_t* count);

NdiSdkRecv* NDIlib_recv_create_v4(const NdiSdkRecvSettings_t* settings);
void NDIlib_recv_destroy(NdiSdkRecv* receiver);
bool NDIlib_recv_set_tally(NdiSdkRecv* receiver, const NdiSdkTally_t* tally);
int NDIlib_recv_get_no_connections(NdiSdkRecv* receiver);
/* Waits up to timeoutMs for one frame of a kind whose pointer is not null; frames of other kinds
 * are dropped. The frame's buffers belong to the library until freed with the matching call. */
NdiSdkFrameType_e NDIlib_recv_capture_v3(NdiSdkRecv* receiver, NdiSdkVideoFrame_t* video, NdiSdkAudioFrame_t* audio,
                                         NdiSdkMetadataFrame_t* metadata, uint32_t timeoutMs);
void NDIlib_recv_free_video_v2(NdiSdkRecv* receiver, const NdiSdkVideoFrame_t* video);
void NDIlib_recv_free_audio_v3(NdiSdkRecv* receiver, const NdiSdkAudioFrame_t* audio);
void NDIlib_recv_free_metadata(NdiSdkRecv* receiver, const NdiSdkMetadataFrame_t* metadata);

NdiSdkSend* NDIlib_send_create_v2(const NdiSdkSendSettings_t* settings);
/* Sends the pending asynchronous frame, then closes every connection. */
void NDIlib_send_destroy(NdiSdkSend* sender);
void NDIlib_send_send_video_async_v2(NdiSdkSend* sender, const NdiSdkVideoFrame_t* video);
void NDIlib_send_send_video_scatter_async(NdiSdkSend* sender, const NdiSdkVideoFrame_t* video,
                                          const NdiSdkScatter_t* scatter);
void NDIlib_send_send_audio_v3(NdiSdkSend* sender, const NdiSdkAudioFrame_t* audio);
void NDIlib_send_send_audio_scatter(NdiSdkSend* sender, const NdiSdkAudioFrame_t* audio,
                                    const NdiSdkScatter_t* scatter);
void NDIlib_send_send_metadata(NdiSdkSend* sender, const NdiSdkMetadataFrame_t* metadata);
/* Receivers connected now, waiting up to timeoutMs for the first one. */
int NDIlib_send_get_no_connections(NdiSdkSend* sender, uint32_t timeoutMs);
/* The sender's name and URL as finders list them; valid while the sender lives. */
const NdiSdkSource_t* NDIlib_send_get_source_name(NdiSdkSend* sender);

/* Stand-in introspection, for tests: the initialisation count and the live finders, receivers
 * and senders. */
int NdiStandin_GetInitCount(void);
int NdiStandin_GetLiveObjectCount(void);

/*
 * The compressed packet: compressed video and audio in this layout, little-endian.
 *   0  4  header size (44)        24 8  reserved, zero
 *   4  4  FourCC                  32 4  flags (1: key frame)
 *   8  8  presentation time, 100 ns   36 4  payload size
 *   16 8  decoding time, 100 ns       40 4  extra-data size
 *   then the payload, then the extra data (codec configuration).
 * Senders hand it over as three scatter pieces (header, payload, extra data).
 */
#define NDI_SDK_COMPRESSED_HEADER_SIZE 44u

typedef struct NdiSdkCompressedPacket_t
{
    uint32_t headerSize;
    uint32_t fourcc;
    int64_t pts;
    int64_t dts;
    uint32_t flags;
    uint32_t payloadSize;
    uint32_t extraSize;
    const uint8_t* payload; /* set by NdiSdkReadCompressedPacket */
    const uint8_t* extra;
} NdiSdkCompressedPacket_t;

static inline uint64_t NdiSdkReadLe(const uint8_t* p, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
    {
        value |= (uint64_t)p[i] << (8 * i);
    }
    return value;
}

static inline void NdiSdkWriteLe(uint8_t* p, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
    {
        p[i] = (uint8_t)(value >> (8 * i));
    }
}

/* Reads the packet of `size` bytes at `data`. False, with *packet untouched, unless the header
 * is at least 44 bytes and header, payload and extra data all lie inside the `size` bytes. */
static inline bool NdiSdkReadCompressedPacket(const uint8_t* data, uint64_t size, NdiSdkCompressedPacket_t* packet)
{
    if (data == NULL || packet == NULL || size < NDI_SDK_COMPRESSED_HEADER_SIZE)
    {
        return false;
    }
    const uint64_t headerSize = NdiSdkReadLe(data, 4);
    const uint64_t payloadSize = NdiSdkReadLe(data + 36, 4);
    const uint64_t extraSize = NdiSdkReadLe(data + 40, 4);
    /* 64-bit sums of 32-bit values cannot wrap. */
    if (headerSize < NDI_SDK_COMPRESSED_HEADER_SIZE || headerSize + payloadSize + extraSize > size)
    {
        return false;
    }
    packet->headerSize = (uint32_t)headerSize;
    packet->fourcc = (uint32_t)NdiSdkReadLe(data + 4, 4);
    packet->pts = (int64_t)NdiSdkReadLe(data + 8, 8);
    packet->dts = (int64_t)NdiSdkReadLe(data + 16, 8);
    packet->flags = (uint32_t)NdiSdkReadLe(data + 32, 4);
    packet->payloadSize = (uint32_t)payloadSize;
    packet->extraSize = (uint32_t)extraSize;
    packet->payload = data + headerSize;
    packet->extra = data + headerSize + payloadSize;
    return true;
}

/* Writes the whole 44-byte header (header size 44, reserved zero) of the packet. */
static inline void NdiSdkWriteCompressedHeader(uint8_t* header, const NdiSdkCompressedPacket_t* packet)
{
    memset(header, 0, NDI_SDK_COMPRESSED_HEADER_SIZE);
    NdiSdkWriteLe(header, NDI_SDK_COMPRESSED_HEADER_SIZE, 4);
    NdiSdkWriteLe(header + 4, packet->fourcc, 4);
    NdiSdkWriteLe(header + 8, (uint64_t)packet->pts, 8);
    NdiSdkWriteLe(header + 16, (uint64_t)packet->dts, 8);
    NdiSdkWriteLe(header + 32, packet->flags, 4);
    NdiSdkWriteLe(header + 36, packet->payloadSize, 4);
    NdiSdkWriteLe(header + 40, packet->extraSize, 4);
}

#ifdef __cplusplus
}
#endif

#endif
