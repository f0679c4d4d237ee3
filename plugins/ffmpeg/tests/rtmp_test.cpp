// The RTMP output publishing to ffmpeg listening as an RTMP server; what that server records
// must read back as H.264 + AAC. Units come from an ffmpeg-made transport stream, demultiplexed
// by the media library the way a route would hand them over. (Where the source's times step, the
// output is one row of the table of every kind that keeps a time line of its own, in the
// gateway's tests.)

#include "FfmpegTestSupport.h"

#include "FfmpegRtmpOutput.h"

#include "TestSupport/StdoutCapture.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>

using namespace FfTest;

namespace
{
struct Unit_t
{
    bool video;
    Qor::AccessUnit unit;
};

// The access units of a transport-stream file with their codec information (Annex B video,
// ADTS audio, 90 kHz time stamps).
bool ReadUnits(const std::string& path, std::vector<Unit_t>& units, Qor::VideoCodecInfo_t& video, Qor::AudioCodecInfo_t& audio)
{
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(context, nullptr) < 0)
    {
        return false;
    }
    for (unsigned i = 0; i < context->nb_streams; ++i)
    {
        const AVCodecParameters* p = context->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO)
        {
            video.codec = p->codec_id == AV_CODEC_ID_HEVC ? Qor::VideoCodecInfo_t::CODEC_H265 : Qor::VideoCodecInfo_t::CODEC_H264;
            video.picture.width = static_cast<uint32_t>(p->width);
            video.picture.height = static_cast<uint32_t>(p->height);
        }
        else if (p->codec_type == AVMEDIA_TYPE_AUDIO)
        {
            audio.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
            audio.sampleRate = static_cast<uint32_t>(p->sample_rate);
            audio.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
        }
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0)
    {
        const bool isVideo = context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const auto pts = Qor::Pcr::FromTimestamp(static_cast<uint64_t>(packet->pts));
        const auto dts = Qor::Pcr::FromTimestamp(static_cast<uint64_t>(packet->dts));
        units.push_back(Unit_t{isVideo, Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(packet->data, static_cast<uint64_t>(packet->size)), pts, dts)});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return true;
}

// Per stream of a file: "codec_name,packets" lines.
std::string Probe(const std::string& path)
{
    std::string output;
    TestSupport::Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets",
                      "-of", "csv=p=0", path},
                     &output);
    return output;
}


TEST(RtmpOutput, PublishesH264AndAacThatTheServerRecords)
{
    TempDir dir;
    const std::string source = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(source, 3));
    std::vector<Unit_t> units;
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    ASSERT_TRUE(ReadUnits(source, units, video, audio));
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    const std::string recorded = dir.Path() + "/out.flv";
    // Not probed: the server takes one connection only. The output tries again until it listens.
    RtmpServer server(port, recorded);

    TestSupport::StdoutCapture capture;
    std::string expected;
    {
        FfmpegRtmpOutput output;
        Qor::RtmpOutputConfig_t config;
        config.common.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey";
        ASSERT_TRUE(output.Configure(config));
        output.PutVideoInfo(video);
        output.PutAudioInfo(audio);
        // Queued now and sent once connected. The stream starts at the first key frame: audio
        // before it is held back.
        // Audio stamped before the first picture's decoding time has no place on the time line.
        size_t videoCount = 0;
        size_t audioCount = 0;
        Qor::Pcr start;
        for (const Unit_t& unit : units)
        {
            if (unit.video)
            {
                start = videoCount == 0 ? unit.unit.GetDts() : start;
                output.PutVideoAccessUnit(unit.unit);
                ++videoCount;
            }
            else if (videoCount != 0)
            {
                output.PutAudioAccessUnit(unit.unit);
                audioCount += Qor::Pcr::SignedDiff(start, unit.unit.GetPts()) >= 0 ? 1 : 0;
            }
        }
        expected = "h264," + std::to_string(videoCount) + "\naac," + std::to_string(audioCount) + "\n";
        ASSERT_TRUE(WaitFor([&] { return capture.Count("connected") == 1; }));
        // Deleting the output sends what is queued and ends the stream.
    }
    ASSERT_TRUE(server.Finish(10));
    EXPECT_EQ(Probe(recorded), expected);
    EXPECT_EQ(capture.Text().find("Str3amKey"), std::string::npos) << capture.Text();
}

