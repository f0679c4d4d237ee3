// Routes whose source and destinations take different forms: transport stream, access units
// and IPMX RTP. Units keep their bytes, and their times relative to each other, on every way
// through the conversions (RTP puts them on its sender's clock); sender reports carry the codec
// information; the converters follow the codec and payload type; an RTP source may hand on each
// essence and its reports on threads of their own.

#include "RouteProcess.h"

#include "QorMediaTime.h"

#include "ConversionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace ConversionTest;

namespace
{
struct Fixture
{
    const char* file;
    Qor::VideoCodecInfo_t::Codec_e codec;
};

const Fixture FIXTURES[] = {{"h264_aac.ts", Qor::VideoCodecInfo_t::CODEC_H264},
                            {"hevc_aac.ts", Qor::VideoCodecInfo_t::CODEC_H265}};

// The fixtures hold 25 pictures and 48 AAC frames; the last picture ends only where a next
// one would start, so a demultiplexer hands on 24.
constexpr size_t DEMUXED_VIDEO = 24;
constexpr size_t AUDIO_FRAMES = 48;

// A transport-stream destination that demultiplexes what it receives.
class TsDemuxDestination
{
public:
    TsDemuxDestination()
    {
        m_Out.Attach(m_Process);
    }
    ~TsDemuxDestination()
    {
        m_Out.Detach(m_Process);
    }
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long)
    {
        m_Process.PutTsPacket(packet);
    }
    RouteProcess::TsPacketFunctor_t Functor()
    {
        return Zu::MakeFunctor<&TsDemuxDestination::SendPacketTs>(this);
    }
    AuCollector& Out()
    {
        return m_Out;
    }

private:
    AuCollector m_Out;
    TsContainerProcess m_Process;
};

// What a route of type 1 with an access-unit and a media-RTP destination makes of a fixture.
struct Converted
{
    std::vector<Unit_t> video;
    std::vector<Unit_t> audio;
    Qor::AudioCodecInfo_t audioInfo;
    std::vector<Qor::RtpPacket> videoRtp;
    std::vector<Qor::RtpPacket> audioRtp;
    std::vector<std::vector<unsigned char>> videoRtcp;
    std::vector<std::vector<unsigned char>> audioRtcp;
};

size_t Markers(const std::vector<Qor::RtpPacket>& packets)
{
    size_t count = 0;
    for (const Qor::RtpPacket& packet : packets)
    {
        count += packet.GetMarker() ? 1 : 0;
    }
    return count;
}

Converted ConvertFixture(Zu::CSchedule& schedule, const char* file)
{
    Converted converted;
    const std::vector<Qor::TsPacket> packets = ReadPackets(file);
    EXPECT_FALSE(packets.empty());
    RouteProcess route(schedule);
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    AuCollector units;
    RtpCollector rtp;
    units.Attach(route);
    rtp.Attach(route);
    for (const Qor::TsPacket& packet : packets)
    {
        route.PutTsPacket(packet);
    }
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return units.VideoCount() >= DEMUXED_VIDEO && units.AudioCount() >= AUDIO_FRAMES &&
                   Markers(rtp.VideoRtp()) >= DEMUXED_VIDEO && rtp.AudioRtp().size() >= AUDIO_FRAMES;
        }));
    units.Detach(route);
    rtp.Detach(route);
    converted.video = units.Video();
    converted.audio = units.Audio();
    converted.audioInfo = units.AudioInfos().empty() ? Qor::AudioCodecInfo_t() : units.AudioInfos().back();
    converted.videoRtp = rtp.VideoRtp();
    converted.audioRtp = rtp.AudioRtp();
    converted.videoRtcp = rtp.VideoRtcp();
    converted.audioRtcp = rtp.AudioRtcp();
    return converted;
}

// The same units, each moved by `shift` ticks (up to `slack` more for a clock slower than
// 90 kHz).
void ExpectSameUnits(const std::vector<Unit_t>& expected, const std::vector<Unit_t>& actual, size_t count, bool withDts,
                     int64_t shift = 0, int64_t slack = 0)
{
    ASSERT_GE(expected.size(), count);
    ASSERT_GE(actual.size(), count);
    for (size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].bytes, actual[i].bytes);
        EXPECT_LE(std::llabs(Qor::PtsDistance(Qor::PtsAdd(expected[i].pts.GetBase(), shift), actual[i].pts.GetBase())),
                  slack);
        if (withDts)
        {
            EXPECT_EQ(expected[i].dts.IsValid(), actual[i].dts.IsValid());
            EXPECT_EQ(expected[i].dts.GetBase(), actual[i].dts.GetBase());
        }
    }
}

