// The Zixi source and destination records and their managers on a private Redis: what differs
// between the two kinds (one table), the alarm edges and what is published of each status, the
// record diff into the workers (remotes, refused values, flags), the interfaces, the managers'
// batches, and a stream carried destination -> broker -> source through the real plug-ins,
// across a broker restart and a link that goes down.
//
// Most tests run without the schedule's thread and hand the records their statuses themselves;
// the carried stream runs the schedule with a 200 ms status period.

#include "ZixiEndpointTestSupport.h"
#include "ZixiReceiveDb.h"
#include "ZixiTransmitDb.h"

#include "EndpointTestSupport.h"

#include "log-event.pb.h"
#include "ts-status-event.pb.h"
#include "zixi-destination-status-event.pb.h"
#include "zixi-source-status-event.pb.h"

#include "ZuTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace ZixiEndpointTest;
using EndpointTest::Entry;
using EndpointTest::WaitFor;

// What one kind is made of; the two kinds' rows are the table of their differences.
template<class Db, class Manager, class Event, class StatusEvent, class StatsEvent>
struct Kind
{
    typedef Db Db_t;
    typedef Manager Manager_t;
    typedef Event Event_t;
    typedef StatusEvent StatusEvent_t;
    typedef StatsEvent StatsEvent_t;
    typedef typename Db::Record_t Record_t;
};

typedef Kind<ZixiReceiveDb, ZixiReceiveManager, QorProto::ZixiSourceEvent, QorProto::ZixiSourceStatusEvent,
             QorProto::ZixiSourceStatsEvent>
    SourceKind;
typedef Kind<ZixiTransmitDb, ZixiTransmitManager, QorProto::ZixiDestinationEvent,
             QorProto::ZixiDestinationStatusEvent, QorProto::ZixiDestinationStatsEvent>
    DestinationKind;

QorProto::ZixiSource MakeRecord(const QorProto::ZixiSource*)
{
    return SourceRecord();
}
QorProto::ZixiDestination MakeRecord(const QorProto::ZixiDestination*)
{
    return DestinationRecord();
}
template<class Record>
Record MakeRecord()
{
    return MakeRecord(static_cast<const Record*>(nullptr));
}

// The status the record's worker hands over.
template<class Db>
struct StatusOf;
template<>
struct StatusOf<ZixiReceiveDb>
{
    typedef Qor::ZixiInputStatus_t Type;
};
template<>
struct StatusOf<ZixiTransmitDb>
{
    typedef Qor::ZixiOutputStatus_t Type;
};
void Report(ZixiReceiveDb& db, const Qor::ZixiInputStatus_t& status)
{
    db.UpdateZixiInputStatus(status);
}
void Report(ZixiTransmitDb& db, const Qor::ZixiOutputStatus_t& status)
{
    db.UpdateZixiOutputStatus(status);
}
bool ApplyVar(ZixiReceiveDb& db, const QorProto::ZixiSource& record)
{
    return db.SetZixiSourceVar(record);
}
bool ApplyVar(ZixiTransmitDb& db, const QorProto::ZixiDestination& record)
{
    return db.SetZixiDestinationVar(record);
}
template<class Db>
using Status_t = typename StatusOf<Db>::Type;

class ZixiRecordTest : public ::testing::Test
{
public:
    void Start(bool runScheduler)
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts(runScheduler));
    }
    void TearDown() override
    {
        if (m_pParts)
        {
            m_pParts->StopStreamReader();
        }
    }

    template<class Event>
    std::vector<typename std::decay<decltype(std::declval<Event>().payload())>::type> Payloads(
        const std::string& stream, const std::string& id)
    {
        std::vector<typename std::decay<decltype(std::declval<Event>().payload())>::type> payloads;
        for (const Event& event : m_pParts->Read<Event>(stream))
        {
            if (event.id() == id)
            {
                payloads.push_back(event.payload());
            }
        }
        return payloads;
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};

struct KindRow_t
{
    std::string kind;
    std::string stream;
    std::string managerLogger;
    std::string logger;
    std::string statusStream;
    std::string statsStream;
    std::string tsStatusStream;
    std::string created;
    std::string deleted;
    std::vector<std::string> alarms; // dropped, not recovered, connection
    uint16_t defaultRemotePort;
};

