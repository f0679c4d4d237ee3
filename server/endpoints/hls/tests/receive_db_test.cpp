// The HLS source record and its manager on a real redis-server, over a recording input: the
// batch rule and log texts of the manager, the field mapping, the status record (profile list,
// connection state, what is really decrypted), the connection alarm, the automatic profile
// choice, the stop reported to routes, the push directory, and host resolution with a real
// dnsmasq answering once the interface names it.

#include "HlsReceiveDb.h"
#include "HlsTestSupport.h"
#include "TransportWork.h"

#include "EndpointManagers.h"
#include "EndpointTestSupport.h"

#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "network-interface-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::Entry;
using EndpointTest::WaitFor;
using HlsTest::FakeHlsInput;
using HlsTest::Journal;

const char* const CONNECTION = "HLS Receive Connection";

class HlsDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::RedisAnswers());
        TestSupport::RedisCli({"FLUSHALL"});
        HlsTest::UseFakeInput();
        // Timers are driven by hand.
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_pContext.reset(new ServerContext(m_pParts->m_Context));
        m_pContext->hlsPushBufferPath = m_Root.Path();
        m_pParts->SetInterface("if1", "lo", "127.0.0.1", 8, true);
        Journal::Get().Take();
    }

    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
        // The sources' last inputs go on the transport work: gone before the next test.
        TransportWork::WaitAll();
    }

    static QorProto::HlsSource Pull(const std::string& url = "http://127.0.0.1:8000/live/master.m3u8")
    {
        QorProto::HlsSource record;
        record.set_label("hls");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_networkinterfaceid("if1");
        record.set_mode(QorProto::HlsSource_HlsMode_HLS_MODE_PULL);
        record.set_url(url);
        record.set_discoverytimeout(2000);
        return record;
    }

    std::vector<QorProto::HlsSourceStatus> Statuses(const std::string& id)
    {
        std::vector<QorProto::HlsSourceStatus> statuses;
        for (const auto& event : m_pParts->Read<QorProto::HlsSourceStatusEvent>("HlsSourceStatusStream"))
        {
            EXPECT_TRUE(event.has_payload()) << "a status without payload reads as a delete";
            if (event.id() == id)
            {
                statuses.push_back(event.payload());
            }
        }
        return statuses;
    }

    // One status poll of the worker with the input reporting `status`.
    void Poll(HlsReceiveDb& db, Qor::HlsStatus_e status, Qor::HlsCryptoMode_e crypto = Qor::HLS_CRYPTO_MODE_NONE)
    {
        FakeHlsInput* input = FakeHlsInput::Newest();
        ASSERT_NE(nullptr, input);
        input->SetStatus(status, crypto);
        db.GetWorker().UpdateHlsStatus();
    }

    HlsTest::TempDir m_Root;
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<ServerContext> m_pContext;
};

