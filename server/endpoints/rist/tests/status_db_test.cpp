// What the two RIST records publish and raise, driven by worker statuses made in the test
// (the records' own workers have no plug-in here, so no status of theirs interferes): the
// connection and lost-packets alarm edges, the receiver alarm of a destination, the status
// rows (a destination's rows by link key), disabled records, clamps, and the log texts.

#include "EndpointTestSupport.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
class RistStatusTest : public testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        // No scheduler: only the statuses the test hands over are published.
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_pParts->SetInterface("if-1", "lo", "127.0.0.1", 8, false);
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
    }

    std::vector<int> Alarm(const std::string& message, const std::string& id)
    {
        return m_pParts->AlarmTransitions(message, id);
    }

    template<class Event>
    Event Last(const std::string& stream)
    {
        const std::vector<Event> events = m_pParts->Read<Event>(stream);
        return events.empty() ? Event() : events.back();
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};

QorProto::RistSource Source(bool active)
{
    QorProto::RistSource source;
    source.set_label("camera");
    source.set_active(active);
    source.set_routeactive(true);
    source.set_groupactive(true);
    QorProto::RistSourceLink* link = source.add_links();
    link->set_networkinterfaceid("if-1");
    link->set_destinationaddress("127.0.0.1");
    link->set_destinationport(6000);
    link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
    return source;
}

Qor::RistInputStatus_t InputStatus(Qor::RistConnectionState_e state, uint64_t lost)
{
    Qor::RistInputStatus_t status;
    status.connectionState = state;
    status.lostPackets = lost;
    status.linksStatus[1].connectionState = state;
    status.linksStatus[1].remoteAddress = Zu::CIpAddress("10.1.2.3");
    status.linksStatus[1].remotePort = 1968;
    return status;
}

TEST_F(RistStatusTest, SourceAlarmsAndStatus)
{
    EndpointTest::StdoutCapture capture;
    RistReceiveDb db("src", m_pParts->m_Context, "Route 1");
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_DISABLED,
              Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload().connectionstate());
    db.Set(Source(true));
    EXPECT_EQ(std::set<unsigned long>{1}, db.GetLinkRows());

    // Each status in turn: the alarms it leaves raised (connection, lost packets).
    struct Step
    {
        Qor::RistConnectionState_e state;
        uint64_t lost;
        std::vector<int> connection;
        std::vector<int> lostPackets;
    };
    const Step steps[] = {
        {Qor::RIST_CONNECTION_CONNECTING, 0, {2}, {}},
        {Qor::RIST_CONNECTION_CONNECTED, 0, {2, 1}, {}},
        {Qor::RIST_CONNECTION_CONNECTED, 5, {2, 1}, {2}},
        {Qor::RIST_CONNECTION_CONNECTED, 9, {2, 1}, {2}},
        {Qor::RIST_CONNECTION_CONNECTED, 9, {2, 1}, {2, 1}},
        {Qor::RIST_CONNECTION_DEAD, 9, {2, 1, 2}, {2, 1}},
        {Qor::RIST_CONNECTION_CONNECTED, 0, {2, 1, 2, 1}, {2, 1}},
    };
    for (const Step& step : steps)
    {
        db.UpdateRistInputStatus(InputStatus(step.state, step.lost));
        EXPECT_EQ(step.connection, Alarm("RIST Receive Connection", "src")) << step.state << "/" << step.lost;
        EXPECT_EQ(step.lostPackets, Alarm("RIST Receive Lost Packets", "src")) << step.state << "/" << step.lost;
    }
    const QorProto::RistSourceStatus status =
        Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload();
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTED, status.connectionstate());
    ASSERT_EQ(1, status.links_size());
    EXPECT_EQ("10.1.2.3", status.links(0).remoteaddress());
    EXPECT_EQ(1968u, status.links(0).remoteport());
    const std::vector<LogProto::Log> alarms = m_pParts->Alarms("RIST Receive Connection", "src");
    EXPECT_EQ("RistSource", alarms.back().locationtype());
    EXPECT_EQ("Route 1", alarms.back().locationlabel());
    EXPECT_EQ("camera", alarms.back().devicelabel());

    // Clamps: every published number, the per-link counters included.
    Qor::RistInputStatus_t huge = InputStatus(Qor::RIST_CONNECTION_CONNECTED, 0);
    huge.upTime = huge.receivedBytes = huge.linksStatus[1].receivedBytes = huge.linksStatus[1].receivedPackets =
        1ull << 60;
    huge.roundTripTime = huge.reconnections = 1ull << 40;
    db.UpdateRistInputStatus(huge);
    const QorProto::RistSourceStats stats = Last<QorProto::RistSourceStatsEvent>("RistSourceStatsStream").payload();
    EXPECT_EQ(9007199254740991u, stats.receivedbytes());
    EXPECT_EQ(2147483647u, stats.reconnections());
    ASSERT_EQ(1, stats.links_size());
    EXPECT_EQ(9007199254740991u, stats.links(0).receivedpackets());
    EXPECT_EQ(9007199254740991u, stats.links(0).receivedbytes());
    EXPECT_EQ(2147483647u,
              Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload().roundtriptime());

    // Disabled: the state says so, the rows keep their own; raised alarms are cleared and no
    // status raises one again.
    db.UpdateRistInputStatus(InputStatus(Qor::RIST_CONNECTION_CONNECTING, 50));
    db.Set(Source(false));
    db.UpdateRistInputStatus(InputStatus(Qor::RIST_CONNECTION_CONNECTING, 60));
    const QorProto::RistSourceStatus disabled =
        Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload();
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_DISABLED, disabled.connectionstate());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTING, disabled.links(0).connectionstate());
    EXPECT_EQ(1, Alarm("RIST Receive Connection", "src").back());
    EXPECT_EQ(1, Alarm("RIST Receive Lost Packets", "src").back());
    EXPECT_FALSE(m_pParts->TsStatuses("RistSourceTsStatusStream", "src").back().sync());

    // The record's own log texts.
    QorProto::RistSource dtls = Source(true);
    dtls.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
    dtls.set_cryptomode(QorProto::RIST_CRYPTO_MODE_DTLS);
    db.Set(dtls);
    dtls.set_profilemode(QorProto::RIST_PROFILE_MODE_SIMPLE);
    dtls.set_cryptomode(QorProto::RIST_CRYPTO_MODE_PSK);
    db.Set(dtls);
    const std::string out = capture.Text();
    for (const char* line : {"The RIST source is created successfully.",
                             "DTLS (certificate) encryption is not supported by the RIST library",
                             "Encryption is asked for in the simple profile, which has none"})
    {
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    }
}

