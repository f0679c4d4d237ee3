// Attaching analysers to the packets of the endpoint they name, through fake routes whose
// packet lists stand for a source endpoint's packets and a route's output. The records are
// applied to the manager directly; Redis is there because every analyser publishes its status.

#include "TsAnalyzerAttachment.h"
#include "TsAnalyzerManager.h"

#include "AnalyzerTestSupport.h"
#include "TestSupport/TestRedis.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace AnalyzerTest;

namespace
{
const char* const SOURCE_X = "MpegIpSource-x";
const char* const SOURCE_Y = "SrtSource-y";
const char* const DESTINATION = "SrtDestination-d";
const uint16_t PID = 0x100;

class AttachTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("analyzer-attach-test"));
        m_pPub.reset(new RedisStreamPub(*m_pRedis, "AnalyzerAttachTestSentinel"));
        m_pManager.reset(new TsAnalyzerManager(*m_pRedis, *m_pPub, m_Schedule));
        m_pAttachment.reset(new TsAnalyzerAttachment(*m_pRedis, *m_pManager));
    }

    void TearDown() override
    {
        m_pAttachment.reset();
        m_pManager.reset();
        m_pPub.reset();
        m_pRedis.reset();
    }

    // An active analyser naming `type`-`id`.
    void Analyse(const std::string& analyzer, const std::string& type, const std::string& id)
    {
        m_pManager->SetTsAnalyzer(Event("id: \"" + analyzer + "\" payload { active: true analyzedId { type: \"" + type +
                                        "\" id: \"" + id + "\" } }"));
    }

    std::shared_ptr<TsAnalyzerDb> Db(const std::string& analyzer)
    {
        return m_pManager->GetTsAnalyzerDbs().at(analyzer);
    }

    // Sync, then a lost packet: the analyser counts one continuity error per burst it receives.
    template<typename List, typename... Extra>
    static void Burst(List& list, Extra... extra)
    {
        for (uint8_t cc = 0; cc < 6; ++cc)
        {
            list.Deliver(Packet(PID, cc), extra...);
        }
        list.Deliver(Packet(PID, 9), extra...);
    }

    size_t CcErrors(const std::string& analyzer)
    {
        return Db(analyzer)->GetErrors().ccError.count;
    }

    std::unique_ptr<RedisAccess> m_pRedis;
    std::unique_ptr<RedisStreamPub> m_pPub;
    Zu::CSchedule m_Schedule;
    std::unique_ptr<TsAnalyzerManager> m_pManager;
    std::unique_ptr<TsAnalyzerAttachment> m_pAttachment;
};

// One analyser is enough; it waits for a route naming its source, takes that source's packets,
// lets go when the route is deleted and comes back when the route is created again.
TEST_F(AttachTest, SourceAnalyserFollowsTheRouteThatNamesIt)
{
    Analyse("a", "MpegIpSource", "x");
    EXPECT_EQ("", m_pAttachment->GetAttachedUid("a"));

    auto route = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", route, {SOURCE_X, DESTINATION});
    EXPECT_EQ(SOURCE_X, m_pAttachment->GetAttachedUid("a"));
    EXPECT_EQ(1u, route->Source(SOURCE_X).Size());
    EXPECT_EQ(0u, route->Output().Size());
    Burst(route->Source(SOURCE_X));
    EXPECT_EQ(1u, CcErrors("a"));

    // The same record again moves nothing.
    m_pAttachment->RouteChanging("r1", {SOURCE_X, DESTINATION});
    m_pAttachment->RouteApplied("r1", route, {SOURCE_X, DESTINATION});
    EXPECT_EQ(1u, route->Source(SOURCE_X).Size());

    m_pAttachment->RouteRemoved("r1");
    EXPECT_EQ(0u, route->Source(SOURCE_X).Size());
    EXPECT_EQ("", m_pAttachment->GetAttachedUid("a"));
    route->Source(SOURCE_X).Deliver(Packet(PID, 3));
    EXPECT_EQ(1u, CcErrors("a"));

    auto again = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", again, {SOURCE_X});
    EXPECT_EQ(1u, again->Source(SOURCE_X).Size());
    Burst(again->Source(SOURCE_X));
    EXPECT_GT(CcErrors("a"), 1u);
}

// A destination is analysed on the output of the route that names it.
TEST_F(AttachTest, DestinationAnalyserTakesTheRouteOutput)
{
    auto route = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", route, {SOURCE_X, DESTINATION});
    Analyse("d", "SrtDestination", "d");
    EXPECT_EQ(DESTINATION, m_pAttachment->GetAttachedUid("d"));
    EXPECT_EQ(1u, route->Output().Size());
    EXPECT_EQ(0u, route->Source(SOURCE_X).Size());
    Burst(route->Output(), 42UL);
    EXPECT_EQ(1u, CcErrors("d"));
}

