/*
 * Holds what the sender and receiver sockets share: the context they adopt, and one peer
 * configuration and library peer per index up to MAX_PEERS, each index guarded by its own mutex. A
 * derived socket adopts a context, calls ConfigureConnectOptions to install handlers and prepares
 * each link with PrepareLinkPeer. Connect then creates the library peer from that configuration
 * and starts the context. GetSocketState polls the context and keeps the connected-since time that
 * GetOutUpTime reports. Close drops configurations and peers before destroying the context.
 */
#include "VideoLanRistSocketBase.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace
{
// The virtual destination port of every new peer configuration; the output socket adds the link
// index to it.
const uint16_t VIRTUAL_DESTINATION_PORT = 1968;
// The limit passed to EscapeRemoteText for logged out-of-band messages.
const size_t MAX_OOB_SHOWN = 200;

// Peer addresses whose last creation failed, across the groups the sockets make again.
const size_t MAX_FAILING_KEPT = 1024;
// Shared by every socket in the process, so the set has its own mutex. An address stays in the set
// from its first failed creation until a creation for it succeeds.
std::mutex g_FailingMutex;
std::set<std::string> g_Failing;

// Records whether the peer at `address` failed; true when that is a change.
bool NotePeerFailing(const std::string& address, bool failing)
{
    // Returns true only when the address enters or leaves the set, so Connect logs a failure once
    // and a recovery once. When a failure arrives with the set at 1024 entries, the set is emptied
    // first, so addresses that were already failing may be logged again.
    std::lock_guard<std::mutex> lock(g_FailingMutex);
    if (failing && g_Failing.size() >= MAX_FAILING_KEPT)
    {
        // Records that name ever new addresses must not grow this without end: said once more.
        g_Failing.clear();
    }
    return failing ? g_Failing.insert(address).second : g_Failing.erase(address) != 0;
}
} // namespace

// Only the main profile combined with DTLS is refused. Every other pair, including the simple
// profile with DTLS, can make peers.
bool VideoLanRistSocketBase::CanMakePeers(const Qor::RistCommonConfig_t& config)
{
    return !(config.profileMode == Qor::RIST_PROFILE_MAIN && config.cryptoMode == Qor::RIST_CRYPTO_DTLS);
}

uint64_t VideoLanRistSocketBase::ContextsMade()
{
    return RistLib::ContextsMade();
}

// Takes ownership of the context and destroys any previous one. A null context leaves the socket
// without one, which the other methods check for before use.
void VideoLanRistSocketBase::AdoptContext(RistLib::Context* context)
{
    m_pContext.reset(context);
}

// Picks the profile number and marks the socket unsupported for the main profile with DTLS, after
// which Connect refuses to create peers. An unknown profile is logged and keeps profile 0. If log
// settings cannot be obtained, the constructor returns early with profile 0 and the socket not
// marked unsupported.
VideoLanRistSocketBase::VideoLanRistSocketBase(const Qor::RistCommonConfig_t& config, RistRunMode_e mode)
    : m_Profile(0)
    , m_Latency(config.latency)
    , m_CryptoMode(config.cryptoMode)
    , m_PeerCount(0)
    , m_pPeers{}
    , m_LastState{}
    , m_ConnectedSince{}
    , m_Unsupported(false)
{
    (void)mode;
    if (RistLib::GetLogSettings(Translate(config.logLevel)) == nullptr)
    {
        Zu::MyPrintf("VideoLanRistSocketBase::%s Failed to setup logging!", "VideoLanRistSocketBase");
        return;
    }
    if (config.profileMode == Qor::RIST_PROFILE_SIMPLE)
    {
        m_Profile = 0;
    }
    else if (config.profileMode == Qor::RIST_PROFILE_MAIN)
    {
        m_Profile = 1;
    }
    else
    {
        Zu::MyPrintf("VideoLanRistSocketBase::%s Not supported profile mode:%d!", "VideoLanRistSocketBase",
                     static_cast<int>(config.profileMode));
    }
    if (m_Profile == 1 && !CanMakePeers(config))
    {
        // Sending or accepting in the clear when certificates were asked for would be worse
        // than not connecting: the links stay down and the status says why.
        RistLib::ReportUnsupported(RistLib::FEATURE_DTLS);
        m_Unsupported = true;
    }
}

