// The time of IPMX media: NTP time stamps against the 33-bit 90 kHz clock, a unit's PTS on its
// sender's clock, the one time line of a sender's reports (on a clock the test drives), and an
// essence put on its sender's clock by its reports: which reports count, and what a depacketizer
// that goes takes with it.

#include "QorMediaTime.h"

#include "ManualMediaClock.h"
#include "RtpTestPacket.h"
#include "TestSupport/StdoutCapture.h"

#include "QorPacketizer.h"
#include "QorRtcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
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
    Qor::SenderClock clock("Test");
    Qor::SenderTimeline timeline(clock, Qor::SenderClock::VIDEO, Zu::MakeFunctor<&Out::On>(&out));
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

namespace
{
typedef std::vector<unsigned char> Bytes;

const int64_t PICTURE_TICKS = 3000; // 30 pictures a second
const int64_t FRAME_TICKS = 1920;   // 1024 samples at 48 kHz
const int64_t REPORT_PICTURES = 8;  // a video report before every 8th picture (267 ms)
const int64_t REPORT_FRAMES = 12;   // an audio report before every 12th AAC frame (256 ms)

// A sender not of this library (RFC 3550, 3640, 6184): one-slice pictures at 30 a second and AAC
// frames of 1024 samples at 48 kHz, each essence from an RTP time of its choice, the audio's
// first sample `m_AudioLead` ticks after the first picture on its wall clock. A report comes
// before every 8th picture and every 12th frame, naming the NTP time of that unit's RTP time
// off by up to `m_Jitter` ticks either way (drawn evenly), and from the media time `m_StepAt`
// on moved by `m_Step` as well: the reports of `m_Moved`. An essence's first report comes at
// the media time `m_VideoReportsFrom` or `m_AudioReportsFrom` (those before are not sent), an
// essence that is not sent sends neither units nor reports, and the audio comes `m_AudioArrival`
// ticks after the video of the same media time (before, when negative).
struct Sender_t
{
    enum Moved_e
    {
        BOTH,            // the sender's clock stepped
        AUDIO,           // the audio's reports alone
        ONE_VIDEO_REPORT // the first video report from then on alone
    };
    uint32_t m_VideoStart;
    uint32_t m_AudioStart;
    int64_t m_AudioLead;
    int64_t m_Jitter;
    int64_t m_StepAt;
    int64_t m_Step;
    Moved_e m_Moved;
    int64_t m_VideoReportsFrom = 0;
    int64_t m_AudioReportsFrom = 0;
    bool m_SendVideo = true;
    bool m_SendAudio = true;
    int64_t m_AudioArrival = 0;
};

// What came out: each picture's and each frame's PTS, in order.
struct Received_t
{
    std::vector<uint64_t> m_Video;
    std::vector<uint64_t> m_Audio;
    uint64_t m_Steps = 0;
    uint64_t m_ReportSteps = 0;
};

// The units of `seconds` of the sender's media through an essence each of one sender's clock, as
// an IPMX input makes them: the library's depacketizers, and the reports read as they come.
Received_t Receive(const Sender_t& sender, int64_t seconds, uint64_t seed)
{
    struct Essence
    {
        Out m_Out;
        Qor::SenderTimeline* m_Time = nullptr;
        Qor::RtpDepacketizer* m_From = nullptr;
        uint32_t m_Rate = 0;
        void On(const Qor::AccessUnit& unit)
        {
            m_Time->Deliver(unit, *m_From, m_Rate);
        }
    };
    Essence video;
    Essence audio;
    Qor::SenderClock clock("Test");
    Qor::SenderTimeline videoTime(clock, Qor::SenderClock::VIDEO, Zu::MakeFunctor<&Out::On>(&video.m_Out));
    Qor::SenderTimeline audioTime(clock, Qor::SenderClock::AUDIO, Zu::MakeFunctor<&Out::On>(&audio.m_Out));
    Qor::AvcRtpDepacketizer avc;
    Qor::AacRtpDepacketizer aac;
    aac.SetClockRate(48000);
    video = {{}, &videoTime, &avc, 90000};
    audio = {{}, &audioTime, &aac, 48000};
    avc.SubscribeAu(Zu::MakeFunctor<&Essence::On>(&video));
    aac.SubscribeAu(Zu::MakeFunctor<&Essence::On>(&audio));

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> jitter(-sender.m_Jitter, sender.m_Jitter);
    const uint64_t ntp = 0xE1000000ULL * NTP_SECOND;
    bool stepped = false;
    auto report = [&](int64_t ticks, uint32_t rtp, bool isAudio) {
        int64_t off = ticks + jitter(random);
        if (ticks >= sender.m_StepAt &&
            (sender.m_Moved == Sender_t::BOTH || (sender.m_Moved == Sender_t::AUDIO && isAudio) ||
             (sender.m_Moved == Sender_t::ONE_VIDEO_REPORT && !isAudio && !stepped)))
        {
            off += sender.m_Step;
            stepped = true;
        }
        return Report(ntp + static_cast<uint64_t>(Qor::TicksToNtp(off)), rtp);
    };
    const int64_t end = seconds * static_cast<int64_t>(Qor::PTS_RATE);
    int64_t picture = 0;
    int64_t frame = 0;
    while (picture * PICTURE_TICKS < end || sender.m_AudioLead + frame * FRAME_TICKS < end)
    {
        const int64_t pictureAt = picture * PICTURE_TICKS;
        const int64_t frameAt = sender.m_AudioLead + frame * FRAME_TICKS;
        if (pictureAt < end && (frameAt >= end || pictureAt <= frameAt + sender.m_AudioArrival))
        {
            const uint32_t rtp = sender.m_VideoStart + static_cast<uint32_t>(pictureAt);
            if (sender.m_SendVideo && picture % REPORT_PICTURES == 0 && pictureAt >= sender.m_VideoReportsFrom)
            {
                videoTime.ReadReport(report(pictureAt, rtp, false));
            }
            const Bytes slice = {0x65, 0x88, 0x84, static_cast<unsigned char>(picture)};
            if (sender.m_SendVideo)
            {
                avc.PutPacket(QorTest::RtpPacketOf(96, static_cast<uint16_t>(picture), rtp, slice));
            }
            ++picture;
        }
        else
        {
            const uint32_t rtp = sender.m_AudioStart + static_cast<uint32_t>(frame * 1024);
            if (sender.m_SendAudio && frame % REPORT_FRAMES == 5 && frameAt >= sender.m_AudioReportsFrom)
            {
                audioTime.ReadReport(report(frameAt, rtp, true));
            }
            // AU-headers-length 16 bits, one AU-header: 13 bits of size (4), 3 of index.
            const Bytes payload = {0x00, 0x10, 0x00, 4 << 3, 0x21, 0x10, 0x04, static_cast<unsigned char>(frame)};
            if (sender.m_SendAudio)
            {
                aac.PutPacket(QorTest::RtpPacketOf(98, static_cast<uint16_t>(frame), rtp, payload));
            }
            ++frame;
        }
    }
    avc.UnsubscribeAu(Zu::MakeFunctor<&Essence::On>(&video));
    aac.UnsubscribeAu(Zu::MakeFunctor<&Essence::On>(&audio));
    Received_t received;
    received.m_Video = video.m_Out.m_Pts;
    received.m_Audio = audio.m_Out.m_Pts;
    received.m_Steps = clock.GetSteps();
    received.m_ReportSteps = clock.GetReportSteps();
    return received;
}
} // namespace

