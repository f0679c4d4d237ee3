/*
 * Keeps each timer event as one heap record held in two sets: one ordered by id for lookup and
 * ownership, one ordered by due time for the schedule. One thread sleeps on a semaphore until the
 * earliest event is due. The public methods take the mutex, change the sets and call SignalChange
 * so that the thread reads the schedule again. ProcessEvents calls the target without the lock,
 * then re-arms a repeating event or frees a one-shot one, unless m_CallingRearmed shows the target
 * re-armed it itself.
 */
#include "ZuWakeUpTimer.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

namespace Zu
{

CWakeUpTimer::CWakeUpTimer(int priority)
    : CThread(MakeFunctor<&CWakeUpTimer::ProcessEvents>(this), "Zu-CWakeUpTimer", priority)
    , m_ChangePending(true)
    , m_LastId(INVALID_ID)
    , m_Mutex("CWakeUpTimer")
    , m_WakeSemaphore(0)
    , m_CallingId(INVALID_ID)
    , m_CallingRearmed(false)
{
    // This runs only after every member is built, since the first pass locks the mutex and reads
    // the sets. m_ChangePending starts true, so changes made before that pass send no signal; the
    // pass reads the sets anyway.
    Run();
}

CWakeUpTimer::~CWakeUpTimer()
{
    // The thread runs ProcessEvents() of this object: it must end before the members go.
    Cancel();
    m_Mutex.Lock();
    // m_ById owns the records, and m_ByTime holds the same pointers, so deleting through one set
    // frees each record once.
    for (EventData_t* record : m_ById)
    {
        delete record;
    }
    m_ById.clear();
    m_ByTime.clear();
    m_Mutex.Unlock();
}

uint32_t CWakeUpTimer::CreateUniqueEventId()
{
    // With ids 1 to 4294967295 all taken, the search below would never end.
    if (m_ById.size() >= UINT32_MAX)
    {
        return INVALID_ID;
    }
    uint32_t candidate = m_LastId;
    for (;;)
    {
        ++candidate; // wraps from 4294967295 to 0, which is skipped
        if (candidate != INVALID_ID && FindEvent(candidate) == nullptr)
        {
            m_LastId = candidate;
            return candidate;
        }
    }
}

CWakeUpTimer::EventData_t* CWakeUpTimer::FindEvent(unsigned int id) const
{
    // Only the id is filled in, because OrderById compares nothing else.
    EventData_t key = {};
    key.id = id;
    const auto found = m_ById.find(&key);
    return found == m_ById.end() ? nullptr : *found;
}

void CWakeUpTimer::SignalChange()
{
    // This sends at most one count per pass: the flag stays set until ProcessEvents clears it, so
    // later changes add no counts.
    if (!m_ChangePending)
    {
        m_ChangePending = true;
        m_WakeSemaphore.Signal();
    }
}

bool CWakeUpTimer::AddEvent(IProcessRequests* target, unsigned int period, unsigned int& id, bool repeat)
{
    m_Mutex.Lock();
    const bool result = AddEvent(nullptr, target, period, id, repeat, true);
    if (result)
    {
        SignalChange();
    }
    m_Mutex.Unlock();
    return result;
}

bool CWakeUpTimer::AddEvent(EventData_t* record, IProcessRequests* target, unsigned int period, unsigned int& id,
                            bool repeat, bool newRecord)
{
    if (newRecord)
    {
        id = INVALID_ID;
        if (target == nullptr)
        {
            return false;
        }
        const uint32_t newId = CreateUniqueEventId();
        if (newId == INVALID_ID)
        {
            return false;
        }
        record = new EventData_t();
        record->target = target;
        record->id = newId;
        m_ById.insert(record);
    }
    record->period = period;
    record->repeat = repeat;
    // The event is due from now: added at uptime 5000 with period 200, it is due at 5200.
    record->trigger = Time::GetUptime() + period;
    m_ByTime.insert(record);
    id = record->id;
    return true;
}

bool CWakeUpTimer::RemoveEvent(unsigned int& id)
{
    m_Mutex.Lock();
    const bool result = RemoveEvent(id, true);
    if (result)
    {
        SignalChange();
    }
    m_Mutex.Unlock();
    return result;
}

bool CWakeUpTimer::RemoveEvent(unsigned int& id, bool fromIdOrder)
{
    EventData_t* record = FindEvent(id);
    if (record == nullptr)
    {
        id = INVALID_ID;
        return false;
    }
    m_ByTime.erase(record);
    if (fromIdOrder)
    {
        m_ById.erase(record);
        delete record;
        id = INVALID_ID;
    }
    return true;
}

bool CWakeUpTimer::UpdateEvent(unsigned int& id, unsigned int period, bool repeat)
{
    m_Mutex.Lock();
    const bool result = UpdateEvent(id, period, repeat, true);
    m_Mutex.Unlock();
    return result;
}

bool CWakeUpTimer::UpdateEvent(unsigned int& id, unsigned int period, bool repeat, bool signal)
{
    EventData_t* record = FindEvent(id);
    // The record leaves the time order before AddEvent changes its trigger. OrderByTime compares
    // the trigger, so an erase after the change would not find the record.
    if (record == nullptr || !RemoveEvent(id, false))
    {
        id = INVALID_ID;
        return false;
    }
    AddEvent(record, record->target, period, id, repeat, false);
    // The running call's target re-armed its own event, so ProcessEvents leaves it as it is after
    // the call.
    if (id == m_CallingId)
    {
        m_CallingRearmed = true;
    }
    if (signal)
    {
        SignalChange();
    }
    return true;
}

bool CWakeUpTimer::AddOrUpdateEvent(IProcessRequests* target, unsigned int period, unsigned int& id, bool repeat)
{
    m_Mutex.Lock();
    if (id != INVALID_ID)
    {
        RemoveEvent(id, true);
    }
    const bool result = AddEvent(nullptr, target, period, id, repeat, true);
    // Removing alone is a change as well.
    SignalChange();
    m_Mutex.Unlock();
    return result;
}

bool CWakeUpTimer::ProcessEvents()
{
    m_Mutex.Lock();
    m_ChangePending = false;
    if (m_ByTime.empty())
    {
        m_Mutex.Unlock();
        m_WakeSemaphore.Wait();
        return true;
    }
    // This is a copy, because another thread may free the record once the mutex is released.
    const EventData_t event = **m_ByTime.begin();
    m_Mutex.Unlock();

    uint64_t now = Time::GetUptime();
    const unsigned long delay = event.trigger > now ? static_cast<unsigned long>(event.trigger - now) : 0;
    if (m_WakeSemaphore.Wait(delay))
    {
        return true; // something changed: start over
    }
    if (IsCancelRequested())
    {
        return true;
    }
    now = Time::GetUptime();
    // A signal delivered to the thread can end the wait early with false, so the clock is read
    // again.
    if (now < event.trigger)
    {
        return true;
    }

    m_Mutex.Lock();
    m_CallingId = event.id;
    m_CallingRearmed = false;
    m_Mutex.Unlock();

    unsigned int id = event.id;
    bool failed = false;
    try
    {
        event.target->ProcessRequest(event.id);
    }
    catch (...)
    {
        failed = true;
    }

    m_Mutex.Lock();
    if (failed)
    {
        MyPrintf("Zu::CWakeUpTimer Event #%u removed due to unhandled exception!", event.id);
        RemoveEvent(id, true);
    }
    else if (!m_CallingRearmed)
    {
        // Looked up again: the target may have removed or replaced its event during the call.
        EventData_t* record = FindEvent(event.id);
        if (record != nullptr)
        {
            if (record->repeat)
            {
                // The event is re-armed from the end of the call: a 200 ms event whose call ends
                // at 5230 is next due at 5430. No signal is sent, because this thread reads the
                // schedule on its next pass.
                UpdateEvent(id, record->period, true, false);
            }
            else
            {
                RemoveEvent(id, true);
            }
        }
    }
    m_CallingId = INVALID_ID;
    m_CallingRearmed = false;
    m_Mutex.Unlock();
    return true;
}

} // namespace Zu
