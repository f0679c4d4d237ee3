// The endpoint pattern's manager: batches (last event per id, byte-wise id order), the cache,
// Add and Remove, delete events that stop a routed endpoint, and sharing between routes through
// the route side's registry. The endpoint record is a probe that records what it is told.

#include "EndpointManager.h"
#include "EndpointManagers.h"
#include "EndpointTestSupport.h"

#include "mpegip-source-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::DeleteEvent;
using EndpointTest::Entry;
using EndpointTest::SetEvent;

typedef QorProto::MpegIpSourceEvent Event_t;
typedef QorProto::MpegIpSource Record_t;

// What the probes saw, in order: "<id>:<label>" per Set, "~<id>" per destruction.
std::vector<std::string> g_Trace;

class ProbeDb : public Receive
{
public:
    ProbeDb(const std::string& id, const std::string& locationLabel)
        : m_Id(id)
        , m_LocationLabel(locationLabel)
    {
    }
    ~ProbeDb() override
    {
        g_Trace.push_back("~" + m_Id);
    }
    void Set(const Record_t& record)
    {
        m_Record = record;
        g_Trace.push_back(m_Id + ":" + record.label());
    }
    Record_t GetRecord() const
    {
        return m_Record;
    }

    std::string m_Id;
    std::string m_LocationLabel;
    Record_t m_Record;
};

class ProbeManager : public EndpointManager<ProbeManager, ProbeDb, Event_t>
{
public:
    explicit ProbeManager(ServerContext& context)
        : EndpointManager("MpegIpSource", "ProbeSourceStream", "probe.manager", context)
    {
    }
    std::shared_ptr<ProbeDb> CreateEndpoint(const std::string& id, const std::string& label)
    {
        return std::make_shared<ProbeDb>(id, label);
    }
};

Record_t Labelled(const std::string& label, bool active = true)
{
    Record_t record;
    record.set_label(label);
    record.set_active(active);
    record.set_routeactive(true);
    record.set_groupactive(true);
    return record;
}

std::string Set(const std::string& id, const std::string& label)
{
    return SetEvent<Event_t>(id, Labelled(label));
}

std::string Delete(const std::string& id)
{
    return DeleteEvent<Event_t>(id);
}

class EndpointManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        g_Trace.clear();
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pManager.reset(new ProbeManager(m_pParts->m_Context));
    }

    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pManager.reset();
        m_pParts.reset();
    }

    void Apply(const RedisStreamPub::ItemStream& items)
    {
        m_pManager->HandleStreamEvent("ProbeSourceStream", items);
    }

    std::string Cached(const std::string& id)
    {
        Record_t record;
        return m_pManager->GetCachedRecord(id, record) ? record.label() : "<none>";
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<ProbeManager> m_pManager;
};

// Batches within one handler call: what each id ends up with, and what a routed endpoint is told.
TEST_F(EndpointManagerTest, BatchKeepsTheLastEventPerId)
{
    struct Case_t
    {
        const char* name;
        std::vector<std::string> values; // of one batch, for id "x"
        const char* cached;              // label cached afterwards
        const char* told;                // what the live endpoint was told last
    };
    const std::vector<Case_t> cases = {
        {"set then delete deletes", {Set("x", "new"), Delete("x")}, "<none>", "x:old"},
        {"delete then set sets", {Delete("x"), Set("x", "new")}, "new", "x:new"},
        {"two sets apply the last", {Set("x", "first"), Set("x", "second")}, "second", "x:second"},
        {"two deletes delete", {Delete("x"), Delete("x")}, "<none>", "x:old"},
        {"set, delete, set sets", {Set("x", "a"), Delete("x"), Set("x", "b")}, "b", "x:b"},
    };
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(test.name);
        m_pManager->HandleStreamEvent("", {Entry("1-0", {Set("x", "old")})});
        std::shared_ptr<ProbeDb> live = m_pManager->Add("x", "route");
        g_Trace.clear();
        Apply({Entry("2-0", test.values)});
        EXPECT_EQ(test.cached, Cached("x"));
        ASSERT_FALSE(g_Trace.empty());
        EXPECT_EQ(test.told, g_Trace.back());
        // A delete that comes last stops the routed endpoint; it stays with its route.
        EXPECT_EQ(std::string(test.cached) == "<none>", !live->GetRecord().active());
        EXPECT_EQ(live, m_pManager->FindEndpoint("x"));
        m_pManager->Remove("x");
        live.reset();
    }
}

// Ids in ascending byte-wise order; odd values and fields are skipped; every field is an event.
TEST_F(EndpointManagerTest, BatchOrderAndSkippedValues)
{
    std::vector<std::shared_ptr<ProbeDb>> live;
    for (const char* id : {"9", "10", "a", "A", "b"})
    {
        live.push_back(m_pManager->Add(id, "route"));
    }
    g_Trace.clear();
    EndpointTest::StdoutCapture capture;
    Apply({Entry("1-0", {Set("9", "nine"), Set("a", "lower")}), Entry("2-0", {"not a protobuf \xff\xff", Set("", "no id")}),
           RedisStreamPub::Item("3-0", std::nullopt), Entry("4-0", {Set("10", "ten"), Set("A", "upper")}),
           Entry("5-0", {Set("b", "bee")})});
    EXPECT_EQ((std::vector<std::string>{"10:ten", "9:nine", "A:upper", "a:lower", "b:bee"}), g_Trace);
    // Each skipped value is said with its stream and entry.
    const std::string text = capture.Text();
    EXPECT_EQ(1u, EndpointTest::CountOf(text, "The entry 2-0 of ProbeSourceStream is not a QorProto.MpegIpSourceEvent: "
                                              "skipped."))
        << text;
    EXPECT_EQ(1u, EndpointTest::CountOf(text, "The entry 2-0 of ProbeSourceStream is a QorProto.MpegIpSourceEvent "
                                              "without id: skipped."))
        << text;
}

