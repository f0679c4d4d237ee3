// Every destination kind that keeps a time line of its own (IPMX, SRT-IPMX, NDI, RTMP) carries a
// route's media across a step of the source's time the same way: an encoder restarted behind, a
// failover to a source of another clock (behind or ahead, after an outage), and the 33-bit wrap
// never reach what it sends. One table of sources runs over every kind; each kind's output is
// read back as its receiver would read it (RTP times, NDI frame times, the recorded FLV) and
// checked for the same things: every unit on, each essence's times never going back, within one
// line of the source exactly the source's steps, across a step no leap beyond the time that
// really passed, and the two essences at the offset their source gives them.

#include "RouteProcess.h"
#include "TsContainerProcess.h"

#include "ConversionTestSupport.h"
#include "FfmpegRtmpOutput.h"
#include "FfmpegTestSupport.h"
#include "IpmxDestinationKinds.h"
#include "ManualMediaClock.h"
#include "NdiSdkModule.h"
#include "NdiTransmit.h"
#include "SdkTestSupport.h"

#include "QorMediaTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using ConversionTest::AuCollector;
using ConversionTest::Unit_t;

namespace
{
typedef std::vector<unsigned char> Bytes;
const int64_t S = 90000;
const int64_t VIDEO_FRAME = 3600;
const int64_t AUDIO_FRAME = 1920; // 1024 samples at 48 kHz
const int64_t WRAP = static_cast<int64_t>(Qor::PTS_MODULO);

// The times a kind sent, per essence, in the order they went: 90 kHz ticks on the kind's line,
// unwrapped, with the tolerance of the kind's time unit.
struct Sent_t
{
    std::vector<int64_t> m_Video;
    std::vector<int64_t> m_Audio;
    int64_t m_Tolerance = 2;
};

// A kind as the table drives it: codec information and units in (their arrival on the clock
// the kind was given), what it sent out.
class OutputKind
{
public:
    virtual ~OutputKind() = default;
    virtual void VideoInfo(const Qor::VideoCodecInfo_t& info) = 0;
    virtual void AudioInfo(const Qor::AudioCodecInfo_t& info) = 0;
    virtual void Video(const Qor::AccessUnit& unit) = 0;
    virtual void Audio(const Qor::AccessUnit& unit) = 0;
    // Once `video` and `audio` units went out (or nothing more comes).
    virtual Sent_t Sent(size_t video, size_t audio) = 0;
};

// RTP times unwrapped from the first, as ticks of 90 kHz.
class RtpTimes
{
public:
    explicit RtpTimes(uint32_t rate)
        : m_Rate(rate)
    {
    }
    int64_t operator()(uint32_t timestamp)
    {
        m_Extended = m_Have ? m_Extended + static_cast<int32_t>(timestamp - m_Last) : timestamp;
        m_Have = true;
        m_Last = timestamp;
        return m_Extended * S / m_Rate;
    }

private:
    const int64_t m_Rate;
    bool m_Have = false;
    uint32_t m_Last = 0;
    int64_t m_Extended = 0;
};

uint32_t Read32(const Bytes& p, size_t at)
{
    return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
           (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
}

// The times of an essence's RTP packets that end a unit (the marker bit), reports left out.
std::vector<int64_t> UnitTimes(const std::vector<Bytes>& packets, uint32_t rate)
{
    RtpTimes times(rate);
    std::vector<int64_t> out;
    for (const Bytes& packet : packets)
    {
        if (packet.size() >= 12 && (packet[1] < 200 || packet[1] > 204) && (packet[1] & 0x80) != 0)
        {
            out.push_back(times(Read32(packet, 4)));
        }
    }
    return out;
}

// An IPMX or SRT-IPMX destination as the IPMX table drives it; the times of its units' RTP.
class IpmxWireKind : public OutputKind
{
public:
    explicit IpmxWireKind(std::unique_ptr<IpmxKinds::DestinationKind> kind)
        : m_pKind(std::move(kind))
    {
    }
    void VideoInfo(const Qor::VideoCodecInfo_t& info) override
    {
        m_pKind->VideoInfo(info);
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        m_pKind->AudioInfo(info);
    }
    void Video(const Qor::AccessUnit& unit) override
    {
        m_pKind->VideoUnit(unit);
    }
    void Audio(const Qor::AccessUnit& unit) override
    {
        m_pKind->AudioUnit(unit);
    }
    Sent_t Sent(size_t video, size_t audio) override
    {
        m_pKind->Wait(video, audio);
        Sent_t sent;
        sent.m_Video = UnitTimes(m_pKind->Video().m_Packets, 90000);
        sent.m_Audio = UnitTimes(m_pKind->Audio().m_Packets, 48000);
        return sent;
    }

private:
    std::unique_ptr<IpmxKinds::DestinationKind> m_pKind;
};

// An NDI destination: the worker and its sender over the SDK stand-in, and a receiver of the
// stand-in reading the frames' times.
class NdiKind : public OutputKind
{
public:
    explicit NdiKind(QorTest::ManualMediaClock& clock)
        : m_Transmit(std::make_shared<NdiSdkModule>(), 0)
    {
        m_Transmit.SetClock(clock);
        m_Transmit.SetName("timeline");
        m_Transmit.SetTransmitState(Common::ENABLE_ENABLED);
        m_Transmit.ResetOutput(true);
        EXPECT_TRUE(ConversionTest::WaitUntil([&] { return m_Transmit.IsSending(); }, 20000));
        m_pReceiver = SdkTest::MakeReceiver("timeline", "");
        EXPECT_NE(m_pReceiver, nullptr);
        EXPECT_TRUE(
            ConversionTest::WaitUntil([&] { return NDIlib_recv_get_no_connections(m_pReceiver) >= 1; }, 20000));
        m_Reader = std::thread([this] { Read(); });
    }
    ~NdiKind() override
    {
        m_Quit.store(true);
        m_Reader.join();
        NDIlib_recv_destroy(m_pReceiver);
    }
    void VideoInfo(const Qor::VideoCodecInfo_t& info) override
    {
        m_Transmit.PutVideoInfo(info);
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        m_Transmit.PutAudioInfo(info);
    }
    void Video(const Qor::AccessUnit& unit) override
    {
        Put([&] { m_Transmit.PutVideoAccessUnit(unit); });
    }
    void Audio(const Qor::AccessUnit& unit) override
    {
        Put([&] { m_Transmit.PutAudioAccessUnit(unit); });
    }
    Sent_t Sent(size_t video, size_t audio) override
    {
        // The sender hands a picture on when the next comes, the last one when it stops: once
        // the worker has handed every frame to it.
        ConversionTest::WaitUntil([&] { return m_Transmit.GetSentFrames() >= m_Put; }, 20000);
        m_Transmit.SetTransmitState(Common::ENABLE_DISABLED);
        m_Transmit.ResetOutput(false);
        Sent_t sent;
        ConversionTest::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_Mutex);
                sent = m_Sent;
                return sent.m_Video.size() >= video && sent.m_Audio.size() >= audio;
            },
            20000);
        return sent;
    }

