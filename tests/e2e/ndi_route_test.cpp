// NDI through qor-server, with the NDI SDK stand-in: its tool sends an ffmpeg-made H.264 + AAC
// stream to an NDI source routed to an MPEG/IP destination, whose transport stream decodes
// with every frame; an MPEG/IP source of the same kind of stream is routed to an NDI
// destination that the tool receives with every frame and its parameter sets; senders the
// server sees are listed on "NdiSourceInfoStatusStream"; a sender that stops raises its
// source's alarm and the route fails over to the backup NDI source.

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "log-event.pb.h"
#include "ndi-source-event.pb.h"
#include "route-status-event.pb.h"
#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{
using ServerTest::WaitFor;

// The words of both NDI queue lines (source and destination) that say a full queue was emptied.
const char* const QUEUE_RESET = "Max NDI frame queue size reached,reset it";

std::string Binary(const std::string& name)
{
    const char* dir = std::getenv("QOR_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

// The transport-stream packets that reach a port of a namespace (joined to a group), in order.
class Capture
{
public:
    Capture(const std::string& ns, uint16_t port, const std::string& group, const std::string& interfaceAddress)
    {
        m_Fd = E2e::OpenReceiveSocket(ns, port, group, interfaceAddress);
        m_Thread = std::thread([this] { Run(); });
    }
    ~Capture()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }

private:
    void Run()
    {
        char buffer[2048];
        while (!m_Quit.load())
        {
            pollfd waitFor{m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) <= 0)
            {
                continue;
            }
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), 0);
            // Null packets (stuffing of the constant rate) are left out.
            std::lock_guard<std::mutex> lock(m_Lock);
            for (ssize_t at = 0; at + 188 <= n; at += 188)
            {
                const unsigned char* packet = reinterpret_cast<unsigned char*>(buffer) + at;
                if (((packet[1] & 0x1F) << 8 | packet[2]) != 0x1FFF)
                {
                    m_Bytes.append(reinterpret_cast<const char*>(packet), 188);
                }
            }
        }
    }

    int m_Fd = -1;
    std::atomic<bool> m_Quit{false};
    std::mutex m_Lock;
    std::string m_Bytes;
    std::thread m_Thread;
};

class NdiRouteTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        char path[] = "/tmp/ndi-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(path));
        m_Dir = path;
        // The server, the tools and this program meet in this directory.
        setenv("NDI_STANDIN_DIR", m_Dir.c_str(), 1);
        SetUpLinks("10.83.1", "10.84.1");
    }

    void TearDown() override
    {
        m_Tools.clear();
        E2e::LinkedRouteTest::TearDown();
        if (HasFailure())
        {
            std::printf("kept %s\n", m_Dir.c_str());
        }
        else
        {
            TestSupport::Run({"rm", "-rf", "--", m_Dir});
        }
    }

    // `seconds` of 160x120 H.264 at 25 frames a second with stereo AAC at 48 kHz, as elementary
    // streams or (`ts`) as one transport stream.
    void MakeStream(int seconds, const std::string& name, bool ts)
    {
        const std::string duration = std::to_string(seconds);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=48000"};
        const std::vector<std::string> video = {"-t", duration, "-g", "25", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                                "-preset", "ultrafast", "-bf", "0"};
        const std::vector<std::string> audio = {"-t", duration, "-c:a", "aac", "-b:a", "64k", "-ac", "2"};
        if (ts)
        {
            args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
            args.insert(args.end(), video.begin(), video.end());
            args.insert(args.end(), audio.begin(), audio.end());
            args.insert(args.end(), {"-f", "mpegts", m_Dir + "/" + name + ".ts"});
        }
        else
        {
            args.insert(args.end(), {"-map", "0:v"});
            args.insert(args.end(), video.begin(), video.end());
            args.insert(args.end(), {"-f", "h264", m_Dir + "/" + name + ".h264", "-map", "1:a"});
            args.insert(args.end(), audio.begin(), audio.end());
            args.insert(args.end(), {"-f", "adts", m_Dir + "/" + name + ".aac"});
        }
        ASSERT_EQ(0, TestSupport::Run(args));
    }

    // The tool sending a stream made by MakeStream once a receiver connected.
    TestSupport::Process& Send(const std::string& sender, const std::string& stream)
    {
        m_Tools.emplace_back(new TestSupport::Process(
            {Binary("ndi-standin-tool"), "send", "--name", sender, "--video", m_Dir + "/" + stream + ".h264", "--audio",
             m_Dir + "/" + stream + ".aac", "--wait-receivers", "1", "--wait-timeout", "30"}));
        return *m_Tools.back();
    }

    void WriteNdiSource(const std::string& id, const std::string& sender)
    {
        ServerTest::XAdd("NdiSourceStream", "QorProto.NdiSourceEvent", "ndi-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true receiveName: 'gateway' name: '" +
                             sender + "' }");
    }

    void WriteNdiDestination(const std::string& id, const std::string& name)
    {
        ServerTest::XAdd("NdiDestinationStream", "QorProto.NdiDestinationEvent", "ndi-destination-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true name: '" + name +
                             "' enableVideo: true enableAudio: true enableMetadata: true }");
    }

    // A route from a primary (and a backup) source to one destination, failing over on sync loss
    // after a second and restoring the primary.
    void WriteAnyRoute(const std::string& id, const std::string& kind, const std::string& primary,
                       const std::string& backup, const std::string& destinationKind, const std::string& destination)
    {
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1000 "
                           "sourceIds { type: '" + kind + "' id: '" + primary + "' } primarySourceId { type: '" + kind +
                           "' id: '" + primary + "' } ";
        if (!backup.empty())
        {
            text += "sourceIds { type: '" + kind + "' id: '" + backup + "' } backupSourceId { type: '" + kind +
                    "' id: '" + backup + "' } ";
        }
        text += "destinationIds { type: '" + destinationKind + "' id: '" + destination + "' } }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    // The source's last published bitrate is not 0.
    bool Receiving(const std::string& id)
    {
        const std::vector<Payload_t<QorProto::StreamStatusEvent>> statuses =
            Payloads<QorProto::StreamStatusEvent>("NdiSourceStreamStatusStream", id);
        return !statuses.empty() && statuses.back().bitrate() > 0;
    }

    // How often the gateway said that a frame queue between an NDI side and its route was full
    // (the source's "Max NDI frame queue size reached,reset it!", the destination's line of the
    // same words): a busy machine held the queue's consumer back past its bound, and the queue
    // was emptied, by design. Those frames alone may then be missing; every other loss is a
    // fault.
    size_t QueueResets()
    {
        const std::string out = m_Gateway.Out();
        size_t resets = 0;
        for (size_t at = out.find(QUEUE_RESET); at != std::string::npos; at = out.find(QUEUE_RESET, at + 1))
        {
            ++resets;
        }
        return resets;
    }

    std::set<std::string> ListedSenders()
    {
        std::set<std::string> names;
        const std::vector<QorProto::NdiSourceInfoStatusEvent> entries =
            Read<QorProto::NdiSourceInfoStatusEvent>("NdiSourceInfoStatusStream");
        if (!entries.empty())
        {
            for (const QorProto::NdiSourceInfo& info : entries.back().payload().ndisourcesinfo())
            {
                names.insert(info.name());
            }
        }
        return names;
    }

    std::string m_Dir;
    std::vector<std::unique_ptr<TestSupport::Process>> m_Tools;
};

