// Steps of a source's time through destinations that keep a time line of their own, with real
// senders and receivers: ffmpeg sends a transport stream (H.264, and SMPTE 302M or AAC) into an
// MPEG/IP source, a route carries it to an IPMX destination (its RTP captured in the output
// link's namespace) or to an RTMP destination (publishing to ffmpeg listening as an RTMP server,
// which records FLV). The step is one of:
// - an encoder restarted behind: the sender, its time 600 s on, is killed and started again
//   from 0;
// - a failover: the route's primary, fed with one time, stops, and the route switches to its
//   backup, fed 600 s behind or ahead of it;
// - the 33-bit PTS wrap, a few seconds into the stream;
// - none (a clean run, whose stop time is the usual one).
// Each time the output goes on within a second of the input's return (of the route's switch for
// a failover), its time stamps neither go back nor leap beyond the real outage, IPMX audio keeps
// its 125 µs L16 packets in sequence order, RTMP stays one session, and SIGTERM ends the server
// in its usual time.
//
//   sender ns --if-in--> gateway --if-out--> IPMX capture ns
//                                \--lo--> ffmpeg (RTMP listener)

#include "E2eSupport.h"
#include "IpmxPeer.h"
#include "MediaE2eSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "ipmx-destination-status-event.pb.h"
#include "route-status-event.pb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const char* const PRIMARY_GROUP = "239.93.1.1";
const uint16_t PRIMARY_PORT = 5000;
// Another port as well as another group: a capture of one group bound to its port hears only it.
const char* const BACKUP_GROUP = "239.93.1.2";
const uint16_t BACKUP_PORT = 5002;
const char* const VIDEO_GROUP = "239.93.2.1";
const uint16_t VIDEO_PORT = 5004;
const char* const AUDIO_GROUP = "239.93.2.2";
const uint16_t AUDIO_PORT = 5006;
const char* const STREAM_KEY = "steps-key";

const int64_t MS = 1000000; // ns
// How long the output runs before the step, and after the input came back.
const int64_t STEADY_NS = 1500 * MS;
const int64_t AFTER_NS = 2500 * MS;
// The output goes on within this of the input's return.
const int64_t RESUME_NS = 1000 * MS;
// SIGTERM ends the server within this. A stop took 0.1-0.35 s on two cores busy with two other
// loops and other cases, after a step as after a clean run, and up to 5 s while the whole machine
// was busy besides: each of the server's outputs waits at most the scheduler's lead and 100 ms
// (2.1 s) for frames its stalled transmit threads still hold. Before that bound a frame due
// 600 s ahead held the stop for good.
const int STOP_BOUND_MS = 10000;
// The PTS wrap (2^33 ticks, 95,443.7 s) comes 3.3 s into a stream of this offset (ffmpeg's
// stream begins 1.4 s on).
const double WRAP_OFFSET = 95439;
const int64_t PTS_WRAP = int64_t(1) << 33;

enum Output_e
{
    IPMX,
    RTMP,
};

enum Step_e
{
    NONE,
    RESTART,  // the sender is killed and started again with the second offset
    FAILOVER, // the primary (first offset) stops; the backup (second offset) takes over
    WRAP,     // the first offset brings the 33-bit wrap
};

struct Case_t
{
    const char* m_Name;
    Output_e m_Output;
    Step_e m_Step;
    double m_FirstOffset;  // s, the primary's -output_ts_offset
    double m_SecondOffset; // s, the restarted sender's or the backup's
};

const Case_t CASES[] = {
    {"IpmxSteady", IPMX, NONE, 600, 0},
    {"IpmxRestart600sBehind", IPMX, RESTART, 600, 0},
    {"IpmxFailoverTo600sBehind", IPMX, FAILOVER, 600, 0},
    {"IpmxFailoverTo600sAhead", IPMX, FAILOVER, 0, 600},
    {"IpmxPtsWrap", IPMX, WRAP, WRAP_OFFSET, 0},
    {"RtmpSteady", RTMP, NONE, 600, 0},
    {"RtmpRestart600sBehind", RTMP, RESTART, 600, 0},
    {"RtmpFailoverTo600sBehind", RTMP, FAILOVER, 600, 0},
    {"RtmpFailoverTo600sAhead", RTMP, FAILOVER, 0, 600},
    {"RtmpPtsWrap", RTMP, WRAP, WRAP_OFFSET, 0},
};

// A failing case names its row.
void PrintTo(const Case_t& c, std::ostream* out)
{
    *out << c.m_Name;
}

std::string CaseName(const ::testing::TestParamInfo<Case_t>& info)
{
    return info.param.m_Name;
}

