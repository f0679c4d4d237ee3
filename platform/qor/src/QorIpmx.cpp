/*
 * Sends and receives the RTP and RTCP streams of an IPMX video and audio essence. IpmxOutput wraps
 * each packet in UDP, IPv4 and Ethernet headers in a pooled frame buffer and hands it, with a send
 * time, to the essence's network output; each essence (Leg) keeps its destination, addresses and
 * counters under its own mutex. IpmxInput opens, per essence, an RTP socket on the configured port
 * and an RTCP socket on the next, joins groups after SendIgmpJoin, and runs one receive thread
 * that reads batches, filters senders, checks packets and dispatches them. m_ConfigLock orders its
 * configuration, joins and thread start and stop.
 */
#include "QorIpmx.h"

#include "QorEthFrame.h"
#include "QorIpSocket.h"
#include "QorMediaTime.h"
#include "QorNetTools.h"
#include "QorPreciseScheduler.h"

#include "ZuPrintf.h"
#include "ZuThreadStart.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Qor
{
namespace
{
constexpr unsigned int ETH_SIZE = EthFrame::HEADER_SIZE;
constexpr unsigned int IP_SIZE = IpPacket::HEADER_SIZE;
constexpr unsigned int UDP_SIZE = IpPacket::UDP_HEADER_SIZE;

// The pool of frame buffers: enough for a large picture in flight; it grows in chunks.
constexpr unsigned int FRAME_POOL_CHUNK = 256;
constexpr unsigned int FRAME_POOL_MAX = 8192;
// Received datagrams are held by depacketizers until their unit is complete.
constexpr unsigned int RECEIVE_POOL_CHUNK = 256;
constexpr unsigned int RECEIVE_POOL_MAX = 16384;
// Room in the kernel for the burst of a large picture while the receive thread is busy.
constexpr int RTP_SOCKET_BUFFER = 4 * 1024 * 1024;
} // namespace

// ---- IpmxOutput ------------------------------------------------------------------------------
struct IpmxOutput::Leg
{
    // Guards the output, configuration, addresses, identification and last send time. The counters
    // are atomic and are read without it.
    mutable std::mutex m_Lock;
    std::shared_ptr<NetOutputIf> m_Output;
    IpPayloadReceive::IpConfig_t m_Config;
    Zu::CMacAddress m_SourceMac;
    Zu::CIpAddress m_SourceIp;
    Zu::CMacAddress m_ReceiverMac;
    // The IPv4 identification of the next frame, advanced per frame and wrapping at 65536.
    uint16_t m_Identification = 0;
    uint64_t m_LastRtpSendTime = 0; // the send time of the essence's last RTP packet
    std::atomic<uint64_t> m_RtpPackets{0};
    std::atomic<uint64_t> m_RtcpPackets{0};
    std::atomic<uint64_t> m_Bytes{0};
    // Packets dropped by any check in Send, whether before or after the frame was built.
    std::atomic<uint64_t> m_Unsent{0};
};

// Until SetClock is called, send times come from the system media clock.
IpmxOutput::IpmxOutput()
    : m_Pool(FRAME_POOL_CHUNK, FRAME_BUFFER_SIZE, FRAME_POOL_MAX)
    , m_Video(new Leg)
    , m_Audio(new Leg)
    , m_Clock(&SystemMediaClock::Instance())
{
}

IpmxOutput::~IpmxOutput() = default;

void IpmxOutput::SetClock(MediaClock& clock)
{
    // Stored atomically, since Send may read the clock on another thread.
    m_Clock.store(&clock);
}

void IpmxOutput::SetVideoNetOutputIf(const std::shared_ptr<NetOutputIf>& output)
{
    // old is declared before the lock guard, so it is destroyed after the guard: the last
    // reference to a replaced output is dropped with the lock already released.
    std::shared_ptr<NetOutputIf> old; // released outside the lock
    std::lock_guard<std::mutex> lock(m_Video->m_Lock);
    old.swap(m_Video->m_Output);
    m_Video->m_Output = output;
}

void IpmxOutput::SetAudioNetOutputIf(const std::shared_ptr<NetOutputIf>& output)
{
    std::shared_ptr<NetOutputIf> old;
    std::lock_guard<std::mutex> lock(m_Audio->m_Lock);
    old.swap(m_Audio->m_Output);
    m_Audio->m_Output = output;
}

// Each essence is updated under its own lock in turn, so a concurrent GetConfig may see the new
// video record with the old audio one.
void IpmxOutput::Configure(const IpmxCommonConfig_t& config)
{
    {
        std::lock_guard<std::mutex> lock(m_Video->m_Lock);
        m_Video->m_Config = config.m_Video;
    }
    std::lock_guard<std::mutex> lock(m_Audio->m_Lock);
    m_Audio->m_Config = config.m_Audio;
}

IpmxCommonConfig_t IpmxOutput::GetConfig() const
{
    IpmxCommonConfig_t config;
    {
        std::lock_guard<std::mutex> lock(m_Video->m_Lock);
        config.m_Video = m_Video->m_Config;
    }
    std::lock_guard<std::mutex> lock(m_Audio->m_Lock);
    config.m_Audio = m_Audio->m_Config;
    return config;
}

void IpmxOutput::SetVideoSource(const Zu::CMacAddress& mac, const Zu::CIpAddress& address)
{
    std::lock_guard<std::mutex> lock(m_Video->m_Lock);
    m_Video->m_SourceMac = mac;
    m_Video->m_SourceIp = address;
}

void IpmxOutput::SetAudioSource(const Zu::CMacAddress& mac, const Zu::CIpAddress& address)
{
    std::lock_guard<std::mutex> lock(m_Audio->m_Lock);
    m_Audio->m_SourceMac = mac;
    m_Audio->m_SourceIp = address;
}

void IpmxOutput::SetVideoDestinationMac(const Zu::CMacAddress& mac)
{
    std::lock_guard<std::mutex> lock(m_Video->m_Lock);
    m_Video->m_ReceiverMac = mac;
}

void IpmxOutput::SetAudioDestinationMac(const Zu::CMacAddress& mac)
{
    std::lock_guard<std::mutex> lock(m_Audio->m_Lock);
    m_Audio->m_ReceiverMac = mac;
}

IpmxOutput::LegStatus_t IpmxOutput::GetStatus(const Leg& leg) const
{
    // The counters are loaded one by one, so they are not one consistent snapshot. Ready needs a
    // nonzero destination address and port, a multicast destination or a valid receiver MAC, and a
    // configured network output, matching the checks Send makes for RTP packets.
    LegStatus_t status;
    status.m_RtpPackets = leg.m_RtpPackets.load();
    status.m_RtcpPackets = leg.m_RtcpPackets.load();
    status.m_Bytes = leg.m_Bytes.load();
    status.m_Unsent = leg.m_Unsent.load();
    std::shared_ptr<NetOutputIf> output;
    {
        std::lock_guard<std::mutex> lock(leg.m_Lock);
        const IpPayloadReceive::IpConfig_t& config = leg.m_Config;
        const bool destination = config.m_IpAddress.GetIpInt() != 0 && config.m_Port != 0;
        const bool mac = config.m_IpAddress.IsMulticast() || leg.m_ReceiverMac.IsValid();
        if (destination && mac)
        {
            output = leg.m_Output;
        }
    }
    // The network output is asked without the essence's lock (it calls its owner under its own).
    status.m_Ready = output && output->GetConfigState() == NetOutputIf::CONFIG_STATE_CONFIGURED;
    return status;
}

IpmxOutput::LegStatus_t IpmxOutput::GetVideoStatus() const
{
    return GetStatus(*m_Video);
}

IpmxOutput::LegStatus_t IpmxOutput::GetAudioStatus() const
{
    return GetStatus(*m_Audio);
}

void IpmxOutput::SendVideoPacket(const RtpPacket& packet)
{
    Send(*m_Video, packet.GetData(), false, GetClock().Now());
}

void IpmxOutput::SendVideoPacket(const RtpPacket& packet, unsigned long sendTime)
{
    Send(*m_Video, packet.GetData(), false, sendTime);
}

void IpmxOutput::SendAudioPacket(const RtpPacket& packet)
{
    Send(*m_Audio, packet.GetData(), false, GetClock().Now());
}

void IpmxOutput::SendAudioPacket(const RtpPacket& packet, unsigned long sendTime)
{
    Send(*m_Audio, packet.GetData(), false, sendTime);
}

void IpmxOutput::SendVideoRtcpPacket(const RtcpPacket& packet)
{
    Send(*m_Video, packet.GetData(), true, GetClock().Now());
}

void IpmxOutput::SendAudioRtcpPacket(const RtcpPacket& packet)
{
    Send(*m_Audio, packet.GetData(), true, GetClock().Now());
}

// Builds the whole frame, then sends it. Headers and payload are written under the essence's lock;
// the output is asked for its state and given the frame outside that lock. Every dropped packet
// counts in m_Unsent.
void IpmxOutput::Send(Leg& leg, const Zu::CSlice<unsigned char>& bytes, bool rtcp, unsigned long sendTime)
{
    const uint64_t size = bytes.GetSize();
    const uint64_t frameSize = ETH_SIZE + IP_SIZE + UDP_SIZE + size;
    Zu::CSlice<unsigned char> buffer;
    // An empty payload, a frame that would not fit FRAME_BUFFER_SIZE, or an exhausted pool drops
    // the packet before the lock is taken.
    if (size == 0 || frameSize > FRAME_BUFFER_SIZE || !m_Pool.GetBuffer(buffer))
    {
        ++leg.m_Unsent;
        return;
    }
    std::shared_ptr<NetOutputIf> output;
    EthFrame frame(buffer, frameSize);
    {
        std::lock_guard<std::mutex> lock(leg.m_Lock);
        const IpPayloadReceive::IpConfig_t& config = leg.m_Config;
        const Zu::CIpAddress& destination = config.m_IpAddress;
        const bool multicast = destination.IsMulticast();
        // Without an output, a destination address or port, or (for unicast) a receiver MAC,
        // nothing can be addressed. An RTCP packet also needs port + 1 to stay below 65536.
        if (!leg.m_Output || destination.GetIpInt() == 0 || config.m_Port == 0 ||
            (!multicast && !leg.m_ReceiverMac.IsValid()) || (rtcp && config.m_Port == 0xFFFF))
        {
            ++leg.m_Unsent;
            return;
        }
        output = leg.m_Output;
        // Only RTP packets take part in the ordering, and only those stamped at most MAX_LEAD
        // ahead of now.
        if (!rtcp && sendTime <= GetClock().Now() + PreciseScheduler::MAX_LEAD)
        {
            // The network output sends by time: an RTP packet stamped before the one before it (a
            // pace that moved earlier, a unit stamped while the last one's packets still wait)
            // would overtake it. It goes right after it instead, so the stream keeps its order;
            // unless it lies further before it than any pace reaches ahead: the time line stepped,
            // and the order starts again from it. A packet stamped further ahead than that is a
            // wrong time, which the network output's scheduler sends at once (and says so): it
            // orders nothing, so it never holds the packets after it.
            if (leg.m_LastRtpSendTime > sendTime && leg.m_LastRtpSendTime - sendTime <= PreciseScheduler::MAX_LEAD)
            {
                // For example, with the last RTP packet at 1000, this one stamped 990 and MAX_LEAD
                // above 10, this one is also sent at 1000.
                sendTime = static_cast<unsigned long>(leg.m_LastRtpSendTime);
            }
            // Remembered whether it moved or not, so the next packet is ordered after this one.
            leg.m_LastRtpSendTime = sendTime;
        }
        // RTCP goes to the port after RTP's, and the same port is written as both source and
        // destination.
        const uint16_t port = static_cast<uint16_t>(config.m_Port + (rtcp ? 1 : 0));
        unsigned char* ip = frame.GetBytes() + ETH_SIZE;
        unsigned char* udp = ip + IP_SIZE;
        const uint16_t udpLength = static_cast<uint16_t>(UDP_SIZE + size);
        std::memcpy(udp + UDP_SIZE, bytes.GetData(), size);
        Net::Put16(udp, port);
        Net::Put16(udp + 2, port);
        Net::Put16(udp + 4, udpLength);
        // The checksum field is zeroed first, because the checksum is computed over the UDP header
        // and payload together with both addresses.
        Net::Put16(udp + 6, 0);
        Net::Put16(udp + 6, Net::UdpChecksum(leg.m_SourceIp, destination, udp, udpLength));
        // The IPv4 total length covers the IPv4 header and the UDP datagram. The identification is
        // used, then advanced.
        IpPacket::WriteHeader(ip, leg.m_SourceIp, destination, IpPacket::PROTOCOL_UDP,
                              static_cast<uint16_t>(IP_SIZE + udpLength), leg.m_Identification++, TTL, 0);
        // A multicast destination gets the MAC derived from its group; a unicast one uses the
        // configured receiver MAC.
        frame.SetEthernetHeader(multicast ? GetMulticastMacAddress(destination) : leg.m_ReceiverMac,
                                leg.m_SourceMac, EthFrame::ETHERTYPE_IPV4);
    }
    // Outside the essence's lock: the network output calls its owner under its own lock, and
    // its owner may be changing this essence at that moment.
    if (output->GetConfigState() != NetOutputIf::CONFIG_STATE_CONFIGURED)
    {
        ++leg.m_Unsent;
        return;
    }
    frame.SetTimestamp(sendTime);
    output->SendFrame(frame);
    ++(rtcp ? leg.m_RtcpPackets : leg.m_RtpPackets);
    // Only payload bytes are counted, not the headers.
    leg.m_Bytes += size;
}

// ---- IpmxInput -------------------------------------------------------------------------------
struct IpmxInput::Leg
{
    explicit Leg(const char* name)
        : m_Name(name)
    {
    }

    const char* const m_Name;
    IpPayloadReceive::IpConfig_t m_Config; // what the sockets were opened for
    unsigned int m_InterfaceIndex = 0;
    int m_Fd[2] = {-1, -1}; // RTP, RTCP
    // True only when no socket of the essence had its group join fail; JOIN_INCOMPLETE counts as
    // joined.
    bool m_Joined = false;
    // The sender filter the receive thread applies, fixed while it runs.
    IpPayloadReceive::IgmpFilterMode_e m_FilterMode = IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
    std::vector<uint32_t> m_FilterList; // network byte order
    std::atomic<uint64_t> m_RtpPackets{0};
    std::atomic<uint64_t> m_RtcpPackets{0};
    // m_Foreign counts datagrams the sender filter refused or that came without a sender address.
    // m_Invalid counts truncated datagrams and those failing the RTP or RTCP checks.
    std::atomic<uint64_t> m_Foreign{0};
    std::atomic<uint64_t> m_Invalid{0};

    // The record names something to receive.
    bool Wanted() const
    {
        return m_Config.m_Port != 0 && m_Config.m_IpAddress.GetIpInt() != 0;
    }

    bool Accepts(uint32_t sender) const
    {
        bool listed = false;
        for (uint32_t allowed : m_FilterList)
        {
            listed = listed || allowed == sender;
        }
        if (m_FilterMode == IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE)
        {
            return m_FilterList.empty() || listed;
        }
        return !listed;
    }
};

// The slots of one recvmmsg call: buffers from the pool, reused while nobody else holds them.
struct IpmxInput::Batch
{
    Batch()
        : m_Messages(BATCH)
        , m_Vectors(BATCH)
        , m_Senders(BATCH)
        , m_Buffers(BATCH)
    {
    }

    std::vector<mmsghdr> m_Messages;
    std::vector<iovec> m_Vectors;
    // Filled through msg_name with each datagram's source address, for the sender filter.
    std::vector<sockaddr_in> m_Senders;
    std::vector<Zu::CSlice<unsigned char>> m_Buffers;
};

IpmxInput::IpmxInput()
    : m_Video(new Leg("Video"))
    , m_Audio(new Leg("Audio"))
    , m_WantRunning(false)
    , m_Joined(false)
    , m_WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_Quit(false)
    , m_Pool(RECEIVE_POOL_CHUNK, BUFFER_SIZE, RECEIVE_POOL_MAX)
{
}

IpmxInput::~IpmxInput()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // The thread is stopped first, since it reads the sockets about to be closed.
    StopThreadLocked();
    if (m_Joined)
    {
        LeaveLegLocked(*m_Video);
        LeaveLegLocked(*m_Audio);
    }
    CloseLegLocked(*m_Video);
    CloseLegLocked(*m_Audio);
    if (m_WakeFd >= 0)
    {
        close(m_WakeFd);
    }
}