// How far units made from RTP moved onto their sender's clock: the first picture's move.
int64_t ShiftOf(const std::vector<Unit_t>& expected, const std::vector<Unit_t>& actual)
{
    return expected.empty() || actual.empty() ? 0 : Qor::PtsDistance(expected[0].pts.GetBase(), actual[0].pts.GetBase());
}

uint32_t Read32(const std::vector<unsigned char>& bytes, size_t at)
{
    return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

uint16_t Read16(const std::vector<unsigned char>& bytes, size_t at)
{
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The audio sender report a route makes for the information (stamped now, at RTP time 0).
std::vector<unsigned char> AudioReport(Zu::CSchedule& schedule, const Qor::AudioCodecInfo_t& info)
{
    RouteProcess route(schedule);
    route.PutAudioInfo(info);
    Qor::IpmxAudioSrPacket report;
    route.MakeAudioRtcpPacket(report);
    return Bytes(report.GetData());
}

// RTP packets of units made by a packetizer of the framework.
std::vector<Qor::RtpPacket> Packetize(Qor::RtpPacketizer& packetizer, const std::vector<Qor::AccessUnit>& units)
{
    RtpCollector out;
    packetizer.Subscribe(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(&out));
    for (const Qor::AccessUnit& unit : units)
    {
        packetizer.ProcessAu(unit);
    }
    packetizer.Unsubscribe(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(&out));
    return out.VideoRtp();
}
} // namespace

// A transport stream demultiplexed by a route of type 1 to access units and RTP; the RTP, with
// its sender reports, given to a route of type 3 gives the same units back, byte for byte and
// with the same times.
TEST(RouteTypes, TransportStreamToUnitsToRtpAndBackKeepsEveryUnit)
{
    ScheduleThread schedule;
    for (const Fixture& fixture : FIXTURES)
    {
        SCOPED_TRACE(fixture.file);
        const Converted source = ConvertFixture(schedule.Get(), fixture.file);
        ASSERT_GE(source.video.size(), DEMUXED_VIDEO);
        ASSERT_EQ(AUDIO_FRAMES, source.audio.size());
        for (const std::vector<Qor::RtpPacket>* list : {&source.videoRtp, &source.audioRtp})
        {
            for (const Qor::RtpPacket& packet : *list)
            {
                EXPECT_LE(packet.GetSize(), RouteProcess::RTP_PACKET_MAX_SIZE);
            }
        }
        EXPECT_EQ(fixture.codec == Qor::VideoCodecInfo_t::CODEC_H264 ? 96 : 97,
                  source.videoRtp.front().GetPayloadType());
        EXPECT_EQ(98, source.audioRtp.front().GetPayloadType());
        // One report before every unit.
        EXPECT_GE(source.videoRtcp.size(), DEMUXED_VIDEO);
        EXPECT_EQ(204u, source.videoRtcp.front().size());
        ASSERT_GE(source.audioRtcp.size(), AUDIO_FRAMES);
        EXPECT_EQ(152u, source.audioRtcp.front().size());

        RouteProcess route(schedule.Get());
        route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
        AuCollector out;
        RtpCollector passed;
        out.Attach(route);
        passed.Attach(route);

        // Audio RTP before any audio sender report stays RTP.
        route.PutAudioRtpPacket(source.audioRtp.front());
        EXPECT_EQ(0u, out.AudioCount());
        for (const std::vector<unsigned char>& report : source.videoRtcp)
        {
            route.PutVideoRtcpPacket(Qor::RtcpPacket(Slice(report)));
        }
        route.PutAudioRtcpPacket(Qor::RtcpPacket(Slice(source.audioRtcp.front())));
        for (const Qor::RtpPacket& packet : source.videoRtp)
        {
            route.PutVideoRtpPacket(packet);
        }
        for (const Qor::RtpPacket& packet : source.audioRtp)
        {
            route.PutAudioRtpPacket(packet);
        }
        out.Detach(route);
        passed.Detach(route);

        // The source's RTP and RTCP pass through unchanged.
        EXPECT_EQ(source.videoRtp.size(), passed.VideoRtp().size());
        EXPECT_EQ(source.audioRtp.size() + 1, passed.AudioRtp().size());
        EXPECT_EQ(source.videoRtcp, passed.VideoRtcp());
        EXPECT_EQ(1u, passed.AudioRtcp().size());

        // On the sender's clock (the reports' NTP times), both essences moved alike; the audio,
        // sent at its 48 kHz clock, within a tick.
        const int64_t shift = ShiftOf(source.video, out.Video());
        ExpectSameUnits(source.video, out.Video(), DEMUXED_VIDEO, false, shift);
        ExpectSameUnits(source.audio, out.Audio(), AUDIO_FRAMES, false, shift, 1);
        EXPECT_EQ(0u, out.VideoWithoutInfo());
        for (const Qor::VideoCodecInfo_t& info : out.VideoInfos())
        {
            Qor::VideoCodecInfo_t expected;
            expected.codec = fixture.codec;
            EXPECT_EQ(expected, info);
        }
        // The audio as the sender report described it, on every unit.
        const Qor::AudioCodecInfo_t announced =
            AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO);
        EXPECT_EQ(announced, route.GetRtcpAudioInfo());
        for (const Unit_t& unit : out.Audio())
        {
            EXPECT_TRUE(unit.wrapped);
            EXPECT_EQ(announced, unit.info);
            EXPECT_EQ(48000u, unit.sampleRate);
        }
        EXPECT_GE(out.AudioInfos().size(), AUDIO_FRAMES);
    }
}

