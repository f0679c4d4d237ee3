// The plug-in's input and output against the real peers, ristsender and ristreceiver, on
// loopback in the test's own network namespace: profiles and encryption, a wrong passphrase,
// a sender the link does not name, two paths with one lossy (tc netem), reconnections when the
// peer is killed, and an ffmpeg-made transport stream arriving packet for packet.

#include "RistTestSupport.h"
#include "VideoLanRistTsInput.h"
#include "VideoLanRistTsOutput.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace RistTest;

namespace
{
// One peer configuration: the profile, plus the passphrase and key size given alike to our
// endpoint and to the peer tools.
struct Variant
{
    const char* name;
    Qor::RistProfileMode_e profile;
    const char* secret; // empty: no encryption
    uint32_t keySize;
};

// The looping tests run all four entries. Single tests pick one by index: 1 for main without
// encryption, 2 for main with the 128-bit key.
const Variant VARIANTS[] = {
    {"simple", Qor::RIST_PROFILE_SIMPLE, "", 0},
    {"main", Qor::RIST_PROFILE_MAIN, "", 0},
    {"main AES-128", Qor::RIST_PROFILE_MAIN, "correct horse 128", 128},
    {"main AES-256", Qor::RIST_PROFILE_MAIN, "correct horse 256", 256},
};

// ristsender/ristreceiver options for a variant.
std::vector<std::string> PeerOptions(const Variant& variant, const char* secret = nullptr)
{
    // RIST_TEST_LOG, when set, gives the peers' verbosity; otherwise they run at level 3.
    const char* level = getenv("RIST_TEST_LOG") != nullptr ? getenv("RIST_TEST_LOG") : "3";
    // -p is 1 for the main profile and 0 for simple, so the peer runs the same profile as our
    // endpoint.
    std::vector<std::string> args = {"-p", variant.profile == Qor::RIST_PROFILE_MAIN ? "1" : "0", "-v", level, "-S", "0"};
    // A secret passed in replaces the variant's, which lets a peer use a passphrase other than our
    // side's. nullptr keeps the variant's.
    const char* key = secret != nullptr ? secret : variant.secret;
    // Encryption flags are added only for a non-empty key, and the key size goes with them.
    if (*key != '\0')
    {
        args.insert(args.end(), {"-s", key, "-e", std::to_string(variant.keySize)});
    }
    return args;
}

std::string RistUrl(const std::string& host, unsigned short port, bool listen)
{
    // A short keep-alive so a listener hears a new sender at once.
    return std::string("rist://") + (listen ? "@" : "") + host + ":" + std::to_string(port) +
           "?keepalive-interval=100&session-timeout=1000&buffer=300";
}

// Settings shared by input and output configs. They keep our side's profile, encryption, latency,
// session timeout and keep-alive in step with the peer arguments.
template<class Config>
void Common(Config& config, const Variant& variant)
{
    config.profileMode = variant.profile;
    config.tunnelingMode = Qor::RIST_TUNNELING_REDUCED_OVERHEAD;
    // PSK is chosen exactly when the variant has a passphrase, matching the peers, which get -s
    // only then.
    config.cryptoMode = *variant.secret != '\0' ? Qor::RIST_CRYPTO_PSK : Qor::RIST_CRYPTO_NONE;
    config.passphrase = variant.secret;
    config.keySize = variant.keySize;
    config.latency = 300;
    config.sessionTimeout = 1000;
    config.keepaliveInterval = 100;
    // The same RIST_TEST_LOG switches our side's logging on. Its number is cast straight to the
    // log level, and a non-numeric value makes atoi return 0. Without the variable, logging is
    // disabled.
    config.logLevel = getenv("RIST_TEST_LOG") != nullptr ? static_cast<Qor::RistLogLevel_e>(atoi(getenv("RIST_TEST_LOG")))
                                                    : Qor::RIST_LOG_LEVEL_DISABLE;
}

// A single link keyed 1, listening on address:port. Tests that need more links copy interfaces[1]
// and change its port.
Qor::RistInputConfig_t InputConfig(const Variant& variant, unsigned short port, const char* address = "127.0.0.1")
{
    Qor::RistInputConfig_t config;
    Common(config, variant);
    Qor::RistInputInterfaceConfig_t link;
    link.address = Zu::CIpAddress(std::string(address));
    link.destinationPort = port;
    config.interfaces[1] = link;
    return config;
}

// Our output targets the peer on loopback at port, as link 1.
Qor::RistOutputConfig_t OutputConfig(const Variant& variant, unsigned short port)
{
    Qor::RistOutputConfig_t config;
    Common(config, variant);
    Qor::RistOutputInterfaceConfig_t link;
    link.destinationAddress = Zu::CIpAddress(std::string("127.0.0.1"));
    link.destinationPort = port;
    link.localPort = 0;
    config.interfaces[1] = link;
    return config;
}

// A few hundred milliseconds of null packets: pushes the end of a fixture through buffers that
// release a packet only once a later one has come.
Bytes NullTail()
{
    // 7 × 60 = 420 packets of 188 bytes, a whole number of 7-packet payloads. Bytes 1 and 2 give
    // the null PID 0x1FFF, and 0x10 in byte 3 marks a payload-only packet. The payload is filled
    // with 0xFF.
    Bytes tail;
    for (int i = 0; i < 7 * 60; ++i)
    {
        Bytes packet(188, 0xFF);
        packet[0] = 0x47;
        packet[1] = 0x1F;
        packet[2] = 0xFF;
        packet[3] = 0x10;
        tail.insert(tail.end(), packet.begin(), packet.end());
    }
    return tail;
}

class RistPeerTest : public testing::Test
{
protected:
    // Runs once before the suite. The input's check interval is set before any test creates an
    // input. The fixture is then made with ffmpeg in a temporary directory and read into memory;
    // it must be over 100 packets and a whole number of 188-byte packets, so that splitting it
    // lines up.
    static void SetUpTestSuite()
    {
        VideoLanRistTsInput::Timing_t timing;
        timing.checkInterval = 200;
        VideoLanRistTsInput::SetTiming(timing);
        s_Dir.reset(new TempDir());
        const std::string path = s_Dir->File("fixture.ts");
        ASSERT_TRUE(MakeFfmpegTs(path, 1)) << "ffmpeg could not make the fixture";
        s_Fixture = ReadFile(path);
        ASSERT_GT(s_Fixture.size(), 100u * 188);
        ASSERT_EQ(0u, s_Fixture.size() % 188);
    }

