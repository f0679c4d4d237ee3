// NetworkManager against a real Redis: records are encoded by protoc from the schema and
// written with redis-cli (or, for entries with two values, the plain Redis client), then read
// through a real stream reader.

#include "NetworkManager.h"

#include "ServerTestSupport.h"
#include "TestSupport/TestRedis.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ServerTest::Encode;
using ServerTest::WaitFor;
using ServerTest::XAdd;

namespace
{
const char* const LINK_TYPE = "QorProto.NetworkInterfaceLinkEvent";
const char* const STATUS_TYPE = "QorProto.NetworkInterfaceStatusEvent";
const char* const DEVICE_TYPE = "QorProto.DeviceNetworkInterfaceEvent";
const char* const STATUS_FILE = "network-interface-status-event.proto";
const char* const CONFIG_TYPE = "SystemProto.NetworkInterfaceEvent";
const char* const CONFIG_FILE = "network-interface-event.proto";

// Remembers every notification, and what the records held for the id at that moment.
class Recorder
{
public:
    explicit Recorder(NetworkManager* manager = nullptr)
        : m_pManager(manager)
    {
    }

    void OnChange(const std::string& id)
    {
        std::string seen;
        if (m_pManager != nullptr)
        {
            const auto statuses = m_pManager->GetNetworkInterfaceStatus();
            auto it = statuses.find(id);
            seen = it != statuses.end() ? it->second.name() : "<none>";
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
        m_Seen.push_back(seen);
    }

    std::vector<std::string> Ids()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen;
    }
    size_t Count(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<size_t>(std::count(m_Ids.begin(), m_Ids.end(), id));
    }
    bool WaitFor(const std::string& id, size_t count = 1)
    {
        return ServerTest::WaitFor([&] { return Count(id) >= count; });
    }

    Zu::CFunctor<void(const std::string&)> Functor()
    {
        return Zu::MakeFunctor<&Recorder::OnChange>(this);
    }

private:
    NetworkManager* m_pManager;
    std::mutex m_Mutex;
    std::vector<std::string> m_Ids;
    std::vector<std::string> m_Seen;
};

class NetworkManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("network-manager-test"));
        m_pPub.reset(new RedisStreamPub(*m_pRedis, "NetworkManagerTestSentinel"));
        m_pManager.reset(new NetworkManager(*m_pRedis, *m_pPub, m_Schedule));
        m_pStatus.reset(new Recorder(m_pManager.get()));
        m_pManager->SubscribeDeviceNetworkInterface(m_Device.Functor());
        m_pManager->SubscribeNetworkInterfaceLink(m_Link.Functor());
        m_pManager->SubscribeNetworkInterfaceStatus(m_pStatus->Functor());
        m_pManager->SubscribeNetworkInterface(m_Config.Functor());
    }

    void TearDown() override
    {
        // The reader stops before the manager it delivers to goes.
        m_pPub.reset();
        m_pManager.reset();
        m_pRedis.reset();
    }

    void Start()
    {
        m_pPub->Start();
    }

    static std::string Link(const std::string& id, const std::string& status)
    {
        return Encode(LINK_TYPE, STATUS_FILE, "id: \"" + id + "\" payload { status: " + status + " }");
    }
    static std::string LinkDelete(const std::string& id)
    {
        return Encode(LINK_TYPE, STATUS_FILE, "id: \"" + id + "\"");
    }
    static void AddLink(const std::string& id, const std::string& status)
    {
        ServerTest::XAddRaw("NetworkInterfaceLinkStream", Link(id, status));
    }
    static void AddLinkDelete(const std::string& id)
    {
        ServerTest::XAddRaw("NetworkInterfaceLinkStream", LinkDelete(id));
    }
    // One entry carrying several values: one batch whatever the reader's timing.
    void AddEntry(const std::string& stream, const std::vector<std::string>& values)
    {
        RedisClient::Fields fields;
        for (const std::string& value : values)
        {
            fields.emplace_back("", value);
        }
        m_pRedis->GetConnection()->XAdd(stream, fields);
    }

    Zu::CSchedule m_Schedule;
    std::unique_ptr<RedisAccess> m_pRedis;
    std::unique_ptr<RedisStreamPub> m_pPub;
    std::unique_ptr<NetworkManager> m_pManager;
    Recorder m_Device;
    Recorder m_Link;
    std::unique_ptr<Recorder> m_pStatus;
    Recorder m_Config;
};
} // namespace

