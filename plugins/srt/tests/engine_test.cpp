// The receive and send engines with the plug-in's own sockets on loopback: connection states
// per engine and per link, errors and reconnections, the reconfiguration pauses, Start/Stop,
// and the faults of the engines that are mended here.

#include "SrtTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace SrtTest;

namespace
{
class SrtEngine : public WithModule
{
};

struct Pair
{
    explicit Pair(const HaivisionTimings_t& timings = FastTimings())
    {
        input.SetTimings(timings);
        output.SetTimings(timings);
        collector.Attach(input);
    }

    bool Connect(uint16_t port)
    {
        input.Configure(ListenerInput(port));
        input.Start();
        output.Configure(CallerOutput(port));
        return WaitFor([this] {
            return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
                   output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
        });
    }

    void SendPackets(uint32_t first, uint32_t count)
    {
        for (uint32_t i = first; i < first + count; ++i)
        {
            output.SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(i), i)));
        }
    }

    Collector collector;
    HaivisionSrtTsInput input;
    HaivisionSrtTsOutput output;
};

TEST_F(SrtEngine, ListenerAndCallerConnectAndReportEveryLink)
{
    Pair pair;
    Qor::SrtInputStatus_t in;
    Qor::SrtOutputStatus_t out;
    // Before any configuration: nothing to connect, nothing per link.
    pair.input.GetStatus(in);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, in.connectionState);
    EXPECT_TRUE(in.links.empty());
    EXPECT_EQ("0:0", pair.output.GetLocalAddress());

    const uint16_t port = FreeUdpPort();
    pair.input.Configure(ListenerInput(port));
    pair.input.GetStatus(in);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, in.connectionState);
    ASSERT_EQ(1u, in.links.size());
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, in.links[1].connectionState);

    ASSERT_TRUE(pair.Connect(port));
    pair.SendPackets(0, 700);
    ASSERT_TRUE(WaitFor([&] { return pair.collector.Packets() == 700; })) << pair.collector.Packets();
    EXPECT_EQ(TsRun(0, 700), pair.collector.GetBytes());
    EXPECT_EQ(std::vector<unsigned long>{7}, pair.collector.TpPerSrt());

    ASSERT_TRUE(WaitFor([&] {
        pair.input.GetStatus(in);
        return in.receivedPackets == 100;
    })) << in.receivedPackets;
    pair.output.GetStatus(out);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, out.connectionState);
    EXPECT_EQ(100, out.sentPackets);
    EXPECT_GE(in.receivedBytes, 100u * 1316u);
    ASSERT_EQ(1u, out.links.size());
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, out.links[1].connectionState);
    EXPECT_EQ(port, out.links[1].remotePort);
    EXPECT_NE(0, out.links[1].localPort); // the port the system chose
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, in.links[1].connectionState);
    EXPECT_EQ(Zu::CIpAddress("127.0.0.1"), in.links[1].remoteIp);
    EXPECT_EQ(out.links[1].localPort, in.links[1].remotePort);
    EXPECT_EQ(port, in.links[1].localPort);
    EXPECT_EQ(125, in.latency); // the larger of ours and the latency the caller asks for
    EXPECT_EQ(0u, in.reconnections);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), pair.output.GetPeerAddress());
    EXPECT_EQ("127.0.0.1:" + std::to_string(out.links[1].localPort), pair.output.GetLocalAddress());
}

TEST_F(SrtEngine, LostPeerIsDisconnectedAndReconnected)
{
    Pair pair;
    const uint16_t port = FreeUdpPort();
    ASSERT_TRUE(pair.Connect(port));
    // The caller goes away: the listener notices, rebuilds and listens again.
    pair.output.Configure(CallerOutput(FreeUdpPort()));
    Qor::SrtInputStatus_t in;
    ASSERT_TRUE(WaitFor([&] {
        pair.input.GetStatus(in);
        return in.connectionState == Qor::SRT_CONNECTION_STATE_CONNECTING && in.reconnections >= 1;
    }));
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_DISCONNECTED, in.connectionError);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_DISCONNECTED, in.links[1].connectionError);
    pair.output.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] {
        return pair.input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               pair.output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }));
    pair.SendPackets(0, 7);
    EXPECT_TRUE(WaitFor([&] { return pair.collector.Packets() == 7; }));
}

TEST_F(SrtEngine, CallerWithoutListenerTimesOutAndRetries)
{
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
    config.discoveryTimeout = 200;
    output.Configure(config);
    Qor::SrtOutputStatus_t out;
    ASSERT_TRUE(WaitFor([&] {
        output.GetStatus(out);
        return out.reconnections >= 2;
    }));
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, out.connectionState);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT, out.connectionError);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT, out.links[1].connectionError);
    // A reset clears the count and the error.
    out.resetStatistics = true;
    output.GetStatus(out);
    out.resetStatistics = false;
    EXPECT_LE(out.reconnections, 1u);
}

