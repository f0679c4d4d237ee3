// The RTMP destination record and its manager on a real redis-server, over a recording output:
// an enabling record makes one output with its own settings; what is published (the state
// following the output, the bitrate while stable and 0 once units stop); media while disabled; no secret in any line.

#include "RtmpTestSupport.h"
#include "RtmpTransmitDb.h"

#include "EndpointManagers.h"
#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::Entry;
using RtmpTest::Calls;
using RtmpTest::FakeRtmpOutput;

std::atomic<uint64_t> g_Now{0};
uint64_t TestClock()
{
    return g_Now.load();
}

class RtmpDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::RedisAnswers());
        TestSupport::RedisCli({"FLUSHALL"});
        RtmpTest::UseFakeOutput();
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_pParts->SetInterface("if1", "eth7", "10.0.0.2", 24, true);
        FakeRtmpOutput::TakeJournal();
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
        FakeRtmpOutput::TakeJournal();
        EXPECT_EQ(0, FakeRtmpOutput::State().lateCalls.load());
    }

    static QorProto::RtmpDestination Enabled()
    {
        QorProto::RtmpDestination record;
        record.set_label("youtube");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_networkinterfaceid("if1");
        record.set_url("rtmp://10.0.0.1/live");
        record.set_streamkey("SECRETKEY");
        record.set_username("op");
        record.set_password("PASSWORD");
        return record;
    }

    std::vector<int> States(const std::string& id)
    {
        std::vector<int> states;
        for (const auto& status : m_pParts->Payloads<QorProto::RtmpDestinationStatusEvent>("RtmpDestinationStatusStream", id))
        {
            states.push_back(status.connectionstate());
        }
        return states;
    }

    std::vector<uint32_t> Bitrates(const std::string& id)
    {
        std::vector<uint32_t> bitrates;
        for (const auto& status : m_pParts->Payloads<QorProto::StreamStatusEvent>("RtmpDestinationStreamStatusStream", id))
        {
            bitrates.push_back(status.bitrate());
        }
        return bitrates;
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};

TEST_F(RtmpDbTest, TheManagerAppliesTheBatchRuleWithItsOwnTexts)
{
    RtmpTransmitManager manager(m_pParts->m_Context);
    EndpointTest::StdoutCapture capture;
    manager.HandleStreamEvent(
        "RtmpDestinationStream",
        RedisStreamPub::ItemStream{
            Entry("1-0", {EndpointTest::SetEvent<QorProto::RtmpDestinationEvent>("a", Enabled())}),
            Entry("2-0", {EndpointTest::DeleteEvent<QorProto::RtmpDestinationEvent>("a")}),
            Entry("3-0", {EndpointTest::SetEvent<QorProto::RtmpDestinationEvent>("b", Enabled())})});
    QorProto::RtmpDestination cached;
    EXPECT_FALSE(manager.GetCachedRecord("a", cached));
    EXPECT_TRUE(manager.GetCachedRecord("b", cached));
    EXPECT_EQ(1u, capture.Count("Set RtmpDestination event."));
    EXPECT_EQ(1u, capture.Count("Set RtmpDestination with ID(b) does not exist ."));
    EndpointManagers registry;
    registry.RegisterTransmitManager(RtmpTransmitDb::KIND, manager);
    std::shared_ptr<Transmit> b = registry.AddTransmit("RtmpDestination", "b", "route");
    ASSERT_TRUE(b);
    EXPECT_NE(nullptr, dynamic_cast<AuTransmit*>(b.get()));
    EXPECT_EQ(1u, capture.Count("The RTMP destination is created successfully."));
    b.reset();
    registry.Release("RtmpDestination", "b");
    EXPECT_EQ(1u, capture.Count("The RTMP destination is deleted successfully."));
    EXPECT_EQ(std::string::npos, capture.Text().find("SECRETKEY"));
}

