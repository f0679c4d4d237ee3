// Choosing a route's active source: failover on transport-stream sync loss (or on the media sync
// loss of access-unit sources that tell it) after the switchover time, restore by each condition,
// manual switching by the record's manualSwitchAt, and the route status on "RouteStatusStream". Against a real redis-server, with the server's
// "Scheduler" thread running the delayed checks.

#include "GatewayTestSupport.h"

#include "ZuTime.h"

#include <gtest/gtest.h>

using namespace GatewayTest;

namespace
{
const std::string PRIMARY = "MpegIpSource-main";
const std::string BACKUP = "SrtSource-spare";
const uint16_t PRIMARY_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;
const uint64_t NS_PER_MS = 1000000ULL;

RouteRecord TwoSourceRoute(QorProto::Route_SwitchCondition switchOn, QorProto::Route_RestoreCondition restoreOn,
                         uint32_t switchover)
{
    RouteRecord record;
    record.sources = {{"MpegIpSource", "main"}, {"SrtSource", "spare"}};
    record.primary = {"MpegIpSource", "main"};
    record.backup = {"SrtSource", "spare"};
    record.destinations = {{"MpegIpDestination", "out"}};
    record.switchOn = switchOn;
    record.restoreOn = restoreOn;
    record.switchover = switchover;
    return record;
}

class FailoverTest : public ::testing::Test
{
protected:
    FailoverTest()
        : m_Primary(m_Harness.m_MpegIpSources.Get("main"))
        , m_Backup(m_Harness.m_SrtSources.Get("spare"))
        , m_Out(m_Harness.m_MpegIpDestinations.Get("out"))
    {
    }

    // Creates the route with both sources in sync, on the primary. The endpoints are the
    // managers' live ones: a deleted route gave its endpoints back, and the next route gets
    // new ones.
    void CreateRoute(const RouteRecord& record)
    {
        m_Primary = m_Harness.m_MpegIpSources.Get("main");
        m_Backup = m_Harness.m_SrtSources.Get("spare");
        m_Out = m_Harness.m_MpegIpDestinations.Get("out");
        m_Primary->PublishBitrate(1000000);
        m_Backup->PublishBitrate(1000000);
        m_Harness.WriteRoute(record.Event());
        ASSERT_TRUE(m_Harness.WaitForActive(record.id, PRIMARY));
    }

    std::shared_ptr<Gateway> Route()
    {
        return m_Harness.Manager().GetGateway("route-1");
    }

    // Which source reaches the destination now.
    uint16_t Feeding()
    {
        const uint64_t before = m_Out->GetPackets();
        m_Primary->Deliver(MakePacket(PRIMARY_PID));
        m_Backup->Deliver(MakePacket(BACKUP_PID));
        EXPECT_EQ(before + 1, m_Out->GetPackets()) << "exactly one source feeds the route";
        return m_Out->GetLastPid();
    }

    GatewayHarness m_Harness;
    std::shared_ptr<TestTsReceive> m_Primary;
    std::shared_ptr<TestTsReceive> m_Backup;
    std::shared_ptr<TestTsTransmit> m_Out;
};
} // namespace

TEST_F(FailoverTest, SyncLossOnThePrimarySwitchesToTheBackupAfterTheSwitchover)
{
    StdoutCapture log;
    const uint32_t switchover = 300;
    CreateRoute(TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                               QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, switchover));
    EXPECT_EQ(PRIMARY_PID, Feeding());

    // On the clock the route's schedule keeps its time by (another, the steady clock, runs at
    // another rate). The schedule waits in whole milliseconds and runs an event once less than
    // one is left: the switch may come up to 1 ms before the switchover, never sooner.
    const uint64_t lost = Zu::Time::GetTicks1G();
    m_Primary->PublishBitrate(0);
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    EXPECT_GE(Zu::Time::GetTicks1G() - lost, (switchover - 1) * NS_PER_MS);
    // The backup's GlobalId is the route's published active source.
    EXPECT_EQ(BACKUP, m_Harness.LastRouteStatus("route-1"));
    EXPECT_EQ((std::vector<std::string>{PRIMARY, BACKUP}), m_Harness.RouteStatuses("route-1"));
    EXPECT_EQ(BACKUP_PID, Feeding());
    // The log says which route checked, with what, and what it switched from and to.
    EXPECT_EQ(1u, log.Count("Failing over..."));
    EXPECT_EQ(1u, log.Count("Failover check of route route-1, primary " + PRIMARY + " (TS sync: no), backup " +
                            BACKUP + " (TS sync: yes), active " + PRIMARY + "."));
    EXPECT_EQ(1u, log.Count("Route route-1 switches from " + PRIMARY + " to " + BACKUP + "."));
}