std::string Seconds(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

// The end of a long text (a server's log), for a failure message.
std::string Tail(const std::string& text, size_t bytes = 6000)
{
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// What a capture holds, taken as it grows: each look copies only what came since the last.
class Follower
{
public:
    explicit Follower(E2e::DatagramCapture& capture)
        : m_Capture(capture)
    {
    }

    const std::vector<E2e::DatagramCapture::Timed_t>& Update()
    {
        for (E2e::DatagramCapture::Timed_t& datagram : m_Capture.TimedDatagrams(m_All.size()))
        {
            m_All.push_back(std::move(datagram));
        }
        return m_All;
    }
    const std::vector<E2e::DatagramCapture::Timed_t>& All() const
    {
        return m_All;
    }
    // How long datagrams have been coming since `since` (ns): from the first one then to the last.
    int64_t Span(int64_t since) const
    {
        return m_All.empty() ? 0 : std::max<int64_t>(m_All.back().m_ArrivalNs - std::max(m_All.front().m_ArrivalNs, since), 0);
    }
    int64_t LastNs() const
    {
        return m_All.empty() ? 0 : m_All.back().m_ArrivalNs;
    }

private:
    E2e::DatagramCapture& m_Capture;
    std::vector<E2e::DatagramCapture::Timed_t> m_All;
};

std::vector<int64_t> Arrivals(const std::vector<E2e::DatagramCapture::Timed_t>& datagrams)
{
    std::vector<int64_t> arrivals;
    for (const E2e::DatagramCapture::Timed_t& datagram : datagrams)
    {
        arrivals.push_back(datagram.m_ArrivalNs);
    }
    return arrivals;
}

std::vector<std::string> DatagramBytes(const std::vector<E2e::DatagramCapture::Timed_t>& datagrams)
{
    std::vector<std::string> bytes;
    for (const E2e::DatagramCapture::Timed_t& datagram : datagrams)
    {
        bytes.push_back(datagram.m_Bytes);
    }
    return bytes;
}

// The longest time without an arrival from `from` to `to` (the last arrival before `from`, or
// `from` itself, opens it; `to` closes the last one): how long the output stood still across an
// event. Also when the longest one ended.
struct Gap_t
{
    int64_t m_Ns = 0;
    int64_t m_EndNs = 0;
};

Gap_t LongestGap(const std::vector<int64_t>& arrivals, int64_t from, int64_t to)
{
    Gap_t longest;
    int64_t last = from;
    for (int64_t arrival : arrivals)
    {
        if (arrival <= from)
        {
            last = std::max(last == from ? arrival : last, arrival);
            continue;
        }
        if (arrival > to)
        {
            break;
        }
        if (arrival - last > longest.m_Ns)
        {
            longest = {arrival - last, arrival};
        }
        last = arrival;
    }
    if (to - last > longest.m_Ns)
    {
        longest = {to - last, to};
    }
    return longest;
}

// A file another program writes, its size followed every few milliseconds from a thread of its
// own: when each of its bytes was there.
class FileGrowth
{
public:
    explicit FileGrowth(const std::string& path)
        : m_Path(path)
        , m_Thread([this] { Run(); })
    {
    }
    ~FileGrowth()
    {
        m_Quit.store(true);
        m_Thread.join();
    }
    FileGrowth(const FileGrowth&) = delete;
    FileGrowth& operator=(const FileGrowth&) = delete;

    // When the file first held more than `offset` bytes; 0 when it never did.
    int64_t ArrivalOf(int64_t offset) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& sample : m_Samples)
        {
            if (sample.second > offset)
            {
                return sample.first;
            }
        }
        return 0;
    }
    // The moments the file grew.
    std::vector<int64_t> Growths() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<int64_t> times;
        for (const auto& sample : m_Samples)
        {
            times.push_back(sample.first);
        }
        return times;
    }
    // How long it has been growing since `since` (ns): from its first growth then to its last.
    int64_t Span(int64_t since) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Samples.empty()
                   ? 0
                   : std::max<int64_t>(m_Samples.back().first - std::max(m_Samples.front().first, since), 0);
    }
    int64_t LastNs() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Samples.empty() ? 0 : m_Samples.back().first;
    }