private:
    // The worker's queue holds 30 frames: the table lets the sender keep up.
    void Put(const std::function<void()>& put)
    {
        ConversionTest::WaitUntil([&] { return m_Transmit.GetSentFrames() + 20 > m_Put; }, 20000);
        put();
        ++m_Put;
    }

    void Read()
    {
        while (!m_Quit.load())
        {
            NdiSdkVideoFrame_t video{};
            NdiSdkAudioFrame_t audio{};
            NdiSdkMetadataFrame_t metadata{};
            const NdiSdkFrameType_e type = NDIlib_recv_capture_v3(m_pReceiver, &video, &audio, &metadata, 50);
            NdiSdkCompressedPacket_t packet;
            if (type == NDI_SDK_FRAME_VIDEO)
            {
                if (NdiSdkReadCompressedPacket(video.data, static_cast<uint64_t>(video.strideOrSize), &packet))
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_Sent.m_Video.push_back(packet.pts * 9 / 1000);
                }
                NDIlib_recv_free_video_v2(m_pReceiver, &video);
            }
            else if (type == NDI_SDK_FRAME_AUDIO)
            {
                if (NdiSdkReadCompressedPacket(audio.data, static_cast<uint64_t>(audio.channelStrideOrSize), &packet))
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_Sent.m_Audio.push_back(packet.pts * 9 / 1000);
                }
                NDIlib_recv_free_audio_v3(m_pReceiver, &audio);
            }
            else if (type == NDI_SDK_FRAME_METADATA)
            {
                NDIlib_recv_free_metadata(m_pReceiver, &metadata);
            }
        }
    }

    SdkTest::StandinDirectory m_Directory;
    NdiTransmit m_Transmit;
    NdiSdkRecv* m_pReceiver = nullptr;
    uint64_t m_Put = 0;
    std::mutex m_Mutex;
    Sent_t m_Sent;
    std::atomic<bool> m_Quit{false};
    std::thread m_Reader;
};

