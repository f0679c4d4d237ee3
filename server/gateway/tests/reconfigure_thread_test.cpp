// Routes reconfigured, switched and deleted while their sources deliver packets and change
// their sync on other threads: nothing may crash, and after the storm the last configuration
// must be wired exactly. Also run under ThreadSanitizer.

#include "GatewayTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace GatewayTest;

namespace
{
const uint16_t PRIMARY_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;

RouteRecord Variant(std::mt19937& random, const std::string& id, int64_t manualSwitchAt)
{
    RouteRecord record;
    record.id = id;
    record.label = "label-" + std::to_string(random() % 3);
    record.sources = {{"MpegIpSource", "p"}, {"SrtSource", "b"}};
    if (random() % 4 == 0)
    {
        record.primary = {"SrtSource", "b"};
        record.backup = {"MpegIpSource", "p"};
    }
    else
    {
        record.primary = {"MpegIpSource", "p"};
        record.backup = {"SrtSource", "b"};
    }
    if (random() % 6 == 0)
    {
        record.sources.pop_back();
    }
    const char* const outputs[] = {"d1", "d2", "d3"};
    for (const char* output : outputs)
    {
        if (random() % 2 == 0)
        {
            record.destinations.push_back({"MpegIpDestination", output});
        }
    }
    if (random() % 2 == 0)
    {
        record.destinations.push_back({"SrtDestination", "d4"});
    }
    record.switchOn = random() % 3 == 0 ? QorProto::Route_SwitchCondition_SWITCH_CONDITION_MANUAL_ONLY
                                      : QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS;
    record.restoreOn = static_cast<QorProto::Route_RestoreCondition>(1 + random() % 3);
    record.switchover = 1 + random() % 5;
    record.manualSwitchAt = manualSwitchAt;
    return record;
}
} // namespace

TEST(Reconfigure, RoutesChangeUnderALivePacketFlow)
{
    GatewayHarness harness;
    std::shared_ptr<TestTsReceive> primary = harness.m_MpegIpSources.Get("p");
    std::shared_ptr<TestTsReceive> backup = harness.m_SrtSources.Get("b");
    primary->PublishBitrate(1000000);
    backup->PublishBitrate(1000000);
    GatewayManager& manager = harness.Manager();
    // A route that holds both sources throughout, so the endpoints the producers feed stay the
    // live ones while the other routes come and go.
    RouteRecord keeper;
    keeper.id = "route-0";
    keeper.sources = {{"MpegIpSource", "p"}, {"SrtSource", "b"}};
    keeper.primary = {"MpegIpSource", "p"};
    keeper.backup = {"SrtSource", "b"};
    manager.SetGateway(keeper.Event());

    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    for (const auto& source : {std::make_pair(primary, PRIMARY_PID), std::make_pair(backup, BACKUP_PID)})
    {
        threads.emplace_back([&stop, source] {
            unsigned long count = 0;
            while (!stop.load())
            {
                source.first->Deliver(MakePacket(source.second));
                if (++count % 500 == 0)
                {
                    source.first->ReportPacketsPerFrame(1 + count / 500 % 7);
                }
            }
        });
    }
    // The sources' status publication, as their timers do it.
    threads.emplace_back([&stop, primary, backup] {
        std::mt19937 random(11);
        while (!stop.load())
        {
            (random() % 2 == 0 ? primary : backup)->PublishBitrate(random() % 3 == 0 ? 0 : 1000000);
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1500));
        }
    });

    std::mt19937 random(5);
    int64_t manualSwitchAt = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    unsigned int changes = 0;
    while (std::chrono::steady_clock::now() < end || changes < 100)
    {
        const std::string id = random() % 3 == 0 ? "route-2" : "route-1";
        if (random() % 10 == 0)
        {
            manager.DeleteGateway(id);
        }
        else
        {
            if (random() % 3 == 0)
            {
                ++manualSwitchAt;
            }
            manager.SetGateway(Variant(random, id, manualSwitchAt).Event());
        }
        ++changes;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }

    // The last word: one route, primary in sync and manual switching only, two destinations.
    manager.DeleteGateway("route-2");
    primary->PublishBitrate(1000000);
    backup->PublishBitrate(1000000);
    RouteRecord last;
    last.sources = {{"MpegIpSource", "p"}, {"SrtSource", "b"}};
    last.primary = {"MpegIpSource", "p"};
    last.backup = {"SrtSource", "b"};
    last.destinations = {{"MpegIpDestination", "d1"}, {"SrtDestination", "d4"}};
    last.switchover = 100;
    manager.SetGateway(last.Event());
    // A record that swaps nothing leaves whichever side the storm ended on; a new primary makes
    // it active: swap the roles twice.
    RouteRecord swapped = last;
    swapped.primary = last.backup;
    swapped.backup = last.primary;
    manager.SetGateway(swapped.Event());
    manager.SetGateway(last.Event());
    ASSERT_EQ("MpegIpSource-p", manager.GetGateway("route-1")->GetActiveUid());

    std::shared_ptr<TestTsTransmit> d1 = harness.m_MpegIpDestinations.Get("d1");
    std::shared_ptr<TestTsTransmit> d2 = harness.m_MpegIpDestinations.Get("d2");
    std::shared_ptr<TestTsTransmit> d4 = harness.m_SrtDestinations.Get("d4");
    const uint64_t d1Before = d1->GetPackets();
    const uint64_t d2Before = d2->GetPackets();
    const uint64_t d4Before = d4->GetPackets();
    primary->Deliver(MakePacket(PRIMARY_PID));
    backup->Deliver(MakePacket(BACKUP_PID));
    EXPECT_EQ(d1Before + 1, d1->GetPackets());
    EXPECT_EQ(d4Before + 1, d4->GetPackets());
    EXPECT_EQ(d2Before, d2->GetPackets());
    EXPECT_EQ(PRIMARY_PID, d1->GetLastPid());
    // The keeper (manual switching only, so still on its primary) and the last route.
    EXPECT_EQ("MpegIpSource-p", manager.GetGateway("route-0")->GetActiveUid());
    EXPECT_EQ(2u, primary->GetPacketSubscriberCount());
    EXPECT_EQ(0u, backup->GetPacketSubscriberCount());
    EXPECT_EQ(2u, primary->GetSyncSubscriberCount());
    EXPECT_EQ(2u, backup->GetSyncSubscriberCount());

    manager.DeleteGateway("route-1");
    manager.DeleteGateway("route-0");
    EXPECT_EQ(0u, primary->GetPacketSubscriberCount());
    EXPECT_EQ(0u, primary->GetSyncSubscriberCount());
    EXPECT_EQ(0u, backup->GetSyncSubscriberCount());
    EXPECT_EQ(1u, harness.m_MpegIpSources.GetRemoves("p"));
    EXPECT_EQ(1u, harness.m_SrtSources.GetRemoves("b"));
}
