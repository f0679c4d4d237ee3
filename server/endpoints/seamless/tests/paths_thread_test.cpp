// End to end over two network paths (veth pairs to two peer namespaces): one RTP stream sent on
// both paths with different packets dropped on each comes out of the source whole; the lossy
// path's alarm is raised and cleared when it recovers; the active path follows the path that
// carries the stream; status and TS status records are written.

#include "SeamlessRtpReceiveDb.h"
#include "SeamlessTestSupport.h"

#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{
using EndpointTest::WaitFor;

// Each test gets a flushed Redis, a fresh set of server parts and a manager built on their
// context; the two network paths are made by the test itself.
class SeamlessPathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::RedisAnswers());
        // Flushing means every stream the test reads holds only this test's records.
        TestSupport::RedisCli({"FLUSHALL"});
        // The argument is true here, while the other fixture passes false so it can drive timers
        // by hand; the waits below need the reports to arrive without being driven.
        m_pParts.reset(new EndpointTest::ServerParts(true));
        m_pManager.reset(new SeamlessRtpReceiveManager(m_pParts->m_Context));
    }

    void TearDown() override
    {
        // The stream reader stops first so no event reaches the manager while it is destroyed. The
        // manager goes before the parts because it holds a reference to their context.
        m_pParts->StopStreamReader();
        m_pManager.reset();
        m_pParts.reset();
    }

    // Sends RTP packets [first, last) on the paths that `send` lets through, paced.
    void SendRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t path, uint32_t index)>& send)
    {
        for (uint32_t index = first; index < last; ++index)
        {
            const std::vector<unsigned char> datagram = SeamlessTest::MakeRtp(index);
            if (send(1, index))
            {
                m_pPath1->Send(datagram);
            }
            if (send(2, index))
            {
                m_pPath2->Send(datagram);
            }
            // The sender sleeps 1 ms after every odd index, so the rate is about two RTP packets
            // per millisecond; one phase of 3000 takes at least 1.5 s.
            if (index % 2 == 1)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    std::vector<int> Alarm(const std::string& name)
    {
        // In the recorded transitions, 2 is a raise and 1 is a clear.
        return m_pParts->AlarmTransitions(name, "dual");
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<SeamlessRtpReceiveManager> m_pManager;
    std::unique_ptr<SeamlessTest::PathLink> m_pPath1;
    std::unique_ptr<SeamlessTest::PathLink> m_pPath2;
};

TEST_F(SeamlessPathsTest, TwoLossyPathsMergeIntoOneWholeStream)
{
    m_pPath1.reset(new SeamlessTest::PathLink("10.93.1", "a"));
    m_pPath2.reset(new SeamlessTest::PathLink("10.93.2", "b"));
    ASSERT_TRUE(m_pPath1->Ok() && m_pPath2->Ok());
    const uint16_t port1 = TestSupport::FreePort(SOCK_DGRAM);
    // FreePort checks only the first port; the second path uses the port after it.
    const uint16_t port2 = static_cast<uint16_t>(port1 + 1);
    ASSERT_TRUE(m_pPath1->OpenSender(port1));
    ASSERT_TRUE(m_pPath2->OpenSender(port2));
    // Both interfaces are set up with links up and a 24-bit prefix before the record arrives, so
    // the binding finds them at once.
    m_pParts->SetInterface("p1", m_pPath1->Local(), m_pPath1->LocalAddress(), 24, true);
    m_pParts->SetInterface("p2", m_pPath2->Local(), m_pPath2->LocalAddress(), 24, true);

    QorProto::SeamlessRtpSourceEvent event;
    event.set_id("dual");
    QorProto::SeamlessRtpSource& record = *event.mutable_payload();
    record.set_label("dual source");
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.mutable_firstpath()->set_networkinterfaceid("p1");
    record.mutable_firstpath()->set_destinationaddress(m_pPath1->LocalAddress());
    record.mutable_firstpath()->set_destinationport(port1);
    record.mutable_secondpath()->set_networkinterfaceid("p2");
    record.mutable_secondpath()->set_destinationaddress(m_pPath2->LocalAddress());
    record.mutable_secondpath()->set_destinationport(port2);
    m_pManager->SetEndpoint(event);
    // SetEndpoint only caches the record. Add, called for a route, applies it and starts the
    // worker.
    std::shared_ptr<SeamlessRtpReceiveDb> db = m_pManager->Add("dual", "route");
    SeamlessTest::Collector collector;
    // The collector is subscribed before anything is sent, so it counts from TS packet 0.
    db->SubscribeSendPacket(Zu::MakeFunctor<&SeamlessTest::Collector::Put>(&collector));
    ASSERT_TRUE(db->GetWorker().IsRunning());

    const std::string path1Alarm = "PATH 1: RTP Reception";
    const std::string path2Alarm = "PATH 2: RTP Reception";
    const uint32_t phase = 3000;

    // Path 1 loses every tenth packet, path 2 none.
    SendRange(0, phase, [](uint32_t path, uint32_t index) { return path == 2 || index % 10 != 3; });
    // Path 1 drops every index ending in 3 (300 of 3000), and path 2 fills each of those gaps.
    ASSERT_TRUE(WaitFor([&] { return Alarm(path1Alarm) == std::vector<int>({2}); }));
    EXPECT_TRUE(Alarm(path2Alarm).empty());

    // Path 1 recovers; path 2 loses other packets.
    SendRange(phase, 2 * phase, [](uint32_t path, uint32_t index) { return path == 1 || index % 10 != 7; });
    ASSERT_TRUE(WaitFor([&] { return Alarm(path2Alarm) == std::vector<int>({2}); }));
    // Path 1's alarm clears only after its counters stay unchanged through enough reports, so it
    // comes after path 2's raise.
    ASSERT_TRUE(WaitFor([&] { return Alarm(path1Alarm) == std::vector<int>({2, 1}); }));

    // 2 × 3000 × 7 gives 42000 TS packets.
    const uint64_t whole = uint64_t(2) * phase * SeamlessTest::TS_PER_RTP;
    ASSERT_TRUE(WaitFor([&] { return collector.Count() >= whole; }));
    // An exact count means no packet that arrived on both paths came out twice.
    EXPECT_EQ(whole, collector.Count());
    EXPECT_EQ(0u, collector.Gaps());
    EXPECT_EQ(0u, collector.ContinuityErrors());

    // Path 1 stops: the stream goes on from path 2, which becomes the active path.
    SendRange(2 * phase, 3 * phase, [](uint32_t path, uint32_t) { return path == 2; });
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses =
            m_pParts->Read<QorProto::SeamlessRtpSourceStatusEvent>("SeamlessRtpSourceStatusStream");
        return !statuses.empty() && statuses.back().payload().activepath() == 2;
    }));
    // whole × 3 / 2 is 63000, which is every TS packet of all three phases.
    ASSERT_TRUE(WaitFor([&] { return collector.Count() >= whole * 3 / 2; }));
    EXPECT_EQ(0u, collector.Gaps());
    EXPECT_EQ(0u, collector.ContinuityErrors());

    // What the status records said along the way.
    bool sawPath1Loss = false;
    bool sawPath2Loss = false;
    bool sawRtp = false;
    for (const auto& status :
         m_pParts->Read<QorProto::SeamlessRtpSourceStatusEvent>("SeamlessRtpSourceStatusStream"))
    {
        sawPath1Loss = sawPath1Loss || status.payload().firstpath().lost() != 0;
        sawPath2Loss = sawPath2Loss || status.payload().secondpath().lost() != 0;
        sawRtp = sawRtp || status.payload().encapsulation() == QorProto::IP_ENCAPSULATION_RTP;
    }
    EXPECT_TRUE(sawPath1Loss);
    EXPECT_TRUE(sawPath2Loss);
    EXPECT_TRUE(sawRtp);
    bool sawSync = false;
    for (const auto& ts : m_pParts->TsStatuses("SeamlessRtpSourceTsStatusStream", "dual"))
    {
        if (ts.sync())
        {
            sawSync = true;
            // Each datagram from MakeRtp carries 7 TS packets.
            EXPECT_EQ(SeamlessTest::TS_PER_RTP, ts.packetsper());
        }
    }
    EXPECT_TRUE(sawSync);

    // The same functor is used to unsubscribe before the collector on the stack goes away. The
    // test's reference is dropped before the route is removed.
    db->UnsubscribeSendPacket(Zu::MakeFunctor<&SeamlessTest::Collector::Put>(&collector));
    db.reset();
    m_pManager->Remove("dual");
}
} // namespace
