#include "QorTsInputIp.h"

#include "QorIpSocket.h"
#include "QorNetTools.h"
#include "QorRtp.h"

#include "ZuPrintf.h"
#include "ZuThreadStart.h"
#include "ZuTime.h"

#include <chrono>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Qor
{
namespace
{
constexpr unsigned int POOL_INITIAL = 512;
constexpr unsigned int POOL_MAX = 16384;
constexpr uint64_t FEC_HOLD = 27000000ULL;        // 1 s
constexpr uint32_t FEC_UNKNOWN_WINDOW = 256;      // FEC enabled, matrix not known yet
constexpr uint64_t STATUS_REPEAT_US = 1000000ULL; // the IP status is repeated every second
constexpr int IDLE_POLL_MS = 200;
constexpr int HOLDING_POLL_MS = 10;

const INTERNAL::IpSocketLog_t CONFIGURE_LOG = {"Configure", 0};
const INTERNAL::IpSocketLog_t JOIN_LOG = {"SendIgmpJoin", 0};
} // namespace

bool IpPayloadReceive::IpConfig_t::operator==(const IpConfig_t& other) const
{
    return m_Reserved == other.m_Reserved && m_InterfaceName == other.m_InterfaceName &&
           m_IpAddress == other.m_IpAddress && m_IpV6Address == other.m_IpV6Address && m_Port == other.m_Port &&
           m_IgmpFilterMode == other.m_IgmpFilterMode && m_IgmpFilterList == other.m_IgmpFilterList &&
           m_IgmpFilterListV6 == other.m_IgmpFilterListV6;
}

// ---- TsInputIp -----------------------------------------------------------------------------
TsInputIp::TsInputIp() = default;

TsInputIp::~TsInputIp()
{
    std::lock_guard<std::recursive_mutex> lock(m_IpStatusLock);
    m_IpStatusDelegate.Clear();
}

void TsInputIp::SubscribeIpStatus(const Zu::CFunctor<void(const IpStatus_t&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_IpStatusLock);
    m_IpStatusDelegate.Subscribe(functor);
}

void TsInputIp::UnsubscribeIpStatus(const Zu::CFunctor<void(const IpStatus_t&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_IpStatusLock);
    m_IpStatusDelegate.Unsubscribe(functor);
}

void TsInputIp::ReportIpStatus(const IpStatus_t& status)
{
    std::lock_guard<std::recursive_mutex> lock(m_IpStatusLock);
    m_IpStatusDelegate(status);
}

// ---- TsInputIpSocket ---------------------------------------------------------------------
struct TsInputIpSocket::Batch
{
    INTERNAL::UdpBatchReceiver m_Receiver{BATCH, true};
    // The FEC sockets' own, so that they can be read while a media batch waits to be handled.
    INTERNAL::UdpBatchReceiver m_FecReceiver{BATCH, true};
    std::vector<RtpCorrector::Released_t> m_Released;
    std::vector<FecCorrector::Recovered_t> m_Recovered;
    // The packets of the released datagrams, handed on as one run; reused.
    std::vector<TsPacket> m_Packets;
    IpStatus_t m_Status;
    bool m_HaveStatus = false;
    IpStatus_t m_Reported;
    bool m_HaveReported = false;
    uint64_t m_ReportTime = 0;
    unsigned int m_RoundDatagrams = 0; // read in this round, from every socket

    Batch()
    {
        m_Released.reserve(RtpCorrector::RING_SIZE + BATCH);
        m_Recovered.reserve(64);
        m_Packets.reserve(BATCH * 7);
    }
};

TsInputIpSocket::TsInputIpSocket()
    : m_Configured(false)
    , m_FecWanted(false)
    , m_FecOpen(false)
    , m_BufferSize(0)
    , m_WantRunning(false)
    , m_WantJoined(false)
    , m_Joined(false)
    , m_InterfaceIndex(0)
    , m_Fd{-1, -1, -1}
    , m_WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_Quit(false)
    , m_IgnoreSync(false)
    , m_ReadInterval(DEFAULT_READ_INTERVAL)
    , m_Pool(POOL_INITIAL, BUFFER_SIZE, POOL_MAX)
    , m_Fec(m_Pool)
    , m_FecActive(false)
    , m_FecSpan(0)
    , m_LostSeen(0)
    , m_Datagrams(0)
    , m_Invalid(0)
{
}

TsInputIpSocket::~TsInputIpSocket()
{
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        StopThreadLocked();
        if (m_Joined)
        {
            LeaveLocked();
        }
        CloseSocketsLocked();
    }
    if (m_WakeFd >= 0)
    {
        close(m_WakeFd);
    }
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_Corrector.Restart();
    m_Fec.Reset();
}

