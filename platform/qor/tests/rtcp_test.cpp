/*
 * Tests the RTCP packet view and the sender reports built by RtcpSrPacket and its IPMX video and
 * audio forms. It covers the length in bytes, validity, the field setters, and the byte positions
 * where info-block values are written. Read32 reads raw big-endian words, so positions are checked
 * apart from the getters.
 */
#include "QorRtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

uint32_t Read32(const Bytes& b, size_t i)
{
    // Reads big-endian bytes i..i+3, which the caller keeps inside the slice.
    return (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3];
}

TEST(RtcpPacket, LengthIsInBytesAndComparedWithTheBytesHeld)
{
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        uint8_t type;
        uint32_t length;
        bool valid;
    } cases[] = {
        {"empty receiver report", {0x80, 201, 0x00, 0x01, 0, 0, 0, 9}, 201, 8, true},
        {"sender report header only", {0x80, 200, 0x00, 0x06, 0, 0, 0, 9}, 200, 28, false},
        {"too short for a header", {0x80, 200}, 200, 0, false},
        {"version 1", {0x40, 200, 0x00, 0x00}, 200, 4, false},
    };
    // GetLength is (length field + 1) x 4: 0x0001 gives 8, 0x0006 gives 28 and 0x0000 gives 4. The
    // packet is valid only when that length matches the bytes held and the version is 2. So the
    // 8-byte report claiming 28 bytes fails, and so does version 1 at a matching length. The type
    // is read even from a 2-byte packet.
    for (const Case& c : cases)
    {
        Qor::RtcpPacket packet(Bytes::CopyOf(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(c.type, packet.GetPacketType()) << c.what;
        EXPECT_EQ(c.length, packet.GetLength()) << c.what;
        EXPECT_EQ(c.valid, packet.IsValid()) << c.what;
        // The view keeps every byte it was given, valid or not.
        EXPECT_EQ(c.bytes.size(), packet.GetData().GetSize()) << c.what;
    }
}

TEST(RtcpSrPacket, DefaultReportIsAWellFormedSenderReport)
{
    Qor::RtcpSrPacket sr;
    const Bytes& data = sr.GetData();
    ASSERT_EQ(28u, data.GetSize());
    EXPECT_EQ(2u, sr.GetVersion());
    EXPECT_EQ(0u, sr.GetCount());
    EXPECT_EQ(200u, sr.GetPacketType());
    EXPECT_EQ(28u, sr.GetLength());
    EXPECT_TRUE(sr.IsValid());
    // NTP seconds of a date after 2020 (3786825600 is 2020-01-01 in NTP seconds).
    EXPECT_GT(sr.GetNtpTimestamp() >> 32, 3786825600ULL);
    sr.SetSsrc(0x01020304);
    sr.SetRtpTimestamp(90000);
    sr.SetPacketCount(5);
    sr.SetOctetCount(940);
    EXPECT_EQ(0x01020304u, sr.GetSsrc());
    // The RTP timestamp is checked at byte 16 directly, as no getter is used for it.
    EXPECT_EQ(90000u, Read32(data, 16));
    EXPECT_EQ(5u, sr.GetPacketCount());
    EXPECT_EQ(940u, sr.GetOctetCount());
    // Passed on as a plain RTCP packet, the bytes are the same.
    const Qor::RtcpPacket& base = sr;
    // A plain RTCP packet over the same bytes still reports a length equal to its size.
    Qor::RtcpPacket copy(base.GetData());
    EXPECT_EQ(200u, copy.GetPacketType());
    EXPECT_EQ(copy.GetLength(), copy.GetData().GetSize());
}

// The positions the IPMX readers of this system take their values from.
TEST(IpmxSrPacket, VideoInfoAtTheReadersPositions)
{
    Qor::IpmxVideoSrPacket sr;
    // SetVideoInfo fails until a block exists, so nothing from this call with 1 reaches the bytes.
    EXPECT_FALSE(sr.SetVideoInfo(1, 10, true, 1920, 1080, 60000, 1001, 0)); // no block yet
    ASSERT_TRUE(sr.InitIpmxInfoBlock(92, 0));
    EXPECT_EQ(92u, sr.GetInfoBlockSize());
    ASSERT_TRUE(sr.SetVideoInfo(2, 10, true, 1920, 1080, 60000, 1001, 0));
    const Bytes& d = sr.GetData();
    // Every report in these tests is 28 + block size + 84 bytes: 92 gives 204, 40 gives 152, and
    // 12 gives 124.
    ASSERT_EQ(204u, d.GetSize());
    EXPECT_EQ(204u, sr.GetLength());
    EXPECT_EQ(200u, sr.GetPacketType());
    EXPECT_EQ(0x40, d[133] & 0x40);
    // With the third argument true, bit 0x40 of byte 133 is set and 0x20 is clear. With it false,
    // both bits are clear.
    EXPECT_EQ(0x00, d[133] & 0x20);
    EXPECT_EQ(2u, d[134]);
    EXPECT_EQ(10u, d[135]);
    EXPECT_EQ(1920u, (d[184] << 8) | d[185]);
    EXPECT_EQ(1080u, (d[186] << 8) | d[187]);
    const uint32_t rate = Read32(d, 188);
    // The frame rate word holds the numerator in its top 22 bits and the denominator in its low
    // 10, i.e. 60000 << 10 | 1001.
    EXPECT_EQ(60000u, rate >> 10);
    EXPECT_EQ(1001u, rate & 0x3FF);
    // The reader's own arithmetic: bytes 188-189 << 6 | byte 190 >> 2, low 10 bits of 190-191.
    EXPECT_EQ(60000u, (((d[188] << 8) | d[189]) << 6) | (d[190] >> 2));
    EXPECT_EQ(1001u, ((d[190] << 8) | d[191]) & 0x3FF);
    EXPECT_EQ(60000u, sr.GetFrameRateNumerator());
    EXPECT_EQ(1001u, sr.GetFrameRateDenominator());

    Qor::IpmxVideoSrPacket progressive;
    progressive.InitIpmxInfoBlock(92, 0);
    progressive.SetVideoInfo(1, 8, false, 1280, 720, 50, 1, 0);
    EXPECT_EQ(0u, progressive.GetData()[133] & 0x60);
    EXPECT_EQ(50u, progressive.GetFrameRateNumerator());
}

TEST(IpmxSrPacket, AudioInfoAtTheReadersPositions)
{
    struct Case
    {
        uint8_t codecType;
        uint32_t rate;
        uint8_t bits;
        uint8_t channels;
        uint8_t profile;
        uint8_t codec;
    } cases[] = {
        {4, 48000, 16, 2, 1, 2}, // AAC LC
        {4, 44100, 16, 6, 0, 2}, // AAC main
        {2, 48000, 24, 8, 0, 1}, // PCM
    };
    // Codec type is at byte 113, rate at 116..119, bits at 120 and channels at 121. Profile is the
    // high nibble of byte 151 and codec the low nibble.
    for (const Case& c : cases)
    {
        Qor::IpmxAudioSrPacket sr;
        ASSERT_TRUE(sr.InitIpmxInfoBlock(40, 0));
        ASSERT_TRUE(sr.SetAudioInfo(c.codecType, c.rate, c.bits, c.channels, 125, c.rate, 0, "", c.profile, c.codec));
        const Bytes& d = sr.GetData();
        ASSERT_EQ(152u, d.GetSize()); // the smallest report the reader accepts
        EXPECT_EQ(152u, sr.GetLength());
        EXPECT_EQ(c.codecType, d[113]);
        EXPECT_EQ(c.rate, Read32(d, 116));
        EXPECT_EQ(c.bits, d[120]);
        EXPECT_EQ(c.channels, d[121]);
        EXPECT_EQ(c.profile, d[151] >> 4);
        EXPECT_EQ(c.codec, d[151] & 0x0F);
    }
    // Sample rate 0: the block is initialised and carries no values.
    Qor::IpmxAudioSrPacket empty;
    ASSERT_TRUE(empty.InitIpmxInfoBlock(40, 0));
    EXPECT_EQ(152u, empty.GetData().GetSize());
    EXPECT_EQ(0u, empty.GetCodecType());
    EXPECT_EQ(0u, empty.GetSampleRate());
    // A long text is cut; it never reaches the profile byte.
    Qor::IpmxAudioSrPacket text;
    text.InitIpmxInfoBlock(40, 0);
    text.SetAudioInfo(4, 48000, 16, 2, 125, 48000, 0, std::string(100, 'x'), 1, 2);
    // 0x12 is profile 1 above codec 2, and byte 150 stays 0, so the 100-character text ends before
    // both bytes.
    EXPECT_EQ(0x12u, text.GetData()[151]);
    EXPECT_EQ(0u, text.GetData()[150]);
}

TEST(IpmxSrPacket, BlocksThatDoNotFitAreRefused)
{
    Qor::IpmxAudioSrPacket sr;
    EXPECT_FALSE(sr.InitIpmxInfoBlock(0, 0));
    EXPECT_FALSE(sr.InitIpmxInfoBlock(Qor::IpmxRtcpSrPacket::MAX_INFO_BLOCK_SIZE + 1, 0));
    // Both refused sizes leave the report at its bare 28 bytes.
    EXPECT_EQ(28u, sr.GetData().GetSize());
    // A smaller block than the audio info needs: the info is refused, nothing is written.
    ASSERT_TRUE(sr.InitIpmxInfoBlock(12, 0));
    // A 12-byte block is accepted, but audio info needs more room, so the call fails and the size
    // stays 124.
    EXPECT_FALSE(sr.SetAudioInfo(4, 48000, 16, 2, 125, 48000, 0, "", 1, 2));
    EXPECT_EQ(124u, sr.GetData().GetSize());
    // A report viewed over received bytes is never written.
    std::vector<unsigned char> bytes(152, 0);
    Bytes received = Bytes::CopyOf(bytes.data(), bytes.size());
    Qor::IpmxAudioSrPacket view(received);
    EXPECT_FALSE(view.InitIpmxInfoBlock(40, 0));
    EXPECT_FALSE(view.SetAudioInfo(4, 48000, 16, 2, 125, 48000, 0, "", 1, 2));
    // Reading received itself shows that no byte was written through the view.
    EXPECT_EQ(0u, received[113]);
}
} // namespace
