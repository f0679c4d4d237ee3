// Our layer over librist against real library contexts on loopback: links taken off the air and
// put back (nothing sent and no socket kept while off, the real state once back), the state
// table fed by the callbacks, statistics baselines, the refusal of senders a listening link does
// not name, and every received block given back.

#include "RistLayerSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

using namespace RistTest;

// Sanitizers keep freed memory (quarantine, shadow) and slow everything down: there the memory
// test only checks that every block went back, on less traffic; the plain build measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_RIST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_RIST_SANITIZED 1
#endif
#endif

namespace
{
TEST_F(LayerTest, StartsOnceAndTakesPeersAddedAfterTheStart)
{
    const unsigned short port1 = EvenPort();
    const unsigned short port2 = EvenPort();
    auto receiver = Receiver(SIMPLE);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port1)), {}));
    EXPECT_EQ(0, receiver->Start());
    EXPECT_EQ(0, receiver->Start()); // the library itself refuses a second start
    ASSERT_NE(nullptr, receiver->CreatePeer(1, PeerConfig(Listen(port2)), {}));

    auto sender = Sender(SIMPLE);
    RistLib::Peer* peer = sender->CreatePeer(0, PeerConfig(To(port2)), {});
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(0, sender->Start());
    ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(peer) == RistLib::PEER_STATE_CONNECTED; }));
    // The receiver releases a packet once a later one has come: a few trail the fifty.
    for (uint32_t i = 0; i < 55; ++i)
    {
        Write(*sender, i);
    }
    ASSERT_TRUE(WaitFor([&] { return received.Count() >= 50; })) << received.Count();
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(std::vector<int>(50, 1), std::vector<int>(received.peers.begin(), received.peers.begin() + 50))
        << "the second link, by its local port";
}

// The table the sockets read: waiting while nothing is heard, connected on both sides once the
// handshake is through, dead with a timed-out error on the sender when its receiver goes away,
// and back when one listens again.
TEST_F(LayerTest, PeerStatesFollowTheCallbacks)
{
    const unsigned short port = EvenPort();
    auto sender = Sender(MAIN);
    RistLib::Peer* out = sender->CreatePeer(0, PeerConfig(To(port)), {});
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(0, sender->Start());
    // Calling a receiver that is not there yet is waiting, not a failure to start again from.
    EXPECT_EQ(RistLib::PEER_STATE_WAITING, sender->GetPeerState(out));

    auto receiver = Receiver(MAIN);
    RistLib::Peer* in = receiver->CreatePeer(0, PeerConfig(Listen(port)), {});
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(0, receiver->Start());
    EXPECT_EQ(RistLib::PEER_STATE_WAITING, receiver->GetPeerState(in));
    ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(out) == RistLib::PEER_STATE_CONNECTED; }));
    ASSERT_TRUE(WaitFor([&] { return receiver->GetPeerState(in) == RistLib::PEER_STATE_CONNECTED; }));
    EXPECT_EQ(RistLib::CONNECT_ERROR_NONE, sender->GetLastConnectError(out));

    receiver.reset();
    ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(out) == RistLib::PEER_STATE_DEAD; }));
    EXPECT_EQ(RistLib::CONNECT_ERROR_TIMED_OUT, sender->GetLastConnectError(out));

    receiver = Receiver(MAIN);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port)), {}));
    ASSERT_EQ(0, receiver->Start());
    EXPECT_TRUE(WaitFor([&] { return sender->GetPeerState(out) == RistLib::PEER_STATE_CONNECTED; }));
    EXPECT_EQ(RistLib::CONNECT_ERROR_NONE, sender->GetLastConnectError(out));
}