// Units of a transport stream given to a route of type 2 come out of its transport-stream
// destination as a stream that demultiplexes into the same units; so do the units of a route
// of type 3, depacketized from RTP. The AAC frames of the generated stream carry the audio's
// real rate and channels.
TEST(RouteTypes, UnitsAndRtpBecomeATransportStreamWithTheSameUnits)
{
    ScheduleThread schedule;
    for (const Fixture& fixture : FIXTURES)
    {
        SCOPED_TRACE(fixture.file);
        const Converted source = ConvertFixture(schedule.Get(), fixture.file);
        ASSERT_GE(source.video.size(), DEMUXED_VIDEO);
        ASSERT_EQ(AUDIO_FRAMES, source.audio.size());

        {
            SCOPED_TRACE("access units");
            RouteProcess route(schedule.Get());
            TsDemuxDestination destination;
            route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
            route.SubscribeTsPacket(destination.Functor());
            EXPECT_TRUE(route.IsGeneratorRunning());
            Qor::VideoCodecInfo_t video;
            video.codec = fixture.codec;
            // The units follow their information at once, as a source of access units hands
            // them on: the first ones go out too.
            route.PutVideoInfo(video);
            route.PutAudioInfo(source.audioInfo);
            for (size_t i = 0; i < source.video.size(); ++i)
            {
                route.PutVideoAccessUnit(
                    Qor::AccessUnit(Slice(source.video[i].bytes), source.video[i].pts, source.video[i].dts));
            }
            for (const Unit_t& unit : source.audio)
            {
                route.PutAudioAccessUnit(Qor::AccessUnit(Slice(unit.bytes), unit.pts, unit.dts));
            }
            AuCollector& out = destination.Out();
            ASSERT_TRUE(
                WaitUntil([&] { return out.VideoCount() >= DEMUXED_VIDEO - 1 && out.AudioCount() >= AUDIO_FRAMES; }));
            route.UnsubscribeTsPacket(destination.Functor());
            EXPECT_FALSE(route.IsGeneratorRunning());

            ExpectSameUnits(source.video, out.Video(), DEMUXED_VIDEO - 1, true);
            ExpectSameUnits(source.audio, out.Audio(), AUDIO_FRAMES, false);
            EXPECT_EQ(fixture.codec, out.VideoInfos().back().codec);
            // Read from the ADTS headers the route wrote.
            EXPECT_EQ(48000u, out.AudioInfos().back().sampleRate);
            EXPECT_EQ(static_cast<uint32_t>(Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
                      out.AudioInfos().back().channel);
        }
        {
            SCOPED_TRACE("RTP");
            RouteProcess route(schedule.Get());
            TsDemuxDestination destination;
            route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
            route.SubscribeTsPacket(destination.Functor());
            EXPECT_TRUE(route.IsGeneratorRunning());
            route.PutAudioRtcpPacket(Qor::RtcpPacket(Slice(source.audioRtcp.front())));
            route.PutVideoRtcpPacket(Qor::RtcpPacket(Slice(source.videoRtcp.front())));
            // The program learns its streams from the first units, which the generator carries
            // already: nothing waits for its periodic check.
            for (const Qor::RtpPacket& packet : source.videoRtp)
            {
                route.PutVideoRtpPacket(packet);
            }
            for (const Qor::RtpPacket& packet : source.audioRtp)
            {
                route.PutAudioRtpPacket(packet);
            }
            AuCollector& out = destination.Out();
            ASSERT_TRUE(
                WaitUntil([&] { return out.VideoCount() >= DEMUXED_VIDEO - 1 && out.AudioCount() >= AUDIO_FRAMES; }));
            route.UnsubscribeTsPacket(destination.Functor());

            const int64_t shift = ShiftOf(source.video, out.Video());
            ExpectSameUnits(source.video, out.Video(), DEMUXED_VIDEO - 1, false, shift);
            ExpectSameUnits(source.audio, out.Audio(), AUDIO_FRAMES, false, shift, 1);
            EXPECT_EQ(fixture.codec, out.VideoInfos().back().codec);
            EXPECT_EQ(48000u, out.AudioInfos().back().sampleRate);
        }
    }
}

// A media-RTP destination of a route of type 1 gets the stream packetized, sender reports
// included, without an access-unit destination beside it, and goes on getting it with one.
TEST(RouteTypes, ATransportStreamRouteFeedsRtpWithoutAnAccessUnitDestination)
{
    ScheduleThread schedule;
    const std::vector<Qor::TsPacket> packets = ReadPackets("h264_aac.ts");
    ASSERT_FALSE(packets.empty());
    RouteProcess route(schedule.Get());
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_TS);
    RtpCollector rtp;
    rtp.Attach(route);
    for (const Qor::TsPacket& packet : packets)
    {
        route.PutTsPacket(packet);
    }
    EXPECT_TRUE(WaitUntil([&] {
        return Markers(rtp.VideoRtp()) >= DEMUXED_VIDEO && !rtp.VideoRtcp().empty() && !rtp.AudioRtcp().empty() &&
               !rtp.AudioRtp().empty();
    }));

    AuCollector units;
    units.Attach(route);
    for (const Qor::TsPacket& packet : packets)
    {
        route.PutTsPacket(packet);
    }
    EXPECT_TRUE(WaitUntil([&] { return Markers(rtp.VideoRtp()) >= 2 * DEMUXED_VIDEO; }));
    EXPECT_TRUE(WaitUntil([&] { return units.VideoCount() >= DEMUXED_VIDEO; }));
    units.Detach(route);
    rtp.Detach(route);
}

