// PcapNetFile against files made by text2pcap and read by capinfos and tshark.

#include "PcapNetFile.h"
#include "PcapTestSupport.h"

#include "QorEthFrame.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

using namespace PcapTest;
using Mode = Qor::NetFile::NetFileMode_e;

namespace
{
// Room for the largest packet plus the made-up header of a raw file.
const unsigned long FRAME_CAPACITY = PcapNetFile::MAX_PACKET_SIZE + Qor::EthFrame::HEADER_SIZE;

// An empty frame over a fresh buffer of `capacity` bytes. The default leaves room for the largest
// packet plus the made-up Ethernet header that a raw file's packets are given.
Qor::EthFrame NewFrame(unsigned long capacity = FRAME_CAPACITY)
{
    return Qor::EthFrame(Zu::CSlice<unsigned char>(capacity), 0);
}

// The frame's bytes from its start up to its data length, for comparison with the bytes that were
// written.
Bytes FrameOf(const Qor::EthFrame& frame)
{
    return Bytes(frame.GetBytes(), frame.GetBytes() + frame.GetDataLength());
}

// A UDP/IPv4 packet of `size` bytes (at least 28) to `destination`.
Bytes Ipv4Packet(const Zu::CIpAddress& destination, size_t size, unsigned char fill)
{
    Bytes packet(size, fill);
    Qor::IpPacket::WriteHeader(packet.data(), Zu::CIpAddress(10, 0, 0, 1), destination, Qor::IpPacket::PROTOCOL_UDP,
                               static_cast<uint16_t>(size), 1, 64, 0);
    return packet;
}

// Reads every frame left; stops at the first false.
std::vector<Qor::EthFrame> ReadAll(PcapNetFile& file)
{
    // Each Read gets a fresh frame, so every packet kept in the vector is read into a buffer of
    // its own.
    std::vector<Qor::EthFrame> frames;
    Qor::EthFrame frame = NewFrame();
    while (file.Read(frame))
    {
        frames.push_back(frame);
        frame = NewFrame();
    }
    return frames;
}

// Writes packets with libpcap itself, for headers text2pcap cannot make (captured length
// other than the length on the wire, packets over the size limit).
struct RawRecord
{
    Bytes m_Bytes;
    bpf_u_int32 m_WireLength;
    long m_Seconds;
};

// A dead libpcap handle supplies the Ethernet link type and the snapshot length that the dump
// file's header needs. The handle is closed on both the failure path and the success path.
bool WriteWithLibpcap(const std::string& path, const std::vector<RawRecord>& records)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_open(dead, path.c_str()) : nullptr;
    if (dumper == nullptr)
    {
        if (dead != nullptr)
        {
            pcap_close(dead);
        }
        return false;
    }
    for (const auto& record : records)
    {
        // caplen is the number of bytes stored and len the length on the wire, and the two may
        // differ. Microseconds stay zero, so every record's time is a whole second.
        pcap_pkthdr header{};
        header.ts.tv_sec = record.m_Seconds;
        header.caplen = static_cast<bpf_u_int32>(record.m_Bytes.size());
        header.len = record.m_WireLength;
        // pcap_dump takes the dumper as its opaque user argument, hence the cast.
        pcap_dump(reinterpret_cast<unsigned char*>(dumper), &header, record.m_Bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

// Each test gets its own temporary directory, an empty print capture, and three.pcap with packets
// at 0.5, 1.5 and 2.75 s, so that file lasts 2250 ms.
class PcapFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared first, so that Printed counts only the lines this test causes.
        PrintCapture::Instance().Clear();
        ASSERT_TRUE(m_Dir.Ok());
        // The three-packet file: 0.5 s, 1.5 s, 2.75 s.
        m_Three = {{"0.500000", FrameBytes(1, 100)}, {"1.500000", FrameBytes(2, 200)}, {"2.750000", FrameBytes(3, 300)}};
        m_ThreePath = m_Dir.File("three.pcap");
        ASSERT_TRUE(Text2Pcap(m_ThreePath, m_Three));
    }

    size_t Printed(const std::string& prefix)
    {
        return PrintCapture::Instance().CountStartingWith(prefix);
    }

    TempDir m_Dir;
    std::vector<TextPacket> m_Three;
    std::string m_ThreePath;
};

TEST(PcapFileTime, CalculateTimeDiffNormalisesMicroseconds)
{
    struct Case
    {
        timeval m_A, m_B, m_Expected;
    };
    // Each case is a minus b, normalised so that microseconds lie in [0, 1000000). For example, 10
    // s minus 0 s 2999999 µs is 7 s 1 µs, and a difference of −1.5 s comes out as −2 s plus 500000
    // µs.
    const std::vector<Case> cases = {
        {{5, 100}, {3, 900000}, {1, 100100}},
        {{5, 900000}, {3, 100}, {2, 899900}},
        {{3, 0}, {3, 0}, {0, 0}},
        {{2, 0}, {3, 500000}, {-2, 500000}},  // a before b: negative seconds
        {{1, 2500000}, {1, 0}, {2, 500000}},  // a's microseconds out of range
        {{10, 0}, {0, 2999999}, {7, 1}},
    };
    for (const auto& c : cases)
    {
        const timeval result = CalculateTimeDiff(c.m_A, c.m_B);
        EXPECT_EQ(result.tv_sec, c.m_Expected.tv_sec) << c.m_A.tv_sec << "." << c.m_A.tv_usec;
        EXPECT_EQ(result.tv_usec, c.m_Expected.tv_usec) << c.m_A.tv_sec << "." << c.m_A.tv_usec;
    }
    // Milliseconds truncate: 2 s 250999 µs gives 2250, not 2251.
    EXPECT_EQ(TimeValToMilliseconds({2, 250999}), 2250);
    EXPECT_EQ(TimeValToMicroseconds({2, 250999}), 2250999);
}

// The duration is the one capinfos reports, and the parse progress counts every packet's
// length but the first's.
TEST_F(PcapFileTest, DurationAndParseProgressMatchCapinfos)
{
    struct Case
    {
        const char* m_Name;
        std::vector<TextPacket> m_Packets;
        bool m_Raw;
    };
    // For "three", 100+200+300 bytes less the first 100 gives a progress of 500. "borrow" spans
    // 103.654321 − 100.999999 = 2.654322 s, or 2654 ms. "one" has a single packet and so lasts 0
    // ms. "raw" holds bare IPv4 packets.
    const std::vector<Case> cases = {
        {"three", m_Three, false},
        {"borrow", {{"100.999999", FrameBytes(1, 60)}, {"101.000001", FrameBytes(2, 70)}, {"103.654321", FrameBytes(3, 1514)}}, false},
        {"one", {{"7.250000", FrameBytes(1, 64)}}, false},
        {"jumbo", {{"1.000000", FrameBytes(1, 9022)}, {"1.000500", FrameBytes(2, 9000)}, {"2.999999", FrameBytes(3, 61)}}, false},
        {"raw", {{"20.100000", Ipv4Packet(Zu::CIpAddress(239, 1, 1, 1), 60, 1)},
                 {"21.200000", Ipv4Packet(Zu::CIpAddress(10, 0, 0, 2), 1400, 2)},
                 {"24.300000", Ipv4Packet(Zu::CIpAddress(239, 255, 0, 9), 188 * 7 + 28, 3)}}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        const std::string path = m_Dir.File(std::string(c.m_Name) + ".pcap");
        ASSERT_TRUE(Text2Pcap(path, c.m_Packets, c.m_Raw));
        const long expected = CapinfosDurationMs(path);
        ASSERT_GE(expected, 0);
        const unsigned long dataSize = std::stoul(Capinfos(path, "-d", "Data size:"));

        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
        // The duration is in whole milliseconds, the same unit that CapinfosDurationMs yields.
        EXPECT_EQ(file.GetDuration(), static_cast<unsigned long>(expected));
        EXPECT_EQ(file.GetParseProgress(), dataSize - c.m_Packets[0].m_Bytes.size());
        EXPECT_EQ(file.GetPosition(), 0u);
        EXPECT_EQ(ReadAll(file).size(), c.m_Packets.size());
        // Once every packet has been read, the position is the last packet's offset from the
        // first, which equals the duration.
        EXPECT_EQ(file.GetPosition(), file.GetDuration());
    }
    EXPECT_EQ(Printed("InitializeFileStats"), 0u);
}

TEST_F(PcapFileTest, GivenDurationSkipsTheScan)
{
    PcapNetFile file;
    // A nonzero duration is taken as given, here 5000 although the file spans 2250 ms, and no scan
    // runs, so parse progress stays 0.
    ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 5000));
    EXPECT_EQ(file.GetDuration(), 5000u);
    EXPECT_EQ(file.GetParseProgress(), 0u);
    // Reading still starts at the first packet.
    Qor::EthFrame frame = NewFrame();
    ASSERT_TRUE(file.Read(frame));
    // A timestamp is the packet's time in the file in µs: 0.5 s reads as 500000.
    EXPECT_EQ(frame.GetTimestamp(), 500000u);
}

