/*
 * Tests Pat and Pmt parsing of section lists, first on the tables of a recorded transport stream
 * and then on sections built in memory. The built sections have a correct or a deliberately broken
 * CRC and malformed loops. ListOf wraps sections in a SectionList, and MakeSection builds
 * long-header sections. Before each of its tests, the MuxedFile fixture loads the file and splits
 * it into packets.
 */
#include "QorCrc32.h"
#include "QorPsi.h"
#include "QorTestData.h"

#include <gtest/gtest.h>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

Qor::SectionList ListOf(const std::vector<Qor::Section>& sections)
{
    Qor::SectionList list;
    // The count is set before the slots are filled by index. An empty vector gives count 0, and a
    // default Section in the vector leaves its slot empty.
    list.SetSectionCount(static_cast<uint32_t>(sections.size()));
    for (uint32_t i = 0; i < sections.size(); ++i)
    {
        list.SetSection(i, sections[i]);
    }
    return list;
}

// A section with the long header around `body`, with a correct CRC unless told otherwise.
Qor::Section MakeSection(uint8_t tableId, uint16_t extension, uint8_t number, uint8_t last,
                         const std::vector<unsigned char>& body, bool goodCrc = true)
{
    // Bytes 1 and 2 (the length) are filled in below, once the body is known. The extension is
    // stored high byte first.
    std::vector<unsigned char> bytes = {tableId, 0, 0, static_cast<unsigned char>(extension >> 8),
                                        static_cast<unsigned char>(extension), 0xC1, number, last};
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The length counts everything after the first three bytes, plus the four CRC bytes still to
    // come. An 8-byte body makes bytes.size() 16, so length is 16 - 3 + 4 = 17.
    const size_t length = bytes.size() - 3 + 4;
    // The high part of the length goes into the low bits of byte 1 under fixed upper bits, and the
    // low eight bits go into byte 2.
    bytes[1] = static_cast<unsigned char>(0xB0 | (length >> 8));
    bytes[2] = static_cast<unsigned char>(length);
    // The CRC covers every byte before it and is taken after the length is set, so the length is
    // part of what it checks.
    uint32_t crc = Qor::Crc32(bytes.data(), bytes.size());
    if (!goodCrc)
    {
        // Flipping the lowest bit leaves the CRC wrong by exactly one bit.
        crc ^= 1;
    }
    // The CRC is appended most significant byte first.
    for (int i = 0; i < 4; ++i)
    {
        bytes.push_back(static_cast<unsigned char>(crc >> (24 - 8 * i)));
    }
    return Qor::Section(Bytes::CopyOf(bytes.data(), bytes.size()), false);
}

class MuxedFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_File = QorTest::ReadFile(QorTest::DataPath("ffmpeg_av.ts"));
        // The file must be whole 188-byte packets, or the packet split below would be cut
        // unevenly.
        ASSERT_EQ(0u, m_File.GetSize() % 188);
        ASSERT_GT(m_File.GetSize(), 0u);
        m_Packets = QorTest::Packets(m_File);
    }

    Bytes m_File;
    std::vector<Qor::TsPacket> m_Packets;
};

// The tables an independent multiplexer wrote (values as its own prober reports them).
TEST_F(MuxedFile, PatAndPmtOfAnIndependentMultiplexer)
{
    Qor::Section patSection = QorTest::FirstSection(m_Packets, 0x0000);
    ASSERT_FALSE(patSection.IsEmpty());
    EXPECT_TRUE(patSection.IsCrcValid());
    Qor::Pat pat(ListOf({patSection}));
    ASSERT_TRUE(pat.GetValid());
    ASSERT_EQ(1u, pat.GetProgramCount());
    EXPECT_EQ(1u, pat.GetProgramNumberFromIndex(0));
    EXPECT_EQ(0x1000u, pat.GetPidFromIndex(0));
    EXPECT_EQ(0u, pat.GetNetworkPid());
    // Index 1 is past the only program, so the PID read there is 0.
    EXPECT_EQ(0u, pat.GetPidFromIndex(1));

    Qor::Section pmtSection = QorTest::FirstSection(m_Packets, 0x1000);
    ASSERT_FALSE(pmtSection.IsEmpty());
    // The stored CRC is compared with a fresh computation over the section bytes.
    EXPECT_EQ(pmtSection.GetCrc(), pmtSection.CalculateCrc());
    Qor::Pmt pmt(ListOf({pmtSection}));
    ASSERT_TRUE(pmt.GetValid());
    EXPECT_EQ(1u, pmt.GetProgramNumber());
    EXPECT_EQ(0x100u, pmt.GetPcrPid());
    ASSERT_EQ(2u, pmt.GetStreamCount());
    EXPECT_EQ(0x100u, pmt.GetStreamPid(0));
    EXPECT_EQ(0x02u, pmt.GetStreamType(0));
    EXPECT_EQ(0x101u, pmt.GetStreamPid(1));
    EXPECT_EQ(0x03u, pmt.GetStreamType(1));
    // Index 2 is past the two streams, so the PID read there is 0.
    EXPECT_EQ(0u, pmt.GetStreamPid(2));
}

TEST_F(MuxedFile, EverySectionOfTheFileHasTheCrcItsWriterComputed)
{
    int checked = 0;
    for (uint16_t pid : {0x0000, 0x0011, 0x1000})
    {
        Qor::Section section = QorTest::FirstSection(m_Packets, pid);
        ASSERT_FALSE(section.IsEmpty()) << pid;
        EXPECT_TRUE(section.IsCrcValid()) << pid;
        ++checked;
    }
    // Confirms the loop ran for all three PIDs.
    EXPECT_EQ(3, checked);
}