// A sender report carries the last codec information: audio at 152 bytes (its 40-byte block
// from byte 112), video at 204 (a 92-byte block) when the codec is known.
TEST(RouteTypes, SenderReportsCarryTheCodecInformation)
{
    ScheduleThread schedule;
    struct AudioCase
    {
        const char* name;
        Qor::AudioCodecInfo_t info;
        uint8_t type;
        uint8_t bits;
        uint8_t channels;
        uint8_t profileAndCodec;
    };
    Qor::AudioCodecInfo_t pcm =
        AacInfo(Qor::AudioCodecInfo_t::CODEC_PCM, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_5_1);
    pcm.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24;
    const AudioCase cases[] = {
        {"AAC LC", AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO), 4,
         16, 2, 0x12},
        {"AAC main", AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_MAIN, 44100, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO),
         4, 16, 1, 0x02},
        {"AAC kind 2",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_HE, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO), 4, 16, 2,
         0x12},
        {"PCM", pcm, 2, 24, 6, 0x01},
    };
    for (const AudioCase& item : cases)
    {
        SCOPED_TRACE(item.name);
        const std::vector<unsigned char> report = AudioReport(schedule.Get(), item.info);
        ASSERT_EQ(152u, report.size());
        EXPECT_EQ(0x80, report[0] & 0xC0);
        EXPECT_EQ(200, report[1]);
        EXPECT_EQ(152u, (Read16(report, 2) + 1u) * 4u);
        EXPECT_EQ(item.type, report[113]);
        EXPECT_EQ(item.info.sampleRate, Read32(report, 116));
        EXPECT_EQ(item.bits, report[120]);
        EXPECT_EQ(item.channels, report[121]);
        EXPECT_EQ(125, Read16(report, 122));
        EXPECT_EQ(item.info.sampleRate, Read32(report, 124));
        EXPECT_EQ(0u, Read32(report, 128));
        EXPECT_EQ(item.profileAndCodec, report[151]);
    }
    {
        SCOPED_TRACE("no sample rate");
        const std::vector<unsigned char> report =
            AudioReport(schedule.Get(),
                        AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 0, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
        ASSERT_EQ(152u, report.size());
        for (size_t i = 116; i < 152; ++i)
        {
            EXPECT_EQ(0, report[i]) << i;
        }
    }

    RouteProcess route(schedule.Get());
    std::vector<std::vector<unsigned char>> reports;
    Qor::VideoCodecInfo_t video;
    video.interlace = 1;
    video.picture.pixelFormat = Qor::PictureInfo_t::PIXEL_FORMAT_YUV422P10;
    video.picture.width = 1920;
    video.picture.height = 1080;
    video.picture.frameRateNumerator = 30000;
    video.picture.frameRateDenominator = 1001;
    for (const Qor::VideoCodecInfo_t::Codec_e codec :
         {Qor::VideoCodecInfo_t::CODEC_H264, Qor::VideoCodecInfo_t::CODEC_NONE})
    {
        video.codec = codec;
        route.PutVideoInfo(video);
        Qor::IpmxVideoSrPacket made;
        route.MakeVideoRtcpPacket(made);
        reports.push_back(Bytes(made.GetData()));
    }
    ASSERT_EQ(2u, reports.size());
    const std::vector<unsigned char>& report = reports[0];
    ASSERT_EQ(204u, report.size());
    EXPECT_EQ(200, report[1]);
    EXPECT_EQ(0x40, report[133] & 0x40);
    EXPECT_EQ(2, report[134]) << "4:2:2";
    EXPECT_EQ(10, report[135]);
    EXPECT_EQ(1920, Read16(report, 184));
    EXPECT_EQ(1080, Read16(report, 186));
    EXPECT_EQ((30000u << 10) | 1001u, Read32(report, 188));
    // No codec: a report without an information block.
    EXPECT_EQ(28u, reports[1].size());
    EXPECT_EQ(200, reports[1][1]);
}