// A unit of another depacketizer (the sender went from H.264 to H.265, its RTP time going on)
// goes on the time line the essence had: a depacketizer extends RTP times from its own first
// packet, so one that has seen the 32-bit wrap and a new one make PTS 2^32 ticks apart of one RTP
// time; the report's RTP time that carries the line over lies before the new one's first packet,
// across the wrap.
TEST(MediaTime, AnotherDepacketizerKeepsTheTimeLine)
{
    struct Essence
    {
        Out m_Out;
        Qor::SenderClock m_Clock{"Test"};
        Qor::SenderTimeline m_Time{m_Clock, Qor::SenderClock::VIDEO, Zu::MakeFunctor<&Out::On>(&m_Out)};
        Qor::AvcRtpDepacketizer m_Avc;
        Qor::HevcRtpDepacketizer m_Hevc;
        void OnAvc(const Qor::AccessUnit& unit)
        {
            m_Time.Deliver(unit, m_Avc, 90000);
        }
        void OnHevc(const Qor::AccessUnit& unit)
        {
            m_Time.Deliver(unit, m_Hevc, 90000);
        }
    } essence;
    essence.m_Avc.SubscribeAu(Zu::MakeFunctor<&Essence::OnAvc>(&essence));
    essence.m_Hevc.SubscribeAu(Zu::MakeFunctor<&Essence::OnHevc>(&essence));
    const uint64_t ntp = 0xE1000000ULL * NTP_SECOND;
    const uint32_t start = 0xFFFFFFFFu - 5 * 3000;
    ASSERT_TRUE(essence.m_Time.ReadReport(Report(ntp, start - 3000)));
    for (uint32_t i = 0; i < 20; ++i)
    {
        const uint32_t rtp = start + i * 3000;
        if (i < 10)
        {
            const Bytes slice = {0x65, 0x88, 0x84, static_cast<unsigned char>(i)};
            essence.m_Avc.PutPacket(QorTest::RtpPacketOf(96, static_cast<uint16_t>(i), rtp, slice));
            continue;
        }
        if (i == 10)
        {
            essence.m_Time.Forget(essence.m_Avc);
        }
        const Bytes slice = {0x26, 0x01, 0xAF, static_cast<unsigned char>(i)}; // an H.265 IDR slice
        essence.m_Hevc.PutPacket(QorTest::RtpPacketOf(97, static_cast<uint16_t>(i), rtp, slice));
    }
    const std::vector<uint64_t>& pts = essence.m_Out.m_Pts;
    ASSERT_EQ(pts.size(), 20u);
    EXPECT_EQ(pts[0], Qor::PtsAdd(Qor::NtpToPts(ntp), 3000));
    for (size_t i = 1; i < pts.size(); ++i)
    {
        EXPECT_EQ(Qor::PtsDistance(pts[i - 1], pts[i]), 3000) << "unit " << i;
    }
    essence.m_Avc.UnsubscribeAu(Zu::MakeFunctor<&Essence::OnAvc>(&essence));
    essence.m_Hevc.UnsubscribeAu(Zu::MakeFunctor<&Essence::OnHevc>(&essence));
}

