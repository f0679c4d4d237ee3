/*
 * Tests Qor::TsPacket and Qor::ArrivalTsPacket on 188-byte packets built by MakePacket and
 * MakePcrPacket. The checks cover decoded header fields, the adaptation field and PCR, truncated
 * and empty slices, sharing of the wrapped slice instead of copying it, reading without
 * allocation, and how the arrival time follows the packet. Most tests walk a table of inputs with
 * their expected values.
 */
#include "QorTsPacket.h"

#include <gtest/gtest.h>
#include "TestSupport/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

// A 188-byte packet: header fields, then an optional adaptation field, payload filled with 0xAB.
Bytes MakePacket(uint16_t pid, uint8_t afc, uint8_t cc, std::initializer_list<unsigned char> adaptation = {},
                 uint8_t first = 0x47, uint8_t flags = 0)
{
    // Every byte starts as 0xAB, so the payload and any adaptation bytes not given hold a known
    // pattern.
    Bytes data(188);
    std::memset(data.GetData(), 0xAB, 188);
    data[0] = first;
    // Byte 1 carries the given flag bits (the cases use 0x80 for transport error and 0x40 for
    // payload unit start) over the top five bits of the 13-bit PID.
    data[1] = static_cast<unsigned char>(flags | ((pid >> 8) & 0x1F));
    data[2] = static_cast<unsigned char>(pid & 0xFF);
    // Byte 3 holds adaptation_field_control in bits 4-5 and the continuity counter in the low four
    // bits. Scrambling control (bits 6-7) stays 0 unless a test ORs it in.
    data[3] = static_cast<unsigned char>((afc << 4) | (cc & 0x0F));
    // Adaptation bytes go right after the four-byte header, and callers keep them inside the
    // packet.
    size_t i = 4;
    for (unsigned char b : adaptation)
    {
        data[i++] = b;
    }
    return data;
}

} // namespace

// A packet with an adaptation field of the given length carrying the PCR flag and
// base 0x1_2345_6789, extension 0x155.
static Bytes MakePcrPacket(bool discontinuity, uint8_t afLength = 7)
{
    // afc 3 means both an adaptation field and a payload.
    Bytes data = MakePacket(0x100, 3, 5);
    // Layout: length, flags (0x10 PCR, plus 0x80 discontinuity), then six PCR bytes.
    // 0x91A2B3C4FF55 >> 15 gives base 0x123456789, and 0xFF55 & 0x1FF gives extension 0x155.
    const unsigned char field[] = {afLength, static_cast<unsigned char>(discontinuity ? 0x90 : 0x10),
                                   0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x55};
    std::memcpy(data.GetData() + 4, field, sizeof(field));
    return data;
}

