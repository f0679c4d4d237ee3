// The IPMX source record on a private redis-server: interface records that arrive after the
// configuration start the source, a video-only record runs, `selectedIpmxSource` becomes the
// input's source filter (a value that is no address keeps the source stopped), and every status
// event carries its payload.

#include "IpmxReceiveDb.h"

#include "EndpointTestSupport.h"

#include "QorPlugin.h"

#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using EndpointTest::WaitFor;

class IpmxReceiveDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize(IpmxReceive::PLUGIN_KEY));
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
    }

    void TearDown() override
    {
        m_pDb.reset();
        m_pParts.reset();
    }

    // Video only, multicast, on interface "if-v".
    static QorProto::IpmxSource VideoOnly()
    {
        QorProto::IpmxSource record;
        record.set_label("Camera 1");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_videonetworkinterfaceid("if-v");
        record.set_videoipaddress("239.95.1.1");
        record.set_videoport(5004);
        return record;
    }

    void Create()
    {
        m_pDb.reset(new IpmxReceiveDb("src1", m_pParts->m_Context, "Route A"));
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<IpmxReceiveDb> m_pDb;
};

// The record comes before its interface's records: nothing runs, and the records' arrival alone
// (no new configuration) starts the video-only source.
TEST_F(IpmxReceiveDbTest, InterfaceRecordsArrivingLaterStartTheSource)
{
    Create();
    m_pDb->Set(VideoOnly());
    EXPECT_FALSE(m_pDb->GetWorker().HasInput());
    m_pParts->SetInterface("if-v", "lo", "127.0.0.1", 8, true);
    EXPECT_TRUE(m_pDb->GetWorker().HasInput());
    EXPECT_EQ(m_pDb->GetWorker().GetNic(IpmxReceive::LEG_VIDEO), "lo");
    EXPECT_EQ(m_pDb->GetWorker().GetConfig().m_Video.m_IpAddress, Zu::CIpAddress("239.95.1.1"));

    // The link going down stops it, coming up starts it again.
    m_pParts->SetLink("if-v", false);
    EXPECT_FALSE(m_pDb->GetWorker().HasInput());
    m_pParts->SetLink("if-v", true);
    EXPECT_TRUE(m_pDb->GetWorker().HasInput());
}

// The named sender is the input's source filter on both legs; a text that is no address keeps
// the source stopped instead of hearing every host; an empty one hears any sender.
TEST_F(IpmxReceiveDbTest, SelectedSenderBecomesTheSourceFilter)
{
    m_pParts->SetInterface("if-v", "lo", "127.0.0.1", 8, true);
    Create();
    struct Case_t
    {
        std::string selected;
        bool running;
        std::vector<Zu::CIpAddress> filter;
        Qor::IpPayloadReceive::IgmpFilterMode_e mode;
    } cases[] = {
        {"10.95.1.7", true, {Zu::CIpAddress("10.95.1.7")}, Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE},
        {"camera.example", false, {}, Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE},
        {"10.95.1.8", true, {Zu::CIpAddress("10.95.1.8")}, Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE},
        {"", true, {}, Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE("selected '" + c.selected + "'");
        QorProto::IpmxSource record = VideoOnly();
        record.set_selectedipmxsource(c.selected);
        m_pDb->Set(record);
        EXPECT_EQ(m_pDb->GetWorker().HasInput(), c.running);
        if (c.running)
        {
            const Qor::IpmxCommonConfig_t& config = m_pDb->GetWorker().GetConfig();
            for (const Qor::IpPayloadReceive::IpConfig_t* leg : {&config.m_Video, &config.m_Audio})
            {
                EXPECT_EQ(leg->m_IgmpFilterMode, c.mode);
                EXPECT_EQ(leg->m_IgmpFilterList, c.filter);
            }
        }
    }
}

// A record that leaves the source disabled publishes the bitrate 0; every status event on the
// status stream carries a payload (one without would read as a deletion).
TEST_F(IpmxReceiveDbTest, StatusEventsCarryTheirPayload)
{
    m_pParts->SetInterface("if-v", "lo", "127.0.0.1", 8, true);
    Create();
    m_pDb->Set(VideoOnly());
    ASSERT_TRUE(m_pDb->GetWorker().HasInput());
    // No sender: the report says connecting.
    ASSERT_TRUE(WaitFor([&] { return m_pDb->GetConnectionState() == QorProto::IPMX_CONNECTION_STATE_CONNECTING; }));
    QorProto::IpmxSource off = VideoOnly();
    off.set_groupactive(false);
    m_pDb->Set(off);
    EXPECT_FALSE(m_pDb->GetWorker().HasInput());
    EXPECT_EQ(m_pDb->GetConnectionState(), QorProto::IPMX_CONNECTION_STATE_INVALID);
    m_pDb.reset();

    const auto statuses =
        m_pParts->Read<QorProto::IpmxSourceStatusEvent>(IpmxReceiveDb::STATUS_STREAM);
    ASSERT_GE(statuses.size(), 3u);
    for (const QorProto::IpmxSourceStatusEvent& event : statuses)
    {
        EXPECT_EQ(event.id(), "src1");
        EXPECT_TRUE(event.has_payload());
    }
    EXPECT_EQ(statuses.back().payload().connectionstate(), QorProto::IPMX_CONNECTION_STATE_INVALID);
    const auto streams = m_pParts->Read<QorProto::StreamStatusEvent>(IpmxReceiveDb::STREAM_STATUS_STREAM);
    ASSERT_FALSE(streams.empty());
    EXPECT_TRUE(streams.back().has_payload());
    EXPECT_EQ(streams.back().payload().bitrate(), 0u);
}
} // namespace
