// IPMX timing through the gateway, for every kind that carries IPMX, against a peer that is not
// this gateway (IpmxPeer.h, written from the RFCs):
// - sources: the peer sends H.264 and AAC whose RTP times start at random values, the audio's
//   start 3 s of its clock after the video's, with sender reports that map each essence's RTP
//   time to its wall clock, into an IPMX source (over IP) or an SRT-IPMX source (over SRT, the
//   peer listening and the source calling); a route muxes what the source receives into an
//   MPEG/IP destination, whose transport stream must carry both, every audio frame within one
//   audio frame of where its video says, from the first second, nothing dropped; and with
//   reports whose RTP times lie 15 ms after and before their NTP time in turn (as reports made
//   from packet arrival may), every audio frame exactly one frame after the one before, read so
//   by ffprobe, and a stream ffmpeg copies without a DTS that goes back; and with the video's
//   first report 3 s into the media (as RFC 3550 lets a sender's first report come late), the
//   pictures that waited a second for it go on next to the audio: no time stamp jumps when the
//   report comes, the audio within 50 ms of its video;
// - destinations: a transport stream made by ffmpeg goes from an MPEG/IP source to an IPMX
//   destination (its RTCP captured on the groups) or an SRT-IPMX destination (calling the peer's
//   SRT listener); every sender report of an essence must name one instant of the media (NTP
//   less RTP time the same in all), one before every unit.
//
//   peer ns --if-in--> gateway --if-out--> capture / peer ns

#include "E2eSupport.h"
#include "IpmxPeer.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "ipmx-destination-status-event.pb.h"
#include "ipmx-source-status-event.pb.h"
#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const char* const TS_GROUP = "239.95.1.1";
const uint16_t TS_PORT = 5000;
const char* const VIDEO_GROUP = "239.95.2.1";
const char* const AUDIO_GROUP = "239.95.2.2";
const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5006;
const char* const OUT_GROUP = "239.95.4.1";
const uint16_t OUT_PORT = 6000;
const uint16_t SRT_PORT = 9300;
// Seconds of media: the first second, and the next one to show it goes on.
const int SECONDS = 2;

struct Kind_t
{
    const char* m_Name;
    bool m_Srt;
    int64_t m_ReportJitterMs; // sources only
    int64_t m_VideoReportsFromMs = 0;
    int m_Seconds = SECONDS;
};

const Kind_t KINDS[] = {{"Ipmx", false, 0}, {"SrtIpmx", true, 0}};
const Kind_t SOURCE_KINDS[] = {{"Ipmx", false, 0},
                               {"SrtIpmx", true, 0},
                               {"IpmxJitteryReports", false, 15},
                               {"IpmxLateVideoReport", false, 0, 3000, 5}};

std::string KindName(const ::testing::TestParamInfo<Kind_t>& info)
{
    return info.param.m_Name;
}

class IpmxTimingTest : public E2e::LinkedRouteTest, public ::testing::WithParamInterface<Kind_t>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        const std::string missing = MissingPlugin({"libqor-dravane.so", "libqor-haivision.so"});
        ASSERT_TRUE(missing.empty()) << missing << " is missing";
        ASSERT_TRUE(m_Media.Make(MediaArgs()));
        SetUpLinks("10.95.1", "10.96.1");
    }

    void TearDown() override
    {
        LinkedRouteTest::TearDown();
        m_pCapture.reset();
    }

    virtual std::vector<std::string> MediaArgs() const = 0;

    std::string Path(const std::string& name) const
    {
        return m_Media.Path(name);
    }

    // A latency that a starved machine keeps (what is checked here is the media's time, not
    // how late libsrt may deliver), the peer's as well.
    std::string SrtCommon(const std::string& id) const
    {
        return "label: '" + id + "' active: true routeActive: true groupActive: true latency: " +
               std::to_string(IpmxPeer::SrtLink::LATENCY_MS) + " callMode: SRT_CALL_MODE_CALLER ";
    }

    void WriteKindRoute(const std::string& sourceKind, const std::string& source, const std::string& destinationKind,
                        const std::string& destination)
    {
        const std::string sourceId = "{ type: '" + sourceKind + "' id: '" + source + "' }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: 'r' payload { label: 'r' active: true switchOn: SWITCH_CONDITION_MANUAL_ONLY "
                         "restoreOn: RESTORE_CONDITION_MANUAL_ONLY tsOutputBitrate: 4000000 sourceIds " +
                             sourceId + " primarySourceId " + sourceId + " destinationIds { type: '" +
                             destinationKind + "' id: '" + destination + "' } }");
    }

    template<class Event>
    int LastState(const std::string& stream, const std::string& id)
    {
        const auto payloads = Payloads<Event>(stream, id);
        return payloads.empty() ? -1 : static_cast<int>(payloads.back().connectionstate());
    }

    E2e::MediaFolder m_Media;
    std::unique_ptr<E2e::DatagramCapture> m_pCapture;
};

