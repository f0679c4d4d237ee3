/*
 * Carries received RTP and RTCP of both essences through depacketizers and report readers, then
 * through two timelines on one shared sender clock, to the subscribers. Every handler first
 * applies a time restart that Configure may have requested, then dispatches: video RTP by its
 * payload type, audio RTP by the codec the last audio report set. Depacketizers call the Receive
 * handlers, which pass each unit with its depacketizer and clock rate to its essence's
 * SenderTimeline. The timelines call SendVideoAu or SendAudioAu, which fan the unit out through
 * the delegates. Two EdgeLogs print a repeated audio report problem once per run.
 */
#include "DravaneIpmxAuInput.h"

#include "DravaneIpmxReport.h"

#include <cstdio>

namespace Qor
{
// Both timelines refer to m_SenderClock; members are built in declaration order, and the clock is
// declared before them.
DravaneIpmxAuInput::DravaneIpmxAuInput()
    : m_CodecLog("Unsupported audio codec in %llu audio reports.")
    , m_BitsLog("Unsupported bitsPerSample in %llu audio reports.")
    , m_SenderClock("IPMX input")
    , m_VideoTime(m_SenderClock, SenderClock::VIDEO, Zu::MakeFunctor<&DravaneIpmxAuInput::SendVideoAu>(this))
    , m_AudioTime(m_SenderClock, SenderClock::AUDIO, Zu::MakeFunctor<&DravaneIpmxAuInput::SendAudioAu>(this))
{
    // Both video depacketizers feed one handler, which tells HEVC units from AVC ones by their
    // class.
    m_AvcDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_HevcDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_AacDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveAudioAu>(this));
    m_PcmDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceivePcmAu>(this));
}

DravaneIpmxAuInput::~DravaneIpmxAuInput()
{
    // The receive thread calls this object's handlers: it ends before the members go.
    Stop();
    // Each unsubscription mirrors a subscription made in the constructor.
    m_AvcDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_HevcDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_AacDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveAudioAu>(this));
    m_PcmDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceivePcmAu>(this));
    // Delegates are emptied only after Stop, so no delivery is running while their lists change.
    m_VideoDelegate.Clear();
    m_AudioDelegate.Clear();
    m_VideoInfoDelegate.Clear();
    m_AudioInfoDelegate.Clear();
}

void DravaneIpmxAuInput::SubscribeVideo(const AuFunctor_t& functor)
{
    m_VideoDelegate.Subscribe(functor);
}

void DravaneIpmxAuInput::UnsubscribeVideo(const AuFunctor_t& functor)
{
    m_VideoDelegate.Unsubscribe(functor);
}

void DravaneIpmxAuInput::SubscribeAudio(const AuFunctor_t& functor)
{
    m_AudioDelegate.Subscribe(functor);
}

void DravaneIpmxAuInput::UnsubscribeAudio(const AuFunctor_t& functor)
{
    m_AudioDelegate.Unsubscribe(functor);
}

void DravaneIpmxAuInput::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Subscribe(functor);
}

void DravaneIpmxAuInput::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Unsubscribe(functor);
}

void DravaneIpmxAuInput::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Subscribe(functor);
}

void DravaneIpmxAuInput::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Unsubscribe(functor);
}

bool DravaneIpmxAuInput::Configure(const IpmxCommonConfig_t& config)
{
    // Only a changed configuration asks for a restart; applying the same one again keeps the
    // running time lines, and the base still gets every call.
    if (config != m_Configured)
    {
        m_Configured = config;
        // Set on the caller's thread and taken on the receive thread, so the restart falls between
        // two packets, never inside one.
        m_RestartTime.store(true);
    }
    return IpmxAuInput::Configure(config);
}

void DravaneIpmxAuInput::RestartTimeIfWanted()
{
    // exchange reads and clears the flag in one step: one request gives one restart, and a
    // Configure after it sets the flag again for the next packet.
    if (m_RestartTime.exchange(false))
    {
        m_VideoTime.Restart();
        m_AudioTime.Restart();
        m_SenderClock.Restart();
    }
}

void DravaneIpmxAuInput::HandleVideoRtp(const RtpPacket& packet)
{
    RestartTimeIfWanted();
    switch (packet.GetPayloadType())
    {
    case RtpPacket::PAYLOAD_TYPE_H264:
        // The codec is set and announced before the depacketizer can emit a unit, so subscribers
        // learn it before any unit of it.
        m_VideoInfo.codec = VideoCodecInfo_t::CODEC_H264;
        m_VideoInfoDelegate(m_VideoInfo);
        m_AvcDepacketizer.PutPacket(packet);
        return;
    case RtpPacket::PAYLOAD_TYPE_H265:
        m_VideoInfo.codec = VideoCodecInfo_t::CODEC_H265;
        m_VideoInfoDelegate(m_VideoInfo);
        m_HevcDepacketizer.PutPacket(packet);
        return;
    default:
        return;
    }
}