// An essence whose record is unchanged keeps its sockets and memberships: changing only the audio
// record reopens only the audio sockets, with the thread paused meanwhile. Returns false if any
// essence failed to open.
bool IpmxInput::Configure(const IpmxCommonConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    Leg* legs[2] = {m_Video.get(), m_Audio.get()};
    const IpPayloadReceive::IpConfig_t* configs[2] = {&config.m_Video, &config.m_Audio};
    bool reopen[2];
    for (int i = 0; i < 2; ++i)
    {
        // An essence whose sockets could not be opened (an interface not there yet) is tried
        // again with the same record.
        reopen[i] = *configs[i] != legs[i]->m_Config || (legs[i]->Wanted() && legs[i]->m_Fd[0] < 0);
    }
    if (!reopen[0] && !reopen[1])
    {
        return true;
    }
    // The thread reads a fixed set of sockets: it pauses while they change.
    const bool running = m_Thread.joinable();
    StopThreadLocked();
    bool ok = true;
    for (int i = 0; i < 2; ++i)
    {
        if (!reopen[i])
        {
            continue;
        }
        if (m_Joined)
        {
            LeaveLegLocked(*legs[i]);
        }
        CloseLegLocked(*legs[i]);
        // ok comes after the call, so every essence is opened even after one has failed.
        ok = OpenLegLocked(*legs[i], *configs[i]) && ok;
        if (m_Joined)
        {
            // Membership requested by SendIgmpJoin is taken up again on the new sockets.
            JoinLegLocked(*legs[i]);
        }
    }
    if (running || m_WantRunning)
    {
        StartThreadLocked();
    }
    return ok;
}

