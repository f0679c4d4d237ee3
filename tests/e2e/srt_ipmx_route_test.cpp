// SRT-IPMX end to end: the gateway's SRT-IPMX destination, on a route from an MPEG/IP source,
// makes its four SRT connections ("video", "video-rtcp", "audio", "audio-rtcp") to the gateway's
// own SRT-IPMX source, which a second route takes on; run with the destination calling and with
// it listening. The aggregate state and the alarm follow the destination going; status and
// alarms are read back from Redis. The media case sends an ffmpeg-made H.264 + AAC transport
// stream into the MPEG/IP source: the first route packetizes it to IPMX RTP with its sender
// reports for the SRT-IPMX destination, and the second hands what the SRT-IPMX source receives
// to an IPMX destination, whose video and audio RTP are taken apart in the output namespace:
// every picture slice and every AAC frame that arrives is one that was sent, byte for byte.
//
//   ffmpeg --if-in--> ts -> [SRT-IPMX destination] --4 x SRT--> [SRT-IPMX source] -> IPMX --if-out--> capture

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestProcess.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const char* const TS_GROUP = "239.10.5.1";
const uint16_t TS_PORT = 5000;
const char* const VIDEO_GROUP = "239.92.2.1";
const char* const AUDIO_GROUP = "239.92.2.2";
const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5006;

typedef std::vector<std::string> Units_t;
using E2e::DatagramCapture;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A NAL unit without the zero bytes that may stand between it and the next start code.
std::string Trimmed(std::string nal)
{
    while (!nal.empty() && nal.back() == '\0')
    {
        nal.pop_back();
    }
    return nal;
}

// The NAL units of an Annex B byte stream.
Units_t AnnexBUnits(const std::string& stream)
{
    Units_t units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
    {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            if (start != std::string::npos)
            {
                units.push_back(Trimmed(stream.substr(start, i - start)));
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start != std::string::npos && start < stream.size())
    {
        units.push_back(Trimmed(stream.substr(start)));
    }
    return units;
}

// The RTP payload of a datagram of the payload type, or nothing.
bool RtpPayload(const std::string& datagram, int payloadType, std::string& payload)
{
    if (datagram.size() < 12 || (static_cast<unsigned char>(datagram[0]) >> 6) != 2 ||
        (static_cast<unsigned char>(datagram[1]) & 0x7F) != payloadType)
    {
        return false;
    }
    size_t offset = 12 + 4 * (static_cast<unsigned char>(datagram[0]) & 0x0F);
    if ((static_cast<unsigned char>(datagram[0]) & 0x10) != 0 && datagram.size() >= offset + 4)
    {
        offset += 4 + 4 * ((static_cast<unsigned char>(datagram[offset + 2]) << 8) |
                           static_cast<unsigned char>(datagram[offset + 3]));
    }
    if (offset > datagram.size())
    {
        return false;
    }
    payload = datagram.substr(offset);
    return true;
}

// The NAL units of H.264 RTP (single units, STAP-A, FU-A); a fragmented unit whose start or end
// was not received is left out.
Units_t H264RtpUnits(const Units_t& datagrams)
{
    Units_t units;
    std::string fragment;
    bool inFragment = false;
    for (const std::string& datagram : datagrams)
    {
        std::string payload;
        if (!RtpPayload(datagram, 96, payload) || payload.empty())
        {
            continue;
        }
        const unsigned char header = static_cast<unsigned char>(payload[0]);
        const int type = header & 0x1F;
        if (type >= 1 && type <= 23)
        {
            units.push_back(Trimmed(payload));
        }
        else if (type == 24)
        {
            for (size_t at = 1; at + 2 <= payload.size();)
            {
                const size_t size = (static_cast<unsigned char>(payload[at]) << 8) | static_cast<unsigned char>(payload[at + 1]);
                at += 2;
                if (at + size > payload.size())
                {
                    break;
                }
                units.push_back(Trimmed(payload.substr(at, size)));
                at += size;
            }
        }
        else if (type == 28 && payload.size() > 2)
        {
            const unsigned char fu = static_cast<unsigned char>(payload[1]);
            if ((fu & 0x80) != 0)
            {
                fragment.assign(1, static_cast<char>((header & 0xE0) | (fu & 0x1F)));
                inFragment = true;
            }
            if (inFragment)
            {
                fragment += payload.substr(2);
            }
            if ((fu & 0x40) != 0 && inFragment)
            {
                units.push_back(Trimmed(fragment));
                inFragment = false;
            }
        }
    }
    return units;
}

// The access units of AAC RTP with 16-bit AU headers (13-bit size, 3-bit index).
Units_t AacRtpUnits(const Units_t& datagrams)
{
    Units_t units;
    for (const std::string& datagram : datagrams)
    {
        std::string payload;
        if (!RtpPayload(datagram, 98, payload) || payload.size() < 2)
        {
            continue;
        }
        const size_t headerBytes =
            (((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])) + 7) / 8;
        size_t data = 2 + headerBytes;
        for (size_t at = 2; at + 2 <= 2 + headerBytes && data <= payload.size(); at += 2)
        {
            const size_t size =
                ((static_cast<unsigned char>(payload[at]) << 8) | static_cast<unsigned char>(payload[at + 1])) >> 3;
            if (data + size > payload.size())
            {
                break;
            }
            units.push_back(payload.substr(data, size));
            data += size;
        }
    }
    return units;
}

