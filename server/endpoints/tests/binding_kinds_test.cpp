// Every endpoint kind on the one network binding, in one table: the interface's records before
// the endpoint's record, after it, removed and re-added; and, for the kinds that name a remote
// host, a host whose name server never answers. Each case shows the worker given the interface
// when its records are there (and the link taken away or kept when they go, as the kind does),
// and that a record of the kind never holds the configuration path: its Set returns at once and
// another kind's record applied right after it takes no longer.
//
// Transports are not the point here: the SRT kinds run on a stand-in SRT module, the others on
// their workers without a peer; the destinations that send through the server's raw output get
// one on a veth pair.

#include "EndpointTestSupport.h"
#include "SrtFakes.h"

#include "HlsReceiveDb.h"
#include "IpmxReceiveDb.h"
#include "IpmxTransmitDb.h"
#include "MpegIpReceiveDb.h"
#include "MpegIpTransmitDb.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"
#include "RtmpTransmitDb.h"
#include "RtspReceiveDb.h"
#include "SeamlessRtpReceiveDb.h"
#include "SrtIpmxReceiveDb.h"
#include "SrtIpmxTransmitDb.h"
#include "SrtReceiveDb.h"
#include "SrtTransmitDb.h"
#include "ZixiReceiveDb.h"
#include "ZixiTransmitDb.h"

#include "AsyncResolver.h"
#include "NetworkAdapterOutput.h"
#include "TestSupport/SilentNameServer.h"
#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
typedef std::chrono::steady_clock Clock;

template<class Record>
Record Enabled()
{
    Record record;
    record.set_label("kinds");
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    return record;
}

// One endpoint of a kind: applies a record naming an interface (and a remote host), and tells
// what its worker has: the interface's name, and the remote address it would reach (none for a
// link it was not given).
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    virtual void Apply(const std::string& interfaceId, const std::string& host, const std::string& label) = 0;
    virtual std::string Nic() = 0;
    virtual std::string Remote() = 0;
};

template<class Db, class Record>
class EndpointOf : public Endpoint
{
public:
    typedef std::function<void(Record&, const std::string&, const std::string&)> Fill_t;
    typedef std::function<std::string(Db&)> Probe_t;

    EndpointOf(ServerContext& context, Fill_t fill, Probe_t nic, Probe_t remote)
        : m_pDb(std::make_shared<Db>("k1", context, "route"))
        , m_Fill(fill)
        , m_Nic(nic)
        , m_Remote(remote)
    {
    }
    void Apply(const std::string& interfaceId, const std::string& host, const std::string& label) override
    {
        Record record = Enabled<Record>();
        record.set_label(label);
        m_Fill(record, interfaceId, host);
        m_pDb->Set(record);
    }
    std::string Nic() override
    {
        return m_Nic(*m_pDb);
    }
    std::string Remote() override
    {
        return m_Remote ? m_Remote(*m_pDb) : std::string();
    }

private:
    std::shared_ptr<Db> m_pDb;
    Fill_t m_Fill;
    Probe_t m_Nic;
    Probe_t m_Remote;
};

template<class Db, class Record>
std::function<std::unique_ptr<Endpoint>(ServerContext&)> Kind(typename EndpointOf<Db, Record>::Fill_t fill,
                                                               typename EndpointOf<Db, Record>::Probe_t nic,
                                                               typename EndpointOf<Db, Record>::Probe_t remote = nullptr)
{
    return [=](ServerContext& context) {
        return std::unique_ptr<Endpoint>(new EndpointOf<Db, Record>(context, fill, nic, remote));
    };
}

// The SRT link 1 the worker has: its interface name and its remote address.
template<class Config>
std::string SrtNic(const Config& config)
{
    return config.links.count(1) != 0 ? config.links.at(1).nic : std::string();
}
template<class Config>
std::string SrtRemote(const Config& config)
{
    return config.links.count(1) != 0 ? config.links.at(1).remoteIp.GetIp() : std::string();
}

