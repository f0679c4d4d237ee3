// SRT-IPMX over two paths: the gateway's SRT-IPMX destination and source, each calling with a
// broadcast group of two links (one per path), against a peer that listens for the four groups
// on one port of both its paths (IpmxPeer's SRT listener; libsrt joins each member to its
// group). One path is then cut (every datagram on it dropped both ways, the link itself staying
// up, as a cable cut further on): the record stays connected, the cut link's status row leaves
// the connected state after libsrt's peer idle time (5 s) while the other stays, and the media
// goes on without a gap:
//  - destination: ffmpeg's H.264 + AAC transport stream into an MPEG/IP source, routed to the
//    SRT-IPMX destination; the peer receives every video and audio RTP packet, in order;
//  - source: the peer sends H.264 and AAC; a route muxes what the source receives into an MPEG/IP
//    destination, whose every picture is the one the peer sent after the one before.
//
//   ffmpeg / capture --if-io--> gateway --path a (if-a)--> peer ns
//                                       --path b (if-b)-->

#include "E2eSupport.h"
#include "IpmxPeer.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const char* const TS_GROUP = "239.97.1.1";
const uint16_t TS_PORT = 5000;
const char* const AUDIO_GROUP = "239.97.2.2"; // names the peer's audio essence
const char* const OUT_GROUP = "239.97.4.1";
const uint16_t OUT_PORT = 6000;
const uint16_t SRT_PORT = 9300;
// Seconds of the peer's media for the source: more than it sends, since it ends a set number of
// pictures after the cut, however late the cut came (the cut, a program started in the peer's
// namespace, was seen 5.2 s after the peer's start on an overloaded machine; here it may take
// 10.8 s; over 20 s the test pattern's pictures are no longer all different).
const int SECONDS = 16;
// The pictures the peer sends once the cut is in place: the member's idle time (5 s) and more.
const size_t AFTER_CUT = 130;

// The first gaps in the RTP sequence numbers of the messages (each one RTP packet), or empty
// when every packet follows the one before.
std::string RtpGaps(const std::vector<IpmxPeer::Bytes>& packets)
{
    std::string gaps;
    int found = 0;
    for (size_t i = 1; i < packets.size(); ++i)
    {
        if (packets[i].size() < 12 || packets[i - 1].size() < 12)
        {
            return "a message that is no RTP packet";
        }
        const uint16_t last = static_cast<uint16_t>((packets[i - 1][2] << 8) | packets[i - 1][3]);
        const uint16_t next = static_cast<uint16_t>((packets[i][2] << 8) | packets[i][3]);
        if (next != static_cast<uint16_t>(last + 1) && ++found <= 5)
        {
            gaps += std::to_string(last) + " -> " + std::to_string(next) + " at " + std::to_string(i) + "; ";
        }
    }
    return gaps;
}

