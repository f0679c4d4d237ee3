/*
 * Wraps librist's sender and receiver contexts so the rest of the plug-in sees numbered links
 * (peers), their connection state and flow statistics rather than library peers and callbacks. A
 * Context owns one library context and up to MAX_PEERS Peer slots; the library's threads call the
 * static handlers (AuthConnect, AuthDisconnect, ConnectionStatus, Stats, Data, Oob) with the
 * Context as argument, and these update the Peer state and totals under m_Mutex that the getters
 * read. Contexts are made and destroyed only through the file-wide g_ContextLifeMutex, and
 * ContextWorkHold takes it exclusively. Process-wide settings (stats interval, log settings, the
 * peer-made hook, unsupported-feature counts) live in globals shared by every context.
 */
#include "RistLibrary.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace RistLib
{
namespace
{
// Indexed by Feature_e, so its order must follow that enumeration; ReportUnsupported prints the
// entry once.
const char* const FEATURE_TEXT[FEATURE_COUNT] = {
    "DTLS encryption",
    "Stopping the traffic of one peer",
    "Column and row FEC",
    "Full-datagram tunnelling",
    "The callback for every sent media packet",
    "A chosen source port",
    "Writing with source and destination addresses",
};

// One counter per feature, counting every report including the first.
std::atomic<uint64_t> g_Unsupported[FEATURE_COUNT];
// Short enough that a simple-profile sender, which learns of its receiver only from these
// reports, sees it within the half second a connect attempt waits.
std::atomic<unsigned int> g_StatsInterval{200};

// Guards g_pLogSettings so that only one thread creates the shared log settings.
std::mutex g_LogMutex;
rist_logging_settings* g_pLogSettings = nullptr;

// librist keeps one process-wide list of its event contexts, whose lock it initialises again
// each time a context is made and takes when one is destroyed: a context made while another is
// made or destroyed on another thread re-initialises a lock that may be held. Contexts are made
// one at a time and never while one is destroyed; destructions (which wait for the context's
// threads) run alongside each other.
std::shared_mutex g_ContextLifeMutex;
// Counted under g_ContextLifeMutex, so a ContextWorkHold sees every context made before it and
// none made while it lasts.
std::atomic<uint64_t> g_ContextsMade{0};

// Guards g_PeerMadeHook, which SetPeerMadeHook replaces while CreateLibPeer may read it.
std::mutex g_PeerMadeHookMutex;
PeerMadeHook_f g_PeerMadeHook;

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
const uint64_t NTP_UNIX_OFFSET = 2208988800ULL;

// Clamped subtraction: a total below its baseline reads as zero instead of wrapping, e.g. Sub(3,
// 5) is 0 and Sub(120, 100) is 20.
uint64_t Sub(uint64_t value, uint64_t base)
{
    return value >= base ? value - base : 0;
}
} // namespace

void ReportUnsupported(Feature_e feature)
{
    // A value outside the table is ignored rather than indexing past both arrays.
    if (feature >= FEATURE_COUNT)
    {
        return;
    }
    // fetch_add returns the old count, so only the first report of a feature prints; later ones
    // only count.
    if (g_Unsupported[feature].fetch_add(1) == 0)
    {
        Zu::MyPrintf("%s is not supported by this RIST library", FEATURE_TEXT[feature]);
    }
}

uint64_t GetUnsupportedCount(Feature_e feature)
{
    return feature < FEATURE_COUNT ? g_Unsupported[feature].load() : 0;
}

// Builds a 64-bit NTP time: whole seconds since 1900 in the high half and the fraction of a second
// in the low half.
uint64_t TimestampNtp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + NTP_UNIX_OFFSET;
    // Scales nanoseconds to units of 2^-32 s: 500000000 ns gives (500000000 << 32) / 10^9 =
    // 0x80000000, half a second.
    const uint64_t fraction = (static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000ULL;
    return (seconds << 32) | (fraction & 0xFFFFFFFFULL);
}

void SetPeerMadeHook(PeerMadeHook_f hook)
{
    std::lock_guard<std::mutex> lock(g_PeerMadeHookMutex);
    // An empty hook disables the call in CreateLibPeer.
    g_PeerMadeHook = std::move(hook);
}

void SetStatsInterval(unsigned int milliseconds)
{
    // Zero is ignored, keeping the last interval; each context copies the value when it is made,
    // so a change affects only later contexts.
    if (milliseconds != 0)
    {
        g_StatsInterval = milliseconds;
    }
}

rist_logging_settings* GetLogSettings(int level)
{
    std::lock_guard<std::mutex> lock(g_LogMutex);
    // Made once and shared: the level of the first successful call holds for every later caller.
    if (g_pLogSettings == nullptr)
    {
        if (rist_logging_set(&g_pLogSettings, static_cast<rist_log_level>(level), nullptr, nullptr, nullptr, stderr) !=
            0)
        {
            // On failure the pointer is cleared, so this call returns null and the next call tries
            // again.
            g_pLogSettings = nullptr;
        }
    }
    return g_pLogSettings;
}

// Makes text received from a remote peer printable: printable ASCII passes through, anything else
// (and the backslash, so an escape can't be forged) becomes \xNN, and at most limit bytes are
// read.
std::string EscapeRemoteText(const void* bytes, size_t size, size_t limit)
{
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    std::string out;
    const size_t count = size < limit ? size : limit;
    // A null pointer yields an empty string, or only "..." when size exceeds limit.
    for (size_t i = 0; i < count && data != nullptr; ++i)
    {
        const unsigned char c = data[i];
        if (c >= 0x20 && c < 0x7F && c != '\\')
        {
            out += static_cast<char>(c);
        }
        else
        {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
    }
    // Marks truncation: size 10 with limit 4 gives the four bytes followed by "...".
    if (size > count)
    {
        out += "...";
    }
    return out;
}

// Captures the current process-wide stats interval; UpdateLiveness and Stats use this copy for the
// context's whole life.
Context::Context(rist_ctx* ctx, bool sender, int profile)
    : m_pCtx(ctx)
    , m_Sender(sender)
    , m_Profile(profile)
    , m_Started(false)
    , m_Oob(false)
    , m_StatsInterval(g_StatsInterval.load())
    , m_Peers{}
    , m_DataCallback(nullptr)
    , m_DataArg(nullptr)
    , m_OobCallback(nullptr)
    , m_OobArg(nullptr)
    , m_FreedBlocks(0)
    , m_SentBytes(0)
    , m_SentPackets(0)
{
}

Context* Context::CreateSender(int profile, uint32_t flowId, rist_logging_settings* logSettings)
{
    rist_ctx* ctx = nullptr;
    // Exclusive for the whole creation, including the count and the stats callback, so no other
    // context is made or destroyed meanwhile and a ContextWorkHold sees either all of it or none.
    std::unique_lock<std::shared_mutex> life(g_ContextLifeMutex);
    if (rist_sender_create(&ctx, static_cast<rist_profile>(profile), flowId, logSettings) != 0 || ctx == nullptr)
    {
        // Nothing was made; the lock is released by the guard.
        return nullptr;
    }
    Context* context = new Context(ctx, true, profile);
    g_ContextsMade.fetch_add(1);
    // The Context is the callback argument, so it must outlive the library context; the destructor
    // destroys the library context first.
    rist_stats_callback_set(ctx, static_cast<int>(context->m_StatsInterval), &Context::Stats, context);
    return context;
}

Context* Context::CreateReceiver(int profile, rist_logging_settings* logSettings)
{
    rist_ctx* ctx = nullptr;
    std::unique_lock<std::shared_mutex> life(g_ContextLifeMutex);
    if (rist_receiver_create(&ctx, static_cast<rist_profile>(profile), logSettings) != 0 || ctx == nullptr)
    {
        return nullptr;
    }
    Context* context = new Context(ctx, false, profile);
    g_ContextsMade.fetch_add(1);
    rist_stats_callback_set(ctx, static_cast<int>(context->m_StatsInterval), &Context::Stats, context);
    // Only receivers get the data callback; Data forwards each block to whatever SetDataCallback
    // installed.
    rist_receiver_data_callback_set2(ctx, &Context::Data, context);
    return context;
}

Context::~Context()
{
    // Stops every library thread; no callback runs after it.
    {
        // Shared lock: destructions may overlap each other but never a creation or a
        // ContextWorkHold.
        std::shared_lock<std::shared_mutex> life(g_ContextLifeMutex);
        rist_destroy(m_pCtx);
    }
    // Peers go only after rist_destroy, since the handlers look them up until then.
    for (Peer*& peer : m_Peers)
    {
        delete peer;
        peer = nullptr;
    }
}

uint32_t Context::GetFlowId()
{
    uint32_t id = 0;
    // Only a sender has a flow id; a receiver returns 0.
    if (m_Sender)
    {
        rist_sender_flow_id_get(m_pCtx, &id);
    }
    return id;
}

bool Context::InstallHandlers(bool oob)
{
    // A failure here is the only way this method fails unless out-of-band data is requested.
    if (rist_auth_handler_set(m_pCtx, &Context::AuthConnect, &Context::AuthDisconnect, this) < 0)
    {
        return false;
    }
    rist_connection_status_callback_set(m_pCtx, &Context::ConnectionStatus, this);
    if (oob)
    {
        if (rist_oob_callback_set(m_pCtx, &Context::Oob, this) == -1)
        {
            return false;
        }
        // Read by AuthConnect to decide whether to send each accepted connection an "auth" line
        // out of band.
        m_Oob = true;
    }
    return true;
}

bool Context::CreateLibPeer(Peer& peer)
{
    {
        // What the link knew of its last library peer goes before the new one is made: once the
        // library has made it, a started context's threads may accept a client on it before
        // this thread takes the lock again, and what they record (found by the link's local
        // port, not by the new peer's ids, which are not known yet) must stand.
        std::lock_guard<std::mutex> lock(m_Mutex);
        peer.m_Liveness.Reset();
        peer.m_Clients.clear();
        peer.m_State = PEER_STATE_WAITING;
    }
    rist_peer* libPeer = nullptr;
    // Made without m_Mutex held, since the library may call our handlers, which take it, while
    // making the peer.
    const bool made = rist_peer_create(m_pCtx, &libPeer, &peer.m_Config) == 0 && libPeer != nullptr;
    if (made)
    {
        // The hook is copied under its own mutex and called outside it, so a hook that calls
        // SetPeerMadeHook does not deadlock; it runs before the peer's ids are recorded.
        PeerMadeHook_f hook;
        {
            std::lock_guard<std::mutex> lock(g_PeerMadeHookMutex);
            hook = g_PeerMadeHook;
        }
        if (hook)
        {
            hook(*this, peer.m_Index);
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!made)
    {
        // A failed creation leaves the slot connecting with no library peer; callers set the
        // error.
        peer.m_State = PEER_STATE_CONNECTING;
        return false;
    }
    // The library numbers every peer it makes, a listening sender's clients too (refused ones
    // included) and whenever they come: the ids its reports name are asked, never counted.
    peer.m_pLibPeer = libPeer;
    peer.m_DataId = rist_peer_get_id(libPeer);
    peer.m_RtcpId = rist_peer_get_rtcp_id(libPeer);
    peer.m_Parked = false;
    return true;
}

Peer* Context::CreatePeer(int index, const rist_peer_config& config, const std::vector<Zu::CIpAddress>& allowed,
                          bool onAir)
{
    // Valid indexes are 0 to MAX_PEERS - 1; anything else makes no peer.
    if (index < 0 || index >= static_cast<int>(MAX_PEERS))
    {
        return nullptr;
    }
    // A slot is reused when its index is configured again, so counts carried in m_EarlierPackets
    // and m_EarlierBytes survive reconfiguration.
    Peer* peer = m_Peers[index];
    if (peer == nullptr)
    {
        peer = new Peer();
        peer->m_Index = index;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Peers[index] = peer;
    }
    peer->m_Config = config;
    peer->m_Weight = static_cast<int>(config.weight);
    peer->m_Listening = config.address[0] == '@';
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        peer->m_Allowed = allowed;
        if (peer->m_Listening)
        {
            const char* text = config.address + 1;
            peer->m_LocalAddress = Zu::CIpAddress(std::string(text));
            const char* colon = strrchr(text, ':');
            // The port is the text after the last colon; with no colon the configured physical
            // port is used.
            peer->m_LocalPort = colon != nullptr ? static_cast<uint16_t>(atoi(colon + 1)) : config.physical_port;
        }
    }
    // Off the air: the peer is parked with no library peer and is still returned as a valid link.
    if (!onAir)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        peer->m_Parked = true;
        peer->m_Weight = -1;
        peer->m_State = PEER_STATE_IDLE;
        peer->m_Error = CONNECT_ERROR_NONE;
        return peer;
    }
    if (!CreateLibPeer(*peer))
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        peer->m_pLibPeer = nullptr;
        peer->m_Parked = false;
        peer->m_Error = CONNECT_ERROR_CREATE;
        // The slot keeps the peer with CONNECT_ERROR_CREATE, but as it is neither parked nor has a
        // library peer, GetPeer reports it as absent.
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    peer->m_Error = CONNECT_ERROR_NONE;
    return peer;
}

Peer* Context::GetPeer(int index)
{
    if (index < 0 || index >= static_cast<int>(MAX_PEERS))
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    Peer* peer = m_Peers[index];
    // Only a peer with a library peer or a parked one counts as existing.
    return peer != nullptr && (peer->m_pLibPeer != nullptr || peer->m_Parked) ? peer : nullptr;
}

int Context::Start()
{
    // Starting twice is harmless; m_Started is set only on success, so a failed start can be
    // retried.
    if (m_Started)
    {
        return 0;
    }
    if (rist_start(m_pCtx) != 0)
    {
        return -1;
    }
    m_Started = true;
    return 0;
}

int Context::SetPeerWeight(Peer* peer, int weight)
{
    if (peer == nullptr)
    {
        return -1;
    }
    rist_peer* libPeer = nullptr;
    bool create = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        libPeer = peer->m_pLibPeer;
        // A negative weight takes the link off the air; zero or more sets its weight.
        if (weight < 0)
        {
            // Off the air, whatever its state: the callbacks no longer find it from here on.
            if (!m_Sender && libPeer != nullptr)
            {
                uint64_t packets = 0;
                uint64_t bytes = 0;
                rist_peer_get_data_received(libPeer, &packets, &bytes);
                // A receiver keeps what the outgoing library peer received, so CountReceived's
                // per-link totals continue across the park.
                peer->m_EarlierPackets += packets;
                peer->m_EarlierBytes += bytes;
            }
            peer->m_pLibPeer = nullptr;
            peer->m_Parked = true;
            peer->m_Weight = -1;
            peer->m_State = PEER_STATE_IDLE;
        }
        else
        {
            peer->m_Weight = weight;
            peer->m_Config.weight = static_cast<uint32_t>(weight);
            // A parked link coming back needs a new library peer rather than a weight change.
            create = libPeer == nullptr;
        }
    }
    if (weight < 0)
    {
        // Outside our lock: the library reports the removal through our callbacks.
        return libPeer == nullptr || rist_peer_destroy(m_pCtx, libPeer) == 0 ? 0 : -1;
    }
    if (create)
    {
        // Back on the air: a new library peer, waiting until its receiver is heard.
        if (!CreateLibPeer(*peer))
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            peer->m_Parked = false;
            peer->m_State = PEER_STATE_CONNECTING;
            peer->m_Error = CONNECT_ERROR_CREATE;
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        peer->m_Error = CONNECT_ERROR_NONE;
        return 0;
    }
    // An on-air link keeps its library peer and only its weight changes in the library.
    return rist_peer_weight_set(m_pCtx, libPeer, static_cast<uint32_t>(weight)) == 0 ? 0 : -1;
}

