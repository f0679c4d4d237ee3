#ifndef ZU_WAKE_UP_TIMER_H
#define ZU_WAKE_UP_TIMER_H

// A timer thread that calls objects back by event id. A caller registers a target and a period
// and gets a small id; the target's ProcessRequest(id) runs on the timer's thread once the
// period has passed, once or again and again, until the event is removed or replaced. Repeating
// events are re-armed from the end of each call, and a target that throws loses its event
// but not the timer.
#include "ZuMutex.h"
#include "ZuSemaphore.h"
#include "ZuThread.h"

#include <cstdint>
#include <set>

namespace Zu
{

// What the wake-up timer calls.
class IProcessRequests
{
public:
    virtual ~IProcessRequests() {}
    virtual void ProcessRequest(unsigned int id) = 0;
};

struct WakeUpTimerTestAccess;

// Final: the constructor starts the thread, so a derived part would still be under construction
// while the thread runs.
class CWakeUpTimer final : public CThread
{
public:
    static const unsigned int INVALID_ID = 0;

    struct EventData_t
    {
        IProcessRequests* target;
        uint64_t trigger;  // due at this Zu::Time::GetUptime() reading, in ms
        uint32_t period;   // ms, for the first call and each repetition
        uint32_t id;       // never INVALID_ID
        bool repeat;

        struct OrderByTime
        {
            bool operator()(const EventData_t* a, const EventData_t* b) const
            {
                return a->trigger != b->trigger ? a->trigger < b->trigger : a->id < b->id;
            }
        };
        struct OrderById
        {
            bool operator()(const EventData_t* a, const EventData_t* b) const
            {
                return a->id < b->id;
            }
        };
    };

    // Starts the thread "Zu-CWakeUpTimer" at once.
    explicit CWakeUpTimer(int priority);
    ~CWakeUpTimer() override;

    // Targets are called on the timer's thread without the timer's lock. A call that has already
    // begun is not waited for by RemoveEvent: destroy the timer before the targets it may call.

    // A new event due `period` ms from now; its id is written to `id`. False for a null target
    // or when every id is in use (`id` is then 0).
    bool AddEvent(IProcessRequests* target, unsigned int period, unsigned int& id, bool repeat);
    // `id` becomes 0 in any case; false when there was no such event.
    bool RemoveEvent(unsigned int& id);
    // Re-arms an event (same id and target): due `period` ms from now with the new repeat flag.
    // False when there is no such event (`id` becomes 0).
    bool UpdateEvent(unsigned int& id, unsigned int period, bool repeat);
    // Removes the event of `id` if there is one and adds a new one: `id` receives a new value.
    bool AddOrUpdateEvent(IProcessRequests* target, unsigned int period, unsigned int& id, bool repeat);

    // One pass of the thread; always true.
    bool ProcessEvents();

private:
    friend struct WakeUpTimerTestAccess; // starts the ids anywhere

    // The first free id after the last one handed out, 0 and ids in use skipped; 0 when none is
    // free. Call with the mutex held.
    uint32_t CreateUniqueEventId();

    typedef std::set<EventData_t*, EventData_t::OrderByTime> TimeOrder_t;
    typedef std::set<EventData_t*, EventData_t::OrderById> IdOrder_t;

    EventData_t* FindEvent(unsigned int id) const;
    // With newRecord, a fresh id and record; otherwise `record` is re-armed in place.
    bool AddEvent(EventData_t* record, IProcessRequests* target, unsigned int period, unsigned int& id, bool repeat,
                  bool newRecord);
    // With fromIdOrder the record leaves both orders and is freed; otherwise it only leaves the
    // time order, to be re-armed.
    bool RemoveEvent(unsigned int& id, bool fromIdOrder);
    bool UpdateEvent(unsigned int& id, unsigned int period, bool repeat, bool signal);
    void SignalChange();

    bool m_ChangePending;
    uint32_t m_LastId; // the next search starts after it
    CMutex m_Mutex;
    CSemaphore m_WakeSemaphore;
    TimeOrder_t m_ByTime;
    IdOrder_t m_ById;
    // The event whose target is being called, and whether the target re-armed it meanwhile.
    uint32_t m_CallingId;
    bool m_CallingRearmed;
};

} // namespace Zu

#endif
