#ifndef DRAVANE_IPMX_PASS_OUTPUT_H
#define DRAVANE_IPMX_PASS_OUTPUT_H

// Ready-made IPMX RTP and RTCP packets out through the essence's network output, unchanged and
// at once on the caller's thread. Not registered: whoever needs it makes it.

#include "QorIpmx.h"

namespace Qor
{
class DravaneIpmxPassOutput : public IpmxPassOutput
{
public:
    DravaneIpmxPassOutput() = default;
    ~DravaneIpmxPassOutput() override = default;

    void PutVideoPacket(const RtpPacket& packet) override
    {
        SendVideoPacket(packet);
    }

    void PutVideoRtcpPacket(const RtcpPacket& packet) override
    {
        SendVideoRtcpPacket(packet);
    }

    void PutAudioPacket(const RtpPacket& packet) override
    {
        SendAudioPacket(packet);
    }

    void PutAudioRtcpPacket(const RtcpPacket& packet) override
    {
        SendAudioRtcpPacket(packet);
    }
};
} // namespace Qor

#endif
