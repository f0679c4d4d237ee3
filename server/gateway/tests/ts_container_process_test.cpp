// A route's transport stream demultiplexed into access units: what is followed (first program,
// first video, first AAC or SMPTE 302M stream), the codec information in front of every unit,
// and the ADTS header taken off the audio.

#include "TsContainerProcess.h"

#include "ConversionTestSupport.h"
#include "ts_table_helpers.h"

#include "QorTsTransportGenerator.h"

#include "TestSupport/ThreadStarter.h"

#include <gtest/gtest.h>

#include <dirent.h>

using namespace ConversionTest;

namespace
{
// The ADTS frames of one PID of a stream, cut out here from the transport packets and PES
// headers without the framework's help.
std::vector<std::vector<unsigned char>> AdtsFramesOf(const std::vector<Qor::TsPacket>& packets, uint16_t pid)
{
    std::vector<unsigned char> elementary;
    std::vector<unsigned char> pes;
    auto flush = [&]()
    {
        // 00 00 01, stream id, length (2), flags (2), header data length, header data.
        if (pes.size() >= 9 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1)
        {
            const size_t start = 9 + pes[8];
            if (start <= pes.size())
            {
                elementary.insert(elementary.end(), pes.begin() + static_cast<long>(start), pes.end());
            }
        }
        pes.clear();
    };
    for (const Qor::TsPacket& packet : packets)
    {
        const unsigned char* p = packet.GetData().GetData();
        if ((((p[1] & 0x1F) << 8) | p[2]) != pid || (p[3] & 0x10) == 0)
        {
            continue;
        }
        size_t offset = 4;
        if ((p[3] & 0x20) != 0)
        {
            offset += 1 + p[4];
        }
        if ((p[1] & 0x40) != 0)
        {
            flush();
        }
        if (offset < Qor::TsPacket::SIZE)
        {
            pes.insert(pes.end(), p + offset, p + Qor::TsPacket::SIZE);
        }
    }
    flush();
    std::vector<std::vector<unsigned char>> frames;
    size_t at = 0;
    while (at + 7 <= elementary.size())
    {
        const size_t length = (static_cast<size_t>(elementary[at + 3] & 0x03) << 11) |
                              (static_cast<size_t>(elementary[at + 4]) << 3) | (elementary[at + 5] >> 5);
        if (elementary[at] != 0xFF || length < 7 || at + length > elementary.size())
        {
            break;
        }
        frames.emplace_back(elementary.begin() + static_cast<long>(at),
                            elementary.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

// An H.265 unit in canonical form: delimiter and one IDR slice whose content depends on `seed`.
std::vector<unsigned char> HevcUnit(size_t sliceSize, unsigned char seed)
{
    std::vector<unsigned char> unit = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x26, 0x01};
    for (size_t i = 0; i < sliceSize; ++i)
    {
        unit.push_back(static_cast<unsigned char>(0x10 + ((i * 5 + seed) % 0xE0)));
    }
    return unit;
}

// One ADTS frame (LC, 48 kHz, stereo, no CRC) around a payload.
std::vector<unsigned char> AdtsFrame(size_t payloadSize, unsigned char seed)
{
    const size_t length = payloadSize + 7;
    std::vector<unsigned char> frame = {0xFF,
                                        0xF1,
                                        0x4C,
                                        static_cast<unsigned char>(0x80 | ((length >> 11) & 0x03)),
                                        static_cast<unsigned char>((length >> 3) & 0xFF),
                                        static_cast<unsigned char>(((length & 0x07) << 5) | 0x1F),
                                        0xFC};
    for (size_t i = 0; i < payloadSize; ++i)
    {
        frame.push_back(static_cast<unsigned char>(seed + i));
    }
    return frame;
}

Qor::Program MakeProgram(unsigned int number, const std::vector<std::pair<uint32_t, uint32_t>>& streams)
{
    Qor::Program program;
    program.programNumber = number;
    for (const auto& stream : streams)
    {
        Qor::Program::Stream_t entry;
        entry.pid = stream.first;
        entry.kind = stream.second;
        program.streams.push_back(entry);
    }
    return program;
}

struct Fixture
{
    const char* file;
    Qor::VideoCodecInfo_t::Codec_e codec;
};
// The threads of this process.
size_t ThreadCount()
{
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (dirent* entry = readdir(tasks))
        {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

// ---- a transport stream made by hand, packet by packet ------------------------------------

using TsTables::Section;

// The PMT of program 1.
std::vector<unsigned char> Pmt(uint8_t version, const std::vector<std::pair<uint8_t, uint16_t>>& streams)
{
    return TsTables::Pmt(1, version, streams);
}

// A packet of `pid` with the payload given, filled up to its size with adaptation-field
// stuffing; `start` sets the payload unit start indicator.
Qor::TsPacket PayloadPacket(uint16_t pid, bool start, const unsigned char* payload, size_t size, uint8_t& cc)
{
    std::vector<unsigned char> p = {0x47, static_cast<unsigned char>((start ? 0x40 : 0x00) | (pid >> 8)),
                                    static_cast<unsigned char>(pid), static_cast<unsigned char>(cc++ & 0x0F)};
    const size_t field = Qor::TsPacket::SIZE - 4 - size;
    p[3] |= field > 0 ? 0x30 : 0x10;
    if (field > 0)
    {
        p.push_back(static_cast<unsigned char>(field - 1));
        if (field > 1)
        {
            p.push_back(0x00);
            p.insert(p.end(), field - 2, 0xFF);
        }
    }
    p.insert(p.end(), payload, payload + size);
    return Qor::TsPacket(Slice(p));
}

// One section in one packet, behind its pointer field.
Qor::TsPacket SectionPacket(uint16_t pid, const std::vector<unsigned char>& section, uint8_t& cc)
{
    std::vector<unsigned char> payload = {0};
    payload.insert(payload.end(), section.begin(), section.end());
    return PayloadPacket(pid, true, payload.data(), payload.size(), cc);
}

// A video unit in one PES packet of declared length with its PTS, over as many packets as it
// takes.
std::vector<Qor::TsPacket> PesPackets(uint16_t pid, const std::vector<unsigned char>& unit, uint64_t pts, uint8_t& cc)
{
    std::vector<unsigned char> pes = {0, 0, 1, 0xE0, 0, 0, 0x84, 0x80, 5,
                                      static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E)),
                                      static_cast<unsigned char>(pts >> 22),
                                      static_cast<unsigned char>(((pts >> 14) & 0xFE) | 0x01),
                                      static_cast<unsigned char>(pts >> 7),
                                      static_cast<unsigned char>(((pts << 1) & 0xFE) | 0x01)};
    const size_t length = pes.size() - 6 + unit.size();
    pes[4] = static_cast<unsigned char>(length >> 8);
    pes[5] = static_cast<unsigned char>(length);
    pes.insert(pes.end(), unit.begin(), unit.end());
    std::vector<Qor::TsPacket> packets;
    for (size_t at = 0; at < pes.size(); at += 184)
    {
        packets.push_back(PayloadPacket(pid, at == 0, pes.data() + at, std::min<size_t>(184, pes.size() - at), cc));
    }
    return packets;
}
} // namespace

TEST(TsContainerProcess, TheFixturesComeOutAsUnitsEachAfterItsCodecInformation)
{
    for (const Fixture& fixture : {Fixture{"h264_aac.ts", Qor::VideoCodecInfo_t::CODEC_H264},
                                   Fixture{"hevc_aac.ts", Qor::VideoCodecInfo_t::CODEC_H265}})
    {
        SCOPED_TRACE(fixture.file);
        const std::vector<Qor::TsPacket> packets = ReadPackets(fixture.file);
        ASSERT_FALSE(packets.empty());
        const std::vector<std::vector<unsigned char>> frames = AdtsFramesOf(packets, 0x101);
        ASSERT_EQ(48u, frames.size()) << "the fixture's AAC frames, as ffprobe counts them";

        AuCollector out;
        const size_t threads = ThreadCount();
        TsContainerProcess process;
        out.Attach(process);
        // No thread until there is something to convert.
        EXPECT_FALSE(process.IsStarted());
        EXPECT_EQ(threads, ThreadCount());
        for (const Qor::TsPacket& packet : packets)
        {
            process.PutTsPacket(packet);
        }
        EXPECT_TRUE(process.IsStarted());
        // Its own (a sanitizer may add a thread of its own with the first one made).
        EXPECT_LT(threads, ThreadCount());
        // 25 pictures; the last one ends only where a next one would start.
        ASSERT_TRUE(WaitUntil([&] { return out.VideoCount() >= 24 && out.AudioCount() >= 48; }));
        out.Detach(process);

        EXPECT_EQ(0u, out.VideoWithoutInfo());
        // The codec the program map names, and the picture of the parameter sets (96x64): a
        // destination that announces its stream (RTMP) cannot start without the size.
        for (const Qor::VideoCodecInfo_t& info : out.VideoInfos())
        {
            EXPECT_EQ(fixture.codec, info.codec);
            EXPECT_EQ(96u, info.picture.width);
            EXPECT_EQ(64u, info.picture.height);
        }
        for (const Unit_t& unit : out.Video())
        {
            ASSERT_GE(unit.bytes.size(), 5u);
            EXPECT_EQ((std::vector<unsigned char>{0, 0, 0, 1}),
                      std::vector<unsigned char>(unit.bytes.begin(), unit.bytes.begin() + 4));
            EXPECT_TRUE(unit.pts.IsValid());
        }

        // Audio: the fixture's frames without their 7-byte headers, with the stream's information
        // in front of every unit (codec as the program map names ADTS audio, the rest from the
        // frames).
        const std::vector<Unit_t> audio = out.Audio();
        ASSERT_EQ(48u, audio.size());
        for (size_t i = 0; i < audio.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::vector<unsigned char>(frames[i].begin() + 7, frames[i].end()), audio[i].bytes);
            EXPECT_TRUE(audio[i].pts.IsValid());
            EXPECT_FALSE(audio[i].dts.IsValid());
        }
        const std::vector<Qor::AudioCodecInfo_t> infos = out.AudioInfos();
        ASSERT_GE(infos.size(), 48u);
        EXPECT_EQ(AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_HE, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
                  infos.back());
    }
}

// The demultiplexer's thread could not be made at the first packet: packets wait in its bounded
// queue, later packets try again (paced, not one try each), and once a thread can be made the
// units come, those of the packets that waited too.
TEST(TsContainerProcess, AThreadThatCouldNotBeMadeIsMadeAtALaterPacket)
{
    const std::vector<Qor::TsPacket> packets = ReadPackets("h264_aac.ts");
    ASSERT_GT(packets.size(), 80u);
    const size_t half = packets.size() / 2;
    AuCollector out;
    TsContainerProcess process;
    out.Attach(process);
    {
        TestSupport::ThreadStarter starter;
        starter.Refuse(true);
        for (size_t i = 0; i < half; ++i)
        {
            process.PutTsPacket(packets[i]);
        }
        EXPECT_FALSE(process.IsStarted());
        EXPECT_GE(starter.Tries(), 1);
        EXPECT_LT(starter.Tries(), static_cast<int>(half / 4)) << "a try per packet";
        EXPECT_EQ(0u, out.VideoCount());
    }
    // Past the pause between tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    for (size_t i = half; i < packets.size(); ++i)
    {
        process.PutTsPacket(packets[i]);
    }
    EXPECT_TRUE(process.IsStarted());
    ASSERT_TRUE(WaitUntil([&] { return out.VideoCount() >= 24 && out.AudioCount() >= 48; }));
    out.Detach(process);
}

// Programs 5 and 2: program 2 is followed; in it the H.265 stream listed before an H.264 one
// wins, and an audio stream of the kind that yields nothing, listed first, takes the audio slot.
// A later map whose program 2 has no video but ADTS audio stops the video and starts the audio.
TEST(TsContainerProcess, TheFirstProgramAndItsFirstStreamsAreFollowed)
{
    Qor::TsTransportGenerator generator;
    AuCollector out;
    TsContainerProcess process;
    out.Attach(process);
    struct Link
    {
        TsContainerProcess* process;
        void Put(const Qor::TsPacket& packet, unsigned long)
        {
            process->PutTsPacket(packet);
        }
    } link{&process};
    generator.SubscribeTsPacket(Zu::MakeFunctor<&Link::Put>(&link));
    std::map<unsigned int, Qor::Program> first = {
        {5, MakeProgram(5, {{0x100, Qor::Program::STREAM_KIND_H264}, {0x101, Qor::Program::STREAM_KIND_AAC_ADTS}})},
        {2, MakeProgram(2, {{0x200, Qor::Program::STREAM_KIND_H265},
                            {0x201, Qor::Program::STREAM_KIND_H264},
                            {0x202, Qor::Program::STREAM_KIND_AAC_LATM},
                            {0x203, Qor::Program::STREAM_KIND_AAC_ADTS}})}};
    generator.PutProgramMap(first);
    generator.Start();

    // One frame time of units on every PID at a time, at about the pace of real time, until the
    // condition holds (units put before the demultiplexer follows a stream are lost).
    uint64_t pts = 900000;
    unsigned char seed = 0;
    auto feedUntil = [&](const std::function<bool()>& condition)
    {
        return WaitUntil(
            [&]
            {
                const Qor::Pcr time = Qor::Pcr::FromTimestamp(pts);
                pts += 3600;
                generator.PutAccessUnit(0x100, Qor::AccessUnit(Slice(AvcUnit(seed == 0, 300, 1)), time));
                generator.PutAccessUnit(0x200, Qor::AccessUnit(Slice(HevcUnit(300, seed)), time));
                generator.PutAccessUnit(0x201, Qor::AccessUnit(Slice(AvcUnit(seed == 0, 300, 2)), time));
                generator.PutAccessUnit(0x101, Qor::AccessUnit(Slice(AdtsFrame(50, 1)), time));
                generator.PutAccessUnit(0x202, Qor::AccessUnit(Slice(AdtsFrame(50, 2)), time));
                generator.PutAccessUnit(0x203, Qor::AccessUnit(Slice(AdtsFrame(50, 3)), time));
                ++seed;
                std::this_thread::sleep_for(std::chrono::milliseconds(35));
                return condition();
            });
    };
    ASSERT_TRUE(feedUntil([&] { return out.VideoCount() >= 8; }));
    for (const Unit_t& unit : out.Video())
    {
        ASSERT_EQ(HevcUnit(300, 0).size(), unit.bytes.size());
        EXPECT_EQ(0x46, unit.bytes[4]) << "a unit of the H.265 stream of program 2";
        EXPECT_EQ(HevcUnit(300, static_cast<unsigned char>(unit.bytes[13] - 0x10)), unit.bytes);
    }
    for (const Qor::VideoCodecInfo_t& info : out.VideoInfos())
    {
        EXPECT_EQ(Qor::VideoCodecInfo_t::CODEC_H265, info.codec);
    }
    EXPECT_EQ(0u, out.AudioCount());
    EXPECT_TRUE(out.AudioInfos().empty());

    std::map<unsigned int, Qor::Program> second = first;
    second[2] = MakeProgram(2, {{0x203, Qor::Program::STREAM_KIND_AAC_ADTS}});
    generator.PutProgramMap(second);
    ASSERT_TRUE(feedUntil([&] { return out.AudioCount() >= 8; }));
    const size_t video = out.VideoCount();
    const size_t audio = out.AudioCount();
    ASSERT_TRUE(feedUntil([&] { return out.AudioCount() >= audio + 25; }));
    EXPECT_EQ(video, out.VideoCount()) << "no video once program 2 has none";
    const std::vector<unsigned char> followed = AdtsFrame(50, 3);
    for (const Unit_t& unit : out.Audio())
    {
        EXPECT_EQ(std::vector<unsigned char>(followed.begin() + 7, followed.end()), unit.bytes);
    }
    EXPECT_EQ(Qor::AudioCodecInfo_t::CODEC_AAC_HE, out.AudioInfos().back().codec);
    EXPECT_EQ(48000u, out.AudioInfos().back().sampleRate);

    generator.Stop();
    generator.UnsubscribeTsPacket(Zu::MakeFunctor<&Link::Put>(&link));
    out.Detach(process);
}

// The tables of a stream change while a unit of its video is on its way: a stream is added, the
// service gets its name (each makes the program map come again), or the video moves to another
// PID. A stream that stays followed goes on without a break, so every unit comes out whole; a
// unit whose stream is no longer followed is not handed on cut short.
TEST(TsContainerProcess, UnitsOnTheirWayWhenTheTablesChangeComeOutWholeOrNotAtAll)
{
    constexpr uint16_t PMT_PID = 0x1000;
    constexpr uint16_t VIDEO_PID = 0x100;
    constexpr uint16_t MOVED_PID = 0x110;
    constexpr uint8_t H265 = 0x24;
    constexpr uint8_t ADTS = 0x0F;
    // program 1: provider "q", name "one"
    const std::vector<unsigned char> serviceLoop = {0x00, 0x01, 0xFC, 0x80, 9, 0x48, 7, 0x01, 1, 'q', 3, 'o', 'n', 'e'};
    std::vector<unsigned char> sdtBody = {0x00, 0x01, 0xFF};
    sdtBody.insert(sdtBody.end(), serviceLoop.begin(), serviceLoop.end());

    struct Case
    {
        const char* name;
        uint16_t pmtOrSdtPid;              // where the change goes
        std::vector<unsigned char> change; // the section
        uint16_t pidAfter;                 // the video's PID for the units after the change
    };
    const Case cases[] = {
        {"an audio stream added", PMT_PID, Pmt(1, {{H265, VIDEO_PID}, {ADTS, 0x101}}), VIDEO_PID},
        {"the service named", 0x11, Section(0x42, 1, 0, sdtBody), VIDEO_PID},
        {"the video moved", PMT_PID, Pmt(1, {{H265, MOVED_PID}}), MOVED_PID},
    };
    // Units of 2000 bytes: 11 packets each; the change comes after the fourth of unit 2.
    constexpr size_t UNITS = 7;
    constexpr size_t CHANGED = 2;
    std::vector<std::vector<unsigned char>> units;
    for (size_t i = 0; i < UNITS; ++i)
    {
        units.push_back(HevcUnit(2000, static_cast<unsigned char>(i)));
    }
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        std::map<uint16_t, uint8_t> cc;
        std::vector<Qor::TsPacket> packets = {
            SectionPacket(0x00, Section(0x00, 1, 0, {0x00, 0x01, 0xE0 | (PMT_PID >> 8), PMT_PID & 0xFF}), cc[0x00]),
            SectionPacket(PMT_PID, Pmt(0, {{H265, VIDEO_PID}}), cc[PMT_PID])};
        for (size_t i = 0; i < UNITS; ++i)
        {
            const uint16_t pid = i <= CHANGED ? VIDEO_PID : item.pidAfter;
            const std::vector<Qor::TsPacket> pes = PesPackets(pid, units[i], 90000 + i * 3600, cc[pid]);
            for (size_t k = 0; k < pes.size(); ++k)
            {
                if (i == CHANGED && k == 4)
                {
                    packets.push_back(SectionPacket(item.pmtOrSdtPid, item.change, cc[item.pmtOrSdtPid]));
                }
                packets.push_back(pes[k]);
            }
        }
        // The unit whose PID the video left has no end; every other one but the last (which
        // ends only where a next one would start) comes out, in order.
        std::vector<std::vector<unsigned char>> expected;
        for (size_t i = 0; i + 1 < UNITS; ++i)
        {
            if (i != CHANGED || item.pidAfter == VIDEO_PID)
            {
                expected.push_back(units[i]);
            }
        }

        AuCollector out;
        TsContainerProcess process;
        out.Attach(process);
        for (const Qor::TsPacket& packet : packets)
        {
            process.PutTsPacket(packet);
        }
        // Units come in order: once the last is there, all before it are.
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                const std::vector<Unit_t> video = out.Video();
                return !video.empty() && video.back().bytes == expected.back();
            },
            20000));
        out.Detach(process);
        const std::vector<Unit_t> video = out.Video();
        ASSERT_EQ(expected.size(), video.size());
        for (size_t i = 0; i < video.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(expected[i], video[i].bytes);
        }
        EXPECT_EQ(0u, out.VideoWithoutInfo());
    }
}

