/*
 * Turns the frames that one SDK receiver captures into owned records for subscribers. Start makes
 * the receiver and runs the capture thread. Each CapturePass, under m_PassLock, either waits while
 * no sender is connected or captures one frame, counts its bytes and hands it to ProcessVideo,
 * ProcessAudio or ProcessMetadata. Those copy the frame, call every subscriber, destroy the copy
 * and free the SDK frame. Stop pauses the thread and destroys the receiver under the same lock, so
 * a pass and a Stop never overlap, while CountMalformed keeps the total of dropped compressed
 * frames and logs each run of them.
 */
#include "NdiInput.h"

#include "NdiSdk.h"

#include "ZuPrintf.h"

#include <chrono>

namespace Qor
{
namespace
{
// Maps the configured bandwidth (1 lowest, 2 audio only, 3 metadata only) to the SDK's value; 0
// and any value above 3 ask for the highest.
int32_t SdkBandwidth(uint32_t bandwidth)
{
    switch (bandwidth)
    {
    case 1:
        return NDI_SDK_RECV_BANDWIDTH_LOWEST;
    case 2:
        return NDI_SDK_RECV_BANDWIDTH_AUDIO_ONLY;
    case 3:
        return NDI_SDK_RECV_BANDWIDTH_METADATA_ONLY;
    default:
        return NDI_SDK_RECV_BANDWIDTH_HIGHEST;
    }
}

// Zero and the SDK's undefined marker both count as no timestamp; ProcessAudio drops audio frames
// that have neither.
bool HasTimestamp(int64_t timestamp)
{
    return timestamp != 0 && timestamp != NDI_SDK_TIMESTAMP_UNDEFINED;
}
} // namespace

NdiInput::NdiInput()
    : m_pReceiver(nullptr)
    , m_OnProgram(false)
    , m_OnPreview(false)
    , m_IdleIntervalMs(IDLE_INTERVAL_MS)
    , m_Malformed(0)
    , m_MalformedRun(0)
    , m_Thread(Zu::MakeFunctor<&NdiInput::CapturePass>(this), "QOR-NDI-INPUT-PROC", Zu::CThread::GetPriority())
{
    // The receiver holds its own share of the SDK: it keeps working whatever happens to the
    // module that made it.
    NDIlib_initialize();
    // Defaults until Configure replaces the whole record: compressed frames at the highest
    // bandwidth, with no source name or URL set.
    m_Config.receiverName = "ndi_input";
    m_Config.receiveMode = 1;
    m_Config.bandwidth = 0;
}

NdiInput::~NdiInput()
{
    // Stop destroys the receiver under the pass lock first, so the thread is cancelled and the SDK
    // share released only once no pass can still reach the receiver.
    Stop();
    m_Thread.Cancel();
    NDIlib_destroy();
}

void NdiInput::Configure(const NdiInputConfig_t& config)
{
    m_Config = config;
}

void NdiInput::Subscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Subscribe(functor);
}

void NdiInput::Unsubscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Unsubscribe(functor);
}

void NdiInput::Start()
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    if (m_pReceiver != nullptr)
    {
        return;
    }
    // The receiver is made from the configuration only here, so a Configure after Start changes
    // nothing until the next Stop and Start.
    NdiSdkRecvSettings_t settings{};
    settings.source.name = m_Config.sourceName.c_str();
    settings.source.url = m_Config.sourceUrl.c_str();
    settings.colorFormat = m_Config.receiveMode == 1 ? NDI_SDK_RECV_COLOR_COMPRESSED : NDI_SDK_RECV_COLOR_UNCOMPRESSED;
    settings.bandwidth = SdkBandwidth(m_Config.bandwidth);
    settings.allowVideoFields = true;
    settings.name = m_Config.receiverName.c_str();
    m_pReceiver = NDIlib_recv_create_v4(&settings);
    // On failure the thread is not run and nothing is reported; the receiver stays null, so a
    // later Start tries again.
    if (m_pReceiver == nullptr)
    {
        return;
    }
    // Start always marks the source on program and on preview, so tally calls made while stopped
    // are overwritten here.
    m_OnProgram = true;
    m_OnPreview = true;
    SendTally();
    m_Thread.Run();
}

void NdiInput::Stop()
{
    // The thread is paused before the lock is taken; the pass in progress finishes, and any pass
    // that then finds the receiver gone returns false.
    m_Thread.Pause();
    // Waits for the pass in progress; one that is waiting for a sender wakes at once.
    std::lock_guard<std::mutex> lock(m_PassLock);
    if (m_pReceiver != nullptr)
    {
        NDIlib_recv_destroy(m_pReceiver);
        m_pReceiver = nullptr;
    }
    m_Wake.notify_all();
}

// Each tally call changes one flag under the pass lock and resends both; with no receiver only the
// flag changes.
void NdiInput::Activate()
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    m_OnProgram = true;
    SendTally();
}

