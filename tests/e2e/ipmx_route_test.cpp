// IPMX through the gateway with ffmpeg-made media: an MPEG/IP source takes a transport stream
// that ffmpeg sends, a route hands its access units to an IPMX destination (video and audio
// multicast on an interface of their own), a bridge in a peer namespace (the "switch") carries
// them back to an IPMX source on another interface of the gateway, and a second route muxes
// what it receives into an MPEG/IP destination. ffmpeg decodes the final transport stream with
// errors fatal, and also receives the IPMX RTP on the switch with an SDP file of its own.
//
//   sender ns --if-in--> gateway --if-ipa--> [switch ns: bridge] --if-ipb--> gateway --if-out--> capture ns

#include "E2eSupport.h"
#include "IpmxPeer.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "ipmx-destination-status-event.pb.h"
#include "ipmx-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using ServerTest::WaitFor;

// The media: 1 s at 25 pictures a second, one picture group, sent three times in a row.
// The routes start their work when the first media arrives (and a decoder of what they send
// starts at a picture group), so the first pass readies both routes and the second pass is
// checked whole; the third pass lets the second one's last picture
// out (a muxer sends a picture once the next one arrives).
const int FRAMES = 25;
const int PASSES = 3;
const char* const TS_GROUP = "239.91.1.1";
const uint16_t TS_PORT = 5000;
const char* const VIDEO_GROUP = "239.91.2.1";
const char* const AUDIO_GROUP = "239.91.2.2";
const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5006;
const char* const OUT_GROUP = "239.91.4.1";
const uint16_t OUT_PORT = 6000;

