#ifndef ZU_THREAD_H
#define ZU_THREAD_H

#include "ZuFunctor.h"
#include "ZuSemaphore.h"
#include "ZuUncopyable.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <typeinfo>

namespace Zu
{
// A worker thread that calls its body again and again. It is created paused and starts with
// the first Run(); the body pauses it by returning false and a later Run() resumes it. Cancel()
// asks the loop to end, wakes the thread with SIGUSR1 (which makes Sleep(), the semaphore waits
// and the schedule's wait return early) and joins it.
//
// Priorities use one scale on which a bigger number is more urgent: under normal time sharing
// p means the nice value -p (-19 .. 20, normal 1); when the creating thread runs under a
// real-time policy, p is the real-time priority under that policy.
//
// Owners call Cancel() before destroying the object. The destructor stops a thread that is
// still there the same cooperative way; only a thread that ignores the wake-up for about four
// seconds is then cancelled by the platform, and only at a cancellation point (deferred), never
// asynchronously. A subclass whose body or ExecuteThread() uses its own members must Cancel()
// in its own destructor, since those members are gone by the time this destructor runs.
class CThread : private CUncopyable
{
public:
    CThread(const CFunctor<bool()>& body, const std::string& name, int priority);
    virtual ~CThread();

    // Starts (first call) or resumes the thread. A Run() that arrives while the body is running
    // is never lost: if that body call returns false the thread calls it again instead of pausing.
    void Run();
    // The body call in progress completes; then the thread waits for the next Run().
    void Pause();
    // Ends and joins the thread; true when it has ended and was joined, and also when there is no
    // thread (never created or already joined). False when it did not end within the wake-up
    // attempts (about 4 s; it still ends by itself once its body returns) or when called from
    // the thread itself (the loop ends after the current body call).
    bool Cancel();
    // Sends the wake-up signal until the loop has ended (at most 12 attempts, 4095 ms in all).
    // False when there is no thread, or when it did not end.
    bool Signal();
    // Waits for the thread to end; true when it was joined.
    bool Join();
    // A thread exists and has not been joined.
    bool IsValid() const;
    // Restricts this object's thread to one CPU (0 to 1023).
    bool SetAffinity(unsigned int cpu);

    // Helpers acting on the calling thread.
    // False when a signal cut the sleep short; the rest is not slept.
    static bool Sleep(unsigned int milliseconds);
    static bool Yield();
    static int GetPriority();
    static int GetLowestPriority();
    static int GetNormalPriority();
    static int GetHighestPriority();
    static int GetValidPriority(int priority);
    // The platform keeps the first 15 characters.
    static bool SetName(const std::string& name);
    static std::string GetTypeName(const std::type_info& type);
    // CPU numbers above 1023 are ignored.
    static bool SetAffinity(const std::set<unsigned int>& cpus);
    // The affinity of process 1.
    static bool SetDefaultAffinity();
    static std::set<unsigned int> GetAffinity();

protected:
    void Init();
    void EnterThread();
    virtual void ExecuteThread();
    void ExitThread();
    bool IsCancelRequested() const
    {
        return m_Cancel.load();
    }

private:
    static void* ThreadFunc(void* object);

    // Bit 0 is "paused"; the bits above count Run() calls, so that the loop can tell whether a
    // Run() arrived during a body call that asks to pause.
    static constexpr uint64_t PAUSED = 1;
    static constexpr uint64_t RUN_STEP = 2;

    struct Platform_t;
    Platform_t* m_pPlatform;
    CFunctor<bool()> m_Body;
    std::string m_Name;
    int m_Priority;
    CSemaphore m_RunSemaphore;
    std::atomic<uint64_t> m_State;
    std::atomic<bool> m_Cancel;
};
} // namespace Zu

#endif
