// The plug-in against real SRT peers on loopback: Debian's srt-live-transmit and ffmpeg's srt
// protocol, as caller, listener and rendezvous, with stream ids, encryption and FEC.

#include "SrtTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sstream>
#include <memory>

using namespace SrtTest;

namespace
{
// Fixture for every test here; it adds nothing to WithModule.
class SrtPeer : public WithModule
{
};

// Sends 7-packet runs through the output until the sink has `count` packets.
bool SendUntil(HaivisionSrtTsOutput& output, UdpSink& sink, uint32_t count)
{
    // All count packets go out back to back, each carrying its index i, with i also cast to
    // uint8_t as MakeTsPacket's second argument, so the sink can be compared with TsRun(0, count).
    for (uint32_t i = 0; i < count; ++i)
    {
        output.SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(i), i)));
    }
    // Done once the sink holds count whole 188-byte packets, e.g. 700 packets make 131600 bytes;
    // false if WaitFor gives up first.
    return WaitFor([&] { return sink.Size() >= count * 188; });
}

// One encryption case: the mode set on our output, the srt-live-transmit listener query that
// matches it, and the decryption state the status must then show.
struct Encryption
{
    const char* name;
    Qor::SrtEncryptionMode_e mode;
    const char* peer;
    Qor::SrtDecryptionState_e state;
};

TEST_F(SrtPeer, OutputCallsPeerListenerInTheClearAndEncrypted)
{
    // The peer's pbkeylen is the key length in bytes, 16 for AES-128 and 32 for AES-256, so each
    // encrypted case pairs a mode with the matching peer key size; the clear case gives the peer
    // no passphrase.
    const std::vector<Encryption> cases = {
        {"clear", Qor::SRT_ENCRYPTION_MODE_NONE, "", Qor::SRT_DECRYPTION_STATE_UNSECURED},
        {"aes-128", Qor::SRT_ENCRYPTION_MODE_AES128, "passphrase=correct-horse-1&pbkeylen=16",
         Qor::SRT_DECRYPTION_STATE_SECURED},
        {"aes-256", Qor::SRT_ENCRYPTION_MODE_AES256, "passphrase=correct-horse-1&pbkeylen=32",
         Qor::SRT_DECRYPTION_STATE_SECURED},
    };
    for (const Encryption& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh ports each round, so one case's peer cannot be reached by the next case.
        const uint16_t port = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        UdpSink sink(udp);
        // The peer listens for SRT on port and forwards what it receives as UDP to the sink.
        TestSupport::Process peer = LiveTransmit(ListenUri(port, c.peer), Udp(udp));
        HaivisionSrtTsOutput output;
        output.SetTimings(FastTimings());
        Qor::SrtOutputConfig_t config = CallerOutput(port);
        config.encryptionMode = c.mode;
        // A passphrase goes with an encryption mode only; the clear case sets none.
        config.passphrase = c.mode == Qor::SRT_ENCRYPTION_MODE_NONE ? "" : "correct-horse-1";
        output.Configure(config);
        ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
        ASSERT_TRUE(SendUntil(output, sink, 700));
        EXPECT_EQ(TsRun(0, 700), sink.GetBytes());
        Qor::SrtOutputStatus_t status;
        output.GetStatus(status);
        EXPECT_EQ(c.mode, status.common.encryptionMode);
        EXPECT_EQ(c.state, status.common.decryptionState);
        // 700 TS packets must count as 100 sent packets, that is seven TS packets to each counted
        // SRT packet.
        EXPECT_EQ(100, status.sentPackets);
    }
}

// A stream id the peer caller sends, and whether our listener, set to "studio-1", should take it.
struct StreamId
{
    const char* sent;
    bool accepted;
};

