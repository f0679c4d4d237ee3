/*
 * Collects transport stream packets into frames and sends each full frame through a ZixiOutHandle,
 * while a worker thread opens the stream to the configured remotes in turn and watches it. Packets
 * enter the stitcher under m_FrameLock; the stitcher takes its space from GetOutputBuffer and
 * hands frames to SendBuffer. Sending and all connection state share m_Lock and one condition
 * variable. The worker moves between invalid (no handle), connecting and connected. Configure and
 * the destructor first ask the worker to drop the handle and wait until it reports invalid.
 */
#include "ZixiOutZixiTsOutput.h"

#include "ZixiCommon.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"

#include <chrono>

ZixiOutZixiTsOutput::ZixiOutZixiTsOutput()
    : ZixiOutZixiTsOutput(Intervals_t())
{
}

ZixiOutZixiTsOutput::ZixiOutZixiTsOutput(const Intervals_t& intervals)
    : m_Intervals(intervals)
    , m_ConnectionState(Qor::ZIXI_CONNECTION_STATE_INVALID)
    , m_ConnectionError(Qor::ZIXI_CONNECTION_ERROR_NONE)
    , m_Thread(Zu::MakeFunctor<&ZixiOutZixiTsOutput::CheckThreadState>(this), "QOR-ZixiOut",
               Zu::CThread::GetPriority())
    , m_ThreadState(0)
    , m_Stitcher(Zu::MakeFunctor<&ZixiOutZixiTsOutput::GetOutputBuffer>(this))
    , m_FrameBuffer(FRAME_BUFFER_SIZE)
    , m_TpPerPacket(MAX_TP_PER_PACKET)
    , m_ReconnectCount(0)
    , m_Closing(false)
    , m_ClosesSeen(0)
    , m_CheckNow(false)
    , m_CurrentRemoteIndex(0)
    , m_SendQuiet(false)
    , m_QuietDropped(0)
    , m_QuietRetried(0)
{
    m_Stitcher.Subscribe(Zu::MakeFunctor<&ZixiOutZixiTsOutput::SendBuffer>(this));
    // Started last, once every member the worker reads is set; the worker idles in the invalid
    // state until Configure.
    m_Thread.Run();
}

ZixiOutZixiTsOutput::~ZixiOutZixiTsOutput()
{
    // The worker closes the handle while it still runs; only then is it paused and cancelled.
    // Unsubscribing under the frame lock ensures no Put is midway.
    RequestCloseHandle();
    WaitForConnectionInvalid();
    PauseThread();
    WaitForThreadPaused();
    m_Thread.Cancel();
    std::lock_guard<std::mutex> frame(m_FrameLock);
    m_Stitcher.Unsubscribe(Zu::MakeFunctor<&ZixiOutZixiTsOutput::SendBuffer>(this));
}

void ZixiOutZixiTsOutput::SendPacket(const Qor::TsPacket& packet)
{
    if (!packet.IsValid())
    {
        return;
    }
    std::lock_guard<std::mutex> frame(m_FrameLock);
    m_Stitcher.Put(packet.GetData());
}

void ZixiOutZixiTsOutput::SendPackets(const Qor::TsPacketSpan& packets)
{
    std::lock_guard<std::mutex> frame(m_FrameLock);
    for (const Qor::TsPacket& packet : packets)
    {
        if (packet.IsValid())
        {
            m_Stitcher.Put(packet.GetData());
        }
    }
}

void ZixiOutZixiTsOutput::SetTpPerPacket(uint64_t packets)
{
    std::lock_guard<std::mutex> frame(m_FrameLock);
    if (packets < 1 || packets > MAX_TP_PER_PACKET)
    {
        // More would overrun the frame buffer; none would drop every packet.
        Zu::MyPrintf("ZixiOutZixiTsOutput::%s: %zu packets per frame refused (1 to %zu), keeping %zu", "SetTpPerPacket",
                     static_cast<size_t>(packets), static_cast<size_t>(MAX_TP_PER_PACKET),
                     static_cast<size_t>(m_TpPerPacket));
        return;
    }
    // An unchanged count returns early, so the frame being filled is not cleared.
    if (packets == m_TpPerPacket)
    {
        return;
    }
    m_TpPerPacket = packets;
    m_Stitcher.Clear(true);
}

