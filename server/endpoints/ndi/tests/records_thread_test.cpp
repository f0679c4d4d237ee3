// The NDI records under their threads (also run under ThreadSanitizer): records reconfigured
// over and over while frames come from a sender and status timers fire every millisecond, so
// that a timer body or a frame that used a receiver, sender or queue being let go would show.

#include "NdiReceiveDb.h"
#include "NdiTestSupport.h"
#include "NdiTransmitDb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
using EndpointTest::WaitFor;

// Builds an enabled-or-disabled source record: active and group flags are always set, so only
// routeactive decides whether the record is enabled, and the name chooses which sender it receives
// from.
QorProto::NdiSource Source(bool enabled, const std::string& name)
{
    QorProto::NdiSource record;
    record.set_active(true);
    record.set_routeactive(enabled);
    record.set_groupactive(true);
    record.set_name(name);
    return record;
}

// Same as Source, for a destination, with video, audio and metadata all switched on so that only
// routeactive and the name vary between records.
QorProto::NdiDestination Destination(bool enabled, const std::string& name)
{
    QorProto::NdiDestination record;
    record.set_active(true);
    record.set_routeactive(enabled);
    record.set_groupactive(true);
    record.set_name(name);
    record.set_enablevideo(true);
    record.set_enableaudio(true);
    record.set_enablemetadata(true);
    return record;
}

class NdiRecordsThreadTest : public NdiTest::Fixture
{
};

TEST_F(NdiRecordsThreadTest, ASourceReconfiguredWhileFramesArriveAndItsTimerFires)
{
    // A sender of this process sends compressed frames until told to stop.
    NdiSdkSend* sender = SdkTest::MakeSender("busy");
    ASSERT_NE(nullptr, sender);
    // Atomic because the test thread writes it while the sending thread reads it on every pass.
    std::atomic<bool> quit(false);
    std::thread sending([&] {
        const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
        const std::vector<uint8_t> sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
        // Each frame carries increasing timestamps, i * 400000 for both, so frame 3 carries
        // 1200000.
        for (int64_t i = 0; !quit.load(); ++i)
        {
            SdkTest::SendCompressedVideo(sender, NDI_SDK_FOURCC_H264, idr, sets, i * 400000, i * 400000, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::atomic<uint64_t> units(0);
    // Counts every video access unit the receive record hands out; the count is atomic because
    // units arrive on another thread than the one that reads it.
    struct Counter
    {
        std::atomic<uint64_t>* units;
        void Take(const Qor::AccessUnit&)
        {
            units->fetch_add(1);
        }
    } counter{&units};
    {
        // The record lives in an inner scope so that its destructor runs while the sending thread
        // is still sending.
        NdiReceiveDb db("s1", m_Context, "", 1);
        db.SubscribeVideoAccessUnit(Zu::MakeFunctor<&Counter::Take>(&counter));
        db.Set(Source(true, "busy"));
        ASSERT_TRUE(WaitFor([&] { return units.load() > 0; }, 30000));
        // Every third record is disabled (i = 2, 5, 8, …) and the name alternates, so consecutive
        // records always differ: i = 1 is enabled on "elsewhere", i = 2 is disabled on "busy".
        for (int i = 0; i < 60; ++i)
        {
            db.Set(Source(i % 3 != 2, i % 2 == 0 ? "busy" : "elsewhere"));
        }
        db.Set(Source(true, "busy"));
        // Units counted after the last record prove the receiver recovered from the churn.
        const uint64_t before = units.load();
        ASSERT_TRUE(WaitFor([&] { return units.load() > before; }, 30000));
        // The subscription is withdrawn before the record is destroyed.
        db.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&Counter::Take>(&counter));
        // Destroyed while enabled, with frames coming.
    }
    // Sending stops only after the record is gone, and the sender is destroyed only after its
    // thread has joined.
    quit.store(true);
    sending.join();
    NDIlib_send_destroy(sender);
}

TEST_F(NdiRecordsThreadTest, ADestinationReconfiguredWhileUnitsArriveAndItsTimerFires)
{
    std::string videoPath;
    std::string audioPath;
    MakeStream(1, videoPath, audioPath);
    const std::vector<Qor::AccessUnit> video = VideoUnits(NdiTest::ReadFile(videoPath));
    // Must not be empty: the loop below takes the index modulo its size.
    ASSERT_FALSE(video.empty());

    // Built before the route thread and destroyed only after that thread has joined.
    NdiTransmitDb db("d1", m_Context, "", 1, 1);
    db.Set(Destination(true, "out"));
    std::atomic<bool> quit(false);
    // Hands over codec info and a unit about every millisecond, cycling through the stream, as a
    // route would.
    std::thread route([&] {
        Qor::VideoCodecInfo_t info;
        info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        for (size_t i = 0; !quit.load(); ++i)
        {
            db.PutVideoInfo(info);
            db.PutVideoAccessUnit(video[i % video.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return db.GetWorker().GetSentFrames() > 0; }, 30000));
    // Same alternation as the source test: each record differs from the one before.
    for (int i = 0; i < 40; ++i)
    {
        db.Set(Destination(i % 3 != 2, i % 2 == 0 ? "out" : "other"));
    }
    db.Set(Destination(true, "out"));
    const uint64_t before = db.GetWorker().GetSentFrames();
    EXPECT_TRUE(WaitFor([&] { return db.GetWorker().GetSentFrames() > before; }, 30000));
    quit.store(true);
    route.join();
}
} // namespace