TEST(TsPacket, HeaderFields)
{
    struct Case
    {
        Bytes data;
        uint8_t sync;
        bool tei;
        bool pusi;
        uint16_t pid;
        uint8_t tsc;
        uint8_t afc;
        uint8_t cc;
        // Expected offsets: 4 without an adaptation field. With afc 3 and length 10 it is 4 + 1 +
        // 10 = 15, and a length of 183 reaches 188, so there is no payload.
        uint32_t payloadOffset;
    } cases[] = {
        {MakePacket(0x0000, 1, 0, {}, 0x47, 0x40), 0x47, false, true, 0, 0, 1, 0, 4},
        {MakePacket(0x1FFF, 1, 15, {}, 0x47, 0x80), 0x47, true, false, 0x1FFF, 0, 1, 15, 4},
        {MakePacket(0x0ABC, 3, 7, {10, 0x00}), 0x47, false, false, 0x0ABC, 0, 3, 7, 15},
        {MakePacket(0x0100, 2, 3, {183, 0x00}), 0x47, false, false, 0x100, 0, 2, 3, 188},
        // a wrong sync byte is kept and still read
        {MakePacket(0x0123, 1, 9, {}, 0x48), 0x48, false, false, 0x123, 0, 1, 9, 4},
        // adaptation field claiming more than the packet: no payload, no overrun
        {MakePacket(0x0100, 3, 1, {250, 0x10}), 0x47, false, false, 0x100, 0, 3, 1, 188},
        // reserved adaptation_field_control 0: no payload
        {MakePacket(0x0100, 0, 1), 0x47, false, false, 0x100, 0, 0, 1, 188},
    };
    // ORing 0xC0 sets scrambling control to 3 without touching afc or cc, so the test shows the
    // top two bits are decoded apart from them.
    cases[0].data[3] |= 0xC0; // scrambling control 3 on the first case
    cases[0].tsc = 3;
    for (const Case& c : cases)
    {
        Qor::TsPacket p(c.data);
        EXPECT_TRUE(p.IsValid());
        EXPECT_EQ(c.sync, p.GetSyncByte());
        EXPECT_EQ(c.sync == 0x47, p.HasSyncByte());
        EXPECT_EQ(c.tei, p.GetTransportErrorIndicator());
        EXPECT_EQ(c.pusi, p.GetPayloadUnitStartIndicator());
        EXPECT_EQ(c.pid, p.GetPid());
        EXPECT_EQ(c.tsc, p.GetTransportScramblingControl());
        EXPECT_EQ(c.afc, p.GetAdaptationFieldControl());
        EXPECT_EQ(c.cc, p.GetContinuityCounter());
        EXPECT_EQ(c.payloadOffset, p.GetPayloadOffset()) << "pid " << c.pid;
        // Both the size and the payload slice are 188 minus the offset, which is 0 for the cases
        // whose offset is 188.
        EXPECT_EQ(188 - c.payloadOffset, p.GetPayloadSize());
        EXPECT_EQ(188 - c.payloadOffset, p.GetPayload().GetSize());
        // The length-250 case does set the 0x10 flag bit, yet the flag reads false because its
        // field does not fit in the packet.
        EXPECT_FALSE(p.GetPcrFlag());
        EXPECT_FALSE(p.GetPcr().IsValid());
    }
}

TEST(TsPacket, AdaptationFieldAndPcr)
{
    struct Case
    {
        Bytes data;
        bool pcr;
        bool discontinuity;
    } cases[] = {
        {MakePcrPacket(false), true, false},
        {MakePcrPacket(true), true, true},
        // PCR flag set but the field is too short to hold one: no PCR is read
        {MakePcrPacket(false, 6), false, false},
    };
    for (const Case& c : cases)
    {
        Qor::TsPacket p(c.data);
        EXPECT_EQ(c.pcr, p.GetPcrFlag());
        EXPECT_EQ(c.discontinuity, p.GetDiscontinuityIndicator());
        if (c.pcr)
        {
            EXPECT_EQ(0x123456789ULL, p.GetPcrBase());
            EXPECT_EQ(0x155u, p.GetPcrExtension());
            EXPECT_EQ(Qor::Pcr(0x123456789ULL, 0x155), p.GetPcr());
            // 4 header bytes + 1 length byte + 7 field bytes = 12.
            EXPECT_EQ(12u, p.GetPayloadOffset());
        }
        else
        {
            EXPECT_FALSE(p.GetPcr().IsValid());
        }
    }
    // Adaptation-only packet with the field length 0: no flags are read.
    Bytes empty = MakePacket(0x100, 2, 0, {0});
    // Byte 5 is where the flags byte would be. Setting it to 0xFF shows that a zero length keeps
    // it from being read.
    empty[5] = 0xFF;
    Qor::TsPacket e(empty);
    EXPECT_FALSE(e.GetPcrFlag());
    EXPECT_FALSE(e.GetDiscontinuityIndicator());
}

