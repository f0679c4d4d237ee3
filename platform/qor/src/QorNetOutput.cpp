/*
 * Holds the shared parts of raw-Ethernet outputs. A batch send falls back to one SendFrame per
 * frame. Interface outputs keep configuration-state and overflow subscriber lists under one
 * recursive lock, which stays held while subscribers run. Their transmit-thread settings go
 * straight to the single PreciseScheduler instance.
 */
#include "QorNetOutput.h"

#include "QorPreciseScheduler.h"

namespace Qor
{
NetOutput::~NetOutput() = default;

void NetOutput::SendFrames(const EthFrame* frames, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
    {
        SendFrame(frames[i]);
    }
}

NetOutputIf::NetOutputIf()
    : m_ConfigState(CONFIG_STATE_RECONFIGURING)
{
}

NetOutputIf::~NetOutputIf()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_ConfigStateDelegate.Clear();
    m_OverflowDelegate.Clear();
}

void NetOutputIf::SubscribeConfigState(const Zu::CFunctor<void(ConfigState_e)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_ConfigStateDelegate.Subscribe(functor);
    // The new subscriber is called with the current state before the lock is released, so no
    // SetConfigState on another thread can come between its subscription and its first call.
    functor(m_ConfigState);
}

void NetOutputIf::UnsubscribeConfigState(const Zu::CFunctor<void(ConfigState_e)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_ConfigStateDelegate.Unsubscribe(functor);
}

void NetOutputIf::SubscribeOutputOverflow(const Zu::CFunctor<void()>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_OverflowDelegate.Subscribe(functor);
}

void NetOutputIf::UnsubscribeOutputOverflow(const Zu::CFunctor<void()>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_OverflowDelegate.Unsubscribe(functor);
}

NetOutputIf::ConfigState_e NetOutputIf::GetConfigState() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_ConfigState;
}

void NetOutputIf::SetTransmitThreadCount(unsigned int threadCount)
{
    PreciseScheduler::GetInstance().SetThreadCount(threadCount);
}

void NetOutputIf::SetTransmitCore(unsigned int coreStart, unsigned int coreStep)
{
    PreciseScheduler::GetInstance().SetCores(coreStart, coreStep);
}

void NetOutputIf::SetConfigState(ConfigState_e state)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Storing before notifying means a subscriber that calls GetConfigState from its callback sees
    // the new state.
    m_ConfigState = state;
    m_ConfigStateDelegate(state);
}

void NetOutputIf::NotifyOutputOverflow()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_OverflowDelegate();
}
} // namespace Qor