class SrtIpmxBondingTest : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        const std::string missing = MissingPlugin({"libqor-dravane.so", "libqor-haivision.so"});
        ASSERT_TRUE(missing.empty()) << missing << " is missing";
        ASSERT_TRUE(m_Media.Make(MediaArgs()));
        Flush();
        m_pIo.reset(new TestSupport::PeerLink("10.97.1", "o"));
        m_pA.reset(new TestSupport::PeerLink("10.98.1", "a"));
        m_pB.reset(new TestSupport::PeerLink("10.99.1", "b"));
        ASSERT_TRUE(m_pIo->Ok() && m_pA->Ok() && m_pB->Ok());
        // Both paths end in the peer namespace of path a.
        ASSERT_EQ(0, m_pB->Exec({"ip", "link", "set", m_pB->Remote(), "netns", m_pA->Ns()}));
        ASSERT_EQ(0, m_pA->Exec({"ip", "addr", "add", m_pB->RemoteAddress() + "/24", "dev", m_pB->Remote()}));
        ASSERT_EQ(0, m_pA->Exec({"ip", "link", "set", m_pB->Remote(), "up"}));
        WriteInterface("if-io", *m_pIo);
        WriteInterface("if-a", *m_pA);
        WriteInterface("if-b", *m_pB);
        StartGateway(*m_pIo);
        m_pPeer.reset(new IpmxPeer::SrtLink(m_pA->Ns(), "0.0.0.0", SRT_PORT, AUDIO_GROUP, true));
        ASSERT_TRUE(m_pPeer->Listening());
    }

    void TearDown() override
    {
        m_Sender.Stop(SIGKILL);
        m_pPeer.reset();
        StopGateway();
        m_pCapture.reset();
        m_pB.reset();
        m_pA.reset();
        m_pIo.reset();
    }

    virtual std::vector<std::string> MediaArgs() const = 0;

    std::string Path(const std::string& name) const
    {
        return m_Media.Path(name);
    }

    // The record's settings: a caller whose broadcast group has a link on each path, both to the
    // peer's port; a latency a starved machine keeps, the peer's as well.
    std::string BondedCaller(const std::string& id) const
    {
        const std::string port = std::to_string(SRT_PORT);
        return "label: '" + id + "' active: true routeActive: true groupActive: true latency: " +
               std::to_string(IpmxPeer::SrtLink::LATENCY_MS) +
               " callMode: SRT_CALL_MODE_CALLER bondingMode: SRT_BONDING_MODE_BROADCAST "
               "links { networkInterfaceId: 'if-a' remoteHost: '" + m_pA->RemoteAddress() + "' remotePort: " + port +
               " } links { networkInterfaceId: 'if-b' remoteHost: '" + m_pB->RemoteAddress() +
               "' remotePort: " + port + " }";
    }

    // The record's last status (source or destination) is connected, with its two link rows in
    // the given states.
    template<class Event, class Status>
    bool Rows(const std::string& stream, const std::string& id, QorProto::SrtConnectionState first,
              QorProto::SrtConnectionState second, Status& last)
    {
        const auto statuses = Payloads<Event>(stream, id);
        if (statuses.empty())
        {
            return false;
        }
        last = statuses.back();
        return last.connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED && last.links_size() == 2 &&
               last.links(0).connectionstate() == first && last.links(1).connectionstate() == second;
    }

    // The four groups are up, the record connected with both link rows.
    template<class Event, class Status>
    void WaitForBothLinks(const std::string& stream, const std::string& id)
    {
        const auto connected = QorProto::SRT_CONNECTION_STATE_CONNECTED;
        Status status;
        ASSERT_TRUE(WaitFor([&] {
            return m_pPeer->AllConnected() && Rows<Event>(stream, id, connected, connected, status);
        })) << status.DebugString() << m_Gateway.Out();
    }

    // Cuts path a and waits until the record's row of that link has left the connected state
    // while the record and the other row stay connected. `cut` runs as soon as the cut is in place.
    template<class Event, class Status>
    void CutPathA(const std::string& stream, const std::string& id, const std::function<void()>& cut = {})
    {
        const std::string failed = E2e::CutPath(m_pA->Ns(), m_pA->Remote());
        ASSERT_TRUE(failed.empty()) << failed;
        m_CutNs = E2e::RealtimeNs();
        if (cut)
        {
            cut();
        }
        const auto connected = QorProto::SRT_CONNECTION_STATE_CONNECTED;
        Status status;
        EXPECT_TRUE(WaitFor([&] {
            return Rows<Event>(stream, id, QorProto::SRT_CONNECTION_STATE_INVALID, connected, status) ||
                   Rows<Event>(stream, id, QorProto::SRT_CONNECTION_STATE_CONNECTING, connected, status) ||
                   Rows<Event>(stream, id, QorProto::SRT_CONNECTION_STATE_UNKNOWN, connected, status);
        })) << status.DebugString() << m_Gateway.Out();
    }

    std::unique_ptr<TestSupport::PeerLink> m_pIo;
    std::unique_ptr<TestSupport::PeerLink> m_pA;
    std::unique_ptr<TestSupport::PeerLink> m_pB;
    std::unique_ptr<IpmxPeer::SrtLink> m_pPeer;
    std::unique_ptr<E2e::DatagramCapture> m_pCapture;
    int64_t m_CutNs = 0; // when path a was cut, on the capture's clock
    E2e::MediaFolder m_Media;
    TestSupport::Process m_Sender;
};

