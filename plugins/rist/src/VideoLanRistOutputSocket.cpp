/*
 * Builds the sending side of a RIST output. A socket wraps one sender context and fills one peer
 * configuration per configured link, and the group above it turns link state into per-link
 * weights. The group's constructor makes the socket, and Connect sets each link's first weight and
 * creates its peer. Each call to GetGroupState polls every peer, records which links are connected
 * and calls ChangePeersWeight when that set changes. CheckAndReconnectPeer retries links whose
 * peer is missing, and Write and GetStatus pass payloads and statistics between the server and the
 * context.
 */
#include "VideoLanRistOutputSocket.h"

#include "ZuPrintf.h"

#include <cstdio>
#include <cstring>

namespace
{
// The virtual source port the two-argument Write sends with, always together with a destination
// port of 0.
const uint16_t PLAIN_VIRTUAL_SOURCE_PORT = 1968;
} // namespace

// Creates the sender context with the profile chosen by the base constructor and the given flow
// id. When the caller passed 0, the context's own flow id is written back through flowId so the
// caller learns it. Peer configurations are prepared only if the context exists.
VideoLanRistOutputSocket::VideoLanRistOutputSocket(const Qor::RistOutputConfig_t& config, unsigned int& flowId)
    : VideoLanRistSocketBase(config, RIST_RUN_MODE_SENDER)
    , m_Config(config)
{
    AdoptContext(
        RistLib::Context::CreateSender(m_Profile, flowId, RistLib::GetLogSettings(Translate(config.logLevel))));
    if (!m_pContext)
    {
        Zu::MyPrintf("VideoLanRistOutputSocket: could not create the rist sender context.");
        return;
    }
    if (flowId == 0)
    {
        flowId = m_pContext->GetFlowId();
    }
    // Statistics start from zero; GetStatus refills them from the context.
    m_Stats = RistLib::FlowStatistics_t();
    ConfigureConnectOptions(config);
}

VideoLanRistOutputSocket::~VideoLanRistOutputSocket()
{
    Close();
}

// Prepares one peer configuration per configured interface, in the map's order, up to MAX_PEERS.
// The map key becomes the peer's key, which FindPeerByKey later matches against link statuses.
// m_PeerCount ends as the number prepared, so FindPeerByKey searches only those.
bool VideoLanRistOutputSocket::ConfigureConnectOptions(const Qor::RistOutputConfig_t& config)
{
    // Fails, preparing no peer, when there is no context or the library handlers cannot be
    // installed.
    if (!VideoLanRistSocketBase::ConfigureConnectOptions(config))
    {
        return false;
    }
    int index = 0;
    for (const auto& entry : config.interfaces)
    {
        if (index >= static_cast<int>(MAX_PEERS))
        {
            break;
        }
        const Qor::RistOutputInterfaceConfig_t& link = entry.second;
        VideoLanRistPeerConfig_t& peer = PrepareLinkPeer(config, index, entry.first, link.nic);
        peer.sourcePort = link.localPort;
        peer.lib.physical_port = link.destinationPort;
        // Offsets the prepared virtual destination port by the link index so that links differ:
        // index 0 keeps the prepared value and index 2 adds 2.
        peer.lib.virt_dst_port = static_cast<uint16_t>(peer.lib.virt_dst_port + index);
        // The library address is "<ip>:<port>", for example port 5000 gives "<ip>:5000". snprintf
        // truncates the text to the field size.
        snprintf(peer.lib.address, sizeof(peer.lib.address), "%s:%d", link.destinationAddress.GetIp(false).c_str(),
                 static_cast<int>(link.destinationPort));
        // The bare IP is kept apart for GetStatus, which reports it as the link's remote address.
        peer.bareAddress = link.destinationAddress.GetIp(false);
        peer.backup = link.priorityBackup;
        if (link.localPort != 0)
        {
            // The library binds a port of its own choosing for a sender.
            RistLib::ReportUnsupported(RistLib::FEATURE_SOURCE_PORT);
        }
        ++index;
    }
    m_PeerCount = static_cast<uint64_t>(index);
    return true;
}

