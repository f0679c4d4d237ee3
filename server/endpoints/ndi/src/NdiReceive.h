#ifndef NDI_RECEIVE_H
#define NDI_RECEIVE_H

// The worker of one NDI source. While enabled it owns one NDI receiver (Qor::NdiInput, made by
// the NDI module) connected to the configured sender, keeps the compressed frames the receiver
// captures in a bounded queue, and on its thread "QOR-NDI-OUTPUT" turns them into access units
// with their codec information for its subscribers (the source record). Every status period
// (1000 ms) it reports the receiver's bitrate.
//
// Video (H.264 and HEVC, formats 23 to 26) goes through the framework's AVC and HEVC
// defragmenters, one frame per unit: each frame is a whole access unit, so it leaves at once
// rather than when the next one starts. AAC audio (format 1) is one AAC frame per NDI frame and
// is handed on raw, as routes carry AAC; its codec information comes from the frame's
// AudioSpecificConfig where it has one, else from the frame's rate and channel count. Frame
// payloads become the units' bytes without another copy. Uncompressed video, other audio and
// metadata are not taken.
//
// The queue holds at most 21 frames: a frame captured while more than 20 wait empties it
// ("Max NDI frame queue size reached,reset it!"), so the 22nd unconsumed frame drops the 21
// before it.
//
// Threads: setters and UpdateInput on the configuration path; frames arrive on the receiver's
// capture thread; units leave on "QOR-NDI-OUTPUT"; the status report runs on the schedule. The
// input is made before the status timer starts and let go only after the timer stopped (and
// waited for a report in progress), so the report never reads an input being deleted.

#include "EndpointWorker.h"
#include "NdiFrameQueue.h"

#include "NdiFrame.h"
#include "NdiInput.h"
#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorDefragmenter.h"
#include "QorModules.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSchedule.h"
#include "ZuThread.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class NdiReceive : public ReceiveWorker
{
public:
    static constexpr size_t QUEUE_BOUND = 20;
    static constexpr const char* OVERFLOW_LINE = "Max NDI frame queue size reached,reset it!";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&, const Qor::AccessUnit&)> VideoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&, const Qor::AccessUnit&)> AudioFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> StatusFunctor_t;

    NdiReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::NdiModule> module,
               unsigned int statusPeriodMs = STATUS_PERIOD_MS);
    ~NdiReceive() override;

    // Setters (configuration path); each raises the dirty flag.
    void SetName(const std::string& name);
    void SetSource(const Qor::NdiSource_t& source);

    // Changed by the record while no frame flows (construction and destruction).
    void SubscribeVideoAu(const VideoFunctor_t& functor);
    void UnsubscribeVideoAu(const VideoFunctor_t& functor);
    void SubscribeAudioAu(const AudioFunctor_t& functor);
    void UnsubscribeAudioAu(const AudioFunctor_t& functor);
    void SubscribeInputStatus(const StatusFunctor_t& functor);
    void UnsubscribeInputStatus(const StatusFunctor_t& functor);

    const Qor::NdiInputConfig_t& GetConfig() const
    {
        return m_Config;
    }
    // The receiver in use, or none (configuration path).
    std::shared_ptr<Qor::NdiInput> GetInput() const
    {
        return m_pInput;
    }
    bool IsOutputRunning() const;
    size_t GetQueuedFrames() const;
    uint64_t GetQueueOverflows() const;

    // Bound to the receiver: a captured frame (capture thread). Public for tests.
    void NdiInputProcess(Qor::NdiFrame_t& frame);
    // The status timer's body (public for tests that drive it).
    void UpdateStreamStatus();
    // One pass of "QOR-NDI-OUTPUT": waits for a frame and converts it; false once stopped.
    bool OutputProcess();

    // A compressed audio frame's own copy (payload and extra data); null for any other frame.
    static Qor::AudioFrame_t* CloneCompressedAudio(const Qor::AudioFrame_t& source);
    // The codec information of a compressed AAC frame.
    static Qor::AudioCodecInfo_t ReadAudioInfo(const Qor::AudioFrame_t& frame);
    // 100 ns units to a time value; invalid for a negative time.
    static Qor::Pcr ToPcr(int64_t time100ns);

private:
    void ApplyInput() override;
    void Start();
    void Stop();
    void ClearQueue();
    void Convert(Qor::NdiFrame_t& frame);
    void ConvertVideo(Qor::VideoFrame_t& video);
    void ConvertAudio(Qor::AudioFrame_t& audio);
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);

    std::shared_ptr<Qor::NdiModule> m_pModule;
    std::shared_ptr<Qor::NdiInput> m_pInput;
    Qor::NdiInputConfig_t m_Config;
    const unsigned int m_StatusPeriodMs;

    // On "QOR-NDI-OUTPUT" only.
    Qor::AvcDefragmenter m_AvcDefragmenter;
    Qor::HevcDefragmenter m_HevcDefragmenter;
    Qor::VideoCodecInfo_t m_VideoInfo;

    Zu::CDelegate<void(const Qor::VideoCodecInfo_t&, const Qor::AccessUnit&)> m_VideoDelegate;
    Zu::CDelegate<void(const Qor::AudioCodecInfo_t&, const Qor::AccessUnit&)> m_AudioDelegate;
    Zu::CDelegate<void(unsigned long)> m_StatusDelegate;

    RepeatingTimer m_StatusTimer;

    // The queue, the stop flag and the wake-up of the output thread.
    mutable std::mutex m_QueueMutex;
    std::condition_variable m_QueueWake;
    NdiFrameQueue m_Queue;
    bool m_Stopping;
    std::unique_ptr<Zu::CThread> m_pThread;
};

#endif
