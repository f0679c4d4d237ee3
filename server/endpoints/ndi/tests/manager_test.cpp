// The NDI managers on the endpoint pattern: a batch of the configuration stream applies the
// last event per id (a set and a delete of one id in one batch leave nothing); one endpoint per
// id whatever the routes' labels; and the NDI module lives as long as its last holder, so a
// destination kept by a route still sends after its manager and the server let go of it.

#include "NdiReceiveDb.h"
#include "NdiTestSupport.h"
#include "NdiTransmitDb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::DeleteEvent;
using EndpointTest::Entry;
using EndpointTest::SetEvent;
using EndpointTest::WaitFor;

QorProto::NdiDestination Destination(const std::string& name, bool active = true)
{
    QorProto::NdiDestination record;
    record.set_active(active);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_name(name);
    record.set_enablevideo(true);
    record.set_enableaudio(true);
    record.set_enablemetadata(true);
    return record;
}

std::string Set(const std::string& id, const std::string& name)
{
    return SetEvent<QorProto::NdiDestinationEvent>(id, Destination(name));
}

std::string Delete(const std::string& id)
{
    return DeleteEvent<QorProto::NdiDestinationEvent>(id);
}

class NdiManagerTest : public NdiTest::Fixture
{
};

TEST_F(NdiManagerTest, ABatchAppliesTheLastEventOfEachId)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> events; // in stream order, one entry each
        bool cached;
        std::string cachedName;
    };
    const Case cases[] = {
        {"a set and then a delete apply nothing", {Set("d1", "a"), Delete("d1")}, false, ""},
        {"a delete and then a set apply the set", {Delete("d1"), Set("d1", "b")}, true, "b"},
        {"of two sets the later counts", {Set("d1", "a"), Set("d1", "c")}, true, "c"},
        {"an event without id is skipped", {Set("", "x")}, false, ""},
        {"a value that does not parse is skipped", {std::string("\xff\xff\xff", 3)}, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NdiTransmitManager manager(m_Context);
        RedisStreamPub::ItemStream items;
        for (size_t i = 0; i < c.events.size(); ++i)
        {
            items.push_back(Entry(std::to_string(i + 1) + "-0", {c.events[i]}));
        }
        manager.HandleStreamEvent(NdiTransmitDb::STREAM, items);
        QorProto::NdiDestination cached;
        ASSERT_EQ(c.cached, manager.GetCachedRecord("d1", cached));
        EXPECT_EQ(c.cachedName, cached.name());
        EXPECT_EQ(0u, manager.GetEndpointCount());
    }
}

TEST_F(NdiManagerTest, OneEndpointPerIdWhateverTheRouteLabel)
{
    NdiTransmitManager transmit(m_Context);
    transmit.HandleStreamEvent(NdiTransmitDb::STREAM, {Entry("1-0", {Set("d1", "screen")})});
    const NdiTransmitManager::DbPtr_t first = transmit.Add("d1", "Route A");
    const NdiTransmitManager::DbPtr_t second = transmit.Add("d1", "Route B");
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, transmit.GetEndpointCount());
    // The cached record was applied to the new endpoint.
    EXPECT_EQ("screen", first->GetWorker().GetConfig().name);

    NdiReceiveManager receive(m_Context);
    const NdiReceiveManager::DbPtr_t a = receive.Add("s1", "Route A");
    EXPECT_EQ(a, receive.Add("s1", "Route B"));
    EXPECT_EQ(1u, receive.GetEndpointCount());
    m_pParts->StopStreamReader();
}

TEST_F(NdiManagerTest, TheModuleOutlivesTheManagerWhileARouteHoldsADestination)
{
    std::weak_ptr<Qor::NdiModule> module = m_Context.ndiModule;
    std::unique_ptr<NdiTransmitManager> manager(new NdiTransmitManager(m_Context));
    manager->HandleStreamEvent(NdiTransmitDb::STREAM, {Entry("1-0", {Set("d1", "kept")})});
    NdiTransmitManager::DbPtr_t held = manager->Add("d1", "Route A");
    ASSERT_TRUE(WaitFor([&] { return held->GetWorker().IsSending(); }, 30000));

    // The server and the manager let go; the route still holds the destination.
    m_pParts->StopStreamReader();
    manager.reset();
    m_Context.ndiModule.reset();
    EXPECT_FALSE(module.expired());

    // It still restarts its sender with a new setting, through the module it holds.
    held->Set(Destination("renamed"));
    ASSERT_TRUE(WaitFor([&] { return held->GetWorker().GetRestartsDone() == 2 && held->GetWorker().IsSending(); },
                        30000));
    NdiSdkRecv* receiver = SdkTest::MakeReceiver("renamed", "");
    ASSERT_NE(nullptr, receiver);
    EXPECT_TRUE(WaitFor([&] { return NDIlib_recv_get_no_connections(receiver) >= 1; }, 30000));
    NDIlib_recv_destroy(receiver);

    held.reset();
    EXPECT_TRUE(module.expired());
}
} // namespace