// Sets a prepared peer's interface and starting weight before Connect creates the peer. An index
// out of range, or one without a configuration, is ignored. Any negative weight marks the peer off
// air with library weight 0, so Connect creates it without putting it on the air.
void VideoLanRistOutputSocket::ConfigureMultiplePeer(const std::string& nic, int index, int weight)
{
    if (index < 0 || index >= static_cast<int>(MAX_PEERS) || !m_pRistPeerConfig[index])
    {
        return;
    }
    VideoLanRistPeerConfig_t& peer = *m_pRistPeerConfig[index];
    // An empty nic keeps the interface that PrepareLinkPeer copied.
    if (!nic.empty())
    {
        CopyText(peer.lib.miface, sizeof(peer.lib.miface), nic, 127);
    }
    // A link that starts without traffic is made off the air: no library peer until it gets a
    // share.
    peer.offAir = weight < 0;
    peer.lib.weight = weight < 0 ? 0 : static_cast<uint32_t>(weight);
}

// Applies a new weight only to a link that already has a peer; with no peer or no context even the
// stored configuration is left unchanged. The stored configuration is updated first, under the
// link's mutex, so a later Connect for this index recreates the peer with this weight and on-air
// state. After that the context receives the raw weight, a negative one included.
void VideoLanRistOutputSocket::ChangePeerWeight(unsigned int index, int weight)
{
    RistLib::Peer* peer = GetGroupPeer(index);
    if (peer == nullptr || !m_pContext)
    {
        return;
    }
    {
        // A peer made again later (its creation failed) is made as it is meant to be now.
        std::lock_guard<std::mutex> lock(m_PeerMutex[index]);
        if (m_pRistPeerConfig[index])
        {
            m_pRistPeerConfig[index]->offAir = weight < 0;
            m_pRistPeerConfig[index]->lib.weight = weight < 0 ? 0 : static_cast<uint32_t>(weight);
        }
    }
    m_pContext->SetPeerWeight(peer, weight);
}

// Returns the weight the context holds for the link's peer. Without a peer or context it returns
// -1, the same value as LINK_OFF_AIR, which CheckAndReconnectPeer then leaves alone.
int VideoLanRistOutputSocket::GetPeerWeight(unsigned long index)
{
    RistLib::Peer* peer = GetGroupPeer(index);
    return peer != nullptr && m_pContext ? m_pContext->GetPeerWeight(peer) : -1;
}

size_t VideoLanRistOutputSocket::Write(const Zu::CSlice<unsigned char>& payload, Qor::RistServiceType_e type)
{
    return Write(payload, PLAIN_VIRTUAL_SOURCE_PORT, 0, type);
}

size_t VideoLanRistOutputSocket::Write(const Zu::CSlice<unsigned char>& payload, unsigned short srcPort,
                                       unsigned short dstPort, Qor::RistServiceType_e type)
{
    // Only the media service is sent. Any other type is reported as unsupported and returns 0,
    // which the group logs as a failed write.
    if (type != Qor::RIST_SERVICE_MEDIA)
    {
        RistLib::ReportUnsupported(RistLib::FEATURE_FEC_SERVICE);
        return 0;
    }
    // An empty payload also returns 0, which equals its size, so the group does not count it as a
    // failed write.
    if (!m_pContext || payload.IsEmpty())
    {
        return 0;
    }
    // The context's byte count is not passed on. Any non-negative result counts as the whole
    // payload and a negative one as nothing, so callers compare the result with the payload size.
    const int written = m_pContext->Write(payload.GetData(), payload.GetSize(), srcPort, dstPort);
    return written < 0 ? 0 : payload.GetSize();
}

