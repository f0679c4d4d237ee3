// Every priority-1 and priority-2 check, firing and not firing, on a synthetic two-program
// stream with one fault injected per case. Time reaches the analyser only through its clock,
// set to each packet's arrival time.

#include "TrTestStream.h"

#include <gtest/gtest.h>

#include <memory>

using namespace TrTest;

namespace
{
// The scheduling slot a hook receives: the packet's index and its time in ms.
typedef Mux::Slot_t Slot_t;

// One stream scenario: setup edits the mux and the config, the stream runs for durationMs, and the
// reported slots must equal expected exactly.
struct Case_t
{
    // Also the source of the test's name through CaseName.
    const char* name;
    // Null for a clean default stream and default config.
    std::function<void(Mux&, Tr::Tr290Config_t&)> setup;
    double durationMs;
    // Error slot indices, compared with the recorder's reported set as names.
    std::set<size_t> expected;
    // Further checks on the final error set.
    std::function<void(const Recorder&)> verify;
};

// A hook that changes the first packet matching `match` at or after `fromMs`.
Mux::Hook_f Once(double fromMs,
                 std::function<bool(const PacketPlan_t&)> match,
                 std::function<void(PacketPlan_t&)> change)
{
    // The flag lives behind a shared_ptr because the lambda captures by value. Every copy of the
    // returned std::function shares it, so the change happens at most once even if the hook is
    // copied.
    auto done = std::make_shared<bool>(false);
    return [=](PacketPlan_t& plan, const Slot_t& slot) {
        // done is tested first, so once fired, match and change are no longer called.
        if (!*done && slot.ms >= fromMs && match(plan))
        {
            *done = true;
            change(plan);
        }
    };
}

// A hook that changes every packet matching `match` in [fromMs, toMs).
Mux::Hook_f During(double fromMs,
                   double toMs,
                   std::function<bool(const PacketPlan_t&)> match,
                   std::function<void(PacketPlan_t&)> change)
{
    return [=](PacketPlan_t& plan, const Slot_t& slot) {
        // Half-open window: During(1000, 1300, ...) changes packets from 1000 ms up to but not
        // including 1300 ms.
        if (slot.ms >= fromMs && slot.ms < toMs && match(plan))
        {
            change(plan);
        }
    };
}

std::function<bool(const PacketPlan_t&)> IsKind(Kind_e kind, uint16_t pid = 0xFFFF)
{
    // 0xFFFF means any PID. Real PIDs are 13-bit, at most 0x1FFF, so it cannot clash with one.
    return [=](const PacketPlan_t& plan) { return plan.kind == kind && (pid == 0xFFFF || plan.pid == pid); };
}

std::function<void(Mux&, Tr::Tr290Config_t&)> WithHook(Mux::Hook_f hook)
{
    // A setup that installs only the hook and leaves the config at its defaults.
    return [=](Mux& mux, Tr::Tr290Config_t&) { mux.m_Hook = hook; };
}

void CorruptCrc(PacketPlan_t& plan)
{
    // Wrapped so it can be passed as the change argument of Once and During.
    CorruptSectionCrc(plan.payload);
}

void Nullify(PacketPlan_t& plan)
{
    MakeNull(plan);
}

void ExpectMessage(const Recorder& recorder, size_t slot, uint16_t pid, const std::string& message)
{
    // The expected PID is checked as well as the text, since several slots report on shared PIDs.
    EXPECT_EQ(recorder.Slot(slot).pid, pid);
    EXPECT_EQ(recorder.Slot(slot).message, message);
}

std::function<void(const Recorder&)> Message(size_t slot, uint16_t pid, const std::string& message)
{
    return [=](const Recorder& recorder) { ExpectMessage(recorder, slot, pid, message); };
}

std::function<void(const Recorder&)> MessageStartsWith(size_t slot, const std::string& prefix)
{
    return [=](const Recorder& recorder) {
        // rfind(prefix, 0) only tries position 0, so it returns 0 exactly when the message starts
        // with prefix. The message is streamed on failure.
        EXPECT_EQ(recorder.Slot(slot).message.rfind(prefix, 0), 0u) << recorder.Slot(slot).message;
    };
}

std::function<void(const Recorder&)> CountIs(size_t slot, size_t count)
{
    return [=](const Recorder& recorder) { EXPECT_EQ(recorder.Slot(slot).count, count); };
}

template<typename... F>
std::function<void(const Recorder&)> All(F... checks)
{
    // The comma fold runs each check in argument order; every check runs even after an earlier one
    // fails.
    return [=](const Recorder& recorder) { (checks(recorder), ...); };
}

const std::vector<Case_t>& Cases()
{
    // A function-local static, built once and shared by the test body, CaseName and the Range
    // below. Inserting a case renumbers every later test name.
    static const std::vector<Case_t> cases = {
        {"clean stream", nullptr, 3000, {}, nullptr},

        // --- sync -------------------------------------------------------------------------
        {"one bad sync byte",
         WithHook(Once(1000, IsKind(KIND_NULL), [](PacketPlan_t& s) { s.firstByte = 0x48; })),
         2000,
         {SYNC_BYTE},
         Message(SYNC_BYTE, 0x1FFF, "0x48 is not a valid sync byte")},
        {"one bad sync byte, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             // Same fault as the case above with the check turned off, so nothing may be reported.
             config.syncByteErrorCheck = false;
             mux.m_Hook = Once(1000, IsKind(KIND_NULL), [](PacketPlan_t& s) { s.firstByte = 0x48; });
         },
         2000,
         {},
         nullptr},
        {"two bad sync bytes in a row lose sync",
         WithHook([](PacketPlan_t& s, const Slot_t& slot) {
             // Slots 10003 and 10004: audio data, then a null packet.
             if (slot.index == 10003 || slot.index == 10004)
             {
                 // Two bad sync bytes in a row cause the sync loss. The later good packets let
                 // sync be regained, which verify checks through the slot's status.
                 s.firstByte = 0x00;
             }
         }),
         2000,
         {TS_SYNC_LOSS, SYNC_BYTE},
         All(Message(TS_SYNC_LOSS, 0x1FFF, "Not synchronized"),
             [](const Recorder& r) { EXPECT_FALSE(r.Slot(TS_SYNC_LOSS).status) << "sync was regained"; })},

        // --- continuity -------------------------------------------------------------------
        {"lost packet",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::VIDEO1), [](PacketPlan_t& s) { s.drop = true; })),
         2000,
         {CC},
         MessageStartsWith(CC, "Incorrect continuity count on PID 257(expected: ")},
        {"one duplicate packet is legal",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::VIDEO1), [](PacketPlan_t& s) { s.copies = 2; })),
         2000,
         {},
         nullptr},
        {"duplicate of a PES start is legal",
         WithHook(Once(1000, IsKind(KIND_PES_START, Mux::AUDIO2), [](PacketPlan_t& s) { s.copies = 2; })),
         2000,
         {},
         nullptr},
        {"a packet three times",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::VIDEO1), [](PacketPlan_t& s) { s.copies = 3; })),
         2000,
         {CC},
         CountIs(CC, 1)},
        {"same counter, other content",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::VIDEO1), [](PacketPlan_t& s) {
             // The copy keeps the counter but changes content, so it is not a legal duplicate.
             s.copies = 2;
             s.alterCopy = true;
         })),
         2000,
         {CC},
         nullptr},
        {"counter jump flagged by the discontinuity indicator",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::AUDIO1), [](PacketPlan_t& s) {
             // Masking keeps the counter in 4 bits, e.g. 14 + 5 = 19 becomes 3.
             s.cc = static_cast<uint8_t>((s.cc + 5) & 0x0F);
             s.discontinuity = true;
         })),
         2000,
         {},
         nullptr},
        {"counter jump without the indicator",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::AUDIO1), [](PacketPlan_t& s) {
             // The same jump without the indicator must be reported.
             s.cc = static_cast<uint8_t>((s.cc + 5) & 0x0F);
         })),
         2000,
         {CC},
         nullptr},

        // --- transport error --------------------------------------------------------------
        {"transport error indicator",
         WithHook(Once(1000, IsKind(KIND_DATA, Mux::VIDEO2), [](PacketPlan_t& s) { s.tei = true; })),
         2000,
         {TRANSPORT},
         Message(TRANSPORT, 0x201, "Transport error indicator on PID 513 is set")},
        {"transport error indicator, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.transportErrorCheck = false;
             mux.m_Hook = Once(1000, IsKind(KIND_DATA, Mux::VIDEO2), [](PacketPlan_t& s) { s.tei = true; });
         },
         2000,
         {},
         nullptr},

        // --- PAT --------------------------------------------------------------------------
        {"PAT absent",
         WithHook(During(0, 1e9, IsKind(KIND_PAT), Nullify)),
         2000,
         {PAT},
         All(Message(PAT, 0, "PAT spacing(500.1ms) exceeds 500ms on PID 0"), CountIs(PAT, 1))},
        {"PAT gap of 900 ms, reported once while it runs",
         WithHook(During(1000, 1800, IsKind(KIND_PAT), Nullify)),
         3000,
         {PAT},
         All(Message(PAT, 0, "PAT spacing(500.1ms) exceeds 500ms on PID 0"), CountIs(PAT, 1))},
        {"PAT gap of 400 ms",
         WithHook(During(1000, 1300, IsKind(KIND_PAT), Nullify)),
         3000,
         {},
         nullptr},
        {"PAT absent, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.patErrorCheck = false;
             mux.m_Hook = During(0, 1e9, IsKind(KIND_PAT), Nullify);
         },
         2000,
         {},
         nullptr},
        {"PAT scrambled",
         WithHook(Once(1000, IsKind(KIND_PAT), [](PacketPlan_t& s) { s.scrambling = 2; })),
         2000,
         {PAT},
         Message(PAT, 0, "PAT scrambling control(2) is not 0 on PID 0")},
        {"PAT table id",
         WithHook(Once(1000, IsKind(KIND_PAT), [](PacketPlan_t& s) {
             // The payload is rebuilt as pointer 0 plus a section with table id 0x02, still on PID
             // 0.
             s.payload = {0x00};
             const Bytes_t section = LongSection(0x02, 1, 0, {0x00, 0x01, 0xE1, 0x00});
             s.payload.insert(s.payload.end(), section.begin(), section.end());
         })),
         2000,
         {PAT},
         Message(PAT, 0, "PAT table id(0x02) is not 0x00 on PID 0")},

        // --- PMT --------------------------------------------------------------------------
        {"PMT absent",
         WithHook(During(0, 1e9, IsKind(KIND_PMT, Mux::PMT1), Nullify)),
         2000,
         {PMT},
         All(Message(PMT, 0x100, "PMT spacing(500.1ms) exceeds 500ms on PID 256"), CountIs(PMT, 1))},
        {"PMT gap of 800 ms",
         WithHook(During(1000, 1700, IsKind(KIND_PMT, Mux::PMT2), Nullify)),
         3000,
         {PMT},
         All(Message(PMT, 0x200, "PMT spacing(500.1ms) exceeds 500ms on PID 512"), CountIs(PMT, 1))},
        {"PMT absent, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.pmtErrorCheck = false;
             mux.m_Hook = During(0, 1e9, IsKind(KIND_PMT, Mux::PMT1), Nullify);
         },
         2000,
         {},
         nullptr},
        {"PMT scrambled",
         WithHook(Once(1000, IsKind(KIND_PMT, Mux::PMT1), [](PacketPlan_t& s) { s.scrambling = 3; })),
         2000,
         {PMT},
         Message(PMT, 0x100, "PMT scrambling control(3) is not 0 on PID 256")},
        {"PMT table id",
         WithHook(Once(1000, IsKind(KIND_PMT, Mux::PMT1), [](PacketPlan_t& s) {
             s.payload = {0x00};
             // The last argument sets the table id, as the expected text 0x03 shows.
             const Bytes_t section = PmtSection(1, 0, Mux::VIDEO1, {{0x1B, Mux::VIDEO1}}, 0x03);
             s.payload.insert(s.payload.end(), section.begin(), section.end());
         })),
         2000,
         {PMT},
         Message(PMT, 0x100, "PMT table id(0x03) is not 0x02 on PID 256")},

        // --- CRC --------------------------------------------------------------------------
        {"PAT CRC",
         WithHook(Once(1000, IsKind(KIND_PAT), CorruptCrc)),
         2000,
         {CRC},
         MessageStartsWith(CRC, "PAT crc error on PID 0(expected: 0x")},
        {"PMT CRC",
         WithHook(Once(1000, IsKind(KIND_PMT, Mux::PMT2), CorruptCrc)),
         2000,
         {CRC},
         MessageStartsWith(CRC, "PMT crc error on PID 512(expected: 0x")},
        {"CAT CRC", WithHook(Once(1000, IsKind(KIND_CAT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "CAT crc error on PID 1(")},
        {"NIT CRC", WithHook(Once(1000, IsKind(KIND_NIT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "NIT crc error on PID 16(")},
        {"SDT CRC", WithHook(Once(1000, IsKind(KIND_SDT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "SDT crc error on PID 17(")},
        {"BAT CRC", WithHook(Once(1000, IsKind(KIND_BAT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "BAT crc error on PID 17(")},
        {"EIT CRC", WithHook(Once(1000, IsKind(KIND_EIT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "EIT crc error on PID 18(")},
        {"TOT CRC", WithHook(Once(1000, IsKind(KIND_TOT), CorruptCrc)), 2000, {CRC}, MessageStartsWith(CRC, "TOT crc error on PID 20(")},
        {"PAT CRC, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.crcErrorCheck = false;
             mux.m_Hook = Once(1000, IsKind(KIND_PAT), CorruptCrc);
         },
         2000,
         {},
         nullptr},

        // --- CAT --------------------------------------------------------------------------
        {"CAT scrambled",
         WithHook(Once(1000, IsKind(KIND_CAT), [](PacketPlan_t& s) { s.scrambling = 2; })),
         2000,
         {CAT},
         Message(CAT, 1, "CAT scrambling control(2) is not 0 on PID 1")},
        {"CAT table id",
         WithHook(Once(1000, IsKind(KIND_CAT), [](PacketPlan_t& s) {
             s.payload = {0x00};
             // A section with table id 0x02 on the CAT PID.
             const Bytes_t section = LongSection(0x02, 0xFFFF, 0, {});
             s.payload.insert(s.payload.end(), section.begin(), section.end());
         })),
         2000,
         {CAT},
         Message(CAT, 1, "CAT table id(0x02) is not 0x01 on PID 1")},
        {"CAT scrambled, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.catErrorCheck = false;
             mux.m_Hook = Once(1000, IsKind(KIND_CAT), [](PacketPlan_t& s) { s.scrambling = 2; });
         },
         2000,
         {},
         nullptr},

        // --- PCR --------------------------------------------------------------------------
        {"PCR gap of 160 ms",
         WithHook(During(1000, 1100, IsKind(KIND_PCR, Mux::VIDEO1), [](PacketPlan_t& s) { s.hasPcr = false; })),
         2000,
         {PCR_REPETITION, PCR_DISCONTINUITY},
         All(Message(PCR_REPETITION, 0x101, "PCR interval(160.0ms) exceeds 100ms on PID 257"),
             Message(PCR_DISCONTINUITY,
                     0x101,
                     "PCR discontinuity(160.0ms) exceeds 100ms without specific indication on PID 257"))},
        {"PCR gap of 160 ms with the discontinuity indicator",
         WithHook([](PacketPlan_t& s, const Slot_t& slot) {
             // Same removal as above.
             if (s.kind == KIND_PCR && s.pid == Mux::VIDEO1 && slot.ms >= 1000 && slot.ms < 1100)
             {
                 s.hasPcr = false;
             }
             // The PCRs right after the gap carry the indicator, which excuses the discontinuity
             // but not the repetition.
             if (s.kind == KIND_PCR && s.pid == Mux::VIDEO1 && slot.ms >= 1100 && slot.ms < 1140)
             {
                 s.discontinuity = true;
             }
         }),
         2000,
         {PCR_REPETITION},
         nullptr},
        {"PCR gap of 160 ms, repetition check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             // Only repetition is off; the discontinuity check still fires on its own.
             config.pcrRepetitionErrorCheck = false;
             mux.m_Hook = During(1000, 1100, IsKind(KIND_PCR, Mux::VIDEO1), [](PacketPlan_t& s) { s.hasPcr = false; });
         },
         2000,
         {PCR_DISCONTINUITY},
         nullptr},
        {"PCR 20 ticks off",
         WithHook(Once(1000, IsKind(KIND_PCR, Mux::VIDEO2), [](PacketPlan_t& s) { s.pcr27M += 20; })),
         2000,
         {PCR_ACCURACY},
         [](const Recorder& r) {
             // The first judgement is of the displaced PCR itself.
             EXPECT_EQ(r.Slot(PCR_ACCURACY).pid, 0x201);
             // At least 1, since per the note below the following judgement can also exceed the
             // limit.
             EXPECT_GE(r.Slot(PCR_ACCURACY).count, 1u);
         }},
        // The estimate follows the rate between the two latest PCRs, so one displaced PCR also
        // shifts the next judgement by twice its offset: 6 ticks give 222 ns, then 444 ns.
        {"PCR 6 ticks off stays within 500 ns",
         WithHook(Once(1000, IsKind(KIND_PCR, Mux::VIDEO2), [](PacketPlan_t& s) { s.pcr27M += 6; })),
         2000,
         {},
         nullptr},
        {"PCR 20 ticks off, accuracy check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.pcrAccuracyErrorCheck = false;
             mux.m_Hook = Once(1000, IsKind(KIND_PCR, Mux::VIDEO2), [](PacketPlan_t& s) { s.pcr27M += 20; });
         },
         2000,
         {},
         nullptr},
        {"PCR goes back by one second",
         WithHook(During(1000, 1e9, IsKind(KIND_PCR, Mux::VIDEO1), [](PacketPlan_t& s) {
             // Steps back 27,000,000 ticks (one second at 27 MHz) modulo the 33-bit range. Adding
             // MODULO first keeps the value from going below zero.
             s.pcr27M = (s.pcr27M + Qor::Pcr::MODULO - 27000000) % Qor::Pcr::MODULO;
         })),
         2000,
         {PCR_DISCONTINUITY},
         All(CountIs(PCR_DISCONTINUITY, 1),
             Message(PCR_DISCONTINUITY,
                     0x101,
                     "PCR discontinuity(-960.0ms) goes backwards without specific indication on PID 257"))},
        {"PCR goes back by one second with the discontinuity indicator",
         WithHook([](PacketPlan_t& s, const Slot_t& slot) {
             if (s.kind == KIND_PCR && s.pid == Mux::VIDEO1 && slot.ms >= 1000)
             {
                 s.pcr27M = (s.pcr27M + Qor::Pcr::MODULO - 27000000) % Qor::Pcr::MODULO;
                 // The indicator is set only on the first PCRs after the step, which is enough to
                 // suppress the report.
                 s.discontinuity = slot.ms < 1040;
             }
         }),
         2000,
         {},
         nullptr},
        {"PCR passes the 33-bit wrap",
         [](Mux& mux, Tr::Tr290Config_t&) { mux.m_PcrStart = Qor::Pcr::MODULO - 27000000; },
         3000,
         {},
         nullptr},
        {"arrival clock passes its wrap",
         [](Mux& mux, Tr::Tr290Config_t&) { mux.m_StartTime = Qor::Pcr::MODULO - 27000000; },
         3000,
         {},
         nullptr},

        // --- PTS --------------------------------------------------------------------------
        {"PTS gap of 800 ms",
         WithHook(During(1000, 1760, IsKind(KIND_PES_START, Mux::VIDEO1), [](PacketPlan_t& s) { s.withPts = false; })),
         3000,
         {PTS},
         Message(PTS, 0x101, "PTS spacing(800.0ms) exceeds 700ms on PID 257")},
        {"PTS gap of 680 ms",
         WithHook(During(1000, 1650, IsKind(KIND_PES_START, Mux::VIDEO1), [](PacketPlan_t& s) { s.withPts = false; })),
         3000,
         {},
         nullptr},
        {"PTS gap of 800 ms, check off",
         [](Mux& mux, Tr::Tr290Config_t& config) {
             config.ptsErrorCheck = false;
             mux.m_Hook = During(1000, 1760, IsKind(KIND_PES_START, Mux::VIDEO1), [](PacketPlan_t& s) { s.withPts = false; });
         },
         3000,
         {},
         nullptr},

        // --- PID --------------------------------------------------------------------------
        {"elementary stream vanishes",
         WithHook(During(1000, 1e9, [](const PacketPlan_t& s) { return s.pid == Mux::AUDIO1; }, Nullify)),
         7000,
         {PID},
         All(Message(PID, 0x102, "PID 258 was not detected for more than 5s"),
             CountIs(PID, 1),
             [](const Recorder& r) { EXPECT_TRUE(r.Slot(PID).status) << "PID 258 is still missing"; })},
        {"elementary stream comes back",
         WithHook(During(1000, 6500, [](const PacketPlan_t& s) { return s.pid == Mux::AUDIO1; }, Nullify)),
         7000,
         {PID, PTS},
         [](const Recorder& r) {
             EXPECT_EQ(r.Slot(PID).pid, 0x102);
             EXPECT_FALSE(r.Slot(PID).status);
         }},
        // Its PES packets stop too, so the PTS check sees the gap when it returns.
        {"elementary stream pauses for 4.5 s",
         WithHook(During(1000, 5500, [](const PacketPlan_t& s) { return s.pid == Mux::AUDIO1; }, Nullify)),
         7000,
         {PTS},
         All(MessageStartsWith(PTS, "PTS spacing(45"), [](const Recorder& r) { EXPECT_EQ(r.Slot(PTS).pid, 0x102); })},
    };
    return cases;
}

// Parameterised by the case index into Cases().
class ChecksTest : public ::testing::TestWithParam<size_t>
{
};

TEST_P(ChecksTest, RaisesExactlyTheExpectedSlots)
{
    const Case_t& c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);

    Mux mux;
    Tr::Tr290Config_t config;
    if (c.setup)
    {
        // Setup runs before Configure, so its config changes are the ones applied; its mux changes
        // take effect in Generate.
        c.setup(mux, config);
    }

    Tr::TrCore core;
    TestClock clock;
    // The analyser takes time only from this clock, which Feed advances per packet.
    core.SetClock(&clock);
    Recorder recorder(core);
    core.Configure(config);
    mux.Generate(c.durationMs, [&](const TimedPacket_t& packet) { Feed(core, clock, packet); });

    // Comparing names instead of indices gives a readable difference on failure.
    EXPECT_EQ(SlotNames(recorder.Reported()), SlotNames(c.expected)) << c.name;
    if (c.verify)
    {
        c.verify(recorder);
    }
}

std::string CaseName(const ::testing::TestParamInfo<size_t>& info)
{
    std::string name;
    for (const char* p = Cases()[info.param].name; *p != '\0'; ++p)
    {
        // Test names allow only letters, digits and '_'. The cast to unsigned char keeps isalnum
        // defined for any char value.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    // The index prefix keeps names unique, e.g. case 16 becomes "16_PAT_gap_of_400_ms".
    return std::to_string(info.param) + "_" + name;
}

// Range is half-open, so the indices run 0 to size - 1 and cover each case once.
INSTANTIATE_TEST_SUITE_P(Faults, ChecksTest, ::testing::Range<size_t>(0, Cases().size()), CaseName);
} // namespace