TEST_F(PcapFileTest, EthernetFramesReadBackByteForByteWithTheirTimes)
{
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 0));
    const std::vector<unsigned long> times = {500000, 1500000, 2750000};
    // A position is milliseconds since the first packet: 1.5 − 0.5 s gives 1000 and 2.75 − 0.5 s
    // gives 2250.
    const std::vector<unsigned long> positions = {0, 1000, 2250};
    for (size_t i = 0; i < m_Three.size(); ++i)
    {
        Qor::EthFrame frame = NewFrame();
        ASSERT_TRUE(file.Read(frame));
        EXPECT_EQ(FrameOf(frame), m_Three[i].m_Bytes);
        EXPECT_EQ(frame.GetTimestamp(), times[i]);
        EXPECT_EQ(file.GetPosition(), positions[i]);
    }
    Qor::EthFrame frame = NewFrame();
    // Past the last packet Read returns false.
    EXPECT_FALSE(file.Read(frame));
}

// Bare IP packets come out behind a made-up Ethernet header; only a whole IPv4 header is
// looked at for a multicast destination.
TEST_F(PcapFileTest, RawIpPacketsGetAnEthernetHeader)
{
    // At 16 bytes this packet is shorter than an IPv4 header, so it has no destination to map and
    // its made-up destination MAC stays 0.
    Bytes shortV4 = {0x45, 0x00, 0x00, 0x10, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1}; // 16 bytes
    // The first nibble is 6, so this packet is not read as IPv4, even though bytes 16-19 hold a
    // multicast address.
    Bytes v6(48, 0);
    v6[0] = 0x60;
    v6[24] = 0xFF; // ff02::1, which read as IPv4 bytes 16-19 would not be a multicast group
    v6[25] = 0x02;
    v6[39] = 0x01;
    for (size_t i = 16; i < 20; ++i)
    {
        v6[i] = 0xE0; // where an IPv4 destination would be: 224.224.224.224
    }
    const std::vector<TextPacket> packets = {
        {"1.000000", Ipv4Packet(Zu::CIpAddress(239, 1, 1, 1), 100, 0xA1)},
        {"1.100000", Ipv4Packet(Zu::CIpAddress(192, 168, 1, 20), 60, 0xA2)},
        {"1.200000", shortV4},
        {"1.300000", v6},
        {"1.400000", Ipv4Packet(Zu::CIpAddress(239, 129, 2, 3), 1500, 0xA3)},
    };
    const std::string path = m_Dir.File("raw.pcap");
    ASSERT_TRUE(Text2Pcap(path, packets, true));
    const std::vector<uint64_t> destinations = {0x01005E010101, 0, 0, 0, 0x01005E010203};

    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
    const std::vector<Qor::EthFrame> frames = ReadAll(file);
    ASSERT_EQ(frames.size(), packets.size());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Qor::EthFrame& frame = frames[i];
        EXPECT_EQ(frame.GetDestinationMac().ToUInt64(), destinations[i]);
        // The made-up header has a zero source MAC, no VLAN tag and EtherType IPv4, even in front
        // of the IPv6 packet.
        EXPECT_EQ(frame.GetSourceMac().ToUInt64(), 0u);
        EXPECT_FALSE(frame.HasVlanTag());
        EXPECT_EQ(frame.GetEtherType(), Qor::EthFrame::ETHERTYPE_IPV4);
        // The packet's own bytes follow the HEADER_SIZE bytes of made-up header, unchanged.
        ASSERT_EQ(frame.GetDataLength(), Qor::EthFrame::HEADER_SIZE + packets[i].m_Bytes.size());
        EXPECT_EQ(Bytes(frame.GetBytes() + Qor::EthFrame::HEADER_SIZE, frame.GetBytes() + frame.GetDataLength()),
                  packets[i].m_Bytes);
    }
    // GetIpPacket looks past the made-up header and finds the packet's original destination.
    EXPECT_EQ(frames[0].GetIpPacket().GetDestinationIp(), Zu::CIpAddress(239, 1, 1, 1));
}

