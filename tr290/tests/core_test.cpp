// Packet-level behaviour of the analyser: cutting buffers into packets, sync, continuity,
// restarts, and the thresholds of the table and clock checks at their exact edges.

#include "TrTestStream.h"

#include <gtest/gtest.h>

using namespace TrTest;

namespace
{
// Sends hand-made packets at chosen times, keeping one continuity counter per PID.
class Feeder
{
public:
    // The recorder is built on core, which is declared before it; the clock is attached so each
    // packet is stamped with the time SendAsIs sets.
    Feeder()
        : recorder(core)
    {
        core.SetClock(&clock);
    }

    // A data packet of 184 payload bytes, the whole payload of a 188-byte packet, filled with the
    // PID's low byte (0x50 for PID 0x50).
    PacketPlan_t Plan(uint16_t pid)
    {
        PacketPlan_t plan;
        plan.kind = KIND_DATA;
        plan.pid = pid;
        plan.payload.assign(184, static_cast<uint8_t>(pid));
        return plan;
    }

    // The next counter of the PID for a packet with payload (or the same one without).
    void Send(PacketPlan_t plan, double ms)
    {
        // Null packets (PID 0x1FFF) keep whatever counter the plan already holds and touch no
        // entry of m_Cc.
        if (plan.pid != 0x1FFF)
        {
            uint8_t& cc = m_Cc[plan.pid];
            // Only payload packets advance the counter, wrapping 15 to 0; the first payload packet
            // of a PID gets 1 because the map entry starts at 0.
            if (plan.hasPayload)
            {
                cc = static_cast<uint8_t>((cc + 1) & 0x0F);
            }
            plan.cc = cc;
        }
        SendAsIs(plan, ms);
    }

    // Uses the plan's counter unchanged and does not update m_Cc, so tests that set counters by
    // hand on a PID should not also use Send on it.
    void SendAsIs(const PacketPlan_t& plan, double ms)
    {
        clock.SetMs(ms);
        const Bytes_t bytes = RenderPacket(plan);
        core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()));
    }

    void SendData(uint16_t pid, double ms)
    {
        Send(Plan(pid), ms);
    }

    void SendSection(uint16_t pid, const Bytes_t& section, double ms)
    {
        PacketPlan_t plan = Plan(pid);
        plan.isPsi = true;
        plan.pusi = true;
        // Pointer field 0 puts the section right after it, as in a section-start packet.
        plan.payload = {0x00};
        plan.payload.insert(plan.payload.end(), section.begin(), section.end());
        Send(plan, ms);
    }

    void SendPcr(uint16_t pid, uint64_t pcr27M, double ms, bool discontinuity = false)
    {
        PacketPlan_t plan = Plan(pid);
        // An adaptation-only packet: without payload, Send repeats the PID's last counter. pcr27M
        // is in 27 MHz ticks.
        plan.hasPayload = false;
        plan.hasPcr = true;
        plan.pcr27M = pcr27M;
        plan.discontinuity = discontinuity;
        Send(plan, ms);
    }

    void SendPes(uint16_t pid, bool withPts, double ms)
    {
        PacketPlan_t plan = Plan(pid);
        plan.pusi = true;
        plan.payload = PesHeader(0xE0, withPts, 900000);
        // Pads the PES header out to a full 184-byte payload with 0x55.
        plan.payload.resize(184, 0x55);
        Send(plan, ms);
    }

    // Five good packets on a spare PID bring the analyser into sync.
    void Sync(double ms)
    {
        // All five go through Send on PID 0x1FF0, so their counters run 1 to 5 and raise no CC
        // error.
        for (int i = 0; i < 5; ++i)
        {
            SendData(0x1FF0, ms);
        }
    }

    // A PAT with program 1 on PMT PID 0x100 and its PMT: PCR on 0x101, streams 0x101, 0x102.
    void Programs(double ms)
    {
        SendSection(0x0000, PatSection(1, 0, {{1, 0x100}}), ms);
        SendSection(0x0100, PmtSection(1, 0, 0x101, {{0x1B, 0x101}, {0x0F, 0x102}}), ms);
    }

    Tr::TrCore core;
    TestClock clock;
    Recorder recorder;

