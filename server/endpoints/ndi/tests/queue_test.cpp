// The frame queues between the NDI threads: a source keeps at most 21 captured frames and a
// destination at most 31 converted ones; the next frame empties the queue with the overflow
// line and stays alone. A source queues only compressed video and compressed audio, as copies
// the receiver's frames do not share.

#include "NdiFrameQueue.h"
#include "NdiReceive.h"
#include "NdiTransmit.h"

#include "CommonEnums.h"
#include "EndpointTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The marker becomes the payload's last byte, at planes[0][5], so a test can tell one queued frame
// from another.
Qor::NdiFrame_t CompressedVideo(int32_t format, unsigned char marker)
{
    const unsigned char payload[] = {0, 0, 0, 1, 0x65, marker};
    Qor::VideoFrame_t source{};
    source.format = static_cast<Qor::VideoFormat_e>(format);
    source.planes[0] = const_cast<unsigned char*>(payload);
    source.dataSize = sizeof(payload);
    source.compressedSize = sizeof(payload);
    return Qor::NdiFrame_t{Qor::NDI_FRAME_VIDEO, Qor::CloneVideoFrame(source)};
}

// bound and line go to NdiFrameQueue; held is how many pushes it takes without overflowing,
// checked against GetSize.
struct BoundCase
{
    const char* name;
    size_t bound;
    const char* line;
    size_t held; // what the queue holds at most
};

const BoundCase BOUNDS[] = {
    {"source", NdiReceive::QUEUE_BOUND, NdiReceive::OVERFLOW_LINE, 21},
    {"destination", NdiTransmit::QUEUE_BOUND, NdiTransmit::OVERFLOW_LINE, 31},
};

TEST(NdiFrameQueue, TheFrameAfterTheBoundEmptiesTheQueueAndStaysAlone)
{
    for (const BoundCase& c : BOUNDS)
    {
        SCOPED_TRACE(c.name);
        EndpointTest::StdoutCapture out;
        NdiFrameQueue queue(c.bound, c.line);
        // Each Push up to held returns false, meaning no overflow; for the source case that is 21
        // pushes.
        for (size_t i = 0; i < c.held; ++i)
        {
            EXPECT_FALSE(queue.Push(CompressedVideo(Qor::VIDEO_FORMAT_H264, static_cast<unsigned char>(i))));
        }
        EXPECT_EQ(c.held, queue.GetSize());
        // Before the overflow, not a single overflow line has been printed.
        EXPECT_EQ(std::string::npos, out.Text().find(c.line));
        // Push number held + 1 returns true: the queue drops its held frames and keeps only this
        // one, so the size is 1 and the overflow count 1.
        EXPECT_TRUE(queue.Push(CompressedVideo(Qor::VIDEO_FORMAT_H264, 0xEE)));
        ASSERT_EQ(1u, queue.GetSize());
        EXPECT_EQ(1u, queue.GetOverflows());
        // The count includes the newline, so the line must appear exactly once as a whole printed
        // line.
        EXPECT_EQ(1u, EndpointTest::CountOf(out.Text(), std::string(c.line) + "\n"));
        // The newest frame is the one kept.
        Qor::NdiFrame_t kept{Qor::NDI_FRAME_NONE, nullptr};
        ASSERT_TRUE(queue.Pop(kept));
        EXPECT_EQ(0xEE, static_cast<Qor::VideoFrame_t*>(kept.frame)->planes[0][5]);
        // A popped frame belongs to the caller, so the test destroys it.
        Qor::DestroyNdiFrameRecord(kept);
        // After the single kept frame, the queue is empty.
        EXPECT_FALSE(queue.Pop(kept));
    }
}

