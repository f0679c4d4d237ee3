/*
 * Checks RTP header parsing and writing. A table of packets is built from one fixed 12-byte
 * header, varied in its first two bytes and the bytes after it, then parsed, and every field is
 * compared. A second test writes a header into a caller's buffer, changes fields through setters,
 * and reads them back through a view without a holder.
 */
#include "QorRtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

// Copies into a buffer of exactly the vector's size, so any read past the last byte leaves the
// allocation.
Bytes Of(const std::vector<unsigned char>& bytes)
{
    return Bytes::CopyOf(bytes.data(), bytes.size());
}

std::vector<unsigned char> Packet(uint8_t first, uint8_t second, std::vector<unsigned char> rest)
{
    // After the two varied bytes: sequence 0x1234, timestamp 0x00015F90 = 90000 and SSRC
    // 0xDEADBEEF, the values checked for every case of twelve bytes or more.
    const unsigned char header[] = {first, second, 0x12, 0x34, 0x00, 0x01, 0x5F, 0x90, 0xDE, 0xAD, 0xBE, 0xEF};
    rest.insert(rest.begin(), header, header + sizeof header);
    return rest;
}

TEST(RtpPacket, HeaderTable)
{
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        bool valid;
        uint8_t payloadType;
        bool marker;
        // 12 fixed bytes, plus 4 per CSRC, plus 4 + 4 × the extension's length word. For example,
        // 0x82 gives two CSRCs: 12 + 8 = 20, leaving 10 − 8 = 2 payload bytes.
        uint32_t headerSize;
        // Bytes after the header less the padding count in the last byte. With 0xA0 and the last
        // byte 3, five bytes leave 2. Rejected packets report 0.
        uint32_t payloadSize;
    } cases[] = {
        {"MPEG-TS payload", Packet(0x80, 0x21, {1, 2, 3, 4}), true, 33, false, 12, 4},
        {"marker and H.264", Packet(0x80, 0xE0, {9}), true, 96, true, 12, 1},
        {"two CSRCs", Packet(0x82, 0x61, {0, 0, 0, 1, 0, 0, 0, 2, 7, 7}), true, 97, false, 20, 2},
        {"extension of one word", Packet(0x90, 0x62, {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4, 5}), true, 98, false, 20,
         1},
        {"padding of 3", Packet(0xA0, 0x21, {1, 2, 0, 0, 3}), true, 33, false, 12, 2},
        {"header only", Packet(0x80, 0x21, {}), true, 33, false, 12, 0},
        {"version 1", Packet(0x40, 0x21, {1}), false, 33, false, 12, 0},
        {"CSRCs beyond the data", Packet(0x8F, 0x21, {1, 2, 3}), false, 33, false, 0, 0},
        {"extension beyond the data", Packet(0x90, 0x21, {0, 0, 0x00, 0x09, 1}), false, 33, false, 0, 0},
        {"extension header cut", Packet(0x90, 0x21, {0, 0}), false, 33, false, 0, 0},
        {"padding of 0", Packet(0xA0, 0x21, {1, 0}), false, 33, false, 12, 0},
        {"padding larger than the packet", Packet(0xA0, 0x21, {1, 200}), false, 33, false, 12, 0},
        {"too short", {0x80, 0x21, 0x00}, false, 33, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // An exact-size buffer, so the sanitizer catches any read past the end.
        Qor::RtpPacket packet(Of(c.bytes));
        EXPECT_EQ(c.valid, packet.IsValid()) << c.what;
        // Rejected rows still expect type 33 and no marker, so these come from the second byte
        // whatever else fails.
        EXPECT_EQ(c.payloadType, packet.GetPayloadType()) << c.what;
        EXPECT_EQ(c.marker, packet.GetMarker()) << c.what;
        // A rejected packet reports 12 when the fixed header parsed but a later check failed, and
        // 0 when the CSRC list or extension runs past the data.
        EXPECT_EQ(c.headerSize, packet.GetHeaderSize()) << c.what;
        EXPECT_EQ(c.payloadSize, packet.GetPayloadSize()) << c.what;
        EXPECT_EQ(c.payloadSize, packet.GetPayload().GetSize()) << c.what;
        // Sequence, timestamp and SSRC exist only when the whole fixed header is present.
        if (c.bytes.size() >= 12)
        {
            EXPECT_EQ(0x1234u, packet.GetSequenceNumber()) << c.what;
            EXPECT_EQ(90000u, packet.GetTimestamp()) << c.what;
            EXPECT_EQ(0xDEADBEEFu, packet.GetSsrc()) << c.what;
        }
    }
}

TEST(RtpPacket, WritesIntoItsOwnBufferAndSharesThePayload)
{
    Bytes buffer(12 + 188);
    Qor::RtpPacket packet(buffer);
    // The maximum sequence and timestamp show that both fields are stored whole.
    ASSERT_TRUE(packet.WriteHeader(33, false, 65535, 0xFFFFFFFFu, 7));
    EXPECT_TRUE(packet.IsValid());
    EXPECT_EQ(65535u, packet.GetSequenceNumber());
    EXPECT_EQ(0xFFFFFFFFu, packet.GetTimestamp());
    EXPECT_EQ(7u, packet.GetSsrc());
    packet.SetMarker(true);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(1);
    EXPECT_TRUE(packet.GetMarker());
    EXPECT_EQ(96u, packet.GetPayloadType());
    EXPECT_EQ(1u, packet.GetSequenceNumber());
    // The payload points into the same buffer after the 12-byte header and shares its holder, so
    // no bytes are copied.
    EXPECT_EQ(buffer.GetData() + 12, packet.GetPayload().GetData());
    EXPECT_EQ(buffer.GetRef(), packet.GetPayload().GetRef());

    // A view without a holder, as a caller builds over bytes it keeps itself.
    Qor::RtpPacket view;
    // Reads the same bytes, so it sees the type set above and the 200 − 12 = 188 payload bytes.
    view.SetData(Bytes(nullptr, buffer.GetData(), buffer.GetSize()));
    EXPECT_EQ(96u, view.GetPayloadType());
    EXPECT_EQ(188u, view.GetPayloadSize());

    // Four bytes cannot hold the 12-byte fixed header.
    Qor::RtpPacket tooSmall(Bytes(4));
    EXPECT_FALSE(tooSmall.WriteHeader(33, false, 1, 1, 1));
    Qor::RtpPacket empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(0u, empty.GetPayloadSize());
}
} // namespace
