/*
 * Tests the CRC-32 routine and the Section and SectionList wrappers against one fixed PAT section.
 * Crc32 is checked on known inputs, and when run in two pieces with the first result passed in as
 * the start value. Section's header fields, size and CRC check are read from whole, padded and cut
 * slices. The second constructor argument decides whether a Section copies its bytes or points
 * into the caller's buffer, and a SectionList keeps its own copy of what it is given.
 */
#include "QorCrc32.h"
#include "QorSection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

// The bytes are copied into a new slice, so each call gives a buffer that only the caller can
// change.
Bytes Of(const std::vector<unsigned char>& bytes)
{
    return Bytes::CopyOf(bytes.data(), bytes.size());
}

// A PAT section as a multiplexer writes it: transport_stream_id 1, version 0, program 1 on PID
// 0x1000, with the CRC that multiplexer computed.
const std::vector<unsigned char> PAT = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                        0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};

TEST(Crc32, KnownValues)
{
    struct Case
    {
        std::vector<unsigned char> data;
        uint32_t crc;
    } cases[] = {
        {{}, 0xFFFFFFFFu},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0376E6E7u}, // the standard check value
        {std::vector<unsigned char>(PAT.begin(), PAT.end() - 4), 0x2AB104B2u},
        {PAT, 0u}, // over the whole section including its CRC
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.crc, Qor::Crc32(c.data.data(), c.data.size()));
    }
    // Running in pieces gives the same result.
    uint32_t crc = Qor::Crc32(PAT.data(), 5);
    // The first call's result is passed as the third argument, so the second call continues from
    // byte 5; over the whole section, CRC included, the result is 0, as in the last table case.
    EXPECT_EQ(0u, Qor::Crc32(PAT.data() + 5, PAT.size() - 5, crc));
}

TEST(Section, FieldsAndCrc)
{
    std::vector<unsigned char> pmtLike = PAT;
    pmtLike[6] = 0x02; // section_number 2
    pmtLike[7] = 0x05; // last_section_number 5
    std::vector<unsigned char> badCrc = PAT;
    // Flipping one bit of the last byte changes only the stored CRC, so the header fields read as
    // for PAT but the check fails.
    badCrc[15] ^= 0x01;
    // A TOT: no syntax indicator, still a CRC over the bytes before it.
    std::vector<unsigned char> tot = {0x73, 0x70, 0x0B, 0xE5, 0x12, 0x12, 0x00, 0x00, 0xF0, 0x00, 0, 0, 0, 0};
    const uint32_t totCrc = Qor::Crc32(tot.data(), tot.size() - 4);
    // The CRC is written big-endian into the last four bytes: i=0 puts bits 31..24 into tot[10],
    // and i=3 puts bits 7..0 into tot[13].
    for (int i = 0; i < 4; ++i)
    {
        tot[10 + i] = static_cast<unsigned char>(totCrc >> (24 - 8 * i));
    }
    struct Case
    {
        std::vector<unsigned char> bytes;
        uint8_t tableId;
        bool syntax;
        uint16_t length;
        uint8_t number;
        uint8_t last;
        bool crcValid;
    } cases[] = {
        {PAT, 0x00, true, 13, 0, 0, true},
        {badCrc, 0x00, true, 13, 0, 0, false},
        {tot, 0x73, false, 11, 0, 0, true},
    };
    for (const Case& c : cases)
    {
        Qor::Section s(Of(c.bytes), false);
        EXPECT_EQ(c.tableId, s.GetTableId());
        EXPECT_EQ(c.syntax, s.GetSectionSyntaxIndicator());
        EXPECT_EQ(c.length, s.GetSectionLength());
        EXPECT_EQ(c.number, s.GetSectionNumber());
        EXPECT_EQ(c.last, s.GetLastSectionNumber());
        // Comparing GetCrc with CalculateCrc and calling IsCrcValid must give the same answer.
        EXPECT_EQ(c.crcValid, s.GetCrc() == s.CalculateCrc());
        EXPECT_EQ(c.crcValid, s.IsCrcValid());
    }
    Qor::Section pat(Of(PAT), true);
    EXPECT_EQ(0x2AB104B2u, pat.GetCrc());
    EXPECT_EQ(0x2AB104B2u, pat.CalculateCrc());
    EXPECT_EQ(1u, pat.GetTableIdExtension());
    EXPECT_EQ(0u, pat.GetVersionNumber());
    EXPECT_TRUE(pat.GetCurrentNextIndicator());
    EXPECT_EQ(4u, pat.GetBodySize());
    Qor::Section numbered(Of(pmtLike), true);
    EXPECT_EQ(2u, numbered.GetSectionNumber());
    EXPECT_EQ(5u, numbered.GetLastSectionNumber());
}

