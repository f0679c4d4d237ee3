// Section and table assembly from the packets of one PID.

#include "TrSectionFactory.h"
#include "TrTableFactory.h"
#include "TrTestStream.h"

#include <gtest/gtest.h>

using namespace TrTest;

namespace
{
// Collects every delivered section's bytes.
class Sections
{
public:
    void OnSection(const Qor::Section& section)
    {
        // Reads the section's byte slice; the vector built from its range on the next line owns
        // the bytes, so they outlive the callback.
        const Zu::CSlice<unsigned char>& data = section.GetData();
        // Each delivered section is appended in arrival order, so tests can check it by index and
        // count deliveries with size().
        delivered.emplace_back(data.GetData(), data.GetData() + data.GetSize());
    }

    // Binds OnSection to this object; every test that subscribes a Sections also unsubscribes it
    // before the object goes out of scope.
    Zu::CFunctor<void(const Qor::Section&)> Functor()
    {
        return Zu::MakeFunctor<&Sections::OnSection>(this);
    }

    // The exact bytes of each section, without pointer field or stuffing. Tests compare them with
    // the generator's output.
    std::vector<Bytes_t> delivered;
};

Qor::TsPacket Packet(const PacketPlan_t& plan)
{
    // The plan is rendered to a full packet first, then wrapped as the TsPacket that SetPacket
    // takes.
    const Bytes_t bytes = RenderPacket(plan);
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()));
}

// A packet of PID 0x20 carrying exactly `payload` (184 bytes, no adaptation field).
PacketPlan_t Raw(uint8_t cc, bool pusi, Bytes_t payload)
{
    PacketPlan_t plan;
    // Every packet in this file uses the same PID, so the factory sees a single stream whose
    // counter and unit-start flag the test controls.
    plan.pid = 0x20;
    plan.cc = cc;
    plan.pusi = pusi;
    plan.isPsi = true;
    // The 184 bytes are 188 minus the 4-byte header. Padding with 0xFF fills the rest with
    // stuffing after the last section. A longer payload would be truncated.
    payload.resize(184, 0xFF);
    plan.payload = payload;
    return plan;
}

