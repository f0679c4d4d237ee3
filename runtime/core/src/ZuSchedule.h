#ifndef ZU_SCHEDULE_H
#define ZU_SCHEDULE_H

#include "ZuFunctor.h"
#include "ZuMutex.h"
#include "ZuPtrRef.h"
#include "ZuSemaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <pthread.h>
#include <vector>

namespace Zu
{
// Runs functors after given millisecond delays, once or at a fixed rate, on the one thread that
// drives the schedule: a CThread whose body is ProcessSchedule(), e.g.
//   Zu::CThread thread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler", ...);
// Events run one at a time, in the order of their triggers, outside the schedule's lock, so a
// functor may add and cancel events of the same schedule. They must not block for long: every
// other timer of the schedule waits behind them.
//
// Stopping an event before its owner goes away:
//   CEvent::Cancel() only marks the event. A run that has already started goes on, on the
//   schedule's thread, possibly while the owner is being destroyed. An owner that is about to
//   destroy what the functor uses must call CSchedule::CancelAndWait(event) instead: when it
//   returns the event will never run again and no run of it is in progress. It may be called
//   from any thread, including from a functor on the schedule's own thread (there it does not
//   wait for the calling run itself, so an event may stop itself without deadlock).
//   CancelAndWait must not be called while holding a lock that the event's functor takes.
class CSchedule
{
public:
    // Handle of one scheduled functor, shared between the schedule and the owner.
    class CEvent
    {
    public:
        struct Event_t
        {
            Event_t(const CFunctor<void()>& functor, uint64_t period, uint64_t trigger, bool repeat, bool cancelled);

            CFunctor<void()> m_Functor;
            uint64_t m_Period;              // nanoseconds
            std::atomic<uint64_t> m_Trigger; // nanoseconds of Time::GetTicks1G()
            bool m_Repeat;
            std::atomic<bool> m_Cancelled;
        };

        // A handle that was never scheduled: IsCancelled() is true; it holds no record.
        CEvent();
        // Due `period` milliseconds from now.
        CEvent(const CFunctor<void()>& functor, unsigned int period, bool repeat);
        CEvent(const CEvent& other) noexcept;
        CEvent(CEvent&& other) noexcept;
        CEvent& operator=(const CEvent& other) noexcept;
        CEvent& operator=(CEvent&& other) noexcept;
        ~CEvent();

        // Marks the event; it is dropped without running when it reaches the top of the heap.
        // It does not wait for a run in progress (see CSchedule::CancelAndWait).
        void Cancel();
        bool IsCancelled() const;
        // True when this event is due later than the other, so the heap's top is the earliest.
        bool operator<(const CEvent& other) const;
        // Milliseconds until the trigger, truncated; 0 when due.
        unsigned int GetTriggerDelay() const;
        void Execute();
        // Moves a repeating event one period on; the result is the repeat flag.
        bool Reschedule();

    private:
        friend class CSchedule;
        CPtrRef* m_pRef;
        Event_t* m_pEvent;
    };

    CSchedule()
        : m_Mutex(nullptr)
        , m_WakeSemaphore(0)
        , m_pRunning(nullptr)
        , m_RunningThread()
    {
    }

    // The driving thread is cancelled before. Pending events are released without running.
    ~CSchedule()
    {
        m_Heap.clear();
    }

    CSchedule(const CSchedule&) = delete;
    CSchedule& operator=(const CSchedule&) = delete;

    // Schedules `functor` `period` milliseconds from now; a repeating event runs again every
    // period after each due time (fixed rate). The result is the owner's handle.
    CEvent AddEvent(const CFunctor<void()>& functor, unsigned int period, bool repeat);
    // One step of the driving thread: drops cancelled events, waits for the earliest one or runs
    // it. Always true.
    bool ProcessSchedule();
    // Pending records, cancelled ones included until they are dropped.
    uint64_t GetEventCount();
    // Cancels the event and waits until a run of it in progress on another thread has ended.
    void CancelAndWait(const CEvent& event);
    // Whether the event runs now. A cancelled event that does not run now never will.
    bool IsRunning(const CEvent& event);

private:
    // Lets the condition variable release and retake the schedule's lock.
    struct CLockAdapter
    {
        CMutex& m_Mutex;
        void lock()
        {
            m_Mutex.Lock();
        }
        void unlock()
        {
            m_Mutex.Unlock();
        }
    };

    CMutex m_Mutex;
    CSemaphore m_WakeSemaphore;
    std::vector<CEvent> m_Heap;
    // The record being run and the thread running it; both under m_Mutex.
    std::condition_variable_any m_RunDone;
    CEvent::Event_t* m_pRunning;
    pthread_t m_RunningThread;
};

// The event record's deleter lives in the runtime library.
template<>
struct CPtrRef::Deleter_t<CSchedule::CEvent::Event_t>
{
    static void Delete(void* object);
};
} // namespace Zu

#endif
