#include "SeamlessRtpReceive.h"

#include <algorithm>

SeamlessRtpReceive::SeamlessRtpReceive(Zu::CSchedule& schedule)
    : m_Dirty(false)
    , m_ReceiveState(Common::ENABLE_DISABLED)
    , m_AppliedReceiveState(Common::ENABLE_DISABLED)
    , m_PathLinks{{1, Common::LINK_STATUS_UNKNOWN}, {2, Common::LINK_STATUS_UNKNOWN}}
    , m_LinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_AppliedLinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_BufferBitrate(0)
    , m_TsPacketsPerRtpPacket(0)
    , m_MergeBuffer(DEFAULT_BUFFER)
    , m_BitrateTimer(schedule)
    , m_CountersTimer(schedule)
{
    Qor::RtpSeamlessSwitcher::SeamlessRtpConfig_t buffer;
    buffer.m_MergeBuffer = DEFAULT_BUFFER;
    buffer.m_MaxDelayMs = BUFFER_DELAY_TIME_MS;
    m_Input.SetRtpSeamlessConfig(buffer);
    m_Input.SetSocketBufferSize(SOCKET_BUFFER_SIZE);
    m_Input.SubscribeSeamlessRtpStatus(Zu::MakeFunctor<&SeamlessRtpReceive::UpdateSeamlessRtpStatus>(this));
    m_Input.SubscribeRuns(Zu::MakeFunctor<&SeamlessRtpReceive::PutTsPackets>(this));
    m_BitrateTimer.Start(Zu::MakeFunctor<&SeamlessRtpReceive::UpdateBitrateStatus>(this), BITRATE_PERIOD_MS);
}

SeamlessRtpReceive::~SeamlessRtpReceive()
{
    m_ReceiveState = Common::ENABLE_DISABLED;
    UpdateInput(false);
    m_Input.UnsubscribeSeamlessRtpStatus(Zu::MakeFunctor<&SeamlessRtpReceive::UpdateSeamlessRtpStatus>(this));
    m_Input.UnsubscribeRuns(Zu::MakeFunctor<&SeamlessRtpReceive::PutTsPackets>(this));
    m_BitrateTimer.Stop();
    m_CountersTimer.Stop();
}

Qor::IpPayloadReceive::IpConfig_t* SeamlessRtpReceive::PathConfig(uint32_t path)
{
    return path == 1 ? &m_Config.m_Path1 : path == 2 ? &m_Config.m_Path2 : nullptr;
}

const Qor::IpPayloadReceive::IpConfig_t* SeamlessRtpReceive::PathConfig(uint32_t path) const
{
    return path == 1 ? &m_Config.m_Path1 : path == 2 ? &m_Config.m_Path2 : nullptr;
}

void SeamlessRtpReceive::SetNic(uint32_t path, const std::string& name)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        config->m_InterfaceName = name;
    }
    m_Dirty = true;
}

std::string SeamlessRtpReceive::GetNic(uint32_t path) const
{
    const Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path);
    return config != nullptr ? config->m_InterfaceName : std::string();
}

void SeamlessRtpReceive::SetDestinationIp(uint32_t path, const Zu::CIpAddress& address)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        config->m_IpAddress = address;
    }
    m_Dirty = true;
}

void SeamlessRtpReceive::SetDestinationPort(uint32_t path, uint16_t port)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        config->m_Port = port;
    }
    m_Dirty = true;
}

void SeamlessRtpReceive::SetIgmpFilterMode(uint32_t path, Qor::IpPayloadReceive::IgmpFilterMode_e mode)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        config->m_IgmpFilterMode = mode;
    }
    m_Dirty = true;
}

void SeamlessRtpReceive::AddIgmpFilterIp(uint32_t path, const Zu::CIpAddress& address)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        config->m_IgmpFilterList.push_back(address);
    }
    m_Dirty = true;
}

void SeamlessRtpReceive::RemoveIgmpFilterIp(uint32_t path, const Zu::CIpAddress& address)
{
    if (Qor::IpPayloadReceive::IpConfig_t* config = PathConfig(path))
    {
        std::vector<Zu::CIpAddress>& list = config->m_IgmpFilterList;
        list.erase(std::remove(list.begin(), list.end(), address), list.end());
    }
    m_Dirty = true;
}

void SeamlessRtpReceive::SetLinkStatus(uint32_t path, Common::LinkStatus_e status)
{
    m_PathLinks[path] = status;
    const bool up = m_PathLinks[1] == Common::LINK_STATUS_UP || m_PathLinks[2] == Common::LINK_STATUS_UP;
    m_LinkStatus = up ? Common::LINK_STATUS_UP : Common::LINK_STATUS_DOWN;
}

Common::LinkStatus_e SeamlessRtpReceive::GetLinkStatus(uint32_t path) const
{
    const auto found = m_PathLinks.find(path);
    return found != m_PathLinks.end() ? found->second : Common::LINK_STATUS_UNKNOWN;
}