TEST(Section, TrailingBytesAreNotPartOfTheSectionAndShortSlicesAreSafe)
{
    std::vector<unsigned char> padded = PAT;
    padded.insert(padded.end(), {0xFF, 0xFF, 0xFF});
    Qor::Section s(Of(padded), true);
    // The size is 16, the PAT's own length, so the three 0xFF bytes after it are ignored and the
    // CRC still checks.
    EXPECT_EQ(16u, s.GetSize());
    EXPECT_TRUE(s.IsCrcValid());
    // Every prefix shorter than 16 bytes, from empty upward, must read as incomplete and invalid;
    // CalculateCrc and GetBody are only called, with no check on their results.
    for (size_t size = 0; size < PAT.size(); ++size)
    {
        Qor::Section cut(Of(PAT).Head(size), false);
        EXPECT_FALSE(cut.IsComplete()) << size;
        EXPECT_FALSE(cut.IsCrcValid()) << size;
        cut.CalculateCrc();
        cut.GetBody();
    }
    Qor::Section empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(0u, empty.GetTableId());
    EXPECT_EQ(0u, empty.GetCrc());
}

TEST(Section, OwnershipAgainstABufferThatIsReused)
{
    Bytes buffer = Of(PAT);
    // False copies the bytes and true points into buffer, as the data pointer checks below show.
    Qor::Section copied(buffer, false);
    Qor::Section shared(buffer, true);
    EXPECT_TRUE(copied.IsOwned());
    EXPECT_FALSE(shared.IsOwned());
    EXPECT_NE(buffer.GetData(), copied.GetData().GetData());
    EXPECT_EQ(buffer.GetData(), shared.GetData().GetData());

    Qor::SectionList list;
    list.SetSectionCount(2);
    EXPECT_TRUE(list.SetSection(0, shared));
    EXPECT_FALSE(list.SetSection(2, shared));
    // The assembler writes its next section over the same buffer.
    std::memset(buffer.GetData(), 0x55, buffer.GetSize());
    EXPECT_EQ(0x55u, shared.GetTableId());
    EXPECT_EQ(0x00u, copied.GetTableId());
    EXPECT_EQ(0x2AB104B2u, copied.GetCrc());
    EXPECT_EQ(0x00u, list.GetSection(0).GetTableId());
    EXPECT_EQ(0x2AB104B2u, list.GetSection(0).GetCrc());
    EXPECT_TRUE(list.GetSection(1).IsEmpty());
    // Index 7 is past the count of 2, and it gives an empty section.
    EXPECT_TRUE(list.GetSection(7).IsEmpty());
    EXPECT_FALSE(list.IsComplete());

    // A copied list shares the stored bytes; emptying one leaves the other.
    Qor::SectionList kept = list;
    // Shrinking list to one section empties its section 0, while kept still has two sections and
    // the PAT CRC.
    list.SetSectionCount(1);
    EXPECT_EQ(1u, list.GetSectionCount());
    EXPECT_TRUE(list.GetSection(0).IsEmpty());
    EXPECT_EQ(2u, kept.GetSectionCount());
    EXPECT_EQ(0x2AB104B2u, kept.GetSection(0).GetCrc());
}
} // namespace
