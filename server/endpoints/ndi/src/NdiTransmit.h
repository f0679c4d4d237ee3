#ifndef NDI_TRANSMIT_H
#define NDI_TRANSMIT_H

// The worker of one NDI destination: it turns the route's access units into NDI frames (the
// plug-in's converters: compressed H.264/HEVC with their parameter sets, AAC with its
// AudioSpecificConfig), queues them, and sends them from its thread "NdiOutputProcess" through
// one NDI sender (Qor::NdiOutput, made by the NDI module) while enabled.
//
// Settings are collected by the setters and applied by ResetOutput in one step: the running
// sender is stopped and released, and after a pause of RESTART_PAUSE_MS (so receivers see the
// old sender go before a new one of the same name appears) a new one is made with the settings.
// All of that happens on "NdiOutputProcess": ResetOutput only hands the settings over and
// returns at once, so the configuration path (and the manager's lock it runs under) never waits
// for the pause. A sender that cannot be started leaves the destination enabled without
// sending.
//
// The queue holds at most 31 frames: a frame converted while more than 30 wait empties it
// ("NdiTransmit: Max NDI frame queue size reached,reset it."). Frames are queued only while a
// sender runs; others are dropped at once.
//
// Threads: setters and ResetOutput on the configuration path; the Put operations on the route's
// delivering thread (one converter call at a time, whichever route thread it comes from);
// the sender is made, used, stopped and released only on "NdiOutputProcess", and by the
// destructor once that thread has ended.

#include "CommonEnums.h"
#include "NdiFrameQueue.h"

#include "NdiConverter.h"
#include "NdiFrame.h"
#include "NdiOutput.h"
#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorMediaTime.h"
#include "QorModules.h"

#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class NdiTransmit
{
public:
    static constexpr size_t QUEUE_BOUND = 30;
    static constexpr const char* OVERFLOW_LINE = "NdiTransmit: Max NDI frame queue size reached,reset it.";
    static constexpr unsigned int RESTART_PAUSE_MS = 500;
    static constexpr const char* DEFAULT_NAME = "Dravane";
    static constexpr const char* DEFAULT_GROUPS = "public";

    explicit NdiTransmit(std::shared_ptr<Qor::NdiModule> module, unsigned int restartPauseMs = RESTART_PAUSE_MS);
    ~NdiTransmit();

    NdiTransmit(const NdiTransmit&) = delete;
    NdiTransmit& operator=(const NdiTransmit&) = delete;

    // Configuration path. The wanted state raises no dirty flag; the setters do.
    void SetTransmitState(Common::Enable_e state)
    {
        m_WantedState = state;
    }
    void SetName(const std::string& name);
    void SetGroup(const std::string& group);
    void SetEnableVideo(bool enable);
    void SetEnableAudio(bool enable);
    void SetEnableMetadata(bool enable);
    // The settings collected so far (configuration path).
    const Qor::NdiOutputConfig_t& GetConfig() const
    {
        return m_Config;
    }
    Common::Enable_e GetTransmitState() const
    {
        return m_WantedState;
    }

    // Hands the wanted state and the settings to the sending thread when they differ from what
    // was applied (or with force); returns at once.
    void ResetOutput(bool force);

    // The clock the route's units are timed by when they come (the system's unless a test gives
    // another, which must outlive the worker). Set before media flows.
    void SetClock(Qor::MediaClock& clock)
    {
        m_Clock.store(&clock);
    }

    // The route's entries.
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);

    // Bound to both converters: a new frame, now this worker's.
    void ReceiveNdiFrame(const Qor::NdiFrame_t& frame);
    // One pass of "NdiOutputProcess".
    bool OutputProcess();

    // What the sending thread has done, for status and tests.
    bool IsSending() const;
    uint64_t GetRestartsDone() const;
    uint64_t GetSentFrames() const
    {
        return m_SentFrames.load();
    }
    size_t GetQueuedFrames() const;
    uint64_t GetQueueOverflows() const;

private:
    struct Plan_t
    {
        bool enabled = false;
        Qor::NdiOutputConfig_t config;
    };

    // On "NdiOutputProcess": the sender of the plan, after the old one stopped.
    void Restart(const Plan_t& plan);
    void Send(const Qor::NdiFrame_t& frame);

    std::shared_ptr<Qor::NdiModule> m_pModule;
    const unsigned int m_RestartPauseMs;

    // Configuration path.
    Common::Enable_e m_WantedState;
    Common::Enable_e m_AppliedState;
    bool m_Dirty;
    Qor::NdiOutputConfig_t m_Config;

    // The converters, one caller at a time, and the frames' own time line (steps of the source
    // and its wrap do not reach the receivers).
    std::mutex m_ConvertMutex;
    Qor::VideoToNdiFrame m_VideoConverter;
    Qor::AudioToNdiFrame m_AudioConverter;
    Qor::OutputTimeline m_OutputTime;
    std::atomic<Qor::MediaClock*> m_Clock;

    // Guards the queue, the plan handed over and the sending state.
    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    NdiFrameQueue m_Queue;
    Plan_t m_Plan;
    bool m_RestartPending;
    bool m_Sending;
    bool m_Quit;
    uint64_t m_RestartsDone;

    // "NdiOutputProcess" only (and the destructor after it ended).
    std::shared_ptr<Qor::NdiOutput> m_pOutput;
    std::atomic<uint64_t> m_SentFrames;

    Zu::CThread m_Thread;
};

#endif
