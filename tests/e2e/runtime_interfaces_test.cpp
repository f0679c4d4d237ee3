// qor-server with interfaces named while it runs: the output interface's records are written
// after the server is up (in either order), the route's destination reports bitrate 0, no sync
// and "TS Sync Loss" until the output exists, then carries the stream; when the interface's
// records go, so does its output and the destination says so again. And a route whose primary
// cannot be made carries its backup's stream.

#include "E2eSupport.h"

#include "route-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t STREAM_PID = 0x100;
const char* const TS_STREAM = "MpegIpDestinationTsStatusStream";

class RuntimeInterfacesTest : public E2e::GatewayTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        Flush();
        m_pIn.reset(new TestSupport::PeerLink("10.87.1", "i"));
        m_pOut.reset(new TestSupport::PeerLink("10.88.1", "o"));
        ASSERT_TRUE(m_pIn->Ok() && m_pOut->Ok());
        // Only the input interface is known when the server starts.
        WriteInterface("if-in", *m_pIn);
        StartGateway(*m_pIn);
    }

    void TearDown() override
    {
        m_pSender.reset();
        StopGateway();
        m_pReceiver.reset();
        m_pOut.reset();
        m_pIn.reset();
    }

    std::vector<QorProto::TsStatus> DestinationStatuses()
    {
        return Payloads<QorProto::TsStatusEvent>(TS_STREAM, "dst");
    }

    bool DestinationInSync()
    {
        const std::vector<QorProto::TsStatus> statuses = DestinationStatuses();
        return !statuses.empty() && statuses.back().sync() && statuses.back().bitrate() > 0;
    }

    void WriteOutInterface(bool statusFirst)
    {
        const std::string proto = "network-interface-status-event.proto";
        const auto device = [&] {
            ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                             "id: 'if-out' payload { addresses { address: '" + m_pOut->LocalAddress() +
                                 "' prefixLength: 24 } }");
        };
        const auto status = [&] {
            ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                             "id: 'if-out' payload { name: '" + m_pOut->Local() + "' macAddress: '" +
                                 m_pOut->LocalMac() + "' }");
        };
        if (statusFirst)
        {
            status();
            device();
        }
        else
        {
            device();
            status();
        }
        ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                         "id: 'if-out' payload { status: STATUS_UP }");
    }

    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<E2e::Sender> m_pSender;
    std::unique_ptr<E2e::Receiver> m_pReceiver;
};

TEST_P(RuntimeInterfacesTest, AnOutputNamedWhileRunningCarriesTheRouteAndGoesWithItsRecords)
{
    m_pSender.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.7.1", 5000, STREAM_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.7.1", m_pOut->RemoteAddress(), 1316, 0));
    m_pSender->Start();
    WriteMpegIpSource("cam", "if-in", "239.10.7.1", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.7.1", 6000);
    WriteRoute("r1", "MpegIpSource", "cam", "dst");

    // The route runs, the destination has no output: bitrate 0, no sync, its alarm.
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Payloads<QorProto::TsStatusEvent>("MpegIpSourceTsStatusStream", "cam");
        return !statuses.empty() && statuses.back().sync();
    })) << m_Gateway.Out();
    const size_t before = DestinationStatuses().size();
    ASSERT_TRUE(WaitFor([&] { return DestinationStatuses().size() >= before + 2; })) << m_Gateway.Out();
    for (const QorProto::TsStatus& status : DestinationStatuses())
    {
        EXPECT_EQ(0u, status.bitrate());
        EXPECT_FALSE(status.sync());
    }
    EXPECT_EQ((std::vector<int>{2}), Alarm("TS Sync Loss", "dst"));
    EXPECT_EQ(0u, m_pReceiver->Take().datagrams);

    // The output interface is named now: its output opens and the stream goes out.
    WriteOutInterface(GetParam());
    ASSERT_TRUE(m_Gateway.WaitForOut("The network interface corresponding to PCAP is " + m_pOut->Local()))
        << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == STREAM_PID; })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] { return DestinationInSync(); }));
    EXPECT_EQ((std::vector<int>{2, 1}), Alarm("TS Sync Loss", "dst"));

    // Its device record goes: the output closes, nothing is sent, and the status says so.
    ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent",
                     "network-interface-status-event.proto", "id: 'if-out'");
    ASSERT_TRUE(WaitFor([&] { return !DestinationStatuses().back().sync(); })) << m_Gateway.Out();
    EXPECT_EQ(0u, DestinationStatuses().back().bitrate());
    EXPECT_EQ((std::vector<int>{2, 1, 2}), Alarm("TS Sync Loss", "dst"));
    // What the output sent before it closed is counted before the look, so that a receiver
    // thread a busy machine held back cannot count it as sent later.
    m_pReceiver->Drain();
    m_pReceiver->Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, m_pReceiver->Take().datagrams);
}

INSTANTIATE_TEST_SUITE_P(RecordOrders, RuntimeInterfacesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "StatusFirst" : "DeviceFirst";
                         });

// A route whose primary's kind has no manager in this build: the backup's stream goes out, not
// a generated one, and the route status names the backup.
TEST_F(RuntimeInterfacesTest, APrimaryThatCannotBeMadeLeavesTheStreamToTheBackup)
{
    WriteOutInterface(true);
    ASSERT_TRUE(m_Gateway.WaitForOut("The network interface corresponding to PCAP is " + m_pOut->Local()))
        << m_Gateway.Out();
    m_pSender.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.7.2", 5000, STREAM_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.7.2", m_pOut->RemoteAddress(), 1316, 0));
    m_pSender->Start();
    WriteMpegIpSource("back", "if-in", "239.10.7.2", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.7.2", 6000);
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'r2' payload { label: 'Route r2' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                     "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 500 "
                     "sourceIds { type: 'UnknownSource' id: 'main' } primarySourceId { type: 'UnknownSource' id: "
                     "'main' } sourceIds { type: 'MpegIpSource' id: 'back' } backupSourceId { type: 'MpegIpSource' "
                     "id: 'back' } destinationIds { type: 'MpegIpDestination' id: 'dst' } }");

    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Payloads<QorProto::RouteStatusEvent>("RouteStatusStream", "r2");
        return !statuses.empty() && statuses.back().activesourceid().type() == "MpegIpSource" &&
               statuses.back().activesourceid().id() == "back";
    })) << m_Gateway.Out();
    const E2e::Receiver::Stats_t stats = Window(*m_pReceiver, STREAM_PID, 2000);
    EXPECT_EQ(1u, stats.packets.size()) << "only the backup's PID, no null packets";
    EXPECT_EQ(0u, stats.corrupt);
    EXPECT_TRUE(m_Gateway.WaitForOut("The primary source UnknownSource-main of route r2 cannot be used"));
}
} // namespace
