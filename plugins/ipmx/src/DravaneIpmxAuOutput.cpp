/*
 * Sends one route's access units as IPMX video and audio over RTP with sender reports, each
 * essence on its own worker thread. The Put methods copy each unit, restamp it on the shared
 * output time line and queue it; each thread takes a unit, sends a sender report for it and hands
 * it to the packetizer, whose packets come back through ScheduleVideoOutput or SendAudio with a
 * computed send time. PutVideoInfo and PutAudioInfo choose the payload type, which rebuilds the
 * packetizer and extractor under the video or audio lock. m_StoredLock guards the stored codec
 * information and is taken inside those locks, never around them. Audio is paced by AudioPacer,
 * and SMPTE 302M units are turned into PCM before packetizing.
 */
#include "DravaneIpmxAuOutput.h"

#include "DravaneIpmxReport.h"
#include "DravaneSmpte302.h"

#include "QorRtcp.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <sys/prctl.h>

namespace Qor
{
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
    , m_OutputTime("IPMX output")
    , m_Smpte302(false)
    , m_AudioStopping(false)
    , m_DroppedAudioUnits(0)
    , m_AudioDropLog("PutAudioAccessUnit dropped %llu access units.")
    , m_DepthLog("Smpte302DataExtractor: %llu units of a reserved bit depth")
    , m_VideoThread(Zu::MakeFunctor<&DravaneIpmxAuOutput::VideoProcessThread>(this), "QOR-IpmxVideoAuOutput",
                    Zu::CThread::GetHighestPriority())
    , m_AudioThread(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioProcessThread>(this), "QOR-IpmxAudioAuOutput",
                    Zu::CThread::GetHighestPriority())
{
    // Run is called in the body, once every member exists, because the threads use the queues,
    // locks and clock as soon as they start.
    m_VideoThread.Run();
    m_AudioThread.Run();
}

DravaneIpmxAuOutput::~DravaneIpmxAuOutput()
{
    {
        // Each stop flag is set under its queue lock, so a thread that has checked its predicate
        // but not yet waited cannot miss the notification below.
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Stopping = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_AudioQueueLock);
        m_AudioStopping = true;
    }
    // A unit being paced out, or waited for, is abandoned: its remaining packets are not sent.
    m_Halt.store(true);
    m_QueueCondition.notify_all();
    m_AudioQueueCondition.notify_all();
    m_VideoThread.Cancel();
    m_AudioThread.Cancel();
    // The helpers go only after the threads have been told to stop and woken, and each is removed
    // under its essence's lock.
    TearDownPacketizer();
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        // Clearing the queues drops the copies of units never sent.
        m_Queue.clear();
    }
    std::lock_guard<std::mutex> lock(m_AudioQueueLock);
    m_AudioQueue.clear();
}

IpmxPayloadType_e DravaneIpmxAuOutput::TranslateVideoCodec(int32_t codec)
{
    // An unknown codec gives NONE, which SetPayloadType ignores, so the helpers in place stay.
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
    // All four AAC variants share one payload type and one packetizer.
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
    // m_InfoLock keeps two info updates from interleaving their payload type change and stored
    // information.
    std::lock_guard<std::mutex> lock(m_InfoLock);
    SetPayloadType(TranslateVideoCodec(info.codec));
    UpdateVideoCodecInfo(info);
}

AudioCodecInfo_t DravaneIpmxAuOutput::GetPcmInfo(const AudioCodecInfo_t& smpte302)
{
    // SMPTE 302M goes out as PCM at the fixed 302 rate; 16-bit audio stays 16-bit, any other
    // depth, such as 20, is sent as 24-bit.
    AudioCodecInfo_t pcm = smpte302;
    pcm.codec = AudioCodecInfo_t::CODEC_PCM;
    pcm.sampleRate = Smpte302Au::SAMPLE_RATE;
    pcm.bitsPerSample = smpte302.GetBitsPerSample() == 16 ? AudioCodecInfo_t::BITS_PER_SAMPLE_16
                                                           : AudioCodecInfo_t::BITS_PER_SAMPLE_24;
    return pcm;
}

