// Statistics over a lossy path on loopback: the counts of lost, retransmitted and recovered
// packets agree with what srt-live-transmit reports of the same connection (-s, full counters).

#include "SrtTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace SrtTest;

namespace
{
// Drops about `percent` of the UDP datagrams sent to `port` on loopback: with tc netem where
// the kernel has it, else with an nftables random drop. Removed on destruction.
class Loss
{
public:
    Loss(uint16_t port, int percent)
    {
        m_Netem = TestSupport::Run({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss",
                                    std::to_string(percent) + "%"}) == 0;
        if (!m_Netem)
        {
            m_Ok = TestSupport::Run({"nft", "add", "table", "inet", "loss"}) == 0 &&
                   TestSupport::Run({"nft", "add", "chain", "inet", "loss", "out",
                                     "{ type filter hook output priority 0 ; }"}) == 0 &&
                   TestSupport::Run({"nft", "add", "rule", "inet", "loss", "out", "udp", "dport", std::to_string(port),
                                     "numgen", "random", "mod", "100", "<", std::to_string(percent), "drop"}) == 0;
        }
    }

    ~Loss()
    {
        Remove();
    }

    void Remove()
    {
        if (m_Netem)
        {
            TestSupport::Run({"tc", "qdisc", "del", "dev", "lo", "root"});
        }
        else
        {
            TestSupport::Run({"nft", "delete", "table", "inet", "loss"});
        }
        m_Netem = false;
        m_Ok = false;
    }

    bool Ok() const
    {
        return m_Netem || m_Ok;
    }

private:
    bool m_Netem = false;
    bool m_Ok = false;
};

// One counter of the last JSON report: `section` is "send" or "recv".
long long Counter(const std::string& report, const std::string& section, const std::string& name)
{
    const size_t at = report.find("\"" + section + "\":{");
    if (at == std::string::npos)
    {
        return -1;
    }
    const size_t field = report.find("\"" + name + "\":", at);
    return field == std::string::npos ? -1 : std::atoll(report.c_str() + field + name.size() + 3);
}

std::string LastLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line))
    {
        if (line.find("\"send\"") != std::string::npos)
        {
            last = line;
        }
    }
    return last;
}

// Within a quarter or 3 packets of each other: a sender counts a packet once more for every
// time its retransmission is lost again, a receiver does not.
void ExpectAgree(long long ours, long long theirs, const char* what)
{
    const long long slack = std::max<long long>(3, theirs / 4);
    EXPECT_LE(std::llabs(ours - theirs), slack) << what << ": ours " << ours << ", the peer's " << theirs;
}

class SrtStats : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qor-srt-stats-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_Dir = dir;
    }
    void TearDown() override
    {
        TestSupport::Run({"rm", "-rf", m_Dir});
    }

    std::vector<std::string> Peer(const std::string& in, const std::string& out)
    {
        return {DebianLiveTransmit(), "-q", "-loglevel:fatal", "-s:50", "-f", "-pf:json",
                "-statsout:" + m_Dir + "/stats.json", in, out};
    }

    std::string m_Dir;
};

TEST_F(SrtStats, InputCountsAgreeWithTheSendingPeer)
{
    const uint16_t port = FreeUdpPort();
    const uint16_t udp = FreeUdpPort();
    Collector collector;
    HaivisionSrtTsInput input;
    input.SetTimings(FastTimings());
    collector.Attach(input);
    input.Configure(ListenerInput(port));
    input.Start();
    TestSupport::Process peer(Peer("udp://:" + std::to_string(udp), "srt://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(WaitFor([&] { return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
    const Bytes run = TsRun(0, 7);
    ASSERT_TRUE(Prime(udp, collector, run));
    {
        Loss loss(port, 5);
        ASSERT_TRUE(loss.Ok());
        for (int i = 0; i < 1500; ++i)
        {
            SendUdp(udp, run.data(), run.size());
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Without loss now: the peer's next reports carry its final counts.
    for (int i = 0; i < 200; ++i)
    {
        SendUdp(udp, run.data(), run.size());
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string report = LastLine(m_Dir + "/stats.json");
    ASSERT_FALSE(report.empty());
    Qor::SrtInputStatus_t status;
    input.GetStatus(status);
    const long long lost = Counter(report, "send", "packetsLost");
    const long long resent = Counter(report, "send", "packetsRetransmitted");
    EXPECT_GT(lost, 20);
    ExpectAgree(status.lostPackets, lost, "lost");
    ExpectAgree(status.links[1].lostPackets, lost, "lost on the link");
    // Recovered are the lost ones that did not come too late (a retransmission can be lost
    // again and miss its time).
    EXPECT_EQ(status.lostPackets - status.uncorrectedPackets, status.recoveredPackets);
    EXPECT_GT(status.recoveredPackets, lost / 2);
    EXPECT_GE(resent, lost);
    EXPECT_GT(status.naks, 0);
    EXPECT_EQ(status.naks, status.links[1].naks);
}

TEST_F(SrtStats, OutputCountsAgreeWithTheReceivingPeer)
{
    const uint16_t port = FreeUdpPort();
    const uint16_t udp = FreeUdpPort();
    UdpSink sink(udp);
    TestSupport::Process peer(Peer("srt://:" + std::to_string(port) + "?mode=listener", "udp://127.0.0.1:" + std::to_string(udp)));
    HaivisionSrtTsOutput output;
    output.SetTimings(FastTimings());
    output.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
    uint32_t serial = 0;
    auto send = [&](int messages) {
        for (int i = 0; i < messages; ++i)
        {
            for (int p = 0; p < 7; ++p, ++serial)
            {
                output.SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(serial), serial)));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    };
    {
        Loss loss(port, 5);
        ASSERT_TRUE(loss.Ok());
        send(1500);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    send(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string report = LastLine(m_Dir + "/stats.json");
    ASSERT_FALSE(report.empty());
    Qor::SrtOutputStatus_t status;
    output.GetStatus(status);
    const long long lost = Counter(report, "recv", "packetsLost");
    const long long resent = Counter(report, "recv", "packetsRetransmitted");
    EXPECT_GT(lost, 20);
    ExpectAgree(status.lostPackets, lost, "lost");
    // Retransmissions can be lost too: the peer sees at most what was resent.
    EXPECT_GE(status.resentPackets, resent);
    ExpectAgree(status.resentPackets, resent, "retransmitted");
    EXPECT_EQ(status.resentPackets, status.links[1].resentPackets);
    EXPECT_GT(status.naks, 0);
}
} // namespace

namespace
{
// A group's read passes over packets no member had in time; the gap between the sequence
// numbers of two messages read is what was lost.
TEST(SrtGroupSkips, CountedFromTheSequenceNumbersRead)
{
    struct Case
    {
        int32_t last;
        int32_t next;
        uint32_t skipped;
    };
    const Case cases[] = {
        {100, 101, 0},               // the next one
        {100, 105, 4},               // four passed over
        {0x7FFFFFFE, 0x7FFFFFFF, 0}, // up to the top of the 31-bit numbers
        {0x7FFFFFFF, 0, 0},          // and round
        {0x7FFFFFFD, 2, 4},          // 0x7FFFFFFE, 0x7FFFFFFF, 0, 1 passed over across the wrap
        {100, 100, 0},               // a repeat
        {100, 90, 0},                // an older one
        {5, 0x7FFFFFF0, 0},          // older across the wrap
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.skipped, HaivisionSrtInputSocket::SequenceSkip(c.last, c.next)) << c.last << " -> " << c.next;
    }
}
} // namespace
