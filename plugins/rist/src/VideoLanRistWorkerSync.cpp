/*
 * Implements the process-wide waits and the handshake between an owner and its worker thread.
 * Request sets a state and wakes waiters, and WaitFor blocks until that state is reported. Turn,
 * at the top of each thread turn, turns a requested state into a reached one, and PauseTurn ends
 * early once anything but run is asked.
 */
#include "VideoLanRistWorkerSync.h"

#include "ZuThread.h"

#include <chrono>

namespace
{
// The waits are process-wide, read and written only under this lock.
std::mutex g_TimingMutex;
VideoLanRistTiming_t g_Timing;
const unsigned int ASLEEP_STEP_MS = 100;
} // namespace

void VideoLanRistTiming_t::Set(const VideoLanRistTiming_t& timing)
{
    std::lock_guard<std::mutex> lock(g_TimingMutex);
    g_Timing = timing;
}

VideoLanRistTiming_t VideoLanRistTiming_t::Get()
{
    std::lock_guard<std::mutex> lock(g_TimingMutex);
    return g_Timing;
}

void VideoLanRistWorkerSync::Request(VideoLanRistThreadState_e wanted)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Declared after the lock guard, so notify_all runs before the mutex is released.
    VideoLanRistNotifyAll notify(condition);
    state = wanted;
}

void VideoLanRistWorkerSync::WaitFor(VideoLanRistThreadState_e reached)
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this, reached] { return state == static_cast<uint32_t>(reached); });
}

void VideoLanRistWorkerSync::PauseTurn(std::unique_lock<std::mutex>& lock, unsigned int milliseconds)
{
    // Returns at once for any state but run; the lock is held again on return.
    condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state != RIST_THREAD_RUN; });
}

VideoLanRistWorkerSync::Turn_e VideoLanRistWorkerSync::Turn(std::unique_lock<std::mutex>& lock)
{
    switch (state)
    {
    // Reporting the reached state here is what WaitFor in Hold is waiting for.
    case RIST_THREAD_PAUSE_REQUESTED:
        state = RIST_THREAD_PAUSED;
        return TURN_PAUSE;
    case RIST_THREAD_PAUSED:
        return TURN_PAUSE;
    case RIST_THREAD_SLEEP_REQUESTED:
        state = RIST_THREAD_ASLEEP;
        return TURN_CONTINUE;
    case RIST_THREAD_ASLEEP:
        // Released while asleep so Configure can take the lock and replace the group.
        lock.unlock();
        Zu::CThread::Sleep(ASLEEP_STEP_MS);
        lock.lock();
        return TURN_CONTINUE;
    default:
        return TURN_WORK;
    }
}

VideoLanRistWorker::VideoLanRistWorker(VideoLanRistWorkerSync& sync, const Zu::CFunctor<bool()>& body,
                                       const std::string& name)
    : m_Sync(sync)
    , m_Thread(body, name)
{
}

bool VideoLanRistWorker::Ensure()
{
    return m_Thread.Ensure();
}

void VideoLanRistWorker::Hold(VideoLanRistThreadState_e wanted, VideoLanRistThreadState_e reached)
{
    // Without a thread, setting the reached state directly keeps Hold from waiting forever.
    if (!m_Thread.IsMade())
    {
        m_Sync.Request(reached);
        return;
    }
    m_Sync.Request(wanted);
    m_Sync.WaitFor(reached);
}

void VideoLanRistWorker::Cancel()
{
    m_Thread.Cancel();
}