// A new endpoint: unsubscribed from the first route and subscribed to the second; an endpoint
// that no route names: detached.
TEST_F(AttachTest, ChangedEndpointMovesTheAnalyser)
{
    auto first = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    auto second = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_Y});
    m_pAttachment->RouteApplied("r1", first, {SOURCE_X});
    m_pAttachment->RouteApplied("r2", second, {SOURCE_Y});
    Analyse("a", "MpegIpSource", "x");
    EXPECT_EQ(1u, first->Source(SOURCE_X).Size());

    Analyse("a", "SrtSource", "y");
    EXPECT_EQ(0u, first->Source(SOURCE_X).Size());
    EXPECT_EQ(1u, second->Source(SOURCE_Y).Size());
    EXPECT_EQ(SOURCE_Y, m_pAttachment->GetAttachedUid("a"));

    Analyse("a", "SrtSource", "nowhere");
    EXPECT_EQ(0u, second->Source(SOURCE_Y).Size());
    EXPECT_EQ("", m_pAttachment->GetAttachedUid("a"));

    // A record without analysed endpoint: detached too.
    Analyse("a", "SrtSource", "y");
    EXPECT_EQ(1u, second->Source(SOURCE_Y).Size());
    m_pManager->SetTsAnalyzer(Event("id: \"a\" payload { active: true }"));
    EXPECT_EQ(0u, second->Source(SOURCE_Y).Size());
}

// A route record that drops the endpoint detaches the analyser before the route lets the
// endpoint go; when another route still names it, the analyser moves there.
TEST_F(AttachTest, RouteDroppingTheEndpointDetachesFirst)
{
    auto first = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    auto second = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", first, {SOURCE_X});
    m_pAttachment->RouteApplied("r2", second, {SOURCE_X});
    Analyse("a", "MpegIpSource", "x");
    // The route applied last is used.
    EXPECT_EQ(1u, second->Source(SOURCE_X).Size());
    EXPECT_EQ(0u, first->Source(SOURCE_X).Size());

    m_pAttachment->RouteChanging("r2", {SOURCE_Y});
    EXPECT_EQ(0u, second->Source(SOURCE_X).Size());
    EXPECT_EQ(1u, first->Source(SOURCE_X).Size());
    m_pAttachment->RouteApplied("r2", second, {SOURCE_Y});
    EXPECT_EQ(1u, first->Source(SOURCE_X).Size());

    m_pAttachment->RouteChanging("r1", {});
    EXPECT_EQ(0u, first->Source(SOURCE_X).Size());
    EXPECT_EQ("", m_pAttachment->GetAttachedUid("a"));
}

// A deleted analyser is detached, stopped and dropped; other analysers carry on.
TEST_F(AttachTest, DeletedAnalyserStopsReceiving)
{
    auto route = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", route, {SOURCE_X, DESTINATION});
    Analyse("a", "MpegIpSource", "x");
    Analyse("b", "MpegIpSource", "x");
    EXPECT_EQ(2u, route->Source(SOURCE_X).Size());
    const std::shared_ptr<TsAnalyzerDb> kept = Db("a");

    RedisStreamPub::ItemStream deletion;
    deletion.emplace_back("1-0", RedisClient::Fields{{"", EncodeEvent("id: \"a\"")}});
    m_pManager->TsAnalyzerEvent("TsAnalyzerStream", deletion);
    EXPECT_EQ(1u, route->Source(SOURCE_X).Size());
    EXPECT_EQ(0u, m_pManager->GetTsAnalyzerDbs().count("a"));
    EXPECT_EQ("", m_pAttachment->GetAttachedUid("a"));
    Burst(route->Source(SOURCE_X));
    EXPECT_EQ(0u, kept->GetErrors().ccError.count);
    EXPECT_EQ(1u, CcErrors("b"));

    // The same id again is a new analyser, attached at once.
    Analyse("a", "MpegIpSource", "x");
    EXPECT_EQ(2u, route->Source(SOURCE_X).Size());
    EXPECT_NE(kept, Db("a"));
}

// Analysers that exist before the attachment are picked up; its end detaches every one.
TEST_F(AttachTest, AttachmentTakesExistingAnalysersAndLetsAllGo)
{
    m_pAttachment.reset();
    Analyse("a", "MpegIpSource", "x");
    Analyse("d", "SrtDestination", "d");
    m_pAttachment.reset(new TsAnalyzerAttachment(*m_pRedis, *m_pManager));
    auto route = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
    m_pAttachment->RouteApplied("r1", route, {SOURCE_X, DESTINATION});
    EXPECT_EQ(1u, route->Source(SOURCE_X).Size());
    EXPECT_EQ(1u, route->Output().Size());

    m_pAttachment.reset();
    EXPECT_EQ(0u, route->Source(SOURCE_X).Size());
    EXPECT_EQ(0u, route->Output().Size());
    EXPECT_EQ(1, route.use_count());
    // The analysers no longer call a destroyed attachment.
    Analyse("a", "SrtSource", "y");
}

TEST_F(AttachTest, ReadyOnlyFromFiveAnalysers)
{
    for (int i = 0; i < 4; ++i)
    {
        Analyse("n" + std::to_string(i), "MpegIpSource", "x");
    }
    EXPECT_FALSE(m_pManager->Ready());
    Analyse("n4", "MpegIpSource", "x");
    EXPECT_TRUE(m_pManager->Ready());
}

TEST_F(AttachTest, SourceKinds)
{
    for (const char* kind : {"MpegIpSource", "SeamlessRtpSource", "SrtSource", "ZixiSource", "HlsSource", "RistSource"})
    {
        EXPECT_TRUE(TsAnalyzerAttachment::IsTsSourceKind(kind)) << kind;
    }
    for (const char* kind : {"RtspSource", "NdiSource", "IpmxSource", "SrtIpmxSource", "MpegIpDestination", ""})
    {
        EXPECT_FALSE(TsAnalyzerAttachment::IsTsSourceKind(kind)) << kind;
    }
}
} // namespace
