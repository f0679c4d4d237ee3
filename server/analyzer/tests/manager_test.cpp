// The analysers end to end against a real Redis, with the server's threads: records encoded by
// protoc from the schema and written with redis-cli reach the manager through a running stream
// reader; a fake route's source delivers a small transport stream from a thread of its own; the
// status checks run on a real "Scheduler" thread; the test decodes "TsAnalyzerStatusStream".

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
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace AnalyzerTest;

namespace
{
const char* const CAMERA = "MpegIpSource-cam";

class ManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("analyzer-manager-test"));
        m_pPub.reset(new RedisStreamPub(*m_pRedis, "AnalyzerManagerTestSentinel"));
        m_pScheduler.reset(new Zu::CThread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "Scheduler",
                                           Zu::CThread::GetPriority()));
        m_pScheduler->Run();
    }

    void TearDown() override
    {
        StopFeeder();
        // The order of the server: the schedule's thread and the stream reader stop first, then
        // the route side lets go of the analysers, then the analysers go.
        m_pScheduler->Cancel();
        m_pPub.reset();
        m_pAttachment.reset();
        m_pManager.reset();
        m_pRedis.reset();
    }

    void StartServer()
    {
        m_pManager.reset(new TsAnalyzerManager(*m_pRedis, *m_pPub, m_Schedule));
        m_pAttachment.reset(new TsAnalyzerAttachment(*m_pRedis, *m_pManager));
        m_pPub->Start();
    }

    // A PAT every 10 ms through the source; `m_SkipOne` loses one packet.
    void StartFeeder(FakeList<FakeRoute::Source_t>& source)
    {
        m_Feeder = std::thread([this, &source] {
            uint8_t cc = 0;
            while (!m_StopFeeder)
            {
                if (m_SkipOne.exchange(false))
                {
                    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
                }
                source.Deliver(PatPacket(cc));
                cc = static_cast<uint8_t>((cc + 1) & 0x0F);
                ++m_Delivered;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    void StopFeeder()
    {
        m_StopFeeder = true;
        if (m_Feeder.joinable())
        {
            m_Feeder.join();
        }
    }

    std::vector<QorProto::TsAnalyzerStatusEvent> Entries(const std::string& id)
    {
        return StatusEntries(*m_pRedis, id);
    }

    // Waits for an entry of `id` from index `from` on that satisfies `match`.
    bool WaitForEntry(const std::string& id, size_t from,
                      const std::function<bool(const QorProto::TsAnalyzerStatusEvent&)>& match,
                      QorProto::TsAnalyzerStatusEvent* found = nullptr)
    {
        return WaitFor([&] {
            const auto entries = Entries(id);
            for (size_t i = from; i < entries.size(); ++i)
            {
                if (match(entries[i]))
                {
                    if (found != nullptr)
                    {
                        *found = entries[i];
                    }
                    return true;
                }
            }
            return false;
        });
    }

    std::unique_ptr<RedisAccess> m_pRedis;
    std::unique_ptr<RedisStreamPub> m_pPub;
    Zu::CSchedule m_Schedule;
    std::unique_ptr<Zu::CThread> m_pScheduler;
    std::unique_ptr<TsAnalyzerManager> m_pManager;
    std::unique_ptr<TsAnalyzerAttachment> m_pAttachment;
    std::thread m_Feeder;
    std::atomic<bool> m_StopFeeder{false};
    std::atomic<bool> m_SkipOne{false};
    std::atomic<uint64_t> m_Delivered{0};
};

// Created by its record, attached to the source it names, the analyser publishes all zero at
// creation, the continuity error of a lost packet, all zero again after a reset; the delete
// ends it: no more packets taken, no more entries.
TEST_F(ManagerTest, RecordToStatusEndToEnd)
{
    StartServer();
    auto route = std::make_shared<FakeRoute>(std::vector<std::string>{CAMERA});
    m_pAttachment->RouteApplied("route-1", route, {CAMERA});

    const std::string record = std::string("id: \"tsa-1\" payload { ") + AllChecks() +
                               " analyzedId { type: \"MpegIpSource\" id: \"cam\" } ";
    WriteRecord(record + "}");
    ASSERT_TRUE(WaitFor([&] { return !Entries("tsa-1").empty(); }));
    EXPECT_TRUE(AllZero(Entries("tsa-1").front()));
    ASSERT_TRUE(WaitFor([&] { return route->Source(CAMERA).Size() == 1; }));

    StartFeeder(route->Source(CAMERA));
    size_t from = Entries("tsa-1").size();
    // The loss must come after the analyser has synchronised and seen the PID.
    ASSERT_TRUE(WaitFor([&] { return m_Delivered > 20; }));
    m_SkipOne = true;
    QorProto::TsAnalyzerStatusEvent event;
    ASSERT_TRUE(WaitForEntry(
        "tsa-1", from, [](const QorProto::TsAnalyzerStatusEvent& e) { return Slots(e)[3]->errorcount() >= 1; }, &event));
    const QorProto::TsAnalyzerError& cc = *Slots(event)[3];
    EXPECT_EQ(0u, cc.pid());
    EXPECT_FALSE(cc.errormessage().empty());
    EXPECT_NE(0, cc.lasttime().seconds());
    for (size_t slot : {1u, 4u, 5u, 6u, 7u, 12u})
    {
        EXPECT_EQ(0u, Slots(event)[slot]->errorcount()) << "slot " << slot;
    }

    from = Entries("tsa-1").size();
    WriteRecord(record + "resetAt { seconds: 1700000000 } }");
    ASSERT_TRUE(WaitForEntry("tsa-1", from, [](const QorProto::TsAnalyzerStatusEvent& e) { return AllZero(e); }));

    WriteRecord("id: \"tsa-1\"");
    ASSERT_TRUE(WaitFor([&] { return m_pManager->GetTsAnalyzerDbs().empty(); }));
    EXPECT_EQ(0u, route->Source(CAMERA).Size());
    // Two status periods and more: nothing from the deleted analyser.
    const size_t last = Entries("tsa-1").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * TsAnalyzerDb::STATUS_PERIOD_MS + 500));
    EXPECT_EQ(last, Entries("tsa-1").size());
}

// An active analyser that receives nothing reports a sync loss from its own watch.
TEST_F(ManagerTest, NoPacketsGiveSyncLoss)
{
    StartServer();
    WriteRecord("id: \"silent\" payload { active: true analyzedId { type: \"MpegIpSource\" id: \"none\" } }");
    ASSERT_TRUE(WaitForEntry("silent", 0, [](const QorProto::TsAnalyzerStatusEvent& e) {
        return Slots(e)[0]->status() && Slots(e)[0]->errorcount() == 1;
    }));
}

// One batch (the history): the last event of an id wins, a delete that comes last deletes,
// values that do not parse and events without id are skipped.
TEST_F(ManagerTest, BatchKeepsTheLastEventOfEachId)
{
    WriteRecord("id: \"a\" payload { label: \"first\" }");
    WriteRecord("id: \"b\" payload { label: \"set\" }");
    XAddRaw("TsAnalyzerStream", std::string("\xff\xff\xff", 3));
    WriteRecord("payload { label: \"no id\" }");
    WriteRecord("id: \"b\"");
    WriteRecord("id: \"c\"");
    WriteRecord("id: \"c\" payload { label: \"back\" }");
    WriteRecord("id: \"a\" payload { label: \"second\" }");
    WriteRecord("id: \"unknown\"");
    StartServer();

    ASSERT_TRUE(WaitFor([&] { return m_pManager->GetTsAnalyzerDbs().size() == 2; }));
    const auto analyzers = m_pManager->GetTsAnalyzerDbs();
    EXPECT_EQ(1u, analyzers.count("a"));
    EXPECT_EQ(1u, analyzers.count("c"));
    // Created once each; "b" never was.
    EXPECT_EQ(1u, Entries("a").size());
    EXPECT_EQ(1u, Entries("c").size());
    EXPECT_TRUE(Entries("b").empty());
    EXPECT_EQ(2u, Entries("").size());
}
} // namespace
