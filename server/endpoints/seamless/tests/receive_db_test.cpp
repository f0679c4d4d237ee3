// The seamless RTP source record and its manager on a real redis-server: records written to
// "SeamlessRtpSourceStream" by the schema compiler and redis-cli, the batch rule, the paths
// following their interface records, and the path alarms around a counter reset.

#include "SeamlessRtpReceiveDb.h"
#include "EndpointManagers.h"
#include "SeamlessTestSupport.h"

#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using EndpointTest::WaitFor;

class SeamlessDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::RedisAnswers());
        TestSupport::RedisCli({"FLUSHALL"});
        // Timers are driven by hand where a test needs them.
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_pManager.reset(new SeamlessRtpReceiveManager(m_pParts->m_Context));
    }

    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pManager.reset();
        m_pParts.reset();
    }

    std::string CachedLabel(const std::string& id)
    {
        QorProto::SeamlessRtpSource record;
        return m_pManager->GetCachedRecord(id, record) ? record.label() : "<none>";
    }

    static QorProto::SeamlessRtpSource Enabled(const std::string& path1Interface, const std::string& path2Interface)
    {
        QorProto::SeamlessRtpSource record;
        record.set_label("dual");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.mutable_firstpath()->set_networkinterfaceid(path1Interface);
        record.mutable_firstpath()->set_destinationaddress("127.0.0.1");
        record.mutable_firstpath()->set_destinationport(TestSupport::FreePort(SOCK_DGRAM));
        record.mutable_secondpath()->set_networkinterfaceid(path2Interface);
        record.mutable_secondpath()->set_destinationaddress("127.0.0.1");
        record.mutable_secondpath()->set_destinationport(TestSupport::FreePort(SOCK_DGRAM));
        return record;
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<SeamlessRtpReceiveManager> m_pManager;
};

TEST_F(SeamlessDbTest, StreamRecordsCreateUpdateAndDeleteThroughTheManager)
{
    // One batch (the history read at start): set then delete of "a" applies nothing, the last
    // of two sets of "b" counts, a delete then a set of "c" applies the set.
    SeamlessTest::XAddEvent("id: \"a\" payload { label: \"a1\" active: true }");
    SeamlessTest::XAddEvent("id: \"a\"");
    SeamlessTest::XAddEvent("id: \"b\" payload { label: \"b1\" }");
    SeamlessTest::XAddEvent(
        "id: \"b\" payload { label: \"b2\" active: true routeActive: true groupActive: true "
        "firstPath { destinationAddress: \"127.0.0.1\" destinationPort: 70000 } }");
    SeamlessTest::XAddEvent("id: \"c\"");
    SeamlessTest::XAddEvent("id: \"c\" payload { label: \"c1\" }");
    SeamlessTest::XAddEvent("id: \"\" payload { label: \"nobody\" }");
    m_pParts->m_StreamPub.Start();
    ASSERT_TRUE(WaitFor([&] { return CachedLabel("c") == "c1"; }));
    EXPECT_EQ("<none>", CachedLabel("a"));
    EXPECT_EQ("b2", CachedLabel("b"));
    EXPECT_EQ("<none>", CachedLabel(""));

    // A route obtains "b" by kind through the registry and gets the cached record applied.
    EndpointManagers registry;
    registry.RegisterReceiveManager(SeamlessRtpReceiveDb::KIND, *m_pManager);
    std::shared_ptr<Receive> receive = registry.AddReceive("SeamlessRtpSource", "b", "route b");
    ASSERT_TRUE(receive);
    auto* b = dynamic_cast<SeamlessRtpReceiveDb*>(receive.get());
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(b->GetActiveState());
    // Port 70000 is refused, not cut to 16 bits (4464): the path keeps no port.
    EXPECT_EQ(0, b->GetWorker().GetConfig().m_Path1.m_Port);
    // Created disabled-first: a status with active path 0 and both path counters present.
    const auto statuses = m_pParts->Read<QorProto::SeamlessRtpSourceStatusEvent>("SeamlessRtpSourceStatusStream");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ("b", statuses.front().id());
    EXPECT_EQ(0u, statuses.front().payload().activepath());
    EXPECT_TRUE(statuses.front().payload().has_firstpath());
    EXPECT_TRUE(statuses.front().payload().has_secondpath());
    EXPECT_EQ(QorProto::IP_ENCAPSULATION_UDP, statuses.front().payload().encapsulation());

    // Live updates reach the endpoint; a delete stops it while the route still holds it.
    SeamlessTest::XAddEvent("id: \"b\" payload { label: \"b3\" active: true routeActive: true groupActive: false }");
    ASSERT_TRUE(WaitFor([&] { return b->GetRecord().label() == "b3"; }));
    EXPECT_FALSE(b->GetActiveState());
    const auto ts = m_pParts->TsStatuses("SeamlessRtpSourceTsStatusStream", "b");
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(0u, ts.back().bitrate());
    EXPECT_FALSE(ts.back().sync());
    EXPECT_TRUE(m_pParts->AlarmTransitions("TS Sync Loss", "b").empty());
    // Disabled, the source still publishes its TS status at every bitrate report of the worker;
    // only the alarm rule waits for it to be enabled.
    const size_t published = ts.size();
    b->GetWorker().UpdateBitrateStatus();
    b->GetWorker().UpdateBitrateStatus();
    ASSERT_TRUE(WaitFor([&] {
        return m_pParts->TsStatuses("SeamlessRtpSourceTsStatusStream", "b").size() == published + 2;
    }));
    EXPECT_FALSE(m_pParts->TsStatuses("SeamlessRtpSourceTsStatusStream", "b").back().sync());
    EXPECT_TRUE(m_pParts->AlarmTransitions("TS Sync Loss", "b").empty());

    SeamlessTest::XAddEvent("id: \"b\" payload { label: \"b4\" active: true routeActive: true groupActive: true }");
    ASSERT_TRUE(WaitFor([&] { return b->GetActiveState(); }));
    SeamlessTest::XAddEvent("id: \"b\"");
    ASSERT_TRUE(WaitFor([&] { return CachedLabel("b") == "<none>"; }));
    EXPECT_TRUE(WaitFor([&] { return !b->GetActiveState(); }));

    registry.Release("SeamlessRtpSource", "b");
    EXPECT_EQ(0u, m_pManager->GetEndpointCount());
}

