#ifndef QOR_NET_OUTPUT_H
#define QOR_NET_OUTPUT_H

// Raw-Ethernet outputs. NetOutput is anything frames can be sent to; NetOutputIf is the
// per-interface output that a plug-in implements (it opens the interface and sends each frame
// at the time written in it through the PreciseScheduler).
//
// Configuration state: 0 configured (frames may be sent), 1 being reconfigured (stop sending),
// 2 going away. A new output is in state 1 until its first ConfigureIf. A new state
// subscriber hears the current state at once, on the subscribing thread, so a sender can
// join its chain to the output only while it is configured without waiting for a change.
//
// The subscriber lists are guarded by a recursive lock that is held while they are called: a
// subscriber may unsubscribe itself from its callback, and once Unsubscribe returns no call
// of that subscriber is still running.

#include "QorEthFrame.h"

#include "ZuDelegate.h"

#include <mutex>
#include <string>

namespace Qor
{
class NetOutput
{
public:
    virtual ~NetOutput();
    virtual void SendFrame(const EthFrame& frame) = 0;
    // Several frames at once, in the order given; the same as SendFrame on each unless an
    // output does better.
    virtual void SendFrames(const EthFrame* frames, unsigned int count);
};

class NetOutputIf : public NetOutput
{
public:
    enum ConfigState_e
    {
        CONFIG_STATE_CONFIGURED = 0,
        CONFIG_STATE_RECONFIGURING = 1,
        CONFIG_STATE_GOING_AWAY = 2,
    };

    NetOutputIf();
    ~NetOutputIf() override;

    void SendFrame(const EthFrame& frame) override = 0;
    // (Re)opens the output on the named interface.
    virtual void ConfigureIf(const std::string& interfaceName) = 0;
    virtual void SubscribeConfigState(const Zu::CFunctor<void(ConfigState_e)>& functor);
    virtual void UnsubscribeConfigState(const Zu::CFunctor<void(ConfigState_e)>& functor);
    // The greatest lateness (µs, the scheduler's unit) at which a frame is still sent.
    virtual void SetTimeout(unsigned long timeout) = 0;
    virtual void SetSocketSendBufferSize(int size) = 0;

    // Called once for every frame the output drops because it ran too late.
    void SubscribeOutputOverflow(const Zu::CFunctor<void()>& functor);
    void UnsubscribeOutputOverflow(const Zu::CFunctor<void()>& functor);

    ConfigState_e GetConfigState() const;

    // Class-wide settings of the transmit threads, which every output shares: the precise
    // scheduler's thread count and the CPUs they run on (thread i on start + i * step).
    // A count of 0, or cores (0, 0), leave the setting unchanged.
    void SetTransmitThreadCount(unsigned int threadCount);
    void SetTransmitCore(unsigned int coreStart, unsigned int coreStep);

protected:
    // Stores the state and calls every state subscriber with it, oldest first.
    void SetConfigState(ConfigState_e state);
    // Calls every overflow subscriber once.
    void NotifyOutputOverflow();

private:
    mutable std::recursive_mutex m_Lock;
    Zu::CDelegate<void(ConfigState_e)> m_ConfigStateDelegate;
    ConfigState_e m_ConfigState;
    Zu::CDelegate<void()> m_OverflowDelegate;
};
} // namespace Qor

#endif