// ---- sources ----------------------------------------------------------------------------------

class IpmxSourceTimingTest : public IpmxTimingTest
{
protected:
    // Every picture (the pattern's counter) and every AAC frame (noise) differ, so each is found
    // again by its bytes.
    std::vector<std::string> MediaArgs() const override
    {
        const std::string seconds = std::to_string(GetParam().m_Seconds);
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.3:sample_rate=48000", "-map", "0:v", "-t",
                seconds, "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", "-y",
                Path("peer.h264"), "-map", "1:a", "-t", seconds, "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f",
                "adts", "-y", Path("peer.aac")};
    }
};

TEST_P(IpmxSourceTimingTest, AnIndependentSendersEssencesStayInStep)
{
    ASSERT_TRUE(m_Media.Made()) << "ffmpeg made no media";
    const IpmxPeer::Sender::Media_t media = IpmxPeer::ReadMedia(Path("peer.h264"), Path("peer.aac"));
    ASSERT_EQ(media.m_Pictures.size(), static_cast<size_t>(25 * GetParam().m_Seconds));
    ASSERT_GE(media.m_AacFrames.size(), static_cast<size_t>(46 * GetParam().m_Seconds));
    const std::map<IpmxPeer::Bytes, size_t> pictureIndex = IpmxPeer::PictureIndex(media);
    std::map<IpmxPeer::Bytes, size_t> frameIndex;
    for (size_t k = 0; k < media.m_AacFrames.size(); ++k)
    {
        frameIndex[media.m_AacFrames[k]] = k;
    }
    ASSERT_EQ(pictureIndex.size(), media.m_Pictures.size()) << "every picture differs";
    ASSERT_EQ(frameIndex.size(), media.m_AacFrames.size()) << "every AAC frame differs";

    m_pCapture.reset(new E2e::DatagramCapture(m_pOut->Ns(), OUT_GROUP, m_pOut->RemoteAddress(), OUT_PORT));
    WriteMpegIpDestination("out", "if-out", OUT_GROUP, OUT_PORT);
    std::unique_ptr<IpmxPeer::Transport> transport;
    if (GetParam().m_Srt)
    {
        IpmxPeer::SrtLink* link = new IpmxPeer::SrtLink(m_pIn->Ns(), m_pIn->RemoteAddress(), SRT_PORT, AUDIO_GROUP);
        transport.reset(link);
        ASSERT_TRUE(link->Listening());
        ServerTest::XAdd("SrtIpmxSourceStream", "QorProto.SrtIpmxSourceEvent", "srt-ipmx-source-event.proto",
                         "id: 'src' payload { " + SrtCommon("src") +
                             "links { networkInterfaceId: 'if-in' remoteHost: '" + m_pIn->RemoteAddress() +
                             "' remotePort: " + std::to_string(SRT_PORT) + " } }");
        WriteKindRoute("SrtIpmxSource", "src", "MpegIpDestination", "out");
        // All four streams bound before the peer starts: nothing it sends is lost to the start.
        ASSERT_TRUE(WaitFor([&] {
            return link->AllConnected() && LastState<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", "src") ==
                                               QorProto::SRT_CONNECTION_STATE_CONNECTED;
        })) << m_Gateway.Out();
    }
    else
    {
        transport.reset(new IpmxPeer::UdpTransport(m_pIn->Ns(), m_pIn->RemoteAddress()));
        ServerTest::XAdd("IpmxSourceStream", "QorProto.IpmxSourceEvent", "ipmx-source-event.proto",
                         "id: 'src' payload { label: 'src' active: true routeActive: true groupActive: true "
                         "videoNetworkInterfaceId: 'if-in' videoIpAddress: '" + std::string(VIDEO_GROUP) +
                             "' videoPort: " + std::to_string(VIDEO_PORT) +
                             " videoIpStreamMode: IP_STREAM_MODE_MULTICAST "
                             "audioNetworkInterfaceId: 'if-in' audioIpAddress: '" + AUDIO_GROUP +
                             "' audioPort: " + std::to_string(AUDIO_PORT) +
                             " audioIpStreamMode: IP_STREAM_MODE_MULTICAST selectedIpmxSource: '" +
                             m_pIn->RemoteAddress() + "' }");
        WriteKindRoute("IpmxSource", "src", "MpegIpDestination", "out");
        ASSERT_TRUE(WaitFor([&] {
            return LastState<QorProto::IpmxSourceStatusEvent>("IpmxSourceStatusStream", "src") ==
                   QorProto::IPMX_CONNECTION_STATE_CONNECTING;
        })) << m_Gateway.Out();
    }

    std::random_device random;
    const uint32_t videoStart = random();
    // The audio's first RTP time, read at its own clock, is 3 s after the video's.
    const uint32_t audioStart = static_cast<uint32_t>(static_cast<uint64_t>(videoStart) * 48000 / 90000 + 3 * 48000);
    std::printf("RTP start values: video %u, audio %u\n", videoStart, audioStart);
    const IpmxPeer::Essence video = {VIDEO_GROUP, VIDEO_PORT, 96, 90000, videoStart, random(),
                                     static_cast<uint16_t>(random())};
    const IpmxPeer::Essence audio = {AUDIO_GROUP, AUDIO_PORT, 98, 48000, audioStart, random(),
                                     static_cast<uint16_t>(random())};
    {
        IpmxPeer::Sender sender(*transport, video, audio, media);
        sender.SetReportJitter(GetParam().m_ReportJitterMs * 1000000);
        sender.SetVideoReportsFrom(GetParam().m_VideoReportsFromMs * 1000000);
        sender.Start();
    }

    // What came out, once the last second's units are through.
    std::vector<std::pair<size_t, uint64_t>> pictures; // index sent, PTS out
    std::vector<std::pair<size_t, uint64_t>> frames;
    std::vector<std::pair<uint64_t, size_t>> audioPes; // PTS, AAC frames
    std::set<uint16_t> videoPids;
    std::set<uint16_t> audioPids;
    std::string ts;
    // Each look reads only what came since the look before: the whole capture read again at every
    // look takes the CPU a loaded machine's server needs for the last units.
    IpmxPeer::PesReader reader;
    size_t datagrams = 0;
    auto collect = [&] {
        std::string more;
        for (const E2e::DatagramCapture::Timed_t& datagram : m_pCapture->TimedDatagrams(datagrams))
        {
            ++datagrams;
            more += datagram.m_Bytes;
        }
        ts += more;
        for (const IpmxPeer::Pes_t& packet : reader.Read(more))
        {
            if (!packet.m_HasPts)
            {
                continue;
            }
            if ((packet.m_StreamId & 0xF0) == 0xE0)
            {
                videoPids.insert(packet.m_Pid);
                for (const IpmxPeer::Bytes& nal : IpmxPeer::NalUnits(packet.m_Payload.data(), packet.m_Payload.size()))
                {
                    const auto found = IpmxPeer::IsSlice(nal) ? pictureIndex.find(nal) : pictureIndex.end();
                    if (found != pictureIndex.end())
                    {
                        pictures.emplace_back(found->second, packet.m_Pts);
                    }
                }
            }
            else if ((packet.m_StreamId & 0xE0) == 0xC0)
            {
                audioPids.insert(packet.m_Pid);
                audioPes.emplace_back(packet.m_Pts, IpmxPeer::AdtsFrames(packet.m_Payload).size());
                for (const IpmxPeer::Bytes& frame : IpmxPeer::AdtsFrames(packet.m_Payload))
                {
                    const auto found = frameIndex.find(frame);
                    if (found != frameIndex.end())
                    {
                        frames.emplace_back(found->second, packet.m_Pts);
                    }
                }
            }
        }
        return !pictures.empty() && !frames.empty() && pictures.back().first + 10 >= media.m_Pictures.size() &&
               frames.back().first + 20 >= media.m_AacFrames.size();
    };
    EXPECT_TRUE(WaitFor(collect, 20000)) << pictures.size() << " pictures and " << frames.size()
                                         << " AAC frames came out\n"
                                         << m_Gateway.Out();
    EXPECT_EQ(videoPids.size(), 1u);
    EXPECT_EQ(audioPids.size(), 1u) << "the audio stream carries the audio";
    ASSERT_FALSE(pictures.empty());
    ASSERT_FALSE(frames.empty());

    // Media times (90 kHz) as sent: picture i at i x 3600, AAC frame k at k x 1920.
    const uint64_t firstVideoPts = pictures.front().second;
    const int64_t firstVideoMedia = static_cast<int64_t>(pictures.front().first) * 3600;
    int64_t worst = 0;
    for (const auto& frame : frames)
    {
        const int64_t sent = static_cast<int64_t>(frame.first) * 1920 - firstVideoMedia;
        const int64_t out = IpmxPeer::PtsDistance(firstVideoPts, frame.second);
        if (std::abs(out - sent) > std::abs(worst))
        {
            worst = out - sent;
        }
    }
    int64_t worstVideo = 0;
    for (const auto& picture : pictures)
    {
        const int64_t sent = static_cast<int64_t>(picture.first) * 3600 - firstVideoMedia;
        const int64_t out = IpmxPeer::PtsDistance(firstVideoPts, picture.second);
        worstVideo = std::max(worstVideo, std::abs(out - sent));
    }
    std::printf("%s source: audio against its video %.2f ms at worst over %zu AAC frames (video against itself "
                "%.2f ms); first out: picture %zu, AAC frame %zu\n",
                GetParam().m_Name, static_cast<double>(worst) / 90.0, frames.size(),
                static_cast<double>(worstVideo) / 90.0, pictures.front().first, frames.front().first);
    // Pictures that went on without their report lie next to the audio, as they came, until the
    // reports correct them (0.3 ms a second): apart by less than a step of the essences.
    const int64_t within = GetParam().m_VideoReportsFromMs == 0 ? 1920 : 4500;
    EXPECT_LE(std::abs(worst), within) << "audio out of step with its video by " << worst << " ticks";
    EXPECT_LE(worstVideo, 90) << "pictures keep their own spacing";
    // From the first second on, and nothing dropped in between.
    EXPECT_LT(frames.front().first, 47u) << "the first AAC frame out was sent in the first second";
    EXPECT_LT(pictures.front().first, 25u) << "the first picture out was sent in the first second";
    for (size_t i = 1; i < frames.size(); ++i)
    {
        EXPECT_EQ(frames[i].first, frames[i - 1].first + 1) << "AAC frames missing or out of order";
    }
    for (size_t i = 1; i < pictures.size(); ++i)
    {
        EXPECT_EQ(pictures[i].first, pictures[i - 1].first + 1) << "pictures missing or out of order";
    }
    EXPECT_EQ(m_Gateway.Out().find("dropped"), std::string::npos) << m_Gateway.Out();
    if (GetParam().m_ReportJitterMs == 0)
    {
        return;
    }

    // Each audio PES exactly its frames after the one before, as the peer's RTP times step.
    for (size_t i = 1; i < audioPes.size(); ++i)
    {
        EXPECT_EQ(IpmxPeer::PtsDistance(audioPes[i - 1].first, audioPes[i].first),
                  static_cast<int64_t>(audioPes[i - 1].second) * 1920)
            << "audio PES " << i;
    }
    // What a reader of the stream sees: every AAC frame 1920 ticks after the one before, and a
    // copy without a time stamp that goes back.
    // Cut where every PID starts a unit: the last units may still have been on their way when
    // the capture was taken, and ffmpeg takes a PES cut short for a corrupt one.
    const std::string capture = Path("out.ts");
    {
        std::vector<std::string> packets;
        for (size_t at = 0; at + 188 <= ts.size(); at += 188)
        {
            packets.push_back(ts.substr(at, 188));
        }
        std::ofstream out(capture, std::ios::binary);
        for (const std::string& packet : E2e::WholeUnits(packets))
        {
            out << packet;
        }
    }
    std::string dts;
    ASSERT_EQ(TestSupport::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=dts",
                                "-of", "csv=p=0", capture},
                               &dts),
              0);
    std::istringstream lines(dts);
    std::vector<int64_t> read;
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line != "N/A")
        {
            read.push_back(std::stoll(line));
        }
    }
    ASSERT_GE(read.size(), frames.size() - 2) << dts;
    for (size_t i = 1; i < read.size(); ++i)
    {
        EXPECT_EQ(read[i] - read[i - 1], 1920) << "AAC frame " << i << " as ffprobe reads it";
    }
    EXPECT_EQ(TestSupport::Run({"ffmpeg", "-hide_banner", "-v", "error", "-xerror", "-i", capture, "-map", "0",
                                "-c", "copy", "-f", "mpegts", "-y", "/dev/null"}),
              0)
        << "ffmpeg stops at a DTS that goes back";
}