// Two paths into one receiver context, duplicated (weight 0). Taking path 1 off the air (-1)
// destroys its library peer; putting it back (0) makes it again. The receiver merges the paths
// by sequence: every payload arrives once, none is lost.
TEST_F(LayerTest, OffTheAirAndBackWithoutLoss)
{
    const unsigned short port1 = EvenPort();
    const unsigned short port2 = EvenPort();
    auto receiver = Receiver(MAIN);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port1)), {}));
    ASSERT_NE(nullptr, receiver->CreatePeer(1, PeerConfig(Listen(port2)), {}));
    ASSERT_EQ(0, receiver->Start());

    auto sender = Sender(MAIN);
    rist_peer_config config1 = PeerConfig(To(port1));
    config1.weight = 0;
    rist_peer_config config2 = PeerConfig(To(port2));
    config2.weight = 0;
    RistLib::Peer* path1 = sender->CreatePeer(0, config1, {});
    RistLib::Peer* path2 = sender->CreatePeer(1, config2, {});
    ASSERT_TRUE(path1 != nullptr && path2 != nullptr);
    ASSERT_EQ(0, sender->Start());
    ASSERT_TRUE(WaitFor([&] {
        return sender->GetPeerState(path1) == RistLib::PEER_STATE_CONNECTED &&
               sender->GetPeerState(path2) == RistLib::PEER_STATE_CONNECTED;
    }));

    uint32_t number = 0;
    auto burst = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            Write(*sender, number++);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    burst(300);
    ASSERT_EQ(0, sender->SetPeerWeight(path1, -1));
    EXPECT_FALSE(sender->HasLibPeer(path1));
    EXPECT_EQ(-1, sender->GetPeerWeight(path1));
    EXPECT_EQ(RistLib::PEER_STATE_IDLE, sender->GetPeerState(path1));
    burst(300);
    ASSERT_EQ(0, sender->SetPeerWeight(path1, 0));
    EXPECT_TRUE(sender->HasLibPeer(path1));
    // Path 2 goes only once the new peer of path 1 carries the stream, however long its
    // handshake takes on a busy machine: the receiver has taken a block that came through it
    // first (path 2's copy is as often first, so they are few).
    RistLib::FlowStatistics_t in;
    ASSERT_TRUE(receiver->GetFlowStatistics(in, false));
    const uint64_t viaPath1 = in.peers[0].packets;
    ASSERT_TRUE(WaitFor([&] {
        burst(50);
        return receiver->GetFlowStatistics(in, false) && in.peers[0].packets > viaPath1;
    }, 20000)) << "no block through path 1 since it came back";
    EXPECT_EQ(RistLib::PEER_STATE_CONNECTED, sender->GetPeerState(path1));
    burst(300);
    ASSERT_EQ(0, sender->SetPeerWeight(path2, -1));
    burst(300);

    ASSERT_TRUE(WaitFor([&] { return received.Count() >= number; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(number, received.numbers.size());
    for (uint32_t i = 0; i < number; ++i)
    {
        ASSERT_EQ(i, received.numbers[i]) << "at " << i;
    }
}

// A link off the air, in either profile, sends nothing within a second (no media, no RTCP, no
// keep-alive: a counter on the receiver's ports stands still) and keeps no socket (the simple
// profile's RTCP socket included); put back, it has its sockets and its traffic again. Taken
// off again while its receiver goes away, it comes back waiting, not connected: it reports what
// it is, nothing remembered.
TEST_F(LayerTest, OffTheAirSendsNothingAndKeepsNoSocket)
{
    for (const int profile : {SIMPLE, MAIN})
    {
        SCOPED_TRACE(profile == SIMPLE ? "simple profile" : "main profile");
        const unsigned short port = EvenPort();
        const std::string counter = "link" + std::to_string(profile);
        NftRules nft;
        ASSERT_TRUE(nft.Ok() && nft.Count(counter, port, static_cast<unsigned short>(port + 1)));
        Received into;
        auto receiver = Receiver(profile, &into);
        ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port)), {}));
        ASSERT_EQ(0, receiver->Start());
        const size_t before = OpenSockets();

        auto sender = Sender(profile);
        RistLib::Peer* peer = sender->CreatePeer(0, PeerConfig(To(port)), {});
        ASSERT_NE(nullptr, peer);
        ASSERT_EQ(0, sender->Start());
        ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(peer) == RistLib::PEER_STATE_CONNECTED; }));
        const size_t own = OpenSockets() - before;
        EXPECT_EQ(profile == SIMPLE ? 2u : 1u, own) << "the data socket, and the RTCP socket in the simple profile";

        std::atomic<bool> quit{false};
        std::thread media([&] {
            for (uint32_t number = 0; !quit.load(); ++number)
            {
                TryWrite(*sender, number);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return into.Count() > 20; }));

        ASSERT_EQ(0, sender->SetPeerWeight(peer, -1));
        EXPECT_EQ(before, OpenSockets());
        EXPECT_EQ(RistLib::PEER_STATE_IDLE, sender->GetPeerState(peer));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t offAir = nft.Packets(counter);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(offAir, nft.Packets(counter)) << "datagrams to the receiver of a link off the air";

        ASSERT_EQ(0, sender->SetPeerWeight(peer, 0));
        EXPECT_EQ(before + own, OpenSockets());
        const size_t arrived = into.Count();
        ASSERT_TRUE(WaitFor([&] { return into.Count() > arrived + 20; }));
        EXPECT_TRUE(WaitFor([&] { return sender->GetPeerState(peer) == RistLib::PEER_STATE_CONNECTED; }));
        EXPECT_GT(nft.Packets(counter), offAir);

        ASSERT_EQ(0, sender->SetPeerWeight(peer, -1));
        receiver.reset();
        ASSERT_EQ(0, sender->SetPeerWeight(peer, 0));
        // Longer than the session timeout: a remembered state would have shown by now.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end)
        {
            ASSERT_EQ(RistLib::PEER_STATE_WAITING, sender->GetPeerState(peer));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        quit.store(true);
        media.join();
    }
}