int Context::GetPeerWeight(Peer* peer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return peer != nullptr ? peer->m_Weight : -1;
}

int Context::SetPeerStopTraffic(Peer* peer, bool stop)
{
    (void)peer;
    // Always fails: only a request to stop traffic is reported as unsupported, and resuming fails
    // silently.
    if (stop)
    {
        ReportUnsupported(FEATURE_STOP_TRAFFIC);
    }
    return -1;
}

PeerState_e Context::GetPeerState(Peer* peer)
{
    if (peer == nullptr)
    {
        // A null peer reads as connecting.
        return PEER_STATE_CONNECTING;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Sender && peer->m_pLibPeer != nullptr)
    {
        // Liveness is worked out on each query for a sender, from the reports its Stats handler
        // recorded.
        UpdateLiveness(*peer);
    }
    return peer->m_Parked ? PEER_STATE_IDLE : peer->m_State;
}

uint32_t Context::GetLastConnectError(Peer* peer)
{
    if (peer == nullptr)
    {
        // A null peer reads as CONNECT_ERROR_NO_PEER rather than as no error.
        return CONNECT_ERROR_NO_PEER;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    return peer->m_Error;
}

bool Context::HasLibPeer(Peer* peer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return peer != nullptr && peer->m_pLibPeer != nullptr;
}

// Caller holds m_Mutex. Receiver only: each link's total is rewritten, not added to, as what
// earlier library peers received plus what the current one has received.
void Context::CountReceived()
{
    if (m_Sender)
    {
        return;
    }
    for (Peer* peer : m_Peers)
    {
        if (peer == nullptr)
        {
            continue;
        }
        uint64_t packets = 0;
        uint64_t bytes = 0;
        if (peer->m_pLibPeer != nullptr)
        {
            rist_peer_get_data_received(peer->m_pLibPeer, &packets, &bytes);
        }
        // A parked link has no library peer and so reports only its earlier counts.
        m_Totals.peers[peer->m_Index].packets = peer->m_EarlierPackets + packets;
        m_Totals.peers[peer->m_Index].bytes = peer->m_EarlierBytes + bytes;
    }
}

bool Context::GetFlowStatistics(FlowStatistics_t& stats, bool reset)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CountReceived();
    // Counters are reported since the baseline, while round trip time, buffer size, jitter,
    // bandwidth and encryption are copied as they stand.
    FlowStatistics_t totals = m_Totals;
    if (m_Sender)
    {
        // A sender's sent counts come from Write's atomics rather than from library reports.
        totals.sentPackets = m_SentPackets.load();
        totals.sentBytes = m_SentBytes.load();
    }
    stats.roundTripTime = totals.roundTripTime;
    stats.bufferSize = totals.bufferSize;
    stats.jitter = totals.jitter;
    stats.maxBandwidth = totals.maxBandwidth;
    stats.encrypted = totals.encrypted;
    // E.g. 120 lost in total with a baseline of 100 reports 20; after a reset at 120, a later
    // total of 130 reports 10.
    stats.lostPackets = Sub(totals.lostPackets, m_Baseline.lostPackets);
    stats.receivedPackets = Sub(totals.receivedPackets, m_Baseline.receivedPackets);
    stats.receivedBytes = Sub(totals.receivedBytes, m_Baseline.receivedBytes);
    stats.sentPackets = Sub(totals.sentPackets, m_Baseline.sentPackets);
    stats.sentBytes = Sub(totals.sentBytes, m_Baseline.sentBytes);
    stats.resentPackets = Sub(totals.resentPackets, m_Baseline.resentPackets);
    stats.resentBytes = Sub(totals.resentBytes, m_Baseline.resentBytes);
    stats.rtcpNaks = Sub(totals.rtcpNaks, m_Baseline.rtcpNaks);
    stats.rtcpRecoveredPackets = Sub(totals.rtcpRecoveredPackets, m_Baseline.rtcpRecoveredPackets);
    // Per-link counts are measured from m_PeerBaseline, which only ResetPeerStatistics moves; the
    // reset flag leaves it alone.
    for (unsigned int i = 0; i < MAX_PEERS; ++i)
    {
        const FlowStatistics_t::Peer_t& total = totals.peers[i];
        const FlowStatistics_t::Peer_t& base = m_PeerBaseline[i];
        stats.peers[i].maxBandwidth = total.maxBandwidth;
        stats.peers[i].rtt = total.rtt;
        stats.peers[i].packets = Sub(total.packets, base.packets);
        stats.peers[i].bytes = Sub(total.bytes, base.bytes);
        stats.peers[i].retransmitted = Sub(total.retransmitted, base.retransmitted);
    }
    if (reset)
    {
        m_Baseline = totals;
    }
    return true;
}