private:
    // Last counter sent per PID by Send.
    std::map<uint16_t, uint8_t> m_Cc;
};

// Each row is a buffer size and how many whole 188-byte packets it holds: 376 is exactly two, 500
// is two plus a 124-byte tail, and 100 is less than one packet.
TEST(CoreSlices, OnlyWholePacketsAreAnalysed)
{
    struct Row
    {
        size_t bytes;
        int packets;
    };
    for (const Row& row : {Row{376, 2}, Row{500, 2}, Row{100, 0}})
    {
        SCOPED_TRACE(row.bytes);
        Feeder f;
        f.Sync(0);
        // A packet with counter 0 on PID 0x50 sets the reference that the buffer's packets are
        // checked against.
        PacketPlan_t first = f.Plan(0x50);
        first.cc = 0;
        f.SendAsIs(first, 0);
        // One buffer holding packets with counters 1 and 2 of PID 0x50, then its tail.
        Bytes_t buffer;
        for (uint8_t cc = 1; cc <= 2; ++cc)
        {
            PacketPlan_t plan = f.Plan(0x50);
            plan.cc = cc;
            const Bytes_t packet = RenderPacket(plan);
            buffer.insert(buffer.end(), packet.begin(), packet.end());
        }
        // Cuts or pads the two-packet buffer to the row's size with 0x47 bytes; for 100 bytes this
        // truncates the first packet, so no packet in the buffer is whole.
        buffer.resize(row.bytes, 0x47);
        f.core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(buffer.data(), buffer.size()));
        // The counter after the analysed packets is the only one that fits.
        PacketPlan_t next = f.Plan(0x50);
        // Counter 3 after two analysed packets, counter 1 when none were analysed; a tail or
        // partial packet taken as a packet would throw this off and give a CC error.
        next.cc = static_cast<uint8_t>(row.packets + 1);
        f.SendAsIs(next, 1);
        EXPECT_EQ(f.recorder.Reported(), std::set<size_t>());
    }
}

TEST(CoreSync, FiveGoodPacketsGainSyncAndAreAllAnalysed)
{
    Feeder f;
    PacketPlan_t bad = f.Plan(0x60);
    // The bad packet follows four good ones, so sync is never reached and nothing is reported.
    bad.firstByte = 0x00;
    for (int i = 0; i < 4; ++i)
    {
        f.SendData(0x60, 0);
    }
    f.Send(bad, 0);
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>()) << "four good packets are not enough";

    // Five good packets whose counters jump: analysed once the fifth arrives.
    for (uint8_t cc : {1, 2, 9, 10, 11})
    {
        PacketPlan_t plan = f.Plan(0x61);
        plan.cc = cc;
        f.SendAsIs(plan, 1);
    }
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>({CC}));
    EXPECT_FALSE(f.recorder.Slot(TS_SYNC_LOSS).status);
}

TEST(CoreSync, AStreamThatNeverSyncsReportsNothing)
{
    Feeder f;
    for (int i = 0; i < 1000; ++i)
    {
        PacketPlan_t plan = f.Plan(0x70);
        // Every fourth packet has a bad sync byte, so there are never more than three good packets
        // in a row.
        plan.firstByte = i % 4 == 3 ? 0x12 : 0x47;
        f.Send(plan, i * 0.1);
    }
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>());
}

