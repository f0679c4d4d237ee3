// IPMX timing is one piece for every endpoint kind that carries IPMX: an IPMX source (the
// plug-in's input) and an SRT-IPMX source (a route turning the RTP its four connections deliver
// into units) put a sender's essences on the sender's wall clock the same way; an IPMX
// destination (the plug-in's output) and an SRT-IPMX destination (a route packetizing units for
// its connections) stamp every unit's sender report with that unit's instant the same way. Each
// table runs one case list over both kinds.

#include "RouteProcess.h"

#include "ConversionTestSupport.h"
#include "IpmxDestinationKinds.h"
#include "DravaneIpmxAuInput.h"
#include "DravaneIpmxAuOutput.h"
#include "DravaneIpmxReport.h"
#include "IpmxTestSupport.h"
#include "ManualMediaClock.h"
#include "RtpTestPacket.h"

#include "QorMediaTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

using ConversionTest::AuCollector;
using ConversionTest::ScheduleThread;
using IpmxKinds::DESTINATION_KINDS;
using IpmxKinds::DestinationKind;
using IpmxKinds::DestinationKindEntry;
using IpmxKinds::Wire_t;

namespace
{
typedef std::vector<unsigned char> Bytes;

Zu::CSlice<unsigned char> Slice(const Bytes& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

// ---- receiving kinds --------------------------------------------------------------------------

// A kind of source as the table drives it: the four packet streams in, units out.
class SourceKind
{
public:
    virtual ~SourceKind() = default;
    virtual void VideoRtp(const Qor::RtpPacket& packet) = 0;
    virtual void VideoRtcp(const Qor::RtcpPacket& packet) = 0;
    virtual void AudioRtp(const Qor::RtpPacket& packet) = 0;
    virtual void AudioRtcp(const Qor::RtcpPacket& packet) = 0;
    // What makes the kind hear another sender: another configuration of the streams, another
    // source connected to the route.
    virtual void NewSender() = 0;

    std::vector<ConversionTest::Unit_t> Video()
    {
        return m_Out.Video();
    }
    std::vector<ConversionTest::Unit_t> Audio()
    {
        return m_Out.Audio();
    }

protected:
    AuCollector m_Out;
};

// An IPMX source: the plug-in's input, fed as its receive thread would.
class IpmxSourceKind : public SourceKind
{
public:
    IpmxSourceKind()
    {
        m_Input.SubscribeVideo(Zu::MakeFunctor<&AuCollector::OnVideo>(&m_Out));
        m_Input.SubscribeAudio(Zu::MakeFunctor<&AuCollector::OnAudio>(&m_Out));
        m_Input.SubscribeVideoInfo(Zu::MakeFunctor<&AuCollector::OnVideoInfo>(&m_Out));
    }
    ~IpmxSourceKind() override
    {
        m_Input.UnsubscribeVideo(Zu::MakeFunctor<&AuCollector::OnVideo>(&m_Out));
        m_Input.UnsubscribeAudio(Zu::MakeFunctor<&AuCollector::OnAudio>(&m_Out));
        m_Input.UnsubscribeVideoInfo(Zu::MakeFunctor<&AuCollector::OnVideoInfo>(&m_Out));
    }
    void VideoRtp(const Qor::RtpPacket& packet) override
    {
        m_Input.HandleVideoRtp(packet);
    }
    void VideoRtcp(const Qor::RtcpPacket& packet) override
    {
        m_Input.HandleVideoRtcp(packet);
    }
    void AudioRtp(const Qor::RtpPacket& packet) override
    {
        m_Input.HandleAudioRtp(packet);
    }
    void AudioRtcp(const Qor::RtcpPacket& packet) override
    {
        m_Input.HandleAudioRtcp(packet);
    }
    void NewSender() override
    {
        // Streams named by an interface alone: nothing is opened.
        Qor::IpmxCommonConfig_t config;
        config.m_Video.m_InterfaceName = "if-" + std::to_string(++m_Configurations);
        m_Input.Configure(config);
    }

private:
    Qor::DravaneIpmxAuInput m_Input;
    int m_Configurations = 0;
};

// An SRT-IPMX source: what its four connections deliver goes into a route of type 3, which an
// access-unit destination takes from.
class SrtIpmxSourceKind : public SourceKind
{
public:
    SrtIpmxSourceKind()
        : m_Route(m_Schedule.Get())
    {
        m_Route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
        m_Out.Attach(m_Route);
    }
    ~SrtIpmxSourceKind() override
    {
        m_Out.Detach(m_Route);
    }
    void VideoRtp(const Qor::RtpPacket& packet) override
    {
        m_Route.PutVideoRtpPacket(packet);
    }
    void VideoRtcp(const Qor::RtcpPacket& packet) override
    {
        m_Route.PutVideoRtcpPacket(packet);
    }
    void AudioRtp(const Qor::RtpPacket& packet) override
    {
        m_Route.PutAudioRtpPacket(packet);
    }
    void AudioRtcp(const Qor::RtcpPacket& packet) override
    {
        m_Route.PutAudioRtcpPacket(packet);
    }
    void NewSender() override
    {
        m_Route.RestartSenderTime();
    }

private:
    ScheduleThread m_Schedule;
    RouteProcess m_Route;
};

struct SourceKindEntry
{
    const char* m_Name;
    std::function<std::unique_ptr<SourceKind>()> m_Make;
};

const SourceKindEntry SOURCE_KINDS[] = {
    {"IPMX source", [] { return std::unique_ptr<SourceKind>(new IpmxSourceKind()); }},
    {"SRT-IPMX source", [] { return std::unique_ptr<SourceKind>(new SrtIpmxSourceKind()); }},
};

// A sender not of this system, as RFC 3550, 3640 and 6184 describe one: its two essences' RTP
// times start where it chose, picture i at video RTP time video + 3600 i (one IDR slice, single
// NAL unit packet), AAC frame k at audio + 1024 k (48 kHz, AAC-hbr), both essences starting at
// the NTP time `ntp`; its reports carry the IPMX information blocks.
struct Sender
{
    uint32_t m_Video;
    uint32_t m_Audio;
    uint64_t m_Ntp;
    uint16_t m_VideoSequence = 100;
    uint16_t m_AudioSequence = 7000;

    Qor::RtpPacket PictureAt(int64_t i)
    {
        const Bytes slice = {0x65, 0x88, 0x84, 0x21, static_cast<unsigned char>(i), 0x10};
        return QorTest::RtpPacketOf(96, m_VideoSequence++, m_Video + static_cast<uint32_t>(i * 3600), slice);
    }
    Qor::RtpPacket FrameAt(int64_t k)
    {
        Bytes payload = {0x00, 0x10, 0x00, 0x08 << 3};
        payload.resize(payload.size() + 8, static_cast<unsigned char>(k));
        return QorTest::RtpPacketOf(98, m_AudioSequence++, m_Audio + static_cast<uint32_t>(k * 1024), payload);
    }
    // The reports at a media time of `seconds` after the start, with the NTP time moved by
    // `ntpShift` (ticks of 90 kHz) from the sender's own.
    Qor::RtcpPacket VideoReportAt(double seconds, int64_t ntpShift = 0)
    {
        Qor::VideoCodecInfo_t info;
        info.picture.width = 320;
        info.picture.height = 180;
        info.picture.frameRateNumerator = 25;
        info.picture.frameRateDenominator = 1;
        Qor::IpmxVideoSrPacket report;
        Dravane::WriteVideoReport(info, report);
        report.SetNtpTimestamp(NtpAt(seconds, ntpShift));
        report.SetRtpTimestamp(m_Video + static_cast<uint32_t>(std::llround(seconds * 90000)));
        return report;
    }
    Qor::RtcpPacket AudioReportAt(double seconds, int64_t ntpShift = 0)
    {
        typedef Qor::AudioCodecInfo_t A;
        Qor::IpmxAudioSrPacket report;
        Dravane::WriteAudioReport(
            IpmxTest::AudioInfo(A::CODEC_AAC_LC, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16), report);
        report.SetNtpTimestamp(NtpAt(seconds, ntpShift));
        report.SetRtpTimestamp(m_Audio + static_cast<uint32_t>(std::llround(seconds * 48000)));
        return report;
    }
    uint64_t NtpAt(double seconds, int64_t ntpShift) const
    {
        return m_Ntp + static_cast<uint64_t>(Qor::TicksToNtp(std::llround(seconds * 90000) + ntpShift));
    }
    // The PTS a unit of media time `ticks` (90 kHz from the start) should get.
    uint64_t Expected(int64_t ticks) const
    {
        return Qor::PtsAdd(Qor::NtpToPts(m_Ntp), ticks);
    }
};
} // namespace

// The units of both essences on the sender's clock (its reports' NTP times at 90 kHz), whatever
// its RTP start values: random ones 3 s apart, ones that wrap during the stream, a report that
// comes after the first units (they wait for it); a report of each essence far off the others
// (a sender's clock that stepped, once) moves no unit: each essence keeps its RTP time line. The
// AAC RTP clock is the 48 kHz its report announces.
TEST(IpmxKinds, SourcesPutBothEssencesOnTheSendersClock)
{
    struct Case
    {
        const char* m_Name;
        uint32_t m_Video;
        uint32_t m_Audio;
        bool m_ReportFirst;
        int64_t m_LaterShift; // ticks a second report of each at 0.5 s moves the NTP time by
    };
    const uint32_t randomVideo = 2718281828u;
    const Case cases[] = {
        {"random starts 3 s apart", randomVideo,
         static_cast<uint32_t>(static_cast<uint64_t>(randomVideo) * 48000 / 90000 + 3 * 48000), true, 0},
        {"both wrap", 0xFFFFFFFFu - 3600 * 5, 0xFFFFFFFFu - 1024 * 7, true, 0},
        {"report after the first units", 123456789u, 987654321u, false, 0},
        {"a report of each far off", 42u, 4242u, true, 45000},
    };
    for (const SourceKindEntry& kind : SOURCE_KINDS)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(kind.m_Name) + ": " + c.m_Name);
            std::unique_ptr<SourceKind> source = kind.m_Make();
            Sender sender{c.m_Video, c.m_Audio, 0xE1234567ULL << 32};
            // The audio's report names its codec; the first one comes before any audio.
            source->AudioRtcp(sender.AudioReportAt(0));
            if (c.m_ReportFirst)
            {
                source->VideoRtcp(sender.VideoReportAt(0));
            }
            // 0.5 s of media: 13 pictures, 24 AAC frames, in the order they are due.
            int64_t picture = 0;
            int64_t frame = 0;
            auto sendUntil = [&](int64_t ticks) {
                while (picture * 3600 < ticks || frame * 1920 < ticks)
                {
                    if (picture * 3600 <= frame * 1920)
                    {
                        source->VideoRtp(sender.PictureAt(picture++));
                    }
                    else
                    {
                        source->AudioRtp(sender.FrameAt(frame++));
                    }
                }
            };
            sendUntil(45000);
            if (!c.m_ReportFirst)
            {
                EXPECT_TRUE(source->Video().empty()) << "pictures wait for their essence's report";
                source->VideoRtcp(sender.VideoReportAt(0.4));
            }
            source->VideoRtcp(sender.VideoReportAt(0.5, c.m_LaterShift));
            source->AudioRtcp(sender.AudioReportAt(0.5, c.m_LaterShift));
            sendUntil(90000);
            const std::vector<ConversionTest::Unit_t> video = source->Video();
            const std::vector<ConversionTest::Unit_t> audio = source->Audio();
            ASSERT_EQ(video.size(), static_cast<size_t>(picture));
            ASSERT_EQ(audio.size(), static_cast<size_t>(frame));
            for (size_t i = 0; i < video.size(); ++i)
            {
                const int64_t ticks = static_cast<int64_t>(i) * 3600;
                EXPECT_EQ(video[i].pts.GetBase(), sender.Expected(ticks)) << "picture " << i;
            }
            for (size_t k = 0; k < audio.size(); ++k)
            {
                const int64_t ticks = static_cast<int64_t>(k) * 1920;
                const int64_t error = Qor::PtsDistance(sender.Expected(ticks), audio[k].pts.GetBase());
                EXPECT_LE(std::llabs(error), 1) << "frame " << k << ": a tick may go in the 48 kHz clock";
                EXPECT_EQ(audio[k].bytes, Bytes(8, static_cast<unsigned char>(k))) << "frame " << k;
            }
        }
    }
}