Bytes_t Cat(Bytes_t a, const Bytes_t& b)
{
    // a is taken by value, so the caller's vector is untouched and the result is a plus b.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SectionFactoryTest : public ::testing::Test
{
protected:
    // Every test body shares this subscription. TearDown removes it so the factory holds no
    // functor to the member once the test ends.
    void SetUp() override
    {
        factory.Subscribe(sections.Functor());
    }

    void TearDown() override
    {
        factory.Unsubscribe(sections.Functor());
    }

    bool Feed(const PacketPlan_t& plan)
    {
        // Tests expect true for every well-formed packet; the fault rows below ignore the result.
        return factory.SetPacket(Packet(plan));
    }

    Tr::SectionFactory factory;
    Sections sections;
};

TEST_F(SectionFactoryTest, SectionInOnePacket)
{
    const Bytes_t pat = PatSection(1, 0, {{1, 0x100}});
    // The leading 0x00 is the pointer field: the section starts right after it, and the padding
    // after the PAT is stuffing.
    EXPECT_TRUE(Feed(Raw(1, true, Cat({0x00}, pat))));
    ASSERT_EQ(sections.delivered.size(), 1u);
    EXPECT_EQ(sections.delivered[0], pat);
    EXPECT_TRUE(factory.GetValid());
    Qor::Section section;
    // After a delivery the factory also keeps the section, and GetSection hands out that copy.
    factory.GetSection(section);
    EXPECT_EQ(section.GetTableId(), 0x00);
}

TEST_F(SectionFactoryTest, SectionAcrossPacketsThenTheNextOne)
{
    // A 40-byte body section: its first 20 bytes end the first packet.
    const Bytes_t first = LongSection(0x42, 1, 0, Bytes_t(40, 0xAB));
    const Bytes_t second = LongSection(0x42, 1, 1, Bytes_t(10, 0xCD));
    // A private section without the syntax indicator fills the packet up to the last 20 bytes.
    const Bytes_t opener = Cat(Bytes_t{0x00}, Cat(Bytes_t{0x72, 0x70, 160}, Bytes_t(160, 0x22)));
    Bytes_t p1 = Cat(opener, Bytes_t(first.begin(), first.begin() + 20));
    ASSERT_EQ(p1.size(), 184u);
    const size_t rest = first.size() - 20;
    // The pointer field is the count of continuation bytes, so it points past the rest of the
    // first section to where the second one starts.
    Bytes_t p2 = Cat(Bytes_t{static_cast<uint8_t>(rest)}, Bytes_t(first.begin() + 20, first.end()));
    p2 = Cat(p2, second);
    EXPECT_TRUE(Feed(Raw(1, true, p1)));
    ASSERT_EQ(sections.delivered.size(), 1u); // the opener
    // One packet completes the first section and carries the whole second one, so the delivery
    // count jumps from 1 to 3.
    EXPECT_TRUE(Feed(Raw(2, true, p2)));
    ASSERT_EQ(sections.delivered.size(), 3u);
    EXPECT_EQ(sections.delivered[1], first);
    EXPECT_EQ(sections.delivered[2], second);
}

TEST_F(SectionFactoryTest, LengthFieldSplitAcrossPackets)
{
    const Bytes_t section = LongSection(0x40, 1, 0, Bytes_t(30, 0x01));
    // This time 1 + 3 + 179 = 183 bytes, leaving one byte: only the table id fits, and both length
    // bytes arrive in the next packet.
    const Bytes_t opener = Cat(Bytes_t{0x00}, Cat(Bytes_t{0x72, 0x70, 179}, Bytes_t(179, 0x22)));
    ASSERT_EQ(opener.size(), 183u);
    // Only the table id fits into the first packet.
    EXPECT_TRUE(Feed(Raw(1, true, Cat(opener, Bytes_t{section[0]}))));
    // With unit start false there is no pointer field, so the payload is pure continuation.
    EXPECT_TRUE(Feed(Raw(2, false, Bytes_t(section.begin() + 1, section.end()))));
    ASSERT_EQ(sections.delivered.size(), 2u);
    EXPECT_EQ(sections.delivered[1], section);
}

TEST_F(SectionFactoryTest, TwoSectionsAndStuffingInOnePacket)
{
    const Bytes_t a = LongSection(0x4E, 1, 0, {1, 2, 3});
    const Bytes_t b = LongSection(0x4E, 2, 0, {4, 5, 6});
    // Pointer 0, then two sections back to back, then 0xFF stuffing from Raw's padding.
    EXPECT_TRUE(Feed(Raw(1, true, Cat(Cat({0x00}, a), b))));
    ASSERT_EQ(sections.delivered.size(), 2u);
    Qor::Section last;
    factory.GetSection(last);
    EXPECT_EQ(last.GetTableIdExtension(), 2) << "the valid flag shows the last one";
}

TEST_F(SectionFactoryTest, FaultsEndTheCollection)
{
    const Bytes_t big = LongSection(0x42, 1, 0, Bytes_t(400, 0x33));
    // The head carries pointer 0 and the first 183 bytes, the middle the next 184 bytes (up to
    // offset 367), and the tail the remainder padded with stuffing.
    const Bytes_t head = Cat({0x00}, Bytes_t(big.begin(), big.begin() + 183));
    const Bytes_t middle(big.begin() + 183, big.begin() + 183 + 184);
    const Bytes_t tail(big.begin() + 367, big.end());

    struct Row
    {
        const char* name;
        std::vector<PacketPlan_t> packets;
        size_t delivered;
    };
    const std::vector<Row> rows = {
        {"complete", {Raw(1, true, head), Raw(2, false, middle), Raw(3, false, tail)}, 1},
        {"repeated packet ignored", {Raw(1, true, head), Raw(1, true, head), Raw(2, false, middle), Raw(2, false, middle), Raw(3, false, tail)}, 1},
        {"counter jumps by 2", {Raw(1, true, head), Raw(3, false, middle), Raw(4, false, tail)}, 0},
        {"unit start with pointer 0 while collecting",
         {Raw(1, true, head), Raw(2, true, Cat({0x00}, LongSection(0x42, 9, 0, {}))), Raw(3, false, tail)},
         0},
        {"pointer field beyond the payload", {Raw(1, true, {200})}, 0},
        {"section longer than 4096 bytes", {Raw(1, true, {0x00, 0x42, 0xFF, 0xFF})}, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh factory per row, so counter and collection state never carry from one row to the
        // next.
        Tr::SectionFactory local;
        Sections got;
        local.Subscribe(got.Functor());
        for (const PacketPlan_t& p : row.packets)
        {
            local.SetPacket(Packet(p));
        }
        EXPECT_EQ(got.delivered.size(), row.delivered);
        // The bytes are compared only for rows that expect a delivery, so no row indexes an empty
        // vector.
        if (row.delivered == 1)
        {
            EXPECT_EQ(got.delivered[0], big);
        }
        local.Unsubscribe(got.Functor());
    }
}

// A table sent once (one packet, as a single CAT section is) is seen whatever the packet's
// counter, 0 included; a copy of a packet is still a repeat, and Reset starts afresh.
TEST_F(SectionFactoryTest, TheFirstPacketOfAPidIsNoRepeat)
{
    const Bytes_t section = LongSection(0x02, 1, 0, {9});
    struct Row
    {
        const char* name;
        uint8_t counter;
        int copies;
    };
    const std::vector<Row> rows = {{"counter 0", 0, 1}, {"counter 5", 5, 1}, {"counter 0 sent twice", 0, 2}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Tr::SectionFactory local;
        Sections got;
        local.Subscribe(got.Functor());
        for (int copy = 0; copy < row.copies; ++copy)
        {
            // With two copies the second is a repeat of the first and is not delivered again.
            local.SetPacket(Packet(Raw(row.counter, true, Cat({0x00}, section))));
        }
        ASSERT_EQ(got.delivered.size(), 1u);
        EXPECT_EQ(got.delivered[0], section);
        // After Reset the same counter is accepted again as a first packet, giving the second
        // delivery.
        local.Reset();
        local.SetPacket(Packet(Raw(row.counter, true, Cat({0x00}, section))));
        EXPECT_EQ(got.delivered.size(), 2u);
        local.Unsubscribe(got.Functor());
    }
}

TEST_F(SectionFactoryTest, AfterAJumpTheNextUnitStartBeginsAfresh)
{
    const Bytes_t big = LongSection(0x42, 1, 0, Bytes_t(400, 0x33));
    Feed(Raw(1, true, Cat({0x00}, Bytes_t(big.begin(), big.begin() + 183))));
    // Counter 1 then 3 drops the partial 400-byte section; its remaining bytes never arrive.
    Feed(Raw(3, false, Bytes_t(big.begin() + 183, big.begin() + 367)));
    const Bytes_t small = LongSection(0x42, 1, 2, {7});
    // Counter 4 with unit start begins afresh, so only this small section is delivered.
    Feed(Raw(4, true, Cat({0x00}, small)));
    ASSERT_EQ(sections.delivered.size(), 1u);
    EXPECT_EQ(sections.delivered[0], small);
}

// Tables.
class Tables
{
public:
    void OnTable(const Qor::SectionList& list)
    {
        // Records how many sections each reported table holds; the number of entries is the number
        // of reports.
        counts.push_back(list.GetSectionCount());
    }

    Zu::CFunctor<void(const Qor::SectionList&)> Functor()
    {
        return Zu::MakeFunctor<&Tables::OnTable>(this);
    }

    std::vector<uint32_t> counts;
};

Qor::Section Section(const Bytes_t& bytes)
{
    return Qor::Section(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()), false);
}

TEST(TableFactory, ReportsOncePerVersion)
{
    Tr::TableFactory table;
    Tables got;
    table.Subscribe(got.Functor());
    const Bytes_t v0s0 = LongSection(0x02, 1, 0, {0xE1, 0x00, 0xF0, 0x00}, 0, 1);
    const Bytes_t v0s1 = LongSection(0x02, 1, 0, {0xE1, 0x00, 0xF0, 0x01}, 1, 1);
    const Bytes_t v1s0 = LongSection(0x02, 1, 1, {0xE1, 0x00, 0xF0, 0x00}, 0, 1);
    const Bytes_t v1s1 = LongSection(0x02, 1, 1, {0xE1, 0x00, 0xF0, 0x01}, 1, 1);

    // Only section 0 of version 0 is in, so no table is reported yet.
    table.HandleSection(Section(v0s0));
    EXPECT_TRUE(got.counts.empty()) << "section 1 is still missing";
    table.HandleSection(Section(v0s1));
    EXPECT_EQ(got.counts.size(), 1u);
    EXPECT_TRUE(table.GetValid());
    // Clearing the valid flag does not cause a re-report: the repeats below stay unreported, so
    // reporting follows a new version, not the flag.
    table.SetValid(false);
    table.HandleSection(Section(v0s0));
    table.HandleSection(Section(v0s1));
    EXPECT_EQ(got.counts.size(), 1u) << "repetitions are not reported";

    Bytes_t bad = v1s0;
    // Flipping the lowest bit of the last byte breaks the CRC. The rejected section does not count
    // towards version 1 either: one good v1s0 and v1s1 are still needed.
    bad.back() ^= 1;
    table.HandleSection(Section(bad));
    EXPECT_EQ(got.counts.size(), 1u) << "a section with a bad CRC is not taken";

    table.HandleSection(Section(v1s0));
    EXPECT_EQ(got.counts.size(), 1u);
    table.HandleSection(Section(v1s1));
    EXPECT_EQ(got.counts.size(), 2u) << "the new version once complete";
    table.Unsubscribe(got.Functor());
}

TEST(TableFactory, AlwaysNotifyReportsEveryRepetitionOfTheLastSection)
{
    Tr::TableFactory table;
    table.SetAlwaysNotify(true);
    Tables got;
    table.Subscribe(got.Functor());
    // A two-section table sent three times in a row.
    const Bytes_t s0 = LongSection(0x00, 1, 0, {0x00, 0x01, 0xE1, 0x00}, 0, 1);
    const Bytes_t s1 = LongSection(0x00, 1, 0, {0x00, 0x02, 0xE2, 0x00}, 1, 1);
    for (int i = 0; i < 3; ++i)
    {
        table.HandleSection(Section(s0));
        table.HandleSection(Section(s1));
    }
    // Three reports, one per completed round: s0 alone never reports, and each s1 completes the
    // table again.
    EXPECT_EQ(got.counts.size(), 3u);
    table.Unsubscribe(got.Functor());
}

TEST(TableFactory, SectionWithoutSyntaxIsAOneSectionTable)
{
    Tr::TableFactory table;
    Tables got;
    table.Subscribe(got.Functor());
    // A section without the syntax indicator is reported at once, with a section count of 1.
    table.HandleSection(Section(ShortSectionWithCrc(0x73, {1, 2, 3})));
    ASSERT_EQ(got.counts.size(), 1u);
    EXPECT_EQ(got.counts[0], 1u);
    table.Unsubscribe(got.Functor());
}
} // namespace
