#ifndef FFMPEG_RTMP_OUTPUT_H
#define FFMPEG_RTMP_OUTPUT_H

// The RTMP output of the media plug-in: the media library's FLV muxer over its RTMP client. The
// route's calls only queue the units (at most MAX_QUEUE_UNITS; a full queue drops the new unit,
// and video then waits for its next key frame), each placed as it comes on the output's own time
// line (Qor::OutputTimeline): a step of the source's time (an encoder restarted, a failover to a
// source of another clock) and the 33-bit wrap never reach the stream, whose time goes on by the
// time that really passed, audio and video at the offset the source gives them. A thread of its
// own ("QOR-FfRtmpOut") connects from the first Configure on, starts the FLV stream at the first
// H.264 key frame that carries its parameter sets (with the audio whose information is known by
// then: a key frame that comes before the audio's information waits for it, with the units
// behind it, for at most AUDIO_WAIT_TICKS of the video's time; audio alone when no usable video
// information came with the first AUDIO_ONLY_UNITS audio units), writes the units, and connects
// again RETRY_MS after an error or when the codec information changes. Deleting the output sends
// what is still queued (for at most DRAIN_MS) and ends the stream cleanly.

#include "FfLog.h"

#include "QorMediaTime.h"
#include "QorRtmpOutput.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

class FfmpegRtmpOutput : public Qor::RtmpOutput
{
public:
    static constexpr size_t MAX_QUEUE_UNITS = 512;
    static constexpr uint32_t AUDIO_ONLY_UNITS = 50;
    // A first key frame waits for the audio's information until the video queued behind it
    // spans this much (90 kHz): a second.
    static constexpr int64_t AUDIO_WAIT_TICKS = 90000;
    static constexpr uint32_t RETRY_MS = 1000;
    static constexpr uint32_t TIMEOUT_MS = 5000;
    // On deletion, the queued units still go out for at most this long.
    static constexpr uint32_t DRAIN_MS = 2000;

    FfmpegRtmpOutput();
    ~FfmpegRtmpOutput() override;

    uint64_t GetDroppedUnits() override;
    void PutVideoAccessUnit(const Qor::AccessUnit& unit) override;
    void PutAudioAccessUnit(const Qor::AccessUnit& unit) override;
    void PutVideoInfo(Qor::VideoCodecInfo_t info) override;
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info) override;
    bool Configure(const Qor::RtmpOutputConfig_t& config) override;

    // The clock the route's units are timed by when they come (the system's unless a test gives
    // another, which must outlive the output). Set before media flows.
    void SetClock(Qor::MediaClock& clock);

private:
    struct Item_t
    {
        bool video = false;
        Qor::AccessUnit unit;
        Qor::VideoCodecInfo_t videoInfo;
        Qor::AudioCodecInfo_t audioInfo;
        // The unit's times on the output's time line (90 kHz, never wrapping).
        int64_t pts = 0;
        int64_t dts = 0;
    };

    struct Interrupt_t
    {
        const FfmpegRtmpOutput* output;
        uint64_t generation;
        std::atomic<int64_t> deadlineUs;
    };

    static int InterruptCallback(void* opaque);
    void Run();
    void Enqueue(Item_t&& item);
    bool Connect(const std::string& url, uint64_t generation);
    bool StartStream(const Item_t& first);
    bool Write(const Item_t& item);
    void Close(bool clean);
    bool WaitsForAudio() const;

    // Configuration.
    std::mutex m_ConfigLock;
    std::condition_variable m_Wake;
    Qor::RtmpOutputConfig_t m_Config;
    std::string m_Url; // with credentials
    bool m_Configured = false;
    std::atomic<uint64_t> m_Generation{0};
    std::atomic<bool> m_Stop{false};
    bool m_Draining = false; // deleted: send what is queued, then end
    std::thread m_Thread;
    FfLog::Secrets m_Secrets;

    // The route's side (guarded by m_ConfigLock as well: one lock, held for short steps).
    std::deque<Item_t> m_Queue;
    Qor::OutputTimeline m_Timeline{"RTMP output"};
    std::atomic<Qor::MediaClock*> m_Clock{&Qor::SystemMediaClock::Instance()};
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    bool m_HevcRefused = false;
    bool m_VideoWaitsForKey = false;
    bool m_Overflowing = false;
    std::atomic<uint64_t> m_Dropped{0};

    // The writer's side (its thread only).
    Interrupt_t m_Interrupt{};
    std::string m_WriterUrl; // for log lines
    AVIOContext* m_Io = nullptr;
    AVFormatContext* m_Context = nullptr;
    bool m_HeaderWritten = false;
    int m_VideoStream = -1;
    int m_AudioStream = -1;
    Qor::VideoCodecInfo_t m_StreamVideo;
    Qor::AudioCodecInfo_t m_StreamAudio;
    int64_t m_Origin = 0; // the line's time of the stream's start
    int64_t m_LastVideoDts = INT64_MIN;
    int64_t m_LastAudioDts = INT64_MIN;
    uint32_t m_AudioWithoutVideo = 0;
    bool m_FailureLogged = false;
};

#endif