// What an audio sender report from an RTP source must be to be read: a sender report that
// holds all it declares and at least 152 bytes. Every report is passed on either way; audio
// RTP becomes units only while the last report read announced AAC.
TEST(RouteTypes, AudioSenderReportsOfAnRtpSourceDecideWhatItsAudioRtpBecomes)
{
    ScheduleThread schedule;
    const std::vector<unsigned char> aac =
        AudioReport(schedule.Get(),
                    AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 44100, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO));
    std::vector<unsigned char> pcmBytes = aac;
    pcmBytes[113] = 2;
    std::vector<unsigned char> cut(aac.begin(), aac.begin() + 151);
    std::vector<unsigned char> shortDeclared = cut;
    shortDeclared[3] = static_cast<unsigned char>(148 / 4 - 1);
    std::vector<unsigned char> receiverReport = aac;
    receiverReport[1] = 201;
    std::vector<unsigned char> compound = aac;
    compound.insert(compound.end(), {0x81, 202, 0x00, 0x01, 0, 0, 0, 0});

    Qor::AacRtpPacketizer packetizer;
    const std::vector<unsigned char> frame(120, 0x5A);
    std::vector<Qor::AccessUnit> frames;
    for (int i = 0; i < 8; ++i)
    {
        frames.emplace_back(Slice(frame), Qor::Pcr::FromTimestamp(90000 + static_cast<uint64_t>(i) * 1920));
    }
    const std::vector<Qor::RtpPacket> audioRtp = Packetize(packetizer, frames);
    ASSERT_EQ(8u, audioRtp.size());

    RouteProcess route(schedule.Get());
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
    AuCollector out;
    RtpCollector passed;
    out.Attach(route);
    passed.Attach(route);

    struct Step
    {
        const char* name;
        const std::vector<unsigned char>* report; // null: none before the packet
        Qor::AudioCodecInfo_t::Codec_e codecAfter;
        bool units;
    };
    const Step steps[] = {
        {"no report yet", nullptr, Qor::AudioCodecInfo_t::CODEC_NONE, false},
        {"151 bytes", &cut, Qor::AudioCodecInfo_t::CODEC_NONE, false},
        {"declares 148, holds 151", &shortDeclared, Qor::AudioCodecInfo_t::CODEC_NONE, false},
        {"receiver report", &receiverReport, Qor::AudioCodecInfo_t::CODEC_NONE, false},
        {"PCM", &pcmBytes, Qor::AudioCodecInfo_t::CODEC_PCM, false},
        {"AAC", &aac, Qor::AudioCodecInfo_t::CODEC_AAC_LC, true},
        {"AAC, compound", &compound, Qor::AudioCodecInfo_t::CODEC_AAC_LC, true},
        {"PCM again", &pcmBytes, Qor::AudioCodecInfo_t::CODEC_PCM, false},
    };
    size_t packet = 0;
    size_t reports = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        if (step.report != nullptr)
        {
            route.PutAudioRtcpPacket(Qor::RtcpPacket(Slice(*step.report)));
            ++reports;
        }
        EXPECT_EQ(reports, passed.AudioRtcp().size());
        EXPECT_EQ(step.codecAfter, route.GetRtcpAudioInfo().codec);
        const size_t before = out.AudioCount();
        const size_t infos = out.AudioInfos().size();
        route.PutAudioRtpPacket(audioRtp[packet++]);
        EXPECT_EQ(packet, passed.AudioRtp().size());
        EXPECT_EQ(before + (step.units ? 1 : 0), out.AudioCount());
        EXPECT_EQ(infos + (step.units ? 1 : 0), out.AudioInfos().size()) << "the information goes before each packet";
        if (step.units)
        {
            const Unit_t unit = out.Audio().back();
            EXPECT_EQ(frame, unit.bytes);
            EXPECT_EQ(44100u, unit.sampleRate);
            EXPECT_EQ(AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 44100, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO),
                      unit.info);
        }
    }
    out.Detach(route);
    passed.Detach(route);
}

