#ifndef QOR_NDI_INPUT_H
#define QOR_NDI_INPUT_H

// Receives one NDI sender. Start connects to the sender named in the configuration and lets the
// capture thread "QOR-NDI-INPUT-PROC" run; each captured frame becomes an owned record
// (NdiFrame.h) handed, on that thread, to every subscriber, and is destroyed when they return: a
// subscriber that keeps a frame clones it. Received bytes are counted for the bitrate; the tally
// (on program, on preview) goes to the sender.
//
// Configure, Start, Stop, the tally calls and the subscriptions come from the owner's thread;
// the owner does not change the subscribers while the input runs. Stop waits for a capture pass
// in progress, so the SDK receiver is never used after it is destroyed. A Start while running
// changes nothing: there is only ever one SDK receiver.
//
// A compressed frame whose header claims more bytes than arrived is dropped; the first of a run
// is logged, and the count of the run when good frames come back.

#include "NdiFrame.h"

#include "QorInput.h"

#include "ZuDelegate.h"
#include "ZuThread.h"
#include "ZuUncopyable.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct NdiSdkRecv;

namespace Qor
{
class NdiInput : private Zu::CUncopyable, public Input
{
public:
    typedef Zu::CFunctor<void(NdiFrame_t&)> FrameFunctor_t;

    // How long a pass waits when no sender is connected.
    static const unsigned int IDLE_INTERVAL_MS = 1000;
    static const unsigned int CAPTURE_TIMEOUT_MS = 50;

    NdiInput();
    ~NdiInput() override;

    void Configure(const NdiInputConfig_t& config);
    void Subscribe(const FrameFunctor_t& functor);
    void Unsubscribe(const FrameFunctor_t& functor);

    virtual void Start();
    virtual void Stop();

    void Activate();
    void Deactivate();
    void Show();
    void Hide();

    // For tests: the wait between passes while no sender is connected.
    void SetIdleInterval(unsigned int milliseconds);
    // Frames dropped because their compressed header did not fit the bytes received.
    uint64_t GetMalformedFrames() const;

private:
    bool CapturePass();
    void ProcessVideo(void* sdkFrame);
    void ProcessAudio(void* sdkFrame);
    void ProcessMetadata(void* sdkFrame);
    void SendTally();
    void CountMalformed(bool malformed, const char* kind, uint32_t bytes);

    NdiInputConfig_t m_Config;
    Zu::CDelegate<void(NdiFrame_t&)> m_Delegate;

    // Guards the receiver handle and the tally; a capture pass holds it throughout.
    mutable std::mutex m_PassLock;
    std::condition_variable m_Wake;
    NdiSdkRecv* m_pReceiver;
    bool m_OnProgram;
    bool m_OnPreview;
    unsigned int m_IdleIntervalMs;
    uint64_t m_Malformed;
    uint64_t m_MalformedRun;

    Zu::CThread m_Thread;
};
} // namespace Qor

#endif
