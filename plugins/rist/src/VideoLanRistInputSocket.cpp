/*
 * Receives one RIST stream on a receiver context with a listening peer per configured interface,
 * and hands each payload to the subscribers with a tick timestamp. The library's data callback
 * enters PacketHandler. In seamless mode each block is copied and queued on path 1 or 2 of a
 * shared switcher, whose releases come back through the same subscriber delivery; otherwise blocks
 * go straight to the subscribers. The group class owns one socket, connects each link up to the
 * peer limit, folds the per-link socket states into one group state and, outside seamless mode,
 * lets either the primary or the backup links carry traffic. ReleaseSeamlessSwitch must run before
 * the data callback is removed and the context closed.
 */
#include "VideoLanRistInputSocket.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <cstdio>
#include <cstring>

// When the receiver context cannot be made, the constructor only logs and returns, leaving
// m_pContext empty; the methods below check it before each use. A failed option setup is also only
// logged.
VideoLanRistInputSocket::VideoLanRistInputSocket(const Qor::RistInputConfig_t& config)
    : VideoLanRistSocketBase(config, RIST_RUN_MODE_RECEIVER)
    , m_Config(config)
    , m_Seamless(false)
    , m_FirstFlow(0)
    , m_HaveFirstFlow(false)
    , m_Registered(false)
{
    AdoptContext(RistLib::Context::CreateReceiver(m_Profile, RistLib::GetLogSettings(Translate(config.logLevel))));
    if (!m_pContext)
    {
        Zu::MyPrintf("VideoLanRistInputSocket::%s Could not create rist receiver context.", "VideoLanRistInputSocket");
        return;
    }
    m_Stats = RistLib::FlowStatistics_t();
    if (!ConfigureConnectOptions(config))
    {
        Zu::MyPrintf("VideoLanRistInputSocket::%s configure connection option return failed.",
                     "VideoLanRistInputSocket");
    }
}

VideoLanRistInputSocket::~VideoLanRistInputSocket()
{
    // The switcher goes first: its thread calls RistSeamlessSwitcherCallBack on this object, so it
    // must be stopped and unsubscribed before the object is torn down.
    ReleaseSeamlessSwitch();
    UnRegCallbackForReceiveRistPacket();
    {
        // Taking the subscriber lock waits for a delivery already inside ProcessReceivedPackets to
        // finish before the list is cleared.
        std::lock_guard<std::mutex> lock(m_SubscriberMutex);
        m_Subscribers.Clear();
    }
    Close();
}

bool VideoLanRistInputSocket::ConfigureConnectOptions(const Qor::RistInputConfig_t& config)
{
    if (!VideoLanRistSocketBase::ConfigureConnectOptions(config))
    {
        return false;
    }
    // index is both the peer slot and the count of peers set up. Interfaces beyond MAX_PEERS are
    // skipped, so with a limit of 2 and three interfaces m_PeerCount ends at 2.
    int index = 0;
    for (const auto& entry : config.interfaces)
    {
        if (index >= static_cast<int>(MAX_PEERS))
        {
            break;
        }
        const Qor::RistInputInterfaceConfig_t& link = entry.second;
        VideoLanRistPeerConfig_t& peer = PrepareLinkPeer(config, index, entry.first, link.nic);
        const std::string address = link.address.GetIp(false);
        // The leading '@' makes the library listen on this address and port.
        snprintf(peer.lib.address, sizeof(peer.lib.address), "@%s:%d", address.c_str(),
                 static_cast<int>(link.destinationPort));
        peer.bareAddress = address;
        // An empty cname is sent as the text "null".
        CopyText(peer.lib.cname, sizeof(peer.lib.cname), link.cname.empty() ? std::string("null") : link.cname, 127);
        peer.stopTraffic = link.stopTraffic;
        peer.backup = link.priorityBackup;
        // The destination port is kept here as well; GetStatus reports it as both the remote and
        // the local port of the link.
        peer.lib.physical_port = link.destinationPort;
        peer.allowed = link.remoteAddresses;
        ++index;
    }
    m_PeerCount = static_cast<uint64_t>(index);
    return true;
}

void VideoLanRistInputSocket::Subscribe(const PayloadFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscriberMutex);
    m_Subscribers.Subscribe(functor);
}

void VideoLanRistInputSocket::Unsubscribe(const PayloadFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscriberMutex);
    m_Subscribers.Unsubscribe(functor);
}

