#ifndef FFMPEG_RTSP_INPUT_H
#define FFMPEG_RTSP_INPUT_H

// The RTSP input of the media plug-in: the media library's RTSP client on a thread of its own
// ("QOR-FfRtspIn"), which connects, reads whole access units and connects again RETRY_MS after
// any error or stall. Configure hands the thread a new configuration and returns at once; the
// thread drops its connection (the library's blocking calls are interrupted) and connects with
// it. Units are delivered under m_SubscriberLock, so an Unsubscribe that returned is final.

#include "FfLog.h"

#include "QorRtspInput.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

class FfmpegRtspInput : public Qor::RtspInput
{
public:
    static constexpr uint32_t RETRY_MS = 1000;

    FfmpegRtspInput();
    ~FfmpegRtspInput() override;

    bool Start() override;
    void Stop() override;
    bool Configure(const Qor::RtspInputConfig_t& config) override;
    void SubscribeVideo(const VideoFunctor_t& functor) override;
    void UnsubscribeVideo(const VideoFunctor_t& functor) override;
    void SubscribeAudio(const AudioFunctor_t& functor) override;
    void UnsubscribeAudio(const AudioFunctor_t& functor) override;

private:
    struct Interrupt_t
    {
        const FfmpegRtspInput* input;
        uint64_t generation;
        std::atomic<int64_t> deadlineUs;
    };

    static int InterruptCallback(void* opaque);
    void Run();
    // One connection; returns when it ends. True when it had connected.
    bool Session(const Qor::RtspInputConfig_t& config, uint64_t generation);
    void DeliverVideo(const AVStream* stream, const AVPacket* packet);
    void DeliverAudio(const AVStream* stream, const AVPacket* packet);

    std::mutex m_ControlLock; // Start and Stop
    bool m_Started = false;
    std::thread m_Thread;

    // The configuration the thread works from; a new one raises the generation.
    std::mutex m_ConfigLock;
    std::condition_variable m_ConfigChanged;
    Qor::RtspInputConfig_t m_Config;
    bool m_Configured = false;
    std::atomic<uint64_t> m_Generation{0};
    std::atomic<bool> m_Stop{false};
    FfLog::Secrets m_Secrets;

    std::recursive_mutex m_SubscriberLock;
    Zu::CDelegate<void(const Qor::VideoCodecInfo_t&, const Qor::AccessUnit&)> m_Video;
    Zu::CDelegate<void(const Qor::AudioCodecInfo_t&, const Qor::AccessUnit&)> m_Audio;

    // Thread state of the current session.
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    std::vector<unsigned char> m_ParameterSets; // canonical Annex B, put in front of key frames lacking them
    std::vector<unsigned char> m_Scratch;
    bool m_Connected = false; // the last session connected (for logging edges)
    bool m_FailureLogged = false;
};

#endif
