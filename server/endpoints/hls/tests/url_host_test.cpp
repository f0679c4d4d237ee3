// URLs of HLS sources: where the parse finds host, user information, port and query; the host
// replaced at its own place only; what a log line shows; and the input configuration the worker
// builds from them in pull and push mode.

#include "HlsReceive.h"
#include "HlsTestSupport.h"
#include "UrlText.h"

#include "TestSupport/StdoutCapture.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct ParseCase
{
    const char* url;
    bool ok;
    const char* host;
    bool ipv6;
    int port; // -1: none
    const char* userInfo;
    const char* path;
    const char* query;
};

TEST(HlsUrl, TheParseFindsEachPartWhereTheUrlPutsIt)
{
    const std::vector<ParseCase> cases = {
        {"http://origin:8000/live/master.m3u8", true, "origin", false, 8000, "", "/live/master.m3u8", ""},
        {"http://origin/live/master.m3u8", true, "origin", false, -1, "", "/live/master.m3u8", ""},
        {"HTTP://Origin.Example", true, "Origin.Example", false, -1, "", "", ""},
        // Credentials holding "@", "/", ":" and "?": the last "@" before the path ends them.
        {"http://op%40r:p@ss@origin:8080/x.m3u8", true, "origin", false, 8080, "op%40r:p@ss", "/x.m3u8", ""},
        // An "@" in the path is no user information: the host stays 10.9.9.9.
        {"http://a@10.9.9.9:554/@evil.example/x", true, "10.9.9.9", false, 554, "a", "/@evil.example/x", ""},
        {"http://origin/x.m3u8?u=a@b.example:1", true, "origin", false, -1, "", "/x.m3u8", "u=a@b.example:1"},
        {"https://cdn.example/a.m3u8?sig=XYZ&exp=1#t", true, "cdn.example", false, -1, "", "/a.m3u8", "sig=XYZ&exp=1"},
        {"http://[2001:db8::7]:8080/x.m3u8", true, "2001:db8::7", true, 8080, "", "/x.m3u8", ""},
        {"http://user@[::1]/x", true, "::1", true, -1, "user", "/x", ""},
        {"http://origin:/x", true, "origin", false, -1, "", "/x", ""},
        {"http://origin:0/x", true, "origin", false, 0, "", "/x", ""},
        {"http://origin:65535/x", true, "origin", false, 65535, "", "/x", ""},
        {"http://origin:65536/x", false, "", false, -1, "", "", ""},
        {"http://origin:70000/x", false, "", false, -1, "", "", ""},
        {"http://origin:80a/x", false, "", false, -1, "", "", ""},
        {"http://[2001:db8::7/x", false, "", false, -1, "", "", ""},
        {"http://[not-an-address]/x", false, "", false, -1, "", "", ""},
        {"http://[::1]x/y", false, "", false, -1, "", "", ""},
        {"http://ho st/x", false, "", false, -1, "", "", ""},
        {"http://host%2F/x", false, "", false, -1, "", "", ""},
        {"http:///x.m3u8", false, "", false, -1, "", "", ""},
        {"live/index.m3u8", false, "", false, -1, "", "", ""},
        {"1http://origin/x", false, "", false, -1, "", "", ""},
        {"", false, "", false, -1, "", "", ""},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        UrlText::Parts_t parts;
        ASSERT_EQ(c.ok, UrlText::Parse(c.url, parts));
        if (!c.ok)
        {
            continue;
        }
        EXPECT_EQ(c.host, parts.host);
        EXPECT_EQ(c.ipv6, parts.ipv6);
        EXPECT_EQ(c.port >= 0, parts.hasPort);
        if (c.port >= 0)
        {
            EXPECT_EQ(static_cast<unsigned int>(c.port), parts.port);
        }
        EXPECT_EQ(c.userInfo, parts.userInfo);
        EXPECT_EQ(c.path, parts.path);
        EXPECT_EQ(c.query, parts.query);
    }
}

TEST(HlsUrl, TheHostIsReplacedAtItsOwnPlaceAndLogLinesShowNoSecrets)
{
    struct Case
    {
        const char* url;
        const char* address;
        const char* replaced;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"http://origin:8000/live/master.m3u8", "10.0.0.7", "http://10.0.0.7:8000/live/master.m3u8",
         "http://origin:8000/live/master.m3u8"},
        // The name also stands in the credentials, the path and the query: only the host changes.
        {"http://origin:origin@origin/origin/x.m3u8?origin=1", "10.0.0.7",
         "http://origin:origin@10.0.0.7/origin/x.m3u8?origin=1", "http://origin/origin/x.m3u8"},
        {"http://a@b@live/live.m3u8#live", "10.0.0.8", "http://a@b@10.0.0.8/live.m3u8#live", "http://live/live.m3u8"},
        {"http://origin/x", "2001:db8::1", "http://[2001:db8::1]/x", "http://origin/x"},
        {"http://[::1]:81/x?k=SECRET", "10.0.0.9", "http://10.0.0.9:81/x?k=SECRET", "http://[::1]:81/x"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        UrlText::Parts_t parts;
        ASSERT_TRUE(UrlText::Parse(c.url, parts));
        EXPECT_EQ(c.replaced, UrlText::ReplaceHost(c.url, parts, c.address));
        EXPECT_EQ(c.printed, UrlText::Printable(c.url));
    }
    // Text that is no URL still loses what stands before an "@" and after a "?".
    EXPECT_EQ("host/x", UrlText::Printable("user:pw@host/x?sig=1"));
    EXPECT_EQ("a?b", UrlText::PrintableText("a\nb"));
    EXPECT_EQ(std::string(200, 'x') + "...", UrlText::Printable(std::string(10240, 'x')));
}