// The video packetizer of a route follows the codec of the information: created on H.264 or
// H.265, kept on a repeat or an unknown value, removed on none.
TEST(RouteTypes, TheVideoPacketizerFollowsTheCodec)
{
    ScheduleThread schedule;
    RouteProcess route(schedule.Get());
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
    RtpCollector rtp;
    route.SubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(&rtp));
    // Big enough for fragments: no packet beyond the route's limit.
    const std::vector<unsigned char> unit = AvcUnit(true, 3000, 3);

    struct Step
    {
        int32_t codec;
        int payloadType;     // -1: no RTP
        bool samePacketizer; // the sequence numbers run on from the step before
    };
    const Step steps[] = {
        {Qor::VideoCodecInfo_t::CODEC_NONE, -1, false}, {Qor::VideoCodecInfo_t::CODEC_H264, 96, false},
        {Qor::VideoCodecInfo_t::CODEC_H264, 96, true},  {5, 96, true},
        {Qor::VideoCodecInfo_t::CODEC_H265, 97, false}, {Qor::VideoCodecInfo_t::CODEC_UNKNOWN, -1, false},
        {Qor::VideoCodecInfo_t::CODEC_H264, 96, false},
    };
    size_t seen = 0;
    int32_t pts = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.codec);
        Qor::VideoCodecInfo_t info;
        info.codec = static_cast<Qor::VideoCodecInfo_t::Codec_e>(step.codec);
        route.PutVideoInfo(info);
        route.PutVideoAccessUnit(
            Qor::AccessUnit(Slice(unit), Qor::Pcr::FromTimestamp(static_cast<uint64_t>(pts += 3000))));
        const std::vector<Qor::RtpPacket> packets = rtp.VideoRtp();
        if (step.payloadType < 0)
        {
            EXPECT_EQ(seen, packets.size());
            continue;
        }
        ASSERT_GT(packets.size(), seen + 1);
        for (size_t i = seen; i < packets.size(); ++i)
        {
            EXPECT_EQ(step.payloadType, packets[i].GetPayloadType());
            EXPECT_LE(packets[i].GetSize(), RouteProcess::RTP_PACKET_MAX_SIZE);
        }
        if (step.samePacketizer)
        {
            EXPECT_EQ(static_cast<uint16_t>(packets[seen - 1].GetSequenceNumber() + 1),
                      packets[seen].GetSequenceNumber());
        }
        seen = packets.size();
    }
    route.UnsubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(&rtp));
}