TEST_F(SrtPeer, PeerCallerIsAcceptedByItsStreamId)
{
    const std::vector<StreamId> cases = {{"studio-1", true}, {"studio-2", false}};
    for (const StreamId& c : cases)
    {
        SCOPED_TRACE(c.sent);
        const uint16_t port = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        Collector collector;
        HaivisionSrtTsInput input;
        input.SetTimings(FastTimings());
        collector.Attach(input);
        Qor::SrtInputConfig_t config = ListenerInput(port);
        // Only a caller sending exactly this id is expected to connect.
        config.streamId = "studio-1";
        input.Configure(config);
        input.Start();
        // The peer reads UDP on udp and calls our listener with the case's stream id, so data put
        // on udp reaches the collector only after acceptance.
        TestSupport::Process peer =
            LiveTransmit("udp://:" + std::to_string(udp), Srt(port, std::string("streamid=") + c.sent));
        if (c.accepted)
        {
            ASSERT_TRUE(WaitFor([&] { return Connected(input); }));
            const Bytes run = TsRun(0, 7);
            // The collector can hold more than one run by the time Prime returns, so only its
            // first run.size() bytes are compared below.
            ASSERT_TRUE(Prime(udp, collector, run));
            const Bytes got = collector.GetBytes();
            ASSERT_GE(got.size(), run.size());
            EXPECT_EQ(run, Bytes(got.begin(), got.begin() + run.size()));
            Qor::SrtInputStatus_t status;
            input.GetStatus(status);
            // The status carries the id the caller sent.
            EXPECT_EQ("studio-1", status.streamId);
        }
        else
        {
            // There is no state to wait for on refusal: 1.5 s gives the caller time to be refused,
            // and our listener must still be waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, input.GetConnectionState());
        }
    }
}

TEST_F(SrtPeer, RendezvousBothDirections)
{
    // Our output meets a peer that forwards to UDP.
    {
        const uint16_t ours = FreeUdpPort();
        const uint16_t theirs = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        UdpSink sink(udp);
        // The peer binds theirs and aims at ours; our output below binds ours and aims at theirs,
        // so the two rendezvous ends cross.
        TestSupport::Process peer = LiveTransmit(
            "srt://127.0.0.1:" + std::to_string(ours) + "?mode=rendezvous&port=" + std::to_string(theirs), Udp(udp));
        HaivisionSrtTsOutput output;
        output.SetTimings(FastTimings());
        // In rendezvous mode the remote port from CallerOutput is the peer's bound port.
        Qor::SrtOutputConfig_t config = CallerOutput(theirs);
        config.callMode = Qor::SRT_CALL_MODE_RENDEZVOUS;
        // The local address and port our end binds, where the peer's datagrams arrive.
        config.links[1].localIp = Zu::CIpAddress("127.0.0.1");
        config.links[1].localPort = ours;
        output.Configure(config);
        ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
        ASSERT_TRUE(SendUntil(output, sink, 70));
        EXPECT_EQ(TsRun(0, 70), sink.GetBytes());
    }
    // Our input meets a peer fed from UDP.
    {
        const uint16_t ours = FreeUdpPort();
        const uint16_t theirs = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        Collector collector;
        HaivisionSrtTsInput input;
        input.SetTimings(FastTimings());
        collector.Attach(input);
        // Same crossed ports as above, with our input receiving and the peer reading UDP on udp.
        Qor::SrtInputConfig_t config = CallerInput(theirs);
        config.callMode = Qor::SRT_CALL_MODE_RENDEZVOUS;
        config.links[1].localIp = Zu::CIpAddress("127.0.0.1");
        config.links[1].localPort = ours;
        input.Configure(config);
        input.Start();
        TestSupport::Process peer = LiveTransmit(
            "udp://:" + std::to_string(udp),
            "srt://127.0.0.1:" + std::to_string(ours) + "?mode=rendezvous&port=" + std::to_string(theirs));
        ASSERT_TRUE(WaitFor([&] { return Connected(input); }));
        const Bytes run = TsRun(0, 7);
        ASSERT_TRUE(Prime(udp, collector, run));
        const Bytes got = collector.GetBytes();
        // The cast makes the iterator offset a signed distance; only the first run is compared, as
        // more may have arrived.
        EXPECT_EQ(run, Bytes(got.begin(), got.begin() + static_cast<long>(run.size())));
    }
}

