/*
 * Checks how PesPacket reads the start-code prefix, stream id, PTS, DTS and payload offset. Three
 * sources feed it: headers built byte by byte, every cut-off prefix of one header, and two packets
 * of a recorded transport stream. Stamp encodes one time stamp, Header puts stamps behind a fixed
 * 9-byte header and two payload bytes, and Join chains two stamps. Each parsed buffer is a fresh
 * copy, so any read past its end leaves the allocation.
 */
#include "QorPesPacket.h"
#include "QorTestData.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

// The 5-byte coding of a 33-bit time stamp with the given 4-bit prefix.
std::vector<unsigned char> Stamp(uint8_t prefix, uint64_t t)
{
    // Bits 32..30 of t sit above a marker bit 1 in the first byte, bits 29..22 fill the second,
    // 21..15 sit above a marker in the third, 14..7 fill the fourth and 6..0 sit above a marker in
    // the fifth. The casts drop the higher bits, so t >> 22 keeps only bits 29..22. For example,
    // prefix 2 and t 0 give 0x21, 0x00, 0x01, 0x00, 0x01.
    return {static_cast<unsigned char>((prefix << 4) | (((t >> 30) & 0x07) << 1) | 1),
            static_cast<unsigned char>(t >> 22), static_cast<unsigned char>(((t >> 15) & 0x7F) << 1 | 1),
            static_cast<unsigned char>(t >> 7), static_cast<unsigned char>((t & 0x7F) << 1 | 1)};
}

std::vector<unsigned char> Header(uint8_t streamId, uint8_t flags, uint8_t headerLength,
                                  const std::vector<unsigned char>& stamps)
{
    // Bytes 4 and 5 stay zero. The header-length byte is at index 8, so a well-formed header puts
    // the payload at 9 + headerLength, e.g. 14 for the 5-byte PTS cases.
    std::vector<unsigned char> bytes = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, flags, headerLength};
    bytes.insert(bytes.end(), stamps.begin(), stamps.end());
    // These two bytes give every packet a non-empty payload after the header.
    bytes.insert(bytes.end(), {0xAA, 0xBB}); // elementary-stream data
    return bytes;
}

