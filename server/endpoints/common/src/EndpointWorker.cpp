/*
 * Holds two helpers of the endpoint workers. RepeatingTimer keeps at most one repeating event on a
 * schedule and cancels it before replacing or dropping it. ReceiveWorker::UpdateInput runs the
 * kind's ApplyInput only when the wanted receive state, the link status or the dirty flag moved,
 * or when forced.
 */
#include "EndpointWorker.h"

RepeatingTimer::RepeatingTimer(Zu::CSchedule& schedule)
    : m_Schedule(schedule)
    , m_Running(false)
{
}

RepeatingTimer::~RepeatingTimer()
{
    Stop();
}

void RepeatingTimer::Start(const Zu::CFunctor<void()>& functor, unsigned int periodMs)
{
    // Cancelling first, and waiting, means the old event never runs beside the new one.
    Stop();
    m_Event = m_Schedule.AddEvent(functor, periodMs, true);
    m_Running = true;
}

void RepeatingTimer::Stop()
{
    if (!m_Running)
    {
        return;
    }
    m_Schedule.CancelAndWait(m_Event);
    m_Running = false;
}

ReceiveWorker::ReceiveWorker()
    : m_ReceiveState(Common::ENABLE_DISABLED)
    , m_AppliedReceiveState(Common::ENABLE_DISABLED)
    , m_LinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_AppliedLinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_Dirty(false)
    , m_Forced(false)
{
}

ReceiveWorker::~ReceiveWorker() = default;

void ReceiveWorker::UpdateInput(bool force)
{
    // Nothing moved and no force, so the transport is left as it is.
    if (m_ReceiveState == m_AppliedReceiveState && m_LinkStatus == m_AppliedLinkStatus && !m_Dirty && !force)
    {
        m_Dirty = false;
        return;
    }
    // Held only while ApplyInput runs, so IsRemakeWanted reports the force from inside it.
    m_Forced = force;
    ApplyInput();
    m_Forced = false;
    // Recorded after ApplyInput, so WasRunWanted seen from inside it still means the previous
    // step.
    m_AppliedReceiveState = m_ReceiveState;
    m_AppliedLinkStatus = m_LinkStatus;
    m_Dirty = false;
}
