#include "DravaneIpmxAuOutput.h"

#include "DravaneIpmxReport.h"

#include "QorRtcp.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <sys/prctl.h>
#include <time.h>

namespace Qor
{
namespace
{
// Sleeps until `due` (µs of Zu::Time::GetTicks1M); a wake-up signal ends the sleep early once
// `halt` is set. Returns the time it woke.
uint64_t SleepUntil(uint64_t due, const std::atomic<bool>& halt)
{
    uint64_t now = Zu::Time::GetTicks1M();
    while (now < due && !halt.load())
    {
        const uint64_t rest = due - now;
        timespec pause;
        pause.tv_sec = static_cast<time_t>(rest / 1000000);
        pause.tv_nsec = static_cast<long>(rest % 1000000 * 1000);
        nanosleep(&pause, nullptr);
        now = Zu::Time::GetTicks1M();
    }
    return now;
}
} // namespace

DravaneIpmxAuOutput::DravaneIpmxAuOutput()
    : m_VideoPayloadType(IPMX_PAYLOAD_TYPE_NONE)
    , m_AudioPayloadType(IPMX_PAYLOAD_TYPE_NONE)
    , m_Stopping(false)
    , m_Halt(false)
    , m_PacketInterval(DEFAULT_VIDEO_PACKET_INTERVAL)
    , m_LastVideoSend(0)
    , m_DroppedUnits(0)
    , m_DropLog("PutVideoAccessUnit dropped %llu access units.")
    , m_InvalidLog("PutVideoAccessUnit %llu invalid access units.")
    , m_VideoThread(Zu::MakeFunctor<&DravaneIpmxAuOutput::VideoProcessThread>(this), "QOR-IpmxVideoAuOutput",
                    Zu::CThread::GetHighestPriority())
{
    m_VideoThread.Run();
}

DravaneIpmxAuOutput::~DravaneIpmxAuOutput()
{
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Stopping = true;
    }
    // A unit being paced out is abandoned: its remaining packets are not sent.
    m_Halt.store(true);
    m_QueueCondition.notify_all();
    m_VideoThread.Cancel();
    TearDownPacketizer();
    std::lock_guard<std::mutex> lock(m_QueueLock);
    m_Queue.clear();
}

IpmxPayloadType_e DravaneIpmxAuOutput::TranslateVideoCodec(int32_t codec)
{
    switch (codec)
    {
    case VideoCodecInfo_t::CODEC_H264:
        return IPMX_PAYLOAD_TYPE_H264;
    case VideoCodecInfo_t::CODEC_H265:
        return IPMX_PAYLOAD_TYPE_H265;
    default:
        return IPMX_PAYLOAD_TYPE_NONE;
    }
}

IpmxPayloadType_e DravaneIpmxAuOutput::TranslateAudioCodec(int32_t codec)
{
    switch (codec)
    {
    case AudioCodecInfo_t::CODEC_AAC_LC:
    case AudioCodecInfo_t::CODEC_AAC_HE:
    case AudioCodecInfo_t::CODEC_AAC_HE_V2:
    case AudioCodecInfo_t::CODEC_AAC_MAIN:
        return IPMX_PAYLOAD_TYPE_AAC;
    case AudioCodecInfo_t::CODEC_PCM:
        return IPMX_PAYLOAD_TYPE_PCM;
    default:
        return IPMX_PAYLOAD_TYPE_NONE;
    }
}

// ---- configuration ---------------------------------------------------------------------------
void DravaneIpmxAuOutput::PutVideoInfo(const VideoCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_InfoLock);
    SetPayloadType(TranslateVideoCodec(info.codec));
    UpdateVideoCodecInfo(info);
}

void DravaneIpmxAuOutput::PutAudioInfo(const AudioCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_InfoLock);
    {
        std::lock_guard<std::mutex> stored(m_StoredLock);
        m_AudioInfo = info;
    }
    SetPayloadType(TranslateAudioCodec(info.codec));
    std::lock_guard<std::mutex> audio(m_AudioLock);
    ApplyAudioFormatLocked();
}