private:
    void Run()
    {
        int64_t size = 0;
        while (!m_Quit.load())
        {
            struct stat status;
            if (stat(m_Path.c_str(), &status) == 0 && status.st_size > size)
            {
                size = status.st_size;
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Samples.emplace_back(E2e::RealtimeNs(), size);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const std::string m_Path;
    mutable std::mutex m_Mutex;
    std::vector<std::pair<int64_t, int64_t>> m_Samples; // (when, size)
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// ffmpeg listening as an RTMP server on 127.0.0.1 for one publication, recording it as FLV
// packet by packet (each flushed as it comes, so the file's growth tells when it came); when a
// session ends while the object lives, it listens again for the next, each take in files of its
// own, so a publisher that starts over is counted rather than left unanswered.
class RtmpReceiver
{
public:
    struct Take_t
    {
        std::string m_Flv;
        std::string m_Log; // ffmpeg's warnings: a time stamp that goes back among them
        std::unique_ptr<FileGrowth> m_pGrowth;
        std::atomic<int> m_Status{-1}; // ffmpeg's exit status once it ended
    };

    RtmpReceiver(const std::string& folder, unsigned short port)
        : m_Folder(folder)
        , m_Port(port)
        , m_Thread([this] { Run(); })
    {
    }
    ~RtmpReceiver()
    {
        Finish(0);
    }
    RtmpReceiver(const RtmpReceiver&) = delete;
    RtmpReceiver& operator=(const RtmpReceiver&) = delete;

    std::string Url() const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_Port) + "/live/" + STREAM_KEY;
    }
    // Whether ffmpeg listens for the next session.
    bool Listening() const
    {
        return TestSupport::TcpListening("127.0.0.1", m_Port);
    }
    // The sessions that recorded anything so far.
    size_t Sessions() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t sessions = 0;
        for (const std::unique_ptr<Take_t>& take : m_Takes)
        {
            sessions += take->m_pGrowth->LastNs() != 0 ? 1 : 0;
        }
        return sessions;
    }
    // The last take that recorded anything (the first before any did).
    Take_t& Current() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto take = m_Takes.rbegin(); take != m_Takes.rend(); ++take)
        {
            if ((*take)->m_pGrowth->LastNs() != 0)
            {
                return **take;
            }
        }
        return *m_Takes.front();
    }
    // Listens no more, and lets a take that recorded anything end by itself within `timeoutMs`
    // (its publisher gone) before it is ended.
    void Finish(int timeoutMs)
    {
        m_FinishMs.store(timeoutMs);
        m_Quit.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }

private:
    void Run()
    {
        for (int index = 0; !m_Quit.load(); ++index)
        {
            std::unique_ptr<Take_t> take(new Take_t);
            take->m_Flv = m_Folder + "/received-" + std::to_string(index) + ".flv";
            take->m_Log = m_Folder + "/received-" + std::to_string(index) + ".log";
            take->m_pGrowth.reset(new FileGrowth(take->m_Flv));
            TestSupport::Process ffmpeg({"env", "FFREPORT=file=" + take->m_Log + ":level=24", "ffmpeg", "-nostdin",
                                         "-loglevel", "error", "-y", "-listen", "1", "-f", "flv", "-i", Url(), "-c",
                                         "copy", "-flush_packets", "1", "-f", "flv", take->m_Flv});
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Takes.push_back(std::move(take));
            }
            Take_t& current = *m_Takes.back();
            int status = -1;
            while (!m_Quit.load() && ffmpeg.Running())
            {
                status = ffmpeg.Wait(20);
            }
            if (ffmpeg.Running() && current.m_pGrowth->LastNs() != 0)
            {
                status = ffmpeg.Wait(m_FinishMs.load());
            }
            current.m_Status.store(ffmpeg.Running() ? ffmpeg.Stop(SIGKILL) : status);
        }
    }

    const std::string m_Folder;
    const unsigned short m_Port;
    mutable std::mutex m_Mutex;
    std::vector<std::unique_ptr<Take_t>> m_Takes;
    std::atomic<bool> m_Quit{false};
    std::atomic<int> m_FinishMs{0};
    std::thread m_Thread;
};

// One packet of an FLV recording as ffprobe reads it.
struct FlvPacket_t
{
    std::string m_Type; // "video", "audio"
    double m_Dts = 0;   // s
    int64_t m_Pos = 0;  // its byte offset in the file
};

std::vector<FlvPacket_t> ReadFlvPackets(const std::string& path)
{
    std::string listing;
    TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,dts_time,pos", "-of",
                      "compact=p=0", path},
                     &listing);
    std::vector<FlvPacket_t> packets;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        FlvPacket_t packet;
        bool timed = false;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|'))
        {
            const size_t equals = field.find('=');
            const std::string key = field.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
            if (key == "codec_type")
            {
                packet.m_Type = value;
            }
            else if (key == "dts_time" && value != "N/A")
            {
                packet.m_Dts = std::atof(value.c_str());
                timed = true;
            }
            else if (key == "pos" && value != "N/A")
            {
                packet.m_Pos = std::atoll(value.c_str());
            }
        }
        if (timed && !packet.m_Type.empty())
        {
            packets.push_back(packet);
        }
    }
    return packets;
}

class SourceStepTest : public MediaE2e::MediaGatewayTest, public ::testing::WithParamInterface<Case_t>
{
protected:
    SourceStepTest()
    {
        m_WithInputLink = true;
    }

