// TS packets to Ethernet frames: framing, headers and checksums checked against independent
// arithmetic, RTP sequence, times, and the RFC 1112 multicast MAC mapping.
#include "QorBufferPool.h"
#include "QorEthFrame.h"
#include "QorNetTools.h"
#include "QorTsNetEncapsulator.h"

#include "ZuFunctor.h"
#include "net_test_helpers.h"

#include <gtest/gtest.h>
#include "TestSupport/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <vector>

using namespace NetTest;


namespace {

// Copies each frame it is handed, in arrival order.
struct Frames {
    std::vector<Qor::EthFrame> m_Frames;
    void On(const Qor::EthFrame& frame) { m_Frames.push_back(frame); }
};

// Builds the helper payload for index + 1 packets of `datagram` and copies out the 188 bytes of
// packet `index`; these carry the datagram number and the index that the framing test reads back
// with DatagramOf and byte 8.
Qor::TsPacket Packet(uint32_t datagram, unsigned int index)
{
    Bytes bytes = TsPayload(datagram, index + 1);
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data() + index * 188, 188));
}

// The destination MAC is the RFC 1112 mapping of a multicast group, and a fixed unicast MAC
// otherwise; use-last-timestamp is on, and tests that need the first packet's time turn it off.
Qor::EncapConfig_t Config(Qor::IpEncapsulation_e encapsulation, const char* destination)
{
    Qor::EncapConfig_t config;
    config.m_SourceMac = Zu::CMacAddress("02:00:00:00:00:01");
    config.m_SourceIp = Zu::CIpAddress("10.1.2.3");
    config.m_SourcePort = 4000;
    config.m_DestinationIp = Zu::CIpAddress(destination);
    config.m_DestinationMac = Zu::CIpAddress(destination).IsMulticast() ? Qor::GetMulticastMacAddress(config.m_DestinationIp)
                                                                       : Zu::CMacAddress("02:00:00:00:00:02");
    config.m_DestinationPort = 5000;
    config.m_Encapsulation = encapsulation;
    config.m_Ssrc = 0xCAFEBABE;
    config.m_UseLastTimestamp = true;
    return config;
}

// Checks one frame byte by byte; returns the UDP payload.
Bytes CheckFrame(const Qor::EthFrame& frame, const Qor::EncapConfig_t& config, size_t tsCount)
{
    const bool rtp = config.m_Encapsulation == Qor::IP_ENCAPSULATION_RTP;
    const Zu::CSlice<unsigned char> data = frame.GetData();
    const Bytes bytes(data.begin(), data.end());
    // Frame layout: 14 bytes Ethernet, 20 bytes IPv4 with no options, then UDP. For RTP with 7
    // packets the UDP length is 8 + 12 + 7 * 188 = 1336, so the frame has 1370 bytes.
    const size_t udpLength = 8 + (rtp ? 12 : 0) + tsCount * 188;
    EXPECT_EQ(bytes.size(), 14 + 20 + udpLength);
    // A wrong size makes the checks below meaningless, so the function returns an empty payload,
    // which callers treat as failure.
    if (bytes.size() != 14 + 20 + udpLength)
        return {};
    EXPECT_EQ(frame.GetDestinationMac(), config.m_DestinationMac);
    EXPECT_EQ(frame.GetSourceMac(), config.m_SourceMac);
    EXPECT_EQ(Get16(&bytes[12]), 0x0800);
    const unsigned char* ip = &bytes[14];
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(Get16(ip + 2), 20 + udpLength);
    EXPECT_EQ(Get16(ip + 6), 0x4000); // DF
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(Get32(ip + 12), config.m_SourceIp.GetIpInt());
    EXPECT_EQ(Get32(ip + 16), config.m_DestinationIp.GetIpInt());
    // With a correct checksum in place the header's 16-bit ones' complement sum is all ones, so
    // its complement is 0.
    EXPECT_EQ(OnesComplement(Bytes(ip, ip + 20)), 0) << "IPv4 header checksum";

    const unsigned char* udp = ip + 20;
    EXPECT_EQ(Get16(udp), config.m_SourcePort);
    EXPECT_EQ(Get16(udp + 2), config.m_DestinationPort);
    EXPECT_EQ(Get16(udp + 4), udpLength);
    // Over IPv4 a UDP checksum of 0 means none was sent, so a non-zero field shows it was filled
    // in.
    EXPECT_NE(Get16(udp + 6), 0) << "the UDP checksum is computed";
    // Pseudo-header: source and destination IPv4 addresses, a zero byte, protocol 17 and the UDP
    // length, followed by the whole UDP header and payload.
    Bytes pseudo(ip + 12, ip + 20);
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(static_cast<unsigned char>(udpLength >> 8));
    pseudo.push_back(static_cast<unsigned char>(udpLength));
    pseudo.insert(pseudo.end(), udp, udp + udpLength);
    EXPECT_EQ(OnesComplement(pseudo), 0) << "UDP checksum";
    EXPECT_TRUE(frame.GetIpPacket().IsHeaderChecksumValid());
    EXPECT_TRUE(frame.GetIpPacket().IsUdpChecksumValid());
    return Bytes(udp + 8, udp + udpLength);
}

