/*
 * Checks how the extractor cuts caller buffers into whole transport packets and hands them to
 * three kinds of subscriber: one call per packet, one call per buffer with all its packets, and a
 * status report of packets per buffer. The cases run in order on one extractor, so the status
 * history and the drop counters build up across them. Unsubscribing all three is then shown to
 * stop delivery.
 */
#include "QorTsExtractor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
struct Sink
{
    std::vector<Qor::TsPacket> m_Packets;
    // Keeps only the packets-per-buffer count of each status report, never cleared, so each case
    // compares the whole history.
    std::vector<uint32_t> m_Status;
    // The packets of the run subscriber, and the size of each run.
    std::vector<Qor::TsPacket> m_RunPackets;
    std::vector<size_t> m_Runs;
    void OnPacket(const Qor::TsPacket& packet) { m_Packets.push_back(packet); }
    void OnRun(const Qor::TsPacketSpan& packets)
    {
        m_RunPackets.insert(m_RunPackets.end(), packets.begin(), packets.end());
        m_Runs.push_back(packets.size());
    }
    void OnStatus(const Qor::TsExtractor::TsExtractorStatus_t& status) { m_Status.push_back(status.m_TsPacketsPerPacket); }
};

// `packets` packets marked 1, 2, ... (those listed in `noSync` without their sync byte), then
// `extra` bytes.
Zu::CSlice<unsigned char> Buffer(size_t packets, size_t extra = 0, const std::vector<int>& noSync = {})
{
    Zu::CSlice<unsigned char> bytes(packets * Qor::TsPacket::SIZE + extra);
    std::memset(bytes.GetData(), 0xEE, bytes.GetSize());
    for (size_t i = 0; i < packets; ++i)
    {
        unsigned char* packet = bytes.GetData() + i * Qor::TsPacket::SIZE;
        packet[0] = Qor::TsPacket::SYNC_BYTE;
        packet[4] = static_cast<unsigned char>(i + 1);
    }
    for (int i : noSync)
    {
        bytes.GetData()[i * Qor::TsPacket::SIZE] = 0x00;
    }
    return bytes;
}

TEST(TsExtractor, CutsBuffersIntoPacketsThatOutliveTheBuffer)
{
    Qor::TsExtractor extractor;
    Sink sink;
    extractor.Subscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
    extractor.SubscribeRuns(Zu::MakeFunctor<&Sink::OnRun>(&sink));
    extractor.SubscribeStatus(Zu::MakeFunctor<&Sink::OnStatus>(&sink));

    struct Case
    {
        const char* m_What;
        size_t m_Packets;
        size_t m_Extra;
        std::vector<int> m_NoSync;
        size_t m_Delivered;
        std::vector<uint32_t> m_Status; // all status reports so far
    };
    // A status report comes only when the count changes: the second seven-packet buffer adds none.
    // The unsynced case reports 3 although only 2 packets go out. Empty and short buffers report
    // nothing.
    const std::vector<Case> cases = {
        {"seven packets", 7, 0, {}, 7, {7}},
        {"seven again: no new status", 7, 0, {}, 7, {7}},
        {"five and a tail: the tail dropped", 5, 100, {}, 5, {7, 5}},
        {"one without its sync byte", 3, 0, {1}, 2, {7, 5, 3}},
        {"empty", 0, 0, {}, 0, {7, 5, 3}},
        {"less than a packet", 0, 187, {}, 0, {7, 5, 3}},
        {"a large buffer", 40, 0, {}, 40, {7, 5, 3, 40}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        sink.m_Packets.clear();
        sink.m_RunPackets.clear();
        sink.m_Runs.clear();
        Zu::CSlice<unsigned char> buffer = Buffer(c.m_Packets, c.m_Extra, c.m_NoSync);
        extractor.PutBuffer(buffer, 1000);
        // Zeroing the buffer right after PutBuffer means the later sync-byte and marker checks
        // only pass if each delivered packet holds bytes of its own.
        std::memset(buffer.GetData(), 0, buffer.GetSize()); // the caller reuses its buffer at once
        ASSERT_EQ(sink.m_Packets.size(), c.m_Delivered);
        EXPECT_EQ(sink.m_Status, c.m_Status);
        for (const Qor::TsPacket& packet : sink.m_Packets)
        {
            EXPECT_TRUE(packet.HasSyncByte());
            EXPECT_EQ(packet.GetArrival(), 1000u);
        }
        // The run subscriber gets the same packets, byte for byte, as one run per buffer.
        EXPECT_EQ(sink.m_Runs, c.m_Delivered == 0 ? std::vector<size_t>{} : std::vector<size_t>{c.m_Delivered});
        ASSERT_EQ(sink.m_RunPackets.size(), sink.m_Packets.size());
        for (size_t i = 0; i < sink.m_Packets.size(); ++i)
        {
            EXPECT_EQ(0, std::memcmp(sink.m_RunPackets[i].GetBytes(), sink.m_Packets[i].GetBytes(), Qor::TsPacket::SIZE));
            EXPECT_EQ(sink.m_RunPackets[i].GetArrival(), sink.m_Packets[i].GetArrival());
        }
        if (c.m_Delivered != 0)
        {
            // Byte 4 is the packet's marker, so the last one delivered must carry the packet
            // count; in the unsynced case packet 2 is dropped but packet 3 still ends the list.
            EXPECT_EQ(sink.m_Packets.back().GetBytes()[4], c.m_Packets);
        }
    }
    // One dropped packet (the unsynced one), and 287 dropped bytes: the 100-byte tail plus the
    // 187-byte buffer; the dropped packet's own bytes are not in this count.
    EXPECT_EQ(extractor.GetDroppedPackets(), 1u);
    EXPECT_EQ(extractor.GetDroppedBytes(), 287u);
    extractor.Unsubscribe(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
    extractor.UnsubscribeRuns(Zu::MakeFunctor<&Sink::OnRun>(&sink));
    extractor.UnsubscribeStatus(Zu::MakeFunctor<&Sink::OnStatus>(&sink));
    sink.m_Packets.clear();
    sink.m_Runs.clear();
    // With every subscription removed, a two-packet buffer reaches none of the sink's lists.
    extractor.PutBuffer(Buffer(2), 0);
    EXPECT_TRUE(sink.m_Packets.empty());
    EXPECT_TRUE(sink.m_Runs.empty());
}
} // namespace
