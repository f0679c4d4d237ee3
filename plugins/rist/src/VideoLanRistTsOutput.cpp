#include "VideoLanRistTsOutput.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <chrono>

namespace
{
const unsigned long OUTPUT_BUFFER_SIZE = VideoLanRistTsOutput::MAX_TP_PER_PACKET * Qor::TsPacket::SIZE;
const unsigned int UNCONNECTED_CHECK_INTERVAL = 200; // ms
} // namespace

VideoLanRistTsOutput::VideoLanRistTsOutput()
    : m_ConnectionState(Qor::RIST_CONNECTION_INVALID)
    , m_ConnectionError(0)
    , m_FlowId(0)
    , m_Reconnections(0)
    , m_NoLinkToBuild(false)
    , m_Stitcher(Zu::MakeFunctor<&VideoLanRistTsOutput::GetOutputBuffer>(this))
    , m_OutputBuffer(OUTPUT_BUFFER_SIZE)
    , m_TpPerPacket(MAX_TP_PER_PACKET)
    , m_Written(0)
    , m_Worker(m_Sync, Zu::MakeFunctor<&VideoLanRistTsOutput::CheckThreadState>(this), "QOR-VlcRistOut")
{
    const VideoLanRistTiming_t timing = VideoLanRistTiming_t::Get();
    m_ConnectWait = timing.connectWait;
    m_RecreateWait = timing.recreateWait;
    m_CheckInterval = timing.checkInterval;
    m_Stitcher.Subscribe(Zu::MakeFunctor<&VideoLanRistTsOutput::SendBuffer>(this));
    m_Worker.Ensure();
}

VideoLanRistTsOutput::~VideoLanRistTsOutput()
{
    m_Worker.Hold(RIST_THREAD_PAUSE_REQUESTED, RIST_THREAD_PAUSED);
    m_Worker.Cancel();
    CloseSocket();
    DestroySocket();
    m_Stitcher.Unsubscribe(Zu::MakeFunctor<&VideoLanRistTsOutput::SendBuffer>(this));
    m_Stitcher.Clear(false);
}

void VideoLanRistTsOutput::SetBitrate(unsigned long bitrate)
{
    (void)bitrate;
}

void VideoLanRistTsOutput::Pause(bool pause)
{
    (void)pause;
}

void VideoLanRistTsOutput::SendPacket(const Qor::TsPacket& packet)
{
    if (m_ConnectionState.load(std::memory_order_acquire) == Qor::RIST_CONNECTION_CONNECTED)
    {
        m_Stitcher.Put(packet.GetData());
    }
}

void VideoLanRistTsOutput::SendPackets(const Qor::TsPacketSpan& packets)
{
    if (m_ConnectionState.load(std::memory_order_acquire) != Qor::RIST_CONNECTION_CONNECTED)
    {
        return;
    }
    for (const Qor::TsPacket& packet : packets)
    {
        m_Stitcher.Put(packet.GetData());
    }
}

Zu::CSlice<unsigned char> VideoLanRistTsOutput::GetOutputBuffer()
{
    return m_OutputBuffer.Head(m_TpPerPacket * Qor::TsPacket::SIZE);
}

