// Our RIST output against ristreceiver on loopback in the test's own network namespace:
// profiles and encryption, packets per RIST packet, and reconnections when the receiver is
// killed.

#include "RistPeerSupport.h"

using namespace RistTest;

namespace
{
// For each variant, ristreceiver listens on ristPort and relays to a UDP collector on udpPort. Our
// output connects to it, and the fixture with its null packets around it is sent paced. The
// collector must then hold the fixture whole and in order, and the output's counters must match
// the payloads sent.
TEST_F(RistPeerTest, OurOutputToRistreceiver)
{
    for (const Variant& variant : VARIANTS)
    {
        SCOPED_TRACE(variant.name);
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        UdpCollector collector(udpPort);
        const std::vector<std::string> args = ReceiverArgs(variant, RistUrl("127.0.0.1", ristPort, true), udpPort);
        TestSupport::Process receiver(args);

        VideoLanRistTsOutput output;
        output.Configure(OutputConfig(variant, ristPort));
        // Sending starts only once the output reports connected, so no packet is handed to a link
        // that is not up yet.
        ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));

        const std::vector<Bytes> packets = SplitPackets(FixtureWithTail());
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < packets.size(); ++i)
        {
            output.SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(packets[i].data(), 188)));
            // After the seventh packet of each group the loop sleeps to a fixed schedule from
            // start. At i = 6 it sleeps until start, at i = 13 until start + 500 µs, and at i = 20
            // until start + 1 ms, so one group of 7 goes every 500 µs.
            if (i % 7 == 6)
            {
                // About 2000 payloads a second.
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(i / 7) * 500));
            }
        }
        // Expected() is a count of 188-byte packets, hence the multiplication to compare with the
        // collector's byte count. On failure the byte count is printed.
        ASSERT_TRUE(WaitFor([&] { return collector.Size() >= Expected() * 188; })) << collector.Size();
        ExpectFixture(SplitPackets(collector.Data()));

        Qor::RistOutputStatus_t status;
        status.linksStatus[1];
        ASSERT_TRUE(output.GetStatus(status));
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.connectionState);
        // With 7 TS packets per RIST packet, the integer division counts only full payloads, so a
        // remainder of packets.size() % 7 is not counted as sent. Each payload is 7 × 188 = 1316
        // bytes, hence the byte total.
        EXPECT_EQ(packets.size() / 7, status.sentPackets);
        EXPECT_EQ(packets.size() / 7 * 1316, status.sentBytes);
        EXPECT_EQ(ristPort, status.linksStatus[1].remotePort);
    }
}

// Our output connected to a ristreceiver that relays what it gets to a UDP collector.
struct ToReceiver
{
    // Members are built in declaration order, so udpPort and ristPort exist before the collector
    // and the receiver use them. The output is configured only in the body, once the receiver
    // process has been started. Destruction runs in reverse: the output first, then the receiver,
    // then the collector.
    explicit ToReceiver(const Variant& variant)
        : udpPort(EvenPort())
        , ristPort(EvenPort())
        , collector(udpPort)
        , receiver(ReceiverArgs(variant, RistUrl("127.0.0.1", ristPort, true), udpPort))
    {
        output.Configure(OutputConfig(variant, ristPort));
    }
    // Returns false if the output does not report connected within WaitFor's bound; the tests
    // assert it before sending.
    bool Connected()
    {
        return WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; });
    }

    const unsigned short udpPort;
    const unsigned short ristPort;
    UdpCollector collector;
    TestSupport::Process receiver;
    VideoLanRistTsOutput output;
};