// The kind's names, texts and first records, as the manager makes and drops its endpoint.
template<class K>
void CheckKind(ZixiRecordTest& test, EndpointTest::ServerParts& parts, const KindRow_t& row, uint16_t defaultPort)
{
    typedef typename K::Db_t Db;
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.kind, Db::KIND);
    EXPECT_EQ(row.stream, Db::STREAM);
    EXPECT_EQ(row.managerLogger, Db::MANAGER_LOGGER);
    EXPECT_EQ(row.logger, Db::LOGGER);
    EXPECT_EQ(row.statusStream, Db::STATUS_STREAM);
    EXPECT_EQ(row.statsStream, Db::STATS_STREAM);
    EXPECT_EQ(row.tsStatusStream, Db::TS_STATUS_STREAM);
    EXPECT_EQ(row.defaultRemotePort, defaultPort);

    EndpointTest::StdoutCapture capture;
    typename K::Manager_t manager(parts.m_Context);
    typename K::Record_t record = MakeRecord<typename K::Record_t>();
    record.set_active(false);
    manager.HandleStreamEvent(row.stream, {Entry("1-0", {EndpointTest::SetEvent<typename K::Event_t>("7", record)})});
    std::shared_ptr<Db> db = manager.Add("7", "Route A");
    EXPECT_EQ(db, manager.Add("7", "Route B"));
    EXPECT_EQ("Route A", db->GetLocationLabel());

    // The first status of a record that has no worker output yet.
    const auto statuses = test.Payloads<typename K::StatusEvent_t>(row.statusStream, "7");
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(QorProto::ZIXI_CONNECTION_STATE_INVALID, statuses[0].connectionstate());
    EXPECT_EQ(QorProto::ZIXI_CONNECTION_ERROR_NONE, statuses[0].connectionerror());
    EXPECT_EQ(0u, statuses[0].currentremoteindex());
    const auto stats = test.Payloads<typename K::StatsEvent_t>(row.statsStream, "7");
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ(0u, stats[0].reconnections());
    // A record applied disabled publishes its zero TS status once more.
    for (const QorProto::TsStatus& ts : parts.TsStatuses(row.tsStatusStream, "7"))
    {
        EXPECT_EQ(0u, ts.bitrate());
        EXPECT_FALSE(ts.sync());
    }

    // The three alarms, raised by a status of an enabled record, under the kind's location type.
    record.set_active(true);
    record.clear_remotes();
    db->Set(record);
    Status_t<Db> status;
    status.m_DroppedPackets = 1;
    status.m_NotRecoveredPackets = 1;
    Report(*db, status);
    for (const std::string& alarm : row.alarms)
    {
        const std::vector<LogProto::Log> raised = parts.Alarms(alarm, "7");
        ASSERT_EQ(1u, raised.size()) << alarm;
        EXPECT_EQ(row.kind, raised[0].locationtype());
        EXPECT_EQ("Route A", raised[0].locationlabel());
        EXPECT_EQ("zixi " + std::string(row.kind == "ZixiSource" ? "in" : "out"), raised[0].devicelabel());
    }

    db.reset();
    manager.Remove("7");
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find(row.created));
    EXPECT_NE(std::string::npos, text.find(row.deleted));
    EXPECT_NE(std::string::npos, text.find("\"locationType\":\"" + row.kind + "\""));
    EXPECT_NE(std::string::npos, text.find("Set " + row.kind + " with ID(7) does not exist ."));
    EXPECT_NE(std::string::npos, text.find(row.kind + " with ID(7) already exists."));
    // Deleted records clear what they raised.
    for (const std::string& alarm : row.alarms)
    {
        EXPECT_EQ((std::vector<int>{2, 1}), parts.AlarmTransitions(alarm, "7")) << alarm;
    }
}

TEST_F(ZixiRecordTest, TheTwoKindsAndTheirOwnTexts)
{
    Start(false);
    const KindRow_t source = {"ZixiSource",
                              "ZixiSourceStream",
                              "zixireceive.manager",
                              "zixi.rxdb",
                              "ZixiSourceStatusStream",
                              "ZixiSourceStatsStream",
                              "ZixiSourceTsStatusStream",
                              "The Zixi source is created successfully.",
                              "The Zixi source is deleted successfully.",
                              {"Zixi Receive Dropped Packets", "Zixi Receive Not Recovered Packets",
                               "Zixi Receive Connection"},
                              2077};
    const KindRow_t destination = {"ZixiDestination",
                                   "ZixiDestinationStream",
                                   "zixitransmit.manager",
                                   "zixi.txdb",
                                   "ZixiDestinationStatusStream",
                                   "ZixiDestinationStatsStream",
                                   "ZixiDestinationTsStatusStream",
                                   "The Zixi destination is created successfully.",
                                   "The Zixi destination is deleted successfully.",
                                   {"Zixi Transmit Dropped Packets", "Zixi Transmit Not Recovered Packets",
                                    "Zixi Transmit Connection"},
                                   2088};
    CheckKind<SourceKind>(*this, *m_pParts, source, ZixiReceive::DEFAULT_REMOTE_PORT);
    CheckKind<DestinationKind>(*this, *m_pParts, destination, ZixiTransmit::DEFAULT_REMOTE_PORT);
}

