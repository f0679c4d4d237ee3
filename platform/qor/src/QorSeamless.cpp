/*
 * Merges two copies of one RTP stream and feeds the result to transport stream subscribers.
 * RtpSeamlessSwitcher keeps, per path, a bit history for loss and duplicate counting, plus one
 * ring of slots indexed by extended sequence number; it releases payloads in order and gives up
 * gaps when the buffer fills or a held packet waits too long. TsInputSeamlessRtp owns two UDP
 * sockets and one receive thread. That thread polls both sockets and a wake eventfd, reads batches
 * from the two paths in turn under m_StateLock into the switcher, then, outside that lock, splits
 * the released payloads into TS packets and delivers them as one run. Configuration calls hold
 * m_ConfigLock and stop the thread before they close or reopen sockets, and merge settings reach
 * the switcher only through a pending copy that the receive thread applies.
 */
#include "QorSeamless.h"

#include "QorIpSocket.h"
#include "QorNetTools.h"

#include "ZuPrintf.h"
#include "ZuThreadStart.h"
#include "ZuTime.h"

#include <cmath>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Qor
{
namespace
{
// Extended numbers start far from zero so that a step back never goes below it.
constexpr uint64_t SEQUENCE_BASE = 1ULL << 40;
// Arrival times are 27 MHz ticks, so a 500 ms delay is 500 × 27000 = 13,500,000 ticks.
constexpr uint64_t TICKS_PER_MS = 27000;
// RingSize doubles from here, so every ring size is a power of two and `& m_Mask` works as a
// modulo.
constexpr uint32_t MIN_RING = 64;
// Number of buffers the pool starts with, and its ceiling; each buffer is BUFFER_SIZE bytes.
constexpr unsigned int POOL_INITIAL = 1024;
constexpr unsigned int POOL_MAX = 40960;
constexpr uint64_t STATUS_PERIOD_US = 500000;   // active path decided over this
constexpr uint64_t STATUS_REPEAT_US = 1000000;  // status repeated this often while packets come
// Poll timeouts in milliseconds: short while packets are held, so that CheckTimeout runs soon
// after a held packet's delay runs out.
constexpr int IDLE_POLL_MS = 100;
constexpr int HOLDING_POLL_MS = 5;
// Sizes in bits used by GetMergeBufferPackets: a 12-byte RTP header and a 188-byte TS packet.
constexpr uint32_t RTP_HEADER_BITS = 96;
constexpr uint32_t TS_PACKET_BITS = 188 * 8;

// Smallest power of two, at least MIN_RING, that exceeds the window. For example, window 100 gives
// 128 and window 32000 gives 32768.
uint32_t RingSize(uint32_t window)
{
    uint32_t size = MIN_RING;
    while (size < window + 1)
    {
        size <<= 1;
    }
    return size;
}
} // namespace

// ---- RtpSeamlessSwitcher ---------------------------------------------------------------------
uint16_t RtpSeamlessSwitcher::GetMergeBufferPackets(uint64_t bitrate, uint64_t tsPacketsPerRtpPacket, uint32_t delayMs)
{
    // An unknown bitrate or packing yields 0, which callers can tell apart from any real size.
    if (bitrate == 0 || tsPacketsPerRtpPacket == 0)
    {
        return 0;
    }
    // Example: 10 Mbit/s over 100 ms is 1,000,000 bits; 7 TS packets per RTP packet is 7 × 1504 +
    // 96 = 10624 bits; 1,000,000 / 10624 ≈ 94.1, rounded up to 95.
    const double bits = static_cast<double>(bitrate) * delayMs / 1000.0;
    const double perPacket = static_cast<double>(tsPacketsPerRtpPacket) * TS_PACKET_BITS + RTP_HEADER_BITS;
    const double packets = std::ceil(bits / perPacket);
    // A zero delay gives 0 packets; the minimum buffer is one packet.
    if (packets < 1.0)
    {
        return 1;
    }
    return packets >= 65535.0 ? 65535 : static_cast<uint16_t>(packets);
}

// HISTORY bits packed into 64-bit words: 4096 bits in 64 words.
RtpSeamlessSwitcher::PathCounter::PathCounter()
    : m_Seen(HISTORY / 64, 0)
{
}

bool RtpSeamlessSwitcher::PathCounter::Get(uint64_t extended) const
{
    // The history is indexed by the low 12 bits of the extended number, so numbers 4096 apart
    // share a bit.
    const uint64_t bit = extended & (HISTORY - 1);
    return (m_Seen[bit / 64] >> (bit % 64) & 1) != 0;
}

void RtpSeamlessSwitcher::PathCounter::Set(uint64_t extended, bool value)
{
    const uint64_t bit = extended & (HISTORY - 1);
    if (value)
    {
        m_Seen[bit / 64] |= 1ULL << (bit % 64);
    }
    else
    {
        m_Seen[bit / 64] &= ~(1ULL << (bit % 64));
    }
}

void RtpSeamlessSwitcher::PathCounter::Put(uint16_t sequence)
{
    // The first packet, or the first after a discontinuity, sets the base and clears the whole
    // history.
    if (!m_Started)
    {
        m_Started = true;
        m_Highest = SEQUENCE_BASE + sequence;
        std::fill(m_Seen.begin(), m_Seen.end(), 0);
        Set(m_Highest, true);
        return;
    }
    // Signed 16-bit distance from the highest number so far, which handles wraparound. For
    // example, highest low bits 65535 and sequence 2 give (2 − 65535) mod 65536 = 3.
    const int16_t step = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(m_Highest)));
    const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(m_Highest) + step);
    if (step > 0)
    {
        // A forward jump of 3000 or more is a sender restart: the counter starts again at this
        // number.
        if (static_cast<uint32_t>(step) >= MAX_DROPOUT)
        {
            ++m_Counters.m_Discontinuity;
            m_Started = false;
            Put(sequence);
            return;
        }
        // Clear the skipped numbers' bits, which still hold marks from 4096 numbers earlier, so
        // that a late copy is not taken for a duplicate.
        for (uint64_t missing = m_Highest + 1; missing < extended; ++missing)
        {
            Set(missing, false);
        }
        // A step of 3 means two numbers were skipped, so two are counted lost.
        m_Counters.m_Lost += static_cast<uint64_t>(step) - 1;
        m_Highest = extended;
        Set(extended, true);
        return;
    }
    if (step == 0)
    {
        ++m_Counters.m_Duplicate;
        return;
    }
    // A step back of 4096 − 3000 = 1096 or more falls outside what the history can tell apart.
    if (static_cast<uint32_t>(-step) >= HISTORY - MAX_DROPOUT)
    {
        // Too far back to be a late packet: the sender started again.
        ++m_Counters.m_Discontinuity;
        m_Started = false;
        Put(sequence);
        return;
    }
    // Already marked within the history: a repeat of a late packet.
    if (Get(extended))
    {
        ++m_Counters.m_Duplicate;
        return;
    }
    ++m_Counters.m_OutOfOrder;
    Set(extended, true);
    // The lost count can have been reset to zero since the gap was counted, so it is only
    // decremented when above zero.
    if (m_Counters.m_Lost > 0)
    {
        --m_Counters.m_Lost; // the gap it left is filled
    }
}

