#ifndef QOR_PES_PACKET_H
#define QOR_PES_PACKET_H

#include "QorPcr.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
// The start of a PES packet viewed over a slice (typically the payload of the transport packet
// that starts it). Nothing is copied; fields beyond the slice read as absent.
//
// HasPts and HasDts read the PTS_DTS_flags (byte 7) only, so they are safe on any header of 8
// bytes or more; GetPts and GetDts also need the time stamp bytes and give an invalid Pcr when
// they are missing. Time stamps come back as a Pcr whose base is the 90 kHz value.
class PesPacket
{
public:
    static constexpr uint32_t FIXED_HEADER_SIZE = 6;    // start code prefix, stream_id, length
    static constexpr uint32_t OPTIONAL_HEADER_SIZE = 9; // .. PES_header_data_length

    PesPacket() noexcept = default;

    explicit PesPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : m_Data(data)
    {
    }

    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    // packet_start_code_prefix (24 bits; 1 for a PES packet).
    uint32_t GetPacketStartCodePrefix() const noexcept
    {
        return (static_cast<uint32_t>(Byte(0)) << 16) | (static_cast<uint32_t>(Byte(1)) << 8) | Byte(2);
    }

    uint8_t GetStreamId() const noexcept
    {
        return Byte(3);
    }

    // PES_packet_length (0: unbounded, allowed for video).
    uint16_t GetPacketLength() const noexcept
    {
        return static_cast<uint16_t>((Byte(4) << 8) | Byte(5));
    }

    // Whether the stream id carries the optional header (flags, time stamps). The stream map,
    // padding, private stream 2, ECM, EMM, DSM-CC, H.222.1 type E and the directory do not.
    bool HasOptionalHeader() const noexcept;

    uint8_t GetPtsDtsFlags() const noexcept
    {
        return HasOptionalHeader() ? static_cast<uint8_t>((Byte(7) >> 6) & 0x03) : 0;
    }

    bool HasPts() const noexcept
    {
        return (GetPtsDtsFlags() & 0x02) != 0;
    }

    bool HasDts() const noexcept
    {
        return GetPtsDtsFlags() == 0x03;
    }

    // PES_header_data_length, 0 without the optional header.
    uint8_t GetHeaderDataLength() const noexcept
    {
        return HasOptionalHeader() ? Byte(8) : 0;
    }

    // The presentation time stamp (base = 90 kHz value), or invalid.
    Pcr GetPts() const noexcept
    {
        return HasPts() ? ReadTimestamp(9) : Pcr();
    }

    // The decoding time stamp, or invalid (no DTS: decode at the PTS).
    Pcr GetDts() const noexcept
    {
        return HasDts() ? ReadTimestamp(14) : Pcr();
    }

    // Offset of the elementary-stream data: after the whole header.
    uint32_t GetPayloadOffset() const noexcept;

    // The elementary-stream data of this slice, sharing its buffer.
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

    // A 33-bit time stamp in its 5-byte form at `offset`, or invalid when the bytes are missing
    // or lie beyond the header the packet declares.
    Pcr ReadTimestamp(uint32_t offset) const noexcept;

    Zu::CSlice<unsigned char> m_Data;
};
} // namespace Qor

#endif
