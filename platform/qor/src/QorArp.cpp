/*
 * Finds an IPv4 neighbour's MAC address on one interface, first in the kernel's ARP table and
 * otherwise by broadcasting ARP requests from a packet socket bound to that interface.
 * GetInterface supplies the sender MAC and IPv4 address that BuildRequest writes into the 28-byte
 * request body. ArpSenderOf checks each received body against the target. The wait loop resends
 * every ARP_RETRY_MS until an answer, the deadline or the stop flag. Fd closes each socket on
 * every return path.
 */
#include "QorArp.h"

#include "QorNetTools.h"

#include "ZuTime.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Qor
{
namespace
{
// Eight bytes of types, lengths and operation, then sender MAC and IPv4 (10 bytes) and target MAC
// and IPv4 (10 bytes).
constexpr size_t ARP_SIZE = 28; // Ethernet/IPv4 ARP body

// Owns one descriptor and closes it when the scope ends, so the many early returns below leak
// nothing; a negative value from a failed socket() is not closed.
class Fd
{
public:
    explicit Fd(int fd)
        : m_Fd(fd)
    {
    }
    ~Fd()
    {
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

// Packs the six bytes big-endian, first byte highest: 00 11 22 33 44 55 becomes 0x001122334455.
Zu::CMacAddress MacFromBytes(const unsigned char* p)
{
    unsigned long value = 0;
    for (int i = 0; i < 6; ++i)
    {
        value = (value << 8) | p[i];
    }
    return Zu::CMacAddress(value);
}

// The interface's MAC and IPv4 address; the address stays 0.0.0.0 when it has none.
bool GetInterface(const std::string& name, unsigned char mac[6], uint32_t& ipv4)
{
    // IFNAMSIZ counts the terminating zero, which the memset below leaves in place, so the name
    // must be strictly shorter.
    if (name.empty() || name.size() >= IFNAMSIZ)
    {
        return false;
    }
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
    {
        return false;
    }
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    // Only Ethernet interfaces pass, because the request below declares Ethernet hardware
    // addresses.
    if (ioctl(fd.Get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
    {
        return false;
    }
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    ipv4 = 0;
    // ifr_addr and ifr_hwaddr share storage in ifreq, so it is cleared before the second ioctl
    // reuses the request.
    std::memset(&request.ifr_addr, 0, sizeof(request.ifr_addr));
    request.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd.Get(), SIOCGIFADDR, &request) == 0)
    {
        ipv4 = ntohl(reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
    }
    return true;
}

void BuildRequest(unsigned char* arp, const unsigned char ownMac[6], uint32_t ownIp, uint32_t target)
{
    Net::Put16(arp, ARPHRD_ETHER);
    Net::Put16(arp + 2, ETH_P_IP);
    arp[4] = 6;
    arp[5] = 4;
    Net::Put16(arp + 6, ARPOP_REQUEST);
    std::memcpy(arp + 8, ownMac, 6);
    Net::Put32(arp + 14, ownIp);
    // The target's MAC is what is being asked for, so it is sent as zeros.
    std::memset(arp + 18, 0, 6);
    Net::Put32(arp + 24, target);
}
} // namespace

Zu::CMacAddress ArpLookupNeighbourTable(const Zu::CIpAddress& address, const std::string& interfaceName)
{
    // The calling thread's network namespace, which may differ from the process's.
    std::ifstream table("/proc/thread-self/net/arp");
    if (!table.is_open())
    {
        // Fallback for when the per-thread path cannot be opened; if neither opens, the loop reads
        // nothing and the result is invalid.
        table.open("/proc/net/arp");
    }
    std::string line;
    std::getline(table, line); // column titles
    const std::string wanted = address.GetIp(false);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string ip, type, flags, mac, mask, device;
        // Columns of the table: address, hardware type, flags, hardware address, mask, device.
        if (!(fields >> ip >> type >> flags >> mac >> mask >> device))
        {
            continue;
        }
        if (ip != wanted || (!interfaceName.empty() && device != interfaceName))
        {
            continue;
        }
        // Flags are hex text such as 0x2; ATF_COM marks a complete entry, so entries still being
        // resolved are skipped.
        const unsigned long flagValue = std::strtoul(flags.c_str(), nullptr, 16);
        if ((flagValue & ATF_COM) == 0)
        {
            continue;
        }
        Zu::CMacAddress result;
        if (result.Set(mac) && result.IsValid())
        {
            return result;
        }
    }
    return Zu::CMacAddress();
}

Zu::CMacAddress ArpSenderOf(const unsigned char* body, size_t size, uint32_t target)
{
    if (body == nullptr || size < ARP_SIZE)
    {
        return Zu::CMacAddress();
    }
    // A reply, or a request, from the address tells us its MAC all the same.
    if (Net::Get16(body) != ARPHRD_ETHER || Net::Get16(body + 2) != ETH_P_IP || body[4] != 6 || body[5] != 4)
    {
        return Zu::CMacAddress();
    }
    const uint16_t operation = Net::Get16(body + 6);
    if ((operation != ARPOP_REPLY && operation != ARPOP_REQUEST) || Net::Get32(body + 14) != target)
    {
        return Zu::CMacAddress();
    }
    return MacFromBytes(body + 8);
}

Zu::CMacAddress ArpMacAddressFromIpAddress(const Zu::CIpAddress& address, const std::string& interfaceName)
{
    return ArpMacAddressFromIpAddress(address, interfaceName, ARP_WAIT_MS);
}

Zu::CMacAddress ArpMacAddressFromIpAddress(const Zu::CIpAddress& address, const std::string& interfaceName,
                                           unsigned int waitMs, const std::atomic<bool>* stop)
{
    const Zu::CMacAddress known = ArpLookupNeighbourTable(address, interfaceName);
    if (known.IsValid())
    {
        return known;
    }
    unsigned char ownMac[6];
    uint32_t ownIp = 0;
    if (!GetInterface(interfaceName, ownMac, ownIp))
    {
        return Zu::CMacAddress();
    }
    const uint32_t target = address.GetIpInt();
    // No neighbour answers for our own address, so the interface's MAC is returned; ownIp 0 means
    // the interface has no address and must not match a target of 0.0.0.0.
    if (target == ownIp && ownIp != 0)
    {
        return MacFromBytes(ownMac);
    }
    const unsigned int index = if_nametoindex(interfaceName.c_str());
    // A SOCK_DGRAM packet socket adds and strips the Ethernet header, so what is sent and received
    // is the bare ARP body.
    Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (index == 0 || fd.Get() < 0)
    {
        return Zu::CMacAddress();
    }
    sockaddr_ll link;
    std::memset(&link, 0, sizeof(link));
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = static_cast<int>(index);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0)
    {
        return Zu::CMacAddress();
    }
    sockaddr_ll broadcast = link;
    broadcast.sll_halen = 6;
    std::memset(broadcast.sll_addr, 0xFF, 6);

    unsigned char request[ARP_SIZE];
    BuildRequest(request, ownMac, ownIp, target);

    // With the defaults, requests go out at about 0, 250, 500, 750 and 1000 ms: the send comes
    // before the deadline check, so one last request leaves at the deadline itself.
    const uint64_t start = Zu::Time::GetTicks1K();
    const uint64_t deadline = start + waitMs;
    uint64_t nextSend = start;
    for (;;)
    {
        uint64_t now = Zu::Time::GetTicks1K();
        if (now >= nextSend)
        {
            sendto(fd.Get(), request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof(broadcast));
            nextSend = now + ARP_RETRY_MS;
        }
        if (now >= deadline || (stop != nullptr && stop->load()))
        {
            break;
        }
        uint64_t until = nextSend < deadline ? nextSend : deadline;
        // With a stop flag and the next send 250 ms away, poll waits only 10 ms at a time so the
        // flag is noticed quickly.
        if (stop != nullptr && until > now + ARP_STOP_CHECK_MS)
        {
            until = now + ARP_STOP_CHECK_MS;
        }
        pollfd wait = {fd.Get(), POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(until - now));
        // Timeout, interruption and error all go back to the top, where the clock decides whether
        // to resend or give up.
        if (ready <= 0)
        {
            continue;
        }
        unsigned char reply[128];
        // The buffer is larger than an ARP body; ArpSenderOf reads only the first 28 bytes.
        const ssize_t size = recv(fd.Get(), reply, sizeof(reply), MSG_DONTWAIT);
        if (size <= 0)
        {
            continue;
        }
        // ARP traffic about other addresses on the link is ignored and waiting continues.
        const Zu::CMacAddress found = ArpSenderOf(reply, static_cast<size_t>(size), target);
        if (found.IsValid())
        {
            return found;
        }
    }
    return Zu::CMacAddress();
}
} // namespace Qor