RtpSeamlessSwitcher::RtpSeamlessSwitcher()
    : m_Window(0)
    , m_Mask(0)
    , m_Started(false)
    , m_Next(0)
    , m_Highest(0)
    , m_Held(0)
    , m_Strays(0)
    , m_LastAccepted(0)
    , m_Received{0, 0}
{
    // Nothing has started yet, so this Resize builds the initial ring and releases nothing.
    std::vector<Released_t> none;
    Resize(m_Config.m_MergeBuffer, none);
}

void RtpSeamlessSwitcher::Configure(const SeamlessRtpConfig_t& config, std::vector<Released_t>& out)
{
    m_Config = config;
    Resize(config.m_MergeBuffer, out);
}

void RtpSeamlessSwitcher::Resize(uint32_t window, std::vector<Released_t>& out)
{
    // The window is clamped to 1 .. MAX_WINDOW; a configured 0 becomes 1.
    window = std::max<uint32_t>(1, std::min<uint32_t>(window, MAX_WINDOW));
    // The ring is empty only at construction, which forces the first build even when the window
    // equals m_Window.
    if (window == m_Window && !m_Ring.empty())
    {
        return;
    }
    // What no longer fits behind the merge point goes out first.
    if (m_Started)
    {
        // Shrinking gives up the front until the span from m_Next to m_Highest fits in the new
        // window.
        while (m_Highest > m_Next + window)
        {
            GiveUpFront(out);
        }
    }
    // Held slots move to the index their extended number has under the new mask.
    std::vector<Slot> ring(RingSize(window));
    const uint64_t mask = ring.size() - 1;
    for (Slot& slot : m_Ring)
    {
        if (slot.m_Used)
        {
            ring[slot.m_Extended & mask] = std::move(slot);
        }
    }
    m_Ring.swap(ring);
    m_Mask = mask;
    m_Window = window;
}

// m_Highest equal to m_Next means nothing is held or released yet in this sequence.
void RtpSeamlessSwitcher::Start(uint16_t sequence)
{
    m_Started = true;
    m_Next = SEQUENCE_BASE + sequence;
    m_Highest = m_Next;
    m_Strays = 0;
}