void NdiInput::Deactivate()
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    m_OnProgram = false;
    SendTally();
}

void NdiInput::Show()
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    m_OnPreview = true;
    SendTally();
}

void NdiInput::Hide()
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    m_OnPreview = false;
    SendTally();
}

// Takes effect from the next idle wait; a wait already in progress keeps the interval it started
// with.
void NdiInput::SetIdleInterval(unsigned int milliseconds)
{
    std::lock_guard<std::mutex> lock(m_PassLock);
    m_IdleIntervalMs = milliseconds;
}

uint64_t NdiInput::GetMalformedFrames() const
{
    // Read under the pass lock because the capture thread updates the count while holding it.
    std::lock_guard<std::mutex> lock(m_PassLock);
    return m_Malformed;
}

void NdiInput::SendTally()
{
    if (m_pReceiver == nullptr)
    {
        return;
    }
    // Both flags go to the sender together each time, so it always receives the current pair.
    NdiSdkTally_t tally{m_OnProgram, m_OnPreview};
    NDIlib_recv_set_tally(m_pReceiver, &tally);
}

bool NdiInput::CapturePass()
{
    // The lock is held for the whole pass, including the capture timeout and every subscriber
    // call; a subscriber that calls a tally method, Stop or GetMalformedFrames from its callback
    // would block on the lock its own thread holds.
    std::unique_lock<std::mutex> lock(m_PassLock);
    if (m_pReceiver == nullptr)
    {
        return false; // stopped: pause until the next Start
    }
    NdiSdkVideoFrame_t video{};
    NdiSdkAudioFrame_t audio{};
    NdiSdkMetadataFrame_t metadata{};
    // With no sender connected nothing is captured: the pass releases the lock while it sleeps for
    // the idle interval, wakes early only when the receiver is cleared, and returns true so the
    // thread runs the next pass.
    if (NDIlib_recv_get_no_connections(m_pReceiver) == 0)
    {
        m_Wake.wait_for(lock, std::chrono::milliseconds(m_IdleIntervalMs), [this] { return m_pReceiver == nullptr; });
        return true;
    }
    // Waits up to CAPTURE_TIMEOUT_MS for one frame; a timeout or any other frame type falls to the
    // default case and the pass ends without calling a Process method.
    const NdiSdkFrameType_e type = NDIlib_recv_capture_v3(m_pReceiver, &video, &audio, &metadata, CAPTURE_TIMEOUT_MS);
    switch (type)
    {
    case NDI_SDK_FRAME_VIDEO:
        // Negative sizes count as zero bytes for the bitrate.
        AddBytes(video.strideOrSize > 0 ? static_cast<uint64_t>(video.strideOrSize) : 0);
        ProcessVideo(&video);
        break;
    case NDI_SDK_FRAME_AUDIO:
        AddBytes(audio.channelStrideOrSize > 0 ? static_cast<uint64_t>(audio.channelStrideOrSize) : 0);
        ProcessAudio(&audio);
        break;
    case NDI_SDK_FRAME_METADATA:
        AddBytes(metadata.length > 0 ? static_cast<uint64_t>(metadata.length) : 0);
        ProcessMetadata(&metadata);
        break;
    default:
        break;
    }
    return true;
}

// Called with true for a dropped compressed frame and false for each delivered frame. Example:
// three bad frames then a good one log once at the first bad frame, log a count of 3 at the good
// one, and raise m_Malformed by 3.
void NdiInput::CountMalformed(bool malformed, const char* kind, uint32_t bytes)
{
    if (malformed)
    {
        ++m_Malformed;
        // The post-increment tests the run length before this frame, so only the first frame of a
        // run is logged.
        if (m_MalformedRun++ == 0)
        {
            Zu::MyPrintf("[NdiInput::%s] A compressed %s frame whose header does not fit its %u bytes was dropped.",
                         "CapturePass", kind, bytes);
        }
    }
    else if (m_MalformedRun != 0)
    {
        Zu::MyPrintf("[NdiInput::%s] %llu compressed frames with a header that did not fit were dropped.",
                     "CapturePass", static_cast<unsigned long long>(m_MalformedRun));
        m_MalformedRun = 0;
    }
}