bool IpmxInput::OpenLegLocked(Leg& leg, const IpPayloadReceive::IpConfig_t& config)
{
    // The record and filter are stored before anything can fail, so Configure's retry test (wanted
    // but without a socket) finds the essence on the next call.
    leg.m_Config = config;
    leg.m_FilterMode = config.m_IgmpFilterMode;
    leg.m_FilterList.clear();
    for (const Zu::CIpAddress& source : config.m_IgmpFilterList)
    {
        leg.m_FilterList.push_back(htonl(source.GetIpInt()));
    }
    if (!leg.Wanted())
    {
        return true; // an essence that is not received
    }
    const INTERNAL::IpSocketLog_t log = {"Configure", 0};
    if (!INTERNAL::FindInterface(config.m_InterfaceName, leg.m_InterfaceIndex, log))
    {
        return false;
    }
    // Rejected because the RTCP socket binds port + 1, which would wrap to 0.
    if (config.m_Port == 0xFFFF)
    {
        Zu::MyPrintf("Configure(): %s port %u leaves no port for RTCP.", leg.m_Name,
                     static_cast<unsigned int>(config.m_Port));
        return false;
    }
    for (int k = 0; k < 2; ++k)
    {
        // Socket k = 0 is RTP, on the port with a 4 MiB receive buffer; k = 1 is RTCP, on the next
        // port with the default buffer. Both are non-blocking and have no kernel timestamps.
        leg.m_Fd[k] = INTERNAL::OpenUdpSocket(config.m_IpAddress, static_cast<uint16_t>(config.m_Port + k),
                                              k == 0 ? RTP_SOCKET_BUFFER : 0, INTERNAL::UDP_SOCKET_NONBLOCKING, log);
        if (leg.m_Fd[k] < 0)
        {
            // If the RTCP socket fails, the RTP socket already opened is closed too, so an essence
            // has both sockets or neither.
            CloseLegLocked(leg);
            return false;
        }
    }
    return true;
}

