// The HLS push buffer on real directories: the source directory made and removed, playlists
// read as the web server maps their lines to files, played segments deleted and live ones kept
// (also with the playlist in a subdirectory), and nothing outside the source's directory read,
// listed or deleted, whatever the id, the playlist or a link swapped into the tree says.

#include "HlsPushBuffer.h"
#include "HlsTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using HlsTest::Exists;
using HlsTest::IsDirectory;
using HlsTest::WriteFile;

std::string Playlist(const std::vector<std::string>& lines, const std::string& end = "\n")
{
    std::string text = "#EXTM3U" + end + "#EXT-X-TARGETDURATION:2" + end;
    for (const std::string& line : lines)
    {
        text += "#EXTINF:2.0," + end + line + end;
    }
    return text;
}

class PushBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Root = m_Tree.Path() + "/.hls";
        m_Outside = m_Tree.Path() + "/outside";
        ASSERT_EQ(0, mkdir(m_Root.c_str(), 0777));
        ASSERT_EQ(0, mkdir(m_Outside.c_str(), 0777));
        // What an escape would reach: files named like the stream's, and another source's.
        for (const std::string name : {"seg1.ts", "seg2.ts", "old.ts", "index.m3u8"})
        {
            WriteFile(m_Outside + "/" + name, "outside");
        }
        ASSERT_EQ(0, mkdir((m_Root + "/other").c_str(), 0777));
        WriteFile(m_Root + "/other/seg1.ts", "other source");
    }

    void TearDown() override
    {
        // Nothing outside a source's own directory was touched.
        for (const std::string name : {"seg1.ts", "seg2.ts", "old.ts", "index.m3u8"})
        {
            EXPECT_TRUE(Exists(m_Outside + "/" + name)) << name;
        }
        EXPECT_TRUE(Exists(m_Root + "/other/seg1.ts"));
    }

    std::string Source(const std::string& id)
    {
        return m_Root + "/" + id;
    }

    HlsTest::TempDir m_Tree;
    std::string m_Root;
    std::string m_Outside;
};