// A caller with the wrong passphrase shows as such on the listener it came to; another
// listener of the same process, reached with the right one, is secured.
TEST_F(SrtPeer, WrongPassphraseShowsOnTheRightListenerOnly)
{
    const uint16_t wrongPort = FreeUdpPort();
    const uint16_t rightPort = FreeUdpPort();
    HaivisionSrtTsInput wrong;
    HaivisionSrtTsInput right;
    wrong.SetTimings(FastTimings());
    right.SetTimings(FastTimings());
    // Both listeners take this one config with passphrase correct-horse-1; only the local port
    // differs.
    Qor::SrtInputConfig_t config = ListenerInput(wrongPort);
    config.passphrase = "correct-horse-1";
    wrong.Configure(config);
    config.links[1].localPort = rightPort;
    right.Configure(config);
    // This caller's passphrase differs from the listeners', so wrongPort's listener must refuse
    // it.
    TestSupport::Process bad = LiveTransmit("udp://:" + std::to_string(FreeUdpPort()),
                                            Srt(wrongPort, "passphrase=wrong-horse-22"));
    TestSupport::Process good = LiveTransmit("udp://:" + std::to_string(FreeUdpPort()),
                                             Srt(rightPort, "passphrase=correct-horse-1&pbkeylen=32"));
    Qor::SrtInputStatus_t status;
    // The status is read inside the wait so that status holds the last reading once the wait
    // succeeds.
    ASSERT_TRUE(WaitFor([&] {
        wrong.GetStatus(status);
        return status.common.decryptionState == Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    }));
    // Refusal leaves the wrong listener waiting, not connected.
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, status.connectionState);
    ASSERT_TRUE(WaitFor([&] { return Connected(right); }));
    right.GetStatus(status);
    EXPECT_EQ(Qor::SRT_DECRYPTION_STATE_SECURED, status.common.decryptionState);
    EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_AES256, status.common.encryptionMode);
}

