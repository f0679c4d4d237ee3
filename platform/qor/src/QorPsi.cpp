/*
 * Parses complete PAT and PMT section lists into Pat and Pmt objects. Each constructor walks the
 * sections in order, checks each with IsUsable and against the first section's table_id_extension,
 * then decodes the body's fixed-width entries. Any failure clears the collected list and returns
 * with m_Valid still false, so callers check GetValid before trusting the other getters.
 */
#include "QorPsi.h"

namespace Qor
{
namespace
{
// The checks every section of a PSI table must pass before its body is read.
bool IsUsable(const Section& section, uint8_t tableId)
{
    // section_length must at least cover the long-header fields after it plus the CRC, so a
    // section with an empty body is the smallest accepted.
    return !section.IsEmpty() && section.IsComplete() && section.GetTableId() == tableId &&
           section.GetSectionSyntaxIndicator() &&
           section.GetSectionLength() >= Section::LONG_HEADER_SIZE - Section::HEADER_SIZE + Section::CRC_SIZE &&
           section.IsCrcValid();
}

uint16_t Read13(const unsigned char* p)
{
    // The top three bits of the first byte are reserved; bytes E1 00 give PID 256.
    return static_cast<uint16_t>(((p[0] & 0x1F) << 8) | p[1]);
}

uint16_t Read12(const unsigned char* p)
{
    // Keeps the low four bits of the first byte; bytes F0 0C give a length of 12.
    return static_cast<uint16_t>(((p[0] & 0x0F) << 8) | p[1]);
}
} // namespace

Pat::Pat(const SectionList& list)
{
    const uint32_t count = list.GetSectionCount();
    // An empty list leaves a default, invalid table.
    if (count == 0)
    {
        return;
    }
    for (uint32_t number = 0; number < count; ++number)
    {
        const Section& section = list.GetSection(number);
        // Section n must sit at index n and every section must announce count - 1 as its
        // last_section_number, so a missing, extra or misplaced section rejects the whole table.
        if (!IsUsable(section, TABLE_ID) || section.GetLastSectionNumber() + 1u != count ||
            section.GetSectionNumber() != number)
        {
            m_Programs.clear();
            return;
        }
        if (number == 0)
        {
            m_TransportStreamId = section.GetTableIdExtension();
            m_Version = section.GetVersionNumber();
        }
        else if (section.GetTableIdExtension() != m_TransportStreamId || section.GetVersionNumber() != m_Version)
        {
            m_Programs.clear();
            return;
        }
        const unsigned char* body = section.GetBody();
        const uint32_t size = section.GetBodySize();
        // Each entry is 4 bytes, a 16-bit program_number then a 13-bit PID: body 00 01 E1 00 lists
        // program 1 with PMT PID 256.
        if (size % 4 != 0)
        {
            m_Programs.clear();
            return;
        }
        for (uint32_t i = 0; i < size; i += 4)
        {
            const uint16_t programNumber = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
            const uint16_t pid = Read13(body + i + 2);
            if (programNumber == 0)
            {
                // If several entries carry program number 0, the last one wins.
                m_NetworkPid = pid;
            }
            else
            {
                m_Programs.push_back(Program_t{programNumber, pid});
            }
        }
    }
    m_Valid = true;
}

Pmt::Pmt(const SectionList& list)
{
    const uint32_t count = list.GetSectionCount();
    if (count == 0)
    {
        return;
    }
    for (uint32_t number = 0; number < count; ++number)
    {
        const Section& section = list.GetSection(number);
        // Unlike the PAT, last_section_number is not compared here, and only the program number,
        // not the version, is checked across sections.
        if (!IsUsable(section, TABLE_ID) || section.GetSectionNumber() != number)
        {
            m_Streams.clear();
            return;
        }
        if (number == 0)
        {
            m_ProgramNumber = section.GetTableIdExtension();
            m_Version = section.GetVersionNumber();
        }
        else if (section.GetTableIdExtension() != m_ProgramNumber)
        {
            m_Streams.clear();
            return;
        }
        const unsigned char* body = section.GetBody();
        const uint32_t size = section.GetBodySize();
        if (size < 4)
        {
            m_Streams.clear();
            return;
        }
        // Every section carries a PCR PID; the last section's value is kept.
        m_PcrPid = Read13(body);
        const uint32_t programInfoLength = Read12(body + 2);
        uint32_t pos = 4;
        // The program_info loop must fit in the body after the 4-byte PCR and length fields.
        if (programInfoLength > size - pos)
        {
            m_Streams.clear();
            return;
        }
        if (number == 0)
        {
            // Only the first section's program descriptors are kept; later sections' loops are
            // stepped over.
            m_ProgramDescriptors.assign(body + pos, body + pos + programInfoLength);
        }
        pos += programInfoLength;
        while (pos < size)
        {
            // Each stream entry has a 5-byte header; a shorter remainder means a truncated entry.
            if (size - pos < 5)
            {
                m_Streams.clear();
                return;
            }
            Stream_t stream;
            // For example 1B E1 00 F0 00 gives stream_type 0x1B, PID 256 and no ES_info
            // descriptors.
            stream.streamType = body[pos];
            stream.pid = Read13(body + pos + 1);
            const uint32_t esInfoLength = Read12(body + pos + 3);
            pos += 5;
            if (esInfoLength > size - pos)
            {
                m_Streams.clear();
                return;
            }
            stream.descriptors.assign(body + pos, body + pos + esInfoLength);
            pos += esInfoLength;
            m_Streams.push_back(std::move(stream));
        }
    }
    m_Valid = true;
}
} // namespace Qor