// An RTMP destination: the media plug-in's output publishing to ffmpeg listening as an RTMP
// server, whose recording is read back (FLV times are whole milliseconds).
class RtmpKind : public OutputKind
{
public:
    explicit RtmpKind(QorTest::ManualMediaClock& clock)
        : m_Port(TestSupport::FreePort(SOCK_STREAM))
        , m_Server(m_Port, m_Directory.Path() + "/out.flv")
        , m_pOutput(new FfmpegRtmpOutput())
    {
        m_pOutput->SetClock(clock);
        Qor::RtmpOutputConfig_t config;
        config.common.url = "rtmp://127.0.0.1:" + std::to_string(m_Port) + "/live/Str3amKey";
        // Connected before the media: an output deleted before it connects sends nothing.
        TestSupport::StdoutCapture capture;
        EXPECT_TRUE(m_pOutput->Configure(config));
        EXPECT_TRUE(ConversionTest::WaitUntil([&] { return capture.Count("connected") == 1; }, 20000));
    }
    void VideoInfo(const Qor::VideoCodecInfo_t& info) override
    {
        m_pOutput->PutVideoInfo(info);
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        m_pOutput->PutAudioInfo(info);
    }
    void Video(const Qor::AccessUnit& unit) override
    {
        m_pOutput->PutVideoAccessUnit(unit);
    }
    void Audio(const Qor::AccessUnit& unit) override
    {
        m_pOutput->PutAudioAccessUnit(unit);
    }
    Sent_t Sent(size_t, size_t) override
    {
        // Deleting the output sends what is queued and ends the publication, and the server its
        // recording: one publication, which both essences must be in (a second would find no
        // server).
        m_pOutput.reset();
        EXPECT_TRUE(m_Server.Finish(10));
        std::map<std::string, std::vector<int64_t>> times = FfTest::RecordedTimes(m_Directory.Path() + "/out.flv");
        Sent_t sent;
        for (const int64_t ms : times["h264"])
        {
            sent.m_Video.push_back(ms * 90);
        }
        for (const int64_t ms : times["aac"])
        {
            sent.m_Audio.push_back(ms * 90);
        }
        sent.m_Tolerance = 90;
        return sent;
    }

private:
    FfTest::TempDir m_Directory;
    const unsigned short m_Port;
    FfTest::RtmpServer m_Server;
    std::unique_ptr<FfmpegRtmpOutput> m_pOutput;
};

struct KindEntry_t
{
    const char* m_Name;
    std::function<std::unique_ptr<OutputKind>(QorTest::ManualMediaClock&)> m_Make;
};

const KindEntry_t KINDS[] = {
    {"IPMX",
     [](QorTest::ManualMediaClock& clock) {
         return std::unique_ptr<OutputKind>(new IpmxWireKind(
             std::unique_ptr<IpmxKinds::DestinationKind>(new IpmxKinds::IpmxDestinationKind(clock))));
     }},
    {"SRT-IPMX",
     [](QorTest::ManualMediaClock& clock) {
         return std::unique_ptr<OutputKind>(new IpmxWireKind(
             std::unique_ptr<IpmxKinds::DestinationKind>(new IpmxKinds::SrtIpmxDestinationKind(clock))));
     }},
    {"NDI", [](QorTest::ManualMediaClock& clock) { return std::unique_ptr<OutputKind>(new NdiKind(clock)); }},
    {"RTMP", [](QorTest::ManualMediaClock& clock) { return std::unique_ptr<OutputKind>(new RtmpKind(clock)); }},
};

