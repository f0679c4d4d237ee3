/*
 * Implements the UDP receive helpers shared by the IP inputs on Linux sockets. OpenUdpSocket opens
 * and binds a socket, JoinGroup and LeaveGroup manage its multicast memberships, and
 * SendIgmpReport builds its own report on a raw socket. A receive thread waits on its sockets and
 * an eventfd (SleepUntil paces it), reads with UdpBatchReceiver::Receive, then takes GetDatagram
 * and GetArrival per datagram. StopReceiveThread ends the thread through the same eventfd. Arrival
 * times are 27 MHz ticks; MeasureClockOffset moves kernel stamps onto the monotonic raw clock.
 */
#include "QorIpSocket.h"

#include "QorNetTools.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

namespace Qor
{
namespace INTERNAL
{
namespace
{
// Builds an IPv4 socket address, converting the address integer and the port to network order;
// zeroing first clears sin_zero and any padding.
sockaddr_in MakeAddress(const Zu::CIpAddress& address, uint16_t port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof(result));
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address.GetIpInt());
    return result;
}

void Log(const IpSocketLog_t& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a 256-byte buffer, so a longer message is cut at 255 characters. With a path, the
// first letter is lowered so the message reads on after "Path n: ". For example, "Interface eth9
// not found." becomes "Path 2: interface eth9 not found."
void Log(const IpSocketLog_t& log, const char* format, ...)
{
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (log.m_Path == 0)
    {
        Zu::MyPrintf("%s(): %s", log.m_Operation, message);
        return;
    }
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    Zu::MyPrintf("%s(): Path %u: %s", log.m_Operation, log.m_Path, message);
}

// Converts nanoseconds to 27 MHz ticks (27 per 1000 ns) and treats negative values as 0. Whole
// seconds and the remainder are scaled separately so the product cannot overflow 64 bits:
// 1500000000 ns gives 1 * 27000000 + 500000000 * 27 / 1000 = 40500000 ticks.
uint64_t NsToTicks27M(int64_t ns)
{
    if (ns < 0)
    {
        return 0;
    }
    const uint64_t value = static_cast<uint64_t>(ns);
    return value / 1000000000ULL * 27000000ULL + value % 1000000000ULL * 27ULL / 1000ULL;
}

// The request for an any-source join or leave. The group's sockaddr_in is copied into the
// request's larger address field, with port 0 since memberships have no port.
group_req GroupRequest(unsigned int interfaceIndex, const Zu::CIpAddress& group)
{
    group_req request;
    std::memset(&request, 0, sizeof(request));
    request.gr_interface = interfaceIndex;
    const sockaddr_in address = MakeAddress(group, 0);
    std::memcpy(&request.gr_group, &address, sizeof(address));
    return request;
}

// The same for one source of the group, used both for source-specific joins and for blocking a
// source.
group_source_req SourceRequest(unsigned int interfaceIndex, const Zu::CIpAddress& group, const Zu::CIpAddress& source)
{
    group_source_req request;
    std::memset(&request, 0, sizeof(request));
    request.gsr_interface = interfaceIndex;
    const sockaddr_in address = MakeAddress(group, 0);
    const sockaddr_in from = MakeAddress(source, 0);
    std::memcpy(&request.gsr_group, &address, sizeof(address));
    std::memcpy(&request.gsr_source, &from, sizeof(from));
    return request;
}

// Reads a clock as signed nanoseconds, the form MeasureClockOffset expects of its clock reader.
int64_t ClockNs(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
} // namespace

bool FindInterface(const std::string& name, unsigned int& index, const IpSocketLog_t& log)
{
    index = 0;
    if (name.empty())
    {
        return true;
    }
    // if_nametoindex returns 0 for an unknown name, which is how the failure is recognised; index
    // is then 0, as it is for an empty name.
    index = if_nametoindex(name.c_str());
    if (index == 0)
    {
        Log(log, "Interface %s not found.", name.c_str());
        return false;
    }
    return true;
}

int OpenUdpSocket(const Zu::CIpAddress& address, uint16_t port, int bufferSize, unsigned int flags,
                  const IpSocketLog_t& log)
{
    // The socket is always close-on-exec, and non-blocking only when the flag asks for it.
    const int type = SOCK_DGRAM | SOCK_CLOEXEC | ((flags & UDP_SOCKET_NONBLOCKING) != 0 ? SOCK_NONBLOCK : 0);
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0)
    {
        Log(log, "socket failed: %s", strerror(errno));
        return -1;
    }
    const int on = 1;
    const int off = 0;
    // SO_REUSEADDR lets several sockets bind the same address and port, as when two inputs receive
    // one group.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if ((flags & UDP_SOCKET_TIMESTAMPS) != 0)
    {
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    // On Linux, SO_RCVBUFFORCE may exceed the system maximum but needs privilege. When it fails,
    // SO_RCVBUF asks for the size within that maximum.
    if (bufferSize > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof(bufferSize)) != 0)
    {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    }
    if (address.IsMulticast())
    {
        // Only the groups this socket joined itself, on the interface it joined them: two
        // sockets may use the same group and port on two interfaces.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    }
    // Binding to the given address rather than to any address keeps datagrams sent to other
    // addresses on the same port out of this socket.
    const sockaddr_in local = MakeAddress(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    {
        Log(log, "bind to %s:%u failed: %s", address.GetIp(false).c_str(), static_cast<unsigned int>(port),
            strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

JoinResult_e JoinGroup(int fd, unsigned int interfaceIndex, const IpPayloadReceive::IpConfig_t& config,
                       const IpSocketLog_t& log)
{
    // Include with an empty list is handled as a plain group join, since a source-specific join
    // needs sources.
    const bool include =
        config.m_IgmpFilterMode == IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE && !config.m_IgmpFilterList.empty();
    JoinResult_e result = JOIN_DONE;
    if (include)
    {
        // Source-specific: one join per allowed source.
        for (const Zu::CIpAddress& source : config.m_IgmpFilterList)
        {
            const group_source_req request = SourceRequest(interfaceIndex, config.m_IpAddress, source);
            // EADDRINUSE reports a membership the socket already holds, so a repeated join is not
            // a failure.
            if (setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &request, sizeof(request)) != 0 &&
                errno != EADDRINUSE)
            {
                Log(log, "Failed to join %s from %s: %s", config.m_IpAddress.GetIp(false).c_str(),
                    source.GetIp(false).c_str(), strerror(errno));
                result = JOIN_INCOMPLETE;
            }
        }
        // In include mode the group is never joined for all sources, only for the listed ones.
        return result;
    }
    const group_req request = GroupRequest(interfaceIndex, config.m_IpAddress);
    if (setsockopt(fd, IPPROTO_IP, MCAST_JOIN_GROUP, &request, sizeof(request)) != 0 && errno != EADDRINUSE)
    {
        Log(log, "Failed to join %s: %s", config.m_IpAddress.GetIp(false).c_str(), strerror(errno));
        return JOIN_FAILED;
    }
    // Include with an empty list ends here, joined for any source.
    if (config.m_IgmpFilterMode != IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE)
    {
        return result;
    }
    for (const Zu::CIpAddress& source : config.m_IgmpFilterList)
    {
        const group_source_req block = SourceRequest(interfaceIndex, config.m_IpAddress, source);
        // Each listed source is blocked after the group join. A source that cannot be blocked
        // leaves the group joined and makes the result JOIN_INCOMPLETE; EADDRNOTAVAIL is not
        // counted as a failure.
        if (setsockopt(fd, IPPROTO_IP, MCAST_BLOCK_SOURCE, &block, sizeof(block)) != 0 && errno != EADDRNOTAVAIL)
        {
            Log(log, "Failed to block %s for %s: %s", source.GetIp(false).c_str(),
                config.m_IpAddress.GetIp(false).c_str(), strerror(errno));
            result = JOIN_INCOMPLETE;
        }
    }
    return result;
}

void LeaveGroup(int fd, unsigned int interfaceIndex, const Zu::CIpAddress& group)
{
    const group_req request = GroupRequest(interfaceIndex, group);
    // Errors are ignored here; closing the socket also drops its memberships.
    setsockopt(fd, IPPROTO_IP, MCAST_LEAVE_GROUP, &request, sizeof(request));
}

void SendIgmpReport(unsigned int interfaceIndex, const IpPayloadReceive::IpConfig_t& config,
                    const IpSocketLog_t& log)
{
    if (!config.m_IpAddress.IsMulticast())
    {
        return;
    }
    const bool include =
        config.m_IgmpFilterMode == IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE && !config.m_IgmpFilterList.empty();
    const bool exclude = config.m_IgmpFilterMode == IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
    // Include with an empty list gives an exclude record with no sources, which is the any-source
    // state. Include or exclude with n listed sources carries those n addresses.
    const size_t sources = (include || exclude) ? config.m_IgmpFilterList.size() : 0;
    // More than 256 sources would not fit the fixed buffer below, so nothing is sent.
    if (sources > 256)
    {
        return;
    }
    // 16 bytes of header and record, then 4 bytes per source. Only the first 16 are zeroed, since
    // each source address is written in full.
    unsigned char message[16 + 4 * 256];
    std::memset(message, 0, 16);
    message[0] = 0x22;
    Net::Put16(message + 6, 1);
    message[8] = include ? 1 : 2; // MODE_IS_INCLUDE, MODE_IS_EXCLUDE
    Net::Put16(message + 10, static_cast<uint16_t>(sources));
    Net::Put32(message + 12, config.m_IpAddress.GetIpInt());
    for (size_t i = 0; i < sources; ++i)
    {
        Net::Put32(message + 16 + 4 * i, config.m_IgmpFilterList[i].GetIpInt());
    }
    const size_t size = 16 + 4 * sources;
    // The checksum field (bytes 2 and 3) is still zero from the memset when the checksum over the
    // whole message is computed.
    Net::Put16(message + 2, Net::InternetChecksum(message, size));

    // A raw IGMP socket, so the kernel adds the IPv4 header. On Linux this needs privilege; a
    // failure is only logged.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
    if (fd < 0)
    {
        Log(log, "Failed to send an IGMP report: %s", strerror(errno));
        return;
    }
    ip_mreqn interface;
    std::memset(&interface, 0, sizeof(interface));
    interface.imr_ifindex = static_cast<int>(interfaceIndex);
    // The report leaves on the chosen interface with TTL 1, so no router forwards it, and with the
    // Router Alert option set through IP_OPTIONS.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface));
    const unsigned char ttl = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    const unsigned char routerAlert[4] = {0x94, 0x04, 0x00, 0x00};
    setsockopt(fd, IPPROTO_IP, IP_OPTIONS, routerAlert, sizeof(routerAlert));
    const sockaddr_in to = MakeAddress(Zu::CIpAddress(224, 0, 0, 22), 0);
    if (sendto(fd, message, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
    {
        Log(log, "Failed to send an IGMP report: %s", strerror(errno));
    }
    close(fd);
}

void DrainSocket(int fd, unsigned int bufferSize)
{
    std::vector<unsigned char> scrap(bufferSize);
    // With MSG_DONTWAIT, recv takes one datagram per call, however large, until the queue is empty
    // and recv fails with EAGAIN or another error stops it.
    while (recv(fd, scrap.data(), scrap.size(), MSG_DONTWAIT) >= 0)
    {
    }
}

void StopReceiveThread(std::thread& thread, std::atomic<bool>& quit, int wakeFd)
{
    if (!thread.joinable())
    {
        return;
    }
    // The flag is set before the wake, so the thread, woken by the eventfd becoming readable, sees
    // it.
    quit = true;
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0)
    {
        // The thread also sees the flag at its next poll timeout.
    }
    thread.join();
    uint64_t drain = 0;
    // The counter is read back after the join so the next receive thread's poll does not wake at
    // once on the old wake.
    if (read(wakeFd, &drain, sizeof(drain)) < 0)
    {
        // Nothing was pending.
    }
}

ClockOffset_t MeasureClockOffset(ClockRead_t read)
{
    ClockOffset_t measured;
    // Tries stop early once a pair of raw reads lies within CLOSE_READ_NS. The first try always
    // runs, since gap starts at INT64_MAX.
    for (int attempt = 0; attempt < ClockOffset_t::TRIES && measured.gap > ClockOffset_t::CLOSE_READ_NS; ++attempt)
    {
        const int64_t before = read(CLOCK_MONOTONIC_RAW);
        const int64_t wall = read(CLOCK_REALTIME);
        const int64_t after = read(CLOCK_MONOTONIC_RAW);
        measured.at = after;
        if (after - before < measured.gap)
        {
            measured.gap = after - before;
            // The wall read is taken as lying midway between the raw reads: before 1000, wall
            // 5000, after 1600 gives gap 600 and offset 5000 - 1300 = 3700 ns. Only a closer pair
            // replaces the offset, while at follows every try.
            measured.offset = wall - (before + measured.gap / 2);
        }
    }
    return measured;
}

void SleepUntil(uint64_t until, int wakeFd)
{
    const uint64_t now = Zu::Time::GetTicks1M();
    if (until <= now)
    {
        return;
    }
    const uint64_t wait = until - now;
    // The wait in µs is split into the timespec: 2500000 µs is 2 s and 500000000 ns.
    const timespec timeout = {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000 * 1000)};
    pollfd wake = {wakeFd, POLLIN, 0};
    // Returns on timeout, on the eventfd becoming readable, or on a signal. The eventfd is not
    // read here, so a wake stays pending for the caller.
    ppoll(&wake, 1, &timeout, nullptr);
}

UdpBatchReceiver::UdpBatchReceiver(unsigned int capacity, bool timestamps)
    : m_Capacity(capacity)
    , m_Timestamps(timestamps)
    , m_Messages(capacity)
    , m_Vectors(capacity)
    , m_Control(timestamps ? capacity : 0)
    , m_Buffers(capacity)
    , m_Prepared(0)
    , m_Now(0)
    , m_Offset()
{
}

int UdpBatchReceiver::Receive(int fd, BufferPool& pool)
{
    unsigned int slots = 0;
    for (; slots < m_Capacity; ++slots)
    {
        Zu::CSlice<unsigned char>& buffer = m_Buffers[slots];
        // A buffer nobody else holds any more is read into again as it is.
        if (buffer.GetData() == nullptr || buffer.GetRef()->GetCount() != 1)
        {
            buffer.Reset();
            if (!pool.GetBuffer(buffer))
            {
                break;
            }
        }
        m_Vectors[slots].iov_base = buffer.GetData();
        m_Vectors[slots].iov_len = buffer.GetSize();
        msghdr& header = m_Messages[slots].msg_hdr;
        // The header is reset each time because recvmmsg writes msg_flags and msg_controllen back
        // into it.
        std::memset(&header, 0, sizeof(header));
        header.msg_iov = &m_Vectors[slots];
        header.msg_iovlen = 1;
        if (m_Timestamps)
        {
            header.msg_control = m_Control[slots].m_Data;
            header.msg_controllen = sizeof(m_Control[slots].m_Data);
        }
        m_Messages[slots].msg_len = 0;
    }
    // Recorded even when the read then finds nothing, so a caller can tell an exhausted pool (0
    // slots) from an empty socket.
    m_Prepared = slots;
    if (slots == 0)
    {
        return 0;
    }
    // With MSG_DONTWAIT and nothing queued, recvmmsg returns -1 (EAGAIN), which is reported as 0.
    // The msg_len of each message read holds its datagram's length.
    const int received = recvmmsg(fd, m_Messages.data(), slots, MSG_DONTWAIT, nullptr);
    if (received <= 0)
    {
        return 0;
    }
    if (m_Timestamps)
    {
        // Kernel receive times are wall-clock; they are moved onto the monotonic raw clock. A
        // measurement no closer than the last one of the past second keeps that.
        const ClockOffset_t measured = MeasureClockOffset(ClockNs);
        // m_Offset starts with the largest gap, so the first measurement always replaces it.
        // Later, a wider gap replaces it only once the kept measurement is over a second old.
        if (measured.gap <= m_Offset.gap || measured.at - m_Offset.at > OFFSET_KEEP_NS)
        {
            m_Offset = measured;
        }
        // The batch time comes from the raw clock read of the measurement, so it and the converted
        // kernel stamps share one clock.
        m_Now = NsToTicks27M(measured.at);
    }
    else
    {
        m_Now = Zu::Time::GetTicks27M();
    }
    return received;
}

uint64_t UdpBatchReceiver::GetArrival(int k) const
{
    uint64_t arrival = m_Now;
    // A thread held up while it measured (every try) would move the whole batch that far back.
    if (!m_Timestamps || !m_Offset.Trusted())
    {
        return arrival;
    }
    const msghdr& header = m_Messages[k].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&header)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c))
    {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            const uint64_t kernel =
                NsToTicks27M(static_cast<int64_t>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec - m_Offset.offset);
            // A wall clock stepped meanwhile would give nonsense; keep the read time.
            if (kernel <= m_Now && m_Now - kernel < 27000000ULL)
            {
                arrival = kernel;
            }
        }
    }
    return arrival;
}
} // namespace INTERNAL
} // namespace Qor