    void SetUp() override
    {
        const Case_t& c = GetParam();
        ASSERT_EQ(MissingPlugin({"libqor-dravane.so", "libqor-ffmpeg.so"}), "");
        // The media is made while the links and the gateway come up.
        m_MediaFile = m_Work.Path() + "/in.ts";
        ASSERT_TRUE(m_MediaMaker.Start(MediaArgs(c.m_Output == IPMX)));
        ASSERT_NO_FATAL_FAILURE(MediaE2e::MediaGatewayTest::SetUp());
        const int status = m_MediaMaker.Wait(60000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg made no media";
    }

    void TearDown() override
    {
        m_Senders.clear();
        MediaE2e::MediaGatewayTest::TearDown();
        m_pReceiver.reset();
        m_pVideo.reset();
        m_pAudio.reset();
        m_pPrimaryIn.reset();
        m_pBackupIn.reset();
    }

    // One second of media, one picture group, H.264 with SMPTE 302M audio (16-bit stereo, which
    // the IPMX destination sends as L16) or AAC; sent looped.
    std::vector<std::string> MediaArgs(bool smpte302) const
    {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                         "-i", "testsrc=size=320x180:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                                         "-preset", "ultrafast", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p"};
        if (smpte302)
        {
            args.insert(args.end(), {"-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s16", "-ac", "2"});
        }
        else
        {
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k", "-ac", "2"});
        }
        args.insert(args.end(), {"-f", "mpegts", "-y", m_MediaFile});
        return args;
    }

    // ffmpeg in the sender namespace, sending the media looped in real time with its times
    // moved by `offset` seconds (the process is ffmpeg itself: a signal to it reaches the sender).
    TestSupport::Process& StartSender(const char* group, uint16_t port, double offset)
    {
        const std::string url = std::string("udp://") + group + ":" + std::to_string(port) +
                                "?pkt_size=1316&ttl=4&localaddr=" + m_pIn->RemoteAddress();
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.3f", offset);
        m_Senders.emplace_back(new TestSupport::Process(
            {"ip", "netns", "exec", m_pIn->Ns(), "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
             "-stream_loop", "60", "-i", m_MediaFile, "-c", "copy", "-output_ts_offset", seconds, "-f", "mpegts",
             url}));
        return *m_Senders.back();
    }

    int IpmxDestinationState(const std::string& id)
    {
        const auto payloads = Payloads<QorProto::IpmxDestinationStatusEvent>("IpmxDestinationStatusStream", id);
        return payloads.empty() ? -1 : static_cast<int>(payloads.back().connectionstate());
    }

    // The route's active source (type-id) as its last status gives it, and when Redis appended
    // that status (ns); empty and 0 before any.
    std::pair<std::string, int64_t> RouteStatus(const std::string& route)
    {
        std::pair<std::string, int64_t> status("", 0);
        for (const auto& item : m_pRedis->GetConnection()->XRange("RouteStatusStream"))
        {
            for (const auto& field : item.second ? *item.second : RedisClient::Fields())
            {
                QorProto::RouteStatusEvent event;
                if (event.ParseFromString(field.second) && event.id() == route)
                {
                    status.first =
                        event.payload().activesourceid().type() + "-" + event.payload().activesourceid().id();
                    status.second = std::atoll(item.first.c_str()) * MS;
                }
            }
        }
        return status;
    }