TEST(CoreSync, OneBadByteIsASyncByteErrorAndTwoLoseSync)
{
    Feeder f;
    f.Sync(0);
    PacketPlan_t bad = f.Plan(0x80);
    bad.firstByte = 0x48;
    // Send moves PID 0x80's counter to 1 even for the bad packet, so the good packet after it gets
    // 2.
    f.Send(bad, 1);
    EXPECT_TRUE(f.recorder.Slot(SYNC_BYTE).status);
    EXPECT_EQ(f.recorder.Slot(SYNC_BYTE).pid, 0x80);
    EXPECT_EQ(f.recorder.Slot(SYNC_BYTE).message, "0x48 is not a valid sync byte");
    f.SendData(0x80, 2);
    EXPECT_FALSE(f.recorder.Slot(SYNC_BYTE).status) << "a good packet clears it";
    EXPECT_EQ(f.recorder.Slot(CC).count, 0u) << "the bad packet still counted for continuity";

    f.SendData(0x81, 2.5);
    // The bad plan is still PID 0x80 (counter 3); the second bad packet, on PID 0x81 with counter
    // 2, is the one that loses sync and names its PID.
    f.Send(bad, 3);
    PacketPlan_t second = f.Plan(0x81);
    second.firstByte = 0x48;
    f.Send(second, 4);
    EXPECT_TRUE(f.recorder.Slot(TS_SYNC_LOSS).status);
    EXPECT_EQ(f.recorder.Slot(TS_SYNC_LOSS).pid, 0x81);
    EXPECT_EQ(f.recorder.Slot(TS_SYNC_LOSS).message, "Not synchronized");

    // Regained on five good packets; the dropped packet of PID 0x81 is missing.
    for (int i = 0; i < 5; ++i)
    {
        // These get counters 3 to 7; the analyser never took counter 2, so it sees 1 followed by
        // 3.
        f.SendData(0x81, 5);
    }
    EXPECT_FALSE(f.recorder.Slot(TS_SYNC_LOSS).status);
    EXPECT_EQ(f.recorder.Slot(CC).pid, 0x81);
}

// Continuity on one PID: each row is a run of packets and the CC errors it must give.
struct CcPacket
{
    // Counter, payload flag, discontinuity indicator, payload fill (0 keeps Plan's fill) and
    // transport error indicator of one packet.
    uint8_t cc;
    bool payload = true;
    bool discontinuity = false;
    uint8_t content = 0;
    bool tei = false;
};

struct CcRow
{
    const char* name;
    std::vector<CcPacket> packets;
    size_t ccErrors;
    // PID the row's packets use; null-packet rows override it.
    uint16_t pid = 0x90;
};

TEST(CoreContinuity, Table)
{
    // Seventeen packets with counters 0 to 15 and then 0 again.
    std::vector<CcPacket> wrap;
    for (int i = 0; i < 17; ++i)
    {
        wrap.push_back({static_cast<uint8_t>(i & 0x0F)});
    }
    // Taken together, the rows show one repeat of a payload packet is allowed, a third copy is one
    // error and a fourth another, and a copy with other content is an error.
    const std::vector<CcRow> rows = {
        {"15 is followed by 0", wrap, 0},
        {"first packet of a PID is not checked", {{9}, {10}}, 0},
        {"a lost packet", {{3}, {5}}, 1},
        {"no payload repeats the counter", {{3}, {3, false}, {4}}, 0},
        {"no payload must not advance it", {{3}, {4, false}}, 1},
        {"one duplicate", {{3}, {3}, {4}}, 0},
        {"a packet three times", {{3}, {3}, {3}, {4}}, 1},
        {"a packet four times", {{3}, {3}, {3}, {3}}, 2},
        {"same counter, other content", {{3}, {3, true, false, 1}}, 1},
        {"duplicate after a packet without payload", {{3}, {3, false}, {3, false}}, 0},
        {"payload packet repeating an adaptation-only counter", {{3}, {3, false}, {3}}, 1},
        {"jump with the discontinuity indicator", {{3}, {9, true, true}, {10}}, 0},
        {"jump without it", {{3}, {9}, {10}}, 1},
        {"transport error packets keep their counter", {{3}, {4, true, false, 0, true}, {5}}, 0},
        {"null packets are not checked", {{0}, {7}, {3}}, 0, 0x1FFF},
    };
    for (const CcRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        Feeder f;
        f.Sync(0);
        for (const CcPacket& p : row.packets)
        {
            PacketPlan_t plan = f.Plan(row.pid);
            plan.cc = p.cc;
            plan.hasPayload = p.payload;
            plan.discontinuity = p.discontinuity;
            plan.tei = p.tei;
            if (p.content != 0)
            {
                // A different fill turns a repeated counter into a packet with other content
                // instead of a duplicate.
                plan.payload.assign(184, p.content);
            }
            // SendAsIs because the row fixes each counter itself; Sync used PID 0x1FF0, so only
            // the row's PID is checked.
            f.SendAsIs(plan, 1);
        }
        EXPECT_EQ(f.recorder.Slot(CC).count, row.ccErrors);
    }
}