void ZixiOutZixiTsOutput::Configure(const Qor::ZixiOutputConfig_t& config)
{
    // The new configuration and handle are written only after the worker has destroyed the old
    // handle, so it is never in Connect with a stale configuration.
    RequestCloseHandle();
    WaitForConnectionInvalid();
    CreateHandle(config);
}

// Counters are relative to m_Baseline. Reconnections add the SDK's count to the handle rebuilds
// counted here. The remote index is reported from 1, so the second remote reads 2.
Qor::ZixiOutputStatus_t ZixiOutZixiTsOutput::GetStatus(bool reset)
{
    Lock_t lock(m_Lock);
    Qor::ZixiOutputStatus_t raw;
    if (m_Handle)
    {
        raw = m_Handle->GetStatus(false);
    }
    const Qor::ZixiOutputStatus_t& base = m_Baseline;
    Qor::ZixiOutputStatus_t status;
    status.m_UpTime = raw.m_UpTime;
    status.m_RoundTripTime = raw.m_RoundTripTime;
    status.m_Jitter = raw.m_Jitter;
    ZixiPlugin::ApplyBaseline(status, raw, base);
    status.m_SentPackets = ZixiPlugin::ResetStat(raw.m_SentPackets, base.m_SentPackets);
    status.m_SentBytes = ZixiPlugin::ResetStat(raw.m_SentBytes, base.m_SentBytes);
    const uint64_t reconnections = raw.m_Reconnections + m_ReconnectCount;
    status.m_Reconnections = ZixiPlugin::ResetStat(reconnections, base.m_Reconnections);
    status.m_ConnectionState = m_ConnectionState;
    status.m_ConnectionError = m_ConnectionError;
    status.m_CurrentRemoteIndex = m_CurrentRemoteIndex + 1;
    if (reset)
    {
        m_Baseline = raw;
        m_Baseline.m_Reconnections = reconnections;
    }
    return status;
}

// Example: 7 packets per frame gives a 1316-byte head.
Zu::CSlice<unsigned char> ZixiOutZixiTsOutput::GetOutputBuffer()
{
    return m_FrameBuffer.Head(m_TpPerPacket * Qor::TsPacket::SIZE);
}

// A frame with free space left is not sent: 376 bytes with 940 free means 2 packets dropped from a
// 7-packet frame.
void ZixiOutZixiTsOutput::SendBuffer(const Zu::CSlice<unsigned char>& frame, unsigned long free)
{
    if (free != 0)
    {
        Zu::MyPrintf("ZixiOutZixiTsOutput::%s: Dropping %zu packets to change from %zu to %zu", "SendBuffer",
                     static_cast<size_t>(frame.GetSize() / Qor::TsPacket::SIZE),
                     static_cast<size_t>(frame.GetSize() / Qor::TsPacket::SIZE + free / Qor::TsPacket::SIZE),
                     static_cast<size_t>(m_TpPerPacket));
        return;
    }
    Lock_t lock(m_Lock);
    DoSendPacket(lock, frame, SEND_TRIES);
}