void RtpSeamlessSwitcher::Restart()
{
    // Slots are replaced with empty ones, which drops the held payloads; the counters in m_Merge
    // are kept.
    for (Slot& slot : m_Ring)
    {
        slot = Slot();
    }
    m_Held = 0;
    m_Started = false;
    m_Strays = 0;
    m_LastAccepted = 0;
    m_Paths[0].Restart();
    m_Paths[1].Restart();
}

void RtpSeamlessSwitcher::Release(std::vector<Released_t>& out)
{
    for (;;)
    {
        // Releases from the merge point while the slot holds exactly m_Next. A slot left from an
        // older lap of the ring fails the m_Extended check.
        Slot& slot = m_Ring[m_Next & m_Mask];
        if (!slot.m_Used || slot.m_Extended != m_Next)
        {
            return;
        }
        // The 16-bit sequence is recovered from the low bits of the extended number.
        out.push_back(Released_t{std::move(slot.m_Payload), slot.m_Arrival, static_cast<uint16_t>(m_Next), slot.m_Path});
        slot.m_Used = false;
        slot.m_Payload.Reset();
        --m_Held;
        ++m_Merge.m_Released;
        ++m_Next;
    }
}

void RtpSeamlessSwitcher::GiveUpFront(std::vector<Released_t>& out)
{
    // If the front packet is present there is no gap, and Release simply sends the contiguous run.
    Slot& slot = m_Ring[m_Next & m_Mask];
    if (slot.m_Used && slot.m_Extended == m_Next)
    {
        Release(out);
        return;
    }
    // Otherwise exactly one missing number is given up, and whatever follows contiguously is
    // released.
    ++m_Merge.m_Lost;
    ++m_Next;
    Release(out);
}

void RtpSeamlessSwitcher::PutPacket(uint32_t path, uint16_t sequence, const Zu::CSlice<unsigned char>& payload,
                                    unsigned long arrival, std::vector<Released_t>& out)
{
    // Path numbers are 1-based; they index m_Paths and m_Received as path − 1.
    if (path != 1 && path != 2)
    {
        return;
    }
    // Each path counts every packet it brought before merging, so a copy the merge drops still
    // shows in that path's counters.
    m_Paths[path - 1].Put(sequence);
    ++m_Received[path - 1];
    Merge(path, sequence, payload, arrival, out);
}

void RtpSeamlessSwitcher::Merge(uint32_t path, uint16_t sequence, const Zu::CSlice<unsigned char>& payload,
                                unsigned long arrival, std::vector<Released_t>& out)
{
    if (!m_Started)
    {
        Start(sequence);
    }
    // The distance is measured from the merge point m_Next, not from the highest number. It is
    // negative for copies already sent or numbers given up.
    const int16_t step = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(m_Next)));
    const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(m_Next) + step);
    // Copies of a lagging path come at most a buffer behind; anything further off either way
    // does not belong to this sequence.
    const uint32_t distance = static_cast<uint32_t>(step < 0 ? -step : step);
    // With window 100, a number 3100 or more away on either side is a stray.
    const bool stray = distance >= m_Window + MAX_DROPOUT;
    if (step < 0 || stray)
    {
        // A copy already sent, a number given up, or a sender that started again.
        const bool silent = m_LastAccepted != 0 && arrival - m_LastAccepted > RESYNC_TIME;
        // Strays accumulate across packets and reset at the next accepted packet.
        if (stray)
        {
            ++m_Strays;
        }
        // Below 16 strays and not silent for over a second, the packet is dropped, but held
        // packets still get their timeout check.
        if (m_Strays < RESYNC_COUNT && !silent)
        {
            CheckTimeout(arrival, out);
            return;
        }
        // Resync: everything held goes out, gaps are given up, and this packet starts the new
        // sequence through a recursive call that now finds step 0.
        Flush(out);
        ++m_Merge.m_Restarts;
        Start(sequence);
        Merge(path, sequence, payload, arrival, out);
        return;
    }
    m_Strays = 0;
    m_LastAccepted = arrival;
    // Example: with window 100 and m_Next = N, packet N+120 gives up the front until m_Next
    // reaches N+21.
    while (extended >= m_Next + m_Window)
    {
        GiveUpFront(out); // the buffer is full: the oldest gap is given up
    }
    Slot& slot = m_Ring[extended & m_Mask];
    // A copy of a number already held from the other path is ignored; the first copy to arrive is
    // the one used.
    if (!(slot.m_Used && slot.m_Extended == extended) && extended >= m_Next)
    {
        slot.m_Payload = payload;
        slot.m_Arrival = arrival;
        slot.m_Extended = extended;
        slot.m_Path = path;
        slot.m_Used = true;
        ++m_Held;
        // m_Highest stays one past the highest number ever placed.
        if (extended + 1 > m_Highest)
        {
            m_Highest = extended + 1;
        }
    }
    // Release runs before CheckTimeout, so a gap this packet filled is never given up.
    Release(out);
    CheckTimeout(arrival, out);
}