void Context::ResetPeerStatistics(int index)
{
    if (index < 0 || index >= static_cast<int>(MAX_PEERS))
    {
        return;
    }
    // CountReceived runs first so the new baseline is the link's current receive total, not a
    // stale one.
    std::lock_guard<std::mutex> lock(m_Mutex);
    CountReceived();
    m_PeerBaseline[index] = m_Totals.peers[index];
}

int Context::Write(const void* data, size_t size, uint16_t virtSrcPort, uint16_t virtDstPort)
{
    // An empty or null payload fails without reaching the library.
    if (data == nullptr || size == 0)
    {
        return -1;
    }
    rist_data_block block{};
    block.payload = data;
    block.payload_len = size;
    // A zero timestamp leaves the timing to the library.
    block.ts_ntp = 0;
    block.virt_src_port = virtSrcPort;
    block.virt_dst_port = virtDstPort;
    const int written = rist_sender_data_write(m_pCtx, &block);
    if (written < 0)
    {
        return -1;
    }
    // Counted only after the library accepts the block; Stats uses these counts to estimate
    // per-link bytes from packet counts.
    m_SentPackets.fetch_add(1, std::memory_order_relaxed);
    m_SentBytes.fetch_add(size, std::memory_order_relaxed);
    // Returns the size given, not the library's return value.
    return static_cast<int>(size);
}