// Each Write uses up one try, so the loop is bounded. Not-ready waits the retry interval with the
// lock released; not-connected asks the worker for an early check and only yields the lock. The
// handle is checked again on each turn because it may change while the lock is released. Negative
// results and 1 count as failures.
void ZixiOutZixiTsOutput::DoSendPacket(Lock_t& lock, const Zu::CSlice<unsigned char>& frame, int tries)
{
    const char* const NAME = "DoSendPacket";
    bool retried = false;
    for (;;)
    {
        if (frame.GetSize() == 0)
        {
            Zu::MyPrintf("%s Ignore empty packet", NAME);
            return;
        }
        if (!m_Handle)
        {
            if (!m_SendQuiet)
            {
                Zu::MyPrintf("%s Null handle", NAME);
            }
            NoteSendFailure(lock);
            return;
        }
        if (tries == 0)
        {
            if (!m_SendQuiet)
            {
                Zu::MyPrintf("%s Ignore one packet", NAME);
            }
            NoteSendFailure(lock);
            return;
        }
        const int result = m_Handle->Write(frame);
        --tries;
        if (result == ZIXI_ERROR_NOT_READY)
        {
            if (!m_SendQuiet)
            {
                Zu::MyPrintf("%s ZIXI_ERROR_NOT_READY retries(%d)", NAME, tries);
            }
            retried = true;
            m_Condition.wait_for(lock, std::chrono::milliseconds(m_Intervals.m_RetryIntervalMs));
            continue;
        }
        if (result == ZIXI_ERROR_NOT_CONNECTED)
        {
            if (!m_SendQuiet)
            {
                Zu::MyPrintf("%s ZIXI_ERROR_NOT_CONNECTED retries(%d)", NAME, tries);
            }
            retried = true;
            if (m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED)
            {
                m_CheckNow = true; // the worker looks at the stream at once
            }
            lock.unlock();
            m_Condition.notify_all();
            lock.lock();
            continue;
        }
        if (result < 0 || result == 1)
        {
            if (!m_SendQuiet)
            {
                Zu::MyPrintf("%s ERROR - %d", NAME, result);
            }
            NoteSendFailure(lock);
            return;
        }
        // After a failure or a retried send, messages go quiet. The next frame sent at once prints
        // the dropped and retried counts and ends quiet mode.
        if (retried)
        {
            ++m_QuietRetried;
            m_SendQuiet = true;
        }
        else if (m_SendQuiet)
        {
            Zu::MyPrintf("%s %zu frames dropped, %zu sent after retries, before this one went out", NAME,
                         static_cast<size_t>(m_QuietDropped), static_cast<size_t>(m_QuietRetried));
            m_SendQuiet = false;
            m_QuietDropped = 0;
            m_QuietRetried = 0;
        }
        return;
    }
}

void ZixiOutZixiTsOutput::NoteSendFailure(Lock_t&)
{
    ++m_QuietDropped;
    m_SendQuiet = true;
}

// Returns false once it has answered a pause with state 2, and true after any other step.
bool ZixiOutZixiTsOutput::CheckThreadState()
{
    Lock_t lock(m_Lock);
    if (m_ThreadState == 1)
    {
        m_ThreadState = 2;
        lock.unlock();
        m_Condition.notify_all();
        return false;
    }
    CheckClosing(lock);
    lock.unlock();
    m_Condition.notify_all();
    return true;
}

void ZixiOutZixiTsOutput::CheckClosing(Lock_t& lock)
{
    if (m_Closing)
    {
        // DestroyHandle sets invalid, which releases WaitForConnectionInvalid.
        DestroyHandle();
        // Stay put until the closer has seen state 0 (or the thread is to pause). The count, not
        // m_Closing, tells: a closer may clear m_Closing and the next one set it again before
        // this thread wakes, and that next closer waits for this thread.
        const uint64_t closes = m_ClosesSeen;
        lock.unlock();
        m_Condition.notify_all();
        lock.lock();
        m_Condition.wait(lock, [this, closes] { return m_ClosesSeen != closes || m_ThreadState == 1; });
        return;
    }
    CheckConnectionState(lock);
}

void ZixiOutZixiTsOutput::CheckConnectionState(Lock_t& lock)
{
    switch (m_ConnectionState)
    {
    case Qor::ZIXI_CONNECTION_STATE_INVALID:
        m_Condition.wait(lock, [this] {
            return m_ConnectionState != Qor::ZIXI_CONNECTION_STATE_INVALID || m_Closing || m_ThreadState == 1;
        });
        return;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTING:
        // Every attempt, successful or not, is followed by one check interval, which paces tries
        // across remotes.
        Connect(lock);
        WaitChecked(lock);
        return;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTED:
        // A live stream reported below connected is rebuilt for the same remote, counting a
        // reconnection.
        if (m_Handle->GetStatus(false).m_ConnectionState < Qor::ZIXI_CONNECTION_STATE_CONNECTED)
        {
            RecreateHandle(); // same remote
        }
        WaitChecked(lock);
        return;
    default:
        return;
    }
}