INSTANTIATE_TEST_SUITE_P(Kinds, IpmxSourceTimingTest, ::testing::ValuesIn(SOURCE_KINDS), KindName);

// ---- destinations -----------------------------------------------------------------------------

class IpmxDestinationTimingTest : public IpmxTimingTest
{
protected:
    std::vector<std::string> MediaArgs() const override
    {
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", std::to_string(SECONDS),
                "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k",
                "-f", "mpegts", "-y", Path("in.ts")};
    }
};

// What an essence's reports say: how many, the spread of NTP less RTP time (ms), and the most
// media time (ms of RTP time) between two reports.
struct Reports_t
{
    size_t m_Count = 0;
    double m_SpreadMs = 0;
    double m_GapMs = 0;
};

Reports_t ReadReports(const std::vector<std::string>& packets, double clockRate)
{
    Reports_t reports;
    IpmxPeer::Unwrapper unwrap;
    double lowest = 1e30;
    double highest = -1e30;
    bool first = true;
    int64_t last = 0;
    for (const std::string& report : packets)
    {
        if (report.size() < 28 || static_cast<unsigned char>(report[1]) != 200)
        {
            continue;
        }
        const double ntp = static_cast<double>(IpmxPeer::Get32(report, 8)) +
                           static_cast<double>(IpmxPeer::Get32(report, 12)) / 4294967296.0;
        const int64_t rtp = unwrap(IpmxPeer::Get32(report, 16));
        lowest = std::min(lowest, ntp - static_cast<double>(rtp) / clockRate);
        highest = std::max(highest, ntp - static_cast<double>(rtp) / clockRate);
        if (!first)
        {
            reports.m_GapMs = std::max(reports.m_GapMs, static_cast<double>(rtp - last) * 1000.0 / clockRate);
        }
        first = false;
        last = rtp;
        ++reports.m_Count;
    }
    reports.m_SpreadMs = reports.m_Count == 0 ? 0 : (highest - lowest) * 1000.0;
    return reports;
}

