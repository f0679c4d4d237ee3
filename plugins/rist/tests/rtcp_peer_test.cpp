// Simple-profile links whose RTCP peer cannot be made: the library makes the data peer, then
// fails to make the socket of the RTCP peer (its port, the one above, held by another program,
// or no descriptor left). The attempt leaves nothing behind (no socket; no memory, which the
// AddressSanitizer build's LeakSanitizer checks), nothing crashes, the link says so once while
// it lasts, and once the cause is gone the link is made and connects to its other side.

#include "RistLayerSupport.h"
#include "RistPeerSupport.h"
#include "VideoLanRistSocketBase.h"

#include "TestSupport/StdoutCapture.h"
#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace RistTest;

namespace
{
// While it lives, this process can make one more descriptor and not a second: every one below
// the next free one is taken, and the limit is set just above it. Nothing else of the process
// may make one meanwhile (the contexts' threads make none).
class OneDescriptorLeft
{
public:
    OneDescriptorLeft()
    {
        getrlimit(RLIMIT_NOFILE, &m_Before);
        int fd = -1;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && IsBelowHighest(fd))
        {
            m_Fillers.push_back(fd);
        }
        if (fd < 0)
        {
            return;
        }
        close(fd);
        rlimit limit = m_Before;
        limit.rlim_cur = static_cast<rlim_t>(fd) + 1;
        m_Ok = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OneDescriptorLeft()
    {
        setrlimit(RLIMIT_NOFILE, &m_Before);
        for (int fd : m_Fillers)
        {
            close(fd);
        }
    }
    OneDescriptorLeft(const OneDescriptorLeft&) = delete;
    OneDescriptorLeft& operator=(const OneDescriptorLeft&) = delete;

    bool Ok() const { return m_Ok; }

private:
    // Whether a descriptor above `fd` is open: the gaps below it are filled first.
    static bool IsBelowHighest(int fd)
    {
        for (int above = fd + 1; above < fd + 256; ++above)
        {
            if (fcntl(above, F_GETFD) != -1)
            {
                return true;
            }
        }
        return false;
    }

    rlimit m_Before{};
    std::vector<int> m_Fillers;
    bool m_Ok = false;
};

struct RtcpCase_t
{
    const char* what;
    bool sender;
    bool listening;
    bool portTaken; // else: no descriptor left for the RTCP socket
    bool connect;   // then connects to its other side (a calling sender and a listening receiver
                    // are the ends the library pairs in this profile)
};

TEST_F(LayerTest, APeerWhoseRtcpPeerCannotBeMadeLeavesNothingAndIsMadeLater)
{
    const RtcpCase_t cases[] = {
        {"receiver listening, the port above held", false, true, true, true},
        {"receiver listening, no descriptor left", false, true, false, false},
        {"receiver calling, no descriptor left", false, false, false, false},
        {"sender listening, no descriptor left", true, true, false, false},
        {"sender calling, no descriptor left", true, false, false, true},
    };
    for (const RtcpCase_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const unsigned short port = EvenPort();
        std::unique_ptr<RistLib::Context> context = c.sender ? Sender(SIMPLE) : Receiver(SIMPLE);
        ASSERT_EQ(0, context->Start());
        const rist_peer_config config = PeerConfig(c.listening ? Listen(port) : To(port));
        {
            std::unique_ptr<TestSupport::HeldUdpPort> holder;
            std::unique_ptr<OneDescriptorLeft> limit;
            if (c.portTaken)
            {
                holder.reset(new TestSupport::HeldUdpPort("127.0.0.1", static_cast<unsigned short>(port + 1)));
                ASSERT_TRUE(holder->Bound());
            }
            const size_t sockets = OpenSockets();
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                if (!c.portTaken)
                {
                    limit.reset(new OneDescriptorLeft());
                    ASSERT_TRUE(limit->Ok());
                }
                EXPECT_EQ(nullptr, context->CreatePeer(0, config, {}));
                limit.reset();
                EXPECT_EQ(sockets, OpenSockets()) << "the data peer's socket stayed open";
            }
        }
        // The cause gone, the link is made, and waits for its other side.
        RistLib::Peer* peer = context->CreatePeer(0, config, {});
        ASSERT_NE(nullptr, peer);
        EXPECT_EQ(RistLib::PEER_STATE_WAITING, context->GetPeerState(peer));
        if (!c.connect)
        {
            continue;
        }
        std::unique_ptr<RistLib::Context> other = c.sender ? Receiver(SIMPLE) : Sender(SIMPLE);
        ASSERT_NE(nullptr, other->CreatePeer(0, PeerConfig(c.sender ? Listen(port) : To(port)), {}));
        ASSERT_EQ(0, other->Start());
        RistLib::Context& sender = c.sender ? *context : *other;
        RistLib::Peer* link = c.sender ? peer : sender.GetPeer(0);
        EXPECT_TRUE(WaitFor([&] {
            TryWrite(sender, 1);
            return sender.GetPeerState(link) == RistLib::PEER_STATE_CONNECTED && received.Count() > 0;
        }));
    }
}