void TsInputIpSocket::SetSocketBufferSize(int bytes)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_BufferSize = bytes;
}

void TsInputIpSocket::IgnoreSyncByteCheck(bool ignore)
{
    m_IgnoreSync = ignore;
}

void TsInputIpSocket::SetReadInterval(uint64_t interval)
{
    m_ReadInterval = interval;
}

void TsInputIpSocket::SetRealTimePriority(bool realTime)
{
    m_RealTime = realTime;
}

void TsInputIpSocket::SetHoldTime(unsigned int milliseconds)
{
    m_HoldMs = milliseconds;
}

uint64_t TsInputIpSocket::HoldTicks(bool fec) const
{
    const unsigned int ms = m_HoldMs.load();
    if (ms == 0)
    {
        return fec ? FEC_HOLD : RtpCorrector::DEFAULT_HOLD;
    }
    return static_cast<uint64_t>(ms) * 27000ULL;
}

void TsInputIpSocket::SetFecEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_FecWanted = enabled;
}

bool TsInputIpSocket::IsRunning() const
{
    return m_Thread.joinable();
}

bool TsInputIpSocket::Configure(const IpPayloadReceive::IpConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    if (m_Configured && config == m_Config && m_FecOpen == m_FecWanted)
    {
        return true;
    }
    StopThreadLocked();
    if (m_Joined)
    {
        LeaveLocked();
    }
    CloseSocketsLocked();
    m_Config = config;
    m_Configured = false;
    if (!OpenSocketsLocked())
    {
        CloseSocketsLocked();
        return false;
    }
    m_Configured = true;
    if (m_WantJoined)
    {
        JoinLocked();
    }
    if (m_WantRunning)
    {
        StartThreadLocked();
    }
    return true;
}

bool TsInputIpSocket::OpenSocketsLocked()
{
    if (!INTERNAL::FindInterface(m_Config.m_InterfaceName, m_InterfaceIndex, CONFIGURE_LOG))
    {
        return false;
    }
    m_Fd[0] = OpenSocket(m_Config.m_Port);
    if (m_Fd[0] < 0)
    {
        return false;
    }
    m_FecOpen = m_FecWanted;
    if (m_FecOpen)
    {
        m_Fd[1] = OpenSocket(static_cast<uint16_t>(m_Config.m_Port + COLUMN_FEC_PORT_OFFSET));
        m_Fd[2] = OpenSocket(static_cast<uint16_t>(m_Config.m_Port + ROW_FEC_PORT_OFFSET));
        if (m_Fd[1] < 0 || m_Fd[2] < 0)
        {
            return false;
        }
    }
    return true;
}

int TsInputIpSocket::OpenSocket(uint16_t port)
{
    return INTERNAL::OpenUdpSocket(m_Config.m_IpAddress, port, m_BufferSize, INTERNAL::UDP_SOCKET_TIMESTAMPS,
                                   CONFIGURE_LOG);
}

void TsInputIpSocket::CloseSocketsLocked()
{
    for (int& fd : m_Fd)
    {
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
    }
    m_FecOpen = false;
    m_Configured = false;
}

void TsInputIpSocket::Start()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_WantRunning = true;
    if (m_Configured)
    {
        StartThreadLocked();
    }
}

void TsInputIpSocket::Stop()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_WantRunning = false;
    StopThreadLocked();
}

void TsInputIpSocket::StartThreadLocked()
{
    if (m_Thread.joinable() || m_Fd[0] < 0)
    {
        return;
    }
    // Datagrams queued while stopped are stale: their arrival times are long past.
    for (int fd : m_Fd)
    {
        if (fd >= 0)
        {
            INTERNAL::DrainSocket(fd, BUFFER_SIZE);
        }
    }
    {
        std::lock_guard<std::mutex> state(m_StateLock);
        m_Corrector.Restart();
        m_Fec.Reset();
        m_FecActive = false;
        m_FecSpan = 0;
        m_Corrector.SetWindow(m_Fd[1] >= 0 ? FEC_UNKNOWN_WINDOW : RtpCorrector::DEFAULT_WINDOW);
        m_Corrector.SetHoldTime(HoldTicks(m_Fd[1] >= 0));
        m_LostSeen = m_Corrector.GetCounters(false).m_Lost;
    }
    m_Quit = false;
    // Without a thread the input stays wanted but stopped: the next Start or Configure tries again.
    Zu::StartThread(m_Thread, "IP input", [this] { Run(); });
}