// Totals keep counting across reports; a reset reads them and starts again from zero, the flow
// and each link on its own.
TEST_F(LayerTest, StatisticsBaselinesRestartTheCounts)
{
    const unsigned short port = EvenPort();
    auto receiver = Receiver(SIMPLE);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port)), {}));
    ASSERT_EQ(0, receiver->Start());
    auto sender = Sender(SIMPLE);
    RistLib::Peer* peer = sender->CreatePeer(0, PeerConfig(To(port)), {});
    ASSERT_EQ(0, sender->Start());
    ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(peer) == RistLib::PEER_STATE_CONNECTED; }));

    for (uint32_t i = 0; i < 200; ++i)
    {
        Write(*sender, i, 1000);
    }
    ASSERT_TRUE(WaitFor([&] { return received.Count() == 200; }));
    RistLib::FlowStatistics_t in;
    ASSERT_TRUE(receiver->GetFlowStatistics(in, false));
    EXPECT_EQ(200u, in.receivedPackets);
    EXPECT_EQ(200000u, in.receivedBytes);
    EXPECT_EQ(200u, in.peers[0].packets);

    RistLib::FlowStatistics_t out;
    ASSERT_TRUE(WaitFor([&] {
        sender->GetFlowStatistics(out, false);
        return out.peers[0].packets >= 200; // from the library's per-peer reports
    }));
    EXPECT_EQ(200u, out.sentPackets);
    EXPECT_EQ(200000u, out.sentBytes);

    receiver->ResetPeerStatistics(0);
    ASSERT_TRUE(receiver->GetFlowStatistics(in, true)); // reads, then restarts the flow
    EXPECT_EQ(200u, in.receivedPackets);
    EXPECT_EQ(0u, in.peers[0].packets);
    ASSERT_TRUE(receiver->GetFlowStatistics(in, false));
    EXPECT_EQ(0u, in.receivedPackets);
    EXPECT_EQ(0u, in.receivedBytes);

    for (uint32_t i = 0; i < 20; ++i)
    {
        Write(*sender, 1000 + i, 1000);
    }
    ASSERT_TRUE(WaitFor([&] { return received.Count() == 220; })) << received.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(receiver->GetFlowStatistics(in, false));
    EXPECT_EQ(20u, in.receivedPackets);
    EXPECT_EQ(20u, in.peers[0].packets);
    EXPECT_EQ(20000u, in.peers[0].bytes);
}