int Context::SetDataCallback(DataCallback_f callback, void* arg)
{
    // The library keeps calling our own handler; only what it hands on changes.
    m_DataArg = arg;
    m_DataCallback = callback;
    return 0;
}

int Context::SetOobCallback(OobCallback_f callback, void* arg)
{
    // As in SetDataCallback, the argument is stored before the callback, so Oob never pairs a new
    // callback with an old argument.
    m_OobArg = arg;
    m_OobCallback = callback;
    return 0;
}

// Caller holds m_Mutex.
void Context::UpdateLiveness(Peer& peer)
{
    // The library tells a sender that its receiver timed out late or not at all, and names a
    // simple-profile peer's RTCP peer rather than the peer: the receiver's reports in the
    // statistics decide instead. A listening link lives while any of its clients does.
    const uint64_t now = Zu::Time::GetUptime();
    // Silence is judged over at least three report intervals: with a 200 ms interval and a 100 ms
    // session timeout the limit is 600.
    const uint64_t timeout = std::max<uint64_t>(peer.m_Config.session_timeout, 3ULL * m_StatsInterval);
    bool heard = peer.m_Liveness.EverHeard();
    bool live = heard && !peer.m_Liveness.Silent(now, timeout);
    for (const auto& client : peer.m_Clients)
    {
        heard = heard || client.second.EverHeard();
        live = live || (client.second.EverHeard() && !client.second.Silent(now, timeout));
    }
    // A link that has never been heard keeps its waiting or connecting state instead of being
    // marked dead.
    if (!heard && peer.m_State != PEER_STATE_CONNECTED)
    {
        return;
    }
    if (live)
    {
        if (peer.m_State != PEER_STATE_CONNECTED)
        {
            peer.m_State = PEER_STATE_CONNECTED;
            peer.m_Error = CONNECT_ERROR_NONE;
        }
    }
    else if (peer.m_State == PEER_STATE_CONNECTED)
    {
        // Only a connected link turns dead; one heard but never connected is left unchanged.
        peer.m_State = PEER_STATE_DEAD;
        peer.m_Error = CONNECT_ERROR_TIMED_OUT;
    }
}