// A source in two stretches: the second's video starts at `m_Second` (90 kHz, before the wrap
// is taken) and comes `m_OutageUs` after the first ends; the audio of each lies `m_Audio...`
// from its video.
struct Source_t
{
    const char* m_Name;
    int64_t m_First;
    int64_t m_FirstAudio;
    int64_t m_Second;
    int64_t m_SecondAudio;
    int64_t m_OutageUs;
};

const int64_t SECONDS = 2; // of each stretch
const Source_t SOURCES[] = {
    {"EncoderRestartedBehind", 600 * S, 1800, 0, 1800, 300000},
    {"FailoverToABackupBehind", 600 * S, 1800, 3 * S, 900, 2000000},
    {"FailoverToABackupAhead", 600 * S, 1800, 1200 * S, -900, 1500000},
    // The wrap 1 s into the second stretch, and no outage: one line of the source.
    {"AcrossTheWrap", WRAP - 3 * S, 1800, WRAP - 3 * S + SECONDS * S, 1800, 0},
};

void PrintTo(const Source_t& source, std::ostream* out)
{
    *out << source.m_Name;
}

// The units of the fixture (1 s of H.264 and AAC, ffmpeg-made) and its codec information.
struct Media_t
{
    std::vector<Unit_t> m_Video;
    std::vector<Unit_t> m_Audio;
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
};

const Media_t& Media()
{
    static const Media_t media = [] {
        Media_t made;
        AuCollector out;
        TsContainerProcess process;
        out.Attach(process);
        for (const Qor::TsPacket& packet : ConversionTest::ReadPackets("h264_aac.ts"))
        {
            process.PutTsPacket(packet);
        }
        ConversionTest::WaitUntil([&] { return out.VideoCount() >= 24 && out.AudioCount() >= 48; });
        out.Detach(process);
        made.m_Video = out.Video();
        made.m_Audio = out.Audio();
        made.m_VideoInfo = out.VideoInfos().empty() ? Qor::VideoCodecInfo_t() : out.VideoInfos().back();
        made.m_AudioInfo = out.AudioInfos().empty() ? Qor::AudioCodecInfo_t() : out.AudioInfos().back();
        return made;
    }();
    return media;
}

Qor::Pcr Stamp(int64_t ticks)
{
    return Qor::Pcr::FromTimestamp(static_cast<uint64_t>(((ticks % WRAP) + WRAP) % WRAP));
}

// The clock of the units' arrival, moved by the test alone: an output that paces its sending
// sleeps on it without moving it (on the manual clock a sleep moves the time, and the time an
// output saw a unit come by would depend on how far its sending thread had got).
class ArrivalClock : public QorTest::ManualMediaClock
{
public:
    void SleepUntil(uint64_t, const std::atomic<bool>&) override
    {
    }
};

class OutputKindsTest : public ::testing::TestWithParam<Source_t>
{
};
} // namespace

