#include "RouteProcess.h"

RouteProcess::RouteProcess(Zu::CSchedule& schedule, TsRtTimestampAdjuster::Clock_f clock)
    : m_Schedule(schedule)
    , m_TsRtTimestampAdjuster(clock)
    , m_TsOutputBitrate(0)
    , m_GeneratorRunning(false)
    , m_ReceiveType(ROUTE_PROCESS_TYPE_NONE)
{
}

RouteProcess::~RouteProcess()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_GeneratorRunning = false;
}

void RouteProcess::SetReceiveType(RouteProcessType_e type)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiveType = type;
    ApplyGeneratorRule();
}

RouteProcess::RouteProcessType_e RouteProcess::GetReceiveType() const
{
    return m_ReceiveType.load();
}

void RouteProcess::SetTsOutputBitrate(uint64_t bitrate)
{
    m_TsOutputBitrate = bitrate;
}

uint64_t RouteProcess::GetTsOutputBitrate() const
{
    return m_TsOutputBitrate.load();
}

bool RouteProcess::IsGeneratorRunning() const
{
    return m_GeneratorRunning.load();
}

void RouteProcess::ApplyGeneratorRule()
{
    // Runs on every change, so the generator may be told to start or stop again in the state it
    // is in; starting and stopping are idempotent.
    m_GeneratorRunning =
        m_ReceiveType.load() != ROUTE_PROCESS_TYPE_TS && m_TsRtTimestampAdjuster.GetSubscriberCount() != 0;
}

void RouteProcess::SubscribeTsPacket(const TsPacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.Subscribe(functor);
    ApplyGeneratorRule();
}

void RouteProcess::UnsubscribeTsPacket(const TsPacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.Unsubscribe(functor);
    ApplyGeneratorRule();
}

void RouteProcess::SubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Unsubscribe(functor);
}

void RouteProcess::PutTsPacket(const Qor::TsPacket& packet)
{
    if (m_TsRtTimestampAdjuster.GetSubscriberCount() != 0)
    {
        TsAdjustTimestamp(packet);
    }
    if (!m_VideoAuDelegate.IsEmpty() || !m_AudioAuDelegate.IsEmpty())
    {
        TsToAu(packet);
    }
}

void RouteProcess::PutFinalTsPacket(const Qor::TsPacket& packet, unsigned long)
{
    if (m_TsRtTimestampAdjuster.GetSubscriberCount() != 0)
    {
        TsAdjustTimestamp(packet);
    }
}

void RouteProcess::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    m_VideoAuDelegate(unit);
    AuToVideoRtp(unit);
    if (FeedsGenerator())
    {
        AuToTs(unit, true);
    }
}

void RouteProcess::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    m_AudioAuDelegate(unit);
    AuToAudioRtp(unit);
    if (FeedsGenerator())
    {
        AuToTs(unit, false);
    }
}

void RouteProcess::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    m_VideoInfo = info;
    m_VideoInfoDelegate(info);
}

void RouteProcess::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    m_AudioInfo = info;
    m_AudioInfoDelegate(info);
}

void RouteProcess::PutVideoRtpPacket(const Qor::RtpPacket& packet)
{
    m_VideoRtpDelegate(packet);
    VideoRtpToAu(packet);
}

void RouteProcess::PutVideoRtcpPacket(const Qor::RtcpPacket& packet)
{
    m_VideoRtcpDelegate(packet);
}

void RouteProcess::PutAudioRtpPacket(const Qor::RtpPacket& packet)
{
    m_AudioRtpDelegate(packet);
    AudioRtpToAu(packet);
}

void RouteProcess::PutAudioRtcpPacket(const Qor::RtcpPacket& packet)
{
    m_AudioRtcpDelegate(packet);
    HandleAudioRtcp(packet);
}

void RouteProcess::TsAdjustTimestamp(const Qor::TsPacket& packet)
{
    m_TsRtTimestampAdjuster.PutPacket(packet);
}

bool RouteProcess::FeedsGenerator() const
{
    return m_ReceiveType.load(std::memory_order_relaxed) != ROUTE_PROCESS_TYPE_TS &&
           m_TsRtTimestampAdjuster.GetSubscriberCount() != 0;
}

// The conversions between forms: the transport-stream demultiplexer and generator and the RTP
// packetizers and depacketizers take these packets and units once they are part of the route.
void RouteProcess::TsToAu(const Qor::TsPacket&)
{
}

void RouteProcess::AuToVideoRtp(const Qor::AccessUnit&)
{
}

void RouteProcess::AuToAudioRtp(const Qor::AccessUnit&)
{
}

void RouteProcess::AuToTs(const Qor::AccessUnit&, bool)
{
}

void RouteProcess::VideoRtpToAu(const Qor::RtpPacket&)
{
}

void RouteProcess::AudioRtpToAu(const Qor::RtpPacket&)
{
}

void RouteProcess::HandleAudioRtcp(const Qor::RtcpPacket&)
{
}
