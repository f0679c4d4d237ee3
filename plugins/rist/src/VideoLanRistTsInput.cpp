/*
 * Receives RIST payloads for one transport-stream input and turns them into packet runs for the
 * TsInput subscribers. The constructor wires the extractor so that its runs go to SendPackets and
 * its status reaches the per-packet delegate, then starts a worker that calls CheckThreadState
 * turn after turn. That turn idles, connects or watches the current socket group, depending on
 * m_ConnectionState. Configure holds the worker asleep while the group is closed, destroyed and
 * rebuilt. Group, state and configuration are shared under m_Sync.mutex, the delegate under
 * m_TpLock, and m_Forward is read without a lock on the payload path.
 */
#include "VideoLanRistTsInput.h"

#include "ZuPrintf.h"

#include <chrono>

VideoLanRistTsInput::VideoLanRistTsInput()
    : m_Timing(VideoLanRistTiming_t::Get())
    , m_ConnectionState(RIST_SOCKET_STATE_IDLE)
    , m_Forward(false)
    , m_SocketReady(false)
    , m_Reconnections(0)
    , m_pExtractor(new Qor::TsExtractor())
    , m_Worker(m_Sync, Zu::MakeFunctor<&VideoLanRistTsInput::CheckThreadState>(this), "QOR-VlcRistIn")
{
    // The switcher is made and the extractor subscribed before Ensure, so the worker's first turn
    // never finds them missing.
    m_pExtractor->SubscribeRuns(Zu::MakeFunctor<&VideoLanRistTsInput::ForwardPackets>(this));
    m_pExtractor->SubscribeStatus(Zu::MakeFunctor<&VideoLanRistTsInput::ProcessTsExtractorStatus>(this));
    m_pSwitcher = std::make_shared<Qor::RistSeamlessSwitcher>();
    m_Worker.Ensure();
}

VideoLanRistTsInput::~VideoLanRistTsInput()
{
    // The worker must be asleep before the group goes: otherwise it could be inside ConnectStep or
    // RecreateSocket with the lock released, using the group being closed.
    m_Worker.Hold(RIST_THREAD_SLEEP_REQUESTED, RIST_THREAD_ASLEEP);
    Stop();
    CloseSocket();
    DestroySocket();
    m_Worker.Cancel();
    // Unsubscribed before the extractor is reset, so no run or status reaches this object while it
    // is half destroyed.
    m_pExtractor->UnsubscribeRuns(Zu::MakeFunctor<&VideoLanRistTsInput::ForwardPackets>(this));
    m_pExtractor->UnsubscribeStatus(Zu::MakeFunctor<&VideoLanRistTsInput::ProcessTsExtractorStatus>(this));
    m_pExtractor.reset();
    {
        std::lock_guard<std::mutex> lock(m_TpLock);
        m_TpPerRistDelegate.Clear();
    }
    m_pSwitcher.reset();
}

void VideoLanRistTsInput::Start()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    m_Forward = true;
    if (m_pGroup)
    {
        m_pGroup->StartTraffic();
    }
    if (m_Config.seamlessMode == Qor::RIST_SEAMLESS_ON)
    {
        m_pSwitcher->Start();
    }
    // RecreateSocket builds new groups from a copy of m_Config, so these flags decide whether a
    // group made later starts with its traffic stopped.
    for (auto& entry : m_Config.interfaces)
    {
        entry.second.stopTraffic = false;
    }
}

void VideoLanRistTsInput::Stop()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    if (m_pGroup)
    {
        // The group's traffic is stopped before the tap closes; payloads still in flight are
        // dropped by the m_Forward check in PutMediaPayload.
        m_pGroup->StopTraffic();
    }
    m_Forward = false;
    for (auto& entry : m_Config.interfaces)
    {
        entry.second.stopTraffic = true;
    }
}

void VideoLanRistTsInput::Configure(const Qor::RistInputConfig_t& config)
{
    m_Worker.Hold(RIST_THREAD_SLEEP_REQUESTED, RIST_THREAD_ASLEEP);
    Stop();
    CloseSocket();
    DestroySocket();
    CreateSocket(config);
    // Run is requested only after the new group is in place, so the next turn sees the new state
    // (CONNECTING with a group, IDLE without).
    m_Sync.Request(RIST_THREAD_RUN);
    // A thread that could not be made before is made now: without it the group is never
    // connected and nothing is received.
    m_Worker.Ensure();
}

