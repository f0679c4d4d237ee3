// A stream made by ffmpeg (H.264 or HEVC, and AAC) sent by ndi-standin-tool from another process
// and received by the plug-in's NDI input: every frame arrives, each video frame with the
// stream's parameter sets as extra data, and the payloads put back together decode without error.

#include "NdiInput.h"

#include "NdiSdk.h"
#include "SdkTestSupport.h"

#include "QorAnnexB.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{
using namespace Qor;
using SdkTest::StandinDirectory;

typedef std::vector<unsigned char> Bytes;

// One received frame. For audio, width holds the sample rate, height the channel count, and rateN
// is 0.
struct Received_t
{
    Bytes payload;
    Bytes extra;
    uint32_t flags;
    int64_t pts;
    uint32_t width;
    uint32_t height;
    int32_t rateN;
};

// Take is called by the input through its subscription while the test thread polls, so Take and
// both accessors lock m_Lock, and the accessors return copies.
class Collector
{
public:
    void Take(NdiFrame_t& frame)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (frame.type == NDI_FRAME_VIDEO)
        {
            const VideoFrame_t& video = *static_cast<VideoFrame_t*>(frame.frame);
            // Copies compressedSize bytes of plane 0, the extra data and the header fields the
            // test checks.
            m_Video.push_back({Bytes(video.planes[0], video.planes[0] + video.compressedSize),
                               Bytes(video.extraData, video.extraData + video.extraDataSize), video.flags,
                               video.presentationTime, video.width, video.height, video.frameRateNumerator});
        }
        else if (frame.type == NDI_FRAME_AUDIO)
        {
            const AudioFrame_t& audio = *static_cast<AudioFrame_t*>(frame.frame);
            // The payload is compressedSize bytes of channel 0.
            m_Audio.push_back({Bytes(audio.channels[0], audio.channels[0] + audio.compressedSize),
                               Bytes(audio.extraData, audio.extraData + audio.extraDataSize), audio.flags,
                               audio.presentationTime, audio.sampleRate, audio.channelCount, 0});
        }
    }

    std::vector<Received_t> Video()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Video;
    }

    std::vector<Received_t> Audio()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Audio;
    }

private:
    std::mutex m_Lock;
    std::vector<Received_t> m_Video;
    std::vector<Received_t> m_Audio;
};

// Tools live under $QOR_BINARY_DIR/bin, or ./bin when the variable is unset.
std::string Binary(const std::string& name)
{
    const char* dir = std::getenv("QOR_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

// Frames ffprobe counts in a file.
int CountFrames(const std::string& path)
{
    // Only stream 0 is counted; atoi turns empty or unreadable output into 0.
    std::string out;
    TestSupport::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "0", "-show_entries",
                      "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", path},
                     &out);
    return std::atoi(out.c_str());
}

std::set<uint8_t> NalTypes(const Bytes& bytes, bool hevc)
{
    std::vector<AnnexB::Nal_t> nals;
    AnnexB::FindNals(bytes.data(), bytes.size(), nals);
    std::set<uint8_t> types;
    for (const AnnexB::Nal_t& nal : nals)
    {
        // The NAL header byte sits at nal.offset. Repeated types collapse in the set, so a frame
        // that repeats a parameter set still matches.
        const uint8_t header = bytes[nal.offset];
        types.insert(hevc ? AnnexB::HevcNalType(header) : AnnexB::AvcNalType(header));
    }
    return types;
}

struct Case
{
    const char* name;
    bool hevc;
    std::set<uint8_t> parameterSets;
};

// Built twice, one codec each, so that each run stays short on a busy machine.
#if TRANSFER_HEVC
const Case CASES[] = {{"HEVC and AAC", true, {32, 33, 34}}};
#else
// Parameter-set NAL types: 7 and 8 (SPS, PPS) in H.264; 32, 33 and 34 (VPS, SPS, PPS) in HEVC.
const Case CASES[] = {{"H.264 and AAC", false, {7, 8}}};
#endif

