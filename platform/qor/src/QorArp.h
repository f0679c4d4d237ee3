#ifndef QOR_ARP_H
#define QOR_ARP_H

// The MAC address of an IPv4 neighbour on one interface (RFC 826).
//
// The system's neighbour table is asked first (/proc/net/arp, complete entries on that
// interface only). On a miss an ARP request is broadcast on the interface from a packet
// socket, and repeated every ARP_RETRY_MS, until a reply from the address arrives or
// ARP_WAIT_MS have passed. The answer is not put into the system's table.
//
// Blocks the calling thread for at most the wait. Returns an address whose IsValid() is false
// when the neighbour does not answer, the interface does not exist or no packet socket can be
// opened (it needs CAP_NET_RAW).

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Qor
{
constexpr unsigned int ARP_WAIT_MS = 1000;
constexpr unsigned int ARP_RETRY_MS = 250;

Zu::CMacAddress ArpMacAddressFromIpAddress(const Zu::CIpAddress& address, const std::string& interfaceName);

// The same with a chosen overall wait; when `stop` is given, the look-up gives up (no address)
// within ARP_STOP_CHECK_MS of it turning true.
Zu::CMacAddress ArpMacAddressFromIpAddress(const Zu::CIpAddress& address, const std::string& interfaceName,
                                           unsigned int waitMs, const std::atomic<bool>* stop = nullptr);
constexpr unsigned int ARP_STOP_CHECK_MS = 10;

// The reading of one received ARP body (as a packet socket of ETH_P_ARP gives it): the sender's
// MAC when it is an Ethernet/IPv4 reply or request sent from `target` (host order); an address
// whose IsValid() is false otherwise.
Zu::CMacAddress ArpSenderOf(const unsigned char* body, size_t size, uint32_t target);

// Only the neighbour-table step: a complete entry for the address on the interface.
Zu::CMacAddress ArpLookupNeighbourTable(const Zu::CIpAddress& address, const std::string& interfaceName);
} // namespace Qor

#endif