void DravaneIpmxAuOutput::SetPayloadType(IpmxPayloadType_e type)
{
    switch (type)
    {
    case IPMX_PAYLOAD_TYPE_H264:
    case IPMX_PAYLOAD_TYPE_H265:
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        if (m_VideoPayloadType.load() == type)
        {
            return;
        }
        if (m_VideoPacketizer)
        {
            m_VideoPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::ScheduleVideoOutput>(this));
        }
        if (m_VideoExtractor)
        {
            m_VideoExtractor->UnsubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::VideoCodecInfo>(this));
        }
        const bool hevc = type == IPMX_PAYLOAD_TYPE_H265;
        m_VideoPacketizer.reset(hevc ? static_cast<RtpPacketizer*>(new HevcRtpPacketizer())
                                     : static_cast<RtpPacketizer*>(new AvcRtpPacketizer()));
        m_VideoPacketizer->SetPayloadType(static_cast<uint8_t>(type));
        m_VideoPacketizer->Subscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::ScheduleVideoOutput>(this));
        m_VideoExtractor.reset(hevc ? static_cast<VideoDataExtractor*>(new HevcDataExtractor())
                                    : static_cast<VideoDataExtractor*>(new AvcDataExtractor()));
        m_VideoExtractor->SubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::VideoCodecInfo>(this));
        m_VideoPayloadType.store(type);
        return;
    }
    case IPMX_PAYLOAD_TYPE_AAC:
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        if (m_AudioPayloadType.load() == type)
        {
            return;
        }
        if (m_AudioPacketizer)
        {
            m_AudioPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        }
        if (m_AudioExtractor)
        {
            m_AudioExtractor->UnsubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioCodecInfo>(this));
        }
        m_AudioPacketizer.reset(new AacRtpPacketizer());
        m_AudioPacketizer->SetPayloadType(static_cast<uint8_t>(type));
        m_AudioPacketizer->Subscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        m_AudioExtractor.reset(new AdtsDataExtractor());
        m_AudioExtractor->SubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioCodecInfo>(this));
        m_AudioPayloadType.store(type);
        ApplyAudioFormatLocked();
        return;
    }
    case IPMX_PAYLOAD_TYPE_PCM:
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        if (m_AudioPayloadType.load() == type)
        {
            return;
        }
        if (m_AudioPacketizer)
        {
            m_AudioPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        }
        // An AAC extractor made earlier stays and keeps following the units.
        PcmRtpPacketizer* pcm = new PcmRtpPacketizer();
        pcm->SetPacketTime(Dravane::AUDIO_PACKET_TIME);
        m_AudioPacketizer.reset(pcm);
        m_AudioPacketizer->SetPayloadType(static_cast<uint8_t>(type));
        m_AudioPacketizer->Subscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        m_AudioPayloadType.store(type);
        ApplyAudioFormatLocked();
        return;
    }
    default:
        return; // the helpers in place stay
    }
}

void DravaneIpmxAuOutput::UpdateVideoCodecInfo(const VideoCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_StoredLock);
    m_VideoInfo.codec = info.codec;
    if (Dravane::IsValidFrameRate(info))
    {
        m_VideoInfo.picture.frameRateNumerator = info.picture.frameRateNumerator;
        m_VideoInfo.picture.frameRateDenominator = info.picture.frameRateDenominator;
    }
    if (info.interlace != 0)
    {
        m_VideoInfo.interlace = info.interlace;
    }
    if (info.picture.width != 0 && info.picture.height != 0)
    {
        m_VideoInfo.picture.width = info.picture.width;
        m_VideoInfo.picture.height = info.picture.height;
    }
    if (info.picture.pixelFormat != PictureInfo_t::PIXEL_FORMAT_UNKNOWN)
    {
        m_VideoInfo.picture.pixelFormat = info.picture.pixelFormat;
    }
}

void DravaneIpmxAuOutput::VideoCodecInfo(const VideoCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_StoredLock);
    m_VideoInfo = info;
}