    // Route "r1" from the primary (and the backup for a failover) to the destination, and to the
    // MPEG/IP destination "dst" beside it as a gateway's routes often have one; a primary that
    // loses TS sync is left after 1.5 s (time for both sources to find their sync when the route
    // starts: with 500 ms it would fail over then, and come back).
    void WriteStepRoute(const std::string& kind, const std::string& destination)
    {
        std::string text = "id: 'r1' payload { label: 'Route r1' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 1500 "
                           "sourceIds { type: 'MpegIpSource' id: 'prim' } "
                           "primarySourceId { type: 'MpegIpSource' id: 'prim' } ";
        if (GetParam().m_Step == FAILOVER)
        {
            text += "sourceIds { type: 'MpegIpSource' id: 'back' } backupSourceId { type: 'MpegIpSource' id: 'back' } ";
        }
        text += "destinationIds { type: '" + kind + "' id: '" + destination +
                "' } destinationIds { type: 'MpegIpDestination' id: 'dst' } }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    // The records, the captures of what comes in and goes out, the receiver, and the senders
    // (the primary's first). A failover route is written once both sources are in sync, so
    // that it begins on its primary rather than failing over while its sources start and
    // coming back.
    void StartRoute()
    {
        const Case_t& c = GetParam();
        const bool failover = c.m_Step == FAILOVER;
        m_pPrimaryIn.reset(new E2e::DatagramCapture("", PRIMARY_GROUP, m_pIn->LocalAddress(), PRIMARY_PORT));
        m_pBackupIn.reset(new E2e::DatagramCapture("", BACKUP_GROUP, m_pIn->LocalAddress(), BACKUP_PORT));
        WriteMpegIpSource("prim", "if-in", PRIMARY_GROUP, PRIMARY_PORT);
        if (failover)
        {
            WriteMpegIpSource("back", "if-in", BACKUP_GROUP, BACKUP_PORT);
        }
        std::string kind = "IpmxDestination";
        std::string destination = "ipd";
        if (c.m_Output == IPMX)
        {
            m_pVideo.reset(new E2e::DatagramCapture(m_pOut->Ns(), VIDEO_GROUP, m_pOut->RemoteAddress(), VIDEO_PORT));
            m_pAudio.reset(new E2e::DatagramCapture(m_pOut->Ns(), AUDIO_GROUP, m_pOut->RemoteAddress(), AUDIO_PORT));
            m_VideoOut.reset(new Follower(*m_pVideo));
            m_AudioOut.reset(new Follower(*m_pAudio));
            WriteIpmxDestination(destination, "if-out", VIDEO_GROUP, VIDEO_PORT, AUDIO_GROUP, AUDIO_PORT);
        }
        else
        {
            kind = "RtmpDestination";
            destination = "rt1";
            m_pReceiver.reset(new RtmpReceiver(m_Work.Path(), TestSupport::FreePort(SOCK_STREAM)));
            ASSERT_TRUE(WaitFor([&] { return m_pReceiver->Listening(); }, 30000)) << "ffmpeg listens for RTMP";
            const std::string url = m_pReceiver->Url();
            WriteRtmpDestination(destination, "networkInterfaceId: 'if-out' url: '" +
                                                  url.substr(0, url.rfind('/')) + "' streamKey: '" + STREAM_KEY + "'");
        }
        m_pPrimary = &StartSender(PRIMARY_GROUP, PRIMARY_PORT, c.m_FirstOffset);
        if (failover)
        {
            // Both streams already come when the route starts, so that it finds its primary in
            // sync at its first check rather than failing over while they start.
            StartSender(BACKUP_GROUP, BACKUP_PORT, c.m_SecondOffset);
            Follower primaryIn(*m_pPrimaryIn);
            Follower backupIn(*m_pBackupIn);
            ASSERT_TRUE(WaitFor([&] {
                primaryIn.Update();
                backupIn.Update();
                return primaryIn.Span(0) >= 300 * MS && backupIn.Span(0) >= 300 * MS;
            }, 30000)) << "the senders sent nothing";
        }
        WriteStepRoute(kind, destination);
        if (c.m_Output == IPMX)
        {
            ASSERT_TRUE(WaitFor([&] { return IpmxDestinationState("ipd") == QorProto::IPMX_CONNECTION_STATE_CONNECTED; },
                                30000))
                << Tail(m_Gateway.Out());
        }
    }

    // How long the output has run since `since` (ns): from its first datagram then (IPMX: of
    // each essence) or its first recorded byte (RTMP) to its last; and when its last came.
    int64_t OutputSpan(int64_t since)
    {
        if (GetParam().m_Output == IPMX)
        {
            m_VideoOut->Update();
            m_AudioOut->Update();
            return std::min(m_VideoOut->Span(since), m_AudioOut->Span(since));
        }
        return m_pReceiver->Current().m_pGrowth->Span(since);
    }
    int64_t OutputLastNs()
    {
        if (GetParam().m_Output == IPMX)
        {
            m_VideoOut->Update();
            m_AudioOut->Update();
            return std::min(m_VideoOut->LastNs(), m_AudioOut->LastNs());
        }
        return m_pReceiver->Current().m_pGrowth->LastNs();
    }

    // The first arrival at or after `from` (ns) on the capture, 0 before it came.
    static int64_t FirstFrom(Follower& in, int64_t from)
    {
        for (const E2e::DatagramCapture::Timed_t& datagram : in.Update())
        {
            if (datagram.m_ArrivalNs >= from)
            {
                return datagram.m_ArrivalNs;
            }
        }
        return 0;
    }

    // When the video PTS of the input crossed the 33-bit wrap: the arrival of the datagram that
    // began the first PES whose time lies below the one before; 0 before it came.
    static int64_t WrapArrival(const std::vector<E2e::DatagramCapture::Timed_t>& datagrams)
    {
        IpmxPeer::PesReader reader;
        std::vector<size_t> ends; // where each datagram ends in the stream
        size_t at = 0;
        bool have = false;
        uint64_t last = 0;
        for (const E2e::DatagramCapture::Timed_t& datagram : datagrams)
        {
            at += datagram.m_Bytes.size();
            ends.push_back(at);
            for (const IpmxPeer::Pes_t& pes : reader.Read(datagram.m_Bytes))
            {
                // Video stream ids 0xE0-0xEF.
                if (!pes.m_HasPts || (pes.m_StreamId & 0xF0) != 0xE0)
                {
                    continue;
                }
                if (have && pes.m_Pts < last && last - pes.m_Pts > static_cast<uint64_t>(PTS_WRAP / 2))
                {
                    const size_t index = static_cast<size_t>(
                        std::upper_bound(ends.begin(), ends.end(), pes.m_At) - ends.begin());
                    return datagrams[std::min(index, datagrams.size() - 1)].m_ArrivalNs;
                }
                have = true;
                last = pes.m_Pts;
            }
        }
        return 0;
    }

    // Checks one IPMX essence's RTP from `from` on: it went on within RESUME_NS of `back` (how
    // long it stood still is at most the input's outage and that), it keeps its rule of time
    // steps in sequence order, nothing lost, and only `steps` breaks of the rule, each forward by
    // at most the outage and RESUME_NS.
    void ExpectEssence(const char* name, const std::vector<E2e::DatagramCapture::Timed_t>& packets,
                       const IpmxPeer::RtpOrder_t& order, uint32_t rate, int64_t from, int64_t back, int64_t to,
                       size_t steps)
    {
        const int64_t outage = back - from;
        const Gap_t gap = LongestGap(Arrivals(packets), from, to);
        std::printf("%s: %zu packets; stood still %s at most (input out %s), went on %s after the input "
                    "came back; %zu breaks of its time steps:%s\n",
                    name, order.m_Packets, Seconds(gap.m_Ns).c_str(), Seconds(outage).c_str(),
                    Seconds(gap.m_EndNs - back).c_str(), order.m_Events, order.m_Said.c_str());
        EXPECT_LE(gap.m_Ns, outage + RESUME_NS) << name << " stood still " << Seconds(gap.m_Ns) << " until "
                                                << Seconds(gap.m_EndNs - back) << " after the input came back";
        EXPECT_EQ(order.m_Lost, 0u) << name << " packets lost";
        EXPECT_LE(order.m_Events, steps) << name << ":" << order.m_Said;
        const int64_t most = (outage + RESUME_NS) * static_cast<int64_t>(rate) / 1000000000;
        for (const IpmxPeer::RtpOrder_t::Step_t& step : order.m_Steps)
        {
            std::printf("%s: packet %zu, %s after the input came back: RTP time %+d\n", name, step.m_Packet,
                        Seconds(packets[step.m_Packet - 1].m_ArrivalNs - back).c_str(), step.m_Ticks);
            EXPECT_EQ(step.m_Sequence, 1) << name << " packet " << step.m_Packet;
            EXPECT_GT(step.m_Ticks, 0) << name << " packet " << step.m_Packet << ": the RTP time goes back";
            EXPECT_LE(step.m_Ticks, most) << name << " packet " << step.m_Packet
                                          << ": the RTP time leaps beyond the outage";
        }
    }

    // What came from `steady` (ns) on.
    static std::vector<E2e::DatagramCapture::Timed_t> Since(const std::vector<E2e::DatagramCapture::Timed_t>& all,
                                                           int64_t steady)
    {
        std::vector<E2e::DatagramCapture::Timed_t> since;
        for (const E2e::DatagramCapture::Timed_t& datagram : all)
        {
            if (datagram.m_ArrivalNs >= steady)
            {
                since.push_back(datagram);
            }
        }
        return since;
    }

    void ExpectIpmx(int64_t steady, int64_t from, int64_t back, int64_t to, size_t steps)
    {
        const std::vector<E2e::DatagramCapture::Timed_t> audio = Since(m_AudioOut->Update(), steady);
        const std::vector<E2e::DatagramCapture::Timed_t> video = Since(m_VideoOut->Update(), steady);
        // Every L16 packet one packet time, 125 µs: 6 sample pairs of 4 bytes after the header,
        // also the last one before a step (sample pairs left over from the unit before do not go
        // as a shorter packet of their own).
        std::map<size_t, size_t> sizes;
        std::string odd;
        for (const E2e::DatagramCapture::Timed_t& datagram : audio)
        {
            ++sizes[datagram.m_Bytes.size()];
            if (datagram.m_Bytes.size() != 36 && odd.size() < 200)
            {
                odd += " " + std::to_string(datagram.m_Bytes.size()) + " bytes " +
                       Seconds(datagram.m_ArrivalNs - back) + " after the input came back;";
            }
        }
        std::string counted;
        for (const auto& size : sizes)
        {
            counted += " " + std::to_string(size.second) + " of " + std::to_string(size.first) + " bytes;";
        }
        std::printf("L16 packets:%s\n", counted.c_str());
        ASSERT_FALSE(sizes.empty());
        EXPECT_TRUE(odd.empty()) << "L16 packets of another size than 36 bytes:" << odd << " in all" << counted;
        ExpectEssence("L16", audio, IpmxPeer::ReadL16Order(DatagramBytes(audio)), 48000, from, back, to, steps);
        ExpectEssence("video", video, IpmxPeer::ReadVideoOrder(DatagramBytes(video), 3600), 90000, from, back, to, steps);
    }

    void ExpectRtmp(int64_t steady, int64_t from, int64_t back, int64_t to)
    {
        // One session: a publication that starts over (as one that began before the route knew
        // its audio would) is a second take of the receiver. The last take is checked.
        const size_t sessions = m_pReceiver->Sessions();
        EXPECT_EQ(sessions, 1u) << "RTMP sessions";
        const RtmpReceiver::Take_t& take = m_pReceiver->Current();
        const int64_t outage = back - from;
        const Gap_t gap = LongestGap(take.m_pGrowth->Growths(), from, to);
        std::printf("RTMP: %zu sessions; the recording stood still %s at most (input out %s), went on %s after the "
                    "input came back\n",
                    sessions, Seconds(gap.m_Ns).c_str(), Seconds(outage).c_str(), Seconds(gap.m_EndNs - back).c_str());
        EXPECT_LE(gap.m_Ns, outage + RESUME_NS)
            << "the RTMP stream stood still " << Seconds(gap.m_Ns) << " until " << Seconds(gap.m_EndNs - back)
            << " after the input came back";

        // The session ended with the server: the receiver finished its recording.
        m_pReceiver->Finish(20000);
        const int status = take.m_Status.load();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the RTMP receiver ended with " << status;
        std::string streams;
        TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                          take.m_Flv},
                         &streams);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
        const std::string said = ServerTest::ReadFile(take.m_Log);
        for (const char* fault : {"Non-monotonous", "non monotonically", "Invalid timestamps"})
        {
            EXPECT_EQ(said.find(fault), std::string::npos) << "the RTMP receiver: " << fault << "\n" << Tail(said);
        }