TEST_F(FailoverTest, ALossShorterThanTheSwitchoverDoesNotSwitch)
{
    StdoutCapture log;
    // Long enough that no stall of a busy machine between the two reports reaches it.
    const uint32_t switchover = 1500;
    CreateRoute(TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                               QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, switchover));
    m_Primary->PublishBitrate(0);
    m_Primary->PublishBitrate(2000000);
    // Past the switchover: the pending check was cancelled by the recovery.
    std::this_thread::sleep_for(std::chrono::milliseconds(switchover + 1000));
    EXPECT_EQ(PRIMARY, Route()->GetActiveUid());
    EXPECT_EQ(0u, log.Count("Failing over..."));
    EXPECT_EQ(PRIMARY_PID, Feeding());
}

TEST_F(FailoverTest, RestoreFollowsItsCondition)
{
    struct Case_t
    {
        QorProto::Route_RestoreCondition restoreOn;
        // After failing over: the primary comes back, or the backup loses sync too.
        bool primaryReturns;
        bool restores;
    };
    const Case_t cases[] = {
        {QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE, true, true},
        {QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE, false, false},
        {QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS, false, true},
        {QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS, true, false},
        {QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, true, false},
    };
    const uint32_t switchover = 200;
    int round = 0;
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(round);
        RouteRecord record = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS, c.restoreOn,
                                        switchover);
        record.id = "route-1";
        CreateRoute(record);
        m_Primary->PublishBitrate(0);
        ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
        if (c.primaryReturns)
        {
            m_Primary->PublishBitrate(1000000);
        }
        else
        {
            m_Backup->PublishBitrate(0);
        }
        if (c.restores)
        {
            ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
            EXPECT_EQ(PRIMARY, m_Harness.LastRouteStatus("route-1"));
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * switchover));
            EXPECT_EQ(BACKUP, Route()->GetActiveUid());
        }
        m_Harness.WriteRouteDelete("route-1");
        ASSERT_TRUE(WaitUntil([&] { return Route() == nullptr; }));
        ++round;
    }
}

TEST_F(FailoverTest, ManualSwitchAtTogglesOncePerChangedValue)
{
    RouteRecord record = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_MANUAL_ONLY,
                                    QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, 200);
    CreateRoute(record);

    record.manualSwitchAt = 1700000000;
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    EXPECT_EQ(BACKUP_PID, Feeding());

    // The same time again with another change: no switch.
    record.label = "relabelled";
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(WaitUntil([&] { return Route()->GetLabel() == "relabelled"; }));
    EXPECT_EQ(BACKUP, Route()->GetActiveUid());

    record.manualSwitchAt = 1700000060;
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
    EXPECT_EQ((std::vector<std::string>{PRIMARY, BACKUP, PRIMARY}), m_Harness.RouteStatuses("route-1"));

    // The first record of a route with a switch time switches at once.
    RouteRecord other = record;
    other.id = "route-2";
    other.manualSwitchAt = 1700000000;
    m_Harness.WriteRoute(other.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-2", BACKUP));
}

TEST_F(FailoverTest, AManualSwitchToTheBackupReturnsWhenTheRestoreConditionHolds)
{
    RouteRecord record = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_MANUAL_ONLY,
                                    QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE, 200);
    CreateRoute(record);
    record.manualSwitchAt = 1700000000;
    const uint64_t switchedAt = Zu::Time::GetTicks1G(); // the schedule's clock and rule, as above
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    // The primary is in sync: the check after the switchover restores it.
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
    EXPECT_GE(Zu::Time::GetTicks1G() - switchedAt, 199 * NS_PER_MS);
}

TEST_F(FailoverTest, ARouteOnAPrimaryThatNeverHadSyncFailsOverToABackupInSync)
{
    m_Backup->PublishBitrate(1000000);
    RouteRecord record = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                                    QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE, 200);
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    EXPECT_EQ((std::vector<std::string>{PRIMARY, BACKUP}), m_Harness.RouteStatuses("route-1"));
    // And comes back when the primary appears.
    m_Primary->PublishBitrate(1000000);
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
}

