// The push buffer with a stock web server: nginx running as its own user (www-data), set up as
// the README's recipe says, takes an encoder's PUTs (curl here) into the directories the server
// made for it, and nowhere else; its files get the web server's group; nobody outside that
// group can write there; with an auth file, PUT and DELETE need the password and reading does
// not.

#include "HlsPushBuffer.h"
#include "HlsTestSupport.h"

#include "TestSupport/PushWebServer.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
using TestSupport::PushWebServer;

const char* const REFUSED = "refused";

// The status of one request (curl, an argument list); "000" when none came.
std::string Request(const std::string& method, const std::string& url, const std::string& bodyFile = "",
                    const std::string& credentials = "")
{
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method};
    if (!bodyFile.empty())
    {
        args.insert(args.end(), {"--data-binary", "@" + bodyFile});
    }
    if (!credentials.empty())
    {
        args.insert(args.end(), {"-u", credentials});
    }
    args.push_back(url);
    std::string status;
    TestSupport::Run(args, &status);
    return status;
}

mode_t ModeOf(const std::string& path, uid_t* owner = nullptr, gid_t* group = nullptr)
{
    struct stat info{};
    lstat(path.c_str(), &info);
    if (owner != nullptr)
    {
        *owner = info.st_uid;
    }
    if (group != nullptr)
    {
        *group = info.st_gid;
    }
    return info.st_mode & 07777;
}

class PushWebServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const struct passwd* web = getpwnam(PushWebServer::USER);
        ASSERT_NE(nullptr, web) << "Debian's web server user";
        m_WebUid = web->pw_uid;
        m_WebGid = web->pw_gid;
        // The web server reaches the media directory through the test's directory.
        ASSERT_EQ(0, chmod(m_Tree.Path().c_str(), 0711));
        m_Media = m_Tree.Path() + "/media";
        ASSERT_EQ(0, mkdir(m_Media.c_str(), 0755));
        m_Root = m_Media + "/.hls";
        // Made as the server makes it at start, under an umask that would keep everyone out.
        const mode_t before = umask(077);
        ASSERT_TRUE(HlsPushBuffer::PrepareRoot(m_Root, PushWebServer::USER));
        HlsPushBuffer source(m_Root, "src1");
        source.CreateSourceDir("", "live/index.m3u8");
        umask(before);
        HlsTest::WriteFile(m_Tree.Path() + "/segment", std::string(2 * 1024 * 1024, 'G'));
        HlsTest::WriteFile(m_Tree.Path() + "/playlist", "#EXTM3U\n#EXTINF:2.0,\nseg1.ts\n");
    }

    HlsTest::TempDir m_Tree;
    std::string m_Media;
    std::string m_Root;
    uid_t m_WebUid = 0;
    gid_t m_WebGid = 0;
};

