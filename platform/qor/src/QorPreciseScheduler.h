#ifndef QOR_PRECISE_SCHEDULER_H
#define QOR_PRECISE_SCHEDULER_H

// Paced sending: runs each event at its due time on one of the scheduler's transmit threads.
//
// Time unit: due times and lateness are microseconds of the monotonic clock
// (Zu::Time::GetTicks1M), the unit of EthFrame timestamps. An output's timeout of 200000 is
// therefore 200 ms.
//
// An event is a functor and the bytes it sends; the functor is called with those bytes and
// how late it runs (0 when on time). Events of one functor object (one output) always run on
// the same thread, in due-time order, and in the order they were scheduled when their due
// times are equal, so an output's frames never overtake each other.
//
// Scheduling allocates nothing once the queues have grown to the traffic: the event keeps a
// shared reference to the bytes until it has run.
//
// The transmit threads: one by default. SetThreadCount and SetCores place them (the network
// outputs' SetTransmitThreadCount and SetTransmitCore come here); a thread count of 0, or
// cores (0, 0), leave the setting unchanged. Thread i is bound to CPU start + i * step; a CPU
// the system refuses leaves that thread unbound.

#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
class PreciseScheduler
{
public:
    typedef Zu::CFunctor<void(const Zu::CSlice<unsigned char>&, unsigned long)> Event_f;

    // The process-wide scheduler that the network outputs share; made at first use.
    static PreciseScheduler& GetInstance();

    // A scheduler of its own (tests, tools); most code uses GetInstance().
    PreciseScheduler();
    // Ends the threads; events still queued are dropped without running (their owners wait
    // for their own events before they go, so only abandoned ones can be left).
    ~PreciseScheduler();

    PreciseScheduler(const PreciseScheduler&) = delete;
    PreciseScheduler& operator=(const PreciseScheduler&) = delete;

    // Calls event(data, lateness) at `due` (µs of GetTicks1M) on a transmit thread. A due
    // time already past runs at once, with the lateness it has.
    void ScheduleEvent(unsigned long due, const Event_f& event, const Zu::CSlice<unsigned char>& data);

    void SetThreadCount(unsigned int count);
    void SetCores(unsigned int start, unsigned int step);
    unsigned int GetThreadCount() const;

    // Events queued and not yet run.
    unsigned long GetPendingCount() const;

private:
    struct Impl;
    Impl* m_pImpl;
};
} // namespace Qor

#endif