TEST(CoreContinuity, MessageNamesExpectedAndFound)
{
    Feeder f;
    f.Sync(0);
    PacketPlan_t plan = f.Plan(0x91);
    plan.cc = 14;
    f.SendAsIs(plan, 1);
    plan.cc = 3;
    f.SendAsIs(plan, 1);
    // The message gives the PID in decimal, 145 for 0x91, and expects the counter after 14.
    EXPECT_EQ(f.recorder.Slot(CC).message, "Incorrect continuity count on PID 145(expected: 15, found: 3)");
    EXPECT_EQ(f.recorder.Slot(CC).pid, 0x91);
}

TEST(CoreTransport, ReportedOnlyWhenSwitchedOnAndNeverAnalysedFurther)
{
    for (bool check : {true, false})
    {
        SCOPED_TRACE(check);
        Feeder f;
        Tr::Tr290Config_t config;
        config.transportErrorCheck = check;
        f.core.Configure(config);
        f.Sync(0);
        // A PAT with the indicator set never reaches the table checks: its CRC is wrong
        // and still nothing reports it.
        Bytes_t pat = PatSection(1, 0, {{1, 0x100}});
        // The CRC is the section's last four bytes, so flipping the last byte makes it wrong.
        pat.back() ^= 0xFF;
        PacketPlan_t plan = f.Plan(0);
        plan.isPsi = true;
        plan.pusi = true;
        plan.tei = true;
        plan.payload = {0x00};
        plan.payload.insert(plan.payload.end(), pat.begin(), pat.end());
        f.Send(plan, 1);
        // Only the transport check depends on the switch; in both cases the CRC slot stays at 0.
        EXPECT_EQ(f.recorder.Slot(TRANSPORT).count, check ? 1u : 0u);
        EXPECT_EQ(f.recorder.Slot(CRC).count, 0u);
        if (check)
        {
            EXPECT_EQ(f.recorder.Slot(TRANSPORT).message, "Transport error indicator on PID 0 is set");
        }
    }
}

TEST(CoreRestart, ConfigureTakesEffectAtTheNextPacket)
{
    Feeder f;
    f.Sync(0);
    PacketPlan_t plan = f.Plan(0xA0);
    plan.cc = 1;
    f.SendAsIs(plan, 1);
    plan.cc = 5;
    f.SendAsIs(plan, 1);
    ASSERT_EQ(f.recorder.Slot(CC).count, 1u);

    // Number of notifications so far, to show Configure alone sends none.
    const size_t before = f.recorder.m_Notifications;
    Tr::Tr290Config_t config;
    config.syncByteErrorCheck = false;
    f.core.Configure(config);
    EXPECT_EQ(f.recorder.m_Notifications, before) << "nothing happens until the next packet";

    // The next packet first clears everything (sync too), then is examined with the new
    // switches: a bad first byte is no sync byte error any more.
    f.Sync(2);
    // One notification across the five packets: the clearing at the first of them.
    EXPECT_EQ(f.recorder.m_Notifications, before + 1);
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>());
    PacketPlan_t bad = f.Plan(0xA1);
    bad.firstByte = 0x48;
    // With the sync byte check off, this single bad first byte reports nothing.
    f.Send(bad, 3);
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>());
}

TEST(CoreRestart, APauseOfMoreThanTwoSecondsRestarts)
{
    struct Row
    {
        double pauseMs;
        bool restarts;
    };
    // A pause of exactly 2000 ms keeps the state; 2000.1 ms clears it, CC count included.
    for (const Row& row : {Row{2000.0, false}, Row{2000.1, true}})
    {
        SCOPED_TRACE(row.pauseMs);
        Feeder f;
        f.Sync(0);
        PacketPlan_t plan = f.Plan(0xB0);
        plan.cc = 1;
        f.SendAsIs(plan, 10);
        plan.cc = 5;
        f.SendAsIs(plan, 10);
        ASSERT_EQ(f.recorder.Slot(CC).count, 1u);
        // The packet after the pause is on the spare sync PID, so its counter fits and only the
        // restart can change the CC slot.
        f.SendData(0x1FF0, 10 + row.pauseMs);
        EXPECT_EQ(f.recorder.Slot(CC).count, row.restarts ? 0u : 1u);
    }
}

