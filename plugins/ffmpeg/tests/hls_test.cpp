// The HLS input against real servers: ffmpeg's HLS output served by python3 -m http.server, and
// nginx with WebDAV for push mode. Packets must come out exactly as the segments hold them.

#include "HlsInputTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>

using namespace FfTest;

namespace
{
// Three seconds in one-second segments give well over 100 packets; the input must deliver the
// concatenation of every segment's 188-byte packets in playlist order, byte for byte, and only
// then report end of reading.
TEST(HlsInput, PullDeliversEverySegmentPacketUnchangedThenEnds)
{
    TempDir dir;
    ASSERT_TRUE(MakeHls(dir.Path(), 3));
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    Input in;
    EXPECT_TRUE(in.input.Configure(Config(server.Url("index.m3u8"))));
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    const std::vector<std::string> expected = SegmentPackets(dir.Path());
    ASSERT_GT(expected.size(), 100u);
    EXPECT_TRUE(in.packets.Packets() == expected) << in.packets.Count() << " packets, expected " << expected.size();
    const Qor::HlsInputStatus_t status = in.input.GetStatus(true);
    EXPECT_EQ(status.segments, SegmentNames(dir.Path() + "/index.m3u8").size());
    EXPECT_EQ(status.cryptoMode, Qor::HLS_CRYPTO_MODE_NONE);
    EXPECT_EQ(in.input.GetStatus(false).segments, 0u) << "GetStatus(true) starts the count again";
    EXPECT_TRUE(in.input.GetProfileList().empty());
    EXPECT_GT(in.input.GetCalculatedBitrate(true), 0u);

    // Stopped, it keeps its last status; started again, it reads the stream again.
    in.input.Stop();
    EXPECT_EQ(in.Status(), Qor::HLS_STATUS_END_OF_READING);
    in.input.Start();
    // The log keeps the first run's packets, so a complete second reading doubles the count.
    ASSERT_TRUE(WaitFor([&] { return in.packets.Count() == 2 * expected.size(); }));
}

TEST(HlsInput, PullDecryptsAes128WithThePlaylistKeyOrTheConfiguredOne)
{
    TempDir dir;
    // These bytes are the ones written to key.bin, and the ones the configured key below spells
    // out in hex.
    const unsigned char key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    WriteFile(dir.Path() + "/key.bin", std::string(reinterpret_cast<const char*>(key), 16));
    // ffmpeg's key info file: the key URI to write into the playlist, the local key file, then the
    // IV, which matches iv above.
    WriteFile(dir.Path() + "/keyinfo", "key.bin\n" + dir.Path() + "/key.bin\n000102030405060708090a0b0c0d0e0f\n");
    ASSERT_TRUE(MakeHls(dir.Path(), 2, {"-hls_key_info_file", dir.Path() + "/keyinfo"}));
    // Confirms the segments really are encrypted before anything is compared.
    ASSERT_NE(ReadFile(dir.Path() + "/index.m3u8").find("METHOD=AES-128"), std::string::npos);
    std::vector<std::string> plain;
    for (const std::string& name : SegmentNames(dir.Path() + "/index.m3u8"))
    {
        // The expected packets come from the test's own Decrypt with the same key and IV,
        // independent of the input.
        plain.push_back(Decrypt(ReadFile(dir.Path() + "/" + name), key, iv));
    }
    const std::vector<std::string> expected = PacketsOf(plain);
    ASSERT_GT(expected.size(), 50u);
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    {
        // The first input lives only in this block, so its destructor stops it before the second
        // one starts.
        Input in;
        in.input.Configure(Config(server.Url("index.m3u8")));
        in.input.Start();
        ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
        EXPECT_TRUE(in.packets.Packets() == expected);
        EXPECT_EQ(in.input.GetStatus(false).cryptoMode, Qor::HLS_CRYPTO_MODE_AES_128);
    }
    // The key server is gone: the configured key decrypts, and it appears in no log line.
    ASSERT_EQ(unlink((dir.Path() + "/key.bin").c_str()), 0);
    // Capture starts before the input is built, so every line it logs is seen.
    TestSupport::StdoutCapture capture;
    Input in;
    Qor::HlsInputConfig_t config = Config(server.Url("index.m3u8"));
    config.cryptoMode = Qor::HLS_CRYPTO_MODE_AES_128;
    config.decryptionKey = "102132435465768798A9BACBDCEDFE0F";
    in.input.Configure(config);
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    EXPECT_TRUE(in.packets.Packets() == expected);
    // Configuring again logs the configuration a second time; the key's hex must appear in none of
    // the captured text.
    in.input.Configure(config); // logged lines of a second configuration too
    EXPECT_EQ(capture.Text().find("102132435465768798A9BACBDCEDFE0F"), std::string::npos);
}

// A master playlist: the profile list comes from it; nothing is read until a profile is chosen.
TEST(HlsInput, MasterPlaylistGivesTheProfileList)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir.Path() + "/low").c_str(), 0755), 0);
    ASSERT_TRUE(MakeHls(dir.Path() + "/low", 2));
    // The copy makes hd byte-identical to low, so both profiles hold the same number of packets.
    TestSupport::RunOrFail({"cp", "-r", dir.Path() + "/low", dir.Path() + "/hd"});
    WriteFile(dir.Path() + "/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=160x120\nlow/index.m3u8\n"
                                           "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nhd/index.m3u8\n");
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    Input in;
    in.input.Configure(Config(server.Url("master.m3u8")));
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_NO_PROFILE_SELECTED));
    const Qor::HlsInputProfileList_t profiles = in.input.GetProfileList();
    ASSERT_EQ(profiles.size(), 2u);
    // Profile URLs are kept as the master writes them, relative and unresolved.
    EXPECT_EQ(profiles[0].url, "low/index.m3u8");
    EXPECT_EQ(profiles[0].bandwidth, 800000u);
    EXPECT_EQ(profiles[1].url, "hd/index.m3u8");
    EXPECT_EQ(profiles[1].bandwidth, 2500000u);
    // Discovery alone delivers nothing while no profile is chosen.
    EXPECT_EQ(in.packets.Count(), 0u);

    // Chosen by the URI as the master writes it, or as a full URL.
    in.input.Configure(Config(server.Url("master.m3u8"), "hd/index.m3u8"));
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    EXPECT_TRUE(in.packets.Packets() == SegmentPackets(dir.Path() + "/hd"));
    in.input.Configure(Config(server.Url("master.m3u8"), server.Url("low/index.m3u8")));
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    // hd's packets are still in the log, and hd equals low, so the log now holds twice low's
    // count.
    EXPECT_EQ(in.packets.Count(), 2 * SegmentPackets(dir.Path() + "/low").size());
}

