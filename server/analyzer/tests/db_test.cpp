// One analyser record against a real Redis: what it publishes on "TsAnalyzerStatusStream" at
// creation and from its status check, fed with hand-made packets. The schedule here has no
// thread, so the test runs each status check itself, deterministically.

#include "TsAnalyzerDb.h"

#include "AnalyzerTestSupport.h"
#include "TestSupport/TestRedis.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace AnalyzerTest;

namespace
{
const uint16_t PID = 0x100;

class AnalyzerDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pRedis.reset(new RedisAccess("analyzer-db-test"));
        m_pPub.reset(new RedisStreamPub(*m_pRedis, "AnalyzerDbTestSentinel"));
    }

    void TearDown() override
    {
        m_Dbs.clear();
        m_pPub.reset();
        m_pRedis.reset();
    }

    TsAnalyzerDb& Make(const std::string& id)
    {
        m_Dbs.emplace_back(new TsAnalyzerDb(id, *m_pRedis, *m_pPub, m_Schedule));
        return *m_Dbs.back();
    }

    std::vector<QorProto::TsAnalyzerStatusEvent> Entries(const std::string& id)
    {
        return StatusEntries(*m_pRedis, id);
    }

    // `count` packets on PID from counter `first` on, each counter one more.
    static uint8_t Feed(TsAnalyzerDb& db, uint8_t first, int count)
    {
        uint8_t cc = first;
        for (int i = 0; i < count; ++i)
        {
            db.SendPacket(Packet(PID, cc));
            cc = static_cast<uint8_t>((cc + 1) & 0x0F);
        }
        return cc;
    }

    std::unique_ptr<RedisAccess> m_pRedis;
    std::unique_ptr<RedisStreamPub> m_pPub;
    Zu::CSchedule m_Schedule;
    std::vector<std::unique_ptr<TsAnalyzerDb>> m_Dbs;
};

// Every field checks by the records' own rule: only the two timestamps present on the wire.
TEST_F(AnalyzerDbTest, CreationPublishesOneAllZeroStatusWithEveryRecordPresent)
{
    Make("fresh");
    const auto entries = Entries("fresh");
    ASSERT_EQ(1u, entries.size());
    const QorProto::TsAnalyzerStatusEvent& event = entries[0];
    EXPECT_EQ("fresh", event.id());
    ASSERT_TRUE(event.has_payload());
    ASSERT_TRUE(event.payload().has_priorityone());
    ASSERT_TRUE(event.payload().has_prioritytwo());
    EXPECT_TRUE(AllZero(event));
    for (const QorProto::TsAnalyzerError* slot : Slots(event))
    {
        EXPECT_TRUE(slot->has_lasttime());
        EXPECT_TRUE(slot->has_firsttime());
        // Present and empty: two bytes each (tag, length 0).
        EXPECT_EQ(4u, slot->ByteSizeLong());
    }
}

// A continuity error reaches the fourth slot, published by the next check; the check after a
// clean run publishes the cleared status; a check that finds nothing new publishes nothing.
TEST_F(AnalyzerDbTest, ContinuityErrorIsPublishedInItsSlotOnChangeOnly)
{
    TsAnalyzerDb& db = Make("cc");
    // The repetition checks stay off: the test feeds no tables.
    db.Set(Record("active: true priorityOne { syncByteErrorCheck: true } priorityTwo { transportErrorCheck: true "
                  "crcErrorCheck: true }"));
    const time_t before = time(nullptr);
    Feed(db, 0, 6);
    db.SendPacketTs(Packet(PID, 7), 123456789UL); // counter 6 lost
    db.UpdateTsAnalyzerStatus();
    const time_t after = time(nullptr);

    auto entries = Entries("cc");
    ASSERT_EQ(2u, entries.size());
    const auto slots = Slots(entries[1]);
    EXPECT_TRUE(slots[3]->status());
    EXPECT_EQ(1u, slots[3]->errorcount());
    EXPECT_EQ(PID, slots[3]->pid());
    EXPECT_FALSE(slots[3]->errormessage().empty());
    EXPECT_GE(slots[3]->lasttime().seconds(), before);
    EXPECT_LE(slots[3]->lasttime().seconds(), after);
    EXPECT_EQ(slots[3]->lasttime().seconds(), slots[3]->firsttime().seconds());
    for (size_t i = 0; i < slots.size(); ++i)
    {
        if (i != 3)
        {
            EXPECT_EQ(0u, slots[i]->errorcount()) << "slot " << i;
            EXPECT_FALSE(slots[i]->status()) << "slot " << i;
        }
    }

    // A good counter (here the one permitted duplicate first) clears the status; the count stays.
    db.SendPacket(Packet(PID, 7));
    Feed(db, 8, 3);
    db.UpdateTsAnalyzerStatus();
    entries = Entries("cc");
    ASSERT_EQ(3u, entries.size());
    EXPECT_FALSE(Slots(entries[2])[3]->status());
    EXPECT_EQ(1u, Slots(entries[2])[3]->errorcount());

    // Packets flow and nothing changes: no entry.
    Feed(db, 11, 3);
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(3u, Entries("cc").size());
}

