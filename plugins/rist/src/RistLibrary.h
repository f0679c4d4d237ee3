#ifndef RIST_LIBRARY_H
#define RIST_LIBRARY_H

// Our layer over librist (0.2.11 with our patches, built by scripts/install-deps.sh): the calls
// the plug-in's sockets are written against, mapped onto what the library has, and an honest
// "no" where it has nothing.
//
// What the layer adds on top of the library:
// - A peer handle of our own (Peer) that outlives the library peer. Weight -1 takes the link
//   off the air: its library peer is destroyed (in the simple profile with its RTCP peer), so
//   nothing more is sent on it, neither media nor RTCP nor keep-alives, and its sockets close.
//   A weight >= 0 puts it back: the library peer is made again from the kept configuration and
//   reports what it really is (waiting until its receiver is heard), nothing remembered. Our
//   library build makes destroying a peer of a running sender safe: its thread sends and
//   retransmits under the lock that removal takes, and queued retransmissions of the peer go
//   with it.
// - A per-peer state table (RTCP state, connected-since, last connect error) fed by the
//   library's connection-status callback, its statistics reports and our authentication
//   handler. A peer the library made waits (listening, or calling its receiver) until the other
//   side is heard: waiting is not a failure, so the sockets keep such a peer instead of making
//   it anew. On a receiver the
//   library reports per-client child peers; each is mapped to its link through the local port
//   it arrived on.
// - Flow statistics: the library reports per interval; we keep running totals per counter with
//   a baseline per counter, so a reset restarts the counts without touching the library.
//   Received and sent byte counts are our own.
// - rist_start exactly once per context (the library refuses a second call; peers added after
//   the start work).
// - Every received data block is freed after its payload was handed on.
// - Listening links that name their senders accept only those addresses.
//
// What the library cannot give (each logged once per process as "not supported by this RIST
// library"): DTLS, per-peer stop-traffic, column/row FEC service types, full-datagram
// tunnelling, the callback for every outgoing media packet, and a chosen source port.

#include "ZuIpAddress.h"