void IpmxInput::CloseLegLocked(Leg& leg)
{
    for (int& fd : leg.m_Fd)
    {
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
    }
    // Closing a socket drops its memberships, so the essence no longer counts as joined.
    leg.m_Joined = false;
}

void IpmxInput::JoinLegLocked(Leg& leg)
{
    // Unicast essences and essences without sockets have nothing to join, and an essence already
    // joined is not joined twice.
    if (leg.m_Joined || leg.m_Fd[0] < 0 || !leg.m_Config.m_IpAddress.IsMulticast())
    {
        return;
    }
    const INTERNAL::IpSocketLog_t log = {"SendIgmpJoin", 0};
    bool joined = true;
    for (int fd : leg.m_Fd)
    {
        // Both sockets join, so RTP and RTCP each receive the group; the second join is attempted
        // even after the first fails.
        joined = INTERNAL::JoinGroup(fd, leg.m_InterfaceIndex, leg.m_Config, log) != INTERNAL::JOIN_FAILED && joined;
    }
    leg.m_Joined = joined;
}

void IpmxInput::LeaveLegLocked(Leg& leg)
{
    if (!leg.m_Joined)
    {
        return;
    }
    for (int fd : leg.m_Fd)
    {
        if (fd >= 0)
        {
            INTERNAL::LeaveGroup(fd, leg.m_InterfaceIndex, leg.m_Config.m_IpAddress);
        }
    }
    leg.m_Joined = false;
}