// Caller holds m_Mutex. A report naming the data id or a client id is the link's own (own true);
// one naming the RTCP id only marks the link heard.
Peer* Context::FindByStatsId(uint32_t id, Liveness*& liveness, bool& own)
{
    for (Peer* peer : m_Peers)
    {
        // Parked links have no library peer and never match a report.
        if (peer == nullptr || peer->m_pLibPeer == nullptr)
        {
            continue;
        }
        if (peer->m_DataId == id || peer->m_RtcpId == id)
        {
            liveness = &peer->m_Liveness;
            own = peer->m_DataId == id;
            return peer;
        }
        auto client = peer->m_Clients.find(id);
        if (client != peer->m_Clients.end())
        {
            liveness = &client->second;
            own = true;
            return peer;
        }
    }
    return nullptr;
}

// Caller holds m_Mutex. A link's own library peer is tried first, then the listening link that
// AuthConnect recorded as the connection's parent.
Peer* Context::FindByLibPeer(rist_peer* libPeer)
{
    for (Peer* peer : m_Peers)
    {
        if (peer != nullptr && peer->m_pLibPeer == libPeer)
        {
            return peer;
        }
    }
    auto child = m_ChildLink.find(libPeer);
    if (child != m_ChildLink.end() && child->second >= 0 && child->second < static_cast<int>(MAX_PEERS))
    {
        return m_Peers[child->second];
    }
    return nullptr;
}