struct FramingCase {
    const char* m_Name;
    Qor::IpEncapsulation_e m_Encapsulation;
    unsigned int m_PerDatagram;
    const char* m_Destination;
};

class Encapsulator : public ::testing::TestWithParam<FramingCase> {};

// Five datagrams are sent, with packets 2700 ticks (100 µs at 27 MHz) apart, starting 1000 s into
// the 27 MHz clock.
TEST_P(Encapsulator, FramesCarryThePacketsWithCorrectHeaders)
{
    const FramingCase& c = GetParam();
    const bool rtp = c.m_Encapsulation == Qor::IP_ENCAPSULATION_RTP;
    Qor::TsNetEncapsulator encapsulator;
    Frames frames;
    encapsulator.Subscribe(Zu::MakeFunctor<&Frames::On>(&frames));
    const Qor::EncapConfig_t config = Config(c.m_Encapsulation, c.m_Destination);
    encapsulator.ConfigureEncapsulator(config);
    encapsulator.SetTpPerPacket(c.m_PerDatagram);

    const unsigned int datagrams = 5;
    const unsigned long start = 27000000UL * 1000;
    for (unsigned int d = 0; d < datagrams; ++d)
        for (unsigned int i = 0; i < c.m_PerDatagram; ++i)
            encapsulator.AddPacket(Packet(d, i), start + (d * c.m_PerDatagram + i) * 2700);
    // No Flush is called, so each datagram must go out as its last packet arrives: one frame per
    // datagram.
    ASSERT_EQ(frames.m_Frames.size(), datagrams);

    uint16_t firstSequence = 0;
    for (unsigned int d = 0; d < datagrams; ++d) {
        const Qor::EthFrame& frame = frames.m_Frames[d];
        const Bytes payload = CheckFrame(frame, config, c.m_PerDatagram);
        ASSERT_FALSE(payload.empty());
        const unsigned char* ts = payload.data();
        if (rtp) {
            // 0x80 is RTP version 2 with no padding, extension or CSRC; payload type 33 is MPEG-2
            // TS.
            EXPECT_EQ(ts[0], 0x80);
            EXPECT_EQ(ts[1], 33);
            const uint16_t sequence = Get16(ts + 2);
            if (d == 0)
                firstSequence = sequence;
            EXPECT_EQ(sequence, static_cast<uint16_t>(firstSequence + d)) << "one per datagram";
            // The RTP time is the 27 MHz time of the datagram's last packet divided by 300. For 7
            // per datagram and d = 0: (27000000000 + 6 * 2700) / 300 = 90000054, kept to 32 bits.
            const unsigned long last = start + ((d + 1) * c.m_PerDatagram - 1) * 2700;
            EXPECT_EQ(Get32(ts + 4), static_cast<uint32_t>(last / 300)) << "90 kHz";
            EXPECT_EQ(Get32(ts + 8), 0xCAFEBABEu);
            ts += 12;
        }
        for (unsigned int i = 0; i < c.m_PerDatagram; ++i) {
            EXPECT_EQ(DatagramOf(ts + i * 188), d);
            EXPECT_EQ(ts[i * 188 + 8], i);
        }
        // Use-last-timestamp: the time of the datagram's last packet, in microseconds.
        EXPECT_EQ(frame.GetTimestamp(), (start + ((d + 1) * c.m_PerDatagram - 1) * 2700) / 27);
    }
    encapsulator.Unsubscribe(Zu::MakeFunctor<&Frames::On>(&frames));
}

