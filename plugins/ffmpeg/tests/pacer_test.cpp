// Pacing of packets read in bursts, on a clock the test drives.

#include "TsPacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// A 188-byte packet of `pid`, with a PCR (27 MHz ticks) when `pcr` is not negative.
Qor::TsPacket Packet(uint16_t pid, int64_t pcr = -1)
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    std::fill(data.begin(), data.end(), 0xFF);
    data[0] = 0x47;
    data[1] = static_cast<unsigned char>(pid >> 8);
    data[2] = static_cast<unsigned char>(pid);
    if (pcr < 0)
    {
        data[3] = 0x10;
        return Qor::TsPacket(data);
    }
    data[3] = 0x30;
    data[4] = 7;
    data[5] = 0x10;
    const uint64_t base = static_cast<uint64_t>(pcr) / 300 % (1ULL << 33);
    const uint32_t extension = static_cast<uint32_t>(static_cast<uint64_t>(pcr) % 300);
    data[6] = static_cast<unsigned char>(base >> 25);
    data[7] = static_cast<unsigned char>(base >> 17);
    data[8] = static_cast<unsigned char>(base >> 9);
    data[9] = static_cast<unsigned char>(base >> 1);
    data[10] = static_cast<unsigned char>(((base & 1) << 7) | 0x7E | (extension >> 8));
    data[11] = static_cast<unsigned char>(extension);
    return Qor::TsPacket(data);
}

constexpr int64_t MS = 27000; // 27 MHz ticks per millisecond

struct Step
{
    const char* what;
    Qor::TsPacket packet;
    uint64_t now;      // µs
    bool discontinuity;
    uint64_t due;      // µs
};

TEST(TsPacer, PacksFollowThePcr)
{
    TsPacer pacer;
    const uint64_t t0 = 5000000;
    const int64_t p0 = 1000 * MS;
    const std::vector<Step> steps = {
        {"first PCR anchors", Packet(0x100, p0), t0, false, t0},
        {"payload rides with the PCR before it", Packet(0x101), t0 + 10, false, t0},
        {"40 ms of PCR is 40 ms of wall clock", Packet(0x100, p0 + 40 * MS), t0 + 100, false, t0 + 40000},
        {"another PID's PCR does not pace", Packet(0x200, p0 + 900 * MS), t0 + 200, false, t0 + 40000},
        {"a little late is kept", Packet(0x100, p0 + 80 * MS), t0 + 80000 + 300000, false, t0 + 80000},
        {"far behind: anchor again", Packet(0x100, p0 + 120 * MS), t0 + 120000 + 900000, false, t0 + 1020000},
        {"and on from there", Packet(0x100, p0 + 160 * MS), t0 + 1020000, false, t0 + 1060000},
        {"PCR back: anchor again", Packet(0x100, p0), t0 + 1100000, false, t0 + 1100000},
        {"PCR jump ahead: anchor again", Packet(0x100, p0 + 60000 * MS), t0 + 1100500, false, t0 + 1100500},
        {"discontinuity: anchor again, any PID", Packet(0x300, 5 * MS), t0 + 1200000, true, t0 + 1200000},
        {"new PID paces now", Packet(0x300, 45 * MS), t0 + 1200001, false, t0 + 1240000},
    };
    for (const Step& step : steps)
    {
        EXPECT_EQ(pacer.Due(step.packet, step.now, step.discontinuity), step.due) << step.what;
    }
    EXPECT_EQ(pacer.GetReanchors(), 4u);
}

// The 33-bit PCR base wraps every 26.5 hours: pacing goes on smoothly across it.
TEST(TsPacer, CrossesThePcrWrap)
{
    TsPacer pacer;
    const int64_t top = static_cast<int64_t>(Qor::Pcr::MODULO);
    EXPECT_EQ(pacer.Due(Packet(0x100, top - 20 * MS), 1000, false), 1000u);
    EXPECT_EQ(pacer.Due(Packet(0x100, 20 * MS), 2000, false), 1000u + 40000u);
    EXPECT_EQ(pacer.GetReanchors(), 0u);
}

// Packets before any PCR leave at once; so does everything of a stream without PCRs.
TEST(TsPacer, WithoutPcrEverythingIsDueNow)
{
    TsPacer pacer;
    EXPECT_EQ(pacer.Due(Packet(0x101), 10, false), 10u);
    EXPECT_EQ(pacer.Due(Packet(0x101), 20, false), 20u);
}
} // namespace