#include <librist/librist.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace RistLib
{
static constexpr unsigned int MAX_PEERS = 100;

// RTCP state of a peer as the sockets see it.
enum PeerState_e
{
    PEER_STATE_IDLE = 0,       // off the air: no library peer, nothing sent
    PEER_STATE_CONNECTING = 1, // no library peer (yet)
    PEER_STATE_AUTHENTICATING = 2,
    PEER_STATE_WAITING = 3,    // made, listening or calling; nothing heard from the other side yet
    PEER_STATE_CONNECTED = 4,
    PEER_STATE_DEAD = 5,       // was connected, timed out
    PEER_STATE_SEND_ERROR = 6,
};

// Last connect error of a peer.
enum ConnectError_e
{
    CONNECT_ERROR_NONE = 0,
    CONNECT_ERROR_TIMED_OUT = 1,   // the remote side stopped answering
    CONNECT_ERROR_REFUSED = 2,     // a sender that is not one of the link's peers was refused
    CONNECT_ERROR_CREATE = 3,      // the library could not make the peer (address, bind)
    CONNECT_ERROR_UNSUPPORTED = 4, // the configuration needs what the library lacks
    CONNECT_ERROR_NO_PEER = 6,
};

enum Feature_e
{
    FEATURE_DTLS = 0,
    FEATURE_STOP_TRAFFIC,
    FEATURE_FEC_SERVICE,
    FEATURE_FULL_DATAGRAM,
    FEATURE_MEDIA_CALLBACK,
    FEATURE_SOURCE_PORT,
    FEATURE_ADDRESS_WRITE,
    FEATURE_COUNT
};

// Prints "<what> is not supported by this RIST library" once per process for each feature.
void ReportUnsupported(Feature_e feature);
// How many times a feature was asked for (tests).
uint64_t GetUnsupportedCount(Feature_e feature);

// 64-bit NTP time (32.32) of the wall clock.
uint64_t TimestampNtp();

// Interval of the library's statistics reports for contexts created from now on (ms, > 0).
void SetStatsInterval(unsigned int milliseconds);

class Context;
// Tests: called on the thread that makes a link's library peer, after the library made it and
// before the link's record takes it, with the context and the link's index (an empty one: none).
typedef std::function<void(Context& context, int index)> PeerMadeHook_f;
void SetPeerMadeHook(PeerMadeHook_f hook);

// The library's process-wide log settings, made by the first call with `level`.
rist_logging_settings* GetLogSettings(int level);

// Printable form of bytes a peer sent: at most `limit` bytes, anything outside printable ASCII
// as \xNN, so a remote side can neither forge log lines nor flood them.
std::string EscapeRemoteText(const void* bytes, size_t size, size_t limit);

// Running totals of one context, read by the sockets.
struct FlowStatistics_t
{
    struct Peer_t
    {
        uint64_t maxBandwidth = 0; // bit/s, last report
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t retransmitted = 0;
        uint64_t rtt = 0;
    };

    uint64_t roundTripTime = 0; // ms, last report
    uint64_t bufferSize = 0;    // ms
    uint64_t jitter = 0;        // µs, inter-packet spacing spread of the last report
    uint64_t maxBandwidth = 0;  // bit/s, last report
    uint64_t lostPackets = 0;
    uint64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
    uint64_t sentPackets = 0;
    uint64_t sentBytes = 0;
    uint64_t resentPackets = 0;
    uint64_t resentBytes = 0;
    uint64_t rtcpNaks = 0;
    uint64_t rtcpRecoveredPackets = 0;
    bool encrypted = false; // PSK in force and data decrypted with it
    Peer_t peers[MAX_PEERS];
};

// One received payload: valid only during the callback.
struct Block_t
{
    const unsigned char* payload = nullptr;
    size_t size = 0;
    int peerIndex = -1; // the link whose copy the library handed out, -1 when unknown
    uint32_t flowId = 0;
    uint64_t seq = 0;
};

typedef void (*DataCallback_f)(void* arg, const Block_t& block);
typedef void (*OobCallback_f)(void* arg, const void* payload, size_t size);

// Whether a sender still hears its receiver. Our clock alone cannot tell: on a loaded machine
// the library thread that would receive the receiver's packets may not run for seconds, and a
// live receiver would be declared gone. The library's statistics reports alone cannot tell
// either: the library stops reporting a peer once it has given it up. So the receiver is gone only
// when both agree: nothing heard for longer than the timeout on our clock, and the library's
// own reports since then covering at least half of it without a packet from the receiver.
class Liveness
{
public:
    // A new library peer: nothing heard yet.
    void Reset() { *this = Liveness(); }
    // A packet from the receiver (in a report or through the connection callback) at `nowMs`.
    void Heard(uint64_t nowMs)
    {
        m_EverHeard = true;
        m_HeardInRound = true;
        m_HeardAt = nowMs;
        m_SilentMs = 0;
    }
    // One report round of the link: `intervalMs` of the library's time.
    void Round(uint64_t intervalMs)
    {
        m_SilentMs = m_HeardInRound ? 0 : m_SilentMs + intervalMs;
        m_HeardInRound = false;
    }
    bool EverHeard() const { return m_EverHeard; }
    bool Silent(uint64_t nowMs, uint64_t timeoutMs) const
    {
        return m_EverHeard && nowMs - m_HeardAt > timeoutMs && 2 * m_SilentMs >= timeoutMs;
    }

private:
    bool m_EverHeard = false;
    bool m_HeardInRound = false;
    uint64_t m_HeardAt = 0;
    uint64_t m_SilentMs = 0;
};

// A peer of a context: our handle, stable for the context's life.
class Peer
{
public:
    int GetIndex() const { return m_Index; }

private:
    friend class Context;

    int m_Index = -1;
    rist_peer_config m_Config{};
    rist_peer* m_pLibPeer = nullptr;
    int m_Weight = 0;
    bool m_Parked = false;     // off the air: library peer destroyed by weight -1
    bool m_Listening = false;  // "@address": clients connect to it
    uint16_t m_LocalPort = 0;  // listening port
    Zu::CIpAddress m_LocalAddress;
    std::vector<Zu::CIpAddress> m_Allowed;
    std::set<uint32_t> m_Refused; // addresses already logged as refused
    PeerState_e m_State = PEER_STATE_CONNECTING;
    uint32_t m_Error = CONNECT_ERROR_NONE;
    // Sender: the ids the library's statistics reports give this peer's data and RTCP peers
    // (one and the same in the main profile), asked of the library when it makes them.
    uint32_t m_DataId = 0;
    uint32_t m_RtcpId = 0;
    std::set<rist_peer*> m_Children; // receiver: connected clients
    // Receiver: what the link's earlier library peers received (one taken off the air is gone
    // with its counts); the present one's counts come on top.
    uint64_t m_EarlierPackets = 0;
    uint64_t m_EarlierBytes = 0;
    Liveness m_Liveness;       // sender: whether the receiver is heard
    std::map<uint32_t, Liveness> m_Clients; // listening sender: each accepted client, by its id
};

class Context
{
public:
    // nullptr when the library refuses.
    static Context* CreateSender(int profile, uint32_t flowId, rist_logging_settings* logSettings);
    static Context* CreateReceiver(int profile, rist_logging_settings* logSettings);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool IsSender() const { return m_Sender; }
    int GetProfile() const { return m_Profile; }
    uint32_t GetFlowId();

    // Our authentication handler and status callback; with `oob`, the main profile's
    // out-of-band exchange ("auth,<remote>:<port>,<local>:<port>" to each new client, and the
    // same kind of text from the peer printed, escaped). False when the library refuses.
    bool InstallHandlers(bool oob);

    // A new peer from the library configuration. `allowed` names the senders a listening peer
    // accepts (empty: any). nullptr when the library cannot make it (the index is then free).
    // Without `onAir` only our handle is made, off the air: a weight >= 0 makes its library
    // peer later.
    Peer* CreatePeer(int index, const rist_peer_config& config, const std::vector<Zu::CIpAddress>& allowed,
                     bool onAir = true);
    Peer* GetPeer(int index);

    // 0 the first time; later calls do nothing and also give 0.
    int Start();

    // -1 off the air (no library peer, nothing sent), 0 every packet, n > 0 a share by weight.
    int SetPeerWeight(Peer* peer, int weight);
    int GetPeerWeight(Peer* peer);
    // Not in the library: reported, nothing changes.
    int SetPeerStopTraffic(Peer* peer, bool stop);

    PeerState_e GetPeerState(Peer* peer);
    uint32_t GetLastConnectError(Peer* peer);
    // Whether the library holds a peer for the handle (false while off the air).
    bool HasLibPeer(Peer* peer);

    // Copies the totals since the last reset; with reset, restarts them after reading.
    bool GetFlowStatistics(FlowStatistics_t& stats, bool reset);
    void ResetPeerStatistics(int index);

    // Media write: -1 on failure, else the number of bytes taken.
    int Write(const void* data, size_t size, uint16_t virtSrcPort, uint16_t virtDstPort);

    int SetDataCallback(DataCallback_f callback, void* arg);
    int SetOobCallback(OobCallback_f callback, void* arg);

    // Blocks delivered and freed so far (tests).
    uint64_t GetFreedBlocks() const { return m_FreedBlocks.load(); }

private:
    Context(rist_ctx* ctx, bool sender, int profile);

    static int AuthConnect(void* arg, const char* connIp, uint16_t connPort, const char* localIp,
                           uint16_t localPort, rist_peer* peer);
    static int AuthDisconnect(void* arg, rist_peer* peer);
    static void ConnectionStatus(void* arg, rist_peer* peer, rist_connection_status status);
    static int Stats(void* arg, const rist_stats* stats);
    static int Data(void* arg, rist_data_block* block);
    static int Oob(void* arg, const rist_oob_block* block);

    Peer* FindByLibPeer(rist_peer* libPeer); // caller holds m_Mutex
    Peer* FindListener(const char* localIp, uint16_t localPort);
    // Sender: the link a statistics report of library peer `id` belongs to, and the liveness it
    // speaks for; `own` when it is the one report per interval of that liveness (a data peer or
    // a client, not a simple-profile RTCP peer), whose counts are the link's. Caller holds m_Mutex.
    Peer* FindByStatsId(uint32_t id, Liveness*& liveness, bool& own);
    // Sender: connected once the receiver (a listening link: any of its clients) was heard, dead
    // once it is silent for longer than the session timeout (see Liveness); caller holds m_Mutex.
    void UpdateLiveness(Peer& peer);
    // Receiver: each link's counts of every data packet it brought, from its library peers (the
    // library hands a packet that two links brought out once, from the first). Caller holds m_Mutex.
    void CountReceived();
    bool CreateLibPeer(Peer& peer);

    rist_ctx* m_pCtx;
    bool m_Sender;
    int m_Profile;
    bool m_Started;
    bool m_Oob;
    uint64_t m_StatsInterval; // ms between the library's statistics reports

    std::mutex m_Mutex; // peers, children, totals
    Peer* m_Peers[MAX_PEERS];
    std::map<rist_peer*, int> m_ChildLink; // receiver client -> link index
    FlowStatistics_t m_Totals;
    FlowStatistics_t m_Baseline;
    FlowStatistics_t::Peer_t m_PeerBaseline[MAX_PEERS];

    std::atomic<DataCallback_f> m_DataCallback;
    std::atomic<void*> m_DataArg;
    std::atomic<OobCallback_f> m_OobCallback;
    std::atomic<void*> m_OobArg;
    std::atomic<uint64_t> m_FreedBlocks;
    std::atomic<uint64_t> m_SentBytes;
    std::atomic<uint64_t> m_SentPackets;
};
// Library contexts this process has made so far (tests).
uint64_t ContextsMade();
// While one lives, the process's contexts are neither made nor destroyed: it holds the lock
// that making one takes (tests: what must not wait for a context's making or end).
class ContextWorkHold
{
public:
    ContextWorkHold();
    ~ContextWorkHold();
    ContextWorkHold(const ContextWorkHold&) = delete;
    ContextWorkHold& operator=(const ContextWorkHold&) = delete;
};
} // namespace RistLib

#endif