// The video depacketizer of a route follows the payload type: 96 H.264, 97 H.265; any other
// drops the packets until 96 or 97 comes again. Each unit comes after a codec-only information.
TEST(RouteTypes, TheVideoDepacketizerFollowsThePayloadType)
{
    ScheduleThread schedule;
    Qor::AvcRtpPacketizer avc;
    Qor::HevcRtpPacketizer hevc;
    const std::vector<unsigned char> first = AvcUnit(true, 2000, 1);
    const std::vector<unsigned char> third = AvcUnit(false, 700, 3);
    const std::vector<unsigned char> fourth = AvcUnit(false, 900, 4);
    const std::vector<Qor::RtpPacket> avcFirst =
        Packetize(avc, {Qor::AccessUnit(Slice(first), Qor::Pcr::FromTimestamp(3000))});
    // An H.265 unit: delimiter and one slice.
    std::vector<unsigned char> hevcUnit = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x10,
                                           0x00, 0x00, 0x00, 0x01, 0x26, 0x01};
    hevcUnit.insert(hevcUnit.end(), 800, 0x37);
    const std::vector<Qor::RtpPacket> hevcSecond =
        Packetize(hevc, {Qor::AccessUnit(Slice(hevcUnit), Qor::Pcr::FromTimestamp(6000))});
    const std::vector<Qor::RtpPacket> other =
        Packetize(avc, {Qor::AccessUnit(Slice(third), Qor::Pcr::FromTimestamp(9000))});
    std::vector<Qor::RtpPacket> retypedPackets;
    for (const Qor::RtpPacket& packet : other)
    {
        std::vector<unsigned char> bytes = Bytes(packet.GetData());
        bytes[1] = static_cast<unsigned char>((bytes[1] & 0x80) | 100);
        retypedPackets.emplace_back(Slice(bytes));
    }
    const std::vector<Qor::RtpPacket>& retyped = retypedPackets;
    const std::vector<Qor::RtpPacket> avcFourth =
        Packetize(avc, {Qor::AccessUnit(Slice(fourth), Qor::Pcr::FromTimestamp(12000))});

    RouteProcess route(schedule.Get());
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
    AuCollector out;
    out.Attach(route);
    // The sender's report: RTP time 0 at this NTP time.
    Qor::RtcpSrPacket report;
    const uint64_t ntp = report.GetNtpTimestamp();
    route.PutVideoRtcpPacket(report);
    for (const std::vector<Qor::RtpPacket>* stream : {&avcFirst, &hevcSecond, &retyped, &avcFourth})
    {
        for (const Qor::RtpPacket& packet : *stream)
        {
            route.PutVideoRtpPacket(packet);
        }
    }
    out.Detach(route);

    const std::vector<Unit_t> units = out.Video();
    ASSERT_EQ(3u, units.size());
    EXPECT_EQ(first, units[0].bytes);
    EXPECT_EQ(hevcUnit, units[1].bytes);
    EXPECT_EQ(fourth, units[2].bytes);
    EXPECT_EQ(Qor::PtsAdd(Qor::NtpToPts(ntp), 3000), units[0].pts.GetBase());
    EXPECT_EQ(Qor::PtsAdd(Qor::NtpToPts(ntp), 6000), units[1].pts.GetBase());
    EXPECT_EQ(0u, out.VideoWithoutInfo());
    const std::vector<Qor::VideoCodecInfo_t> infos = out.VideoInfos();
    ASSERT_EQ(3u, infos.size());
    EXPECT_EQ(Qor::VideoCodecInfo_t::CODEC_H264, infos[0].codec);
    EXPECT_EQ(Qor::VideoCodecInfo_t::CODEC_H265, infos[1].codec);
    EXPECT_EQ(Qor::VideoCodecInfo_t::CODEC_H264, infos[2].codec);
    EXPECT_EQ(Qor::VideoCodecInfo_t(),
              [&]
              {
                  Qor::VideoCodecInfo_t onlyCodec = infos[1];
                  onlyCodec.codec = Qor::VideoCodecInfo_t::CODEC_NONE;
                  return onlyCodec;
              }())
        << "nothing but the codec";
}