// Live playlists that the test rewrites: reading goes on as segments are added, the chosen
// profile leaving the master gives 5, its return resumes reading, the end list gives 7.
TEST(HlsInput, StatusFollowsTheLivePlaylists)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir.Path() + "/hd").c_str(), 0755), 0);
    ASSERT_TRUE(MakeHls(dir.Path() + "/hd", 3));
    const std::vector<std::string> names = SegmentNames(dir.Path() + "/hd/index.m3u8");
    ASSERT_EQ(names.size(), 3u);
    const std::string hd = dir.Path() + "/hd";
    // Rewrites live.m3u8 with the first count segments and the end list only when ended;
    // WriteFile's rename means the input never sees half a playlist.
    auto live = [&](size_t count, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (size_t i = 0; i < count; ++i)
        {
            text += "#EXTINF:1.0,\n" + names[i] + "\n";
        }
        WriteFile(hd + "/live.m3u8", text + (ended ? "#EXT-X-ENDLIST\n" : ""));
    };
    auto packetsOf = [&](size_t count) {
        std::vector<std::string> contents;
        for (size_t i = 0; i < count; ++i)
        {
            contents.push_back(ReadFile(hd + "/" + names[i]));
        }
        return PacketsOf(contents);
    };
    // The low directory is never created; only hd/live.m3u8 is served and read.
    const std::string both = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow/live.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=900000\nhd/live.m3u8\n";
    WriteFile(dir.Path() + "/master.m3u8", both);
    live(1, false);
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    Input in;
    in.input.Configure(Config(server.Url("master.m3u8"), "hd/live.m3u8"));
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_READING));
    ASSERT_TRUE(WaitFor([&] { return in.packets.Count() == packetsOf(1).size(); }));
    live(2, false);
    // A second segment added to the live playlist is fetched without any call to the input.
    ASSERT_TRUE(WaitFor([&] { return in.packets.Count() == packetsOf(2).size(); }));

    WriteFile(dir.Path() + "/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow/live.m3u8\n");
    // Removing the chosen profile from the master gives PROFILE_NOT_FOUND, and the profile list
    // shrinks to the one left.
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_PROFILE_NOT_FOUND));
    EXPECT_EQ(in.input.GetProfileList().size(), 1u);

    live(3, true);
    // The third segment and the end list are written before hd returns to the master, so reading
    // resumes and then ends.
    WriteFile(dir.Path() + "/master.m3u8", both);
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    // Exact equality shows the first two segments were not delivered again after the gap and the
    // third was not skipped.
    EXPECT_TRUE(in.packets.Packets() == packetsOf(3)) << "each segment once, none lost";
}

struct FailureCase
{
    const char* name;
    std::string url; // "%" stands for the web server's address
    // Whether Configure is expected to accept the URL.
    bool configures;
    Qor::HlsStatus_e status;
};