void VideoLanRistTsInput::PutMediaPayload(Zu::CSlice<unsigned char> payload, unsigned long time)
{
    // Called with the socket's subscriber lock held: no input lock here.
    if (m_Forward.load(std::memory_order_acquire))
    {
        // The time passes through unchanged; the extractor cuts the payload into 188-byte packets
        // and hands them on as one run to ForwardPackets.
        m_pExtractor->PutBuffer(payload, time);
    }
}

void VideoLanRistTsInput::ForwardPackets(const Qor::TsPacketSpan& packets)
{
    SendPackets(packets);
}

void VideoLanRistTsInput::ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status)
{
    // Each extractor status reports its packets-per-RIST-packet count to every subscriber.
    m_TpPerRistDelegate(static_cast<unsigned long>(status.m_TsPacketsPerPacket));
}

void VideoLanRistTsInput::SubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    std::lock_guard<std::mutex> lock(m_TpLock);
    m_TpPerRistDelegate.Subscribe(functor);
}

void VideoLanRistTsInput::UnsubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    std::lock_guard<std::mutex> lock(m_TpLock);
    m_TpPerRistDelegate.Unsubscribe(functor);
}

bool VideoLanRistTsInput::CheckThreadState()
{
    std::unique_lock<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    // A turn that is not work returns at once; only TURN_CONTINUE keeps the worker looping, and
    // any other turn ends it.
    const VideoLanRistWorkerSync::Turn_e turn = m_Sync.Turn(lock);
    if (turn != VideoLanRistWorkerSync::TURN_WORK)
    {
        return turn == VideoLanRistWorkerSync::TURN_CONTINUE;
    }
    switch (m_ConnectionState)
    {
    case RIST_SOCKET_STATE_IDLE:
        // With no group there is nothing to poll: the worker sleeps until Configure, Start, Stop
        // or a close notifies the condition.
        m_Sync.condition.wait(lock);
        break;
    case RIST_SOCKET_STATE_CONNECTING:
        ConnectStep(lock);
        break;
    default:
        CheckSocketState(lock);
        break;
    }
    return true;
}

void VideoLanRistTsInput::ConnectStep(std::unique_lock<std::mutex>& lock)
{
    VideoLanRistInputSocketGroup* group = m_pGroup.get();
    if (group == nullptr)
    {
        m_ConnectionState = RIST_SOCKET_STATE_IDLE;
        return;
    }
    // Configure and destruction wait for this turn to end before they touch the group. The
    // library's threads, started by the first connect, take the name of the thread that starts
    // them: they get one of their own.
    lock.unlock();
    // For example, a group that reads 3 (waiting) after connectWait sets the input's state to 3,
    // and later turns go through CheckSocketState instead.
    Zu::CThread::SetName("QOR-RistLibIn");
    group->Connect();
    Zu::CThread::SetName("QOR-VlcRistIn");
    lock.lock();
    m_Sync.PauseTurn(lock, m_Timing.connectWait);
    // A sleep request or a new group that arrived during the pause makes this result stale, so it
    // is dropped.
    if (m_Sync.state != RIST_THREAD_RUN || m_pGroup.get() != group)
    {
        return;
    }
    switch (group->GetGroupState())
    {
    case RIST_SOCKET_STATE_CONNECTING:
    case RIST_SOCKET_STATE_5:
    case RIST_SOCKET_STATE_6:
        RecreateSocket(lock);
        m_Sync.PauseTurn(lock, m_Timing.recreateWait);
        break;
    case RIST_SOCKET_STATE_AUTHENTICATING:
        m_ConnectionState = RIST_SOCKET_STATE_AUTHENTICATING;
        break;
    case RIST_SOCKET_STATE_WAITING:
        m_ConnectionState = RIST_SOCKET_STATE_WAITING;
        break;
    case RIST_SOCKET_STATE_CONNECTED:
        m_ConnectionState = RIST_SOCKET_STATE_CONNECTED;
        break;
    // A group that reads IDLE here is only logged; the state stays CONNECTING, so the next turn
    // connects again.
    default:
        Zu::MyPrintf("VideoLanRistTsInput::%s() unexpected status.", "Connect");
        break;
    }
}