bool VideoLanRistInputSocket::RegCallbackForReceiveRistPacket()
{
    // Fails when the context was never made; m_Registered is set only after the library accepts
    // the handler.
    if (!m_pContext || m_pContext->SetDataCallback(&VideoLanRistInputSocket::PacketHandler, this) != 0)
    {
        Zu::MyPrintf("VideoLanRistInputSocket::%s Could not set rist callback handler.",
                     "RegCallbackForReceiveRistPacket");
        return false;
    }
    m_Registered = true;
    return true;
}

bool VideoLanRistInputSocket::UnRegCallbackForReceiveRistPacket()
{
    if (!m_pContext)
    {
        return false;
    }
    // Cleared before the library call, so it reads false even when clearing the callback fails.
    m_Registered = false;
    if (m_pContext->SetDataCallback(nullptr, nullptr) != 0)
    {
        Zu::MyPrintf("VideoLanRistInputSocket::%s Could not clean rist callback handler.",
                     "UnRegCallbackForReceiveRistPacket");
        return false;
    }
    return true;
}

void VideoLanRistInputSocket::PacketHandler(void* arg, const RistLib::Block_t& block)
{
    // Runs on the library's receive thread for every block. The acquire load pairs with the
    // release stores in ConfigureSeamlessSwitch and ReleaseSeamlessSwitch.
    VideoLanRistInputSocket* self = static_cast<VideoLanRistInputSocket*>(arg);
    if (self->m_Seamless.load(std::memory_order_acquire))
    {
        self->ToSwitcher(block);
        return;
    }
    self->ProcessReceivedPackets(block.payload, block.size);
}

void VideoLanRistInputSocket::ProcessReceivedPackets(const unsigned char* data, size_t size)
{
    // The lock is held for the whole delivery, so a subscriber that calls Subscribe or Unsubscribe
    // from inside would block on this same mutex.
    std::lock_guard<std::mutex> lock(m_SubscriberMutex);
    // The tick count is cast to unsigned long and is the same for every subscriber of this
    // payload.
    const unsigned long now = static_cast<unsigned long>(Zu::Time::GetTicks27M());
    // The bytes are the library's and valid only during this call: a view without holder.
    const Zu::CSlice<unsigned char> payload(nullptr, const_cast<unsigned char*>(data), size);
    m_Subscribers(payload, now);
}

void VideoLanRistInputSocket::ToSwitcher(const RistLib::Block_t& block)
{
    std::shared_ptr<Qor::RistSeamlessSwitcher> switcher;
    Qor::RistSeamlessPacket_t packet;
    {
        std::lock_guard<std::mutex> lock(m_SwitcherMutex);
        switcher = m_pSwitcher;
        // The first flow seen since ConfigureSeamlessSwitch becomes path 1 and every other flow id
        // path 2: flows 7, then 9, then 11 map to paths 1, 2 and 2.
        if (!m_HaveFirstFlow)
        {
            m_FirstFlow = block.flowId;
            m_HaveFirstFlow = true;
        }
        packet.path = block.flowId == m_FirstFlow ? 1 : 2;
    }
    // The flag can still be set while ReleaseSeamlessSwitch has already reset the pointer; such a
    // block is then delivered directly.
    if (!switcher)
    {
        ProcessReceivedPackets(block.payload, block.size);
        return;
    }
    // The block goes back to the library when this returns; the switcher holds a copy.
    packet.payload = Zu::CSlice<unsigned char>::CopyOf(block.payload, block.size);
    // The switcher compares 16-bit numbers, so only the low bits are kept: 70000 becomes 4464.
    packet.seq = static_cast<uint16_t>(block.seq & 0xFFFF);
    // Arrival uses the same source as the switcher's default clock, so the hold time is measured
    // on one time base.
    packet.arrival = RistLib::TimestampNtp();
    if (packet.path == 1)
    {
        switcher->PutRistPacketPath1(packet);
    }
    else
    {
        switcher->PutRistPacketPath2(packet);
    }
}

void VideoLanRistInputSocket::RistSeamlessSwitcherCallBack(const Qor::RistSeamlessPacket_t& packet)
{
    // Runs on the switcher thread without the switcher lock and goes through the subscriber lock
    // like any direct delivery.
    ProcessReceivedPackets(packet.payload.GetData(), packet.payload.GetSize());
}

void VideoLanRistInputSocket::RistSeamlessFreePacketCallBack(const Qor::RistSeamlessPacket_t& packet)
{
    // Our own copy: dropping the view frees it.
    (void)packet;
}