// Forwards datagrams between SRT callers and one listener on loopback, counting what callers
// send: a connection attempt is at least two datagrams (induction and conclusion), so the count
// tells that attempts went on. The listener sees every caller at the relay's own port.
class CountingRelay
{
public:
    CountingRelay(uint16_t port, uint16_t target)
        : m_Fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        EXPECT_EQ(0, bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        m_Target.sin_family = AF_INET;
        m_Target.sin_port = htons(target);
        inet_pton(AF_INET, "127.0.0.1", &m_Target.sin_addr);
        m_Thread = std::thread([this] { Run(); });
    }
    ~CountingRelay()
    {
        // Run checks m_Stop after each poll of at most 20 ms, so the join returns soon; the socket
        // is closed only after the thread is done with it.
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }
    uint64_t FromCallers() const
    {
        return m_FromCallers.load();
    }

private:
    void Run()
    {
        // The last sender that was not the target; replies from the target go back to whichever
        // caller sent last.
        sockaddr_in caller{};
        while (!m_Stop)
        {
            pollfd wait = {m_Fd, POLLIN, 0};
            // The 20 ms timeout keeps the loop returning to m_Stop even with no traffic.
            if (poll(&wait, 1, 20) <= 0)
            {
                continue;
            }
            unsigned char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(m_Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
            {
                continue;
            }
            // Only the port is compared, as every datagram comes from loopback.
            const bool fromTarget = from.sin_port == m_Target.sin_port;
            if (!fromTarget)
            {
                caller = from;
                // Counted only from callers, so the listener's replies never raise FromCallers.
                ++m_FromCallers;
            }
            const sockaddr_in& to = fromTarget ? caller : m_Target;
            sendto(m_Fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }

    int m_Fd;
    // Zero-initialised so that sin_zero is cleared before the constructor sets family, port and
    // address.
    sockaddr_in m_Target{};
    std::atomic<bool> m_Stop{false};
    // Written by the relay thread and read by the test thread, hence atomic.
    std::atomic<uint64_t> m_FromCallers{0};
    std::thread m_Thread;
};

// Our listener (input or output), or our caller, and the srt-live-transmit arguments of a peer
// on the other end with a given passphrase.
struct PassphraseSide
{
    const char* name;
    const char* line; // the start of the line this side prints
    bool listener;
    // The peer's two media arguments for a peer listening on, or calling, `port`.
    std::function<std::vector<std::string>(uint16_t port, const std::string& query)> peer;
};

// Builds the query for the side's peer, e.g. "wrong-horse-22" gives "passphrase=wrong-horse-22",
// and returns the two media arguments for LiveTransmit in order.
std::vector<std::string> PeerArgs(const PassphraseSide& side, uint16_t port, const std::string& passphrase)
{
    const std::string query = "passphrase=" + passphrase;
    return side.peer(port, query);
}

// An input forwards once started; an output needs no start.
void Start(HaivisionSrtTsInput& input)
{
    // The two overloads let the templates below call Start on either engine kind.
    input.Start();
}
void Start(HaivisionSrtTsOutput&)
{
}

// No line about a passphrase shows one.
bool NoPassphraseShown(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // A line fails only with both words in it; every passphrase used here contains "horse", so
        // this catches a printed passphrase value but lets "wrong passphrase from ..." lines pass.
        if (line.find("passphrase") != std::string::npos && line.find("horse") != std::string::npos)
        {
            return false;
        }
    }
    return true;
}

// The decryption state is that of the last attempt (on a busy machine one may fail otherwise
// now and then): the status is read until it shows the state.
template<class Engine, class Status>
void ExpectStatus(Engine& engine, Qor::SrtDecryptionState_e state, Qor::SrtEncryptionMode_e mode)
{
    // On timeout the message prints the last state read, and the mode is then checked from that
    // same reading.
    Status status;
    EXPECT_TRUE(WaitFor([&] {
        engine.GetStatus(status);
        return status.common.decryptionState == state;
    })) << status.common.decryptionState;
    EXPECT_EQ(mode, status.common.encryptionMode);
}

// A caller with a passphrase other than our listener's: one line naming the caller, however
// often it tries; the status says wrong passphrase and the encryption the configuration asks
// for. A connection ends the condition, and the next wrong caller is said again.
template<class Engine, class Config, class Status>
void ListenerSaysAWrongPassphraseOncePerEdge(const PassphraseSide& side, Config config)
{
    const uint16_t port = config.links[1].localPort;
    const uint16_t relayPort = FreeUdpPort();
    CountingRelay relay(relayPort, port);
    // Capture starts before the engine is made so that every line it prints is counted.
    TestSupport::StdoutCapture capture;
    Engine engine;
    engine.SetTimings(FastTimings());
    config.passphrase = "correct-horse-1";
    engine.Configure(config);
    Start(engine);
    const std::string line = std::string(side.line) + ": wrong passphrase from 127.0.0.1:" + std::to_string(relayPort);
    const auto peer = [&](const std::string& passphrase) {
        const std::vector<std::string> args = PeerArgs(side, relayPort, passphrase);
        // args[0] and args[1] are the peer's input and output media in that order.
        return LiveTransmit(args[0], args[1]);
    };
    {
        TestSupport::Process wrong = peer("wrong-horse-22");
        ASSERT_TRUE(WaitFor([&] { return capture.Count(line) == 1; })) << capture.Text();
        const uint64_t attempts = relay.FromCallers();
        // At least eight more caller datagrams means at least four more attempts, at two or more
        // datagrams each, while the line count must stay at one.
        ASSERT_TRUE(WaitFor([&] { return relay.FromCallers() >= attempts + 8; }));
        ExpectStatus<Engine, Status>(engine, Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE,
                                     Qor::SRT_ENCRYPTION_MODE_AES128);
        EXPECT_EQ(1u, capture.Count(line));
    }
    {
        TestSupport::Process right = peer("correct-horse-1");
        ASSERT_TRUE(WaitFor([&] { return Connected(engine); }));
        ExpectStatus<Engine, Status>(engine, Qor::SRT_DECRYPTION_STATE_SECURED, Qor::SRT_ENCRYPTION_MODE_AES128);
        // SIGTERM ends the right caller, closing the connection that ended the wrong-passphrase
        // condition.
        right.Stop(SIGTERM);
    }
    // Up to 20 s for our listener to see the end, before a new wrong caller must be reported
    // afresh.
    ASSERT_TRUE(WaitFor([&] { return !Connected(engine); }, 20000));
    TestSupport::Process wrong = peer("wrong-horse-22");
    // A second line appears only because a connection came between the two wrong callers.
    ASSERT_TRUE(WaitFor([&] { return capture.Count(line) == 2; })) << capture.Text();
    EXPECT_TRUE(NoPassphraseShown(capture.Text()));
}

TEST_F(SrtPeer, ListenerSaysAWrongPassphraseOncePerEdge)
{
    // For the input the peer reads UDP and calls our listener with SRT; for the output the peer
    // calls our listener and writes to UDP.
    const PassphraseSide input = {"input", "SRT input", true, [](uint16_t port, const std::string& query) {
                                      return std::vector<std::string>{"udp://:" + std::to_string(FreeUdpPort()),
                                                                      Srt(port, query)};
                                  }};
    const PassphraseSide output = {"output", "SRT output", true, [](uint16_t port, const std::string& query) {
                                       return std::vector<std::string>{Srt(port, query), Udp(FreeUdpPort())};
                                   }};
    {
        SCOPED_TRACE(input.name);
        ListenerSaysAWrongPassphraseOncePerEdge<HaivisionSrtTsInput, Qor::SrtInputConfig_t, Qor::SrtInputStatus_t>(
            input, ListenerInput(FreeUdpPort()));
    }
    {
        SCOPED_TRACE(output.name);
        Qor::SrtOutputConfig_t config = ListenerOutput(FreeUdpPort());
        // The output listener is given AES-128 explicitly, the mode ExpectStatus checks for.
        config.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
        ListenerSaysAWrongPassphraseOncePerEdge<HaivisionSrtTsOutput, Qor::SrtOutputConfig_t, Qor::SrtOutputStatus_t>(
            output, config);
    }
}

// Our caller refused by a listener with another passphrase: one line naming the listener over
// all its attempts, and the status says so.
template<class Engine, class Config, class Status>
void CallerSaysAWrongPassphraseOnce(const PassphraseSide& side, Config config)
{
    const uint16_t port = config.links[1].remotePort;
    TestSupport::StdoutCapture capture;
    const std::vector<std::string> args = PeerArgs(side, port, "correct-horse-1");
    TestSupport::Process peer = LiveTransmit(args[0], args[1]);
    Engine engine;
    engine.SetTimings(FastTimings());
    config.passphrase = "wrong-horse-22";
    engine.Configure(config);
    Start(engine);
    const std::string line = std::string(side.line) + ": wrong passphrase from 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(line) == 1; })) << capture.Text();
    Status status;
    ASSERT_TRUE(WaitFor([&] {
        engine.GetStatus(status);
        // Four reconnections show repeated attempts, over which the line must still appear just
        // once.
        return status.reconnections >= 4;
    }));
    EXPECT_EQ(1u, capture.Count(line));
    ExpectStatus<Engine, Status>(engine, Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE, Qor::SRT_ENCRYPTION_MODE_AES128);
    EXPECT_TRUE(NoPassphraseShown(capture.Text()));
}

TEST_F(SrtPeer, CallerSaysAWrongPassphraseOnce)
{
    // Here the peer listens, reading UDP to feed our caller input or writing to UDP what our
    // caller output sends.
    const PassphraseSide input = {"input", "SRT input", false, [](uint16_t port, const std::string& query) {
                                      return std::vector<std::string>{"udp://:" + std::to_string(FreeUdpPort()),
                                                                      ListenUri(port, query)};
                                  }};
    const PassphraseSide output = {"output", "SRT output", false, [](uint16_t port, const std::string& query) {
                                       return std::vector<std::string>{ListenUri(port, query), Udp(FreeUdpPort())};
                                   }};
    {
        SCOPED_TRACE(input.name);
        CallerSaysAWrongPassphraseOnce<HaivisionSrtTsInput, Qor::SrtInputConfig_t, Qor::SrtInputStatus_t>(
            input, CallerInput(FreeUdpPort()));
    }
    {
        SCOPED_TRACE(output.name);
        Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
        config.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
        CallerSaysAWrongPassphraseOnce<HaivisionSrtTsOutput, Qor::SrtOutputConfig_t, Qor::SrtOutputStatus_t>(
            output, config);
    }
}

TEST_F(SrtPeer, TooShortPassphraseNeverConnects)
{
    const uint16_t port = FreeUdpPort();
    const uint16_t udp = FreeUdpPort();
    UdpSink sink(udp);
    TestSupport::Process peer = LiveTransmit(ListenUri(port, ""), Udp(udp));
    HaivisionSrtTsInput input;
    input.SetTimings(FastTimings());
    Qor::SrtInputConfig_t config = CallerInput(port);
    // libsrt accepts passphrases of 10 to 79 characters, so five characters make setting the
    // option fail and the input never connects.
    config.passphrase = "short";
    // Made before Configure so the configuration error line is caught.
    TestSupport::StdoutCapture capture;
    input.Configure(config);
    input.Start();
    // A second of running must still yield a single error line and an invalid state.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Qor::SrtInputStatus_t status;
    input.GetStatus(status);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, status.connectionState);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_OTHER, status.connectionError);
    EXPECT_EQ(1u, capture.Count("SRTO_PASSPHRASE configuration fail : "));
}

