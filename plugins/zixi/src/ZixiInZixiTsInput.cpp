/*
 * Receives a Zixi stream on one worker thread and passes its TS data to m_Extractor, which calls
 * back SendPackets and ProcessTsExtractorStatus. Configure, Start/Stop and GetStatus change shared
 * fields under m_Lock and wake the worker through m_Condition. The worker's CheckThreadState acts
 * on the connection state: wait, connect, or read and forward. m_StatusLock guards the reported
 * fields and is taken either alone or inside m_Lock, never the other way round. Calls that may
 * block are made on a shared_ptr copy with m_Lock released; a handle replaced in the meantime
 * makes the worker discard their result.
 */
#include "ZixiInZixiTsInput.h"

#include "ZixiCommon.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"
#include "ZuTime.h"

#include <chrono>

ZixiInZixiTsInput::ZixiInZixiTsInput()
    : ZixiInZixiTsInput(Intervals_t())
{
}

// m_ThreadState is 0 while running, 1 once a pause is asked for, and 2 once the worker has
// acknowledged the pause.
ZixiInZixiTsInput::ZixiInZixiTsInput(const Intervals_t& intervals)
    : m_Intervals(intervals)
    , m_Thread(Zu::MakeFunctor<&ZixiInZixiTsInput::CheckThreadState>(this), "QOR-ZixiIn", Zu::CThread::GetPriority())
    , m_ThreadState(0)
    , m_ForwardRequested(false)
    , m_Forwarding(false)
    , m_ConnectionState(Qor::ZIXI_CONNECTION_STATE_INVALID)
    , m_DecryptionState(Qor::ZIXI_DECRYPTION_STATE_UNSECURED)
    , m_ConnectionError(Qor::ZIXI_CONNECTION_ERROR_NONE)
    , m_ReconnectionCount(0)
    , m_CurrentRemoteIndex(0)
    , m_ReadBuffer(READ_BUFFER_SIZE)
{
    m_Extractor.SubscribeRuns(Zu::MakeFunctor<&ZixiInZixiTsInput::SendPackets>(this));
    m_Extractor.SubscribeStatus(Zu::MakeFunctor<&ZixiInZixiTsInput::ProcessTsExtractorStatus>(this));
    // The thread starts only after both extractor subscriptions, so its first read already has
    // somewhere to go.
    m_Thread.Run();
}

// Order matters here. Stop waits out any forward in progress, and the handle is disconnected
// outside the lock. The worker is then paused and its pause awaited before the thread is
// cancelled, so cancellation never lands while the worker is inside a pass.
ZixiInZixiTsInput::~ZixiInZixiTsInput()
{
    Stop();
    std::shared_ptr<ZixiInHandle> handle;
    {
        Lock_t lock(m_Lock);
        handle = m_Handle;
    }
    // Outside the lock: a connect in progress on this handle returns first, and the worker
    // must be able to take the lock again to see the pause asked for.
    if (handle)
    {
        handle->Disconnect();
    }
    handle.reset();
    PauseThread();
    WaitForThreadPaused();
    m_Thread.Cancel();
    m_Extractor.UnsubscribeRuns(Zu::MakeFunctor<&ZixiInZixiTsInput::SendPackets>(this));
    m_Extractor.UnsubscribeStatus(Zu::MakeFunctor<&ZixiInZixiTsInput::ProcessTsExtractorStatus>(this));
}

void ZixiInZixiTsInput::Start()
{
    RequestForwardPackets(true);
}

void ZixiInZixiTsInput::Stop()
{
    RequestForwardPackets(false);
    WaitForForwardingPacketsCompleted();
}