void VideoLanRistInputSocket::ConfigureSeamlessSwitch(const std::shared_ptr<Qor::RistSeamlessSwitcher>& switcher,
                                                      const Qor::RistInputConfig_t& config)
{
    // Without seamless mode or without a switcher the socket keeps delivering directly.
    if (config.seamlessMode != Qor::RIST_SEAMLESS_ON || !switcher)
    {
        return;
    }
    // The subscriptions and the buffer size are in place before the flag below lets blocks reach
    // the switcher.
    switcher->SubscribePacket(Zu::MakeFunctor<&VideoLanRistInputSocket::RistSeamlessSwitcherCallBack>(this));
    switcher->SubscribeFreePacket(Zu::MakeFunctor<&VideoLanRistInputSocket::RistSeamlessFreePacketCallBack>(this));
    switcher->SetSeamlessBufferSize(config.seamlessBuffer);
    {
        std::lock_guard<std::mutex> lock(m_SwitcherMutex);
        m_pSwitcher = switcher;
        // Path numbering starts again from the next block's flow.
        m_HaveFirstFlow = false;
    }
    m_Seamless.store(true, std::memory_order_release);
}

void VideoLanRistInputSocket::ReleaseSeamlessSwitch()
{
    std::shared_ptr<Qor::RistSeamlessSwitcher> switcher;
    {
        std::lock_guard<std::mutex> lock(m_SwitcherMutex);
        switcher = m_pSwitcher;
    }
    if (!switcher)
    {
        return;
    }
    // Cleared first so new blocks are delivered directly while the switcher is taken down.
    m_Seamless.store(false, std::memory_order_release);
    // Stop returns once the switcher thread has left its loop, so no release callback runs after
    // the unsubscribe below.
    switcher->Stop();
    switcher->UnsubscribePacket(Zu::MakeFunctor<&VideoLanRistInputSocket::RistSeamlessSwitcherCallBack>(this));
    // The drop subscriber is still subscribed here, so every copy left in the queues goes through
    // RistSeamlessFreePacketCallBack before it is removed.
    switcher->FreeTwoQueues();
    switcher->UnsubscribeFreePacket(Zu::MakeFunctor<&VideoLanRistInputSocket::RistSeamlessFreePacketCallBack>(this));
    std::lock_guard<std::mutex> lock(m_SwitcherMutex);
    m_pSwitcher.reset();
}

void VideoLanRistInputSocket::SetPeerDataStopTraffic(unsigned long index, bool stop)
{
    // An index without a peer, or a socket without context, makes this a no-op.
    RistLib::Peer* peer = GetGroupPeer(index);
    if (peer != nullptr && m_pContext)
    {
        m_pContext->SetPeerStopTraffic(peer, stop);
    }
}

