#ifndef QOR_NET_TOOLS_H
#define QOR_NET_TOOLS_H

// Small helpers of the network families: the Internet checksum (RFC 1071) used by the IPv4
// header and UDP, and the IPv4 multicast MAC mapping (RFC 1112).

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Qor
{
namespace Net
{
// Adds the bytes as big-endian 16-bit words to a running one's-complement sum. An odd
// trailing byte counts as the high half of a word whose low half is 0. Partial sums of
// consecutive pieces may be added together as long as every piece but the last has an even
// length.
uint64_t ChecksumAdd(const unsigned char* data, size_t size, uint64_t sum = 0);

// Folds a running sum into the 16-bit checksum field value (complemented), host order.
uint16_t ChecksumFinish(uint64_t sum);

// The Internet checksum of the bytes (host order), as written into an IPv4 header.
uint16_t InternetChecksum(const unsigned char* data, size_t size);

// The UDP checksum of a datagram (header and payload, `size` bytes) between two IPv4
// addresses, computed with the checksum field as it is in `udp` (write 0 there first). A
// computed 0 is sent as 0xFFFF, since 0 on the wire means "no checksum".
uint16_t UdpChecksum(const Zu::CIpAddress& source, const Zu::CIpAddress& destination, const unsigned char* udp,
                     size_t size);

// Big-endian stores and loads.
inline void Put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void Put32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
} // namespace Net

// 01:00:5E followed by the low 23 bits of the IPv4 group address (RFC 1112 section 6.4), so
// 239.1.2.3 and 239.129.2.3 share 01:00:5E:01:02:03. Defined for any address; callers pass
// multicast groups.
Zu::CMacAddress GetMulticastMacAddress(const Zu::CIpAddress& address);
// Gives a media thread of ours (one that never spins) the lowest real-time priority
// (SCHED_FIFO 1), above every ordinary thread: a thread that waits its turn on a busy machine
// sends late or lets its socket overflow. Where the system refuses it the thread stays
// ordinary; the first refusal that names `said` prints one line for `threads` ("the pinned
// transmit threads"). True when the priority was given.
bool GiveRealTimePriority(pthread_t thread, std::atomic<bool>& said, const char* threads);
} // namespace Qor

#endif