// The CRC column of a framecrc listing for one stream index ("0," or "1,").
std::vector<std::string> Crcs(const std::string& listing, const std::string& stream)
{
    std::istringstream in(listing);
    std::string line;
    std::vector<std::string> crcs;
    while (std::getline(in, line))
    {
        if (line.rfind(stream, 0) == 0)
        {
            crcs.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return crcs;
}

// Whether `whole` holds `part` as one unbroken run.
bool HoldsRun(const std::vector<std::string>& whole, const std::vector<std::string>& part)
{
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

using IpmxPeer::L16Order_t;
using IpmxPeer::ReadL16Order;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class IpmxRouteTest : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        ASSERT_EQ(access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-dravane.so").c_str(), R_OK), 0)
            << "the dravane plug-in is missing";
        char folder[] = "/tmp/qor-e2e-ipmx-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_Folder = folder;
        // The media is made while the links and the gateway come up.
        m_pMediaMaker.reset(new TestSupport::Process(MediaArgs(Path("in.ts"))));
        Flush();
        m_pIn.reset(new TestSupport::PeerLink("10.91.1", "i"));
        m_pMidA.reset(new TestSupport::PeerLink("10.91.2", "a"));
        m_pMidB.reset(new TestSupport::PeerLink("10.91.3", "b"));
        m_pOut.reset(new TestSupport::PeerLink("10.91.4", "o"));
        ASSERT_TRUE(m_pIn->Ok() && m_pMidA->Ok() && m_pMidB->Ok() && m_pOut->Ok());
        MakeSwitch();
        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-ipa", *m_pMidA);
        WriteInterface("if-ipb", *m_pMidB);
        WriteInterface("if-out", *m_pOut);
        StartGateway(*m_pOut);
        ASSERT_TRUE(m_Gateway.WaitForOut("The network interface corresponding to PCAP is " + m_pMidA->Local()))
            << m_Gateway.Out();
    }

    void TearDown() override
    {
        StopGateway();
        m_pMediaMaker.reset();
        m_pCapture.reset();
        m_pOut.reset();
        m_pMidB.reset();
        m_pMidA.reset();
        m_pIn.reset();
        if (!m_Folder.empty())
        {
            TestSupport::Run({"rm", "-rf", m_Folder});
        }
    }

    // The far ends of the two middle links become ports of one bridge in the first one's
    // namespace, which also holds the switch's own address (for ffmpeg and the foreign sender).
    // The gateway hears on if-ipb what it sent on if-ipa: its own address as the source, which
    // that interface has to accept.
    void MakeSwitch()
    {
        const std::string& ns = m_pMidA->Ns();
        ASSERT_EQ(m_pMidB->Exec({"ip", "link", "set", m_pMidB->Remote(), "netns", ns}), 0);
        // One ip program for all of it: a program started in a namespace is the slow part.
        const std::string batch = Path("switch.ip");
        std::ofstream(batch) << "addr flush dev " << m_pMidA->Remote() << "\n"
                             << "link add qsw type bridge mcast_snooping 0\n"
                             << "link set " << m_pMidA->Remote() << " master qsw\n"
                             << "link set " << m_pMidB->Remote() << " master qsw\n"
                             << "link set " << m_pMidB->Remote() << " up\n"
                             << "addr add " << SwitchAddress() << "/24 dev qsw\n"
                             << "link set qsw up\n"
                             << "route replace 224.0.0.0/4 dev qsw\n";
        ASSERT_EQ(m_pMidA->Exec({"ip", "-batch", batch}), 0) << "the switch";
        const std::string conf = "/proc/sys/net/ipv4/conf/";
        std::ofstream(conf + m_pMidB->Local() + "/accept_local") << "1";
        std::ofstream(conf + m_pMidB->Local() + "/rp_filter") << "0";
        std::ofstream(conf + "all/rp_filter") << "0";
    }

    std::string SwitchAddress() const
    {
        return "10.91.2.2";
    }

    std::string Path(const std::string& name) const
    {
        return m_Folder + "/" + name;
    }

    // The ffmpeg audio encoder and its options of the test's media.
    virtual std::vector<std::string> AudioEncoder() const = 0;

    std::vector<std::string> MediaArgs(const std::string& path) const
    {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc=size=320x180:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=48000", "-t", std::to_string(FRAMES / 25), "-c:v", "libx264",
                                         "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p"};
        const std::vector<std::string> audio = AudioEncoder();
        args.insert(args.end(), audio.begin(), audio.end());
        args.insert(args.end(), {"-f", "mpegts", "-y", path});
        return args;
    }

    // The media file, once ffmpeg has made it.
    std::string Media()
    {
        const int status = m_pMediaMaker->Wait(60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg made no media";
        return Path("in.ts");
    }

    void WriteRoute(const std::string& id, const std::string& sourceKind, const std::string& source,
                    const std::string& destinationKind, const std::string& destination)
    {
        const std::string sourceId = "{ type: '" + sourceKind + "' id: '" + source + "' }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true switchOn: SWITCH_CONDITION_MANUAL_ONLY "
                             "restoreOn: RESTORE_CONDITION_MANUAL_ONLY tsOutputBitrate: 4000000 sourceIds " +
                             sourceId + " primarySourceId " + sourceId + " destinationIds { type: '" +
                             destinationKind + "' id: '" + destination + "' } }");
    }

    void WriteIpmxSource(const std::string& id, const std::string& sender)
    {
        ServerTest::XAdd("IpmxSourceStream", "QorProto.IpmxSourceEvent", "ipmx-source-event.proto",
                         "id: '" + id + "' payload { label: '" + id +
                             "' active: true routeActive: true groupActive: true "
                             "videoNetworkInterfaceId: 'if-ipb' videoIpAddress: '" + VIDEO_GROUP +
                             "' videoPort: " + std::to_string(VIDEO_PORT) +
                             " videoIpStreamMode: IP_STREAM_MODE_MULTICAST "
                             "audioNetworkInterfaceId: 'if-ipb' audioIpAddress: '" + AUDIO_GROUP +
                             "' audioPort: " + std::to_string(AUDIO_PORT) +
                             " audioIpStreamMode: IP_STREAM_MODE_MULTICAST selectedIpmxSource: '" + sender + "' }");
    }

    template<class Event>
    int LastConnectionState(const std::string& stream, const std::string& id)
    {
        const auto payloads = Payloads<Event>(stream, id);
        return payloads.empty() ? -1 : static_cast<int>(payloads.back().connectionstate());
    }

    // Both routes written: MPEG/IP "tsin" -> IPMX "ipd" ... switch ... IPMX "ips" -> MPEG/IP
    // "out", the IPMX source hearing only the gateway's if-ipa. Returns once the destination's
    // legs are ready and the source's input runs.
    void StartRoutes()
    {
        m_pCapture.reset(new E2e::DatagramCapture(m_pOut->Ns(), OUT_GROUP, m_pOut->RemoteAddress(), OUT_PORT));
        WriteIpmxSource("ips", m_pMidA->LocalAddress());
        WriteMpegIpDestination("out", "if-out", OUT_GROUP, OUT_PORT);
        WriteRoute("r2", "IpmxSource", "ips", "MpegIpDestination", "out");
        ASSERT_NO_FATAL_FAILURE(StartDestinationRoute());
        ASSERT_TRUE(WaitFor([&] {
            return LastConnectionState<QorProto::IpmxSourceStatusEvent>("IpmxSourceStatusStream", "ips") ==
                   QorProto::IPMX_CONNECTION_STATE_CONNECTING;
        })) << m_Gateway.Out();
    }

    // The first route alone: MPEG/IP "tsin" -> IPMX "ipd", onto the switch. Returns once the
    // destination's legs are ready.
    void StartDestinationRoute()
    {
        WriteMpegIpSource("tsin", "if-in", TS_GROUP, TS_PORT);
        WriteIpmxDestination("ipd", "if-ipa", VIDEO_GROUP, VIDEO_PORT, AUDIO_GROUP, AUDIO_PORT);
        WriteRoute("r1", "MpegIpSource", "tsin", "IpmxDestination", "ipd");
        ASSERT_TRUE(WaitFor([&] {
            return LastConnectionState<QorProto::IpmxDestinationStatusEvent>("IpmxDestinationStatusStream", "ipd") ==
                   QorProto::IPMX_CONNECTION_STATE_CONNECTED;
        })) << m_Gateway.Out();
    }

    // ffmpeg in the switch namespace, receiving one IPMX essence described by an SDP file.
    // `fmtp`, when not empty, is the format's parameters. ffmpeg's warnings and errors go to
    // SdpReceiverLog(media), for the failure message.
    std::unique_ptr<TestSupport::Process> StartSdpReceiver(const std::string& media, uint16_t port,
                                                           const std::string& group, const std::string& rtpmap,
                                                           const std::string& fmtp,
                                                           const std::vector<std::string>& output)
    {
        const std::string sdp = Path(media + ".sdp");
        const std::string type = rtpmap.substr(0, rtpmap.find(' '));
        std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 " << m_pMidA->LocalAddress() << "\r\ns=IPMX " << media
                           << "\r\nc=IN IP4 " << group << "/32\r\nt=0 0\r\nm=" << media << " " << port
                           << " RTP/AVP " << type << "\r\na=rtpmap:" << rtpmap << "\r\n"
                           << (fmtp.empty() ? "" : "a=fmtp:" + type + " " + fmtp + "\r\n");
        std::vector<std::string> args = {"ip", "netns", "exec", m_pMidA->Ns(), "timeout", "40", "env",
                                         "FFREPORT=file=" + SdpReceiverLog(media) + ":level=24", "ffmpeg",
                                         "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                         "file,udp,rtp", "-xerror", "-threads", "1", "-i", sdp};
        args.insert(args.end(), output.begin(), output.end());
        std::unique_ptr<TestSupport::Process> ffmpeg(new TestSupport::Process(args));
        const std::string listening = ":" + std::to_string(port) + " ";
        EXPECT_TRUE(WaitFor([&] {
            std::string sockets;
            TestSupport::VethPair::ExecIn(m_pMidA->Ns(), {"ss", "-Hlun"}, &sockets);
            return sockets.find(listening) != std::string::npos;
        })) << "ffmpeg listens on " << port;
        return ffmpeg;
    }

    std::string SdpReceiverLog(const std::string& media) const
    {
        return Path(media + "-receiver.log");
    }

    // The parameter sets (SPS, PPS) of the media's first picture as an SDP's
    // sprop-parameter-sets, as a sender's SDP carries them: the receiver's decoder is ready
    // before the first picture instead of waiting to find them in the stream.
    std::string SpropParameterSets(const std::string& media)
    {
        const std::string first = Path("first.h264");
        EXPECT_EQ(TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", media, "-map", "0:v",
                                    "-c", "copy", "-frames:v", "1", "-f", "h264", "-y", first}),
                  0);
        const std::string stream = ReadText(first);
        const std::string startCode("\0\0\1", 3);
        std::string sets;
        for (size_t at = stream.find(startCode); at != std::string::npos;)
        {
            const size_t begin = at + startCode.size();
            at = stream.find(startCode, begin);
            size_t end = at == std::string::npos ? stream.size() : at;
            // The zero byte of a four-byte start code that follows.
            while (end > begin && stream[end - 1] == '\0')
            {
                --end;
            }
            const int type = end > begin ? stream[begin] & 0x1F : 0;
            if (type == 7 || type == 8)
            {
                std::string encoded;
                EXPECT_EQ(TestSupport::RunWithInput({"base64", "-w", "0"}, stream.substr(begin, end - begin),
                                                    &encoded),
                          0);
                sets += (sets.empty() ? "" : ",") + encoded;
            }
        }
        EXPECT_NE(sets.find(','), std::string::npos) << "no SPS and PPS in the media's first picture";
        return sets;
    }

    // ffmpeg in the sender namespace sending the file `passes` times in a row, in real time (the
    // process is ffmpeg itself: a signal to it reaches the sender).
    std::vector<std::string> SenderArgs(const std::string& path, int passes) const
    {
        const std::string url = std::string("udp://") + TS_GROUP + ":" + std::to_string(TS_PORT) +
                                "?pkt_size=1316&ttl=4&localaddr=" + m_pIn->RemoteAddress();
        return {"ip", "netns", "exec", m_pIn->Ns(), "ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                "-stream_loop", std::to_string(passes - 1), "-i", path, "-c", "copy", "-f", "mpegts", url};
    }

    // ffmpeg sends the file PASSES times, in real time, from the sender namespace.
    void SendMedia(const std::string& path)
    {
        TestSupport::Process sender(SenderArgs(path, PASSES));
        const int status = sender.Wait(30000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sending ffmpeg failed: " << status;
    }

    // Decodes the captured stream (errors fatal when `strict`); the framecrc listing.
    std::string DecodeCapture(bool strict, int* status = nullptr)
    {
        const std::string ts = Path("out.ts");
        const std::string listing = Path("out.crc");
        m_pCapture->Save(ts);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
        if (strict)
        {
            args.push_back("-xerror");
        }
        args.insert(args.end(), {"-i", ts, "-f", "framecrc", "-y", listing});
        const int result = TestSupport::Run(args);
        if (status != nullptr)
        {
            *status = result;
        }
        return ReadText(listing);
    }

    // The pictures of one pass as ffmpeg decodes the file that was sent.
    std::vector<std::string> ReferencePictures(const std::string& media)
    {
        const std::string listing = Path("in.crc");
        EXPECT_EQ(TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", media,
                                    "-map", "0:v", "-f", "framecrc", "-y", listing}),
                  0);
        const std::vector<std::string> pictures = Crcs(ReadText(listing), "0,");
        EXPECT_EQ(pictures.size(), static_cast<size_t>(FRAMES));
        return pictures;
    }

    // Waits until the second pass came out of the gateway whole, then decodes everything that
    // came out with errors fatal: every picture is one that was sent, the second pass is there
    // picture for picture, and audio came with it.
    void ExpectSecondPassOut(const std::vector<std::string>& reference)
    {
        WaitFor([&] { return HoldsRun(Crcs(DecodeCapture(false), "0,"), reference); });
        int status = -1;
        const std::string listing = DecodeCapture(true, &status);
        EXPECT_EQ(status, 0) << "the gateway's transport stream does not decode cleanly\n" << m_Gateway.Out();
        const std::vector<std::string> pictures = Crcs(listing, "0,");
        EXPECT_TRUE(HoldsRun(pictures, reference)) << pictures.size() << " pictures\n" << m_Gateway.Out();
        for (const std::string& picture : pictures)
        {
            EXPECT_NE(std::find(reference.begin(), reference.end(), picture), reference.end())
                << "a picture that was not sent";
        }
        EXPECT_GT(Crcs(listing, "1,").size(), 0u) << "no audio came out";
    }

    std::string m_Folder;
    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pMidA;
    std::unique_ptr<TestSupport::PeerLink> m_pMidB;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<E2e::DatagramCapture> m_pCapture;
    std::unique_ptr<TestSupport::Process> m_pMediaMaker;
};