// Caller holds m_Mutex. An exact local address wins; otherwise the first listener on the port,
// such as one bound to all addresses.
Peer* Context::FindListener(const char* localIp, uint16_t localPort)
{
    const Zu::CIpAddress local(std::string(localIp != nullptr ? localIp : ""));
    Peer* any = nullptr;
    for (Peer* peer : m_Peers)
    {
        // The simple profile carries RTCP on the port above the data port.
        const bool port = peer != nullptr && (peer->m_LocalPort == localPort ||
                                              (m_Profile == 0 && peer->m_LocalPort + 1 == localPort));
        if (!port || !peer->m_Listening)
        {
            continue;
        }
        if (peer->m_LocalAddress == local)
        {
            return peer;
        }
        if (any == nullptr)
        {
            any = peer;
        }
    }
    return any;
}

int Context::AuthConnect(void* arg, const char* connIp, uint16_t connPort, const char* localIp, uint16_t localPort,
                         rist_peer* peer)
{
    Context* self = static_cast<Context*>(arg);
    bool oob = false;
    {
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        Peer* link = self->FindListener(localIp, localPort);
        if (link != nullptr)
        {
            const Zu::CIpAddress remote(std::string(connIp != nullptr ? connIp : ""));
            // An empty allow list accepts any sender.
            bool allowed = link->m_Allowed.empty();
            for (const Zu::CIpAddress& address : link->m_Allowed)
            {
                allowed = allowed || address == remote;
            }
            if (!allowed)
            {
                link->m_Error = CONNECT_ERROR_REFUSED;
                // Once per address: a refused sender keeps trying every keep-alive.
                if (link->m_Refused.size() < 64 && link->m_Refused.insert(remote.GetIpInt()).second)
                {
                    Zu::MyPrintf("VideoLanRistSocketBase: refused sender %s:%u on local port %u, not a peer of "
                                 "link %d",
                                 remote.GetIp(false).c_str(), connPort, localPort, link->m_Index + 1);
                }
                // Returning -1 makes the library refuse the connection.
                return -1;
            }
            // Lets FindByLibPeer map the accepted connection back to its listening link; a
            // connection matching no listener is accepted unmapped.
            self->m_ChildLink[peer] = link->m_Index;
            if (self->m_Sender)
            {
                // A sender tracks each client's liveness by the id the library gave it, which its
                // stats reports name.
                link->m_Clients[rist_peer_get_id(peer)] = Liveness();
            }
        }
        oob = self->m_Oob;
    }
    // Written outside m_Mutex, since the library may call back into our handlers.
    if (oob)
    {
        char text[500];
        const int length = snprintf(text, sizeof(text), "auth,%s:%d,%s:%d", connIp != nullptr ? connIp : "",
                                    static_cast<int>(connPort), localIp != nullptr ? localIp : "",
                                    static_cast<int>(localPort));
        if (length > 0)
        {
            rist_oob_block block{};
            block.peer = peer;
            block.payload = text;
            // snprintf returns the length it wanted; a 600-byte line is cut to the 499 bytes
            // written before the terminator.
            block.payload_len = static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length)
                                                                           : sizeof(text) - 1;
            rist_oob_write(self->m_pCtx, &block);
        }
    }
    return 0;
}