TEST(NdiTransfer, EveryFrameAndItsParameterSetsArrive)
{
    for (const Case& c : CASES)
    {
        SCOPED_TRACE(c.name);
        StandinDirectory directory;
        const std::string video = directory.Path() + (c.hevc ? "/in.hevc" : "/in.h264");
        const std::string audio = directory.Path() + "/in.aac";
        // Two seconds of a 160x120, 25 fps test pattern with a key frame every 25 frames and no
        // B-frames, as a raw Annex B stream, and two seconds of a 1 kHz tone as stereo AAC in
        // ADTS.
        std::vector<std::string> make = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=48000", "-map", "0:v", "-t", "2", "-g", "25",
                                         "-pix_fmt", "yuv420p"};
        if (c.hevc)
        {
            make.insert(make.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=0",
                                     "-f", "hevc", video});
        }
        else
        {
            make.insert(make.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264", video});
        }
        make.insert(make.end(), {"-map", "1:a", "-t", "2", "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "adts", audio});
        ASSERT_EQ(0, TestSupport::Run(make));
        const int videoFrames = 50; // two seconds at 25
        const int audioFrames = CountFrames(audio);
        // Two seconds at 48 kHz in 1024-sample AAC frames is about 94 frames, so 90 or fewer means
        // the encode went wrong.
        ASSERT_GT(audioFrames, 90);

        NdiInput input;
        Collector collector;
        // Subscribed before Start so no early frame is lost, and unsubscribed only after Stop.
        input.Subscribe(Zu::MakeFunctor<&Collector::Take>(&collector));
        NdiInputConfig_t config;
        config.receiverName = "transfer";
        config.sourceName = "studio camera";
        input.SetIdleInterval(20);
        input.Configure(config);
        input.Start();
        // The sender runs in another process and waits up to 15 s for one receiver; Wait gives it
        // 20 s to finish.
        TestSupport::Process sender({Binary("ndi-standin-tool"), "send", "--name", "studio camera", "--video", video,
                                     "--audio", audio, "--wait-receivers", "1", "--wait-timeout", "15"});
        ASSERT_TRUE(sender.Running());
        const int status = sender.Wait(20000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The sender can exit before its last frames are taken, so the counts are polled for up to
        // 5 s (250 times 20 ms).
        for (int i = 0; i < 250 && (collector.Video().size() < static_cast<size_t>(videoFrames) ||
                                    collector.Audio().size() < static_cast<size_t>(audioFrames));
             ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        input.Stop();
        input.Unsubscribe(Zu::MakeFunctor<&Collector::Take>(&collector));

        const std::vector<Received_t> frames = collector.Video();
        ASSERT_EQ(static_cast<size_t>(videoFrames), frames.size());
        const std::string rebuilt = directory.Path() + (c.hevc ? "/out.hevc" : "/out.h264");
        std::ofstream out(rebuilt, std::ios::binary);
        size_t keyFrames = 0;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.parameterSets, NalTypes(frames[i].extra, c.hevc));
            // Without B-frames, frames arrive in display order, 400000 ticks apart for each 1/25
            // s.
            EXPECT_EQ(static_cast<int64_t>(i * 400000), frames[i].pts);
            EXPECT_EQ(160u, frames[i].width);
            EXPECT_EQ(120u, frames[i].height);
            EXPECT_EQ(25, frames[i].rateN);
            // Flags are summed as key-frame markers: 50 frames with a key frame every 25 give two,
            // at frames 0 and 25.
            keyFrames += frames[i].flags;
            out.write(reinterpret_cast<const char*>(frames[i].payload.data()),
                      static_cast<std::streamsize>(frames[i].payload.size()));
        }
        out.close();
        EXPECT_EQ(2u, keyFrames);
        EXPECT_EQ(1u, frames[0].flags);
        EXPECT_EQ(videoFrames, CountFrames(rebuilt));
        // -xerror makes ffmpeg exit non-zero at the first decoding error, so a damaged or
        // misordered payload fails here.
        EXPECT_EQ(0, TestSupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", rebuilt, "-f", "null", "-"}));

        const std::vector<Received_t> sound = collector.Audio();
        ASSERT_EQ(static_cast<size_t>(audioFrames), sound.size());
        std::ifstream in(audio, std::ios::binary);
        const Bytes adts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t payloadBytes = 0;
        for (const Received_t& frame : sound)
        {
            // Every audio frame carries the same two bytes of codec configuration.
            EXPECT_EQ(Bytes({0x11, 0x90}), frame.extra);
            EXPECT_EQ(48000u, frame.width);
            EXPECT_EQ(2u, frame.height);
            payloadBytes += frame.payload.size();
        }
        // Each ADTS frame begins with a 7-byte header when there is no CRC, so the payloads must
        // add up to the file size less one header per frame.
        EXPECT_EQ(adts.size() - 7 * sound.size(), payloadBytes);
    }
}
} // namespace