void VideoLanRistTsOutput::SendBuffer(const Zu::CSlice<unsigned char>& payload, unsigned long unfilled)
{
    if (unfilled != 0)
    {
        Zu::MyPrintf("VideoLanRistTsOutput::%s: Dropping %zu packets to change from %zu to %zu.", "SendBuffer",
                     static_cast<size_t>(payload.GetSize() / Qor::TsPacket::SIZE),
                     static_cast<size_t>(payload.GetSize() / Qor::TsPacket::SIZE + unfilled / Qor::TsPacket::SIZE),
                     static_cast<size_t>(m_TpPerPacket));
        return;
    }
    if (payload.IsEmpty())
    {
        // Nothing was buffered: a RIST packet without media is never sent.
        return;
    }
    // No wake-up of the send thread per payload: at line rate that is tens of thousands of
    // thread switches a second for a state it reads every check interval anyway.
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    if (m_pMediaGroup && m_ConnectionState == Qor::RIST_CONNECTION_CONNECTED)
    {
        if (m_pMediaGroup->Write(payload, Qor::RIST_SERVICE_MEDIA) == payload.GetSize())
        {
            m_Written.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void VideoLanRistTsOutput::SetTpPerPacket(unsigned long count)
{
    if (count == 0 || count == m_TpPerPacket)
    {
        return;
    }
    if (count > MAX_TP_PER_PACKET)
    {
        // The payload buffer holds 7 packets: a larger count would write past it.
        Zu::MyPrintf("VideoLanRistTsOutput::%s: %zu packets per RIST packet refused, 1 to %zu allowed; keeping %zu.",
                     "SetTpPerPacket", static_cast<size_t>(count), static_cast<size_t>(MAX_TP_PER_PACKET),
                     static_cast<size_t>(m_TpPerPacket));
        return;
    }
    m_TpPerPacket = count;
    m_Stitcher.Clear(true);
}

void VideoLanRistTsOutput::Configure(const Qor::RistOutputConfig_t& config)
{
    // Always wait for the send thread: it may be inside Connect with the lock released, using
    // the group this call is about to destroy.
    m_Worker.Hold(RIST_THREAD_SLEEP_REQUESTED, RIST_THREAD_ASLEEP);
    CloseSocket();
    DestroySocket();
    CreateSocket(config, m_FlowId);
    ConfigureFecGenerator(config);
    m_Sync.Request(RIST_THREAD_RUN);
    // A thread that could not be made before is made now: without it the group is never
    // connected and nothing is sent.
    m_Worker.Ensure();
}

bool VideoLanRistTsOutput::HasLinkToBuild(const Qor::RistOutputConfig_t& config)
{
    if (!VideoLanRistSocketBase::CanMakePeers(config))
    {
        RistLib::ReportUnsupported(RistLib::FEATURE_DTLS);
        return false;
    }
    for (const auto& link : config.interfaces)
    {
        if (link.second.linkEnabled)
        {
            return true;
        }
    }
    return false;
}

void VideoLanRistTsOutput::CreateSocket(const Qor::RistOutputConfig_t& config, unsigned int& flowId)
{
    // A sender context holds over 11 MB of fixed queues: none is made while no link could be
    // given a peer (no link, every link switched off, or what the library lacks). The output
    // then waits, not connected, for the next configuration; making contexts again and again
    // would not bring a link.
    std::unique_ptr<VideoLanRistOutputSocketGroup> group;
    const bool build = HasLinkToBuild(config);
    if (build)
    {
        // Made without the lock: a context waits its turn behind others being made or destroyed
        // in the process, and neither the route's packets nor a status read may wait with it.
        group.reset(new VideoLanRistOutputSocketGroup(config, flowId));
    }
    {
        std::lock_guard<std::mutex> lock(m_Sync.mutex);
        VideoLanRistNotifyAll notify(m_Sync.condition);
        if (!build)
        {
            m_Config = config;
            m_NoLinkToBuild = true;
            m_ConnectionState = Qor::RIST_CONNECTION_CONNECTING;
            m_ConnectionError = VideoLanRistSocketBase::CanMakePeers(config) ? RistLib::CONNECT_ERROR_NO_PEER
                                                                             : RistLib::CONNECT_ERROR_UNSUPPORTED;
            return;
        }
        if (group->GetGroupState() == RIST_SOCKET_STATE_CONNECTING)
        {
            m_pMediaGroup = std::move(group);
            m_Config = config;
            m_ConnectionState = Qor::RIST_CONNECTION_CONNECTING;
            m_ConnectionError = 0;
            return;
        }
        m_ConnectionState = Qor::RIST_CONNECTION_INVALID;
    }
    // A group that did not come up goes without the lock.
    group.reset();
}

void VideoLanRistTsOutput::RecreateSocket(std::unique_lock<std::mutex>& lock, unsigned int& flowId)
{
    // The old group goes and the new one is made with the lock released (see CreateSocket); a
    // Configure or the end waits for this turn, so nobody else replaces the group meanwhile.
    std::unique_ptr<VideoLanRistOutputSocketGroup> old(std::move(m_pMediaGroup));
    const Qor::RistOutputConfig_t config = m_Config;
    m_ConnectionState = Qor::RIST_CONNECTION_CONNECTING;
    ++m_Reconnections;
    lock.unlock();
    old.reset();
    std::unique_ptr<VideoLanRistOutputSocketGroup> made(new VideoLanRistOutputSocketGroup(config, flowId));
    lock.lock();
    m_pMediaGroup = std::move(made);
}

void VideoLanRistTsOutput::CloseSocket()
{
    // Taken out under the lock, closed (the library context destroyed, its threads joined)
    // without it.
    std::unique_ptr<VideoLanRistOutputSocketGroup> group;
    {
        std::lock_guard<std::mutex> lock(m_Sync.mutex);
        VideoLanRistNotifyAll notify(m_Sync.condition);
        group = std::move(m_pMediaGroup);
        m_ConnectionState = Qor::RIST_CONNECTION_INVALID;
    }
    if (group)
    {
        group->CloseGroup();
    }
}

void VideoLanRistTsOutput::DestroySocket()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    m_pMediaGroup.reset();
    m_NoLinkToBuild = false;
    m_ConnectionState = Qor::RIST_CONNECTION_INVALID;
    m_Reconnections = 0;
}

void VideoLanRistTsOutput::ConfigureFecGenerator(const Qor::RistOutputConfig_t& config)
{
    if (config.fecEnabled)
    {
        // Media still goes out; the status shows no FEC.
        RistLib::ReportUnsupported(RistLib::FEATURE_FEC_SERVICE);
    }
}

bool VideoLanRistTsOutput::CheckThreadState()
{
    std::unique_lock<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    const VideoLanRistWorkerSync::Turn_e turn = m_Sync.Turn(lock);
    if (turn == VideoLanRistWorkerSync::TURN_WORK)
    {
        CheckConnectionState(lock);
        return true;
    }
    return turn == VideoLanRistWorkerSync::TURN_CONTINUE;
}

void VideoLanRistTsOutput::CheckConnectionState(std::unique_lock<std::mutex>& lock)
{
    const uint32_t state = m_ConnectionState.load();
    if (state == Qor::RIST_CONNECTION_INVALID || m_NoLinkToBuild)
    {
        // Nothing to connect until the next configuration.
        m_Sync.condition.wait(lock);
        return;
    }
    if (state == Qor::RIST_CONNECTION_CONNECTING)
    {
        Connect(lock);
        return;
    }
    if (state > Qor::RIST_CONNECTION_SEND_ERROR || !m_pMediaGroup)
    {
        return;
    }
    switch (m_pMediaGroup->GetGroupState())
    {
    case RIST_SOCKET_STATE_IDLE:
    case RIST_SOCKET_STATE_CONNECTING:
        RecreateSocket(lock, m_FlowId);
        break;
    case RIST_SOCKET_STATE_AUTHENTICATING:
        m_ConnectionState = Qor::RIST_CONNECTION_AUTHENTICATING;
        m_ConnectionError = m_pMediaGroup->GetLastConnectionError(0);
        break;
    case RIST_SOCKET_STATE_WAITING:
        m_ConnectionState = Qor::RIST_CONNECTION_WAITING_FOR;
        m_ConnectionError = m_pMediaGroup->GetLastConnectionError(0);
        break;
    case RIST_SOCKET_STATE_CONNECTED:
    {
        m_ConnectionState = Qor::RIST_CONNECTION_CONNECTED;
        m_ConnectionError = 0;
        VideoLanRistOutputSocketGroup* group = m_pMediaGroup.get();
        lock.unlock();
        group->CheckAndReconnectPeer();
        lock.lock();
        break;
    }
    case RIST_SOCKET_STATE_5:
    case RIST_SOCKET_STATE_6:
        m_ConnectionState = Qor::RIST_CONNECTION_CONNECTING;
        RecreateSocket(lock, m_FlowId);
        break;
    default:
        break;
    }
    if (m_Sync.state == RIST_THREAD_RUN)
    {
        // Not connected (a backup just put on the air waits for its receiver): media is
        // dropped until the state is read again, so it is read more often.
        const unsigned int wait = m_ConnectionState == Qor::RIST_CONNECTION_CONNECTED
                                      ? m_CheckInterval
                                      : std::min(m_CheckInterval, UNCONNECTED_CHECK_INTERVAL);
        m_Sync.condition.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

void VideoLanRistTsOutput::Connect(std::unique_lock<std::mutex>& lock)
{
    VideoLanRistOutputSocketGroup* group = m_pMediaGroup.get();
    if (group == nullptr)
    {
        m_ConnectionState = Qor::RIST_CONNECTION_INVALID;
        return;
    }
    lock.unlock();
    group->Connect();
    lock.lock();
    m_Sync.PauseTurn(lock, m_ConnectWait);
    if (m_Sync.state != RIST_THREAD_RUN || m_pMediaGroup.get() != group)
    {
        return;
    }
    const int state = group->GetGroupState();
    switch (state)
    {
    case RIST_SOCKET_STATE_IDLE:
        m_ConnectionState = Qor::RIST_CONNECTION_INVALID;
        m_ConnectionError = group->GetLastConnectionError(0);
        RecreateSocket(lock, m_FlowId);
        m_Sync.PauseTurn(lock, m_RecreateWait);
        Zu::MyPrintf("VideoLanRistTsOutput::%s() RIST_SOCKET_STATE_IDLE unexpected status.", "Connect");
        break;
    case RIST_SOCKET_STATE_CONNECTING:
    case RIST_SOCKET_STATE_5:
    case RIST_SOCKET_STATE_6:
        m_ConnectionState = Qor::RIST_CONNECTION_CONNECTING;
        m_ConnectionError = group->GetLastConnectionError(0);
        RecreateSocket(lock, m_FlowId);
        m_Sync.PauseTurn(lock, m_RecreateWait);
        break;
    case RIST_SOCKET_STATE_AUTHENTICATING:
        m_ConnectionState = Qor::RIST_CONNECTION_AUTHENTICATING;
        m_ConnectionError = group->GetLastConnectionError(0);
        break;
    case RIST_SOCKET_STATE_WAITING:
        m_ConnectionState = Qor::RIST_CONNECTION_WAITING_FOR;
        m_ConnectionError = 0;
        break;
    case RIST_SOCKET_STATE_CONNECTED:
        m_ConnectionState = Qor::RIST_CONNECTION_CONNECTED;
        m_ConnectionError = 0;
        break;
    default:
        Zu::MyPrintf("VideoLanRistTsOutput::%s() unexpected status.", "Connect");
        break;
    }
}

bool VideoLanRistTsOutput::GetStatus(Qor::RistOutputStatus_t& status)
{
    // While the thread works on the socket the figures stay as last read; the state is the
    // present one.
    std::unique_lock<std::mutex> lock;
    if (!m_Sync.LockForStatus(lock, status))
    {
        status.connectionState = static_cast<Qor::RistConnectionState_e>(m_ConnectionState.load());
        return true;
    }
    if (m_pMediaGroup)
    {
        m_pMediaGroup->GetStatus(status);
    }
    else if (m_NoLinkToBuild)
    {
        GetStatusWithoutGroup(status);
    }
    status.connectionState = static_cast<Qor::RistConnectionState_e>(m_ConnectionState.load());
    if (status.resetStatistics)
    {
        m_Reconnections = 0;
        status.reconnections = 0;
    }
    else
    {
        status.reconnections = m_Reconnections;
    }
    return true;
}

void VideoLanRistTsOutput::GetStatusWithoutGroup(Qor::RistOutputStatus_t& status) const
{
    // As a link that has not found its receiver reads: nothing sent, its configured receiver.
    status.connectionError = m_ConnectionError;
    status.roundTripTime = 0;
    status.bufferSize = 0;
    status.jitter = 0;
    status.maxBandwidth = 0;
    status.latency = m_Config.latency;
    for (auto& entry : status.linksStatus)
    {
        Qor::RistOutputLinkStatus_t& link = entry.second;
        link.connectionState = Qor::RIST_CONNECTION_CONNECTING;
        link.connectionError = m_ConnectionError;
        link.upTime = 0;
        link.maxBandwidth = 0;
        link.sentPackets = 0;
        link.sentBytes = 0;
        const auto configured = m_Config.interfaces.find(entry.first);
        if (configured != m_Config.interfaces.end())
        {
            link.remoteAddress = configured->second.destinationAddress;
            link.remotePort = configured->second.destinationPort;
            link.localPort = 0;
        }
    }
    status.upTime = 0;
}
