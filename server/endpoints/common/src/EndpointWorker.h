#ifndef ENDPOINT_WORKER_H
#define ENDPOINT_WORKER_H

// Helpers of the endpoint workers: a repeating timer on the server's schedule that is safe to
// stop while it may be running, and the apply-step skeleton of source workers.

#include "CommonEnums.h"

#include "ZuFunctor.h"
#include "ZuSchedule.h"

#include <atomic>

// A repeating event on a schedule. Stop (and the destructor) cancel it and wait for a run in
// progress on the schedule's thread, so the owner may destroy what the functor uses right after.
// Not to be stopped while holding a lock that the functor takes.
class RepeatingTimer
{
public:
    explicit RepeatingTimer(Zu::CSchedule& schedule);
    ~RepeatingTimer();

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // Replaces a running timer.
    void Start(const Zu::CFunctor<void()>& functor, unsigned int periodMs);
    void Stop();
    bool IsRunning() const
    {
        return m_Running;
    }

private:
    Zu::CSchedule& m_Schedule;
    Zu::CSchedule::CEvent m_Event;
    bool m_Running;
};

// The state every source worker applies in one step: the wanted receive state and the link
// status of its interface, each with the value last applied, and a dirty flag raised by the
// setters that change a transport setting. UpdateInput(force) calls ApplyInput only when one of
// them changed (or force), then records what was applied.
//
// Setters and the apply step belong to the configuration path (one thread at a time).
class ReceiveWorker
{
public:
    virtual ~ReceiveWorker();

    ReceiveWorker(const ReceiveWorker&) = delete;
    ReceiveWorker& operator=(const ReceiveWorker&) = delete;

    // Stores the wanted state; the apply step compares it itself, so no dirty flag.
    void SetReceiveState(Common::Enable_e state)
    {
        m_ReceiveState = state;
    }
    void SetLinkStatus(Common::LinkStatus_e status)
    {
        m_LinkStatus = status;
    }
    Common::Enable_e GetReceiveState() const
    {
        return m_ReceiveState;
    }
    Common::LinkStatus_e GetLinkStatus() const
    {
        return m_LinkStatus;
    }
    bool IsDirty() const
    {
        return m_Dirty;
    }

    void UpdateInput(bool force);

protected:
    ReceiveWorker();

    // Rebuilds or reuses the transport from the collected settings and runs it when
    // IsRunWanted(), stops it otherwise.
    virtual void ApplyInput() = 0;

    void MarkDirty()
    {
        m_Dirty = true;
    }
    bool IsRunWanted() const
    {
        return m_ReceiveState == Common::ENABLE_ENABLED && m_LinkStatus == Common::LINK_STATUS_UP;
    }
    // For ApplyInput: whether the previous apply step wanted the transport running, and whether
    // this one is to make it anew (the receive state or link changed, or the step is forced)
    // rather than only reconfigure it.
    bool WasRunWanted() const
    {
        return m_AppliedReceiveState == Common::ENABLE_ENABLED && m_AppliedLinkStatus == Common::LINK_STATUS_UP;
    }
    bool IsRemakeWanted() const
    {
        return m_Forced || m_ReceiveState != m_AppliedReceiveState || m_LinkStatus != m_AppliedLinkStatus;
    }

private:
    Common::Enable_e m_ReceiveState;
    Common::Enable_e m_AppliedReceiveState;
    Common::LinkStatus_e m_LinkStatus;
    Common::LinkStatus_e m_AppliedLinkStatus;
    bool m_Dirty;
    bool m_Forced; // during a forced apply step
};

#endif