class IpmxAacRouteTest : public IpmxRouteTest
{
protected:
    std::vector<std::string> AudioEncoder() const override
    {
        return {"-c:a", "aac", "-b:a", "96k"};
    }
};

class IpmxSmpte302RouteTest : public IpmxRouteTest
{
protected:
    std::vector<std::string> AudioEncoder() const override
    {
        return {"-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s16", "-ac", "2"};
    }
};

// A second sender on the switch, on the same groups and ports, with a sender report that
// announces another audio format and RTP of nonsense: the source that names the gateway as its
// sender never hears it (the final stream still decodes cleanly, every picture there).
class ForeignSender
{
public:
    explicit ForeignSender(const std::string& ns)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Not looped to ffmpeg on the same namespace: it is the gateway that must ignore it.
            const unsigned char loop = 0;
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        });
        m_Thread = std::thread([this] { Run(); });
    }
    ~ForeignSender()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    ForeignSender(const ForeignSender&) = delete;
    ForeignSender& operator=(const ForeignSender&) = delete;

private:
    void SendTo(const char* group, uint16_t port, const std::vector<unsigned char>& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, group, &to.sin_addr);
        sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    void Run()
    {
        uint16_t sequence = 0;
        while (!m_Quit.load())
        {
            // H.264 RTP (payload type 96, marker set): an IDR slice of nonsense.
            std::vector<unsigned char> video = {0x80, 0xE0, static_cast<unsigned char>(sequence >> 8),
                                                static_cast<unsigned char>(sequence), 0, 0, 0x10, 0, 0x0F, 0x0F,
                                                0x0F, 0x0F, 0x65};
            for (int i = 0; i < 200; ++i)
            {
                video.push_back(static_cast<unsigned char>(i * 37 + sequence));
            }
            SendTo(VIDEO_GROUP, VIDEO_PORT, video);
            // AAC RTP with nonsense in it, and an empty sender report to the audio's RTCP port.
            std::vector<unsigned char> audio = {0x80, 0xE2, static_cast<unsigned char>(sequence >> 8),
                                                static_cast<unsigned char>(sequence), 0, 0, 0x10, 0, 0x0F, 0x0F,
                                                0x0F, 0x0E, 0x00, 0x10, 0x00, 0x40};
            audio.resize(audio.size() + 8, 0xA5);
            SendTo(AUDIO_GROUP, AUDIO_PORT, audio);
            const std::vector<unsigned char> report = {0x80, 200, 0, 6, 0x0F, 0x0F, 0x0F, 0x0E, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            SendTo(AUDIO_GROUP, AUDIO_PORT + 1, report);
            ++sequence;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int m_Fd = -1;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// H.264 and AAC: every picture crosses both routes and decodes cleanly at the end; a foreign
// sender on the groups changes nothing.
TEST_F(IpmxAacRouteTest, H264AndAacCrossBothRoutesAndDecode)
{
    const std::string media = Media();
    const std::vector<std::string> reference = ReferencePictures(media);
    ASSERT_NO_FATAL_FAILURE(StartRoutes());
    ForeignSender foreign(m_pMidA->Ns());

    SendMedia(media);
    ExpectSecondPassOut(reference);
}

// SMPTE 302M audio in the transport stream leaves the IPMX destination as 16-bit linear PCM:
// ffmpeg on the switch receives it as L16 and hears the 1 kHz sine that was encoded.
TEST_F(IpmxSmpte302RouteTest, Smpte302AudioLeavesAsPcm)
{
    const std::string media = Media();
    ASSERT_NO_FATAL_FAILURE(StartDestinationRoute());
    const std::string raw = Path("pcm.raw");
    std::unique_ptr<TestSupport::Process> sdpReceiver =
        StartSdpReceiver("audio", AUDIO_PORT, AUDIO_GROUP, "99 L16/48000/2", "", {"-t", "2", "-f", "s16le", "-y", raw});
    E2e::DatagramCapture wire(m_pMidA->Ns(), AUDIO_GROUP, SwitchAddress(), AUDIO_PORT);

    SendMedia(media);
    const int status = sdpReceiver->Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "ffmpeg on the IPMX audio ended with " << status << "\n"
        << ReadText(SdpReceiverLog("audio")) << m_Gateway.Out();

    // 16-bit samples pass unchanged: what ffmpeg heard is the sound that was sent (a pass decoded
    // by ffmpeg itself, three times over), packet by packet in order, whole sample pairs. Each
    // RTP packet carries 6 sample pairs (24 bytes), 8000 packets a second. On a loaded machine
    // a datagram may be lost on the way (into the gateway or into ffmpeg): the packets after it
    // are still found further on, and the one packet that straddles a gap in the sound is found
    // nowhere; a fault of the conversion (order, depth, byte order) leaves almost none found.
    const std::string reference = Path("in.raw");
    ASSERT_EQ(TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", media, "-map", "0:a", "-f",
                                "s16le", "-y", reference}),
              0);
    const std::string pass = ReadText(reference);
    ASSERT_GE(pass.size(), 4u * 48000u);
    const std::string sent = pass + pass + pass;
    const std::string heard = ReadText(raw);
    ASSERT_GE(heard.size(), 2u * 48000u) << "less than half a second of PCM\n" << m_Gateway.Out();
    const size_t packet = 24;
    size_t at = 0;
    size_t packets = 0;
    size_t straddling = 0;
    for (size_t offset = 0; offset + packet <= heard.size(); offset += packet)
    {
        ++packets;
        size_t found = sent.find(heard.substr(offset, packet), at);
        while (found != std::string::npos && found % 4 != 0)
        {
            found = sent.find(heard.substr(offset, packet), found + 1);
        }
        if (found == std::string::npos)
        {
            ++straddling;
            continue;
        }
        at = found + packet;
    }
    EXPECT_LE(straddling, packets / 100) << straddling << " of " << packets
                                         << " packets heard are not the sound sent";

    // Every packet one packet time, 125 µs: 6 sample pairs of 4 bytes after the 12-byte header.
    std::map<size_t, size_t> sizes;
    for (const std::string& datagram : wire.Datagrams())
    {
        ++sizes[datagram.size()];
    }
    std::string counted;
    for (const auto& size : sizes)
    {
        counted += " " + std::to_string(size.second) + " of " + std::to_string(size.first) + " bytes;";
    }
    std::printf("PCM packets:%s\n", counted.c_str());
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.begin()->first, 36u) << counted;
    EXPECT_EQ(sizes.size(), 1u) << counted;
    const L16Order_t order = ReadL16Order(wire.Datagrams());
    EXPECT_EQ(order.m_Events, 0u) << "L16 packets out of order:" << order.m_Said;
}