void ZixiInZixiTsInput::Configure(const Qor::ZixiInputConfig_t& config)
{
    {
        Lock_t lock(m_Lock);
        // Each new configuration starts the search from the first remote again.
        m_Config = config;
        m_CurrentRemoteIndex = 0;
        // Dropped, not disconnected here: a connect in progress holds the SDK handle, and the
        // handle's end (its disconnect) then waits on the worker for that connect to return.
        m_Handle.reset();
        m_Log.Clear();
        m_Handle = std::make_shared<ZixiInHandle>(config, &m_Log);
        const bool configured = m_Handle->IsConfigured();
        // A handle whose set-up failed is dropped, and INVALID makes the worker sleep on
        // m_Condition until the next Configure.
        if (!configured)
        {
            m_Handle.reset();
        }
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_ConnectionState = configured ? Qor::ZIXI_CONNECTION_STATE_CONNECTING : Qor::ZIXI_CONNECTION_STATE_INVALID;
    }
    m_Condition.notify_all();
}

// The reported remote index is one-based, so index 0 is reported as 1. A decryption state other
// than SECURED or ERROR is reported as UNSECURED. SDK statistics are read only while connected,
// and they are zeroed when forwarding is off.
Qor::ZixiInputStatus_t ZixiInZixiTsInput::GetStatus(bool reset)
{
    Qor::ZixiInputStatus_t status;
    uint64_t reconnections = 0;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        status.m_ConnectionState = m_ConnectionState;
        status.m_CurrentRemoteIndex = m_CurrentRemoteIndex.load() + 1;
        status.m_ConnectionError = m_ConnectionError;
        status.m_DecryptionState = m_DecryptionState == Qor::ZIXI_DECRYPTION_STATE_SECURED ||
                                           m_DecryptionState == Qor::ZIXI_DECRYPTION_STATE_ERROR
                                       ? m_DecryptionState
                                       : Qor::ZIXI_DECRYPTION_STATE_UNSECURED;
        reconnections = m_ReconnectionCount;
    }
    Qor::ZixiInputStatus_t raw;
    if (status.m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED)
    {
        std::shared_ptr<ZixiInHandle> handle;
        bool stopped = false;
        {
            Lock_t lock(m_Lock);
            handle = m_Handle;
            stopped = !m_ForwardRequested;
        }
        if (handle)
        {
            raw = handle->GetStatus(stopped);
        }
    }
    // Handle recreations plus the SDK's own reconnects: for example, 2 + 3 = 5.
    reconnections += raw.m_Reconnections;
    status.m_UpTime = raw.m_UpTime;
    status.m_RoundTripTime = raw.m_RoundTripTime;
    status.m_Jitter = raw.m_Jitter;
    std::lock_guard<std::mutex> lock(m_StatusLock);
    const Qor::ZixiInputStatus_t& base = m_Baseline;
    // Counters are reported since the baseline. With a baseline of 10 dropped packets, a raw 25
    // gives 15, and a raw 4 after a new connection gives 4. A reset stores this call's raw values,
    // so the next call starts from zero.
    ZixiPlugin::ApplyBaseline(status, raw, base);
    status.m_ReceivedPackets = ZixiPlugin::ResetStat(raw.m_ReceivedPackets, base.m_ReceivedPackets);
    status.m_ReceivedBytes = ZixiPlugin::ResetStat(raw.m_ReceivedBytes, base.m_ReceivedBytes);
    status.m_Reconnections = ZixiPlugin::ResetStat(reconnections, base.m_Reconnections);
    if (reset)
    {
        m_Baseline = raw;
        m_Baseline.m_Reconnections = reconnections;
    }
    return status;
}

void ZixiInZixiTsInput::SubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    m_TpPerZixiPacketDelegate.Subscribe(functor);
}

void ZixiInZixiTsInput::UnsubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    m_TpPerZixiPacketDelegate.Unsubscribe(functor);
}

void ZixiInZixiTsInput::ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status)
{
    // Passes on the extractor's count of TS packets per received packet.
    m_TpPerZixiPacketDelegate(static_cast<unsigned long>(status.m_TsPacketsPerPacket));
}

void ZixiInZixiTsInput::PauseThread()
{
    {
        Lock_t lock(m_Lock);
        m_ThreadState = 1;
    }
    m_Condition.notify_all();
}