// ---- destination ------------------------------------------------------------------------------

class SrtIpmxBondedDestination : public SrtIpmxBondingTest
{
protected:
    // Two seconds of H.264 (a picture group a second, no B pictures) and AAC, sent in a loop.
    std::vector<std::string> MediaArgs() const override
    {
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                "-f", "lavfi", "-i", "sine=frequency=997:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g",
                "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", "-y", Path("in.ts")};
    }
};

TEST_F(SrtIpmxBondedDestination, TheFourGroupsGoOnOverThePathLeft)
{
    ASSERT_TRUE(m_Media.Made()) << "ffmpeg made no media";
    WriteMpegIpSource("ts", "if-io", TS_GROUP, TS_PORT);
    ServerTest::XAdd("SrtIpmxDestinationStream", "QorProto.SrtIpmxDestinationEvent",
                     "srt-ipmx-destination-event.proto", "id: 'dst' payload { " + BondedCaller("dst") + " }");
    WriteRoute("r", "MpegIpSource", "ts", "dst", "SrtIpmxDestination");
    const std::string url = std::string("udp://") + TS_GROUP + ":" + std::to_string(TS_PORT) +
                            "?pkt_size=1316&ttl=4&localaddr=" + m_pIo->RemoteAddress();
    ASSERT_TRUE(m_Sender.Start({"ip", "netns", "exec", m_pIo->Ns(), "ffmpeg", "-hide_banner", "-loglevel", "error",
                                "-re", "-stream_loop", "-1", "-i", Path("in.ts"), "-c", "copy", "-f", "mpegts", url}));

    ASSERT_NO_FATAL_FAILURE((WaitForBothLinks<QorProto::SrtDestinationStatusEvent, QorProto::SrtDestinationStatus>(
        "SrtDestinationStatusStream", "dst")));
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->Received("audio").size() >= 25; })) << m_Gateway.Out();
    const size_t atCut = m_pPeer->Received("audio").size();
    ASSERT_NO_FATAL_FAILURE((CutPathA<QorProto::SrtDestinationStatusEvent, QorProto::SrtDestinationStatus>(
        "SrtDestinationStatusStream", "dst")));
    // A second more on the path left, after the link's row has gone.
    const size_t atRow = m_pPeer->Received("audio").size();
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->Received("audio").size() >= atRow + 50; }));
    for (const char* stream : {"video", "audio"})
    {
        const std::vector<IpmxPeer::Bytes> packets = m_pPeer->Received(stream);
        EXPECT_EQ("", RtpGaps(packets)) << stream << ": " << packets.size() << " packets";
    }
    EXPECT_GT(m_pPeer->Received("audio").size(), atCut + 250) << "five seconds or more across the cut";
    EXPECT_FALSE(m_pPeer->Received("video-rtcp").empty());
    EXPECT_FALSE(m_pPeer->Received("audio-rtcp").empty());
    const auto alarm = Alarm("SRT IPMX Transmit Connection", "dst");
    EXPECT_TRUE(alarm.empty() || alarm.back() == 1) << "the destination counted as disconnected";
}

// ---- source -----------------------------------------------------------------------------------

// The pictures that left the destination, by their index in what the peer sent, each with the
// arrival of the datagram its PES began in (the kernel's stamp, however late the test looks). Each
// look reads only the datagrams that came since the look before: reading the whole capture again
// at every look (the route's 4 Mbit/s from its start) made the looks lag the stream by seconds on
// a loaded machine, and they took CPU the server needed.
class PictureLog
{
public:
    struct Picture_t
    {
        size_t m_Index;
        int64_t m_ArrivalNs;
    };

