// The RTMP output publishing to ffmpeg listening as an RTMP server; what that server records
// must read back as H.264 + AAC. Units come from an ffmpeg-made transport stream, demultiplexed
// by the media library the way a route would hand them over; where their times step (an encoder
// restarted, a failover), on a clock the test drives for when they come.

#include "FfmpegTestSupport.h"

#include "FfmpegRtmpOutput.h"

#include "ManualMediaClock.h"

#include "TestSupport/StdoutCapture.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <sstream>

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

class RtmpServer
{
public:
    RtmpServer(unsigned short port, const std::string& out)
    {
        m_Process.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-listen", "1", "-f", "flv", "-i",
                         "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey", "-c", "copy", "-f", "flv", out});
    }
    // Waits for the recording to end (the publisher went away).
    bool Finish(int seconds)
    {
        return m_Process.Wait(seconds * 1000) == 0;
    }

private:
    TestSupport::Process m_Process;
};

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

// ---- Steps of the source's time --------------------------------------------------------------
// A receiver takes an RTMP stream's time stamps as one clock. Each row feeds the file's units as
// one or two stretches of a source, the second with times that stepped; the units come on a
// clock the test drives, at the pace of their media. The audio's information comes after the
// first key frame, as a route's demultiplexer may give it. What the server records must be one
// session holding both essences, every packet at its source's time moved by one offset per
// stretch (the same for both essences: their offset in the source kept), and across the step on
// by the clock time that passed: never back, never further than that plus a frame.
namespace
{
const int64_t S = 90000;      // a second of 90 kHz ticks
const int64_t MS = 90;        // a millisecond
const int64_t WRAP = static_cast<int64_t>(Qor::PTS_MODULO);
const double VIDEO_FRAME_MS = 40.0;

struct Stretch_t
{
    int64_t m_Video;      // the source's time of the stretch's first picture (taken modulo the wrap)
    int64_t m_AudioShift; // the audio lies this much later against the video than in the file
    uint64_t m_GapUs;     // clock time from the stretch before's last unit to this one's first
};

struct StepCase_t
{
    const char* m_Name;
    std::vector<Stretch_t> m_Stretches; // one or two
};

const StepCase_t STEP_CASES[] = {
    // One frame after the last unit, the encoder's time 600 s back.
    {"EncoderRestarted600sBehind", {{700 * S, 0, 0}, {102 * S, 0, 40000}}},
    // Two seconds without media, then a backup whose clock lies 600 s behind, its audio 30 ms
    // earlier against its video than the main source's.
    {"FailoverToABackup600sBehind", {{700 * S, 0, 0}, {104 * S, -30 * MS, 2000000}}},
    {"FailoverToABackup600sAhead", {{700 * S, 0, 0}, {1303 * S + S / 2, 20 * MS, 1500000}}},
    // One source whose time crosses the 33-bit wrap a second in.
    {"AcrossThe33BitWrap", {{WRAP - S, 0, 0}}},
};

void PrintTo(const StepCase_t& c, std::ostream* out)
{
    *out << c.m_Name;
}

// A unit as fed: its essence, its stretch, its source time (before the wrap is taken) and when
// it came (µs of the test's clock).
struct Fed_t
{
    bool video;
    size_t stretch;
    int64_t source;
    uint64_t arrival;
    Qor::AccessUnit unit;
};

std::vector<Fed_t> Feed(const StepCase_t& c, const std::vector<Unit_t>& file)
{
    int64_t first = -1;
    for (const Unit_t& u : file)
    {
        if (u.video)
        {
            first = static_cast<int64_t>(u.unit.GetDts().GetBase());
            break;
        }
    }
    std::vector<Fed_t> fed;
    uint64_t last = QorTest::ManualMediaClock::START;
    for (size_t s = 0; s < c.m_Stretches.size(); ++s)
    {
        const Stretch_t& stretch = c.m_Stretches[s];
        const uint64_t start = last + stretch.m_GapUs;
        bool seenVideo = false;
        for (const Unit_t& u : file)
        {
            seenVideo = seenVideo || u.video;
            if (!seenVideo)
            {
                continue; // the stream starts with a picture
            }
            const Qor::Pcr own = u.video ? u.unit.GetDts() : u.unit.GetPts();
            const int64_t fileTime = static_cast<int64_t>(own.GetBase()) - first;
            const int64_t source = stretch.m_Video + fileTime + (u.video ? 0 : stretch.m_AudioShift);
            const uint64_t arrival =
                std::max(last, start + static_cast<uint64_t>(std::max<int64_t>(fileTime, 0) * 100 / 9));
            last = arrival;
            const auto stamp = [](int64_t ticks) {
                return Qor::Pcr::FromTimestamp(static_cast<uint64_t>(((ticks % WRAP) + WRAP) % WRAP));
            };
            const int64_t presentation =
                u.video ? Qor::Pcr::SignedDiff(u.unit.GetDts(), u.unit.GetPts()) /
                              static_cast<int64_t>(Qor::Pcr::EXTENSION_MODULO)
                        : 0;
            fed.push_back(Fed_t{u.video, s, source, arrival,
                                Qor::AccessUnit(u.unit.GetData(), stamp(source + presentation),
                                                u.video ? stamp(source) : Qor::Pcr())});
        }
    }
    return fed;
}

// The recorded packets' decoding times (ms), per codec name, in the file's order.
std::map<std::string, std::vector<int64_t>> RecordedTimes(const std::string& path)
{
    std::map<int, std::string> codecs;
    std::string output;
    TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "csv=p=0", path},
                     &output);
    std::istringstream streams(output);
    std::string line;
    while (std::getline(streams, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
        {
            codecs[std::atoi(line.c_str())] = line.substr(comma + 1);
        }
    }
    output.clear();
    TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", path},
                     &output);
    std::map<std::string, std::vector<int64_t>> times;
    std::istringstream packets(output);
    while (std::getline(packets, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos && codecs.count(std::atoi(line.c_str())) != 0)
        {
            times[codecs[std::atoi(line.c_str())]].push_back(std::llround(std::atof(line.c_str() + comma + 1) * 1000.0));
        }
    }
    return times;
}