VideoLanRistSocketBase::~VideoLanRistSocketBase()
{
    Close();
}

// Needs an adopted context. It installs the library handlers, using the main-profile set when
// m_Profile is 1. Only in that profile does it register OutOfBand, with this socket as the
// argument.
bool VideoLanRistSocketBase::ConfigureConnectOptions(const Qor::RistCommonConfig_t& config)
{
    (void)config;
    if (!m_pContext)
    {
        return false;
    }
    if (!m_pContext->InstallHandlers(m_Profile == 1))
    {
        Zu::MyPrintf("Could not initialize rist auth handler");
        return false;
    }
    if (m_Profile == 1)
    {
        m_pContext->SetOobCallback(&VideoLanRistSocketBase::OutOfBand, this);
    }
    return true;
}

// Logs only messages that start with "auth,", escaped and limited by MAX_OOB_SHOWN; others are
// dropped without a trace. memcmp compares 5 bytes, and size > 4 means at least 5 exist, so it
// never reads past a short payload.
void VideoLanRistSocketBase::OutOfBand(void* arg, const void* payload, size_t size)
{
    (void)arg;
    if (payload != nullptr && size > 4 && std::memcmp(payload, "auth,", 5) == 0)
    {
        const std::string shown = RistLib::EscapeRemoteText(payload, size, MAX_OOB_SHOWN);
        Zu::MyPrintf("Out-of-band data received: %s.", shown.c_str());
    }
}

// The configuration is created, with library defaults and fixed recovery, retry, timeout and
// keep-alive values, only when it does not exist yet. The settings below are applied on every
// call, so calling again updates latency, crypto, timeouts and peerSetting on an existing
// configuration. Always returns 0.
int VideoLanRistSocketBase::RistPreparePeerConfigure(const Qor::RistCommonConfig_t& config,
                                                     std::unique_ptr<VideoLanRistPeerConfig_t>& peerConfig)
{
    if (!peerConfig)
    {
        peerConfig.reset(new VideoLanRistPeerConfig_t());
        rist_peer_config& lib = peerConfig->lib;
        rist_peer_config_defaults_set(&lib);
        lib.version = RIST_PEER_CONFIG_VERSION;
        lib.virt_dst_port = VIRTUAL_DESTINATION_PORT;
        lib.recovery_mode = RIST_RECOVERY_MODE_TIME;
        lib.recovery_maxbitrate = 100000;
        lib.recovery_length_min = 1000;
        lib.recovery_length_max = 1000;
        lib.recovery_reorder_buffer = 25;
        lib.recovery_rtt_min = 50;
        lib.recovery_rtt_max = 500;
        lib.congestion_control_mode = RIST_CONGESTION_CONTROL_MODE_NORMAL;
        lib.min_retries = 6;
        lib.max_retries = 20;
        lib.session_timeout = 60000;
        lib.keepalive_interval = 1000;
        // Source timing: the arrival mode delivered duplicates with two peers on one flow.
        lib.timing_mode = RIST_TIMING_MODE_SOURCE;
    }
    VideoLanRistPeerConfig_t& peer = *peerConfig;
    rist_peer_config& lib = peer.lib;
    if (config.tunnelingMode != Qor::RIST_TUNNELING_REDUCED_OVERHEAD && m_Profile == 1)
    {
        RistLib::ReportUnsupported(RistLib::FEATURE_FULL_DATAGRAM);
    }
    // A latency of 0 keeps the 1000 set at creation. For example, latency 300 makes both recovery
    // lengths 300.
    if (config.latency != 0)
    {
        lib.recovery_length_min = config.latency;
        lib.recovery_length_max = config.latency;
    }
    if (config.cryptoMode == Qor::RIST_CRYPTO_PSK)
    {
        peer.cryptoMode = 2;
        // Any key size other than 256 becomes 128; for example, 192 gives 128.
        lib.key_size = config.keySize == 256 ? 256 : 128;
        lib.key_rotation = 100000;
        // The passphrase is cut to 127 characters or the field size minus one, whichever is
        // smaller.
        CopyText(lib.secret, sizeof(lib.secret), config.passphrase, 127);
    }
    else if (config.cryptoMode == Qor::RIST_CRYPTO_DTLS)
    {
        // DTLS clears the key fields like the plain case does, but also sets peer.cryptoMode to 1.
        peer.cryptoMode = 1;
        lib.key_size = 0;
        lib.key_rotation = 0;
        lib.secret[0] = '\0';
    }
    else
    {
        lib.key_size = 0;
        lib.key_rotation = 0;
        lib.secret[0] = '\0';
    }
    // A zero timeout or interval keeps the value set at creation, or the one from an earlier call.
    if (config.sessionTimeout != 0)
    {
        lib.session_timeout = config.sessionTimeout;
    }
    if (config.keepaliveInterval != 0)
    {
        lib.keepalive_interval = config.keepaliveInterval;
    }
    peer.peerSetting = config.peerSetting;
    return 0;
}