// The file decides how long a packet is, the frame how much may be written: a packet that does
// not fit is skipped with a message and nothing is written past the buffer.
TEST_F(PcapFileTest, PacketsLongerThanTheFrameBufferAreNotCopied)
{
    const std::string raw = m_Dir.File("raw.pcap");
    ASSERT_TRUE(Text2Pcap(raw, {{"1.0", Ipv4Packet(Zu::CIpAddress(10, 0, 0, 2), 100, 1)},
                                {"2.0", Ipv4Packet(Zu::CIpAddress(10, 0, 0, 2), 100, 2)}},
                          true));
    struct Case
    {
        const char* m_Name;
        std::string m_Path;
        unsigned long m_TooSmall; // capacity that misses the first packet by one byte
        unsigned long m_Exact;
    };
    // The Ethernet case offers 99 bytes to the first, 100-byte packet, then exactly the second
    // packet's 200. For raw files the made-up header counts toward the room needed, so 100 bytes,
    // which is enough for the bare packet, is still refused.
    const std::vector<Case> cases = {
        {"ethernet", m_ThreePath, 99, 200},
        {"raw", raw, Qor::EthFrame::HEADER_SIZE + 99, Qor::EthFrame::HEADER_SIZE + 100},
        {"raw without header room", raw, 100, Qor::EthFrame::HEADER_SIZE + 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        PrintCapture::Instance().Clear();
        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(c.m_Path, Mode::NET_FILE_MODE_READ, 0));
        Qor::EthFrame small = NewFrame(c.m_TooSmall);
        EXPECT_FALSE(file.Read(small));
        // The refused frame keeps a data length of 0.
        EXPECT_EQ(small.GetDataLength(), 0u);
        EXPECT_EQ(Printed("Error reading packet from file. The frame's buffer is too small."), 1u);
        // The packet was skipped; the next one fits exactly.
        Qor::EthFrame exact = NewFrame(c.m_Exact);
        ASSERT_TRUE(file.Read(exact));
        EXPECT_EQ(exact.GetDataLength(), c.m_Exact);
    }
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 0));
    Qor::EthFrame empty;
    // Read also refuses a default-constructed frame.
    EXPECT_FALSE(file.Read(empty));
}

