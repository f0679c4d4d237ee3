/*
 * Sends Ethernet frames out of one interface at their send times. SendFrame counts a frame as
 * pending and hands it to the shared PreciseScheduler together with its send time and flow. The
 * scheduler later calls TransmitBatch with due frames; it drops those later than the timeout and
 * passes the rest to sendmmsg on the pcap handle's socket, adding a transmit time when the
 * interface's root qdisc paces frames. ConfigureIf and the destructor first wait in
 * WaitForPendingFrames until the pending count reaches zero, withdrawing frames from the scheduler
 * if that takes too long, and only then close the handle. ConfigureIf then opens the interface,
 * probes its qdisc over netlink and installs the handle and the pacing settings together under
 * m_HandleLock.
 */
#include "PcapNetOutputIf.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"
#include "ZuThread.h"
#include "ZuTime.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Nanoseconds of `clock` at `microseconds` of the monotonic raw clock.
struct ClockOffset
{
    // Both clocks are read back to back. For example, raw at 10 s and the other clock at 15 s give
    // an offset of 5e9 ns, so At(10000000) returns 15e9.
    explicit ClockOffset(int clock)
    {
        timespec raw;
        timespec other;
        clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
        clock_gettime(clock, &other);
        // m_Now is the current reading of the clock, which TransmitBatch uses as the base for the
        // earliest allowed transmit time.
        m_Now = static_cast<int64_t>(other.tv_sec) * 1000000000LL + other.tv_nsec;
        m_Offset = m_Now - (static_cast<int64_t>(raw.tv_sec) * 1000000000LL + raw.tv_nsec);
    }
    int64_t At(uint64_t microseconds) const
    {
        return static_cast<int64_t>(microseconds) * 1000 + m_Offset;
    }
    int64_t m_Now;
    int64_t m_Offset;
};

