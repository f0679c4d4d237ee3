// HLS pushed by ffmpeg (HTTP PUT) through nginx into the push buffer the server made: the source
// reads the live stream back from there, and the server deletes the segments the playlist has
// left behind while those it still lists stay until they are read.

#include "MediaE2eSupport.h"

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
    // directory the server made there.
    FfTest::Nginx nginx(m_Work.Path() + "/nginx", m_Media, 8080);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();

    WriteHlsSource("p1", "mode: HLS_MODE_PUSH localUrl: 'live/index.m3u8' discoveryTimeout: 3000");
    WriteRoute("r1", "HlsSource", "p1", "", "", "MpegIpDestination", "dst");
    const std::string live = m_Media + "/.hls/p1/live";
    ASSERT_TRUE(WaitFor([&] { return access((m_Media + "/.hls/p1").c_str(), F_OK) == 0; }, 10000))
        << "the source's directory\n" << m_Gateway.Out();

    MediaE2e::LiveHls encoder(nginx.Url(".hls/p1/live/index.m3u8"), 60, 3);

    // The source plays the pushed stream: ffmpeg's video PID leaves the destination in sync.
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x100) > 200 && InSync("HlsSourceTsStatusStream", "p1"); },
                        15000))
        << nginx.AccessLog() << m_Gateway.Out();

    // The first segments go once later playlists leave them out; what the playlist lists stays.
    std::set<std::string> files;
    ASSERT_TRUE(WaitFor([&] {
        files = SegmentFiles(live);
        return files.count("index0.ts") == 0 && files.count("index1.ts") == 0 && files.count("index3.ts") == 1;
    }, 15000)) << files.size() << " segments kept\n" << nginx.AccessLog();
    EXPECT_LE(files.size(), 8u);
    for (const std::string& name : FfTest::SegmentNames(live + "/index.m3u8"))
    {
        // ffmpeg writes the playlist after the segment, and nothing it lists is deleted.
        EXPECT_EQ(1u, SegmentFiles(live).count(name)) << name;
    }
    EXPECT_EQ(0, access((live + "/index.m3u8").c_str(), F_OK)) << "a playlist is never deleted";

    // No segment was deleted before it was read: the stream left the gateway without a gap.
    EXPECT_EQ(0u, MediaE2e::ContinuityErrors(m_pCapture->Packets()));
    EXPECT_TRUE(Alarm("HLS Receive Connection", "p1").empty());
    // Every upload was taken (the source's reads before the first upload are refused, rightly).
    std::istringstream access(nginx.AccessLog());
    std::string line;
    while (std::getline(access, line))
    {
        if (line.find(" PUT ") != std::string::npos)
        {
            EXPECT_EQ('2', line[line.rfind(' ') + 1]) << line;
        }
    }
}
} // namespace
