// Remote hosts that never resolve, in the real server: sources that resolve a host (HLS, RTSP)
// whose name server never answers, and whose interface records come after them. (The SRT kinds
// resolve through the same binding, shown in endpoints_binding_kinds; their plug-in's own
// teardown of a connect loop holds the configuration path for up to a second, which would blur
// what is measured here.)
// Each record is applied at once; a record of another kind written right after it is applied
// within a second (it was held 28 s and more per name before); and an MPEG/IP route in the same
// server fails over in its usual time while the look-ups run.
//
// The test process and the server it starts have a resolver configuration of their own that
// names only a silent server, so the system resolver's fallback asks nothing outside the test.

#include "E2eSupport.h"

#include "rtsp-source-status-event.pb.h"

#include "TestSupport/SilentNameServer.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace
{
typedef std::chrono::steady_clock Clock;

constexpr uint16_t PRIMARY_PID = 0x101;
constexpr uint16_t BACKUP_PID = 0x102;

class UnresolvedHostsTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is a dependency of this test";
        m_pSilent.reset(new TestSupport::SilentNameServer("127.0.0.53"));
        m_pSystem.reset(new TestSupport::SilentNameServer("127.0.0.54"));
        ASSERT_TRUE(m_pSilent->Ok() && m_pSystem->Ok());
        ASSERT_TRUE(TestSupport::UsePrivateResolvConf(m_pSystem->Address()));
        ASSERT_NO_FATAL_FAILURE(SetUpLinks("10.83.1", "10.83.2"));
    }
    void TearDown() override
    {
        LinkedRouteTest::TearDown();
        m_pSilent.reset();
        m_pSystem.reset();
    }

    // The time from writing an MPEG/IP source and a route naming it to the source's first TS
    // status, which it publishes when the route makes it. The records are encoded before the
    // clock starts: the server's time is measured, not protoc's.
    long long ProbeMs(const std::string& id)
    {
        const std::string source = ServerTest::Encode(
            "QorProto.MpegIpSourceEvent", "mpegip-source-event.proto",
            "id: '" + id + "' payload { active: true routeActive: true groupActive: true networkInterfaceId: 'if-in' "
                           "ipStreamMode: IP_STREAM_MODE_MULTICAST destinationAddress: '239.10.9.9' destinationPort: "
                           "5900 }");
        const std::string route = ServerTest::Encode(
            "QorProto.RouteEvent", "route-event.proto",
            "id: 'route-" + id + "' payload { active: true sourceIds { type: 'MpegIpSource' id: '" + id +
                "' } primarySourceId { type: 'MpegIpSource' id: '" + id +
                "' } destinationIds { type: 'MpegIpDestination' id: 'dst-probe' } }");
        const Clock::time_point start = Clock::now();
        ServerTest::XAddRaw("MpegIpSourceStream", source);
        ServerTest::XAddRaw("RouteStream", route);
        EXPECT_TRUE(ServerTest::WaitFor(
            [&] { return !Payloads<QorProto::TsStatusEvent>("MpegIpSourceTsStatusStream", id).empty(); }, 20000))
            << m_Gateway.Out();
        const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("The MPEG/IP source %s was applied %lld ms after its record.\n", id.c_str(), took);
        std::fflush(stdout);
        return took;
    }

    std::unique_ptr<TestSupport::SilentNameServer> m_pSilent;
    std::unique_ptr<TestSupport::SilentNameServer> m_pSystem;
};
} // namespace