TEST_F(FailoverTest, SourcesWithoutTransportStreamSwitchOnlyByHand)
{
    StdoutCapture log;
    std::shared_ptr<TestAuReceive> ndi = m_Harness.m_NdiSources.Get("cam");
    RouteRecord record;
    record.sources = {{"NdiSource", "cam"}, {"SrtSource", "spare"}};
    record.primary = {"NdiSource", "cam"};
    record.backup = {"SrtSource", "spare"};
    record.destinations = {{"NdiDestination", "screen"}};
    record.switchOn = QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS;
    record.restoreOn = QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS;
    record.switchover = 100;
    m_Backup->PublishBitrate(1000000);
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", "NdiSource-cam"));
    EXPECT_EQ(1u, ndi->GetVideoSubscriberCount());
    Qor::AccessUnit unit;
    ndi->DeliverVideo(unit);
    EXPECT_EQ(1u, m_Harness.m_NdiDestinations.Get("screen")->GetVideoUnits());

    // A record that changes nothing about the sources: the access-unit primary never has TS
    // sync, yet the route stays on it.
    record.label = "again";
    m_Harness.WriteRoute(record.Event());
    m_Backup->PublishBitrate(0);
    m_Backup->PublishBitrate(1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ("NdiSource-cam", Route()->GetActiveUid());
    EXPECT_EQ(1u, log.Count("switching between them is manual only"));

    // By hand it switches, and stays.
    record.manualSwitchAt = 1700000000;
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    EXPECT_EQ(0u, ndi->GetVideoSubscriberCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(BACKUP, Route()->GetActiveUid());
}

TEST_F(FailoverTest, AccessUnitSourcesThatTellTheirMediaSyncSwitchLikeTransportStreams)
{
    std::shared_ptr<TestSyncAuReceive> first = m_Harness.m_SyncingAuSources.Get("first");
    std::shared_ptr<TestSyncAuReceive> second = m_Harness.m_SyncingAuSources.Get("second");
    first->SetMediaSync(true);
    second->SetMediaSync(true);
    RouteRecord record;
    record.sources = {{"SyncingAuSource", "first"}, {"SyncingAuSource", "second"}};
    record.primary = {"SyncingAuSource", "first"};
    record.backup = {"SyncingAuSource", "second"};
    record.destinations = {{"NdiDestination", "screen"}};
    record.switchOn = QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS;
    record.restoreOn = QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE;
    record.switchover = 100;
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", "SyncingAuSource-first"));
    EXPECT_EQ(1u, first->GetVideoSubscriberCount());

    first->SetMediaSync(false);
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", "SyncingAuSource-second"));
    EXPECT_EQ(0u, first->GetVideoSubscriberCount());
    EXPECT_EQ(1u, second->GetVideoSubscriberCount());
    first->SetMediaSync(true);
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", "SyncingAuSource-first"));
    EXPECT_EQ((std::vector<std::string>{"SyncingAuSource-first", "SyncingAuSource-second", "SyncingAuSource-first"}),
              m_Harness.RouteStatuses("route-1"));
}

TEST_F(FailoverTest, ANewPrimaryBecomesActiveAtOnce)
{
    CreateRoute(TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                               QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, 200));
    m_Primary->PublishBitrate(0);
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP));
    m_Primary->PublishBitrate(1000000);

    // Roles swapped by the record: the new primary (the former backup) is made active at once.
    RouteRecord swapped = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                                       QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, 200);
    swapped.primary = {"SrtSource", "spare"};
    swapped.backup = {"MpegIpSource", "main"};
    m_Harness.WriteRoute(swapped.Event());
    ASSERT_TRUE(WaitUntil([&] { return Route()->GetActiveInput() == Gateway::ACTIVE_INPUT_PRIMARY; }));
    EXPECT_EQ(BACKUP, Route()->GetActiveUid());

    // And the old primary made primary again is active at once.
    m_Harness.WriteRoute(TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                                        QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY, 200)
                             .Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
}

// A primary that its manager cannot supply (a kind without a manager in this build) leaves the
// route to its backup, which the route status names; the route does not wait on nothing.
TEST_F(FailoverTest, APrimaryThatCannotBeMadeLeavesTheRouteToItsBackup)
{
    StdoutCapture log;
    m_Backup->PublishBitrate(1000000);
    RouteRecord record = TwoSourceRoute(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS,
                                        QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE, 100);
    record.sources = {{"RistSource", "main"}, {"SrtSource", "spare"}};
    record.primary = {"RistSource", "main"};
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", BACKUP)) << log.Text();
    EXPECT_EQ(BACKUP, m_Harness.LastRouteStatus("route-1"));
    EXPECT_EQ(1u, log.Count("Unsupported receive type: RistSource"));
    EXPECT_EQ(1u, log.Count("The primary source RistSource-main of route route-1 cannot be used: the backup " + BACKUP +
                            " carries the route."));
    m_Backup->Deliver(MakePacket(BACKUP_PID));
    EXPECT_EQ(BACKUP_PID, m_Out->GetLastPid());

    // Sync changes of the backup and a record that changes nothing keep it there.
    m_Backup->PublishBitrate(0);
    m_Backup->PublishBitrate(1000000);
    record.label = "again";
    m_Harness.WriteRoute(record.Event());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(BACKUP, Route()->GetActiveUid());
    EXPECT_EQ((std::vector<std::string>{BACKUP}), m_Harness.RouteStatuses("route-1"));

    // A primary that can be made takes over as any new primary does.
    record.sources = {{"MpegIpSource", "main"}, {"SrtSource", "spare"}};
    record.primary = {"MpegIpSource", "main"};
    m_Primary->PublishBitrate(1000000);
    m_Harness.WriteRoute(record.Event());
    ASSERT_TRUE(m_Harness.WaitForActive("route-1", PRIMARY));
}
