#include "ZuSchedule.h"

#include "ZuTime.h"

#include <algorithm>
#include <utility>

namespace
{
const uint64_t NS_PER_MS = 1000000ULL;

// An event's record and its reference block in one allocation: routes and endpoints keep
// thousands of timers.
struct EventBlock_t : Zu::CPtrRef
{
    EventBlock_t(const Zu::CFunctor<void()>& functor, uint64_t period, uint64_t trigger, bool repeat)
        : Zu::CPtrRef(&m_Event, nullptr, &Delete)
        , m_Event(functor, period, trigger, repeat, false)
    {
    }

    static void Delete(void* block)
    {
        delete static_cast<EventBlock_t*>(static_cast<Zu::CPtrRef*>(block));
    }

    Zu::CSchedule::CEvent::Event_t m_Event;
};
} // namespace

namespace Zu
{
void CPtrRef::Deleter_t<CSchedule::CEvent::Event_t>::Delete(void* object)
{
    // Destroying the record releases its functor's holder first.
    delete static_cast<CSchedule::CEvent::Event_t*>(object);
}

CSchedule::CEvent::Event_t::Event_t(const CFunctor<void()>& functor, uint64_t period, uint64_t trigger, bool repeat,
                                    bool cancelled)
    : m_Functor(functor)
    , m_Period(period)
    , m_Trigger(trigger)
    , m_Repeat(repeat)
    , m_Cancelled(cancelled)
{
}

// Owners keep a handle per timer they may start, most of which never run (an idle route's), so
// an empty handle holds no record: it reads as cancelled and every operation on it does nothing.
CSchedule::CEvent::CEvent()
    : m_pRef(nullptr)
    , m_pEvent(nullptr)
{
}

CSchedule::CEvent::CEvent(const CFunctor<void()>& functor, unsigned int period, bool repeat)
    : m_pRef(nullptr)
    , m_pEvent(nullptr)
{
    const uint64_t periodNs = static_cast<uint64_t>(period) * NS_PER_MS;
    EventBlock_t* block = new EventBlock_t(functor, periodNs, Time::GetTicks1G() + periodNs, repeat);
    m_pEvent = &block->m_Event;
    m_pRef = block;
}

CSchedule::CEvent::CEvent(const CEvent& other) noexcept
    : m_pRef(other.m_pRef)
    , m_pEvent(other.m_pEvent)
{
    if (m_pRef != nullptr)
    {
        m_pRef->AddRef();
    }
}

CSchedule::CEvent::CEvent(CEvent&& other) noexcept
    : m_pRef(other.m_pRef)
    , m_pEvent(other.m_pEvent)
{
    other.m_pRef = nullptr;
    other.m_pEvent = nullptr;
}

CSchedule::CEvent& CSchedule::CEvent::operator=(const CEvent& other) noexcept
{
    if (m_pRef != other.m_pRef)
    {
        if (other.m_pRef != nullptr)
        {
            other.m_pRef->AddRef();
        }
        CPtrRef::Release(m_pRef);
        m_pRef = other.m_pRef;
    }
    m_pEvent = other.m_pEvent;
    return *this;
}

CSchedule::CEvent& CSchedule::CEvent::operator=(CEvent&& other) noexcept
{
    if (this != &other)
    {
        CPtrRef* old = m_pRef;
        m_pRef = other.m_pRef;
        m_pEvent = other.m_pEvent;
        other.m_pRef = nullptr;
        other.m_pEvent = nullptr;
        CPtrRef::Release(old);
    }
    return *this;
}

CSchedule::CEvent::~CEvent()
{
    CPtrRef::Release(m_pRef);
}

// An empty handle (never scheduled, or emptied by a move) behaves like a cancelled one that
// runs nothing.
void CSchedule::CEvent::Cancel()
{
    if (m_pEvent != nullptr)
    {
        m_pEvent->m_Cancelled = true;
    }
}

bool CSchedule::CEvent::IsCancelled() const
{
    return m_pEvent == nullptr || m_pEvent->m_Cancelled;
}

bool CSchedule::CEvent::operator<(const CEvent& other) const
{
    return m_pEvent->m_Trigger.load(std::memory_order_relaxed) > other.m_pEvent->m_Trigger.load(std::memory_order_relaxed);
}

unsigned int CSchedule::CEvent::GetTriggerDelay() const
{
    if (m_pEvent == nullptr)
    {
        return 0;
    }
    const uint64_t trigger = m_pEvent->m_Trigger.load(std::memory_order_relaxed);
    const uint64_t now = Time::GetTicks1G();
    if (trigger <= now)
    {
        return 0;
    }
    return static_cast<unsigned int>((trigger - now) / NS_PER_MS);
}

void CSchedule::CEvent::Execute()
{
    if (m_pEvent != nullptr)
    {
        m_pEvent->m_Functor();
    }
}

bool CSchedule::CEvent::Reschedule()
{
    if (m_pEvent == nullptr)
    {
        return false;
    }
    if (m_pEvent->m_Repeat)
    {
        m_pEvent->m_Trigger.fetch_add(m_pEvent->m_Period, std::memory_order_relaxed);
    }
    return m_pEvent->m_Repeat;
}

CSchedule::CEvent CSchedule::AddEvent(const CFunctor<void()>& functor, unsigned int period, bool repeat)
{
    CEvent event(functor, period, repeat);
    m_Mutex.Lock();
    m_Heap.push_back(event);
    std::push_heap(m_Heap.begin(), m_Heap.end());
    // The thread waits at most until the first event: only a new first one must wake it. An
    // endpoint's timers start on the configuration path, and waking the schedule's thread for
    // each would hand it the processor there, on a busy machine, for nothing.
    if (m_Heap.front().m_pEvent == event.m_pEvent)
    {
        m_WakeSemaphore.Signal();
    }
    m_Mutex.Unlock();
    return event;
}

bool CSchedule::ProcessSchedule()
{
    m_Mutex.Lock();
    while (!m_Heap.empty() && m_Heap.front().IsCancelled())
    {
        std::pop_heap(m_Heap.begin(), m_Heap.end());
        m_Heap.pop_back();
    }
    if (m_Heap.empty())
    {
        m_Mutex.Unlock();
        m_WakeSemaphore.Wait();
        return true;
    }
    CEvent top = m_Heap.front();
    const unsigned int delay = top.GetTriggerDelay();
    if (delay > 0)
    {
        m_Mutex.Unlock();
        // An event added meanwhile ends the wait; the next step looks at the heap again.
        m_WakeSemaphore.Wait(static_cast<unsigned long>(delay));
        return true;
    }
    std::pop_heap(m_Heap.begin(), m_Heap.end());
    m_Heap.pop_back();
    if (top.Reschedule())
    {
        m_Heap.push_back(top);
        std::push_heap(m_Heap.begin(), m_Heap.end());
    }
    // The top is never cancelled here: cancelled tops were dropped above under the same lock,
    // and CancelAndWait marks events under it too, so a run never starts after it returned.
    m_pRunning = top.m_pEvent;
    m_RunningThread = pthread_self();
    m_Mutex.Unlock();

    // Cleared also when the run is unwound, so that no CancelAndWait waits forever.
    struct CRunEnd
    {
        CSchedule& m_Schedule;
        ~CRunEnd()
        {
            m_Schedule.m_Mutex.Lock();
            m_Schedule.m_pRunning = nullptr;
            m_Schedule.m_Mutex.Unlock();
            m_Schedule.m_RunDone.notify_all();
        }
    } runEnd{*this};
    top.Execute();
    return true;
}

uint64_t CSchedule::GetEventCount()
{
    m_Mutex.Lock();
    const uint64_t count = m_Heap.size();
    m_Mutex.Unlock();
    return count;
}

bool CSchedule::IsRunning(const CEvent& event)
{
    if (event.m_pEvent == nullptr)
    {
        return false;
    }
    m_Mutex.Lock();
    const bool running = m_pRunning == event.m_pEvent;
    m_Mutex.Unlock();
    return running;
}

void CSchedule::CancelAndWait(const CEvent& event)
{
    if (event.m_pEvent == nullptr)
    {
        return;
    }
    CLockAdapter lock{m_Mutex};
    m_Mutex.Lock();
    event.m_pEvent->m_Cancelled = true;
    while (m_pRunning == event.m_pEvent && !pthread_equal(m_RunningThread, pthread_self()))
    {
        m_RunDone.wait(lock);
    }
    m_Mutex.Unlock();
}
} // namespace Zu
