#ifndef QOR_PACKETIZER_H
#define QOR_PACKETIZER_H

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorRtp.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <vector>

namespace Qor
{
// Access units to RTP packets. Packets go to the subscribers synchronously, before ProcessAu
// returns; the last packet of a unit carries the marker bit. The size limit counts the whole
// RTP packet, header included (at least 32 bytes are used). The payload type defaults to the
// system's type for the codec (96 H.264, 97 H.265, 98 AAC); sequence number and SSRC start at
// random values (SetSsrc replaces the SSRC).
//
// All packets of one unit share one buffer, allocated once per unit; the payload bytes are
// copied into it once (an RTP packet needs its header in front of its payload).
//
// One thread at a time calls ProcessAu; subscription changes are serialised against it by
// the owner.
class RtpPacketizer
{
public:
    typedef Zu::CFunctor<void(const RtpPacket&)> PacketFunctor_t;

    static constexpr uint32_t DEFAULT_MAX_SIZE = 1400;
    static constexpr uint32_t MIN_MAX_SIZE = 32;

    explicit RtpPacketizer(uint8_t payloadType);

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

    // The sequence number the next packet gets.
    uint16_t GetNextSequenceNumber() const
    {
        return m_Sequence;
    }

    virtual void ProcessAu(const AccessUnit& unit)
    {
        (void)unit;
    }

    // The RTP time at `rate` that a unit of presentation time `pts` gets as its first packet's:
    // what a sender report that precedes the unit must state.
    uint32_t PeekRtpTime(const Pcr& pts, uint32_t rate) const
    {
        return RtpTimeOfTicks(Unwrap(pts), rate);
    }

    // Ticks of 90 kHz (of any sign) at an RTP clock rate, to the sample below, on the 32-bit
    // RTP clock.
    static uint32_t RtpTimeOfTicks(int64_t ticks, uint32_t rate);

protected:
    // The RTP time of a unit's first sample; the packetizer follows its PTS from now on.
    uint32_t TakeRtpTime(const Pcr& pts, uint32_t rate);
    // Payload bytes one packet can carry.
    uint32_t GetMaxPayload() const
    {
        return (m_MaxSize < MIN_MAX_SIZE ? MIN_MAX_SIZE : m_MaxSize) - RtpPacket::HEADER_SIZE;
    }

    // The buffer for the packets of one unit, and a packet inside it: Begin reserves `bytes`
    // (headers included) and each Add writes a header for `payloadSize` bytes and returns the
    // payload's place. Emit sends the packets added, marking the last.
    void Begin(uint64_t bytes);
    unsigned char* Add(uint32_t payloadSize, uint32_t timestamp);
    void Emit();

    Zu::CDelegate<void(const RtpPacket&)> m_Delegate;
    uint32_t m_MaxSize = DEFAULT_MAX_SIZE;
    uint8_t m_PayloadType;
    uint32_t m_Ssrc = 0;
    uint16_t m_Sequence = 0;

private:
    // A unit's PTS taken on from the last unit's across the 33-bit wrap: one PTS cycle is not a
    // whole number of RTP cycles at audio rates, so an RTP time made from the wrapped PTS would
    // step back (by 286,331,153 at 48 kHz) at every wrap while the packets keep their pace.
    int64_t Unwrap(const Pcr& pts) const;

    Zu::CSlice<unsigned char> m_Buffer;
    uint64_t m_Used = 0;
    std::vector<RtpPacket> m_Packets;
    bool m_HaveTime = false;
    int64_t m_Time = 0; // the last unit's PTS, unwrapped
};

// H.264 (RFC 6184, packetization mode 1 without aggregation): every NAL unit of the unit's
// Annex B byte stream in a single NAL unit packet, or in FU-A fragments when it does not fit.
// The RTP time stamp is the unit's PTS (90 kHz).
class AvcRtpPacketizer : public RtpPacketizer
{
public:
    AvcRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_H264)
    {
    }

    void ProcessAu(const AccessUnit& unit) override;

private:
    std::vector<AnnexB::Nal_t> m_Nals;
};

// H.265 (RFC 7798, no DONL): consecutive NAL units that fit together in one aggregation packet
// (parameter sets, typically), the others single or in fragmentation units. The RTP time stamp
// is the unit's PTS (90 kHz).
class HevcRtpPacketizer : public RtpPacketizer
{
public:
    HevcRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_H265)
    {
    }

    void ProcessAu(const AccessUnit& unit) override;

private:
    std::vector<AnnexB::Nal_t> m_Nals;
};