    PictureLog(E2e::DatagramCapture& capture, const std::map<IpmxPeer::Bytes, size_t>& index)
        : m_Capture(capture)
        , m_Index(index)
    {
    }

    const std::vector<Picture_t>& Read()
    {
        for (const E2e::DatagramCapture::Timed_t& datagram : m_Capture.TimedDatagrams(m_Datagrams))
        {
            ++m_Datagrams;
            m_Starts.emplace_back(m_Offset, datagram.m_ArrivalNs);
            m_Offset += datagram.m_Bytes.size();
            for (const IpmxPeer::Pes_t& packet : m_Reader.Read(datagram.m_Bytes))
            {
                if ((packet.m_StreamId & 0xF0) != 0xE0)
                {
                    continue;
                }
                const int64_t arrival =
                    (std::upper_bound(m_Starts.begin(), m_Starts.end(), std::make_pair(packet.m_At, INT64_MAX)) - 1)
                        ->second;
                for (const IpmxPeer::Bytes& nal :
                     IpmxPeer::NalUnits(packet.m_Payload.data(), packet.m_Payload.size()))
                {
                    const auto found = IpmxPeer::IsSlice(nal) ? m_Index.find(nal) : m_Index.end();
                    if (found != m_Index.end())
                    {
                        m_Pictures.push_back({found->second, arrival});
                    }
                }
            }
        }
        return m_Pictures;
    }

    // The pictures that had begun to arrive before `ns`.
    size_t Before(int64_t ns) const
    {
        return static_cast<size_t>(std::count_if(m_Pictures.begin(), m_Pictures.end(),
                                                 [&](const Picture_t& picture) { return picture.m_ArrivalNs < ns; }));
    }

    // Each picture as index@ms from `startNs`, for a failure to show the output's pace.
    std::string Timeline(int64_t startNs) const
    {
        std::string said;
        for (const Picture_t& picture : m_Pictures)
        {
            said += std::to_string(picture.m_Index) + "@" + std::to_string((picture.m_ArrivalNs - startNs) / 1000000) +
                    " ";
        }
        return said;
    }

private:
    E2e::DatagramCapture& m_Capture;
    const std::map<IpmxPeer::Bytes, size_t>& m_Index;
    IpmxPeer::PesReader m_Reader;
    size_t m_Datagrams = 0;
    size_t m_Offset = 0;
    std::vector<std::pair<size_t, int64_t>> m_Starts; // each datagram's place in the stream, its arrival
    std::vector<Picture_t> m_Pictures;
};

class SrtIpmxBondedSource : public SrtIpmxBondingTest
{
protected:
    // Every picture (the pattern's counter) differs, so each is found again by its bytes.
    std::vector<std::string> MediaArgs() const override
    {
        const std::string seconds = std::to_string(SECONDS);
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                "-f", "lavfi", "-i", "sine=frequency=997:sample_rate=48000", "-map", "0:v", "-t", seconds, "-c:v",
                "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", "-y", Path("peer.h264"),
                "-map", "1:a", "-t", seconds, "-c:a", "aac", "-ac", "2", "-f", "adts", "-y", Path("peer.aac")};
    }
};