// Without giving every block back, the library keeps each one: memory would grow with every
// packet. The sender is ristsender in a process of its own (a sender keeps what it sent for a
// long time, which would hide the receiver's memory here); it gets its datagrams from us.
TEST_F(LayerTest, EveryBlockIsFreedAndMemoryStaysFlat)
{
    const unsigned short port = EvenPort();
    const unsigned short udpPort = EvenPort();
    auto receiver = Receiver(MAIN);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port)), {}));
    ASSERT_EQ(0, receiver->Start());
    TestSupport::Process sender({"ristsender", "-p", "1", "-v", "3", "-S", "0", "-i",
                                 "udp://127.0.0.1:" + std::to_string(udpPort), "-o",
                                 "rist://127.0.0.1:" + std::to_string(port) + "?keepalive-interval=100&buffer=200"});

    const int fd = UdpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char datagram[1316] = {0x47, 0x1F, 0xFF, 0x10};
    auto send = [&](uint32_t count, uint32_t first) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint32_t number = first + i;
            std::memcpy(datagram + 4, &number, 4);
            sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            if (i % 10 == 9)
            {
                // 5,000 datagrams a second, about 53 Mbit/s: a loaded machine keeps up.
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(i) * 200));
            }
        }
    };
    ASSERT_TRUE(WaitFor([&] {
        send(10, 0);
        return received.Count() > 0;
    }));
    // Until the count stops growing: on a loaded machine ristsender's own input may drop some.
    auto settle = [&] {
        size_t last = received.Count();
        for (;;)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const size_t now = received.Count();
            if (now == last)
            {
                return now;
            }
            last = now;
        }
    };
#if defined(QOR_RIST_SANITIZED)
    const uint32_t warmUp = 1000;
    const uint32_t measured = 3000;
#else
    const uint32_t warmUp = 10000;
    const uint32_t measured = 30000;
#endif
    send(warmUp, 100);
    const size_t before = settle();
    const long rssAfterWarmUp = RssKb();
    send(measured, 200000);
    const size_t during = settle() - before;
    close(fd);
    EXPECT_EQ(received.Count(), receiver->GetFreedBlocks());
#if !defined(QOR_RIST_SANITIZED)
    ASSERT_GT(during, 15000u) << "too few blocks arrived to tell";
    const long growth = RssKb() - rssAfterWarmUp;
    // 15,000 blocks of 1316 bytes kept would be over 20 MB.
    EXPECT_LT(growth, 8 * 1024) << "RSS grew by " << growth << " KiB over " << during << " blocks";
    std::printf("RSS grew by %ld KiB over %zu blocks\n", growth, during);
#else
    (void)rssAfterWarmUp;
    (void)during;
#endif
}

