// The demultiplexer against streams written by an independent multiplexer (ffmpeg fixtures,
// see data/README.md) and against hand-made tables.

#include "media_test_helpers.h"
#include "ts_table_helpers.h"

#include "QorPesPacket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

// Counts heap allocations of this thread, to show what the demultiplexing path costs.
namespace
{
thread_local long t_Allocations = 0;
thread_local long t_AllocatedBytes = 0;
}

// The replacement pair below uses malloc/free on purpose; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    ++t_Allocations;
    t_AllocatedBytes += static_cast<long>(size);
    if (void* memory = std::malloc(size != 0 ? size : 1))
    {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace
{
using QorTest::Demux;
using QorTest::Demuxed;

struct Fixture
{
    const char* file;
    uint32_t videoKind;
    size_t videoUnits; // ffprobe -count_frames
    size_t audioUnits;
    uint64_t firstVideoPts;
    uint64_t firstVideoDts;
};

// ffprobe -v error -count_frames -show_entries stream=id,codec_name,nb_read_frames
const Fixture FIXTURES[] = {
    {"h264_aac.ts", Qor::Program::STREAM_KIND_H264, 25, 48, 133200, 126000},
    {"hevc_aac.ts", Qor::Program::STREAM_KIND_H265, 25, 48, 133200, 126000},
};

TEST(TsContainer, DemultiplexesIndependentStreamsIntoEveryAccessUnit)
{
    for (const Fixture& fixture : FIXTURES)
    {
        SCOPED_TRACE(fixture.file);
        const Zu::CSlice<unsigned char> file = QorTest::ReadFile(QorTest::DataPath(fixture.file));
        ASSERT_FALSE(file.IsEmpty());
        Demuxed out;
        {
            Demux demux(out);
            demux.Run(QorTest::Packets(file));
            demux.Flush();
        }
        ASSERT_EQ(1u, out.m_Maps.size()) << "a map is announced once while the tables repeat unchanged";
        const std::map<unsigned int, Qor::Program>& map = out.m_Maps.front();
        ASSERT_EQ(1u, map.count(1));
        const Qor::Program& program = map.at(1);
        EXPECT_EQ(1u, program.programNumber);
        EXPECT_EQ(0x1000u, program.pmtPid);
        EXPECT_EQ(0x100u, program.pcrPid);
        ASSERT_EQ(2u, program.streams.size());
        EXPECT_EQ(0x100u, program.streams[0].pid);
        EXPECT_EQ(fixture.videoKind, program.streams[0].kind);
        EXPECT_EQ(0x101u, program.streams[1].pid);
        EXPECT_EQ(Qor::Program::STREAM_KIND_AAC_ADTS, program.streams[1].kind);
        ASSERT_EQ(2u, program.texts.size()) << "the SDT names the service";
        EXPECT_EQ("Service01", program.texts[1]);

        ASSERT_EQ(fixture.videoUnits, out.m_Video.size());
        ASSERT_EQ(fixture.audioUnits, out.m_Audio.size());
        EXPECT_EQ(fixture.firstVideoPts, out.m_Video.front().GetPts().GetBase());
        EXPECT_EQ(fixture.firstVideoDts, out.m_Video.front().GetDts().GetBase());
        for (const Qor::AccessUnit& unit : out.m_Video)
        {
            ASSERT_GE(unit.GetSize(), 5u);
            const unsigned char* p = unit.GetData().GetData();
            EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) << "canonical start code";
            EXPECT_TRUE(unit.GetPts().IsValid());
        }
        uint64_t expectedPts = out.m_Audio.front().GetPts().GetBase();
        for (size_t i = 0; i < out.m_Audio.size(); ++i)
        {
            const Qor::AccessUnit& unit = out.m_Audio[i];
            ASSERT_EQ(1u, out.m_AudioKinds[i]) << "audio units are AdtsFrame";
            const Qor::AdtsFrame frame(unit.GetData(), unit.GetPts());
            EXPECT_TRUE(frame.HasSyncWord());
            EXPECT_EQ(frame.GetFrameLength(), unit.GetSize());
            EXPECT_EQ(48000u, frame.GetSampleRate());
            EXPECT_EQ(expectedPts, unit.GetPts().GetBase()) << "frame " << i;
            expectedPts += 1920; // 1024 samples at 48 kHz
        }
    }
}

// Drops one video packet in the middle of a picture: that picture is lost, the stream goes on
// from the next PES packet, and every other unit is unchanged.
TEST(TsContainer, ContinuityErrorDropsOnlyTheDamagedUnit)
{
    const Zu::CSlice<unsigned char> file = QorTest::ReadFile(QorTest::DataPath("h264_aac.ts"));
    std::vector<Qor::TsPacket> packets = QorTest::Packets(file);
    Demuxed clean;
    {
        Demux demux(clean);
        demux.Run(packets);
        demux.Flush();
    }
    // The second packet of the first video PES packet that spans at least three packets.
    size_t victim = 0;
    int run = 0;
    for (size_t i = 0; i < packets.size() && victim == 0; ++i)
    {
        if (packets[i].GetPid() != 0x100)
        {
            continue;
        }
        run = packets[i].GetPayloadUnitStartIndicator() ? 1 : run + 1;
        if (run == 2 && i + 1 < packets.size() && packets[i + 1].GetPid() == 0x100 &&
            !packets[i + 1].GetPayloadUnitStartIndicator())
        {
            victim = i;
        }
    }
    ASSERT_NE(0u, victim);
    packets.erase(packets.begin() + static_cast<long>(victim));
    Demuxed damaged;
    uint64_t errors = 0;
    {
        Demux demux(damaged);
        demux.Run(packets);
        demux.Flush();
        errors = demux.Container().GetContinuityErrors();
    }
    EXPECT_EQ(1u, errors);
    ASSERT_EQ(clean.m_Video.size() - 1, damaged.m_Video.size());
    size_t matched = 0;
    for (const Qor::AccessUnit& unit : damaged.m_Video)
    {
        for (const Qor::AccessUnit& reference : clean.m_Video)
        {
            if (reference.GetPts() == unit.GetPts())
            {
                EXPECT_EQ(QorTest::Bytes(reference), QorTest::Bytes(unit));
                ++matched;
            }
        }
    }
    EXPECT_EQ(damaged.m_Video.size(), matched);
    EXPECT_EQ(clean.m_Audio.size(), damaged.m_Audio.size());
}

// ---- hand-made tables ------------------------------------------------------------------------

using TsTables::Pat;
using TsTables::Pmt;

// One section in one packet, with pointer field and stuffing.
Qor::TsPacket SectionPacket(uint16_t pid, const std::vector<unsigned char>& section, uint8_t& cc)
{
    std::vector<unsigned char> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(0x40 | (pid >> 8));
    p[2] = static_cast<unsigned char>(pid);
    p[3] = static_cast<unsigned char>(0x10 | (cc++ & 0x0F));
    p[4] = 0;
    std::copy(section.begin(), section.end(), p.begin() + 5);
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(p.data(), p.size()));
}

