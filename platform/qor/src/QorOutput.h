#ifndef QOR_OUTPUT_H
#define QOR_OUTPUT_H

// Bases of the transport outputs the plug-ins implement. The route hands transport-stream
// packets to a TsOutput on its own producing thread; how they leave is the output's business.

#include "QorTsPacket.h"

namespace Qor
{
class Output
{
public:
    virtual ~Output() = default;

    // The rate the output should pace at (bits per second); outputs that send as fed ignore it.
    virtual void SetBitrate(unsigned long bitrate) = 0;
    virtual void Pause(bool pause) = 0;
};

class TsOutput : public Output
{
public:
    ~TsOutput() override = default;

    // One 188-byte packet.
    virtual void SendPacket(const TsPacket& packet) = 0;
};
} // namespace Qor

#endif