// a is taken by value, so the caller's vector is left as it was.
std::vector<unsigned char> Join(std::vector<unsigned char> a, const std::vector<unsigned char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PesPacket, HeaderTable)
{
    const uint64_t maxStamp = (1ULL << 33) - 1;
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        uint32_t prefix;
        bool hasPts;
        bool hasDts;
        Qor::Pcr pts;
        Qor::Pcr dts;
        uint32_t payloadOffset;
    } cases[] = {
        {"video PTS", Header(0xE0, 0x80, 5, Stamp(2, 126902)), 1, true, false, Qor::Pcr(126902, 0), Qor::Pcr(), 14},
        {"PTS and DTS", Header(0xE0, 0xC0, 10, Join(Stamp(3, 3003), Stamp(1, 0))), 1, true, true, Qor::Pcr(3003, 0),
         Qor::Pcr(0, 0), 19},
        {"33-bit PTS", Header(0xC0, 0x80, 5, Stamp(2, maxStamp)), 1, true, false, Qor::Pcr(maxStamp, 0), Qor::Pcr(),
         14},
        {"no time stamps", Header(0xC0, 0x00, 0, {}), 1, false, false, Qor::Pcr(), Qor::Pcr(), 9},
        {"padding has no header", Header(0xBE, 0x80, 5, Stamp(2, 1)), 1, false, false, Qor::Pcr(), Qor::Pcr(), 6},
        {"private stream 2", Header(0xBF, 0x80, 5, Stamp(2, 1)), 1, false, false, Qor::Pcr(), Qor::Pcr(), 6},
        {"wrong start code", {0x00, 0x00, 0x02, 0xE0, 0, 0, 0x80, 0x80, 5, 0, 0, 0, 0, 0}, 2, false, false,
         Qor::Pcr(), Qor::Pcr(), 6},
        // The flags announce a PTS the header has no room for: the PTS is not read.
        {"header too short", Header(0xE0, 0x80, 2, Stamp(2, 77)), 1, true, false, Qor::Pcr(), Qor::Pcr(), 11},
    };
    // In these cases 0xBE, 0xBF and a bad start code all stop at offset 6 with no stamps, whatever
    // the flags say. A header length of 2 gives offset 11: the PTS flag is reported, but the stamp
    // itself is not.
    for (const Case& c : cases)
    {
        Qor::PesPacket pes(Bytes::CopyOf(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(c.prefix, pes.GetPacketStartCodePrefix()) << c.what;
        EXPECT_EQ(c.hasPts, pes.HasPts()) << c.what;
        EXPECT_EQ(c.hasDts, pes.HasDts()) << c.what;
        EXPECT_EQ(c.pts, pes.GetPts()) << c.what;
        EXPECT_EQ(c.dts, pes.GetDts()) << c.what;
        EXPECT_EQ(c.payloadOffset, pes.GetPayloadOffset()) << c.what;
    }
}

TEST(PesPacket, ShortSlicesReadOnlyWhatTheyHold)
{
    const std::vector<unsigned char> full = Header(0xE0, 0x80, 5, Stamp(2, 90000));
    // full is 16 bytes (9 header, 5 stamp, 2 payload). The PTS flag needs byte 7, and a valid PTS
    // needs all of bytes 9..13. The offset may never pass size, and the payload is exactly the
    // bytes after the offset.
    for (uint64_t size = 0; size <= full.size(); ++size)
    {
        // Copy into a buffer of exactly `size` bytes so that the sanitizer sees any overrun.
        Bytes exact = Bytes::CopyOf(full.data(), size);
        Qor::PesPacket pes(exact);
        EXPECT_EQ(size >= 8, pes.HasPts()) << size; // the flags byte is byte 7
        EXPECT_EQ(size >= 14, pes.GetPts().IsValid()) << size;
        EXPECT_LE(pes.GetPayloadOffset(), size);
        EXPECT_EQ(size - pes.GetPayloadOffset(), pes.GetPayload().GetSize());
    }
}

// The time stamps an independent multiplexer wrote, as its prober reports them.
TEST(PesPacket, TimeStampsOfAnIndependentMultiplexer)
{
    Bytes file = QorTest::ReadFile(QorTest::DataPath("ffmpeg_av.ts"));
    // An ASSERT ends the test here when the data file is missing or empty.
    ASSERT_GT(file.GetSize(), 0u);
    struct Case
    {
        uint64_t offset;
        uint16_t pid;
        uint8_t streamId;
        uint64_t pts;
    } cases[] = {
        {564, 0x100, 0xE0, 126902},
        {1880, 0x101, 0xC0, 126000},
    };
    for (const Case& c : cases)
    {
        // The offsets 564 and 1880 are packets 3 and 10 of the file (188 bytes each), and each one
        // starts a PES unit.
        Qor::TsPacket packet(file.SubSlice(c.offset, 188));
        ASSERT_EQ(c.pid, packet.GetPid());
        ASSERT_TRUE(packet.GetPayloadUnitStartIndicator());
        Qor::PesPacket pes(packet.GetPayload());
        EXPECT_EQ(1u, pes.GetPacketStartCodePrefix());
        EXPECT_EQ(c.streamId, pes.GetStreamId());
        ASSERT_TRUE(pes.HasPts());
        EXPECT_EQ(c.pts, pes.GetPts().GetBase());
        // A PES time stamp carries only a base, so the extension is always 0.
        EXPECT_EQ(0u, pes.GetPts().GetExtension());
        EXPECT_FALSE(pes.HasDts());
        // The payload is a view of the file's buffer, not a copy.
        EXPECT_EQ(file.GetRef(), pes.GetPayload().GetRef());
    }
}
} // namespace