// Port 65535 has no port above it for RTCP: a simple-profile sender's RTCP port wrapped to 0,
// and its first report there stopped the process on the library's assertion. Such a peer
// cannot be made, in either direction, and leaves nothing behind; a receiver refuses the odd
// port already.
TEST_F(LayerTest, APortWithNoPortAboveItForRtcpMakesNoPeer)
{
    const struct
    {
        const char* what;
        bool sender;
        std::string address;
    } cases[] = {
        {"sender calling", true, To(65535)},
        {"sender listening", true, Listen(65535)},
        {"receiver listening", false, Listen(65535)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RistLib::Context> context = c.sender ? Sender(SIMPLE) : Receiver(SIMPLE);
        ASSERT_EQ(0, context->Start());
        const size_t sockets = OpenSockets();
        EXPECT_EQ(nullptr, context->CreatePeer(0, PeerConfig(c.address), {}));
        EXPECT_EQ(sockets, OpenSockets()) << "the data peer's socket stayed open";
    }
}

// A simple-profile RIST input listening on a port whose next port another program holds: no
// context can give it its link. The input stays up and says so once, however often it tries;
// once the port is free, the output on the other side connects to it.
TEST(RistRtcpPeer, AnInputWhoseRtcpPortIsHeldConnectsOnceItIsFree)
{
    VideoLanRistTimingScope timing(VideoLanRistTiming_t::All(30));
    TestSupport::StdoutCapture capture;
    const unsigned short port = EvenPort();
    const std::string failing = "Could not add peer @127.0.0.1:" + std::to_string(port) + ".";
    const std::string made = "Peer @127.0.0.1:" + std::to_string(port) + " added after it could not be.";
    VideoLanRistTsInput input;
    {
        TestSupport::HeldUdpPort holder("127.0.0.1", static_cast<unsigned short>(port + 1));
        ASSERT_TRUE(holder.Bound());
        const uint64_t contexts = VideoLanRistSocketBase::ContextsMade();
        input.Configure(InputConfig(VARIANTS[0], port));
        input.Start();
        ASSERT_TRUE(WaitFor([&] { return VideoLanRistSocketBase::ContextsMade() >= contexts + 4; }))
            << "the input does not try again";
        EXPECT_EQ(1u, capture.Count(failing));
        Qor::RistInputStatus_t status;
        status.linksStatus[1];
        input.GetStatus(status);
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.connectionState);
        EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.linksStatus[1].connectionState);
    }
    VideoLanRistTsOutput output;
    output.Configure(OutputConfig(VARIANTS[0], port));
    EXPECT_TRUE(WaitFor([&] {
        return input.GetConnectionState() == RIST_SOCKET_STATE_CONNECTED &&
               output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED;
    }));
    EXPECT_EQ(1u, capture.Count(failing));
    EXPECT_EQ(1u, capture.Count(made));
}
} // namespace