void VideoLanRistInputSocket::GetStatus(Qor::RistInputStatus_t& status)
{
    // These defaults are what the caller sees when the statistics cannot be read; any connected
    // link below raises the state to connected.
    status.connectionState = Qor::RIST_CONNECTION_CONNECTING;
    status.maxBandwidth = 0;
    if (!m_pContext || !m_pContext->GetFlowStatistics(m_Stats, status.resetStatistics))
    {
        Zu::MyPrintf("GetStatistics fail.");
        return;
    }
    status.roundTripTime = m_Stats.roundTripTime;
    // A latency of 0 is reported as a 1000 buffer size.
    status.bufferSize = m_Config.latency != 0 ? m_Config.latency : 1000;
    status.jitter = m_Stats.jitter;
    status.maxBandwidth = m_Stats.maxBandwidth;
    status.lostPackets = m_Stats.lostPackets;
    status.receivedPackets = m_Stats.receivedPackets;
    status.receivedBytes = m_Stats.receivedBytes;
    status.rtcpNaks = m_Stats.rtcpNaks;
    status.rtcpRecoveredPackets = m_Stats.rtcpRecoveredPackets;
    if (m_Config.cryptoMode == Qor::RIST_CRYPTO_PSK && m_Profile == 1)
    {
        // The library drops what does not decrypt with our key: data that arrived is proof.
        status.decryptionState = m_Stats.encrypted ? Qor::RIST_CRYPTO_STATE_SECURED : Qor::RIST_CRYPTO_STATE_SECURING;
    }
    else
    {
        status.decryptionState = Qor::RIST_CRYPTO_STATE_UNSECURED;
    }
    status.latency = m_Config.latency;
    for (auto& entry : status.linksStatus)
    {
        // Rows follow the link's key: a key without link (an interface that was not found)
        // leaves its row alone and moves no other row.
        const int index = FindPeerByKey(entry.first);
        if (index < 0)
        {
            continue;
        }
        Qor::RistInputLinkStatus_t& link = entry.second;
        if (link.resetStatistics)
        {
            // The flow statistics are read again so this link's figures reflect the reset.
            m_pContext->ResetPeerStatistics(index);
            m_pContext->GetFlowStatistics(m_Stats, false);
        }
        link.connectionState = GetConnectState(static_cast<unsigned long>(index));
        if (link.connectionState == Qor::RIST_CONNECTION_CONNECTED)
        {
            status.connectionState = Qor::RIST_CONNECTION_CONNECTED;
            status.connectionError = 0;
            link.connectionError = 0;
            link.maxBandwidth = m_Stats.peers[index].maxBandwidth;
            link.receivedPackets = m_Stats.peers[index].packets;
            link.receivedBytes = m_Stats.peers[index].bytes;
        }
        else
        {
            link.connectionError = GetLastConnectionError(static_cast<unsigned long>(index));
            link.upTime = 0;
            link.maxBandwidth = 0;
            link.receivedPackets = 0;
            link.receivedBytes = 0;
        }
        // The index from FindPeerByKey selects both the statistics row and the peer configuration.
        const VideoLanRistPeerConfig_t* config = m_pRistPeerConfig[index].get();
        if (config != nullptr)
        {
            link.remoteAddress = Zu::CIpAddress(config->bareAddress);
            link.remotePort = config->lib.physical_port;
            link.localPort = config->lib.physical_port;
        }
    }
    GetOutUpTime(status);
}

uint64_t VideoLanRistInputSocket::GetFreedBlocks() const
{
    return m_pContext ? m_pContext->GetFreedBlocks() : 0;
}

VideoLanRistInputSocketGroup::VideoLanRistInputSocketGroup(const Qor::RistInputConfig_t& config)
    : m_Config(config)
    , m_LinkCount(1)
    , m_GroupState(RIST_SOCKET_STATE_IDLE)
{
    InitSocketGroup();
}

VideoLanRistInputSocketGroup::~VideoLanRistInputSocketGroup()
{
    m_pSocket.reset();
}

void VideoLanRistInputSocketGroup::InitSocketGroup()
{
    m_Links.clear();
    for (const auto& entry : m_Config.interfaces)
    {
        // Links are taken in the same map order as ConfigureConnectOptions walks, so link i is
        // peer i of the socket.
        m_Links.push_back(entry.second);
    }
    // The old socket is destroyed before the new one is made.
    m_pSocket.reset();
    m_pSocket.reset(new VideoLanRistInputSocket(m_Config));
}

uint64_t VideoLanRistInputSocketGroup::LinkCount()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_LinkCount;
}

std::vector<bool> VideoLanRistInputSocketGroup::ConnectedFlags()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_Connected;
}

bool VideoLanRistInputSocketGroup::Connect()
{
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_LinkCount = std::min<uint64_t>(m_Links.size(), VideoLanRistSocketBase::MAX_PEERS);
        // Every flag starts false, so the first GetGroupState sees each connected link as a
        // change.
        m_Connected.assign(m_LinkCount, false);
        count = m_LinkCount;
    }
    for (uint64_t i = 0; i < count; ++i)
    {
        m_pSocket->Connect(static_cast<unsigned long>(i));
    }
    // The result of each link's Connect is not checked; only the callback registration decides the
    // return value.
    return m_pSocket->RegCallbackForReceiveRistPacket();
}

RistSocketState_e VideoLanRistInputSocketGroup::GetGroupState()
{
    int group = RIST_SOCKET_STATE_CONNECTING;
    bool changed = false;
    const uint64_t count = LinkCount();
    for (uint64_t i = 0; i < count; ++i)
    {
        // A connected link makes the group connected; otherwise a link's state replaces the group
        // state only while the group state is at most RIST_SOCKET_STATE_WAITING and the link's
        // state is greater.
        const int state = m_pSocket->GetSocketState(static_cast<unsigned long>(i));
        const bool connected = state == RIST_SOCKET_STATE_CONNECTED;
        if (connected)
        {
            group = RIST_SOCKET_STATE_CONNECTED;
        }
        else if (group <= RIST_SOCKET_STATE_WAITING && group < state)
        {
            group = state;
        }
        // The state lock is taken per link, not around the socket query.
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (i < m_Connected.size() && m_Connected[i] != connected)
        {
            m_Connected[i] = connected;
            changed = true;
        }
    }
    if (changed)
    {
        // Any link that gained or lost its connection makes the group choose again which links
        // carry traffic.
        ChangePeersState();
    }
    m_GroupState = static_cast<RistSocketState_e>(group);
    return m_GroupState;
}