// A refused configuration (here a passphrase libsrt will not take) never connects: the output
// stays idle with error "other" and sends nothing in the clear.
TEST_F(SrtEngine, ConfigurationThatCannotBeMadeNeverConnects)
{
    Pair pair;
    const uint16_t port = FreeUdpPort();
    pair.input.Configure(ListenerInput(port));
    pair.input.Start();
    Qor::SrtOutputConfig_t config = CallerOutput(port);
    config.passphrase = "short";
    config.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
    TestSupport::StdoutCapture capture;
    pair.output.Configure(config);
    Qor::SrtOutputStatus_t out;
    pair.output.GetStatus(out);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, out.connectionState);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_OTHER, out.connectionError);
    pair.SendPackets(0, 70);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, pair.input.GetConnectionState());
    EXPECT_EQ(0u, pair.collector.Packets());
    EXPECT_EQ(1u, capture.Count("SRTO_PASSPHRASE configuration fail : "));
}

TEST_F(SrtEngine, PassphraseWithoutEncryptionModeIsSaidToSendInTheClear)
{
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
    config.passphrase = "0123456789abcdef";
    TestSupport::StdoutCapture capture;
    output.Configure(config);
    EXPECT_EQ(1u, capture.Count("the stream is sent unencrypted")) << capture.Text();
    EXPECT_EQ(0u, capture.Count("0123456789abcdef"));
}

// A caller with an unlimited discovery timeout sits in its connection attempt: reconfiguring
// or deleting it must not wait for that attempt to end.
TEST_F(SrtEngine, ConfigureDoesNotWaitForAnUnlimitedConnectionAttempt)
{
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    Qor::SrtOutputConfig_t config = CallerOutput(FreeUdpPort());
    config.discoveryTimeout = 0;
    output.Configure(config);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    config.links[1].remotePort = FreeUdpPort();
    output.Configure(config);
    EXPECT_LT(ElapsedMs(start), 5000);
    Qor::SrtOutputStatus_t out;
    output.GetStatus(out);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, out.connectionState);
    EXPECT_EQ(0u, out.reconnections);
}

// Status queries of an idle listener leave its listening socket alone: a caller that comes
// after many queries is accepted at once, with no reconnection and no error.
TEST_F(SrtEngine, IdleListenerStatusQueriesDoNotRebuildIt)
{
    Pair pair;
    const uint16_t port = FreeUdpPort();
    pair.input.Configure(ListenerInput(port));
    pair.input.Start();
    TestSupport::StdoutCapture capture;
    Qor::SrtInputStatus_t in;
    for (int i = 0; i < 30; ++i)
    {
        pair.input.GetStatus(in);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0u, in.reconnections);
    EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_NONE, in.connectionError);
    pair.output.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] { return pair.input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
    pair.input.GetStatus(in);
    EXPECT_EQ(0u, in.reconnections);
    EXPECT_EQ(0u, capture.Count("Do not need recreate socket"));
}

// A configuration going from two links to one reports only the link it has.
TEST_F(SrtEngine, LinksOfAnEarlierConfigurationAreDropped)
{
    Pair pair;
    const uint16_t port = FreeUdpPort();
    pair.input.Configure(ListenerInput(port));
    pair.input.Start();
    // A single socket binds the first link and calls the last one's peer.
    Qor::SrtOutputConfig_t two = CallerOutput(port);
    two.links[2] = two.links[1];
    two.links[1] = Link("0.0.0.0", 0, "127.0.0.1", FreeUdpPort());
    pair.output.Configure(two);
    Qor::SrtOutputStatus_t out;
    pair.output.GetStatus(out);
    EXPECT_EQ(2u, out.links.size());
    pair.output.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] { return pair.output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
    pair.SendPackets(0, 70);
    ASSERT_TRUE(WaitFor([&] {
        pair.output.GetStatus(out);
        return out.sentPackets == 10;
    })) << out.sentPackets;
    ASSERT_EQ(1u, out.links.size());
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, out.links[1].connectionState);
    EXPECT_EQ(10, out.links[1].sentPackets);
}

TEST_F(SrtEngine, StopEndsDeliveryAndStartResumesIt)
{
    Pair pair;
    ASSERT_TRUE(pair.Connect(FreeUdpPort()));
    pair.SendPackets(0, 7);
    ASSERT_TRUE(WaitFor([&] { return pair.collector.Packets() == 7; }));
    // Stop while the worker is blocked in its read returns at once.
    const auto start = std::chrono::steady_clock::now();
    pair.input.Stop();
    EXPECT_LT(ElapsedMs(start), 2000);
    pair.SendPackets(7, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(7u, pair.collector.Packets());
    pair.input.Start();
    pair.SendPackets(14, 7);
    ASSERT_TRUE(WaitFor([&] { return pair.collector.Packets() >= 14; }));
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, pair.input.GetConnectionState());
}

