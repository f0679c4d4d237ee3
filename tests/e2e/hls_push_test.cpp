// HLS pushed by ffmpeg (HTTP PUT) through nginx, set up as the README's recipe says and running
// as its own user (www-data), into the push buffer the server made for it: the source reads the
// live stream back from there, and the server deletes the segments the playlist has left behind
// while those it still lists stay until they are read.

#include "MediaE2eSupport.h"

#include "TestSupport/PushWebServer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using MediaE2e::WaitFor;

// The segment files of a directory.
std::set<std::string> SegmentFiles(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* listing = opendir(dir.c_str()))
    {
        while (const dirent* entry = readdir(listing))
        {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0)
            {
                names.insert(name);
            }
        }
        closedir(listing);
    }
    return names;
}

class HlsPushTest : public MediaE2e::MediaGatewayTest
{
};

TEST_F(HlsPushTest, TheSourcePlaysWhatIsPushedAndTheBufferKeepsOnlyTheLiveSegments)
{
    // nginx as the push buffer's web server: its root is the media directory, so /.hls/ is the
    // directory the server made there; it makes no directory itself.
    TestSupport::PushWebServer nginx(m_Work.Path() + "/nginx", m_Media);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();

    WriteHlsSource("p1", "mode: HLS_MODE_PUSH localUrl: 'live/index.m3u8' discoveryTimeout: 3000");
    WriteRoute("r1", "HlsSource", "p1", "", "", "MpegIpDestination", "dst");
    const std::string live = m_Media + "/.hls/p1/live";
    ASSERT_TRUE(WaitFor([&] { return access((m_Media + "/.hls/p1").c_str(), F_OK) == 0; }))
        << "the source's directory\n" << m_Gateway.Out();

    MediaE2e::LiveHls encoder(nginx.Url(".hls/p1/live/index.m3u8"), 60, 3);

    // The source plays the pushed stream: ffmpeg's video PID leaves the destination in sync.
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x100) > 200 && InSync("HlsSourceTsStatusStream", "p1"); }))
        << nginx.AccessLog() << m_Gateway.Out();

    // The first segments go once later playlists leave them out; what the playlist lists stays.
    std::set<std::string> files;
    ASSERT_TRUE(WaitFor([&] {
        files = SegmentFiles(live);
        return files.count("index0.ts") == 0 && files.count("index1.ts") == 0 && files.count("index3.ts") == 1;
    })) << files.size() << " segments kept\n" << nginx.AccessLog();
    EXPECT_LE(files.size(), 8u);
    for (const std::string& name : FfTest::SegmentNames(live + "/index.m3u8"))
    {
        // ffmpeg writes the playlist after the segment, and nothing it lists is deleted.
        EXPECT_EQ(1u, SegmentFiles(live).count(name)) << name;
    }
    EXPECT_EQ(0, access((live + "/index.m3u8").c_str(), F_OK)) << "a playlist is never deleted";

    // The encoder starts after the source, so its first playlist may land later than the
    // discovery timeout (a busy machine takes seconds to start ffmpeg): the alarm raised for that
    // wait is right. Once the source reads, it is cleared and stays so.
    const std::vector<int> alarm = Alarm("HLS Receive Connection", "p1");
    EXPECT_TRUE(alarm.empty() || alarm == std::vector<int>({2, 1})) << ::testing::PrintToString(alarm);
    // Every upload was taken, and no segment was deleted before the source read it: each segment
    // it asked for was there (its reads of the playlist before the first upload are refused,
    // rightly). A reader that falls behind on a busy machine may skip segments the playlist no
    // longer lists, which is no loss of this buffer's making.
    std::istringstream access(nginx.AccessLog());
    std::string line;
    size_t segmentsRead = 0;
    while (std::getline(access, line))
    {
        const bool segment = line.find(".ts ") != std::string::npos;
        if (line.find(" PUT ") != std::string::npos || (segment && line.find(" GET ") != std::string::npos))
        {
            EXPECT_EQ('2', line[line.rfind(' ') + 1]) << line;
            segmentsRead += segment && line.find(" GET ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(segmentsRead, 2u);
}
} // namespace

namespace
{
// Records and playlists meant to hurt, while an MPEG/IP route runs beside them: a 10 kB URL, a
// source id "..", an RTSP port of 70000, a pushed playlist of 100 000 lines and one with a
// 1 MB line, playlist lines pointing out of the source's directory. Each is refused or bounded
// with a log line, nothing outside the push directory is touched, and the route keeps flowing.
TEST_F(HlsPushTest, BadRecordsAndPlaylistsAreRefusedAndTheOtherRouteFlows)
{
    TestSupport::PushWebServer nginx(m_Work.Path() + "/nginx", m_Media);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();
    // What ".." or "../.." below the push directory would name.
    FfTest::WriteFile(m_Media + "/keep.ts", "beside the push directory");
    FfTest::WriteFile(m_Work.Path() + "/keep.ts", "above the media directory");

    E2e::Sender sender(m_pOut->Ns(), m_pOut->RemoteAddress(), "239.20.2.3", 6004, 0x200);
    sender.Start();
    WriteMpegIpSource("m1", "if-out", "239.20.2.3", 6004);
    WriteRoute("r1", "MpegIpSource", "m1", "", "", "MpegIpDestination", "dst");
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x200) > 100; })) << m_Gateway.Out();

    WriteHlsSource("..", "mode: HLS_MODE_PUSH localUrl: 'index.m3u8'");
    WriteHlsSource("long-url", "mode: HLS_MODE_PULL url: 'http://127.0.0.1:1/" + std::string(10240, 'a') + "'");
    WriteRtspSource("bad-port", "address: '127.0.0.1' port: 70000 path: 'x'");
    WriteHlsSource("many", "mode: HLS_MODE_PUSH localUrl: 'index.m3u8'");
    WriteHlsSource("wide", "mode: HLS_MODE_PUSH localUrl: 'index.m3u8'");
    WriteRoute("r2", "HlsSource", "..", "", "", "MpegIpDestination", "dst");
    WriteRoute("r3", "HlsSource", "long-url", "", "", "MpegIpDestination", "dst");
    WriteRoute("r4", "RtspSource", "bad-port", "", "", "MpegIpDestination", "dst");
    WriteRoute("r5", "HlsSource", "many", "", "", "MpegIpDestination", "dst");
    WriteRoute("r6", "HlsSource", "wide", "", "", "MpegIpDestination", "dst");

    const std::string many = m_Media + "/.hls/many";
    const std::string wide = m_Media + "/.hls/wide";
    ASSERT_TRUE(WaitFor([&] { return access(many.c_str(), F_OK) == 0 && access(wide.c_str(), F_OK) == 0; }));
    std::string lines = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n../keep.ts\n../../keep.ts\n" + m_Media + "/keep.ts\n";
    for (int i = 0; i < 100000; ++i)
    {
        lines += "s" + std::to_string(i) + ".ts\n";
    }
    FfTest::WriteFile(many + "/index.m3u8", lines);
    FfTest::WriteFile(many + "/s1.ts", "named");
    FfTest::WriteFile(wide + "/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + std::string(1000000, 'x') + ".ts\n");

    ASSERT_TRUE(WaitFor([&] {
        const std::string out = m_Gateway.Out();
        return out.find("The HLS source id .. cannot name a push directory") != std::string::npos &&
               out.find("70000 is not a port") != std::string::npos &&
               out.find("lines longer than 4096") != std::string::npos;
    })) << m_Gateway.Out().substr(0, 20000);

    // The other route went on all the while.
    m_pCapture->Clear();
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x200) > 200; }));
    EXPECT_EQ("beside the push directory", FfTest::ReadFile(m_Media + "/keep.ts"));
    EXPECT_EQ("above the media directory", FfTest::ReadFile(m_Work.Path() + "/keep.ts"));
    EXPECT_EQ("named", FfTest::ReadFile(many + "/s1.ts"));
    // No log line carries the 10 kB URL.
    std::istringstream out(AllLogs());
    std::string line;
    while (std::getline(out, line))
    {
        EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    }
}
} // namespace