        // The packets that came live from `steady` on (not what the receiver held while it learned
        // the streams), with when each came.
        const std::vector<FlvPacket_t> all = ReadFlvPackets(take.m_Flv);
        const int64_t first = take.m_pGrowth->ArrivalOf(0);
        std::vector<std::pair<FlvPacket_t, int64_t>> packets;
        for (const FlvPacket_t& packet : all)
        {
            const int64_t at = take.m_pGrowth->ArrivalOf(packet.m_Pos);
            if (at != 0 && at >= std::max(steady, first + 500 * MS) && at <= to)
            {
                packets.emplace_back(packet, at);
            }
        }
        ASSERT_GT(packets.size(), 50u) << "the recording holds no media (" << all.size() << " packets in all)";

        // Per stream the time never goes back, and its largest step is no more than the outage
        // and RESUME_NS.
        for (const char* type : {"video", "audio"})
        {
            bool have = false;
            double last = 0;
            double largest = 0;
            size_t back = 0;
            size_t count = 0;
            for (const auto& packet : packets)
            {
                if (packet.first.m_Type != type)
                {
                    continue;
                }
                ++count;
                if (have)
                {
                    back += packet.first.m_Dts < last ? 1 : 0;
                    largest = std::max(largest, packet.first.m_Dts - last);
                }
                have = true;
                last = packet.first.m_Dts;
            }
            std::printf("RTMP %s: %zu packets, the largest step %.3f s, %zu back\n", type, count, largest, back);
            EXPECT_GT(count, 0u) << type;
            EXPECT_EQ(back, 0u) << type << " time stamps go back";
            EXPECT_LE(largest, static_cast<double>(outage + RESUME_NS) / 1e9) << type << " time stamps leap";
        }