// Alarm edges and what each status publishes, for both kinds: one row per status handed over.
template<class K>
void CheckAlarmEdges(ZixiRecordTest& test, EndpointTest::ServerParts& parts)
{
    typedef typename K::Db_t Db;
    SCOPED_TRACE(Db::KIND);
    const std::string prefix = Db::ALARM_PREFIX;
    typename K::Record_t record = MakeRecord<typename K::Record_t>();
    record.clear_remotes();
    // On the heap: a record's locks must die with it for the thread checker, and locks of
    // records made on the stack in turn share addresses (a false lock-order cycle).
    const std::unique_ptr<Db> made(new Db("e", parts.m_Context, "route"));
    Db& db = *made;
    db.Set(record);

    struct Row_t
    {
        const char* name;
        Qor::ZixiConnectionState_e state;
        uint64_t dropped;
        uint64_t notRecovered;
        uint64_t upTime;
        uint64_t remote;
        const char* connection; // transitions of each alarm so far, as digits
        const char* droppedAlarm;
        const char* notRecoveredAlarm;
        int statuses; // status and statistics records so far
        int stats;
    };
    const Qor::ZixiConnectionState_e CONNECTING = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
    const Qor::ZixiConnectionState_e CONNECTED = Qor::ZIXI_CONNECTION_STATE_CONNECTED;
    const Qor::ZixiConnectionState_e INVALID = Qor::ZIXI_CONNECTION_STATE_INVALID;
    const std::vector<Row_t> rows = {
        {"connecting", CONNECTING, 0, 0, 0, 1, "2", "", "", 2, 1},
        {"connected", CONNECTED, 0, 0, 1000, 1, "21", "", "", 3, 1},
        {"the same again", CONNECTED, 0, 0, 1000, 1, "21", "", "", 3, 1},
        {"drops", CONNECTED, 5, 0, 1000, 1, "21", "2", "", 3, 2},
        {"more drops stay raised", CONNECTED, 9, 0, 1000, 1, "21", "2", "", 3, 3},
        {"no more drops, not recovered", CONNECTED, 9, 3, 2000, 2, "21", "21", "2", 4, 4},
        {"counters reset", CONNECTED, 2, 3, 3000, 2, "21", "21", "21", 5, 5},
        {"connection lost", INVALID, 4, 5, 0, 2, "212", "212", "212", 6, 6},
    };
    auto digits = [&](const std::string& alarm) {
        std::string text;
        for (int transition : parts.AlarmTransitions(alarm, "e"))
        {
            text += std::to_string(transition);
        }
        return text;
    };
    for (const Row_t& row : rows)
    {
        SCOPED_TRACE(row.name);
        Status_t<Db> status;
        status.m_ConnectionState = row.state;
        status.m_DroppedPackets = row.dropped;
        status.m_NotRecoveredPackets = row.notRecovered;
        status.m_UpTime = row.upTime;
        status.m_CurrentRemoteIndex = row.remote;
        Report(db, status);
        EXPECT_EQ(row.connection, digits(prefix + " Connection"));
        EXPECT_EQ(row.droppedAlarm, digits(prefix + " Dropped Packets"));
        EXPECT_EQ(row.notRecoveredAlarm, digits(prefix + " Not Recovered Packets"));
        EXPECT_EQ(row.statuses, static_cast<int>(test.Payloads<typename K::StatusEvent_t>(Db::STATUS_STREAM, "e").size()));
        EXPECT_EQ(row.stats, static_cast<int>(test.Payloads<typename K::StatsEvent_t>(Db::STATS_STREAM, "e").size()));
    }
    // The remote index is published from 0.
    EXPECT_EQ(1u, test.Payloads<typename K::StatusEvent_t>(Db::STATUS_STREAM, "e").back().currentremoteindex());

    // Disabling clears every raised alarm: dropped, not recovered, connection, in that order.
    record.set_routeactive(false);
    db.Set(record);
    std::vector<std::string> cleared;
    for (const LogProto::LogEvent& event : parts.Read<LogProto::LogEvent>("QorServerLogStream"))
    {
        if (event.payload().locationid() == "e" && event.payload().transition() == 1)
        {
            cleared.push_back(event.payload().message());
        }
    }
    ASSERT_GE(cleared.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{prefix + " Dropped Packets", prefix + " Not Recovered Packets",
                                        prefix + " Connection"}),
              std::vector<std::string>(cleared.end() - 3, cleared.end()));
    const std::vector<QorProto::TsStatus> ts = parts.TsStatuses(Db::TS_STATUS_STREAM, "e");
    EXPECT_EQ(0u, ts.back().bitrate());
    EXPECT_FALSE(ts.back().sync());
    // Disabled: statuses raise nothing.
    Status_t<Db> bad;
    bad.m_DroppedPackets = 100;
    Report(db, bad);
    EXPECT_EQ("2121", digits(prefix + " Connection"));
    EXPECT_EQ("2121", digits(prefix + " Dropped Packets"));
}

