// The transport-stream extractor: whole packets out of transport payloads, resynchronised on
// broken ones, copied so that they outlive the bytes they came from.

#include "QorTsExtractor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
typedef std::vector<unsigned char> Bytes;

Bytes Packet(unsigned char fill)
{
    Bytes packet(188, fill);
    packet[0] = 0x47;
    return packet;
}

struct Collector
{
    std::vector<Bytes> packets;
    std::vector<unsigned long> arrivals;
    std::vector<uint32_t> statuses;

    void OnPacket(const Qor::TsPacket& packet)
    {
        packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
        arrivals.push_back(static_cast<const Qor::ArrivalTsPacket&>(packet).GetArrivalRaw());
    }
    void OnStatus(const Qor::TsExtractor::TsExtractorStatus_t& status)
    {
        statuses.push_back(status.m_TsPacketsPerPacket);
    }
};

TEST(TsExtractor, CutsPayloadsTable)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        std::vector<unsigned char> fills; // the packets that come out, by fill byte
        uint64_t dropped;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
        {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const Bytes junk(5, 0x11);
    const Bytes half(94, 0x22);
    const std::vector<Case> cases = {
        {"seven packets", join({Packet(1), Packet(2), Packet(3), Packet(4), Packet(5), Packet(6), Packet(7)}),
         {1, 2, 3, 4, 5, 6, 7}, 0},
        {"one packet", Packet(9), {9}, 0},
        {"bytes before the first sync", join({junk, Packet(1), Packet(2)}), {1, 2}, 5},
        {"a broken packet in the middle", join({Packet(1), half, Packet(2), Packet(3)}), {1, 2, 3}, 94},
        {"a short tail", join({Packet(1), half}), {1}, 94},
        {"no packet at all", half, {}, 94},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Qor::TsExtractor extractor;
        Collector collector;
        extractor.Subscribe(Zu::MakeFunctor<&Collector::OnPacket>(&collector));
        extractor.PutBuffer(Zu::CSlice<unsigned char>(nullptr, const_cast<unsigned char*>(c.payload.data()),
                                                      c.payload.size()),
                            1234);
        ASSERT_EQ(c.fills.size(), collector.packets.size());
        for (size_t i = 0; i < c.fills.size(); ++i)
        {
            EXPECT_EQ(Packet(c.fills[i]), collector.packets[i]);
            EXPECT_EQ(1234u, collector.arrivals[i]);
        }
        EXPECT_EQ(c.fills.size(), extractor.GetPacketCount());
        EXPECT_EQ(c.dropped, extractor.GetDroppedBytes());
    }
}

// A transport library's buffer is reused at once: the packets handed on must not change with it.
struct Keeper
{
    std::vector<Qor::TsPacket> kept;
    void OnPacket(const Qor::TsPacket& packet) { kept.push_back(packet); }
};

TEST(TsExtractor, PacketsOutliveTheBufferTheyCameFrom)
{
    Qor::TsExtractor extractor;
    Keeper keeper;
    extractor.Subscribe(Zu::MakeFunctor<&Keeper::OnPacket>(&keeper));
    Bytes buffer = Packet(1);
    for (unsigned char fill = 1; fill <= 3; ++fill)
    {
        std::memset(buffer.data() + 1, fill, 187);
        extractor.PutBuffer(Zu::CSlice<unsigned char>(nullptr, buffer.data(), buffer.size()), fill);
    }
    ASSERT_EQ(3u, keeper.kept.size());
    for (unsigned char fill = 1; fill <= 3; ++fill)
    {
        EXPECT_EQ(fill, keeper.kept[fill - 1].GetBytes()[100]);
    }
}

TEST(TsExtractor, ReportsPacketsPerPayloadWhenItChanges)
{
    Qor::TsExtractor extractor;
    Collector collector;
    extractor.SubscribeStatus(Zu::MakeFunctor<&Collector::OnStatus>(&collector));
    Bytes seven;
    for (int i = 0; i < 7; ++i)
    {
        const Bytes packet = Packet(static_cast<unsigned char>(i));
        seven.insert(seven.end(), packet.begin(), packet.end());
    }
    const Bytes one = Packet(1);
    const Bytes* const order[] = {&seven, &seven, &one, &one, &seven};
    for (const Bytes* payload : order)
    {
        extractor.PutBuffer(Zu::CSlice<unsigned char>(nullptr, const_cast<unsigned char*>(payload->data()),
                                                      payload->size()),
                            0);
    }
    EXPECT_EQ((std::vector<uint32_t>{7, 1, 7}), collector.statuses);
}
} // namespace