        // The recorded time runs as the wall clock ran: from the first of those packets to the
        // last, the time stamps and the arrivals agree within RESUME_NS.
        const double recorded = packets.back().first.m_Dts - packets.front().first.m_Dts;
        const double wall = static_cast<double>(packets.back().second - packets.front().second) / 1e9;
        std::printf("RTMP recording: %.3f s of time stamps over %.3f s of arrivals\n", recorded, wall);
        EXPECT_NEAR(recorded, wall, static_cast<double>(RESUME_NS) / 1e9)
            << "the recorded time does not run as the wall clock did";
    }

    std::string m_MediaFile;
    TestSupport::Process m_MediaMaker;
    std::vector<std::unique_ptr<TestSupport::Process>> m_Senders;
    TestSupport::Process* m_pPrimary = nullptr; // the first sender
    std::unique_ptr<E2e::DatagramCapture> m_pPrimaryIn;
    std::unique_ptr<E2e::DatagramCapture> m_pBackupIn;
    std::unique_ptr<E2e::DatagramCapture> m_pVideo;
    std::unique_ptr<E2e::DatagramCapture> m_pAudio;
    std::unique_ptr<Follower> m_VideoOut;
    std::unique_ptr<Follower> m_AudioOut;
    std::unique_ptr<RtmpReceiver> m_pReceiver;
};

