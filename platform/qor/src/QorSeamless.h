#ifndef QOR_SEAMLESS_H
#define QOR_SEAMLESS_H

// Two-path seamless RTP reception (SMPTE 2022-7): the same RTP stream arrives on two network
// paths; the two copies are merged by RTP sequence number into one stream, a packet missing on
// one path being taken from the other.

#include "QorBufferPool.h"
#include "QorInput.h"
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Qor
{
// The merge of the two paths, fed by one thread (the input's receive thread); not thread-safe.
//
// Packets leave in sequence order as soon as they are contiguous, whichever path brought
// them first, so with both paths healthy nothing waits. After a gap the following packets are
// held until one of the paths fills it, until the packets held behind the gap span the merge
// buffer (m_MergeBuffer packets), or until the first one held has waited m_MaxDelayMs; the
// missing numbers are then given up and counted lost. The buffer thus follows its time aim at
// any bitrate, also while its packet count has not been fitted to the bitrate yet. The packet
// count is limited to MAX_WINDOW (half the sequence space less a margin, so that old and new
// numbers stay apart).
//
// A packet behind the merge point is a copy already sent (or a number given up) and is
// dropped. A number further than the buffer and MAX_DROPOUT away on either side, repeated
// RESYNC_COUNT times with nothing usable between, or a second without any usable packet while
// old ones keep coming, is a restart of the sender: the merge releases what it holds and
// starts again at the new numbers.
//
// Per path, RTP counters as RtpCorrector counts them: lost (a gap in the numbers that path
// brought, taken back when a late packet fills it), duplicate, out of order, discontinuity.
class RtpSeamlessSwitcher
{
public:
    // The merge buffer: how many RTP packets of the two paths may be held to line them up, and
    // how long a gap may hold them (milliseconds).
    struct SeamlessRtpConfig_t
    {
        uint16_t m_MergeBuffer = 100;
        uint16_t m_MaxDelayMs = 500;
    };

    struct Released_t
    {
        Zu::CSlice<unsigned char> m_Payload; // the RTP payload: whole TS packets
        unsigned long m_Arrival;             // 27 MHz ticks
        uint16_t m_Sequence;
        uint32_t m_Path;                     // 1 or 2: the path whose copy was used
    };

    // What the merge did: packets released, numbers neither path brought in time (what the
    // two paths together lost), restarts of the sender's numbers.
    struct MergeCounters_t
    {
        uint64_t m_Released = 0;
        uint64_t m_Lost = 0;     // numbers given up
        uint64_t m_Restarts = 0; // restarts of the sender's numbers
    };

    static constexpr uint32_t MAX_WINDOW = 32000;
    static constexpr uint32_t MAX_DROPOUT = 3000;
    static constexpr uint32_t RESYNC_COUNT = 16;
    static constexpr uint64_t RESYNC_TIME = 27000000ULL; // 1 s without a usable packet

    // The merge buffer in RTP packets for `delayMs` of a stream of `bitrate` bit/s carrying
    // `tsPacketsPerRtpPacket` TS packets per RTP packet (12-byte RTP header), rounded up and
    // clamped to 1 .. 65535 instead of wrapping; 0 when the bitrate or the packing is unknown.
    static uint16_t GetMergeBufferPackets(uint64_t bitrate, uint64_t tsPacketsPerRtpPacket, uint32_t delayMs);

    RtpSeamlessSwitcher();

    // Applies a new buffer at once; packets held stay held (those that no longer fit are
    // released as for a full buffer).
    void Configure(const SeamlessRtpConfig_t& config, std::vector<Released_t>& out);
    const SeamlessRtpConfig_t& GetConfig() const
    {
        return m_Config;
    }
    uint32_t GetWindow() const
    {
        return m_Window;
    }

    // A packet of path 1 or 2 (any other path number is ignored), received at `arrival`.
    void PutPacket(uint32_t path, uint16_t sequence, const Zu::CSlice<unsigned char>& payload, unsigned long arrival,
                   std::vector<Released_t>& out);
    // Gives up gaps whose first held packet arrived more than the delay before `now`.
    void CheckTimeout(uint64_t now, std::vector<Released_t>& out);
    // Releases everything held, giving up every gap.
    void Flush(std::vector<Released_t>& out);
    bool IsHolding() const
    {
        return m_Held != 0;
    }

    // Forgets the sequence state and the packets held (not the counters).
    void Restart();

    RtpCorrector::RtpCounters_t GetPathCounters(uint32_t path, bool reset);
    MergeCounters_t GetMergeCounters(bool reset);
    // How far path 1's highest number is ahead of path 2's (negative: behind; 0 until both
    // brought packets).
    int64_t GetPathLead() const;
    // Packets received per path since the last call (index 0 for path 1).
    void TakeReceived(uint64_t received[2]);

private:
    struct Slot
    {
        Zu::CSlice<unsigned char> m_Payload;
        unsigned long m_Arrival = 0;
        uint64_t m_Extended = 0;
        uint32_t m_Path = 0;
        bool m_Used = false;
    };

    // RFC 3550 style counting of what one path delivered.
    class PathCounter
    {
    public:
        static constexpr uint32_t HISTORY = 4096;

        PathCounter();
        void Put(uint16_t sequence);
        void Restart()
        {
            m_Started = false;
        }
        RtpCorrector::RtpCounters_t m_Counters;
        uint64_t Highest() const
        {
            return m_Highest;
        }
        bool IsStarted() const
        {
            return m_Started;
        }

    private:
        bool Get(uint64_t extended) const;
        void Set(uint64_t extended, bool value);

        bool m_Started = false;
        uint64_t m_Highest = 0;
        std::vector<uint64_t> m_Seen;
    };

    void Merge(uint32_t path, uint16_t sequence, const Zu::CSlice<unsigned char>& payload, unsigned long arrival,
               std::vector<Released_t>& out);
    void Resize(uint32_t window, std::vector<Released_t>& out);
    void Release(std::vector<Released_t>& out);
    void GiveUpFront(std::vector<Released_t>& out);
    void Start(uint16_t sequence);

    SeamlessRtpConfig_t m_Config;
    uint32_t m_Window;
    std::vector<Slot> m_Ring;
    uint64_t m_Mask;
    bool m_Started;
    uint64_t m_Next;     // extended number of the next packet to release
    uint64_t m_Highest;  // one past the highest extended number held or released
    uint32_t m_Held;
    uint32_t m_Strays;
    uint64_t m_LastAccepted;
    PathCounter m_Paths[2];
    uint64_t m_Received[2];
    MergeCounters_t m_Merge;
};

// Two-path seamless RTP input: two sockets, one per path (each configured like a
// TsInputIpSocket: interface, group or own address, port, IGMP source filter), read by one
// receive thread ("QOR-Seamless") in batches into pooled buffers, merged by an
// RtpSeamlessSwitcher and delivered as ArrivalTsPackets viewing the datagrams' buffers (no copy,
// no allocation per packet), on the receive thread: the datagrams released together as one run
// to the run subscribers. Datagrams that are not RTP carrying whole
// TS packets are counted invalid and dropped.
//
// Status (SeamlessRtpStatus_t): TS packets per RTP packet, encapsulation RTP, and the active
// path: path 1 at first; the other path becomes active when, over half a second, the active
// one brought fewer than half as many packets as it. Reported when it changes and every second
// while packets come, on the receive thread.
//
// Settings: ConfigureIp opens (again only when changed) and binds both sockets; a path whose
// interface or socket cannot be set up is logged and left out, and ConfigureIp fails only when
// neither path can receive. The merge buffer (SetRtpSeamlessConfig) applies at once, also to a
// running input. Start runs the receive thread (at once if configured, else after the next
// successful ConfigureIp); Stop ends it. Both may be called repeatedly. Any thread may call
// any operation; status and packet subscribers must not call Stop.
class TsInputSeamlessRtp : public TsInput
{
public:
    struct SeamlessRtpConfig_t
    {
        IpPayloadReceive::IpConfig_t m_Path1;
        IpPayloadReceive::IpConfig_t m_Path2;
    };

    struct SeamlessRtpCounters_t
    {
        RtpCorrector::RtpCounters_t m_Path1;
        RtpCorrector::RtpCounters_t m_Path2;
    };

    struct SeamlessRtpStatus_t
    {
        uint64_t m_TsPacketsPerRtpPacket = 0;
        TsInputIp::Encapsulation_e m_Encapsulation = TsInputIp::ENCAPSULATION_RTP;
        uint32_t m_ActivePath = 1;

        bool operator==(const SeamlessRtpStatus_t& other) const
        {
            return m_TsPacketsPerRtpPacket == other.m_TsPacketsPerRtpPacket &&
                   m_Encapsulation == other.m_Encapsulation && m_ActivePath == other.m_ActivePath;
        }
        bool operator!=(const SeamlessRtpStatus_t& other) const
        {
            return !(*this == other);
        }
    };

    typedef Zu::CFunctor<void(const SeamlessRtpStatus_t&)> StatusFunctor_t;

    static constexpr unsigned int BATCH = 32;         // datagrams per system call
    static constexpr unsigned int BUFFER_SIZE = 2048; // largest datagram taken

    TsInputSeamlessRtp();
    ~TsInputSeamlessRtp() override;

    bool ConfigureIp(const SeamlessRtpConfig_t& config);
    void Start() override;
    void Stop() override;
    bool IsStarted() const;

    // Joins (or, when joined, sends a fresh IGMPv3 report for) the group of each multicast path,
    // with its source filter; leaves them.
    void SendIgmpJoin();
    void SendIgmpLeave();

    // The counters of both paths; reset clears them after reading.
    SeamlessRtpCounters_t GetRtpCounters(bool reset);
    RtpSeamlessSwitcher::MergeCounters_t GetMergeCounters(bool reset);

    void SetRtpSeamlessConfig(const RtpSeamlessSwitcher::SeamlessRtpConfig_t& config);
    // Receive buffer of each socket, bytes; applies at the next opening of the sockets.
    void SetSocketBufferSize(int size);

    void SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);
    void UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);

    // Datagrams read, and datagrams dropped as not RTP transport stream.
    uint64_t GetDatagramCount() const
    {
        return m_Datagrams.load();
    }
    uint64_t GetInvalidCount() const
    {
        return m_Invalid.load();
    }