TEST(PushBufferNames, FolderPiecesAndRelativePaths)
{
    EXPECT_EQ(0u, HlsPushBuffer::GetUserFolderCount("index.m3u8", '/'));
    EXPECT_EQ(1u, HlsPushBuffer::GetUserFolderCount("live/index.m3u8", '/'));
    EXPECT_EQ("live/", HlsPushBuffer::GetUserFolderString("live/index.m3u8", '/', 1));
    EXPECT_EQ("hd/", HlsPushBuffer::GetUserFolderString("live/hd/index.m3u8", '/', 2));
    EXPECT_EQ("index.m3u8", HlsPushBuffer::GetUserFolderString("live/hd/index.m3u8", '/', 3));
    EXPECT_EQ("", HlsPushBuffer::GetUserFolderString("live/index.m3u8", '/', 0));

    struct Case
    {
        std::string path;
        std::vector<std::string> names; // empty: refused
    };
    const std::vector<Case> cases = {
        {"live/index.m3u8", {"live", "index.m3u8"}},
        {"./live//./index.m3u8", {"live", "index.m3u8"}},
        {"seg1.ts", {"seg1.ts"}},
        {"../seg1.ts", {}},
        {"live/../../seg1.ts", {}},
        {"/etc/passwd", {}},
        {"", {}},
        {"./", {}},
        {std::string("a\0b", 3), {}},
        {std::string(256, 'n'), {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::vector<std::string> names;
        EXPECT_EQ(!c.names.empty(), HlsPushBuffer::SplitRelative(c.path, names));
        EXPECT_EQ(c.names, names);
    }
}

TEST(PushBufferNames, TheSizeBoundComesFromTheEnvironmentInMegabytes)
{
    struct Case
    {
        const char* value; // null: unset
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {nullptr, HlsPushBuffer::DEFAULT_MAX_BYTES}, {"", HlsPushBuffer::DEFAULT_MAX_BYTES},
        {"512", 512ULL << 20},                       {"0", HlsPushBuffer::DEFAULT_MAX_BYTES},
        {"-5", HlsPushBuffer::DEFAULT_MAX_BYTES},    {"12MB", HlsPushBuffer::DEFAULT_MAX_BYTES},
        {"99999999999999999999", HlsPushBuffer::DEFAULT_MAX_BYTES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value == nullptr)
        {
            unsetenv(HlsPushBuffer::MAX_MB_VARIABLE);
        }
        else
        {
            setenv(HlsPushBuffer::MAX_MB_VARIABLE, c.value, 1);
        }
        const HlsPushBuffer::Limits_t limits = HlsPushBuffer::LimitsFromEnvironment();
        EXPECT_EQ(c.bytes, limits.maxBytes);
        EXPECT_EQ(HlsPushBuffer::MAX_FILES, limits.maxFiles);
    }
    unsetenv(HlsPushBuffer::MAX_MB_VARIABLE);
}

TEST_F(PushBufferTest, SourceDirectoryComesAndGoesWithoutFollowingLinks)
{
    // A new push source makes its directory only; an existing source with a URL also the URL's
    // directory pieces, each directly below it.
    HlsPushBuffer fresh(m_Root, "abc");
    fresh.CreateSourceDir("");
    EXPECT_TRUE(IsDirectory(Source("abc")));
    HlsPushBuffer switched(m_Root, "def");
    switched.CreateSourceDir("live/index.m3u8");
    EXPECT_TRUE(IsDirectory(Source("def") + "/live"));
    HlsPushBuffer fromUrl(m_Root, "ghi");
    fromUrl.CreateSourceDir("http://origin:8000/live/hd/index.m3u8");
    EXPECT_TRUE(IsDirectory(Source("ghi") + "/live"));
    EXPECT_TRUE(IsDirectory(Source("ghi") + "/hd"));
    HlsPushBuffer escaping(m_Root, "jkl");
    escaping.CreateSourceDir("../../outside/made/index.m3u8");
    EXPECT_TRUE(IsDirectory(Source("jkl")));
    EXPECT_FALSE(Exists(m_Outside + "/made"));
    EXPECT_FALSE(Exists(m_Tree.Path() + "/made"));

    // Removal takes the tree, and of a link only the link.
    ASSERT_EQ(0, mkdir((Source("abc") + "/live").c_str(), 0777));
    WriteFile(Source("abc") + "/live/seg1.ts", "x");
    ASSERT_EQ(0, symlink(m_Outside.c_str(), (Source("abc") + "/live/escape").c_str()));
    ASSERT_EQ(0, symlink((m_Outside + "/seg1.ts").c_str(), (Source("abc") + "/seg1.ts").c_str()));
    fresh.DeleteSourceDir();
    EXPECT_FALSE(Exists(Source("abc")));

    // A source directory that is a link to elsewhere: the link goes, the elsewhere stays.
    ASSERT_EQ(0, symlink(m_Outside.c_str(), Source("mno").c_str()));
    HlsPushBuffer linked(m_Root, "mno");
    linked.DeleteSourceDir();
    EXPECT_FALSE(Exists(Source("mno")));

    // Ids that name no directory below the root do nothing at all.
    for (const std::string id : {"..", ".", "", "a/b", "../outside"})
    {
        SCOPED_TRACE(id);
        HlsPushBuffer bad(m_Root, id);
        EXPECT_FALSE(bad.IsUsable());
        bad.CreateSourceDir("live/index.m3u8");
        bad.DeleteSourceDir();
        bad.CleanPlayed("index.m3u8");
        bad.CleanUnused("index.m3u8");
        EXPECT_TRUE(IsDirectory(m_Root));
    }
}

TEST_F(PushBufferTest, PlaylistLinesAreReadAsTheWebServerMapsThem)
{
    HlsPushBuffer buffer(m_Root, "src");
    buffer.CreateSourceDir("");
    ASSERT_EQ(0, mkdir((Source("src") + "/live").c_str(), 0777));
    ASSERT_EQ(0, mkdir((Source("src") + "/hd").c_str(), 0777));
    WriteFile(Source("src") + "/hd/index.m3u8", Playlist({"seg7.ts", "seg8.ts"}));
    struct Case
    {
        const char* name;
        std::string playlist;
        std::string text;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"tags skipped", "index.m3u8", "#EXTM3U\n#EXTINF:2.0,\nseg1.ts\n#EXT-X-ENDLIST\n", {"seg1.ts"}},
        {"CR LF and blanks", "index.m3u8", Playlist({" seg1.ts\t", "seg2.ts"}, "\r\n"), {"seg1.ts", "seg2.ts"}},
        {"dot pieces, query, fragment, encoding", "index.m3u8",
         Playlist({"./seg1.ts?token=abc", "seg%202.ts#t", "seg3.aac"}), {"seg1.ts", "seg 2.ts", "seg3.aac"}},
        {"relative to the playlist's directory", "live/index.m3u8", Playlist({"seg1.ts", "sub/seg2.ts"}),
         {"live/seg1.ts", "live/sub/seg2.ts"}},
        {"first variant of a master", "index.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhd/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nlow/index.m3u8\n",
         {"hd/seg7.ts", "hd/seg8.ts"}},
        {"outside names refused", "index.m3u8",
         Playlist({"../outside/seg1.ts", "%2e%2e/seg2.ts", "a%2Fb.ts", "/etc/passwd", "http://127.0.0.1:8080/.hls/other/seg1.ts",
                   "live/../../x.ts", "ok.ts"}),
         {"ok.ts"}},
        {"nested playlist outside refused", "index.m3u8", Playlist({"seg1.ts", "../other/index.m3u8"}), {"seg1.ts"}},
        {"long line ignored", "index.m3u8", Playlist({std::string(5000, 'a') + ".ts", "seg1.ts"}), {"seg1.ts"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Source("src") + "/" + c.playlist, c.text);
        std::vector<std::string> entries = {"left over"};
        ASSERT_TRUE(buffer.ParseMediaPlaylist(c.playlist, entries));
        EXPECT_EQ(c.entries, entries);
    }

    // What cannot be read leaves the entries as they were.
    std::vector<std::string> entries = {"kept"};
    EXPECT_FALSE(buffer.ParseMediaPlaylist("missing.m3u8", entries));
    EXPECT_FALSE(buffer.ParseMediaPlaylist("../other/index.m3u8", entries));
    ASSERT_EQ(0, symlink((m_Outside + "/index.m3u8").c_str(), (Source("src") + "/linked.m3u8").c_str()));
    EXPECT_FALSE(buffer.ParseMediaPlaylist("linked.m3u8", entries));
    ASSERT_EQ(0, mkfifo((Source("src") + "/fifo.m3u8").c_str(), 0600));
    EXPECT_FALSE(buffer.ParseMediaPlaylist("fifo.m3u8", entries)) << "a FIFO must not hold the worker";
    EXPECT_EQ(std::vector<std::string>{"kept"}, entries);
}

// The live playlist in a subdirectory: its entries and the listing of the source directory are
// compared relative to the same directory, so no live segment goes; played ones go at the
// second playlist change after the last one naming them; strays at the first change.
TEST_F(PushBufferTest, CleaningKeepsLiveSegmentsAndDeletesPlayedOnes)
{
    HlsPushBuffer buffer(m_Root, "src");
    buffer.CreateSourceDir("live/index.m3u8");
    const std::string live = Source("src") + "/live";
    ASSERT_TRUE(IsDirectory(live));
    auto write = [&](std::vector<int> numbers) {
        std::vector<std::string> lines;
        for (int n : numbers)
        {
            WriteFile(live + "/seg" + std::to_string(n) + ".ts", "ts");
            lines.push_back("seg" + std::to_string(n) + ".ts");
        }
        WriteFile(live + "/index.m3u8", Playlist(lines));
    };
    write({1, 2, 3});
    WriteFile(live + "/stray.ts", "never named");
    WriteFile(live + "/other.m3u8", "a playlist");
    WriteFile(Source("src") + "/a.ts", "four characters");

    // First reading: remembered, nothing deleted; an unchanged playlist deletes nothing.
    buffer.CleanUnused("live/index.m3u8");
    buffer.CleanUnused("live/index.m3u8");
    EXPECT_TRUE(Exists(live + "/stray.ts"));
    EXPECT_EQ((std::vector<std::string>{"live/seg1.ts", "live/seg2.ts", "live/seg3.ts"}), buffer.GetCurrentEntries());

    // First change: strays go, every live segment and the previous playlist's stay.
    write({2, 3, 4});
    buffer.CleanUnused("live/index.m3u8");
    EXPECT_FALSE(Exists(live + "/stray.ts"));
    EXPECT_FALSE(Exists(Source("src") + "/a.ts"));
    for (int n : {1, 2, 3, 4})
    {
        EXPECT_TRUE(Exists(live + "/seg" + std::to_string(n) + ".ts")) << n;
    }
    EXPECT_TRUE(Exists(live + "/index.m3u8"));
    EXPECT_TRUE(Exists(live + "/other.m3u8"));

    // Second change: seg1, named by neither playlist any more, goes. seg6, uploaded before the
    // playlist that will list it, is not taken for a stray.
    write({3, 4, 5});
    WriteFile(live + "/seg6.ts", "next");
    buffer.CleanUnused("live/index.m3u8");
    EXPECT_FALSE(Exists(live + "/seg1.ts"));
    for (int n : {2, 3, 4, 5, 6})
    {
        EXPECT_TRUE(Exists(live + "/seg" + std::to_string(n) + ".ts")) << n;
    }
    // Third change, a playlist that skipped seg6 (never named): there at the last reading, it goes.
    write({4, 5, 7});
    buffer.CleanUnused("live/index.m3u8");
    EXPECT_FALSE(Exists(live + "/seg2.ts"));
    EXPECT_FALSE(Exists(live + "/seg6.ts"));
    for (int n : {3, 4, 5, 7})
    {
        EXPECT_TRUE(Exists(live + "/seg" + std::to_string(n) + ".ts")) << n;
    }

    // The stream was read to its end: every file below the playlist's directory goes, the
    // directories stay.
    ASSERT_EQ(0, mkdir((live + "/sub").c_str(), 0777));
    WriteFile(live + "/sub/x.ts", "x");
    WriteFile(Source("src") + "/beside.ts", "not below the playlist's directory");
    buffer.CleanPlayed("live/index.m3u8");
    EXPECT_FALSE(Exists(live + "/index.m3u8"));
    EXPECT_FALSE(Exists(live + "/seg7.ts"));
    EXPECT_FALSE(Exists(live + "/sub/x.ts"));
    EXPECT_TRUE(IsDirectory(live + "/sub"));
    EXPECT_TRUE(Exists(Source("src") + "/beside.ts"));
}

// A directory of the tree replaced by a link between the listing and the deletions (the web
// server's tree changes while a step runs): what the link leads to is not touched.
TEST_F(PushBufferTest, ALinkSwappedInDuringCleaningDeletesNothingOutside)
{
    HlsPushBuffer buffer(m_Root, "src");
    buffer.CreateSourceDir("live/index.m3u8");
    const std::string live = Source("src") + "/live";
    for (const std::string name : {"seg1.ts", "seg2.ts", "old.ts"})
    {
        WriteFile(live + "/" + name, "ts");
    }
    std::vector<std::string> files;
    ASSERT_TRUE(buffer.GetAllFilesInPath("", files));
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"live/old.ts", "live/seg1.ts", "live/seg2.ts"}), files);

    ASSERT_EQ(0, rename(live.c_str(), (Source("src") + "/moved").c_str()));
    ASSERT_EQ(0, symlink(m_Outside.c_str(), live.c_str()));
    for (const std::string& file : files)
    {
        EXPECT_FALSE(buffer.DeleteFile(file)) << file;
    }

    // Links inside the tree are neither listed nor followed, and a link in a file's place is
    // not a file to delete.
    ASSERT_EQ(0, symlink((m_Outside + "/seg1.ts").c_str(), (Source("src") + "/moved/link.ts").c_str()));
    files.clear();
    ASSERT_TRUE(buffer.GetAllFilesInPath("", files));
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"moved/old.ts", "moved/seg1.ts", "moved/seg2.ts"}), files);
    EXPECT_FALSE(buffer.DeleteFile("moved/link.ts"));
    EXPECT_FALSE(buffer.DeleteFile("live/seg1.ts"));
    EXPECT_FALSE(buffer.DeleteFile("../outside/seg1.ts"));

    // The whole cleaning step over the swapped tree: the playlist behind the link is not read.
    WriteFile(m_Outside + "/index.m3u8", Playlist({"seg9.ts"}));
    buffer.CleanUnused("live/index.m3u8");
    EXPECT_TRUE(buffer.GetCurrentEntries().empty());
    buffer.CleanPlayed("live/index.m3u8");
}