void DravaneIpmxAuOutput::AudioCodecInfo(const AudioCodecInfo_t& info)
{
    {
        std::lock_guard<std::mutex> lock(m_StoredLock);
        m_AudioInfo = info;
    }
    // Called from within PutAudioAccessUnit, which holds the audio lock.
    ApplyAudioFormatLocked();
}

void DravaneIpmxAuOutput::ApplyAudioFormatLocked()
{
    const AudioCodecInfo_t info = GetAudioInfo();
    if (!m_AudioPacketizer)
    {
        return;
    }
    // Both ends of this system take the sample rate as the RTP clock (the rate the audio
    // report carries as its clock rate).
    if (AacRtpPacketizer* aac = dynamic_cast<AacRtpPacketizer*>(m_AudioPacketizer.get()))
    {
        aac->SetClockRate(info.sampleRate);
    }
    else if (PcmRtpPacketizer* pcm = dynamic_cast<PcmRtpPacketizer*>(m_AudioPacketizer.get()))
    {
        pcm->SetAudioInfo(info);
    }
}

void DravaneIpmxAuOutput::SetVideoPacketInterval(unsigned long microseconds)
{
    m_PacketInterval.store(microseconds);
}

// ---- video -----------------------------------------------------------------------------------
void DravaneIpmxAuOutput::PutVideoAccessUnit(const AccessUnit& unit)
{
    const int32_t type = m_VideoPayloadType.load();
    // Units of this library name their codec; a plain unit is taken as the payload type says.
    const bool avc = dynamic_cast<const AvcAu*>(&unit) != nullptr;
    const bool hevc = dynamic_cast<const HevcAu*>(&unit) != nullptr;
    const bool valid = unit.GetSize() != 0 && ((type == IPMX_PAYLOAD_TYPE_H264 && !hevc) ||
                                               (type == IPMX_PAYLOAD_TYPE_H265 && !avc));
    if (!valid)
    {
        m_InvalidLog.Hit("PutVideoAccessUnit Invalid access unit.");
        return;
    }
    m_InvalidLog.Clear();
    std::shared_ptr<AccessUnit> copy(unit.Clone());
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Queue.size() > MAX_QUEUED_UNITS)
        {
            ++m_DroppedUnits;
            m_DropLog.Hit("PutVideoAccessUnit drop access unit.");
            return;
        }
        m_Queue.push_back(copy);
    }
    m_DropLog.Clear();
    m_QueueCondition.notify_one();
}