TEST_F(SrtPeer, FecTenByFiveBothDirections)
{
    // Our output adds the filter; the peer takes it on.
    {
        const uint16_t port = FreeUdpPort();
        const uint16_t udp = FreeUdpPort();
        UdpSink sink(udp);
        TestSupport::Process peer = LiveTransmit(ListenUri(port, ""), Udp(udp));
        HaivisionSrtTsOutput output;
        output.SetTimings(FastTimings());
        Qor::SrtOutputConfig_t config = CallerOutput(port);
        config.fecMode = Qor::SRT_FEC_MODE_ENABLED;
        // Ten columns by five rows, the same matrix the peer uses in the input case below.
        config.fecColumns = 10;
        config.fecRows = 5;
        output.Configure(config);
        ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
        ASSERT_TRUE(SendUntil(output, sink, 700));
        EXPECT_EQ(TsRun(0, 700), sink.GetBytes());
    }
    // The peer sends with the filter; our input reports it.
    {
        const uint16_t port = FreeUdpPort();
        HaivisionSrtTsInput input;
        input.SetTimings(FastTimings());
        // No fecColumns or fecRows are set here, so the 10 and 5 in the status come from the
        // peer's filter.
        Qor::SrtInputConfig_t config = ListenerInput(port);
        config.fecMode = Qor::SRT_FEC_MODE_ENABLED;
        input.Configure(config);
        input.Start();
        TestSupport::Process peer = LiveTransmit(
            "udp://:" + std::to_string(FreeUdpPort()),
            Srt(port, "packetfilter=fec,cols:10,rows:5,arq:always,layout:staircase&payloadsize=1316"));
        ASSERT_TRUE(WaitFor([&] { return Connected(input); }));
        Qor::SrtInputStatus_t status;
        // Read once right after connecting, so the FEC values must be known as soon as the
        // connection is.
        input.GetStatus(status);
        EXPECT_TRUE(status.fecPacketPresent);
        EXPECT_EQ(10, status.fecColumns);
        EXPECT_EQ(5, status.fecRows);
    }
}