void ZixiInZixiTsInput::WaitForThreadPaused()
{
    Lock_t lock(m_Lock);
    // Pairs with CheckThreadState, which sets state 2 and then notifies.
    m_Condition.wait(lock, [this] { return m_ThreadState == 2; });
}

void ZixiInZixiTsInput::RequestForwardPackets(bool on)
{
    {
        Lock_t lock(m_Lock);
        m_ForwardRequested = on;
    }
    m_Condition.notify_all();
}

void ZixiInZixiTsInput::WaitForForwardingPacketsCompleted()
{
    Lock_t lock(m_Lock);
    // m_Forwarding is set only by the worker around PutBuffer, so returning from here means no
    // forward is running.
    m_Condition.wait(lock, [this] { return !m_Forwarding; });
}

// Returns false once a pause is acknowledged. Every pass ends with a notify so that waiters on the
// pause or on forwarding see the change.
bool ZixiInZixiTsInput::CheckThreadState()
{
    Lock_t lock(m_Lock);
    if (m_ThreadState == 1)
    {
        m_ThreadState = 2;
        lock.unlock();
        m_Condition.notify_all();
        return false;
    }
    CheckConnectionState(lock);
    lock.unlock();
    m_Condition.notify_all();
    return true;
}

void ZixiInZixiTsInput::CheckConnectionState(Lock_t& lock)
{
    Qor::ZixiConnectionState_e state;
    {
        std::lock_guard<std::mutex> status(m_StatusLock);
        state = m_ConnectionState;
    }
    switch (state)
    {
    case Qor::ZIXI_CONNECTION_STATE_INVALID:
        // Sleeps until some call notifies, typically Configure.
        m_Condition.wait(lock);
        return;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTING:
        Connect(lock);
        return;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTED:
        CheckPacketState(lock);
        return;
    default:
        return;
    }
}

void ZixiInZixiTsInput::WaitMs(Lock_t& lock, unsigned milliseconds)
{
    m_Condition.wait_for(lock, std::chrono::milliseconds(milliseconds));
}

// Remotes without a host are skipped, starting from the current index. A failure records the error
// and moves to the next remote unless the failure came from decryption. It then waits the retry
// interval and replaces the handle. For example, with 3 remotes, a failure at index 2 moves to
// index 0.
void ZixiInZixiTsInput::Connect(Lock_t& lock)
{
    if (m_Config.m_Remotes.empty() || !m_Handle)
    {
        // Nothing to try until a new configuration: look again later, do not spin.
        WaitMs(lock, m_Intervals.m_EmptyRemotesWaitMs);
        return;
    }
    uint64_t index = m_CurrentRemoteIndex.load();
    if (!ZixiPlugin::NamedRemoteFrom(m_Config.m_Remotes, index))
    {
        // Every remote waits for its host to resolve.
        WaitMs(lock, m_Intervals.m_EmptyRemotesWaitMs);
        return;
    }
    {
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_CurrentRemoteIndex = index;
    }
    const std::shared_ptr<ZixiInHandle> handle = m_Handle;
    const Qor::ZixiInputRemote_t remote = m_Config.m_Remotes[index];
    lock.unlock();
    const Qor::ZixiConnectionError_e result = handle->Connect(remote);
    // Checked before relocking, while the copied handle is still held.
    const bool decryptionError = result != Qor::ZIXI_CONNECTION_ERROR_NONE &&
                                 handle->GetStatus(false).m_DecryptionState == Qor::ZIXI_DECRYPTION_STATE_ERROR;
    lock.lock();
    // The result belongs to a handle that has been replaced, or the worker is pausing, so nothing
    // here may change state.
    if (handle != m_Handle || m_ThreadState != 0)
    {
        // Configured anew (or ending) meanwhile.
        return;
    }
    if (result == Qor::ZIXI_CONNECTION_ERROR_NONE)
    {
        m_Log.Clear();
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTED;
        m_ConnectionError = Qor::ZIXI_CONNECTION_ERROR_NONE;
        return;
    }
    {
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_ConnectionError = result;
        if (!decryptionError)
        {
            LoopCurrentRemoteIndex(); // a wrong key stays on the same remote
        }
    }
    WaitMs(lock, m_Intervals.m_RetryIntervalMs);
    RecreateHandle();
}