TEST_P(OutputKindsTest, StepsOfTheSourceReachNoOutput)
{
    const Source_t& source = GetParam();
    const Media_t& media = Media();
    ASSERT_GE(media.m_Video.size(), 24u);
    ASSERT_GE(media.m_Audio.size(), 48u);
    const size_t videoUnits = SECONDS * 25;
    const size_t audioUnits = SECONDS * S / AUDIO_FRAME;
    for (const KindEntry_t& entry : KINDS)
    {
        SCOPED_TRACE(entry.m_Name);
        ArrivalClock clock;
        std::unique_ptr<OutputKind> kind = entry.m_Make(clock);
        // The audio's information comes after the first picture, as a route's demultiplexer
        // may find it.
        kind->VideoInfo(media.m_VideoInfo);
        bool audioKnown = false;
        // Each stretch's units in the order they arrive, on the clock: a picture every 40 ms
        // with the audio of its time.
        uint64_t arrival = QorTest::ManualMediaClock::START;
        uint64_t lastBefore = 0;
        uint64_t firstAfter = 0;
        for (int stretch = 0; stretch < 2; ++stretch)
        {
            const int64_t video = stretch == 0 ? source.m_First : source.m_Second;
            const int64_t audio = video + (stretch == 0 ? source.m_FirstAudio : source.m_SecondAudio);
            if (stretch == 1)
            {
                lastBefore = arrival;
                arrival += static_cast<uint64_t>(source.m_OutageUs);
                firstAfter = arrival;
            }
            size_t a = 0;
            const auto putAudio = [&] {
                if (!audioKnown)
                {
                    kind->AudioInfo(media.m_AudioInfo);
                    audioKnown = true;
                }
                kind->Audio(Qor::AccessUnit(ConversionTest::Slice(media.m_Audio[a % 48].bytes),
                                            Stamp(audio + static_cast<int64_t>(a) * AUDIO_FRAME)));
                ++a;
            };
            for (size_t v = 0; v < videoUnits; ++v)
            {
                clock.Advance(arrival > clock.Now() ? arrival - clock.Now() : 0);
                // The fixture's pictures in their order, on this stretch's times.
                const int64_t pts = video + static_cast<int64_t>(v) * VIDEO_FRAME;
                kind->Video(Qor::AvcAu(ConversionTest::Slice(media.m_Video[v % 24].bytes), Stamp(pts)));
                while (a < audioUnits && static_cast<int64_t>(a) * AUDIO_FRAME <= static_cast<int64_t>(v) * VIDEO_FRAME)
                {
                    putAudio();
                }
                arrival += 40000;
            }
            while (a < audioUnits)
            {
                putAudio();
            }
        }
        const Sent_t sent = kind->Sent(2 * videoUnits, 2 * audioUnits);
        const int64_t outage = static_cast<int64_t>(firstAfter - lastBefore) * 9 / 100;
        for (int essence = 0; essence < 2; ++essence)
        {
            SCOPED_TRACE(essence == 0 ? "video" : "audio");
            const std::vector<int64_t>& times = essence == 0 ? sent.m_Video : sent.m_Audio;
            const size_t units = essence == 0 ? videoUnits : audioUnits;
            const int64_t frame = essence == 0 ? VIDEO_FRAME : AUDIO_FRAME;
            ASSERT_EQ(times.size(), 2 * units);
            for (size_t i = 1; i < times.size(); ++i)
            {
                SCOPED_TRACE(i);
                const int64_t step = times[i] - times[i - 1];
                if (i == units)
                {
                    // Across the step: on, no leap beyond the time that passed, the outage kept.
                    EXPECT_GT(step, 0);
                    EXPECT_LE(step, std::max(outage, frame) + S / 10);
                    EXPECT_GE(step, outage - S / 10);
                }
                else
                {
                    // Within one line of the source: exactly its steps.
                    EXPECT_NEAR(step, frame, sent.m_Tolerance);
                }
            }
        }
        // The essences keep the offset their source gives them: each stretch's last audio unit
        // against its last picture, as far from the first audio unit and picture as in the
        // source (a kind's two clocks need not start from one origin).
        const auto offset = [&](size_t stretch) {
            return sent.m_Audio[(stretch + 1) * audioUnits - 1] - sent.m_Video[(stretch + 1) * videoUnits - 1] -
                   (sent.m_Audio.front() - sent.m_Video.front());
        };
        const int64_t spans = static_cast<int64_t>(audioUnits - 1) * AUDIO_FRAME -
                              static_cast<int64_t>(videoUnits - 1) * VIDEO_FRAME;
        EXPECT_NEAR(offset(0), spans, 2 * sent.m_Tolerance);
        EXPECT_NEAR(offset(1), source.m_SecondAudio - source.m_FirstAudio + spans, 2 * sent.m_Tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(OutputKinds, OutputKindsTest, ::testing::ValuesIn(SOURCES),
                         [](const ::testing::TestParamInfo<Source_t>& info) { return std::string(info.param.m_Name); });