// The cache: a set for an id without endpoint waits for Add; Add without record gives a bare
// endpoint; a second Add shares; Remove then Add makes a fresh endpoint with the cached record.
TEST_F(EndpointManagerTest, AddAppliesTheCachedRecord)
{
    EndpointTest::StdoutCapture capture;
    Apply({Entry("1-0", {Set("s1", "cached")})});
    EXPECT_EQ(0u, g_Trace.size());

    std::shared_ptr<ProbeDb> first = m_pManager->Add("s1", "route A");
    EXPECT_EQ((std::vector<std::string>{"s1:cached"}), g_Trace);
    EXPECT_EQ("route A", first->m_LocationLabel);
    std::shared_ptr<ProbeDb> second = m_pManager->Add("s1", "route B");
    EXPECT_EQ(first, second);
    EXPECT_EQ("route A", second->m_LocationLabel);

    std::shared_ptr<ProbeDb> bare = m_pManager->Add("s2", "route");
    EXPECT_FALSE(bare->GetRecord().active());
    EXPECT_EQ(1u, g_Trace.size());

    g_Trace.clear();
    first.reset();
    second.reset();
    m_pManager->Remove("s1");
    EXPECT_EQ((std::vector<std::string>{"~s1"}), g_Trace);
    std::shared_ptr<ProbeDb> again = m_pManager->Add("s1", "route C");
    EXPECT_EQ((std::vector<std::string>{"~s1", "s1:cached"}), g_Trace);

    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("Set MpegIpSource with ID(s1) does not exist ."));
    EXPECT_NE(std::string::npos, text.find("MpegIpSource with ID(s1) already exists."));
    EXPECT_NE(std::string::npos, text.find("Set MpegIpSource event."));
}

// A delete event stops an endpoint that a route still holds; a record set again starts it.
TEST_F(EndpointManagerTest, DeleteStopsAndSetRestartsARoutedEndpoint)
{
    Apply({Entry("1-0", {Set("s", "on")})});
    std::shared_ptr<ProbeDb> live = m_pManager->Add("s", "route");
    ASSERT_TRUE(live->GetRecord().active());

    Apply({Entry("2-0", {Delete("s")})});
    EXPECT_FALSE(live->GetRecord().active());
    EXPECT_EQ(live, m_pManager->FindEndpoint("s"));

    Apply({Entry("3-0", {Set("s", "back")})});
    EXPECT_TRUE(live->GetRecord().active());
    EXPECT_EQ("back", live->GetRecord().label());
}

// Two routes share one endpoint through the route side's registry: the first release keeps it
// with the manager (and still configured), the last one removes it.
TEST_F(EndpointManagerTest, SharedEndpointGoesWithTheLastRoute)
{
    EndpointManagers registry;
    registry.RegisterReceiveManager("MpegIpSource", *m_pManager);
    Apply({Entry("1-0", {Set("s", "v1")})});

    std::shared_ptr<Receive> routeA = registry.AddReceive("MpegIpSource", "s", "A");
    std::shared_ptr<Receive> routeB = registry.AddReceive("MpegIpSource", "s", "B");
    ASSERT_TRUE(routeA);
    EXPECT_EQ(routeA, routeB);

    routeA.reset();
    registry.Release("MpegIpSource", "s");
    ASSERT_TRUE(m_pManager->FindEndpoint("s"));
    Apply({Entry("2-0", {Set("s", "v2")})});
    EXPECT_EQ("v2", m_pManager->FindEndpoint("s")->GetRecord().label());
    // A third route gets the same endpoint, not a second one on the same transport.
    std::shared_ptr<Receive> routeC = registry.AddReceive("MpegIpSource", "s", "C");
    EXPECT_EQ(routeB, routeC);
    routeC.reset();
    registry.Release("MpegIpSource", "s");

    g_Trace.clear();
    routeB.reset();
    registry.Release("MpegIpSource", "s");
    EXPECT_FALSE(m_pManager->FindEndpoint("s"));
    EXPECT_EQ((std::vector<std::string>{"~s"}), g_Trace);
}

// The subscription: records written to the kind's stream reach the manager, history first.
TEST_F(EndpointManagerTest, ReadsItsStreamFromRedis)
{
    RedisClient* client = m_pParts->m_Redis.GetConnection();
    client->XAdd("ProbeSourceStream", {{"", Set("r", "history")}});
    m_pParts->m_StreamPub.Start();
    ASSERT_TRUE(EndpointTest::WaitFor([&] { return Cached("r") == "history"; }));
    client->XAdd("ProbeSourceStream", {{"", Set("r", "live")}});
    ASSERT_TRUE(EndpointTest::WaitFor([&] { return Cached("r") == "live"; }));
    client->XAdd("ProbeSourceStream", {{"", Delete("r")}});
    ASSERT_TRUE(EndpointTest::WaitFor([&] { return Cached("r") == "<none>"; }));
}
} // namespace