TEST_F(NdiRouteTest, AnNdiSenderRoutedToMpegIpDecodesWithEveryFrame)
{
    MakeStream(4, "cam", false);
    Capture capture(m_pOut->Ns(), 6000, "239.20.3.1", m_pOut->RemoteAddress());
    WriteNdiSource("cam", "camera one");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.1", 6000);
    WriteAnyRoute("r1", "NdiSource", "cam", "", "MpegIpDestination", "dst");
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "NdiSource-cam"; })) << m_Gateway.Out();

    TestSupport::Process& sender = Send("camera one", "cam");
    const int status = sender.Wait(40000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << m_Gateway.Out();
    // The frames decoded, as their times in 40 ms steps from the stream's start (the route keeps
    // the sender's times), up to the last of the 100 sent.
    const std::string ts = m_Dir + "/out.ts";
    std::vector<long> frames;
    // The last frame's number, of the frames decoded or (`packets`) of the video packets.
    const auto last = [&](bool packets, std::vector<long>& numbers) {
        std::string text;
        TestSupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          packets ? "packet=pts_time" : "frame=pts_time", "-of", "csv=p=0", ts},
                         &text);
        std::istringstream lines(text);
        numbers.clear();
        for (std::string line; std::getline(lines, line);)
        {
            // A frame with side data (the encoder's SEI on the first) adds an empty line.
            if (!line.empty())
            {
                numbers.push_back(std::lround(std::atof(line.c_str()) * 25));
            }
        }
        return numbers.empty() ? -1L : numbers.back();
    };
    const auto decodes = [&] {
        return TestSupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", ts, "-map", "0:v", "-f",
                                 "null", "-"}) == 0;
    };
    ASSERT_TRUE(WaitFor([&] {
        {
            std::ofstream out(ts, std::ios::binary);
            out << capture.Bytes();
        }
        if (last(false, frames) == 99)
        {
            // The last frame decodes (concealed) from the first of its packets, before the rest
            // of its PES has left the destination: the capture is whole once nothing in it is
            // cut short. A stream broken on the way never decodes cleanly and fails the wait.
            return QueueResets() != 0 || decodes();
        }
        // After a queue reset the last frame may not decode; its packet is what is waited for.
        std::vector<long> packets;
        return QueueResets() != 0 && last(true, packets) == 99;
    })) << ::testing::PrintToString(frames);
    ASSERT_FALSE(frames.empty()) << m_Gateway.Out();
    EXPECT_EQ(0, frames.front()) << "the first frames were not carried";
    if (QueueResets() != 0)
    {
        // The source dropped what its queue held (at most 21 frames, video and audio, each
        // time): what came is in order, and no more is missing than the resets account for
        // (a frame after a dropped one may not decode until the next key frame, 25 on).
        for (size_t i = 1; i < frames.size(); ++i)
        {
            EXPECT_LT(frames[i - 1], frames[i]) << i << " " << ::testing::PrintToString(frames);
        }
        EXPECT_GE(frames.size() + QueueResets() * (21 + 25), 100u) << ::testing::PrintToString(frames);
        return;
    }
    // Every frame from the very first (the sender waits for the route's receiver, so nothing
    // comes before the route can pass it) to the last, with none missing, and the stream
    // decodes without error.
    for (size_t i = 1; i < frames.size(); ++i)
    {
        ASSERT_EQ(frames[i - 1] + 1, frames[i]) << i << " " << ::testing::PrintToString(frames);
    }
    EXPECT_TRUE(decodes());
}

TEST_F(NdiRouteTest, AnMpegIpSourceRoutedToAnNdiDestinationReachesEveryFrameWithItsParameterSets)
{
    MakeStream(3, "feed", true);
    WriteMpegIpSource("src", "if-in", "239.10.3.1", 5000);
    WriteNdiDestination("ndiout", "gateway out");
    WriteAnyRoute("r1", "MpegIpSource", "src", "", "NdiDestination", "ndiout");
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-src"; })) << m_Gateway.Out();

    // The receiver waits for the destination's sender; the stream goes in once it is there.
    std::future<std::string> received = std::async(std::launch::async, [&] {
        std::string out;
        TestSupport::Run({Binary("ndi-standin-tool"), "recv", "--source", "gateway out", "--video-frames", "50",
                          "--timeout", "40"},
                         &out);
        return out;
    });
    std::string list;
    ASSERT_TRUE(WaitFor([&] {
        TestSupport::Run({Binary("ndi-standin-tool"), "list", "--wait", "200"}, &list);
        return list.find("gateway out") != std::string::npos;
    })) << m_Gateway.Out();
    ASSERT_EQ(0, m_pIn->Exec({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", m_Dir + "/feed.ts", "-c", "copy",
                              "-f", "mpegts", "udp://239.10.3.1:5000?pkt_size=1316&ttl=4&localaddr=" +
                                                  m_pIn->RemoteAddress()}));
    const std::string out = received.get();
    std::istringstream lines(out);
    std::string line;
    std::vector<long long> times;
    int withSets = 0;
    int audio = 0;
    while (std::getline(lines, line))
    {
        if (line.compare(0, 6, "video ") == 0)
        {
            const size_t at = line.find(" pts=");
            times.push_back(at != std::string::npos ? std::atoll(line.c_str() + at + 5) : -1);
            withSets += line.find(" extra-nals=7,8") != std::string::npos ? 1 : 0;
        }
        audio += line.compare(0, 6, "audio ") == 0 ? 1 : 0;
    }
    // The first 50 of the 75 frames (the last ones wait for a next that never comes), from the
    // first on: the key frame, then one every 40 ms, none missing, each with SPS and PPS. Where
    // the destination's queue was emptied (above; at most 31 frames each time), fewer come, and
    // the gateway has said why (its line may wait in its output buffer for a while).
    bool gap = times.size() != 50u;
    for (size_t i = 1; i < times.size(); ++i)
    {
        gap = gap || times[i] != times[i - 1] + 400000;
    }
    const bool reset = gap && WaitFor([&] { return QueueResets() != 0; });
    if (reset)
    {
        ASSERT_GE(times.size() + 31 * QueueResets(), 50u) << out;
    }
    else
    {
        ASSERT_EQ(50u, times.size()) << out;
    }
    const size_t first = out.find("video ");
    EXPECT_NE(std::string::npos, out.find("flags=1 ", first)) << out;
    EXPECT_EQ(out.find("flags=1 ", first), out.find("flags=", first)) << out;
    EXPECT_EQ(static_cast<int>(times.size()), withSets) << out;
    // Those that came after a reset are in order, 40 ms apart or a multiple of that.
    for (size_t i = 1; i < times.size(); ++i)
    {
        if (reset)
        {
            EXPECT_TRUE(times[i] > times[i - 1] && (times[i] - times[i - 1]) % 400000 == 0) << i;
        }
        else
        {
            EXPECT_EQ(times[i - 1] + 400000, times[i]) << i;
        }
    }
    if (!reset)
    {
        EXPECT_GT(audio, 60) << out;
    }
}