void TsInputIpSocket::StopThreadLocked()
{
    INTERNAL::StopReceiveThread(m_Thread, m_Quit, m_WakeFd);
}

void TsInputIpSocket::SendIgmpJoin()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    if (m_Joined)
    {
        SendReportLocked();
        return;
    }
    m_WantJoined = true;
    if (m_Configured)
    {
        JoinLocked();
    }
}

void TsInputIpSocket::SendIgmpLeave()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_WantJoined = false;
    if (m_Joined)
    {
        LeaveLocked();
    }
}

bool TsInputIpSocket::JoinLocked()
{
    if (!m_Config.m_IpAddress.IsMulticast())
    {
        return false;
    }
    bool ok = true;
    for (int fd : m_Fd)
    {
        if (fd >= 0 && INTERNAL::JoinGroup(fd, m_InterfaceIndex, m_Config, JOIN_LOG) != INTERNAL::JOIN_DONE)
        {
            ok = false;
        }
    }
    m_Joined = true;
    return ok;
}

void TsInputIpSocket::LeaveLocked()
{
    for (int fd : m_Fd)
    {
        if (fd >= 0)
        {
            INTERNAL::LeaveGroup(fd, m_InterfaceIndex, m_Config.m_IpAddress);
        }
    }
    m_Joined = false;
}

void TsInputIpSocket::SendReportLocked()
{
    INTERNAL::SendIgmpReport(m_InterfaceIndex, m_Config, JOIN_LOG);
}

TsInputIpSocket::RtpStatus_t TsInputIpSocket::GetRtpStatus(bool reset)
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    RtpStatus_t status;
    status.m_RtpCounters = m_Corrector.GetCounters(reset);
    status.m_FecStatus = m_Fec.GetStatus(reset);
    if (reset)
    {
        m_LostSeen = 0;
    }
    return status;
}