void DravaneIpmxAuOutput::PutAudioInfo(const AudioCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_InfoLock);
    const bool smpte302 = info.codec == AudioCodecInfo_t::CODEC_SMPTE302M;
    // The stored information is written before the payload type changes, so the Apply inside
    // SetPayloadType already configures the new packetizer with it.
    const AudioCodecInfo_t sent = smpte302 ? GetPcmInfo(info) : info;
    {
        std::lock_guard<std::mutex> stored(m_StoredLock);
        m_AudioInfo = sent;
    }
    // Queued units carry this flag and the payload type from when they were put; a unit whose
    // values no longer match is not sent.
    m_Smpte302.store(smpte302);
    SetPayloadType(TranslateAudioCodec(sent.codec));
    std::lock_guard<std::mutex> audio(m_AudioLock);
    // Needed again because SetPayloadType returns early when the type is unchanged, and the new
    // rate or format must still reach the packetizer in place.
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
        // The same type keeps the existing helpers and their state; only a change rebuilds them.
        if (m_VideoPayloadType.load() == type)
        {
            return;
        }
        // The old helpers are unsubscribed before reset, so nothing they do while going calls back
        // into this object.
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
        // Stored last, once the new helpers are subscribed; PutVideoAccessUnit reads it without a
        // lock.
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
        RemoveAudioHelpersLocked();
        m_AudioPacketizer.reset(new AacRtpPacketizer());
        m_AudioPacketizer->SetPayloadType(static_cast<uint8_t>(type));
        m_AudioPacketizer->Subscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        m_AudioExtractor.reset(new AdtsDataExtractor());
        m_AudioExtractor->SubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioCodecInfo>(this));
        m_AudioPayloadType.store(type);
        // The new packetizer takes its clock rate from the stored audio information at once.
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
        // PCM has no extractor: the route's audio information alone describes it.
        RemoveAudioHelpersLocked();
        PcmRtpPacketizer* pcm = new PcmRtpPacketizer();
        // Samples that do not fill a packet wait for the next unit rather than going out in a
        // short packet.
        pcm->SetPacketTime(Dravane::AUDIO_PACKET_TIME);
        pcm->SetCarryRemainder(true);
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
    // Merges: the codec always, every other field only when the new value is given, so information
    // with width 1920 and height 0 leaves the stored size as it was.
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
    // What the extractor finds replaces the stored video information whole, fields set by the
    // route included.
    std::lock_guard<std::mutex> lock(m_StoredLock);
    m_VideoInfo = info;
}

void DravaneIpmxAuOutput::AudioCodecInfo(const AudioCodecInfo_t& info)
{
    // Called by the AAC extractor, which only AAC units reach, under the audio lock.
    if (m_AudioPayloadType.load() != IPMX_PAYLOAD_TYPE_AAC)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_StoredLock);
        m_AudioInfo = info;
    }
    // The caller already holds m_AudioLock, as the name requires.
    ApplyAudioFormatLocked();
}

// The caller holds m_AudioLock.
void DravaneIpmxAuOutput::RemoveAudioHelpersLocked()
{
    if (m_AudioPacketizer)
    {
        // Samples a PCM packetizer keeps for its next packet go out before it does.
        if (PcmRtpPacketizer* pcm = dynamic_cast<PcmRtpPacketizer*>(m_AudioPacketizer.get()))
        {
            pcm->Flush();
        }
        m_AudioPacketizer->Unsubscribe(Zu::MakeFunctor<&DravaneIpmxAuOutput::SendAudio>(this));
        m_AudioPacketizer.reset();
    }
    if (m_AudioExtractor)
    {
        m_AudioExtractor->UnsubscribeInfo(Zu::MakeFunctor<&DravaneIpmxAuOutput::AudioCodecInfo>(this));
        m_AudioExtractor.reset();
    }
}

void DravaneIpmxAuOutput::ApplyAudioFormatLocked()
{
    // Read first; with no packetizer there is nothing to configure, and only the AAC and PCM
    // packetizers take anything.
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
    // Zero turns off the spacing in ScheduleVideoOutput.
    m_PacketInterval.store(microseconds);
}

