// The playlist reader and the URI rules the HLS input applies to what playlists name: text
// from outside, so malformed and hostile lines are part of every table.

#include "FfUrl.h"
#include "HlsPlaylist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct ParseCase
{
    const char* name;
    std::string text;
    HlsPlaylist::Kind_e kind;
    std::vector<std::string> uris;      // variants of a master, segments of a media playlist
    std::vector<uint32_t> bandwidths;   // masters only
    bool endList;
    uint64_t firstSequence;
    uint64_t malformed;
};

std::string LongLine(size_t length)
{
    return std::string(length, 'a') + ".ts";
}

TEST(HlsPlaylist, ParsesTheTable)
{
    const std::vector<ParseCase> cases = {
        {"media playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nseg7.ts\n#EXTINF:2.0,\nseg8.ts\n",
         HlsPlaylist::KIND_MEDIA, {"seg7.ts", "seg8.ts"}, {}, false, 7, 0},
        {"CRLF line ends and a byte order mark", "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:2,\r\na.ts\r\n#EXT-X-ENDLIST\r\n",
         HlsPlaylist::KIND_MEDIA, {"a.ts"}, {}, true, 0, 0},
        {"master playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\nlow/index.m3u8\n"
                            "#EXT-X-STREAM-INF:RESOLUTION=1920x1080,BANDWIDTH=6000000\nhttp://cdn.example/hd/index.m3u8\n",
         HlsPlaylist::KIND_MASTER, {"low/index.m3u8", "http://cdn.example/hd/index.m3u8"}, {1280000, 6000000}, false, 0, 0},
        {"bandwidth beyond 32 bits is clamped", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=99999999999\nv.m3u8\n",
         HlsPlaylist::KIND_MASTER, {"v.m3u8"}, {4294967295u}, false, 0, 0},
        {"end list", "#EXTM3U\n#EXTINF:1,\n1.ts\n#EXT-X-ENDLIST\n", HlsPlaylist::KIND_MEDIA, {"1.ts"}, {}, true, 0, 0},
        {"no header", "#EXTINF:1,\n1.ts\n", HlsPlaylist::KIND_INVALID, {}, {}, false, 0, 0},
        {"empty text", "", HlsPlaylist::KIND_INVALID, {}, {}, false, 0, 0},
        {"html error page", "<html><body>404</body></html>\n", HlsPlaylist::KIND_INVALID, {}, {}, false, 0, 0},
        {"master and media tags mixed", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\n1.ts\n",
         HlsPlaylist::KIND_INVALID, {}, {}, false, 0, 0},
        {"URI without a tag, blank lines and comments", "#EXTM3U\n\nstray.ts\n# a comment\n#EXTINF:1,\n\n1.ts\n",
         HlsPlaylist::KIND_MEDIA, {"1.ts"}, {}, false, 0, 1},
        {"too long a line drops its segment", "#EXTM3U\n#EXTINF:1,\n" + LongLine(HlsPlaylist::MAX_LINE_LENGTH + 1) + "\n#EXTINF:1,\nb.ts\n",
         HlsPlaylist::KIND_MEDIA, {"b.ts"}, {}, false, 0, 1},
        {"a line at the limit is kept", "#EXTM3U\n#EXTINF:1,\n" + LongLine(HlsPlaylist::MAX_LINE_LENGTH - 3) + "\n",
         HlsPlaylist::KIND_MEDIA, {LongLine(HlsPlaylist::MAX_LINE_LENGTH - 3)}, {}, false, 0, 0},
        {"control characters in a URI", std::string("#EXTM3U\n#EXTINF:1,\nbad\x01.ts\n#EXTINF:1,\ngood.ts\n"),
         HlsPlaylist::KIND_MEDIA, {"good.ts"}, {}, false, 1, 1},
        {"malformed numbers", "#EXTM3U\n#EXT-X-TARGETDURATION:abc\n#EXT-X-MEDIA-SEQUENCE:-4\n#EXTINF:nan,\n1.ts\n",
         HlsPlaylist::KIND_MEDIA, {"1.ts"}, {}, false, 0, 3},
        {"sequence beyond 64 bits", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999999\n#EXTINF:1,\n1.ts\n",
         HlsPlaylist::KIND_MEDIA, {"1.ts"}, {}, false, 0, 1},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        HlsPlaylist::Playlist_t playlist;
        EXPECT_EQ(HlsPlaylist::Parse(c.text, playlist), c.kind != HlsPlaylist::KIND_INVALID);
        EXPECT_EQ(playlist.kind, c.kind);
        std::vector<std::string> uris;
        std::vector<uint32_t> bandwidths;
        for (const auto& variant : playlist.variants)
        {
            uris.push_back(variant.uri);
            bandwidths.push_back(variant.bandwidth);
        }
        for (const auto& segment : playlist.segments)
        {
            uris.push_back(segment.uri);
        }
        EXPECT_EQ(uris, c.uris);
        EXPECT_EQ(bandwidths, c.bandwidths);
        EXPECT_EQ(playlist.endList, c.endList);
        if (!playlist.segments.empty())
        {
            EXPECT_EQ(playlist.segments.front().sequence, c.firstSequence);
        }
        EXPECT_EQ(playlist.malformedLines, c.malformed);
    }
}