void SeamlessRtpReceive::UpdateInput(bool force)
{
    const bool running = IsRunning();
    const bool wanted = m_ReceiveState == Common::ENABLE_ENABLED && m_LinkStatus == Common::LINK_STATUS_UP;
    if (wanted && !running)
    {
        Start();
    }
    else if (running && !wanted)
    {
        Stop();
    }
    else if (running && (m_Dirty || force))
    {
        Stop();
        Start();
    }
    m_AppliedReceiveState = m_ReceiveState;
    m_AppliedLinkStatus = m_LinkStatus;
    m_Dirty = false;
}

void SeamlessRtpReceive::Start()
{
    m_CountersTimer.Start(Zu::MakeFunctor<&SeamlessRtpReceive::GetRtpStatus>(this), COUNTERS_PERIOD_MS);
    m_Input.ConfigureIp(m_Config);
    m_Input.Start();
    m_Input.SendIgmpJoin();
}

void SeamlessRtpReceive::Stop()
{
    m_CountersTimer.Stop();
    m_Input.SendIgmpLeave();
    m_Input.Stop();
    GetRtpStatus();
}

void SeamlessRtpReceive::SendIgmpJoin()
{
    m_Input.SendIgmpJoin();
}

void SeamlessRtpReceive::ResetRtpCounters(const std::function<void()>& afterReset)
{
    std::lock_guard<std::mutex> lock(m_CountersMutex);
    m_Input.GetRtpCounters(true);
    if (afterReset)
    {
        afterReset();
    }
}

void SeamlessRtpReceive::GetRtpStatus()
{
    std::lock_guard<std::mutex> lock(m_CountersMutex);
    const SeamlessRtpCounters_t counters = m_Input.GetRtpCounters(false);
    m_CountersDelegate(counters);
}

void SeamlessRtpReceive::UpdateBitrateStatus()
{
    const uint64_t bitrate = m_Input.GetCalculatedBitrate(true);
    ApplyBitrate(bitrate);
    m_BitrateDelegate(static_cast<unsigned long>(bitrate));
}

void SeamlessRtpReceive::ApplyBitrate(uint64_t bitrate)
{
    std::lock_guard<std::mutex> lock(m_BufferMutex);
    const uint64_t difference = bitrate > m_BufferBitrate ? bitrate - m_BufferBitrate : m_BufferBitrate - bitrate;
    // A fixed step alone would never move the buffer of a stream slower than the step.
    if (difference > std::min<uint64_t>(BITRATE_CHANGE, m_BufferBitrate / 10))
    {
        m_BufferBitrate = bitrate;
        HandleSeamlessBufferSizeLocked();
    }
}

void SeamlessRtpReceive::UpdateSeamlessRtpStatus(const SeamlessRtpStatus_t& status)
{
    {
        std::lock_guard<std::mutex> lock(m_BufferMutex);
        if (status.m_TsPacketsPerRtpPacket != m_TsPacketsPerRtpPacket)
        {
            m_TsPacketsPerRtpPacket = status.m_TsPacketsPerRtpPacket;
            HandleSeamlessBufferSizeLocked();
        }
    }
    m_StatusDelegate(status);
}

void SeamlessRtpReceive::HandleSeamlessBufferSizeLocked()
{
    // Rounded up and clamped to what the record holds, never wrapped to a smaller buffer.
    const uint16_t packets = Qor::RtpSeamlessSwitcher::GetMergeBufferPackets(m_BufferBitrate, m_TsPacketsPerRtpPacket,
                                                                              BUFFER_DELAY_TIME_MS);
    if (packets == 0)
    {
        return;
    }
    m_MergeBuffer = packets;
    Qor::RtpSeamlessSwitcher::SeamlessRtpConfig_t buffer;
    buffer.m_MergeBuffer = packets;
    buffer.m_MaxDelayMs = BUFFER_DELAY_TIME_MS;
    m_Input.SetRtpSeamlessConfig(buffer);
}

uint16_t SeamlessRtpReceive::GetMergeBufferPackets() const
{
    std::lock_guard<std::mutex> lock(m_BufferMutex);
    return m_MergeBuffer;
}

void SeamlessRtpReceive::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    m_PacketDelegate(packets);
}

void SeamlessRtpReceive::Subscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Subscribe(functor);
}

void SeamlessRtpReceive::Unsubscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Unsubscribe(functor);
}

void SeamlessRtpReceive::SubscribeStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void SeamlessRtpReceive::UnsubscribeStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void SeamlessRtpReceive::SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void SeamlessRtpReceive::UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}

void SeamlessRtpReceive::SubscribeSeamlessRtpCountersStatus(const CountersFunctor_t& functor)
{
    m_CountersDelegate.Subscribe(functor);
}

void SeamlessRtpReceive::UnsubscribeSeamlessRtpCountersStatus(const CountersFunctor_t& functor)
{
    m_CountersDelegate.Unsubscribe(functor);
}