void TsInputIpSocket::Run()
{
    pthread_setname_np(pthread_self(), "QOR-IpInput");
    if (m_RealTime.load())
    {
        static std::atomic<bool> said{false};
        GiveRealTimePriority(pthread_self(), said, "The IP input threads");
    }
    std::unique_ptr<Batch> batch(new Batch);
    pollfd fds[4];
    int map[4];
    INTERNAL::ReadPacer pacer(m_ReadInterval.load());
    uint64_t nextRound = 0;
    while (!m_Quit)
    {
        if (nextRound != 0)
        {
            INTERNAL::SleepUntil(nextRound, m_WakeFd);
            if (m_Quit)
            {
                break;
            }
        }
        nfds_t count = 0;
        fds[count] = {m_WakeFd, POLLIN, 0};
        map[count++] = -1;
        // The FEC sockets come first in every round: a FEC packet kept before the media of its
        // matrix rebuilds the missing one as soon as the rest of its column arrives, whereas
        // media read first, after the receive thread was held up, can push a gap out of the
        // corrector's window before the FEC that repairs it is read.
        for (int i : {1, 2, 0})
        {
            if (m_Fd[i] >= 0)
            {
                fds[count] = {m_Fd[i], POLLIN, 0};
                map[count++] = i;
            }
        }
        bool holding = false;
        {
            std::lock_guard<std::mutex> lock(m_StateLock);
            holding = m_Corrector.IsHolding();
        }
        // After a paced sleep a round's traffic is waiting: read it without asking poll first
        // (a system call per round); a round that finds the sockets empty polls next time.
        const int ready = nextRound != 0 ? 1 : poll(fds, count, holding ? HOLDING_POLL_MS : IDLE_POLL_MS);
        if (m_Quit)
        {
            break;
        }
        const uint64_t roundStart = Zu::Time::GetTicks1M();
        batch->m_RoundDatagrams = 0;
        if (ready > 0)
        {
            // Every socket is read until it is empty, one batch per socket per turn so the
            // media and FEC sockets stay close to their arrival order; poll only then. Each
            // turn tries every socket, also those that were empty at the poll: FEC that
            // arrives while a backlog of media is read (a receive thread held up) must be read
            // before the gaps it repairs are given up, not in the next round.
            bool more = true;
            while (more && !m_Quit)
            {
                more = false;
                for (nfds_t i = 1; i < count; ++i)
                {
                    if (ReadSocket(map[i], *batch))
                    {
                        more = true;
                    }
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_StateLock);
            if (m_Corrector.IsHolding())
            {
                m_Corrector.CheckTimeout(Zu::Time::GetTicks27M(), batch->m_Released);
                const uint64_t lost = m_Corrector.GetCounters(false).m_Lost;
                if (m_FecActive && lost > m_LostSeen)
                {
                    m_Fec.AddUncorrected(lost - m_LostSeen);
                }
                m_LostSeen = lost;
            }
        }
        Deliver(*batch);
        pacer.SetInterval(m_ReadInterval.load(std::memory_order_relaxed));
        nextRound = pacer.EndRound(roundStart, batch->m_RoundDatagrams);
    }
}

// Reads one batch from a socket and delivers it. True when the batch was full, so more may be
// waiting.
bool TsInputIpSocket::ReadSocket(int index, Batch& batch)
{
    INTERNAL::UdpBatchReceiver& receiver = index == 0 ? batch.m_Receiver : batch.m_FecReceiver;
    const int received = receiver.Receive(m_Fd[index], m_Pool);
    if (receiver.GetPrepared() == 0)
    {
        // Every buffer is held downstream; the datagrams wait in the socket meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    if (received <= 0)
    {
        return false;
    }
    if (index == 0)
    {
        // Every FEC datagram that arrived before the last of these media datagrams is in its
        // socket by now: it is taken before them. Read after them, the FEC of a matrix could
        // come too late whenever this thread was held up between reading the FEC sockets and
        // this batch (long enough for the sender to send two matrices): the batch's newer
        // datagrams would push the gaps that FEC repairs out of the corrector's window first.
        for (int fec : {1, 2})
        {
            if (m_Fd[fec] >= 0)
            {
                while (ReadSocket(fec, batch))
                {
                }
            }
        }
    }
    batch.m_RoundDatagrams += static_cast<unsigned int>(received);
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        for (int k = 0; k < received; ++k)
        {
            m_Datagrams.fetch_add(1, std::memory_order_relaxed);
            if (receiver.IsTruncated(k))
            {
                m_Invalid.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const uint64_t arrival = receiver.GetArrival(k);
            const Zu::CSlice<unsigned char> datagram = receiver.GetDatagram(k);
            if (index == 0)
            {
                HandleMedia(datagram, static_cast<unsigned long>(arrival), batch);
            }
            else if (!m_Fec.AddFec(datagram, batch.m_Recovered))
            {
                m_Invalid.fetch_add(1, std::memory_order_relaxed);
            }
            if (!batch.m_Recovered.empty())
            {
                HandleRecovered(batch);
            }
        }
        AdaptWindow();
        const uint64_t lost = m_Corrector.GetCounters(false).m_Lost;
        if (m_FecActive && lost > m_LostSeen)
        {
            m_Fec.AddUncorrected(lost - m_LostSeen);
        }
        m_LostSeen = lost;
    }
    Deliver(batch);
    return static_cast<unsigned int>(received) == receiver.GetPrepared();
}

bool ParseTsDatagram(const unsigned char* p, uint64_t size, bool checkSync, bool& rtp, uint64_t& begin, uint64_t& end)
{
    rtp = false;
    uint64_t header = 0;
    uint64_t payloadEnd = 0;
    if (ParseRtpLayout(p, size, header, payloadEnd) && payloadEnd > header &&
        (payloadEnd - header) % TsPacket::SIZE == 0 && (!checkSync || p[header] == TsPacket::SYNC_BYTE))
    {
        rtp = true;
        begin = header;
        end = payloadEnd;
        return true;
    }
    begin = 0;
    end = size;
    return size != 0 && size % TsPacket::SIZE == 0 && (!checkSync || p[0] == TsPacket::SYNC_BYTE);
}

void TsInputIpSocket::HandleMedia(const Zu::CSlice<unsigned char>& datagram, unsigned long arrival, Batch& batch)
{
    const unsigned char* p = datagram.GetData();
    const uint64_t size = datagram.GetSize();
    bool rtp = false;
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!ParseTsDatagram(p, size, !m_IgnoreSync.load(std::memory_order_relaxed), rtp, begin, end))
    {
        m_Invalid.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    batch.m_Status.m_Encapsulation = rtp ? ENCAPSULATION_RTP : ENCAPSULATION_UDP;
    batch.m_Status.m_TsPacketsPerIpPacket = (end - begin) / TsPacket::SIZE;
    batch.m_HaveStatus = true;

    if (!rtp)
    {
        batch.m_Released.push_back(RtpCorrector::Released_t{datagram, arrival, 0});
        return;
    }
    const uint16_t sequence = Net::Get16(p + 2);
    if (m_Fd[1] >= 0)
    {
        m_Fec.AddMedia(sequence, datagram.SubSlice(FecCorrector::RTP_HEADER_SIZE, size - FecCorrector::RTP_HEADER_SIZE),
                       batch.m_Recovered);
    }
    m_Corrector.PutPacket(sequence, datagram.SubSlice(begin, end - begin), arrival, false, batch.m_Released);
}

// Rebuilt datagrams carry the bytes after the fixed RTP header; 2022-1 media has no CSRC,
// extension or padding, so these are the packets.
void TsInputIpSocket::HandleRecovered(Batch& batch)
{
    for (auto& recovered : batch.m_Recovered)
    {
        const uint64_t size = recovered.m_Data.GetSize();
        if (size == 0 || size % TsPacket::SIZE != 0)
        {
            continue;
        }
        m_Corrector.PutPacket(recovered.m_Sequence, recovered.m_Data, 0, true, batch.m_Released);
    }
    batch.m_Recovered.clear();
}

void TsInputIpSocket::AdaptWindow()
{
    const bool present = m_Fec.IsPresent();
    const uint32_t span = present ? m_Fec.GetSpan() : 0;
    if (present == m_FecActive && span == m_FecSpan)
    {
        return;
    }
    m_FecActive = present;
    m_FecSpan = span;
    if (m_Fd[1] < 0)
    {
        return;
    }
    // With FEC expected, a gap waits for the FEC of its matrix, which comes during the next one.
    uint32_t window = FEC_UNKNOWN_WINDOW;
    if (present && span != 0)
    {
        const uint32_t columns = m_Fec.GetStatus(false).m_Columns;
        window = span * 2 > columns ? span * 2 - columns : RtpCorrector::DEFAULT_WINDOW;
        if (window < RtpCorrector::DEFAULT_WINDOW)
        {
            window = RtpCorrector::DEFAULT_WINDOW;
        }
    }
    m_Corrector.SetWindow(window);
    m_Corrector.SetHoldTime(HoldTicks(true));
}

void TsInputIpSocket::Deliver(Batch& batch)
{
    // The status first: whoever sees these packets can rely on the framing they came in.
    if (batch.m_HaveStatus)
    {
        const uint64_t now = Zu::Time::GetTicks1M();
        if (!batch.m_HaveReported || batch.m_Status != batch.m_Reported || now - batch.m_ReportTime >= STATUS_REPEAT_US)
        {
            batch.m_Reported = batch.m_Status;
            batch.m_HaveReported = true;
            batch.m_ReportTime = now;
            ReportIpStatus(batch.m_Status);
        }
    }
    if (!batch.m_Released.empty())
    {
        const bool checkSync = !m_IgnoreSync.load(std::memory_order_relaxed);
        std::vector<TsPacket>& packets = batch.m_Packets;
        for (const auto& released : batch.m_Released)
        {
            const uint64_t size = released.m_Payload.GetSize();
            for (uint64_t offset = 0; offset + TsPacket::SIZE <= size; offset += TsPacket::SIZE)
            {
                if (checkSync && released.m_Payload[offset] != TsPacket::SYNC_BYTE)
                {
                    continue;
                }
                packets.emplace_back(released.m_Payload.SubSlice(offset, TsPacket::SIZE), released.m_Arrival);
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
            DeliverRunLocked(TsPacketSpan(packets.data(), packets.size()));
        }
        AddBytes(packets.size() * TsPacket::SIZE);
        packets.clear();
        batch.m_Released.clear();
    }
}
} // namespace Qor