    // The directory goes with the suite; s_Fixture keeps its bytes.
    static void TearDownTestSuite()
    {
        s_Dir.reset();
    }

    // Row 1 is created so GetStatus has a link row to fill. The answer is the input's overall
    // connection state, not the row's.
    static bool InputConnected(Qor::RistTsInput& input)
    {
        Qor::RistInputStatus_t status;
        status.linksStatus[1];
        input.GetStatus(status);
        return status.connectionState == Qor::RIST_CONNECTION_CONNECTED;
    }

    static bool IsNull(const Bytes& packet)
    {
        // The PID is 13 bits: the low 5 bits of byte 1, then byte 2. For example, 0x1F and 0xFF
        // give 0x1FFF. The size test comes first, so a short packet is never indexed.
        return packet.size() == 188 && (((packet[1] & 0x1F) << 8) | packet[2]) == 0x1FFF;
    }

    // The fixture must arrive whole and in order, every packet once; only null packets of the
    // lead-in and the tail may come around it (a receiver may start with a later packet of the
    // lead-in).
    static void ExpectFixture(const std::vector<Bytes>& received)
    {
        const std::vector<Bytes> sent = SplitPackets(s_Fixture);
        // The first non-null packet received is taken as the fixture's start, so any count of
        // leading nulls is accepted.
        size_t first = 0;
        while (first < received.size() && IsNull(received[first]))
        {
            ++first;
        }
        // first never exceeds received.size(), so the subtraction cannot wrap. Too few packets
        // after the lead-in fail here, before indexing.
        ASSERT_GE(received.size() - first, sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
        {
            ASSERT_EQ(sent[i], received[first + i]) << "packet " << i << " of " << sent.size();
        }
        // Anything after the fixture must be null, so a duplicated or stray packet fails.
        for (size_t i = first + sent.size(); i < received.size(); ++i)
        {
            ASSERT_TRUE(IsNull(received[i])) << "only the tail follows, at " << i;
        }
    }

    // Null packets, the fixture, null packets.
    static Bytes FixtureWithTail()
    {
        Bytes all = NullTail();
        all.insert(all.end(), s_Fixture.begin(), s_Fixture.end());
        const Bytes tail = NullTail();
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    }

    static size_t Expected()
    {
        // With 420 nulls per tail, 420 × 3 / 2 = 630 of the 840 nulls around the fixture are
        // required. A fixture of 1000 packets gives 1630, so a receiver may lose part of the
        // lead-in or still hold part of the tail.
        return s_Fixture.size() / 188 + NullTail().size() / 188 * 3 / 2;
    }

    static std::unique_ptr<TempDir> s_Dir;
    static Bytes s_Fixture;
};

std::unique_ptr<TempDir> RistPeerTest::s_Dir;
Bytes RistPeerTest::s_Fixture;

// For each variant, ristsender reads UDP on udpPort and sends RIST to our input listening on
// ristPort. The packets our input hands out must be the fixture, and the status must show the
// link, the traffic and the encryption state.
TEST_F(RistPeerTest, RistsenderToOurInput)
{
    for (const Variant& variant : VARIANTS)
    {
        SCOPED_TRACE(variant.name);
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                         RistUrl("127.0.0.1", ristPort, false)};
        const std::vector<std::string> options = PeerOptions(variant);
        args.insert(args.end(), options.begin(), options.end());
        TestSupport::Process sender(args);

        PacketSink sink;
        VideoLanRistTsInput input;
        input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
        input.Configure(InputConfig(variant, ristPort));
        input.Start();
        // The UDP is sent only once the input is connected, or ristsender might pass on the start
        // of the stream before the link is up.
        ASSERT_TRUE(WaitFor([&] { return InputConnected(input); }));

        SendUdp(FixtureWithTail(), udpPort, 2000);
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= Expected(); })) << sink.Count();
        ExpectFixture(sink.Packets());

        Qor::RistInputStatus_t status;
        status.linksStatus[1];
        ASSERT_TRUE(input.GetStatus(status));
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[1].connectionState);
        EXPECT_GE(status.receivedBytes, s_Fixture.size());
        // The bound is the number of full 1316-byte payloads the fixture fills, floored.
        EXPECT_GE(status.linksStatus[1].receivedPackets, s_Fixture.size() / 1316);
        EXPECT_EQ(ristPort, status.linksStatus[1].localPort);
        // Secured is expected exactly for the variants with a passphrase, unsecured for the
        // others.
        EXPECT_EQ(*variant.secret != '\0' ? Qor::RIST_CRYPTO_STATE_SECURED : Qor::RIST_CRYPTO_STATE_UNSECURED,
                  status.decryptionState);
        // Stop comes before Unsubscribe, so the input stops handing packets out before the sink is
        // detached.
        input.Stop();
        input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    }
}