TEST_F(LayerTest, AListenerThatNamesItsSendersRefusesOthers)
{
    const unsigned short port = EvenPort();
    TestSupport::StdoutCapture capture;
    auto receiver = Receiver(MAIN);
    RistLib::Peer* in = receiver->CreatePeer(0, PeerConfig(Listen(port)), {Zu::CIpAddress(std::string("127.0.0.9"))});
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(0, receiver->Start());
    auto sender = Sender(MAIN);
    ASSERT_NE(nullptr, sender->CreatePeer(0, PeerConfig(To(port)), {}));
    ASSERT_EQ(0, sender->Start());
    ASSERT_TRUE(WaitFor([&] { return receiver->GetLastConnectError(in) == RistLib::CONNECT_ERROR_REFUSED; }));
    for (uint32_t i = 0; i < 50; ++i)
    {
        Write(*sender, i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(0u, received.Count());
    EXPECT_NE(RistLib::PEER_STATE_CONNECTED, receiver->GetPeerState(in));
    const std::string text = capture.Text();
    const std::string line = "refused sender 127.0.0.1:";
    ASSERT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "refusals are logged once per address";

    // The same sender named by the link gets through.
    receiver.reset();
    received.numbers.clear();
    receiver = Receiver(MAIN);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port)), {Zu::CIpAddress(std::string("127.0.0.1"))}));
    ASSERT_EQ(0, receiver->Start());
    ASSERT_TRUE(WaitFor([&] {
        Write(*sender, 7);
        return received.Count() > 0;
    }));
}

