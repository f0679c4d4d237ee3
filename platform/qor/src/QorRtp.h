#ifndef QOR_RTP_H
#define QOR_RTP_H

#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
// Where the payload of an RTP packet (RFC 3550 section 5.1) lies in `size` bytes at `p`:
// [begin, end). False for anything but version 2 whose fixed header, CSRC list and header
// extension fit. With the padding bit set the last octet counts the padding octets including
// itself, so it must be 1 to the number of octets after the header; any other count makes the
// packet invalid (the header validity check of RFC 3550 appendix A.1): it is never read as
// unpadded nor cut short. Every reader of RTP here (RtpPacket, the IP inputs, the FEC
// corrector) goes through this one check.
inline bool ParseRtpLayout(const unsigned char* p, uint64_t size, uint64_t& begin, uint64_t& end) noexcept
{
    begin = 0;
    end = 0;
    if (p == nullptr || size < 12 || (p[0] >> 6) != 2)
    {
        return false;
    }
    uint64_t header = 12 + 4ULL * (p[0] & 0x0F);
    if ((p[0] & 0x10) != 0)
    {
        if (header + 4 > size)
        {
            return false;
        }
        header += 4 + 4ULL * ((static_cast<uint64_t>(p[header + 2]) << 8) | p[header + 3]);
    }
    if (header > size)
    {
        return false;
    }
    uint64_t payloadEnd = size;
    if ((p[0] & 0x20) != 0)
    {
        const uint64_t padding = p[size - 1];
        if (padding == 0 || padding > size - header)
        {
            return false;
        }
        payloadEnd = size - padding;
    }
    begin = header;
    end = payloadEnd;
    return true;
}

// One RTP packet viewed over a slice (fixed header, CSRC list, optional header extension,
// payload, optional padding), laid out by ParseRtpLayout. Reading never goes past the slice; a
// packet that ParseRtpLayout refuses is not valid and reads as an empty payload. The setters write into the bytes, which
// every copy of the slice shares: they are meant for the producer that owns a fresh buffer.
class RtpPacket
{
public:
    static constexpr uint32_t HEADER_SIZE = 12;
    static constexpr uint8_t VERSION = 2;
    // Payload types of this system's media RTP.
    static constexpr uint8_t PAYLOAD_TYPE_MP2T = 33;
    static constexpr uint8_t PAYLOAD_TYPE_H264 = 96;
    static constexpr uint8_t PAYLOAD_TYPE_H265 = 97;
    static constexpr uint8_t PAYLOAD_TYPE_AAC = 98;
    static constexpr uint8_t PAYLOAD_TYPE_PCM = 99;

    RtpPacket() noexcept = default;

    explicit RtpPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : m_Data(data)
    {
    }

    virtual ~RtpPacket() = default;
    RtpPacket(const RtpPacket&) noexcept = default;
    RtpPacket& operator=(const RtpPacket&) noexcept = default;

    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    void SetData(const Zu::CSlice<unsigned char>& data) noexcept
    {
        m_Data = data;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Data.GetSize();
    }

    // Version 2 with a header, CSRC list, extension and padding that all fit in the bytes.
    bool IsValid() const noexcept
    {
        uint64_t begin;
        uint64_t end;
        return ParseRtpLayout(m_Data.GetData(), m_Data.GetSize(), begin, end);
    }

    uint8_t GetVersion() const noexcept
    {
        return static_cast<uint8_t>(Byte(0) >> 6);
    }

    bool GetPadding() const noexcept
    {
        return (Byte(0) & 0x20) != 0;
    }

    bool GetExtension() const noexcept
    {
        return (Byte(0) & 0x10) != 0;
    }

    uint8_t GetCsrcCount() const noexcept
    {
        return static_cast<uint8_t>(Byte(0) & 0x0F);
    }

    bool GetMarker() const noexcept
    {
        return (Byte(1) & 0x80) != 0;
    }

    uint8_t GetPayloadType() const noexcept
    {
        return static_cast<uint8_t>(Byte(1) & 0x7F);
    }

    uint16_t GetSequenceNumber() const noexcept
    {
        return static_cast<uint16_t>((Byte(2) << 8) | Byte(3));
    }

    uint32_t GetTimestamp() const noexcept
    {
        return Read32(4);
    }

