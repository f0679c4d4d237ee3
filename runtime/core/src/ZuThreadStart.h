#ifndef ZU_THREAD_START_H
#define ZU_THREAD_START_H

// Threads made on demand (a pool's next worker, a look-up's thread, an input's receive thread)
// can fail to be made when the process or the system is out of threads or memory. std::thread
// then throws, and a throw that reaches a configuration handler or leaves a thread ends the
// process; a count or flag set before the throw stays wrong for good. Every such start goes
// through here instead: it never throws, the caller leaves its state as if it had not tried and
// tries again at its next occasion, and the failure is logged on its edges only (once when making
// threads begins to fail, once when it works again), never per try.

#include "ZuFunctor.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Zu
{
typedef std::function<void()> ThreadBody_t;
// The making of one thread: 0 when it was made, else the system's error number (a throw counts
// as a refusal too).
typedef std::function<int()> ThreadMaking_t;
// What every start goes through: the making itself unless a test sets a starter, which may
// refuse (return an error number) instead of calling it.
typedef std::function<int(const ThreadMaking_t& make)> ThreadStarter_t;

// Makes `thread` (empty on entry) run `body`; false when no thread could be made, `thread` left
// empty. `what` names the thread in the log line.
bool StartThread(std::thread& thread, const char* what, ThreadBody_t body);

// A thread made by other means (CThread's pthread_create), through the same starter and edges.
bool StartThreadWith(const char* what, const ThreadMaking_t& make);

// Tests: the starter of every later start (an empty one: the making itself again).
void SetThreadStarter(ThreadStarter_t starter);

// Paces the tries made from a busy path (each frame or packet) while a thread cannot be made: a
// failed try costs the system a stack's mapping, too much to pay per packet.
class CStartPace
{
public:
    explicit CStartPace(unsigned int periodMs = 100)
        : m_PeriodMs(periodMs)
    {
    }
    // True at most once per period (the first call included).
    bool Due();

private:
    const unsigned int m_PeriodMs;
    std::atomic<int64_t> m_LastMs{INT64_MIN / 2};
};

class CSchedule;
class CThread;

// A thread made by Ensure, for work that must go on although its thread could not be made when it
// was needed first: a later Ensure (the owner's next occasion) makes it instead of the work never
// running. Cancel (or the destructor) ends it for good.
class CEnsuredThread
{
public:
    CEnsuredThread(const CFunctor<bool()>& body, const std::string& name);
    ~CEnsuredThread();
    CEnsuredThread(const CEnsuredThread&) = delete;
    CEnsuredThread& operator=(const CEnsuredThread&) = delete;

    // Makes and runs the thread (at the caller's priority) unless it is there; false when none
    // could be made, or after Cancel.
    bool Ensure();
    // Whether the thread is there: a caller that would wait for it does the work itself without.
    bool IsMade() const;
    // Ends and joins the thread; from then on Ensure makes none. The thread's body may call
    // Ensure while this waits for it.
    void Cancel();

private:
    const CFunctor<bool()> m_Body;
    const std::string m_Name;
    mutable std::mutex m_Mutex;
    std::unique_ptr<CThread> m_pThread;
    bool m_Cancelled = false;
};

// The thread that drives a schedule (CSchedule::ProcessSchedule): an event of the schedule may
// call Ensure while Cancel waits for it.
class CScheduleThread : public CEnsuredThread
{
public:
    CScheduleThread(CSchedule& schedule, const std::string& name);
};
} // namespace Zu

#endif
