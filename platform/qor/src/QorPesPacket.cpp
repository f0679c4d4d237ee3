/*
 * Reads the optional PES header over the slice: whether the stream id carries it, a 33-bit time
 * stamp from its 5-byte form, and where the elementary-stream data begins.
 */
#include "QorPesPacket.h"

namespace Qor
{
bool PesPacket::HasOptionalHeader() const noexcept
{
    if (m_Data.GetSize() < FIXED_HEADER_SIZE || GetPacketStartCodePrefix() != 1)
    {
        return false;
    }
    switch (GetStreamId())
    {
    case 0xBC: // program_stream_map
    case 0xBE: // padding_stream
    case 0xBF: // private_stream_2
    case 0xF0: // ECM
    case 0xF1: // EMM
    case 0xF2: // DSMCC_stream
    case 0xF8: // ITU-T H.222.1 type E
    case 0xFF: // program_stream_directory
        return false;
    default:
        return true;
    }
}

Pcr PesPacket::ReadTimestamp(uint32_t offset) const noexcept
{
    // The stamp must lie inside the slice and inside the 9 + PES_header_data_length bytes the
    // packet declares; a PTS at offset 9 needs a header data length of at least 5.
    if (m_Data.GetSize() < offset + 5 || offset + 5 > OPTIONAL_HEADER_SIZE + GetHeaderDataLength())
    {
        return Pcr();
    }
    const unsigned char* p = m_Data.GetData() + offset;
    // The low bit of bytes 0, 2 and 4 is a marker and is dropped: byte 0 gives bits 32 to 30,
    // bytes 1 and 2 give 29 to 15, bytes 3 and 4 give 14 to 0.
    const uint64_t value = (static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
                           (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) |
                           (p[4] >> 1);
    return Pcr::FromTimestamp(value);
}

uint32_t PesPacket::GetPayloadOffset() const noexcept
{
    const uint64_t size = m_Data.GetSize();
    uint64_t offset = HasOptionalHeader() ? OPTIONAL_HEADER_SIZE + GetHeaderDataLength() : FIXED_HEADER_SIZE;
    // A header that claims more than the slice holds leaves the payload empty instead of letting
    // GetPayload's size subtraction go below zero; a 20-byte slice with header data length 30
    // gives offset 39, cut to 20.
    if (offset > size)
    {
        offset = size;
    }
    return static_cast<uint32_t>(offset);
}
} // namespace Qor