// The raw frames of an ADTS stream (each without its header).
Units_t AdtsFrames(const std::string& stream)
{
    Units_t frames;
    for (size_t at = 0; at + 7 <= stream.size();)
    {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
        {
            break;
        }
        const size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        const size_t header = (h[1] & 0x01) != 0 ? 7 : 9;
        if (length < header || at + length > stream.size())
        {
            break;
        }
        frames.push_back(stream.substr(at + header, length - header));
        at += length;
    }
    return frames;
}

bool IsSlice(const std::string& nal)
{
    const int type = nal.empty() ? 0 : (static_cast<unsigned char>(nal[0]) & 0x1F);
    return type == 1 || type == 5;
}

class SrtIpmxRouteTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        SetUpLinks("10.85.1", "10.86.1");
        WriteMpegIpSource("ts", "if-in", "239.10.5.1", 5000);
    }

    static std::string Common(const std::string& id, bool active = true)
    {
        return "label: '" + id + "' active: " + (active ? "true" : "false") +
               " routeActive: true groupActive: true latency: 120 ";
    }

    void WriteIpmxDestination(const std::string& id, const std::string& fields, bool active = true)
    {
        ServerTest::XAdd("SrtIpmxDestinationStream", "QorProto.SrtIpmxDestinationEvent",
                         "srt-ipmx-destination-event.proto",
                         "id: '" + id + "' payload { " + Common(id, active) + fields + " }");
    }

    void WriteIpmxSource(const std::string& id, const std::string& fields)
    {
        ServerTest::XAdd("SrtIpmxSourceStream", "QorProto.SrtIpmxSourceEvent", "srt-ipmx-source-event.proto",
                         "id: '" + id + "' payload { " + Common(id) + fields + " }");
    }

    // ts -> the SRT-IPMX destination; the SRT-IPMX source -> an MPEG/IP destination.
    void WriteRoutes(const std::string& source)
    {
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: 'ra' payload { label: 'to ipmx' active: true sourceIds { type: 'MpegIpSource' id: 'ts' } "
                         "primarySourceId { type: 'MpegIpSource' id: 'ts' } destinationIds { type: "
                         "'SrtIpmxDestination' id: 'id' } }");
        WriteMpegIpDestination("out-" + source, "if-out", "239.20.5.1", 6000);
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: 'rb-" + source + "' payload { label: 'from ipmx' active: true tsOutputBitrate: 3000000 "
                         "sourceIds { type: 'SrtIpmxSource' id: '" + source +
                             "' } primarySourceId { type: 'SrtIpmxSource' id: '" + source +
                             "' } destinationIds { type: 'MpegIpDestination' id: 'out-" + source + "' } }");
    }

    bool SourceState(const std::string& id, QorProto::SrtConnectionState state)
    {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", id);
        return !statuses.empty() && statuses.back().connectionstate() == state;
    }
    bool DestinationConnected(const std::string& id)
    {
        const auto statuses = Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", id);
        return !statuses.empty() && statuses.back().connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    }
    // Published every second by the source, also before any media.
    bool BitrateReported(const std::string& id)
    {
        return !Payloads<QorProto::StreamStatusEvent>("SrtIpmxSourceStreamStatusStream", id).empty();
    }

    // All four connections up, media both ways; then the destination goes and the source's
    // aggregate state and alarm follow.
    void ExpectFourStreamsAndTheCut(const std::string& source, const std::string& destinationFields)
    {
        ASSERT_TRUE(WaitFor([&] { return SourceState(source, QorProto::SRT_CONNECTION_STATE_CONNECTED); }))
            << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] { return DestinationConnected("id"); })) << m_Gateway.Out();
        const auto connection = Alarm("SRT IPMX Receive Connection", source);
        EXPECT_TRUE(connection.empty() || connection.back() == 1);

        WriteIpmxDestination("id", destinationFields, false);
        ASSERT_TRUE(WaitFor([&] { return !SourceState(source, QorProto::SRT_CONNECTION_STATE_CONNECTED); }))
            << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] {
            const auto alarm = Alarm("SRT IPMX Receive Connection", source);
            return !alarm.empty() && alarm.back() == 2;
        }));
    }

};

