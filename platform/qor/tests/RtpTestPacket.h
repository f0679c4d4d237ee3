#ifndef QOR_RTP_TEST_PACKET_H
#define QOR_RTP_TEST_PACKET_H

// RTP packets as a sender not of this library writes them, for the tests of IPMX timing.

#include "QorRtp.h"

#include <cstdint>
#include <vector>

namespace QorTest
{
// An RTP packet of the payload type, sequence number and RTP time given, its marker bit set
// (each carries a whole unit).
inline Qor::RtpPacket RtpPacketOf(uint8_t type, uint16_t sequence, uint32_t time,
                                  const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> bytes = {0x80,
                                        static_cast<unsigned char>(0x80 | type),
                                        static_cast<unsigned char>(sequence >> 8),
                                        static_cast<unsigned char>(sequence),
                                        static_cast<unsigned char>(time >> 24),
                                        static_cast<unsigned char>(time >> 16),
                                        static_cast<unsigned char>(time >> 8),
                                        static_cast<unsigned char>(time),
                                        0x12,
                                        0x34,
                                        0x56,
                                        0x78};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return Qor::RtpPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()));
}
} // namespace QorTest

#endif
