#ifndef QOR_OUTPUT_H
#define QOR_OUTPUT_H

// Bases of the transport outputs that plug-ins implement (Zixi, and the other transports that
// send a transport stream): the caller hands packets in on its own thread.

#include "QorRtp.h"
#include "QorTsPacket.h"

#include <cstdint>

namespace Qor
{
class Output
{
public:
    virtual ~Output() = default;

    // Bits per second the caller intends to send; outputs that pace themselves may use it.
    virtual void SetBitrate(uint64_t bitrate) = 0;
    virtual void Pause(bool pause) = 0;
};

class TsOutput : public Output
{
public:
    virtual void SendPacket(const TsPacket& packet) = 0;
    // The packets of one received datagram (or message), in order, as if handed in one by one;
    // an output that frames them overrides this to pay its checks once per run.
    virtual void SendPackets(const TsPacketSpan& packets)
    {
        for (const TsPacket& packet : packets)
        {
            SendPacket(packet);
        }
    }
};

// One RTP (or RTCP) packet per call.
class RtpOutput : public Output
{
public:
    virtual void SendPacket(const RtpPacket& packet) = 0;
};
} // namespace Qor

#endif