// The cases cover UDP and RTP, unicast and multicast, and 1, 3 or 7 packets per datagram; the
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Framings, Encapsulator,
    ::testing::Values(FramingCase{"Udp7Unicast", Qor::IP_ENCAPSULATION_UDP, 7, "10.1.2.4"},
                      FramingCase{"Rtp7Multicast", Qor::IP_ENCAPSULATION_RTP, 7, "239.1.2.3"},
                      FramingCase{"Rtp1", Qor::IP_ENCAPSULATION_RTP, 1, "10.1.2.4"},
                      FramingCase{"Udp3", Qor::IP_ENCAPSULATION_UDP, 3, "239.255.255.250"}),
    [](const auto& info) { return std::string(info.param.m_Name); });

// 27 ticks are 1 µs, so the first packet at 270000 ticks gives a frame timestamp of 10000 µs.
TEST(EncapsulatorTiming, FirstTimestampAndPartialDatagrams)
{
    Qor::TsNetEncapsulator encapsulator;
    Frames frames;
    encapsulator.Subscribe(Zu::MakeFunctor<&Frames::On>(&frames));
    Qor::EncapConfig_t config = Config(Qor::IP_ENCAPSULATION_UDP, "10.1.2.4");
    config.m_UseLastTimestamp = false;
    encapsulator.ConfigureEncapsulator(config);
    encapsulator.SetTpPerPacket(7);

    // Without use-last-timestamp a frame carries its first packet's time.
    for (unsigned int i = 0; i < 7; ++i)
        encapsulator.AddPacket(Packet(0, i), 270000 + i * 27);
    ASSERT_EQ(frames.m_Frames.size(), 1u);
    EXPECT_EQ(frames.m_Frames[0].GetTimestamp(), 10000u);

    // Three packets wait; lowering the count to 3 sends them at once.
    for (unsigned int i = 0; i < 3; ++i)
        encapsulator.AddPacket(Packet(1, i), 540000);
    EXPECT_EQ(frames.m_Frames.size(), 1u);
    // Lowering the count to the number already waiting sends them at once, without another packet
    // or a Flush.
    encapsulator.SetTpPerPacket(3);
    ASSERT_EQ(frames.m_Frames.size(), 2u);
    CheckFrame(frames.m_Frames[1], config, 3);

    // A packet more than 100 ms after the first one waiting closes the datagram before it. The
    // closed datagram leaves with that packet: at its own time, long past, an output would drop
    // it as late (the last packets before a stall). Its RTP time stays its first packet's.
    config.m_Encapsulation = Qor::IP_ENCAPSULATION_RTP;
    encapsulator.ConfigureEncapsulator(config);
    // The next packet comes 27000000 ticks (1 s) later, well past the 100 ms limit, so the frame
    // takes that packet's 2000000 µs, while its RTP time stays 27000000 / 300 = 90000.
    encapsulator.AddPacket(Packet(2, 0), 27000000);
    encapsulator.AddPacket(Packet(3, 0), 27000000 + 27000000);
    ASSERT_EQ(frames.m_Frames.size(), 3u);
    CheckFrame(frames.m_Frames[2], config, 1);
    EXPECT_EQ(frames.m_Frames[2].GetTimestamp(), 2000000u);
    const Zu::CSlice<unsigned char> closed = frames.m_Frames[2].GetData();
    const unsigned char* rtp = closed.GetData() + 14 + 20 + 8;
    EXPECT_EQ(uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7], 90000u);
    config.m_Encapsulation = Qor::IP_ENCAPSULATION_UDP;
    // The packet at 2 s still waits; Flush sends it as the fourth frame.
    encapsulator.ConfigureEncapsulator(config);
    encapsulator.Flush();
    ASSERT_EQ(frames.m_Frames.size(), 4u);

    // Counts outside 1 to 7 are clipped; a wrong-sized packet is ignored.
    encapsulator.SetTpPerPacket(0);
    // 0 is raised to 1, and 9 below is lowered to 7.
    EXPECT_EQ(encapsulator.GetTpPerPacket(), 1u);
    encapsulator.SetTpPerPacket(9);
    EXPECT_EQ(encapsulator.GetTpPerPacket(), 7u);
    encapsulator.AddPacket(Qor::TsPacket(Zu::CSlice<unsigned char>(100)), 0);
    encapsulator.Flush();
    // The 100-byte packet was not kept, so Flush finds nothing to send.
    EXPECT_EQ(frames.m_Frames.size(), 4u);
    encapsulator.Unsubscribe(Zu::MakeFunctor<&Frames::On>(&frames));
}