// A sender that sends no report for its video: a second of media waits, then the pictures go on
// their own RTP time (said once), and stay on it when a report comes (said once): the audio,
// placed after that, goes at the offset from the video that the reports give. The other way
// round, audio on the sender's clock before the video's first report: the pictures that waited
// go on next to the audio (the latest where the audio's latest frame went, whatever their RTP
// time), and the video's report, a picture off that, moves nothing at once: nothing said to
// step, nothing going back.
TEST(IpmxKinds, SourcesWaitASecondForAFirstReport)
{
    for (const SourceKindEntry& kind : SOURCE_KINDS)
    {
        SCOPED_TRACE(kind.m_Name);
        TestSupport::StdoutCapture capture;
        std::unique_ptr<SourceKind> source = kind.m_Make();
        Sender sender{0x7FFFFFFFu, 0, 0xE1234567ULL << 32};
        for (int64_t i = 0; i < 25; ++i)
        {
            source->VideoRtp(sender.PictureAt(i));
        }
        EXPECT_TRUE(source->Video().empty());
        source->VideoRtp(sender.PictureAt(25));
        ASSERT_EQ(source->Video().size(), 26u) << "a second of media waited";
        EXPECT_EQ(source->Video()[0].pts.GetBase(), 0x7FFFFFFFu);
        EXPECT_EQ(capture.Count("no video sender report in 26 units"), 1u);
        source->VideoRtp(sender.PictureAt(26));
        EXPECT_EQ(source->Video().back().pts.GetBase(), 0x7FFFFFFFu + 26u * 3600);
        source->VideoRtcp(sender.VideoReportAt(1.0));
        source->VideoRtp(sender.PictureAt(27));
        EXPECT_EQ(source->Video().back().pts.GetBase(), 0x7FFFFFFFu + 27u * 3600) << "its own time line still";
        EXPECT_EQ(capture.Count("video follows its sender reports again"), 1u);
        source->AudioRtcp(sender.AudioReportAt(1.0));
        source->AudioRtp(sender.FrameAt(60));
        ASSERT_EQ(source->Audio().size(), 1u);
        EXPECT_LE(std::llabs(Qor::PtsDistance(0x7FFFFFFFu + 60u * 1920, source->Audio()[0].pts.GetBase())), 1)
            << "the audio where the sender put it against the video";
        EXPECT_EQ(capture.Count(" later, to the offset from the "), 0u);
    }
    for (const SourceKindEntry& kind : SOURCE_KINDS)
    {
        SCOPED_TRACE(std::string(kind.m_Name) + ", audio first");
        TestSupport::StdoutCapture capture;
        std::unique_ptr<SourceKind> source = kind.m_Make();
        Sender sender{0x7FFFFFFFu, 12345u, 0xE1234567ULL << 32};
        source->AudioRtcp(sender.AudioReportAt(0));
        int64_t frame = 0;
        for (int64_t i = 0; i < 30; ++i)
        {
            source->VideoRtp(sender.PictureAt(i));
            for (; frame * 1920 <= i * 3600; ++frame)
            {
                source->AudioRtp(sender.FrameAt(frame));
            }
        }
        ASSERT_EQ(source->Video().size(), 30u);
        EXPECT_EQ(capture.Count("no video sender report in 26 units"), 1u);
        // The 26th picture came after the frame that starts 86400 ticks in.
        ASSERT_GT(source->Audio().size(), 45u);
        EXPECT_EQ(source->Video()[25].pts.GetBase(), source->Audio()[45].pts.GetBase());
        source->VideoRtcp(sender.VideoReportAt(30 * 0.04));
        source->VideoRtp(sender.PictureAt(30));
        source->AudioRtp(sender.FrameAt(frame));
        EXPECT_EQ(capture.Count(" later, to the offset from the "), 0u);
        const std::vector<ConversionTest::Unit_t> video = source->Video();
        const std::vector<ConversionTest::Unit_t> audio = source->Audio();
        for (size_t i = 1; i < video.size(); ++i)
        {
            EXPECT_GT(Qor::PtsDistance(video[i - 1].pts.GetBase(), video[i].pts.GetBase()), 0) << "picture " << i;
        }
        for (size_t k = 1; k < audio.size(); ++k)
        {
            EXPECT_GT(Qor::PtsDistance(audio[k - 1].pts.GetBase(), audio[k].pts.GetBase()), 0) << "frame " << k;
        }
        const int64_t apart = Qor::PtsDistance(video.back().pts.GetBase(), audio.back().pts.GetBase());
        EXPECT_LE(std::llabs(apart - (frame * 1920 - 30 * 3600)), 3600) << "the last frame against the last picture";
    }
}