void VideoLanRistTsInput::CheckSocketState(std::unique_lock<std::mutex>& lock)
{
    if (!m_pGroup)
    {
        m_ConnectionState = RIST_SOCKET_STATE_IDLE;
        return;
    }
    switch (m_pGroup->GetGroupState())
    {
    case RIST_SOCKET_STATE_IDLE:
    case RIST_SOCKET_STATE_CONNECTING:
        Zu::MyPrintf("VideoLanRistTsInput::%s() Socket error, RecreateSocket.", "CheckSocketState");
        // The early return skips the checkInterval wait, so the next turn connects the new group
        // straight away.
        RecreateSocket(lock);
        return;
    case RIST_SOCKET_STATE_AUTHENTICATING:
        m_ConnectionState = RIST_SOCKET_STATE_AUTHENTICATING;
        break;
    case RIST_SOCKET_STATE_WAITING:
        m_ConnectionState = RIST_SOCKET_STATE_WAITING;
        break;
    case RIST_SOCKET_STATE_CONNECTED:
    {
        m_ConnectionState = RIST_SOCKET_STATE_CONNECTED;
        VideoLanRistInputSocketGroup* group = m_pGroup.get();
        lock.unlock();
        // Reconnecting single peers can block, so it runs with the lock released, keeping Start,
        // Stop and status reads free.
        group->CheckAndReconnectPeer();
        lock.lock();
        break;
    }
    default:
        // States 5 and 6 lead here; the group is rebuilt.
        m_ConnectionState = RIST_SOCKET_STATE_CONNECTING;
        RecreateSocket(lock);
        return;
    }
    // The wait happens only while running, so a sleep or pause request is not held up by a full
    // check interval.
    if (m_Sync.state == RIST_THREAD_RUN)
    {
        m_Sync.condition.wait_for(lock, std::chrono::milliseconds(m_Timing.checkInterval));
    }
}

void VideoLanRistTsInput::RecreateSocket(std::unique_lock<std::mutex>& lock)
{
    // The old group goes and the new one is made with the lock released: a context waits its
    // turn behind others being made or destroyed in the process, and Stop, a status read or a
    // reset of the counters must not wait with it. A Configure or the end waits for this turn,
    // so nobody else replaces the group meanwhile.
    std::unique_ptr<VideoLanRistInputSocketGroup> old;
    if (m_pGroup)
    {
        // The switcher is released while the group still exists, before the lock is dropped.
        m_pGroup->ReleaseSeamlessSwitch();
    }
    // GetStatus reads a group only when m_SocketReady is set, so while no group is installed it
    // reports the connecting figures.
    m_SocketReady = false;
    old.swap(m_pGroup);
    // A copy under the lock, because Configure may replace m_Config once the lock is released.
    const Qor::RistInputConfig_t config = m_Config;
    lock.unlock();
    if (old)
    {
        // Unsubscribed before destruction, so no payload reaches PutMediaPayload from a group that
        // is going away.
        old->Unsubscribe(Zu::MakeFunctor<&VideoLanRistTsInput::PutMediaPayload>(this));
        old.reset();
    }
    std::unique_ptr<VideoLanRistInputSocketGroup> made(new VideoLanRistInputSocketGroup(config));
    lock.lock();
    InstallGroup(std::move(made));
    // The switcher is restarted only when Start would have started it: seamless mode on and the
    // tap open.
    if (m_Config.seamlessMode == Qor::RIST_SEAMLESS_ON && m_Forward)
    {
        m_pSwitcher->Start();
    }
    ++m_Reconnections;
    m_ConnectionState = RIST_SOCKET_STATE_CONNECTING;
}

void VideoLanRistTsInput::InstallGroup(std::unique_ptr<VideoLanRistInputSocketGroup> group)
{
    m_pGroup = std::move(group);
    m_SocketReady = true;
    // Subscribing after the move means payloads only begin once m_pGroup points at this group.
    m_pGroup->Subscribe(Zu::MakeFunctor<&VideoLanRistTsInput::PutMediaPayload>(this));
    m_pGroup->ConfigureSeamlessSwitch(m_pSwitcher, m_Config);
}

void VideoLanRistTsInput::CloseSocket()
{
    // Taken out under the lock, closed (the library context destroyed, its threads joined)
    // without it.
    std::unique_ptr<VideoLanRistInputSocketGroup> group;
    {
        std::lock_guard<std::mutex> lock(m_Sync.mutex);
        VideoLanRistNotifyAll notify(m_Sync.condition);
        if (m_pGroup)
        {
            m_pGroup->ReleaseSeamlessSwitch();
            m_pGroup->Unsubscribe(Zu::MakeFunctor<&VideoLanRistTsInput::PutMediaPayload>(this));
        }
        // m_pGroup is null from here on, so the worker's next turn goes idle or resets the state
        // to IDLE.
        group = std::move(m_pGroup);
        m_SocketReady = false;
        m_ConnectionState = RIST_SOCKET_STATE_IDLE;
    }
    if (group)
    {
        group->CloseGroup();
    }
}

