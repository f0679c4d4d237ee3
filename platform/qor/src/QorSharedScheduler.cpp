/*
 * A process-wide singleton pairs one schedule with one thread that runs its events. The thread is
 * cancelled when the instance is destroyed.
 */
#include "QorSharedScheduler.h"

namespace Qor
{
SharedScheduler& SharedScheduler::Instance()
{
    static SharedScheduler instance;
    return instance;
}

SharedScheduler::SharedScheduler()
    : m_Thread(m_Schedule, "QOR-SharedSched")
{
    m_Thread.Ensure();
}

SharedScheduler::~SharedScheduler()
{
    m_Thread.Cancel();
}

Zu::CSchedule::CEvent SharedScheduler::ScheduleEvent(const Zu::CFunctor<void()>& functor, unsigned int period,
                                                     bool repeat)
{
    // Ensure runs before each new event, so the thread is started now if an earlier start failed.
    m_Thread.Ensure();
    return m_Schedule.AddEvent(functor, period, repeat);
}

void SharedScheduler::CancelAndWait(const Zu::CSchedule::CEvent& event)
{
    m_Schedule.CancelAndWait(event);
}
} // namespace Qor