// Another sender heard (the source's streams configured again, another source connected to the
// route): its units are timed by its own reports from its first one, as a first sender's, not by
// the offsets of the sender before; nothing says a step.
TEST(IpmxKinds, SourcesTimeANewSenderByItsOwnReports)
{
    for (const SourceKindEntry& kind : SOURCE_KINDS)
    {
        SCOPED_TRACE(kind.m_Name);
        TestSupport::StdoutCapture capture;
        std::unique_ptr<SourceKind> source = kind.m_Make();
        Sender first{1000u, 2000u, 0xE1234567ULL << 32};
        Sender second{3000000000u, 123456u, 0xE2000000ULL << 32};
        size_t pictures = 0;
        size_t frames = 0;
        for (Sender* sender : {&first, &second})
        {
            if (sender == &second)
            {
                source->NewSender();
                pictures = source->Video().size();
                frames = source->Audio().size();
            }
            sender->m_VideoSequence = 100;
            sender->m_AudioSequence = 7000;
            source->VideoRtcp(sender->VideoReportAt(0));
            source->AudioRtcp(sender->AudioReportAt(0));
            int64_t frame = 0;
            for (int64_t picture = 0; picture < 25; ++picture)
            {
                source->VideoRtp(sender->PictureAt(picture));
                for (; frame * 1920 <= picture * 3600; ++frame)
                {
                    source->AudioRtp(sender->FrameAt(frame));
                }
            }
        }
        const std::vector<ConversionTest::Unit_t> video = source->Video();
        const std::vector<ConversionTest::Unit_t> audio = source->Audio();
        ASSERT_EQ(video.size(), pictures + 25);
        ASSERT_GT(audio.size(), frames);
        for (size_t i = pictures; i < video.size(); ++i)
        {
            EXPECT_EQ(video[i].pts.GetBase(), second.Expected(static_cast<int64_t>(i - pictures) * 3600))
                << "picture " << i - pictures;
        }
        for (size_t k = frames; k < audio.size(); ++k)
        {
            const int64_t error =
                Qor::PtsDistance(second.Expected(static_cast<int64_t>(k - frames) * 1920), audio[k].pts.GetBase());
            EXPECT_LE(std::llabs(error), 1) << "frame " << k - frames;
        }
        EXPECT_EQ(capture.Count("sender reports moved"), 0u);
        EXPECT_EQ(capture.Count(" later, to the offset from the "), 0u);
    }
}