// The destination calls the source's listener.
TEST_F(SrtIpmxRouteTest, CallerDestinationToListenerSource)
{
    WriteIpmxSource("is", "callMode: SRT_CALL_MODE_LISTENER links { networkInterfaceId: 'if-in' localPortMode: "
                          "MODE_AUTO_MANUAL_MANUAL localPort: 9300 }");
    const std::string destination = "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-out' remoteHost: '" +
                                    m_pIn->LocalAddress() + "' remotePort: 9300 }";
    WriteIpmxDestination("id", destination);
    WriteRoutes("is");
    ExpectFourStreamsAndTheCut("is", destination);
}

// The source calls the destination's listener; a rendezvous source is refused with its line.
TEST_F(SrtIpmxRouteTest, ListenerDestinationToCallerSourceAndRendezvousRefused)
{
    const std::string destination = "callMode: SRT_CALL_MODE_LISTENER links { networkInterfaceId: 'if-out' "
                                    "localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: 9400 }";
    WriteIpmxDestination("id", destination);
    WriteIpmxSource("is", "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-in' remoteHost: '" +
                              m_pOut->LocalAddress() + "' remotePort: 9400 }");
    WriteRoutes("is");
    WriteIpmxSource("rv", "callMode: SRT_CALL_MODE_RENDEZVOUS links { networkInterfaceId: 'if-in' remoteHost: '" +
                              m_pOut->LocalAddress() + "' remotePort: 9500 localPortMode: MODE_AUTO_MANUAL_MANUAL "
                              "localPort: 9500 }");
    WriteMpegIpDestination("out-rv", "if-out", "239.20.5.2", 6000);
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'rv' payload { label: 'rendezvous' active: true sourceIds { type: 'SrtIpmxSource' id: 'rv' } "
                     "primarySourceId { type: 'SrtIpmxSource' id: 'rv' } destinationIds { type: 'MpegIpDestination' "
                     "id: 'out-rv' } }");
    ExpectFourStreamsAndTheCut("is", destination);
    EXPECT_NE(std::string::npos, m_Gateway.Out().find("SRT IPMX receive invalid call mode"));
    EXPECT_TRUE(SourceState("rv", QorProto::SRT_CONNECTION_STATE_INVALID));
}
} // namespace

namespace
{
// The media: 2 s of H.264 (one picture group a second, no B pictures) and AAC (a tone whose
// period is no divisor of a frame, so that frames differ), made by ffmpeg while the links and
// the gateway come up.
class SrtIpmxMediaTest : public SrtIpmxRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Media.Make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=320x180:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=997:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g",
                                        "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-f",
                                        "mpegts", "-y", Path("in.ts")}));
        SrtIpmxRouteTest::SetUp();
    }

    void TearDown() override
    {
        m_Sender.Stop(SIGKILL);
        SrtIpmxRouteTest::TearDown();
    }

    std::string Path(const std::string& name) const
    {
        return m_Media.Path(name);
    }

    // What was sent, as the decoder of each essence sees it: the picture slices (NAL units)
    // and the raw AAC frames.
    void ReadReference(std::set<std::string>& slices, std::set<std::string>& frames)
    {
        ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", Path("in.ts"), "-map",
                                       "0:v", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-y",
                                       Path("in.h264")}));
        ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", Path("in.ts"), "-map",
                                       "0:a", "-c", "copy", "-f", "adts", "-y", Path("in.aac")}));
        for (const std::string& nal : AnnexBUnits(ReadFile(Path("in.h264"))))
        {
            if (IsSlice(nal))
            {
                slices.insert(nal);
            }
        }
        const Units_t aac = AdtsFrames(ReadFile(Path("in.aac")));
        frames.insert(aac.begin(), aac.end());
        ASSERT_GE(slices.size(), 50u);
        ASSERT_GE(aac.size(), 90u);
    }

    // ffmpeg sends the media into the MPEG/IP source at its own pace, seven times over (until
    // the test ends).
    void StartSending()
    {
        const std::string url = std::string("udp://") + TS_GROUP + ":" + std::to_string(TS_PORT) +
                                "?pkt_size=1316&ttl=4&localaddr=" + m_pIn->RemoteAddress();
        ASSERT_TRUE(m_Sender.Start({"ip", "netns", "exec", m_pIn->Ns(), "ffmpeg", "-hide_banner", "-loglevel",
                                    "error", "-re", "-stream_loop", "6", "-i", Path("in.ts"), "-c", "copy", "-f",
                                    "mpegts", url}));
    }

    E2e::MediaFolder m_Media;
    TestSupport::Process m_Sender;
};