// Captured length other than the wire length, or over 9022 bytes: that packet is refused with
// the message and reading goes on with the next.
TEST_F(PcapFileTest, InvalidPacketSizesAreRefused)
{
    const std::string path = m_Dir.File("sizes.pcap");
    // The records fall at 1 to 4 s. The second stores 100 of its 1500 wire bytes, the third is one
    // byte over 9022, and the fourth is exactly 9022.
    ASSERT_TRUE(WriteWithLibpcap(path, {{FrameBytes(1, 100), 100, 1},
                                        {FrameBytes(2, 100), 1500, 2}, // truncated by its capture
                                        {FrameBytes(3, 9023), 9023, 3},
                                        {FrameBytes(4, 9022), 9022, 4}}));
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
    // The duration spans the first record at 1 s to the last at 4 s.
    EXPECT_EQ(file.GetDuration(), 3000u);
    const std::vector<bool> expected = {true, false, false, true};
    for (size_t i = 0; i < expected.size(); ++i)
    {
        Qor::EthFrame frame = NewFrame();
        EXPECT_EQ(file.Read(frame), expected[i]) << i;
        if (expected[i])
        {
            // Sequences 1 and 4 show that the two refused records were skipped, not read later.
            EXPECT_EQ(SequenceOf(FrameOf(frame)), i + 1);
        }
    }
    EXPECT_EQ(Printed("Error reading packet from interface. Invalid packet size."), 2u);
}

