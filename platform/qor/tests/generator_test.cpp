// The transport-stream generator: access units of the ffmpeg fixtures multiplexed again, read
// back by our own demultiplexer, with the timing the generator promises checked on the send
// times and PCRs it writes.
//
// Set QOR_TEST_DUMP_DIR to keep the generated streams (generated_<fixture>) for a look with
// other tools.

#include "media_test_helpers.h"

#include "QorPesPacket.h"
#include "QorStc.h"
#include "QorTsTransportGenerator.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using QorTest::Demux;
using QorTest::Demuxed;

constexpr uint64_t TICKS_PER_MS = 27000;

struct Output
{
    std::mutex m_Mutex;
    std::vector<std::pair<Qor::TsPacket, unsigned long>> m_Packets;
    Demux* m_Demux = nullptr;

    void Put(const Qor::TsPacket& packet, unsigned long time)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Packets.emplace_back(packet, time);
        if (m_Demux != nullptr)
        {
            m_Demux->Container().PutPacket(packet);
        }
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets.size();
    }
};

std::map<unsigned int, Qor::Program> ProgramMap(uint32_t videoKind, uint32_t audioKind)
{
    Qor::Program program;
    program.programNumber = 80;
    program.serviceType = 1;
    if (videoKind != 0)
    {
        program.streams.push_back({256, videoKind, {}});
    }
    if (audioKind != 0)
    {
        program.streams.push_back({512, audioKind, {}});
    }
    return {{80, program}};
}

struct Fixture
{
    const char* file;
    uint32_t videoKind;
};