void DravaneIpmxAuInput::HandleAudioRtp(const RtpPacket& packet)
{
    RestartTimeIfWanted();
    // Only AAC-LC and AAC Main reach the AAC depacketizer; any other value of the reported codec
    // drops the packet.
    switch (m_AudioInfo.codec)
    {
    case AudioCodecInfo_t::CODEC_AAC_LC:
    case AudioCodecInfo_t::CODEC_AAC_MAIN:
        m_AacDepacketizer.PutPacket(packet);
        return;
    case AudioCodecInfo_t::CODEC_PCM:
        m_PcmDepacketizer.PutPacket(packet);
        return;
    default:
        return; // no usable report yet
    }
}

void DravaneIpmxAuInput::HandleVideoRtcp(const RtcpPacket& packet)
{
    RestartTimeIfWanted();
    // Video information is announced only when the reader returns true; the timeline reads every
    // report for its timing regardless.
    if (Dravane::ReadVideoReport(packet, m_VideoInfo))
    {
        m_VideoInfoDelegate(m_VideoInfo);
    }
    m_VideoTime.ReadReport(packet);
}

void DravaneIpmxAuInput::HandleAudioRtcp(const RtcpPacket& packet)
{
    RestartTimeIfWanted();
    // The codec information is read first, so the depacketizer for a newly reported codec is set
    // before the timeline takes this report.
    ReadAudioReport(packet);
    m_AudioTime.ReadReport(packet);
}

void DravaneIpmxAuInput::ReadAudioReport(const RtcpPacket& packet)
{
    Dravane::AudioReportIssues_t issues;
    // A false return leaves the stored information and both log runs as they were.
    if (!Dravane::ReadAudioReport(packet, m_AudioInfo, issues))
    {
        return;
    }
    char line[128];
    // Each issue either counts a hit or ends its run, so the first report without it prints a
    // summary when the issue had repeated.
    if (issues.m_UnsupportedCodec)
    {
        std::snprintf(line, sizeof(line), "Unsupported audio codec type %d profile %d codec %d", issues.m_Type,
                      issues.m_Profile, issues.m_Codec);
        m_CodecLog.Hit(line);
    }
    else
    {
        m_CodecLog.Clear();
    }
    if (issues.m_UnsupportedBits)
    {
        std::snprintf(line, sizeof(line), "Unsupported bitsPerSample %d for audio stream", issues.m_Bits);
        m_BitsLog.Hit(line);
    }
    else
    {
        m_BitsLog.Clear();
    }
    // The depacketizer for the reported codec takes its rate or format before subscribers hear of
    // the change.
    if (m_AudioInfo.IsAac())
    {
        m_AacDepacketizer.SetClockRate(m_AudioInfo.sampleRate);
    }
    else if (m_AudioInfo.codec == AudioCodecInfo_t::CODEC_PCM)
    {
        m_PcmDepacketizer.SetAudioInfo(m_AudioInfo);
    }
    m_AudioInfoDelegate(m_AudioInfo);
}

void DravaneIpmxAuInput::ReceiveVideoAu(const AccessUnit& unit)
{
    if (dynamic_cast<const HevcAu*>(&unit) != nullptr)
    {
        // Video always runs on the 90 kHz PTS clock.
        m_VideoTime.Deliver(unit, m_HevcDepacketizer, PTS_RATE);
        return;
    }
    m_VideoTime.Deliver(unit, m_AvcDepacketizer, PTS_RATE);
}

void DravaneIpmxAuInput::ReceiveAudioAu(const AccessUnit& unit)
{
    // AAC units are wrapped with the current audio information and 1024 samples per unit, timed at
    // the AAC depacketizer's clock rate.
    m_AudioTime.Deliver(AudioAccessUnit(unit, m_AudioInfo, AAC_UNIT_NUMBER), m_AacDepacketizer, AudioClockRate());
}

void DravaneIpmxAuInput::ReceivePcmAu(const AccessUnit& unit)
{
    // PCM is timed at the reported sample rate, as the PCM depacketizer is set from it.
    m_AudioTime.Deliver(unit, m_PcmDepacketizer, m_AudioInfo.sampleRate);
}

uint32_t DravaneIpmxAuInput::AudioClockRate() const
{
    // As the AAC depacketizer takes it: the sample rate, else the PTS's own 90 kHz.
    return m_AudioInfo.sampleRate != 0 ? m_AudioInfo.sampleRate : AacRtpPacketizer::DEFAULT_CLOCK_RATE;
}

void DravaneIpmxAuInput::SendVideoAu(const AccessUnit& unit)
{
    // Called by a timeline once the unit is on the sender's clock; subscribers run inside this
    // call on the receive thread.
    m_VideoDelegate(unit);
}

void DravaneIpmxAuInput::SendAudioAu(const AccessUnit& unit)
{
    m_AudioDelegate(unit);
}
} // namespace Qor