// The kind (and etf's parameters) of one qdisc message, if it is the interface's root.
bool ReadRootQdisc(const nlmsghdr* header, unsigned int interfaceIndex, std::string& kind, tc_etf_qopt& etf)
{
    // Only the requested interface's root qdisc is read; for any other message kind and etf are
    // left untouched.
    const tcmsg* message = static_cast<const tcmsg*>(NLMSG_DATA(header));
    if (message->tcm_ifindex != static_cast<int>(interfaceIndex) || message->tcm_parent != TC_H_ROOT)
    {
        return false;
    }
    int length = static_cast<int>(TCA_PAYLOAD(header));
    for (const rtattr* attribute = TCA_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
    {
        if (attribute->rta_type == TCA_KIND)
        {
            // strnlen keeps the kind inside the attribute's payload even when the kind has no
            // terminator.
            kind.assign(static_cast<const char*>(RTA_DATA(attribute)), strnlen(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
        }
        else if (attribute->rta_type == TCA_OPTIONS)
        {
            int nestedLength = static_cast<int>(RTA_PAYLOAD(attribute));
            for (const rtattr* nested = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(nested, nestedLength);
                 nested = RTA_NEXT(nested, nestedLength))
            {
                // The etf parameters are copied only from an attribute at least as large as
                // tc_etf_qopt.
                if (nested->rta_type == TCA_ETF_PARMS && RTA_PAYLOAD(nested) >= sizeof(etf))
                {
                    memcpy(&etf, RTA_DATA(nested), sizeof(etf));
                }
            }
        }
    }
    return true;
}
} // namespace

PcapNetOutputIf::PcapNetOutputIf()
    : m_pHandle(nullptr)
    , m_PacingClock(-1)
    , m_PacingLeadNs(0)
    , m_PacingShiftNs(0)
    , m_Paced(false)
    , m_PendingFrames(0)
    , m_Timeout(DEFAULT_TIMEOUT)
    , m_SendBufferSize(0)
    , m_FailureSummaryPeriod(FAILURE_SUMMARY_PERIOD)
    , m_TeardownWait(DEFAULT_TEARDOWN_WAIT)
    , m_LastFailureLine(0)
    , m_UnreportedFailures(0)
    , m_FailureLineShown(false)
{
    // The scheduler singleton is obtained here so that it exists before this object's first frame.
    Qor::PreciseScheduler::GetInstance();
}

PcapNetOutputIf::~PcapNetOutputIf()
{
    // The state changes first so that senders keep away; the pending frames are then waited for,
    // because TransmitBatch uses both this object and the handle.
    SetConfigState(CONFIG_STATE_GOING_AWAY);
    WaitForPendingFrames();
    CloseHandle();
}

namespace
{
// The flow of a frame: its IPv4 UDP destination address and port, 0 for anything else. Each
// destination's frames stay in order on one transmit thread; destinations spread over them.
uint64_t FlowOf(const Zu::CSlice<unsigned char>& data)
{
    constexpr uint64_t ETH = 14;
    const unsigned char* p = data.GetData();
    if (p == nullptr || data.GetSize() < ETH + 20 + 4 || p[12] != 0x08 || p[13] != 0x00 || p[ETH + 9] != 17)
    {
        return 0;
    }
    // The IP header length is IHL times 4 bytes: an IHL of 5 gives 20 and 6 gives 24. Below 5 the
    // frame falls back to flow 0.
    const uint64_t ipHeader = static_cast<uint64_t>(p[ETH] & 0x0F) * 4;
    if (ipHeader < 20 || data.GetSize() < ETH + ipHeader + 4)
    {
        return 0;
    }
    const uint64_t address = static_cast<uint64_t>(p[ETH + 16]) << 24 | static_cast<uint64_t>(p[ETH + 17]) << 16 |
                             static_cast<uint64_t>(p[ETH + 18]) << 8 | p[ETH + 19];
    const unsigned char* udp = p + ETH + ipHeader;
    const uint64_t port = static_cast<uint64_t>(udp[2]) << 8 | udp[3];
    return address << 16 | port;
}
} // namespace

void PcapNetOutputIf::SendFrame(const Qor::EthFrame& frame)
{
    // The frame is counted before it is scheduled, so a wait that starts meanwhile already
    // includes it.
    m_PendingFrames.fetch_add(1, std::memory_order_relaxed);
    if (!Qor::PreciseScheduler::GetInstance().ScheduleFrame(
            frame.GetSendTime(), Zu::MakeFunctor<&PcapNetOutputIf::TransmitBatch>(this), frame.GetData(),
            m_Paced.load(std::memory_order_relaxed), FlowOf(frame.GetData())))
    {
        // Never queued (no transmit thread): lost, and nothing will ever end its wait.
        NotifyOutputOverflow();
        m_PendingFrames.fetch_sub(1);
    }
}

void PcapNetOutputIf::TransmitBatch(Qor::PreciseScheduler::Frame_t* frames, unsigned int count, Qor::Micros_t taken)
{
    const uint64_t now = taken.m_Value;
    const unsigned long timeout = m_Timeout.load(std::memory_order_relaxed);
    unsigned int dropped = 0;
    unsigned int failed = 0;
    {
        std::lock_guard<std::mutex> lock(m_HandleLock);
        if (m_pHandle == nullptr)
        {
            // Not open (failed open, or between close and reopen): the frames are lost.
            dropped = count;
        }
        else
        {
            // The pacing clock is read under the same lock as the handle, so a batch never mixes
            // one open's handle with another's pacing.
            const bool paced = m_PacingClock >= 0;
            const ClockOffset clock(paced ? m_PacingClock : CLOCK_MONOTONIC_RAW);
            const int64_t earliest = clock.m_Now + m_PacingLeadNs;
            unsigned int ready = 0;
            for (unsigned int i = 0; i < count; ++i)
            {
                const uint64_t due = frames[i].m_Due.m_Value;
                // Only frames that are past due can be dropped. For example, with due 1000 and a
                // timeout of 500, now 1600 drops the frame and now 1400 keeps it.
                if (now > due && now - due > timeout)
                {
                    ++dropped;
                    continue;
                }
                m_Vectors[ready] = {frames[i].m_Data.GetData(), static_cast<size_t>(frames[i].m_Data.GetSize())};
                msghdr& header = m_Messages[ready].msg_hdr;
                // The header is reset so that an unpaced batch does not carry control data left
                // over from an earlier paced one.
                header = msghdr();
                header.msg_iov = &m_Vectors[ready];
                header.msg_iovlen = 1;
                if (paced)
                {
                    header.msg_control = m_Control[ready].m_Data;
                    header.msg_controllen = sizeof(m_Control[ready].m_Data);
                    cmsghdr* control = CMSG_FIRSTHDR(&header);
                    control->cmsg_level = SOL_SOCKET;
                    control->cmsg_type = SCM_TXTIME;
                    control->cmsg_len = CMSG_LEN(sizeof(uint64_t));
                    // etf drops a frame whose time has passed: a late one leaves as soon as it can.
                    const uint64_t at = static_cast<uint64_t>(std::max(clock.At(due), earliest) - m_PacingShiftNs);
                    memcpy(CMSG_DATA(control), &at, sizeof(at));
                }
                ++ready;
            }
            // Frames go straight to the socket under the pcap handle, several per sendmmsg call.
            const int fd = pcap_fileno(m_pHandle);
            for (unsigned int sent = 0; sent < ready;)
            {
                // sendmmsg may send fewer frames than asked; the loop resumes at the first unsent
                // one, and EINTR retries the same frames.
                const int done = sendmmsg(fd, m_Messages + sent, ready - sent, 0);
                if (done > 0)
                {
                    sent += static_cast<unsigned int>(done);
                }
                else if (errno != EINTR)
                {
                    // The first frame of the rest was refused: it alone is lost.
                    ++failed;
                    ++sent;
                }
            }
        }
        // ReportFailures is only called here, under m_HandleLock, which also keeps its fields
        // consistent across concurrent batches.
        ReportFailures(failed, now);
    }
    for (unsigned int i = 0; i < dropped; ++i)
    {
        // Overflow is reported after the lock is released.
        NotifyOutputOverflow();
    }
    // Last touch of this object: the destructor may proceed once the count reaches 0.
    m_PendingFrames.fetch_sub(count);
}

void PcapNetOutputIf::ReportFailures(unsigned int failed, uint64_t now)
{
    const uint64_t period = m_FailureSummaryPeriod.load(std::memory_order_relaxed);
    // The first failure after a quiet period is logged at once; later ones accumulate into a
    // summary. For example, with a period of 1000000, a failure at 0 prints at once, 3 more at
    // 200000 are held, and a batch at 1000000 prints "3 frames refused".
    const bool quiet = !m_FailureLineShown || now - m_LastFailureLine >= period;
    // No single line is printed while a summary is still owed.
    if (failed != 0 && quiet && m_UnreportedFailures == 0)
    {
        Zu::MyPrintf("Failed to transmit data.");
        m_FailureLineShown = true;
        m_LastFailureLine = now;
        failed -= 1;
    }
    m_UnreportedFailures += failed;
    // The summary is only printed when a batch arrives; there is no timer.
    if (m_UnreportedFailures != 0 && now - m_LastFailureLine >= period)
    {
        Zu::MyPrintf("Failed to transmit data: %llu frames refused since the last report.",
                     static_cast<unsigned long long>(m_UnreportedFailures));
        m_UnreportedFailures = 0;
        m_LastFailureLine = now;
    }
}

int PcapNetOutputIf::GetPacingClock(unsigned int interfaceIndex, int64_t& leadNs)
{
    leadNs = 0;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
    {
        return -1;
    }
    struct
    {
        nlmsghdr m_Header;
        tcmsg m_Message;
    } request;
    memset(&request, 0, sizeof(request));
    request.m_Header.nlmsg_len = sizeof(request);
    request.m_Header.nlmsg_type = RTM_GETQDISC;
    // The dump may return several datagrams and qdiscs of other interfaces; ReadRootQdisc filters
    // by index.
    request.m_Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.m_Message.tcm_family = AF_UNSPEC;
    request.m_Message.tcm_ifindex = static_cast<int>(interfaceIndex);
    std::string kind;
    tc_etf_qopt etf;
    memset(&etf, 0, sizeof(etf));
    // A clockid of -1 marks that no etf parameters were seen.
    etf.clockid = -1;
    if (send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request)))
    {
        std::vector<char> buffer(32768);
        bool done = false;
        while (!done)
        {
            const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
            // An error or a closed socket ends the read with whatever was gathered so far.
            if (length <= 0)
            {
                break;
            }
            // Each message whole inside what was received, as NLMSG_OK checks, in unsigned terms.
            const size_t total = static_cast<size_t>(length);
            size_t offset = 0;
            while (offset + sizeof(nlmsghdr) <= total)
            {
                const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
                // A length beyond the received bytes ends this datagram instead of reading past
                // it.
                if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset)
                {
                    break;
                }
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
                {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == RTM_NEWQDISC)
                {
                    ReadRootQdisc(header, interfaceIndex, kind, etf);
                }
                // Messages are aligned to 4 bytes.
                offset += NLMSG_ALIGN(header->nlmsg_len);
            }
        }
    }
    close(fd);
    // fq paces against CLOCK_MONOTONIC and needs no lead.
    if (kind == "fq")
    {
        return CLOCK_MONOTONIC;
    }
    if (kind == "etf" && etf.clockid >= 0)
    {
        // Handed over at least its delta, and a little more, before the time.
        leadNs = static_cast<int64_t>(etf.delta) + 50000;
        return etf.clockid;
    }
    return -1;
}