class RtmpSourceSteps : public ::testing::TestWithParam<StepCase_t>
{
};

TEST_P(RtmpSourceSteps, TheStreamGoesOnByTheTimeThatPassed)
{
    const StepCase_t& c = GetParam();
    TempDir dir;
    const std::string source = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(source, 2));
    std::vector<Unit_t> file;
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    ASSERT_TRUE(ReadUnits(source, file, video, audio));
    const std::vector<Fed_t> fed = Feed(c, file);
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    const std::string recorded = dir.Path() + "/out.flv";
    RtmpServer server(port, recorded);

    TestSupport::StdoutCapture capture;
    QorTest::ManualMediaClock clock;
    {
        FfmpegRtmpOutput output;
        output.SetClock(clock);
        Qor::RtmpOutputConfig_t config;
        config.common.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey";
        ASSERT_TRUE(output.Configure(config));
        output.PutVideoInfo(video);
        ASSERT_TRUE(WaitFor([&] { return capture.Count("connected") == 1; }));
        bool audioKnown = false;
        for (const Fed_t& unit : fed)
        {
            clock.Advance(unit.arrival - clock.Now());
            if (unit.video)
            {
                output.PutVideoAccessUnit(unit.unit);
                continue;
            }
            if (!audioKnown)
            {
                output.PutAudioInfo(audio);
                audioKnown = true;
            }
            output.PutAudioAccessUnit(unit.unit);
        }
        // Deleting the output sends what is queued and ends the stream.
    }
    ASSERT_TRUE(server.Finish(10));
    // One session: a second would have found no listener.
    EXPECT_EQ(capture.Count("connected"), 1u) << capture.Text();
    std::map<std::string, std::vector<int64_t>> times = RecordedTimes(recorded);
    ASSERT_EQ(times.size(), 2u) << "a session with both essences";
    const std::vector<int64_t>& videoTimes = times["h264"];
    const std::vector<int64_t>& audioTimes = times["aac"];

    // Which fed unit each recorded packet is. Video: every picture from the first key frame.
    // Audio: the first stretch's from the stream's start on; the last stretch's, counted from
    // its end, less some dropped at the step where the new source's audio would begin before the
    // old one's had ended.
    std::vector<const Fed_t*> fedVideo;
    std::vector<const Fed_t*> fedAudio[2];
    size_t audioOfFirst = 0;
    for (const Fed_t& unit : fed)
    {
        if (unit.video)
        {
            fedVideo.push_back(&unit);
        }
        else if (unit.stretch != 0 || unit.source >= fed.front().source)
        {
            fedAudio[unit.stretch == 0 ? 0 : 1].push_back(&unit);
            audioOfFirst += unit.stretch == 0 ? 1 : 0;
        }
    }
    ASSERT_EQ(videoTimes.size(), fedVideo.size()) << "every picture sent";
    ASSERT_GE(audioTimes.size(), audioOfFirst);
    const size_t audioOfLast = audioTimes.size() - audioOfFirst;
    ASSERT_LE(audioOfLast, fedAudio[1].size());
    ASSERT_LE(fedAudio[1].size() - audioOfLast, 5u) << "the audio goes on after the step";
    std::vector<const Fed_t*> audioUnits(fedAudio[0]);
    audioUnits.insert(audioUnits.end(), fedAudio[1].end() - static_cast<ptrdiff_t>(audioOfLast), fedAudio[1].end());

    // Per stretch and essence: one offset from the source's time, the same for both essences.
    const size_t stretches = c.m_Stretches.size();
    double low[2][2] = {{1e18, 1e18}, {1e18, 1e18}};
    double high[2][2] = {{-1e18, -1e18}, {-1e18, -1e18}};
    const auto collect = [&](int essence, const std::vector<int64_t>& recordedTimes,
                             const std::vector<const Fed_t*>& units) {
        for (size_t i = 0; i < units.size(); ++i)
        {
            const double offset = static_cast<double>(recordedTimes[i]) - static_cast<double>(units[i]->source) / MS;
            low[units[i]->stretch][essence] = std::min(low[units[i]->stretch][essence], offset);
            high[units[i]->stretch][essence] = std::max(high[units[i]->stretch][essence], offset);
        }
    };
    collect(0, videoTimes, fedVideo);
    collect(1, audioTimes, audioUnits);
    for (size_t s = 0; s < stretches; ++s)
    {
        // FLV times are whole milliseconds.
        EXPECT_LE(high[s][0] - low[s][0], 1.0 + 1e-6) << "video of stretch " << s << " as in its source";
        EXPECT_LE(high[s][1] - low[s][1], 1.0 + 1e-6) << "audio of stretch " << s << " as in its source";
        EXPECT_LE(std::fabs((high[s][1] + low[s][1]) / 2 - (high[s][0] + low[s][0]) / 2), 1.0 + 1e-6)
            << "audio against video in stretch " << s << " as in its source";
    }

    // The outage at the step: the clock time from the last unit before to the first after.
    double outage = 0.0;
    for (size_t i = 1; i < fed.size(); ++i)
    {
        if (fed[i].stretch != fed[i - 1].stretch)
        {
            outage = static_cast<double>(fed[i].arrival - fed[i - 1].arrival) / 1000.0;
        }
    }
    // Across the step the stream goes on by that, never back and never further than that plus
    // a frame; the video exactly by the clock time between its last picture before and its first
    // after (the audio joins it at the new source's offset).
    const auto across = [&](const char* name, const std::vector<int64_t>& recordedTimes,
                            const std::vector<const Fed_t*>& units, bool exact) {
        for (size_t i = 1; i < units.size(); ++i)
        {
            const double step = static_cast<double>(recordedTimes[i] - recordedTimes[i - 1]);
            EXPECT_GE(step, 0.0) << name << " packet " << i << " goes back";
            if (units[i]->stretch != units[i - 1]->stretch)
            {
                EXPECT_LE(step, outage + VIDEO_FRAME_MS + 1.0) << name << " leaps at the step";
                if (exact)
                {
                    const double passed = static_cast<double>(units[i]->arrival - units[i - 1]->arrival) / 1000.0;
                    EXPECT_NEAR(step, passed, 1.0 + 1e-6) << name << " at the step";
                }
            }
            else
            {
                EXPECT_LE(step, VIDEO_FRAME_MS + 1.0) << name << " packet " << i;
            }
        }
    };
    across("video", videoTimes, fedVideo, true);
    across("audio", audioTimes, audioUnits, false);
}

INSTANTIATE_TEST_SUITE_P(Sources, RtmpSourceSteps, ::testing::ValuesIn(STEP_CASES),
                         [](const ::testing::TestParamInfo<StepCase_t>& info) { return std::string(info.param.m_Name); });
} // namespace
