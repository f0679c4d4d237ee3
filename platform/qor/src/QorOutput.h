#ifndef QOR_OUTPUT_H
#define QOR_OUTPUT_H

// Bases of the media outputs that plug-ins implement: Output (rate and pause), and the
// transport-stream and RTP outputs, which take one packet per call on the caller's thread.

#include "QorRtp.h"
#include "QorTsPacket.h"

namespace Qor
{
class Output
{
public:
    virtual ~Output() = default;
    // The rate the output is fed at, in bits per second, for outputs that pace.
    virtual void SetBitrate(unsigned long bitrate) = 0;
    virtual void Pause(bool pause) = 0;
};

class TsOutput : public Output
{
public:
    virtual void SendPacket(const TsPacket& packet) = 0;
};

class RtpOutput : public Output
{
public:
    virtual void SendPacket(const RtpPacket& packet) = 0;
};
} // namespace Qor

#endif
