// Access units multiplexed into a transport stream for a route: the program the codec
// information builds, when the generator learns it, and the ADTS framing of audio, read back
// out of the generated stream.

#include "AuToTsProcess.h"

#include "ConversionTestSupport.h"

#include "QorTsContainer.h"

#include <gtest/gtest.h>

using namespace ConversionTest;

namespace
{
Qor::VideoCodecInfo_t Video(Qor::VideoCodecInfo_t::Codec_e codec)
{
    Qor::VideoCodecInfo_t info;
    info.codec = codec;
    return info;
}

Qor::AudioCodecInfo_t Audio(int32_t codec)
{
    Qor::AudioCodecInfo_t info;
    info.codec = static_cast<Qor::AudioCodecInfo_t::Codec_e>(codec);
    info.sampleRate = 48000;
    info.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    return info;
}

// The streams of program 80 as {PID, kind} pairs.
std::vector<std::pair<uint32_t, uint32_t>> Streams(const std::map<unsigned int, Qor::Program>& map)
{
    std::vector<std::pair<uint32_t, uint32_t>> streams;
    auto program = map.find(AuToTsProcess::PROGRAM_KEY);
    if (program != map.end())
    {
        for (const Qor::Program::Stream_t& stream : program->second.streams)
        {
            streams.emplace_back(stream.pid, stream.kind);
        }
    }
    return streams;
}

typedef std::vector<std::pair<uint32_t, uint32_t>> StreamList_t;

// The PES payloads of one PID (the audio PID unless told) of a generated stream, read back by
// the framework's demultiplexer.
class PesReader
{
public:
    explicit PesReader(Zu::CSchedule& schedule, unsigned int pid = AuToTsProcess::AUDIO_PID)
        : m_Container(schedule, Zu::MakeFunctor<&PesReader::Hook>(this), false, true, true)
        , m_Pid(pid)
    {
        m_Container.SubscribeFragment(AuToTsProcess::PROGRAM_KEY, m_Pid, Zu::MakeFunctor<&PesReader::OnFragment>(this));
    }

    ~PesReader()
    {
        m_Container.UnsubscribeFragment(AuToTsProcess::PROGRAM_KEY, m_Pid,
                                        Zu::MakeFunctor<&PesReader::OnFragment>(this));
    }

    void OnPacket(const Qor::TsPacket& packet, unsigned long)
    {
        m_Container.PutPacket(packet);
    }

    // Payloads so far; the last one may still grow.
    std::vector<std::vector<unsigned char>> Payloads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Payloads;
    }

    // True once the payloads begin with these sizes.
    bool Has(const std::vector<size_t>& sizes)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Payloads.size() < sizes.size())
        {
            return false;
        }
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            if (m_Payloads[i].size() < sizes[i])
            {
                return false;
            }
        }
        return true;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Payloads.clear();
    }

private:
    bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
    {
        return false;
    }

    void OnFragment(const Qor::Fragment& fragment)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (fragment.IsUnitStart() || m_Payloads.empty())
        {
            m_Payloads.emplace_back();
        }
        const std::vector<unsigned char> bytes = Bytes(fragment.GetData());
        m_Payloads.back().insert(m_Payloads.back().end(), bytes.begin(), bytes.end());
    }

    Qor::TsContainer m_Container;
    const unsigned int m_Pid;
    std::mutex m_Mutex;
    std::vector<std::vector<unsigned char>> m_Payloads;
};

std::vector<unsigned char> Payload(size_t size, unsigned char seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(seed + i * 13);
    }
    return bytes;
}

// Audio times 1024 samples at 48 kHz apart.
Qor::Pcr AudioPts(int index)
{
    return Qor::Pcr::FromTimestamp(900000 + static_cast<uint64_t>(index) * 1920);
}

// Pictures at 25 per second.
Qor::Pcr VideoPts(int index)
{
    return Qor::Pcr::FromTimestamp(900000 + static_cast<uint64_t>(index) * 3600);
}