TEST_F(SeamlessDbTest, PathsFollowTheirInterfaceRecords)
{
    // Path 1's link is down and path 2's interface has no records yet when the record comes.
    m_pParts->SetInterface("if1", "lo", "127.0.0.1", 8, false);
    std::shared_ptr<SeamlessRtpReceiveDb> db = m_pManager->Add("s", "route");
    db->Set(Enabled("if1", "if2"));
    SeamlessRtpReceive& worker = db->GetWorker();
    EXPECT_EQ("lo", worker.GetNic(1));
    EXPECT_EQ("", worker.GetNic(2));
    EXPECT_FALSE(worker.IsRunning());

    // Path 1's link comes up: the source starts.
    m_pParts->SetLink("if1", true);
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_EQ(Common::LINK_STATUS_UP, worker.GetLinkStatus(1));

    // Path 2's records arrive: its interface is taken; then path 1 goes down and the source
    // keeps running on path 2.
    m_pParts->SetInterface("if2", "lo", "127.0.0.1", 8, true);
    EXPECT_EQ("lo", worker.GetNic(2));
    EXPECT_EQ(Common::LINK_STATUS_UP, worker.GetLinkStatus(2));
    m_pParts->SetLink("if1", false);
    EXPECT_TRUE(worker.IsRunning());
    m_pParts->SetLink("if2", false);
    EXPECT_FALSE(worker.IsRunning());

    // An interface no path uses changes nothing.
    m_pParts->SetInterface("if3", "lo", "127.0.0.1", 8, true);
    EXPECT_FALSE(worker.IsRunning());
    db.reset();
    m_pManager->Remove("s");
}

TEST_F(SeamlessDbTest, CounterResetDoesNotRaiseThePathAlarms)
{
    std::shared_ptr<SeamlessRtpReceiveDb> db = m_pManager->Add("s", "route");
    QorProto::SeamlessRtpSource record = Enabled("none1", "none2");
    db->Set(record);
    const std::string path1 = "PATH 1: RTP Reception";
    const std::string path2 = "PATH 2: RTP Reception";

    SeamlessRtpReceive::SeamlessRtpCounters_t lossy;
    lossy.m_Path1.m_Lost = 5;
    lossy.m_Path2.m_Duplicate = 2;
    db->UpdateSeamlessRtpCountersStatus(lossy);
    EXPECT_EQ(std::vector<int>({2}), m_pParts->AlarmTransitions(path1, "s"));
    EXPECT_EQ(std::vector<int>({2}), m_pParts->AlarmTransitions(path2, "s"));

    // Ten unchanged reports keep the alarms; the eleventh clears them.
    for (int i = 0; i < 10; ++i)
    {
        db->UpdateSeamlessRtpCountersStatus(lossy);
    }
    EXPECT_EQ(std::vector<int>({2}), m_pParts->AlarmTransitions(path1, "s"));
    db->UpdateSeamlessRtpCountersStatus(lossy);
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions(path1, "s"));
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions(path2, "s"));

    // resetAt: the counters fall back to zero, which is no reception fault.
    record.mutable_resetat()->set_seconds(1000);
    db->Set(record);
    const auto statuses = m_pParts->Read<QorProto::SeamlessRtpSourceStatusEvent>("SeamlessRtpSourceStatusStream");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(0u, statuses.back().payload().firstpath().lost());
    db->UpdateSeamlessRtpCountersStatus(SeamlessRtpReceive::SeamlessRtpCounters_t());
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions(path1, "s"));
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions(path2, "s"));

    // A loss after the reset is one: only the path that lost raises.
    SeamlessRtpReceive::SeamlessRtpCounters_t after;
    after.m_Path2.m_Lost = 1;
    db->UpdateSeamlessRtpCountersStatus(after);
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions(path1, "s"));
    EXPECT_EQ(std::vector<int>({2, 1, 2}), m_pParts->AlarmTransitions(path2, "s"));

    // Disabling clears what is raised.
    record.set_groupactive(false);
    db->Set(record);
    EXPECT_EQ(std::vector<int>({2, 1, 2, 1}), m_pParts->AlarmTransitions(path2, "s"));
    db.reset();
    m_pManager->Remove("s");
}
} // namespace
