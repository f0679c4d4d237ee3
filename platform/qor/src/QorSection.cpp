/*
 * Section cuts a byte slice to the length its 3-byte header declares, then either views those
 * bytes or copies them. Its field readers return 0 past the end of the slice. The body sits
 * between the short or long header and the 4-byte CRC at the end. SectionList keeps one table's
 * sections in numbered slots and stores each one through ToOwned. It is complete once no slot is
 * empty.
 */
#include "QorSection.h"

#include "QorCrc32.h"

namespace Qor
{
namespace
{
// The part of the slice the section covers: its declared length when the slice holds it.
Zu::CSlice<unsigned char> Clip(const Zu::CSlice<unsigned char>& data)
{
    // A slice shorter than the header has no length field to clip by, so it is kept whole.
    if (data.GetSize() < Section::HEADER_SIZE)
    {
        return data;
    }
    // The low nibble of byte 1 and all of byte 2 form the 12-bit section_length. With 0xB0 0x0D
    // this is 13, so the section spans 16 bytes and a 188-byte slice is cut to its first 16. A
    // slice shorter than the declared length is kept as it is.
    const uint64_t declared = Section::HEADER_SIZE + (((data[1] & 0x0F) << 8) | data[2]);
    return declared < data.GetSize() ? data.Head(declared) : data;
}
} // namespace

Section::Section(const Zu::CSlice<unsigned char>& data, bool share)
    : m_Owned(!share)
{
    Zu::CSlice<unsigned char> clipped = Clip(data);
    if (share)
    {
        m_Data = clipped;
    }
    else if (!clipped.IsEmpty())
    {
        m_Data = Zu::CSlice<unsigned char>::CopyOf(clipped.GetData(), clipped.GetSize());
    }
}

Section Section::ToOwned() const
{
    if (m_Owned)
    {
        return *this;
    }
    return Section(m_Data, false);
}

uint32_t Section::GetCrc() const noexcept
{
    const uint64_t size = m_Data.GetSize();
    if (size < CRC_SIZE)
    {
        return 0;
    }
    const unsigned char* p = m_Data.GetData() + size - CRC_SIZE;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Section::CalculateCrc() const noexcept
{
    const uint64_t size = m_Data.GetSize();
    // A section shorter than the CRC field gets the CRC of zero bytes, so the length never goes
    // below zero.
    return Crc32(m_Data.GetData(), size < CRC_SIZE ? 0 : size - CRC_SIZE);
}

const unsigned char* Section::GetBody() const noexcept
{
    return GetBodySize() == 0 ? nullptr
                              : m_Data.GetData() + (GetSectionSyntaxIndicator() ? LONG_HEADER_SIZE : HEADER_SIZE);
}

uint32_t Section::GetBodySize() const noexcept
{
    const uint64_t header = GetSectionSyntaxIndicator() ? LONG_HEADER_SIZE : HEADER_SIZE;
    const uint64_t size = m_Data.GetSize();
    return size < header + CRC_SIZE ? 0 : static_cast<uint32_t>(size - header - CRC_SIZE);
}

void SectionList::SetSectionCount(uint32_t count)
{
    m_Sections.clear();
    m_Sections.resize(count);
}

const Section& SectionList::GetSection(uint32_t number) const noexcept
{
    // A function-local static gives out-of-range numbers a reference that lives beyond the call.
    static const Section EMPTY;
    return number < m_Sections.size() ? m_Sections[number] : EMPTY;
}

bool SectionList::SetSection(uint32_t number, const Section& section)
{
    if (number >= m_Sections.size())
    {
        return false;
    }
    m_Sections[number] = section.ToOwned();
    return true;
}

bool SectionList::IsComplete() const noexcept
{
    for (const Section& section : m_Sections)
    {
        if (section.IsEmpty())
        {
            return false;
        }
    }
    return true;
}
} // namespace Qor
