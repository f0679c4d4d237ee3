// The NDI source record over the real plug-in and the SDK stand-in, fed by the stand-in's tool
// sending an ffmpeg-made H.264 + AAC stream from another process: every frame reaches the
// routes as an access unit, each after its codec information, and the units decode; while the
// sender sends the bitrate is published and the source is in sync; when it stops, the source
// raises "NDI Receive Connection", loses sync and tells its routes; records that change nothing
// publish nothing, and a disabled source says 0 once.

#include "NdiReceiveDb.h"
#include "NdiTestSupport.h"

#include "log-event.pb.h"
#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
using EndpointTest::WaitFor;
using NdiTest::Bytes;

QorProto::NdiSource Record(bool routeActive, const std::string& name, const std::string& label = "camera in")
{
    QorProto::NdiSource record;
    record.set_label(label);
    record.set_active(true);
    record.set_routeactive(routeActive);
    record.set_groupactive(true);
    record.set_receivename("gateway");
    record.set_name(name);
    return record;
}

// What a route sees of the source, in order.
class Collector
{
public:
    void VideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Calls.push_back('i');
        m_VideoCodec = info.codec;
    }
    void Video(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Calls.push_back('v');
        m_Video.emplace_back(unit.GetData().GetData(), unit.GetData().GetData() + unit.GetSize());
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Calls.push_back('j');
        m_AudioInfo = info;
    }
    void Audio(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Calls.push_back('a');
        m_AudioBytes += unit.GetSize();
        ++m_AudioUnits;
    }
    void Sync()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_SyncChanges;
    }

    void Attach(NdiReceiveDb& db)
    {
        db.SubscribeVideoInfo(Zu::MakeFunctor<&Collector::VideoInfo>(this));
        db.SubscribeVideoAccessUnit(Zu::MakeFunctor<&Collector::Video>(this));
        db.SubscribeAudioInfo(Zu::MakeFunctor<&Collector::AudioInfo>(this));
        db.SubscribeAudioAccessUnit(Zu::MakeFunctor<&Collector::Audio>(this));
        db.m_MediaSyncDelegate.Subscribe(Zu::MakeFunctor<&Collector::Sync>(this));
    }
    void Detach(NdiReceiveDb& db)
    {
        db.UnsubscribeVideoInfo(Zu::MakeFunctor<&Collector::VideoInfo>(this));
        db.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&Collector::Video>(this));
        db.UnsubscribeAudioInfo(Zu::MakeFunctor<&Collector::AudioInfo>(this));
        db.UnsubscribeAudioAccessUnit(Zu::MakeFunctor<&Collector::Audio>(this));
        db.m_MediaSyncDelegate.Unsubscribe(Zu::MakeFunctor<&Collector::Sync>(this));
    }

    size_t VideoUnits()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Video.size();
    }
    size_t AudioUnits()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_AudioUnits;
    }
    int SyncChanges()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_SyncChanges;
    }

    std::mutex m_Lock;
    std::string m_Calls;
    std::vector<Bytes> m_Video;
    int m_VideoCodec = 0;
    Qor::AudioCodecInfo_t m_AudioInfo;
    size_t m_AudioBytes = 0;
    size_t m_AudioUnits = 0;
    int m_SyncChanges = 0;
};

class NdiReceiveDbTest : public NdiTest::Fixture
{
protected:
    std::vector<uint64_t> Bitrates(const std::string& id)
    {
        std::vector<uint64_t> bitrates;
        for (const QorProto::StreamStatusEvent& event :
             m_pParts->Read<QorProto::StreamStatusEvent>(NdiReceiveDb::STREAM_STATUS_STREAM))
        {
            if (event.id() == id)
            {
                bitrates.push_back(event.payload().bitrate());
            }
        }
        return bitrates;
    }

    // Frames ffprobe counts in a file.
    static int CountFrames(const std::string& path)
    {
        std::string out;
        TestSupport::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "0", "-show_entries",
                          "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", path},
                         &out);
        return std::atoi(out.c_str());
    }
};

