// Links of a running sender taken off the air and put back every 50 to 200 ms while media flows
// at about 4 Mbit/s over two paths that lose 3 % of their datagrams each way (nftables random
// drop), in the simple and in the main profile: link 1 into a receiver context of ours, link 2
// into ristreceiver. Receivers ask for what the loss took, so retransmission requests of a link
// are queued when it is destroyed. Whatever the sanitizer tree finds inside the library or our
// layer fails the run; besides, both receivers keep getting what was written (ours each payload
// at most once), and the newest payloads once the links stay on the air.

#include "RistLayerSupport.h"
#include "RistPeerSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace RistTest;

namespace
{
// Payload numbers out of ristreceiver's UDP output, datagram by datagram.
std::vector<uint32_t> Numbers(UdpCollector& collector)
{
    // The sizes first: the data read after them holds at least the datagrams they count.
    const std::vector<size_t> sizes = collector.Sizes();
    const Bytes data = collector.Data();
    std::vector<uint32_t> numbers;
    size_t offset = 0;
    for (size_t size : sizes)
    {
        uint32_t number = 0;
        if (size >= 4 && offset + 4 <= data.size())
        {
            std::memcpy(&number, data.data() + offset, 4);
            numbers.push_back(number);
        }
        offset += size;
    }
    return numbers;
}

// Only payloads that were written; with `once`, each at most once: our receiver drops late copies
// and retransmissions (many here, as links go and come) instead of handing them out again.
// ristreceiver's library (Debian's 0.2.7) now and then hands one out twice.
::testing::AssertionResult Delivered(std::vector<uint32_t> numbers, uint32_t written, bool once)
{
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i < numbers.size(); ++i)
    {
        if (numbers[i] == 0 || numbers[i] > written)
        {
            return ::testing::AssertionFailure() << "payload " << numbers[i] << " was never written";
        }
        if (once && i > 0 && numbers[i] == numbers[i - 1])
        {
            return ::testing::AssertionFailure() << "payload " << numbers[i] << " twice";
        }
    }
    return ::testing::AssertionSuccess();
}

// About 8 s of steps: each link goes off and comes back 16 times.
const int STEPS = 64;

class ChurnTest : public LayerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ChurnTest, LinksGoOffAndBackWhileMediaFlowsOverLossyPaths)
{
    const int profile = GetParam();
    const Variant& variant = VARIANTS[profile == SIMPLE ? 0 : 1];
    const unsigned short port1 = EvenPort();
    const unsigned short port2 = EvenPort();
    const unsigned short udpPort = EvenPort();
    NftRules nft;
    ASSERT_TRUE(nft.Ok());
    ASSERT_TRUE(nft.Lose(port1, static_cast<unsigned short>(port1 + 1), 3));
    ASSERT_TRUE(nft.Lose(port2, static_cast<unsigned short>(port2 + 1), 3));

    auto receiver = Receiver(profile);
    ASSERT_NE(nullptr, receiver->CreatePeer(0, PeerConfig(Listen(port1)), {}));
    ASSERT_EQ(0, receiver->Start());
    UdpCollector output(udpPort);
    TestSupport::Process ristreceiver(ReceiverArgs(variant, RistUrl("127.0.0.1", port2, true), udpPort));

    auto sender = Sender(profile);
    RistLib::Peer* links[2] = {sender->CreatePeer(0, PeerConfig(To(port1)), {}),
                               sender->CreatePeer(1, PeerConfig(To(port2)), {})};
    ASSERT_TRUE(links[0] != nullptr && links[1] != nullptr);
    ASSERT_EQ(0, sender->Start());
    ASSERT_TRUE(WaitFor([&] {
        return sender->GetPeerState(links[0]) == RistLib::PEER_STATE_CONNECTED &&
               sender->GetPeerState(links[1]) == RistLib::PEER_STATE_CONNECTED;
    }));

    // 1316 bytes every 2.5 ms.
    std::atomic<bool> quit{false};
    std::atomic<uint32_t> written{0};
    std::thread media([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint32_t number = 1; !quit.load(); ++number)
        {
            TryWrite(*sender, number);
            written.store(number);
            next += std::chrono::microseconds(2500);
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return received.Count() > 50 && output.Sizes().size() > 50; }));

    // One link changes at each step, each goes off every fourth step and the two are never off
    // together; the steps are 50 to 200 ms apart, from a fixed sequence.
    const bool pattern[4][2] = {{false, true}, {true, true}, {true, false}, {true, true}};
    uint32_t random = 12345;
    for (int step = 0; step < STEPS; ++step)
    {
        const bool* on = pattern[step % 4];
        for (int link = 0; link < 2; ++link)
        {
            const bool isOn = sender->GetPeerWeight(links[link]) >= 0;
            if (isOn != on[link])
            {
                ASSERT_EQ(0, sender->SetPeerWeight(links[link], on[link] ? 0 : -1)) << "step " << step;
            }
        }
        random = random * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + (random >> 16) % 151));
    }
    ASSERT_EQ(0, sender->SetPeerWeight(links[0], 0));
    ASSERT_EQ(0, sender->SetPeerWeight(links[1], 0));

    // Both on the air again: each receiver gets what is written from now on.
    const uint32_t settled = written.load() + 200;
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<uint32_t> first = received.Numbers();
        const std::vector<uint32_t> second = Numbers(output);
        return !first.empty() && first.back() > settled && !second.empty() && second.back() > settled;
    }, 15000)) << "the stream did not continue on both links";
    quit.store(true);
    media.join();

    EXPECT_GT(nft.Packets("dropped"), 0u);
    RistLib::FlowStatistics_t stats;
    ASSERT_TRUE(sender->GetFlowStatistics(stats, false));
    EXPECT_GT(stats.resentPackets, 0u) << "the receivers asked for nothing: the retransmission path was not run";
    const std::vector<uint32_t> first = received.Numbers();
    const std::vector<uint32_t> second = Numbers(output);
    EXPECT_TRUE(Delivered(first, written.load(), true)) << "our receiver";
    EXPECT_TRUE(Delivered(second, written.load(), false)) << "ristreceiver";
    // Each link was on the air three steps in four.
    EXPECT_GT(first.size(), written.load() / 4) << "our receiver";
    EXPECT_GT(second.size(), written.load() / 4) << "ristreceiver";
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChurnTest, ::testing::Values(SIMPLE, MAIN),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIMPLE ? "Simple" : "Main");
                         });
} // namespace