// Fills the flow status, then the status of each link the caller listed in status.linksStatus.
// Listed links whose key matches no prepared peer are skipped and left as they were. The flow
// starts as connecting with zero bandwidth and becomes connected as soon as one listed, enabled
// link is connected. If the statistics cannot be read, only those two fields are set.
void VideoLanRistOutputSocket::GetStatus(Qor::RistOutputStatus_t& status)
{
    status.maxBandwidth = 0;
    status.connectionState = Qor::RIST_CONNECTION_CONNECTING;
    if (!m_pContext || !m_pContext->GetFlowStatistics(m_Stats, status.resetStatistics))
    {
        Zu::MyPrintf("GetStatistics fail.");
        return;
    }
    status.roundTripTime = m_Stats.roundTripTime;
    // A configured latency of 0 is reported as a buffer of 1000, the recovery length a peer keeps
    // when latency is 0.
    status.bufferSize = m_Config.latency != 0 ? m_Config.latency : 1000;
    status.jitter = m_Stats.jitter;
    status.maxBandwidth = m_Stats.maxBandwidth;
    status.sentPackets = m_Stats.sentPackets;
    status.sentBytes = m_Stats.sentBytes;
    status.lostPackets = m_Stats.lostPackets;
    status.resentPackets = m_Stats.resentPackets;
    status.resentBytes = m_Stats.resentBytes;
    status.rtcpNaks = m_Stats.rtcpNaks;
    status.latency = m_Latency;
    for (auto& entry : status.linksStatus)
    {
        const int index = FindPeerByKey(entry.first);
        if (index < 0)
        {
            continue;
        }
        Qor::RistOutputLinkStatus_t& link = entry.second;
        // After a link's counters are reset, the flow statistics are read again without a reset,
        // so the per-link values below come from after it.
        if (link.resetStatistics)
        {
            m_pContext->ResetPeerStatistics(index);
            m_pContext->GetFlowStatistics(m_Stats, false);
        }
        auto configured = m_Config.interfaces.find(entry.first);
        // A link disabled in the configuration is reported as connecting with zero counters,
        // whatever its peer's state. An interface missing from the configuration is treated as
        // enabled.
        if (configured != m_Config.interfaces.end() && !configured->second.linkEnabled)
        {
            link.connectionState = Qor::RIST_CONNECTION_CONNECTING;
            link.connectionError = GetLastConnectionError(static_cast<unsigned long>(index));
            link.maxBandwidth = 0;
            link.sentPackets = 0;
            link.sentBytes = 0;
        }
        else
        {
            // GetConnectState polls the peer, which also updates the connected-since time that up
            // time is computed from.
            link.connectionState = GetConnectState(static_cast<unsigned long>(index));
            link.connectionError = GetLastConnectionError(static_cast<unsigned long>(index));
            if (link.connectionState == Qor::RIST_CONNECTION_CONNECTED)
            {
                status.connectionState = Qor::RIST_CONNECTION_CONNECTED;
                status.connectionError = 0;
                link.maxBandwidth = m_Stats.peers[index].maxBandwidth;
                link.sentPackets = m_Stats.peers[index].packets;
                link.sentBytes = m_Stats.peers[index].bytes;
            }
            else
            {
                link.maxBandwidth = 0;
                link.sentPackets = 0;
                link.sentBytes = 0;
            }
        }
        const VideoLanRistPeerConfig_t* config = m_pRistPeerConfig[index].get();
        if (config != nullptr)
        {
            // Remote address and port come from the stored configuration, so they are reported
            // even for a link whose peer was never created.
            link.remoteAddress = Zu::CIpAddress(config->bareAddress);
            link.remotePort = config->lib.physical_port;
            // The library picks the source port itself; the configured one is not in force.
            link.localPort = 0;
        }
    }
    GetOutUpTime(status);
}

// Copies the configuration and builds the socket at once. No link is connected until Connect is
// called.
VideoLanRistOutputSocketGroup::VideoLanRistOutputSocketGroup(const Qor::RistOutputConfig_t& config,
                                                             unsigned int& flowId)
    : m_LinkCount(1)
    , m_GroupState(RIST_SOCKET_STATE_IDLE)
    , m_Config(config)
    , m_FailedWrites(0)
{
    InitSocketGroup(flowId);
}

VideoLanRistOutputSocketGroup::~VideoLanRistOutputSocketGroup()
{
    m_pSocket.reset();
}

// Copies the configured interfaces in the map's order, the same order in which the socket prepared
// its peers, so link i of the group is peer i of the socket. The old socket is destroyed before
// the new one is made, so two contexts never exist together.
void VideoLanRistOutputSocketGroup::InitSocketGroup(unsigned int& flowId)
{
    m_LinkCount = 1;
    m_GroupState = RIST_SOCKET_STATE_IDLE;
    m_Links.clear();
    for (const auto& entry : m_Config.interfaces)
    {
        m_Links.push_back(entry.second);
    }
    m_pSocket.reset();
    m_pSocket.reset(new VideoLanRistOutputSocket(m_Config, flowId));
}

// Integer division truncates. A limit of 2,500,000 bit/s gives 2, and 800,000 gives 0. A bonded
// link raises 0 to 1, while an unbonded link keeps 0 and so takes every packet. The largest
// uint32_t limit gives 4294, which fits in an int.
int VideoLanRistOutputSocketGroup::BandwidthWeight(uint32_t bandwidthLimit, bool bonded)
{
    const int weight = static_cast<int>(bandwidthLimit / 1000000u);
    // The library reads 0 as "every packet": a bonded link must keep a share of its own.
    return bonded && weight < 1 ? 1 : weight;
}