QorProto::RistDestination Destination(bool active)
{
    QorProto::RistDestination destination;
    destination.set_label("uplink");
    destination.set_active(active);
    destination.set_routeactive(true);
    destination.set_groupactive(true);
    for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    {
        QorProto::RistDestinationLink* link = destination.add_links();
        link->set_networkinterfaceid(std::string(host) == "127.0.0.3" ? "if-missing" : "if-1");
        link->set_destinationhost(host);
        link->set_destinationport(6000);
    }
    return destination;
}

Qor::RistOutputStatus_t OutputStatus(Qor::RistConnectionState_e state, uint64_t lost)
{
    Qor::RistOutputStatus_t status;
    status.connectionState = state;
    status.lostPackets = lost;
    status.upTime = 1234;
    for (uint64_t key : {1, 3})
    {
        status.linksStatus[key].connectionState = state;
        status.linksStatus[key].upTime = 99;
        status.linksStatus[key].remoteAddress = Zu::CIpAddress("127.0.0." + std::to_string(key + 1));
    }
    return status;
}

TEST_F(RistStatusTest, DestinationAlarmsStatusAndRowsByKey)
{
    EndpointTest::StdoutCapture capture;
    RistTransmitDb db("dst", m_pParts->m_Context, "Route 2");
    db.Set(Destination(true));
    // Link 2's interface is unknown: no row, and link 3 keeps its index.
    EXPECT_EQ(std::vector<std::string>({"127.0.0.2", "127.0.0.3", "127.0.0.4"}), db.GetDestinationAddresses());
    const std::string receiverAlarm = "RIST Transmit Interface Unicast Receiver Not Found";

    // Both links unicast and told their receiver is not found: connected counts as connecting.
    for (unsigned long n : {1ul, 3ul})
    {
        db.UpdateRistModeStatus(Common::IP_STREAM_MODE_UNICAST, n);
        db.UpdateRistReceiverMacStatus(Zu::CMacAddress(), n);
    }
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 0));
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTING, db.GetConnectionState());
    EXPECT_EQ(std::vector<int>{2}, Alarm("RIST Transmit Connection", "dst"));
    EXPECT_EQ(std::vector<int>{2}, Alarm(receiverAlarm, "dst"));
    QorProto::RistDestinationStatus status =
        Last<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream").payload();
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTING, status.connectionstate());
    EXPECT_EQ(0u, status.uptime()) << "no up time while not counted as connected";

    // Link 1's receiver is found: connected, both alarms cleared. The second row is link 3's,
    // whose receiver is still missing: by key it shows connecting (by position it would be
    // taken for link 2, which has no entry, and show connected).
    db.UpdateRistReceiverMacStatus(Zu::CMacAddress("02:00:00:00:00:09"), 1);
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 0));
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTED, db.GetConnectionState());
    EXPECT_EQ(std::vector<int>({2, 1}), Alarm("RIST Transmit Connection", "dst"));
    EXPECT_EQ(std::vector<int>({2, 1}), Alarm(receiverAlarm, "dst"));
    status = Last<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream").payload();
    EXPECT_EQ(1234u, status.uptime());
    ASSERT_EQ(2, status.links_size());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTED, status.links(0).connectionstate());
    EXPECT_EQ("127.0.0.2", status.links(0).remoteaddress());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTING, status.links(1).connectionstate());
    EXPECT_EQ("", status.links(1).remoteaddress());

    // Lost packets: raised while the count grows, cleared by the first status without growth.
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 3));
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 3));
    EXPECT_EQ(std::vector<int>({2, 1}), Alarm("RIST Transmit Lost Packets", "dst"));

    // A multicast link among unicast ones never lets the receiver alarm rise.
    db.UpdateRistModeStatus(Common::IP_STREAM_MODE_MULTICAST, 3);
    db.UpdateRistReceiverMacStatus(Zu::CMacAddress(), 1);
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 3));
    EXPECT_EQ(std::vector<int>({2, 1}), Alarm(receiverAlarm, "dst"));

    // Disabled: every row says so, the alarms are cleared.
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTING, 3));
    db.Set(Destination(false));
    db.UpdateOutputStatus(OutputStatus(Qor::RIST_CONNECTION_CONNECTED, 3));
    status = Last<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream").payload();
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_DISABLED, status.connectionstate());
    for (const auto& link : status.links())
    {
        EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_DISABLED, link.connectionstate());
    }
    EXPECT_EQ(1, Alarm("RIST Transmit Connection", "dst").back());

    // Packets per frame: 0 ignored, a repeat logged once.
    db.SetPacketsPerFrame(0);
    db.SetPacketsPerFrame(7);
    db.SetPacketsPerFrame(7);
    const std::string out = capture.Text();
    EXPECT_EQ(1u, capture.Count("The number of ts packets per frame is 7"));
    for (const char* line : {"The RIST destination is created successfully.",
                             "Failed to find the DeviceNetworkInterface record with ID(if-missing).",
                             "The dns is not configured for the NetworkInterface(lo)with ID(if-1)."})
    {
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    }
}

// A host that resolves nowhere sends to "1.0.0.1"; a change of the device's name servers
// tries it again. A host change to another name of the same address rebuilds nothing.
TEST_F(RistStatusTest, DestinationHostResolution)
{
    RistTransmitDb db("dst", m_pParts->m_Context, "Route");
    QorProto::RistDestination destination = Destination(true);
    destination.mutable_links()->DeleteSubrange(1, 2);
    destination.mutable_links(0)->set_destinationhost("no-such-host.invalid");
    db.Set(destination);
    EXPECT_EQ(std::vector<std::string>{"1.0.0.1"}, db.GetDestinationAddresses());
    destination.mutable_links(0)->set_destinationhost("localhost");
    db.Set(destination);
    // Resolved off the configuration path: the link keeps what it had until the answer comes.
    EXPECT_TRUE(EndpointTest::WaitFor(
        [&] { return db.GetDestinationAddresses() == std::vector<std::string>{"127.0.0.1"}; }, 10000));

}
} // namespace
