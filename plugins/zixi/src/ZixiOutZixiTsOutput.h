#ifndef ZIXI_OUT_ZIXI_TS_OUTPUT_H
#define ZIXI_OUT_ZIXI_TS_OUTPUT_H

// The Zixi output of the plug-in "zixi-out": gathers transport-stream packets into frames of
// 1 to 7 packets (7 by default, 1316 bytes) and sends each full frame as one Zixi frame.
//
// A worker thread "QOR-ZixiOut" opens the stream to the current remote, checks the open stream
// once a second (CheckIntervalMs), reopens it on the same remote when it is lost, and moves on
// to the next remote when an open fails. A frame the SDK is not ready for is tried again after
// RetryIntervalMs, four times in all; frames are never queued.
//
// Threads: the worker; the packet thread (SendPacket(s), SetTpPerPacket); the configuration and
// timer threads (Configure, GetStatus). One mutex guards the connection state and the feeder
// handle; the frame stitcher has a lock of its own, taken first, so packets and frame-size
// changes from two threads never meet inside it. Configure and the destructor block until the
// worker has closed the stream; never call them on the worker thread.
//
// Repeated failures are printed when they start: a run of frames that fail to send is printed
// in full for its first frame and summed up by the first frame that goes out again.

#include "ZixiOutHandle.h"
#include "ZixiQuietLog.h"

#include "QorZixi.h"

#include "ZuSlice.h"
#include "ZuSliceStitcher.h"
#include "ZuThread.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class ZixiOutZixiTsOutput : public Qor::ZixiTsOutput
{
public:
    static constexpr uint64_t FRAME_BUFFER_SIZE = 1316;
    static constexpr uint64_t MAX_TP_PER_PACKET = FRAME_BUFFER_SIZE / Qor::TsPacket::SIZE;
    static constexpr int SEND_TRIES = 4;

    struct Intervals_t
    {
        unsigned m_CheckIntervalMs = 1000; // between opens and between checks of an open stream
        unsigned m_RetryIntervalMs = 2;    // before resending a frame the SDK was not ready for
    };

    ZixiOutZixiTsOutput();
    explicit ZixiOutZixiTsOutput(const Intervals_t& intervals);
    ~ZixiOutZixiTsOutput() override;

    void SetBitrate(uint64_t) override {}
    void Pause(bool) override {}
    void SendPacket(const Qor::TsPacket& packet) override;
    // A datagram's packets under one lock, framed as if handed in one by one.
    void SendPackets(const Qor::TsPacketSpan& packets) override;
    void Configure(const Qor::ZixiOutputConfig_t& config) override;
    void SetTpPerPacket(uint64_t packets) override;
    Qor::ZixiOutputStatus_t GetStatus(bool reset) override;

private:
    typedef std::unique_lock<std::mutex> Lock_t;

    Zu::CSlice<unsigned char> GetOutputBuffer();
    void SendBuffer(const Zu::CSlice<unsigned char>& frame, unsigned long free);
    void DoSendPacket(Lock_t& lock, const Zu::CSlice<unsigned char>& frame, int tries);
    bool CheckThreadState();
    void CheckClosing(Lock_t& lock);
    void CheckConnectionState(Lock_t& lock);
    void Connect(Lock_t& lock);
    void LoopCurrentRemoteIndex();
    void RecreateHandle();
    void DestroyHandle();
    void CreateHandle(const Qor::ZixiOutputConfig_t& config);
    void RequestCloseHandle();
    void WaitForConnectionInvalid();
    void PauseThread();
    void WaitForThreadPaused();
    // Waits up to the check interval, ending early only when the thread has to act at once.
    void WaitChecked(Lock_t& lock);
    void NoteSendFailure(Lock_t& lock);

    const Intervals_t m_Intervals;
    Qor::ZixiConnectionState_e m_ConnectionState;
    Qor::ZixiConnectionError_e m_ConnectionError;
    Qor::ZixiOutputConfig_t m_Config;
    std::unique_ptr<ZixiOutHandle> m_Handle;
    Zu::CThread m_Thread;
    uint32_t m_ThreadState;
    std::mutex m_FrameLock; // the stitcher, the frame buffer and packets per frame
    Zu::CSliceStitcher<unsigned char> m_Stitcher;
    Zu::CSlice<unsigned char> m_FrameBuffer;
    uint64_t m_TpPerPacket;
    std::mutex m_Lock;
    std::condition_variable m_Condition;
    Qor::ZixiOutputStatus_t m_Baseline;
    uint64_t m_ReconnectCount;
    bool m_Closing;
    uint64_t m_ClosesSeen; // closers that saw the stream closed
    bool m_CheckNow; // a send found the open stream gone
    uint64_t m_CurrentRemoteIndex;
    ZixiQuietLog m_OpenLog; // worker thread only
    // A run of frames that could not be sent: printed in full for its first frame.
    bool m_SendQuiet;
    uint64_t m_QuietDropped;
    uint64_t m_QuietRetried;
};

#endif