std::vector<size_t> Sizes(const std::vector<std::vector<unsigned char>>& units)
{
    std::vector<size_t> sizes;
    for (const std::vector<unsigned char>& unit : units)
    {
        sizes.push_back(unit.size());
    }
    return sizes;
}
} // namespace

TEST(AuToTsProcess, TheProgramFollowsTheCodecInformation)
{
    ScheduleThread schedule;
    AuToTsProcess process(schedule.Get());
    const std::map<unsigned int, Qor::Program> initial = process.GetProgramMap();
    ASSERT_EQ(1u, initial.size());
    const Qor::Program& program = initial.at(80);
    EXPECT_EQ(80u, program.programNumber);
    EXPECT_EQ(1u, program.serviceType);
    EXPECT_EQ(0u, program.pmtPid);
    EXPECT_EQ(0u, program.pcrPid);
    EXPECT_TRUE(program.streams.empty());

    // One video stream at 0x100 whose kind follows the codec; no codec changes nothing.
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_H264));
    EXPECT_EQ((StreamList_t{{0x100, 12}}), Streams(process.GetProgramMap()));
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_H265));
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_NONE));
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_UNKNOWN));
    EXPECT_EQ((StreamList_t{{0x100, 13}}), Streams(process.GetProgramMap()));

    StdoutCapture log;
    struct AudioCase
    {
        int32_t codec;
        uint32_t kind; // the audio stream's kind afterwards
        bool refused;
    };
    const AudioCase cases[] = {
        {6, 9, false}, {7, 9, true},  {11, 9, true}, {12, 9, true},
        {3, 5, false}, {1, 4, false}, {2, 4, false}, {4, 4, false},
    };
    for (const AudioCase& audio : cases)
    {
        SCOPED_TRACE(audio.codec);
        const size_t before =
            log.Count("AuToTsProcess::PutAudioInfo: Unsupported audio codec " + std::to_string(audio.codec) + "\n");
        process.PutAudioInfo(Audio(audio.codec));
        EXPECT_EQ((StreamList_t{{0x100, 13}, {0x200, audio.kind}}), Streams(process.GetProgramMap()));
        EXPECT_EQ(before + (audio.refused ? 1 : 0), log.Count("AuToTsProcess::PutAudioInfo: Unsupported audio codec " +
                                                              std::to_string(audio.codec) + "\n"));
    }
    // Nothing reaches the generator before it is started.
    EXPECT_TRUE(process.GetSentProgramMap().empty());
}

TEST(AuToTsProcess, TheGeneratorLearnsTheProgramMapAtTheChecksWhileStarted)
{
    ScheduleThread schedule;
    AuToTsProcess process(schedule.Get());

    EXPECT_EQ(Qor::TsTransportGenerator::DEFAULT_BITRATE, process.GetBitrate());
    process.SetTsOutputBitrate(0);
    EXPECT_EQ(Qor::TsTransportGenerator::DEFAULT_BITRATE, process.GetBitrate());
    process.SetTsOutputBitrate(4000000);
    EXPECT_EQ(4000000u, process.GetBitrate());
    EXPECT_EQ(static_cast<uint32_t>(Qor::TsTransportGenerator::TS_STANDARD_DVB), process.GetTsStandard());

    process.Stop(); // without Start: nothing
    EXPECT_FALSE(process.IsRunning());
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_H264));
    process.Start();
    process.Start();
    EXPECT_TRUE(process.IsRunning());
    // Information that came while stopped is in the first map handed on, and the generator runs
    // from that check on.
    ASSERT_TRUE(WaitUntil([&] { return !process.GetSentProgramMap().empty(); }));
    EXPECT_EQ((StreamList_t{{0x100, 12}}), Streams(process.GetSentProgramMap()));
    ASSERT_TRUE(WaitUntil([&] { return process.IsStarted(); }));

    process.PutAudioInfo(Audio(1));
    ASSERT_TRUE(WaitUntil([&] { return Streams(process.GetSentProgramMap()).size() == 2; }));
    EXPECT_EQ((StreamList_t{{0x100, 12}, {0x200, 4}}), Streams(process.GetSentProgramMap()));

    process.Stop();
    EXPECT_FALSE(process.IsRunning());
    EXPECT_FALSE(process.IsStarted());
    process.Stop();
    // Stopped: no more checks, the map waits for the next start.
    process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_H265));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ((StreamList_t{{0x100, 12}, {0x200, 4}}), Streams(process.GetSentProgramMap()));
    process.Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Streams(process.GetSentProgramMap()) == StreamList_t{{0x100, 13}, {0x200, 4}};
        }));
    process.Stop();
}

