// Routes from "RouteStream" against a real redis-server: wiring of sources and destinations,
// the two-source limit, endpoints shared between routes, batches, uids and the record fields
// that reach the route.

#include "GatewayTestSupport.h"

#include <gtest/gtest.h>

using namespace GatewayTest;

namespace
{
const uint16_t PRIMARY_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;

RouteRecord OneSourceRoute()
{
    RouteRecord record;
    record.sources = {{"MpegIpSource", "in-1"}};
    record.primary = {"MpegIpSource", "in-1"};
    record.destinations = {{"MpegIpDestination", "out-1"}, {"SrtDestination", "out-2"}};
    return record;
}
} // namespace

TEST(Routes, ARouteWiresItsActiveSourceToEveryDestination)
{
    GatewayHarness harness;
    std::shared_ptr<TestTsReceive> source = harness.m_MpegIpSources.Get("in-1");
    source->ReportPacketsPerFrame(7);
    harness.WriteRoute(OneSourceRoute().Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "MpegIpSource-in-1"));
    EXPECT_EQ("MpegIpSource-in-1", harness.LastRouteStatus("route-1"));

    std::shared_ptr<TestTsTransmit> mpegIp = harness.m_MpegIpDestinations.Get("out-1");
    std::shared_ptr<TestTsTransmit> srt = harness.m_SrtDestinations.Get("out-2");
    for (int i = 0; i < 10; ++i)
    {
        source->Deliver(MakePacket(PRIMARY_PID));
    }
    EXPECT_EQ(10u, mpegIp->GetPackets());
    EXPECT_EQ(10u, srt->GetPackets());
    EXPECT_TRUE(mpegIp->TimesRising());
    // The destinations learnt the source's packets per frame before their first packet.
    EXPECT_EQ(7u, mpegIp->GetPacketsPerFrameAtFirstPacket());
    EXPECT_EQ(7u, srt->GetPacketsPerFrameAtFirstPacket());

    // A change of the source's count reaches every destination; a label change reaches the
    // transport-stream endpoints.
    source->ReportPacketsPerFrame(4);
    EXPECT_EQ(4u, mpegIp->GetPacketsPerFrame());
    EXPECT_EQ(4u, srt->GetPacketsPerFrame());
    RouteRecord relabelled = OneSourceRoute();
    relabelled.label = "Route one, renamed";
    harness.WriteRoute(relabelled.Event());
    ASSERT_TRUE(WaitUntil([&] {
        return source->GetLabel() == "Route one, renamed" && srt->GetLabel() == "Route one, renamed";
    }));

    // A destination dropped by the record stops receiving at once and goes back to its
    // manager; one added learns the current count before its first packet.
    RouteRecord changed = relabelled;
    changed.destinations = {{"MpegIpDestination", "out-1"}, {"MpegIpDestination", "out-3"}};
    harness.WriteRoute(changed.Event());
    std::shared_ptr<Gateway> gateway = harness.Manager().GetGateway("route-1");
    // out-2 gone and out-3 subscribed: two transport-stream subscribers again.
    ASSERT_TRUE(WaitUntil([&] {
        return harness.m_SrtDestinations.GetRemoves("out-2") == 1 &&
               gateway->GetRouteProcess().GetTsSubscriberCount() == 2;
    }));
    std::shared_ptr<TestTsTransmit> added = harness.m_MpegIpDestinations.Get("out-3");
    source->Deliver(MakePacket(PRIMARY_PID));
    EXPECT_EQ(11u, mpegIp->GetPackets());
    EXPECT_EQ(10u, srt->GetPackets());
    EXPECT_EQ(1u, added->GetPackets());
    EXPECT_EQ(4u, added->GetPacketsPerFrameAtFirstPacket());

    // A route without sources publishes an empty active source and feeds nothing.
    RouteRecord empty = changed;
    empty.sources.clear();
    harness.WriteRoute(empty.Event());
    ASSERT_TRUE(WaitUntil([&] { return harness.m_MpegIpSources.GetRemoves("in-1") == 1; }));
    EXPECT_EQ("-", harness.LastRouteStatus("route-1"));
    EXPECT_EQ(0u, source->GetPacketSubscriberCount());
    EXPECT_EQ(0u, source->GetSyncSubscriberCount());
}

