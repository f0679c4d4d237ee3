/*
 * Builds and edits RTCP sender reports in an owned buffer, with IPMX video and audio media blocks
 * layered on top. The RtcpSrPacket constructor zeroes the buffer, writes the fixed header and
 * stamps the current NTP time. InitIpmxInfoBlock must then be called with at least the subclass's
 * block size before SetVideoInfo or SetAudioInfo write anything. All writes go through
 * Write8/16/32, which skip anything past the current packet length, and Resize keeps the RTCP
 * length field in step with that length.
 */
#include "QorRtcp.h"

#include <cstring>
#include <ctime>

namespace Qor
{
namespace
{
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800ULL;
} // namespace

RtcpSrPacket::RtcpSrPacket()
    : m_Buffer(BUFFER_SIZE)
{
    // Zeroing the whole buffer makes the reserved bytes and any later block start at 0.
    std::memset(m_Buffer.GetData(), 0, BUFFER_SIZE);
    m_Buffer[0] = 0x80; // version 2, no padding, no reception blocks
    m_Buffer[1] = TYPE_SENDER_REPORT;
    // m_Data is the view the packet exposes; it starts as the 28-byte sender report and grows with
    // Resize.
    m_Data = m_Buffer.Head(SR_SIZE);
    // Resize(28) writes the length field 28 / 4 - 1 = 6.
    Resize(SR_SIZE);
    SetNtpTimestamp(GetNtpNow());
}

uint64_t RtcpSrPacket::GetNtpNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + NTP_UNIX_OFFSET;
    // Scales nanoseconds to a 32-bit fraction: 500,000,000 ns gives 0x80000000. tv_nsec stays
    // below 2^30, so the shift fits in 64 bits.
    const uint64_t fraction = (static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000ULL;
    return (seconds << 32) | (fraction & 0xFFFFFFFFULL);
}

void RtcpSrPacket::Write32(uint64_t index, uint32_t value) noexcept
{
    // Writes are bounded by m_Data, the current packet length, not by the buffer, so a field
    // beyond that length is dropped until Resize grows the view.
    if (m_Buffer.GetData() != nullptr && index + 4 <= m_Data.GetSize())
    {
        m_Data[index] = static_cast<unsigned char>(value >> 24);
        m_Data[index + 1] = static_cast<unsigned char>(value >> 16);
        m_Data[index + 2] = static_cast<unsigned char>(value >> 8);
        m_Data[index + 3] = static_cast<unsigned char>(value);
    }
}

void RtcpSrPacket::Write16(uint64_t index, uint16_t value) noexcept
{
    if (m_Buffer.GetData() != nullptr && index + 2 <= m_Data.GetSize())
    {
        m_Data[index] = static_cast<unsigned char>(value >> 8);
        m_Data[index + 1] = static_cast<unsigned char>(value);
    }
}

void RtcpSrPacket::Write8(uint64_t index, uint8_t value) noexcept
{
    if (m_Buffer.GetData() != nullptr && index < m_Data.GetSize())
    {
        m_Data[index] = value;
    }
}

void RtcpSrPacket::Resize(uint32_t size) noexcept
{
    if (m_Buffer.GetData() == nullptr || size > BUFFER_SIZE || size % 4 != 0 || size < HEADER_SIZE)
    {
        return;
    }
    m_Data = m_Buffer.Head(size);
    // RTCP stores the length in 32-bit words minus one; a 152-byte report stores 37.
    const uint32_t words = size / 4 - 1;
    m_Data[2] = static_cast<unsigned char>(words >> 8);
    m_Data[3] = static_cast<unsigned char>(words);
}

bool IpmxRtcpSrPacket::InitIpmxInfoBlock(uint32_t size, uint8_t version)
{
    // Rounds up to a multiple of 4: 38 becomes 40, while 0 stays 0 and is refused.
    const uint32_t rounded = (size + 3) / 4 * 4;
    if (m_Buffer.GetData() == nullptr || rounded == 0 || rounded > MAX_INFO_BLOCK_SIZE)
    {
        return false;
    }
    // Clears everything after the sender info, so re-initialising drops the previous block's
    // fields.
    std::memset(m_Buffer.GetData() + SR_SIZE, 0, BUFFER_SIZE - SR_SIZE);
    // The largest block, 144 bytes, makes the report exactly BUFFER_SIZE long.
    Resize(INFO_BLOCK_OFFSET + rounded);
    Write8(INFO_BLOCK_OFFSET, version);
    Write16(INFO_BLOCK_OFFSET + 2, static_cast<uint16_t>(rounded));
    return true;
}

bool IpmxVideoSrPacket::SetVideoInfo(uint8_t chroma, uint16_t bitDepth, bool interlaced, uint16_t width,
                                     uint16_t height, uint32_t frameRateNumerator, uint32_t frameRateDenominator,
                                     uint64_t reserved)
{
    // The block must have been initialised to at least 92 bytes, which makes the report reach byte
    // 204.
    if (!HasBlockBytes(0, INFO_BLOCK_SIZE))
    {
        return false;
    }
    Write8(133, interlaced ? 0x40 : 0x00);
    Write8(134, chroma);
    Write8(135, static_cast<uint8_t>(bitDepth));
    Write32(136, static_cast<uint32_t>(reserved >> 32));
    Write32(140, static_cast<uint32_t>(reserved));
    Write16(184, width);
    Write16(186, height);
    // 60000/1001 packs as (60000 << 10) | 1001; a numerator of 2^22 or more, or a denominator of
    // 1024 or more, loses its high bits.
    Write32(188, ((frameRateNumerator & 0x3FFFFF) << 10) | (frameRateDenominator & 0x3FF));
    return true;
}

bool IpmxAudioSrPacket::SetAudioInfo(uint8_t codecType, uint32_t sampleRate, uint8_t bitsPerSample,
                                     uint8_t channels, uint16_t packetTime, uint32_t clockRate, uint32_t reserved,
                                     const std::string& text, uint8_t profile, uint8_t codec)
{
    if (!HasBlockBytes(0, INFO_BLOCK_SIZE))
    {
        return false;
    }
    Write8(113, codecType);
    Write32(116, sampleRate);
    Write8(120, bitsPerSample);
    Write8(121, channels);
    Write16(122, packetTime);
    Write32(124, clockRate);
    Write32(128, reserved);
    // Writes 19 bytes at 132-150, and the last is always 0, so longer text is cut to 18 bytes and
    // stays NUL-terminated; "ab" gives 'a', 'b' and 17 zeros.
    for (uint32_t i = 0; i < TEXT_SIZE + 1; ++i)
    {
        Write8(132 + i, i < TEXT_SIZE && i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
    // Each value keeps only its low four bits: profile 2 and codec 3 store 0x23.
    Write8(151, static_cast<uint8_t>(((profile & 0x0F) << 4) | (codec & 0x0F)));
    return true;
}
} // namespace Qor