// A new source's first access units go out: the codec information that comes with them hands
// the program to the generator at once (and starts a generator that waits for its first check).
// The schedule of the checks is never driven here, so no check ever runs: what comes out is due
// to the information alone.
TEST(AuToTsProcess, TheFirstUnitsOfANewSourceReachTheStream)
{
    struct Case
    {
        const char* name;
        bool startNow; // the source's form was known when the route started the generator
        bool video;
        bool audio;
    };
    const Case cases[] = {
        {"video and audio", true, true, true},
        {"video only", true, true, false},
        {"audio only", true, false, true},
        {"video and audio, form learnt from them", false, true, true},
    };
    const std::vector<unsigned char> adts = {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}; // LC 48 kHz stereo, 100 bytes
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Zu::CSchedule checks; // never driven
        ScheduleThread readerSchedule;
        AuToTsProcess process(checks);
        PesReader videoReader(readerSchedule.Get(), AuToTsProcess::VIDEO_PID);
        PesReader audioReader(readerSchedule.Get(), AuToTsProcess::AUDIO_PID);
        process.SubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&videoReader));
        process.SubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&audioReader));
        process.Start(c.startNow);

        std::vector<std::vector<unsigned char>> video;
        std::vector<std::vector<unsigned char>> audio;
        for (int i = 0; i < 3; ++i)
        {
            // As a source hands them on: the information in front of every unit.
            if (c.video)
            {
                process.PutVideoInfo(Video(Qor::VideoCodecInfo_t::CODEC_H264));
                video.push_back(AvcUnit(i == 0, 300, static_cast<unsigned char>(i)));
                process.PutVideoAccessUnit(Qor::AccessUnit(Slice(video.back()), VideoPts(i)));
            }
            if (c.audio)
            {
                process.PutAudioInfo(
                    AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
                const std::vector<unsigned char> payload = Payload(100, static_cast<unsigned char>(i));
                process.PutAudioAccessUnit(Qor::AccessUnit(Slice(payload), AudioPts(i)));
                audio.push_back(adts);
                audio.back().insert(audio.back().end(), payload.begin(), payload.end());
            }
        }
        EXPECT_TRUE(process.IsStarted());
        // Generous: the generator's thread runs in real time, but nothing here waits for a check.
        ASSERT_TRUE(WaitUntil([&] { return videoReader.Has(Sizes(video)) && audioReader.Has(Sizes(audio)); }, 20000))
            << videoReader.Payloads().size() << " video and " << audioReader.Payloads().size() << " audio units";
        std::vector<std::vector<unsigned char>> videoOut = videoReader.Payloads();
        std::vector<std::vector<unsigned char>> audioOut = audioReader.Payloads();
        videoOut.resize(video.size());
        audioOut.resize(audio.size());
        EXPECT_EQ(video, videoOut) << "the first pictures, the first one with its parameter sets";
        EXPECT_EQ(audio, audioOut);
        EXPECT_EQ(0u, process.GetDroppedUnits());

        process.UnsubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&videoReader));
        process.UnsubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&audioReader));
        process.Stop();
    }
}

