// ARP bodies as a packet socket receives them from the network: only an Ethernet/IPv4 reply or
// request sent from the address asked for may name a MAC, and it is the sender's.
//
// Input: the address asked for (4 bytes, host order), then the received body.
#include "QorArp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
    {
        return 0;
    }
    const uint32_t target = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    const unsigned char* body = data + 4;
    const size_t length = size - 4;
    const Zu::CMacAddress found = Qor::ArpSenderOf(body, length, target);
    if (found.IsValid())
    {
        const uint32_t sender = static_cast<uint32_t>(body[14]) << 24 | body[15] << 16 | body[16] << 8 | body[17];
        if (length < 28 || sender != target)
        {
            std::abort();
        }
    }
    return 0;
}
