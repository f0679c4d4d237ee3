// The RTSP source record and its manager on a real redis-server, over a recording input: the
// manager's batch rule and log texts, the field mapping (a port out of range refused, a host
// name resolved, never 0.0.0.0), the status records with their payload, units on to routes,
// and nothing published after the record went.

#include "RtspReceiveDb.h"
#include "RtspTestSupport.h"

#include "EndpointManagers.h"
#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::Entry;
using RtspTest::Calls;
using RtspTest::FakeRtspInput;
using RtspTest::TakeJournal;

class RtspDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::RedisAnswers());
        TestSupport::RedisCli({"FLUSHALL"});
        RtspTest::UseFakeInput();
        m_pParts.reset(new EndpointTest::ServerParts(false));
        TakeJournal();
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
        TakeJournal();
    }

    static QorProto::RtspSource Enabled()
    {
        QorProto::RtspSource record;
        record.set_label("cam");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_username("op");
        record.set_passphrase("Pa55:w@rd");
        record.set_address("10.0.0.5");
        record.set_port(554);
        record.set_path("live");
        record.set_transportmode(QorProto::RtspSource_TransportMode_RTSP_TCP_MODE);
        return record;
    }

    std::vector<int> States(const std::string& id)
    {
        std::vector<int> states;
        for (const auto& status : m_pParts->Payloads<QorProto::RtspSourceStatusEvent>("RtspSourceStatusStream", id))
        {
            states.push_back(status.connectionstate());
        }
        return states;
    }

    std::vector<uint32_t> Bitrates(const std::string& id)
    {
        std::vector<uint32_t> bitrates;
        for (const auto& status : m_pParts->Payloads<QorProto::StreamStatusEvent>("RtspSourceStreamStatusStream", id))
        {
            bitrates.push_back(status.bitrate());
        }
        return bitrates;
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};

TEST_F(RtspDbTest, TheManagerAppliesTheBatchRuleWithItsOwnTexts)
{
    RtspReceiveManager manager(m_pParts->m_Context);
    QorProto::RtspSource record;
    record.set_label("a1");
    EndpointTest::StdoutCapture capture;
    manager.HandleStreamEvent(
        "RtspSourceStream",
        RedisStreamPub::ItemStream{Entry("1-0", {EndpointTest::SetEvent<QorProto::RtspSourceEvent>("a", record)}),
                                   Entry("2-0", {EndpointTest::DeleteEvent<QorProto::RtspSourceEvent>("a")}),
                                   Entry("3-0", {EndpointTest::SetEvent<QorProto::RtspSourceEvent>("b", record)})});
    QorProto::RtspSource cached;
    EXPECT_FALSE(manager.GetCachedRecord("a", cached));
    EXPECT_TRUE(manager.GetCachedRecord("b", cached));
    EXPECT_EQ(1u, capture.Count("Set RtspSource event."));
    EXPECT_EQ(1u, capture.Count("Set RtspSource with ID(b) does not exist ."));

    EndpointManagers registry;
    registry.RegisterReceiveManager(RtspReceiveDb::KIND, manager);
    std::shared_ptr<Receive> b = registry.AddReceive("RtspSource", "b", "route");
    ASSERT_TRUE(b);
    EXPECT_NE(nullptr, dynamic_cast<AuReceive*>(b.get()));
    EXPECT_EQ(b, registry.AddReceive("RtspSource", "b", "route 2"));
    EXPECT_EQ(1u, capture.Count("RtspSource with ID(b) already exists."));
    b.reset();
    registry.Release("RtspSource", "b");
    registry.Release("RtspSource", "b");
    EXPECT_EQ(0u, manager.GetEndpointCount());
    EXPECT_EQ(1u, capture.Count("The Rtsp source is deleted successfully."));
}