// A sender whose reports jitter by up to 10 ms around the true mapping of its RTP times to its
// clock (one that makes them from packet arrival): both kinds give every picture and AAC frame
// the same time (the one piece: the framework's, tested closely there), each essence stepping
// as its RTP time does (a frame a tick more or less while the audio is corrected), never back.
TEST(IpmxKinds, SourcesKeepTheirStepsUnderJitteryReports)
{
    std::vector<std::vector<ConversionTest::Unit_t>> videos;
    std::vector<std::vector<ConversionTest::Unit_t>> audios;
    for (const SourceKindEntry& kind : SOURCE_KINDS)
    {
        SCOPED_TRACE(kind.m_Name);
        std::unique_ptr<SourceKind> source = kind.m_Make();
        Sender sender{3141592653u, 2718281828u, 0xE1234567ULL << 32};
        std::mt19937 random(7);
        std::uniform_int_distribution<int64_t> jitter(-900, 900);
        int64_t frame = 0;
        for (int64_t picture = 0; picture < 25 * 20; ++picture)
        {
            if (picture % 6 == 0)
            {
                source->VideoRtcp(sender.VideoReportAt(picture * 0.04, jitter(random)));
            }
            source->VideoRtp(sender.PictureAt(picture));
            for (; frame * 1920 <= picture * 3600; ++frame)
            {
                if (frame % 12 == 0)
                {
                    source->AudioRtcp(sender.AudioReportAt(frame * 1024 / 48000.0, jitter(random)));
                }
                source->AudioRtp(sender.FrameAt(frame));
            }
        }
        const std::vector<ConversionTest::Unit_t> video = source->Video();
        const std::vector<ConversionTest::Unit_t> audio = source->Audio();
        ASSERT_EQ(video.size(), 500u);
        ASSERT_EQ(audio.size(), static_cast<size_t>(frame));
        for (size_t i = 1; i < video.size(); ++i)
        {
            EXPECT_EQ(Qor::PtsDistance(video[i - 1].pts.GetBase(), video[i].pts.GetBase()), 3600) << "picture " << i;
        }
        for (size_t k = 1; k < audio.size(); ++k)
        {
            EXPECT_LE(std::llabs(Qor::PtsDistance(audio[k - 1].pts.GetBase(), audio[k].pts.GetBase()) - 1920), 1)
                << "frame " << k;
        }
        videos.push_back(video);
        audios.push_back(audio);
    }
    for (size_t i = 0; i < videos[0].size(); ++i)
    {
        EXPECT_EQ(videos[0][i].pts.GetBase(), videos[1][i].pts.GetBase()) << "picture " << i;
    }
    for (size_t k = 0; k < audios[0].size() && k < audios[1].size(); ++k)
    {
        EXPECT_EQ(audios[0][k].pts.GetBase(), audios[1][k].pts.GetBase()) << "frame " << k;
    }
}