// One packet-free period while active: one more sync loss, however many checks it lasts; the
// first check with packets again publishes, still counting it.
TEST_F(AnalyzerDbTest, PacketFreePeriodCountsOnceInSyncLoss)
{
    TsAnalyzerDb& db = Make("quiet");
    db.Set(Record("active: true"));
    uint8_t cc = Feed(db, 0, 10);
    db.UpdateTsAnalyzerStatus();
    const size_t base = Entries("quiet").size();

    const time_t before = time(nullptr);
    db.UpdateTsAnalyzerStatus();
    const time_t after = time(nullptr);
    auto entries = Entries("quiet");
    ASSERT_EQ(base + 1, entries.size());
    const QorProto::TsAnalyzerError& loss = *Slots(entries.back())[0];
    EXPECT_TRUE(loss.status());
    EXPECT_EQ(1u, loss.errorcount());
    EXPECT_GE(loss.lasttime().seconds(), before);
    EXPECT_LE(loss.lasttime().seconds(), after);
    EXPECT_EQ(loss.lasttime().seconds(), loss.firsttime().seconds());

    db.UpdateTsAnalyzerStatus();
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(base + 1, Entries("quiet").size());

    cc = Feed(db, cc, 10);
    db.UpdateTsAnalyzerStatus();
    entries = Entries("quiet");
    ASSERT_EQ(base + 2, entries.size());
    EXPECT_FALSE(Slots(entries.back())[0]->status());
    EXPECT_EQ(1u, Slots(entries.back())[0]->errorcount());

    // A second period counts again.
    db.UpdateTsAnalyzerStatus();
    entries = Entries("quiet");
    ASSERT_EQ(base + 3, entries.size());
    EXPECT_EQ(2u, Slots(entries.back())[0]->errorcount());
}

// Inactive: packets are not taken and no packet-free period begins.
TEST_F(AnalyzerDbTest, InactiveAnalyserTakesNoPacketAndWatchesNoInput)
{
    TsAnalyzerDb& db = Make("idle");
    db.Set(Record("active: false label: \"x\""));
    Feed(db, 0, 6);
    db.SendPacket(Packet(PID, 9));
    for (int i = 0; i < 3; ++i)
    {
        db.UpdateTsAnalyzerStatus();
    }
    EXPECT_EQ(0u, db.GetErrors().ccError.count);
    EXPECT_EQ(1u, Entries("idle").size());
}

// A change of resetAt publishes an all-zero set at the next check, even over an all-zero set;
// the same value again does nothing; one that differs only in nanos resets. The packet-free
// periods are cleared with the rest.
TEST_F(AnalyzerDbTest, ResetAtPublishesAllZeroOncePerChange)
{
    TsAnalyzerDb& db = Make("reset");
    db.Set(Record("active: false resetAt { seconds: 10 }"));
    db.UpdateTsAnalyzerStatus();
    auto entries = Entries("reset");
    ASSERT_EQ(2u, entries.size());
    EXPECT_TRUE(AllZero(entries[1]));

    db.Set(Record("active: false resetAt { seconds: 10 }"));
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(2u, Entries("reset").size());

    db.Set(Record("active: false resetAt { seconds: 10 nanos: 1 }"));
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(3u, Entries("reset").size());

    // Errors and a packet-free period, then a reset.
    db.Set(Record("active: true resetAt { seconds: 10 nanos: 1 }"));
    uint8_t cc = Feed(db, 0, 6);
    db.SendPacket(Packet(PID, static_cast<uint8_t>(cc + 3)));
    db.UpdateTsAnalyzerStatus(); // errors
    db.UpdateTsAnalyzerStatus(); // no packets: a period
    entries = Entries("reset");
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(1u, Slots(entries.back())[0]->errorcount());
    EXPECT_TRUE(Slots(entries.back())[3]->status());

    db.Set(Record("active: true resetAt { seconds: 11 }"));
    Feed(db, 0, 6); // packets keep the period closed; the core starts afresh
    db.UpdateTsAnalyzerStatus();
    entries = Entries("reset");
    ASSERT_EQ(6u, entries.size());
    EXPECT_TRUE(AllZero(entries.back()));
}

TEST_F(AnalyzerDbTest, LabelAndPriorityThreeChangeNothing)
{
    TsAnalyzerDb& db = Make("label");
    EXPECT_TRUE(db.SetTsAnalyzerVar(Record(std::string(AllChecks()) + " label: \"one\"")));
    db.UpdateTsAnalyzerStatus();
    const size_t base = Entries("label").size();
    EXPECT_FALSE(db.SetTsAnalyzerVar(
        Record(std::string(AllChecks()) + " label: \"two\" priorityThree { siErrorCheck: true rrtErrorCheck: true }")));
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(base, Entries("label").size());
}