// Enabling with new settings makes one output, configured with them (not first one with the
// settings held before); the state follows the output; nothing says the key or the password.
TEST_F(RtmpDbTest, OneOutputWithTheRecordsSettingsAndAStateThatFollowsIt)
{
    EndpointTest::StdoutCapture capture;
    auto db = std::make_shared<RtmpTransmitDb>("out1", m_pParts->m_Context, "route");
    db->SetClock(&TestClock);
    EXPECT_EQ(std::vector<int>{QorProto::RTMP_CONNECTION_STATE_UNKNOWN}, States("out1"));

    db->Set(Enabled());
    EXPECT_EQ((std::vector<std::string>{"new", "Configure rtmp://10.0.0.1/live/SECRETKEY nic=eth7 user=op password=PASSWORD"}),
              Calls(FakeRtmpOutput::TakeJournal()));
    EXPECT_EQ(1u, db->GetWorker().GetOutputCount());
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTING, States("out1").back());

    // A label alone rebuilds nothing.
    QorProto::RtmpDestination record = Enabled();
    record.set_label("renamed");
    db->Set(record);
    EXPECT_TRUE(FakeRtmpOutput::TakeJournal().empty());

    // Units go out without a drop: connected. Held back or dropped: connecting. None: connecting.
    auto period = [&](int units, uint64_t dropped) {
        for (int i = 0; i < units; ++i)
        {
            g_Now.fetch_add(27000000 / 50);
            db->PutVideoAccessUnit(RtmpTest::Unit(2500));
        }
        FakeRtmpOutput::Newest()->Drop(dropped);
        db->UpdateRtmpStatus();
        return db->GetConnectionState();
    };
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTED, period(50, 0));
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTING, period(50, 3));
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTED, period(50, 0));
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTING, period(0, 0));
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_CONNECTED, period(50, 0));
    // Published on each change only.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 2, 3, 2, 3}), States("out1"));

    // The bitrate once it is stable: 50 units of 2500 bytes a second is 1 Mbit/s.
    period(50, 0);
    const std::vector<uint32_t> bitrates = Bitrates("out1");
    ASSERT_FALSE(bitrates.empty());
    EXPECT_NEAR(1000000.0, bitrates.back(), 30000.0);
    // The route stops feeding it: the first idle period says nothing, the second a stable 0.
    period(0, 0);
    EXPECT_EQ(bitrates.size(), Bitrates("out1").size());
    period(0, 0);
    EXPECT_EQ(0u, Bitrates("out1").back());

    // A URL the output cannot use: invalid.
    record.set_url("http://10.0.0.1/live");
    db->Set(record);
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_INVALID, States("out1").back());

    // Disabled: the output goes; media is neither sent nor counted; a zero bitrate, state unknown.
    record.set_active(false);
    db->Set(record);
    EXPECT_FALSE(db->GetWorker().HasOutput());
    EXPECT_EQ(0u, Bitrates("out1").back());
    EXPECT_EQ(QorProto::RTMP_CONNECTION_STATE_UNKNOWN, States("out1").back());
    const size_t published = Bitrates("out1").size();
    for (int i = 0; i < 100; ++i)
    {
        g_Now.fetch_add(27000000 / 50);
        db->PutVideoAccessUnit(RtmpTest::Unit(2500));
        db->UpdateRtmpStatus();
    }
    EXPECT_EQ(published, Bitrates("out1").size());

    // Enabled again with new credentials and key at once: still one output, with the new ones.
    // (The outputs that went before end on the transport work: their deletions first.)
    db->GetWorker().WaitForTransport();
    FakeRtmpOutput::TakeJournal();
    record = Enabled();
    record.set_streamkey("KEY2");
    record.set_password("PASSWORD2");
    db->Set(record);
    EXPECT_EQ((std::vector<std::string>{"new", "Configure rtmp://10.0.0.1/live/KEY2 nic=eth7 user=op password=PASSWORD2"}),
              Calls(FakeRtmpOutput::TakeJournal()));

    db.reset();
    const std::string text = capture.Text();
    for (const char* secret : {"SECRETKEY", "KEY2", "PASSWORD", "rtmp://"})
    {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
}
} // namespace