// The history arrives as one batch: the last event of each id counts, ids in ascending order.
TEST_F(NetworkManagerTest, HistoryBatchAppliesTheLastEventPerIdInIdOrder)
{
    AddLink("if-b", "STATUS_UP");
    AddLink("if-a", "STATUS_DOWN");
    AddLink("if-c", "STATUS_UP");
    AddLinkDelete("if-c");
    AddLinkDelete("if-d");
    AddLink("if-d", "STATUS_UP");
    AddLink("if-a", "STATUS_UP");
    ServerTest::XAddRaw("NetworkInterfaceLinkStream", "\xff\xff not a record");
    ServerTest::XAddRaw("NetworkInterfaceLinkStream", Encode(LINK_TYPE, STATUS_FILE, "payload { status: STATUS_UP }"));
    AddLink("if-z", "STATUS_UP");
    Start();

    ASSERT_TRUE(m_Link.WaitFor("if-z"));
    EXPECT_EQ((std::vector<std::string>{"if-a", "if-b", "if-d", "if-z"}), m_Link.Ids());
    const auto links = m_pManager->GetNetworkInterfaceLink();
    ASSERT_EQ(4u, links.size());
    EXPECT_EQ(QorProto::NetworkInterfaceLink_Status_STATUS_UP, links.at("if-a").status());
    EXPECT_EQ(0u, links.count("if-c"));
}

// A set followed by a delete of a stored id within one batch deletes it; a delete followed by
// a set sets; the same record again changes nothing and tells nobody.
TEST_F(NetworkManagerTest, LastEventOfABatchWinsAndRepeatsAreSilent)
{
    AddLink("if-1", "STATUS_UP");
    AddLink("if-2", "STATUS_UP");
    Start();
    ASSERT_TRUE(m_Link.WaitFor("if-2"));

    AddEntry("NetworkInterfaceLinkStream", {Link("if-1", "STATUS_DOWN"), LinkDelete("if-1")});
    AddEntry("NetworkInterfaceLinkStream", {LinkDelete("if-2"), Link("if-2", "STATUS_DOWN")});
    ASSERT_TRUE(m_Link.WaitFor("if-2", 2));
    ASSERT_TRUE(m_Link.WaitFor("if-1", 2));

    // The same record twice, then a change elsewhere as a fence: entries of one stream are
    // handled in order, so once the fence is heard the repeats have been handled too.
    AddLink("if-2", "STATUS_DOWN");
    AddLink("if-2", "STATUS_DOWN");
    AddLinkDelete("if-unknown");
    AddLink("if-fence", "STATUS_UP");
    ASSERT_TRUE(m_Link.WaitFor("if-fence"));

    EXPECT_EQ(2u, m_Link.Count("if-1"));
    EXPECT_EQ(2u, m_Link.Count("if-2"));
    EXPECT_EQ(0u, m_Link.Count("if-unknown"));
    const auto links = m_pManager->GetNetworkInterfaceLink();
    EXPECT_EQ(0u, links.count("if-1"));
    ASSERT_EQ(1u, links.count("if-2"));
    EXPECT_EQ(QorProto::NetworkInterfaceLink_Status_STATUS_DOWN, links.at("if-2").status());
}

