// Our RIST input against ristsender on loopback in the test's own network namespace: profiles
// and encryption with an ffmpeg-made transport stream arriving packet for packet, a wrong
// passphrase, and a sender the link does not name.

#include "RistPeerSupport.h"

using namespace RistTest;

namespace
{
TEST_F(RistPeerTest, RistsenderToOurInput)
{
    // Each variant gets its own ports, ristsender process and input, so nothing carries over from
    // one variant's pass to the next.
    for (const Variant& variant : VARIANTS)
    {
        SCOPED_TRACE(variant.name);
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        const std::vector<std::string> args = SenderArgs(variant, udpPort, RistUrl("127.0.0.1", ristPort, false));
        TestSupport::Process sender(args);

        PacketSink sink;
        PacketSink runs;
        VideoLanRistTsInput input;
        input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
        input.SubscribeRuns(Zu::MakeFunctor<&PacketSink::OnRun>(&runs));
        input.Configure(InputConfig(variant, ristPort));
        input.Start();
        // Datagrams are sent only once the link is connected, so the sender has somewhere to
        // deliver them and none are lost during the handshake.
        ASSERT_TRUE(WaitFor([&] { return InputConnected(input); }));

        SendUdpWindowed(FixtureWithTail(), udpPort, 2000, [&] { return sink.Count(); });
        // The whole fixture must have come through before it is compared packet for packet.
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= Expected(); })) << sink.Count();
        ExpectFixture(sink.Packets());
        // The run subscriber sees the same stream, a RIST payload's 7 packets in one call; the
        // stream's last datagram may be shorter. Compared once the tail has come through.
        ASSERT_TRUE(WaitFor([&] {
            // The stream counts as finished once the packet count stands still for 300 ms and the
            // run subscriber has seen as many packets as the packet subscriber.
            const size_t now = sink.Count();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return now == sink.Count() && runs.Count() == now;
        })) << runs.Count() << " " << sink.Count();
        EXPECT_EQ(sink.Packets(), runs.Packets());
        std::vector<size_t> sizes = runs.RunSizes();
        ASSERT_FALSE(sizes.empty());
        // A run of 7 is one 1316-byte payload (7 × 188). Only the final run may hold fewer, for
        // the shorter last datagram; every earlier run must hold exactly 7.
        EXPECT_LE(sizes.back(), 7u);
        sizes.pop_back();
        EXPECT_EQ(std::vector<size_t>(sizes.size(), 7), sizes);

        Qor::RistInputStatus_t status;
        status.linksStatus[1];
        ASSERT_TRUE(input.GetStatus(status));
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[1].connectionState);
        EXPECT_GE(status.receivedBytes, s_Fixture.size());
        // Each payload carries up to 1316 bytes, so a fixture of N bytes needs at least N / 1316
        // packets on link 1.
        EXPECT_GE(status.linksStatus[1].receivedPackets, s_Fixture.size() / 1316);
        EXPECT_EQ(ristPort, status.linksStatus[1].localPort);
        // An empty secret means the variant has no encryption, so the decryption state must be
        // unsecured; any other secret must give secured.
        EXPECT_EQ(*variant.secret != '\0' ? Qor::RIST_CRYPTO_STATE_SECURED : Qor::RIST_CRYPTO_STATE_UNSECURED,
                  status.decryptionState);
        input.Stop();
        input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
        input.UnsubscribeRuns(Zu::MakeFunctor<&PacketSink::OnRun>(&runs));
    }
}

TEST_F(RistPeerTest, AWrongPassphraseNeverDelivers)
{
    const Variant variant = VARIANTS[2];
    const unsigned short udpPort = EvenPort();
    const unsigned short ristPort = EvenPort();
    const std::vector<std::string> args =
        SenderArgs(variant, udpPort, RistUrl("127.0.0.1", ristPort, false), "not the passphrase");
    TestSupport::Process sender(args);

    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    input.Configure(InputConfig(variant, ristPort));
    input.Start();
    // Three full passes give the input plenty of traffic to wrongly deliver, so a count of zero
    // means something.
    for (int round = 0; round < 3; ++round)
    {
        SendUdp(FixtureWithTail(), udpPort, 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, sink.Count());
    Qor::RistInputStatus_t status;
    input.GetStatus(status);
    // Only "not secured" is required here, since the exact state after a failed decryption is left
    // open.
    EXPECT_NE(Qor::RIST_CRYPTO_STATE_SECURED, status.decryptionState);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

TEST_F(RistPeerTest, AListenerThatNamesItsSendersRefusesAnUnknownOne)
{
    const Variant variant = VARIANTS[1];
    const unsigned short udpPort = EvenPort();
    const unsigned short ristPort = EvenPort();
    const std::vector<std::string> args = SenderArgs(variant, udpPort, RistUrl("127.0.0.1", ristPort, false));
    TestSupport::Process sender(args);

    TestSupport::StdoutCapture capture;
    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    Qor::RistInputConfig_t config = InputConfig(variant, ristPort);
    config.interfaces[1].remoteAddresses = {Zu::CIpAddress(std::string("127.0.0.9"))};
    input.Configure(config);
    input.Start();
    // Waiting for the refusal line in the log proves the sender was heard and turned away before
    // any data is sent.
    ASSERT_TRUE(WaitFor([&] { return capture.Text().find("refused sender 127.0.0.1:") != std::string::npos; }))
        << capture.Text();
    SendUdp(FixtureWithTail(), udpPort, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, sink.Count());
    // Being refused must leave the link disconnected, not just silent.
    EXPECT_FALSE(InputConnected(input));
    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    input.GetStatus(status);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}
} // namespace
