#ifndef ZU_EVENT_H
#define ZU_EVENT_H

namespace Zu
{
// Manual- or auto-reset event. A manual-reset event stays signalled until NonSignal(); an
// auto-reset event is reset by the wait that it satisfies, so each Signal() releases one Wait().
class CEvent
{
public:
    static constexpr unsigned long WAIT_SIGNALLED = 0;
    static constexpr unsigned long WAIT_TIMEOUT = 258;
    // A Wait() with this many milliseconds has no time limit.
    static constexpr unsigned long INFINITE_WAIT = 4294967295UL;

    CEvent(bool manualReset, bool initialState);
    virtual ~CEvent();

    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Wakes all waiters (manual reset) or one (auto reset) and sets the event.
    void Signal();
    void NonSignal();
    // WAIT_SIGNALLED (0) when the event was or became signalled, WAIT_TIMEOUT (258) when the time
    // ran out or the wait failed. 0 ms only looks at the state. A spurious wake-up of the platform
    // starts the full time limit again.
    unsigned long Wait(unsigned long milliseconds);
    unsigned long Wait();

private:
    struct Record_t;
    Record_t* m_pRecord;
};
} // namespace Zu

#endif