// A source of units reports no packets per frame: the route makes the transport stream itself
// and announces seven packets, so a destination on its automatic count (or one without a count
// of its own) sends; a transport-stream source taking over brings its own count.
TEST(Routes, ARouteThatMakesItsTransportStreamAnnouncesSevenPacketsPerFrame)
{
    GatewayHarness harness;
    std::shared_ptr<TestAuReceive> units = harness.m_NdiSources.Get("cam");
    std::shared_ptr<TestTsReceive> spare = harness.m_SrtSources.Get("spare");
    spare->ReportPacketsPerFrame(4);
    RouteRecord record;
    record.sources = {{"NdiSource", "cam"}, {"SrtSource", "spare"}};
    record.primary = {"NdiSource", "cam"};
    record.backup = {"SrtSource", "spare"};
    record.destinations = {{"MpegIpDestination", "out-1"}};
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "NdiSource-cam"));
    std::shared_ptr<TestTsTransmit> out = harness.m_MpegIpDestinations.Get("out-1");
    ASSERT_TRUE(WaitUntil([&] { return out->GetPacketsPerFrame() == 7; }));

    // One added later learns it when it is attached.
    record.destinations.push_back({"MpegIpDestination", "out-2"});
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(WaitUntil([&] { return harness.m_MpegIpDestinations.Get("out-2")->GetPacketsPerFrame() == 7; }));

    // The transport-stream source switched to by hand brings its own count; switching back to
    // the units announces seven again.
    record.manualSwitchAt = 1700000000;
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "SrtSource-spare"));
    ASSERT_TRUE(WaitUntil([&] { return out->GetPacketsPerFrame() == 4; }));
    record.manualSwitchAt = 1700000060;
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "NdiSource-cam"));
    ASSERT_TRUE(WaitUntil([&] { return out->GetPacketsPerFrame() == 7; }));
}

TEST(Routes, AThirdSourceIsRefused)
{
    StdoutCapture log;
    GatewayHarness harness;
    RouteRecord record;
    record.sources = {{"MpegIpSource", "a"}, {"SrtSource", "b"}};
    record.primary = {"MpegIpSource", "a"};
    record.backup = {"SrtSource", "b"};
    record.destinations = {{"MpegIpDestination", "out"}};
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "MpegIpSource-a"));

    record.sources.push_back({"MpegIpSource", "c"});
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Only two receives are supported at this time.") == 1; }));
    std::shared_ptr<Gateway> gateway = harness.Manager().GetGateway("route-1");
    EXPECT_NE(nullptr, gateway->GetReceive("MpegIpSource-a"));
    EXPECT_NE(nullptr, gateway->GetReceive("SrtSource-b"));
    EXPECT_EQ(nullptr, gateway->GetReceive("MpegIpSource-c"));
    EXPECT_EQ(0u, harness.m_MpegIpSources.GetAdds("c"));
    EXPECT_EQ("MpegIpSource-a", gateway->GetActiveUid());
}

TEST(Routes, DeletingOneOfTwoRoutesThatShareASourceLeavesTheOtherIntact)
{
    GatewayHarness harness;
    std::shared_ptr<TestTsReceive> shared = harness.m_MpegIpSources.Get("shared");
    RouteRecord first;
    first.id = "route-a";
    first.sources = {{"MpegIpSource", "shared"}};
    first.primary = {"MpegIpSource", "shared"};
    first.destinations = {{"MpegIpDestination", "out-a"}};
    RouteRecord second = first;
    second.id = "route-b";
    second.destinations = {{"MpegIpDestination", "out-b"}};
    harness.WriteRoute(first.Event());
    harness.WriteRoute(second.Event());
    ASSERT_TRUE(harness.WaitForActive("route-a", "MpegIpSource-shared"));
    ASSERT_TRUE(harness.WaitForActive("route-b", "MpegIpSource-shared"));
    EXPECT_EQ(2u, shared->GetSyncSubscriberCount());
    EXPECT_EQ(2u, shared->GetPacketSubscriberCount());

    harness.WriteRouteDelete("route-a");
    ASSERT_TRUE(WaitUntil([&] { return harness.Manager().GetGateway("route-a") == nullptr; }));
    EXPECT_EQ(1u, shared->GetSyncSubscriberCount());
    EXPECT_EQ(1u, shared->GetPacketSubscriberCount());
    // Still routed, so its manager still has it and keeps configuring it.
    EXPECT_TRUE(harness.m_MpegIpSources.IsLive("shared"));
    EXPECT_EQ(0u, harness.m_MpegIpSources.GetRemoves("shared"));
    EXPECT_EQ("", harness.Manager().GetEndpointRoute("MpegIpDestination-out-a"));
    EXPECT_EQ("route-b", harness.Manager().GetEndpointRoute("MpegIpDestination-out-b"));

    shared->Deliver(MakePacket(PRIMARY_PID));
    EXPECT_EQ(0u, harness.m_MpegIpDestinations.Get("out-a")->GetPackets());
    EXPECT_EQ(1u, harness.m_MpegIpDestinations.Get("out-b")->GetPackets());

    harness.WriteRouteDelete("route-b");
    ASSERT_TRUE(WaitUntil([&] { return harness.m_MpegIpSources.GetRemoves("shared") == 1; }));
    EXPECT_EQ(0u, shared->GetSyncSubscriberCount());
    EXPECT_EQ(0u, shared->GetPacketSubscriberCount());
}

