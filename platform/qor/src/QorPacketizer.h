#ifndef QOR_PACKETIZER_H
#define QOR_PACKETIZER_H

#include "QorAccessUnit.h"
#include "QorRtp.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>

namespace Qor
{
// Access units to RTP packets. Packets go to the subscribers synchronously, before ProcessAu
// returns. The size limit counts the whole RTP packet, header included. The payload type
// defaults to the system's type for the codec (96 H.264, 97 H.265, 98 AAC).
//
// The codec-specific cutting is not built yet: ProcessAu accepts every unit and emits no
// packet, so subscribers see nothing until it is.
class RtpPacketizer
{
public:
    typedef Zu::CFunctor<void(const RtpPacket&)> PacketFunctor_t;

    static constexpr uint32_t DEFAULT_MAX_SIZE = 1400;

    explicit RtpPacketizer(uint8_t payloadType)
        : m_PayloadType(payloadType)
    {
    }

    virtual ~RtpPacketizer() = default;
    RtpPacketizer(const RtpPacketizer&) = delete;
    RtpPacketizer& operator=(const RtpPacketizer&) = delete;

    void Subscribe(const PacketFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void Unsubscribe(const PacketFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    void SetRtpPacketMaxSize(uint32_t size)
    {
        m_MaxSize = size;
    }

    uint32_t GetRtpPacketMaxSize() const
    {
        return m_MaxSize;
    }

    void SetPayloadType(uint8_t payloadType)
    {
        m_PayloadType = payloadType;
    }

    uint8_t GetPayloadType() const
    {
        return m_PayloadType;
    }

    void SetSsrc(uint32_t ssrc)
    {
        m_Ssrc = ssrc;
    }

    uint32_t GetSsrc() const
    {
        return m_Ssrc;
    }

    virtual void ProcessAu(const AccessUnit& unit)
    {
        (void)unit;
    }

protected:
    Zu::CDelegate<void(const RtpPacket&)> m_Delegate;
    uint32_t m_MaxSize = DEFAULT_MAX_SIZE;
    uint8_t m_PayloadType;
    uint32_t m_Ssrc = 0;
};

// H.264 (single NAL unit and FU-A packets).
class AvcRtpPacketizer : public RtpPacketizer
{
public:
    AvcRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_H264)
    {
    }
};

// H.265 (single NAL unit and FU packets).
class HevcRtpPacketizer : public RtpPacketizer
{
public:
    HevcRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_H265)
    {
    }
};

// AAC (mpeg4-generic, AAC-hbr). The RTP clock is the sample rate of the units.
class AacRtpPacketizer : public RtpPacketizer
{
public:
    AacRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_AAC)
    {
    }
};

// RTP packets to access units, delivered synchronously from PutPacket.
//
// The codec-specific reassembly is not built yet: PutPacket accepts every packet and emits no
// unit.
class RtpDepacketizer
{
public:
    typedef Zu::CFunctor<void(const AccessUnit&)> AuFunctor_t;

    RtpDepacketizer() = default;
    virtual ~RtpDepacketizer() = default;
    RtpDepacketizer(const RtpDepacketizer&) = delete;
    RtpDepacketizer& operator=(const RtpDepacketizer&) = delete;

    void SubscribeAu(const AuFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void UnsubscribeAu(const AuFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    virtual void PutPacket(const RtpPacket& packet)
    {
        (void)packet;
    }

protected:
    Zu::CDelegate<void(const AccessUnit&)> m_Delegate;
};

class AvcRtpDepacketizer : public RtpDepacketizer
{
};

class HevcRtpDepacketizer : public RtpDepacketizer
{
};

class AacRtpDepacketizer : public RtpDepacketizer
{
};
} // namespace Qor

#endif