TEST(NdiReceiveQueue, OnlyCompressedFramesAreQueuedAsCopies)
{
    Zu::CSchedule schedule;
    NdiReceive worker(schedule, nullptr);

    // Uncompressed video, float audio and metadata are not taken.
    Qor::VideoFrame_t* uyvy = Qor::CreateVideoFrame(Qor::VIDEO_FORMAT_UYVY, 4, 2, 0);
    ASSERT_NE(nullptr, uyvy);
    Qor::NdiFrame_t frame{Qor::NDI_FRAME_VIDEO, uyvy};
    // The test destroys each rejected frame right after the call, as it would have to if the
    // worker kept nothing of it.
    worker.NdiInputProcess(frame);
    Qor::DestroyVideoFrame(uyvy);
    const float samples[4] = {0.5f, 0.25f, -0.5f, 0.0f};
    Qor::AudioFrame_t* planar = Qor::CreateAudioFrame(reinterpret_cast<const unsigned char*>(samples),
                                                      Qor::AUDIO_FORMAT_FLOAT_PLANAR, 2, 2, 48000, 0, 0, 8);
    ASSERT_NE(nullptr, planar);
    frame = Qor::NdiFrame_t{Qor::NDI_FRAME_AUDIO, planar};
    worker.NdiInputProcess(frame);
    Qor::DestroyAudioFrame(planar);
    Qor::MetadataFrame_t* metadata = Qor::CreateMetadataFrame("<tally/>", 8, 0);
    frame = Qor::NdiFrame_t{Qor::NDI_FRAME_METADATA, metadata};
    worker.NdiInputProcess(frame);
    Qor::DestroyMetadataFrame(metadata);
    // UYVY, float planar audio and metadata all leave the count at 0.
    EXPECT_EQ(0u, worker.GetQueuedFrames());

    // Compressed video of each of the four FourCCs, and compressed audio, are.
    for (int32_t format : {Qor::VIDEO_FORMAT_H264, Qor::VIDEO_FORMAT_HEVC, Qor::VIDEO_FORMAT_H264_LOWER,
                           Qor::VIDEO_FORMAT_HEVC_LOWER})
    {
        Qor::NdiFrame_t video = CompressedVideo(format, 1);
        worker.NdiInputProcess(video);
        // The receiver destroys its frame when the call returns: the queue has its own.
        Qor::DestroyNdiFrameRecord(video);
    }
    const unsigned char aac[] = {0x21, 0x10, 0x04, 0x60};
    const unsigned char config[] = {0x11, 0x90};
    Qor::AudioFrame_t compressed{};
    compressed.format = Qor::AUDIO_FORMAT_COMPRESSED;
    compressed.channels[0] = const_cast<unsigned char*>(aac);
    compressed.dataSize = sizeof(aac);
    compressed.compressedSize = sizeof(aac);
    compressed.extraData = const_cast<unsigned char*>(config);
    compressed.extraDataSize = sizeof(config);
    compressed.sampleRate = 48000;
    compressed.channelCount = 2;
    frame = Qor::NdiFrame_t{Qor::NDI_FRAME_AUDIO, &compressed};
    worker.NdiInputProcess(frame);
    // Four video frames plus one compressed audio frame make 5.
    EXPECT_EQ(5u, worker.GetQueuedFrames());

    // A compressed frame whose sizes do not fit its buffer is refused rather than over-read.
    compressed.compressedSize = sizeof(aac) + 1;
    // The frame still points at compressed; only compressedSize differs from the accepted call
    // above.
    worker.NdiInputProcess(frame);
    EXPECT_EQ(5u, worker.GetQueuedFrames());
}

TEST(NdiReceiveQueue, TheTwentySecondUnconsumedFrameDropsTheTwentyOneBefore)
{
    EndpointTest::StdoutCapture out;
    Zu::CSchedule schedule;
    NdiReceive worker(schedule, nullptr);
    // Twenty-one pushes match the source's held count in BOUNDS, so nothing overflows yet.
    for (int i = 0; i < 21; ++i)
    {
        Qor::NdiFrame_t video = CompressedVideo(Qor::VIDEO_FORMAT_H264, 1);
        worker.NdiInputProcess(video);
        Qor::DestroyNdiFrameRecord(video);
    }
    EXPECT_EQ(21u, worker.GetQueuedFrames());
    EXPECT_EQ(0u, worker.GetQueueOverflows());
    // The twenty-second frame triggers the drop, and the worker's counters show it as in the bound
    // test.
    Qor::NdiFrame_t video = CompressedVideo(Qor::VIDEO_FORMAT_H264, 1);
    worker.NdiInputProcess(video);
    Qor::DestroyNdiFrameRecord(video);
    EXPECT_EQ(1u, worker.GetQueuedFrames());
    EXPECT_EQ(1u, worker.GetQueueOverflows());
    // The literal text, newline included, is matched once in captured stdout.
    EXPECT_EQ(1u, EndpointTest::CountOf(out.Text(), "Max NDI frame queue size reached,reset it!\n"));
}

TEST(NdiReceiveTime, HundredNanosecondUnitsBecomeTwentySevenMegahertzTicks)
{
    struct TimeCase
    {
        int64_t in;
        bool valid;
        uint64_t ticks;
    };
    // One 100 ns unit is 2.7 ticks of 27 MHz, so 10 gives 27, 400000 gives 1080000, and a day of
    // 864000000000 gives 2332800000000. A negative time gives an invalid Pcr.
    const TimeCase cases[] = {
        {0, true, 0},
        {10, true, 27},
        {400000, true, 1080000},            // 40 ms
        {3, true, 8},                       // 8.1 ticks, rounded down
        {864000000000, true, 2332800000000}, // a day
        {-1, false, 0},
    };
    for (const TimeCase& c : cases)
    {
        SCOPED_TRACE(c.in);
        const Qor::Pcr pcr = NdiReceive::ToPcr(c.in);
        EXPECT_EQ(c.valid, pcr.IsValid());
        if (c.valid)
        {
            // The tick value is read only for valid results; the negative case checks validity
            // alone.
            EXPECT_EQ(c.ticks, pcr.GetValue());
        }
    }
}
} // namespace