// ---- video -----------------------------------------------------------------------------------
void DravaneIpmxAuOutput::PutVideoAccessUnit(const AccessUnit& unit)
{
    // The payload type is read once; a unit is valid when it is not empty and not of the other
    // codec's class, so an HevcAu is refused while H.264 is set.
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
    // The clone lets the caller's unit go at once; the queue shares ownership of the copy.
    std::shared_ptr<AccessUnit> copy(unit.Clone());
    // A unit the output time line refuses is dropped without a log line.
    if (!m_OutputTime.Restamp(OutputTimeline::VIDEO, *copy, GetClock().Now()))
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        // A unit is dropped only when more than MAX_QUEUED_UNITS are already waiting.
        if (m_Queue.size() > MAX_QUEUED_UNITS)
        {
            ++m_DroppedUnits;
            m_DropLog.Hit("PutVideoAccessUnit drop access unit.");
            return;
        }
        m_Queue.push_back(copy);
    }
    // A unit queued ends a run of drops and prints its count.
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
        // Stopping wins over queued units, which stay for the destructor to clear.
        if (m_Stopping)
        {
            return false;
        }
        unit = m_Queue.front();
        m_Queue.pop_front();
    }
    // m_LastVideoSend is zero until the first packet is sent, so the one-microsecond timer slack
    // is set once, for this thread, before the first pause.
    if (m_LastVideoSend == 0)
    {
        // Pauses of a few microseconds need the timer to fire that close to its time.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
    // Held over report and packetizing, so SetPayloadType cannot swap the packetizer in the middle
    // of a unit; the paced sends of ScheduleVideoOutput run inside it.
    std::lock_guard<std::mutex> lock(m_VideoLock);
    // The report goes before the unit's packets, stamped with the RTP time those packets will
    // carry.
    SendVideoRtcpSenderReport(*unit);
    ProcessVideoAccessUnit(*unit);
    return true;
}

void DravaneIpmxAuOutput::ProcessVideoAccessUnit(const AccessUnit& unit)
{
    if (m_VideoExtractor)
    {
        // The extractor sees the unit before it is packetized, so information it finds is stored
        // for the next report.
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
    MediaClock& clock = GetClock();
    const uint64_t now = clock.Now();
    uint64_t due = now;
    // With a 100 µs interval, a last send at 5000 and now 5030, the packet waits for 5100; at now
    // 5150 it leaves at 5150 without waiting.
    if (interval != 0 && m_LastVideoSend != 0 && m_LastVideoSend + interval > now)
    {
        due = m_LastVideoSend + interval;
        // SleepUntil is given m_Halt, so the destructor can end the wait early.
        clock.SleepUntil(due, m_Halt);
    }
    if (m_Halt.load())
    {
        // A halted send neither leaves nor moves m_LastVideoSend.
        return;
    }
    m_LastVideoSend = due;
    SendVideoPacket(packet, static_cast<unsigned long>(due));
}

void DravaneIpmxAuOutput::SendVideoRtcpSenderReport(const AccessUnit& unit)
{
    const int32_t type = m_VideoPayloadType.load();
    // No report without a video payload type and a packetizer to take the SSRC from.
    if ((type != IPMX_PAYLOAD_TYPE_H264 && type != IPMX_PAYLOAD_TYPE_H265) || !m_VideoPacketizer)
    {
        return;
    }
    IpmxVideoSrPacket report;
    Dravane::WriteVideoReport(GetVideoInfo(), report);
    report.SetSsrc(m_VideoPacketizer->GetSsrc());
    // The instant of the unit's first sample, on the time line both essences share.
    m_Timeline.Stamp(report, unit.GetPts().GetBase(), m_VideoPacketizer->PeekRtpTime(unit.GetPts(), PTS_RATE),
                     GetClock());
    SendVideoRtcpPacket(report);
}

// ---- audio -----------------------------------------------------------------------------------
void DravaneIpmxAuOutput::PutAudioAccessUnit(const AccessUnit& unit)
{
    const int32_t type = m_AudioPayloadType.load();
    // Audio put before any audio information set a payload type, or empty, is dropped.
    if (type == IPMX_PAYLOAD_TYPE_NONE || unit.GetSize() == 0)
    {
        return;
    }
    const uint64_t now = GetClock().Now();
    // The type, the 302 flag and the arrival time are kept from now; the arrival later tells the
    // pacer how much slack the unit had.
    const QueuedAudio_t queued = {std::shared_ptr<AccessUnit>(unit.Clone()), type, m_Smpte302.load(), now};
    if (!m_OutputTime.Restamp(OutputTimeline::AUDIO, *queued.m_Unit, now))
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_AudioQueueLock);
        // At most MAX_QUEUED_AUDIO_UNITS wait; further units are dropped and counted.
        if (m_AudioQueue.size() >= MAX_QUEUED_AUDIO_UNITS)
        {
            ++m_DroppedAudioUnits;
            m_AudioDropLog.Hit("PutAudioAccessUnit drop access unit.");
            return;
        }
        m_AudioQueue.push_back(queued);
    }
    m_AudioDropLog.Clear();
    m_AudioQueueCondition.notify_one();
}