// An SRT-IPMX source hands each of the four streams on from a connection of its own: video and
// audio RTP and their reports arrive on four threads at once. Every unit comes out whole, on the
// sender's clock.
TEST(RouteTypes, AnRtpSourcesStreamsMayArriveOnFourThreads)
{
    ScheduleThread schedule;
    const size_t pictures = 50;
    const size_t frames = 94;
    std::vector<Qor::AccessUnit> pictureUnits;
    std::vector<std::vector<unsigned char>> pictureBytes;
    for (size_t i = 0; i < pictures; ++i)
    {
        pictureBytes.push_back(AvcUnit(i == 0, 1500, static_cast<unsigned char>(i)));
    }
    for (size_t i = 0; i < pictures; ++i)
    {
        pictureUnits.emplace_back(Slice(pictureBytes[i]), Qor::Pcr::FromTimestamp(90000 + i * 3600));
    }
    Qor::AvcRtpPacketizer avc;
    const std::vector<Qor::RtpPacket> videoRtp = Packetize(avc, pictureUnits);
    Qor::AacRtpPacketizer aac;
    aac.SetClockRate(48000);
    std::vector<Qor::AccessUnit> frameUnits;
    const std::vector<unsigned char> frame(100, 0x5A);
    for (size_t k = 0; k < frames; ++k)
    {
        frameUnits.emplace_back(Slice(frame), Qor::Pcr::FromTimestamp(90000 + k * 1920));
    }
    const std::vector<Qor::RtpPacket> audioRtp = Packetize(aac, frameUnits);
    // Reports at the media's start, as their sender makes them, and again and again.
    Qor::RtcpSrPacket videoReport;
    videoReport.SetRtpTimestamp(90000);
    const std::vector<unsigned char> audioReport = [&] {
        std::vector<unsigned char> bytes = AudioReport(
            schedule.Get(), AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
        const uint64_t ntp = videoReport.GetNtpTimestamp();
        for (int i = 0; i < 8; ++i)
        {
            bytes[8 + i] = static_cast<unsigned char>(ntp >> (56 - 8 * i));
        }
        const uint32_t rtp = 48000; // 90000 ticks at 48 kHz
        for (int i = 0; i < 4; ++i)
        {
            bytes[16 + i] = static_cast<unsigned char>(rtp >> (24 - 8 * i));
        }
        return bytes;
    }();

    RouteProcess route(schedule.Get());
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
    AuCollector out;
    out.Attach(route);
    route.PutAudioRtcpPacket(Qor::RtcpPacket(Slice(audioReport)));
    std::atomic<bool> done{false};
    // The media waits for the first video report: a report thread that gets its core late (a
    // busy machine) would otherwise let more than the held second of video go on its own RTP
    // time, which is the fallback, not what this case looks at.
    std::atomic<bool> reported{false};
    std::thread videoRtcp([&] {
        while (!done.load())
        {
            route.PutVideoRtcpPacket(videoReport);
            reported.store(true);
            std::this_thread::yield();
        }
    });
    std::thread audioRtcp([&] {
        while (!done.load())
        {
            route.PutAudioRtcpPacket(Qor::RtcpPacket(Slice(audioReport)));
            std::this_thread::yield();
        }
    });
    std::thread video([&] {
        while (!reported.load())
        {
            std::this_thread::yield();
        }
        for (const Qor::RtpPacket& packet : videoRtp)
        {
            route.PutVideoRtpPacket(packet);
        }
    });
    std::thread audio([&] {
        for (const Qor::RtpPacket& packet : audioRtp)
        {
            route.PutAudioRtpPacket(packet);
        }
    });
    video.join();
    audio.join();
    EXPECT_TRUE(WaitUntil([&] { return out.VideoCount() >= pictures && out.AudioCount() >= frames; }, 20000));
    done.store(true);
    videoRtcp.join();
    audioRtcp.join();
    out.Detach(route);

    const std::vector<Unit_t> units = out.Video();
    ASSERT_EQ(pictures, units.size());
    ASSERT_EQ(frames, out.AudioCount());
    const uint64_t ntpPts = Qor::NtpToPts(videoReport.GetNtpTimestamp());
    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ(pictureBytes[i], units[i].bytes) << i;
        EXPECT_EQ(Qor::PtsAdd(ntpPts, static_cast<int64_t>(i) * 3600), units[i].pts.GetBase()) << i;
    }
    const std::vector<Unit_t> sounds = out.Audio();
    for (size_t k = 0; k < sounds.size(); ++k)
    {
        EXPECT_LE(std::llabs(Qor::PtsDistance(Qor::PtsAdd(ntpPts, static_cast<int64_t>(k) * 1920), sounds[k].pts.GetBase())), 1)
            << k;
    }
}