TEST(TsContainer, ProgramMapFollowsTableChangesOnlyWhenAsked)
{
    struct Case
    {
        bool followPsi;
        size_t maps;
    };
    for (const Case& c : {Case{true, 3}, Case{false, 1}})
    {
        SCOPED_TRACE(c.followPsi);
        Demuxed out;
        Demux demux(out, c.followPsi);
        uint8_t patCc = 0;
        uint8_t pmtCc = 0;
        std::vector<Qor::TsPacket> packets;
        // Programs 5 and 2; the map holds both, keyed and ordered by number, once both PMTs came.
        for (int repeat = 0; repeat < 3; ++repeat)
        {
            packets.push_back(SectionPacket(0, Pat(0, {{5, 0x50}, {2, 0x20}}), patCc));
            packets.push_back(SectionPacket(0x50, Pmt(5, 0, {{0x1B, 0x51}}), pmtCc));
            packets.push_back(SectionPacket(0x20, Pmt(2, 0, {{0x24, 0x21}, {0x0F, 0x22}}), pmtCc));
        }
        demux.Run(packets);
        ASSERT_EQ(1u, out.MapCount());
        {
            const auto& map = out.m_Maps[0];
            ASSERT_EQ(2u, map.size());
            EXPECT_EQ(2u, map.begin()->first);
            EXPECT_EQ(0x20u, map.at(2).pmtPid);
            EXPECT_EQ(0x21u, map.at(2).pcrPid);
            ASSERT_EQ(2u, map.at(2).streams.size());
            EXPECT_EQ(Qor::Program::STREAM_KIND_H265, map.at(2).streams[0].kind);
            EXPECT_EQ(Qor::Program::STREAM_KIND_AAC_ADTS, map.at(2).streams[1].kind);
            EXPECT_EQ(Qor::Program::STREAM_KIND_H264, map.at(5).streams[0].kind);
        }
        // A new PMT version for program 2 (the audio stream goes), then a PAT without program 5.
        packets.clear();
        packets.push_back(SectionPacket(0x20, Pmt(2, 1, {{0x24, 0x21}}), pmtCc));
        packets.push_back(SectionPacket(0, Pat(1, {{2, 0x20}}), patCc));
        demux.Run(packets);
        ASSERT_EQ(c.maps, out.MapCount());
        if (c.followPsi)
        {
            EXPECT_EQ(1u, out.m_Maps[1].at(2).streams.size());
            EXPECT_EQ(2u, out.m_Maps[1].size());
            EXPECT_EQ(1u, out.m_Maps[2].size());
            EXPECT_EQ(demux.Container().GetProgramMap(), out.m_Maps[2]);
        }
    }
}

