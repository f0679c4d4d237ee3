// Our RIST output's links: weights by bandwidth, primary and backup, bonding and seamless
// duplication, status rows by link key, and what this RIST library cannot do.

#include "RistPeerSupport.h"

#include "RistLibrary.h"

using namespace RistTest;

namespace
{
// The share each link gets, from its bandwidth limit.
TEST(RistWeights, BandwidthWeightTable)
{
    struct Case
    {
        uint32_t limit;
        bool bonded;
        int weight;
    };
    const Case cases[] = {
        {10000000, false, 10}, {5999999, false, 5}, {999999, false, 0},  {0, false, 0},
        {10000000, true, 10},  {999999, true, 1},   {0, true, 1},        {4294967295u, true, 4294},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.weight, VideoLanRistOutputSocketGroup::BandwidthWeight(c.limit, c.bonded))
            << c.limit << (c.bonded ? " bonded" : "");
    }
}

// Receivers of our own layer, one per port, so the group's links connect.
class Receivers
{
public:
    explicit Receivers(const std::vector<unsigned short>& ports)
    {
        for (unsigned short port : ports)
        {
            Add(port);
        }
    }
    void Add(unsigned short port)
    {
        std::unique_ptr<RistLib::Context> context(
            RistLib::Context::CreateReceiver(1, RistLib::GetLogSettings(RIST_LOG_DISABLE)));
        context->InstallHandlers(false);
        rist_peer_config config{};
        rist_peer_config_defaults_set(&config);
        snprintf(config.address, sizeof(config.address), "@127.0.0.1:%u", port);
        config.keepalive_interval = 100;
        config.session_timeout = 1000;
        context->CreatePeer(0, config, {});
        context->Start();
        m_Contexts[port] = std::move(context);
    }
    void Remove(unsigned short port)
    {
        m_Contexts.erase(port);
    }

private:
    std::map<unsigned short, std::unique_ptr<RistLib::Context>> m_Contexts;
};

