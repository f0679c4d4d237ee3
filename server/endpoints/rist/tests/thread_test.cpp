// The RIST records under the threads they meet in the server, over the real plug-in (also
// under ThreadSanitizer): a destination takes packets and packets-per-frame changes on a
// route's thread while the configuration thread enables, disables and rebuilds its links and
// the schedule polls its output; a source's links are rebuilt while its input is polled. The
// output handle and the payload size must never be used while they are replaced, and the
// status rows never read while they change.

#include "EndpointTestSupport.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"
#include "VideoLanRistModule.h"
#include "VideoLanRistWorkerSync.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
class RistThreadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VideoLanRistTiming_t timing;
        timing.checkInterval = 50;
        VideoLanRistTiming_t::Set(timing);
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->m_Context.ristModule = std::make_shared<VideoLanRistModule>();
        m_pParts->SetInterface("if-lo", "lo", "127.0.0.1", 8, true);
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
    }
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};

Qor::TsPacket NullPacket()
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    unsigned char* bytes = data.GetData();
    bytes[0] = 0x47;
    bytes[1] = 0x1F;
    bytes[2] = 0xFF;
    bytes[3] = 0x10;
    for (unsigned int i = 4; i < Qor::TsPacket::SIZE; ++i)
    {
        bytes[i] = 0xFF;
    }
    return Qor::TsPacket(data);
}

TEST_F(RistThreadTest, DestinationPacketsWhileItIsReconfigured)
{
    // On the heap: ThreadSanitizer forgets the locks of freed memory, but not those of a stack
    // slot the next test reuses for another record, whose lock order it would then mix in.
    std::unique_ptr<RistTransmitDb> owner(new RistTransmitDb("dst", m_pParts->m_Context, "Route"));
    RistTransmitDb& db = *owner;
    std::atomic<bool> quit(false);
    // The route's thread: packets, and now and then another packets-per-frame number.
    std::thread route([&] {
        const Qor::TsPacket packet = NullPacket();
        uint64_t sent = 0;
        while (!quit.load())
        {
            db.SendPacketTs(packet, sent * 1000);
            db.GetWorker().SendPacket(packet);
            if (++sent % 500 == 0)
            {
                db.SetPacketsPerFrame(1 + (sent / 500) % 7);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    for (int round = 0; round < 12; ++round)
    {
        QorProto::RistDestination record;
        record.set_active(round % 3 != 2);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_latency(100 + round);
        for (int k = 0; k <= round % 3; ++k)
        {
            QorProto::RistDestinationLink* link = record.add_links();
            link->set_networkinterfaceid("if-lo");
            link->set_destinationhost(k == 1 ? "239.9.9.9" : "127.0.0.1");
            link->set_destinationport(static_cast<uint32_t>(21000 + 2 * k + 10 * round));
        }
        db.Set(record);
        db.GetWorker().UpdateRistStatus();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    quit.store(true);
    route.join();
    EXPECT_TRUE(db.GetWorker().HasOutput() || !db.IsEnabled());
}

TEST_F(RistThreadTest, SourceLinksRebuiltWhileItIsPolled)
{
    std::unique_ptr<RistReceiveDb> owner(new RistReceiveDb("src", m_pParts->m_Context, "Route"));
    RistReceiveDb& db = *owner;
    std::atomic<bool> quit(false);
    std::thread poll([&] {
        while (!quit.load())
        {
            db.GetWorker().Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 12; ++round)
    {
        QorProto::RistSource record;
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        if (round % 4 == 3)
        {
            record.mutable_resetat()->set_seconds(round);
        }
        for (int k = 0; k <= round % 3; ++k)
        {
            QorProto::RistSourceLink* link = record.add_links();
            link->set_networkinterfaceid("if-lo");
            link->set_destinationaddress("127.0.0.1");
            link->set_destinationport(static_cast<uint32_t>(22000 + 2 * k + 10 * round));
            link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
            link->mutable_resetat()->set_nanos(round);
        }
        db.Set(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    quit.store(true);
    poll.join();
    EXPECT_TRUE(db.GetWorker().HasInput());
}
} // namespace