template<class Record>
void SrtLink(Record& record, const std::string& interfaceId, const std::string& host)
{
    record.set_callmode(QorProto::SRT_CALL_MODE_CALLER);
    QorProto::SrtLink* link = record.add_links();
    link->set_networkinterfaceid(interfaceId);
    link->set_remotehost(host);
    link->set_remoteport(9000);
}

struct Row_t
{
    const char* kind;
    // Names a remote host (the silent name server case applies).
    bool host;
    // Keeps its worker's interface while the records are gone (the destinations on the server's
    // raw output); the others leave it (no name, or the link taken out).
    bool keepsInterface;
    std::function<std::unique_ptr<Endpoint>(ServerContext&)> make;
};

std::vector<Row_t> Rows()
{
    return {
        {"MpegIpSource", false, false,
         Kind<MpegIpReceiveDb, QorProto::MpegIpSource>(
             [](QorProto::MpegIpSource& r, const std::string& i, const std::string&) {
                 r.set_networkinterfaceid(i);
                 r.set_ipstreammode(QorProto::IP_STREAM_MODE_UNICAST);
                 r.set_destinationport(5010);
             },
             [](MpegIpReceiveDb& db) {
                 return db.GetWorker().GetLinkStatus() == Common::LINK_STATUS_UP ? db.GetWorker().GetNic() : "";
             })},
        {"MpegIpDestination", false, true,
         Kind<MpegIpTransmitDb, QorProto::MpegIpDestination>(
             [](QorProto::MpegIpDestination& r, const std::string& i, const std::string&) {
                 r.set_networkinterfaceid(i);
                 r.set_destinationaddress("239.3.3.3");
                 r.set_destinationport(5012);
             },
             [](MpegIpTransmitDb& db) { return db.IsInterfacePending() ? "" : db.GetWorker().GetNic(); })},
        {"SeamlessRtpSource", false, false,
         Kind<SeamlessRtpReceiveDb, QorProto::SeamlessRtpSource>(
             [](QorProto::SeamlessRtpSource& r, const std::string& i, const std::string&) {
                 r.mutable_firstpath()->set_networkinterfaceid(i);
                 r.mutable_firstpath()->set_destinationport(5014);
                 r.mutable_secondpath()->set_networkinterfaceid(i);
                 r.mutable_secondpath()->set_destinationport(5016);
             },
             [](SeamlessRtpReceiveDb& db) {
                 return db.GetWorker().GetLinkStatus(1) == Common::LINK_STATUS_UP ? db.GetWorker().GetNic(1) : "";
             })},
        {"SrtSource", true, false,
         Kind<SrtReceiveDb, QorProto::SrtSource>(&SrtLink<QorProto::SrtSource>,
                                                 [](SrtReceiveDb& db) { return SrtNic(db.GetWorker().GetConfig()); },
                                                 [](SrtReceiveDb& db) { return SrtRemote(db.GetWorker().GetConfig()); })},
        {"SrtDestination", true, false,
         Kind<SrtTransmitDb, QorProto::SrtDestination>(
             &SrtLink<QorProto::SrtDestination>, [](SrtTransmitDb& db) { return SrtNic(db.GetWorker().GetConfig()); },
             [](SrtTransmitDb& db) { return SrtRemote(db.GetWorker().GetConfig()); })},
        {"SrtIpmxSource", true, false,
         Kind<SrtIpmxReceiveDb, QorProto::SrtIpmxSource>(
             &SrtLink<QorProto::SrtIpmxSource>, [](SrtIpmxReceiveDb& db) { return SrtNic(db.GetWorker().GetConfig()); },
             [](SrtIpmxReceiveDb& db) { return SrtRemote(db.GetWorker().GetConfig()); })},
        {"SrtIpmxDestination", true, false,
         Kind<SrtIpmxTransmitDb, QorProto::SrtIpmxDestination>(
             &SrtLink<QorProto::SrtIpmxDestination>,
             [](SrtIpmxTransmitDb& db) { return SrtNic(db.GetWorker().GetConfig()); },
             [](SrtIpmxTransmitDb& db) { return SrtRemote(db.GetWorker().GetConfig()); })},
        {"RistSource", false, false,
         Kind<RistReceiveDb, QorProto::RistSource>(
             [](QorProto::RistSource& r, const std::string& i, const std::string&) {
                 QorProto::RistSourceLink* link = r.add_links();
                 link->set_networkinterfaceid(i);
                 link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
                 link->set_destinationport(5020);
             },
             [](RistReceiveDb& db) { return db.GetLinkRows().count(1) != 0 ? db.GetWorker().GetNic(1) : ""; })},
        {"RistDestination", true, false,
         Kind<RistTransmitDb, QorProto::RistDestination>(
             [](QorProto::RistDestination& r, const std::string& i, const std::string& h) {
                 QorProto::RistDestinationLink* link = r.add_links();
                 link->set_networkinterfaceid(i);
                 link->set_destinationhost(h);
                 link->set_destinationport(5022);
             },
             [](RistTransmitDb& db) { return db.GetWorker().GetLinkCount() != 0 ? db.GetWorker().GetNic(1) : ""; },
             [](RistTransmitDb& db) {
                 const Qor::RistOutputConfig_t config = db.GetWorker().GetConfig();
                 const auto link = config.interfaces.find(1);
                 return link == config.interfaces.end() ? std::string() : link->second.destinationAddress.GetIp();
             })},
        {"ZixiSource", true, false,
         Kind<ZixiReceiveDb, QorProto::ZixiSource>(
             [](QorProto::ZixiSource& r, const std::string& i, const std::string& h) {
                 r.set_networkinterfaceid(i);
                 auto* remote = r.add_remotes();
                 remote->set_host(h);
                 remote->set_port(2077);
             },
             [](ZixiReceiveDb& db) {
                 return db.GetWorker().GetLinkStatus() == Common::LINK_STATUS_UP ? db.GetWorker().GetNic() : "";
             },
             [](ZixiReceiveDb& db) { return db.GetRemoteAddress(0); })},
        {"ZixiDestination", true, true,
         Kind<ZixiTransmitDb, QorProto::ZixiDestination>(
             [](QorProto::ZixiDestination& r, const std::string& i, const std::string& h) {
                 r.set_networkinterfaceid(i);
                 auto* remote = r.add_remotes();
                 remote->set_host(h);
                 remote->set_port(2088);
             },
             [](ZixiTransmitDb& db) { return db.GetWorker().GetNic(); },
             [](ZixiTransmitDb& db) { return db.GetRemoteAddress(0); })},
        {"IpmxSource", false, false,
         Kind<IpmxReceiveDb, QorProto::IpmxSource>(
             [](QorProto::IpmxSource& r, const std::string& i, const std::string&) {
                 r.set_videonetworkinterfaceid(i);
                 r.set_videoipaddress("239.4.4.4");
                 r.set_videoport(5030);
             },
             [](IpmxReceiveDb& db) { return db.GetWorker().GetNic(IpmxReceive::LEG_VIDEO); })},
        {"IpmxDestination", false, true,
         Kind<IpmxTransmitDb, QorProto::IpmxDestination>(
             [](QorProto::IpmxDestination& r, const std::string& i, const std::string&) {
                 r.set_videonetworkinterfaceid(i);
                 r.set_videoipaddress("239.4.4.5");
                 r.set_videoport(5032);
             },
             [](IpmxTransmitDb& db) { return db.GetWorker().GetNic(IpmxTransmit::LEG_VIDEO); })},
        {"HlsSource", true, false,
         Kind<HlsReceiveDb, QorProto::HlsSource>(
             [](QorProto::HlsSource& r, const std::string& i, const std::string& h) {
                 r.set_networkinterfaceid(i);
                 r.set_url("http://" + h + ":8080/live/index.m3u8");
             },
             [](HlsReceiveDb& db) {
                 return db.GetWorker().GetLinkStatus() == Common::LINK_STATUS_UP ? db.GetWorker().GetNic() : "";
             },
             [](HlsReceiveDb& db) {
                 // The address the input would read from: none while it is not told to read.
                 return db.GetWorker().GetReceiveState() == Common::ENABLE_ENABLED ? db.GetRemoteHostAddress()
                                                                                   : std::string();
             })},
        {"RtspSource", true, false,
         Kind<RtspReceiveDb, QorProto::RtspSource>(
             [](QorProto::RtspSource& r, const std::string&, const std::string& h) {
                 r.set_address(h);
                 r.set_port(8554);
             },
             nullptr, [](RtspReceiveDb& db) { return db.GetWorkerHost(); })},
        {"RtmpDestination", false, true,
         Kind<RtmpTransmitDb, QorProto::RtmpDestination>(
             [](QorProto::RtmpDestination& r, const std::string& i, const std::string&) {
                 r.set_networkinterfaceid(i);
                 r.set_url("rtmp://127.0.0.1/live");
             },
             [](RtmpTransmitDb& db) { return db.GetWorker().GetConfig().common.nicName; })},
    };
}