// Links beyond MAX_PEERS are never connected. m_Connected is rebuilt with false for each link
// before that link's weight is computed. LinkWeight therefore gives every enabled link 0 and every
// disabled link LINK_OFF_AIR. The base Connect starts the context after each successful peer
// creation.
void VideoLanRistOutputSocketGroup::Connect()
{
    m_Connected.clear();
    m_LinkCount = std::min<uint64_t>(m_Links.size(), VideoLanRistSocketBase::MAX_PEERS);
    for (uint64_t i = 0; i < m_LinkCount; ++i)
    {
        // Nothing is connected yet: every enabled link starts on the air with every packet.
        m_Connected.push_back(false);
        m_pSocket->ConfigureMultiplePeer(m_Links[i].nic, static_cast<int>(i), LinkWeight(i, false));
        m_pSocket->Connect(static_cast<unsigned long>(i));
    }
}

void VideoLanRistOutputSocketGroup::CloseGroup()
{
    if (m_pSocket)
    {
        m_pSocket->Close();
    }
}

// For each link with no peer, Connect runs again with the stored configuration. A link that has a
// peer with weight 0 or more, but whose library peer is absent, has the same weight applied again
// to remake it. Links at -1 stay off the air.
void VideoLanRistOutputSocketGroup::CheckAndReconnectPeer()
{
    RistLib::Context* context = m_pSocket->GetContext();
    for (uint64_t i = 0; i < m_LinkCount; ++i)
    {
        RistLib::Peer* peer = m_pSocket->GetGroupPeer(static_cast<unsigned long>(i));
        if (peer == nullptr)
        {
            m_pSocket->Connect(static_cast<unsigned long>(i));
            continue;
        }
        // Meant to be on the air, but its library peer could not be made again: once more.
        const int weight = m_pSocket->GetPeerWeight(static_cast<unsigned long>(i));
        if (weight >= 0 && context != nullptr && !context->HasLibPeer(peer))
        {
            m_pSocket->ChangePeerWeight(static_cast<unsigned int>(i), weight);
        }
    }
}

// Folds the link states into one group state, starting from CONNECTING. Any connected link makes
// the group connected. Otherwise, while the group state is not above WAITING, a link with a higher
// state raises it to that state. With no links the group stays connecting. The method also records
// which links are connected and recomputes every weight when that set changes.
int VideoLanRistOutputSocketGroup::GetGroupState()
{
    m_GroupState = RIST_SOCKET_STATE_CONNECTING;
    if (m_Links.empty())
    {
        return m_GroupState;
    }
    bool changed = false;
    bool onAir = false;
    bool waiting = false;
    for (uint64_t i = 0; i < m_LinkCount && i < m_Connected.size(); ++i)
    {
        const int state = m_pSocket->GetSocketState(static_cast<unsigned long>(i));
        const bool connected = state == RIST_SOCKET_STATE_CONNECTED;
        // Any state but IDLE counts the link as on the air, and a WAITING link is remembered for
        // the override below.
        onAir = onAir || state != RIST_SOCKET_STATE_IDLE;
        waiting = waiting || state == RIST_SOCKET_STATE_WAITING;
        if (connected)
        {
            m_GroupState = RIST_SOCKET_STATE_CONNECTED;
        }
        else if (m_GroupState <= RIST_SOCKET_STATE_WAITING && m_GroupState < state)
        {
            m_GroupState = state;
        }
        if (m_Connected[i] != connected)
        {
            m_Connected[i] = connected;
            changed = true;
        }
    }
    // The check needs m_Connected filled for every link, which Connect does. Before Connect the
    // loop does not run at all.
    if (!onAir && m_LinkCount != 0 && m_Connected.size() == m_LinkCount)
    {
        // Every link is switched off: nothing to make again, waiting for one to be switched on.
        m_GroupState = RIST_SOCKET_STATE_WAITING;
    }
    if (changed)
    {
        // Weights change only when the connected set changes. For example, a primary going down
        // lets LinkWeight put backups back on the air, and a link that just connected moves from 0
        // to its share.
        ChangePeersWeight();
        // A backup just put on the air in place of a lost primary is waiting now.
        for (uint64_t i = 0; i < m_LinkCount && i < m_Connected.size() && !waiting; ++i)
        {
            waiting = m_pSocket->GetSocketState(static_cast<unsigned long>(i)) == RIST_SOCKET_STATE_WAITING;
        }
    }
    if (waiting && (m_GroupState == RIST_SOCKET_STATE_5 || m_GroupState == RIST_SOCKET_STATE_6))
    {
        // A link on the air waits for its receiver: a lost one beside it is no reason to make the
        // whole context anew, which restarts the flow's sequence (a jump every receiver sees).
        m_GroupState = RIST_SOCKET_STATE_WAITING;
    }
    return m_GroupState;
}