TEST_F(SrtEngine, UnconfiguredObjectsGoAwayPromptly)
{
    const auto start = std::chrono::steady_clock::now();
    {
        HaivisionSrtTsInput input;
        input.Start();
        HaivisionSrtTsOutput output;
        HaivisionSrtRtpInput rtpInput;
        HaivisionSrtRtpOutput rtpOutput;
    }
    EXPECT_LT(ElapsedMs(start), 2000);
}

// libsrt reports a listener's wrong passphrase only in its one, process-wide log: the report
// must reach the listener the caller came to, not another one in the same process.
TEST_F(SrtEngine, WrongPassphraseReachesTheListenerItBelongsTo)
{
    {
        Pair wrong;
        Pair right;
        const uint16_t wrongPort = FreeUdpPort();
        const uint16_t rightPort = FreeUdpPort();
        Qor::SrtInputConfig_t listener = ListenerInput(wrongPort);
        listener.passphrase = "the-right-passphrase";
        wrong.input.Configure(listener);
        listener.links[1].localPort = rightPort;
        right.input.Configure(listener);
        Qor::SrtOutputConfig_t caller = CallerOutput(wrongPort);
        caller.passphrase = "the-wrong-passphrase";
        caller.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
        wrong.output.Configure(caller);
        caller.passphrase = "the-right-passphrase";
        caller.links[1].remotePort = rightPort;
        right.output.Configure(caller);

        Qor::SrtInputStatus_t in;
        ASSERT_TRUE(WaitFor([&] {
            wrong.input.GetStatus(in);
            return in.common.decryptionState == Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
        }));
        EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTING, in.connectionState);
        ASSERT_TRUE(WaitFor([&] { return right.input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
        right.input.GetStatus(in);
        EXPECT_EQ(Qor::SRT_DECRYPTION_STATE_SECURED, in.common.decryptionState);
        EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_AES128, in.common.encryptionMode);
        // The rejected caller learns it from its own attempt and keeps trying.
        Qor::SrtOutputStatus_t out;
        EXPECT_TRUE(WaitFor([&] {
            wrong.output.GetStatus(out);
            return out.connectionError == Qor::SRT_CONNECTION_ERROR_REJECTED;
        })) << out.connectionError;
    }
}

// A group caller that comes after a group listener listens but before the listener waits for
// it (a moment a busy machine stretches) is accepted all the same. libsrt tells a poll set of
// a waiting caller only when the caller comes; the listener made a set of its own for each
// step of its wait, so a group that came between two of them was connected for its caller and
// never accepted: the endpoint stayed "connecting" while its peer waited on a dead connection.
std::atomic<uint16_t> s_GroupPort{0};
std::atomic<Qor::SrtBondingMode_e> s_GroupMode{Qor::SRT_BONDING_MODE_NONE};
std::atomic<bool> s_GroupCalled{false};
std::unique_ptr<HaivisionSrtOutputSocket> s_GroupCaller;

// At the listener's probe point, once: connects a group to it, and returns once the group is
// connected, which libsrt's listener answers only after it queued the group for accepting.
void CallTheGroupListener(const char* point)
{
    if (std::strcmp(point, "listening") != 0 || s_GroupPort == 0 || s_GroupCalled.exchange(true))
    {
        return;
    }
    Qor::SrtOutputConfig_t caller = CallerOutput(s_GroupPort);
    caller.bondingMode = s_GroupMode;
    caller.discoveryTimeout = 5000;
    s_GroupCaller = std::make_unique<HaivisionSrtOutputSocket>(caller);
    if (!s_GroupCaller->IsMade() || !s_GroupCaller->Connect())
    {
        s_GroupCaller.reset();
    }
}

TEST_F(SrtEngine, GroupListenerAcceptsAGroupThatCameBeforeItsWait)
{
    for (const Qor::SrtBondingMode_e mode : {Qor::SRT_BONDING_MODE_BROADCAST, Qor::SRT_BONDING_MODE_BACKUP})
    {
        SCOPED_TRACE(mode);
        s_GroupPort = FreeUdpPort();
        s_GroupMode = mode;
        s_GroupCalled = false;
        Qor::SrtInputConfig_t config = ListenerInput(s_GroupPort);
        config.bondingMode = mode;
        HaivisionSrtInputSocket listener(config);
        ASSERT_TRUE(listener.IsMade());
        HaivisionSrtSocketBase::s_Probe = &CallTheGroupListener;
        std::atomic<bool> done{false};
        bool accepted = false;
        std::thread accepting([&] {
            accepted = listener.Connect();
            done = true;
        });
        const bool returned = WaitFor([&] { return done.load(); });
        HaivisionSrtSocketBase::s_Probe = nullptr;
        if (!returned)
        {
            listener.Close(); // ends the wait
        }
        accepting.join();
        const bool called = s_GroupCaller != nullptr;
        s_GroupCaller.reset();
        s_GroupPort = 0;
        ASSERT_TRUE(called) << "the group caller did not connect";
        EXPECT_TRUE(returned) << "the group that came before the wait was never accepted";
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(listener.IsGroup());
    }
}
} // namespace
