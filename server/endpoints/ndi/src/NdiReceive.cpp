/*
 * Captured NDI frames go from NdiInputProcess on the capture thread, which copies compressed video
 * and audio into m_Queue under m_QueueMutex, to OutputProcess on the output thread, which pops one
 * frame, converts it and destroys its record. ApplyInput always stops first. When running is
 * wanted it creates the input once, configures it and starts it; otherwise it stops the status
 * timer before it releases the input. Start clears m_Stopping before it launches the thread. Stop
 * halts capture, then sets m_Stopping and wakes the thread, then clears the frames left.
 * Conversion hands payload buffers to slices through Adopt and nulls the frame's pointer before
 * the record is destroyed.
 */
#include "NdiReceive.h"

#include "CommonEnums.h"

#include "ZuPtrRef.h"
#include "ZuSlice.h"

#include <cstring>

namespace
{
// A slice that takes over a buffer allocated with new[]: it is freed with the last view of it.
Zu::CSlice<unsigned char> Adopt(unsigned char* buffer, uint64_t size)
{
    // A null buffer gives an empty slice and allocates no reference.
    if (buffer == nullptr)
    {
        return Zu::CSlice<unsigned char>();
    }
    // The reference carries two deleters: delete[] for the buffer and one for the reference object
    // itself.
    Zu::CPtrRef* ref = new Zu::CPtrRef(buffer, &Zu::CPtrRef::Deleter_t<unsigned char[]>::Delete,
                                       &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    return Zu::CSlice<unsigned char>(ref, buffer, size, false);
}

// Returns null for null data or a zero size; CloneCompressedAudio relies on that null to zero the
// extra-data size.
unsigned char* CopyBytes(const unsigned char* data, uint32_t size)
{
    if (data == nullptr || size == 0)
    {
        return nullptr;
    }
    unsigned char* copy = new unsigned char[size];
    std::memcpy(copy, data, size);
    return copy;
}

// Only these four formats are queued, so uncompressed video never reaches the queue.
bool IsCompressedVideo(int32_t format)
{
    return format == Qor::VIDEO_FORMAT_H264 || format == Qor::VIDEO_FORMAT_HEVC ||
           format == Qor::VIDEO_FORMAT_H264_LOWER || format == Qor::VIDEO_FORMAT_HEVC_LOWER;
}

// The rates of the MPEG-4 sampling frequency indices.
const uint32_t SAMPLING_FREQUENCIES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
} // namespace

// The queue is built with QUEUE_BOUND and OVERFLOW_LINE, so it holds at most QUEUE_BOUND + 1
// frames.
NdiReceive::NdiReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::NdiModule> module, unsigned int statusPeriodMs)
    : m_pModule(std::move(module))
    , m_StatusPeriodMs(statusPeriodMs)
    , m_StatusTimer(schedule)
    , m_Queue(QUEUE_BOUND, OVERFLOW_LINE)
    , m_Stopping(false)
{
    // An NDI source has no interface of its own: only the wanted state decides.
    SetLinkStatus(Common::LINK_STATUS_UP);
    m_Config.receiveMode = 1;
    m_Config.bandwidth = 0;
    // Both defragmenters deliver into PutVideoAccessUnit, which pairs each unit with m_VideoInfo
    // as ConvertVideo last set it.
    m_AvcDefragmenter.Subscribe(Zu::MakeFunctor<&NdiReceive::PutVideoAccessUnit>(this));
    m_HevcDefragmenter.Subscribe(Zu::MakeFunctor<&NdiReceive::PutVideoAccessUnit>(this));
}

NdiReceive::~NdiReceive()
{
    SetReceiveState(Common::ENABLE_DISABLED);
    UpdateInput(false);
    // The defragmenter subscriptions and the queue are removed only after the receive state is
    // disabled and the input is brought down.
    m_AvcDefragmenter.Unsubscribe(Zu::MakeFunctor<&NdiReceive::PutVideoAccessUnit>(this));
    m_HevcDefragmenter.Unsubscribe(Zu::MakeFunctor<&NdiReceive::PutVideoAccessUnit>(this));
    ClearQueue();
}

void NdiReceive::SetName(const std::string& name)
{
    m_Config.receiverName = name;
    MarkDirty();
}

void NdiReceive::SetSource(const Qor::NdiSource_t& source)
{
    m_Config.sourceName = source.name;
    m_Config.sourceUrl = source.url;
    MarkDirty();
}