TEST_F(SrtPeer, LostPeerIsAnErrorAndTheOutputReconnects)
{
    const uint16_t port = FreeUdpPort();
    const uint16_t udp = FreeUdpPort();
    UdpSink sink(udp);
    // Held by pointer so a new peer can replace it on the same ports later.
    auto peer = std::make_unique<TestSupport::Process>(LiveTransmit(ListenUri(port, ""), Udp(udp)));
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    output.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
    // On a busy machine the first attempt may come before the peer listens: only a
    // reconnection after the peer's end tells that the end was noticed.
    Qor::SrtOutputStatus_t status;
    output.GetStatus(status);
    const uint64_t before = status.reconnections;
    // SIGKILL gives the peer no chance to close the connection, so our output must notice the loss
    // by itself.
    peer->Stop(SIGKILL);
    // Noticed after libsrt's peer idle time (5 s) at the latest.
    ASSERT_TRUE(WaitFor([&] {
        output.GetStatus(status);
        return status.reconnections > before;
    }, 15000));
    // The loss is counted as a disconnection and the output is calling again.
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_DISCONNECTED, status.connectionError);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, status.connectionState);
    // A fresh listener on the same port and UDP sink; the output must connect to it without being
    // configured again.
    peer = std::make_unique<TestSupport::Process>(LiveTransmit(ListenUri(port, ""), Udp(udp)));
    ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
    EXPECT_TRUE(SendUntil(output, sink, 70));
}

} // namespace