// Keys apply to the segments after them until the next key line; a key that cannot be used
// must not leave the one before it in force.
TEST(HlsPlaylist, KeysDiscontinuitiesAndUnsupportedSegments)
{
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:10\n"
                             "#EXTINF:4,\nplain.ts\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin?token=a,b\",IV=0x000102030405060708090A0B0C0D0E0F\n"
                             "#EXTINF:4,\nwith-iv.ts\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nno-iv.ts\n"
                             "#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\nno-uri.ts\n"
                             "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"s\"\n#EXTINF:4,\nsample.ts\n"
                             "#EXT-X-KEY:METHOD=NONE\n#EXT-X-BYTERANGE:1000@0\n#EXTINF:4,\nrange.ts\n";
    HlsPlaylist::Playlist_t playlist;
    ASSERT_TRUE(HlsPlaylist::Parse(text, playlist));
    ASSERT_EQ(playlist.segments.size(), 6u);
    EXPECT_EQ(playlist.targetDuration, 4.0);
    const auto& s = playlist.segments;
    EXPECT_EQ(s[0].key.method, HlsPlaylist::KEY_NONE);
    EXPECT_EQ(s[1].key.method, HlsPlaylist::KEY_AES_128);
    EXPECT_EQ(s[1].key.uri, "key.bin?token=a,b");
    ASSERT_TRUE(s[1].key.hasIv);
    EXPECT_EQ(s[1].key.iv[0], 0x00);
    EXPECT_EQ(s[1].key.iv[15], 0x0F);
    EXPECT_EQ(s[2].key.uri, "k2.bin");
    EXPECT_FALSE(s[2].key.hasIv);
    EXPECT_TRUE(s[2].discontinuity);
    EXPECT_FALSE(s[3].discontinuity);
    EXPECT_EQ(s[2].sequence, 12u);
    EXPECT_EQ(s[3].key.method, HlsPlaylist::KEY_OTHER) << "AES-128 without a URI cannot be decrypted";
    EXPECT_EQ(s[4].key.method, HlsPlaylist::KEY_OTHER);
    EXPECT_EQ(s[5].key.method, HlsPlaylist::KEY_NONE);
    EXPECT_TRUE(s[5].byteRange);
    EXPECT_FALSE(s[4].byteRange);
    EXPECT_EQ(playlist.malformedLines, 1u);

    unsigned char key[16];
    EXPECT_TRUE(HlsPlaylist::ParseHex16("0x00112233445566778899AABBCCDDEEFF", key));
    EXPECT_EQ(key[15], 0xFF);
    EXPECT_FALSE(HlsPlaylist::ParseHex16("00112233", key));
    EXPECT_FALSE(HlsPlaylist::ParseHex16("0011223344556677889gAABBCCDDEEFF", key));
}