// The ADTS header in front of each AAC unit describes the audio information given; a unit too
// long for the 13-bit frame length, or at a rate ADTS has no code for, is refused with a log
// line; audio that is not AAC goes on without a header.
TEST(AuToTsProcess, AacUnitsAreFramedAsTheAudioInformationDescribesThem)
{
    ScheduleThread schedule;
    ScheduleThread readerSchedule;
    AuToTsProcess process(schedule.Get());
    PesReader reader(readerSchedule.Get());
    process.SubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&reader));
    StdoutCapture log;

    process.PutAudioInfo(
        AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
    process.Start();
    ASSERT_TRUE(WaitUntil([&] { return Streams(process.GetSentProgramMap()).size() == 1 && process.IsStarted(); }));

    struct Case
    {
        const char* name;
        Qor::AudioCodecInfo_t info;
        size_t size;
        std::vector<unsigned char> header; // empty: refused
    };
    const Case cases[] = {
        {"LC 48 kHz stereo",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
         100,
         {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}},
        {"main 44.1 kHz mono",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_MAIN, 44100, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO),
         100,
         {0xFF, 0xF1, 0x10, 0x40, 0x0D, 0x7F, 0xFC}},
        // As the demultiplexer labels ADTS audio: the rate is the one its frames carried.
        {"ADTS AAC 24 kHz 5.1",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_HE, 24000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_5_1),
         100,
         {0xFF, 0xF1, 0x59, 0x80, 0x0D, 0x7F, 0xFC}},
        {"longest frame",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
         8184,
         {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
        {"one byte too long",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
         8185,
         {}},
        {"no ADTS rate",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 47000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
         100,
         {}},
        {"no ADTS rate again",
         AacInfo(Qor::AudioCodecInfo_t::CODEC_AAC_LC, 47000, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO),
         100,
         {}},
    };
    std::vector<std::vector<unsigned char>> expected;
    int index = 0;
    for (const Case& item : cases)
    {
        process.PutAudioInfo(item.info);
        const std::vector<unsigned char> payload = Payload(item.size, static_cast<unsigned char>(index));
        process.PutAudioAccessUnit(Qor::AccessUnit(Slice(payload), AudioPts(index)));
        ++index;
        if (!item.header.empty())
        {
            std::vector<unsigned char> framed = item.header;
            framed.insert(framed.end(), payload.begin(), payload.end());
            expected.push_back(framed);
        }
    }
    // The AAC kinds share one stream: the program did not change on the way.
    EXPECT_EQ((StreamList_t{{0x200, 4}}), Streams(process.GetProgramMap()));

    std::vector<size_t> sizes;
    for (const std::vector<unsigned char>& unit : expected)
    {
        sizes.push_back(unit.size());
    }
    ASSERT_TRUE(WaitUntil([&] { return reader.Has(sizes); }));
    const std::vector<std::vector<unsigned char>> payloads = reader.Payloads();
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(expected[i].size(), payloads[i].size());
        EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].begin() + 7, payloads[i].begin()))
            << "the header differs";
        EXPECT_EQ(expected[i], payloads[i]);
    }
    EXPECT_EQ(3u, process.GetRefusedAudioUnits());
    EXPECT_EQ(1u, log.Count("AuToTsProcess::PutAudioAccessUnit: An AAC unit of 8185 bytes is too long for an ADTS "
                            "frame, dropped.\n"));
    // Logged once for the information, not for every unit.
    EXPECT_EQ(1u, log.Count("AuToTsProcess::PutAudioAccessUnit: No ADTS sampling frequency for 47000 Hz"));

    // SMPTE 302M: a stream of its own kind, its units as they come.
    reader.Clear();
    Qor::AudioCodecInfo_t smpte;
    smpte.codec = Qor::AudioCodecInfo_t::CODEC_SMPTE302M;
    smpte.sampleRate = 48000;
    process.PutAudioInfo(smpte);
    ASSERT_TRUE(WaitUntil([&] { return Streams(process.GetSentProgramMap()) == StreamList_t{{0x200, 9}}; }));
    const std::vector<unsigned char> pcm = Payload(196, 0x40);
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            // The generator may still be switching its stream over: units go in until one comes out.
            if (reader.Payloads().empty())
            {
                process.PutAudioAccessUnit(Qor::AccessUnit(Slice(pcm), AudioPts(index++)));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            }
            return reader.Has({pcm.size()});
        }));
    EXPECT_EQ(pcm, reader.Payloads().front());

    process.UnsubscribeTsPacket(Zu::MakeFunctor<&PesReader::OnPacket>(&reader));
    process.Stop();
}