// Every field of a configuration record is kept: a new label, gateway, address or VLAN is
// stored and told, not only new name servers.
TEST_F(NetworkManagerTest, ConfigurationChangesBeyondNameServersAreStored)
{
    Start();
    const std::string base = "nameservers { primary: \"10.0.0.53\" } label: ";
    struct Step_t
    {
        std::string payload;
        bool changes;
    };
    const std::vector<Step_t> steps = {
        {base + "\"uplink\"", true},
        {base + "\"uplink\"", false},
        {base + "\"uplink renamed\"", true},
        {base + "\"uplink renamed\" gateway: \"10.0.0.1\"", true},
        {base + "\"uplink renamed\" gateway: \"10.0.0.1\" addresses { address: \"10.0.0.9\" prefixLength: 24 }", true},
        {base + "\"uplink renamed\" gateway: \"10.0.0.1\" addresses { address: \"10.0.0.9\" prefixLength: 24 } "
                "vlan { tagId: 100 parentInterfaceId: \"eth\" }",
         true},
        {base + "\"uplink renamed\" gateway: \"10.0.0.1\" addresses { address: \"10.0.0.9\" prefixLength: 24 } "
                "vlan { tagId: 101 parentInterfaceId: \"eth\" }",
         true},
        {"nameservers { primary: \"10.0.0.54\" }", true},
    };
    size_t expected = 0;
    for (const Step_t& step : steps)
    {
        XAdd("NetworkInterfaceStream", CONFIG_TYPE, CONFIG_FILE, "id: \"cfg\" user: \"ops\" payload { " + step.payload + " }");
        expected += step.changes ? 1 : 0;
        // Fence on the same stream.
        const std::string fence = "fence-" + std::to_string(expected) + "-" + std::to_string(m_Config.Ids().size());
        XAdd("NetworkInterfaceStream", CONFIG_TYPE, CONFIG_FILE, "id: \"" + fence + "\" payload { label: \"f\" }");
        ASSERT_TRUE(m_Config.WaitFor(fence)) << step.payload;
        EXPECT_EQ(expected, m_Config.Count("cfg")) << step.payload;
        if (step.changes)
        {
            SystemProto::NetworkInterface wanted;
            ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(step.payload, &wanted));
            const auto stored = m_pManager->GetNetworkInterface().at("cfg");
            EXPECT_EQ(wanted.SerializeAsString(), stored.SerializeAsString()) << step.payload;
        }
    }
}

// Device-interface records compare position by position; a status subscriber reading the
// records from its callback sees the new record, or none after a delete.
TEST_F(NetworkManagerTest, DeviceAddressOrderCountsAndSubscribersSeeTheirRecord)
{
    Start();
    const std::string one = "addresses { address: \"10.1.0.1\" prefixLength: 24 mode: MODE_STATIC } ";
    const std::string two = "addresses { address: \"10.2.0.1\" prefixLength: 16 mode: MODE_DHCP } ";
    XAdd("DeviceNetworkInterfaceStream", DEVICE_TYPE, STATUS_FILE, "id: \"dev\" payload { " + one + two + "}");
    ASSERT_TRUE(m_Device.WaitFor("dev"));
    XAdd("DeviceNetworkInterfaceStream", DEVICE_TYPE, STATUS_FILE, "id: \"dev\" payload { " + two + one + "}");
    ASSERT_TRUE(m_Device.WaitFor("dev", 2));
    EXPECT_EQ("10.2.0.1", m_pManager->GetDeviceNetworkInterface().at("dev").addresses(0).address());

    XAdd("NetworkInterfaceStatusStream", STATUS_TYPE, STATUS_FILE,
         "id: \"st\" payload { deviceUuid: \"u\" name: \"eth7\" macAddress: \"00:11:22:33:44:55\" }");
    ASSERT_TRUE(m_pStatus->WaitFor("st"));
    XAdd("NetworkInterfaceStatusStream", STATUS_TYPE, STATUS_FILE, "id: \"st\"");
    ASSERT_TRUE(m_pStatus->WaitFor("st", 2));
    EXPECT_EQ((std::vector<std::string>{"eth7", "<none>"}), m_pStatus->Seen());
    EXPECT_TRUE(m_pManager->GetNetworkInterfaceStatus().empty());
}

// Subscribing and unsubscribing from other threads while handlers notify is safe.
TEST_F(NetworkManagerTest, SubscribersMayChangeFromAnyThread)
{
    Start();
    Recorder extra;
    std::atomic<bool> stop(false);
    std::thread churn([&] {
        while (!stop.load())
        {
            m_pManager->SubscribeNetworkInterfaceLink(extra.Functor());
            m_pManager->UnsubscribeNetworkInterfaceLink(extra.Functor());
        }
    });
    for (int i = 0; i < 20; ++i)
    {
        AddLink("churn", i % 2 == 0 ? "STATUS_UP" : "STATUS_DOWN");
    }
    AddLink("churn-end", "STATUS_UP");
    EXPECT_TRUE(m_Link.WaitFor("churn-end"));
    EXPECT_GE(m_Link.Count("churn"), 1u);
    stop = true;
    churn.join();
    // Unsubscribed: no call of it runs any more, so it may go now.
}
