// When the library contexts of inputs and outputs are made, and what never waits for them.
//  - A configuration with no link the library could be given a peer for makes no context (a
//    sender's is over 11 MB, and one made again every connect and recreate wait brings no link):
//    the input or output reads as connecting until a configuration with such a link, which makes
//    exactly one.
//  - Making and destroying a context waits for every other being made or destroyed in the
//    process; the calls of the server's configuration path and status poll (Start, Stop, a
//    status read, a reset of the counters) must not wait with it, whether the context is being
//    replaced by a configuration or remade by the input's own thread.

#include "RistPeerSupport.h"
#include "VideoLanRistSocketBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace RistTest;

namespace
{
// The connect and recreate pauses made short: the old rhythm, a context made every pause,
// would make several in each wait below.
class ContextsTest : public testing::Test
{
protected:
    VideoLanRistTimingScope m_Timing{VideoLanRistTiming_t::All(30)};
};

// An address no interface of this machine has: a link listening there cannot be made.
const char* const NOT_HERE = "10.255.255.1";

struct Unbuildable_t
{
    const char* what;
    bool input;
    std::function<void(Qor::RistInputConfig_t&, Qor::RistOutputConfig_t&)> change;
};

TEST_F(ContextsTest, NoLinkToBuildMakesNoContextUntilOneComes)
{
    const Unbuildable_t cases[] = {
        {"output without a link", false, [](Qor::RistInputConfig_t&, Qor::RistOutputConfig_t& out) { out.interfaces.clear(); }},
        {"output whose links are all switched off", false,
         [](Qor::RistInputConfig_t&, Qor::RistOutputConfig_t& out) {
             out.interfaces[2] = out.interfaces[1];
             out.interfaces[1].linkEnabled = false;
             out.interfaces[2].linkEnabled = false;
         }},
        {"output with DTLS", false,
         [](Qor::RistInputConfig_t&, Qor::RistOutputConfig_t& out) { out.cryptoMode = Qor::RIST_CRYPTO_DTLS; }},
        {"input without a link", true, [](Qor::RistInputConfig_t& in, Qor::RistOutputConfig_t&) { in.interfaces.clear(); }},
        {"input with DTLS", true,
         [](Qor::RistInputConfig_t& in, Qor::RistOutputConfig_t&) { in.cryptoMode = Qor::RIST_CRYPTO_DTLS; }},
    };
    for (const Unbuildable_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const unsigned short port = EvenPort();
        const Qor::RistInputConfig_t goodIn = InputConfig(VARIANTS[1], port);
        const Qor::RistOutputConfig_t goodOut = OutputConfig(VARIANTS[1], port);
        Qor::RistInputConfig_t in = goodIn;
        Qor::RistOutputConfig_t out = goodOut;
        c.change(in, out);
        std::unique_ptr<VideoLanRistTsInput> input;
        std::unique_ptr<VideoLanRistTsOutput> output;
        const uint64_t before = VideoLanRistSocketBase::ContextsMade();
        if (c.input)
        {
            input.reset(new VideoLanRistTsInput());
            input->Configure(in);
            input->Start();
        }
        else
        {
            output.reset(new VideoLanRistTsOutput());
            output->Configure(out);
        }
        // Time for a dozen connect and recreate rounds of the old rhythm.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(before, VideoLanRistSocketBase::ContextsMade());
        if (c.input)
        {
            Qor::RistInputStatus_t status;
            status.linksStatus[1];
            input->GetStatus(status);
            EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.connectionState);
            EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.linksStatus[1].connectionState);
            EXPECT_EQ(0u, status.reconnections);
        }
        else
        {
            Qor::RistOutputStatus_t status;
            status.linksStatus[1];
            output->GetStatus(status);
            EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.connectionState);
            EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.linksStatus[1].connectionState);
            EXPECT_EQ(0u, status.reconnections);
            EXPECT_EQ(0u, status.sentPackets);
        }

        // A link that can be built (its peer, silent, is waited for): one context, kept.
        if (c.input)
        {
            input->Configure(goodIn);
        }
        else
        {
            output->Configure(goodOut);
        }
        EXPECT_EQ(before + 1, VideoLanRistSocketBase::ContextsMade());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(before + 1, VideoLanRistSocketBase::ContextsMade());
    }
}

// Calls made on threads of their own while the library's context work is held: each must return
// while it is still held. Those still waiting are waited for once it is let go (the futures end
// with the object, after the hold).
class Calls
{
public:
    void Start(const std::function<void()>& call)
    {
        m_Calls.push_back(std::async(std::launch::async, call));
    }
    // Whether every call returned within the bound.
    bool AllReturned(std::chrono::milliseconds bound = std::chrono::milliseconds(3000))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (std::future<void>& call : m_Calls)
        {
            if (call.wait_until(end) != std::future_status::ready)
            {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::future<void>> m_Calls;
};

TEST_F(ContextsTest, NothingWaitsForTheLibrarysContextWork)
{
    const unsigned short port = EvenPort();
    // An input and an output, each with a group whose peer waits for its other side.
    VideoLanRistTsInput input;
    input.Configure(InputConfig(VARIANTS[1], port));
    input.Start();
    VideoLanRistTsOutput output;
    output.Configure(OutputConfig(VARIANTS[1], EvenPort()));
    // An input whose only link cannot be made: its thread destroys and makes its group again and
    // again.
    VideoLanRistTsInput remaking;
    remaking.Configure(InputConfig(VARIANTS[1], EvenPort(), NOT_HERE));
    remaking.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    Calls configures;
    Calls others;
    uint64_t before = 0;
    {
        RistLib::ContextWorkHold hold;
        // Counted once the hold is in place: a context being made when it was asked for is done.
        before = VideoLanRistSocketBase::ContextsMade();
        // Both are now held up destroying their group (the remaking input's thread too, in its
        // next round).
        configures.Start([&] { input.Configure(InputConfig(VARIANTS[1], port)); });
        configures.Start([&] { output.Configure(OutputConfig(VARIANTS[1], EvenPort())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(before, VideoLanRistSocketBase::ContextsMade());
        for (Qor::RistTsInput* held : {static_cast<Qor::RistTsInput*>(&input), static_cast<Qor::RistTsInput*>(&remaking)})
        {
            others.Start([held] {
                held->Stop();
                Qor::RistInputStatus_t status;
                status.linksStatus[1];
                held->GetStatus(status);
                status.resetStatistics = true;
                held->GetStatus(status);
                status.resetStatistics = false;
                status.linksStatus[1].resetStatistics = true;
                held->GetStatus(status);
                held->Start();
            });
        }
        others.Start([&] {
            Qor::RistOutputStatus_t status;
            status.linksStatus[1];
            output.GetStatus(status);
            status.resetStatistics = true;
            output.GetStatus(status);
            output.SetTpPerPacket(3);
        });
        EXPECT_TRUE(others.AllReturned()) << "a call waited for the library's context work";
        EXPECT_EQ(before, VideoLanRistSocketBase::ContextsMade());
        EXPECT_FALSE(configures.AllReturned(std::chrono::milliseconds(0)))
            << "the configurations did not wait: the hold held nothing";
    }
    EXPECT_TRUE(configures.AllReturned(std::chrono::milliseconds(30000)));
    EXPECT_LE(before + 2, VideoLanRistSocketBase::ContextsMade());
    input.Stop();
}
} // namespace
