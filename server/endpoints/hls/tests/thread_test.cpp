// The HLS source under its real threads at once: an input delivering packets from its own
// thread, the status polls with the profile choice and the push-buffer cleaning, and the
// configuration path changing settings, link and mode, replacing the input and finally deleting
// the record. Run under ThreadSanitizer; it must end without a race, a deadlock or a use of a
// deleted input.

#include "HlsReceiveDb.h"
#include "HlsTestSupport.h"
#include "TransportWork.h"

#include "EndpointTestSupport.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
using HlsTest::FakeHlsInput;

struct Route
{
    void OnPacket(const Qor::TsPacket&)
    {
        packets.fetch_add(1);
    }
    void OnSync()
    {
        syncChanges.fetch_add(1);
    }
    std::atomic<uint64_t> packets{0};
    std::atomic<int> syncChanges{0};
};

TEST(HlsThreads, ConfigurationPollsAndPacketsAtOnce)
{
    ASSERT_TRUE(TestSupport::RedisAnswers());
    HlsTest::UseFakeInput();
    FakeHlsInput::Threaded().store(true);
    HlsTest::TempDir root;
    EndpointTest::ServerParts parts(false);
    ServerContext context(parts.m_Context);
    context.hlsPushBufferPath = root.Path();
    parts.SetInterface("if1", "lo", "127.0.0.1", 8, true);

    auto db = std::make_shared<HlsReceiveDb>("hls1", context, "route");
    Route route;
    db->SubscribeSendPacket(Zu::MakeFunctor<&Route::OnPacket>(&route));
    db->m_TsSyncDelegate.Subscribe(Zu::MakeFunctor<&Route::OnSync>(&route));

    QorProto::HlsSource record;
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_networkinterfaceid("if1");
    record.set_url("http://127.0.0.1:8000/master.m3u8");
    record.set_localurl("live/index.m3u8");
    record.set_profileurl("a/720.m3u8");
    db->Set(record);

    std::atomic<bool> quit{false};
    // What "Scheduler" does every 2 s, as fast as it goes.
    std::thread polls([&] {
        while (!quit.load())
        {
            db->GetWorker().UpdateBitrateStatus();
            db->GetWorker().UpdateHlsStatus();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int step = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        switch (step++ % 6)
        {
        case 0:
            record.set_cryptokey(std::to_string(step));
            db->Set(record);
            break;
        case 1:
            parts.SetLink("if1", false);
            break;
        case 2:
            parts.SetLink("if1", true);
            break;
        case 3:
            record.set_mode(step % 4 == 3 ? QorProto::HlsSource_HlsMode_HLS_MODE_PUSH
                                          : QorProto::HlsSource_HlsMode_HLS_MODE_PULL);
            db->Set(record);
            break;
        case 4:
            record.set_profileurl(step % 2 == 0 ? "a/720.m3u8" : "b/720.m3u8");
            db->Set(record);
            break;
        default:
            db->GetWorker().UpdateInput(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The inputs start on the transport work, each behind the stops and starts asked before
    // it: on a busy machine every one made during the changes may have been stopped before its
    // thread ran. With the link up and a pulled stream the last one stays started and must
    // deliver while the polls go on.
    parts.SetLink("if1", true);
    record.set_mode(QorProto::HlsSource_HlsMode_HLS_MODE_PULL);
    db->Set(record);
    EXPECT_TRUE(EndpointTest::WaitFor([&] { return route.packets.load() > 0; })) << "no packet reached the route";
    quit.store(true);
    polls.join();

    db->UnsubscribeSendPacket(Zu::MakeFunctor<&Route::OnPacket>(&route));
    db->m_TsSyncDelegate.Unsubscribe(Zu::MakeFunctor<&Route::OnSync>(&route));
    db.reset();
    // The last input goes on the transport work.
    TransportWork::WaitAll();
    FakeHlsInput::Threaded().store(false);
    EXPECT_EQ(nullptr, FakeHlsInput::Newest());
    HlsTest::Journal::Get().Take();
}
} // namespace