bool DravaneIpmxAuOutput::AudioProcessThread()
{
    QueuedAudio_t queued;
    {
        std::unique_lock<std::mutex> lock(m_AudioQueueLock);
        m_AudioQueueCondition.wait(lock, [this] { return m_AudioStopping || !m_AudioQueue.empty(); });
        if (m_AudioStopping)
        {
            return false;
        }
        queued = m_AudioQueue.front();
        m_AudioQueue.pop_front();
    }
    MediaClock& clock = GetClock();
    const Pcr& pts = queued.m_Unit->GetPts();
    const uint64_t now = clock.Now();
    // A unit without a valid PTS is due at once and does not touch the pacer.
    const uint64_t due = pts.IsValid() ? m_Pacer.Due(pts.GetBase(), queued.m_Arrival, now) : now;
    // Waits without the audio lock: the route may change the audio meanwhile.
    clock.SleepUntil(due, m_Halt);
    if (m_Halt.load())
    {
        // Halt ends the thread; the unit that waited is not sent.
        return false;
    }
    std::lock_guard<std::mutex> lock(m_AudioLock);
    // The unit is checked against the current audio only now, after the wait.
    SendAudioUnitLocked(queued, due);
    return true;
}

void DravaneIpmxAuOutput::SendAudioUnitLocked(const QueuedAudio_t& queued, uint64_t due)
{
    // A unit put for other audio than the route's now is not sent as this.
    if (!m_AudioPacketizer || queued.m_PayloadType != m_AudioPayloadType.load() ||
        queued.m_Smpte302 != m_Smpte302.load())
    {
        return;
    }
    const AccessUnit* unit = queued.m_Unit.get();
    AccessUnit pcm;
    if (queued.m_Smpte302)
    {
        const Smpte302Au smpte302(*unit);
        // A unit without a header is not checked here; a reserved bit depth drops the unit and is
        // logged once per run.
        if (smpte302.HasHeader() && smpte302.GetBitsPerSample() == Smpte302Au::BITS_PER_SAMPLE_RESERVED)
        {
            m_DepthLog.Hit("Smpte302DataExtractor: catastrophic failure");
            return;
        }
        m_DepthLog.Clear();
        // A buffer as large as the 302 unit; WritePcm's result trims it to the bytes written, and
        // zero means nothing is sent.
        Zu::CSlice<unsigned char> bytes(unit->GetSize());
        bytes = bytes.Head(Dravane::WritePcm(smpte302, true, bytes.GetData(), bytes.GetSize()));
        if (bytes.IsEmpty())
        {
            return;
        }
        // The PCM unit keeps the original PTS and DTS, so its timing is unchanged.
        pcm = AccessUnit(bytes, unit->GetPts(), unit->GetDts());
        unit = &pcm;
    }
    if (m_AudioExtractor && queued.m_PayloadType == IPMX_PAYLOAD_TYPE_AAC)
    {
        m_AudioExtractor->PutAu(*unit);
    }
    // The unit before keeps its timing: samples of it that the packetizer kept go when they are
    // due, not when the new unit's samples would be.
    m_Previous = m_Current;
    m_Current.m_Due = due;
    m_Current.m_Rate = AudioClockRate(*unit);
    m_Current.m_Rtp = m_AudioPacketizer->PeekRtpTime(unit->GetPts(), m_Current.m_Rate);
    const uint32_t frameBytes = PcmRtpPacketizer::GetFrameBytes(GetAudioInfo());
    // For PCM the sample count is bytes over frame bytes, such as 1152 bytes of two 24-bit
    // channels at 6 bytes a frame giving 192; AAC, or an unknown frame size, counts 1.
    m_Current.m_Samples = queued.m_PayloadType == IPMX_PAYLOAD_TYPE_PCM && frameBytes != 0
                              ? static_cast<uint32_t>(std::min<uint64_t>(unit->GetSize() / frameBytes, INT32_MAX))
                              : 1;
    // The report precedes the unit's packets and carries the same RTP time as its first sample.
    SendAudioRtcpSenderReport(*unit, m_Current.m_Rtp);
    m_AudioPacketizer->ProcessAu(*unit);
}

