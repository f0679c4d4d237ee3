// Sections, PAT and PMT parsed from arbitrary bytes. The first byte selects whether each
// section gets a correct CRC first (so the table parsers behind the CRC check are reached);
// the rest is cut into sections by their own length fields, collected into one list and read
// as both tables.

#include "QorCrc32.h"
#include "QorPsi.h"
#include "QorSection.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const bool fixCrc = (data[0] & 0x01) != 0;
    Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data + 1, size - 1);
    const uint64_t total = bytes.GetSize();
    Qor::SectionList list;
    list.SetSectionCount(4);
    uint64_t sink = 0;
    uint64_t pos = 0;
    uint32_t index = 0;
    while (pos < total && index < 8)
    {
        if (fixCrc && total - pos >= 3)
        {
            const uint64_t declared = 3 + (((bytes[pos + 1] & 0x0F) << 8) | bytes[pos + 2]);
            if (declared >= 7 && declared <= total - pos)
            {
                const uint32_t crc = Qor::Crc32(bytes.GetData() + pos, declared - 4);
                for (int i = 0; i < 4; ++i)
                {
                    bytes[pos + declared - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
                }
            }
        }
        Qor::Section section(bytes.SubSlice(pos, total - pos), (index & 1) != 0);
        sink += section.GetTableId() + section.GetSectionLength() + section.GetCrc() + section.CalculateCrc();
        sink += section.GetSectionNumber() + section.GetLastSectionNumber() + section.IsCrcValid();
        sink += section.GetBodySize();
        if (section.GetBody() != nullptr)
        {
            sink += section.GetBody()[section.GetBodySize() - 1];
        }
        list.SetSection(section.GetSectionNumber() % 5, section);
        pos += section.GetSize() == 0 ? 1 : section.GetSize();
        ++index;
    }
    for (uint32_t count = 1; count <= 4; ++count)
    {
        // The first `count` slots as a table of their own.
        Qor::SectionList table;
        table.SetSectionCount(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            table.SetSection(i, list.GetSection(i));
        }
        Qor::Pat pat(table);
        for (uint32_t i = 0; i <= pat.GetProgramCount(); ++i)
        {
            sink += pat.GetPidFromIndex(i) + pat.GetProgramNumberFromIndex(i);
        }
        Qor::Pmt pmt(table);
        for (uint32_t i = 0; i <= pmt.GetStreamCount(); ++i)
        {
            sink += pmt.GetStreamPid(i) + pmt.GetStreamType(i);
        }
        for (const Qor::Pmt::Stream_t& stream : pmt.GetStreams())
        {
            sink += stream.descriptors.size();
        }
    }
    return sink == 0xFFFFFFFFFFFFFFFFULL ? 1 : 0;
}