void RtpSeamlessSwitcher::CheckTimeout(uint64_t now, std::vector<Released_t>& out)
{
    // m_MaxDelayMs is converted to 27 MHz ticks; the default 500 ms gives 13,500,000.
    const uint64_t delay = static_cast<uint64_t>(m_Config.m_MaxDelayMs) * TICKS_PER_MS;
    while (m_Held != 0)
    {
        // The first packet held behind the gap at the merge point.
        uint64_t first = m_Next;
        // Scan from the merge point to the first slot that holds its own number.
        while (first < m_Highest && !(m_Ring[first & m_Mask].m_Used && m_Ring[first & m_Mask].m_Extended == first))
        {
            ++first;
        }
        if (first >= m_Highest)
        {
            return;
        }
        const Slot& slot = m_Ring[first & m_Mask];
        // If `now` is earlier than the arrival time, the packet is treated as not yet overdue
        // rather than letting the unsigned difference wrap.
        if (now < slot.m_Arrival || now - slot.m_Arrival <= delay)
        {
            return;
        }
        // Every number before the first held packet is given up and counted lost; Release then
        // sends the run. The loop repeats for any further gap that is also overdue.
        while (m_Next < first)
        {
            ++m_Merge.m_Lost;
            ++m_Next;
        }
        Release(out);
    }
}

void RtpSeamlessSwitcher::Flush(std::vector<Released_t>& out)
{
    // Stops once nothing is held or the merge point reaches m_Highest; m_Held is then forced to 0.
    while (m_Held != 0 && m_Next < m_Highest)
    {
        GiveUpFront(out);
    }
    m_Held = 0;
}

RtpCorrector::RtpCounters_t RtpSeamlessSwitcher::GetPathCounters(uint32_t path, bool reset)
{
    if (path != 1 && path != 2)
    {
        return RtpCorrector::RtpCounters_t();
    }
    // Counters are copied out before the optional reset, so the caller gets the values from before
    // the reset.
    const RtpCorrector::RtpCounters_t counters = m_Paths[path - 1].m_Counters;
    if (reset)
    {
        m_Paths[path - 1].m_Counters = RtpCorrector::RtpCounters_t();
    }
    return counters;
}

RtpSeamlessSwitcher::MergeCounters_t RtpSeamlessSwitcher::GetMergeCounters(bool reset)
{
    const MergeCounters_t counters = m_Merge;
    if (reset)
    {
        m_Merge = MergeCounters_t();
    }
    return counters;
}

int64_t RtpSeamlessSwitcher::GetPathLead() const
{
    if (!m_Paths[0].IsStarted() || !m_Paths[1].IsStarted())
    {
        return 0;
    }
    // Only the low 16 bits of each highest number are compared, as a signed difference. For
    // example, path 1 at 10 and path 2 at 65530 give a lead of 16.
    return static_cast<int16_t>(static_cast<uint16_t>(m_Paths[0].Highest() - m_Paths[1].Highest()));
}

void RtpSeamlessSwitcher::TakeReceived(uint64_t received[2])
{
    // Read and zero: each call returns counts since the previous call.
    received[0] = m_Received[0];
    received[1] = m_Received[1];
    m_Received[0] = 0;
    m_Received[1] = 0;
}

// ---- TsInputSeamlessRtp ----------------------------------------------------------------------
struct TsInputSeamlessRtp::Path
{
    // 1 or 2; used in log tags and as the path number passed to the switcher.
    uint32_t m_Number = 0;
    IpPayloadReceive::IpConfig_t m_Config;
    // m_Open and m_Joined track socket and multicast-group state; m_Fd is −1 while the socket is
    // closed.
    bool m_Open = false;
    bool m_Joined = false;
    unsigned int m_InterfaceIndex = 0;
    int m_Fd = -1;
};