// Every switch of the first record counts, although a new analyser starts with every check
// on and an absent sub-record reads as all off.
TEST_F(AnalyzerDbTest, FirstRecordSwitchesTakeEffect)
{
    struct Case_t
    {
        const char* record;
        bool transportChecked;
        bool syncByteChecked;
    };
    const Case_t cases[] = {
        {"active: true", false, false},
        {"active: true priorityTwo { transportErrorCheck: true }", true, false},
        {"active: true priorityOne { syncByteErrorCheck: true }", false, true},
        {AllChecks(), true, true},
    };
    int index = 0;
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.record);
        TsAnalyzerDb& db = Make("switch" + std::to_string(index++));
        db.Set(Record(c.record));
        uint8_t cc = Feed(db, 0, 6);
        db.SendPacket(Packet(PID, cc, true));
        cc = static_cast<uint8_t>((cc + 1) & 0x0F);
        db.SendPacket(Packet(PID, cc, false, 0x46));
        const Tr::TrErrors::Errors_t errors = db.GetErrors();
        EXPECT_EQ(c.transportChecked ? 1u : 0u, errors.transportError.count);
        EXPECT_EQ(c.syncByteChecked ? 1u : 0u, errors.syncByteError.count);
    }
}

// A later record that turns a check off takes effect too.
TEST_F(AnalyzerDbTest, LaterRecordTurnsCheckOff)
{
    TsAnalyzerDb& db = Make("later");
    db.Set(Record(AllChecks()));
    uint8_t cc = Feed(db, 0, 6);
    db.SendPacket(Packet(PID, cc, true));
    EXPECT_EQ(1u, db.GetErrors().transportError.count);

    db.Set(Record("active: true priorityOne { syncByteErrorCheck: true }"));
    cc = Feed(db, 0, 6);
    db.SendPacket(Packet(PID, cc, true));
    EXPECT_EQ(0u, db.GetErrors().transportError.count);
}

TEST_F(AnalyzerDbTest, AnalysedUidCallbacksFollowChangesOnly)
{
    struct Recorder
    {
        void OnUid(const std::string& id, const std::string& uid)
        {
            calls.emplace_back(id, uid);
        }
        std::vector<std::pair<std::string, std::string>> calls;
    } recorder;
    TsAnalyzerDb& db = Make("uid");
    EXPECT_EQ("-", db.GetAnalyzedUid());
    db.SubscribeAnalyzedUid(Zu::MakeFunctor<&Recorder::OnUid>(&recorder));

    db.Set(Record("analyzedId { type: \"MpegIpSource\" id: \"a-1\" }"));
    db.Set(Record("analyzedId { type: \"MpegIpSource\" id: \"a-1\" } label: \"same\""));
    db.Set(Record("analyzedId { type: \"SrtDestination\" id: \"a-1\" }"));
    const std::vector<std::pair<std::string, std::string>> expected = {{"uid", "MpegIpSource-a-1"},
                                                                       {"uid", "SrtDestination-a-1"}};
    EXPECT_EQ(expected, recorder.calls);
    EXPECT_EQ("SrtDestination-a-1", db.GetAnalyzedUid());

    db.UnsubscribeAnalyzedUid(Zu::MakeFunctor<&Recorder::OnUid>(&recorder));
    db.Set(Record(""));
    EXPECT_EQ(2u, recorder.calls.size());
    EXPECT_EQ("-", db.GetAnalyzedUid());
}

// Counts and PIDs are cut to what a 32-bit GraphQL field carries.
TEST_F(AnalyzerDbTest, CountsAreClampedForGraphql)
{
    TsAnalyzerDb& db = Make("clamp");
    Tr::TrErrors::Errors_t errors;
    errors.ccError.count = 3000000000ULL;
    errors.crcError.count = 2147483647ULL;
    errors.patError.count = 2147483648ULL;
    db.UpdateTsAnalyzerStatusStream(errors);
    const auto entries = Entries("clamp");
    ASSERT_EQ(2u, entries.size());
    const auto slots = Slots(entries[1]);
    EXPECT_EQ(2147483647u, slots[3]->errorcount());
    EXPECT_EQ(2147483647u, slots[7]->errorcount());
    EXPECT_EQ(2147483647u, slots[2]->errorcount());
}

// A stopped analyser neither takes packets nor records nor publishes.
TEST_F(AnalyzerDbTest, StoppedAnalyserIsInert)
{
    TsAnalyzerDb& db = Make("stop");
    db.Set(Record("active: true"));
    db.Stop();
    Feed(db, 0, 6);
    db.SendPacket(Packet(PID, 9));
    db.Set(Record("active: true resetAt { seconds: 5 }"));
    db.UpdateTsAnalyzerStatus();
    db.UpdateTsAnalyzerStatus();
    EXPECT_EQ(0u, db.GetErrors().ccError.count);
    EXPECT_EQ(1u, Entries("stop").size());
}
} // namespace