// ---- sending kinds ----------------------------------------------------------------------------

namespace
{
uint32_t Read32(const Bytes& p, size_t at)
{
    return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
           (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
}

bool IsReport(const Bytes& packet)
{
    return packet.size() >= 28 && packet[1] == 200;
}

// One unit as a receiver sees it: the report before it and its first packet.
struct Reported_t
{
    uint64_t m_Ntp;
    uint32_t m_ReportRtp;
    uint32_t m_ReportSsrc;
    uint32_t m_PacketRtp;
    uint32_t m_PacketSsrc;
};

// Every report of an essence with the first RTP packet after it; false when a unit's packets
// came without a report before them, or two reports without a packet between.
bool Reported(const Wire_t& wire, std::vector<Reported_t>& out)
{
    bool pending = false;
    bool ok = true;
    for (const Bytes& packet : wire.m_Packets)
    {
        if (IsReport(packet))
        {
            ok = ok && !pending;
            out.push_back({(static_cast<uint64_t>(Read32(packet, 8)) << 32) | Read32(packet, 12), Read32(packet, 16),
                           Read32(packet, 4), 0, 0});
            pending = true;
            continue;
        }
        const uint32_t timestamp = Read32(packet, 4);
        if (pending)
        {
            out.back().m_PacketRtp = timestamp;
            out.back().m_PacketSsrc = Read32(packet, 8);
            pending = false;
        }
        else
        {
            ok = ok && !out.empty() && timestamp == out.back().m_PacketRtp;
        }
    }
    return ok && !pending;
}
} // namespace

// Every unit a destination sends is preceded by one sender report whose RTP time is that of the
// unit's first packet (audio at its 48 kHz sample rate), from the packets' SSRC, and whose NTP
// time is the unit's media time on one line for both essences: NTP less RTP time is the same in
// every report of an essence, and the video's reports lie where their media time says.
TEST(IpmxKinds, DestinationsStampEveryReportWithItsUnitsInstant)
{
    typedef Qor::AudioCodecInfo_t A;
    const uint64_t first = 7200000; // 80 s
    const size_t frames = 8;
    const size_t pictures = 3;
    for (const DestinationKindEntry& kind : DESTINATION_KINDS)
    {
        SCOPED_TRACE(kind.m_Name);
        QorTest::ManualMediaClock clock;
        std::unique_ptr<DestinationKind> destination = kind.m_Make(clock);
        Qor::VideoCodecInfo_t video;
        video.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        destination->VideoInfo(video);
        destination->AudioInfo(IpmxTest::AudioInfo(A::CODEC_AAC_LC, 48000, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16));
        // Eight AAC frames together (as one PES packet brings them), then pictures from 0.5 s on.
        const Bytes raw(120, 0x21);
        for (uint64_t k = 0; k < frames; ++k)
        {
            destination->AudioUnit(Qor::AccessUnit(Slice(raw), Qor::Pcr::FromTimestamp(first + k * 1920)));
        }
        for (uint64_t i = 0; i < pictures; ++i)
        {
            const Bytes picture = ConversionTest::AvcUnit(i == 0, 200, static_cast<unsigned char>(i));
            destination->VideoUnit(Qor::AccessUnit(Slice(picture), Qor::Pcr::FromTimestamp(first + 45000 + i * 3600)));
        }
        ASSERT_TRUE(destination->Wait(pictures, frames));

        std::vector<Reported_t> audio;
        std::vector<Reported_t> pictureReports;
        EXPECT_TRUE(Reported(destination->Audio(), audio)) << "a report before every audio unit";
        EXPECT_TRUE(Reported(destination->Video(), pictureReports)) << "a report before every picture";
        ASSERT_EQ(audio.size(), frames);
        ASSERT_EQ(pictureReports.size(), pictures);
        const uint64_t ntp0 = audio[0].m_Ntp;
        for (size_t k = 0; k < frames; ++k)
        {
            SCOPED_TRACE(k);
            EXPECT_EQ(audio[k].m_PacketRtp, static_cast<uint32_t>(first * 48000 / 90000 + k * 1024));
            EXPECT_EQ(audio[k].m_ReportRtp, audio[k].m_PacketRtp);
            EXPECT_EQ(audio[k].m_ReportSsrc, audio[k].m_PacketSsrc);
            EXPECT_EQ(Qor::PtsDistance(Qor::NtpToPts(ntp0), Qor::NtpToPts(audio[k].m_Ntp)), static_cast<int64_t>(k) * 1920);
        }
        for (size_t i = 0; i < pictures; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(pictureReports[i].m_PacketRtp, static_cast<uint32_t>(first + 45000 + i * 3600));
            EXPECT_EQ(pictureReports[i].m_ReportRtp, pictureReports[i].m_PacketRtp);
            EXPECT_EQ(pictureReports[i].m_ReportSsrc, pictureReports[i].m_PacketSsrc);
            EXPECT_EQ(Qor::PtsDistance(Qor::NtpToPts(ntp0), Qor::NtpToPts(pictureReports[i].m_Ntp)),
                      45000 + static_cast<int64_t>(i) * 3600);
        }
    }
}