int Context::AuthDisconnect(void* arg, rist_peer* peer)
{
    Context* self = static_cast<Context*>(arg);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    // Drops the connection's parent mapping and its client liveness so later reports and status
    // calls no longer find it.
    auto child = self->m_ChildLink.find(peer);
    if (child != self->m_ChildLink.end())
    {
        Peer* link = self->m_Peers[child->second];
        if (link != nullptr)
        {
            link->m_Children.erase(peer);
            link->m_Clients.erase(rist_peer_get_id(peer));
        }
        self->m_ChildLink.erase(child);
    }
    return 0;
}

void Context::ConnectionStatus(void* arg, rist_peer* peer, rist_connection_status status)
{
    Context* self = static_cast<Context*>(arg);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    Peer* link = self->FindByLibPeer(peer);
    if (link == nullptr)
    {
        return;
    }
    // A status for a connection accepted on a listening link, rather than for the link's own
    // library peer.
    const bool child = link->m_pLibPeer != peer;
    switch (status)
    {
    case RIST_CONNECTION_ESTABLISHED:
    case RIST_CLIENT_CONNECTED:
        if (child)
        {
            link->m_Children.insert(peer);
        }
        link->m_State = PEER_STATE_CONNECTED;
        link->m_Error = CONNECT_ERROR_NONE;
        if (!child)
        {
            link->m_Liveness.Heard(Zu::Time::GetUptime());
        }
        else if (self->m_Sender)
        {
            auto client = link->m_Clients.find(rist_peer_get_id(peer));
            if (client != link->m_Clients.end())
            {
                client->second.Heard(Zu::Time::GetUptime());
            }
        }
        break;
    case RIST_CONNECTION_TIMED_OUT:
    case RIST_CLIENT_TIMED_OUT:
        // A listening link turns dead only when its last child times out.
        if (child)
        {
            link->m_Children.erase(peer);
            if (!link->m_Children.empty())
            {
                break;
            }
        }
        if (link->m_State == PEER_STATE_CONNECTED)
        {
            link->m_State = PEER_STATE_DEAD;
        }
        // The timeout error is recorded even for a link that never connected.
        link->m_Error = CONNECT_ERROR_TIMED_OUT;
        break;
    }
}