TEST(Pat, TablesThatAreNotValid)
{
    // The entry for the network PID is not counted, so "one section" expects 1 program. Every
    // invalid case expects a count of 0.
    const std::vector<unsigned char> programs = {0x00, 0x00, 0xE0, 0x10,  // network PID 0x10
                                                 0x00, 0x05, 0xE1, 0x00}; // program 5 on 0x100
    struct Case
    {
        const char* what;
        std::vector<Qor::Section> sections;
        bool valid;
        uint32_t programs;
    } cases[] = {
        {"one section", {MakeSection(0x00, 7, 0, 0, programs)}, true, 1},
        {"two sections", {MakeSection(0x00, 7, 0, 1, programs), MakeSection(0x00, 7, 1, 1, {0x00, 0x06, 0xE2, 0x00})},
         true, 2},
        {"empty list", {}, false, 0},
        {"missing section", {MakeSection(0x00, 7, 0, 1, programs), Qor::Section()}, false, 0},
        {"bad CRC", {MakeSection(0x00, 7, 0, 0, programs, false)}, false, 0},
        {"wrong table id", {MakeSection(0x02, 7, 0, 0, programs)}, false, 0},
        {"half an entry", {MakeSection(0x00, 7, 0, 0, {0x00, 0x05, 0xE1})}, false, 0},
        {"other stream id", {MakeSection(0x00, 7, 0, 1, programs), MakeSection(0x00, 8, 1, 1, programs)}, false, 0},
    };
    for (const Case& c : cases)
    {
        Qor::Pat pat(ListOf(c.sections));
        EXPECT_EQ(c.valid, pat.GetValid()) << c.what;
        EXPECT_EQ(c.programs, pat.GetProgramCount()) << c.what;
        // Values are checked only for valid tables. Both valid cases begin with the same first
        // section.
        if (c.valid)
        {
            EXPECT_EQ(0x10u, pat.GetNetworkPid()) << c.what;
            EXPECT_EQ(5u, pat.GetProgramNumberFromIndex(0));
            EXPECT_EQ(0x100u, pat.GetPidFromIndex(0));
        }
    }
}

TEST(Pmt, StreamsAndMalformedLoops)
{
    // PCR PID 0x101, 2 bytes of program info, H.264 on 0x101 with a 3-byte descriptor, AAC on 0x102
    const std::vector<unsigned char> good = {0xE1, 0x01, 0xF0, 0x02, 0x0E, 0x00,
                                             0x1B, 0xE1, 0x01, 0xF0, 0x03, 0x52, 0x01, 0x07,
                                             0x0F, 0xE1, 0x02, 0xF0, 0x00};
    std::vector<unsigned char> longEsInfo = good;
    // The last ES_info_length now claims 9 bytes where none are left.
    longEsInfo[18] = 0x09; // the last ES_info_length runs past the section
    std::vector<unsigned char> longProgramInfo = good;
    // The program info length now claims more bytes than the section holds.
    longProgramInfo[3] = 0x40;
    // Dropping the last two bytes leaves a 3-byte final entry.
    std::vector<unsigned char> cutEntry(good.begin(), good.end() - 2);
    struct Case
    {
        const char* what;
        std::vector<Qor::Section> sections;
        bool valid;
        uint32_t streams;
    } cases[] = {
        {"good", {MakeSection(0x02, 80, 0, 0, good)}, true, 2},
        {"no streams", {MakeSection(0x02, 80, 0, 0, {0xE1, 0x01, 0xF0, 0x00})}, true, 0},
        {"ES info too long", {MakeSection(0x02, 80, 0, 0, longEsInfo)}, false, 0},
        {"program info too long", {MakeSection(0x02, 80, 0, 0, longProgramInfo)}, false, 0},
        {"cut entry", {MakeSection(0x02, 80, 0, 0, cutEntry)}, false, 0},
        {"too short", {MakeSection(0x02, 80, 0, 0, {0xE1})}, false, 0},
        {"bad CRC", {MakeSection(0x02, 80, 0, 0, good, false)}, false, 0},
        {"PAT table id", {MakeSection(0x00, 80, 0, 0, good)}, false, 0},
    };
    for (const Case& c : cases)
    {
        Qor::Pmt pmt(ListOf(c.sections));
        EXPECT_EQ(c.valid, pmt.GetValid()) << c.what;
        EXPECT_EQ(c.streams, pmt.GetStreamCount()) << c.what;
    }
    Qor::Pmt pmt(ListOf({MakeSection(0x02, 80, 0, 0, good)}));
    // The program number is the section extension passed to MakeSection.
    EXPECT_EQ(80u, pmt.GetProgramNumber());
    EXPECT_EQ(0x101u, pmt.GetPcrPid());
    EXPECT_EQ(0x1Bu, pmt.GetStreamType(0));
    EXPECT_EQ(0x101u, pmt.GetStreamPid(0));
    // The descriptor bytes of the first stream come back exactly as written.
    EXPECT_EQ((std::vector<unsigned char>{0x52, 0x01, 0x07}), pmt.GetStreams()[0].descriptors);
    EXPECT_EQ(0x0Fu, pmt.GetStreamType(1));
    EXPECT_EQ(0x102u, pmt.GetStreamPid(1));
    EXPECT_EQ(2u, pmt.GetProgramDescriptors().size());
}
} // namespace