TEST_F(HlsDbTest, TheManagerAppliesTheBatchRuleAndHandsEveryRecordThePushBuffer)
{
    HlsReceiveManager manager(*m_pContext);
    auto set = [](const std::string& id, const std::string& label) {
        QorProto::HlsSource record;
        record.set_label(label);
        return EndpointTest::SetEvent<QorProto::HlsSourceEvent>(id, record);
    };
    auto del = [](const std::string& id) { return EndpointTest::DeleteEvent<QorProto::HlsSourceEvent>(id); };
    EndpointTest::StdoutCapture capture;
    // One batch: a set then a delete of "a" applies nothing; the last set of "b" counts; a
    // delete then a set of "c" applies the set.
    manager.HandleStreamEvent("HlsSourceStream",
                              RedisStreamPub::ItemStream{Entry("1-0", {set("a", "a1")}), Entry("2-0", {del("a")}),
                                                         Entry("3-0", {set("b", "b1")}), Entry("4-0", {set("b", "b2")}),
                                                         Entry("5-0", {del("c")}), Entry("6-0", {set("c", "c1")})});
    QorProto::HlsSource cached;
    EXPECT_FALSE(manager.GetCachedRecord("a", cached));
    ASSERT_TRUE(manager.GetCachedRecord("b", cached));
    EXPECT_EQ("b2", cached.label());
    ASSERT_TRUE(manager.GetCachedRecord("c", cached));
    EXPECT_EQ("c1", cached.label());
    EXPECT_GE(capture.Count("Set HlsSource event."), 2u);
    EXPECT_EQ(1u, capture.Count("Set HlsSource with ID(b) does not exist ."));

    EndpointManagers registry;
    registry.RegisterReceiveManager(HlsReceiveDb::KIND, manager);
    std::shared_ptr<Receive> b = registry.AddReceive("HlsSource", "b", "route 1");
    std::shared_ptr<Receive> c = registry.AddReceive("HlsSource", "c", "route 2");
    ASSERT_TRUE(b && c);
    EXPECT_EQ(std::shared_ptr<HlsReceiveDb>(), manager.FindEndpoint("a"));
    EXPECT_EQ("b2", manager.FindEndpoint("b")->GetRecord().label());
    const size_t deletes = capture.Count("Delete HlsSource event.");
    manager.HandleStreamEvent("HlsSourceStream", RedisStreamPub::ItemStream{Entry("7-0", {del("c")})});
    EXPECT_EQ(deletes + 1, capture.Count("Delete HlsSource event."));
    EXPECT_FALSE(std::dynamic_pointer_cast<HlsReceiveDb>(c)->IsEnabled());
    b.reset();
    c.reset();
    registry.Release("HlsSource", "b");
    registry.Release("HlsSource", "c");
    EXPECT_EQ(0u, manager.GetEndpointCount());
    EXPECT_EQ(2u, capture.Count("The HLS source is deleted successfully."));
}

TEST_F(HlsDbTest, FieldsReachTheWorkerAndADisabledSourcePublishesItsStop)
{
    auto db = std::make_shared<HlsReceiveDb>("hls1", *m_pContext, "route");
    // Enabled by the record but not by its route: no input, a zero TS status, no alarm.
    QorProto::HlsSource record = Pull();
    record.set_routeactive(false);
    db->Set(record);
    EXPECT_EQ(Common::ENABLE_DISABLED, db->GetWorker().GetReceiveState());
    EXPECT_FALSE(db->GetWorker().HasInput());
    const auto ts = m_pParts->TsStatuses("HlsSourceTsStatusStream", "hls1");
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(0u, ts.back().bitrate());
    EXPECT_FALSE(ts.back().sync());
    EXPECT_TRUE(m_pParts->AlarmTransitions(CONNECTION, "hls1").empty());

    // Enabled: the worker runs with the record's settings.
    record.set_routeactive(true);
    record.set_cryptomode(QorProto::HlsSource_HlsCryptoMode_HLS_CRYPTO_MODE_AES_128);
    record.set_cryptokey("00112233445566778899AABBCCDDEEFF");
    record.set_profileurl("hd/index.m3u8");
    db->Set(record);
    ASSERT_TRUE(db->GetWorker().HasInput());
    const Qor::HlsInputConfig_t config = db->GetWorker().GetConfig();
    EXPECT_EQ("http://127.0.0.1:8000/live/master.m3u8", config.url);
    EXPECT_EQ("hd/index.m3u8", config.currentProfileLocation);
    EXPECT_EQ(Qor::HLS_CRYPTO_MODE_AES_128, config.cryptoMode);
    EXPECT_EQ("00112233445566778899AABBCCDDEEFF", config.decryptionKey);
    EXPECT_EQ(2000u, config.discoveryTimeout);
    EXPECT_EQ("lo", config.nicName);

    // A new label alone restarts nothing and publishes nothing.
    db->GetWorker().WaitForTransport();
    Journal::Get().Take();
    const size_t statuses = Statuses("hls1").size();
    const size_t tsCount = m_pParts->TsStatuses("HlsSourceTsStatusStream", "hls1").size();
    record.set_label("renamed");
    db->Set(record);
    db->GetWorker().WaitForTransport();
    EXPECT_TRUE(Journal::Get().Take().empty());
    EXPECT_EQ(statuses, Statuses("hls1").size());
    EXPECT_EQ(tsCount, m_pParts->TsStatuses("HlsSourceTsStatusStream", "hls1").size());
    db.reset();
}