struct TsInputSeamlessRtp::Batch
{
    // One receiver is shared by both paths; each ReadPath call refills it from one socket.
    INTERNAL::UdpBatchReceiver m_Receiver{BATCH, false};
    std::vector<RtpSeamlessSwitcher::Released_t> m_Released;
    // The packets of the released datagrams, handed on as one run; reused.
    std::vector<TsPacket> m_Packets;
    // Packing of the last valid datagram, reported in status.
    uint64_t m_TsPerRtp = 0;
    // Last status sent and when it was sent (1 MHz ticks), used to skip repeats.
    SeamlessRtpStatus_t m_Reported;
    bool m_HaveReported = false;
    uint64_t m_ReportTime = 0;
    uint64_t m_PeriodStart = 0;
    // Path currently considered active; UpdateStatus switches it.
    uint32_t m_ActivePath = 1;
    // Set when a valid packet was merged since the last status period.
    bool m_Receiving = false;

    Batch()
    {
        // Reserved up front so that typical batches do not reallocate on the receive thread.
        m_Released.reserve(4096);
        m_Packets.reserve(BATCH * 7);
    }
};

// The wake eventfd is non-blocking; StopThreadLocked uses it to interrupt the thread's poll.
TsInputSeamlessRtp::TsInputSeamlessRtp()
    : m_Configured(false)
    , m_WantRunning(false)
    , m_WantJoined(false)
    , m_SocketBufferSize(0)
    , m_pPaths{new Path, new Path}
    , m_WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_Quit(false)
    , m_Pool(POOL_INITIAL, BUFFER_SIZE, POOL_MAX)
    , m_ConfigPending(false)
    , m_Datagrams(0)
    , m_Invalid(0)
{
    m_pPaths[0]->m_Number = 1;
    m_pPaths[1]->m_Number = 2;
}

TsInputSeamlessRtp::~TsInputSeamlessRtp()
{
    {
        // The thread is stopped before the sockets close, because the thread polls its own copy of
        // the descriptors.
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        StopThreadLocked();
        for (Path* path : m_pPaths)
        {
            if (path->m_Joined)
            {
                LeaveLocked(*path);
            }
            ClosePathLocked(*path);
        }
    }
    // The wake fd is closed only after the thread has stopped polling it.
    if (m_WakeFd >= 0)
    {
        close(m_WakeFd);
    }
    {
        // Held payload slices are dropped under the state lock.
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_Switcher.Restart();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_StatusLock);
        m_StatusDelegate.Clear();
    }
    delete m_pPaths[0];
    delete m_pPaths[1];
}

bool TsInputSeamlessRtp::OpenPathLocked(Path& path)
{
    const IpPayloadReceive::IpConfig_t& config = path.m_Config;
    // Port 0 marks a path that is not configured; it stays closed without error.
    if (config.m_Port == 0)
    {
        return false; // not configured
    }
    const INTERNAL::IpSocketLog_t log = {"ConfigureIp", path.m_Number};
    if (!INTERNAL::FindInterface(config.m_InterfaceName, path.m_InterfaceIndex, log))
    {
        return false;
    }
    // The two paths may use the same group and port on two interfaces.
    const int fd = INTERNAL::OpenUdpSocket(config.m_IpAddress, config.m_Port, m_SocketBufferSize,
                                           INTERNAL::UDP_SOCKET_NONBLOCKING, log);
    if (fd < 0)
    {
        return false;
    }
    // The socket counts as open only after the interface and socket both succeeded.
    path.m_Fd = fd;
    path.m_Open = true;
    return true;
}

void TsInputSeamlessRtp::ClosePathLocked(Path& path)
{
    // Closing the socket also ends the group membership, so m_Joined is cleared along with m_Open.
    if (path.m_Fd >= 0)
    {
        close(path.m_Fd);
        path.m_Fd = -1;
    }
    path.m_Open = false;
    path.m_Joined = false;
}

bool TsInputSeamlessRtp::ConfigureIp(const SeamlessRtpConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Only the socket settings are compared; equal settings on a configured input keep the thread
    // and sockets running.
    if (m_Configured && config.m_Path1 == m_Config.m_Path1 && config.m_Path2 == m_Config.m_Path2)
    {
        return true;
    }
    // The thread is stopped first, since it holds copies of the descriptors about to be closed.
    StopThreadLocked();
    for (Path* path : m_pPaths)
    {
        if (path->m_Joined)
        {
            LeaveLocked(*path);
        }
        ClosePathLocked(*path);
    }
    m_Config = config;
    m_pPaths[0]->m_Config = config.m_Path1;
    m_pPaths[1]->m_Config = config.m_Path2;
    bool any = false;
    for (Path* path : m_pPaths)
    {
        // The open call comes first, so the second path is opened even when the first succeeded.
        any = OpenPathLocked(*path) || any;
    }
    // Configured if either path opened; a single working path is enough.
    m_Configured = any;
    if (!any)
    {
        return false;
    }
    // Joins and the thread are restored as the caller last asked through SendIgmpJoin and Start.
    if (m_WantJoined)
    {
        for (Path* path : m_pPaths)
        {
            JoinLocked(*path);
        }
    }
    if (m_WantRunning)
    {
        StartThreadLocked();
    }
    return true;
}