void VideoLanRistTsInput::DestroySocket()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    m_ConnectionState = RIST_SOCKET_STATE_IDLE;
    // The group has normally been taken out by CloseSocket already; resetting here also zeroes the
    // reconnection count for the next configuration.
    m_pGroup.reset();
    m_SocketReady = false;
    m_Reconnections = 0;
}

void VideoLanRistTsInput::CreateSocket(const Qor::RistInputConfig_t& config)
{
    // A context is made only for a configuration with a link the library can take; without one
    // the input waits, not connected, for the next configuration (making contexts again and
    // again would not bring a link). Made without the lock, as in RecreateSocket.
    std::unique_ptr<VideoLanRistInputSocketGroup> group;
    // With no interfaces nothing is reported, yet no group is made either; the state stays IDLE
    // from DestroySocket and the worker sleeps.
    const bool build = !config.interfaces.empty() && VideoLanRistSocketBase::CanMakePeers(config);
    if (!VideoLanRistSocketBase::CanMakePeers(config))
    {
        RistLib::ReportUnsupported(RistLib::FEATURE_DTLS);
    }
    if (build)
    {
        group.reset(new VideoLanRistInputSocketGroup(config));
    }
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    VideoLanRistNotifyAll notify(m_Sync.condition);
    m_Config = config;
    if (group)
    {
        InstallGroup(std::move(group));
        m_ConnectionState = RIST_SOCKET_STATE_CONNECTING;
    }
}

bool VideoLanRistTsInput::GetStatus(Qor::RistInputStatus_t& status)
{
    std::unique_lock<std::mutex> lock;
    if (!m_Sync.LockForStatus(lock, status))
    {
        // When the worker holds the socket, the record is left as it was and the call still
        // succeeds.
        return true;
    }
    // States 1 (connecting) and 3 (waiting) take the else branch, so they report zeros and the
    // configured addresses rather than the group's figures.
    if ((m_ConnectionState == RIST_SOCKET_STATE_AUTHENTICATING || m_ConnectionState == RIST_SOCKET_STATE_CONNECTED) &&
        m_pGroup && m_SocketReady)
    {
        m_pGroup->GetStatus(status);
    }
    else
    {
        status.connectionState = Qor::RIST_CONNECTION_CONNECTING;
        status.roundTripTime = 0;
        status.bufferSize = 0;
        status.jitter = 0;
        status.maxBandwidth = 0;
        status.lostPackets = 0;
        status.receivedPackets = 0;
        status.receivedBytes = 0;
        status.rtcpNaks = 0;
        status.rtcpRecoveredPackets = 0;
        status.decryptionState = Qor::RIST_CRYPTO_STATE_UNSECURED;
        status.latency = m_Config.latency;
        for (auto& entry : status.linksStatus)
        {
            Qor::RistInputLinkStatus_t& link = entry.second;
            link.connectionState = Qor::RIST_CONNECTION_CONNECTING;
            link.connectionError = 0;
            link.maxBandwidth = 0;
            link.receivedPackets = 0;
            link.receivedBytes = 0;
            auto configured = m_Config.interfaces.find(entry.first);
            if (configured != m_Config.interfaces.end())
            {
                // Example: a link keyed 2, configured with address A and port 5000, reads remote
                // A:5000 with local port 5000.
                link.remoteAddress = configured->second.address;
                link.remotePort = configured->second.destinationPort;
                link.localPort = configured->second.destinationPort;
            }
        }
    }
    // A reset zeroes the count and reports 0 for this read.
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

uint64_t VideoLanRistTsInput::GetFreedBlocks()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    // Read under the mutex, so the group cannot be destroyed during the read; without a group or
    // socket the result is 0.
    return m_pGroup && m_pGroup->GetSocket() ? m_pGroup->GetSocket()->GetFreedBlocks() : 0;
}

uint32_t VideoLanRistTsInput::GetConnectionState()
{
    std::lock_guard<std::mutex> lock(m_Sync.mutex);
    // Only the values 0 to 4 are ever stored here; states 5 and 6 are turned into CONNECTING or a
    // rebuild before they are kept.
    return m_ConnectionState;
}