// Packets: a packets-per-frame subscriber hears 0 at once, then 7 from the first packet on; the
// first TS status after the first packet says 7. A worker that stops (link down) publishes a
// zero bitrate and tells the routes its sync is gone.
TEST_F(HlsDbTest, PacketsBitrateAndTheStopReachTheRoutes)
{
    auto db = std::make_shared<HlsReceiveDb>("hls1", *m_pContext, "route");
    db->Set(Pull());
    struct Route
    {
        void OnPacketsPer(unsigned long value)
        {
            packetsPer.push_back(value);
        }
        void OnPacket(const Qor::TsPacket&)
        {
            ++packets;
        }
        void OnSync()
        {
            ++syncChanges;
        }
        std::vector<unsigned long> packetsPer;
        size_t packets = 0;
        int syncChanges = 0;
    } route;
    db->SubscribePacketsPerFrame(Zu::MakeFunctor<&Route::OnPacketsPer>(&route));
    db->SubscribeSendPacket(Zu::MakeFunctor<&Route::OnPacket>(&route));
    db->m_TsSyncDelegate.Subscribe(Zu::MakeFunctor<&Route::OnSync>(&route));
    EXPECT_EQ(std::vector<unsigned long>{0}, route.packetsPer);

    FakeHlsInput* input = FakeHlsInput::Newest();
    ASSERT_NE(nullptr, input);
    input->Deliver(70);
    EXPECT_EQ(70u, route.packets);
    EXPECT_EQ((std::vector<unsigned long>{0, 7}), route.packetsPer);
    db->GetWorker().UpdateBitrateStatus();
    auto ts = m_pParts->TsStatuses("HlsSourceTsStatusStream", "hls1");
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(7u, ts.back().packetsper());
    EXPECT_TRUE(ts.back().sync());
    EXPECT_GT(ts.back().bitrate(), 0u);
    EXPECT_TRUE(db->GetTsSync());
    EXPECT_EQ(1, route.syncChanges);

    // The interface's link goes down: the worker stops and the source's stream is gone.
    m_pParts->SetLink("if1", false);
    EXPECT_FALSE(db->GetWorker().HasInput());
    ts = m_pParts->TsStatuses("HlsSourceTsStatusStream", "hls1");
    EXPECT_EQ(0u, ts.back().bitrate());
    EXPECT_FALSE(ts.back().sync());
    EXPECT_FALSE(db->GetTsSync());
    EXPECT_EQ(2, route.syncChanges);
    // The link comes back: the worker runs again.
    m_pParts->SetLink("if1", true);
    EXPECT_TRUE(db->GetWorker().HasInput());

    db->UnsubscribePacketsPerFrame(Zu::MakeFunctor<&Route::OnPacketsPer>(&route));
    db->UnsubscribeSendPacket(Zu::MakeFunctor<&Route::OnPacket>(&route));
    db->m_TsSyncDelegate.Unsubscribe(Zu::MakeFunctor<&Route::OnSync>(&route));
    db.reset();
}

