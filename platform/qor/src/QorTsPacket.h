#ifndef QOR_TS_PACKET_H
#define QOR_TS_PACKET_H

#include "QorPcr.h"
#include "ZuSlice.h"

#include <cstddef>
#include <cstdint>

namespace Qor
{
// One transport-stream packet viewed over a shared slice. The packet never copies the bytes:
// constructing, copying and handing it on costs a reference on the slice only, and every
// subscriber of a producer sees the same bytes.
//
// Nothing is rejected at construction: a packet whose first byte is not the sync byte, or a
// slice of another length, is kept as it is and read as far as its bytes go. Fields that lie
// beyond the slice read as 0 (absent), so a short or malformed packet can be inspected safely.
//
// Metadata: the time the input received the packet travels with it (copies keep it): 27 MHz
// ticks of the monotonic clock (Zu::Time::GetTicks27M), taken once per datagram, or 0 for a
// packet that was made here rather than received.
class TsPacket
{
public:
    static constexpr uint32_t SIZE = 188;
    static constexpr uint32_t HEADER_SIZE = 4;
    static constexpr uint8_t SYNC_BYTE = 0x47;
    static constexpr uint16_t NULL_PID = 0x1FFF;
    static constexpr uint16_t MAX_PID = 0x1FFF;

    // adaptation_field_control values
    enum AdaptationFieldControl_e
    {
        AFC_RESERVED = 0,
        AFC_PAYLOAD_ONLY = 1,
        AFC_ADAPTATION_ONLY = 2,
        AFC_ADAPTATION_AND_PAYLOAD = 3
    };

    TsPacket() noexcept = default;

    explicit TsPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : m_Data(data)
    {
    }

    explicit TsPacket(Zu::CSlice<unsigned char>&& data) noexcept
        : m_Data(static_cast<Zu::CSlice<unsigned char>&&>(data))
    {
    }

    TsPacket(const Zu::CSlice<unsigned char>& data, uint64_t arrival) noexcept
        : m_Data(data)
        , m_Arrival(arrival)
    {
    }

    TsPacket(const TsPacket&) noexcept = default;
    TsPacket(TsPacket&&) noexcept = default;
    TsPacket& operator=(const TsPacket&) noexcept = default;
    TsPacket& operator=(TsPacket&&) noexcept = default;
    virtual ~TsPacket() = default;

    // The packet's bytes (the slice it was built over, shared).
    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    const unsigned char* GetBytes() const noexcept
    {
        return m_Data.GetData();
    }

    // The receive time (see above); 0 when the packet was not received.
    uint64_t GetArrival() const noexcept
    {
        return m_Arrival;
    }

    void SetArrival(uint64_t arrival) noexcept
    {
        m_Arrival = arrival;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Data.GetSize();
    }

    // Exactly 188 bytes (the sync byte is not looked at).
    bool IsValid() const noexcept
    {
        return m_Data.GetSize() == SIZE;
    }

    // 188 bytes starting with the sync byte.
    bool HasSyncByte() const noexcept
    {
        return IsValid() && m_Data[0] == SYNC_BYTE;
    }

    // --- header ---------------------------------------------------------------------------
    uint8_t GetSyncByte() const noexcept
    {
        return Byte(0);
    }

    bool GetTransportErrorIndicator() const noexcept
    {
        return (Byte(1) & 0x80) != 0;
    }

    bool GetPayloadUnitStartIndicator() const noexcept
    {
        return (Byte(1) & 0x40) != 0;
    }

    bool GetTransportPriority() const noexcept
    {
        return (Byte(1) & 0x20) != 0;
    }

    uint16_t GetPid() const noexcept
    {
        return static_cast<uint16_t>(((Byte(1) & 0x1F) << 8) | Byte(2));
    }

    uint8_t GetTransportScramblingControl() const noexcept
    {
        return static_cast<uint8_t>((Byte(3) >> 6) & 0x03);
    }

    uint8_t GetAdaptationFieldControl() const noexcept
    {
        return static_cast<uint8_t>((Byte(3) >> 4) & 0x03);
    }

    uint8_t GetContinuityCounter() const noexcept
    {
        return static_cast<uint8_t>(Byte(3) & 0x0F);
    }

    bool HasAdaptationField() const noexcept
    {
        return (GetAdaptationFieldControl() & 0x02) != 0;
    }

    bool HasPayload() const noexcept
    {
        return (GetAdaptationFieldControl() & 0x01) != 0;
    }

    bool IsNullPacket() const noexcept
    {
        return GetPid() == NULL_PID;
    }

    // --- adaptation field -----------------------------------------------------------------
    // adaptation_field_length, or 0 without an adaptation field.
    uint8_t GetAdaptationFieldLength() const noexcept
    {
        return HasAdaptationField() ? Byte(4) : 0;
    }

    bool GetDiscontinuityIndicator() const noexcept
    {
        return (AdaptationFlags() & 0x80) != 0;
    }

    bool GetRandomAccessIndicator() const noexcept
    {
        return (AdaptationFlags() & 0x40) != 0;
    }

    bool GetElementaryStreamPriorityIndicator() const noexcept
    {
        return (AdaptationFlags() & 0x20) != 0;
    }

    // PCR_flag, and only when the adaptation field is long enough to hold the PCR.
    bool GetPcrFlag() const noexcept
    {
        return (AdaptationFlags() & 0x10) != 0 && GetAdaptationFieldLength() >= 7 && m_Data.GetSize() >= 12;
    }