void TsInputSeamlessRtp::JoinLocked(Path& path)
{
    // Unicast paths and closed sockets need no join.
    if (!path.m_Open || !path.m_Config.m_IpAddress.IsMulticast())
    {
        return;
    }
    const INTERNAL::IpSocketLog_t log = {"SendIgmpJoin", path.m_Number};
    // Any result other than JOIN_FAILED counts as joined.
    if (INTERNAL::JoinGroup(path.m_Fd, path.m_InterfaceIndex, path.m_Config, log) != INTERNAL::JOIN_FAILED)
    {
        path.m_Joined = true;
    }
}

void TsInputSeamlessRtp::LeaveLocked(Path& path)
{
    // m_Joined is cleared even when no leave was sent.
    if (path.m_Fd >= 0 && path.m_Config.m_IpAddress.IsMulticast())
    {
        INTERNAL::LeaveGroup(path.m_Fd, path.m_InterfaceIndex, path.m_Config.m_IpAddress);
    }
    path.m_Joined = false;
}

void TsInputSeamlessRtp::ReportLocked(Path& path)
{
    INTERNAL::SendIgmpReport(path.m_InterfaceIndex, path.m_Config, {"SendIgmpJoin", path.m_Number});
}

void TsInputSeamlessRtp::SendIgmpJoin()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // The wish is remembered, so a later ConfigureIp joins the newly opened sockets.
    m_WantJoined = true;
    for (Path* path : m_pPaths)
    {
        if (path->m_Joined)
        {
            ReportLocked(*path);
        }
        else
        {
            JoinLocked(*path);
        }
    }
}

void TsInputSeamlessRtp::SendIgmpLeave()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Later ConfigureIp calls will not join.
    m_WantJoined = false;
    for (Path* path : m_pPaths)
    {
        if (path->m_Joined)
        {
            LeaveLocked(*path);
        }
    }
}

void TsInputSeamlessRtp::Start()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Without a configuration, the thread starts at the next successful ConfigureIp.
    m_WantRunning = true;
    if (m_Configured)
    {
        StartThreadLocked();
    }
}

void TsInputSeamlessRtp::Stop()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // m_WantRunning is cleared first, so a later ConfigureIp does not restart the thread.
    m_WantRunning = false;
    StopThreadLocked();
}

bool TsInputSeamlessRtp::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // A joinable thread counts as started.
    return m_Thread.joinable();
}

void TsInputSeamlessRtp::StartThreadLocked()
{
    // Calling this while running does nothing; the switcher keeps its state.
    if (m_Thread.joinable())
    {
        return;
    }
    // Datagrams queued while stopped are stale.
    for (Path* path : m_pPaths)
    {
        // Each socket is emptied first, so old numbers do not seed the new sequence.
        if (path->m_Fd >= 0)
        {
            INTERNAL::DrainSocket(path->m_Fd, BUFFER_SIZE);
        }
    }
    {
        std::lock_guard<std::mutex> state(m_StateLock);
        // Every thread start begins a fresh merge sequence.
        m_Switcher.Restart();
    }
    // m_Quit is cleared before the thread exists, so the new thread cannot see a stale quit.
    m_Quit = false;
    // Without a thread the input stays wanted but stopped: the next Start or Configure tries again.
    Zu::StartThread(m_Thread, "seamless input", [this] { Run(); });
}

void TsInputSeamlessRtp::StopThreadLocked()
{
    INTERNAL::StopReceiveThread(m_Thread, m_Quit, m_WakeFd);
}

TsInputSeamlessRtp::SeamlessRtpCounters_t TsInputSeamlessRtp::GetRtpCounters(bool reset)
{
    // Both paths are read under one lock, so the pair is consistent.
    std::lock_guard<std::mutex> lock(m_StateLock);
    SeamlessRtpCounters_t counters;
    counters.m_Path1 = m_Switcher.GetPathCounters(1, reset);
    counters.m_Path2 = m_Switcher.GetPathCounters(2, reset);
    return counters;
}

RtpSeamlessSwitcher::MergeCounters_t TsInputSeamlessRtp::GetMergeCounters(bool reset)
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    return m_Switcher.GetMergeCounters(reset);
}

void TsInputSeamlessRtp::SetRtpSeamlessConfig(const RtpSeamlessSwitcher::SeamlessRtpConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    // Stored here and applied on the receive thread, because only that thread may touch the
    // switcher while it runs.
    m_PendingConfig = config;
    m_ConfigPending = true;
}