// The rules are checked in order. A disabled link is off the air. Seamless mode gives every
// enabled link every packet. A backup is off the air while any primary is connected. Otherwise a
// connected link gets its bandwidth share and an unconnected one gets 0. For example, a connected
// primary limited to 10,000,000 bit/s gets 10, and an enabled backup beside it gets -1.
int VideoLanRistOutputSocketGroup::LinkWeight(uint64_t index, bool primaryConnected) const
{
    const Qor::RistOutputInterfaceConfig_t& link = m_Links[index];
    const bool connected = index < m_Connected.size() && m_Connected[index];
    if (!link.linkEnabled)
    {
        return LINK_OFF_AIR;
    }
    if (m_Config.seamlessMode == Qor::RIST_SEAMLESS_ON)
    {
        return 0;
    }
    if (link.priorityBackup && primaryConnected)
    {
        return LINK_OFF_AIR;
    }
    // A link whose receiver has not answered yet takes a copy of every packet rather than a
    // share: a share sent to a receiver that is not there would be lost.
    return connected ? BandwidthWeight(link.bandwidthLimit, m_Config.bondingMode == Qor::RIST_BONDING_ON) : 0;
}

// Decides first whether any non-backup link is connected, then applies each link's weight, so
// every backup sees the same primaryConnected. Only links counted by both m_LinkCount and
// m_Connected are touched.
void VideoLanRistOutputSocketGroup::ChangePeersWeight()
{
    const uint64_t count = std::min<uint64_t>(m_LinkCount, m_Connected.size());
    bool primaryConnected = false;
    for (uint64_t i = 0; i < count; ++i)
    {
        primaryConnected = primaryConnected || (!m_Links[i].priorityBackup && m_Connected[i]);
    }
    for (uint64_t i = 0; i < count; ++i)
    {
        m_pSocket->ChangePeerWeight(static_cast<unsigned int>(i), LinkWeight(i, primaryConnected));
    }
}

// Without a socket, each link is reported as invalid.
Qor::RistConnectionState_e VideoLanRistOutputSocketGroup::GetConnectState(unsigned long index)
{
    return m_pSocket ? m_pSocket->GetConnectState(index) : Qor::RIST_CONNECTION_INVALID;
}

// Without a socket, each link's error is reported as 0.
uint32_t VideoLanRistOutputSocketGroup::GetLastConnectionError(unsigned long index)
{
    return m_pSocket ? m_pSocket->GetLastConnectionError(index) : 0;
}

void VideoLanRistOutputSocketGroup::GetStatus(Qor::RistOutputStatus_t& status)
{
    if (m_pSocket)
    {
        m_pSocket->GetStatus(status);
    }
}

// Logs the first short write of a run, and at the next full write logs how many failed in between,
// then resets the count. For example, three failed writes followed by a good one give two log
// lines: one at the first failure and one saying "after 3 failed writes".
size_t VideoLanRistOutputSocketGroup::Write(const Zu::CSlice<unsigned char>& payload, Qor::RistServiceType_e type)
{
    if (!m_pSocket)
    {
        return 0;
    }
    const size_t written = m_pSocket->Write(payload, type);
    // A count below the payload size counts as a failure. This includes 0 for a rejected service
    // type or a missing context.
    if (written != payload.GetSize())
    {
        // Once per run of failures, not per payload.
        if (m_FailedWrites++ == 0)
        {
            Zu::MyPrintf("out::%s %zu bytes written (%zu expected).", "Write", written,
                         static_cast<size_t>(payload.GetSize()));
        }
    }
    else if (m_FailedWrites != 0)
    {
        Zu::MyPrintf("out::%s writing again after %zu failed writes.", "Write", static_cast<size_t>(m_FailedWrites));
        m_FailedWrites = 0;
    }
    return written;
}
