// RTSP from a GStreamer RTSP server that asks for credentials, through qor-server: the source's
// access units are multiplexed by the route into the MPEG/IP destination's transport stream,
// which ffmpeg decodes without an error. The user name and password hold characters that mean
// something in a URL, so they reach the server only when the URL is built with them encoded;
// neither appears in any log line.

#include "MediaE2eSupport.h"

#include "rtsp-source-status-event.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using MediaE2e::WaitFor;

const char* const USER = "op@10.9.9.9:554/";
const char* const PASSWORD = "pa:ss/w@rd?x=1";

class RtspPullTest : public MediaE2e::MediaGatewayTest
{
};

TEST_F(RtspPullTest, TheStreamOfAServerWithCredentialsLeavesTheRouteDecodable)
{
    const std::string file = m_Work.Path() + "/av.ts";
    ASSERT_TRUE(FfTest::MakeTs(file, 8));
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    // Debian's interpreter: the GStreamer bindings are its packages.
    TestSupport::Process server;
    server.Start({"/usr/bin/python3", FfTest::SourceDir() + "/plugins/ffmpeg/tests/rtsp_server.py",
                  std::to_string(port), "cam1", file, USER, PASSWORD});
    ASSERT_TRUE(WaitFor([&] { return FfTest::CanConnect(port); }));

    WriteRtspSource("rt1", "address: '127.0.0.1' port: " + std::to_string(port) + " path: 'cam1' userName: " +
                               Quoted(USER) + " passphrase: " + Quoted(PASSWORD) + " transportMode: RTSP_TCP_MODE");
    WriteRoute("r1", "RtspSource", "rt1", "", "", "MpegIpDestination", "dst");

    // Some seconds of media in whole frames (the packets of the multiplex alone do not count).
    std::vector<std::string> packets;
    const bool flowed = WaitFor([&] {
        packets = MediaE2e::WholeUnits(m_pCapture->Packets());
        size_t media = 0;
        for (const std::string& packet : packets)
        {
            media += (packet[1] & 0x1F) != 0x1F && (packet[1] & 0x1F) != 0 ? 1 : 0;
        }
        return media > 500;
    });
    if (!flowed)
    {
        std::string states;
        for (const auto& status : Payloads<QorProto::RtspSourceStatusEvent>("RtspSourceStatusStream", "rt1"))
        {
            states += std::to_string(status.connectionstate()) + " ";
        }
        FAIL() << packets.size() << " packets; connection states " << states << "\n" << m_Gateway.Out();
    }
    std::string bytes;
    for (const std::string& packet : packets)
    {
        bytes += packet;
    }
    const std::string received = m_Work.Path() + "/received.ts";
    FfTest::WriteFile(received, bytes);

    std::string streams;
    ASSERT_EQ(0, TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                   received},
                                  &streams));
    EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("aac")) << streams;
    std::string errors;
    EXPECT_EQ(0, TestSupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", received, "-f", "null", "-"},
                                  &errors))
        << errors;

    const std::string logs = AllLogs();
    EXPECT_EQ(std::string::npos, logs.find(PASSWORD));
    EXPECT_EQ(std::string::npos, logs.find("pa%3Ass"));
    EXPECT_EQ(std::string::npos, logs.find(USER));
}
} // namespace
