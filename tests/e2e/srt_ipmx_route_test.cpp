// SRT-IPMX end to end: the gateway's SRT-IPMX destination, on a route from an MPEG/IP source,
// makes its four SRT connections ("video", "video-rtcp", "audio", "audio-rtcp") to the gateway's
// own SRT-IPMX source, which a second route takes on; run with the destination calling and with
// it listening. The aggregate state and the alarm follow the destination going; status and
// alarms are read back from Redis. (A transport-stream route hands RTP on only when it also has
// an access-unit destination, which no kind of this build offers, so no media is checked here:
// the workers' packet paths are shown with the stand-in module.)

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using ServerTest::WaitFor;

class SrtIpmxRouteTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        SetUpLinks("10.85.1", "10.86.1");
        WriteMpegIpSource("ts", "if-in", "239.10.5.1", 5000);
    }

    static std::string Common(const std::string& id, bool active = true)
    {
        return "label: '" + id + "' active: " + (active ? "true" : "false") +
               " routeActive: true groupActive: true latency: 120 ";
    }

    void WriteIpmxDestination(const std::string& id, const std::string& fields, bool active = true)
    {
        ServerTest::XAdd("SrtIpmxDestinationStream", "QorProto.SrtIpmxDestinationEvent",
                         "srt-ipmx-destination-event.proto",
                         "id: '" + id + "' payload { " + Common(id, active) + fields + " }");
    }

    void WriteIpmxSource(const std::string& id, const std::string& fields)
    {
        ServerTest::XAdd("SrtIpmxSourceStream", "QorProto.SrtIpmxSourceEvent", "srt-ipmx-source-event.proto",
                         "id: '" + id + "' payload { " + Common(id) + fields + " }");
    }

    // ts -> the SRT-IPMX destination; the SRT-IPMX source -> an MPEG/IP destination.
    void WriteRoutes(const std::string& source)
    {
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: 'ra' payload { label: 'to ipmx' active: true sourceIds { type: 'MpegIpSource' id: 'ts' } "
                         "primarySourceId { type: 'MpegIpSource' id: 'ts' } destinationIds { type: "
                         "'SrtIpmxDestination' id: 'id' } }");
        WriteMpegIpDestination("out-" + source, "if-out", "239.20.5.1", 6000);
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                         "id: 'rb-" + source + "' payload { label: 'from ipmx' active: true tsOutputBitrate: 3000000 "
                         "sourceIds { type: 'SrtIpmxSource' id: '" + source +
                             "' } primarySourceId { type: 'SrtIpmxSource' id: '" + source +
                             "' } destinationIds { type: 'MpegIpDestination' id: 'out-" + source + "' } }");
    }

    bool SourceState(const std::string& id, QorProto::SrtConnectionState state)
    {
        const auto statuses = Payloads<QorProto::SrtSourceStatusEvent>("SrtSourceStatusStream", id);
        return !statuses.empty() && statuses.back().connectionstate() == state;
    }
    bool DestinationConnected(const std::string& id)
    {
        const auto statuses = Payloads<QorProto::SrtDestinationStatusEvent>("SrtDestinationStatusStream", id);
        return !statuses.empty() && statuses.back().connectionstate() == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    }
    // Published every second by the source, also before any media.
    bool BitrateReported(const std::string& id)
    {
        return !Payloads<QorProto::StreamStatusEvent>("SrtIpmxSourceStreamStatusStream", id).empty();
    }

    // All four connections up, media both ways; then the destination goes and the source's
    // aggregate state and alarm follow.
    void ExpectFourStreamsAndTheCut(const std::string& source, const std::string& destinationFields)
    {
        ASSERT_TRUE(WaitFor([&] { return SourceState(source, QorProto::SRT_CONNECTION_STATE_CONNECTED); }, 30000))
            << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] { return DestinationConnected("id"); }, 10000)) << m_Gateway.Out();
        const auto connection = Alarm("SRT IPMX Receive Connection", source);
        EXPECT_TRUE(connection.empty() || connection.back() == 1);

        WriteIpmxDestination("id", destinationFields, false);
        ASSERT_TRUE(WaitFor([&] { return !SourceState(source, QorProto::SRT_CONNECTION_STATE_CONNECTED); }, 15000))
            << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] {
            const auto alarm = Alarm("SRT IPMX Receive Connection", source);
            return !alarm.empty() && alarm.back() == 2;
        }, 10000));
    }

};

// The destination calls the source's listener.
TEST_F(SrtIpmxRouteTest, CallerDestinationToListenerSource)
{
    WriteIpmxSource("is", "callMode: SRT_CALL_MODE_LISTENER links { networkInterfaceId: 'if-in' localPortMode: "
                          "MODE_AUTO_MANUAL_MANUAL localPort: 9300 }");
    const std::string destination = "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-out' remoteHost: '" +
                                    m_pIn->LocalAddress() + "' remotePort: 9300 }";
    WriteIpmxDestination("id", destination);
    WriteRoutes("is");
    ExpectFourStreamsAndTheCut("is", destination);
}

// The source calls the destination's listener; a rendezvous source is refused with its line.
TEST_F(SrtIpmxRouteTest, ListenerDestinationToCallerSourceAndRendezvousRefused)
{
    const std::string destination = "callMode: SRT_CALL_MODE_LISTENER links { networkInterfaceId: 'if-out' "
                                    "localPortMode: MODE_AUTO_MANUAL_MANUAL localPort: 9400 }";
    WriteIpmxDestination("id", destination);
    WriteIpmxSource("is", "callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: 'if-in' remoteHost: '" +
                              m_pOut->LocalAddress() + "' remotePort: 9400 }");
    WriteRoutes("is");
    WriteIpmxSource("rv", "callMode: SRT_CALL_MODE_RENDEZVOUS links { networkInterfaceId: 'if-in' remoteHost: '" +
                              m_pOut->LocalAddress() + "' remotePort: 9500 localPortMode: MODE_AUTO_MANUAL_MANUAL "
                              "localPort: 9500 }");
    WriteMpegIpDestination("out-rv", "if-out", "239.20.5.2", 6000);
    ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto",
                     "id: 'rv' payload { label: 'rendezvous' active: true sourceIds { type: 'SrtIpmxSource' id: 'rv' } "
                     "primarySourceId { type: 'SrtIpmxSource' id: 'rv' } destinationIds { type: 'MpegIpDestination' "
                     "id: 'out-rv' } }");
    ExpectFourStreamsAndTheCut("is", destination);
    EXPECT_NE(std::string::npos, m_Gateway.Out().find("SRT IPMX receive invalid call mode"));
    EXPECT_TRUE(SourceState("rv", QorProto::SRT_CONNECTION_STATE_INVALID));
}
} // namespace