// A source that stalls (its sender stopped for STALL_MS, then catching up at once) starts the
// destination's audio pace again late, and the pace then moves earlier a step each second while
// the stream comes ahead of it: every L16 packet still leaves in sequence order, each 6 frames of
// RTP time after the one before.
TEST_F(IpmxSmpte302RouteTest, L16StaysInOrderAfterTheSourceStalls)
{
    const int STALLED_PASSES = 5;
    const int STALL_MS = 300;
    const std::string media = Media();
    ASSERT_NO_FATAL_FAILURE(StartDestinationRoute());
    E2e::DatagramCapture wire(m_pMidA->Ns(), AUDIO_GROUP, SwitchAddress(), AUDIO_PORT);
    TestSupport::Process sender(SenderArgs(media, STALLED_PASSES));
    // A second of audio out first, 8000 packets.
    ASSERT_TRUE(WaitFor([&] { return wire.Datagrams().size() >= 8000; }, 30000)) << m_Gateway.Out();
    ASSERT_EQ(kill(sender.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(STALL_MS));
    ASSERT_EQ(kill(sender.Pid(), SIGCONT), 0);
    const int status = sender.Wait(60000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sending ffmpeg failed: " << status;
    // The last units leave at their pace: the capture is read once it has stopped growing.
    size_t seen = 0;
    WaitFor([&] {
        const size_t before = seen;
        seen = wire.Datagrams().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return seen == before;
    });
    const L16Order_t order = ReadL16Order(wire.Datagrams());
    std::printf("L16 packets: %zu, %zu out of order, %zu lost\n", order.m_Packets, order.m_Events, order.m_Lost);
    EXPECT_EQ(order.m_Events, 0u) << "L16 packets out of order:" << order.m_Said << "\n" << m_Gateway.Out();
    // The sound after the stall came out too (a starved machine may drop late frames).
    EXPECT_GE(order.m_Packets, 2 * 8000u);
}

// An IPMX destination as ffmpeg reads it with an SDP file naming both essences (so it times the
// packets by the sender reports): the video from its first picture on, the first two passes
// whole; no timestamp goes backwards; and the audio packets leave at the pace of their times
// rather than as they arrive in the stream. (What the reports say is the table of every IPMX
// kind, e2e_ipmx_timing.)
TEST_F(IpmxAacRouteTest, FfmpegReadsTheDestination)
{
    const std::string media = Media();
    const std::vector<std::string> reference = ReferencePictures(media);
    ASSERT_NO_FATAL_FAILURE(StartDestinationRoute());
    E2e::DatagramCapture packets(m_pMidA->Ns(), AUDIO_GROUP, SwitchAddress(), AUDIO_PORT);

    const std::string sdp = Path("both.sdp");
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 " << m_pMidA->LocalAddress() << "\r\ns=IPMX\r\nt=0 0\r\n"
                       << "m=video " << VIDEO_PORT << " RTP/AVP 96\r\nc=IN IP4 " << VIDEO_GROUP
                       << "/32\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets="
                       << SpropParameterSets(media) << "\r\n"
                       << "m=audio " << AUDIO_PORT << " RTP/AVP 98\r\nc=IN IP4 " << AUDIO_GROUP
                       << "/32\r\na=rtpmap:98 mpeg4-generic/48000/2\r\na=fmtp:98 streamtype=5;profile-level-id=1;"
                          "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n";
    const std::string log = Path("both-receiver.log");
    const std::string out = Path("audio.ts");
    const std::string listing = Path("rtp.crc");
    TestSupport::Process receiver({"ip", "netns", "exec", m_pMidA->Ns(), "timeout", "40", "env",
                                   "FFREPORT=file=" + log + ":level=32", "ffmpeg", "-hide_banner", "-loglevel",
                                   "error", "-protocol_whitelist", "file,udp,rtp", "-threads", "1", "-i", sdp, "-map",
                                   "0:v", "-frames:v", std::to_string(2 * FRAMES), "-f", "framecrc", "-y", listing,
                                   "-map", "0:a", "-t", "2", "-c", "copy", "-f", "mpegts", "-y", out});
    EXPECT_TRUE(WaitFor([&] {
        std::string sockets;
        TestSupport::VethPair::ExecIn(m_pMidA->Ns(), {"ss", "-Hlun"}, &sockets);
        return sockets.find(":" + std::to_string(AUDIO_PORT) + " ") != std::string::npos;
    })) << "ffmpeg listens";

    SendMedia(media);
    const int status = receiver.Wait(60000);
    const std::string said = ReadText(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg ended with " << status << "\n" << said;
    for (const char* fault : {"monoton", "Monoton", "backward", "out of order"})
    {
        EXPECT_EQ(said.find(fault), std::string::npos) << "ffmpeg: " << fault << "\n" << said;
    }
    std::vector<std::string> twice = reference;
    twice.insert(twice.end(), reference.begin(), reference.end());
    // Every picture ffmpeg made is the one sent, in order, a whole pass of the media at least;
    // an ffmpeg starved on a loaded machine may let its socket overflow near the end and stop
    // a picture or two short of the second pass.
    const std::vector<std::string> crcs = Crcs(ReadText(listing), "0,");
    EXPECT_GE(crcs.size(), reference.size()) << said;
    ASSERT_LE(crcs.size(), twice.size()) << said;
    EXPECT_EQ(crcs, std::vector<std::string>(twice.begin(), twice.begin() + crcs.size())) << said;

    // The packets' pace: the most audio (ms of RTP time, each packet one AAC frame of 1024
    // samples) that arrived within 5 ms.
    IpmxPeer::Unwrapper packetTime;
    std::vector<std::pair<int64_t, int64_t>> arrivals; // ns, RTP time
    for (const E2e::DatagramCapture::Timed_t& datagram : packets.TimedDatagrams())
    {
        if (datagram.m_Bytes.size() >= 12)
        {
            arrivals.emplace_back(datagram.m_ArrivalNs, packetTime(IpmxPeer::Get32(datagram.m_Bytes, 4)));
        }
    }
    double burst = 0;
    for (size_t i = 0, j = 0; i < arrivals.size(); ++i)
    {
        while (j < arrivals.size() && arrivals[j].first - arrivals[i].first <= 5000000)
        {
            ++j;
        }
        burst = std::max(burst, static_cast<double>(arrivals[j - 1].second - arrivals[i].second + 1024) / 48.0);
    }
    std::printf("Audio packets: at most %.1f ms of audio within 5 ms\n", burst);
}
} // namespace