TEST_F(RtspDbTest, FieldsReachTheWorkerAndTheStatusHasAPayload)
{
    EndpointTest::StdoutCapture capture;
    auto db = std::make_shared<RtspReceiveDb>("cam1", m_pParts->m_Context, "route");
    EXPECT_EQ(1u, capture.Count("The Rtsp source is created successfully."));
    EXPECT_EQ(std::vector<int>{QorProto::RTSP_CONNECTION_STATE_UNKNOWN}, States("cam1"));

    // Enabled by its record, not by its route: the address reaches the worker, no input, one
    // zero bitrate.
    QorProto::RtspSource record = Enabled();
    record.set_routeactive(false);
    db->Set(record);
    EXPECT_EQ("10.0.0.5", db->GetWorkerHost());
    EXPECT_FALSE(db->GetWorker().HasInput());
    EXPECT_EQ(std::vector<uint32_t>{0}, Bitrates("cam1"));

    // Enabled: one input with the record's URL; the password is in no log line.
    record.set_routeactive(true);
    db->Set(record);
    EXPECT_EQ((std::vector<std::string>{"new", "SubscribeVideo", "SubscribeAudio",
                                        "Configure rtsp://op:Pa55%3Aw%40rd@10.0.0.5:554/live mode=0 timeout=5000",
                                        "Start"}),
              Calls(TakeJournal()));

    // The same record again, or a new label: no call, nothing published.
    const size_t states = States("cam1").size();
    db->Set(record);
    record.set_label("renamed");
    db->Set(record);
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(states, States("cam1").size());

    // Any other change of an enabled source replaces its input.
    record.set_transportmode(QorProto::RtspSource_TransportMode_RTSP_UDP_MODE);
    db->Set(record);
    EXPECT_EQ((std::vector<std::string>{"Stop", "UnsubscribeVideo", "UnsubscribeAudio", "delete", "new",
                                        "SubscribeVideo", "SubscribeAudio",
                                        "Configure rtsp://op:Pa55%3Aw%40rd@10.0.0.5:554/live mode=1 timeout=5000",
                                        "Start"}),
              Calls(TakeJournal()));

    // Units go on to the route; the worker's reports are published.
    RtspTest::Units route;
    db->SubscribeVideoAccessUnit(Zu::MakeFunctor<&RtspTest::Units::OnVideo>(&route));
    db->SubscribeVideoInfo(Zu::MakeFunctor<&RtspTest::Units::OnVideoInfo>(&route));
    Qor::VideoCodecInfo_t h264;
    h264.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    FakeRtspInput::Newest()->Video(h264, RtspTest::Unit({0, 0, 0, 1, 0x65, 9}, 3600));
    EXPECT_EQ(1u, route.video.size());
    EXPECT_EQ(1u, route.videoInfos.size());
    db->GetWorker().UpdateStatus();
    EXPECT_EQ(QorProto::RTSP_CONNECTION_STATE_CONNECTED, States("cam1").back());
    EXPECT_GT(Bitrates("cam1").back(), 0u);
    db->UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&RtspTest::Units::OnVideo>(&route));
    db->UnsubscribeVideoInfo(Zu::MakeFunctor<&RtspTest::Units::OnVideoInfo>(&route));

    // Deleted: the input goes with one last state, nothing is published after.
    db.reset();
    EXPECT_EQ(QorProto::RTSP_CONNECTION_STATE_UNKNOWN, States("cam1").back());
    EXPECT_EQ(1u, capture.Count("The Rtsp source is deleted successfully."));
    EXPECT_EQ(std::string::npos, capture.Text().find("Pa55")) << "the password in a log line";
}

TEST_F(RtspDbTest, BadAddressesAndPortsStopTheSourceWithALine)
{
    EndpointTest::StdoutCapture capture;
    auto db = std::make_shared<RtspReceiveDb>("cam1", m_pParts->m_Context, "route");
    struct Case
    {
        const char* name;
        std::string address;
        uint32_t port;
        bool runs;
        const char* host;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a port above 65535 is refused, not cut", "10.0.0.5", 70000, false, "10.0.0.5",
         "The port 70000 is not a port (0 to 65535); the source is not started."},
        {"a usable port starts it", "10.0.0.5", 8554, true, "10.0.0.5", ""},
        {"no address", "", 554, false, "", "The source has no address; it is not started."},
        {"IPv6", "2001:db8::5", 554, true, "2001:db8::5", ""},
        // Held, never started towards the mark of an unresolved host (nor 0.0.0.0).
        {"a name no resolver knows", "cam.nowhere.test", 554, false, "",
         "Get host:cam.nowhere.test fail, DEFAULT_ADDRESS: 1.0.0.1."},
        {"no host name at all", "cam one", 554, false, "", "The remote host (cam one) is not a host name"},
        {"a 10 kB address", std::string(10240, 'h'), 554, false, "", "is not a host name"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QorProto::RtspSource record = Enabled();
        record.set_address(c.address);
        record.set_port(c.port);
        const size_t lines = std::string(c.line).empty() ? 0 : capture.Count(c.line);
        db->Set(record);
        EXPECT_EQ(c.runs, db->GetWorker().HasInput());
        EXPECT_EQ(c.host, db->GetWorkerHost());
        if (!std::string(c.line).empty())
        {
            // A name is resolved off the configuration path: its line comes with the answer.
            EXPECT_TRUE(EndpointTest::WaitFor([&] { return capture.Count(c.line) == lines + 1; }, 10000))
                << capture.Text();
        }
    }
    // Log lines stay short whatever the record holds.
    EXPECT_EQ(std::string::npos, capture.Text().find(std::string(300, 'h')));
    EXPECT_EQ(std::string::npos, capture.Text().find("0.0.0.0"));
    db.reset();
}
} // namespace