TEST_F(HlsDbTest, StatusAlarmAndTheAutomaticProfileChoice)
{
    auto db = std::make_shared<HlsReceiveDb>("hls1", *m_pContext, "route");
    QorProto::HlsSource record = Pull();
    record.set_profileurl("a/720.m3u8");
    db->Set(record);
    FakeHlsInput* input = FakeHlsInput::Newest();
    ASSERT_NE(nullptr, input);
    input->SetProfiles({{1000, "a/1080.m3u8"}, {500, "a/720.m3u8"}});

    // Connecting, reading: the list is published, the chosen profile's place is remembered, no
    // alarm; profile not found raises it once; reading clears it once.
    Poll(*db, Qor::HLS_STATUS_CONNECTING);
    Poll(*db, Qor::HLS_STATUS_READING);
    EXPECT_EQ(1u, db->GetWorker().GetCurrentProfileIndex());
    EXPECT_TRUE(m_pParts->AlarmTransitions(CONNECTION, "hls1").empty());
    std::vector<QorProto::HlsSourceStatus> statuses = Statuses("hls1");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_READING,
              statuses.back().connectionstate());
    ASSERT_EQ(2, statuses.back().profiles_size());
    EXPECT_EQ("a/720.m3u8", statuses.back().profiles(1).url());
    EXPECT_EQ(500u, statuses.back().profiles(1).bandwidth());
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_UNSECURED,
              statuses.back().decryptionstate());

    // The chosen variant leaves the master and comes back under another directory: taken.
    EndpointTest::StdoutCapture capture;
    input->SetProfiles({{1000, "b/1080.m3u8"}, {500, "b/720.m3u8"}});
    Poll(*db, Qor::HLS_STATUS_PROFILE_NOT_FOUND);
    EXPECT_EQ((std::vector<int>{2}), m_pParts->AlarmTransitions(CONNECTION, "hls1"));
    EXPECT_EQ(1u, capture.Count("Automatically update url(b/720.m3u8)."));
    EXPECT_EQ("b/720.m3u8", db->GetProfileUrl());
    EXPECT_EQ("b/720.m3u8", db->GetWorker().GetCurrentProfileLocation());
    // Not the same rendition (another directory and another name): nothing is chosen.
    input = FakeHlsInput::Newest();
    input->SetProfiles({{1000, "c/1080.m3u8"}, {500, "c/1080p.m3u8"}});
    Poll(*db, Qor::HLS_STATUS_PROFILE_NOT_FOUND);
    EXPECT_EQ("b/720.m3u8", db->GetProfileUrl());
    EXPECT_EQ((std::vector<int>{2}), m_pParts->AlarmTransitions(CONNECTION, "hls1")) << "raised once";

    Poll(*db, Qor::HLS_STATUS_READING, Qor::HLS_CRYPTO_MODE_AES_128);
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions(CONNECTION, "hls1"));
    statuses = Statuses("hls1");
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_SECURED,
              statuses.back().decryptionstate()) << "AES-128 is decrypted, not unsecured";
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsCryptoMode_HLS_CRYPTO_MODE_AES_128, statuses.back().cryptomode());
    Poll(*db, Qor::HLS_STATUS_READING, Qor::HLS_CRYPTO_MODE_OTHER);
    EXPECT_EQ(QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_ERROR,
              Statuses("hls1").back().decryptionstate());

    // A new mode empties the published profile list before the worker switches.
    const size_t before = Statuses("hls1").size();
    record.set_mode(QorProto::HlsSource_HlsMode_HLS_MODE_PUSH);
    record.set_localurl("live/index.m3u8");
    db->Set(record);
    statuses = Statuses("hls1");
    ASSERT_GT(statuses.size(), before);
    EXPECT_EQ(0, statuses[before].profiles_size());
    EXPECT_TRUE(HlsTest::IsDirectory(m_Root.Path() + "/hls1"));

    // Ended: the alarm is raised; the record goes: one deletion line, the alarm cleared, the
    // push directory removed.
    Poll(*db, Qor::HLS_STATUS_END_OF_READING);
    EXPECT_EQ((std::vector<int>{2, 1, 2}), m_pParts->AlarmTransitions(CONNECTION, "hls1"));
    db.reset();
    EXPECT_EQ(1u, capture.Count("The HLS source is deleted successfully."));
    EXPECT_EQ((std::vector<int>{2, 1, 2, 1}), m_pParts->AlarmTransitions(CONNECTION, "hls1"));
    EXPECT_FALSE(HlsTest::Exists(m_Root.Path() + "/hls1"));
}