void TsInputSeamlessRtp::SetSocketBufferSize(int size)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Used only by OpenPathLocked, so the new size takes effect at the next socket opening.
    m_SocketBufferSize = size;
}

void TsInputSeamlessRtp::SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_StatusLock);
    m_StatusDelegate.Subscribe(functor);
}

void TsInputSeamlessRtp::UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_StatusLock);
    m_StatusDelegate.Unsubscribe(functor);
}

bool TsInputSeamlessRtp::ReadPath(uint32_t number, int fd, Batch& batch)
{
    INTERNAL::UdpBatchReceiver& receiver = batch.m_Receiver;
    // Called with m_StateLock held, which also covers m_Pool.
    const int count = receiver.Receive(fd, m_Pool);
    // None prepared: every buffer is held downstream; the socket buffer waits.
    if (count <= 0)
    {
        return false;
    }
    for (int i = 0; i < count; ++i)
    {
        ++m_Datagrams;
        const Zu::CSlice<unsigned char> datagram = receiver.GetDatagram(i);
        receiver.Release(i); // the datagram keeps the buffer; a new one is taken next time
        const uint64_t size = datagram.GetSize();
        bool rtp = false;
        uint64_t begin = 0;
        uint64_t end = 0;
        // Truncated datagrams, non-RTP datagrams and datagrams that fail parsing are counted
        // invalid and skipped.
        if (receiver.IsTruncated(i) || !ParseTsDatagram(datagram.GetData(), size, true, rtp, begin, end) || !rtp)
        {
            ++m_Invalid;
            continue;
        }
        // Example: a 1316-byte payload gives 1316 / 188 = 7.
        batch.m_TsPerRtp = (end - begin) / TsPacket::SIZE;
        // The RTP sequence number is bytes 2–3 of the header, in network byte order.
        const uint16_t sequence = Net::Get16(datagram.GetData() + 2);
        m_Switcher.PutPacket(number, sequence, datagram.SubSlice(begin, end - begin),
                             static_cast<unsigned long>(receiver.GetArrival(i)), batch.m_Released);
        batch.m_Receiving = true;
    }
    // Fewer datagrams than prepared means the socket ran dry.
    return static_cast<unsigned int>(count) == receiver.GetPrepared();
}

void TsInputSeamlessRtp::Deliver(Batch& batch)
{
    if (batch.m_Released.empty())
    {
        return;
    }
    uint64_t bytes = 0;
    std::vector<TsPacket>& packets = batch.m_Packets;
    for (const RtpSeamlessSwitcher::Released_t& released : batch.m_Released)
    {
        const uint64_t size = released.m_Payload.GetSize();
        // Each payload is cut into 188-byte views; a remainder shorter than one packet is not
        // delivered.
        for (uint64_t offset = 0; offset + TsPacket::SIZE <= size; offset += TsPacket::SIZE)
        {
            packets.emplace_back(released.m_Payload.SubSlice(offset, TsPacket::SIZE), released.m_Arrival);
        }
        bytes += size;
    }
    {
        // Packet subscribers run under m_PacketLock but not under m_StateLock, so they never block
        // the merge state.
        std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
        DeliverRunLocked(TsPacketSpan(packets.data(), packets.size()));
    }
    AddBytes(bytes);
    // Both vectors are cleared but keep their capacity for the next run.
    packets.clear();
    batch.m_Released.clear();
}

void TsInputSeamlessRtp::UpdateStatus(Batch& batch, uint64_t now)
{
    // Status is evaluated at most once per half second.
    if (now - batch.m_PeriodStart < STATUS_PERIOD_US)
    {
        return;
    }
    batch.m_PeriodStart = now;
    uint64_t received[2];
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_Switcher.TakeReceived(received);
    }
    // received[2 − active] is the other path's count: index 1 when path 1 is active, index 0 when
    // path 2 is.
    const uint64_t active = received[batch.m_ActivePath - 1];
    const uint64_t other = received[2 - batch.m_ActivePath];
    if (active * 2 < other)
    {
        // Example: active 40 and other 100 gives 80 < 100, so the active path switches; 3 − path
        // swaps 1 and 2.
        batch.m_ActivePath = 3 - batch.m_ActivePath;
    }
    // A period with no packets on either path, and none merged, sends nothing.
    if (!batch.m_Receiving && received[0] == 0 && received[1] == 0)
    {
        return;
    }
    SeamlessRtpStatus_t status;
    status.m_TsPacketsPerRtpPacket = batch.m_TsPerRtp;
    status.m_Encapsulation = TsInputIp::ENCAPSULATION_RTP;
    status.m_ActivePath = batch.m_ActivePath;
    // Sent when new, when changed, or at least once a second while packets keep coming.
    if (!batch.m_HaveReported || status != batch.m_Reported || now - batch.m_ReportTime >= STATUS_REPEAT_US)
    {
        batch.m_Reported = status;
        batch.m_HaveReported = true;
        batch.m_ReportTime = now;
        std::lock_guard<std::recursive_mutex> lock(m_StatusLock);
        m_StatusDelegate(status);
    }
    batch.m_Receiving = false;
}