TEST(HlsUrl, OnlyHostNamesReachTheResolver)
{
    struct Case
    {
        std::string host;
        bool name;
    };
    const std::vector<Case> cases = {
        {"origin", true},
        {"cdn-1.example.com", true},
        {"_srv.example", true},
        {"10.0.0.9", true},
        {"example.com.", true},
        {"", false},
        {".example", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a b", false},
        {"a/b", false},
        {std::string(64, 'a') + ".example", false},
        {std::string(63, 'a') + ".example", true},
        {std::string(254, 'a'), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.name, UrlText::IsHostName(c.host));
    }
}

class HlsConfigTest : public ::testing::Test
{
protected:
    Zu::CSchedule m_Schedule; // never driven: the worker's polls do not run
};

TEST_F(HlsConfigTest, PullModeReplacesTheHostByItsAddressUnlessTlsOrALiteral)
{
    struct Case
    {
        const char* url;
        const char* host;
        const char* address;
        const char* configured;
        const char* hostHeader;
    };
    const std::vector<Case> cases = {
        {"http://origin:8000/live/master.m3u8", "origin", "10.0.0.7", "http://10.0.0.7:8000/live/master.m3u8",
         "origin"},
        {"http://origin:origin@origin/origin.m3u8?origin=1", "origin", "10.0.0.7",
         "http://origin:origin@10.0.0.7/origin.m3u8?origin=1", "origin"},
        {"https://origin:8000/live/master.m3u8", "origin", "10.0.0.7", "https://origin:8000/live/master.m3u8", ""},
        {"http://[2001:db8::7]:8080/x.m3u8", "2001:db8::7", "", "http://[2001:db8::7]:8080/x.m3u8", ""},
        {"http://10.0.0.9/x.m3u8", "10.0.0.9", "10.0.0.9", "http://10.0.0.9/x.m3u8", "10.0.0.9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        HlsReceive worker("src", "/nonexistent", m_Schedule);
        TestSupport::StdoutCapture capture;
        worker.SetUrl(c.url, c.host, c.address);
        const Qor::HlsInputConfig_t config = worker.GetConfig();
        EXPECT_EQ(c.configured, config.url);
        EXPECT_EQ(c.hostHeader, config.replacedHostName);
        EXPECT_EQ(Qor::HLS_MODE_PULL, config.mode);
        // The printed line names neither credentials nor the query.
        const std::string text = capture.Text();
        EXPECT_NE(std::string::npos, text.find("UpdateHlsConfig() m_HlsUrl = ")) << text;
        EXPECT_EQ(std::string::npos, text.find("origin:origin@")) << text;
        EXPECT_EQ(std::string::npos, text.find("origin=1")) << text;
    }

    // A https URL after an http one sends no stale Host header.
    HlsReceive worker("src", "/nonexistent", m_Schedule);
    worker.SetUrl("http://origin/a.m3u8", "origin", "10.0.0.7");
    worker.SetUrl("https://origin/a.m3u8", "origin", "10.0.0.7");
    EXPECT_EQ("", worker.GetConfig().replacedHostName);

    // Without a host (no URL) the configuration is left as it was.
    HlsReceive bare("src", "/nonexistent", m_Schedule);
    bare.SetUrl("live/index.m3u8", "", "");
    EXPECT_EQ("", bare.GetConfig().url);
}

TEST_F(HlsConfigTest, PushUrlsNameOnlyWhatLiesInsideThePushBuffer)
{
    struct Case
    {
        const char* id;
        const char* localUrl;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"abc", "live/index.m3u8", "http://10.1.2.3:8080/.hls/abc/live/index.m3u8"},
        {"abc", "./live//index.m3u8", "http://10.1.2.3:8080/.hls/abc/live/index.m3u8"},
        {"cam 1", "a?b#c.m3u8", "http://10.1.2.3:8080/.hls/cam%201/a%3Fb%23c.m3u8"},
        {"..", "index.m3u8", ""},
        {".", "index.m3u8", ""},
        {"", "index.m3u8", ""},
        {"a/b", "index.m3u8", ""},
        {"abc", "../other/index.m3u8", ""},
        {"abc", "live/../../x.m3u8", ""},
        {"abc", "/etc/passwd", ""},
        {"abc", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " " + c.localUrl);
        EXPECT_EQ(c.url, HlsReceive::MakePushUrl(Zu::CIpAddress("10.1.2.3"), c.id, c.localUrl));
    }

    HlsTest::TempDir root;
    HlsReceive worker("abc", root.Path(), m_Schedule);
    worker.SetLocalIpAddress(Zu::CIpAddress("10.1.2.3"));
    worker.SetMode(Qor::HLS_MODE_PUSH);
    worker.SetLocalUrl("live/index.m3u8");
    const Qor::HlsInputConfig_t config = worker.GetConfig();
    EXPECT_EQ("http://10.1.2.3:8080/.hls/abc/live/index.m3u8", config.url);
    EXPECT_EQ(config.url, config.currentProfileLocation);
    EXPECT_EQ("", config.replacedHostName);
    EXPECT_EQ(Qor::HLS_MODE_PUSH, worker.GetHlsMode());
    // No profile choice in push mode.
    worker.UpdateProfile("hd/index.m3u8");
    EXPECT_EQ(config.url, worker.GetCurrentProfileLocation());
}
} // namespace