void NdiInput::ProcessVideo(void* sdkFrame)
{
    NdiSdkVideoFrame_t& video = *static_cast<NdiSdkVideoFrame_t*>(sdkFrame);
    // A FourCC not in the table gives VIDEO_FORMAT_NONE, and such a frame, like one with a
    // negative size, is only freed.
    const VideoFormat_e format = NdiVideoFormatToVideoConvert(video.fourcc);
    const uint32_t strideOrSize = video.strideOrSize > 0 ? static_cast<uint32_t>(video.strideOrSize) : 0;
    if (format != VIDEO_FORMAT_NONE && video.width >= 0 && video.height >= 0)
    {
        VideoFrame_t view{};
        view.format = format;
        view.width = static_cast<uint32_t>(video.width);
        view.height = static_cast<uint32_t>(video.height);
        view.frameRateNumerator = video.frameRateN;
        view.frameRateDenominator = video.frameRateD;
        view.pictureAspectRatio = video.pictureAspectRatio;
        view.frameFormatType = video.frameFormatType;
        view.timecode = video.timecode;
        view.timestamp = video.timestamp;
        // Holds the SDK's stride-or-size field: the payload size for payload layouts and the luma
        // stride otherwise.
        view.dataSize = strideOrSize;
        if (HasPayloadLayout(format))
        {
            // Payload formats keep their single plane as a packet of strideOrSize bytes, which
            // CreateAndSetVideoFrame checks against its header.
            view.planes[0] = video.data;
            view.strides[0] = strideOrSize;
        }
        else
        {
            // Every plane where the SDK puts it, with its own stride.
            SetSdkPlanes(view, video.data, strideOrSize);
        }
        // The view points into SDK memory; the copy owns its buffer, so the SDK frame can be freed
        // below whatever the subscribers do.
        VideoFrame_t* copy = CreateAndSetVideoFrame(view);
        // Every delivered frame ends a malformed run; a failed copy counts as malformed only for
        // compressed formats, so an uncompressed frame that could not be copied is dropped without
        // a count.
        if (copy != nullptr || IsCompresseVideoFormat(format))
        {
            CountMalformed(copy == nullptr, "video", strideOrSize);
        }
        if (copy != nullptr)
        {
            NdiFrame_t frame{NDI_FRAME_VIDEO, copy};
            // Subscribers run now, on this thread, and the copy is destroyed as soon as the last
            // one returns.
            m_Delegate(frame);
            DestroyVideoFrame(copy);
        }
    }
    // Every captured video frame is freed here, whether it was delivered, dropped for its format
    // or dropped as malformed.
    NDIlib_recv_free_video_v2(m_pReceiver, &video);
}

void NdiInput::ProcessAudio(void* sdkFrame)
{
    NdiSdkAudioFrame_t& audio = *static_cast<NdiSdkAudioFrame_t*>(sdkFrame);
    // -1 marks a FourCC this code does not read; such frames are only freed.
    int32_t format = -1;
    if (audio.fourcc == NDI_SDK_FOURCC_FLTP)
    {
        format = AUDIO_FORMAT_FLOAT_PLANAR;
    }
    else if (audio.fourcc == NDI_SDK_FOURCC_COMPRESSED_AUDIO)
    {
        format = AUDIO_FORMAT_COMPRESSED;
    }
    else if (audio.fourcc == NDI_SDK_FOURCC_OPUS)
    {
        format = AUDIO_FORMAT_OPUS;
    }
    // Frames with no usable timestamp or with a negative count or rate are dropped.
    if (format >= 0 && HasTimestamp(audio.timestamp) && audio.channels >= 0 && audio.samples >= 0 &&
        audio.sampleRate >= 0)
    {
        // For planar float this is the SDK's channel stride, and for compressed and Opus the
        // packet size; CreateAudioFrame rejects data that does not fit either.
        const uint32_t size = audio.channelStrideOrSize > 0 ? static_cast<uint32_t>(audio.channelStrideOrSize) : 0;
        AudioFrame_t* copy =
            CreateAudioFrame(audio.data, format, static_cast<uint32_t>(audio.channels),
                             static_cast<uint32_t>(audio.samples), static_cast<uint32_t>(audio.sampleRate),
                             audio.timestamp, audio.timecode, size);
        // Only the compressed format, whose packet has a header, counts as malformed when the copy
        // fails; a failed planar float or Opus copy is dropped silently, though a successful one
        // still ends a run.
        if (copy != nullptr || format == AUDIO_FORMAT_COMPRESSED)
        {
            CountMalformed(copy == nullptr, "audio", size);
        }
        if (copy != nullptr)
        {
            NdiFrame_t frame{NDI_FRAME_AUDIO, copy};
            m_Delegate(frame);
            DestroyAudioFrame(copy);
        }
    }
    NDIlib_recv_free_audio_v3(m_pReceiver, &audio);
}

void NdiInput::ProcessMetadata(void* sdkFrame)
{
    NdiSdkMetadataFrame_t& metadata = *static_cast<NdiSdkMetadataFrame_t*>(sdkFrame);
    // Metadata is delivered every time, with no malformed check; a negative length copies as zero
    // bytes.
    MetadataFrame_t* copy = CreateMetadataFrame(
        metadata.data, metadata.length > 0 ? static_cast<uint32_t>(metadata.length) : 0, metadata.timecode);
    NdiFrame_t frame{NDI_FRAME_METADATA, copy};
    m_Delegate(frame);
    DestroyMetadataFrame(copy);
    NDIlib_recv_free_metadata(m_pReceiver, &metadata);
}
} // namespace Qor