// A sender whose reports jitter by up to 10 ms around the true mapping of RTP to NTP time (as
// one that makes them from packet arrival does), from random RTP starts and across the 32-bit
// wrap: every picture steps exactly 3000 ticks and every AAC frame 1920 (a tick more or less
// while the audio is corrected, rarely), never back, and the audio lies within 2 ms of where the
// sender put it against the video once the reports have been averaged (within 20 ms before).
// Exact reports move nothing from the start. One report far off moves nothing either; a step of
// the sender's clock (both essences' reports, either way) moves no unit, said once an essence; a
// step of the audio's reports alone puts the essence that must move forward later, once, said in
// the log.
TEST(MediaTime, EssencesKeepTheirOwnTimeAndTheSendersOffset)
{
    struct Case
    {
        const char* m_Name;
        Sender_t m_Sender;
        uint64_t m_Seed;
        int64_t m_SettledAt; // seconds
        uint64_t m_Steps;
        uint64_t m_ReportSteps;
    };
    const int64_t second = static_cast<int64_t>(Qor::PTS_RATE);
    const int64_t ms = second / 1000;
    const int64_t stepAt = 60 * second;
    std::mt19937_64 starts(20240611);
    // Random RTP starts, the audio 123 ms after the video, reports that jitter by 10 ms.
    auto jittery = [&](int64_t stepAt, int64_t step, Sender_t::Moved_e moved) {
        return Sender_t{static_cast<uint32_t>(starts()), static_cast<uint32_t>(starts()), 123 * ms, 10 * ms, stepAt,
                        step, moved};
    };
    const int64_t never = INT64_MAX;
    Sender_t exact = jittery(never, 0, Sender_t::BOTH);
    exact.m_Jitter = 0;
    Sender_t apart = jittery(never, 0, Sender_t::BOTH);
    apart.m_AudioLead = -77 * ms;
    Sender_t wrap = jittery(never, 0, Sender_t::BOTH);
    wrap.m_VideoStart = 0xFFFFFFFFu - 40 * 90000;
    wrap.m_AudioStart = 0xFFFFFFFFu - 70 * 48000;
    const Case cases[] = {
        {"exact reports", exact, 1, 0, 0, 0},
        {"jitter, seed 1", jittery(never, 0, Sender_t::BOTH), 1, 150, 0, 0},
        {"jitter, seed 2", jittery(never, 0, Sender_t::BOTH), 2, 150, 0, 0},
        {"jitter, the audio first", apart, 3, 150, 0, 0},
        {"jitter, both wrap", wrap, 4, 150, 0, 0},
        {"one video report 1 s off", jittery(stepAt, second, Sender_t::ONE_VIDEO_REPORT), 9, 150, 0, 0},
        {"the sender's clock steps 1 s on", jittery(stepAt, second, Sender_t::BOTH), 5, 240, 0, 2},
        {"the sender's clock steps 1 s back", jittery(stepAt, -second, Sender_t::BOTH), 6, 240, 0, 2},
        {"the audio's reports move 200 ms later", jittery(stepAt, 200 * ms, Sender_t::AUDIO), 7, 240, 1, 1},
        {"the audio's reports move 200 ms earlier", jittery(stepAt, -200 * ms, Sender_t::AUDIO), 8, 240, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        const Sender_t& sender = c.m_Sender;
        TestSupport::StdoutCapture capture;
        const Received_t out = Receive(sender, 300, c.m_Seed);
        ASSERT_EQ(out.m_Video.size(), 300u * 30);
        ASSERT_GE(out.m_Audio.size(), 300u * 46);

        // The essence that moves forward for a step of the audio's reports alone moves once.
        size_t videoOff = 0;
        for (size_t i = 1; i < out.m_Video.size(); ++i)
        {
            const int64_t step = Qor::PtsDistance(out.m_Video[i - 1], out.m_Video[i]);
            EXPECT_GT(step, 0) << "picture " << i;
            videoOff += step != PICTURE_TICKS ? 1 : 0;
        }
        // A correction moves a frame by a tick at most; once the reports are averaged, seldom.
        size_t audioOff = 0;
        size_t audioJumps = 0;
        size_t settled = 0;
        size_t settledOff = 0;
        for (size_t k = 1; k < out.m_Audio.size(); ++k)
        {
            const int64_t step = Qor::PtsDistance(out.m_Audio[k - 1], out.m_Audio[k]);
            EXPECT_GT(step, 0) << "frame " << k;
            const bool isSettled = sender.m_AudioLead + static_cast<int64_t>(k) * FRAME_TICKS >= c.m_SettledAt * second;
            settled += isSettled ? 1 : 0;
            if (std::llabs(step - FRAME_TICKS) > 1)
            {
                ++audioJumps;
            }
            else if (step != FRAME_TICKS)
            {
                ++audioOff;
                settledOff += isSettled ? 1 : 0;
            }
        }
        const bool audioOnly = sender.m_Moved == Sender_t::AUDIO;
        const bool audioMoves = audioOnly && sender.m_Step > 0;
        const bool videoMoves = audioOnly && sender.m_Step < 0;
        EXPECT_EQ(videoOff, videoMoves ? 1u : 0u);
        EXPECT_EQ(audioJumps, audioMoves ? 1u : 0u);
        EXPECT_LE(settledOff, sender.m_Jitter == 0 ? 0u : settled / 20);

        // The audio against the video, as the sender put it.
        int64_t worst = 0;
        int64_t worstSettled = 0;
        for (size_t k = 0; k < out.m_Audio.size(); ++k)
        {
            const int64_t at = sender.m_AudioLead + static_cast<int64_t>(k) * FRAME_TICKS;
            int64_t sent = at;
            if (audioOnly && at >= sender.m_StepAt)
            {
                sent += sender.m_Step;
            }
            if (at < 0 || (audioOnly && at >= sender.m_StepAt && at < sender.m_StepAt + 30 * second))
            {
                continue; // before the first picture; or the step still on its way
            }
            const int64_t picture = at / PICTURE_TICKS;
            const int64_t error = Qor::PtsDistance(
                Qor::PtsAdd(out.m_Video[static_cast<size_t>(picture)], sent - picture * PICTURE_TICKS), out.m_Audio[k]);
            worst = std::max<int64_t>(worst, std::llabs(error));
            if (at >= c.m_SettledAt * second)
            {
                worstSettled = std::max<int64_t>(worstSettled, std::llabs(error));
            }
        }
        std::fprintf(stderr,
                     "%s: audio against video %.2f ms at worst, %.2f ms from %lld s; %zu of %zu audio steps a "
                     "tick off (%zu from %lld s)\n",
                    c.m_Name, static_cast<double>(worst) / 90.0, static_cast<double>(worstSettled) / 90.0,
                    static_cast<long long>(c.m_SettledAt), audioOff, out.m_Audio.size(), settledOff,
                    static_cast<long long>(c.m_SettledAt));
        EXPECT_LE(worst, sender.m_Jitter == 0 ? 1 : 20 * ms);
        EXPECT_LE(worstSettled, sender.m_Jitter == 0 ? 1 : 2 * ms);
        EXPECT_EQ(out.m_Steps, c.m_Steps);
        EXPECT_EQ(out.m_ReportSteps, c.m_ReportSteps);
        EXPECT_EQ(capture.Count("sender reports moved by"), c.m_ReportSteps);
        EXPECT_EQ(capture.Count(" later, to the offset from the "), c.m_Steps);
    }
}

// A sender whose first report of an essence comes late, as RFC 3550 lets it (the first report
// some seconds after the media starts, at random): an essence that waited a second for
// its report goes on next to the other essence's units, and the report, when it comes, corrects
// it as any other. From random RTP starts, the audio's first sample up to 150 ms either side of
// the first picture, across the 32-bit wrap, with reports that jitter by 10 ms: every picture
// steps exactly 3000 ticks and every AAC frame 1920 (a tick more or less while the audio is
// corrected), nothing is said to step, and the audio ends within 2 ms of where the sender put it
// against the video (within 50 ms from the start). Essences that come 120 ms apart (encoders of
// other delays) are as far apart when the late report comes: the one that has to move forward
// steps once, said in the log, and never back.
namespace
{
struct LateReports_t
{
    const char* m_Name; // the test's
    double m_VideoFrom; // seconds of media before the essence's first report
    double m_AudioFrom;
    bool m_Wrap;
    bool m_SendVideo;
    bool m_SendAudio;
    int64_t m_AudioArrivalMs;
    bool m_VideoSteps; // once, forward; else the audio, when the essences came apart
};

const LateReports_t LATE_REPORTS[] = {
    {"BothOnTime", 0, 0, false, true, true, 0, false},
    {"Audio0_5s", 0, 0.5, false, true, true, 0, false},
    {"Audio1_5s", 0, 1.5, false, true, true, 0, false},
    {"Audio3s", 0, 3, false, true, true, 0, false},
    {"Audio5s", 0, 5, false, true, true, 0, false},
    {"Video0_5s", 0.5, 0, false, true, true, 0, false},
    {"Video1_5s", 1.5, 0, false, true, true, 0, false},
    {"Video3s", 3, 0, false, true, true, 0, false},
    {"Video5s", 5, 0, false, true, true, 0, false},
    {"Video3sAudio1_5s", 3, 1.5, false, true, true, 0, false},
    {"Video1_5sAudio5s", 1.5, 5, false, true, true, 0, false},
    {"Audio3sAcrossTheWrap", 0, 3, true, true, true, 0, false},
    {"Video5sAcrossTheWrap", 5, 0, true, true, true, 0, false},
    {"AudioAlone3s", 0, 3, false, false, true, 0, false},
    {"VideoAlone5s", 5, 0, false, true, false, 0, false},
    {"Audio3sComing120msAfterTheVideo", 0, 3, false, true, true, 120, true},
    {"Video3sComing120msAfterTheAudio", 3, 0, false, true, true, -120, false},
};

class LateFirstReports : public ::testing::TestWithParam<LateReports_t>
{
};

std::string LateReportsName(const ::testing::TestParamInfo<LateReports_t>& info)
{
    return info.param.m_Name;
}

void PrintTo(const LateReports_t& reports, std::ostream* out)
{
    *out << reports.m_Name;
}
} // namespace

TEST_P(LateFirstReports, MoveNoUnitFar)
{
    const LateReports_t& c = GetParam();
    const int64_t second = static_cast<int64_t>(Qor::PTS_RATE);
    const int64_t ms = second / 1000;
    const int64_t seconds = 180;
    const int64_t settleBy = 150 * second;
    const uint64_t seeds = 5;
    int64_t worstStep = 0;
    int64_t worstApart = 0;
    int64_t worstEnd = 0;
    int64_t latestSettled = 0;
    // Each case draws its own RTP starts.
    uint64_t salt = 0;
    for (const char* letter = c.m_Name; *letter != 0; ++letter)
    {
        salt = salt * 131 + static_cast<unsigned char>(*letter);
    }
    for (uint64_t seed = 1; seed <= seeds; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed * 7919 + salt);
        Sender_t sender{static_cast<uint32_t>(random()), static_cast<uint32_t>(random()), 0, 10 * ms, INT64_MAX,
                        0, Sender_t::BOTH};
        sender.m_AudioLead = static_cast<int64_t>(random() % 301) * ms - 150 * ms;
        if (c.m_Wrap)
        {
            sender.m_VideoStart = 0xFFFFFFFFu - 2 * 90000;
            sender.m_AudioStart = 0xFFFFFFFFu - 3 * 48000;
        }
        sender.m_VideoReportsFrom = std::llround(c.m_VideoFrom * static_cast<double>(second));
        sender.m_AudioReportsFrom = std::llround(c.m_AudioFrom * static_cast<double>(second)) + sender.m_AudioLead;
        sender.m_SendVideo = c.m_SendVideo;
        sender.m_SendAudio = c.m_SendAudio;
        sender.m_AudioArrival = c.m_AudioArrivalMs * ms;
        const bool apart = c.m_AudioArrivalMs != 0;
        TestSupport::StdoutCapture capture;
        const Received_t out = Receive(sender, seconds, seed);
        EXPECT_EQ(out.m_Video.size(), c.m_SendVideo ? static_cast<size_t>(seconds * 30) : 0u);
        EXPECT_EQ(out.m_Audio.empty(), !c.m_SendAudio);
        if (c.m_SendAudio)
        {
            EXPECT_GE(out.m_Audio.size(), static_cast<size_t>(seconds * 46));
        }

        // Each unit its duration after the one before, but for one step forward of the essence
        // that moves when they came apart; the first other, and by how much.
        for (const std::vector<uint64_t>* units : {&out.m_Video, &out.m_Audio})
        {
            const bool isVideo = units == &out.m_Video;
            const int64_t duration = isVideo ? PICTURE_TICKS : FRAME_TICKS;
            const bool steps = apart && isVideo == c.m_VideoSteps;
            size_t firstOff = 0;
            int64_t offBy = 0;
            size_t forward = 0;
            for (size_t k = 1; k < units->size(); ++k)
            {
                const int64_t off = Qor::PtsDistance((*units)[k - 1], (*units)[k]) - duration;
                if (steps && off > Qor::SenderClock::FAR_TICKS && forward++ == 0)
                {
                    continue;
                }
                worstStep = std::max<int64_t>(worstStep, std::llabs(off));
                if (firstOff == 0 && std::llabs(off) > (isVideo ? 0 : 1))
                {
                    firstOff = k;
                    offBy = off;
                }
            }
            EXPECT_EQ(firstOff, 0u) << (isVideo ? "picture " : "AAC frame ") << firstOff << " "
                                    << static_cast<double>(offBy) / static_cast<double>(second)
                                    << " s off its duration";
            EXPECT_EQ(forward, steps ? 1u : 0u) << (isVideo ? "video" : "audio") << " stepped forward";
        }
        EXPECT_EQ(out.m_Steps, apart ? 1u : 0u);
        EXPECT_EQ(capture.Count(std::string(c.m_VideoSteps ? "video" : "audio") + " put "), apart ? 1u : 0u);
        EXPECT_EQ(capture.Count("sender reports moved by"), 0u);
        if (!c.m_SendVideo || !c.m_SendAudio)
        {
            continue;
        }

        // The audio against the video, as the sender put it: the worst (from 10 s for
        // essences that came apart: stepped by then), the worst once settled, and the last
        // frame more than 2 ms off.
        int64_t worst = 0;
        int64_t end = 0;
        int64_t settled = 0;
        for (size_t k = 0; k < out.m_Audio.size(); ++k)
        {
            const int64_t at = sender.m_AudioLead + static_cast<int64_t>(k) * FRAME_TICKS;
            const int64_t picture = at / PICTURE_TICKS;
            if (at < 0 || picture >= static_cast<int64_t>(out.m_Video.size()))
            {
                continue;
            }
            const int64_t error = std::llabs(Qor::PtsDistance(
                Qor::PtsAdd(out.m_Video[static_cast<size_t>(picture)], at - picture * PICTURE_TICKS), out.m_Audio[k]));
            if (!apart || at >= 10 * second)
            {
                worst = std::max(worst, error);
            }
            if (at >= settleBy)
            {
                end = std::max(end, error);
            }
            if (error > 2 * ms)
            {
                settled = at;
            }
        }
        EXPECT_LE(worst, 50 * ms);
        EXPECT_LE(end, 2 * ms);
        worstApart = std::max(worstApart, worst);
        worstEnd = std::max(worstEnd, end);
        latestSettled = std::max(latestSettled, settled);
    }
    std::fprintf(stderr,
                 "%s over %llu seeds: a unit's step off its duration by %lld ticks at worst (but the one step of "
                 "essences that came apart); audio against video %.2f ms at worst (from 10 s for essences that came "
                 "apart), %.2f ms from %lld s; within 2 ms from %.1f s\n",
                 c.m_Name, static_cast<unsigned long long>(seeds), static_cast<long long>(worstStep),
                 static_cast<double>(worstApart) / 90.0, static_cast<double>(worstEnd) / 90.0,
                 static_cast<long long>(settleBy / second),
                 static_cast<double>(latestSettled) / static_cast<double>(second));
}

INSTANTIATE_TEST_SUITE_P(MediaTime, LateFirstReports, ::testing::ValuesIn(LATE_REPORTS), LateReportsName);