TEST(TsContainer, SectionsSplitAcrossPacketsAndBrokenCrcs)
{
    Demuxed out;
    Demux demux(out);
    uint8_t cc = 0;
    // A PMT with enough streams to need two packets, then a PAT whose CRC is wrong.
    std::vector<std::pair<uint8_t, uint16_t>> streams;
    for (uint16_t i = 0; i < 40; ++i)
    {
        streams.push_back({0x0F, static_cast<uint16_t>(0x200 + i)});
    }
    const std::vector<unsigned char> pmt = Pmt(7, 0, streams);
    ASSERT_GT(pmt.size(), 183u);
    std::vector<unsigned char> bad = Pat(0, {{7, 0x70}});
    bad.back() ^= 1;
    std::vector<Qor::TsPacket> packets;
    packets.push_back(SectionPacket(0, bad, cc));
    packets.push_back(SectionPacket(0, Pat(0, {{7, 0x70}}), cc));
    // PMT over two packets: pointer field 0, the rest in a continuation packet.
    uint8_t pmtCc = 0;
    std::vector<unsigned char> first(pmt.begin(), pmt.begin() + 183);
    std::vector<unsigned char> p1(188, 0xFF);
    p1[0] = 0x47;
    p1[1] = 0x40;
    p1[2] = 0x70;
    p1[3] = static_cast<unsigned char>(0x10 | pmtCc++);
    p1[4] = 0;
    std::copy(first.begin(), first.end(), p1.begin() + 5);
    std::vector<unsigned char> p2(188, 0xFF);
    p2[0] = 0x47;
    p2[1] = 0x00;
    p2[2] = 0x70;
    p2[3] = static_cast<unsigned char>(0x10 | pmtCc++);
    std::copy(pmt.begin() + 183, pmt.end(), p2.begin() + 4);
    packets.push_back(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(p1.data(), 188)));
    packets.push_back(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(p2.data(), 188)));
    demux.Run(packets);
    ASSERT_EQ(1u, out.MapCount());
    EXPECT_EQ(40u, out.m_Maps[0].at(7).streams.size());
    EXPECT_EQ(0x227u, out.m_Maps[0].at(7).streams.back().pid);
}