int Context::Stats(void* arg, const rist_stats* stats)
{
    Context* self = static_cast<Context*>(arg);
    {
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        FlowStatistics_t& totals = self->m_Totals;
        if (stats->stats_type == RIST_STATS_SENDER_PEER)
        {
            const rist_stats_sender_peer& peer = stats->stats.sender_peer;
            totals.roundTripTime = peer.rtt;
            totals.maxBandwidth = peer.bandwidth;
            totals.resentPackets += peer.retransmitted;
            Liveness* liveness = nullptr;
            bool own = false;
            // Finds which link, and which liveness record, the report is about by the library's
            // peer id.
            Peer* link = self->FindByStatsId(peer.peer_id, liveness, own);
            if (link != nullptr && peer.received != 0)
            {
                liveness->Heard(Zu::Time::GetUptime());
            }
            if (link != nullptr && own)
            {
                // One report of the data peer (or of each client) per interval: the library's
                // clock for silence.
                liveness->Round(self->m_StatsInterval);
                FlowStatistics_t::Peer_t& counts = totals.peers[link->m_Index];
                counts.maxBandwidth = peer.bandwidth;
                counts.packets += peer.sent;
                counts.retransmitted += peer.retransmitted;
                counts.rtt = peer.rtt;
                // The library counts packets per peer; the payloads of one output are all
                // about the same size, so the bytes follow from the average.
                const uint64_t sent = self->m_SentPackets.load();
                // Bytes are estimated from the average payload: 1000 packets of 1316000 bytes give
                // 1316 each, so a report of 50 sent adds 65800.
                if (sent != 0)
                {
                    counts.bytes += peer.sent * (self->m_SentBytes.load() / sent);
                }
            }
            const uint64_t sent = self->m_SentPackets.load();
            if (sent != 0)
            {
                totals.resentBytes += peer.retransmitted * (self->m_SentBytes.load() / sent);
            }
        }
        else if (stats->stats_type == RIST_STATS_RECEIVER_FLOW)
        {
            const rist_stats_receiver_flow& flow = stats->stats.receiver_flow;
            totals.roundTripTime = flow.rtt;
            totals.maxBandwidth = flow.bandwidth;
            totals.lostPackets += flow.lost;
            totals.rtcpNaks += flow.missing;
            totals.rtcpRecoveredPackets += flow.recovered;
            // Jitter is the spread between the widest and narrowest packet spacing, zero if the
            // minimum exceeds the maximum.
            totals.jitter = flow.max_inter_packet_spacing >= flow.min_inter_packet_spacing
                                ? flow.max_inter_packet_spacing - flow.min_inter_packet_spacing
                                : 0;
        }
    }
    // The library hands the report over; it is freed after our lock is released.
    rist_stats_free(stats);
    return 0;
}

int Context::Data(void* arg, rist_data_block* block)
{
    Context* self = static_cast<Context*>(arg);
    Block_t out;
    // The payload points into the library block freed below, so it is valid only during the
    // callback.
    out.payload = static_cast<const unsigned char*>(block->payload);
    out.size = block->payload_len;
    out.flowId = block->flow_id;
    out.seq = block->seq;
    {
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        Peer* link = self->FindByLibPeer(block->peer);
        // -1 when the block came from no known link.
        out.peerIndex = link != nullptr ? link->m_Index : -1;
        // Each packet once, however many links brought it; each link counts all it brought
        // (CountReceived).
        FlowStatistics_t& totals = self->m_Totals;
        ++totals.receivedPackets;
        totals.receivedBytes += block->payload_len;
        totals.encrypted = true; // meaningful only under PSK: the socket decides
    }
    // Called outside m_Mutex, so the callback may call the getters that take it.
    DataCallback_f callback = self->m_DataCallback.load();
    if (callback != nullptr)
    {
        callback(self->m_DataArg.load(), out);
    }
    // The library hands every block over to us; one not given back is never freed.
    rist_receiver_data_block_free2(&block);
    self->m_FreedBlocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int Context::Oob(void* arg, const rist_oob_block* block)
{
    Context* self = static_cast<Context*>(arg);
    OobCallback_f callback = self->m_OobCallback.load();
    // A null block is ignored.
    if (callback != nullptr && block != nullptr)
    {
        callback(self->m_OobArg.load(), block->payload, block->payload_len);
    }
    return 0;
}

uint64_t ContextsMade()
{
    // Compared across a ContextWorkHold to tell whether any context was made before it.
    return g_ContextsMade.load();
}

ContextWorkHold::ContextWorkHold()
{
    // Exclusive for the hold's lifetime: no context is made or destroyed while it exists.
    g_ContextLifeMutex.lock();
}

ContextWorkHold::~ContextWorkHold()
{
    g_ContextLifeMutex.unlock();
}
} // namespace RistLib