TEST_F(PcapFileTest, SeekConsumesThePacketThatReachesTheTarget)
{
    struct Case
    {
        unsigned long m_ReadFirst; // packets read before the seek
        unsigned long m_Target;
        long m_NextTime;           // µs of the packet the next Read returns; -1 none
        unsigned long m_Position;  // after the seek
    };
    // A seek consumes the first packet at or past its target. Targets 999 and 1000 both take the
    // 1.5 s packet, leaving 2.75 s next, and 1001 takes the last one, leaving nothing. A target of
    // 0 leaves the first packet unread. After three reads, a seek to 1000 still lands at 1000, so
    // seeking backwards works.
    const std::vector<Case> cases = {
        {0, 1000, 2750000, 1000}, {0, 0, 500000, 0},   {0, 999, 2750000, 1000},
        {0, 1001, -1, 2250},      {3, 0, 500000, 0},   {3, 1000, 2750000, 1000},
        {1, 2000, -1, 2250},      {2, 200, 2750000, 1000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_ReadFirst) + " then " + std::to_string(c.m_Target));
        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 0));
        Qor::EthFrame frame = NewFrame();
        for (unsigned long i = 0; i < c.m_ReadFirst; ++i)
        {
            ASSERT_TRUE(file.Read(frame));
        }
        file.SeekBegin(c.m_Target);
        EXPECT_EQ(file.GetPosition(), c.m_Position);
        if (c.m_NextTime < 0)
        {
            EXPECT_FALSE(file.Read(frame));
        }
        else
        {
            ASSERT_TRUE(file.Read(frame));
            EXPECT_EQ(frame.GetTimestamp(), static_cast<unsigned long>(c.m_NextTime));
        }
    }

    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 0));
    // Both seeks are refused with the message, 2250 as well although it equals the duration.
    // Neither moves the file, so reading still begins at the first packet.
    file.SeekBegin(2250);
    file.SeekBegin(5000);
    EXPECT_EQ(Printed("Seek time exceeds duration of pcap file."), 2u);
    Qor::EthFrame frame = NewFrame();
    ASSERT_TRUE(file.Read(frame));
    EXPECT_EQ(frame.GetTimestamp(), 500000u);
}

// A file that disappears under a seek leaves the object unable to read until a seek succeeds.
TEST_F(PcapFileTest, FailedReopenDuringSeekStopsReadingUntilTheNextSeek)
{
    const std::string path = m_Dir.File("moving.pcap");
    std::filesystem::copy_file(m_ThreePath, path);
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
    Qor::EthFrame frame = NewFrame();
    ASSERT_TRUE(file.Read(frame));
    ASSERT_TRUE(file.Read(frame));
    // Renaming the file makes the seek's reopen fail: one error line is printed, and Read then
    // returns false although the object had been open.
    std::filesystem::rename(path, path + ".away");
    file.SeekBegin(0);
    EXPECT_EQ(Printed("Error reading pcap file: "), 1u);
    EXPECT_FALSE(file.Read(frame));
    // With the file back in place, a seek to 1000 reopens it and consumes the 1.5 s packet, so
    // reading resumes at 2.75 s.
    std::filesystem::rename(path + ".away", path);
    file.SeekBegin(1000);
    ASSERT_TRUE(file.Read(frame));
    EXPECT_EQ(frame.GetTimestamp(), 2750000u);
}