// A destination is fed by one route: a second route naming it says so and waits; it takes the
// destination once the first lets it go (by dropping it, or by going), never both at once.
TEST(Routes, ADestinationIsFedByOneRouteAtATime)
{
    StdoutCapture log;
    GatewayHarness harness;
    std::shared_ptr<TestTsReceive> first = harness.m_MpegIpSources.Get("a");
    std::shared_ptr<TestTsReceive> second = harness.m_MpegIpSources.Get("b");
    std::shared_ptr<TestTsTransmit> out = harness.m_MpegIpDestinations.Get("out");
    RouteRecord routeA;
    routeA.id = "route-a";
    routeA.sources = {{"MpegIpSource", "a"}};
    routeA.primary = {"MpegIpSource", "a"};
    routeA.destinations = {{"MpegIpDestination", "out"}};
    RouteRecord routeB = routeA;
    routeB.id = "route-b";
    routeB.sources = {{"MpegIpSource", "b"}};
    routeB.primary = {"MpegIpSource", "b"};
    routeB.destinations = {{"MpegIpDestination", "out"}, {"SrtDestination", "own"}};
    harness.WriteRoute(routeA.Event());
    ASSERT_TRUE(harness.WaitForActive("route-a", "MpegIpSource-a"));
    harness.WriteRoute(routeB.Event());
    ASSERT_TRUE(harness.WaitForActive("route-b", "MpegIpSource-b"));

    const std::string refused =
        "The destination MpegIpDestination-out is fed by route route-a: route route-b does not take it while that "
        "route feeds it.";
    EXPECT_EQ(1u, log.Count(refused));
    std::shared_ptr<Gateway> gatewayB = harness.Manager().GetGateway("route-b");
    EXPECT_EQ(nullptr, gatewayB->GetTransmit("MpegIpDestination-out"));
    EXPECT_NE(nullptr, gatewayB->GetTransmit("SrtDestination-own"));
    first->Deliver(MakePacket(PRIMARY_PID));
    second->Deliver(MakePacket(BACKUP_PID));
    EXPECT_EQ(1u, out->GetPackets());
    EXPECT_EQ(PRIMARY_PID, out->GetLastPid());
    EXPECT_EQ(1u, harness.m_SrtDestinations.Get("own")->GetPackets());

    // Records of either route that leave the destination where it is say nothing more.
    routeB.label = "relabelled";
    harness.WriteRoute(routeB.Event());
    harness.WriteRoute(routeA.Event());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Set Gateway event.") == 4; }));
    EXPECT_EQ(1u, log.Count(refused));

    // Route A drops it: route B feeds it from then on.
    RouteRecord withoutOut = routeA;
    withoutOut.destinations = {{"SrtDestination", "spare"}};
    harness.WriteRoute(withoutOut.Event());
    ASSERT_TRUE(WaitUntil([&] { return gatewayB->GetTransmit("MpegIpDestination-out") != nullptr; }));
    EXPECT_EQ(1u, log.Count("Route route-b feeds the destination MpegIpDestination-out now."));
    // Given back by A and obtained by B: the manager's live endpoint of the id.
    out = harness.m_MpegIpDestinations.Get("out");
    first->Deliver(MakePacket(PRIMARY_PID));
    second->Deliver(MakePacket(BACKUP_PID));
    EXPECT_EQ(1u, out->GetPackets());
    EXPECT_EQ(BACKUP_PID, out->GetLastPid());

    // Route A names it again: B keeps it, A waits; when B goes, A takes it.
    harness.WriteRoute(routeA.Event());
    ASSERT_TRUE(WaitUntil([&] {
        return log.Count("The destination MpegIpDestination-out is fed by route route-b: route route-a does not take "
                         "it while that route feeds it.") == 1;
    }));
    gatewayB.reset();
    harness.WriteRouteDelete("route-b");
    std::shared_ptr<Gateway> gatewayA = harness.Manager().GetGateway("route-a");
    ASSERT_TRUE(WaitUntil([&] { return gatewayA->GetTransmit("MpegIpDestination-out") != nullptr; }));
    out = harness.m_MpegIpDestinations.Get("out");
    first->Deliver(MakePacket(PRIMARY_PID));
    EXPECT_EQ(PRIMARY_PID, out->GetLastPid());
    // Every use but A's last was given back.
    EXPECT_EQ(harness.m_MpegIpDestinations.GetAdds("out"), harness.m_MpegIpDestinations.GetRemoves("out") + 1);
}

