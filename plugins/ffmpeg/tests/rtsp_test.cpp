// The RTSP input against a GStreamer RTSP server serving an ffmpeg-made H.264 + AAC stream,
// over TCP and UDP; counts are checked against ffprobe reading the same server.

#include "FfmpegTestSupport.h"

#include "FfmpegRtspInput.h"

#include "QorAnnexB.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <chrono>
#include <thread>
#include <future>
#include <atomic>
#include <sstream>

using namespace FfTest;

namespace
{
class RtspServer
{
public:
    RtspServer(const std::string& file, unsigned short port)
        : m_Port(port)
    {
        // Debian's interpreter: the GStreamer bindings are its packages.
        m_Process.Start({"/usr/bin/python3", SourceDir() + "/plugins/ffmpeg/tests/rtsp_server.py", std::to_string(port), "live", file});
        m_Ok = WaitFor([this] { return CanConnect(m_Port); });
    }
    bool Ok() const
    {
        return m_Ok;
    }
    void Kill()
    {
        m_Process.Stop(SIGKILL);
    }

private:
    unsigned short m_Port;
    TestSupport::Process m_Process;
    bool m_Ok = false;
};

// Units as they arrive, cut into sessions: a session starts again when a stream's time stamps
// go back (each stream on its own: the audio of a new session may come before its video).
struct Units
{
    struct Session_t
    {
        size_t video = 0;
        size_t audio = 0;
        size_t keyFrames = 0;
        size_t keyFramesWithParameterSets = 0;
        size_t adtsFrames = 0;
        uint64_t lastVideo = 0;
        uint64_t lastAudio = 0;
    };

    void OnVideo(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit)
    {
        // While `hold` is set, the input's thread is kept in this call.
        while (hold.load())
        {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(mutex);
        videoInfo = info;
        const uint64_t dts = unit.GetDecodingTime().GetBase();
        if (videoSession == SIZE_MAX || dts + 90000 < sessions[videoSession].lastVideo)
        {
            ++videoSession;
        }
        while (sessions.size() <= videoSession)
        {
            sessions.emplace_back();
        }
        Session_t& s = sessions[videoSession];
        ++s.video;
        s.lastVideo = dts;
        const auto& data = unit.GetData();
        const bool startsWithStartCode = data.GetSize() > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
        startCodes = startCodes && startsWithStartCode;
        bool idr = false;
        bool sps = false;
        std::vector<Qor::AnnexB::Nal_t> nals;
        Qor::AnnexB::FindNals(data.GetData(), data.GetSize(), nals);
        for (const auto& nal : nals)
        {
            const uint8_t type = Qor::AnnexB::AvcNalType(data[nal.offset]);
            idr = idr || type == Qor::AnnexB::AVC_NAL_IDR;
            sps = sps || type == Qor::AnnexB::AVC_NAL_SPS;
        }
        s.keyFrames += idr ? 1 : 0;
        s.keyFramesWithParameterSets += idr && sps ? 1 : 0;
    }

    void OnAudio(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(mutex);
        audioInfo = info;
        const uint64_t pts = unit.GetPts().GetBase();
        if (audioSession == SIZE_MAX || pts + 90000 < sessions[audioSession].lastAudio)
        {
            ++audioSession;
        }
        while (sessions.size() <= audioSession)
        {
            sessions.emplace_back();
        }
        Session_t& s = sessions[audioSession];
        ++s.audio;
        s.lastAudio = pts;
        const Qor::AdtsFrame adts(unit.GetData(), unit.GetPts());
        s.adtsFrames += adts.HasSyncWord() && adts.GetFrameLength() == unit.GetSize() ? 1 : 0;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};

    std::vector<Session_t> Sessions()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sessions;
    }

    std::mutex mutex;
    std::vector<Session_t> sessions;
    size_t videoSession = SIZE_MAX; // the session the last video unit belonged to
    size_t audioSession = SIZE_MAX;
    Qor::VideoCodecInfo_t videoInfo;
    Qor::AudioCodecInfo_t audioInfo;
    bool startCodes = true;
};

struct Client
{
    Client()
    {
        input.SubscribeVideo(Zu::MakeFunctor<&Units::OnVideo>(&units));
        input.SubscribeAudio(Zu::MakeFunctor<&Units::OnAudio>(&units));
    }
    ~Client()
    {
        input.Stop();
        input.UnsubscribeVideo(Zu::MakeFunctor<&Units::OnVideo>(&units));
        input.UnsubscribeAudio(Zu::MakeFunctor<&Units::OnAudio>(&units));
    }
    Units units;
    FfmpegRtspInput input;
};

// ffprobe's packet counts (video, audio) for the stream at `url`.
std::pair<size_t, size_t> ProbeCounts(const std::vector<std::string>& options, const std::string& url)
{
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-count_packets", "-show_entries", "stream=codec_type,nb_read_packets", "-of", "csv=p=0", url});
    std::string output;
    TestSupport::Run(args, &output);
    std::pair<size_t, size_t> counts{0, 0};
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
        {
            continue;
        }
        const size_t count = std::stoul(line.substr(comma + 1));
        (line.compare(0, comma, "video") == 0 ? counts.first : counts.second) = count;
    }
    return counts;
}