// Links as the weights see them: each row is a configuration, the receivers that answer, and
// the weight every link then carries. -1 is off the air (no library peer at all); a link on the
// air whose receiver does not answer takes every packet (0) rather than a share.
TEST(RistWeights, GroupWeightsTable)
{
    struct Link
    {
        uint32_t limit;
        bool backup;
        bool enabled;
        bool answers;
    };
    struct Row
    {
        const char* name;
        Qor::RistBondingMode_e bonding;
        Qor::RistSeamlessMode_e seamless;
        std::vector<Link> links;
        std::vector<int> weights;
    };
    const Row rows[] = {
        {"two primaries and a backup", Qor::RIST_BONDING_OFF, Qor::RIST_SEAMLESS_OFF,
         {{10000000, false, true, true}, {5999999, false, true, true}, {2000000, true, true, true}}, {10, 5, -1}},
        {"a backup that has not answered is off the air too", Qor::RIST_BONDING_OFF, Qor::RIST_SEAMLESS_OFF,
         {{10000000, false, true, true}, {2000000, true, true, false}}, {10, -1}},
        {"a primary that has not answered takes every packet, not a share", Qor::RIST_BONDING_OFF,
         Qor::RIST_SEAMLESS_OFF, {{10000000, false, true, true}, {5000000, false, true, false}}, {10, 0}},
        {"a disabled primary is never on the air; the backup carries", Qor::RIST_BONDING_OFF, Qor::RIST_SEAMLESS_OFF,
         {{10000000, false, false, true}, {2000000, true, true, true}}, {-1, 2}},
        {"bonded links below 1 Mbit/s keep a share", Qor::RIST_BONDING_ON, Qor::RIST_SEAMLESS_OFF,
         {{500000, false, true, true}, {0, false, true, true}, {3000000, false, true, true}}, {1, 1, 3}},
        {"seamless: every link on the air gets every packet", Qor::RIST_BONDING_OFF, Qor::RIST_SEAMLESS_ON,
         {{1000000, false, true, true}, {1000000, false, true, true}, {1000000, false, true, false}}, {0, 0, 0}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Qor::RistOutputConfig_t config = OutputConfig(VARIANTS[1], 0);
        config.interfaces.clear();
        config.bondingMode = row.bonding;
        config.seamlessMode = row.seamless;
        std::vector<unsigned short> answering;
        for (size_t i = 0; i < row.links.size(); ++i)
        {
            Qor::RistOutputInterfaceConfig_t link;
            link.destinationAddress = Zu::CIpAddress(std::string("127.0.0.1"));
            link.destinationPort = EvenPort();
            link.localPort = 0;
            link.bandwidthLimit = row.links[i].limit;
            link.priorityBackup = row.links[i].backup;
            link.linkEnabled = row.links[i].enabled;
            config.interfaces[i + 1] = link;
            if (row.links[i].answers)
            {
                answering.push_back(link.destinationPort);
            }
        }
        Receivers receivers(answering);
        unsigned int flowId = 0;
        VideoLanRistOutputSocketGroup group(config, flowId);
        group.Connect();
        ASSERT_TRUE(WaitFor([&] {
            group.GetGroupState();
            for (size_t i = 0; i < row.links.size(); ++i)
            {
                // Links that answer and are meant to be on the air connect; the rest are settled
                // once their weights are.
                if (row.links[i].answers && row.weights[i] >= 0 &&
                    group.GetConnectState(i) != Qor::RIST_CONNECTION_CONNECTED)
                {
                    return false;
                }
                if (row.weights[i] != group.GetSocket()->GetPeerWeight(i))
                {
                    return false;
                }
            }
            return true;
        }));
        RistLib::Context* context = group.GetSocket()->GetContext();
        for (size_t i = 0; i < row.links.size(); ++i)
        {
            EXPECT_EQ(row.weights[i], group.GetSocket()->GetPeerWeight(i)) << "link " << i + 1;
            EXPECT_EQ(row.weights[i] >= 0, context->HasLibPeer(group.GetSocket()->GetGroupPeer(i)))
                << "link " << i + 1 << " on the air";
        }
    }
}

// When both primaries are lost, the backup is put back on the air: it waits for its receiver
// like a new link and then gets its own share, while the primaries stay on the air taking every
// packet until their receivers answer again; then the backup goes off the air once more.
TEST(RistWeights, TheBackupTakesOverWhenThePrimariesAreLostAndGivesBack)
{
    Qor::RistOutputConfig_t config = OutputConfig(VARIANTS[1], 0);
    config.interfaces.clear();
    std::vector<unsigned short> ports;
    for (uint64_t key = 1; key <= 3; ++key)
    {
        Qor::RistOutputInterfaceConfig_t link;
        link.destinationAddress = Zu::CIpAddress(std::string("127.0.0.1"));
        link.destinationPort = EvenPort();
        link.localPort = 0;
        link.bandwidthLimit = static_cast<uint32_t>(key) * 2000000;
        link.priorityBackup = key == 3;
        config.interfaces[key] = link;
        ports.push_back(link.destinationPort);
    }
    Receivers receivers(ports);
    unsigned int flowId = 0;
    VideoLanRistOutputSocketGroup group(config, flowId);
    group.Connect();
    VideoLanRistOutputSocket& socket = *group.GetSocket();
    ASSERT_TRUE(WaitFor([&] {
        group.GetGroupState();
        return socket.GetPeerWeight(2) == -1 && socket.GetPeerWeight(0) == 2 && socket.GetPeerWeight(1) == 4;
    }));
    EXPECT_EQ(Qor::RIST_CONNECTION_INVALID, group.GetConnectState(2)) << "off the air reads as idle";
    receivers.Remove(ports[0]);
    receivers.Remove(ports[1]);
    ASSERT_TRUE(WaitFor([&] {
        group.GetGroupState();
        return socket.GetPeerWeight(2) == 6;
    }));
    EXPECT_EQ(RIST_SOCKET_STATE_CONNECTED, group.GetGroupState());
    EXPECT_EQ(0, socket.GetPeerWeight(0));
    EXPECT_EQ(0, socket.GetPeerWeight(1));

    receivers.Add(ports[1]);
    ASSERT_TRUE(WaitFor([&] {
        group.GetGroupState();
        return socket.GetPeerWeight(1) == 4 && socket.GetPeerWeight(2) == -1;
    }));
    EXPECT_FALSE(socket.GetContext()->HasLibPeer(socket.GetGroupPeer(2)));
    EXPECT_EQ(0, socket.GetPeerWeight(0));
}

// Links keyed 1 and 3 (the second link's interface was not found): the rows follow the keys,
// and the row without a link is left as the caller made it.
TEST_F(RistPeerTest, StatusRowsFollowTheLinkKey)
{
    const unsigned short port1 = EvenPort();
    const unsigned short port3 = EvenPort();
    Receivers receivers({port3});
    Qor::RistOutputConfig_t config = OutputConfig(VARIANTS[1], port1);
    Qor::RistOutputInterfaceConfig_t third = config.interfaces[1];
    third.destinationPort = port3;
    config.interfaces[3] = third;
    VideoLanRistTsOutput output;
    output.Configure(config);
    ASSERT_TRUE(WaitFor([&] { return output.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));
    Qor::RistOutputStatus_t status;
    status.linksStatus[1];
    status.linksStatus[2].remotePort = 4242;
    status.linksStatus[3];
    ASSERT_TRUE(output.GetStatus(status));
    EXPECT_EQ(port1, status.linksStatus[1].remotePort);
    EXPECT_NE(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[1].connectionState);
    EXPECT_EQ(4242, status.linksStatus[2].remotePort);
    EXPECT_EQ(Qor::RIST_CONNECTION_INVALID, status.linksStatus[2].connectionState);
    EXPECT_EQ(port3, status.linksStatus[3].remotePort);
    EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTED, status.linksStatus[3].connectionState);
}

// DTLS is not in this library: the output never connects (nothing goes out in the clear) and
// says so once; FEC is not either: media still goes out.
TEST_F(RistPeerTest, WhatTheLibraryCannotDoIsReportedOnce)
{
    const unsigned short port = EvenPort();
    Receivers receivers({port});
    TestSupport::StdoutCapture capture;
    Qor::RistOutputConfig_t dtls = OutputConfig(VARIANTS[1], port);
    dtls.cryptoMode = Qor::RIST_CRYPTO_DTLS;
    VideoLanRistTsOutput first;
    first.Configure(dtls);
    VideoLanRistTsOutput second;
    second.Configure(dtls);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(Qor::RIST_CONNECTION_CONNECTED, first.GetConnectionState());
    Qor::RistOutputStatus_t status;
    status.linksStatus[1];
    first.GetStatus(status);
    EXPECT_NE(Qor::RIST_CONNECTION_CONNECTED, status.connectionState);

    Qor::RistOutputConfig_t fec = OutputConfig(VARIANTS[1], port);
    fec.fecEnabled = true;
    fec.fecColumns = 5;
    fec.fecRows = 5;
    VideoLanRistTsOutput third;
    third.Configure(fec);
    ASSERT_TRUE(WaitFor([&] { return third.GetConnectionState() == Qor::RIST_CONNECTION_CONNECTED; }));
    const std::string text = capture.Text();
    const std::string line = "DTLS encryption is not supported by this RIST library";
    ASSERT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(std::string::npos, text.find("Column and row FEC is not supported by this RIST library")) << text;
}
} // namespace