// A run handed to the output is framed exactly as its packets one by one: ristreceiver gets the
// same payloads with the same bytes, whatever the runs' sizes against the packets per payload.
TEST_F(RistPeerTest, RunsAreFramedAsPacketsOneByOne)
{
    ToReceiver link(VARIANTS[1]);
    ASSERT_TRUE(link.Connected());
    VideoLanRistTsOutput& output = link.output;
    UdpCollector& collector = link.collector;

    struct Row
    {
        const char* name;
        unsigned long perPayload;
        std::vector<size_t> runs; // empty: one by one
    };
    const Row rows[] = {
        {"one by one, 7 per payload", 7, {}},
        {"runs of 7, 7 per payload", 7, {7}},
        {"runs of 3, 7 per payload", 7, {3}},
        {"runs of 10 and 1, 7 per payload", 7, {10, 1}},
        {"runs of 7, 4 per payload", 4, {7}},
        {"runs of 5 and 2, 1 per payload", 1, {5, 2}},
    };
    // Each packet gets its own fill byte. Six rows × 28 packets use 168 values, under the 256 a
    // uint8_t holds, so no two packets in the test are alike, and a loss, duplicate or reordering
    // changes the bytes compared.
    uint8_t counter = 0;
    // One link serves every row, so the collector accumulates; these offsets mark what earlier
    // rows delivered.
    size_t seenBytes = 0;
    size_t seenPayloads = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Every row sends 28 packets, a multiple of 7, 4 and 1, so the previous row leaves no
        // partial payload behind when the count changes.
        output.SetTpPerPacket(row.perPayload);
        std::vector<Qor::TsPacket> packets;
        Bytes sent;
        for (int i = 0; i < 28; ++i)
        {
            Bytes packet(188, counter++);
            packet[0] = 0x47;
            sent.insert(sent.end(), packet.begin(), packet.end());
            packets.emplace_back(Zu::CSlice<unsigned char>::CopyOf(packet.data(), packet.size()));
        }
        if (row.runs.empty())
        {
            for (const Qor::TsPacket& packet : packets)
            {
                output.SendPacket(packet);
            }
        }
        else
        {
            // Run sizes are taken in turn and cycled, and the last run is clipped to what remains.
            // For {10, 1} the spans are 10, 1, 10, 1, then min(10, 6) = 6, making 28; for {3}
            // there are nine runs of 3, then 1.
            size_t next = 0;
            for (size_t done = 0; done < packets.size(); next = (next + 1) % row.runs.size())
            {
                const size_t size = std::min(row.runs[next], packets.size() - done);
                output.SendPackets(Qor::TsPacketSpan(packets.data() + done, size));
                done += size;
            }
        }
        ASSERT_TRUE(WaitFor([&] { return collector.Size() >= seenBytes + sent.size(); })) << collector.Size();
        const Bytes data = collector.Data();
        // Everything past seenBytes must equal this row's bytes exactly, so neither missing nor
        // extra bytes pass.
        EXPECT_EQ(sent, Bytes(data.begin() + static_cast<long>(seenBytes), data.end()));
        const std::vector<size_t> sizes = collector.Sizes();
        // However the runs were cut, the row must arrive as 28 / perPayload payloads of perPayload
        // × 188 bytes: 4 of 1316 at 7, 7 of 752 at 4, and 28 of 188 at 1.
        EXPECT_EQ(std::vector<size_t>(28 / row.perPayload, row.perPayload * 188),
                  std::vector<size_t>(sizes.begin() + static_cast<long>(seenPayloads), sizes.end()));
        seenBytes = data.size();
        seenPayloads = sizes.size();
    }
}

// The receiver is killed while connected. The output must count a reconnection and leave the
// connected state, then connect again without being reconfigured once a receiver with the same
// arguments listens on the same port.
TEST_F(RistPeerTest, KillingTheReceiverCountsReconnectionsAndItIsFoundAgain)
{
    const Variant variant = VARIANTS[1];
    {
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        const std::vector<std::string> args = ReceiverArgs(variant, RistUrl("127.0.0.1", ristPort, true), udpPort);
        TestSupport::Process receiver(args);
        VideoLanRistTsOutput output;
        output.Configure(OutputConfig(variant, ristPort));
        ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));
        Qor::RistOutputStatus_t status;
        // Reading the status with resetStatistics set starts the counters afresh, so the
        // reconnections polled below are those since the kill.
        status.resetStatistics = true;
        output.GetStatus(status);
        receiver.Stop(SIGKILL);
        ASSERT_TRUE(WaitFor([&] {
            Qor::RistOutputStatus_t now;
            output.GetStatus(now);
            return now.reconnections >= 1 && now.connectionState != Qor::RIST_CONNECTION_CONNECTED;
        }));
        // A receiver that comes back is found again.
        TestSupport::Process again(args);
        EXPECT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));
    }
}

