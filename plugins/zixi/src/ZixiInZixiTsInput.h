#ifndef ZIXI_IN_ZIXI_TS_INPUT_H
#define ZIXI_IN_ZIXI_TS_INPUT_H

// The Zixi input of the plug-in "zixi-in": receives one transport stream from the remotes of
// its configuration, tried in turn, and hands it to its subscribers as 188-byte packets (a
// frame's packets in one call to the run subscribers).
//
// A worker thread "QOR-ZixiIn" connects (a failed remote is left for the next after
// RetryIntervalMs), then either reads as fast as frames come (between Start and Stop; with
// ReadPollMs pauses while none is there) or, while stopped, checks the connection once every
// ProbeIntervalMs. A failed read makes a new client handle after RetryIntervalMs. With no remote
// at all the thread waits EmptyRemotesWaitMs between looks instead of spinning.
//
// Two locks, always taken in this order: the main lock (thread state, forwarding, handle,
// configuration, remote index) and the status lock (connection and decryption state, last error,
// reconnections). Received frames go to the extractor with the main lock released and the
// forwarding flag set; Stop waits for the flag, so no packet is delivered after Stop returns.
// A connect (which may take the SDK's whole timeout for a remote that does not answer) runs
// with the main lock released on the worker's own reference to its handle: Configure, Start,
// Stop and the status never wait for it. A handle Configure replaced meanwhile goes when that
// connect returns, on the worker; its result is nobody's.

#include "ZixiInHandle.h"
#include "ZixiQuietLog.h"

#include "QorTsExtractor.h"
#include "QorZixi.h"

#include "ZuDelegate.h"
#include "ZuSlice.h"
#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class ZixiInZixiTsInput : public Qor::ZixiTsInput
{
public:
    static constexpr uint64_t READ_BUFFER_SIZE = 1316;

    struct Intervals_t
    {
        unsigned m_RetryIntervalMs = 1000;    // after a failed connect or read
        unsigned m_ProbeIntervalMs = 1000;    // connection check while stopped
        unsigned m_ReadPollMs = 2;            // while no frame is there
        unsigned m_EmptyRemotesWaitMs = 1000; // while the configuration has no remote
    };

    ZixiInZixiTsInput();
    explicit ZixiInZixiTsInput(const Intervals_t& intervals);
    ~ZixiInZixiTsInput() override;

    void Start() override;
    void Stop() override;
    void Configure(const Qor::ZixiInputConfig_t& config) override;
    Qor::ZixiInputStatus_t GetStatus(bool reset) override;
    void SubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;
    void UnsubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;

private:
    typedef std::unique_lock<std::mutex> Lock_t;

    void PauseThread();
    void WaitForThreadPaused();
    void RequestForwardPackets(bool on);
    void WaitForForwardingPacketsCompleted();
    void RecreateHandle();
    bool CheckThreadState();
    void CheckConnectionState(Lock_t& lock);
    void Connect(Lock_t& lock);
    void CheckPacketState(Lock_t& lock);
    void LoopCurrentRemoteIndex();
    void ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status);
    void WaitMs(Lock_t& lock, unsigned milliseconds);

    const Intervals_t m_Intervals;
    Zu::CThread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Condition;
    uint32_t m_ThreadState;
    bool m_ForwardRequested;
    bool m_Forwarding;
    std::shared_ptr<ZixiInHandle> m_Handle;
    std::mutex m_StatusLock;
    Qor::ZixiConnectionState_e m_ConnectionState;
    Qor::ZixiDecryptionState_e m_DecryptionState;
    Qor::ZixiConnectionError_e m_ConnectionError;
    uint64_t m_ReconnectionCount;
    // Written under the main lock; GetStatus reads it under the status lock only.
    std::atomic<uint64_t> m_CurrentRemoteIndex;
    Qor::ZixiInputConfig_t m_Config;
    Qor::ZixiInputStatus_t m_Baseline;
    Zu::CSlice<uint8_t> m_ReadBuffer;
    Zu::CDelegate<void(unsigned long)> m_TpPerZixiPacketDelegate;
    Qor::TsExtractor m_Extractor;
    ZixiQuietLog m_Log; // under the main lock
};

#endif