void IpmxInput::SendIgmpJoin()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Records that membership is wanted, so Configure rejoins the essences it reopens.
    m_Joined = true;
    JoinLegLocked(*m_Video);
    JoinLegLocked(*m_Audio);
}

void IpmxInput::SendIgmpLeave()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_Joined = false;
    LeaveLegLocked(*m_Video);
    LeaveLegLocked(*m_Audio);
}

void IpmxInput::Start()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    // Also makes Configure restart the thread after it reopens sockets.
    m_WantRunning = true;
    StartThreadLocked();
}

void IpmxInput::Stop()
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_WantRunning = false;
    StopThreadLocked();
}

bool IpmxInput::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    return m_Thread.joinable();
}

void IpmxInput::StartThreadLocked()
{
    if (m_Thread.joinable())
    {
        return;
    }
    // Reset before the start, because StopReceiveThread leaves it set.
    m_Quit = false;
    // Without a thread the input stays wanted but stopped: the next Start or Configure tries again.
    Zu::StartThread(m_Thread, "IPMX input", [this] { Run(); });
}

void IpmxInput::StopThreadLocked()
{
    INTERNAL::StopReceiveThread(m_Thread, m_Quit, m_WakeFd);
}

IpmxCommonConfig_t IpmxInput::GetConfig() const
{
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    IpmxCommonConfig_t config;
    config.m_Video = m_Video->m_Config;
    config.m_Audio = m_Audio->m_Config;
    return config;
}

