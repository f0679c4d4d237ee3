// A real peer for the RTP side: the access-unit output (through the "pcap" network output)
// sends the video of an ffmpeg-made H.264 stream over a veth pair to ffmpeg, which receives it
// with an SDP file and decodes it with errors fatal.

#include "IpmxTestSupport.h"

#include "QorIpmx.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace
{
// The port named in the SDP's media line, where ffmpeg listens and where the output sends.
const uint16_t VIDEO_PORT = 5004;
const int LOOPS = 4;        // the fixture's 25 pictures, sent this many times (fewer than the queue holds)
const int DECODED = 80;     // pictures ffmpeg must decode of the 100 sent

// In framecrc output, each decoded frame of stream 0 is one line starting with "0,". rfind with
// position 0 tests only for that prefix.
int CountFrames(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    int frames = 0;
    while (std::getline(in, line))
    {
        frames += line.rfind("0,", 0) == 0 ? 1 : 0;
    }
    return frames;
}
} // namespace

TEST(IpmxFfmpeg, ReceivesAndDecodesTheVideoWithAnSdpFile)
{
    TestSupport::VethPair veth("10.77.62");
    ASSERT_TRUE(veth.Ok());
    Zu::CMacAddress macA;
    Zu::CMacAddress macB;
    // Each interface exists only in its own namespace, so its MAC is read from inside that
    // namespace.
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { macA = IpmxTest::InterfaceMac(veth.IfA()); });
    TestSupport::VethPair::RunIn(veth.NsB(), [&] { macB = IpmxTest::InterfaceMac(veth.IfB()); });

    // mkdtemp replaces the X's in place, and the directory is removed once its two files are
    // deleted at the end.
    char folder[] = "/tmp/qor-ipmx-ffmpeg-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string sdp = std::string(folder) + "/video.sdp";
    const std::string out = std::string(folder) + "/frames.txt";
    {
        std::ofstream file(sdp);
        // Payload type 96 is dynamic and mapped to H.264 on a 90 kHz clock; packetization-mode=1
        // lets the sender use fragmentation and aggregation units.
        file << "v=0\r\n"
             << "o=- 0 0 IN IP4 " << veth.AddrA() << "\r\n"
             << "s=IPMX video\r\n"
             << "c=IN IP4 " << veth.AddrB() << "\r\n"
             << "t=0 0\r\n"
             << "m=video " << VIDEO_PORT << " RTP/AVP 96\r\n"
             << "a=rtpmap:96 H264/90000\r\n"
             << "a=fmtp:96 packetization-mode=1\r\n";
    }
    // ffmpeg in the far namespace, bounded in time by coreutils' timeout.
    TestSupport::Process ffmpeg({"ip", "netns", "exec", veth.NsB(), "timeout", "60", "ffmpeg", "-hide_banner",
                                 "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-xerror", "-i", sdp,
                                 "-frames:v", std::to_string(DECODED), "-f", "framecrc", "-y", out});
    ASSERT_TRUE(ffmpeg.Running());
    // The trailing space keeps ":5004" from matching a longer port such as ":50040".
    const std::string port = ":" + std::to_string(VIDEO_PORT) + " ";
    // Sending starts only once ffmpeg has bound its UDP socket, since packets sent before that
    // would be lost.
    ASSERT_TRUE(TestSupport::WaitUntil(
        [&] {
            std::string sockets;
            TestSupport::VethPair::ExecIn(veth.NsB(), {"ss", "-Hlun"}, &sockets);
            return sockets.find(port) != std::string::npos;
        },
        20000))
        << "ffmpeg listens";

    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("dravane"));
    std::shared_ptr<Qor::NetOutputIf> net(Qor::PluginFactory<Qor::NetOutputIf>::Instance().Create("pcap"));
    ASSERT_TRUE(net);
    net->SetTimeout(5000000);
    // Configured inside the first namespace, where the sending interface lives.
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { net->ConfigureIf(veth.IfA()); });
    std::unique_ptr<Qor::IpmxAuOutput> output(Qor::PluginFactory<Qor::IpmxAuOutput>::Instance().Create("dravane"));
    ASSERT_TRUE(output);
    Qor::IpmxCommonConfig_t send;
    send.m_Video.m_InterfaceName = veth.IfA();
    send.m_Video.m_IpAddress = Zu::CIpAddress(veth.AddrB());
    send.m_Video.m_Port = VIDEO_PORT;
    output->SetVideoNetOutputIf(net);
    output->SetVideoSource(macA, Zu::CIpAddress(veth.AddrA()));
    output->SetVideoDestinationMac(macB);
    output->Configure(send);

    const IpmxTest::Units_t units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
    ASSERT_EQ(units.m_Video.size(), 25u);
    Qor::VideoCodecInfo_t info;
    info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    output->PutVideoInfo(info);
    for (int loop = 0; loop < LOOPS; ++loop)
    {
        // Each pass is shifted by 25 × 3600 = 90000 ticks, one second of the 90 kHz clock, so the
        // timestamps keep rising across the repeats.
        const uint64_t offset = 25 * 3600 * static_cast<uint64_t>(loop);
        for (const std::shared_ptr<Qor::AccessUnit>& unit : units.m_Video)
        {
            output->PutVideoAccessUnit(
                Qor::AvcAu(unit->GetData(), unit->GetPts() + Qor::Pcr::FromTimestamp(offset),
                           unit->GetDts() + Qor::Pcr::FromTimestamp(offset)));
        }
    }
    // Because the inner timeout stops ffmpeg after 60 s, the wait normally ends before its own
    // limit. A kill by timeout gives a non-zero exit status, and the check below fails.
    const int status = ffmpeg.Wait(90000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg ended with status " << status;
    // With -frames:v, ffmpeg stops after exactly DECODED pictures, so any other count means
    // pictures were lost or failed to decode.
    EXPECT_EQ(CountFrames(out), DECODED);
    // The output is destroyed first so that nothing is still sending while the files and folder
    // are removed.
    output.reset();
    std::remove(sdp.c_str());
    std::remove(out.c_str());
    rmdir(folder);
}