TEST_F(SrtIpmxBondedSource, TheFourGroupsGoOnOverThePathLeft)
{
    ASSERT_TRUE(m_Media.Made()) << "ffmpeg made no media";
    const IpmxPeer::Sender::Media_t media = IpmxPeer::ReadMedia(Path("peer.h264"), Path("peer.aac"));
    ASSERT_EQ(media.m_Pictures.size(), static_cast<size_t>(25 * SECONDS));
    const std::map<IpmxPeer::Bytes, size_t> pictureIndex = IpmxPeer::PictureIndex(media);
    ASSERT_EQ(pictureIndex.size(), media.m_Pictures.size()) << "every picture differs";

    m_pCapture.reset(new E2e::DatagramCapture(m_pIo->Ns(), OUT_GROUP, m_pIo->RemoteAddress(), OUT_PORT));
    WriteMpegIpDestination("out", "if-io", OUT_GROUP, OUT_PORT);
    ServerTest::XAdd("SrtIpmxSourceStream", "QorProto.SrtIpmxSourceEvent", "srt-ipmx-source-event.proto",
                     "id: 'src' payload { " + BondedCaller("src") + " }");
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'r' payload { label: 'r' active: true tsOutputBitrate: 4000000 sourceIds { type: "
                     "'SrtIpmxSource' id: 'src' } primarySourceId { type: 'SrtIpmxSource' id: 'src' } "
                     "destinationIds { type: 'MpegIpDestination' id: 'out' } }");

    PictureLog log(*m_pCapture, pictureIndex);

    ASSERT_NO_FATAL_FAILURE((WaitForBothLinks<QorProto::SrtSourceStatusEvent, QorProto::SrtSourceStatus>(
        "SrtSourceStatusStream", "src")));
    // All four groups are up: nothing the peer sends is lost to the start.
    const IpmxPeer::Essence video = {"239.97.2.1", 5004, 96, 90000, 1000, 0x1111, 100};
    const IpmxPeer::Essence audio = {AUDIO_GROUP, 5006, 98, 48000, 2000, 0x2222, 200};
    IpmxPeer::Sender sender(*m_pPeer, video, audio, media);
    const int64_t start = E2e::RealtimeNs();
    sender.Start();
    ASSERT_TRUE(WaitFor([&] { return log.Read().size() >= 10; })) << log.Timeline(start) << "\n" << m_Gateway.Out();
    // The media goes on for a set time after the cut, however long the cut took to be in place.
    size_t sent = 0;
    ASSERT_NO_FATAL_FAILURE((CutPathA<QorProto::SrtSourceStatusEvent, QorProto::SrtSourceStatus>(
        "SrtSourceStatusStream", "src", [&] {
            sent = sender.PicturesSent() + AFTER_CUT;
            sender.StopAfter(sent);
        })));
    ASSERT_LE(sent, media.m_Pictures.size()) << "the cut came " << (m_CutNs - start) / 1000000
                                             << " ms after the peer's start, too late for the media";
    sender.Wait();
    // Everything sent has left the destination once the picture before the last has (the last
    // one's PES is still open in the capture: nothing follows it).
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<PictureLog::Picture_t>& out = log.Read();
        return !out.empty() && out.back().m_Index + 2 == sent;
    })) << log.Read().size() << " pictures out (index@ms from the peer's start): " << log.Timeline(start) << "\n"
        << m_Gateway.Out();
    const std::vector<PictureLog::Picture_t> out = log.Read();
    // What had begun to leave before the cut was in place, by the datagrams' arrival.
    const size_t atCut = log.Before(m_CutNs);
    std::printf("The cut was in place %lld ms after the peer's start, %zu pictures out; %zu sent in all.\n",
                static_cast<long long>((m_CutNs - start) / 1000000), atCut, sent);
    EXPECT_GT(out.size(), atCut + 125) << "five seconds or more across the cut: " << atCut
                                       << " pictures were out when the path was cut, "
                                       << (m_CutNs - start) / 1000000
                                       << " ms after the peer's start; every picture out (index@ms): "
                                       << log.Timeline(start);
    std::string gaps;
    for (size_t i = 1; i < out.size(); ++i)
    {
        if (out[i].m_Index != out[i - 1].m_Index + 1)
        {
            gaps += std::to_string(out[i - 1].m_Index) + " -> " + std::to_string(out[i].m_Index) + "; ";
        }
    }
    EXPECT_EQ("", gaps) << out.size() << " pictures out, from " << out.front().m_Index;
    const auto lost = Alarm("SRT IPMX Receive Lost Packets", "src");
    EXPECT_TRUE(lost.empty()) << "the source counted lost packets";
    const auto connection = Alarm("SRT IPMX Receive Connection", "src");
    EXPECT_TRUE(connection.empty() || connection.back() == 1) << "the source counted as disconnected";
}
} // namespace