TEST(TsTransportGenerator, UnitsComeBackThroughOurDemultiplexerWithSteadyTiming)
{
    for (const Fixture& fixture : {Fixture{"h264_aac.ts", Qor::Program::STREAM_KIND_H264},
                                   Fixture{"hevc_aac.ts", Qor::Program::STREAM_KIND_H265}})
    {
        SCOPED_TRACE(fixture.file);
        Demuxed source;
        {
            Demux demux(source);
            demux.Run(QorTest::Packets(QorTest::ReadFile(QorTest::DataPath(fixture.file))));
            demux.Flush();
        }
        ASSERT_EQ(25u, source.m_Video.size());
        ASSERT_EQ(48u, source.m_Audio.size());

        const unsigned long bitrate = 1500000;
        Demuxed back;
        Output output;
        Qor::RealTimeStc stc(10);
        {
            Demux demux(back);
            output.m_Demux = &demux;
            Qor::TsTransportGenerator generator;
            generator.SetTsStandard(Qor::TsTransportGenerator::TS_STANDARD_DVB);
            generator.SetCustomTimingIntervals({400, 30, 400});
            generator.SetTimingIntervalMethod(Qor::TsTransportGenerator::TIMING_INTERVAL_CUSTOM);
            generator.SetBitrate(bitrate);
            generator.SetBitrate(0);
            EXPECT_EQ(bitrate, generator.GetBitrate());
            generator.SubscribeTsPacket(Zu::MakeFunctor<&Output::Put>(&output));
            generator.PutProgramMap(ProgramMap(fixture.videoKind, Qor::Program::STREAM_KIND_AAC_ADTS));
            generator.SetStc(80, &stc);
            generator.PutAccessUnit(256, source.m_Video.front()); // not started: dropped
            generator.Start();
            generator.Start();
            // Units in decoding order, audio and video interleaved by time, each put when its
            // time comes, as from a live source.
            const uint64_t first = source.m_Video.front().GetDecodingTime().GetBase();
            const auto start = std::chrono::steady_clock::now();
            auto put = [&](unsigned int pid, const Qor::AccessUnit& unit) {
                const uint64_t due = unit.GetDecodingTime().GetBase() - std::min(first, unit.GetDecodingTime().GetBase());
                std::this_thread::sleep_until(start + std::chrono::microseconds(due * 1000 / 90));
                if (pid == 256)
                {
                    stc.AddSample(unit.GetPts());
                }
                generator.PutAccessUnit(pid, unit);
            };
            size_t a = 0;
            for (size_t v = 0; v <= source.m_Video.size(); ++v)
            {
                const uint64_t videoDts =
                    v < source.m_Video.size() ? source.m_Video[v].GetDecodingTime().GetBase() : UINT64_MAX;
                while (a < source.m_Audio.size() && source.m_Audio[a].GetPts().GetBase() <= videoDts)
                {
                    put(512, source.m_Audio[a++]);
                }
                if (v < source.m_Video.size())
                {
                    put(256, source.m_Video[v]);
                }
            }
            generator.PutAccessUnit(300, source.m_Video.front()); // a PID outside the map
            ASSERT_TRUE(QorTest::WaitFor([&] { return back.VideoCount() >= 24 && back.AudioCount() >= 48; }));
            generator.Stop();
            generator.Stop();
            demux.Settle();
            demux.Flush();
            EXPECT_EQ(0u, demux.Container().GetContinuityErrors());
            EXPECT_EQ(0u, generator.GetDroppedUnits());
            generator.UnsubscribeTsPacket(Zu::MakeFunctor<&Output::Put>(&output));
            std::lock_guard<std::mutex> lock(output.m_Mutex);
            output.m_Demux = nullptr;
        }

        // The program as the generator lays it out.
        ASSERT_GE(back.m_Maps.size(), 1u);
        const std::map<unsigned int, Qor::Program>& map = back.m_Maps.back();
        ASSERT_EQ(1u, map.size());
        const Qor::Program& program = map.at(80);
        EXPECT_EQ(Qor::TsTransportGenerator::FIRST_PMT_PID, program.pmtPid);
        EXPECT_EQ(256u, program.pcrPid);
        ASSERT_EQ(2u, program.streams.size());
        EXPECT_EQ(256u, program.streams[0].pid);
        EXPECT_EQ(fixture.videoKind, program.streams[0].kind);
        EXPECT_EQ(512u, program.streams[1].pid);
        EXPECT_EQ(Qor::Program::STREAM_KIND_AAC_ADTS, program.streams[1].kind);
        EXPECT_EQ(2u, program.texts.size()) << "the DVB standard adds the SDT";

        // Every unit back, byte for byte, with its times.
        ASSERT_EQ(source.m_Video.size(), back.m_Video.size());
        for (size_t i = 0; i < source.m_Video.size(); ++i)
        {
            EXPECT_EQ(QorTest::Bytes(source.m_Video[i]), QorTest::Bytes(back.m_Video[i])) << "video " << i;
            EXPECT_EQ(source.m_Video[i].GetPts(), back.m_Video[i].GetPts());
            EXPECT_EQ(source.m_Video[i].GetDts(), back.m_Video[i].GetDts());
        }
        ASSERT_EQ(source.m_Audio.size(), back.m_Audio.size());
        for (size_t i = 0; i < source.m_Audio.size(); ++i)
        {
            EXPECT_EQ(QorTest::Bytes(source.m_Audio[i]), QorTest::Bytes(back.m_Audio[i])) << "audio " << i;
            EXPECT_EQ(source.m_Audio[i].GetPts(), back.m_Audio[i].GetPts());
        }

        // Timing on the generator's own time line: one packet time apart (a stall of the test
        // machine may restart the line now and then), PAT every 400 ms, PCR every 30 ms at the
        // rate of the send times, and each unit ahead of its decoding time.
        const double slot = 188.0 * 8 * 27e6 / bitrate;
        size_t even = 0;
        uint64_t lastPat = 0;
        size_t pats = 0;
        bool havePcr = false;
        Qor::Pcr lastPcr;
        unsigned long lastPcrTime = 0;
        size_t pcrs = 0;
        std::map<uint16_t, std::vector<int64_t>> margins;
        const auto& packets = output.m_Packets;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            const Qor::TsPacket& packet = packets[i].first;
            const unsigned long time = packets[i].second;
            ASSERT_TRUE(packet.HasSyncByte());
            if (i > 0)
            {
                const double delta = static_cast<double>(time - packets[i - 1].second);
                ASSERT_GE(delta, slot - 1.0);
                if (delta <= slot + 1.0)
                {
                    ++even;
                }
            }
            if (packet.GetPid() == 0 && packet.GetPayloadUnitStartIndicator())
            {
                if (pats > 0)
                {
                    EXPECT_GE(time - lastPat, 400 * TICKS_PER_MS);
                }
                lastPat = time;
                ++pats;
            }
            if (packet.GetPcrFlag())
            {
                EXPECT_EQ(256u, packet.GetPid());
                const Qor::Pcr pcr = packet.GetPcr();
                if (havePcr)
                {
                    EXPECT_FALSE(packet.GetDiscontinuityIndicator());
                    const uint64_t elapsed = time - lastPcrTime;
                    EXPECT_GE(elapsed, 30 * TICKS_PER_MS);
                    const double drift = static_cast<double>((pcr - lastPcr).GetValue()) - static_cast<double>(elapsed);
                    EXPECT_LE(std::abs(drift), elapsed * 25e-6 + 2) << "PCR " << pcrs;
                }
                havePcr = true;
                lastPcr = pcr;
                lastPcrTime = time;
                ++pcrs;
            }
            if (havePcr && packet.GetPayloadUnitStartIndicator() && (packet.GetPid() == 256 || packet.GetPid() == 512))
            {
                const Qor::PesPacket pes(packet.GetPayload());
                const Qor::Pcr due = pes.HasDts() ? pes.GetDts() : pes.GetPts();
                const Qor::Pcr now = lastPcr + Qor::Pcr(time - lastPcrTime);
                margins[packet.GetPid()].push_back(Qor::Pcr::SignedDiff(now, due));
            }
        }
        EXPECT_GE(even, packets.size() * 95 / 100);
        EXPECT_GE(pats, 2u);
        EXPECT_GE(pcrs, 20u);
        ASSERT_EQ(2u, margins.size());
        for (const auto& stream : margins)
        {
            for (int64_t margin : stream.second)
            {
                EXPECT_GT(margin, 0) << "PID " << stream.first;
                EXPECT_LE(margin, static_cast<int64_t>(1100 * TICKS_PER_MS)) << "PID " << stream.first;
            }
        }

        if (const char* dir = std::getenv("QOR_TEST_DUMP_DIR"))
        {
            const std::string path = std::string(dir) + "/generated_" + fixture.file;
            if (FILE* file = std::fopen(path.c_str(), "wb"))
            {
                for (const auto& item : packets)
                {
                    std::fwrite(item.first.GetBytes(), 1, 188, file);
                }
                std::fclose(file);
            }
        }
    }
}

