#ifndef VIDEOLAN_RIST_WORKER_SYNC_H
#define VIDEOLAN_RIST_WORKER_SYNC_H

// What the RIST TS input and output share with their worker thread: one lock, one condition
// variable, the thread's state (run, pause requested, paused, sleep requested, asleep), and the
// waits of the connection protocol.
//
// Configure and destruction ask the thread to sleep (or pause) and wait until it says it does,
// so that they never replace a socket group the thread is using with the lock released.

#include "ZuFunctor.h"
#include "ZuThreadStart.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

enum VideoLanRistThreadState_e
{
    RIST_THREAD_RUN = 0,
    RIST_THREAD_PAUSE_REQUESTED = 1,
    RIST_THREAD_PAUSED = 2,
    RIST_THREAD_SLEEP_REQUESTED = 3,
    RIST_THREAD_ASLEEP = 4,
};

// Waits of the connection protocol (ms): after connecting a group, after recreating one, and
// between two checks of a connected one. Tests shorten them; they apply to inputs and outputs
// created afterwards.
struct VideoLanRistTiming_t
{
    unsigned int connectWait = 500;
    unsigned int recreateWait = 1000;
    unsigned int checkInterval = 1000;

    static void Set(const VideoLanRistTiming_t& timing);
    static VideoLanRistTiming_t Get();
    // The same pause for all three (tests).
    static VideoLanRistTiming_t All(unsigned int milliseconds)
    {
        VideoLanRistTiming_t timing;
        timing.connectWait = milliseconds;
        timing.recreateWait = milliseconds;
        timing.checkInterval = milliseconds;
        return timing;
    }
};

// Sets the waits for as long as it lives, then puts back those it found (tests).
class VideoLanRistTimingScope
{
public:
    explicit VideoLanRistTimingScope(const VideoLanRistTiming_t& timing)
        : m_Before(VideoLanRistTiming_t::Get())
    {
        VideoLanRistTiming_t::Set(timing);
    }
    ~VideoLanRistTimingScope() { VideoLanRistTiming_t::Set(m_Before); }
    VideoLanRistTimingScope(const VideoLanRistTimingScope&) = delete;
    VideoLanRistTimingScope& operator=(const VideoLanRistTimingScope&) = delete;

private:
    VideoLanRistTiming_t m_Before;
};

// Notifies every waiter when the operation ends, however it ends.
class VideoLanRistNotifyAll
{
public:
    explicit VideoLanRistNotifyAll(std::condition_variable& condition)
        : m_Condition(condition)
    {
    }
    ~VideoLanRistNotifyAll() { m_Condition.notify_all(); }
    VideoLanRistNotifyAll(const VideoLanRistNotifyAll&) = delete;
    VideoLanRistNotifyAll& operator=(const VideoLanRistNotifyAll&) = delete;

private:
    std::condition_variable& m_Condition;
};

struct VideoLanRistWorkerSync
{
    enum Turn_e
    {
        TURN_WORK,     // running: do the connection step
        TURN_CONTINUE, // the body returns true
        TURN_PAUSE,    // the body returns false: the thread pauses
    };

    std::mutex mutex;
    std::condition_variable condition;
    uint32_t state = RIST_THREAD_RUN;

    // Sets the state under the lock and wakes every waiter.
    void Request(VideoLanRistThreadState_e wanted);
    // Waits, without time limit, until the thread reports the state.
    void WaitFor(VideoLanRistThreadState_e reached);
    // A pause of the thread's connection step (lock held; released while it waits): a
    // Configure or the end asks the thread to sleep or pause, which ends the wait at once, so
    // neither waits out a connect or recreate pause on the caller's thread.
    void PauseTurn(std::unique_lock<std::mutex>& lock, unsigned int milliseconds);
    // A status poll's hold of the lock, which the thread keeps across the library's work on the
    // socket (a configuration, a connect, a socket made anew, each of which may wait for other
    // contexts being made or destroyed): the poll runs on the timer thread every failover check
    // shares, so it does not wait, and false says the lock is busy (the figures stay as last
    // read). A reset of the statistics (an operator's, rare) waits, so that it is not lost.
    template<class Status>
    bool LockForStatus(std::unique_lock<std::mutex>& lock, const Status& status)
    {
        bool reset = status.resetStatistics;
        for (const auto& link : status.linksStatus)
        {
            reset = reset || link.second.resetStatistics;
        }
        lock = std::unique_lock<std::mutex>(mutex, std::defer_lock);
        if (reset)
        {
            lock.lock();
            return true;
        }
        return lock.try_lock();
    }
    // The thread's handling of the state at the top of a turn (lock held; released while it
    // sleeps a little when asleep).
    Turn_e Turn(std::unique_lock<std::mutex>& lock);
};

// The worker thread of an input or output. A thread that cannot be made (the process out of
// threads; said on the edges of that condition) is made again at the next configuration, and
// nothing waits for a thread that does not exist: a Configure or the end does the work itself.
// Made, held and cancelled from the owner's configuration path, one call at a time.
class VideoLanRistWorker
{
public:
    VideoLanRistWorker(VideoLanRistWorkerSync& sync, const Zu::CFunctor<bool()>& body, const std::string& name);
    VideoLanRistWorker(const VideoLanRistWorker&) = delete;
    VideoLanRistWorker& operator=(const VideoLanRistWorker&) = delete;

    // Makes and runs the thread unless it is there (at the caller's priority); whether it is.
    bool Ensure();
    // Asks the thread for `wanted` and waits until it reports `reached`; without a thread there
    // is nobody to wait for.
    void Hold(VideoLanRistThreadState_e wanted, VideoLanRistThreadState_e reached);
    // Ends and joins the thread, if there is one; none is made after.
    void Cancel();

private:
    VideoLanRistWorkerSync& m_Sync;
    Zu::CEnsuredThread m_Thread;
};

#endif
