// An MPEG/IP source through qor-server to an RTMP destination that publishes to ffmpeg
// listening as an RTMP server: the recorded FLV holds H.264 and AAC, and the stream key is in
// no log line of the server.

#include "MediaE2eSupport.h"

#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
using MediaE2e::WaitFor;

const char* const STREAM_KEY = "Sk-8f3a9c1e";

class RtmpPushTest : public MediaE2e::MediaGatewayTest
{
protected:
    RtmpPushTest()
    {
        m_WithInputLink = true;
    }
};

TEST_F(RtmpPushTest, AnMpegIpSourceIsPublishedAsH264AndAac)
{
    const std::string file = m_Work.Path() + "/av.ts";
    ASSERT_TRUE(FfTest::MakeTs(file, 6));
    const std::string bytes = FfTest::ReadFile(file);
    ASSERT_GT(bytes.size(), 1316u * 50);

    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    // ffmpeg's listener takes one connection: the publication's first session must hold both
    // essences (the stream waits for the audio's information before it starts, not a second
    // session once it came).
    const std::string flv = m_Work.Path() + "/received.flv";
    std::string streams;
    int status = -1;
    std::thread listener([&] {
        TestSupport::Process receiver;
        receiver.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-listen", "1", "-f", "flv", "-i",
                        "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + STREAM_KEY, "-c", "copy", "-f", "flv",
                        flv});
        status = receiver.Wait(60000);
        TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", flv},
                         &streams);
    });

    // The records come once ffmpeg listens: on a loaded machine it was seen to take nearly 6 s to
    // start, as long as the whole stream (the destination tries again every second, but what it
    // missed is gone). Not an assertion: the listener's thread must still be joined.
    EXPECT_TRUE(WaitFor([&] { return TestSupport::TcpListening("127.0.0.1", port); }, 30000))
        << "ffmpeg listens for RTMP";
    WriteMpegIpSource("s1", "if-in", "239.20.2.1", 6002);
    WriteRtmpDestination("rt1", "networkInterfaceId: 'if-out' url: 'rtmp://127.0.0.1:" + std::to_string(port) +
                                    "/live' streamKey: '" + STREAM_KEY + "'");
    WriteRoute("r1", "MpegIpSource", "s1", "", "", "RtmpDestination", "rt1");

    // The file at its own rate (six seconds), seven packets a datagram, from the input link's
    // far side.
    E2e::Sender sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.20.2.1", 6002, 0x100);
    std::thread feed([&] {
        const size_t datagrams = bytes.size() / 1316;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < datagrams; ++i)
        {
            sender.SendRaw(bytes.substr(i * 1316, 1316));
            std::this_thread::sleep_until(start + std::chrono::microseconds(6000000 * (i + 1) / datagrams));
        }
    });

    // The whole file sent, the gateway stops and the receiver ends its recording.
    feed.join();
    StopGateway();
    listener.join();
    EXPECT_EQ(0, status) << m_Gateway.Out();
    EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("aac")) << streams;

    const std::string logs = AllLogs();
    EXPECT_EQ(std::string::npos, logs.find(STREAM_KEY));
    EXPECT_NE(std::string::npos, logs.find("RTMP")) << "the destination did log";
}
} // namespace
