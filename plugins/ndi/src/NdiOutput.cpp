/*
 * Sends video, audio and metadata records through one SDK sender. Start makes the sender from the
 * configuration. SetOutputVideo, SetOutputAudio and SetOutputMetadata each copy the frame into
 * buffers this object keeps and hand those buffers to the SDK. Video goes out asynchronously from
 * two VideoSet_t slots used in turn, so the slot the SDK may still read is never written, and
 * compressed video goes as a scattered list of header, payload and extra data. Stop destroys the
 * sender before ReleaseBuffers frees every buffer and clears the set-up flags, so the next frame
 * sets them up again.
 */
#include "NdiOutput.h"

#include "NdiSdk.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <cstring>

namespace Qor
{
// One of the two video slots: its buffer, description, header, extra copy and scatter list
// describe a frame the SDK may read after the send returns. Because scatter points at the set's
// own arrays, a set must stay where it was made, which is why the sets are held through
// unique_ptr.
struct NdiOutput::VideoSet_t
{
    VideoFrame_t* buffer = nullptr; // owned
    // The size passed to the last successful Replace, or 0 with no buffer; the send functions
    // compare it with the incoming frame to decide on a new buffer.
    uint32_t bufferSize = 0;
    NdiSdkVideoFrame_t description{};
    uint8_t header[NDI_SDK_COMPRESSED_HEADER_SIZE];
    std::vector<unsigned char> extra; // the set's own copy of the frame's extra data
    // Up to three pieces (header, payload, extra data), followed by a null entry that ends the
    // list.
    const uint8_t* pieces[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t sizes[4] = {0, 0, 0, 0};
    NdiSdkScatter_t scatter{pieces, sizes};

    VideoSet_t()
    {
        // The header describes an empty packet until the first compressed send writes a real one.
        NdiSdkCompressedPacket_t empty{};
        NdiSdkWriteCompressedHeader(header, &empty);
    }

    ~VideoSet_t()
    {
        DestroyVideoFrame(buffer);
    }

    // A new buffer for the frame's format and size, laid out as the SDK reads uncompressed
    // frames; false when none can be made.
    bool Replace(int32_t format, uint32_t width, uint32_t height, uint32_t size)
    {
        // The old buffer goes first, so on failure the set has no buffer and a size of 0, and the
        // next send through it tries Replace again.
        DestroyVideoFrame(buffer);
        buffer = CreateVideoFrame(format, width, height, size);
        bufferSize = 0;
        if (buffer == nullptr)
        {
            return false;
        }
        // Uncompressed buffers are relaid so the chroma planes sit after the luma plane where the
        // SDK reads them, using the first plane's stride.
        if (!HasPayloadLayout(format))
        {
            SetSdkPlanes(*buffer, buffer->planes[0], buffer->strides[0]);
        }
        // For payload formats this stride is replaced by the payload size on each compressed send.
        description.data = buffer->planes[0];
        description.strideOrSize = static_cast<int32_t>(buffer->strides[0]);
        bufferSize = size;
        return true;
    }

    void ClearPieces()
    {
        std::fill(pieces, pieces + 4, nullptr);
        std::fill(sizes, sizes + 4, 0);
    }
};

struct NdiOutput::AudioState_t
{
    // Shared by the planar and compressed paths: one description and one buffer, grown when needed
    // and reused by every send.
    bool setUp = false;
    NdiSdkAudioFrame_t description{};
    std::vector<uint8_t> buffer;
    int32_t reportedFormat = -1; // the unsupported format last reported
};

struct NdiOutput::MetadataState_t
{
    bool setUp = false;
    NdiSdkMetadataFrame_t description{};
    std::vector<char> buffer;
};

namespace
{
const char* const DEFAULT_NAME = "ndi_output";
const char* const DEFAULT_GROUPS = "public";

// The SDK description of a frame, but for where its bytes are.
void Describe(NdiSdkVideoFrame_t& description, const VideoFrame_t& frame)
{
    // Formats without a FourCC give NDI_NO_FOURCC here, but SetOutputVideo drops them before any
    // description is made.
    description.fourcc = VideoToNdiVideoConvert(frame.format);
    description.width = static_cast<int32_t>(frame.width);
    description.height = static_cast<int32_t>(frame.height);
    description.frameRateN = frame.frameRateNumerator;
    description.frameRateD = frame.frameRateDenominator;
    description.pictureAspectRatio = frame.pictureAspectRatio;
    description.frameFormatType = frame.frameFormatType;
    description.timecode = frame.timecode;
    description.timestamp = frame.timestamp;
}
} // namespace

NdiOutput::NdiOutput()
    : m_pSender(nullptr)
    , m_Toggle(0)
    , m_VideoSetUp(false)
    , m_pAudio(new AudioState_t)
    , m_pMetadata(new MetadataState_t)
{
    // The sender holds its own share of the SDK, whatever happens to the module that made it.
    NDIlib_initialize();
    m_Config.name = DEFAULT_NAME;
    m_Config.groups = DEFAULT_GROUPS;
    // There are two sets, so each asynchronous video send writes into the one the SDK is not
    // holding from the previous send.
    m_Sets[0].reset(new VideoSet_t);
    m_Sets[1].reset(new VideoSet_t);
}

NdiOutput::~NdiOutput()
{
    Stop();
    // The sets are reset only after Stop has destroyed the sender, and the SDK share is released
    // last.
    m_Sets[0].reset();
    m_Sets[1].reset();
    NDIlib_destroy();
}

void NdiOutput::Configure(const NdiOutputConfig_t& config)
{
    m_Config = config;
}

bool NdiOutput::Start()
{
    // A sender with only metadata enabled is refused; video or audio must be on.
    if (!m_Config.videoEnabled && !m_Config.audioEnabled)
    {
        return false;
    }
    if (m_pSender != nullptr)
    {
        // Already started: the existing sender is kept, and a Configure made since then does not
        // reach it.
        return true;
    }
    NdiSdkSendSettings_t settings{};
    settings.name = m_Config.name.c_str();
    settings.groups = m_Config.groups.c_str();
    // Neither video nor audio is clocked, so sends are not held back to the frame or sample rate
    // and go out at the pace callers supply them.
    settings.clockVideo = false;
    settings.clockAudio = false;
    m_pSender = NDIlib_send_create_v2(&settings);
    if (m_pSender == nullptr)
    {
        Zu::MyPrintf("[NdiOutput::%s]Failed to create NDI sender", "Start");
        return false;
    }
    return true;
}

void NdiOutput::Stop()
{
    // Destroying the sender sends the pending asynchronous frame: the buffers go after it.
    if (m_pSender != nullptr)
    {
        NDIlib_send_destroy(m_pSender);
        m_pSender = nullptr;
    }
    ReleaseBuffers();
}

void NdiOutput::ReleaseBuffers()
{
    // The sets, audio and metadata go back to their first-frame state, so the frame after a
    // restart runs the set-up paths again; shrink_to_fit also returns the audio and metadata
    // memory.
    for (std::unique_ptr<VideoSet_t>& set : m_Sets)
    {
        DestroyVideoFrame(set->buffer);
        set->buffer = nullptr;
        set->bufferSize = 0;
        set->description = NdiSdkVideoFrame_t{};
        set->extra.clear();
        set->ClearPieces();
    }
    m_VideoSetUp = false;
    m_Toggle = 0;
    m_pAudio->setUp = false;
    m_pAudio->buffer.clear();
    m_pAudio->buffer.shrink_to_fit();
    m_pMetadata->setUp = false;
    m_pMetadata->buffer.clear();
    m_pMetadata->buffer.shrink_to_fit();
}

void NdiOutput::SetOutputVideo(VideoFrame_t& frame)
{
    // Disabled video, no sender, or a format with no FourCC (YUY2, YVYU and the formats 10 to 22)
    // drop the frame silently.
    if (!m_Config.videoEnabled || m_pSender == nullptr || VideoToNdiVideoConvert(frame.format) == NDI_NO_FOURCC)
    {
        return;
    }
    if (IsCompresseVideoFormat(frame.format))
    {
        SendCompressedVideo(frame);
    }
    else
    {
        SendUncompressedVideo(frame);
    }
}

// Prepares both sets from the first frame, sizing each buffer by compressedSize for compressed
// formats and by dataSize otherwise. A set whose Replace fails is left without a buffer and is
// retried by the next send through it, and Describe replaces the synthesized timecode and zero
// timestamp on every send.
void NdiOutput::SetUpVideo(const VideoFrame_t& frame)
{
    for (std::unique_ptr<VideoSet_t>& set : m_Sets)
    {
        NdiSdkVideoFrame_t& description = set->description;
        description = NdiSdkVideoFrame_t{};
        Describe(description, frame);
        description.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
        description.timestamp = 0;
        const uint32_t size = IsCompresseVideoFormat(frame.format) ? frame.compressedSize : frame.dataSize;
        set->Replace(frame.format, frame.width, frame.height, size);
    }
    // Sending starts from set 0 after every set-up.
    m_Toggle = 0;
    m_VideoSetUp = true;
}

void NdiOutput::SendUncompressedVideo(const VideoFrame_t& frame)
{
    if (!m_VideoSetUp)
    {
        SetUpVideo(frame);
    }
    VideoSet_t& set = *m_Sets[m_Toggle];
    // The set is rebuilt when the format or dimensions change or its buffer is smaller than the
    // frame; a frame of the same shape reuses it.
    if (set.buffer == nullptr || set.buffer->format != frame.format || set.buffer->width != frame.width ||
        set.buffer->height != frame.height || set.bufferSize < frame.dataSize)
    {
        if (!set.Replace(frame.format, frame.width, frame.height, frame.dataSize))
        {
            return;
        }
    }
    NdiSdkVideoFrame_t& description = set.description;
    Describe(description, frame);
    // The set's buffer has its own stride; lines are copied plane by plane.
    description.strideOrSize = static_cast<int32_t>(set.buffer->strides[0]);
    // Each plane is copied line by line with each side's own stride, so the source may have wider
    // lines than the set's buffer.
    CopyVideoFrame(*set.buffer, frame, frame.format, frame.height);
    // The toggle flips before the send, so the next frame writes the other set while the SDK may
    // still read this one: frames 1, 2 and 3 use sets 0, 1 and 0.
    m_Toggle ^= 1;
    NDIlib_send_send_video_async_v2(m_pSender, &description);
}

void NdiOutput::SendCompressedVideo(const VideoFrame_t& frame)
{
    // A payload larger than the frame's data, or a non-empty payload or extra data without a
    // pointer, drops the frame before any state changes.
    if (frame.compressedSize > frame.dataSize || (frame.compressedSize != 0 && frame.planes[0] == nullptr) ||
        (frame.extraDataSize != 0 && frame.extraData == nullptr))
    {
        return;
    }
    if (!m_VideoSetUp)
    {
        SetUpVideo(frame);
    }
    VideoSet_t& set = *m_Sets[m_Toggle];
    if (set.buffer == nullptr || set.bufferSize < frame.compressedSize)
    {
        if (!set.Replace(frame.format, frame.width, frame.height, frame.compressedSize))
        {
            return;
        }
    }
    NdiSdkCompressedPacket_t packet{};
    // A fourcc of 0 on the frame falls back to the FourCC of its format.
    packet.fourcc = frame.fourcc != 0 ? frame.fourcc : VideoToNdiVideoConvert(frame.format);
    packet.pts = frame.presentationTime;
    packet.dts = frame.decodingTime;
    packet.flags = frame.flags;
    packet.payloadSize = frame.compressedSize;
    packet.extraSize = frame.extraDataSize;
    // The whole header is written each time: the SDK may have overwritten a set it is done with.
    NdiSdkWriteCompressedHeader(set.header, &packet);

    NdiSdkVideoFrame_t& description = set.description;
    Describe(description, frame);
    description.data = set.buffer->planes[0];
    // strideOrSize carries the payload size, while the bytes themselves travel in the scatter list
    // below.
    description.strideOrSize = static_cast<int32_t>(frame.compressedSize);

    // A view with only the payload pointer and size, so CopyVideoFrame copies compressedSize
    // bytes, bounded by the set's buffer.
    VideoFrame_t payload{};
    payload.planes[0] = frame.planes[0];
    payload.dataSize = frame.compressedSize;
    CopyVideoFrame(*set.buffer, payload, frame.format, frame.height);
    // The SDK reads the extra data at the next send, after the caller may have freed the frame:
    // the set keeps its own copy.
    set.extra.assign(frame.extraData, frame.extraData + frame.extraDataSize);
    m_Toggle ^= 1;

    // The list is rebuilt on each send: header, payload, extra data when there is any, then a null
    // entry. Example: 500 payload bytes and no extra data give sizes of header size, 500 and 0,
    // with pieces[2] null.
    size_t piece = 0;
    set.pieces[piece] = set.header;
    set.sizes[piece++] = static_cast<int32_t>(NDI_SDK_COMPRESSED_HEADER_SIZE);
    set.pieces[piece] = set.buffer->planes[0];
    set.sizes[piece++] = static_cast<int32_t>(frame.compressedSize);
    if (!set.extra.empty())
    {
        set.pieces[piece] = set.extra.data();
        set.sizes[piece++] = static_cast<int32_t>(set.extra.size());
    }
    set.pieces[piece] = nullptr;
    set.sizes[piece] = 0;
    NDIlib_send_send_video_scatter_async(m_pSender, &description, &set.scatter);
}

void NdiOutput::SetOutputAudio(AudioFrame_t& frame)
{
    if (!m_Config.audioEnabled || m_pSender == nullptr)
    {
        return;
    }
    // Only planar float takes the uncompressed path; every other format, including unsupported
    // ones, goes to SendCompressedAudio, which reports and drops the unsupported ones.
    if (frame.format == AUDIO_FORMAT_FLOAT_PLANAR)
    {
        SendUncompressedAudio(frame);
    }
    else
    {
        SendCompressedAudio(frame);
    }
}

void NdiOutput::SendUncompressedAudio(const AudioFrame_t& frame)
{
    AudioState_t& audio = *m_pAudio;
    NdiSdkAudioFrame_t& description = audio.description;
    if (!audio.setUp)
    {
        description = NdiSdkAudioFrame_t{};
        description.fourcc = NDI_SDK_FOURCC_FLTP;
        description.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
        // The first frame sizes the buffer by its dataSize, and later frames grow it when channels
        // times stride needs more.
        audio.buffer.resize(frame.dataSize);
        audio.setUp = true;
    }
    // At most MAX_AUDIO_CHANNELS are sent; any further channels are cut off.
    const uint32_t channels = std::min(frame.channelCount, MAX_AUDIO_CHANNELS);
    // The output stride is samples times 4 bytes of float, packed tightly whatever the source
    // stride: 1024 samples in 2 channels give a stride of 4096 and 8192 bytes in the buffer.
    const uint64_t stride = static_cast<uint64_t>(frame.samples) * 4;
    // No channels, no samples, or a stride the SDK's 32-bit field cannot hold drop the frame.
    if (channels == 0 || stride == 0 || stride > INT32_MAX)
    {
        return;
    }
    description.samples = static_cast<int32_t>(frame.samples);
    description.sampleRate = static_cast<int32_t>(frame.sampleRate);
    description.channels = static_cast<int32_t>(channels);
    description.timecode = frame.timecode;
    description.channelStrideOrSize = static_cast<int32_t>(stride);
    if (audio.buffer.size() < stride * channels)
    {
        audio.buffer.resize(stride * channels);
    }
    for (uint32_t c = 0; c < channels; ++c)
    {
        uint8_t* plane = audio.buffer.data() + c * stride;
        // A missing channel is sent as silence; a present one must hold at least stride bytes.
        if (frame.channels[c] != nullptr)
        {
            std::memcpy(plane, frame.channels[c], stride);
        }
        else
        {
            std::memset(plane, 0, stride);
        }
    }
    description.data = audio.buffer.data();
    NDIlib_send_send_audio_v3(m_pSender, &description);
}

void NdiOutput::SendCompressedAudio(const AudioFrame_t& frame)
{
    AudioState_t& audio = *m_pAudio;
    if (frame.format != AUDIO_FORMAT_COMPRESSED && frame.format != AUDIO_FORMAT_OPUS)
    {
        // Reported when the format first turns up, not for every frame.
        if (audio.reportedFormat != frame.format)
        {
            audio.reportedFormat = frame.format;
            Zu::MyPrintf("[NdiOutput::%s] Unsupported audio format: %d", "SendCompressedAudio", frame.format);
        }
        return;
    }
    // A supported frame clears the last report, so an unsupported format that turns up again later
    // is reported again.
    audio.reportedFormat = -1;
    // Compressed audio takes its payload size from compressedSize and Opus from dataSize, so the
    // size check below can only fail for the compressed format.
    const uint32_t payloadSize = frame.format == AUDIO_FORMAT_COMPRESSED ? frame.compressedSize : frame.dataSize;
    if (payloadSize > frame.dataSize || (payloadSize != 0 && frame.channels[0] == nullptr) ||
        (frame.extraDataSize != 0 && frame.extraData == nullptr) || payloadSize > INT32_MAX)
    {
        return;
    }
    NdiSdkAudioFrame_t& description = audio.description;
    // Once set up, the description is kept, but every field this path uses is written again below
    // on each send.
    if (!audio.setUp)
    {
        description = NdiSdkAudioFrame_t{};
        audio.setUp = true;
    }
    description.fourcc = frame.format == AUDIO_FORMAT_OPUS ? NDI_SDK_FOURCC_OPUS : NDI_SDK_FOURCC_COMPRESSED_AUDIO;
    description.samples = static_cast<int32_t>(frame.samples);
    description.channels = static_cast<int32_t>(frame.channelCount);
    description.sampleRate = static_cast<int32_t>(frame.sampleRate);
    description.timecode = frame.timecode;
    description.timestamp = frame.timestamp;
    description.metadata = nullptr;
    description.channelStrideOrSize = static_cast<int32_t>(payloadSize);
    if (audio.buffer.size() < payloadSize)
    {
        audio.buffer.resize(payloadSize);
    }
    if (payloadSize != 0)
    {
        std::memcpy(audio.buffer.data(), frame.channels[0], payloadSize);
    }
    description.data = audio.buffer.data();
    // Opus goes out as plain audio with its packet in the buffer; only the compressed format gets
    // a header and a scatter list.
    if (frame.format == AUDIO_FORMAT_OPUS)
    {
        NDIlib_send_send_audio_v3(m_pSender, &description);
        return;
    }
    NdiSdkCompressedPacket_t packet{};
    // A fourcc of 0 on the frame falls back to the SDK's compressed-audio code.
    packet.fourcc = frame.fourcc != 0 ? frame.fourcc : static_cast<uint32_t>(NDI_SDK_FOURCC_COMPRESSED_AUDIO);
    packet.pts = frame.presentationTime;
    packet.dts = frame.decodingTime;
    packet.flags = frame.flags;
    packet.payloadSize = payloadSize;
    packet.extraSize = frame.extraDataSize;
    uint8_t header[NDI_SDK_COMPRESSED_HEADER_SIZE];
    NdiSdkWriteCompressedHeader(header, &packet);
    // A synchronous send: the pieces are read before it returns.
    const uint8_t* pieces[4] = {header, audio.buffer.data(), frame.extraData, nullptr};
    int32_t sizes[4] = {static_cast<int32_t>(NDI_SDK_COMPRESSED_HEADER_SIZE), static_cast<int32_t>(payloadSize),
                        static_cast<int32_t>(frame.extraDataSize), 0};
    // With no extra data the list ends after the payload, at pieces[2].
    if (frame.extraDataSize == 0)
    {
        pieces[2] = nullptr;
        sizes[2] = 0;
    }
    NdiSdkScatter_t scatter{pieces, sizes};
    NDIlib_send_send_audio_scatter(m_pSender, &description, &scatter);
}

void NdiOutput::SetOutputMetadata(MetadataFrame_t& frame)
{
    // Empty metadata, or a length the SDK's 32-bit field cannot hold, is dropped.
    if (!m_Config.metadataEnabled || m_pSender == nullptr || frame.length == 0 || frame.length > INT32_MAX)
    {
        return;
    }
    MetadataState_t& metadata = *m_pMetadata;
    if (!metadata.setUp)
    {
        metadata.description = NdiSdkMetadataFrame_t{};
        metadata.description.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
        metadata.buffer.resize(frame.length);
        metadata.setUp = true;
    }
    metadata.description.length = static_cast<int32_t>(frame.length);
    metadata.description.timecode = frame.timecode;
    if (metadata.buffer.size() < frame.length)
    {
        metadata.buffer.resize(frame.length);
    }
    // The buffer is zeroed over the frame's length and the text copied up to its first zero byte,
    // so exactly length bytes are sent: length 8 with the text "ab" sends "ab" and six zero bytes.
    std::fill(metadata.buffer.begin(), metadata.buffer.begin() + frame.length, '\0');
    if (frame.text != nullptr)
    {
        const char* text = frame.text;
        const char* end = static_cast<const char*>(std::memchr(text, '\0', frame.length));
        std::copy(text, end != nullptr ? end : text + frame.length, metadata.buffer.begin());
    }
    metadata.description.data = metadata.buffer.data();
    NDIlib_send_send_metadata(m_pSender, &metadata.description);
}
} // namespace Qor