TEST(Routes, TheLastEventOfAnIdInABatchWins)
{
    GatewayHarness harness(false);
    RouteRecord record = OneSourceRoute();
    // Entries written before the reader starts reach the handler as one batch.
    RouteRecord setThenDelete = record;
    setThenDelete.id = "set-delete";
    harness.WriteRoute(setThenDelete.Event());
    harness.WriteRouteDelete("set-delete");
    RouteRecord deleteThenSet = record;
    deleteThenSet.id = "delete-set";
    harness.WriteRouteDelete("delete-set");
    harness.WriteRoute(deleteThenSet.Event());
    RouteRecord twice = record;
    twice.id = "twice";
    twice.label = "first";
    harness.WriteRoute(twice.Event());
    twice.label = "second";
    harness.WriteRoute(twice.Event());
    harness.Start();

    ASSERT_TRUE(WaitUntil([&] { return harness.Manager().GetGateway("twice") != nullptr; }));
    EXPECT_EQ("second", harness.Manager().GetGateway("twice")->GetLabel());
    EXPECT_NE(nullptr, harness.Manager().GetGateway("delete-set"));
    EXPECT_EQ(nullptr, harness.Manager().GetGateway("set-delete"));
    EXPECT_EQ(std::vector<std::string>({"delete-set", "twice"}), harness.Manager().GetGatewayIds());

    // A later batch that sets and then deletes an existing route deletes it.
    harness.WriteRoute(twice.Event());
    harness.WriteRouteDelete("twice");
    ASSERT_TRUE(WaitUntil([&] { return harness.Manager().GetGateway("twice") == nullptr; }));
}

TEST(Routes, EndpointsAreKeyedByKindAndId)
{
    GatewayHarness harness;
    RouteRecord record;
    record.sources = {{"MpegIpSource", "same"}, {"SrtSource", "same"}};
    record.primary = {"MpegIpSource", "same"};
    record.backup = {"SrtSource", "same"};
    record.destinations = {{"MpegIpDestination", "out"}};
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "MpegIpSource-same"));
    std::shared_ptr<Gateway> gateway = harness.Manager().GetGateway("route-1");
    EXPECT_NE(nullptr, gateway->GetReceive("MpegIpSource-same"));
    EXPECT_NE(nullptr, gateway->GetReceive("SrtSource-same"));

    // The destination changes kind under the same id: the old endpoint goes back, the new one
    // takes its place.
    record.destinations = {{"SrtDestination", "out"}};
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(WaitUntil([&] {
        return harness.m_MpegIpDestinations.GetRemoves("out") == 1 &&
               gateway->GetRouteProcess().GetTsSubscriberCount() == 1;
    }));
    EXPECT_EQ(nullptr, gateway->GetTransmit("MpegIpDestination-out"));
    ASSERT_NE(nullptr, gateway->GetTransmit("SrtDestination-out"));
    harness.m_MpegIpSources.Get("same")->Deliver(MakePacket(PRIMARY_PID));
    EXPECT_EQ(1u, harness.m_SrtDestinations.Get("out")->GetPackets());
    EXPECT_EQ(0u, harness.m_MpegIpDestinations.Get("out")->GetPackets());
}

