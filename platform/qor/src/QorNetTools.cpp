#include "QorNetTools.h"

#include "ZuPrintf.h"

#include <cstring>
#include <sched.h>

namespace Qor
{
namespace Net
{
uint64_t ChecksumAdd(const unsigned char* data, size_t size, uint64_t sum)
{
    // The bulk in 8-byte loads in the host's order, their 32-bit halves into a 64-bit
    // accumulator: the one's-complement sum is the same whatever the word size once folded, and
    // that of byte-swapped words is the byte-swapped sum (RFC 1071), so the folded bulk joins
    // the big-endian sum swapped once. 2^31 loads cannot overflow the accumulator.
    size_t i = 0;
    uint64_t bulk = 0;
    for (; i + 8 <= size; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        bulk += (word & 0xFFFFFFFFu) + (word >> 32);
    }
    while ((bulk >> 16) != 0)
    {
        bulk = (bulk & 0xFFFF) + (bulk >> 16);
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    bulk = __builtin_bswap16(static_cast<uint16_t>(bulk));
#endif
    sum += bulk;
    // The rest as big-endian 32-bit words.
    for (; i + 4 <= size; i += 4)
    {
        sum += Get32(data + i);
    }
    if (i + 2 <= size)
    {
        sum += static_cast<uint64_t>(Get16(data + i)) << 16;
        i += 2;
        if (i < size)
        {
            sum += static_cast<uint64_t>(data[i]) << 8;
        }
    }
    else if (i < size)
    {
        sum += static_cast<uint64_t>(data[i]) << 24;
    }
    return sum;
}

uint16_t ChecksumFinish(uint64_t sum)
{
    while ((sum >> 16) != 0)
    {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t InternetChecksum(const unsigned char* data, size_t size)
{
    return ChecksumFinish(ChecksumAdd(data, size));
}

uint16_t UdpChecksum(const Zu::CIpAddress& source, const Zu::CIpAddress& destination, const unsigned char* udp,
                     size_t size)
{
    uint64_t sum = source.GetIpInt();
    sum += destination.GetIpInt();
    sum += 17;   // protocol, after a zero byte
    sum += size; // UDP length
    sum = ChecksumAdd(udp, size, sum);
    const uint16_t result = ChecksumFinish(sum);
    return result == 0 ? 0xFFFF : result;
}
} // namespace Net

Zu::CMacAddress GetMulticastMacAddress(const Zu::CIpAddress& address)
{
    const unsigned long value = (0x01005EUL << 24) | (static_cast<unsigned long>(address.GetIpInt()) & 0x7FFFFFUL);
    return Zu::CMacAddress(value);
}

bool GiveRealTimePriority(pthread_t thread, std::atomic<bool>& said, const char* threads)
{
    sched_param param{};
    param.sched_priority = 1;
    const int error = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (error != 0 && !said.exchange(true))
    {
        Zu::MyPrintf("%s run with ordinary priority: real-time priority was refused (%s).", threads, strerror(error));
    }
    return error == 0;
}
} // namespace Qor
