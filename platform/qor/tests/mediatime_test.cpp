// The time of IPMX media: NTP time stamps against the 33-bit 90 kHz clock, a unit's PTS on its
// sender's clock, the one time line of a sender's reports (on a clock the test drives), and an
// essence put on its sender's clock by its reports: which reports count, and what a depacketizer
// that goes takes with it.

#include "QorMediaTime.h"

#include "ManualMediaClock.h"
#include "TestSupport/StdoutCapture.h"

#include "QorPacketizer.h"
#include "QorRtcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{
const uint64_t WRAP = Qor::PTS_MODULO;
const uint64_t NTP_SECOND = 1ULL << 32;
} // namespace

TEST(MediaTime, NtpAndPtsArithmetic)
{
    // Distances the shorter way round the 33-bit clock.
    EXPECT_EQ(Qor::PtsDistance(WRAP - 900, 900), 1800);
    EXPECT_EQ(Qor::PtsDistance(900, WRAP - 900), -1800);
    EXPECT_EQ(Qor::PtsAdd(WRAP - 900, 1800), 900u);
    EXPECT_EQ(Qor::PtsAdd(900, -1800), WRAP - 900);
    // NTP to ticks to the nearest, and back exactly, whatever the fraction.
    for (const int64_t ticks : {int64_t(0), int64_t(1), int64_t(36000), int64_t(89999), int64_t(90000 * 7 + 1)})
    {
        SCOPED_TRACE(ticks);
        const uint64_t ntp = (1000ULL * NTP_SECOND) + static_cast<uint64_t>(Qor::TicksToNtp(ticks));
        EXPECT_EQ(Qor::NtpToPts(ntp), (1000ULL * 90000 + static_cast<uint64_t>(ticks)) % WRAP);
        EXPECT_EQ(Qor::TicksToNtp(-ticks), -Qor::TicksToNtp(ticks));
    }
    EXPECT_EQ(Qor::TicksToNtp(45000), static_cast<int64_t>(NTP_SECOND / 2));
    // A unit 1 s after its report's RTP time is 1 s after the report's NTP time, across the wrap.
    const uint64_t reportNtp = 0xE0000000ULL * NTP_SECOND;
    EXPECT_EQ(Qor::SenderPts(500, WRAP - 89500, reportNtp), Qor::PtsAdd(Qor::NtpToPts(reportNtp), 90000));
    EXPECT_EQ(Qor::SenderPts(0, 0, reportNtp), Qor::NtpToPts(reportNtp));
}

// The reports' time line: the first unit ties its PTS to the wall clock now; later units are
// that NTP time moved by their media time, across the 33-bit wrap and over hours (the line moves
// its start up without changing); a unit more than 3 s off the wall clock's advance starts the
// line again, from now (said in the log); one within 3 s does not.
TEST(MediaTime, ReportsTimeLine)
{
    struct Step
    {
        const char* m_Name;
        uint64_t m_Advance; // µs the clock moves before the unit
        uint64_t m_Pts;
        bool m_Restart;
        int64_t m_FromFirst; // ticks from the first unit's NTP time, when not restarted
    };
    const uint64_t start = WRAP - 45000;
    const Step steps[] = {
        {"first unit", 0, start, false, 0},
        {"in step", 20000, start + 1800, false, 1800},
        {"a burst ahead of the clock", 0, start + 9000, false, 9000},
        {"across the wrap", 500000, 9000, false, 54000},
        {"2.9 s ahead of the clock", 0, 9000 + 261000, false, 315000},
        {"hours later, in step", 7200000000ULL - 520000, 9000 + 7200ULL * 90000 % WRAP, false,
         static_cast<int64_t>(7200) * 90000 + 54000},
        {"in step after the line moved its start up", 1000000, 9000 + 7201ULL * 90000 % WRAP, false,
         static_cast<int64_t>(7201) * 90000 + 54000},
        {"a jump of 4 s", 0, 9000 + 7205ULL * 90000 % WRAP, true, 0},
    };
    QorTest::ManualMediaClock clock;
    Qor::MediaTimeline timeline;
    TestSupport::StdoutCapture capture;
    uint64_t first = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_Name);
        clock.Advance(step.m_Advance);
        const uint64_t ntp = timeline.Ntp(step.m_Pts, clock);
        if (step.m_Name == std::string("first unit"))
        {
            first = ntp;
            EXPECT_EQ(ntp, clock.NtpNow());
            continue;
        }
        if (step.m_Restart)
        {
            EXPECT_EQ(ntp, clock.NtpNow());
            continue;
        }
        EXPECT_EQ(ntp, first + static_cast<uint64_t>(Qor::TicksToNtp(step.m_FromFirst)));
    }
    EXPECT_EQ(timeline.GetRestarts(), 1u);
    EXPECT_EQ(capture.Count("media time line started again"), 1u);
}