void ZixiOutZixiTsOutput::WaitChecked(Lock_t& lock)
{
    m_Condition.wait_for(lock, std::chrono::milliseconds(m_Intervals.m_CheckIntervalMs),
                         [this] { return m_Closing || m_ThreadState == 1 || m_CheckNow; });
    m_CheckNow = false;
}

void ZixiOutZixiTsOutput::Connect(Lock_t& lock)
{
    // This pointer is used with the lock released. Closers wait for invalid, which only the worker
    // sets, so the handle is not destroyed meanwhile.
    ZixiOutHandle* handle = m_Handle.get();
    uint64_t index = m_CurrentRemoteIndex;
    if (!m_Config.m_Remotes.empty() && !ZixiPlugin::NamedRemoteFrom(m_Config.m_Remotes, index))
    {
        // Every remote waits for its host to resolve: looked at again at the next check. (No
        // remote at all fails below, as a remote that cannot be opened does.)
        return;
    }
    m_CurrentRemoteIndex = index;
    // The configuration only changes after this thread has passed through state 0.
    lock.unlock();
    const Qor::ZixiConnectionError_e result = handle->OpenStream(m_Config, index);
    lock.lock();
    m_ConnectionError = result;
    // A failed open, or an open with nothing to adopt, moves to the next remote and rebuilds the
    // handle.
    if (result == Qor::ZIXI_CONNECTION_ERROR_NONE && handle->AdoptOpenedStream())
    {
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTED;
        m_OpenLog.Clear();
        return;
    }
    LoopCurrentRemoteIndex();
    RecreateHandle();
}

void ZixiOutZixiTsOutput::LoopCurrentRemoteIndex()
{
    // Wraps around: with 3 remotes, index 2 becomes 0; with none, it stays 0.
    m_CurrentRemoteIndex = m_CurrentRemoteIndex + 1 < m_Config.m_Remotes.size() ? m_CurrentRemoteIndex + 1 : 0;
}

void ZixiOutZixiTsOutput::RecreateHandle()
{
    if (m_Handle)
    {
        m_Handle->CloseStream();
    }
    // Each rebuild adds one to m_ReconnectCount; DestroyHandle resets it to 0.
    m_Handle.reset(new ZixiOutHandle(&m_OpenLog));
    ++m_ReconnectCount;
    m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
}

void ZixiOutZixiTsOutput::DestroyHandle()
{
    if (m_Handle)
    {
        m_Handle->CloseStream();
        m_Handle.reset();
    }
    m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_INVALID;
    m_ReconnectCount = 0;
}

// Setting connecting wakes the worker from its invalid wait, starting again at the first remote.
void ZixiOutZixiTsOutput::CreateHandle(const Qor::ZixiOutputConfig_t& config)
{
    {
        Lock_t lock(m_Lock);
        m_Config = config;
        m_CurrentRemoteIndex = 0;
        m_Handle.reset(new ZixiOutHandle(&m_OpenLog));
        m_OpenLog.Clear();
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
    }
    m_Condition.notify_all();
}

void ZixiOutZixiTsOutput::RequestCloseHandle()
{
    {
        Lock_t lock(m_Lock);
        m_Closing = true;
    }
    m_Condition.notify_all();
}

// Bumping m_ClosesSeen lets the worker parked in CheckClosing leave.
void ZixiOutZixiTsOutput::WaitForConnectionInvalid()
{
    {
        Lock_t lock(m_Lock);
        m_Condition.wait(lock, [this] { return m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_INVALID; });
        m_Closing = false;
        ++m_ClosesSeen;
    }
    m_Condition.notify_all();
}

// The worker answers with 2 on its next pass, even if it was parked waiting.
void ZixiOutZixiTsOutput::PauseThread()
{
    {
        Lock_t lock(m_Lock);
        m_ThreadState = 1;
    }
    m_Condition.notify_all();
}

void ZixiOutZixiTsOutput::WaitForThreadPaused()
{
    Lock_t lock(m_Lock);
    m_Condition.wait(lock, [this] { return m_ThreadState == 2; });
}