class BindingKinds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pLink.reset(new TestSupport::PeerLink("10.81.1", "k"));
        ASSERT_TRUE(m_pLink->Ok());
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->m_Context.srtModule = std::make_shared<SrtFake::Module>();
        m_pParts->m_Outputs.Insert(m_pLink->Local(),
                                   std::make_shared<NetworkAdapterOutput>(m_pParts->m_Redis, "if1", m_pLink->Local()));
    }
    void TearDown() override
    {
        m_pParts->m_Outputs.Clear();
        m_pParts->StopStreamReader();
        m_pParts.reset();
        m_pLink.reset();
    }

    void InterfaceRecords(const std::string& id)
    {
        m_pParts->SetInterface(id, m_pLink->Local(), m_pLink->LocalAddress(), 24, true, m_pLink->LocalMac());
    }
    void RemoveStatus(const std::string& id)
    {
        m_pParts->m_NetworkManager.NetworkInterfaceStatusEvent(
            "NetworkInterfaceStatusStream",
            {EndpointTest::Entry("9-0", {EndpointTest::DeleteEvent<QorProto::NetworkInterfaceStatusEvent>(id)})});
    }

    std::unique_ptr<TestSupport::PeerLink> m_pLink;
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};
} // namespace

// The interface's records before the endpoint's record, after it, removed and re-added: the
// worker has the interface exactly while the records say it exists (or keeps it, for the
// destinations that send through the server's output and wait for the records to come back).
TEST_F(BindingKinds, InterfaceRecordsInAnyOrder)
{
    EndpointTest::StdoutCapture quiet;
    int id = 0;
    for (const Row_t& row : Rows())
    {
        for (const bool before : {true, false})
        {
            SCOPED_TRACE(std::string(row.kind) + (before ? ": records before" : ": records after"));
            const std::string interfaceId = "if-" + std::to_string(++id);
            std::unique_ptr<Endpoint> endpoint = row.make(m_pParts->m_Context);
            if (std::string(row.kind) == "RtspSource")
            {
                // No interface: only its host follows the binding (the host case below).
                break;
            }
            if (before)
            {
                InterfaceRecords(interfaceId);
            }
            endpoint->Apply(interfaceId, "127.0.0.2", "a");
            if (!before)
            {
                EXPECT_EQ("", endpoint->Nic());
                InterfaceRecords(interfaceId);
            }
            EXPECT_EQ(m_pLink->Local(), endpoint->Nic());
            if (row.host)
            {
                EXPECT_EQ("127.0.0.2", endpoint->Remote());
            }

            RemoveStatus(interfaceId);
            EXPECT_EQ(row.keepsInterface ? m_pLink->Local() : "", endpoint->Nic());
            InterfaceRecords(interfaceId);
            EXPECT_EQ(m_pLink->Local(), endpoint->Nic());
            // A record update that leaves the interface alone keeps it.
            endpoint->Apply(interfaceId, "127.0.0.2", "b");
            EXPECT_EQ(m_pLink->Local(), endpoint->Nic());
        }
    }
}

