// Our RIST input's links against ristsender: two paths with one lossy, status rows by link key,
// and reconnections when the sender is killed.

#include "RistPeerSupport.h"

using namespace RistTest;

namespace
{
// Path 2 loses every fifth datagram on the way (through a lossy relay: this kernel has no
// netem); path 1 is clean. The input merges both: the stream arrives whole, each packet once.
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
    SendUdp(FixtureWithTail(), udpPort, 2000);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= Expected(); })) << sink.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectFixture(sink.Packets());

    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    status.linksStatus[2];
    input.GetStatus(status);
    EXPECT_GT(status.linksStatus[1].receivedPackets, 0u);
    EXPECT_GT(status.linksStatus[2].receivedPackets, 0u);
    EXPECT_GT(relay.Dropped(), 20u); // path 2 did lose datagrams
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