uint32_t DravaneIpmxAuOutput::AudioClockRate(const AccessUnit& unit) const
{
    // As the packetizers take it: the stored sample rate, else the unit's own, else 90 kHz.
    return AacRtpPacketizer::ClockRateOf(GetAudioInfo().sampleRate, unit);
}

void DravaneIpmxAuOutput::SendAudioRtcpSenderReport(const AccessUnit& unit, uint32_t rtpTime)
{
    const AudioCodecInfo_t info = GetAudioInfo();
    IpmxAudioSrPacket report;
    Dravane::WriteAudioReport(info, report);
    report.SetSsrc(m_AudioPacketizer->GetSsrc());
    // The instant of the unit's first sample, on the time line both essences share.
    m_Timeline.Stamp(report, unit.GetPts().GetBase(), rtpTime, GetClock());
    SendAudioRtcpPacket(report);
}

void DravaneIpmxAuOutput::SendAudio(const RtpPacket& packet)
{
    // The packet leaves when its first sample is due: its unit's time plus the samples before it
    // there. Samples the packetizer kept from the unit before (alone before a unit that does not
    // continue them, or leading the next unit's first packet) belong to that unit, whatever the
    // new unit's time: a step of the stream's time never makes them due far from now.
    const uint32_t timestamp = packet.GetTimestamp();
    // The previous timing is chosen only when the current one does not cover the packet's
    // timestamp and the previous one does.
    const AudioTiming_t& unit =
        !m_Current.Holds(timestamp) && m_Previous.Holds(timestamp) ? m_Previous : m_Current;
    int64_t sendTime = static_cast<int64_t>(unit.m_Due);
    if (unit.m_Rate != 0)
    {
        // The signed 32-bit difference keeps the count right across an RTP wrap and gives negative
        // values before the unit's start: at 48000 Hz, timestamp 1480 against 1000 is 480 samples,
        // 10000 µs after the due time.
        const int32_t samples = static_cast<int32_t>(timestamp - unit.m_Rtp);
        sendTime += static_cast<int64_t>(samples) * 1000000 / static_cast<int64_t>(unit.m_Rate);
    }
    const uint64_t now = GetClock().Now();
    // A send time already past is replaced by now, so no packet is stamped earlier than the
    // present.
    SendAudioPacket(packet, static_cast<unsigned long>(std::max<int64_t>(sendTime, static_cast<int64_t>(now))));
}

// ---- teardown and state ----------------------------------------------------------------------
void DravaneIpmxAuOutput::TearDownPacketizer()
{
    {
        // The video lock is released before the audio lock is taken; the two are never held
        // together here.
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

size_t DravaneIpmxAuOutput::GetAudioQueueLength() const
{
    // Reads under the queue lock, as the threads change the queue.
    std::lock_guard<std::mutex> lock(m_AudioQueueLock);
    return m_AudioQueue.size();
}

uint64_t DravaneIpmxAuOutput::GetDroppedAudioUnits() const
{
    // The drop counters are atomic and read without a lock.
    return m_DroppedAudioUnits.load();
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
    // A copy under the lock, so callers get all fields from the same update.
    std::lock_guard<std::mutex> lock(m_StoredLock);
    return m_VideoInfo;
}

AudioCodecInfo_t DravaneIpmxAuOutput::GetAudioInfo() const
{
    std::lock_guard<std::mutex> lock(m_StoredLock);
    return m_AudioInfo;
}
} // namespace Qor