// The thresholds of the table and clock checks at their edges.
TEST(CoreThresholds, PatInterval)
{
    for (double gap : {500.0, 500.1})
    {
        SCOPED_TRACE(gap);
        Feeder f;
        f.Sync(0);
        f.SendSection(0, PatSection(1, 0, {{1, 0x100}}), 10);
        f.SendSection(0, PatSection(1, 0, {{1, 0x100}}), 10 + gap);
        // Exactly 500 ms is allowed; the message shows the gap to one decimal.
        if (gap > 500.0)
        {
            EXPECT_EQ(f.recorder.Slot(PAT).message, "PAT spacing(500.1ms) exceeds 500ms on PID 0");
        }
        else
        {
            EXPECT_EQ(f.recorder.Slot(PAT).count, 0u);
        }
    }
}

TEST(CoreThresholds, PcrIntervalAndDiscontinuityIndicator)
{
    struct Row
    {
        double gapMs;
        bool indicator;
        std::set<size_t> expected;
    };
    const std::vector<Row> rows = {
        {100.0, false, {}},
        {100.1, false, {PCR_REPETITION, PCR_DISCONTINUITY}},
        {100.1, true, {PCR_REPETITION}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.gapMs);
        Feeder f;
        f.Sync(0);
        f.Programs(0);
        // 100 seconds in 27 MHz ticks.
        const uint64_t pcr = 27000000ULL * 100;
        f.SendPcr(0x101, pcr, 1);
        // The gap in 27 MHz ticks is ms times 27000. The two packets arrive 1 ms apart, so the
        // interval checked here is the PCR difference, not arrival time.
        f.SendPcr(0x101, pcr + static_cast<uint64_t>(row.gapMs * 27000), 2, row.indicator);
        EXPECT_EQ(SlotNames(f.recorder.Reported()), SlotNames(row.expected));
        if (row.expected.count(PCR_REPETITION) != 0)
        {
            // PID 257 is 0x101, the PCR PID of the PMT from Programs.
            EXPECT_EQ(f.recorder.Slot(PCR_REPETITION).message, "PCR interval(100.1ms) exceeds 100ms on PID 257");
        }
    }
}

TEST(CoreThresholds, PcrAccuracyFromTheThirdPcr)
{
    // 1000 packets between PCRs at 1.88 MB/s: 1000 x 2700 ticks apart.
    struct Row
    {
        int64_t offset;
        const char* message;
    };
    for (const Row& row : {Row{20, "PCR accuracy(740.0ns) exceeds 500ns on PID 257"}, Row{13, ""}, Row{0, ""}})
    {
        SCOPED_TRACE(row.offset);
        Feeder f;
        f.Sync(0);
        f.Programs(0);
        // The first two PCRs set the rate; only the third, shifted by row.offset ticks, is judged.
        // 20 ticks is about 740 ns, over 500 ns; 13 ticks is about 481 ns, under.
        uint64_t pcr = 27000000ULL * 100;
        for (int n = 0; n < 3; ++n)
        {
            const bool third = n == 2;
            f.SendPcr(0x101, pcr + (third ? row.offset : 0), 1 + n * 10.0);
            if (!third)
            {
                for (int i = 0; i < 999; ++i)
                {
                    // The PCR packet and 999 filler packets make 1000 packets between PCRs.
                    f.SendData(0x1FF0, 1 + n * 10.0);
                }
            }
            // 2,700,000 ticks, 100 ms of 27 MHz clock per 1000 packets.
            pcr += 1000 * 2700;
        }
        EXPECT_EQ(f.recorder.Slot(PCR_ACCURACY).message, row.message);
        EXPECT_EQ(f.recorder.Slot(PCR_ACCURACY).count, row.message[0] != '\0' ? 1u : 0u);
    }
}