void NdiReceive::SubscribeVideoAu(const VideoFunctor_t& functor)
{
    m_VideoDelegate.Subscribe(functor);
}

void NdiReceive::UnsubscribeVideoAu(const VideoFunctor_t& functor)
{
    m_VideoDelegate.Unsubscribe(functor);
}

void NdiReceive::SubscribeAudioAu(const AudioFunctor_t& functor)
{
    m_AudioDelegate.Subscribe(functor);
}

void NdiReceive::UnsubscribeAudioAu(const AudioFunctor_t& functor)
{
    m_AudioDelegate.Unsubscribe(functor);
}

void NdiReceive::SubscribeInputStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void NdiReceive::UnsubscribeInputStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}

bool NdiReceive::IsOutputRunning() const
{
    // Reports whether the thread object exists, not whether its loop is still running a pass.
    return m_pThread != nullptr;
}

size_t NdiReceive::GetQueuedFrames() const
{
    // Locked because the capture thread pushes into the queue at the same time.
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Queue.GetSize();
}

uint64_t NdiReceive::GetQueueOverflows() const
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Queue.GetOverflows();
}

void NdiReceive::ApplyInput()
{
    // A change of settings stops the running receiver and starts it again with them.
    Stop();
    if (IsRunWanted())
    {
        // The input, its subscription and the status timer are made once and kept across restarts;
        // each later change only repeats Configure and Start.
        if (!m_pInput)
        {
            if (!m_pModule)
            {
                return; // no NDI plug-in: the source stays idle
            }
            m_pInput = m_pModule->CreateNdiInput();
            if (!m_pInput)
            {
                return;
            }
            m_pInput->Subscribe(Zu::MakeFunctor<&NdiReceive::NdiInputProcess>(this));
            m_StatusTimer.Start(Zu::MakeFunctor<&NdiReceive::UpdateStreamStatus>(this), m_StatusPeriodMs);
        }
        m_pInput->Configure(m_Config);
        Start();
        return;
    }
    if (m_pInput)
    {
        // The timer stops before the input is released, so no status report can read the input
        // while it is reset.
        m_StatusTimer.Stop();
        m_pInput->Unsubscribe(Zu::MakeFunctor<&NdiReceive::NdiInputProcess>(this));
        m_pInput.reset();
    }
}

void NdiReceive::Start()
{
    // Without an input, for example when there is no module, Start does nothing.
    if (!m_pInput)
    {
        return;
    }
    // The thread starts only when none exists; a Start while it runs only restarts capture.
    if (!m_pThread)
    {
        {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            // Cleared under the lock before the thread runs; otherwise a flag left from the last
            // Stop would end the new thread's first pass.
            m_Stopping = false;
        }
        m_pThread.reset(new Zu::CThread(Zu::MakeFunctor<&NdiReceive::OutputProcess>(this), "QOR-NDI-OUTPUT",
                                        Zu::CThread::GetPriority()));
        m_pThread->Run();
    }
    m_pInput->Start();
}

void NdiReceive::Stop()
{
    if (!m_pInput)
    {
        return;
    }
    // No capture pass runs after this: nothing is queued any more.
    m_pInput->Stop();
    if (m_pThread)
    {
        {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            // Set under the mutex so the waiting thread's predicate sees it; notify_all then wakes
            // the thread even when the queue is empty.
            m_Stopping = true;
        }
        m_QueueWake.notify_all();
        m_pThread->Cancel();
        m_pThread.reset();
    }
    // Frames captured before the stop but never popped are destroyed here.
    ClearQueue();
}

void NdiReceive::ClearQueue()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Queue.Clear();
}