// Runs of packets sharing a send time (a received datagram's) frame exactly as the same packets
// added one by one: runs that cross datagram boundaries, a wrong-sized packet inside a run, and
// a run more than 100 ms after the datagram it would join.
TEST(EncapsulatorTiming, RunsFrameAsSinglePacketsDo)
{
    // One run: m_Count packets that all share one send time.
    struct Run_t {
        unsigned int m_Count;
        unsigned long m_Time;
        bool m_Wrong; // a 100-byte packet in the middle
    };
    // 2700000 ticks are 100 ms at 27 MHz, so the fourth run comes one tick more than that after
    // the third, and the fifth, at 1 s, much later again.
    const std::vector<Run_t> runs = {{7, 270000, false}, {10, 297000, false}, {4, 324000, true},
                                     {3, 324000 + 2700001, false}, {1, 27000000, false}, {6, 27000027, false}};
    // Both timestamp modes must give the same frames for runs as for single packets.
    for (const bool last : {false, true}) {
        Qor::EncapConfig_t config = Config(Qor::IP_ENCAPSULATION_UDP, "239.1.2.3");
        config.m_UseLastTimestamp = last;
        Qor::TsNetEncapsulator one;
        Qor::TsNetEncapsulator batched;
        Frames oneFrames;
        Frames batchedFrames;
        one.Subscribe(Zu::MakeFunctor<&Frames::On>(&oneFrames));
        batched.Subscribe(Zu::MakeFunctor<&Frames::On>(&batchedFrames));
        one.ConfigureEncapsulator(config);
        batched.ConfigureEncapsulator(config);
        uint32_t datagram = 0;
        for (const Run_t& run : runs) {
            std::vector<Qor::TsPacket> packets;
            for (unsigned int i = 0; i < run.m_Count; ++i)
                packets.push_back(Packet(datagram, i % 7));
            if (run.m_Wrong)
                packets.insert(packets.begin() + 1, Qor::TsPacket(Zu::CSlice<unsigned char>(100)));
            ++datagram;
            for (const Qor::TsPacket& packet : packets)
                one.AddPacket(packet, run.m_Time);
            // The batched encapsulator gets the whole run, wrong-sized packet included, as one
            // span with one time.
            batched.AddPackets(Qor::TsPacketSpan(packets.data(), packets.size()), run.m_Time);
        }
        one.Flush();
        batched.Flush();
        ASSERT_EQ(oneFrames.m_Frames.size(), batchedFrames.m_Frames.size());
        EXPECT_GE(batchedFrames.m_Frames.size(), 5u);
        for (size_t f = 0; f < oneFrames.m_Frames.size(); ++f) {
            const Qor::EthFrame& a = oneFrames.m_Frames[f];
            const Qor::EthFrame& b = batchedFrames.m_Frames[f];
            // The config is UDP, so there is no RTP header: a 1358-byte frame gives (1358 - 42) /
            // 188 = 7 packets.
            const size_t count = (b.GetDataLength() - 14 - 20 - 8) / 188;
            EXPECT_EQ(CheckFrame(a, config, count), CheckFrame(b, config, count)) << "frame " << f;
            EXPECT_EQ(a.GetTimestamp(), b.GetTimestamp()) << "frame " << f;
        }
        one.Unsubscribe(Zu::MakeFunctor<&Frames::On>(&oneFrames));
        batched.Unsubscribe(Zu::MakeFunctor<&Frames::On>(&batchedFrames));
    }
}

// Keeps only a byte total and no frame, so no frame is held once the callback returns.
struct ByteCount {
    uint64_t m_Bytes = 0;
    void On(const Qor::EthFrame& frame) { m_Bytes += frame.GetDataLength(); }
};