// The hook sees every packet; a packet it replaces is demultiplexed in its place. Packets with
// the transport error indicator are dropped, and removing a subscription that never existed
// changes nothing.
TEST(TsContainer, HookReplacementErroredPacketsAndUnknownSubscriptions)
{
    const Zu::CSlice<unsigned char> file = QorTest::ReadFile(QorTest::DataPath("h264_aac.ts"));
    std::vector<Qor::TsPacket> packets = QorTest::Packets(file);
    Demuxed out;
    Demux demux(out);
    unsigned char null[188] = {0x47, 0x1F, 0xFF, 0x10};
    const Qor::TsPacket nullPacket(Zu::CSlice<unsigned char>::CopyOf(null, sizeof(null)));
    uint64_t audioSeen = 0;
    demux.m_Hook = [&](const Qor::TsPacket& packet, Qor::TsPacket& replacement) {
        if (packet.GetPid() != 0x101)
        {
            return false;
        }
        ++audioSeen;
        replacement = nullPacket;
        return true;
    };
    Qor::TsContainer::FragmentFunctor_t nobody;
    demux.Container().UnsubscribeFragment(9, 0x300, nobody);
    // Every video packet after the first picture gets the error indicator: only the first
    // picture's start survives, and nothing after it completes a unit.
    std::vector<Qor::TsPacket> marked;
    bool firstPes = true;
    for (const Qor::TsPacket& packet : packets)
    {
        if (packet.GetPid() == 0x100 && packet.GetPayloadUnitStartIndicator())
        {
            if (!firstPes)
            {
                std::vector<unsigned char> copy(packet.GetData().begin(), packet.GetData().end());
                copy[1] |= 0x80;
                marked.emplace_back(Zu::CSlice<unsigned char>::CopyOf(copy.data(), copy.size()));
                continue;
            }
            firstPes = false;
        }
        marked.push_back(packet);
    }
    demux.Run(marked);
    demux.Flush();
    EXPECT_GT(audioSeen, 0u);
    EXPECT_EQ(0u, out.AudioCount());
    // PES starts with the error indicator are gone; the first picture collects everything after
    // it (later packets continue it, nothing starts another), so one unit comes out.
    EXPECT_EQ(1u, out.VideoCount());
}
// A PES packet starting in one packet: PTS only, unbounded length, its data opening with the PID.
Qor::TsPacket PesStart(uint16_t pid, uint8_t streamId, uint8_t& cc)
{
    std::vector<unsigned char> p(188, 0xAB);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(0x40 | (pid >> 8));
    p[2] = static_cast<unsigned char>(pid);
    p[3] = static_cast<unsigned char>(0x10 | (cc++ & 0x0F));
    const unsigned char header[] = {0, 0, 1, streamId, 0, 0, 0x80, 0x80, 5, 0x21, 0x00, 0x01, 0x00, 0x01};
    std::copy(header, header + sizeof(header), p.begin() + 4);
    p[4 + sizeof(header)] = static_cast<unsigned char>(pid >> 8);
    p[5 + sizeof(header)] = static_cast<unsigned char>(pid);
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(p.data(), p.size()));
}

// Follows every stream of every programme announced and counts the PES packets per PID.
struct StreamCounter
{
    Qor::TsContainer* m_Container = nullptr;
    std::map<uint16_t, int> m_Starts;
    std::vector<std::pair<unsigned int, unsigned int>> m_Followed;

    bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
    {
        return false;
    }

    void OnMap(const std::map<unsigned int, Qor::Program>& map)
    {
        for (const auto& entry : map)
        {
            for (const Qor::Program::Stream_t& stream : entry.second.streams)
            {
                m_Container->SubscribeFragment(entry.first, stream.pid,
                                               Zu::MakeFunctor<&StreamCounter::OnFragment>(this));
                m_Followed.push_back({entry.first, stream.pid});
            }
        }
    }