TEST_F(RistPeerTest, OurOutputToRistreceiver)
{
    for (const Variant& variant : VARIANTS)
    {
        SCOPED_TRACE(variant.name);
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        UdpCollector collector(udpPort);
        // ristreceiver listens on ristPort for our output and writes what it gets as UDP to the
        // collector.
        std::vector<std::string> args = {"ristreceiver", "-i", RistUrl("127.0.0.1", ristPort, true), "-o",
                                         "udp://127.0.0.1:" + std::to_string(udpPort)};
        const std::vector<std::string> options = PeerOptions(variant);
        args.insert(args.end(), options.begin(), options.end());
        TestSupport::Process receiver(args);

        VideoLanRistTsOutput output;
        output.Configure(OutputConfig(variant, ristPort));
        ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));

        const std::vector<Bytes> packets = SplitPackets(FixtureWithTail());
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < packets.size(); ++i)
        {
            output.SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(packets[i].data(), 188)));
            if (i % 7 == 6)
            {
                // About 2000 payloads a second.
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(i / 7) * 500));
            }
        }
        ASSERT_TRUE(WaitFor([&] { return collector.Size() >= Expected() * 188; })) << collector.Size();
        ExpectFixture(SplitPackets(collector.Data()));

        Qor::RistOutputStatus_t status;
        status.linksStatus[1];
        ASSERT_TRUE(output.GetStatus(status));
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.connectionState);
        EXPECT_EQ(packets.size() / 7, status.sentPackets);
        EXPECT_EQ(packets.size() / 7 * 1316, status.sentBytes);
        EXPECT_EQ(ristPort, status.linksStatus[1].remotePort);
    }
}

