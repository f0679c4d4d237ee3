#include "DravaneIpmxAuInput.h"

#include "DravaneClock.h"
#include "DravaneIpmxReport.h"

#include "ZuPrintf.h"

#include <cstdio>

namespace Qor
{
namespace
{
// The unit with other times, of its own kind, handed to the subscribers.
void Emit(Zu::CDelegate<void(const AccessUnit&)>& delegate, const AccessUnit& unit, const Pcr& pts, const Pcr& dts)
{
    const AccessUnit plain(unit.GetData(), pts, dts);
    if (const AudioAccessUnit* audio = dynamic_cast<const AudioAccessUnit*>(&unit))
    {
        delegate(AudioAccessUnit(plain, audio->GetCodecInfo(), audio->GetSampleRate()));
    }
    else if (dynamic_cast<const HevcAu*>(&unit) != nullptr)
    {
        delegate(HevcAu(unit.GetData(), pts, dts));
    }
    else if (dynamic_cast<const AvcAu*>(&unit) != nullptr)
    {
        delegate(AvcAu(unit.GetData(), pts, dts));
    }
    else
    {
        delegate(plain);
    }
}
} // namespace

DravaneIpmxAuInput::DravaneIpmxAuInput()
    : m_CodecLog("Unsupported audio codec in %llu audio reports.")
    , m_BitsLog("Unsupported bitsPerSample in %llu audio reports.")
    , m_VideoTime("video", m_VideoDelegate)
    , m_AudioTime("audio", m_AudioDelegate)
{
    m_AvcDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_HevcDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_AacDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveAudioAu>(this));
    m_PcmDepacketizer.SubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceivePcmAu>(this));
}

DravaneIpmxAuInput::~DravaneIpmxAuInput()
{
    // The receive thread calls this object's handlers: it ends before the members go.
    Stop();
    m_AvcDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_HevcDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveVideoAu>(this));
    m_AacDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceiveAudioAu>(this));
    m_PcmDepacketizer.UnsubscribeAu(Zu::MakeFunctor<&DravaneIpmxAuInput::ReceivePcmAu>(this));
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

void DravaneIpmxAuInput::HandleVideoRtp(const RtpPacket& packet)
{
    switch (packet.GetPayloadType())
    {
    case RtpPacket::PAYLOAD_TYPE_H264:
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
    if (Dravane::ReadVideoReport(packet, m_VideoInfo))
    {
        m_VideoInfoDelegate(m_VideoInfo);
    }
    ReadReportTimes(m_VideoTime, packet);
}

void DravaneIpmxAuInput::HandleAudioRtcp(const RtcpPacket& packet)
{
    ReadAudioReport(packet);
    ReadReportTimes(m_AudioTime, packet);
}

void DravaneIpmxAuInput::ReadAudioReport(const RtcpPacket& packet)
{
    Dravane::AudioReportIssues_t issues;
    if (!Dravane::ReadAudioReport(packet, m_AudioInfo, issues))
    {
        return;
    }
    char line[128];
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
        Deliver(m_VideoTime, unit, m_HevcDepacketizer, Dravane::PTS_RATE);
        return;
    }
    Deliver(m_VideoTime, unit, m_AvcDepacketizer, Dravane::PTS_RATE);
}

void DravaneIpmxAuInput::ReceiveAudioAu(const AccessUnit& unit)
{
    Deliver(m_AudioTime, AudioAccessUnit(unit, m_AudioInfo, AAC_UNIT_NUMBER), m_AacDepacketizer, AudioClockRate());
}

void DravaneIpmxAuInput::ReceivePcmAu(const AccessUnit& unit)
{
    Deliver(m_AudioTime, unit, m_PcmDepacketizer, m_AudioInfo.sampleRate);
}

uint32_t DravaneIpmxAuInput::AudioClockRate() const
{
    // As the AAC depacketizer takes it: the sample rate, else the PTS's own 90 kHz.
    return m_AudioInfo.sampleRate != 0 ? m_AudioInfo.sampleRate : AacRtpPacketizer::DEFAULT_CLOCK_RATE;
}

void DravaneIpmxAuInput::ReadReportTimes(Essence_t& essence, const RtcpPacket& packet)
{
    if (Dravane::ReadableSize(packet) < RtcpSrPacket::SR_SIZE)
    {
        return;
    }
    const RtcpSrPacket report(packet.GetData());
    // A sender without a wall clock may send the NTP time 0: such a report ties nothing.
    if (report.GetNtpTimestamp() == 0)
    {
        return;
    }
    essence.m_ReportNtp = report.GetNtpTimestamp();
    essence.m_ReportRtp = report.GetRtpTimestamp();
    essence.m_ResolvedFor = nullptr;
    essence.m_HaveReport = true;
    if (essence.m_OwnTime)
    {
        essence.m_OwnTime = false;
        Zu::MyPrintf("IPMX input: %s follows its sender reports again.", essence.m_Name);
    }
    std::deque<Held_t> held;
    held.swap(essence.m_Held);
    for (const Held_t& unit : held)
    {
        Send(essence, *unit.m_Unit, *unit.m_From, unit.m_Rate);
    }
}

void DravaneIpmxAuInput::Deliver(Essence_t& essence, const AccessUnit& unit, const RtpDepacketizer& from,
                                 uint32_t rate)
{
    if (essence.m_HaveReport)
    {
        Send(essence, unit, from, rate);
        return;
    }
    if (essence.m_OwnTime)
    {
        essence.m_Delegate(unit);
        return;
    }
    essence.m_Held.push_back(Held_t{std::unique_ptr<AccessUnit>(unit.Clone()), &from, rate});
    const uint64_t first = essence.m_Held.front().m_Unit->GetPts().GetBase();
    const int64_t waited = Dravane::PtsDistance(first, unit.GetPts().GetBase());
    if (waited < static_cast<int64_t>(REPORT_WAIT_TICKS) && essence.m_Held.size() < REPORT_WAIT_UNITS)
    {
        return;
    }
    essence.m_OwnTime = true;
    Zu::MyPrintf("IPMX input: no %s sender report in %llu units; %s goes on its own RTP time.", essence.m_Name,
                 static_cast<unsigned long long>(essence.m_Held.size()), essence.m_Name);
    std::deque<Held_t> held;
    held.swap(essence.m_Held);
    for (const Held_t& waiting : held)
    {
        essence.m_Delegate(*waiting.m_Unit);
    }
}

void DravaneIpmxAuInput::Send(Essence_t& essence, const AccessUnit& unit, const RtpDepacketizer& from,
                              uint32_t rate)
{
    if (rate == 0)
    {
        return;
    }
    if (essence.m_ResolvedFor != &from || essence.m_ResolvedRate != rate)
    {
        // The report's RTP time extended and scaled exactly as `from` makes a unit's PTS.
        const uint64_t extended = from.PeekExtend(essence.m_ReportRtp);
        essence.m_ReportPts = Pcr::FromTimestamp(extended * Pcr::BASE_FREQUENCY / rate).GetBase();
        essence.m_ResolvedFor = &from;
        essence.m_ResolvedRate = rate;
    }
    const uint64_t own = unit.GetPts().GetBase();
    const uint64_t pts = Dravane::SenderPts(own, essence.m_ReportPts, essence.m_ReportNtp);
    const int64_t shift = Dravane::PtsDistance(own, pts);
    const Pcr dts = unit.GetDts().IsValid() ? Pcr::FromTimestamp(Dravane::PtsAdd(unit.GetDts().GetBase(), shift))
                                            : Pcr();
    Emit(essence.m_Delegate, unit, Pcr::FromTimestamp(pts), dts);
}
} // namespace Qor