// Copies min(text size, maxLength, fieldSize - 1) bytes and always terminates the field. For
// example, 200 characters into a 128-byte field with limit 127 keep 127. fieldSize must be at
// least 1, or fieldSize - 1 wraps.
void VideoLanRistSocketBase::CopyText(char* field, size_t fieldSize, const std::string& text, size_t maxLength)
{
    const size_t length = std::min(std::min(text.size(), maxLength), fieldSize - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Creates or refreshes the configuration at index and stamps it with the link's key, interface
// mode, interface name and index. The index is not checked here, so the caller must keep it below
// MAX_PEERS.
VideoLanRistPeerConfig_t& VideoLanRistSocketBase::PrepareLinkPeer(const Qor::RistCommonConfig_t& config, int index,
                                                                  uint64_t key, const std::string& nic)
{
    std::unique_ptr<VideoLanRistPeerConfig_t>& peer = m_pRistPeerConfig[index];
    RistPreparePeerConfigure(config, peer);
    peer->key = key;
    // Seamless gives 0, otherwise bonding gives 1, otherwise 2. Seamless wins when both are on.
    peer->interfaceMode = config.seamlessMode == Qor::RIST_SEAMLESS_ON ? 0
                          : config.bondingMode == Qor::RIST_BONDING_ON ? 1
                                                                       : 2;
    CopyText(peer->lib.miface, sizeof(peer->lib.miface), nic, 127);
    peer->peerIndex = index;
    return *peer;
}

// Creates the library peer for index from its stored configuration, under that index's mutex, and
// records it in m_pPeers. The peer goes on the air unless its configuration is marked off air.
// Returns false for a bad index, a missing configuration or context, an unsupported socket, a
// failed creation or a failed start. The context is started after each successful creation.
bool VideoLanRistSocketBase::Connect(unsigned long index)
{
    if (index >= MAX_PEERS)
    {
        Zu::MyPrintf("VideoLanRistSocketBase::Connect() invalid:m_pRistPeerConfig[%zu]=%p", static_cast<size_t>(index),
                     static_cast<void*>(nullptr));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_PeerMutex[index]);
    VideoLanRistPeerConfig_t* config = m_pRistPeerConfig[index].get();
    if (config == nullptr || !m_pContext)
    {
        Zu::MyPrintf("VideoLanRistSocketBase::Connect() invalid:m_pRistPeerConfig[%zu]=%p", static_cast<size_t>(index),
                     static_cast<void*>(config));
        return false;
    }
    if (m_Unsupported)
    {
        return false;
    }
    RistLib::Peer* peer =
        m_pContext->CreatePeer(static_cast<int>(index), config->lib, config->allowed, !config->offAir);
    if (peer == nullptr)
    {
        // The slot is cleared so that GetGroupPeer returns null and CheckAndReconnectPeer tries
        // this link again.
        m_pPeers[index] = nullptr;
        // A link that cannot be made is tried again every connect round: said when it starts
        // failing, and when it is made again.
        if (NotePeerFailing(config->lib.address, true))
        {
            Zu::MyPrintf("VideoLanRistSocketBase::%s Could not add peer %s.", "Connect", config->lib.address);
        }
        return false;
    }
    if (NotePeerFailing(config->lib.address, false))
    {
        Zu::MyPrintf("VideoLanRistSocketBase::%s Peer %s added after it could not be.", "Connect", config->lib.address);
    }
    // The peer is recorded before Start, so it stays in place even if the start fails.
    m_pPeers[index] = peer;
    if (m_pContext->Start() != 0)
    {
        Zu::MyPrintf("VideoLanRistSocketBase::%s Could not start rist sender.", "Connect");
        return false;
    }
    return true;
}

// Clears each index under its own mutex, so readers holding that mutex never see a half-cleared
// slot. Afterwards Connect fails until configurations are prepared again. A second call finds
// everything already empty.
void VideoLanRistSocketBase::Close()
{
    for (unsigned int i = 0; i < MAX_PEERS; ++i)
    {
        std::lock_guard<std::mutex> lock(m_PeerMutex[i]);
        m_pRistPeerConfig[i].reset();
        m_pPeers[i] = nullptr;
    }
    // Destroying the context stops its threads before any peer memory goes.
    m_pContext.reset();
}

// Maps each socket state to the server's connection state. RIST_SOCKET_STATE_5 and
// RIST_SOCKET_STATE_6 report as connecting, and any value outside the listed cases reports as
// invalid.
Qor::RistConnectionState_e VideoLanRistSocketBase::TranslateState(RistSocketState_e state) const
{
    switch (state)
    {
    case RIST_SOCKET_STATE_IDLE:
        return Qor::RIST_CONNECTION_INVALID;
    case RIST_SOCKET_STATE_CONNECTING:
    case RIST_SOCKET_STATE_5:
    case RIST_SOCKET_STATE_6:
        return Qor::RIST_CONNECTION_CONNECTING;
    case RIST_SOCKET_STATE_AUTHENTICATING:
        return Qor::RIST_CONNECTION_AUTHENTICATING;
    case RIST_SOCKET_STATE_WAITING:
        return Qor::RIST_CONNECTION_WAITING_FOR;
    case RIST_SOCKET_STATE_CONNECTED:
        return Qor::RIST_CONNECTION_CONNECTED;
    }
    return Qor::RIST_CONNECTION_INVALID;
}

// Codes 0 to 5 pass through unchanged. Code 6 becomes 8 when the socket uses DTLS and stays 6
// otherwise. Anything above 6 is logged and reported as 0.
uint32_t VideoLanRistSocketBase::TranslateConnectionError(uint32_t error) const
{
    if (error <= 5)
    {
        return error;
    }
    if (error == 6)
    {
        return m_CryptoMode == Qor::RIST_CRYPTO_DTLS ? 8 : 6;
    }
    Zu::MyPrintf("unknown errors");
    return 0;
}

// The listed levels pass through as their numeric value for the library's log settings; every
// other level becomes RIST_LOG_DEBUG.
int VideoLanRistSocketBase::Translate(Qor::RistLogLevel_e level)
{
    switch (level)
    {
    case Qor::RIST_LOG_LEVEL_ERROR:
    case Qor::RIST_LOG_LEVEL_WARN:
    case Qor::RIST_LOG_LEVEL_NOTICE:
    case Qor::RIST_LOG_LEVEL_INFO:
    case Qor::RIST_LOG_LEVEL_SIMULATE:
    case Qor::RIST_LOG_LEVEL_DISABLE:
        return static_cast<int>(level);
    default:
        return RIST_LOG_DEBUG;
    }
}

// An index out of range reads as 0.
uint64_t VideoLanRistSocketBase::GetConnectedStartCountTime(unsigned long index) const
{
    return index < MAX_PEERS ? m_ConnectedSince[index] : 0;
}

// Writes to an index out of range are ignored.
void VideoLanRistSocketBase::SetConnectedStartCountTime(unsigned long index, uint64_t time)
{
    if (index < MAX_PEERS)
    {
        m_ConnectedSince[index] = time;
    }
}

// Up time is now minus the moment GetSocketState first saw the link connected, and 0 when the link
// is not connected or the index is out of range. For example, connected at uptime 100 and read at
// 160 gives 60.
void VideoLanRistSocketBase::GetOutUpTime(Qor::RistCommonLinkStatus_t& status, unsigned long index) const
{
    if (index >= MAX_PEERS)
    {
        status.upTime = 0;
        return;
    }
    std::lock_guard<std::mutex> lock(m_PeerMutex[index]);
    const uint64_t since = m_ConnectedSince[index];
    status.upTime = since != 0 ? Zu::Time::GetUptime() - since : 0;
}

// Returns null for an index out of range or when there is no context, even if a peer pointer is
// stored.
RistLib::Peer* VideoLanRistSocketBase::GetGroupPeer(unsigned long index)
{
    if (index >= MAX_PEERS || !m_pContext)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_PeerMutex[index]);
    return m_pPeers[index];
}

// Searches only the first m_PeerCount configurations, so nothing is found before
// ConfigureConnectOptions sets that count. If keys repeat, the first match wins.
int VideoLanRistSocketBase::FindPeerByKey(uint64_t key) const
{
    for (uint64_t i = 0; i < m_PeerCount && i < MAX_PEERS; ++i)
    {
        if (m_pRistPeerConfig[i] && m_pRistPeerConfig[i]->key == key)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Polls the context for the peer's state and keeps the connected-since time. That time is set at a
// poll that sees CONNECTED after a different state, and cleared by any poll that sees another
// state, so up time restarts after each drop. A missing peer or context reads as CONNECTING
// without touching the time.
RistSocketState_e VideoLanRistSocketBase::GetSocketState(unsigned long index)
{
    if (index >= MAX_PEERS)
    {
        return RIST_SOCKET_STATE_CONNECTING;
    }
    std::lock_guard<std::mutex> lock(m_PeerMutex[index]);
    if (m_pPeers[index] == nullptr || !m_pContext)
    {
        return RIST_SOCKET_STATE_CONNECTING;
    }
    const RistSocketState_e state = static_cast<RistSocketState_e>(m_pContext->GetPeerState(m_pPeers[index]));
    if (state == RIST_SOCKET_STATE_CONNECTED && m_LastState[index] != RIST_SOCKET_STATE_CONNECTED)
    {
        m_ConnectedSince[index] = Zu::Time::GetUptime();
    }
    if (state != RIST_SOCKET_STATE_CONNECTED)
    {
        m_ConnectedSince[index] = 0;
    }
    m_LastState[index] = state;
    return state;
}

Qor::RistConnectionState_e VideoLanRistSocketBase::GetConnectState(unsigned long index)
{
    return TranslateState(GetSocketState(index));
}

// A link without a peer reports the error translated from CONNECT_ERROR_NO_PEER, using the same
// mapping as library errors.
uint32_t VideoLanRistSocketBase::GetLastConnectionError(unsigned long index)
{
    RistLib::Peer* peer = GetGroupPeer(index);
    if (peer == nullptr || !m_pContext)
    {
        return TranslateConnectionError(RistLib::CONNECT_ERROR_NO_PEER);
    }
    return TranslateConnectionError(m_pContext->GetLastConnectError(peer));
}