bool DravaneIpmxAuOutput::VideoProcessThread()
{
    std::shared_ptr<AccessUnit> unit;
    {
        std::unique_lock<std::mutex> lock(m_QueueLock);
        // Nothing to send: the thread sleeps here until a unit or the end arrives.
        m_QueueCondition.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
        if (m_Stopping)
        {
            return false;
        }
        unit = m_Queue.front();
        m_Queue.pop_front();
    }
    if (m_LastVideoSend == 0)
    {
        // Pauses of a few microseconds need the timer to fire that close to its time.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
    std::lock_guard<std::mutex> lock(m_VideoLock);
    SendVideoRtcpSenderReport(*unit);
    ProcessVideoAccessUnit(*unit);
    return true;
}

void DravaneIpmxAuOutput::ProcessVideoAccessUnit(const AccessUnit& unit)
{
    if (m_VideoExtractor)
    {
        m_VideoExtractor->PutAu(unit);
    }
    if (m_VideoPacketizer)
    {
        m_VideoPacketizer->ProcessAu(unit);
    }
}

void DravaneIpmxAuOutput::ScheduleVideoOutput(const RtpPacket& packet)
{
    // Each packet has its send time at least the interval after the one before (or now, when
    // that is later): the thread waits for it, and the frame carries it to the network output,
    // so a late wake-up never bunches packets together.
    const uint64_t interval = m_PacketInterval.load();
    const uint64_t now = Zu::Time::GetTicks1M();
    uint64_t due = now;
    if (interval != 0 && m_LastVideoSend != 0 && m_LastVideoSend + interval > now)
    {
        due = m_LastVideoSend + interval;
        SleepUntil(due, m_Halt);
    }
    if (m_Halt.load())
    {
        return;
    }
    m_LastVideoSend = due;
    SendVideoPacket(packet, static_cast<unsigned long>(due));
}

void DravaneIpmxAuOutput::SendVideoRtcpSenderReport(const AccessUnit& unit)
{
    const int32_t type = m_VideoPayloadType.load();
    if ((type != IPMX_PAYLOAD_TYPE_H264 && type != IPMX_PAYLOAD_TYPE_H265) || !m_VideoPacketizer)
    {
        return;
    }
    IpmxVideoSrPacket report;
    Dravane::WriteVideoReport(GetVideoInfo(), report);
    report.SetSsrc(m_VideoPacketizer->GetSsrc());
    report.SetRtpTimestamp(static_cast<uint32_t>(unit.GetPts().GetBase()));
    SendVideoRtcpPacket(report);
}

// ---- audio -----------------------------------------------------------------------------------
void DravaneIpmxAuOutput::PutAudioAccessUnit(const AccessUnit& unit)
{
    std::lock_guard<std::mutex> lock(m_AudioLock);
    if (m_AudioExtractor)
    {
        m_AudioExtractor->PutAu(unit);
    }
    if (!m_AudioPacketizer)
    {
        return;
    }
    SendAudioRtcpSenderReport(unit);
    m_AudioPacketizer->ProcessAu(unit);
}

void DravaneIpmxAuOutput::SendAudioRtcpSenderReport(const AccessUnit& unit)
{
    const AudioCodecInfo_t info = GetAudioInfo();
    IpmxAudioSrPacket report;
    Dravane::WriteAudioReport(info, report);
    report.SetSsrc(m_AudioPacketizer->GetSsrc());
    const uint64_t rate = info.sampleRate != 0 ? info.sampleRate : Pcr::BASE_FREQUENCY;
    report.SetRtpTimestamp(static_cast<uint32_t>(unit.GetPts().GetBase() * rate / Pcr::BASE_FREQUENCY));
    SendAudioRtcpPacket(report);
}

void DravaneIpmxAuOutput::SendAudio(const RtpPacket& packet)
{
    SendAudioPacket(packet);
}

// ---- teardown and state ----------------------------------------------------------------------
void DravaneIpmxAuOutput::TearDownPacketizer()
{
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        if (m_VideoPacketizer)
        {
            m_VideoPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::ScheduleVideoOutput>(this));
        }
        if (m_VideoExtractor)
        {
            m_VideoExtractor->UnsubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::VideoCodecInfo>(this));
        }
        m_VideoPacketizer.reset();
        m_VideoExtractor.reset();
    }
    std::lock_guard<std::mutex> lock(m_AudioLock);
    if (m_AudioPacketizer)
    {
        m_AudioPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
    }
    if (m_AudioExtractor)
    {
        m_AudioExtractor->UnsubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioCodecInfo>(this));
    }
    m_AudioPacketizer.reset();
    m_AudioExtractor.reset();
}

size_t DravaneIpmxAuOutput::GetVideoQueueLength() const
{
    std::lock_guard<std::mutex> lock(m_QueueLock);
    return m_Queue.size();
}

uint64_t DravaneIpmxAuOutput::GetDroppedVideoUnits() const
{
    return m_DroppedUnits.load();
}

IpmxPayloadType_e DravaneIpmxAuOutput::GetVideoPayloadType() const
{
    return static_cast<IpmxPayloadType_e>(m_VideoPayloadType.load());
}

IpmxPayloadType_e DravaneIpmxAuOutput::GetAudioPayloadType() const
{
    return static_cast<IpmxPayloadType_e>(m_AudioPayloadType.load());
}

VideoCodecInfo_t DravaneIpmxAuOutput::GetVideoInfo() const
{
    std::lock_guard<std::mutex> lock(m_StoredLock);
    return m_VideoInfo;
}

AudioCodecInfo_t DravaneIpmxAuOutput::GetAudioInfo() const
{
    std::lock_guard<std::mutex> lock(m_StoredLock);
    return m_AudioInfo;
}
} // namespace Qor