// Host resolution: a literal, an unknown name left at 1.0.0.1, resolved again with the
// interface's name servers once they are known (a real dnsmasq), and a new URL on the same host
// reaching the worker.
TEST_F(HlsDbTest, TheRemoteHostIsResolvedAndResolvedAgainWhenNameServersCome)
{
    EndpointTest::StdoutCapture capture;
    auto db = std::make_shared<HlsReceiveDb>("hls1", *m_pContext, "route");
    db->Set(Pull("http://10.0.0.9/x.m3u8"));
    EXPECT_EQ(1u, capture.Count("Get host:10.0.0.9 from default name server success, got ip: 10.0.0.9."));
    EXPECT_EQ(1u, capture.Count("The dns is not configured for the NetworkInterface(lo)with ID(if1)."));

    db->Set(Pull("http://origin.media.test:8000/live.m3u8"));
    // Resolved off the configuration path: marked as unresolved until the answer, which fails;
    // meanwhile nothing is read, and the mark never reaches the input's URL.
    EXPECT_TRUE(WaitFor(
        [&] { return capture.Count("Get host:origin.media.test fail, DEFAULT_ADDRESS: 1.0.0.1.") == 1; }, 10000));
    EXPECT_EQ("1.0.0.1", db->GetRemoteHostAddress());
    EXPECT_EQ(Common::ENABLE_DISABLED, db->GetWorker().GetReceiveState());
    EXPECT_EQ(std::string::npos, db->GetWorker().GetConfig().url.find("1.0.0.1"));

    HlsTest::TempDir dns;
    HlsTest::WriteFile(dns.Path() + "/hosts", "10.20.30.40 origin.media.test\n");
    TestSupport::Process dnsmasq({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root",
                                  "--group=root", "--pid-file=" + dns.Path() + "/pid",
                                  "--addn-hosts=" + dns.Path() + "/hosts", "--local=/media.test/"});
    ASSERT_TRUE(WaitFor([] {
        std::string out;
        TestSupport::Run({"dig", "+short", "+time=1", "+tries=1", "@127.0.0.1", "origin.media.test"}, &out);
        return out.find("10.20.30.40") != std::string::npos;
    }, 10000));

    SystemProto::NetworkInterfaceEvent servers;
    servers.set_id("if1");
    servers.mutable_payload()->mutable_nameservers()->set_primary("127.0.0.1");
    m_pParts->m_NetworkManager.NetworkInterfaceEvent("NetworkInterfaceStream",
                                                     {Entry("1-0", {servers.SerializeAsString()})});
    ASSERT_TRUE(WaitFor([&] { return db->GetRemoteHostAddress() == "10.20.30.40"; }, 10000));
    EXPECT_EQ("http://10.20.30.40:8000/live.m3u8", db->GetWorker().GetConfig().url);
    EXPECT_EQ(Common::ENABLE_ENABLED, db->GetWorker().GetReceiveState());
    EXPECT_EQ("origin.media.test", db->GetWorker().GetConfig().replacedHostName);
    EXPECT_EQ(1u, capture.Count("Update remote host(origin.media.test) with ip(10.20.30.40)."));

    // Another path on the same host: same address, yet the worker reads the new URL.
    const size_t updates = capture.Count("Update remote host(origin.media.test)");
    db->Set(Pull("http://origin.media.test:8000/other.m3u8"));
    EXPECT_EQ("http://10.20.30.40:8000/other.m3u8", db->GetWorker().GetConfig().url);
    EXPECT_EQ(updates, capture.Count("Update remote host(origin.media.test)")) << "the address did not change";

    // A change of another interface's records is not this source's business.
    const size_t followed = capture.Count("Update network info.");
    m_pParts->SetInterface("if2", "eth9", "10.9.9.9", 24, true);
    EXPECT_EQ(followed, capture.Count("Update network info."));
    db.reset();
}
} // namespace