TEST(Routes, RecordFieldsReachTheRoute)
{
    StdoutCapture log;
    GatewayHarness harness;
    RouteRecord record = OneSourceRoute();
    record.tsOutputBitrate = 4294967296ULL + 1000;
    record.destinations.push_back({"ZixiDestination", "no-manager"});
    record.destinations.push_back({"", "no-type"});
    harness.WriteRoute(record.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "MpegIpSource-in-1"));
    std::shared_ptr<Gateway> gateway = harness.Manager().GetGateway("route-1");
    // The bitrate is kept whole.
    EXPECT_EQ(4294967296ULL + 1000, gateway->GetRouteProcess().GetTsOutputBitrate());
    // A kind whose manager does not exist yet is named; an entry without kind is left out.
    EXPECT_EQ(1u, log.Count("Unsupported transmit type: ZixiDestination"));
    EXPECT_EQ(3u, gateway->GetDestinations().size());
    EXPECT_EQ("route-1", harness.Manager().GetEndpointRoute("ZixiDestination-no-manager"));
}

// A route whose roles leave it without a source, or without a second one to switch to, says so
// in one line naming the route and what it lacks; one that carries nothing also says so on
// "RouteStatusStream" (no active source). The same record again repeats neither.
TEST(Routes, ARouteSaysWhatItsRolesLack)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> sources;
        std::pair<std::string, std::string> primary;
        std::pair<std::string, std::string> backup;
        std::string line;
        std::string active;
    };
    const std::vector<Case> cases = {
        {{{"MpegIpSource", "a1"}}, {}, {}, "has no primarySourceId: it carries nothing.", "-"},
        {{{"MpegIpSource", "a2"}},
         {"MpegIpSource", "b2"},
         {},
         "has a primarySourceId (MpegIpSource-b2) that is not one of its sourceIds: it carries nothing.",
         "-"},
        {{{"MpegIpSource", "a3"}},
         {},
         {"MpegIpSource", "a3"},
         "has no primarySourceId (its one source is named as the backup): it carries nothing.",
         "-"},
        {{{"MpegIpSource", "a4"}, {"MpegIpSource", "b4"}},
         {},
         {"MpegIpSource", "b4"},
         "has no primarySourceId: it carries MpegIpSource-b4 and cannot switch.",
         "MpegIpSource-b4"},
        {{{"MpegIpSource", "a5"}, {"MpegIpSource", "b5"}},
         {"MpegIpSource", "a5"},
         {},
         "has no backupSourceId: it carries MpegIpSource-a5 and cannot switch.",
         "MpegIpSource-a5"},
        {{{"MpegIpSource", "a6"}, {"MpegIpSource", "b6"}},
         {"MpegIpSource", "a6"},
         {"MpegIpSource", "a6"},
         "has a backupSourceId that names its primary: it carries MpegIpSource-a6 and cannot switch.",
         "MpegIpSource-a6"},
    };
    StdoutCapture log;
    GatewayHarness harness;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        RouteRecord record;
        record.id = "route-" + std::to_string(i + 1);
        record.sources = c.sources;
        record.primary = c.primary;
        record.backup = c.backup;
        record.destinations = {{"MpegIpDestination", "out-" + std::to_string(i + 1)}};
        const std::string line = "Route " + record.id + " " + c.line;
        SCOPED_TRACE(line);
        harness.WriteRoute(record.Event());
        ASSERT_TRUE(WaitUntil([&] { return log.Count(line) == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return harness.RouteStatuses(record.id).size() == 1; }));
        EXPECT_EQ(c.active, harness.LastRouteStatus(record.id));

        // The same record again, then a route of its own as a barrier: once that one is there,
        // the repeat was applied.
        harness.WriteRoute(record.Event());
        RouteRecord barrier;
        barrier.id = record.id + "-barrier";
        harness.WriteRoute(barrier.Event());
        ASSERT_TRUE(WaitUntil([&] { return !harness.RouteStatuses(barrier.id).empty(); }));
        EXPECT_EQ(1u, log.Count(line));
        EXPECT_EQ(1u, harness.RouteStatuses(record.id).size());
    }

    // Roles that are complete say nothing more: the first route gets its primary and carries it.
    RouteRecord fixed;
    fixed.sources = cases[0].sources;
    fixed.primary = cases[0].sources[0];
    harness.WriteRoute(fixed.Event());
    ASSERT_TRUE(harness.WaitForActive("route-1", "MpegIpSource-a1"));
    EXPECT_EQ("MpegIpSource-a1", harness.LastRouteStatus("route-1"));
    EXPECT_EQ(0u, log.Count("Route route-1 has no primarySourceId: it carries MpegIpSource-a1"));
}
