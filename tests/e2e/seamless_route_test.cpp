// Seamless (two-path) RTP through qor-server: one RTP stream sent on both paths of a seamless
// RTP source, each path losing other packets, leaves a route to an MPEG/IP destination whole;
// each lossy path's alarm is raised and cleared when it is whole again, and the active path moves
// when a path stops.

#include "E2eSupport.h"

#include "seamless-rtp-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t STREAM_PID = 0x100;
const std::string PATH1_ALARM = "PATH 1: RTP Reception";
const std::string PATH2_ALARM = "PATH 2: RTP Reception";

class SeamlessRouteTest : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        Flush();
        m_pPath1.reset(new TestSupport::PeerLink("10.87.1", "a"));
        m_pPath2.reset(new TestSupport::PeerLink("10.87.2", "b"));
        m_pOut.reset(new TestSupport::PeerLink("10.88.1", "o"));
        ASSERT_TRUE(m_pPath1->Ok() && m_pPath2->Ok() && m_pOut->Ok());
        WriteInterface("p1", *m_pPath1);
        WriteInterface("p2", *m_pPath2);
        WriteInterface("if-out", *m_pOut);
        StartGateway(*m_pOut);
    }

    void TearDown() override
    {
        m_pSender.reset();
        StopGateway();
        m_pReceiver.reset();
        m_pOut.reset();
        m_pPath2.reset();
        m_pPath1.reset();
    }

    std::vector<QorProto::SeamlessRtpSourceStatus> Statuses()
    {
        return Payloads<QorProto::SeamlessRtpSourceStatusEvent>("SeamlessRtpSourceStatusStream", "dual");
    }

    unsigned int ActivePath()
    {
        const auto statuses = Statuses();
        return statuses.empty() ? 0 : statuses.back().activepath();
    }

    // The seamless source on both paths routed to an MPEG/IP destination, carrying the whole
    // stream.
    void StartRoute()
    {
        m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.7.1", m_pOut->RemoteAddress(), 1316, 0));
        m_pSender.reset(new E2e::DualPathSender({m_pPath1->Ns(), m_pPath1->LocalAddress(), 5004},
                                                {m_pPath2->Ns(), m_pPath2->LocalAddress(), 5006}, STREAM_PID));
        ServerTest::XAdd("SeamlessRtpSourceStream", "QorProto.SeamlessRtpSourceEvent",
                         "seamless-rtp-source-event.proto",
                         "id: 'dual' payload { label: 'dual' active: true routeActive: true groupActive: true "
                         "firstPath { networkInterfaceId: 'p1' destinationAddress: '" +
                             m_pPath1->LocalAddress() +
                             "' destinationPort: 5004 } "
                             "secondPath { networkInterfaceId: 'p2' destinationAddress: '" +
                             m_pPath2->LocalAddress() + "' destinationPort: 5006 } }");
        WriteMpegIpDestination("dst", "if-out", "239.20.7.1", 6000);
        WriteRoute("rs", "SeamlessRtpSource", "dual", "dst");
        ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == STREAM_PID; }, 60000)) << m_Gateway.Out();
        ExpectWhole(2000);
    }

    // Each path loses every tenth datagram, not the same ones, until both paths' alarms are up.
    void LoseOnBothPathsUntilTheAlarmsRise()
    {
        m_pSender->SetPath(1, true, 10, 3);
        m_pSender->SetPath(2, true, 10, 7);
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<int> one = Alarm(PATH1_ALARM, "dual");
            const std::vector<int> two = Alarm(PATH2_ALARM, "dual");
            return !one.empty() && one.back() == 2 && !two.empty() && two.back() == 2;
        }, 60000)) << m_Gateway.Out();
    }

    // Every packet of the stream, whole, in order, with continuity counters that follow.
    void ExpectWhole(uint64_t packets, bool sinceLastTake = false)
    {
        E2e::Receiver::Stats_t stats = Window(*m_pReceiver, STREAM_PID, packets, sinceLastTake);
        EXPECT_GE(stats.packets[STREAM_PID], packets);
        EXPECT_EQ(1u, stats.packets.size());
        EXPECT_EQ(0u, stats.badSize);
        EXPECT_EQ(0u, stats.corrupt);
        EXPECT_EQ(0u, stats.continuityErrors);
        EXPECT_EQ(0u, stats.counterErrors);
    }

    std::unique_ptr<TestSupport::PeerLink> m_pPath1;
    std::unique_ptr<TestSupport::PeerLink> m_pPath2;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<E2e::DualPathSender> m_pSender;
    std::unique_ptr<E2e::Receiver> m_pReceiver;
};

// Each path loses every tenth datagram, not the same ones: nothing is missing after the merge,
// and the first path's loss is reported.
TEST_F(SeamlessRouteTest, TwoLossyPathsGiveOneWholeStream)
{
    ASSERT_NO_FATAL_FAILURE(StartRoute());
    // The stream is followed from before the losses begin.
    m_pReceiver->Take();
    ASSERT_NO_FATAL_FAILURE(LoseOnBothPathsUntilTheAlarmsRise());
    ExpectWhole(5000, true);
    bool sawPath1Loss = false;
    for (const auto& status : Statuses())
    {
        sawPath1Loss = sawPath1Loss || status.firstpath().lost() != 0;
    }
    EXPECT_TRUE(sawPath1Loss);
}

// Once both lossy paths are whole again their alarms clear. The source holds a path alarm until
// its counters have stood still for eleven reports, about 11 s: a case of its own, so that
// neither case runs much over 20 s.
TEST_F(SeamlessRouteTest, PathAlarmsClearWhenBothPathsAreWholeAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartRoute());
    ASSERT_NO_FATAL_FAILURE(LoseOnBothPathsUntilTheAlarmsRise());
    m_pSender->SetPath(1, true);
    m_pSender->SetPath(2, true);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<int> one = Alarm(PATH1_ALARM, "dual");
        const std::vector<int> two = Alarm(PATH2_ALARM, "dual");
        return !one.empty() && one.back() == 1 && !two.empty() && two.back() == 1;
    }, 60000)) << m_Gateway.Out();
}

// The active path stops and the other takes over, seamlessly.
TEST_F(SeamlessRouteTest, TheOtherPathTakesOverWhenTheActiveOneStops)
{
    ASSERT_NO_FATAL_FAILURE(StartRoute());
    ASSERT_TRUE(WaitFor([&] { return ActivePath() == 1 || ActivePath() == 2; })) << m_Gateway.Out();
    const unsigned int active = ActivePath();
    const unsigned int other = 3 - active;
    m_pReceiver->Take();
    m_pSender->SetPath(static_cast<int>(active), false);
    ASSERT_TRUE(WaitFor([&] { return ActivePath() == other; }, 60000)) << m_Gateway.Out();
    ExpectWhole(3000, true);
}
} // namespace