Qor::AudioFrame_t* NdiReceive::CloneCompressedAudio(const Qor::AudioFrame_t& source)
{
    // Rejects non-compressed frames, a compressed size larger than the buffer, and a non-zero size
    // whose pointer is null.
    if (source.format != Qor::AUDIO_FORMAT_COMPRESSED || source.compressedSize > source.dataSize ||
        (source.compressedSize != 0 && source.channels[0] == nullptr) ||
        (source.extraDataSize != 0 && source.extraData == nullptr))
    {
        return nullptr;
    }
    Qor::AudioFrame_t* copy = new Qor::AudioFrame_t();
    copy->format = source.format;
    copy->fourcc = source.fourcc;
    copy->presentationTime = source.presentationTime;
    copy->decodingTime = source.decodingTime;
    copy->flags = source.flags;
    copy->timestamp = source.timestamp;
    copy->timecode = source.timecode;
    copy->sampleRate = source.sampleRate;
    copy->channelCount = source.channelCount;
    copy->samples = source.samples;
    copy->compressedSize = source.compressedSize;
    // The copy's buffer is exactly compressedSize bytes, so dataSize is set to that and not to the
    // source's larger size.
    copy->dataSize = source.compressedSize;
    copy->channels[0] = CopyBytes(source.channels[0], source.compressedSize);
    copy->extraData = CopyBytes(source.extraData, source.extraDataSize);
    // For example, extraDataSize 2 with data gives 2; a null or empty source gives a null copy and
    // a size of 0.
    copy->extraDataSize = copy->extraData != nullptr ? source.extraDataSize : 0;
    return copy;
}

void NdiReceive::NdiInputProcess(Qor::NdiFrame_t& frame)
{
    if (frame.frame == nullptr)
    {
        return;
    }
    // The receiver destroys its frame when this returns: what is kept is a copy.
    Qor::NdiFrame_t copy{Qor::NDI_FRAME_NONE, nullptr};
    if (frame.type == Qor::NDI_FRAME_VIDEO)
    {
        const Qor::VideoFrame_t& video = *static_cast<const Qor::VideoFrame_t*>(frame.frame);
        if (IsCompressedVideo(video.format))
        {
            copy = Qor::NdiFrame_t{Qor::NDI_FRAME_VIDEO, Qor::CloneVideoFrame(video)};
        }
    }
    else if (frame.type == Qor::NDI_FRAME_AUDIO)
    {
        copy = Qor::NdiFrame_t{Qor::NDI_FRAME_AUDIO,
                               CloneCompressedAudio(*static_cast<const Qor::AudioFrame_t*>(frame.frame))};
    }
    if (copy.frame == nullptr)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // The overflow result is ignored here: the queue itself prints the line and counts the
        // overflow.
        m_Queue.Push(copy);
    }
    // Notified after the lock is released, so the woken thread does not block on the mutex at
    // once.
    m_QueueWake.notify_one();
}

bool NdiReceive::OutputProcess()
{
    Qor::NdiFrame_t frame{Qor::NDI_FRAME_NONE, nullptr};
    {
        std::unique_lock<std::mutex> lock(m_QueueMutex);
        // The predicate guards against spurious wake-ups. A stop wins over queued frames: those
        // stay for ClearQueue instead of being converted.
        m_QueueWake.wait(lock, [this] { return m_Stopping || !m_Queue.IsEmpty(); });
        if (m_Stopping)
        {
            // False ends the thread's loop; no frame was popped, so nothing needs destroying.
            return false;
        }
        m_Queue.Pop(frame);
    }
    // Converts outside the lock so capture can keep pushing during a slow conversion.
    Convert(frame);
    // The payload pointer is already null here, since the conversion took the buffer.
    Qor::DestroyNdiFrameRecord(frame);
    return true;
}

Qor::Pcr NdiReceive::ToPcr(int64_t time100ns)
{
    if (time100ns < 0)
    {
        return Qor::Pcr();
    }
    // 100 ns units to 27 MHz ticks (x 2.7), in two steps so that the product stays in range
    // for the times of centuries of running.
    const uint64_t time = static_cast<uint64_t>(time100ns);
    // For example, 12345 units give (1234 * 27) + (5 * 27 / 10) = 33318 + 13 = 33331, which is
    // 12345 * 2.7 rounded down.
    return Qor::Pcr((time / 10) * 27 + (time % 10) * 27 / 10);
}

void NdiReceive::Convert(Qor::NdiFrame_t& frame)
{
    if (frame.type == Qor::NDI_FRAME_VIDEO)
    {
        ConvertVideo(*static_cast<Qor::VideoFrame_t*>(frame.frame));
    }
    else if (frame.type == Qor::NDI_FRAME_AUDIO)
    {
        ConvertAudio(*static_cast<Qor::AudioFrame_t*>(frame.frame));
    }
}