int64_t PcapNetOutputIf::GetTimeNamespaceShift(int clock)
{
    // Only the monotonic and boottime clocks have time namespace offsets; any other clock gets no
    // shift.
    const char* name = clock == CLOCK_MONOTONIC ? "monotonic" : clock == CLOCK_BOOTTIME ? "boottime" : nullptr;
    FILE* file = name != nullptr ? fopen("/proc/self/timens_offsets", "re") : nullptr;
    if (file == nullptr)
    {
        return 0; // no such clock to shift, or a kernel without time namespaces
    }
    int64_t shift = 0;
    char label[32];
    long long seconds = 0;
    long long nanoseconds = 0;
    // Each line holds a label, seconds and nanoseconds, and the last matching line wins. For
    // example, "monotonic 5 0" gives 5000000000.
    while (fscanf(file, "%31s %lld %lld", label, &seconds, &nanoseconds) == 3)
    {
        if (strcmp(label, name) == 0)
        {
            shift = static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds;
        }
    }
    fclose(file);
    return shift;
}

void PcapNetOutputIf::ConfigureIf(const std::string& interfaceName)
{
    SetConfigState(CONFIG_STATE_RECONFIGURING);
    WaitForPendingFrames();
    CloseHandle();

    char error[PCAP_ERRBUF_SIZE] = "";
    // The interface is opened with promiscuous mode off.
    pcap_t* handle = pcap_open_live(interfaceName.c_str(), SNAPSHOT_LENGTH, 0, -1, error);
    if (handle == nullptr)
    {
        Zu::MyPrintf("Failed to open port for transmitting: %s", error);
        // Still not configured: senders keep away and the frames that come anyway are
        // counted as dropped.
        return;
    }
    const int fd = pcap_fileno(handle);
    const int sendBufferSize = m_SendBufferSize.load();
    // A size of 0 leaves the socket's default send buffer.
    if (sendBufferSize != 0)
    {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize));
    }
    int64_t leadNs = 0;
    // An unknown name gives index 0, which no root qdisc carries, so the frames go unpaced.
    int clock = GetPacingClock(if_nametoindex(interfaceName.c_str()), leadNs);
    if (clock >= 0)
    {
        sock_txtime txtime;
        memset(&txtime, 0, sizeof(txtime));
        txtime.clockid = clock;
        if (setsockopt(fd, SOL_SOCKET, SO_TXTIME, &txtime, sizeof(txtime)) != 0)
        {
            // If the socket refuses SO_TXTIME, frames are sent without a transmit time.
            clock = -1;
        }
    }
    const int64_t shift = clock >= 0 ? GetTimeNamespaceShift(clock) : 0;
    {
        std::lock_guard<std::mutex> lock(m_HandleLock);
        // A ConfigureIf running at the same time on another thread may have opened one too.
        if (m_pHandle != nullptr)
        {
            pcap_close(m_pHandle);
        }
        m_pHandle = handle;
        m_PacingClock = clock;
        m_PacingLeadNs = leadNs;
        m_PacingShiftNs = shift;
        m_Paced.store(clock >= 0);
    }
    SetConfigState(CONFIG_STATE_CONFIGURED);
}