// Frames come from the encapsulator's pool and go back to it when the receiver lets them go:
// a steady stream allocates nothing.
TEST(EncapsulatorTiming, SteadyStreamAllocatesNothingPerPacket)
{
    Qor::TsNetEncapsulator encapsulator;
    ByteCount sink;
    encapsulator.Subscribe(Zu::MakeFunctor<&ByteCount::On>(&sink));
    encapsulator.ConfigureEncapsulator(Config(Qor::IP_ENCAPSULATION_RTP, "239.1.1.1"));
    const Qor::TsPacket packet = Packet(0, 0);
    // Warm-up: 70 packets fill ten datagrams, so the pool has its buffers before allocations are
    // counted.
    for (unsigned long i = 0; i < 70; ++i)
        encapsulator.AddPacket(packet, i);
    const uint64_t before = TestSupport::g_ProcessAllocations.load();
    for (unsigned long i = 0; i < 7000; ++i)
        encapsulator.AddPacket(packet, 70 + i);
    EXPECT_EQ(TestSupport::g_ProcessAllocations.load() - before, 0u);
    // The count covers the warm-up as well: 7070 packets at 7 per datagram make 1010 frames of 14
    // + 20 + 8 + 12 + 1316 = 1370 bytes each.
    EXPECT_EQ(sink.m_Bytes, 1010u * (14 + 20 + 8 + 12 + 7 * 188));
    encapsulator.Unsubscribe(Zu::MakeFunctor<&ByteCount::On>(&sink));
}

// The encapsulator's pool: buffers made at once or at the first take, growing by chunks.
TEST(BufferPool, ChunksAreMadeWhenAskedAndOnDemand)
{
    struct Case_t
    {
        const char* name;
        bool madeNow;
        unsigned int maxCount;
        unsigned int before;        // buffers made before any take
        std::vector<unsigned int> totals; // after each of six takes
    };
    const std::vector<Case_t> cases = {
        {"at once, fixed", true, 0, 4, {4, 4, 4, 4, 4, 4}},
        {"at first take, fixed", false, 0, 0, {4, 4, 4, 4, 4, 4}},
        {"at first take, growing", false, 8, 0, {4, 4, 4, 4, 8, 8}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Four buffers of 128 bytes per chunk; a maxCount of 0 keeps the pool at one chunk, while
        // 8 lets it grow by one more chunk.
        Qor::BufferPool pool(4, 128, c.maxCount, c.madeNow);
        EXPECT_EQ(c.before, pool.GetTotalCount());
        std::vector<Zu::CSlice<unsigned char>> taken;
        for (unsigned int i = 0; i < c.totals.size(); ++i)
        {
            taken.push_back(pool.GetBuffer());
            EXPECT_EQ(c.totals[i], pool.GetTotalCount()) << "take " << i;
            // Every take is kept in `taken`, so none goes back to the pool. A take is non-empty
            // only while fewer than the total have been taken: the fixed pools give empty slices
            // on takes 4 and 5, while the growing one makes a second chunk on take 4.
            EXPECT_EQ(i < c.totals[i], !taken.back().IsEmpty()) << "take " << i;
        }
    }
}

TEST(NetTools, MulticastMacFollowsRfc1112)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"239.1.2.3", "01:00:5E:01:02:03"},
        {"239.129.2.3", "01:00:5E:01:02:03"}, // bit 23 of the group is not mapped
        {"224.0.0.1", "01:00:5E:00:00:01"},
        {"239.255.255.255", "01:00:5E:7F:FF:FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Qor::GetMulticastMacAddress(Zu::CIpAddress(c.first)).ToString(true), c.second) << c.first;
}

// With i * 13 subtracted from 0xFF and kept to one byte, the values wrap and give large words
// whose sums carry, at odd and even lengths.
TEST(NetTools, ChecksumsMatchPlainArithmetic)
{
    // Odd and even lengths, and data that makes carries.
    for (size_t size : {1, 2, 3, 7, 8, 9, 20, 21, 1324, 1371}) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(0xFF - i * 13);
        EXPECT_EQ(Qor::Net::InternetChecksum(data.data(), data.size()), OnesComplement(data)) << size;
    }
    // RFC 1071's example words: sum 0xDDF2, checksum 0x220D.
    const Bytes example = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(Qor::Net::InternetChecksum(example.data(), example.size()), 0x220D);
}

} // namespace