TEST_F(ZixiRecordTest, AlarmEdgesAndPublishedStatus)
{
    Start(false);
    CheckAlarmEdges<SourceKind>(*this, *m_pParts);
    CheckAlarmEdges<DestinationKind>(*this, *m_pParts);
}

// The remote list and the flags a record hands its worker, for both kinds.
template<class K>
void CheckRecordDiff(EndpointTest::ServerParts& parts)
{
    typedef typename K::Db_t Db;
    SCOPED_TRACE(Db::KIND);
    typename K::Record_t record = MakeRecord<typename K::Record_t>();
    record.set_active(false);
    // On the heap: a record's locks must die with it for the thread checker, and locks of
    // records made on the stack in turn share addresses (a false lock-order cycle).
    const std::unique_ptr<Db> made(new Db("d", parts.m_Context, "route"));
    Db& db = *made;
    auto& w = db.GetWorker();
    auto remotes = [&] {
        std::string text;
        for (const auto& remote : w.GetConfig().m_Remotes)
        {
            text += remote.m_Host + ":" + std::to_string(remote.m_Port) + " ";
        }
        return text;
    };
    struct Step_t
    {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> remotes;
        const char* expected;
        const char* logged;
    };
    const std::vector<Step_t> steps = {
        {"three remotes", {{"127.0.0.1", 1}, {"127.0.0.2", 2}, {"127.0.0.3", 3}}, "127.0.0.1:1 127.0.0.2:2 ",
         "The number of endpoints(3) exceeded the maximum value(2)."},
        {"one left", {{"127.0.0.2", 5}}, "127.0.0.2:5 ", "Update remote host(127.0.0.2) with ip(127.0.0.2)."},
        {"a port out of range", {{"127.0.0.2", 5}, {"127.0.0.4", 70000}}, "127.0.0.2:5 ",
         "The port 70000 of remote 2 is out of range (1 to 65535); the remote is not used."},
        {"no remote", {}, "", "No usable remote is configured; nothing is connected."},
        {"an empty host", {{"", 9}}, "", "The host of remote 1 is empty; the remote is not used."},
        // Handed over without a host: never tried at the mark of an unresolved host.
        {"a host that does not resolve", {{"cam.invalid", 2000}}, ":2000 ",
         "Update remote host(cam.invalid) with ip(1.0.0.1)."},
    };
    for (const Step_t& step : steps)
    {
        SCOPED_TRACE(step.name);
        EndpointTest::StdoutCapture capture;
        SetRemotes(record, step.remotes);
        db.Set(record);
        EXPECT_EQ(step.expected, remotes());
        EXPECT_NE(std::string::npos, capture.Text().find(step.logged));
    }

    // "Ignore" and back to unset: the certificate is checked again.
    record.set_ignoretlscerterror(QorProto::IGNORE_TLS_ERROR_IGNORE);
    db.Set(record);
    EXPECT_TRUE(w.GetConfig().m_IgnoreTlsCertError);
    record.set_ignoretlscerterror(QorProto::IGNORE_TLS_ERROR_UNKNOWN);
    db.Set(record);
    EXPECT_FALSE(w.GetConfig().m_IgnoreTlsCertError);

    // The label and a statistics reset are no change for the worker.
    typename K::Record_t same = db.GetRecord();
    same.set_label("another label");
    same.mutable_resetat()->set_seconds(1700000000);
    EXPECT_FALSE(ApplyVar(db, same));
    EXPECT_EQ("another label", db.GetDeviceLabel());
}

TEST_F(ZixiRecordTest, RecordDiffIntoTheWorkers)
{
    Start(false);
    CheckRecordDiff<SourceKind>(*m_pParts);
    CheckRecordDiff<DestinationKind>(*m_pParts);
}