void PcapNetOutputIf::SetTimeout(unsigned long timeout)
{
    m_Timeout.store(timeout);
}

void PcapNetOutputIf::SetSocketSendBufferSize(int size)
{
    m_SendBufferSize.store(size);
}

void PcapNetOutputIf::WaitForPendingFrames()
{
    Qor::PreciseScheduler& scheduler = Qor::PreciseScheduler::GetInstance();
    // The deadline is the teardown wait plus one scheduler wake period, in GetTicks1M's units.
    const uint64_t until = Zu::Time::GetTicks1M() + m_TeardownWait.load() + scheduler.GetWakePeriod();
    while (m_PendingFrames.load() != 0)
    {
        if (Zu::Time::GetTicks1M() >= until)
        {
            // Due wrongly far ahead (or the thread that sends them stalled): taken back, and
            // once Withdraw returns none of them will reach this object. What is left is only
            // what a sender queues meanwhile, taken back at the next round.
            const unsigned long withdrawn = scheduler.Withdraw(Zu::MakeFunctor<&PcapNetOutputIf::TransmitBatch>(this));
            for (unsigned long i = 0; i < withdrawn; ++i)
            {
                NotifyOutputOverflow();
            }
            m_PendingFrames.fetch_sub(withdrawn);
            // Once withdrawn frames have been subtracted and nothing is left, there is no need to
            // sleep again.
            if (m_PendingFrames.load() == 0)
            {
                break;
            }
        }
        if (!Zu::CThread::Sleep(1))
        {
            // A wake-up signal cut the sleep short; the frames must still be waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void PcapNetOutputIf::SetTeardownWait(uint64_t wait)
{
    m_TeardownWait.store(wait);
}

bool PcapNetOutputIf::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_HandleLock);
    return m_pHandle != nullptr;
}

void PcapNetOutputIf::SetFailureSummaryPeriod(uint64_t period)
{
    m_FailureSummaryPeriod.store(period);
}

bool PcapNetOutputIf::IsPacedByKernel() const
{
    return m_Paced.load();
}

void PcapNetOutputIf::CloseHandle()
{
    std::lock_guard<std::mutex> lock(m_HandleLock);
    if (m_pHandle != nullptr)
    {
        pcap_close(m_pHandle);
        m_pHandle = nullptr;
        // Pacing is cleared with the handle, so IsPacedByKernel reports false while the interface
        // is closed.
        m_PacingClock = -1;
        m_Paced.store(false);
    }
}
