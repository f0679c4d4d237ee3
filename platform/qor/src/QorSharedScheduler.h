#ifndef QOR_SHARED_SCHEDULER_H
#define QOR_SHARED_SCHEDULER_H

#include "ZuSchedule.h"
#include "ZuThreadStart.h"

namespace Qor
{
// One timer schedule for the whole process, driven by its own thread ("QOR-SharedSched"),
// started on first use (and at a later event when it could not be made then). Plug-ins use it for occasional delayed work that must not run on their
// media threads. Functors run one at a time and must be short.
class SharedScheduler
{
public:
    static SharedScheduler& Instance();

    // Runs `functor` `period` ms from now (and every period after when `repeat`).
    Zu::CSchedule::CEvent ScheduleEvent(const Zu::CFunctor<void()>& functor, unsigned int period, bool repeat);
    // Cancels the event; when it returns no run of it is in progress (except the calling one).
    void CancelAndWait(const Zu::CSchedule::CEvent& event);

    SharedScheduler(const SharedScheduler&) = delete;
    SharedScheduler& operator=(const SharedScheduler&) = delete;

private:
    SharedScheduler();
    ~SharedScheduler();

    Zu::CSchedule m_Schedule;
    Zu::CScheduleThread m_Thread;
};
} // namespace Qor

#endif