TEST_F(NdiReceiveDbTest, EveryFrameBecomesAUnitAndASilentSenderRaisesTheAlarm)
{
    std::string videoPath;
    std::string audioPath;
    MakeStream(2, videoPath, audioPath);
    const int audioFrames = CountFrames(audioPath);
    ASSERT_GT(audioFrames, 90);

    NdiReceiveDb db("s1", m_Context, "route label", 200);
    Collector collector;
    collector.Attach(db);
    db.Set(Record(true, "camera"));
    ASSERT_TRUE(db.GetWorker().GetInput() != nullptr);
    db.GetWorker().GetInput()->SetIdleInterval(20);

    TestSupport::Process sender({NdiTest::Binary("ndi-standin-tool"), "send", "--name", "camera", "--video", videoPath,
                                 "--audio", audioPath, "--wait-receivers", "1", "--wait-timeout", "30"});
    ASSERT_TRUE(sender.Running());
    // While it sends, the source is in sync with a bitrate.
    ASSERT_TRUE(WaitFor([&] { return db.GetMediaSync(); }, 30000));
    const int status = sender.Wait(40000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(WaitFor([&] {
        return collector.VideoUnits() >= 50 && collector.AudioUnits() >= static_cast<size_t>(audioFrames);
    }, 30000)) << collector.VideoUnits() << " " << collector.AudioUnits();

    // The sender is gone: a period without bytes raises the alarm and ends the sync.
    ASSERT_TRUE(WaitFor([&] { return !db.GetMediaSync(); }, 30000));
    // Gained and lost (and as often again, on a starved machine). The route hears of a change
    // after the source's state has moved, on the reporting thread: waited for, not read at once.
    EXPECT_TRUE(WaitFor([&] {
        const int changes = collector.SyncChanges();
        return changes >= 2 && changes % 2 == 0;
    }, 30000)) << collector.SyncChanges();
    // Raised when it went: the transitions alternate, raised first (a period may pass without
    // bytes before the sender comes, or on a starved machine while it sends) and raised last.
    const int bad = LogProto::Log_Transition_TRANSITION_WENT_BAD;
    const int good = LogProto::Log_Transition_TRANSITION_WENT_GOOD;
    const std::vector<int> transitions = m_pParts->AlarmTransitions(NdiReceiveDb::ALARM_CONNECTION_NAME, "s1");
    ASSERT_EQ(1u, transitions.size() % 2) << ::testing::PrintToString(transitions);
    for (size_t i = 0; i < transitions.size(); ++i)
    {
        EXPECT_EQ(i % 2 == 0 ? bad : good, transitions[i]) << ::testing::PrintToString(transitions);
    }
    EXPECT_EQ("NdiSource", m_pParts->Alarms(NdiReceiveDb::ALARM_CONNECTION_NAME, "s1").back().locationtype());
    const std::vector<uint64_t> bitrates = Bitrates("s1");
    ASSERT_FALSE(bitrates.empty());
    EXPECT_EQ(0u, bitrates.back());
    EXPECT_GT(*std::max_element(bitrates.begin(), bitrates.end()), 0u);

    collector.Detach(db);
    EXPECT_EQ(50u, collector.m_Video.size());
    EXPECT_EQ(static_cast<size_t>(audioFrames), collector.m_AudioUnits);
    EXPECT_EQ(Qor::VideoCodecInfo_t::CODEC_H264, collector.m_VideoCodec);
    EXPECT_EQ(Qor::AudioCodecInfo_t::CODEC_AAC_LC, collector.m_AudioInfo.codec);
    EXPECT_EQ(48000u, collector.m_AudioInfo.sampleRate);
    // Each unit comes after its codec information.
    for (size_t i = 0; i < collector.m_Calls.size(); ++i)
    {
        SCOPED_TRACE(i);
        if (collector.m_Calls[i] == 'v')
        {
            ASSERT_GT(i, 0u);
            EXPECT_EQ('i', collector.m_Calls[i - 1]);
        }
        if (collector.m_Calls[i] == 'a')
        {
            ASSERT_GT(i, 0u);
            EXPECT_EQ('j', collector.m_Calls[i - 1]);
        }
    }
    // The units put back together decode, frame for frame.
    const std::string rebuilt = m_Directory.Path() + "/out.h264";
    {
        std::ofstream out(rebuilt, std::ios::binary);
        for (const Bytes& unit : collector.m_Video)
        {
            out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
        }
    }
    EXPECT_EQ(50, CountFrames(rebuilt));
    EXPECT_EQ(0, TestSupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", rebuilt, "-f", "null", "-"}));
}

TEST_F(NdiReceiveDbTest, RecordsPublishOnlyWhatChanged)
{
    NdiReceiveDb db("s2", m_Context, "", 200);
    // Disabled by the route from the start: the worker stays idle and 0 is said once.
    db.Set(Record(false, "camera"));
    EXPECT_EQ(nullptr, db.GetWorker().GetInput());
    EXPECT_EQ(std::vector<uint64_t>{0}, Bitrates("s2"));
    // The same record again: nothing.
    db.Set(Record(false, "camera"));
    EXPECT_EQ(std::vector<uint64_t>{0}, Bitrates("s2"));
    // Only the label changes while disabled: one more 0, the worker as it was.
    db.Set(Record(false, "camera", "renamed"));
    EXPECT_EQ((std::vector<uint64_t>{0, 0}), Bitrates("s2"));
    EXPECT_EQ(nullptr, db.GetWorker().GetInput());

    // Enabled: the receiver is made and follows the source's name; a new name restarts the same
    // receiver.
    db.Set(Record(true, "camera", "renamed"));
    const std::shared_ptr<Qor::NdiInput> input = db.GetWorker().GetInput();
    ASSERT_NE(nullptr, input);
    EXPECT_TRUE(db.GetWorker().IsOutputRunning());
    EXPECT_EQ("camera", db.GetWorker().GetConfig().sourceName);
    EXPECT_EQ("gateway", db.GetWorker().GetConfig().receiverName);
    db.Set(Record(true, "other camera", "renamed"));
    EXPECT_EQ(input, db.GetWorker().GetInput());
    EXPECT_EQ("other camera", db.GetWorker().GetConfig().sourceName);

    // Disabled again: the receiver goes, 0 is said, and a report measured before it went does
    // not follow the 0.
    db.Set(Record(false, "other camera", "renamed"));
    EXPECT_EQ(nullptr, db.GetWorker().GetInput());
    EXPECT_FALSE(db.GetWorker().IsOutputRunning());
    const std::vector<uint64_t> after = Bitrates("s2");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(0u, after.back());
    db.UpdateBitrateStatus(5000);
    EXPECT_EQ(after, Bitrates("s2"));
    EXPECT_FALSE(db.GetMediaSync());
}
} // namespace
