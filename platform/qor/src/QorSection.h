#ifndef QOR_SECTION_H
#define QOR_SECTION_H

#include "ZuSlice.h"

#include <cstdint>
#include <vector>

namespace Qor
{
// One PSI/SI section: the 3-byte header (table_id, flags, section_length) and the
// section_length bytes after it. Bytes beyond the section's length in the slice are ignored;
// fields beyond the end of a short slice read as 0.
//
// Ownership: Section(slice, true) views the caller's bytes as they are (no copy; the caller
// keeps them unchanged while the section is used). Section(slice, false) takes its own copy of
// the section's bytes, so it stays readable and unchanged when the assembler reuses its buffer.
// Copies of a section share its bytes; a section's bytes are never written.
class Section
{
public:
    static constexpr uint32_t HEADER_SIZE = 3;        // table_id .. section_length
    static constexpr uint32_t LONG_HEADER_SIZE = 8;   // .. last_section_number
    static constexpr uint32_t CRC_SIZE = 4;
    static constexpr uint32_t MAX_SIZE = 4096;        // private sections; PSI tables stop at 1024

    Section() noexcept
        : m_Owned(false)
    {
    }

    Section(const Zu::CSlice<unsigned char>& data, bool share);

    // A section that owns its bytes: this one when it does, else a copy.
    Section ToOwned() const;

    bool IsOwned() const noexcept
    {
        return m_Owned;
    }

    bool IsEmpty() const noexcept
    {
        return m_Data.IsEmpty();
    }

    // The section's bytes (header, body and CRC), at most its declared length.
    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Data.GetSize();
    }

    // The slice holds the whole section its length field declares.
    bool IsComplete() const noexcept
    {
        return m_Data.GetSize() >= HEADER_SIZE && m_Data.GetSize() == HEADER_SIZE + GetSectionLength();
    }

    uint8_t GetTableId() const noexcept
    {
        return Byte(0);
    }

    bool GetSectionSyntaxIndicator() const noexcept
    {
        return (Byte(1) & 0x80) != 0;
    }

    bool GetPrivateIndicator() const noexcept
    {
        return (Byte(1) & 0x40) != 0;
    }

    // section_length (12 bits): the bytes after this field.
    uint16_t GetSectionLength() const noexcept
    {
        return static_cast<uint16_t>(((Byte(1) & 0x0F) << 8) | Byte(2));
    }

    // The fields of the long header; 0 for a section without the syntax indicator.
    uint16_t GetTableIdExtension() const noexcept
    {
        return GetSectionSyntaxIndicator() ? static_cast<uint16_t>((Byte(3) << 8) | Byte(4)) : 0;
    }

    uint8_t GetVersionNumber() const noexcept
    {
        return GetSectionSyntaxIndicator() ? static_cast<uint8_t>((Byte(5) >> 1) & 0x1F) : 0;
    }

    bool GetCurrentNextIndicator() const noexcept
    {
        return GetSectionSyntaxIndicator() && (Byte(5) & 0x01) != 0;
    }

    uint8_t GetSectionNumber() const noexcept
    {
        return GetSectionSyntaxIndicator() ? Byte(6) : 0;
    }

    uint8_t GetLastSectionNumber() const noexcept
    {
        return GetSectionSyntaxIndicator() ? Byte(7) : 0;
    }

    // The stored CRC_32 field: the last 4 bytes of the section (0 when it has fewer than 4).
    uint32_t GetCrc() const noexcept;

    // The CRC-32 over every byte before the CRC_32 field, whatever the syntax indicator.
    uint32_t CalculateCrc() const noexcept;

    bool IsCrcValid() const noexcept
    {
        return IsComplete() && m_Data.GetSize() >= HEADER_SIZE + CRC_SIZE && GetCrc() == CalculateCrc();
    }

    // The bytes between the header (long header with the syntax indicator) and the CRC_32
    // field, or empty when the section is too short for them.
    const unsigned char* GetBody() const noexcept;
    uint32_t GetBodySize() const noexcept;

private:
    uint8_t Byte(uint64_t index) const noexcept
    {
        return index < m_Data.GetSize() ? m_Data[index] : 0;
    }

    Zu::CSlice<unsigned char> m_Data;
    bool m_Owned;
};

// The sections of one table by section number. A section stored in the list owns its bytes
// (SetSection takes a copy of a section that views someone else's buffer), so a kept table
// never changes when the packets or the assembler buffer it came from are reused.
class SectionList
{
public:
    SectionList() = default;

    uint32_t GetSectionCount() const noexcept
    {
        return static_cast<uint32_t>(m_Sections.size());
    }

    // Empties the list to `count` empty slots.
    void SetSectionCount(uint32_t count);

    // The section under `number`; an empty section when the slot is empty or out of range.
    const Section& GetSection(uint32_t number) const noexcept;

    // Stores the section under `number`; false (and nothing stored) when out of range.
    bool SetSection(uint32_t number, const Section& section);

    // Every slot holds a section.
    bool IsComplete() const noexcept;

private:
    std::vector<Section> m_Sections;
};
} // namespace Qor

#endif