TEST(HlsPlaylist, BoundsWhatItKeeps)
{
    std::string text = "#EXTM3U\n";
    while (text.size() < HlsPlaylist::MAX_TEXT_SIZE + 1000)
    {
        text += "#EXTINF:1,\ns.ts\n";
    }
    HlsPlaylist::Playlist_t playlist;
    ASSERT_TRUE(HlsPlaylist::Parse(text, playlist));
    EXPECT_EQ(playlist.segments.size(), HlsPlaylist::MAX_ENTRIES);
}

struct ResolveCase
{
    const char* base;
    const char* ref;
    const char* expected;
};

TEST(HlsUri, ResolvesRelativeAndAbsoluteReferences)
{
    const std::vector<ResolveCase> cases = {
        {"http://h:8000/live/master.m3u8", "hd/index.m3u8", "http://h:8000/live/hd/index.m3u8"},
        {"http://h/live/master.m3u8?token=abc", "seg1.ts", "http://h/live/seg1.ts"},
        {"http://h/live/x/index.m3u8", "../seg.ts", "http://h/live/seg.ts"},
        {"http://h/live/index.m3u8", "/other/seg.ts", "http://h/other/seg.ts"},
        {"http://h/live/index.m3u8", "//cdn/seg.ts", "http://cdn/seg.ts"},
        {"https://h/a/index.m3u8", "http://cdn/b/../c/seg.ts?sig=1", "http://cdn/c/seg.ts?sig=1"},
        {"http://h/a/index.m3u8", "seg.ts?part=2", "http://h/a/seg.ts?part=2"},
        {"http://h/a/index.m3u8", "../../../../etc/passwd", "http://h/etc/passwd"},
        {"http://user:pw@h/a/i.m3u8", "s.ts", "http://user:pw@h/a/s.ts"},
        {"no-scheme/index.m3u8", "s.ts", ""},
    };
    for (const ResolveCase& c : cases)
    {
        EXPECT_EQ(FfUrl::Resolve(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
    }
}

// Push mode reads only inside the source's directory: anything that could leave it is refused.
TEST(HlsUri, ConfinedReferences)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"seg1.ts", true},
        {"hd/index.m3u8", true},
        {"a/b/c.ts?x=1", true},
        {"..seg.ts", true},
        {"../other/seg.ts", false},
        {"hd/../../other/seg.ts", false},
        {"./seg.ts", false},
        {"%2e%2e/seg.ts", false},
        {"a%2F..%2F..%2Fb.ts", false},
        {"/etc/passwd", false},
        {"\\\\server\\share.ts", false},
        {"http://elsewhere/seg.ts", false},
        {"file:///etc/passwd", false},
        {"//host/seg.ts", false},
        {"", false},
        {"seg\t.ts", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FfUrl::IsConfinedRelative(c.first), c.second) << c.first;
    }
}

TEST(HlsUri, MasksWhatLogLinesMustNotShow)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"rtsp://admin:s3cret@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
        {"rtmp://127.0.0.1:1935/live/STREAMKEY", "rtmp://127.0.0.1:1935/live/***"},
        {"rtmps://user:pw@host/app/key/more?x=1", "rtmps://***@host/app/***?***"},
        {"http://cdn/live/index.m3u8?token=abc&exp=1", "http://cdn/live/index.m3u8?***"},
        {"http://cdn/live/index.m3u8", "http://cdn/live/index.m3u8"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FfUrl::Mask(c.first), c.second);
    }
    EXPECT_EQ(FfUrl::MaskUrlsInText("Opening 'rtmp://h/live/KEY' for writing; also http://a:b@c/d?e=f."),
              "Opening 'rtmp://h/live/***' for writing; also http://***@c/d?***");
    EXPECT_EQ(FfUrl::WithCredentials("rtmp://h/app/key", "us er", "p@ss:w"), "rtmp://us%20er:p%40ss%3Aw@h/app/key");
    EXPECT_EQ(FfUrl::WithCredentials("rtmp://old:cred@h/app/key", "u", ""), "rtmp://u@h/app/key");
    EXPECT_EQ(FfUrl::WithCredentials("rtmp://h/app/key", "", "p"), "rtmp://h/app/key");
}
} // namespace