TEST_P(SourceStepTest, OutputGoesOnAcrossTheStep)
{
    const Case_t& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartRoute());
    Follower primaryIn(*m_pPrimaryIn);
    const auto failure = [&] { return Tail(m_Gateway.Out()); };

    // The output runs steadily on the primary (the wrap comes by itself, a few seconds in). A
    // route that failed over while its sources started and came back to its primary is checked
    // from a second after it came back: `steady` on.
    int64_t steady = 0;
    if (c.m_Step != WRAP)
    {
        ASSERT_TRUE(WaitFor([&] {
            const std::pair<std::string, int64_t> status = RouteStatus("r1");
            steady = status.second + 1000 * MS;
            return status.first == "MpegIpSource-prim" && OutputSpan(steady) >= STEADY_NS;
        }, 30000)) << "the output never ran " << Seconds(STEADY_NS) << "\n" << failure();
    }

    // The step: `from` the input's last datagram before it, `back` when the input came back (the
    // route's switch for a failover).
    int64_t from = 0;
    int64_t back = 0;
    if (c.m_Step == NONE)
    {
        from = back = E2e::RealtimeNs();
    }
    else if (c.m_Step == RESTART)
    {
        m_pPrimary->Stop(SIGKILL);
        const int64_t restarted = E2e::RealtimeNs();
        StartSender(PRIMARY_GROUP, PRIMARY_PORT, c.m_SecondOffset);
        ASSERT_TRUE(WaitFor([&] { return (back = FirstFrom(primaryIn, restarted)) != 0; }, 30000))
            << "the restarted sender sent nothing";
        for (const E2e::DatagramCapture::Timed_t& datagram : primaryIn.All())
        {
            from = datagram.m_ArrivalNs < restarted ? datagram.m_ArrivalNs : from;
        }
    }
    else if (c.m_Step == FAILOVER)
    {
        m_pPrimary->Stop(SIGKILL);
        std::pair<std::string, int64_t> status;
        ASSERT_TRUE(WaitFor([&] { return (status = RouteStatus("r1")).first == "MpegIpSource-back"; }, 30000))
            << "the route never failed over\n" << failure();
        back = status.second;
        from = primaryIn.Update().back().m_ArrivalNs;
    }
    else
    {
        ASSERT_TRUE(WaitFor([&] { return (back = WrapArrival(primaryIn.Update())) != 0; }, 30000))
            << "the input never crossed the wrap";
        from = back;
        // The wrap came when the output already ran.
        if (c.m_Output == IPMX)
        {
            ASSERT_GE(OutputSpan(0), 1000 * MS) << "the output began less than a second before the wrap";
        }
    }
    std::printf("input out from %s before it came back\n", Seconds(back - from).c_str());

    // The output runs on after the input came back, or does not within a bound.
    const bool after = WaitFor([&] { return OutputLastNs() >= back + AFTER_NS; }, 12000);
    EXPECT_TRUE(after) << "the output did not run " << Seconds(AFTER_NS) << " after the input came back\n"
                       << failure();

    // SIGTERM ends the server in its usual time, the media still coming.
    const int64_t stopAt = E2e::RealtimeNs();
    long stopMs = 0;
    const int stopped = m_Gateway.StopWith(SIGTERM, STOP_BOUND_MS, &stopMs);
    std::printf("SIGTERM: the server ended in %ld ms\n", stopMs);
    EXPECT_EQ(stopped, 0) << m_Gateway.StopFailure() << "\n" << Tail(m_Gateway.Err());
    m_Senders.clear();

    const size_t steps = c.m_Step == RESTART || c.m_Step == FAILOVER ? 1 : 0;
    if (c.m_Output == IPMX)
    {
        ExpectIpmx(steady, from, back, stopAt, steps);
    }
    else
    {
        ExpectRtmp(steady, from, back, stopAt);
    }
    if (HasFailure())
    {
        std::printf("The server said:\n%s\n", failure().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, SourceStepTest, ::testing::ValuesIn(CASES), CaseName);
} // namespace