    bool GetOpcrFlag() const noexcept
    {
        return (AdaptationFlags() & 0x08) != 0;
    }

    bool GetSplicingPointFlag() const noexcept
    {
        return (AdaptationFlags() & 0x04) != 0;
    }

    // program_clock_reference_base (33 bits), 0 without a PCR.
    uint64_t GetPcrBase() const noexcept
    {
        if (!GetPcrFlag())
        {
            return 0;
        }
        const unsigned char* p = m_Data.GetData() + 6;
        return (static_cast<uint64_t>(p[0]) << 25) | (static_cast<uint64_t>(p[1]) << 17) |
               (static_cast<uint64_t>(p[2]) << 9) | (static_cast<uint64_t>(p[3]) << 1) | (p[4] >> 7);
    }

    // program_clock_reference_extension (9 bits), 0 without a PCR.
    uint32_t GetPcrExtension() const noexcept
    {
        if (!GetPcrFlag())
        {
            return 0;
        }
        const unsigned char* p = m_Data.GetData() + 6;
        return (static_cast<uint32_t>(p[4] & 0x01) << 8) | p[5];
    }

    // The packet's PCR, or an invalid value when it carries none.
    Pcr GetPcr() const noexcept
    {
        return GetPcrFlag() ? Pcr(GetPcrBase(), GetPcrExtension()) : Pcr();
    }

    // --- payload --------------------------------------------------------------------------
    // Offset of the payload in the packet: after the header and the adaptation field. Equals
    // the packet size when there is no payload or the adaptation field claims all of it.
    uint32_t GetPayloadOffset() const noexcept
    {
        const uint64_t size = m_Data.GetSize();
        if (size < HEADER_SIZE || !HasPayload())
        {
            return static_cast<uint32_t>(size);
        }
        uint64_t offset = HEADER_SIZE;
        if (HasAdaptationField())
        {
            offset += 1 + static_cast<uint64_t>(Byte(4));
        }
        return static_cast<uint32_t>(offset < size ? offset : size);
    }

    // Payload size in bytes (0 to 184 for a 188-byte packet).
    uint32_t GetPayloadSize() const noexcept
    {
        return static_cast<uint32_t>(m_Data.GetSize() - GetPayloadOffset());
    }

    // The payload bytes in place (no reference taken).
    const unsigned char* GetPayloadBytes() const noexcept
    {
        return m_Data.GetData() == nullptr ? nullptr : m_Data.GetData() + GetPayloadOffset();
    }

    // The payload as a slice sharing the packet's buffer (0 to 184 bytes).
    Zu::CSlice<unsigned char> GetPayload() const noexcept
    {
        const uint32_t offset = GetPayloadOffset();
        return m_Data.SubSlice(offset, m_Data.GetSize() - offset);
    }

private:
    uint8_t Byte(uint64_t index) const noexcept
    {
        return index < m_Data.GetSize() ? m_Data[index] : 0;
    }

    // The flags byte of a non-empty adaptation field that fits in the packet, else 0: a field
    // that claims more bytes than the packet holds is malformed and none of it is read.
    uint8_t AdaptationFlags() const noexcept
    {
        const uint64_t length = GetAdaptationFieldLength();
        return length > 0 && 5 + length <= m_Data.GetSize() ? Byte(5) : 0;
    }

    Zu::CSlice<unsigned char> m_Data;
    uint64_t m_Arrival = 0;
};

// A received packet, as the inputs make them: the arrival time is the packet's own metadata, so
// a TsPacket reference or copy carries it too.
class ArrivalTsPacket : public TsPacket
{
public:
    ArrivalTsPacket() noexcept = default;

    ArrivalTsPacket(const Zu::CSlice<unsigned char>& data, unsigned long arrival) noexcept
        : TsPacket(data, arrival)
    {
    }

    unsigned long GetArrivalRaw() const noexcept
    {
        return static_cast<unsigned long>(GetArrival());
    }

    void SetArrivalRaw(unsigned long arrival) noexcept
    {
        SetArrival(arrival);
    }
};
// Packets handed on in one call, in order: the packets of a datagram, or of several read
// together. A receiving path pays its call chain, its checks of the enabled state and its
// locks once per run instead of once per packet. The view owns nothing: the packets (and
// through them their bytes) belong to the caller and live for the call only; a consumer that
// keeps one copies the packet. Packets of a run may have different arrival times (one per
// datagram).
class TsPacketSpan
{
public:
    TsPacketSpan() noexcept = default;

    TsPacketSpan(const TsPacket* packets, size_t count) noexcept
        : m_pPackets(packets)
        , m_Count(count)
    {
    }

    // One packet.
    explicit TsPacketSpan(const TsPacket& packet) noexcept
        : m_pPackets(&packet)
        , m_Count(1)
    {
    }

    const TsPacket* begin() const noexcept
    {
        return m_pPackets;
    }
    const TsPacket* end() const noexcept
    {
        return m_pPackets + m_Count;
    }
    size_t size() const noexcept
    {
        return m_Count;
    }
    bool empty() const noexcept
    {
        return m_Count == 0;
    }
    const TsPacket& operator[](size_t index) const noexcept
    {
        return m_pPackets[index];
    }
    // `count` packets from `first`.
    TsPacketSpan Sub(size_t first, size_t count) const noexcept
    {
        return TsPacketSpan(m_pPackets + first, count);
    }

private:
    const TsPacket* m_pPackets = nullptr;
    size_t m_Count = 0;
};
} // namespace Qor

#endif