private:
    struct Path;
    struct Batch;

    bool OpenPathLocked(Path& path);
    void ClosePathLocked(Path& path);
    void JoinLocked(Path& path);
    void LeaveLocked(Path& path);
    void ReportLocked(Path& path);
    void StartThreadLocked();
    void StopThreadLocked();
    void Run();
    // Reads one batch; true when it was full (more may be waiting).
    bool ReadPath(uint32_t number, int fd, Batch& batch);
    void Deliver(Batch& batch);
    void UpdateStatus(Batch& batch, uint64_t now);

    // Configuration, under m_ConfigLock.
    mutable std::mutex m_ConfigLock;
    SeamlessRtpConfig_t m_Config;
    bool m_Configured;
    bool m_WantRunning;
    bool m_WantJoined;
    int m_SocketBufferSize;
    Path* m_pPaths[2];
    int m_WakeFd;
    std::thread m_Thread;
    std::atomic<bool> m_Quit;

    // Merge state, under m_StateLock (the receive thread holds it while it works a batch).
    std::mutex m_StateLock;
    BufferPool m_Pool;
    RtpSeamlessSwitcher m_Switcher;
    RtpSeamlessSwitcher::SeamlessRtpConfig_t m_PendingConfig;
    bool m_ConfigPending;

    std::recursive_mutex m_StatusLock;
    Zu::CDelegate<void(const SeamlessRtpStatus_t&)> m_StatusDelegate;

    std::atomic<uint64_t> m_Datagrams;
    std::atomic<uint64_t> m_Invalid;
};
} // namespace Qor

#endif