TEST_F(PcapFileTest, WrittenFilesReadBackInTsharkAndHere)
{
    const std::string path = m_Dir.File("written.pcap");
    // Frames at 10, 10.5 and 12 s, so both duration and position reach 2000 ms after the last
    // write.
    const std::vector<std::pair<unsigned long, Bytes>> frames = {
        {10000000, FrameBytes(1, 60)}, {10500000, FrameBytes(2, 1514)}, {12000000, FrameBytes(3, 9022)}};
    {
        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_WRITE, 0));
        EXPECT_EQ(file.GetDuration(), 0u);
        for (const auto& f : frames)
        {
            file.Write(MakeFrame(f.second, f.first));
        }
        EXPECT_EQ(file.GetDuration(), 2000u);
        EXPECT_EQ(file.GetPosition(), 2000u);
        // Closed explicitly before capinfos and tshark open the file.
        file.Close();
    }
    EXPECT_EQ(CapinfosDurationMs(path), 2000);
    EXPECT_EQ(Capinfos(path, "-c", "Number of packets:"), "3");

    std::string output;
    ASSERT_EQ(TestSupport::Run({"tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch", "-e", "frame.len",
                                "-e", "eth.type", "-e", "eth.dst"},
                               &output),
              0);
    // Each frame's µs timestamp comes back as epoch seconds. tshark also shows the full length,
    // the test EtherType and the broadcast destination that FrameBytes writes.
    EXPECT_EQ(output, "10.000000000\t60\t0x88b5\tff:ff:ff:ff:ff:ff\n"
                      "10.500000000\t1514\t0x88b5\tff:ff:ff:ff:ff:ff\n"
                      "12.000000000\t9022\t0x88b5\tff:ff:ff:ff:ff:ff\n");

    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
    EXPECT_EQ(file.GetDuration(), 2000u);
    const std::vector<Qor::EthFrame> read = ReadAll(file);
    ASSERT_EQ(read.size(), frames.size());
    for (size_t i = 0; i < read.size(); ++i)
    {
        // Reading back restores the µs timestamps exactly.
        EXPECT_EQ(read[i].GetTimestamp(), frames[i].first);
        EXPECT_EQ(FrameOf(read[i]), frames[i].second);
    }
}

// A file cut inside its last packet reads up to there; one cut inside its header does not open.
TEST_F(PcapFileTest, TruncatedFilesEndEarly)
{
    const auto size = std::filesystem::file_size(m_ThreePath);
    const std::string cut = m_Dir.File("cut.pcap");
    std::filesystem::copy_file(m_ThreePath, cut);
    // Cutting 10 bytes lands inside the last, 300-byte packet, so two packets read back and the
    // scan stops at 1.5 s, giving 1000 ms.
    std::filesystem::resize_file(cut, size - 10);
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(cut, Mode::NET_FILE_MODE_READ, 0));
    EXPECT_EQ(file.GetDuration(), 1000u);
    EXPECT_EQ(ReadAll(file).size(), 2u);

    // Ten bytes is shorter than a classic pcap file header, so reconfiguring the same object with
    // this file fails.
    std::filesystem::resize_file(cut, 10);
    EXPECT_FALSE(file.ConfigureFile(cut, Mode::NET_FILE_MODE_READ, 0));
    EXPECT_EQ(Printed("Error reading pcap file: "), 1u);
    // A missing file fails in the same way, with the same message.
    EXPECT_FALSE(file.ConfigureFile(m_Dir.File("absent.pcap"), Mode::NET_FILE_MODE_READ, 0));
    EXPECT_EQ(Printed("Error reading pcap file: "), 2u);
}

TEST_F(PcapFileTest, OperationsOfTheOtherModeAreRefused)
{
    PcapNetFile file;
    Qor::EthFrame frame = NewFrame();
    // Before any ConfigureFile, Read fails and the duration is 0.
    EXPECT_FALSE(file.Read(frame));
    EXPECT_EQ(file.GetDuration(), 0u);

    ASSERT_TRUE(file.ConfigureFile(m_Dir.File("out.pcap"), Mode::NET_FILE_MODE_WRITE, 0));
    EXPECT_FALSE(file.Read(frame));
    file.SeekBegin(0);

    ASSERT_TRUE(file.ConfigureFile(m_ThreePath, Mode::NET_FILE_MODE_READ, 0));
    file.Write(MakeFrame(FrameBytes(1, 60), 1));
    // A Write in read mode is refused and changes nothing; the duration stays the file's 2250 ms.
    EXPECT_EQ(file.GetDuration(), 2250u);

    // Mode 3 is neither read nor write, so it is refused, and the duration of the earlier read
    // configuration is cleared.
    EXPECT_FALSE(file.ConfigureFile(m_ThreePath, static_cast<Mode>(3), 0));
    EXPECT_EQ(file.GetDuration(), 0u);
    // A file in a missing directory cannot be created for writing.
    EXPECT_FALSE(file.ConfigureFile(m_Dir.File("no/such/dir.pcap"), Mode::NET_FILE_MODE_WRITE, 0));

    // Two read messages: the Read before any configuration and the one in write mode.
    EXPECT_EQ(Printed("Can only read from a file that is set to read."), 2u);
    EXPECT_EQ(Printed("Can only seek on a file that is set to read."), 1u);
    EXPECT_EQ(Printed("Can only write to a file that is set to write."), 1u);
}