IpmxInput::LegStatus_t IpmxInput::GetStatus(const Leg& leg) const
{
    LegStatus_t status;
    status.m_RtpPackets = leg.m_RtpPackets.load();
    status.m_RtcpPackets = leg.m_RtcpPackets.load();
    status.m_Foreign = leg.m_Foreign.load();
    status.m_Invalid = leg.m_Invalid.load();
    return status;
}

IpmxInput::LegStatus_t IpmxInput::GetVideoStatus() const
{
    return GetStatus(*m_Video);
}

IpmxInput::LegStatus_t IpmxInput::GetAudioStatus() const
{
    return GetStatus(*m_Audio);
}

void IpmxInput::Run()
{
    pthread_setname_np(pthread_self(), "QOR-IpmxInput");
    // The sockets do not change while the thread runs (Configure stops it first).
    struct Source
    {
        Leg* m_Leg;
        bool m_Rtcp;
    };
    // fds and sources run in parallel. Entry 0 is the wake eventfd with no source; each other
    // entry names the essence and stream of one open socket.
    std::vector<pollfd> fds;
    std::vector<Source> sources;
    fds.push_back({m_WakeFd, POLLIN, 0});
    sources.push_back({nullptr, false});
    // RTCP first: a sender's report goes out before the packets it describes, and read first
    // it is applied before them (the first audio packets need it).
    for (int k = 1; k >= 0; --k)
    {
        for (Leg* leg : {m_Video.get(), m_Audio.get()})
        {
            if (leg->m_Fd[k] >= 0)
            {
                fds.push_back({leg->m_Fd[k], POLLIN, 0});
                sources.push_back({leg, k == 1});
            }
        }
    }
    Batch batch;
    while (!m_Quit.load())
    {
        // No timeout is set. The eventfd written by StopReceiveThread stays readable until it is
        // cleared after the join, so poll returns and m_Quit is seen. A signal (EINTR) just polls
        // again; any other error ends the thread.
        const int ready = poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno != EINTR)
        {
            Zu::MyPrintf("Run(): poll failed: %s", strerror(errno));
            return;
        }
        // Entry 0 is skipped, so the wake is never read here. Each ready socket gets one batch per
        // round; a socket with more queued stays readable and is read in the next round.
        for (size_t i = 1; i < fds.size() && !m_Quit.load(); ++i)
        {
            if ((fds[i].revents & POLLIN) != 0)
            {
                ReadSocket(*sources[i].m_Leg, sources[i].m_Rtcp, batch);
            }
        }
    }
}