TEST(HlsInput, FailuresHaveTheirStatus)
{
    TempDir dir;
    // error.m3u8 is HTML, empty-master has a STREAM-INF tag with no URI line after it, and fmp4
    // declares an EXT-X-MAP init section.
    WriteFile(dir.Path() + "/error.m3u8", "<html><body>Not a playlist</body></html>\n");
    WriteFile(dir.Path() + "/empty-master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n");
    WriteFile(dir.Path() + "/fmp4.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\na.m4s\n");
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    const std::string base = server.Url("");
    // A port from FreePort on which no server is started, so the connection fails.
    const unsigned short closed = TestSupport::FreePort(SOCK_STREAM);
    const std::vector<FailureCase> cases = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closed) + "/index.m3u8", true, Qor::HLS_STATUS_UNABLE_PROCESS_INPUT},
        {"missing playlist", base + "missing.m3u8", true, Qor::HLS_STATUS_UNABLE_PROCESS_INPUT},
        {"not a playlist", base + "error.m3u8", true, Qor::HLS_STATUS_PARSE_PROFILES_FAIL},
        {"master without variants", base + "empty-master.m3u8", true, Qor::HLS_STATUS_PARSE_PROFILES_FAIL},
        {"fragmented MP4", base + "fmp4.m3u8", true, Qor::HLS_STATUS_UNABLE_PROCESS_INPUT},
        {"not http", "ftp://127.0.0.1/index.m3u8", false, Qor::HLS_STATUS_INVALID},
        {"a file", "file:///etc/passwd", false, Qor::HLS_STATUS_INVALID},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Input in;
        Qor::HlsInputConfig_t config = Config(c.url);
        // Ten times shorter than Config's 3000, so each failing case settles quickly.
        config.discoveryTimeout = 300;
        // Non-HTTP URLs are refused by Configure itself; Start then leaves the status at INVALID.
        EXPECT_EQ(in.input.Configure(config), c.configures);
        in.input.Start();
        EXPECT_TRUE(in.WaitStatus(c.status));
        EXPECT_EQ(in.packets.Count(), 0u);
    }
    // A configured key that is no key makes the configuration unusable.
    Input in;
    Qor::HlsInputConfig_t config = Config(base + "index.m3u8");
    config.cryptoMode = Qor::HLS_CRYPTO_MODE_AES_128;
    // Four hex digits, where a 16-byte key needs 32.
    config.decryptionKey = "0011";
    EXPECT_FALSE(in.input.Configure(config));
    in.input.Start();
    // Read at once, without waiting: a refused configuration never begins reading.
    EXPECT_EQ(in.Status(), Qor::HLS_STATUS_INVALID);
}

// The address stands for a host name: every request to it names that host.
TEST(HlsInput, HostHeaderNamesTheReplacedHost)
{
    TempDir work;
    const std::string root = work.Path() + "/media";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/vod").c_str(), 0755), 0);
    ASSERT_TRUE(MakeHls(root + "/vod", 2));
    Nginx nginx(work.Path(), root);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();
    Input in;
    // Only the Host header changes; the connection still goes to nginx's address.
    Qor::HlsInputConfig_t config = Config(nginx.Url("vod/index.m3u8"));
    config.replacedHostName = "origin.example";
    in.input.Configure(config);
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    EXPECT_TRUE(in.packets.Packets() == SegmentPackets(root + "/vod"));
    const std::string log = nginx.AccessLog();
    // The access log's format starts each line with the Host header; the trailing 20 matches any
    // 20x status.
    EXPECT_NE(log.find("origin.example:8080 GET /vod/index.m3u8 20"), std::string::npos) << log;
    EXPECT_NE(log.find("origin.example:8080 GET /vod/seg000.ts 20"), std::string::npos) << log;
    // No request carried the literal address as its Host.
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

// Push mode: an encoder pushes with HTTP PUT into nginx; the input reads it back through nginx.
TEST(HlsInput, PushReadsWhatTheEncoderPushedThroughNginx)
{
    TempDir work;
    const std::string root = work.Path() + "/media";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    Nginx nginx(work.Path(), root);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();
    std::vector<std::string> args = MediaArgs(3);
    // ffmpeg uploads with PUT into nginx's WebDAV location under /.hls/, where
    // create_full_put_path makes src1/live.
    args.insert(args.end(), {"-f", "hls", "-method", "PUT", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type",
                             "vod", nginx.Url(".hls/src1/live/index.m3u8")});
    ASSERT_EQ(TestSupport::Run(args), 0) << nginx.ErrorLog();
    const std::string pushed = root + "/.hls/src1/live";
    // The upload must have produced all three segments before the input is started.
    ASSERT_EQ(SegmentNames(pushed + "/index.m3u8").size(), 3u) << nginx.AccessLog();

    Input in;
    // In push mode the profile location is the pushed playlist's own URL.
    Qor::HlsInputConfig_t config = Config(nginx.Url(".hls/src1/live/index.m3u8"), nginx.Url(".hls/src1/live/index.m3u8"));
    config.mode = Qor::HLS_MODE_PUSH;
    EXPECT_TRUE(in.input.Configure(config));
    in.input.Start();
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING));
    EXPECT_TRUE(in.packets.Packets() == SegmentPackets(pushed));
}

