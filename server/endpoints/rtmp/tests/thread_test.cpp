// Route threads putting units into an RTMP destination while the configuration path changes
// its settings (each change replaces the output), turns it off and on, and the report runs:
// no output is used once its deletion began, no call races. Run under ThreadSanitizer.

#include "RtmpTestSupport.h"
#include "RtmpTransmitDb.h"

#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using RtmpTest::FakeRtmpOutput;

TEST(RtmpThreads, OutputsAreReplacedWhileRoutesSend)
{
    // The destination database needs a reachable redis-server; without one the test stops here.
    ASSERT_TRUE(TestSupport::RedisAnswers());
    RtmpTest::UseFakeOutput();
    EndpointTest::ServerParts parts(false);
    auto db = std::make_shared<RtmpTransmitDb>("out1", parts.m_Context, "route");
    QorProto::RtmpDestination record;
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_url("rtmp://127.0.0.1/live");
    record.set_streamkey("k0");
    // The first Set enables the destination before any route thread starts, so the threads put
    // units into it from the beginning.
    db->Set(record);

    std::atomic<bool> quit{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> routes;
    // Two route threads: thread 0 sends video info and 1000-byte video units, thread 1 sends audio
    // info and 200-byte audio units, each in a tight loop until quit.
    for (int t = 0; t < 2; ++t)
    {
        routes.emplace_back([&, t] {
            Qor::VideoCodecInfo_t video;
            video.codec = Qor::VideoCodecInfo_t::CODEC_H264;
            Qor::AudioCodecInfo_t audio;
            audio.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
            while (!quit.load())
            {
                if (t == 0)
                {
                    db->PutVideoInfo(video);
                    db->PutVideoAccessUnit(RtmpTest::Unit(1000));
                }
                else
                {
                    db->PutAudioInfo(audio);
                    db->PutAudioAccessUnit(RtmpTest::Unit(200));
                }
                sent.fetch_add(1);
            }
        });
    }
    // The report runs about every millisecond, so status reads overlap the output replacements
    // made by the loop below.
    std::thread report([&] {
        while (!quit.load())
        {
            db->UpdateRtmpStatus();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int step = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        ++step;
        // Every fifth step flips the destination on or off; the other steps set a new stream key.
        // Steps 1 to 4 set keys k1 to k4, step 5 disables it, steps 6 to 9 change the key while it
        // is disabled, and step 10 enables it again.
        if (step % 5 == 0)
        {
            record.set_active(!record.active());
        }
        else
        {
            record.set_streamkey("k" + std::to_string(step));
        }
        db->Set(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // All threads are joined before the counts are read, so no put or report is still running.
    quit.store(true);
    for (std::thread& route : routes)
    {
        route.join();
    }
    report.join();
    EXPECT_GT(sent.load(), 0u);
    // The test requires an output count above 10 from the worker.
    EXPECT_GT(db->GetWorker().GetOutputCount(), 10u);
    // Releasing the database before reading lateCalls lets every remaining output be deleted
    // first, so calls during those deletions are counted too.
    db.reset();
    EXPECT_EQ(0, FakeRtmpOutput::State().lateCalls.load());
    // The journal is shared by the whole process; emptying it keeps these lines out of later
    // tests' checks.
    FakeRtmpOutput::TakeJournal();
}
} // namespace