namespace
{
// The units an essence hands on, with their times.
struct Out
{
    std::vector<uint64_t> m_Pts;
    std::vector<uint64_t> m_Dts;
    std::vector<bool> m_Avc;
    void On(const Qor::AccessUnit& unit)
    {
        m_Pts.push_back(unit.GetPts().GetBase());
        m_Dts.push_back(unit.GetDts().IsValid() ? unit.GetDts().GetBase() : UINT64_MAX);
        m_Avc.push_back(dynamic_cast<const Qor::AvcAu*>(&unit) != nullptr);
    }
};

// A sender report (or, with another type, an RTCP packet of its shape) of the NTP and RTP times
// given.
Qor::RtcpPacket Report(uint64_t ntp, uint32_t rtp, uint8_t type = 200)
{
    Qor::RtcpSrPacket report;
    report.SetNtpTimestamp(ntp);
    report.SetRtpTimestamp(rtp);
    std::vector<unsigned char> bytes(report.GetData().GetData(), report.GetData().GetData() + report.GetData().GetSize());
    bytes[1] = type;
    return Qor::RtcpPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()));
}

// A unit as a depacketizer of this library makes it, at the PTS given.
Qor::AvcAu Picture(uint64_t pts, uint64_t dts)
{
    const unsigned char bytes[] = {0, 0, 0, 1, 0x65, 0x88};
    return Qor::AvcAu(Zu::CSlice<unsigned char>::CopyOf(bytes, sizeof(bytes)), Qor::Pcr::FromTimestamp(pts),
                      Qor::Pcr::FromTimestamp(dts));
}
} // namespace

// Only a sender report that holds what it declares and names a wall-clock time ties the essence
// to its sender's clock; a unit keeps its kind and its DTS moves with its PTS; units made by a
// depacketizer that goes are dropped with it, and the report's time is worked out again for the
// next one.
TEST(MediaTime, SenderTimelineTakesOnlyReportsThatNameATime)
{
    Out out;
    Qor::SenderTimeline timeline("Test", "video", Zu::MakeFunctor<&Out::On>(&out));
    Qor::AvcRtpDepacketizer first;
    const uint64_t ntp = 0xE1000000ULL * NTP_SECOND;

    // Not a sender report, a report cut short, and one without a wall clock: no time.
    EXPECT_FALSE(timeline.ReadReport(Report(ntp, 9000, 201)));
    Qor::RtcpPacket report = Report(ntp, 9000);
    EXPECT_FALSE(timeline.ReadReport(Qor::RtcpPacket(report.GetData().SubSlice(0, 24))));
    EXPECT_FALSE(timeline.ReadReport(Report(0, 9000)));
    EXPECT_FALSE(timeline.HasReport());

    // Units wait; a depacketizer that goes takes its waiting units with it.
    timeline.Deliver(Picture(9000, 6000), first, 90000);
    EXPECT_EQ(timeline.GetHeldUnits(), 1u);
    timeline.Forget(first);
    EXPECT_EQ(timeline.GetHeldUnits(), 0u);
    Qor::AvcRtpDepacketizer second;
    timeline.Deliver(Picture(12600, 9600), second, 90000);
    EXPECT_TRUE(out.m_Pts.empty());

    // The report: the waiting unit goes on 0.04 s after the report's instant, its DTS as far
    // before its PTS as it was, still an H.264 unit.
    EXPECT_TRUE(timeline.ReadReport(Report(ntp, 9000)));
    ASSERT_EQ(out.m_Pts.size(), 1u);
    EXPECT_EQ(out.m_Pts[0], Qor::PtsAdd(Qor::NtpToPts(ntp), 3600));
    EXPECT_EQ(out.m_Dts[0], Qor::PtsAdd(Qor::NtpToPts(ntp), 600));
    EXPECT_TRUE(out.m_Avc[0]);
    timeline.Forget(second);
    timeline.Deliver(Picture(16200, 13200), first, 90000);
    EXPECT_EQ(out.m_Pts.back(), Qor::PtsAdd(Qor::NtpToPts(ntp), 7200));
}
