// DeviceManager against a real Redis, with records encoded by protoc from the schema.

#include "DeviceManager.h"

#include "ServerTestSupport.h"
#include "TestSupport/TestRedis.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using ServerTest::XAdd;

namespace
{
const char* const TYPE = "QorProto.DeviceStatusEvent";
const char* const FILE_NAME = "device-status-event.proto";

class Recorder
{
public:
    void OnStatus(const QorProto::DeviceStatusEvent& event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(event);
    }
    std::vector<QorProto::DeviceStatusEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<QorProto::DeviceStatusEvent> m_Events;
};

class DeviceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("device-manager-test"));
        m_pPub.reset(new RedisStreamPub(*m_pRedis, "DeviceManagerTestSentinel"));
        m_pManager.reset(new DeviceManager(*m_pRedis, *m_pPub, m_Schedule));
        m_pManager->Subscribe(Zu::MakeFunctor<&Recorder::OnStatus>(&m_Recorder));
    }
    void TearDown() override
    {
        m_pPub.reset();
        m_pManager.reset();
        m_pRedis.reset();
    }
    static void Add(const std::string& uuid, const std::string& payload, const std::string& user = "")
    {
        XAdd("DeviceStatusStream", TYPE, FILE_NAME,
             "uuid: \"" + uuid + "\" user: \"" + user + "\"" + (payload.empty() ? "" : " payload { " + payload + " }"));
    }
    Zu::CSchedule m_Schedule;
    std::unique_ptr<RedisAccess> m_pRedis;
    std::unique_ptr<RedisStreamPub> m_pPub;
    std::unique_ptr<DeviceManager> m_pManager;
    Recorder m_Recorder;
};
} // namespace

// In the history batch the uuids are applied in ascending order against the one stored record.
TEST_F(DeviceManagerTest, HistoryAppliesEveryChangingUuidInOrder)
{
    Add("u2", "hostname: \"second\"");
    Add("u1", "hostname: \"first\"");
    Add("u0", "");
    m_pPub->Start();
    ASSERT_TRUE(ServerTest::WaitFor([&] { return m_Recorder.Count() >= 2; }));
    const auto events = m_Recorder.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("u1", events[0].uuid());
    EXPECT_EQ("u2", events[1].uuid());
    EXPECT_EQ("second", m_pManager->GetDeviceStatusEvent().payload().hostname());
}

// Each entry below is one batch, applied in uuid order: "a" (the case under test) before "z",
// whose change is always told and shows that the entry was handled.
TEST_F(DeviceManagerTest, OnlyRealChangesAreStoredAndTold)
{
    m_pPub->Start();
    auto event = [](const std::string& uuid, const std::string& payload, const std::string& user = "") {
        return ServerTest::Encode(TYPE, FILE_NAME, "uuid: \"" + uuid + "\" user: \"" + user + "\"" +
                                                       (payload.empty() ? "" : " payload { " + payload + " }"));
    };
    auto add = [this](const std::vector<std::string>& values, size_t told) {
        RedisClient::Fields fields;
        for (const std::string& value : values)
        {
            fields.emplace_back("", value);
        }
        m_pRedis->GetConnection()->XAdd("DeviceStatusStream", fields);
        ASSERT_TRUE(ServerTest::WaitFor([&] { return m_Recorder.Count() >= told; }));
    };
    // All fields empty: the same as the empty record held at start.
    add({event("a", "hostname: \"\""), event("z", "hostname: \"h1\"")}, 1);
    // Only uuid and user differ from what is stored.
    add({event("a", "hostname: \"h1\"", "bob"), event("z", "hostname: \"h2\"")}, 2);
    // Without payload: logged, the stored record stays.
    add({event("a", ""), event("z", "hostname: \"h2\" serialNumber: \"s3\"")}, 3);
    add({event("a", "hostname: \"h2\" serialNumber: \"s3\" networkNameserver { primary: \"10.0.0.53\" }", "ops")}, 4);

    const auto events = m_Recorder.Events();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("h1", events[0].payload().hostname());
    EXPECT_EQ("h2", events[1].payload().hostname());
    EXPECT_EQ("s3", events[2].payload().serialnumber());
    EXPECT_EQ("h2", events[2].payload().hostname());
    EXPECT_EQ("a", events[3].uuid());
    EXPECT_EQ("ops", events[3].user());
    const QorProto::DeviceStatusEvent stored = m_pManager->GetDeviceStatusEvent();
    EXPECT_EQ("a", stored.uuid());
    EXPECT_EQ("10.0.0.53", stored.payload().networknameserver().primary());
}