    void OnFragment(const Qor::Fragment& fragment)
    {
        if ((fragment.GetFlags() & Qor::Fragment::FLAG_UNIT_START) != 0 && fragment.GetSize() >= 2)
        {
            const unsigned char* data = fragment.GetData().GetData();
            ++m_Starts[static_cast<uint16_t>((data[0] << 8) | data[1])];
        }
    }

    void Clear()
    {
        for (const auto& followed : m_Followed)
        {
            m_Container->UnsubscribeFragment(followed.first, followed.second,
                                             Zu::MakeFunctor<&StreamCounter::OnFragment>(this));
        }
        m_Followed.clear();
    }
};

// A demultiplexer holds little until its first packet (a route that never converts keeps it
// idle), and the PIDs it follows work wherever they lie in the 13-bit range: at either end,
// on both sides of a boundary, PMT above its streams.
TEST(TsContainer, SmallUntilUsedAndFollowsPidsAnywhereInTheRange)
{
    Zu::CSchedule schedule; // not driven: this thread works the packets through
    {
        const long before = t_AllocatedBytes;
        StreamCounter idle;
        Qor::TsContainer container(schedule, Zu::MakeFunctor<&StreamCounter::Hook>(&idle), false, true, true);
        EXPECT_LT(t_AllocatedBytes - before, 4096) << "no per-PID table before the first packet";
    }
    struct Case
    {
        uint16_t pmt;
        uint16_t video;
        uint16_t audio;
    };
    const Case cases[] = {
        {0x20, 0x21, 0x22}, {0x7F, 0x80, 0xFF}, {0x1000, 0x100, 0x1FFE}, {0x1FFE, 0x1FFD, 0x10}, {0x12, 0x1F80, 0x17F},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.pmt << " " << c.video << " " << c.audio);
        StreamCounter counter;
        Qor::TsContainer container(schedule, Zu::MakeFunctor<&StreamCounter::Hook>(&counter), false, true, true);
        counter.m_Container = &container;
        container.SubscribeProgramMap(Zu::MakeFunctor<&StreamCounter::OnMap>(&counter));
        uint8_t patCc = 0;
        uint8_t pmtCc = 0;
        uint8_t videoCc = 0;
        uint8_t audioCc = 0;
        uint8_t otherCc = 0;
        container.PutPacket(SectionPacket(0, Pat(0, {{3, c.pmt}}), patCc));
        container.PutPacket(SectionPacket(c.pmt, Pmt(3, 0, {{0x1B, c.video}, {0x0F, c.audio}}), pmtCc));
        container.ProcessPackets();
        ASSERT_EQ(2u, counter.m_Followed.size());
        for (int i = 0; i < 5; ++i)
        {
            container.PutPacket(PesStart(c.video, 0xE0, videoCc));
            container.PutPacket(PesStart(c.audio, 0xC0, audioCc));
            // A PID that nobody follows, in the same blocks and in others.
            container.PutPacket(PesStart(static_cast<uint16_t>(c.video ^ 4), 0xE0, otherCc));
            container.PutPacket(PesStart(static_cast<uint16_t>(c.audio ^ 0x1000), 0xE0, otherCc));
        }
        container.ProcessPackets();
        EXPECT_EQ(5, counter.m_Starts[c.video]);
        EXPECT_EQ(5, counter.m_Starts[c.audio]);
        EXPECT_EQ(2u, counter.m_Starts.size()) << "nothing from PIDs nobody follows";
        EXPECT_EQ(0u, container.GetContinuityErrors());
        container.UnsubscribeProgramMap(Zu::MakeFunctor<&StreamCounter::OnMap>(&counter));
        counter.Clear();
    }
}

// The per-packet path: fragments are views of the transport packets, an ADTS frame inside one
// packet is handed on as a view too, and the heap is used per unit (a video unit is joined
// once; an ADTS frame split over two packets is joined once), never per packet.
struct CountingSink
{
    Qor::TsContainer* m_Container = nullptr;
    Qor::AvcDefragmenter m_Avc;
    Qor::AdtsDefragmenter m_Adts;
    const unsigned char* m_Begin = nullptr;
    const unsigned char* m_End = nullptr;
    long m_Units = 0;
    long m_Views = 0;
    long m_Fragments = 0;
    long m_FragmentViews = 0;

    bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
    {
        return false;
    }

    void OnMap(const std::map<unsigned int, Qor::Program>& map)
    {
        m_Container->UnsubscribeFragment(1, 0x100, Zu::MakeFunctor<&CountingSink::OnVideoFragment>(this));
        m_Container->UnsubscribeFragment(1, 0x101, Zu::MakeFunctor<&CountingSink::OnAudioFragment>(this));
        if (map.count(1) != 0)
        {
            m_Container->SubscribeFragment(1, 0x100, Zu::MakeFunctor<&CountingSink::OnVideoFragment>(this));
            m_Container->SubscribeFragment(1, 0x101, Zu::MakeFunctor<&CountingSink::OnAudioFragment>(this));
        }
    }

    bool Inside(const Zu::CSlice<unsigned char>& data) const
    {
        return data.GetData() >= m_Begin && data.GetData() + data.GetSize() <= m_End;
    }

    void Count(const Qor::Fragment& fragment)
    {
        ++m_Fragments;
        m_FragmentViews += Inside(fragment.GetData()) ? 1 : 0;
    }

    void OnVideoFragment(const Qor::Fragment& fragment)
    {
        Count(fragment);
        m_Avc.PutFragment(fragment);
    }

    void OnAudioFragment(const Qor::Fragment& fragment)
    {
        Count(fragment);
        m_Adts.PutFragment(fragment);
    }

    void OnUnit(const Qor::AccessUnit& unit)
    {
        ++m_Units;
        m_Views += Inside(unit.GetData()) ? 1 : 0;
    }
};

TEST(TsContainer, AllocatesPerUnitAndSharesPacketBytes)
{
    const Zu::CSlice<unsigned char> file = QorTest::ReadFile(QorTest::DataPath("h264_aac.ts"));
    const std::vector<Qor::TsPacket> packets = QorTest::Packets(file);
    Zu::CSchedule schedule; // not driven: this thread works the packets through
    CountingSink sink;
    sink.m_Begin = file.GetData();
    sink.m_End = file.GetData() + file.GetSize();
    Qor::TsContainer container(schedule, Zu::MakeFunctor<&CountingSink::Hook>(&sink), false, true, true);
    sink.m_Container = &container;
    sink.m_Avc.Subscribe(Zu::MakeFunctor<&CountingSink::OnUnit>(&sink));
    sink.m_Adts.Subscribe(Zu::MakeFunctor<&CountingSink::OnUnit>(&sink));
    container.SubscribeProgramMap(Zu::MakeFunctor<&CountingSink::OnMap>(&sink));
    // A first pass sizes the queues and the PSI state.
    for (const Qor::TsPacket& packet : packets)
    {
        container.PutPacket(packet);
    }
    container.ProcessPackets();
    sink.m_Units = sink.m_Views = sink.m_Fragments = sink.m_FragmentViews = 0;
    const long before = t_Allocations;
    for (const Qor::TsPacket& packet : packets)
    {
        container.PutPacket(packet);
        container.ProcessPackets();
    }
    const long allocations = t_Allocations - before;
    container.UnsubscribeProgramMap(Zu::MakeFunctor<&CountingSink::OnMap>(&sink));
    sink.OnMap({});
    EXPECT_GT(sink.m_Fragments, 50);
    EXPECT_EQ(sink.m_Fragments, sink.m_FragmentViews) << "every fragment is a view of its packet";
    EXPECT_GT(sink.m_Views, 0) << "ADTS frames inside one packet are views";
    const long joined = sink.m_Units - sink.m_Views;
    // A joined unit costs its buffer and its reference block.
    EXPECT_LE(allocations, 2 * joined + 8) << packets.size() << " packets, " << sink.m_Units << " units";
}
} // namespace