// Packets per RIST packet, 1 to 7: each row sets a count (or tries to), sends packets, and says
// which payload sizes reach ristreceiver. A count above 7 would write past the 1316-byte
// buffer: it is refused and the count stays; a change drops a partial payload; an empty
// payload is never sent.
TEST_F(RistPeerTest, PacketsPerRistPacketTable)
{
    ToReceiver link(VARIANTS[1]);
    ASSERT_TRUE(link.Connected());
    VideoLanRistTsOutput& output = link.output;
    UdpCollector& collector = link.collector;

    struct Row
    {
        const char* name;
        long set;            // -1: leave the count alone
        unsigned long count; // the count afterwards
        int packets;         // then sent
        std::vector<size_t> sizes; // payloads that reach the receiver
        const char* line;    // printed, or empty
    };
    // Traced in order: 14 packets at 7 make two 1316-byte payloads. 8 and 200 are refused and 7
    // stays. 0 leaves 7, so its 3 packets stay buffered. The change to 4 drops those 3, and 4
    // packets make one 752-byte payload. Setting 4 again sends nothing. At 1 the buffer is empty,
    // and 2 packets make two 188-byte payloads. Back at 7, 7 packets make one 1316.
    const Row rows[] = {
        {"default 7", -1, 7, 14, {1316, 1316}, ""},
        {"8 is refused", 8, 7, 7, {1316}, "SetTpPerPacket: 8 packets per RIST packet refused, 1 to 7 allowed; keeping 7."},
        {"200 is refused", 200, 7, 0, {}, "SetTpPerPacket: 200 packets per RIST packet refused"},
        {"0 changes nothing", 0, 7, 3, {}, ""},
        {"4 drops the three buffered", 4, 4, 4, {752}, "Dropping 3 packets to change from 7 to 4."},
        {"the same count again", 4, 4, 0, {}, ""},
        {"1 on an empty buffer sends nothing", 1, 1, 2, {188, 188}, ""},
        {"7 again", 7, 7, 7, {1316}, ""},
    };
    uint8_t counter = 0;
    size_t seen = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestSupport::StdoutCapture capture;
        const uint64_t writtenBefore = output.GetWrittenPayloads();
        if (row.set >= 0)
        {
            output.SetTpPerPacket(static_cast<unsigned long>(row.set));
        }
        EXPECT_EQ(row.count, output.GetTpPerPacket());
        for (int i = 0; i < row.packets; ++i)
        {
            Bytes packet(188, counter++);
            packet[0] = 0x47;
            output.SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(packet.data(), packet.size())));
        }
        // This is checked as soon as SendPacket returns, without waiting. The written-payload
        // count must already include this row's payloads, and none for packets still buffered.
        EXPECT_EQ(writtenBefore + row.sizes.size(), output.GetWrittenPayloads());
        ASSERT_TRUE(WaitFor([&] { return collector.Sizes().size() >= seen + row.sizes.size(); }));
        // The pause gives any payload that should not have been sent time to reach the collector,
        // so the comparison below would catch it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<size_t> sizes = collector.Sizes();
        EXPECT_EQ(row.sizes, std::vector<size_t>(sizes.begin() + static_cast<long>(seen), sizes.end()));
        seen = sizes.size();
        // Only rows naming a line check the capture. The match is a substring, so a row may give
        // just the start of the message, as the 200 row does.
        if (*row.line != '\0')
        {
            EXPECT_NE(std::string::npos, capture.Text().find(row.line)) << capture.Text();
        }
    }
}
} // namespace