// What reaches the ADTS step is checked before its header is read: a unit that is no ADTS
// frame, one shorter than its header, and one with a CRC are dropped with their line; the others
// go on as views of the same bytes behind the header.
TEST(TsContainerProcess, AdtsUnitsAreCheckedBeforeTheirHeaderIsTakenOff)
{
    AuCollector out;
    TsContainerProcess process;
    out.Attach(process);
    StdoutCapture log;

    struct Case
    {
        const char* name;
        bool adts;
        std::vector<unsigned char> bytes;
        const char* line; // null: handed on
    };
    std::vector<unsigned char> withCrc = AdtsFrame(20, 9);
    withCrc[1] = 0xF0;
    const Case cases[] = {
        {"not an ADTS frame", false, AdtsFrame(20, 1), "AdtsFrame not found.\n"},
        {"empty", true, {}, "AdtsFrame of 0 bytes is shorter than its header, dropped.\n"},
        {"five bytes",
         true,
         {0xFF, 0xF1, 0x4C, 0x80, 0x00},
         "AdtsFrame of 5 bytes is shorter than its header, dropped.\n"},
        {"with CRC", true, withCrc, "AdtsFrame is not protection absent, not supported.\n"},
        {"header only", true, AdtsFrame(0, 0), nullptr},
        {"twenty bytes", true, AdtsFrame(20, 5), nullptr},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        const size_t before = out.AudioCount();
        const size_t lines = item.line != nullptr ? log.Count(item.line) : 0;
        // Exactly as many bytes as the unit has, so a read past them is caught.
        const Zu::CSlice<unsigned char> data = Slice(item.bytes);
        const Qor::Pcr pts = Qor::Pcr::FromTimestamp(123456);
        const Qor::Pcr dts = Qor::Pcr::FromTimestamp(120000);
        if (item.adts)
        {
            process.PutAacAdtsAccessUnit(Qor::AdtsFrame(data, pts, dts));
        }
        else
        {
            process.PutAacAdtsAccessUnit(Qor::AccessUnit(data, pts, dts));
        }
        if (item.line != nullptr)
        {
            EXPECT_EQ(before, out.AudioCount());
            EXPECT_EQ(lines + 1, log.Count(item.line));
            continue;
        }
        ASSERT_EQ(before + 1, out.AudioCount());
        const Unit_t unit = out.Audio().back();
        EXPECT_EQ(std::vector<unsigned char>(item.bytes.begin() + 7, item.bytes.end()), unit.bytes);
        EXPECT_EQ(pts, unit.pts);
        EXPECT_FALSE(unit.dts.IsValid());
    }
    EXPECT_EQ(2u, out.AudioInfos().size()) << "information only in front of units handed on";

    // No copy: the unit handed on is a view into the frame's buffer.
    struct ViewCheck
    {
        const unsigned char* data = nullptr;
        void OnAudio(const Qor::AccessUnit& unit)
        {
            data = unit.GetData().GetData();
        }
    } view;
    process.SubscribeAudioAccessUnit(Zu::MakeFunctor<&ViewCheck::OnAudio>(&view));
    const Zu::CSlice<unsigned char> frame = Slice(AdtsFrame(30, 7));
    process.PutAacAdtsAccessUnit(Qor::AdtsFrame(frame, Qor::Pcr::FromTimestamp(1)));
    EXPECT_EQ(frame.GetData() + 7, view.data);
    process.UnsubscribeAudioAccessUnit(Zu::MakeFunctor<&ViewCheck::OnAudio>(&view));
    out.Detach(process);
}