namespace
{
// What the worker's output thread hands on, one pass at a time (driven by the test).
struct Seen
{
    // Each delivered video unit adds one entry here and one to videoSizes, at the same index.
    std::vector<int> videoCodecs;
    std::vector<size_t> videoSizes;
    std::vector<Qor::AudioCodecInfo_t> audioInfos;
    void Video(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit)
    {
        videoCodecs.push_back(info.codec);
        videoSizes.push_back(unit.GetSize());
    }
    // The whole audio info is kept, so codec, sample rate and channel can be checked after.
    void Audio(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit&)
    {
        audioInfos.push_back(info);
    }
};

TEST(NdiReceiveConversion, EachFourccGoesToItsDefragmenterAndAacGetsItsConfig)
{
    struct Case
    {
        int32_t format;
        std::vector<unsigned char> payload;
        int codec;
    };
    // Payloads differ in their last byte, and each format maps to its codec family, two to H.264
    // and two to H.265.
    const Case cases[] = {
        {Qor::VIDEO_FORMAT_H264, {0, 0, 0, 1, 0x65, 0x88, 0x84}, Qor::VideoCodecInfo_t::CODEC_H264},
        {Qor::VIDEO_FORMAT_H264_LOWER, {0, 0, 0, 1, 0x65, 0x88, 0x85}, Qor::VideoCodecInfo_t::CODEC_H264},
        {Qor::VIDEO_FORMAT_HEVC, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, Qor::VideoCodecInfo_t::CODEC_H265},
        {Qor::VIDEO_FORMAT_HEVC_LOWER, {0, 0, 0, 1, 0x26, 0x01, 0xAE}, Qor::VideoCodecInfo_t::CODEC_H265},
    };
    Zu::CSchedule schedule;
    NdiReceive worker(schedule, nullptr);
    Seen seen;
    // The functors bind &seen; the same functors are unsubscribed at the end.
    worker.SubscribeVideoAu(Zu::MakeFunctor<&Seen::Video>(&seen));
    worker.SubscribeAudioAu(Zu::MakeFunctor<&Seen::Audio>(&seen));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.format);
        Qor::VideoFrame_t source{};
        source.format = static_cast<Qor::VideoFormat_e>(c.format);
        source.planes[0] = const_cast<unsigned char*>(c.payload.data());
        source.dataSize = static_cast<uint32_t>(c.payload.size());
        source.compressedSize = source.dataSize;
        Qor::NdiFrame_t frame{Qor::NDI_FRAME_VIDEO, &source};
        // source and payload live on the stack, only for this pass.
        worker.NdiInputProcess(frame);
        // OutputProcess runs one pass of the output side on this thread and returns true here.
        ASSERT_TRUE(worker.OutputProcess());
        // Each frame is a whole unit: it leaves at once.
        ASSERT_EQ(1u, seen.videoCodecs.size());
        EXPECT_EQ(c.codec, seen.videoCodecs[0]);
        // The delivered unit is as long as the payload, start code included.
        EXPECT_EQ(c.payload.size(), seen.videoSizes[0]);
        // Clearing lets the next case check index 0 again.
        seen.videoCodecs.clear();
        seen.videoSizes.clear();
    }

    // AAC: the AudioSpecificConfig (LC, 44.1 kHz, one channel) describes it, not the defaults.
    const unsigned char aac[] = {0x21, 0x10, 0x04, 0x60};
    const unsigned char config[] = {0x12, 0x08};
    Qor::AudioFrame_t audio{};
    audio.format = Qor::AUDIO_FORMAT_COMPRESSED;
    audio.channels[0] = const_cast<unsigned char*>(aac);
    audio.dataSize = sizeof(aac);
    audio.compressedSize = sizeof(aac);
    audio.extraData = const_cast<unsigned char*>(config);
    audio.extraDataSize = sizeof(config);
    Qor::NdiFrame_t frame{Qor::NDI_FRAME_AUDIO, &audio};
    // The audio frame carries the config as extraData; the checks below compare against that, not
    // against defaults.
    worker.NdiInputProcess(frame);
    ASSERT_TRUE(worker.OutputProcess());
    ASSERT_EQ(1u, seen.audioInfos.size());
    EXPECT_EQ(Qor::AudioCodecInfo_t::CODEC_AAC_LC, seen.audioInfos[0].codec);
    EXPECT_EQ(44100u, seen.audioInfos[0].sampleRate);
    EXPECT_EQ(Common::TranslateAudioChannel(1), seen.audioInfos[0].channel);
    // seen is destroyed before worker, since it is declared later, so the functors must go first
    // or the worker would hold pointers to a destroyed object.
    worker.UnsubscribeVideoAu(Zu::MakeFunctor<&Seen::Video>(&seen));
    worker.UnsubscribeAudioAu(Zu::MakeFunctor<&Seen::Audio>(&seen));
}
} // namespace
