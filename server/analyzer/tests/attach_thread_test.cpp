// Packets keep flowing on threads of their own through two fake routes while the analysers are
// moved between endpoints, detached and re-attached with their routes, deleted and created
// again, with their status checks running on a real "Scheduler" thread: nothing may reach an
// analyser once it is gone (ASan, TSan), and every analyser ends where its last record says.

#include "TsAnalyzerAttachment.h"
#include "TsAnalyzerManager.h"

#include "AnalyzerTestSupport.h"
#include "TestSupport/TestRedis.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"
#include "ZuThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace AnalyzerTest;

namespace
{
// Uids in the kind-id form that TsAnalyzerUid::Make builds, so they match what an analyser record
// names; SOURCE_Y and DESTINATION both sit on the second route.
const char* const SOURCE_X = "MpegIpSource-x";
const char* const SOURCE_Y = "RistSource-y";
const char* const DESTINATION = "RistDestination-d";

TEST(AttachThreadTest, ChurnWhilePacketsFlow)
{
    TestSupport::RedisCli({"FLUSHALL"});
    RedisAccess redis("analyzer-attach-thread-test");
    RedisStreamPub pub(redis, "AnalyzerAttachThreadTestSentinel");
    Zu::CSchedule schedule;
    // The schedule gets a real thread, so status checks run concurrently with the packet feeders
    // and the record changes below.
    Zu::CThread scheduler(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler",
                          Zu::CThread::GetPriority());
    scheduler.Run();
    {
        // Everything that feeders or the scheduler can reach lives in this inner block, so it is
        // destroyed before the scheduler is cancelled.
        TsAnalyzerManager manager(redis, pub, schedule);
        TsAnalyzerAttachment attachment(redis, manager);
        auto first = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_X});
        auto second = std::make_shared<FakeRoute>(std::vector<std::string>{SOURCE_Y});

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> deliveries{0};
        auto feed = [&](const std::function<void(const Qor::TsPacket&)>& deliver) {
            // `deliver` is captured by value because the std::function passed to feed is a
            // temporary that dies when feed returns; the rest is captured by reference and
            // outlives the threads, which are joined inside the block.
            return std::thread([&, deliver] {
                uint8_t cc = 0;
                while (!stop)
                {
                    deliver(Packet(0x100, cc));
                    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
                    ++deliveries;
                    // Yields twice per 16 packets (cc 0 and 8) so the main thread and the other
                    // feeders get to run.
                    if ((cc & 0x07) == 0)
                    {
                        std::this_thread::yield();
                    }
                }
            });
        };
        std::vector<std::thread> feeders;
        feeders.push_back(feed([&](const Qor::TsPacket& p) { first->Source(SOURCE_X).Deliver(p); }));
        feeders.push_back(feed([&](const Qor::TsPacket& p) { second->Source(SOURCE_Y).Deliver(p); }));
        // The output list takes a second argument besides the packet, as Burst does with 42UL in
        // attach_test.
        feeders.push_back(feed([&](const Qor::TsPacket& p) { second->Output().Deliver(p, 0UL); }));

        const char* const uids[][2] = {{"MpegIpSource", "x"}, {"RistSource", "y"}, {"RistDestination", "d"}};
        for (int round = 0; round < 60; ++round)
        {
            // Route changes come in a six-round cycle: round 0 applies both routes, round 3
            // removes r2, and round 5 empties r1; rounds 1, 2 and 4 leave the routes alone.
            switch (round % 6)
            {
            case 0:
                attachment.RouteApplied("r1", first, {SOURCE_X});
                attachment.RouteApplied("r2", second, {SOURCE_Y, DESTINATION});
                break;
            case 3:
                attachment.RouteRemoved("r2");
                break;
            case 5:
                // RouteChanging comes before RouteApplied, the order in which an analyser is
                // detached before the route lets the endpoint go.
                attachment.RouteChanging("r1", {});
                attachment.RouteApplied("r1", first, {});
                break;
            default:
                break;
            }
            for (int a = 0; a < 3; ++a)
            {
                const std::string id = "a" + std::to_string(a);
                const auto& uid = uids[(round + a) % 3];
                // Some turns delete the analyser instead: for example, round 6 deletes a1, and
                // round 7 creates it again as a new analyser.
                if ((round + a) % 7 == 0)
                {
                    manager.DeleteTsAnalyzer(id);
                    continue;
                }
                // resetAt alternates between 0 and 1 seconds, so every record changes it and the
                // next scheduled check publishes a reset.
                manager.SetTsAnalyzer(Event("id: \"" + id + "\" payload { active: true analyzedId { type: \"" +
                                            std::string(uid[0]) + "\" id: \"" + uid[1] + "\" } resetAt { seconds: " +
                                            std::to_string(round % 2) + " } }"));
            }
            const uint64_t seen = deliveries;
            // Waits for more than 50 further deliveries so packets flow through each state; a
            // timeout is not treated as a failure.
            WaitFor([&] { return deliveries > seen + 50; });
        }

        // Final placement: every route applied, a0 on x, a1 on y, a2 on the destination.
        attachment.RouteApplied("r1", first, {SOURCE_X});
        attachment.RouteApplied("r2", second, {SOURCE_Y, DESTINATION});
        // Round 59 left r1 empty, and r2 was removed at round 57, so the routes are reapplied
        // before these records.
        for (int a = 0; a < 3; ++a)
        {
            manager.SetTsAnalyzer(Event("id: \"a" + std::to_string(a) + "\" payload { active: true analyzedId { type: \"" +
                                        std::string(uids[a][0]) + "\" id: \"" + uids[a][1] + "\" } }"));
        }
        EXPECT_EQ(SOURCE_X, attachment.GetAttachedUid("a0"));
        EXPECT_EQ(SOURCE_Y, attachment.GetAttachedUid("a1"));
        EXPECT_EQ(DESTINATION, attachment.GetAttachedUid("a2"));
        // Exactly one subscriber per list proves that the churn left no stale subscription.
        EXPECT_EQ(1u, first->Source(SOURCE_X).Size());
        EXPECT_EQ(1u, second->Source(SOURCE_Y).Size());
        EXPECT_EQ(1u, second->Output().Size());

        // The delete must unsubscribe at once, while the feeder on y is still delivering.
        manager.DeleteTsAnalyzer("a1");
        EXPECT_EQ(0u, second->Source(SOURCE_Y).Size());

        stop = true;
        for (std::thread& feeder : feeders)
        {
            feeder.join();
        }
    }
    scheduler.Cancel();
}
} // namespace