TEST_F(UnresolvedHostsTest, SilentNameServersHoldNoConfiguration)
{
    // The failover route of the MPEG/IP kind, carrying the primary.
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.1", 5000, PRIMARY_PID));
    m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.1.2", 5000, BACKUP_PID));
    m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.20.1.1", m_pOut->RemoteAddress(), 1316, 0));
    m_pPrimary->Start();
    m_pBackup->Start();
    WriteMpegIpSource("prim", "if-in", "239.10.1.1", 5000);
    WriteMpegIpSource("back", "if-in", "239.10.1.2", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.1.1", 6000);
    WriteMpegIpDestination("dst-probe", "if-out", "239.20.1.9", 6900);
    WriteFailoverRoute("r1", "prim", "back", "dst");
    ASSERT_TRUE(ServerTest::WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; })) << m_Gateway.Out();

    // The media plug-in is loaded by the first source that needs it, on the configuration path:
    // that is done before anything is timed (what a slow worker costs is not the resolver's).
    ServerTest::XAdd("RtspSourceStream", "QorProto.RtspSourceEvent", "rtsp-source-event.proto",
                     "id: 'warm' payload { active: true routeActive: true groupActive: true address: '127.0.0.1' "
                     "port: 8554 path: '/live' }");
    WriteRoute("route-warm", "RtspSource", "warm", "dst-probe");
    ASSERT_TRUE(ServerTest::WaitFor(
        [&] { return !Payloads<QorProto::RtspSourceStatusEvent>("RtspSourceStatusStream", "warm").empty(); }, 20000));
    // What applying a record takes here without any look-up, on a machine as busy as it is now.
    const long long baseline = ProbeMs("probe0");

    // Sources whose host only the silent server could name, on an interface whose records come
    // after them.
    const std::string name = "never.gw.test";
    ServerTest::XAdd("HlsSourceStream", "QorProto.HlsSourceEvent", "hls-source-event.proto",
                     "id: 'hls1' payload { active: true routeActive: true groupActive: true mode: HLS_MODE_PULL "
                     "networkInterfaceId: 'if-dns' url: 'http://" +
                         name + ":8080/live/index.m3u8' }");
    ServerTest::XAdd("RtspSourceStream", "QorProto.RtspSourceEvent", "rtsp-source-event.proto",
                     "id: 'rtsp1' payload { active: true routeActive: true groupActive: true address: '" + name +
                         "' port: 8554 path: '/live' }");
    WriteRoute("route-hls", "HlsSource", "hls1", "dst-probe");
    WriteRoute("route-rtsp", "RtspSource", "rtsp1", "dst-probe");
    // Applied at once: a record of another kind right after them is applied about as fast as
    // without them (some 100 ms on a quiet machine). A look-up on the configuration path would
    // add its bound, 4 s, for each of the two names; the margin is for a busy machine, where the
    // workers' own start costs more.
    EXPECT_LT(ProbeMs("probe1"), baseline + 2500);

    // The interface's records and name servers come now: the hosts are asked again, still
    // without holding anything.
    const std::string proto = "network-interface-status-event.proto";
    ServerTest::XAdd("NetworkInterfaceStream", "SystemProto.NetworkInterfaceEvent", "network-interface-event.proto",
                     "id: 'if-dns' payload { nameservers { primary: '" + m_pSilent->Address() + "' } }");
    ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                     "id: 'if-dns' payload { addresses { address: '" + m_pIn->LocalAddress() +
                         "' prefixLength: 24 } }");
    ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                     "id: 'if-dns' payload { name: '" + m_pIn->Local() + "' }");
    ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                     "id: 'if-dns' payload { status: STATUS_UP }");
    EXPECT_LT(ProbeMs("probe2"), baseline + 2500);
    ASSERT_TRUE(ServerTest::WaitFor([&] { return m_pSilent->Queries() > 0; }, 20000)) << m_Gateway.Out();

    // The MPEG/IP route fails over as it always does: sync loss about 2 s after the primary
    // stops, the backup 1.5 s later.
    const Clock::time_point stop = Clock::now();
    m_pPrimary->Stop();
    ASSERT_TRUE(ServerTest::WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; }, 30000))
        << m_Gateway.Out();
    const long long failover = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop).count();
    std::printf("The route failed over %lld ms after the primary stopped.\n", failover);
    std::fflush(stdout);
    EXPECT_LT(failover, 8000);
    ASSERT_TRUE(ServerTest::WaitFor([&] { return m_pReceiver->LastPid() == BACKUP_PID; }));
    // The console still shows what the look-ups asked and found, when they give up.
    const std::string dnsError = "DnsError: unable to lookup A record for never.gw.test";
    EXPECT_TRUE(ServerTest::WaitFor([&] { return m_Gateway.Err().find(dnsError) != std::string::npos; }, 10000))
        << m_Gateway.Err();
}