// AAC (RFC 3640 mpeg4-generic, mode AAC-hbr: sizeLength 13, indexLength 3, one AU header per
// packet). Each unit is one raw AAC frame; a unit that is exactly one ADTS frame has its header
// taken off. A frame too large for one packet is fragmented, every fragment carrying the
// frame's AU header; a frame beyond 8191 bytes cannot be described and is dropped.
//
// RTP clock: the rate set with SetClockRate; else the sample rate of the codec information
// when the unit is an AudioAccessUnit; else 90000 (the PTS itself), so two ends of this system
// agree without knowing the rate.
class AacRtpPacketizer : public RtpPacketizer
{
public:
    static constexpr uint32_t DEFAULT_CLOCK_RATE = 90000;

    AacRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_AAC)
    {
    }

    void SetClockRate(uint32_t rate)
    {
        m_ClockRate = rate;
    }

    // The RTP clock of a unit under the rule above, with `configured` the rate set (0: none);
    // what a sender report that precedes the unit must count its RTP time in.
    static uint32_t ClockRateOf(uint32_t configured, const AccessUnit& unit);

    void ProcessAu(const AccessUnit& unit) override;

private:
    uint32_t m_ClockRate = 0;
};

// Linear PCM (RFC 3551 L16, RFC 3190 L20 and L24): big-endian samples interleaved by channel,
// as the SMPTE 302M converter writes them. Each packet holds the whole sample frames (one
// sample of every channel) of one packet time at the sample rate, fewer when the size limit
// allows less; the unit's last packet may hold fewer. The format comes from SetAudioInfo, else
// from the codec information of an AudioAccessUnit; a unit without a usable format (rate,
// channel count, 16/20/24/32 bits, whole bytes per sample frame) is dropped. The RTP clock is
// the sample rate: a unit's first packet carries its PTS at that rate, each further one the
// samples before it added.
//
// With SetCarryRemainder, the sample frames at a unit's end that do not fill a packet wait for
// the next unit and lead its first packet when that unit continues the sound (its first sample
// follows the last one kept, within a sample either way), so every packet holds one packet time.
// Before a unit that does not continue it, after a new format, and on Flush, what waits goes out
// as a packet of its own, filled up with silence to one packet time; unless the next unit begins
// within that packet: then it is dropped (less than a packet time of sound, at a break).
class PcmRtpPacketizer : public RtpPacketizer
{
public:
    static constexpr uint32_t DEFAULT_PACKET_TIME = 1000; // µs

    PcmRtpPacketizer()
        : RtpPacketizer(RtpPacket::PAYLOAD_TYPE_PCM)
    {
    }

    // A different format first sends what waits in the old one.
    void SetAudioInfo(const AudioCodecInfo_t& info);

    // Microseconds of sound per packet (at least one sample frame is always sent).
    void SetPacketTime(uint32_t microseconds)
    {
        m_PacketTime = microseconds;
    }

    void SetCarryRemainder(bool carry)
    {
        m_Carry = carry;
    }

    void ProcessAu(const AccessUnit& unit) override;

    // Sends the sample frames that wait for the next unit, if any.
    void Flush();

    // Bytes of one sample frame of the format, or 0 when the format cannot be sent.
    static uint32_t GetFrameBytes(const AudioCodecInfo_t& info);

private:
    AudioCodecInfo_t m_Info;
    bool m_HaveInfo = false;
    uint32_t m_PacketTime = DEFAULT_PACKET_TIME;
    bool m_Carry = false;
    std::vector<unsigned char> m_Remainder; // whole sample frames of the last unit's end
    uint32_t m_RemainderFrameBytes = 0;
    uint32_t m_RemainderPacket = 0;    // sample frames of a whole packet in its format
    uint32_t m_RemainderTimestamp = 0; // RTP time of its first sample
};

// RTP packets to access units, delivered synchronously from PutPacket. A unit ends with the
// packet that carries the marker bit, or when a packet with another time stamp arrives. Video
// units come out in the canonical Annex B form (QorAnnexB.h), as AvcAu or HevcAu, so a unit
// that went through a packetizer of this library comes back byte for byte. A lost packet (a gap in the sequence)
// drops the NAL unit it was part of; the rest of the unit is kept. The PTS is the RTP time stamp
// extended across its wrap (33 bits at 90 kHz).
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

    // Packets that were malformed or of a kind not handled.
    uint64_t GetDiscardedPackets() const
    {
        return m_Discarded;
    }

    // A time stamp extended across its 32-bit wrap as the next packet's would be (relative to
    // the last packet taken), without taking it: the RTP time of a sender report in the same
    // terms as the units' times. A depacketizer that took no packet yet gives it unchanged.
    uint64_t PeekExtend(uint32_t timestamp) const;

protected:
    // The time stamp extended across its 32-bit wrap.
    uint64_t Extend(uint32_t timestamp);

    Zu::CDelegate<void(const AccessUnit&)> m_Delegate;
    uint64_t m_Discarded = 0;