// Seeks and reads on two threads: every frame read is one of the file's packets, whole.
TEST_F(PcapFileTest, SeekAndReadOnTwoThreadsDoNotRace)
{
    const std::string path = m_Dir.File("many.pcap");
    std::map<unsigned long, Bytes> written;
    {
        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_WRITE, 0));
        for (uint32_t i = 0; i < 400; ++i)
        {
            // 400 frames 10 ms apart from 1 s, so the last is at 4.99 s and the duration is 399 ×
            // 10 = 3990 ms. The sizes vary between 60 and 1459 bytes, and each frame is keyed by
            // its timestamp.
            const unsigned long time = 1000000 + i * 10000;
            written[time] = FrameBytes(i, 60 + (i * 37) % 1400);
            file.Write(MakeFrame(written[time], time));
        }
    }
    PcapNetFile file;
    ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
    ASSERT_EQ(file.GetDuration(), 3990u);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    // The reader reads without pause while the main thread seeks. A frame whose timestamp or bytes
    // match no written packet would show a Read interleaved with a seek.
    std::thread reader([&] {
        Qor::EthFrame frame = NewFrame();
        while (!stop)
        {
            if (!file.Read(frame))
            {
                continue;
            }
            ++reads;
            const auto it = written.find(frame.GetTimestamp());
            if (it == written.end() || FrameOf(frame) != it->second)
            {
                ++bad;
            }
        }
    });
    for (unsigned long i = 0; i < 300; ++i)
    {
        // (i × 733) mod 3990 scatters the targets across the file: i = 1 gives 733 and i = 6 gives
        // 4398 − 3990 = 408.
        file.SeekBegin((i * 733) % 3990);
        (void)file.GetPosition();
    }
    // The test proves nothing unless at least one Read returned a frame.
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; }));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// StopParsingFile from another thread ends a running scan and returns once it has ended; with
// no scan running it returns at once.
TEST_F(PcapFileTest, StopParsingEndsTheScanFromAnotherThread)
{
    PcapNetFile idle;
    // With no scan running this returns at once.
    idle.StopParsingFile();

    const std::string path = m_Dir.File("long.pcap");
    // 60-byte packets 1 ms apart from 1 s, so a full scan would give 199999 ms.
    const uint32_t count = 200000;
    {
        PcapNetFile file;
        ASSERT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_WRITE, 0));
        const Qor::EthFrame frame = MakeFrame(FrameBytes(0, 60), 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            Qor::EthFrame timed = frame;
            timed.SetTimestamp(1000000 + i * 1000UL);
            file.Write(timed);
        }
    }
    const unsigned long fullDuration = (count - 1);

    PcapNetFile file;
    std::atomic<bool> configured{false};
    // ConfigureFile with duration 0 scans the whole file on this thread, while the main thread
    // stops it.
    std::thread opener([&] {
        EXPECT_TRUE(file.ConfigureFile(path, Mode::NET_FILE_MODE_READ, 0));
        configured = true;
    });
    uint64_t progressAtStop = 0;
    // Wait for the scan to be under way (or over, on a fast machine).
    ASSERT_TRUE(WaitUntil([&] { return file.GetParseProgress() > 0 || configured; }));
    file.StopParsingFile();
    // Read only after StopParsingFile returns, so any later change to the progress would mean the
    // scan had continued.
    progressAtStop = file.GetParseProgress();
    opener.join();
    // After StopParsingFile returned the scan counted nothing more.
    EXPECT_EQ(file.GetParseProgress(), progressAtStop);
    EXPECT_LE(file.GetDuration(), fullDuration);
    // Progress skips the first packet and each later packet adds 60 bytes and 1 ms. A progress of
    // 6000 therefore means 100 packets past the first, and a duration of 100 ms.
    EXPECT_EQ(file.GetDuration(), progressAtStop / 60);
    Qor::EthFrame frame = NewFrame();
    // Even after a stopped scan the file reads from its first packet at 1 s.
    ASSERT_TRUE(file.Read(frame));
    EXPECT_EQ(frame.GetTimestamp(), 1000000u);
}
} // namespace