// Packets per frame of the destination: a manual count outside 1 to 7 is refused; without a mode
// the route's count is used; the TS status says what is used.
TEST_F(ZixiRecordTest, DestinationPacketsPerFrame)
{
    Start(false);
    const std::unique_ptr<ZixiTransmitDb> made(new ZixiTransmitDb("p", m_pParts->m_Context, "route"));
    ZixiTransmitDb& db = *made;
    QorProto::ZixiDestination record = DestinationRecord();
    record.set_active(false);
    struct Step_t
    {
        const char* name;
        int mode; // QorProto::ModeAutoManual
        uint32_t tsPackets;
        unsigned long route;
        uint64_t expected;
    };
    const std::vector<Step_t> steps = {
        {"no mode, no route count yet", 0, 0, 0, 7},
        {"no mode, route 5", 0, 0, 5, 5},
        {"manual 10 refused", 2, 10, 5, 7},
        {"manual 3", 2, 3, 5, 3},
        {"manual 0 keeps 3", 2, 0, 6, 3},
        {"automatic", 1, 0, 6, 6},
    };
    for (const Step_t& step : steps)
    {
        SCOPED_TRACE(step.name);
        EndpointTest::StdoutCapture capture;
        record.set_tspacketsmode(static_cast<QorProto::ModeAutoManual>(step.mode));
        record.set_tspackets(step.tsPackets);
        db.Set(record);
        db.SetPacketsPerFrame(step.route);
        EXPECT_EQ(step.expected, db.GetTsPacketsPerFrame());
        EXPECT_EQ(step.expected, db.GetWorker().GetFramePackets());
        if (step.tsPackets == 10)
        {
            EXPECT_NE(std::string::npos,
                      capture.Text().find("The number of TS packets per frame 10 is refused: it must be 1 to 7."));
        }
    }
}

// An interface named before its records exist is taken when they come; the destination's
// interface numbers count interfaces without an address too, and follow interfaces that appear.
TEST_F(ZixiRecordTest, InterfacesArrivingLateAndTheirNumbers)
{
    Start(false);
    ZixiReceiveDb source("s", m_pParts->m_Context, "route");
    ZixiTransmitDb destination("d", m_pParts->m_Context, "route");
    QorProto::ZixiSource sourceRecord = SourceRecord("if-c");
    sourceRecord.set_active(false);
    QorProto::ZixiDestination destinationRecord = DestinationRecord("if-c");
    destinationRecord.set_active(false);
    destinationRecord.set_bondingmode(QorProto::ZIXI_BONDING_MODE_ANY_INTERFACE);
    QorProto::ZixiDestinationInterface* bonding = destinationRecord.add_bondinginterfaces();
    bonding->set_networkinterfaceid("if-c");
    bonding->set_bandwidthlimit(800);
    bonding->set_priority(QorProto::PRIORITY_BACKUP);
    {
        EndpointTest::StdoutCapture capture;
        source.Set(sourceRecord);
        destination.Set(destinationRecord);
        EXPECT_EQ(2u, EndpointTest::CountOf(capture.Text(),
                                            "Failed to find the DeviceNetworkInterface record with ID(if-c)."));
    }
    EXPECT_EQ("", source.GetWorker().GetNic());
    EXPECT_EQ("", destination.GetWorker().GetNic());

    m_pParts->SetInterface("if-a", "eth0", "10.0.0.1", 24, true);
    m_pParts->SetDevice("if-b", "", 0);
    m_pParts->SetStatus("if-b", "eth1", "02:00:00:00:00:02");
    m_pParts->SetInterface("if-c", "eth2", "10.0.0.3", 24, true);

    EXPECT_EQ("eth2", source.GetWorker().GetNic());
    EXPECT_EQ("10.0.0.3", source.GetWorker().GetConfig().m_LocalIp.GetIp(false));
    EXPECT_EQ(Common::LINK_STATUS_UP, source.GetWorker().GetLinkStatus());

    EXPECT_EQ("eth2", destination.GetWorker().GetNic());
    EXPECT_EQ(3u, destination.GetIndexById("if-c"));
    const std::vector<Zu::CIpAddress> all = destination.GetAllInterfaceIp();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("10.0.0.3", all[2].GetIp(false));
    auto configured = [&] {
        std::string text;
        for (const auto& entry : destination.GetWorker().GetConfig().m_Interfaces)
        {
            text += entry.m_IpAddress.GetIp(false) + "/" + std::to_string(entry.m_BandwidthLimit) +
                    (entry.m_Backup ? "b " : " ");
        }
        return text;
    };
    EXPECT_EQ("10.0.0.1/0 10.0.0.3/800b ", configured());

    // One interface: the record's own, by the same number.
    destinationRecord.set_bondingmode(QorProto::ZIXI_BONDING_MODE_ONE_INTERFACE);
    destination.Set(destinationRecord);
    EXPECT_EQ("10.0.0.3/800b ", configured());

    // An interface that appears (before the others in id order) renumbers them all.
    destinationRecord.set_bondingmode(QorProto::ZIXI_BONDING_MODE_ANY_INTERFACE);
    destination.Set(destinationRecord);
    m_pParts->SetInterface("if-0", "eth3", "10.0.0.4", 24, true);
    EXPECT_EQ(4u, destination.GetWorker().GetInterfaces().size());
    EXPECT_EQ("10.0.0.4/0 10.0.0.1/0 10.0.0.3/800b ", configured());
    destinationRecord.set_bondingmode(QorProto::ZIXI_BONDING_MODE_ONE_INTERFACE);
    destination.Set(destinationRecord);
    EXPECT_EQ("10.0.0.3/800b ", configured());
}