// A new codec at the same PID changes the PMT (new version): the demultiplexer announces the
// new kind; SMPTE 302M audio carries its registration descriptor; without a clock sample the
// generator sends tables and stuffing but no PCR.
TEST(TsTransportGenerator, ProgramMapChangesReachTheTables)
{
    Demuxed back;
    Output output;
    {
        Demux demux(back);
        output.m_Demux = &demux;
        Qor::TsTransportGenerator generator;
        generator.SetBitrate(500000);
        generator.SubscribeTsPacket(Zu::MakeFunctor<&Output::Put>(&output));
        generator.PutProgramMap(ProgramMap(Qor::Program::STREAM_KIND_H264, Qor::Program::STREAM_KIND_SMPTE302M));
        generator.Start();
        ASSERT_TRUE(QorTest::WaitFor([&] { return back.MapCount() >= 1; }));
        generator.PutProgramMap(ProgramMap(Qor::Program::STREAM_KIND_H265, Qor::Program::STREAM_KIND_SMPTE302M));
        ASSERT_TRUE(QorTest::WaitFor([&] { return back.MapCount() >= 2; }));
        generator.Stop();
        // Restarting works and sends the tables again.
        const size_t before = output.Count();
        generator.Start();
        ASSERT_TRUE(QorTest::WaitFor([&] { return output.Count() > before + 100; }));
        generator.Stop();
        demux.Settle();
        std::lock_guard<std::mutex> lock(output.m_Mutex);
        output.m_Demux = nullptr;
    }
    ASSERT_EQ(2u, back.m_Maps.size());
    EXPECT_EQ(Qor::Program::STREAM_KIND_H264, back.m_Maps[0].at(80).streams[0].kind);
    EXPECT_EQ(Qor::Program::STREAM_KIND_H265, back.m_Maps[1].at(80).streams[0].kind);
    EXPECT_EQ(Qor::Program::STREAM_KIND_SMPTE302M, back.m_Maps[1].at(80).streams[1].kind);
    EXPECT_TRUE(back.m_Maps[1].at(80).texts.empty()) << "the MPEG standard has no SDT";
    for (const auto& item : output.m_Packets)
    {
        EXPECT_FALSE(item.first.GetPcrFlag());
        EXPECT_TRUE(item.first.GetPid() == 0 || item.first.GetPid() == 0x1000 || item.first.GetPid() == 0x1FFF)
            << item.first.GetPid();
    }
}

// The units the drop lines of `text` speak of, together.
uint64_t DroppedSaid(const std::string& text)
{
    const std::string line = "TsTransportGenerator: ";
    uint64_t said = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
    {
        unsigned long long count = 0;
        if (std::sscanf(text.c_str() + at, "TsTransportGenerator: %llu access units dropped", &count) == 1)
        {
            said += count;
        }
    }
    return said;
}

// A burst of drops is said whole: the first at once, the rest once the interval is over, even
// when no later drop comes to say them.
TEST(TsTransportGenerator, EveryDroppedUnitIsSaidOnceTheIntervalIsOver)
{
    TestSupport::StdoutCapture capture;
    {
        // The clock stays an hour before the units: none is ever late, so no later drop comes
        // to say the burst's.
        Qor::RealTimeStc stc(10);
        stc.AddSample(Qor::Pcr::FromTimestamp(90000));
        Qor::TsTransportGenerator generator;
        generator.SetDropLogInterval(200000);
        // 1 Mbit/s: a stream holds at most 4 MiB of units of 1 MiB.
        generator.SetBitrate(1000000);
        generator.PutProgramMap(ProgramMap(Qor::Program::STREAM_KIND_H264, 0));
        generator.SetStc(80, &stc);
        generator.Start();
        const Zu::CSlice<unsigned char> data(1 << 20);
        const Qor::Pcr due = Qor::Pcr::FromTimestamp(3600ULL * 90000);
        for (int i = 0; i < 8; ++i)
        {
            generator.PutAccessUnit(256, Qor::AccessUnit(data, due, due));
        }
        const uint64_t dropped = generator.GetDroppedUnits();
        EXPECT_GE(dropped, 4u);
        EXPECT_TRUE(QorTest::WaitFor([&] { return DroppedSaid(capture.Text()) >= dropped; }, 10))
            << DroppedSaid(capture.Text()) << " of " << dropped << " dropped units said";
        generator.Stop();
    }
}
} // namespace