// While forwarding is off, the connection is only probed: "already connected" maps to no error,
// and only DISCONNECTED counts as lost. While forwarding, reads that have nothing yet poll again
// after a pause, and failures lead to a new handle after the retry interval.
void ZixiInZixiTsInput::CheckPacketState(Lock_t& lock)
{
    // A current index beyond the remote list sends the worker back to connecting.
    if (!m_Handle || m_CurrentRemoteIndex.load() >= m_Config.m_Remotes.size())
    {
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
        return;
    }
    if (!m_ForwardRequested)
    {
        const std::shared_ptr<ZixiInHandle> handle = m_Handle;
        const Qor::ZixiInputRemote_t remote = m_Config.m_Remotes[m_CurrentRemoteIndex.load()];
        lock.unlock();
        const bool lost = handle->Connect(remote) == Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
        lock.lock();
        if (lost && handle == m_Handle)
        {
            std::lock_guard<std::mutex> status(m_StatusLock);
            m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
        }
        WaitMs(lock, m_Intervals.m_ProbeIntervalMs);
        return;
    }
    unsigned int length = 0;
    const int read = m_Handle->Read(m_ReadBuffer, length);
    if (read == 1)
    {
        WaitMs(lock, m_Intervals.m_ReadPollMs);
        return;
    }
    if (read != 0)
    {
        if (m_Handle->GetStatus(false).m_DecryptionState == Qor::ZIXI_DECRYPTION_STATE_ERROR)
        {
            std::lock_guard<std::mutex> status(m_StatusLock);
            m_DecryptionState = Qor::ZIXI_DECRYPTION_STATE_ERROR;
        }
        WaitMs(lock, m_Intervals.m_RetryIntervalMs);
        RecreateHandle();
        return;
    }
    const Qor::ZixiDecryptionState_e decryption = m_Handle->GetStatus(false).m_DecryptionState;
    {
        std::lock_guard<std::mutex> status(m_StatusLock);
        m_DecryptionState = decryption;
    }
    const unsigned long arrival = Zu::Time::GetTicks27M();
    // A length that is not a whole number of TS packets, or that exceeds the buffer, is logged and
    // the data dropped.
    if (length % Qor::TsPacket::SIZE != 0 || length > m_ReadBuffer.GetSize())
    {
        m_Log.Print("zixi_read data length error");
        return;
    }
    // The lock is released during PutBuffer so that Stop and GetStatus are not blocked.
    // m_Forwarding lets Stop wait for it to return.
    m_Forwarding = true;
    lock.unlock();
    m_Extractor.PutBuffer(m_ReadBuffer.Head(length), arrival);
    lock.lock();
    m_Forwarding = false;
}

// Runs with m_Lock held. A new handle from the current configuration counts as a reconnection and
// returns to CONNECTING; one whose set-up failed leaves the input INVALID.
void ZixiInZixiTsInput::RecreateHandle()
{
    if (m_Handle)
    {
        m_Handle->Disconnect();
        m_Handle.reset();
    }
    m_Handle = std::make_shared<ZixiInHandle>(m_Config, &m_Log);
    const bool configured = m_Handle->IsConfigured();
    if (!configured)
    {
        m_Handle.reset();
    }
    std::lock_guard<std::mutex> status(m_StatusLock);
    if (configured)
    {
        ++m_ReconnectionCount;
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_CONNECTING;
    }
    else
    {
        m_ConnectionState = Qor::ZIXI_CONNECTION_STATE_INVALID;
    }
}

// Wraps to the first remote: with 3 remotes, index 2 becomes 0. Callers hold m_StatusLock, which
// GetStatus takes to read the index.
void ZixiInZixiTsInput::LoopCurrentRemoteIndex()
{
    const uint64_t next = m_CurrentRemoteIndex.load() + 1;
    m_CurrentRemoteIndex = next < m_Config.m_Remotes.size() ? next : 0;
}