TEST_P(IpmxDestinationTimingTest, EveryReportNamesOneInstantOfItsMedia)
{
    WriteMpegIpSource("tsin", "if-in", TS_GROUP, TS_PORT);
    std::unique_ptr<IpmxPeer::SrtLink> link;
    std::unique_ptr<E2e::DatagramCapture> videoReports;
    std::unique_ptr<E2e::DatagramCapture> audioReports;
    if (GetParam().m_Srt)
    {
        link.reset(new IpmxPeer::SrtLink(m_pOut->Ns(), m_pOut->RemoteAddress(), SRT_PORT, AUDIO_GROUP));
        ASSERT_TRUE(link->Listening());
        ServerTest::XAdd("SrtIpmxDestinationStream", "QorProto.SrtIpmxDestinationEvent",
                         "srt-ipmx-destination-event.proto",
                         "id: 'dst' payload { " + SrtCommon("dst") +
                             "links { networkInterfaceId: 'if-out' remoteHost: '" + m_pOut->RemoteAddress() +
                             "' remotePort: " + std::to_string(SRT_PORT) + " } }");
        WriteKindRoute("MpegIpSource", "tsin", "SrtIpmxDestination", "dst");
        ASSERT_TRUE(WaitFor([&] {
            return link->AllConnected() &&
                   LastState<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", "dst") ==
                       QorProto::SRT_CONNECTION_STATE_CONNECTED;
        })) << m_Gateway.Out();
    }
    else
    {
        videoReports.reset(
            new E2e::DatagramCapture(m_pOut->Ns(), VIDEO_GROUP, m_pOut->RemoteAddress(), VIDEO_PORT + 1));
        audioReports.reset(
            new E2e::DatagramCapture(m_pOut->Ns(), AUDIO_GROUP, m_pOut->RemoteAddress(), AUDIO_PORT + 1));
        ServerTest::XAdd("IpmxDestinationStream", "QorProto.IpmxDestinationEvent", "ipmx-destination-event.proto",
                         "id: 'dst' payload { label: 'dst' active: true routeActive: true groupActive: true "
                         "videoNetworkInterfaceId: 'if-out' videoIpAddress: '" + std::string(VIDEO_GROUP) +
                             "' videoPort: " + std::to_string(VIDEO_PORT) +
                             " audioNetworkInterfaceId: 'if-out' audioIpAddress: '" + AUDIO_GROUP +
                             "' audioPort: " + std::to_string(AUDIO_PORT) + " }");
        WriteKindRoute("MpegIpSource", "tsin", "IpmxDestination", "dst");
        ASSERT_TRUE(WaitFor([&] {
            return LastState<QorProto::IpmxDestinationStatusEvent>("IpmxDestinationStatusStream", "dst") ==
                   QorProto::IPMX_CONNECTION_STATE_CONNECTED;
        })) << m_Gateway.Out();
    }
    auto received = [&](bool audio) {
        if (link)
        {
            std::vector<std::string> packets;
            for (const IpmxPeer::Bytes& message : link->Received(audio ? "audio-rtcp" : "video-rtcp"))
            {
                packets.emplace_back(message.begin(), message.end());
            }
            return packets;
        }
        return (audio ? audioReports : videoReports)->Datagrams();
    };

    ASSERT_TRUE(m_Media.Made()) << "ffmpeg made no media";
    const std::string url = std::string("udp://") + TS_GROUP + ":" + std::to_string(TS_PORT) +
                            "?pkt_size=1316&ttl=4&localaddr=" + m_pIn->RemoteAddress();
    ASSERT_EQ(TestSupport::Run({"ip", "netns", "exec", m_pIn->Ns(), "timeout", "30", "ffmpeg", "-hide_banner",
                                "-loglevel", "error", "-re", "-i", Path("in.ts"), "-c", "copy", "-f", "mpegts", url}),
              0);
    // A second of each essence reported at least (the route starts at the stream's first
    // program map): one report before every unit.
    EXPECT_TRUE(WaitFor([&] {
        return ReadReports(received(false), 90000).m_Count >= 25 && ReadReports(received(true), 48000).m_Count >= 47;
    })) << m_Gateway.Out();
    const Reports_t video = ReadReports(received(false), 90000);
    const Reports_t audio = ReadReports(received(true), 48000);
    std::printf("%s destination: video reports %zu, NTP less RTP spread %.3f ms, at most %.1f ms of media apart; "
                "audio reports %zu, spread %.3f ms, at most %.1f ms apart\n",
                GetParam().m_Name, video.m_Count, video.m_SpreadMs, video.m_GapMs, audio.m_Count, audio.m_SpreadMs,
                audio.m_GapMs);
    EXPECT_LT(video.m_SpreadMs, 1.0) << "the video reports' NTP and RTP times name one instant";
    EXPECT_LT(audio.m_SpreadMs, 1.0) << "the audio reports' NTP and RTP times name one instant";
    // A unit's media time apart (40 ms a picture, 21.3 ms an AAC frame), with room for a unit
    // lost on the way in.
    EXPECT_LE(video.m_GapMs, 100.0) << "a report before every picture";
    EXPECT_LE(audio.m_GapMs, 100.0) << "a report before every AAC frame";
}

INSTANTIATE_TEST_SUITE_P(Kinds, IpmxDestinationTimingTest, ::testing::ValuesIn(KINDS), KindName);
} // namespace