// A push buffer whose root cannot be opened (the media folder missing at start-up): every
// cleaning pass fails the playlist's read and the listing alike; each is said once, not on every
// pass, until a pass goes through without a problem.
TEST_F(PushBufferTest, ProblemsOfOnePassAreSaidOnceWhileTheyLast)
{
    HlsPushBuffer buffer(m_Tree.Path() + "/missing/.hls", "src");
    TestSupport::StdoutCapture capture;
    for (int poll = 0; poll < 3; ++poll)
    {
        buffer.CleanUnused("live/index.m3u8");
    }
    EXPECT_EQ(1u, capture.Count("Can not open file:")) << capture.Text();
    EXPECT_EQ(1u, capture.Count("GetAllFilesInPath can not open dir.")) << capture.Text();
    EXPECT_TRUE(buffer.GetCurrentEntries().empty());
}

// Hostile playlists: too large, or a line longer than any file name. Each is said once, not on
// every poll, and nothing is deleted on their account.
TEST_F(PushBufferTest, HugePlaylistsAreRefusedOnceAndDeleteNothing)
{
    HlsPushBuffer buffer(m_Root, "src");
    buffer.CreateSourceDir("");
    const std::string dir = Source("src");
    WriteFile(dir + "/seg1.ts", "live");
    WriteFile(dir + "/unnamed.ts", "not named");
    WriteFile(dir + "/index.m3u8", Playlist({"seg1.ts"}));
    buffer.CleanUnused("index.m3u8");
    ASSERT_EQ(std::vector<std::string>{"seg1.ts"}, buffer.GetCurrentEntries());

    TestSupport::StdoutCapture capture;
    std::string lines;
    for (int i = 0; i < 100000; ++i)
    {
        lines += "#EXTINF:1,\nx" + std::to_string(i) + ".ts\n";
    }
    WriteFile(dir + "/index.m3u8", lines);
    for (int poll = 0; poll < 3; ++poll)
    {
        buffer.CleanUnused("index.m3u8");
    }
    EXPECT_TRUE(Exists(dir + "/seg1.ts"));
    EXPECT_EQ(1u, capture.Count("is larger than 1048576 bytes")) << capture.Text();

    // A 1 MB line within the size: ignored, said once, the playlist's other line counts.
    WriteFile(dir + "/index.m3u8", "#EXTM3U\n" + std::string(1000000, 'a') + ".ts\nseg1.ts\n");
    for (int poll = 0; poll < 3; ++poll)
    {
        buffer.CleanUnused("index.m3u8");
    }
    EXPECT_TRUE(Exists(dir + "/seg1.ts"));
    EXPECT_EQ(1u, capture.Count("lines longer than 4096")) << capture.Text();

    // 100k short lines are read; only unnamed files go.
    std::string many = "#EXTM3U\n";
    for (int i = 0; i < 100000; ++i)
    {
        many += "s" + std::to_string(i) + ".ts\n";
    }
    many += "seg1.ts\n";
    ASSERT_LT(many.size(), HlsPushBuffer::MAX_PLAYLIST_BYTES);
    WriteFile(dir + "/s5.ts", "named");
    WriteFile(dir + "/index.m3u8", many);
    buffer.CleanUnused("index.m3u8");
    EXPECT_EQ(100001u, buffer.GetCurrentEntries().size());
    EXPECT_TRUE(Exists(dir + "/seg1.ts"));
    EXPECT_TRUE(Exists(dir + "/s5.ts"));
    EXPECT_FALSE(Exists(dir + "/unnamed.ts"));
}
} // namespace