TEST(TsPacket, ShortAndEmptySlicesReadAsAbsent)
{
    Bytes full = MakePcrPacket(true);
    // Sizes chosen at the edges: empty, inside and at the 4-byte header, at the length byte, one
    // short of and exactly the 12 bytes that end the PCR, and one short of a full packet.
    for (uint64_t size : {0ULL, 1ULL, 3ULL, 4ULL, 5ULL, 11ULL, 12ULL, 187ULL})
    {
        Qor::TsPacket p(full.Head(size));
        EXPECT_FALSE(p.IsValid());
        EXPECT_LE(p.GetPayloadOffset(), size);
        EXPECT_EQ(size - p.GetPayloadOffset(), p.GetPayload().GetSize());
        // The flag reads true as soon as all 12 bytes up to the end of the PCR are present, even
        // though the packet is not valid.
        EXPECT_EQ(size >= 12, p.GetPcrFlag()) << size;
    }
    // A default-made packet reads as absent: PID 0 and an empty payload.
    Qor::TsPacket none;
    EXPECT_EQ(0u, none.GetPid());
    EXPECT_EQ(0u, none.GetPayloadSize());
    EXPECT_TRUE(none.GetPayload().IsEmpty());
}

TEST(TsPacket, WrapsTheSliceWithoutCopying)
{
    Bytes data = MakePacket(0x200, 1, 4);
    const unsigned int before = data.GetRef()->GetCount();
    {
        Qor::TsPacket p(data);
        Qor::TsPacket copy = p;
        EXPECT_EQ(data.GetData(), p.GetData().GetData());
        EXPECT_EQ(data.GetData(), copy.GetBytes());
        Bytes payload = p.GetPayload();
        EXPECT_EQ(data.GetData() + 4, payload.GetData());
        EXPECT_EQ(data.GetRef(), payload.GetRef());
        // Exactly three more references (p, copy and payload) show that each one shares the buffer
        // instead of duplicating it.
        EXPECT_EQ(before + 3, data.GetRef()->GetCount());
    }
    // Leaving the scope gives all three references back.
    EXPECT_EQ(before, data.GetRef()->GetCount());
}

TEST(TsPacket, ReadingAPacketAllocatesNothing)
{
    Bytes data = MakePcrPacket(true);
    // Sets payload unit start too, so the loop decodes that flag path as well.
    data[1] |= 0x40;
    const unsigned long before = TestSupport::g_ProcessAllocations.load();
    uint64_t sum = 0;
    for (int i = 0; i < 1000; ++i)
    {
        Qor::ArrivalTsPacket packet(data, 1000UL + i);
        Qor::TsPacket copy = packet;
        Bytes payload = copy.GetPayload();
        sum += copy.GetPid() + copy.GetContinuityCounter() + copy.GetPcr().GetValue() + payload.GetSize() +
               packet.GetArrivalRaw() + copy.GetData().GetSize();
    }
    EXPECT_EQ(before, TestSupport::g_ProcessAllocations.load());
    // A nonzero sum shows that the values were actually read.
    EXPECT_NE(0u, sum);
}

// The arrival time is metadata of the packet: a base reference and a plain copy carry it; a
// packet made from bytes alone has none.
TEST(ArrivalTsPacket, CarriesItsArrivalTimeThroughABaseReferenceAndCopies)
{
    Bytes data = MakePacket(0x300, 1, 2);
    Qor::ArrivalTsPacket arrival(data, 123456789UL);
    const Qor::TsPacket& base = arrival;
    EXPECT_EQ(123456789u, base.GetArrival());
    EXPECT_EQ(0x300, base.GetPid());
    // Copying through the base reference keeps the arrival time.
    const Qor::TsPacket copy = base;
    EXPECT_EQ(123456789u, copy.GetArrival());
    EXPECT_EQ(123456789UL, arrival.GetArrivalRaw());
    const Qor::TsPacket plain(data);
    EXPECT_EQ(0u, plain.GetArrival());
    // Building a packet again from the bare bytes loses the arrival time.
    const Qor::TsPacket remade(base.GetData());
    EXPECT_EQ(0u, remade.GetArrival());
}