// The managers' batches, for both kinds: the last event of an id counts, ids in byte order,
// values that are no event skipped, and what a live endpoint and the cache keep.
template<class K>
void CheckBatches(EndpointTest::ServerParts& parts)
{
    typedef typename K::Db_t Db;
    typedef typename K::Event_t Event;
    typedef typename K::Record_t Record;
    SCOPED_TRACE(Db::KIND);
    const std::string kind = Db::KIND;
    auto set = [](const std::string& id, const std::string& label) {
        Record record;
        record.set_label(label);
        return EndpointTest::SetEvent<Event>(id, record);
    };
    auto remove = [](const std::string& id) { return EndpointTest::DeleteEvent<Event>(id); };

    struct Case_t
    {
        const char* name;
        std::vector<std::string> values; // one batch, id "x"
        const char* cached;              // label cached afterwards
        const char* live;                // label of the live endpoint afterwards
        size_t sets;                     // "Set <kind> event." lines
    };
    const std::vector<Case_t> cases = {
        {"set then delete deletes", {set("x", "new"), remove("x")}, "<none>", "old", 0},
        {"delete then set sets", {remove("x"), set("x", "new")}, "new", "new", 1},
        {"two sets apply the second once", {set("x", "first"), set("x", "second")}, "second", "second", 1},
        {"two deletes delete", {remove("x"), remove("x")}, "<none>", "old", 0},
        {"set, delete, set sets", {set("x", "a"), remove("x"), set("x", "b")}, "b", "b", 1},
        {"delete, set, delete deletes", {remove("x"), set("x", "a"), remove("x")}, "<none>", "old", 0},
        {"an empty payload is a record of defaults", {Event().SerializeAsString(), [] {
                                                           Event event;
                                                           event.set_id("x");
                                                           event.mutable_payload();
                                                           return event.SerializeAsString();
                                                       }()},
         "", "", 1},
        {"a value that is no event is skipped", {"\xff\xff not an event", set("x", "kept")}, "kept", "kept", 1},
    };
    typename K::Manager_t manager(parts.m_Context);
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(test.name);
        manager.HandleStreamEvent("", {Entry("1-0", {set("x", "old")})});
        std::shared_ptr<Db> live = manager.Add("x", "route");
        EndpointTest::StdoutCapture capture;
        manager.HandleStreamEvent("", {Entry("2-0", test.values)});
        Record cached;
        EXPECT_EQ(test.cached, manager.GetCachedRecord("x", cached) ? cached.label() : std::string("<none>"));
        EXPECT_EQ(test.live, live->GetRecord().label());
        EXPECT_EQ(test.sets, EndpointTest::CountOf(capture.Text(), "Set " + kind + " event."));
        live.reset();
        manager.Remove("x");
    }

    // Ids in byte order: "10" before "9", a prefix before the longer id.
    EndpointTest::StdoutCapture capture;
    manager.HandleStreamEvent("", {Entry("3-0", {set("9", "n"), set("ab", "n")}),
                                   Entry("4-0", {set("10", "n"), set("a", "n")})});
    const std::string text = capture.Text();
    const size_t ten = text.find("with ID(10) does not exist .");
    const size_t nine = text.find("with ID(9) does not exist .");
    const size_t a = text.find("with ID(a) does not exist .");
    const size_t ab = text.find("with ID(ab) does not exist .");
    ASSERT_NE(std::string::npos, ab);
    EXPECT_LT(ten, nine);
    EXPECT_LT(nine, a);
    EXPECT_LT(a, ab);

    // Remove keeps the cached record for the next Add; a delete event leaves none.
    std::shared_ptr<Db> first = manager.Add("9", "route");
    EXPECT_EQ("n", first->GetRecord().label());
    first.reset();
    manager.Remove("9");
    std::shared_ptr<Db> again = manager.Add("9", "route");
    EXPECT_EQ("n", again->GetRecord().label());
    again.reset();
    manager.Remove("9");
    manager.HandleStreamEvent("", {Entry("5-0", {remove("9")})});
    std::shared_ptr<Db> bare = manager.Add("9", "route");
    EXPECT_EQ("", bare->GetRecord().label());
}