// H.265 cannot go over RTMP: refused with one log line, not one per unit; the audio goes alone.
TEST(RtmpOutput, RefusesH265OnceAndSendsTheAudio)
{
    TempDir dir;
    const std::string source = dir.Path() + "/hevc.ts";
    ASSERT_TRUE(MakeTs(source, 2, true));
    std::vector<Unit_t> units;
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    ASSERT_TRUE(ReadUnits(source, units, video, audio));
    ASSERT_EQ(video.codec, Qor::VideoCodecInfo_t::CODEC_H265);
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    const std::string recorded = dir.Path() + "/out.flv";
    // Not probed: the server takes one connection only. The output tries again until it listens.
    RtmpServer server(port, recorded);
    TestSupport::StdoutCapture capture;
    {
        FfmpegRtmpOutput output;
        Qor::RtmpOutputConfig_t config;
        config.common.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey";
        config.common.nicName = "eth7";
        output.Configure(config);
        output.PutAudioInfo(audio);
        for (const Unit_t& unit : units)
        {
            if (unit.video)
            {
                output.PutVideoInfo(video);
                output.PutVideoAccessUnit(unit.unit);
            }
            else
            {
                output.PutAudioAccessUnit(unit.unit);
            }
        }
        ASSERT_TRUE(WaitFor([&] { return capture.Count("connected") == 1; }));
    }
    ASSERT_TRUE(server.Finish(10));
    const std::string probed = Probe(recorded);
    EXPECT_EQ(probed.find("hevc"), std::string::npos) << probed;
    EXPECT_EQ(probed.find("h264"), std::string::npos) << probed;
    EXPECT_EQ(capture.Count("H.265 cannot be carried over RTMP"), 1u);
    EXPECT_EQ(capture.Count("the interface eth7 is not honoured"), 1u);
}

// A source without audio: its first key frame waits for the audio's information for a second of
// the video's own time, then the stream starts without it, every picture from the key frame on
// in it; a key frame still waiting when the output is deleted goes out with what is behind it.
TEST(RtmpOutput, VideoWithoutAudioStartsAfterTheWaitOrWhenDeleted)
{
    TempDir dir;
    const std::string source = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(source, 2));
    std::vector<Unit_t> units;
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    ASSERT_TRUE(ReadUnits(source, units, video, audio));
    // 50 pictures span two seconds (the wait is over after 26); 20 do not end it.
    for (const size_t pictures : {size_t(50), size_t(20)})
    {
        SCOPED_TRACE(pictures);
        const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
        const std::string recorded = dir.Path() + "/out-" + std::to_string(pictures) + ".flv";
        RtmpServer server(port, recorded);
        TestSupport::StdoutCapture capture;
        {
            FfmpegRtmpOutput output;
            Qor::RtmpOutputConfig_t config;
            config.common.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey";
            ASSERT_TRUE(output.Configure(config));
            output.PutVideoInfo(video);
            ASSERT_TRUE(WaitFor([&] { return capture.Count("connected") == 1; }));
            size_t put = 0;
            for (const Unit_t& unit : units)
            {
                if (unit.video && put < pictures)
                {
                    output.PutVideoAccessUnit(unit.unit);
                    ++put;
                }
            }
            if (pictures == 50)
            {
                EXPECT_TRUE(WaitFor([&] { return capture.Count("the video is sent alone") == 1; }));
            }
            else
            {
                EXPECT_EQ(capture.Count("the video is sent alone"), 0u);
            }
        }
        ASSERT_TRUE(server.Finish(10));
        EXPECT_EQ(Probe(recorded), "h264," + std::to_string(pictures) + "\n");
        EXPECT_EQ(capture.Count("connected"), 1u) << capture.Text();
        EXPECT_EQ(capture.Count("the video is sent alone"), 1u);
    }
}

// Nothing listens: the media calls still return at once, and a full queue drops instead of
// waiting; the output connects again and again without a line per try.
TEST(RtmpOutput, NeverBlocksTheRouteWhenTheServerIsAway)
{
    TempDir dir;
    const std::string source = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(source, 1));
    std::vector<Unit_t> units;
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    ASSERT_TRUE(ReadUnits(source, units, video, audio));
    TestSupport::StdoutCapture capture;
    FfmpegRtmpOutput output;
    Qor::RtmpOutputConfig_t config;
    config.common.url = "rtmp://127.0.0.1:" + std::to_string(TestSupport::FreePort(SOCK_STREAM)) + "/live/k3y-secret";
    config.userName = "publisher";
    config.password = "pw-0f-publisher";
    output.Configure(config);
    output.PutVideoInfo(video);
    output.PutAudioInfo(audio);
    const auto start = std::chrono::steady_clock::now();
    size_t put = 0;
    for (int round = 0; round < 20; ++round)
    {
        for (const Unit_t& unit : units)
        {
            unit.video ? output.PutVideoAccessUnit(unit.unit) : output.PutAudioAccessUnit(unit.unit);
            ++put;
        }
    }
    // Some 1,400 calls: a call that waited for room in the queue would wait for a connection
    // that never comes. The bound only has to tell that apart from a busy machine's slowness.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_GE(output.GetDroppedUnits(), put - FfmpegRtmpOutput::MAX_QUEUE_UNITS);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(capture.Count("cannot connect"), 1u);
    EXPECT_EQ(capture.Text().find("k3y-secret"), std::string::npos);
    EXPECT_EQ(capture.Text().find("pw-0f-publisher"), std::string::npos);
}
} // namespace
