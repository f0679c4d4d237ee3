#ifndef QOR_RTCP_H
#define QOR_RTCP_H

#include "ZuSlice.h"

#include <cstdint>
#include <string>

namespace Qor
{
// One RTCP packet viewed over a slice (the first packet of a compound packet when the slice
// holds several). Fields beyond the slice read as 0.
class RtcpPacket
{
public:
    static constexpr uint32_t HEADER_SIZE = 4;
    static constexpr uint8_t TYPE_SENDER_REPORT = 200;
    static constexpr uint8_t TYPE_RECEIVER_REPORT = 201;
    static constexpr uint8_t TYPE_SOURCE_DESCRIPTION = 202;
    static constexpr uint8_t TYPE_BYE = 203;
    static constexpr uint8_t TYPE_APP = 204;

    RtcpPacket() noexcept = default;

    explicit RtcpPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : m_Data(data)
    {
    }

    virtual ~RtcpPacket() = default;
    RtcpPacket(const RtcpPacket&) noexcept = default;
    RtcpPacket& operator=(const RtcpPacket&) noexcept = default;

    // The packet's bytes, shared.
    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    uint8_t GetVersion() const noexcept
    {
        return static_cast<uint8_t>(Byte(0) >> 6);
    }

    bool GetPadding() const noexcept
    {
        return (Byte(0) & 0x20) != 0;
    }

    // Reception report count (or the subtype of an APP packet).
    uint8_t GetCount() const noexcept
    {
        return static_cast<uint8_t>(Byte(0) & 0x1F);
    }

    uint8_t GetPacketType() const noexcept
    {
        return Byte(1);
    }

    // The length the packet declares, in bytes: (length field + 1) x 4, the header included.
    // 0 when not even the header is held. Compare it with GetData().GetSize() before reading.
    uint32_t GetLength() const noexcept
    {
        if (m_Data.GetSize() < HEADER_SIZE)
        {
            return 0;
        }
        return (((static_cast<uint32_t>(Byte(2)) << 8) | Byte(3)) + 1) * 4;
    }

    uint32_t GetSsrc() const noexcept
    {
        return Read32(4);
    }

    // Version 2 and at least as many bytes as it declares.
    bool IsValid() const noexcept
    {
        return GetVersion() == 2 && GetLength() != 0 && GetLength() <= m_Data.GetSize();
    }

protected:
    uint8_t Byte(uint64_t index) const noexcept
    {
        return index < m_Data.GetSize() ? m_Data[index] : 0;
    }

    uint32_t Read32(uint64_t index) const noexcept
    {
        return (static_cast<uint32_t>(Byte(index)) << 24) | (static_cast<uint32_t>(Byte(index + 1)) << 16) |
               (static_cast<uint32_t>(Byte(index + 2)) << 8) | Byte(index + 3);
    }

    Zu::CSlice<unsigned char> m_Data;
};

// A sender report without reception blocks: header (8 bytes) and sender info (20 bytes). A
// default one is built in a buffer of its own with version 2, type 200, SSRC 0, the current
// wall-clock time as its NTP time stamp and zero RTP time and counts.
class RtcpSrPacket : public RtcpPacket
{
public:
    static constexpr uint32_t SR_SIZE = 28;

    RtcpSrPacket();
    explicit RtcpSrPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : RtcpPacket(data)
    {
    }

    uint64_t GetNtpTimestamp() const noexcept
    {
        return (static_cast<uint64_t>(Read32(8)) << 32) | Read32(12);
    }

    uint32_t GetRtpTimestamp() const noexcept
    {
        return Read32(16);
    }

    uint32_t GetPacketCount() const noexcept
    {
        return Read32(20);
    }

    uint32_t GetOctetCount() const noexcept
    {
        return Read32(24);
    }

    void SetSsrc(uint32_t ssrc) noexcept
    {
        Write32(4, ssrc);
    }

    void SetNtpTimestamp(uint64_t ntp) noexcept
    {
        Write32(8, static_cast<uint32_t>(ntp >> 32));
        Write32(12, static_cast<uint32_t>(ntp));
    }

    void SetRtpTimestamp(uint32_t timestamp) noexcept
    {
        Write32(16, timestamp);
    }

    void SetPacketCount(uint32_t count) noexcept
    {
        Write32(20, count);
    }

    void SetOctetCount(uint32_t count) noexcept
    {
        Write32(24, count);
    }

    // The current wall-clock time in the 64-bit NTP format (seconds since 1900, 32.32).
    static uint64_t GetNtpNow();

protected:
    // The buffer of a report built here: big enough for the largest IPMX report.
    static constexpr uint32_t BUFFER_SIZE = 256;

    void Write32(uint64_t index, uint32_t value) noexcept;
    void Write16(uint64_t index, uint16_t value) noexcept;
    void Write8(uint64_t index, uint8_t value) noexcept;

    // Makes the packet `size` bytes long (a multiple of 4, within the buffer) and sets the
    // length field to match.
    void Resize(uint32_t size) noexcept;