struct TransportCase
{
    const char* name;
    Qor::RtspTransportMode_e mode;
    const char* ffprobeTransport;
};

TEST(RtspInput, UnitsAndCodecInformationArriveOverTcpAndUdp)
{
    TempDir dir;
    const std::string file = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(file, 3));
    const std::pair<size_t, size_t> inFile = ProbeCounts({}, file);
    ASSERT_EQ(inFile.first, 75u);
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    RtspServer server(file, port);
    ASSERT_TRUE(server.Ok());
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";

    for (const TransportCase& c : {TransportCase{"tcp", Qor::RTSP_TRANSPORT_MODE_TCP, "tcp"},
                                   TransportCase{"udp", Qor::RTSP_TRANSPORT_MODE_UDP, "udp"}})
    {
        SCOPED_TRACE(c.name);
        Client client;
        Qor::RtspInputConfig_t config;
        config.url = url;
        config.transportMode = c.mode;
        config.timeoutMs = 2000;
        EXPECT_TRUE(client.input.Configure(config));
        EXPECT_TRUE(client.input.Start());
        // ffprobe reads its own session of the same stream meanwhile.
        const std::pair<size_t, size_t> probed = ProbeCounts({"-rtsp_transport", c.ffprobeTransport}, url);
        // The session ends with the file; the input then connects again for a second one.
        ASSERT_TRUE(WaitFor([&] { return client.units.Sessions().size() >= 2; }, 15));
        const Units::Session_t first = client.units.Sessions()[0];
        if (c.mode == Qor::RTSP_TRANSPORT_MODE_TCP)
        {
            EXPECT_EQ(first.video, probed.first);
            EXPECT_EQ(first.audio, probed.second);
            EXPECT_EQ(first.video, inFile.first) << "nothing is lost over TCP";
            // The server's payloader may keep the file's last audio frame back.
            EXPECT_GE(first.audio + 2, inFile.second);
        }
        else
        {
            // Each session loses its own datagrams on a loaded machine: the two readers' counts
            // need not agree, only come close to the file's.
            EXPECT_GE(first.video, inFile.first * 9 / 10);
            EXPECT_GE(first.audio, inFile.second * 9 / 10);
            EXPECT_GE(probed.second, inFile.second * 9 / 10);
        }
        EXPECT_EQ(first.keyFrames, 3u);
        EXPECT_EQ(first.keyFramesWithParameterSets, first.keyFrames);
        EXPECT_EQ(first.adtsFrames, first.audio) << "every audio unit is one whole ADTS frame";
        client.input.Stop();
        EXPECT_TRUE(client.units.startCodes);
        EXPECT_EQ(client.units.videoInfo.codec, Qor::VideoCodecInfo_t::CODEC_H264);
        EXPECT_EQ(client.units.videoInfo.picture.width, 160u);
        EXPECT_EQ(client.units.videoInfo.picture.height, 120u);
        EXPECT_EQ(client.units.audioInfo.codec, Qor::AudioCodecInfo_t::CODEC_AAC_LC);
        EXPECT_EQ(client.units.audioInfo.sampleRate, 48000u);
        EXPECT_EQ(client.units.audioInfo.channel, static_cast<uint32_t>(Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
        EXPECT_GT(client.input.GetCalculatedBitrate(true), 0u);
    }
}

// The server goes away and comes back: the input connects again by itself; the password in the
// URL shows in no log line.
TEST(RtspInput, SurvivesAServerRestartAndHidesThePassword)
{
    TempDir dir;
    const std::string file = dir.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(file, 3));
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    TestSupport::StdoutCapture capture;
    auto server = std::make_unique<RtspServer>(file, port);
    ASSERT_TRUE(server->Ok());
    Client client;
    Qor::RtspInputConfig_t config;
    config.url = "rtsp://operator:Pa55w0rd@127.0.0.1:" + std::to_string(port) + "/live";
    config.timeoutMs = 2000;
    client.input.Configure(config);
    client.input.Start();
    ASSERT_TRUE(WaitFor([&] { return !client.units.Sessions().empty() && client.units.Sessions()[0].video > 10; }));
    server->Kill();
    server.reset();
    const size_t before = client.units.Sessions().size();
    server = std::make_unique<RtspServer>(file, port);
    ASSERT_TRUE(server->Ok());
    ASSERT_TRUE(WaitFor([&] {
        const auto sessions = client.units.Sessions();
        return sessions.size() > before && sessions.back().video > 10;
    }));
    const std::string text = capture.Text();
    EXPECT_NE(text.find("connected"), std::string::npos);
    EXPECT_EQ(text.find("Pa55w0rd"), std::string::npos) << text;

    // A new configuration is taken at once, without waiting for the thread: it returns while
    // the thread is held in a delivery (a Configure that waited would wait out the limit).
    client.units.hold = true;
    ASSERT_TRUE(WaitFor([&] { return client.units.held.load(); }));
    config.transportMode = Qor::RTSP_TRANSPORT_MODE_UDP;
    auto configured = std::async(std::launch::async, [&] { client.input.Configure(config); });
    EXPECT_EQ(configured.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    client.units.hold = false;
    configured.get();
}
} // namespace
