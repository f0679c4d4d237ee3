// Our RIST input's links against ristsender: two paths with one lossy, status rows by link key,
// and reconnections when the sender is killed; our output and input waiting for each other.

#include "RistPeerSupport.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace RistTest;

namespace
{
// Path 2 loses every fifth datagram on the way (through a lossy relay: this kernel has no
// netem); path 1 is clean. The input merges both: the stream arrives whole, each packet once,
// and the source counts each once. Each link counts all it brought, the copies of what the other
// link brought first included: path 2 about four fifths of what path 1 did, however the two
// raced (before, a link counted only the packets whose copy was handed out, and path 2 often
// showed none).
TEST_F(RistPeerTest, TwoPathsWithOneLossyDeliverEveryPacketOnce)
{
    const Variant variant = VARIANTS[1];
    const unsigned short udpPort = EvenPort();
    const unsigned short port1 = EvenPort();
    const unsigned short port2 = EvenPort();
    const unsigned short relayPort = EvenPort();
    LossyRelay relay(relayPort, port2, 5);
    const std::vector<std::string> args =
        SenderArgs(variant, udpPort,
                   RistUrl("127.0.0.1", port1, false) + "&weight=0," + RistUrl("127.0.0.1", relayPort, false) + "&weight=0");
    TestSupport::Process sender(args);

    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    Qor::RistInputConfig_t config = InputConfig(variant, port1);
    Qor::RistInputInterfaceConfig_t second = config.interfaces[1];
    second.destinationPort = port2;
    config.interfaces[2] = second;
    config.seamlessMode = Qor::RIST_SEAMLESS_ON;
    config.seamlessBuffer = 200;
    input.Configure(config);
    input.Start();
    ASSERT_TRUE(WaitFor([&] {
        Qor::RistInputStatus_t status;
        status.linksStatus[1];
        status.linksStatus[2];
        input.GetStatus(status);
        return status.linksStatus[1].connectionState == Qor::RIST_CONNECTION_CONNECTED &&
               status.linksStatus[2].connectionState == Qor::RIST_CONNECTION_CONNECTED;
    }));
    SendUdpWindowed(FixtureWithTail(), udpPort, 2000, [&] { return sink.Count(); });
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= Expected(); })) << sink.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectFixture(sink.Packets());

    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    status.linksStatus[2];
    input.GetStatus(status);
    EXPECT_GT(relay.Dropped(), 20u); // path 2 did lose datagrams
    const Qor::RistInputLinkStatus_t& path1 = status.linksStatus[1];
    const Qor::RistInputLinkStatus_t& path2 = status.linksStatus[2];
    // The stream went as datagrams of seven TS packets: the source counts each once.
    const uint64_t datagrams = (FixtureWithTail().size() + 1315) / 1316;
    EXPECT_LE(status.receivedPackets, datagrams);
    EXPECT_GE(path1.receivedPackets + path2.receivedPackets, status.receivedPackets);
    EXPECT_LE(path2.receivedPackets, relay.Forwarded()) << "path 2 brought only what the relay let through";
    ASSERT_GT(path1.receivedPackets, 0u);
    ASSERT_GT(path1.receivedBytes, 0u);
    // The relay drops every fifth datagram of path 2, the sender's few control datagrams among them.
    const double packets = static_cast<double>(path2.receivedPackets) / static_cast<double>(path1.receivedPackets);
    const double bytes = static_cast<double>(path2.receivedBytes) / static_cast<double>(path1.receivedBytes);
    EXPECT_NEAR(packets, 0.8, 0.1) << path2.receivedPackets << " of " << path1.receivedPackets;
    EXPECT_NEAR(bytes, packets, 0.02) << "the payloads are all of one size";
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

TEST_F(RistPeerTest, KillingTheSenderCountsReconnections)
{
    const Variant variant = VARIANTS[1];
    {
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        const std::vector<std::string> args = SenderArgs(variant, udpPort, RistUrl("127.0.0.1", ristPort, false));
        TestSupport::Process sender(args);
        VideoLanRistTsInput input;
        input.Configure(InputConfig(variant, ristPort));
        input.Start();
        ASSERT_TRUE(WaitFor([&] { return InputConnected(input); }));
        Qor::RistInputStatus_t status;
        status.resetStatistics = true; // count from here
        input.GetStatus(status);
        sender.Stop(SIGKILL);
        ASSERT_TRUE(WaitFor([&] {
            Qor::RistInputStatus_t now;
            input.GetStatus(now);
            return now.reconnections >= 1 && now.connectionState != Qor::RIST_CONNECTION_CONNECTED;
        }));
        input.Stop();
    }
}