void VideoLanRistInputSocketGroup::ChangePeersState()
{
    const std::vector<bool> connected = ConnectedFlags();
    // Seamless mode needs both paths running, and a single link has nothing to switch to.
    if (m_Config.seamlessMode == Qor::RIST_SEAMLESS_ON || connected.size() <= 1)
    {
        return;
    }
    bool primaryConnected = false;
    for (uint64_t i = 0; i < connected.size(); ++i)
    {
        // Example: link 0 primary and down, link 1 backup and up gives primaryConnected false, so
        // link 0 is stopped and link 1 runs; once link 0 is up again, link 1 is stopped.
        primaryConnected = primaryConnected || (!m_Links[i].priorityBackup && connected[i]);
    }
    for (uint64_t i = 0; i < connected.size(); ++i)
    {
        const bool backup = m_Links[i].priorityBackup;
        m_pSocket->SetPeerDataStopTraffic(static_cast<unsigned long>(i), primaryConnected ? backup : !backup);
    }
}

void VideoLanRistInputSocketGroup::StartTraffic()
{
    const uint64_t count = LinkCount();
    for (uint64_t i = 0; i < count; ++i)
    {
        m_pSocket->SetPeerDataStopTraffic(static_cast<unsigned long>(i), false);
    }
    // Outside seamless mode with several links, this then stops the side that the primary/backup
    // choice does not select.
    ChangePeersState();
}

void VideoLanRistInputSocketGroup::StopTraffic()
{
    const uint64_t count = LinkCount();
    for (uint64_t i = 0; i < count; ++i)
    {
        m_pSocket->SetPeerDataStopTraffic(static_cast<unsigned long>(i), true);
    }
    ChangePeersState();
}

void VideoLanRistInputSocketGroup::CheckAndReconnectPeer()
{
    const uint64_t count = LinkCount();
    for (uint64_t i = 0; i < count; ++i)
    {
        // A link whose peer does not exist is connected again; existing peers are left alone.
        if (m_pSocket->GetGroupPeer(static_cast<unsigned long>(i)) == nullptr)
        {
            m_pSocket->Connect(static_cast<unsigned long>(i));
        }
    }
}

void VideoLanRistInputSocketGroup::GetStatus(Qor::RistInputStatus_t& status)
{
    if (m_pSocket)
    {
        m_pSocket->GetStatus(status);
    }
}

Qor::RistConnectionState_e VideoLanRistInputSocketGroup::GetConnectState(unsigned long index)
{
    return m_pSocket ? m_pSocket->GetConnectState(index) : Qor::RIST_CONNECTION_INVALID;
}

uint32_t VideoLanRistInputSocketGroup::GetLastConnectionError(unsigned long index)
{
    return m_pSocket ? m_pSocket->GetLastConnectionError(index) : 0;
}

void VideoLanRistInputSocketGroup::Subscribe(const VideoLanRistInputSocket::PayloadFunctor_t& functor)
{
    if (m_pSocket)
    {
        m_pSocket->Subscribe(functor);
    }
}

void VideoLanRistInputSocketGroup::Unsubscribe(const VideoLanRistInputSocket::PayloadFunctor_t& functor)
{
    if (m_pSocket)
    {
        m_pSocket->Unsubscribe(functor);
    }
}

void VideoLanRistInputSocketGroup::ConfigureSeamlessSwitch(
    const std::shared_ptr<Qor::RistSeamlessSwitcher>& switcher, const Qor::RistInputConfig_t& config)
{
    if (m_pSocket)
    {
        m_pSocket->ConfigureSeamlessSwitch(switcher, config);
    }
}

void VideoLanRistInputSocketGroup::ReleaseSeamlessSwitch()
{
    if (m_pSocket)
    {
        m_pSocket->ReleaseSeamlessSwitch();
    }
}

void VideoLanRistInputSocketGroup::CloseGroup()
{
    if (m_pSocket)
    {
        m_pSocket->Close();
    }
}