TEST(CoreThresholds, PtsInterval)
{
    for (double gap : {700.0, 700.1})
    {
        SCOPED_TRACE(gap);
        Feeder f;
        f.Sync(0);
        f.Programs(0);
        // Every PES header carries the same PTS value, so the spacing checked here comes from
        // arrival times.
        f.SendPes(0x101, true, 10);
        f.SendPes(0x101, false, 300); // a PES start without PTS neither clears nor reports
        f.SendPes(0x101, true, 10 + gap);
        EXPECT_EQ(f.recorder.Slot(PTS).count, gap > 700.0 ? 1u : 0u);
        if (gap > 700.0)
        {
            EXPECT_EQ(f.recorder.Slot(PTS).message, "PTS spacing(700.1ms) exceeds 700ms on PID 257");
        }
    }
}

TEST(CoreThresholds, MissingStreamIsReportedWithItsPidUntilItReturns)
{
    Feeder f;
    f.Sync(0);
    f.Programs(0);
    // PAT and PMT are resent every 100 ms so no table check fires; PID 0x102 is listed in the PMT
    // but never sent.
    for (double ms = 100; ms <= 5000; ms += 100)
    {
        f.SendData(0x101, ms);
        f.SendSection(0, PatSection(1, 0, {{1, 0x100}}), ms);
        f.SendSection(0x0100, PmtSection(1, 0, 0x101, {{0x1B, 0x101}, {0x0F, 0x102}}), ms);
    }
    EXPECT_EQ(f.recorder.Slot(PID).count, 0u) << "exactly 5 s is not yet missing";
    // 5000.1 ms after the PMT at time 0 is more than 5 s.
    f.SendData(0x101, 5000.1);
    EXPECT_EQ(f.recorder.Slot(PID).count, 1u);
    EXPECT_EQ(f.recorder.Slot(PID).pid, 0x102);
    EXPECT_EQ(f.recorder.Slot(PID).message, "PID 258 was not detected for more than 5s");
    for (double ms = 5100; ms <= 6000; ms += 100)
    {
        f.SendData(0x101, ms);
    }
    EXPECT_TRUE(f.recorder.Slot(PID).status) << "still missing";
    EXPECT_EQ(f.recorder.Slot(PID).count, 1u) << "reported once";
    // A packet on 0x102 clears the status; the report stays counted.
    f.SendData(0x102, 6000);
    f.SendData(0x101, 6000);
    EXPECT_FALSE(f.recorder.Slot(PID).status);
}

TEST(CoreTables, AStreamLeavingThePmtIsNoLongerExpected)
{
    Feeder f;
    f.Sync(0);
    f.Programs(0);
    // Version 1 of the PMT drops PID 0x102.
    f.SendSection(0x0100, PmtSection(1, 1, 0x101, {{0x1B, 0x101}}), 50);
    // Runs past the 5 s limit; with 0x102 out of version 1 of the PMT, nothing is missing.
    for (double ms = 100; ms <= 7000; ms += 100)
    {
        f.SendData(0x101, ms);
        f.SendSection(0, PatSection(1, 0, {{1, 0x100}}), ms);
        f.SendSection(0x0100, PmtSection(1, 1, 0x101, {{0x1B, 0x101}}), ms);
    }
    EXPECT_EQ(f.recorder.Reported(), std::set<size_t>());
}

TEST(CoreTables, ANewPatVersionReplacesThePrograms)
{
    Feeder f;
    f.Sync(0);
    f.Programs(0);
    // Version 1 moves program 1 to PMT PID 0x300; PID 0x100 is no PMT any more, so a bad
    // table id there goes unnoticed while one on 0x300 is reported.
    f.SendSection(0, PatSection(1, 1, {{1, 0x300}}), 10);
    // The fifth argument is the table id; 0x05 is wrong for a PMT, but PID 0x100 is no longer a
    // PMT PID.
    f.SendSection(0x0100, PmtSection(1, 0, 0x101, {}, 0x05), 20);
    EXPECT_EQ(f.recorder.Slot(PMT).count, 0u);
    f.SendSection(0x0300, PmtSection(1, 0, 0x101, {}, 0x05), 30);
    // 768 is 0x300.
    EXPECT_EQ(f.recorder.Slot(PMT).message, "PMT table id(0x05) is not 0x02 on PID 768");
}
} // namespace