TEST_F(NdiRouteTest, TheSendersTheServerSeesAreListed)
{
    MakeStream(1, "short", false);
    // Without a receiver they announce themselves and wait.
    Send("camera a", "short");
    TestSupport::Process& b = Send("camera b", "short");
    ASSERT_TRUE(WaitFor([&] { return ListedSenders() == std::set<std::string>{"camera a", "camera b"}; }))
        << m_Gateway.Out();
    const std::vector<QorProto::NdiSourceInfoStatusEvent> entries =
        Read<QorProto::NdiSourceInfoStatusEvent>("NdiSourceInfoStatusStream");
    EXPECT_EQ("1", entries.back().id());
    for (const QorProto::NdiSourceInfo& info : entries.back().payload().ndisourcesinfo())
    {
        EXPECT_EQ(0u, info.url().find("ndi-standin://")) << info.url();
    }
    b.Stop(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return ListedSenders() == std::set<std::string>{"camera a"}; }));
}

TEST_F(NdiRouteTest, AStoppedSenderRaisesItsAlarmAndTheRouteFailsOver)
{
    MakeStream(12, "long", false);
    Capture capture(m_pOut->Ns(), 6000, "239.20.3.2", m_pOut->RemoteAddress());
    WriteNdiSource("cam-a", "camera a");
    WriteNdiSource("cam-b", "camera b");
    WriteMpegIpDestination("dst", "if-out", "239.20.3.2", 6000);
    WriteAnyRoute("r1", "NdiSource", "cam-a", "cam-b", "MpegIpDestination", "dst");
    ASSERT_TRUE(WaitFor([&] { return !ActiveSource("r1").empty(); })) << m_Gateway.Out();
    TestSupport::Process& a = Send("camera a", "long");
    Send("camera b", "long");
    ASSERT_TRUE(WaitFor([&] { return Receiving("cam-a") && Receiving("cam-b"); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "NdiSource-cam-a"; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return !capture.Bytes().empty(); }));

    a.Stop(SIGTERM);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<int> alarm = Alarm("NDI Receive Connection", "cam-a");
        return !alarm.empty() && alarm.back() == LogProto::Log_Transition_TRANSITION_WENT_BAD;
    })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "NdiSource-cam-b"; })) << m_Gateway.Out();
    // The destination goes on with the backup's stream.
    const size_t before = capture.Bytes().size();
    EXPECT_TRUE(WaitFor([&] { return capture.Bytes().size() > before + 20000; }));
}
} // namespace
