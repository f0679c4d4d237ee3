// The NDI destination record over the real plug-in and the SDK stand-in, with a receiver of the
// stand-in watching what the destination's sender sends: the route's access units arrive as
// compressed frames with their parameter sets, also when the SDK overwrites every buffer it
// has let go (poison); a first record's false switch is applied; a restart never holds up the
// caller of Set; a disabled destination sends and counts nothing.

#include "NdiTestSupport.h"
#include "NdiTransmitDb.h"

#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace
{
using EndpointTest::WaitFor;
using NdiTest::Bytes;

QorProto::NdiDestination Record(bool active, const std::string& name = "", bool audio = true)
{
    QorProto::NdiDestination record;
    record.set_label("studio out");
    record.set_active(active);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_name(name);
    record.set_enablevideo(true);
    record.set_enableaudio(audio);
    record.set_enablemetadata(true);
    return record;
}

// The raw AAC frames of an ADTS stream.
std::vector<Bytes> AacFrames(const Bytes& adts)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 7 <= adts.size();)
    {
        const size_t length = ((adts[at + 3] & 0x03u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
        const size_t header = (adts[at + 1] & 0x01u) != 0 ? 7 : 9;
        if (length <= header || at + length > adts.size())
        {
            break;
        }
        frames.emplace_back(adts.begin() + static_cast<long>(at + header), adts.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

struct Received_t
{
    std::vector<Bytes> videoPayloads;
    std::vector<Bytes> videoExtras;
    std::vector<uint32_t> videoFlags;
    size_t audioFrames = 0;
    size_t malformed = 0;
};

// Captures until `video` video frames came or nothing came for two seconds.
Received_t Capture(NdiSdkRecv* receiver, size_t video)
{
    Received_t received;
    for (;;)
    {
        if (received.videoPayloads.size() >= video)
        {
            return received;
        }
        NdiSdkVideoFrame_t videoFrame{};
        NdiSdkAudioFrame_t audioFrame{};
        NdiSdkMetadataFrame_t metadata{};
        const NdiSdkFrameType_e type = SdkTest::Capture(receiver, videoFrame, audioFrame, metadata, 2000);
        if (type == NDI_SDK_FRAME_NONE)
        {
            return received;
        }
        if (type == NDI_SDK_FRAME_VIDEO)
        {
            NdiSdkCompressedPacket_t packet;
            if (NdiSdkReadCompressedPacket(videoFrame.data, static_cast<uint64_t>(videoFrame.strideOrSize), &packet))
            {
                received.videoPayloads.emplace_back(packet.payload, packet.payload + packet.payloadSize);
                received.videoExtras.emplace_back(packet.extra, packet.extra + packet.extraSize);
                received.videoFlags.push_back(packet.flags);
            }
            else
            {
                ++received.malformed;
            }
            NDIlib_recv_free_video_v2(receiver, &videoFrame);
        }
        else if (type == NDI_SDK_FRAME_AUDIO)
        {
            ++received.audioFrames;
            NDIlib_recv_free_audio_v3(receiver, &audioFrame);
        }
        else if (type == NDI_SDK_FRAME_METADATA)
        {
            NDIlib_recv_free_metadata(receiver, &metadata);
        }
    }
}

class NdiTransmitDbTest : public NdiTest::Fixture
{
protected:
    std::vector<uint64_t> Bitrates(const std::string& id)
    {
        std::vector<uint64_t> bitrates;
        for (const QorProto::StreamStatusEvent& event :
             m_pParts->Read<QorProto::StreamStatusEvent>(NdiTransmitDb::STREAM_STATUS_STREAM))
        {
            if (event.id() == id)
            {
                bitrates.push_back(event.payload().bitrate());
            }
        }
        return bitrates;
    }

    // Hands the units over one at a time, each once the one before was sent, so that no frame
    // is lost to the queue bound however slow the machine is.
    void Feed(NdiTransmitDb& db, const std::vector<Qor::AccessUnit>& video, const std::vector<Bytes>& audio)
    {
        Qor::VideoCodecInfo_t videoInfo;
        videoInfo.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        db.PutVideoInfo(videoInfo);
        Qor::AudioCodecInfo_t audioInfo;
        audioInfo.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
        audioInfo.sampleRate = 48000;
        audioInfo.channel = Common::TranslateAudioChannel(2);
        db.PutAudioInfo(audioInfo);
        for (size_t i = 0; i < video.size(); ++i)
        {
            const uint64_t before = db.GetWorker().GetSentFrames();
            db.PutVideoAccessUnit(video[i]);
            size_t expected = 1;
            if (i < audio.size())
            {
                const Qor::Pcr time = video[i].GetPts();
                db.PutAudioAccessUnit(Qor::AudioAccessUnit(Qor::AccessUnit(NdiTest::Slice(audio[i]), time), audioInfo, 48000));
                ++expected;
            }
            ASSERT_TRUE(WaitFor([&] { return db.GetWorker().GetSentFrames() >= before + expected; }, 30000)) << i;
        }
    }
};

TEST_F(NdiTransmitDbTest, UnitsArriveWithTheirParameterSetsAndAFirstFalseSwitchHolds)
{
    setenv("NDI_STANDIN_POISON", "1", 1); // every buffer the SDK lets go is overwritten
    std::string videoPath;
    std::string audioPath;
    MakeStream(1, videoPath, audioPath);
    const std::vector<Qor::AccessUnit> video = VideoUnits(NdiTest::ReadFile(videoPath));
    const std::vector<Bytes> audio = AacFrames(NdiTest::ReadFile(audioPath));
    ASSERT_EQ(25u, video.size());
    ASSERT_GT(audio.size(), 25u);

    std::unique_ptr<NdiTransmitDb> db(new NdiTransmitDb("d1", m_Context, "route label", 100, 50));
    // The first record: no name, audio off.
    db->Set(Record(true, "", false));
    EXPECT_EQ("Dravane", db->GetWorker().GetConfig().name);
    EXPECT_EQ("public", db->GetWorker().GetConfig().groups);
    EXPECT_FALSE(db->GetWorker().GetConfig().audioEnabled);
    ASSERT_TRUE(WaitFor([&] { return db->GetWorker().IsSending(); }, 30000));

    NdiSdkRecv* receiver = SdkTest::MakeReceiver("Dravane", "");
    ASSERT_NE(nullptr, receiver);
    ASSERT_TRUE(WaitFor([&] { return NDIlib_recv_get_no_connections(receiver) >= 1; }, 30000));
    Feed(*db, video, audio);
    // The last video frame leaves when the sender stops.
    db.reset();
    const Received_t received = Capture(receiver, video.size());
    NDIlib_recv_destroy(receiver);

    EXPECT_EQ(0u, received.malformed);
    EXPECT_EQ(0u, received.audioFrames); // audio is off
    ASSERT_EQ(video.size(), received.videoPayloads.size());
    size_t keyFrames = 0;
    for (size_t i = 0; i < video.size(); ++i)
    {
        SCOPED_TRACE(i);
        // The parameter sets in order, SPS before PPS, on every frame.
        EXPECT_EQ((std::vector<uint8_t>{7, 8}),
                  NdiTest::NalTypes(received.videoExtras[i].data(), received.videoExtras[i].size()));
        const std::vector<uint8_t> types =
            NdiTest::NalTypes(received.videoPayloads[i].data(), received.videoPayloads[i].size());
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_TRUE(idr || std::find(types.begin(), types.end(), 1) != types.end());
        EXPECT_EQ(idr ? 1u : 0u, received.videoFlags[i]);
        keyFrames += idr ? 1 : 0;
    }
    EXPECT_EQ(1u, keyFrames);
}

TEST_F(NdiTransmitDbTest, ARecordThatTurnsAudioOnRestartsTheSenderWithoutHoldingUpSet)
{
    std::string videoPath;
    std::string audioPath;
    MakeStream(1, videoPath, audioPath);
    const std::vector<Qor::AccessUnit> video = VideoUnits(NdiTest::ReadFile(videoPath));
    const std::vector<Bytes> audio = AacFrames(NdiTest::ReadFile(audioPath));

    // A pause far longer than the test: Set must not wait for it, and the destruction ends it.
    std::unique_ptr<NdiTransmitDb> db(new NdiTransmitDb("d1", m_Context, "", 100, 600000));
    db->Set(Record(true, "camera", false));
    ASSERT_TRUE(WaitFor([&] { return db->GetWorker().IsSending(); }, 30000));
    EXPECT_EQ(1u, db->GetWorker().GetRestartsDone());

    std::future<void> set = std::async(std::launch::async, [&] { db->Set(Record(true, "camera", true)); });
    ASSERT_EQ(std::future_status::ready, set.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(db->GetWorker().GetConfig().audioEnabled);
    // The old sender went; the new one waits for the pause.
    EXPECT_TRUE(WaitFor([&] { return !db->GetWorker().IsSending(); }, 30000));
    EXPECT_EQ(1u, db->GetWorker().GetRestartsDone());
    std::future<void> destroy = std::async(std::launch::async, [&] { db.reset(); });
    ASSERT_EQ(std::future_status::ready, destroy.wait_for(std::chrono::seconds(10)));

    // With a short pause, the new sender sends audio too.
    db.reset(new NdiTransmitDb("d2", m_Context, "", 100, 50));
    db->Set(Record(true, "camera", false));
    ASSERT_TRUE(WaitFor([&] { return db->GetWorker().IsSending(); }, 30000));
    db->Set(Record(true, "camera", true));
    ASSERT_TRUE(WaitFor([&] { return db->GetWorker().GetRestartsDone() == 2 && db->GetWorker().IsSending(); }, 30000));
    NdiSdkRecv* receiver = SdkTest::MakeReceiver("camera", "");
    ASSERT_NE(nullptr, receiver);
    ASSERT_TRUE(WaitFor([&] { return NDIlib_recv_get_no_connections(receiver) >= 1; }, 30000));
    const std::vector<Qor::AccessUnit> few(video.begin(), video.begin() + 5);
    Feed(*db, few, audio);
    db.reset();
    const Received_t received = Capture(receiver, 1000);
    NDIlib_recv_destroy(receiver);
    EXPECT_EQ(few.size(), received.videoPayloads.size());
    EXPECT_EQ(few.size(), received.audioFrames);
}

TEST_F(NdiTransmitDbTest, ADisabledDestinationSendsAndCountsNothingAndSaysZeroOnce)
{
    std::string videoPath;
    std::string audioPath;
    MakeStream(1, videoPath, audioPath);
    const std::vector<Qor::AccessUnit> video = VideoUnits(NdiTest::ReadFile(videoPath));

    NdiTransmitDb db("d1", m_Context, "", 100, 50);
    db.Set(Record(false, "camera"));
    for (const Qor::AccessUnit& unit : video)
    {
        db.PutVideoAccessUnit(unit);
    }
    // Several status periods pass (the schedule runs them; the record is disabled).
    for (int i = 0; i < 5; ++i)
    {
        db.UpdateNdiStatus();
    }
    EXPECT_EQ(0u, db.GetWorker().GetSentFrames());
    EXPECT_FALSE(db.GetWorker().IsSending());
    EXPECT_EQ(std::vector<uint64_t>{0}, Bitrates("d1"));

    // The same record again changes nothing and publishes nothing.
    db.Set(Record(false, "camera"));
    EXPECT_EQ(std::vector<uint64_t>{0}, Bitrates("d1"));
}
} // namespace