TEST(TsContainerProcess, ItCanBeDestroyedWhilePacketsAreBeingDemultiplexed)
{
    const std::vector<Qor::TsPacket> packets = ReadPackets("h264_aac.ts");
    ASSERT_FALSE(packets.empty());
    for (size_t cut : {packets.size() / 3, packets.size()})
    {
        AuCollector out;
        {
            TsContainerProcess process;
            out.Attach(process);
            for (size_t i = 0; i < cut; ++i)
            {
                process.PutTsPacket(packets[i]);
            }
            // Destroyed with its subscribers still attached and packets still queued.
        }
        EXPECT_LE(out.VideoCount(), 25u);
    }
}

// SMPTE 302M audio (the IPMX plug-in's ffmpeg-made fixture: 16-bit stereo in units of 1024,
// 1024, 1024, 1024 and 704 sample pairs) comes out unit by unit, header included, each after
// the codec information its header gives.
TEST(TsContainerProcess, Smpte302AudioComesOutWithItsCodecInformation)
{
    const std::vector<Qor::TsPacket> packets = ReadPackets("../../../../plugins/ipmx/tests/data/s302m_16bit.ts");
    ASSERT_FALSE(packets.empty());
    AuCollector out;
    TsContainerProcess process;
    out.Attach(process);
    for (const Qor::TsPacket& packet : packets)
    {
        process.PutTsPacket(packet);
    }
    // A unit is whole when it holds what its header says: the last one too.
    ASSERT_TRUE(WaitUntil([&] { return out.AudioCount() >= 5; }));
    out.Detach(process);

    const std::vector<Unit_t> audio = out.Audio();
    const size_t pairs[] = {1024, 1024, 1024, 1024, 704};
    ASSERT_EQ(audio.size(), 5u);
    for (size_t i = 0; i < audio.size(); ++i)
    {
        SCOPED_TRACE(i);
        // 4 header bytes, then 5 bytes per 16-bit sample pair.
        ASSERT_EQ(audio[i].bytes.size(), 4u + 5u * pairs[i]);
        EXPECT_EQ((static_cast<size_t>(audio[i].bytes[0]) << 8) | audio[i].bytes[1], 5u * pairs[i]);
        EXPECT_TRUE(audio[i].pts.IsValid());
    }
    Qor::AudioCodecInfo_t expected;
    expected.codec = Qor::AudioCodecInfo_t::CODEC_SMPTE302M;
    expected.sampleRate = 48000;
    expected.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    expected.bitsPerSample = Qor::AudioCodecInfo_t::BitsPerSampleFromBits(16);
    const std::vector<Qor::AudioCodecInfo_t> infos = out.AudioInfos();
    ASSERT_GE(infos.size(), audio.size());
    for (const Qor::AudioCodecInfo_t& info : infos)
    {
        EXPECT_EQ(expected, info);
    }
}