TEST_F(PushWebServerTest, TheWebServerAsItsOwnUserWritesOnlyWhereTheServerMadeTheDirectories)
{
    // The directories: the server's (root), in the web server's group, modes set explicitly.
    uid_t owner = 1;
    gid_t group = 0;
    EXPECT_EQ(HlsPushBuffer::ROOT_MODE, ModeOf(m_Root, &owner, &group));
    EXPECT_EQ(0u, owner);
    EXPECT_EQ(m_WebGid, group);
    for (const std::string& dir : {m_Root + "/src1", m_Root + "/src1/live"})
    {
        EXPECT_EQ(HlsPushBuffer::DIR_MODE, ModeOf(dir, &owner, &group)) << dir;
        EXPECT_EQ(0u, owner) << dir;
        EXPECT_EQ(m_WebGid, group) << dir;
    }

    PushWebServer web(m_Tree.Path() + "/nginx", m_Media);
    ASSERT_TRUE(web.Ok()) << web.ErrorLog();
    {
        std::ifstream status("/proc/" + std::to_string(web.Pid()) + "/status");
        std::string line;
        while (std::getline(status, line) && line.compare(0, 4, "Uid:") != 0)
        {
        }
        EXPECT_EQ(std::to_string(m_WebUid), line.substr(5, line.find('\t', 5) - 5)) << "nginx runs as www-data";
    }

    const std::string segment = m_Tree.Path() + "/segment";
    const std::string playlist = m_Tree.Path() + "/playlist";
    struct Case_t
    {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        std::string status;
    };
    const std::vector<Case_t> cases = {
        {"a 2 MB segment into the playlist's directory", "PUT", ".hls/src1/live/seg1.ts", segment, "201"},
        {"the playlist", "PUT", ".hls/src1/live/index.m3u8", playlist, "201"},
        {"the playlist again", "PUT", ".hls/src1/live/index.m3u8", playlist, "204"},
        {"read back", "GET", ".hls/src1/live/index.m3u8", "", "200"},
        {"a segment deleted", "DELETE", ".hls/src1/live/seg1.ts", "", "204"},
        {"into the source directory", "PUT", ".hls/src1/seg2.ts", playlist, "201"},
        // The web server cannot make the directory or rename its upload into it (500 or 409).
        {"no directory is made", "PUT", ".hls/src1/other/seg1.ts", playlist, REFUSED},
        {"no source, no directory", "PUT", ".hls/src9/live/seg1.ts", playlist, REFUSED},
        {"nothing beside the sources", "PUT", ".hls/seg1.ts", playlist, REFUSED},
        {"nothing outside /.hls/", "PUT", "seg1.ts", playlist, "404"},
        {"nothing read outside /.hls/", "GET", "", "", "404"},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string status = Request(c.method, web.Url(c.path), c.body);
        if (c.status == REFUSED)
        {
            EXPECT_TRUE(status[0] == '4' || status[0] == '5') << status;
        }
        else
        {
            EXPECT_EQ(c.status, status) << web.ErrorLog();
        }
    }
    EXPECT_FALSE(HlsTest::Exists(m_Root + "/src1/other"));
    EXPECT_FALSE(HlsTest::Exists(m_Root + "/src9"));
    EXPECT_FALSE(HlsTest::Exists(m_Media + "/seg1.ts"));

    // What the web server wrote is its own, in its group, readable and writable by both only.
    for (const std::string& file : {m_Root + "/src1/live/index.m3u8", m_Root + "/src1/seg2.ts"})
    {
        EXPECT_EQ(0660u, ModeOf(file, &owner, &group)) << file;
        EXPECT_EQ(m_WebUid, owner) << file;
        EXPECT_EQ(m_WebGid, group) << file;
    }

    // Deleting a directory the server made takes the web server's files in it, not the
    // directory: the sticky bit keeps it.
    const std::string status = Request("DELETE", web.Url(".hls/src1/live/"));
    EXPECT_TRUE(status[0] == '4' || status[0] == '5') << status;
    EXPECT_TRUE(HlsTest::IsDirectory(m_Root + "/src1/live"));

    // Anyone else cannot write there.
    EXPECT_NE(0, TestSupport::Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "touch",
                                   m_Root + "/src1/live/x.ts"}));
    EXPECT_FALSE(HlsTest::Exists(m_Root + "/src1/live/x.ts"));

    // The server removes what the web server wrote, with the directories.
    HlsPushBuffer(m_Root, "src1").DeleteSourceDir();
    EXPECT_FALSE(HlsTest::Exists(m_Root + "/src1"));
}

TEST_F(PushWebServerTest, WithAnAuthFilePushingNeedsThePasswordAndReadingDoesNot)
{
    std::string hash;
    ASSERT_EQ(0, TestSupport::Run({"openssl", "passwd", "-6", "s3cret"}, &hash));
    const std::string auth = m_Tree.Path() + "/push.htpasswd";
    HlsTest::WriteFile(auth, "encoder:" + hash);
    ASSERT_EQ(0, chmod(auth.c_str(), 0644));
    PushWebServer::Options_t options;
    options.authFile = auth;
    PushWebServer web(m_Tree.Path() + "/nginx", m_Media, options);
    ASSERT_TRUE(web.Ok()) << web.ErrorLog();
    const std::string playlist = m_Tree.Path() + "/playlist";
    const std::string url = web.Url(".hls/src1/live/index.m3u8");
    EXPECT_EQ("401", Request("PUT", url, playlist));
    EXPECT_EQ("401", Request("PUT", url, playlist, "encoder:wrong"));
    EXPECT_FALSE(HlsTest::Exists(m_Root + "/src1/live/index.m3u8"));
    EXPECT_EQ("201", Request("PUT", url, playlist, "encoder:s3cret"));
    EXPECT_EQ("200", Request("GET", url));
    EXPECT_EQ("401", Request("DELETE", url));
    EXPECT_EQ("204", Request("DELETE", url, "", "encoder:s3cret"));
}
} // namespace