void TsInputSeamlessRtp::Run()
{
    pthread_setname_np(pthread_self(), "QOR-Seamless");
    // Per-thread batch state, created fresh for each thread start.
    std::unique_ptr<Batch> batch(new Batch);
    batch->m_PeriodStart = Zu::Time::GetTicks1M();
    // The descriptors are copied once; they cannot change while the thread runs, because
    // configuration stops the thread first.
    int fds[2] = {m_pPaths[0]->m_Fd, m_pPaths[1]->m_Fd};
    while (!m_Quit)
    {
        pollfd polls[3];
        uint32_t paths[3];
        nfds_t count = 0;
        // Slot 0 is always the wake fd, so path sockets start at index 1.
        polls[count] = {m_WakeFd, POLLIN, 0};
        paths[count++] = 0;
        for (uint32_t i = 0; i < 2; ++i)
        {
            if (fds[i] >= 0)
            {
                polls[count] = {fds[i], POLLIN, 0};
                paths[count++] = i + 1;
            }
        }
        // While packets are held, the short timeout lets CheckTimeout run soon after a gap's delay
        // runs out.
        bool holding = false;
        {
            std::lock_guard<std::mutex> lock(m_StateLock);
            holding = m_Switcher.IsHolding();
        }
        const int ready = poll(polls, count, holding ? HOLDING_POLL_MS : IDLE_POLL_MS);
        // A wakeup from StopThreadLocked ends the loop before any more reading.
        if (m_Quit)
        {
            break;
        }
        // One batch from each path in turn while either has more: reading one socket empty
        // first would put that path far ahead of the other after a stall, and the merge would
        // give up numbers whose copies are still waiting in the other socket. Batches are
        // counted in datagrams, so a path that loses more runs ahead in sequence numbers; a path
        // more than a quarter of the buffer ahead waits while the other one has more to read.
        bool ready1 = false;
        bool ready2 = false;
        // Readiness is recorded per path from the poll results.
        for (nfds_t i = 1; i < count; ++i)
        {
            const bool in = (polls[i].revents & POLLIN) != 0;
            (paths[i] == 1 ? ready1 : ready2) = in;
        }
        bool more = ready > 0;
        while (more && !m_Quit)
        {
            {
                std::lock_guard<std::mutex> lock(m_StateLock);
                // A pending merge setting is applied before reading; packets it releases join this
                // batch.
                if (m_ConfigPending)
                {
                    m_Switcher.Configure(m_PendingConfig, batch->m_Released);
                    m_ConfigPending = false;
                }
                const int64_t lead = m_Switcher.GetPathLead();
                // Example: window 100 gives a limit of max(8, 25) = 25 numbers of lead.
                const int64_t limit = std::max<int64_t>(8, m_Switcher.GetWindow() / 4);
                // The leading path skips its turn only while the other path has data to catch up
                // with.
                const bool read1 = ready1 && !(lead > limit && ready2);
                const bool read2 = ready2 && !(-lead > limit && ready1);
                const bool full1 = read1 && ReadPath(1, fds[0], *batch);
                const bool full2 = read2 && ReadPath(2, fds[1], *batch);
                // While either path has more, both are tried again: the other path's copies
                // may have arrived meanwhile even if it was not ready at the poll.
                more = full1 || full2;
                // After a full batch, both open paths are tried again without polling.
                ready1 = more && fds[0] >= 0;
                ready2 = more && fds[1] >= 0;
            }
            // Delivery happens outside m_StateLock, after each round of reads.
            Deliver(*batch);
        }
        {
            std::lock_guard<std::mutex> lock(m_StateLock);
            if (m_ConfigPending)
            {
                m_Switcher.Configure(m_PendingConfig, batch->m_Released);
                m_ConfigPending = false;
            }
            // Timeouts are checked on every loop pass, so held gaps are given up even when no
            // packet arrives.
            m_Switcher.CheckTimeout(Zu::Time::GetTicks27M(), batch->m_Released);
        }
        Deliver(*batch);
        // Status runs on the 1 MHz clock, separate from the 27 MHz arrival clock.
        UpdateStatus(*batch, Zu::Time::GetTicks1M());
    }
}
} // namespace Qor