// Readies up to BATCH slots, reads one batch without waiting, and handles each datagram in order.
void IpmxInput::ReadSocket(Leg& leg, bool rtcp, Batch& batch)
{
    const int fd = leg.m_Fd[rtcp ? 1 : 0];
    unsigned int slots = 0;
    for (; slots < BATCH; ++slots)
    {
        Zu::CSlice<unsigned char>& buffer = batch.m_Buffers[slots];
        // A buffer held only by its slot (count 1) is reused; one still held downstream is
        // replaced from the pool, stopping at the first buffer the pool cannot give.
        if (buffer.GetData() == nullptr || buffer.GetRef()->GetCount() != 1)
        {
            buffer.Reset();
            if (!m_Pool.GetBuffer(buffer))
            {
                break;
            }
        }
        batch.m_Vectors[slots].iov_base = buffer.GetData();
        batch.m_Vectors[slots].iov_len = buffer.GetSize();
        msghdr& header = batch.m_Messages[slots].msg_hdr;
        std::memset(&header, 0, sizeof(header));
        header.msg_name = &batch.m_Senders[slots];
        // Set each time because recvmmsg writes back the length of the sender address it stored.
        header.msg_namelen = sizeof(sockaddr_in);
        header.msg_iov = &batch.m_Vectors[slots];
        header.msg_iovlen = 1;
        batch.m_Messages[slots].msg_len = 0;
    }
    if (slots == 0)
    {
        // Every buffer is held downstream: leave the datagrams queued, without spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    // With nothing queued, recvmmsg returns -1 (EAGAIN) and the loop below does not run.
    const int received = recvmmsg(fd, batch.m_Messages.data(), slots, MSG_DONTWAIT, nullptr);
    for (int k = 0; k < received; ++k)
    {
        const msghdr& header = batch.m_Messages[k].msg_hdr;
        const uint32_t size = batch.m_Messages[k].msg_len;
        // The sender filter comes first, so refused datagrams are not counted in the bitrate.
        if (header.msg_namelen < sizeof(sockaddr_in) || !leg.Accepts(batch.m_Senders[k].sin_addr.s_addr))
        {
            ++leg.m_Foreign;
            continue;
        }
        // Accepted datagrams count toward the bitrate even when they turn out truncated or
        // invalid.
        AddBytes(size);
        // A datagram larger than BUFFER_SIZE is cut by the kernel, then dropped here.
        if ((header.msg_flags & MSG_TRUNC) != 0)
        {
            ++leg.m_Invalid;
            continue;
        }
        // A view of the slot's buffer, not a copy. A handler that keeps it raises the buffer's
        // count, and the slot then takes a fresh buffer next time.
        const Zu::CSlice<unsigned char> datagram = batch.m_Buffers[k].Head(size);
        if (rtcp)
        {
            const RtcpPacket packet(datagram);
            // An RTCP packet is handled only with version 2 and a nonzero length.
            if (packet.GetVersion() != 2 || packet.GetLength() == 0)
            {
                ++leg.m_Invalid;
                continue;
            }
            ++leg.m_RtcpPackets;
            // The essence is told apart by comparing the Leg's address.
            if (&leg == m_Video.get())
            {
                HandleVideoRtcp(packet);
            }
            else
            {
                HandleAudioRtcp(packet);
            }
            continue;
        }
        const RtpPacket packet(datagram);
        if (!packet.IsValid())
        {
            ++leg.m_Invalid;
            continue;
        }
        ++leg.m_RtpPackets;
        if (&leg == m_Video.get())
        {
            HandleVideoRtp(packet);
        }
        else
        {
            HandleAudioRtp(packet);
        }
    }
}
} // namespace Qor