// A listening link made on a started context: the library's threads may accept a client on its
// new peer before the link's record has taken that peer. Such a client (accepted here inside that
// window, held open by the hook) is the link's like any later one: the link is connected while
// the client is heard, over more than a session timeout of reports every 100 ms.
TEST_F(LayerTest, AClientAcceptedWhileItsLinkIsMadeIsKept)
{
    const unsigned short listenPort = EvenPort();
    auto sender = Sender(MAIN);
    ASSERT_NE(nullptr, sender->CreatePeer(0, PeerConfig(To(EvenPort())), {}));
    ASSERT_EQ(0, sender->Start());
    std::unique_ptr<RistLib::Context> client;
    bool accepted = false;
    RistLib::SetPeerMadeHook([&](RistLib::Context& context, int index) {
        if (&context != sender.get() || index != 1)
        {
            return;
        }
        client = Receiver(MAIN);
        RistLib::Peer* peer = client->CreatePeer(0, PeerConfig(To(listenPort)), {});
        // The client hears the sender only once the sender has accepted it.
        accepted = peer != nullptr && client->Start() == 0 &&
                   WaitFor([&] { return client->GetPeerState(peer) == RistLib::PEER_STATE_CONNECTED; });
    });
    RistLib::Peer* listening = sender->CreatePeer(1, PeerConfig(Listen(listenPort)), {});
    RistLib::SetPeerMadeHook(nullptr);
    ASSERT_TRUE(accepted) << "the client was not accepted while its link was made";
    ASSERT_NE(nullptr, listening);
    ASSERT_TRUE(WaitFor([&] { return sender->GetPeerState(listening) == RistLib::PEER_STATE_CONNECTED; }))
        << sender->GetPeerState(listening);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end)
    {
        ASSERT_EQ(RistLib::PEER_STATE_CONNECTED, sender->GetPeerState(listening));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A sender's links each report what their own library peers report, never another's. Link 1
// listens and names its one client: a peer calling from elsewhere is refused (the library numbers
// a new peer at each of its tries), the named client is heard. Link 2, a backup, goes on the air
// after them and again after being taken off: waiting while nobody answers it, connected with its
// receiver, dead once that is gone, whatever link 1's peers do; and link 1 dead once its own
// client is gone while link 2's receiver is heard. In the simple profile the library's receivers
// cannot call a listening sender: there link 1 has only the refused peer (a sender), and waits.
class OwnPeersTest : public LayerTest
{
protected:
    void LinksReportTheirOwnPeers(int profile);
};

void OwnPeersTest::LinksReportTheirOwnPeers(int profile)
{
    TestSupport::PeerLink elsewhere(profile == SIMPLE ? "10.87.1" : "10.87.2", "r");
    ASSERT_TRUE(elsewhere.Ok());
    const unsigned short listenPort = EvenPort();
    const unsigned short backupPort = EvenPort();
    const unsigned short feedPort = EvenPort();
    auto sender = Sender(profile);
    // Link 1's client has a longer timeout: it must stay connected throughout on a busy machine.
    rist_peer_config listenConfig = PeerConfig("@0.0.0.0:" + std::to_string(listenPort));
    listenConfig.session_timeout = 2000;
    RistLib::Peer* listening = sender->CreatePeer(0, listenConfig, {Zu::CIpAddress(std::string("127.0.0.1"))});
    RistLib::Peer* backup = sender->CreatePeer(1, PeerConfig(To(backupPort)), {}, false);
    ASSERT_TRUE(listening != nullptr && backup != nullptr);
    ASSERT_EQ(0, sender->Start());
    auto state = [&](RistLib::Peer* peer) { return sender->GetPeerState(peer); };

    const bool withClient = profile == MAIN;
    const RistLib::PeerState_e clientState = withClient ? RistLib::PEER_STATE_CONNECTED : RistLib::PEER_STATE_WAITING;
    std::unique_ptr<RistLib::Context> client;
    if (withClient)
    {
        client = Receiver(profile);
        ASSERT_NE(nullptr, client->CreatePeer(0, PeerConfig(To(listenPort)), {}));
        ASSERT_EQ(0, client->Start());
        ASSERT_TRUE(WaitFor([&] { return state(listening) == RistLib::PEER_STATE_CONNECTED; }));
    }
    const std::string url = "rist://" + elsewhere.LocalAddress() + ":" + std::to_string(listenPort) +
                            "?keepalive-interval=100&session-timeout=800";
    std::vector<std::string> args = {"ip", "netns", "exec", elsewhere.Ns()};
    if (withClient)
    {
        args.insert(args.end(), {"ristreceiver", "-i", url, "-o", "udp://127.0.0.1:9"});
    }
    else
    {
        // It calls once it has something to send: datagrams from here.
        args.insert(args.end(), {"ristsender", "-i", "udp://" + elsewhere.RemoteAddress() + ":" + std::to_string(feedPort),
                                 "-o", url});
    }
    args.insert(args.end(), {"-p", std::to_string(profile), "-v", "3", "-S", "0"});
    TestSupport::Process refused(args);
    const int feed = UdpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(feedPort);
    inet_pton(AF_INET, elsewhere.RemoteAddress().c_str(), &to.sin_addr);
    const unsigned char datagram[188] = {0x47, 0x1F, 0xFF, 0x10};
    ASSERT_TRUE(WaitFor([&] {
        sendto(feed, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        return sender->GetLastConnectError(listening) == RistLib::CONNECT_ERROR_REFUSED;
    }));
    close(feed);

    // Longer than the session timeout, with reports every 100 ms: another peer's would show.
    auto holds = [&](RistLib::PeerState_e listeningState, RistLib::PeerState_e backupState) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end)
        {
            const RistLib::PeerState_e first = state(listening);
            const RistLib::PeerState_e second = state(backup);
            if (first != listeningState || second != backupState)
            {
                ADD_FAILURE() << "link 1 " << first << ", link 2 " << second;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::unique_ptr<RistLib::Context> receiver;
    auto backupAnswered = [&] {
        receiver = Receiver(profile);
        return receiver->CreatePeer(0, PeerConfig(Listen(backupPort)), {}) != nullptr && receiver->Start() == 0 &&
               WaitFor([&] { return state(backup) == RistLib::PEER_STATE_CONNECTED; });
    };
    for (const char* round : {"first on the air", "on the air again"})
    {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, sender->SetPeerWeight(backup, 1));
        holds(clientState, RistLib::PEER_STATE_WAITING);
        ASSERT_TRUE(backupAnswered());
        receiver.reset();
        ASSERT_TRUE(WaitFor([&] { return state(backup) == RistLib::PEER_STATE_DEAD; }));
        EXPECT_EQ(RistLib::CONNECT_ERROR_TIMED_OUT, sender->GetLastConnectError(backup));
        EXPECT_EQ(clientState, state(listening));
        ASSERT_EQ(0, sender->SetPeerWeight(backup, -1));
        EXPECT_EQ(RistLib::PEER_STATE_IDLE, state(backup));
    }

    if (!withClient)
    {
        return;
    }
    ASSERT_EQ(0, sender->SetPeerWeight(backup, 1));
    ASSERT_TRUE(backupAnswered());
    client.reset();
    ASSERT_TRUE(WaitFor([&] { return state(listening) == RistLib::PEER_STATE_DEAD; }));
    EXPECT_EQ(RistLib::PEER_STATE_CONNECTED, state(backup));
}

TEST_F(OwnPeersTest, SimpleProfile)
{
    LinksReportTheirOwnPeers(SIMPLE);
}

TEST_F(OwnPeersTest, MainProfile)
{
    LinksReportTheirOwnPeers(MAIN);
}

// When a sender's receiver counts as gone (timeout 1000 ms, report rounds of 200 ms): each case
// is the library's report rounds since the receiver was first heard ('h' a round in which it was
// heard, '.' one without) and how long ago, on our clock, it was last heard. A library thread
// that did not run (few or no rounds) never makes a live receiver gone however long our clock
// says it has been; rounds without it that cover half the timeout do, once our clock agrees
// (the library stops reporting a peer it has given up on).
TEST(LayerLiveness, GoneOnlyWhenOurClockAndTheLibrarysReportsAgree)
{
    const struct
    {
        const char* rounds;
        uint64_t sinceHeard;
        bool silent;
    } cases[] = {
        {"", 5000, false},        // never heard
        {"......", 5000, false},  // never heard
        {"h", 5000, false},       // the library thread did not run since
        {"h.", 5000, false},      // 200 ms of rounds without
        {"h..", 5000, false},     // 400 ms
        {"h...", 5000, true},     // 600 ms
        {"h.....", 900, false},   // our clock: within the timeout
        {"h.....", 1001, true},
        {"h.....h", 5000, false}, // heard again
        {"h.h.h.h.h.h", 5000, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.rounds) + " " + std::to_string(c.sinceHeard));
        RistLib::Liveness liveness;
        for (const char* round = c.rounds; *round != '\0'; ++round)
        {
            if (*round == 'h')
            {
                liveness.Heard(100000);
            }
            liveness.Round(200);
        }
        EXPECT_EQ(c.silent, liveness.Silent(100000 + c.sinceHeard, 1000));
        EXPECT_EQ(std::strchr(c.rounds, 'h') != nullptr, liveness.EverHeard());
    }
    // A library peer made anew starts from nothing heard.
    RistLib::Liveness remade;
    remade.Heard(0);
    remade.Reset();
    EXPECT_FALSE(remade.EverHeard());
}

TEST(LayerText, RemoteTextIsEscapedAndBounded)
{
    struct Case
    {
        std::string in;
        size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"auth,1.2.3.4:5,6.7.8.9:10", 100, "auth,1.2.3.4:5,6.7.8.9:10"},
        {std::string("a\nb\rc\0d", 7), 100, "a\\x0Ab\\x0Dc\\x00d"},
        {"back\\slash", 100, "back\\x5Cslash"},
        {"\x1b[31mred", 100, "\\x1B[31mred"},
        {"abcdefgh", 4, "abcd..."},
        {"\xff\xfe", 100, "\\xFF\\xFE"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.out, RistLib::EscapeRemoteText(c.in.data(), c.in.size(), c.limit));
    }
}

TEST(LayerTime, NtpTimeIsTheWallClock)
{
    const uint64_t ntp = RistLib::TimestampNtp();
    const uint64_t unixSeconds = static_cast<uint64_t>(time(nullptr));
    const uint64_t ntpSeconds = ntp >> 32;
    EXPECT_NEAR(static_cast<double>(unixSeconds + 2208988800ULL), static_cast<double>(ntpSeconds), 2.0);
}
} // namespace
