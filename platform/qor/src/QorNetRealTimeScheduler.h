#ifndef QOR_NET_REAL_TIME_SCHEDULER_H
#define QOR_NET_REAL_TIME_SCHEDULER_H

// The transmit gate of the frame path. Frames carry their send time already and the output
// sends them at that time (PreciseScheduler), so this stage only decides whether frames go on:
// ScheduleFrame passes a frame on while transmission is on (TransmitFrames(true)), and drops
// it otherwise. Transmission starts off: a unicast destination switches it on once it knows
// the receiver's MAC address. EnableSchedule is kept as a setting and changes nothing else.
//
// Subscribers are called on the thread of ScheduleFrame, under the scheduler's lock.

#include "QorEthFrame.h"

#include "ZuDelegate.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Qor
{
class RealTimeScheduler
{
public:
    RealTimeScheduler();
    virtual ~RealTimeScheduler();

    void EnableSchedule(bool enable);
    bool IsScheduleEnabled() const;
    void TransmitFrames(bool transmit);
    bool IsTransmitting() const;

    void ScheduleFrame(const EthFrame& frame);

    void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);

private:
    std::atomic<bool> m_ScheduleEnabled;
    std::atomic<bool> m_Transmit;
    mutable std::recursive_mutex m_Lock;
    Zu::CDelegate<void(const EthFrame&)> m_Delegate;
};

class NetRealTimeScheduler : public RealTimeScheduler
{
};
} // namespace Qor

#endif