void NdiReceive::ConvertVideo(Qor::VideoFrame_t& video)
{
    const bool hevc = video.format == Qor::VIDEO_FORMAT_HEVC || video.format == Qor::VIDEO_FORMAT_HEVC_LOWER;
    // The smaller size, so the slice never claims more bytes than the buffer's.
    const uint32_t size = std::min(video.compressedSize, video.dataSize);
    // The payload's buffer becomes the unit's: the frame lets go of it.
    unsigned char* payload = video.planes[0];
    video.planes[0] = nullptr;
    Qor::Fragment fragment(Adopt(payload, size), ToPcr(video.presentationTime), Qor::Fragment::FLAG_UNIT_START);
    // A DTS is attached only when it differs from the PTS.
    if (video.decodingTime != video.presentationTime)
    {
        fragment.SetDts(ToPcr(video.decodingTime));
    }
    // Set before the fragment is put, since PutVideoAccessUnit reads m_VideoInfo for the unit
    // these calls deliver.
    m_VideoInfo.codec = hevc ? Qor::VideoCodecInfo_t::CODEC_H265 : Qor::VideoCodecInfo_t::CODEC_H264;
    Qor::VideoDefragmenter& defragmenter =
        hevc ? static_cast<Qor::VideoDefragmenter&>(m_HevcDefragmenter) : m_AvcDefragmenter;
    defragmenter.PutFragment(fragment);
    // The frame is the whole unit: it leaves now, not when the next one begins.
    defragmenter.Flush();
}

Qor::AudioCodecInfo_t NdiReceive::ReadAudioInfo(const Qor::AudioFrame_t& frame)
{
    Qor::AudioCodecInfo_t info;
    info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    info.sampleRate = frame.sampleRate;
    // Counts above 255 are clamped before the 8-bit translation, so 300 becomes 255.
    info.channel = Common::TranslateAudioChannel(static_cast<uint8_t>(std::min<uint32_t>(frame.channelCount, 255)));
    info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
    if (frame.extraData == nullptr || frame.extraDataSize < 2)
    {
        return info;
    }
    // AudioSpecificConfig: object type (5 bits), sampling frequency index (4), channel
    // configuration (4).
    const uint32_t objectType = frame.extraData[0] >> 3;
    // For example, bytes 0x12 0x10 give object type 2 (stays LC), index (2 << 1) | 0 = 4, which is
    // 44100 in the table, and configuration 2.
    const uint32_t index = ((frame.extraData[0] & 0x07) << 1) | (frame.extraData[1] >> 7);
    const uint32_t configuration = (frame.extraData[1] >> 3) & 0x0F;
    if (objectType == 1)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_MAIN;
    }
    // The table rate is used only when the frame gives no rate; indices 13 to 15 have no entry and
    // leave it at 0.
    if (info.sampleRate == 0 && index < 13)
    {
        info.sampleRate = SAMPLING_FREQUENCIES[index];
    }
    const uint32_t layout = Qor::AudioCodecInfo_t::ChannelLayoutFromConfiguration(configuration);
    // A layout of 0 means the configuration maps to none, so the channel taken from the frame's
    // count stays.
    if (layout != 0)
    {
        info.channel = layout;
    }
    return info;
}

void NdiReceive::ConvertAudio(Qor::AudioFrame_t& audio)
{
    // Read before the payload is taken; it needs only the extra data and header fields.
    const Qor::AudioCodecInfo_t info = ReadAudioInfo(audio);
    const uint32_t size = std::min(audio.compressedSize, audio.dataSize);
    unsigned char* payload = audio.channels[0];
    audio.channels[0] = nullptr;
    const Qor::Pcr pts = ToPcr(audio.presentationTime);
    const Qor::AccessUnit raw(Adopt(payload, size), pts,
                              audio.decodingTime != audio.presentationTime ? ToPcr(audio.decodingTime) : Qor::Pcr());
    // A null or empty payload gives an empty unit, which is dropped.
    if (raw.GetSize() == 0)
    {
        return;
    }
    m_AudioDelegate(info, Qor::AudioAccessUnit(raw, info, info.sampleRate));
}

void NdiReceive::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    m_VideoDelegate(m_VideoInfo, unit);
}

void NdiReceive::UpdateStreamStatus()
{
    // With no input, for example while disabled, nothing is reported.
    if (!m_pInput)
    {
        return;
    }
    m_StatusDelegate(m_pInput->GetCalculatedBitrate(true));
}