    Zu::CSlice<unsigned char> m_Buffer; // the whole buffer of a report built here
};

// A sender report that carries an IPMX media information block after the sender info.
//
// Layout of a report built here (offsets from the first RTCP byte, big-endian):
//   0-27     RTCP header and sender info
//   28-111   reserved, zero
//   112-     the information block, InitIpmxInfoBlock's size in bytes:
//            +0 the block version (InitIpmxInfoBlock's second argument), +2-3 the block size
// With a 40-byte audio block the report is 152 bytes long, with a 92-byte video block 204.
// The positions the readers of this system use are listed at SetVideoInfo and SetAudioInfo.
class IpmxRtcpSrPacket : public RtcpSrPacket
{
public:
    static constexpr uint32_t INFO_BLOCK_OFFSET = 112;
    static constexpr uint32_t MAX_INFO_BLOCK_SIZE = BUFFER_SIZE - INFO_BLOCK_OFFSET;

    IpmxRtcpSrPacket() = default;
    explicit IpmxRtcpSrPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : RtcpSrPacket(data)
    {
    }

    // Appends a zeroed block of `size` bytes (rounded up to a multiple of 4; at most
    // MAX_INFO_BLOCK_SIZE) with its version and size fields. False (nothing changed) for a
    // report not built here or a block that is too large.
    bool InitIpmxInfoBlock(uint32_t size, uint8_t version);

    // Size of the information block, 0 without one.
    uint32_t GetInfoBlockSize() const noexcept
    {
        const uint64_t size = m_Data.GetSize();
        return size > INFO_BLOCK_OFFSET ? static_cast<uint32_t>(size - INFO_BLOCK_OFFSET) : 0;
    }

protected:
    // Writes inside the block only: false when the block does not reach that far.
    bool HasBlockBytes(uint32_t offset, uint32_t count) const noexcept
    {
        return m_Buffer.GetData() != nullptr && offset + count <= GetInfoBlockSize();
    }
};

// The IPMX video sender report (block of 92 bytes).
//   133 flags (0x40 interlaced; 0x20 never set), 134 chroma format, 135 bit depth (low byte),
//   136-143 the 64-bit last argument, 184-185 width, 186-187 height,
//   188-191 frame rate: numerator in the upper 22 bits, denominator in the lower 10.
class IpmxVideoSrPacket : public IpmxRtcpSrPacket
{
public:
    static constexpr uint32_t INFO_BLOCK_SIZE = 92;

    IpmxVideoSrPacket() = default;
    explicit IpmxVideoSrPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : IpmxRtcpSrPacket(data)
    {
    }

    // False when the block is not initialised to its full size. Numerator and denominator are
    // cut to 22 and 10 bits.
    bool SetVideoInfo(uint8_t chroma, uint16_t bitDepth, bool interlaced, uint16_t width, uint16_t height,
                      uint32_t frameRateNumerator, uint32_t frameRateDenominator, uint64_t reserved);

    bool GetInterlaced() const noexcept
    {
        return (Byte(133) & 0x40) != 0;
    }
    uint8_t GetChroma() const noexcept
    {
        return Byte(134);
    }
    uint8_t GetBitDepth() const noexcept
    {
        return Byte(135);
    }
    uint16_t GetWidth() const noexcept
    {
        return static_cast<uint16_t>((Byte(184) << 8) | Byte(185));
    }
    uint16_t GetHeight() const noexcept
    {
        return static_cast<uint16_t>((Byte(186) << 8) | Byte(187));
    }
    uint32_t GetFrameRateNumerator() const noexcept
    {
        return Read32(188) >> 10;
    }
    uint32_t GetFrameRateDenominator() const noexcept
    {
        return Read32(188) & 0x3FF;
    }
};

// The IPMX audio sender report (block of 40 bytes).
//   113 codec type (2 PCM, 4 AAC), 116-119 sample rate, 120 bits per sample, 121 channels,
//   122-123 the 16-bit packet-time value, 124-127 the RTP clock rate, 128-131 the 32-bit
//   reserved value, 132-150 the text (cut to 18 bytes, NUL-padded),
//   151 profile in the high nibble, codec in the low nibble.
class IpmxAudioSrPacket : public IpmxRtcpSrPacket
{
public:
    static constexpr uint32_t INFO_BLOCK_SIZE = 40;
    static constexpr uint32_t TEXT_SIZE = 18;

    IpmxAudioSrPacket() = default;
    explicit IpmxAudioSrPacket(const Zu::CSlice<unsigned char>& data) noexcept
        : IpmxRtcpSrPacket(data)
    {
    }

    // False when the block is not initialised to its full size.
    bool SetAudioInfo(uint8_t codecType, uint32_t sampleRate, uint8_t bitsPerSample, uint8_t channels,
                      uint16_t packetTime, uint32_t clockRate, uint32_t reserved, const std::string& text,
                      uint8_t profile, uint8_t codec);

    uint8_t GetCodecType() const noexcept
    {
        return Byte(113);
    }
    uint32_t GetSampleRate() const noexcept
    {
        return Read32(116);
    }
    uint8_t GetBitsPerSample() const noexcept
    {
        return Byte(120);
    }
    uint8_t GetChannelCount() const noexcept
    {
        return Byte(121);
    }
    uint8_t GetProfile() const noexcept
    {
        return static_cast<uint8_t>(Byte(151) >> 4);
    }
    uint8_t GetCodec() const noexcept
    {
        return static_cast<uint8_t>(Byte(151) & 0x0F);
    }
};
} // namespace Qor

#endif