    uint32_t GetSsrc() const noexcept
    {
        return Read32(8);
    }

    uint32_t GetCsrc(uint32_t index) const noexcept
    {
        return index < GetCsrcCount() ? Read32(HEADER_SIZE + 4 * index) : 0;
    }

    // Bytes before the payload (fixed header, CSRCs, extension), or 0 when they do not fit.
    uint32_t GetHeaderSize() const noexcept
    {
        uint64_t size = HEADER_SIZE + 4ULL * GetCsrcCount();
        if (GetExtension())
        {
            if (size + 4 > m_Data.GetSize())
            {
                return 0;
            }
            size += 4 + 4ULL * ((Byte(size + 2) << 8) | Byte(size + 3));
        }
        return size <= m_Data.GetSize() ? static_cast<uint32_t>(size) : 0;
    }

    uint32_t GetPayloadSize() const noexcept
    {
        uint64_t begin;
        uint64_t end;
        return ParseRtpLayout(m_Data.GetData(), m_Data.GetSize(), begin, end) ? static_cast<uint32_t>(end - begin) : 0;
    }

    const unsigned char* GetPayloadBytes() const noexcept
    {
        return GetPayloadSize() == 0 ? nullptr : m_Data.GetData() + GetHeaderSize();
    }

    // The payload as a slice sharing the packet's buffer.
    Zu::CSlice<unsigned char> GetPayload() const noexcept
    {
        const uint32_t size = GetPayloadSize();
        return size == 0 ? Zu::CSlice<unsigned char>() : m_Data.SubSlice(GetHeaderSize(), size);
    }

    // --- writing (the producer's own buffer) -----------------------------------------------
    // Writes a fixed header without CSRCs or extension; false when the slice is too short.
    bool WriteHeader(uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc) noexcept
    {
        if (m_Data.GetSize() < HEADER_SIZE)
        {
            return false;
        }
        unsigned char* p = m_Data.GetData();
        p[0] = VERSION << 6;
        p[1] = static_cast<unsigned char>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
        p[2] = static_cast<unsigned char>(sequence >> 8);
        p[3] = static_cast<unsigned char>(sequence);
        Write32(4, timestamp);
        Write32(8, ssrc);
        return true;
    }

    void SetMarker(bool marker) noexcept
    {
        if (m_Data.GetSize() >= 2)
        {
            m_Data[1] = static_cast<unsigned char>((m_Data[1] & 0x7F) | (marker ? 0x80 : 0x00));
        }
    }

    void SetPayloadType(uint8_t payloadType) noexcept
    {
        if (m_Data.GetSize() >= 2)
        {
            m_Data[1] = static_cast<unsigned char>((m_Data[1] & 0x80) | (payloadType & 0x7F));
        }
    }

    void SetSequenceNumber(uint16_t sequence) noexcept
    {
        if (m_Data.GetSize() >= 4)
        {
            m_Data[2] = static_cast<unsigned char>(sequence >> 8);
            m_Data[3] = static_cast<unsigned char>(sequence);
        }
    }

    void SetTimestamp(uint32_t timestamp) noexcept
    {
        Write32(4, timestamp);
    }

    void SetSsrc(uint32_t ssrc) noexcept
    {
        Write32(8, ssrc);
    }

private:
    uint8_t Byte(uint64_t index) const noexcept
    {
        return index < m_Data.GetSize() ? m_Data[index] : 0;
    }

    uint32_t Read32(uint64_t index) const noexcept
    {
        return (static_cast<uint32_t>(Byte(index)) << 24) | (static_cast<uint32_t>(Byte(index + 1)) << 16) |
               (static_cast<uint32_t>(Byte(index + 2)) << 8) | Byte(index + 3);
    }

    void Write32(uint64_t index, uint32_t value) noexcept
    {
        if (index + 4 <= m_Data.GetSize())
        {
            m_Data[index] = static_cast<unsigned char>(value >> 24);
            m_Data[index + 1] = static_cast<unsigned char>(value >> 16);
            m_Data[index + 2] = static_cast<unsigned char>(value >> 8);
            m_Data[index + 3] = static_cast<unsigned char>(value);
        }
    }

    Zu::CSlice<unsigned char> m_Data;
};
} // namespace Qor

#endif