// ristsender is given a passphrase other than our input's, for the AES-128 variant. No connection
// is awaited, since none should form. The stream is sent three times and, after a pause, nothing
// may have reached the sink, and decryption must not report secured.
TEST_F(RistPeerTest, AWrongPassphraseNeverDelivers)
{
    const Variant variant = VARIANTS[2];
    const unsigned short udpPort = EvenPort();
    const unsigned short ristPort = EvenPort();
    std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                     RistUrl("127.0.0.1", ristPort, false)};
    const std::vector<std::string> options = PeerOptions(variant, "not the passphrase");
    args.insert(args.end(), options.begin(), options.end());
    TestSupport::Process sender(args);

    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    input.Configure(InputConfig(variant, ristPort));
    input.Start();
    for (int round = 0; round < 3; ++round)
    {
        SendUdp(FixtureWithTail(), udpPort, 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, sink.Count());
    Qor::RistInputStatus_t status;
    input.GetStatus(status);
    EXPECT_NE(Qor::RIST_CRYPTO_STATE_SECURED, status.decryptionState);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

TEST_F(RistPeerTest, AListenerThatNamesItsSendersRefusesAnUnknownOne)
{
    const Variant variant = VARIANTS[1];
    const unsigned short udpPort = EvenPort();
    const unsigned short ristPort = EvenPort();
    std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                     RistUrl("127.0.0.1", ristPort, false)};
    const std::vector<std::string> options = PeerOptions(variant);
    args.insert(args.end(), options.begin(), options.end());
    TestSupport::Process sender(args);

    // The capture starts before the input does, so the refusal it prints is caught.
    TestSupport::StdoutCapture capture;
    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    Qor::RistInputConfig_t config = InputConfig(variant, ristPort);
    config.interfaces[1].remoteAddresses = {Zu::CIpAddress(std::string("127.0.0.9"))};
    input.Configure(config);
    input.Start();
    ASSERT_TRUE(WaitFor([&] { return capture.Text().find("refused sender 127.0.0.1:") != std::string::npos; }))
        << capture.Text();
    SendUdp(FixtureWithTail(), udpPort, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, sink.Count());
    EXPECT_FALSE(InputConnected(input));
    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    input.GetStatus(status);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

// Path 2 loses every fifth datagram on the way (through a lossy relay: this kernel has no
// netem); path 1 is clean. The input merges both: the stream arrives whole, each packet once.
TEST_F(RistPeerTest, TwoPathsWithOneLossyDeliverEveryPacketOnce)
{
    const Variant variant = VARIANTS[1];
    const unsigned short udpPort = EvenPort();
    const unsigned short port1 = EvenPort();
    const unsigned short port2 = EvenPort();
    const unsigned short relayPort = EvenPort();
    // The relay listens on relayPort and forwards to port2, the input's second link, dropping
    // every fifth datagram.
    LossyRelay relay(relayPort, port2, 5);
    // One ristsender output goes to both paths: straight to port1, and through the relay.
    std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                     RistUrl("127.0.0.1", port1, false) + "&weight=0," +
                                         RistUrl("127.0.0.1", relayPort, false) + "&weight=0"};
    const std::vector<std::string> options = PeerOptions(variant);
    args.insert(args.end(), options.begin(), options.end());
    TestSupport::Process sender(args);

    PacketSink sink;
    VideoLanRistTsInput input;
    input.Subscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    Qor::RistInputConfig_t config = InputConfig(variant, port1);
    // Link 2 copies link 1 but listens on port2. Seamless mode with a 200 buffer lets the input
    // merge what both links bring.
    Qor::RistInputInterfaceConfig_t second = config.interfaces[1];
    second.destinationPort = port2;
    config.interfaces[2] = second;
    config.seamlessMode = Qor::RIST_SEAMLESS_ON;
    config.seamlessBuffer = 200;
    input.Configure(config);
    input.Start();
    // Both rows are created and must report connected before any UDP is sent.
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
    // Both links must have brought packets, and the relay must really have dropped some, or the
    // test would not have exercised loss.
    EXPECT_GT(status.linksStatus[1].receivedPackets, 0u);
    EXPECT_GT(status.linksStatus[2].receivedPackets, 0u);
    EXPECT_GT(relay.Dropped(), 20u); // path 2 did lose datagrams
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

// Two scopes. First ristsender is killed under our input, then ristreceiver under our output. Each
// scope's processes and endpoint are destroyed before the next begins.
TEST_F(RistPeerTest, KillingThePeerCountsReconnections)
{
    const Variant variant = VARIANTS[1];
    {
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                         RistUrl("127.0.0.1", ristPort, false)};
        const std::vector<std::string> options = PeerOptions(variant);
        args.insert(args.end(), options.begin(), options.end());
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
    {
        const unsigned short udpPort = EvenPort();
        const unsigned short ristPort = EvenPort();
        std::vector<std::string> args = {"ristreceiver", "-i", RistUrl("127.0.0.1", ristPort, true), "-o",
                                         "udp://127.0.0.1:" + std::to_string(udpPort)};
        const std::vector<std::string> options = PeerOptions(variant);
        args.insert(args.end(), options.begin(), options.end());
        TestSupport::Process receiver(args);
        VideoLanRistTsOutput output;
        output.Configure(OutputConfig(variant, ristPort));
        ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));
        Qor::RistOutputStatus_t status;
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
} // namespace