TEST_F(ZixiRecordTest, ManagersBatchTable)
{
    Start(false);
    CheckBatches<SourceKind>(*m_pParts);
    CheckBatches<DestinationKind>(*m_pParts);
}

// Feeds a destination as a route would: the test stream over and over, 14 packets every 10 ms.
class Pump
{
public:
    Pump(TsTransmit& destination, const std::vector<Bytes>& stream)
        : m_Destination(destination)
        , m_Stream(stream)
        , m_Thread([this] { Run(); })
    {
    }
    ~Pump()
    {
        m_Quit.store(true);
        m_Thread.join();
    }

private:
    void Run()
    {
        size_t next = 0;
        while (!m_Quit.load())
        {
            for (int i = 0; i < 14; ++i)
            {
                m_Destination.SendPacketTs(ToPacket(m_Stream[next]), Zu::Time::GetTicks27M());
                next = (next + 1) % m_Stream.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TsTransmit& m_Destination;
    const std::vector<Bytes>& m_Stream;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// Destination -> broker -> source through the plug-ins: packet for packet, status on both sides;
// a broker that stops raises both connection alarms and takes the source's sync (its routes
// hear of it), a broker that comes back restores them; the source's link going down takes its
// bitrate to 0 at once.
TEST_F(ZixiRecordTest, StreamCarriedAcrossABrokerRestartAndALinkDown)
{
    ASSERT_TRUE(HavePlugin(ZixiReceive::PLUGIN_KEY) && HavePlugin(ZixiTransmit::PLUGIN_KEY))
        << "the Zixi plug-ins are missing";
    Start(true);
    ZixiTest::TestBroker broker(3000);
    ASSERT_TRUE(broker.Start());
    m_pParts->SetInterface("lo", "lo", "127.0.0.1", 8, true);
    const std::vector<Bytes> stream = ReadTsFile("h264_aac.ts");
    ASSERT_EQ(98u, stream.size());

    Collector received;
    Collector sync;
    auto source = std::make_shared<ZixiReceiveDb>("zs", m_pParts->m_Context, "route", 200);
    source->SubscribeSendPacket(Zu::MakeFunctor<&Collector::OnPacket>(&received));
    source->SubscribePacketsPerFrame(Zu::MakeFunctor<&Collector::OnCount>(&received));
    source->m_TsSyncDelegate.Subscribe(Zu::MakeFunctor<&Collector::OnSync>(&sync));
    source->Set(SourceRecord("lo"));
    // No packets-per-frame mode: the destination frames as the route does (7 here).
    auto destination = std::make_shared<ZixiTransmitDb>("zd", m_pParts->m_Context, "route", 200);
    destination->Set(DestinationRecord());
    destination->SetPacketsPerFrame(7);

    auto connected = [&] {
        const auto in = Payloads<QorProto::ZixiSourceStatusEvent>(ZixiReceiveDb::STATUS_STREAM, "zs");
        const auto out = Payloads<QorProto::ZixiDestinationStatusEvent>(ZixiTransmitDb::STATUS_STREAM, "zd");
        return !in.empty() && in.back().connectionstate() == QorProto::ZIXI_CONNECTION_STATE_CONNECTED &&
               !out.empty() && out.back().connectionstate() == QorProto::ZIXI_CONNECTION_STATE_CONNECTED &&
               ZixiTest::TestBroker::Info("cam1", "clients") == "1";
    };
    ASSERT_TRUE(WaitFor(connected, 20000));
    auto inSync = [&](const char* stream, const std::string& id) {
        const std::vector<QorProto::TsStatus> ts = m_pParts->TsStatuses(stream, id);
        return !ts.empty() && ts.back().sync() && ts.back().bitrate() > 0;
    };
    {
        Pump pump(*destination, stream);
        ASSERT_TRUE(WaitFor([&] {
            return received.PacketCount() >= 3 * stream.size() && inSync(ZixiReceiveDb::TS_STATUS_STREAM, "zs") &&
                   inSync(ZixiTransmitDb::TS_STATUS_STREAM, "zd");
        }, 20000));
    }
    // Every packet as sent and in order, from the first.
    const std::vector<Bytes> packets = received.Packets();
    for (size_t i = 0; i < packets.size(); ++i)
    {
        ASSERT_TRUE(packets[i] == stream[i % stream.size()]) << "packet " << i;
    }
    EXPECT_EQ(7u, received.Counts().back());
    EXPECT_EQ(7u, m_pParts->TsStatuses(ZixiTransmitDb::TS_STATUS_STREAM, "zd").back().packetsper());
    EXPECT_EQ(7u, m_pParts->TsStatuses(ZixiReceiveDb::TS_STATUS_STREAM, "zs").back().packetsper());
    EXPECT_EQ(0u, Payloads<QorProto::ZixiSourceStatusEvent>(ZixiReceiveDb::STATUS_STREAM, "zs").back().currentremoteindex());
    ASSERT_TRUE(WaitFor([&] {
        const auto in = Payloads<QorProto::ZixiSourceStatsEvent>(ZixiReceiveDb::STATS_STREAM, "zs");
        const auto out = Payloads<QorProto::ZixiDestinationStatsEvent>(ZixiTransmitDb::STATS_STREAM, "zd");
        return !in.empty() && in.back().receivedpackets() >= packets.size() / 7 && !out.empty() &&
               out.back().sentpackets() >= packets.size() / 7 && sync.SyncCalls() >= 1;
    }, 20000));
    EXPECT_EQ(1, sync.SyncCalls());
    EXPECT_TRUE(source->GetTsSync());
    // Raised while connecting unless the first status already found the stream connected.
    const std::vector<int> inAlarm = m_pParts->AlarmTransitions("Zixi Receive Connection", "zs");
    const std::vector<int> outAlarm = m_pParts->AlarmTransitions("Zixi Transmit Connection", "zd");
    EXPECT_TRUE(inAlarm.empty() || inAlarm == (std::vector<int>{2, 1}));
    EXPECT_TRUE(outAlarm.empty() || outAlarm == (std::vector<int>{2, 1}));
    auto alarmed = [&](const char* alarm, const char* id, size_t count, int last) {
        const std::vector<int> transitions = m_pParts->AlarmTransitions(alarm, id);
        return transitions.size() == count && transitions.back() == last;
    };

    // The broker stops: both connection alarms, the source loses sync and says so. Its sync
    // subscribers hear of a change just after the state is readable, so the waits include them.
    std::unique_ptr<Pump> pump(new Pump(*destination, stream));
    broker.Stop();
    ASSERT_TRUE(WaitFor([&] {
        return alarmed("Zixi Receive Connection", "zs", inAlarm.size() + 1, 2) &&
               alarmed("Zixi Transmit Connection", "zd", outAlarm.size() + 1, 2) && !source->GetTsSync() &&
               sync.SyncCalls() >= 2;
    }, 20000));
    EXPECT_EQ(2, sync.SyncCalls());
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<QorProto::TsStatus> ts = m_pParts->TsStatuses(ZixiTransmitDb::TS_STATUS_STREAM, "zd");
        return !ts.empty() && ts.back().bitrate() == 0;
    }, 20000));

    // It comes back: both alarms clear and the source is in sync again.
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor([&] {
        return alarmed("Zixi Receive Connection", "zs", inAlarm.size() + 2, 1) &&
               alarmed("Zixi Transmit Connection", "zd", outAlarm.size() + 2, 1) && source->GetTsSync() &&
               sync.SyncCalls() >= 3;
    }, 20000));
    EXPECT_EQ(3, sync.SyncCalls());

    // The source's link goes down: its input goes, and with it its sync, at once.
    m_pParts->SetLink("lo", false);
    EXPECT_FALSE(source->GetTsSync());
    EXPECT_EQ(0u, source->GetTsBitrate());
    EXPECT_EQ(4, sync.SyncCalls());
    EXPECT_EQ(nullptr, source->GetWorker().GetInput());
    pump.reset();

    source->UnsubscribeSendPacket(Zu::MakeFunctor<&Collector::OnPacket>(&received));
    source->UnsubscribePacketsPerFrame(Zu::MakeFunctor<&Collector::OnCount>(&received));
    source->m_TsSyncDelegate.Unsubscribe(Zu::MakeFunctor<&Collector::OnSync>(&sync));
}
} // namespace
