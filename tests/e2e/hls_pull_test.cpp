// HLS pulled from python3 -m http.server through qor-server: a master playlist's chosen variant
// goes through a route to an MPEG/IP destination packet for packet, and the source's status
// record lists the master's profiles.

#include "MediaE2eSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using MediaE2e::WaitFor;

class HlsPullTest : public MediaE2e::MediaGatewayTest
{
};

std::vector<std::string> SegmentPackets(const std::string& dir)
{
    std::vector<std::string> contents;
    for (const std::string& name : FfTest::SegmentNames(dir + "/index.m3u8"))
    {
        contents.push_back(FfTest::ReadFile(dir + "/" + name));
    }
    return FfTest::PacketsOf(contents);
}

TEST_F(HlsPullTest, TheChosenVariantLeavesTheRoutePacketForPacket)
{
    const std::string site = m_Work.Path() + "/site";
    ASSERT_EQ(0, mkdir(site.c_str(), 0755));
    ASSERT_EQ(0, mkdir((site + "/hd").c_str(), 0755));
    ASSERT_EQ(0, mkdir((site + "/low").c_str(), 0755));
    ASSERT_TRUE(FfTest::MakeHls(site + "/hd", 3));
    ASSERT_TRUE(FfTest::MakeHls(site + "/low", 1));
    FfTest::WriteFile(site + "/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000\nlow/index.m3u8\n"
                                             "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nhd/index.m3u8\n");
    FfTest::HttpServer server(site);
    ASSERT_TRUE(server.Ok());
    const std::vector<std::string> expected = SegmentPackets(site + "/hd");
    ASSERT_GT(expected.size(), 300u);

    WriteHlsSource("h1", "mode: HLS_MODE_PULL url: '" + server.Url("master.m3u8") +
                             "' profileUrl: 'hd/index.m3u8' discoveryTimeout: 3000");
    WriteRoute("r1", "HlsSource", "h1", "", "", "MpegIpDestination", "dst");

    // Every packet of the variant's segments leaves the destination, in order and unchanged
    // (the destination sends whole datagrams of 7: the last few may wait for more).
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->Packets().size() + 7 > expected.size(); }))
        << m_pCapture->Packets().size() << " of " << expected.size() << " packets\n" << m_Gateway.Out();
    const std::vector<std::string> received = m_pCapture->Packets();
    ASSERT_LE(received.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < received.size(); ++i)
    {
        differing += received[i] == expected[i] ? 0 : 1;
    }
    EXPECT_EQ(0u, differing);

    // The status lists the master's profiles, the source was reading, then read to the end.
    std::vector<QorProto::HlsSourceStatus> statuses;
    ASSERT_TRUE(WaitFor([&] {
        statuses = Payloads<QorProto::HlsSourceStatusEvent>("HlsSourceStatusStream", "h1");
        return !statuses.empty() && statuses.back().connectionstate() ==
                                        QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_END_OF_READING;
    }));
    ASSERT_EQ(2, statuses.back().profiles_size());
    EXPECT_EQ("low/index.m3u8", statuses.back().profiles(0).url());
    EXPECT_EQ(300000u, statuses.back().profiles(0).bandwidth());
    EXPECT_EQ("hd/index.m3u8", statuses.back().profiles(1).url());
    EXPECT_EQ(2500000u, statuses.back().profiles(1).bandwidth());
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_UNSECURED,
              statuses.back().decryptionstate());
    bool reading = false;
    for (const QorProto::HlsSourceStatus& status : statuses)
    {
        reading = reading ||
                  status.connectionstate() == QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_READING;
    }
    EXPECT_TRUE(reading);
    const auto ts = Payloads<QorProto::TsStatusEvent>("HlsSourceTsStatusStream", "h1");
    bool synced = false;
    for (const QorProto::TsStatus& status : ts)
    {
        synced = synced || (status.sync() && status.packetsper() == 7);
    }
    EXPECT_TRUE(synced);
}
} // namespace

// A live stream written by ffmpeg in real time into the web server's directory, started before
// the gateway so that its first segments are there when the source is made; an MPEG/IP backup
// fed from the output link's far side (one veth pair less to make).
class HlsLiveFailoverTest : public MediaE2e::MediaGatewayTest
{
protected:
    void SetUp() override
    {
        m_Site = m_Work.Path() + "/site";
        ASSERT_EQ(0, mkdir(m_Site.c_str(), 0755));
        m_pEncoder.reset(new MediaE2e::LiveHls(m_Site + "/index.m3u8", 60, 2));
        MediaE2e::MediaGatewayTest::SetUp();
    }
    void TearDown() override
    {
        MediaE2e::MediaGatewayTest::TearDown();
        m_pEncoder.reset();
    }

    std::string m_Site;
    std::unique_ptr<MediaE2e::LiveHls> m_pEncoder;
};

// A live stream read from the web server: the web server going away raises "HLS Receive
// Connection" and the route leaves it for its MPEG/IP backup; the same server back on the same
// port clears the alarm and the route returns to the HLS source.
TEST_F(HlsLiveFailoverTest, TheServerGoingAwayFailsTheRouteOverAndItsReturnRestoresIt)
{
    const std::string& site = m_Site;
    ASSERT_TRUE(WaitFor([&] { return FfTest::SegmentNames(site + "/index.m3u8").size() >= 2; }));
    std::unique_ptr<FfTest::HttpServer> server(new FfTest::HttpServer(site));
    ASSERT_TRUE(server->Ok());
    const unsigned short port = server->Port();

    E2e::Sender backup(m_pOut->Ns(), m_pOut->RemoteAddress(), "239.20.2.2", 6002, 0x200);
    backup.Start();
    WriteMpegIpSource("b1", "if-out", "239.20.2.2", 6002);
    WriteHlsSource("h1", "mode: HLS_MODE_PULL url: '" + server->Url("index.m3u8") + "' discoveryTimeout: 1000");
    WriteRoute("r1", "HlsSource", "h1", "MpegIpSource", "b1", "MpegIpDestination", "dst");

    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "HlsSource-h1" && InSync("HlsSourceTsStatusStream", "h1"); }))
        << ActiveSource("r1") << "\n" << m_Gateway.Out();
    // The live stream's own packets leave the destination (ffmpeg's video PID).
    m_pCapture->Clear();
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x100) > 100; }));
    EXPECT_TRUE(Alarm("HLS Receive Connection", "h1").empty());

    server.reset();
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-b1"; })) << ActiveSource("r1");
    ASSERT_TRUE(WaitFor([&] { return !Alarm("HLS Receive Connection", "h1").empty(); }));
    EXPECT_EQ(2, Alarm("HLS Receive Connection", "h1").back());
    m_pCapture->Clear();
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x200) > 100; }));

    server.reset(new FfTest::HttpServer(site, port));
    ASSERT_TRUE(server->Ok());
    ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "HlsSource-h1"; })) << ActiveSource("r1");
    ASSERT_TRUE(WaitFor([&] { return Alarm("HLS Receive Connection", "h1").back() == 1; }));
    m_pCapture->Clear();
    ASSERT_TRUE(WaitFor([&] { return m_pCapture->PidCount(0x100) > 100; }));
}