// H.264 and AAC from a transport stream cross the four SRT connections as IPMX RTP with their
// sender reports, and come out of an IPMX destination: every slice and every AAC frame heard is
// one that was sent, and a second of each arrives.
TEST_F(SrtIpmxMediaTest, VideoAndAudioCrossTheFourConnections)
{
    ASSERT_EQ(access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-dravane.so").c_str(), R_OK), 0)
        << "the dravane plug-in is missing";
    ASSERT_TRUE(m_Media.Made()) << "ffmpeg made no media";
    DatagramCapture video(m_pOut->Ns(), VIDEO_GROUP, m_pOut->RemoteAddress(), VIDEO_PORT);
    DatagramCapture audio(m_pOut->Ns(), AUDIO_GROUP, m_pOut->RemoteAddress(), AUDIO_PORT);

    WriteIpmxSource("is", "callMode: SRT_CALL_MODE_LISTENER links { networkInterfaceId: 'if-in' localPortMode: "
                          "MODE_AUTO_MANUAL_MANUAL localPort: 9300 }");
    WriteIpmxDestination("id", "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-out' remoteHost: '" +
                                   m_pIn->LocalAddress() + "' remotePort: 9300 }");
    E2e::GatewayTest::WriteIpmxDestination("ipd", "if-out", VIDEO_GROUP, VIDEO_PORT, AUDIO_GROUP, AUDIO_PORT);
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'ra' payload { label: 'to ipmx' active: true sourceIds { type: 'MpegIpSource' id: 'ts' } "
                     "primarySourceId { type: 'MpegIpSource' id: 'ts' } destinationIds { type: "
                     "'SrtIpmxDestination' id: 'id' } }");
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'rb' payload { label: 'from ipmx' active: true sourceIds { type: 'SrtIpmxSource' id: 'is' } "
                     "primarySourceId { type: 'SrtIpmxSource' id: 'is' } destinationIds { type: 'IpmxDestination' "
                     "id: 'ipd' } }");
    // The stream flows while the four connections are made, one after another: what comes
    // before a connection is up does not cross it.
    ASSERT_NO_FATAL_FAILURE(StartSending());
    std::set<std::string> slices;
    std::set<std::string> frames;
    ASSERT_NO_FATAL_FAILURE(ReadReference(slices, frames));

    auto sliceCount = [&] {
        size_t count = 0;
        for (const std::string& nal : H264RtpUnits(video.Datagrams()))
        {
            count += IsSlice(nal) ? 1 : 0;
        }
        return count;
    };
    // A second of each: a picture group, and 47 AAC frames.
    EXPECT_TRUE(WaitFor([&] { return sliceCount() >= 25 && AacRtpUnits(audio.Datagrams()).size() >= 47; }))
        << sliceCount() << " slices, " << AacRtpUnits(audio.Datagrams()).size() << " AAC frames\n"
        << m_Gateway.Out();
    size_t foreign = 0;
    for (const std::string& nal : H264RtpUnits(video.Datagrams()))
    {
        foreign += IsSlice(nal) && slices.count(nal) == 0 ? 1 : 0;
    }
    EXPECT_EQ(0u, foreign) << "slices that were not sent";
    foreign = 0;
    for (const std::string& frame : AacRtpUnits(audio.Datagrams()))
    {
        foreign += frames.count(frame) == 0 ? 1 : 0;
    }
    EXPECT_EQ(0u, foreign) << "AAC frames that were not sent";
    EXPECT_TRUE(WaitFor([&] { return SourceState("is", QorProto::SRT_CONNECTION_STATE_CONNECTED); }));
    EXPECT_TRUE(WaitFor([&] {
        const auto bitrates = Payloads<QorProto::StreamStatusEvent>("SrtIpmxSourceStreamStatusStream", "is");
        return !bitrates.empty() && bitrates.back().bitrate() > 0;
    }));
}
} // namespace