private:
    bool m_HaveTimestamp = false;
    uint64_t m_Extended = 0;
};

// The common part of the H.264 and H.265 depacketizers: NAL units collected for one unit.
class VideoRtpDepacketizer : public RtpDepacketizer
{
public:
    void PutPacket(const RtpPacket& packet) override;

protected:
    explicit VideoRtpDepacketizer(bool hevc)
        : m_Hevc(hevc)
    {
    }

    // One piece of the unit: a few literal bytes (start code, rebuilt NAL header) or a view
    // of a packet's payload.
    struct Piece
    {
        Zu::CSlice<unsigned char> m_Slice;
        unsigned char m_Literal[8];
        uint32_t m_LiteralSize = 0;
    };

    void AddNal(const Zu::CSlice<unsigned char>& nal);
    void BeginFragmented(const unsigned char* header, uint32_t headerSize, const Zu::CSlice<unsigned char>& data);
    void ContinueFragmented(const Zu::CSlice<unsigned char>& data, bool end);
    void AbortFragmented();
    void Finish();

private:
    bool ParseAvc(const RtpPacket& packet, const Zu::CSlice<unsigned char>& payload);
    bool ParseHevc(const RtpPacket& packet, const Zu::CSlice<unsigned char>& payload);

    bool m_Hevc;
    bool m_HaveSequence = false;
    uint16_t m_LastSequence = 0;
    bool m_HaveUnit = false;
    uint32_t m_Timestamp = 0;
    std::vector<Piece> m_Pieces;
    uint64_t m_Size = 0;
    bool m_InFragment = false;
    size_t m_FragmentStart = 0;
    uint64_t m_FragmentSize = 0;
};

// H.264 (RFC 6184): single NAL unit packets, STAP-A and FU-A.
class AvcRtpDepacketizer : public VideoRtpDepacketizer
{
public:
    AvcRtpDepacketizer()
        : VideoRtpDepacketizer(false)
    {
    }
};

// H.265 (RFC 7798, no DONL): single NAL unit packets, aggregation packets and fragmentation
// units.
class HevcRtpDepacketizer : public VideoRtpDepacketizer
{
public:
    HevcRtpDepacketizer()
        : VideoRtpDepacketizer(true)
    {
    }
};

// AAC (RFC 3640, AAC-hbr): every AU of a packet as a raw AAC unit (a view of the packet's
// bytes), and fragmented AUs joined. The PTS of the n-th AU of a packet is the packet's time
// stamp plus n frames of 1024 samples at the clock rate; the clock rate is as for the
// packetizer (SetClockRate, default 90000: then 1024 samples are taken at 48 kHz).
class AacRtpDepacketizer : public RtpDepacketizer
{
public:
    void SetClockRate(uint32_t rate)
    {
        m_ClockRate = rate;
    }

    void PutPacket(const RtpPacket& packet) override;

private:
    uint32_t m_ClockRate = 0;
    bool m_HaveSequence = false;
    uint16_t m_LastSequence = 0;
    std::vector<unsigned char> m_Fragment;
    uint32_t m_FragmentSize = 0;
    uint32_t m_FragmentTimestamp = 0;
    bool m_InFragment = false;
};
// Linear PCM RTP packets (the format of PcmRtpPacketizer) to AudioAccessUnits carrying the
// format given with SetAudioInfo. The payloads of consecutive packets are joined until a unit
// holds the unit duration; a gap in the sequence or in the time stamps, or a new format, ends
// the unit early. Bytes beyond the last whole sample frame of a packet are dropped. Without a
// usable format every packet is discarded. The PTS is the extended time stamp at 90 kHz.
class PcmRtpDepacketizer : public RtpDepacketizer
{
public:
    static constexpr uint32_t DEFAULT_UNIT_DURATION = 20000; // µs

    void SetAudioInfo(const AudioCodecInfo_t& info);

    // Microseconds of sound per unit handed on.
    void SetUnitDuration(uint32_t microseconds)
    {
        m_UnitDuration = microseconds;
    }

    void PutPacket(const RtpPacket& packet) override;

    // Hands on the unit being joined, if any.
    void Flush();

private:
    AudioCodecInfo_t m_Info;
    uint32_t m_FrameBytes = 0;
    uint32_t m_UnitDuration = DEFAULT_UNIT_DURATION;
    bool m_HaveSequence = false;
    uint16_t m_LastSequence = 0;
    std::vector<unsigned char> m_Unit;
    uint64_t m_UnitStart = 0;    // extended time stamp of the unit's first sample
    uint64_t m_NextTimestamp = 0; // where the next packet continues the unit
};
} // namespace Qor

#endif