// Our output and our input, one started well after the other: the first waits for its peer
// with the group it has, the second finds it, and neither made its group anew (reconnections
// 0). Before, a group that had not heard its peer within one connect wait was destroyed and
// made again, both sides on their own rhythm; on a loaded machine, where librist needs seconds
// to destroy a context, the two never met. The connect waits are shortened so that the wait
// covers many of them.
TEST_F(RistPeerTest, AnOutputAndAnInputWaitForEachOtherWithoutRemaking)
{
    VideoLanRistTiming_t quick;
    quick.connectWait = 100;
    quick.recreateWait = 100;
    quick.checkInterval = 100;
    const VideoLanRistTiming_t before = VideoLanRistTiming_t::Get();
    VideoLanRistTiming_t::Set(quick);
    const struct
    {
        const Variant& variant;
        bool inputFirst;
    } cases[] = {{VARIANTS[0], true}, {VARIANTS[0], false}, {VARIANTS[1], true}, {VARIANTS[1], false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.variant.name) + (c.inputFirst ? ", input first" : ", output first"));
        const unsigned short port = EvenPort();
        std::unique_ptr<VideoLanRistTsInput> input;
        std::unique_ptr<VideoLanRistTsOutput> output;
        auto start = [&](bool isInput) {
            if (isInput)
            {
                input.reset(new VideoLanRistTsInput());
                input->Configure(InputConfig(c.variant, port));
                input->Start();
            }
            else
            {
                output.reset(new VideoLanRistTsOutput());
                output->Configure(OutputConfig(c.variant, port));
            }
        };
        start(c.inputFirst);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        start(!c.inputFirst);
        ASSERT_TRUE(WaitFor([&] {
            return InputConnected(*input) && output->GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED;
        }));
        Qor::RistInputStatus_t in;
        input->GetStatus(in);
        Qor::RistOutputStatus_t out;
        output->GetStatus(out);
        EXPECT_EQ(0u, in.reconnections);
        EXPECT_EQ(0u, out.reconnections);
        input->Stop();
    }
    VideoLanRistTiming_t::Set(before);
}

// An input and an output whose peers never answer sit in their connect or recreate pauses; a
// new configuration and the end ask the thread to stop and must not wait those pauses out (they
// run on the transport work, and a pool thread held for seconds per endpoint holds deletes and
// reconfigurations behind it). The pauses are made far longer than the bound, so a wait that
// is not ended by the request fails here instead of passing on a fast machine.
TEST_F(RistPeerTest, AConfigureOrTheEndDoesNotWaitOutAConnectPause)
{
    VideoLanRistTiming_t slow;
    slow.connectWait = 600000;
    slow.recreateWait = 600000;
    const VideoLanRistTiming_t before = VideoLanRistTiming_t::Get();
    VideoLanRistTiming_t::Set(slow);
    for (const bool isInput : {true, false})
    {
        SCOPED_TRACE(isInput ? "input" : "output");
        const Variant& variant = VARIANTS[1];
        const unsigned short port = EvenPort();
        std::unique_ptr<VideoLanRistTsInput> input;
        std::unique_ptr<VideoLanRistTsOutput> output;
        auto configure = [&] {
            if (isInput)
            {
                input->Configure(InputConfig(variant, port));
            }
            else
            {
                output->Configure(OutputConfig(variant, port));
            }
        };
        if (isInput)
        {
            input.reset(new VideoLanRistTsInput());
            input->Configure(InputConfig(variant, port));
            input->Start();
        }
        else
        {
            output.reset(new VideoLanRistTsOutput());
            output->Configure(OutputConfig(variant, port));
        }
        // The thread connects, then pauses (had it not reached its pause yet, the calls below
        // only find it earlier in its turn).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto again = std::async(std::launch::async, configure);
        ASSERT_EQ(std::future_status::ready, again.wait_for(std::chrono::seconds(30)))
            << "a new configuration waited out the pause";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto end = std::async(std::launch::async, [&] {
            input.reset();
            output.reset();
        });
        ASSERT_EQ(std::future_status::ready, end.wait_for(std::chrono::seconds(30))) << "the end waited out the pause";
    }
    VideoLanRistTiming_t::Set(before);
}

// Links keyed 1 and 3: the sender reaches link 3; its row says so, row 1 keeps its own port,
// and the row without a link is left as the caller made it.
TEST_F(RistPeerTest, StatusRowsFollowTheLinkKey)
{
    const Variant variant = VARIANTS[1];
    const unsigned short udpPort = EvenPort();
    const unsigned short port1 = EvenPort();
    const unsigned short port3 = EvenPort();
    const std::vector<std::string> args = SenderArgs(variant, udpPort, RistUrl("127.0.0.1", port3, false));
    TestSupport::Process sender(args);
    VideoLanRistTsInput input;
    Qor::RistInputConfig_t config = InputConfig(variant, port1);
    Qor::RistInputInterfaceConfig_t third = config.interfaces[1];
    third.destinationPort = port3;
    config.interfaces[3] = third;
    input.Configure(config);
    input.Start();
    ASSERT_TRUE(WaitFor([&] { return InputConnected(input); }));
    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    status.linksStatus[2].remotePort = 4242;
    status.linksStatus[3];
    ASSERT_TRUE(input.GetStatus(status));
    EXPECT_EQ(port1, status.linksStatus[1].localPort);
    EXPECT_NE(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[1].connectionState);
    EXPECT_EQ(4242, status.linksStatus[2].remotePort);
    EXPECT_EQ(Qor::RIST_CONNECTION_INVALID, status.linksStatus[2].connectionState);
    EXPECT_EQ(port3, status.linksStatus[3].localPort);
    EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[3].connectionState);
    input.Stop();
}
} // namespace