// A pushed playlist is outside input: what it names must lie inside the source's directory.
TEST(HlsInput, PushRefusesWhatLiesOutsideTheSourceDirectory)
{
    TempDir work;
    const std::string root = work.Path() + "/media";
    const std::string other = root + "/.hls/src2";
    const std::string mine = root + "/.hls/src1";
    // src2 is another source's directory; the playlist in src1 names its segment by a parent path,
    // an encoded parent path, an absolute path, a full URL and, last, a symbolic link inside src1.
    TestSupport::RunOrFail({"mkdir", "-p", other, mine});
    ASSERT_TRUE(MakeHls(other, 1));
    // By name the link lies inside src1, so the input requests it; nginx's disable_symlinks
    // answers 403.
    ASSERT_EQ(symlink((other + "/seg000.ts").c_str(), (mine + "/link.ts").c_str()), 0);
    WriteFile(mine + "/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                    "#EXTINF:1,\n../src2/seg000.ts\n#EXTINF:1,\n%2e%2e/src2/seg000.ts\n"
                                    "#EXTINF:1,\n/.hls/src2/seg000.ts\n#EXTINF:1,\nhttp://127.0.0.1:8080/.hls/src2/seg000.ts\n"
                                    "#EXTINF:1,\nlink.ts\n#EXT-X-ENDLIST\n");
    Nginx nginx(work.Path(), root);
    ASSERT_TRUE(nginx.Ok()) << nginx.ErrorLog();
    TestSupport::StdoutCapture capture;
    Input in;
    Qor::HlsInputConfig_t config = Config(nginx.Url(".hls/src1/index.m3u8"), nginx.Url(".hls/src1/index.m3u8"));
    config.mode = Qor::HLS_MODE_PUSH;
    in.input.Configure(config);
    in.input.Start();
    // Its last segment could not be fetched: the stream was not read to its end.
    ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT));
    // No entry yields packets: the four outside URIs are refused and link.ts fails.
    EXPECT_EQ(in.packets.Count(), 0u);
    const std::string log = nginx.AccessLog();
    // None of the outside URIs reached the web server.
    EXPECT_EQ(log.find("/.hls/src2/"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /.hls/src1/link.ts 403"), std::string::npos) << "the web server follows no link: " << log;
    // The refusal is logged once for the whole playlist, not once for each refused URI.
    EXPECT_EQ(capture.Count("outside what may be read"), 1u) << "one line, not one per URI";

    // A push URL that itself leaves the push directory is no configuration.
    Input bad;
    // The .. in the configured URL leads out of src1 into src2.
    config.url = nginx.Url(".hls/src1/../src2/index.m3u8");
    EXPECT_FALSE(bad.input.Configure(config));
}

// Real-time delivery follows the PCR: three seconds of stream take no less than about three
// seconds to deliver, and the read-ahead queue never holds more than its bound.
TEST(HlsInput, RealTimeDeliveryIsPacedAndTheQueueBounded)
{
    TempDir dir;
    ASSERT_TRUE(MakeHls(dir.Path(), 3));
    HttpServer server(dir.Path());
    ASSERT_TRUE(server.Ok());
    Input in;
    in.input.SetRealTimeDelivery(true);
    // The read-ahead queue bound that largest is checked against below.
    in.input.SetMaxQueueSize(300);
    in.input.Configure(Config(server.Url("index.m3u8")));
    const auto start = std::chrono::steady_clock::now();
    in.input.Start();
    uint64_t largest = 0;
    // WaitFor polls every 10 ms, so largest is a sampled maximum of the queue size.
    ASSERT_TRUE(WaitFor([&] {
        largest = std::max<uint64_t>(largest, in.input.GetQueuedPackets());
        return in.Status() == Qor::HLS_STATUS_END_OF_READING;
    }));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Three seconds of stream, with slack below 3000 ms because the first packet is due as soon as
    // it arrives.
    EXPECT_GE(elapsed.count(), 2500) << "three seconds of stream";
    EXPECT_LE(largest, 300u);
    // A non-empty queue shows packets really waited for their due time.
    EXPECT_GT(largest, 0u);
    // Pacing changes only when packets leave, never their bytes or their order.
    EXPECT_TRUE(in.packets.Packets() == SegmentPackets(dir.Path()));
}
} // namespace
