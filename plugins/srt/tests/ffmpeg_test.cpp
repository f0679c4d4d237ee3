// ffmpeg as the source and as the far end: a transport stream it made arrives byte for byte,
// and its srt protocol talks to the plug-in in both directions.

#include "SrtTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace SrtTest;

namespace
{
class SrtPeer : public WithModule
{
};

// A transport stream made by ffmpeg arrives byte for byte through the peer and the input, and
// ffmpeg's own srt protocol talks to the plug-in in both directions.
TEST_F(SrtPeer, FfmpegStreamArrivesPacketExact)
{
    char dir[] = "/tmp/qor-srt-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/source.ts";
    ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "mpeg2video", "-b:v", "800k",
                                   "-f", "mpegts", file}));
    const Bytes source = ReadFile(file);
    ASSERT_EQ(0u, source.size() % 188);

    const uint16_t port = FreeUdpPort();
    const uint16_t udp = FreeUdpPort();
    Collector collector;
    HaivisionSrtTsInput input;
    input.SetTimings(FastTimings());
    collector.Attach(input);
    input.Configure(ListenerInput(port));
    input.Start();
    TestSupport::Process peer = LiveTransmit("udp://:" + std::to_string(udp), Srt(port, ""));
    ASSERT_TRUE(WaitFor([&] { return Connected(input); }));
    // The peer forwards only once its own connection is up: prime it until data comes through.
    const Bytes primer = TsRun(0, 7);
    ASSERT_TRUE(Prime(udp, collector, primer));
    for (size_t offset = 0; offset < source.size(); offset += 1316)
    {
        SendUdp(udp, source.data() + offset, std::min<size_t>(1316, source.size() - offset));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Copies of the primer still on their way when the first one arrived come before the
    // stream, however late: what arrives is whole primers, then the stream byte for byte.
    const auto endsWithSource = [&] {
        const Bytes got = collector.GetBytes();
        return got.size() >= source.size() && std::equal(source.begin(), source.end(), got.end() - source.size());
    };
    Qor::SrtInputStatus_t status;
    ASSERT_TRUE(WaitFor(endsWithSource)) << collector.GetBytes().size() << " bytes for a stream of " << source.size()
                                         << "; received " << (input.GetStatus(status), status.receivedPackets);
    const Bytes got = collector.GetBytes();
    const size_t head = got.size() - source.size();
    EXPECT_EQ(0u, head % primer.size()) << head;
    for (size_t at = 0; at + primer.size() <= head; at += primer.size())
    {
        EXPECT_TRUE(std::equal(primer.begin(), primer.end(), got.begin() + static_cast<long>(at))) << "at " << at;
    }

    // ffmpeg as the caller of our listener, then as the listener of our caller.
    {
        const uint16_t port2 = FreeUdpPort();
        Collector received;
        HaivisionSrtTsInput fromFfmpeg;
        fromFfmpeg.SetTimings(FastTimings());
        received.Attach(fromFfmpeg);
        fromFfmpeg.Configure(ListenerInput(port2));
        fromFfmpeg.Start();
        ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", file, "-c", "copy",
                                       "-f", "mpegts", Srt(port2, "pkt_size=1316")}));
        ASSERT_TRUE(WaitFor([&] { return received.Packets() * 188 >= source.size() / 2; })) << received.Packets();
        ASSERT_FALSE(received.TpPerSrt().empty());
        EXPECT_EQ(7u, received.TpPerSrt()[0]);
    }
    {
        const uint16_t port3 = FreeUdpPort();
        const std::string out = std::string(dir) + "/received.ts";
        TestSupport::Process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                     ListenUri(port3, ""), "-c", "copy", "-f", "mpegts", out});
        HaivisionSrtTsOutput output;
        output.SetTimings(FastTimings());
        output.Configure(CallerOutput(port3));
        ASSERT_TRUE(WaitFor([&] { return Connected(output); }));
        for (size_t offset = 0; offset < source.size(); offset += 188)
        {
            output.SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(source.data() + offset, 188)));
            if (offset % 1316 == 0)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        // What was handed to libsrt has gone out (a loaded machine may take a while) before
        // closing ends ffmpeg's input, and ffmpeg ends its file.
        const int64_t messages = static_cast<int64_t>(source.size() / 1316);
        Qor::SrtOutputStatus_t sent;
        EXPECT_TRUE(WaitFor([&] {
            output.GetStatus(sent);
            return sent.sentPackets >= messages;
        })) << sent.sentPackets << " of " << messages;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        output.Configure(CallerOutput(FreeUdpPort()));
        EXPECT_GE(ffmpeg.Wait(10000), 0);
        const Bytes written = ReadFile(out);
        EXPECT_GT(written.size(), source.size() / 2);
        EXPECT_EQ(0x47, written.empty() ? 0 : written[0]);
    }
    TestSupport::Run({"rm", "-rf", dir});
}
} // namespace