// A host whose name server never answers holds nothing: the record is applied at once (an
// MPEG/IP source record right after it too) while its look-up goes on for seconds, the worker
// is given nothing to reach meanwhile (never the mark of an unresolved host), record updates
// that keep the host ask nothing again, and a host changed meanwhile takes over at once.
TEST_F(BindingKinds, SilentNameServerHoldsNothing)
{
    TestSupport::SilentNameServer silent("127.0.0.53");
    TestSupport::SilentNameServer system("127.0.0.54");
    ASSERT_TRUE(silent.Ok() && system.Ok());
    ASSERT_TRUE(TestSupport::UsePrivateResolvConf(system.Address()));
    // A look-up on the configuration path would hold it 5 s (3.75 s of them for the name server).
    SetResolveTimeoutMs(5000);
    EndpointTest::StdoutCapture quiet;
    SystemProto::NetworkInterfaceEvent servers;
    servers.set_id("if-dns");
    servers.mutable_payload()->mutable_nameservers()->set_primary(silent.Address());
    m_pParts->m_NetworkManager.NetworkInterfaceEvent("NetworkInterfaceStream",
                                                     {EndpointTest::Entry("1-0", {servers.SerializeAsString()})});
    QorProto::DeviceStatusEvent device;
    device.mutable_payload()->mutable_networknameserver()->set_primary(silent.Address());
    m_pParts->m_DeviceManager.SetDeviceStatus(device);
    InterfaceRecords("if-dns");
    MpegIpReceiveDb other("other", m_pParts->m_Context, "route");
    QorProto::MpegIpSource otherRecord = Enabled<QorProto::MpegIpSource>();
    otherRecord.set_networkinterfaceid("if-dns");
    otherRecord.set_destinationaddress("239.5.5.5");
    otherRecord.set_destinationport(5040);
    // A worker's transport is loaded by the first record that needs it (the media plug-in takes
    // a second on a busy machine): that is done before anything is timed.
    for (const Row_t& row : Rows())
    {
        if (row.host)
        {
            row.make(m_pParts->m_Context)->Apply("if-dns", "127.0.0.9", "warm");
        }
    }

    AsyncResolver& resolver = AsyncResolver::Instance();
    for (const Row_t& row : Rows())
    {
        if (!row.host)
        {
            continue;
        }
        SCOPED_TRACE(row.kind);
        std::unique_ptr<Endpoint> endpoint = row.make(m_pParts->m_Context);
        const size_t submits = resolver.GetSubmits();
        const Clock::time_point start = Clock::now();
        endpoint->Apply("if-dns", "never.gw.test", "a");
        otherRecord.set_destinationport(otherRecord.destinationport() + 1);
        other.Set(otherRecord);
        // Before: the look-up ran here, 28 s and more with one silent name server.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
        EXPECT_EQ(submits + 1, resolver.GetSubmits());
        EXPECT_EQ("", endpoint->Remote());
        // Record updates that keep the host ask nothing again.
        endpoint->Apply("if-dns", "never.gw.test", "b");
        endpoint->Apply("if-dns", "never.gw.test", "c");
        EXPECT_EQ(submits + 1, resolver.GetSubmits());
        EXPECT_EQ("", endpoint->Remote());
        // Another host, an address, takes over at once; the look-up still on its way is dropped.
        endpoint->Apply("if-dns", "127.0.0.3", "d");
        EXPECT_EQ("127.0.0.3", endpoint->Remote());
    }
    EXPECT_TRUE(EndpointTest::WaitFor([&] { return silent.Queries() > 0; }, 10000));
    SetResolveTimeoutMs(DEFAULT_RESOLVE_TIMEOUT_MS);
}
