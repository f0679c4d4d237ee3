#ifndef QOR_TS_RT_TIMESTAMPER_H
#define QOR_TS_RT_TIMESTAMPER_H

#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>

namespace Qor
{
// Gives each packet a send time and hands (packet, time) to the subscribers before PutPacket
// returns. Times are 27 MHz ticks of the monotonic clock (Zu::Time::GetTicks27M), or of the
// clock given to the constructor: the one clock a packet without arrival time is stamped from,
// so that its time is ordered against the others on the same clock.
//
// The send time is the packet's arrival time (its metadata) or, for a packet without one,
// the time PutPacket runs, plus a constant latency (10 ms by default): the outputs pace frames
// out at their send times, and the latency keeps every send time ahead of the output's clock
// so jitter on the way in does not make frames late. Send times never go back: a time below
// the previous one is raised to it.
//
// Subscribe, Unsubscribe and PutPacket are not virtual, so a class built on the timestamper
// may hide them and call these explicitly. One thread at a time.
class TsRtTimestamper
{
public:
    typedef Zu::CFunctor<void(const TsPacket&, unsigned long)> PacketFunctor_t;
    typedef uint64_t (*Clock_f)();

    static constexpr uint64_t DEFAULT_LATENCY = 270000; // 10 ms of 27 MHz ticks

    // The clock of the send times (27 MHz ticks): the monotonic one unless given.
    explicit TsRtTimestamper(Clock_f clock = nullptr);
    virtual ~TsRtTimestamper() = default;
    TsRtTimestamper(const TsRtTimestamper&) = delete;
    TsRtTimestamper& operator=(const TsRtTimestamper&) = delete;

    void PutPacket(const TsPacket& packet);
    // The send time PutPacket would give a packet of this arrival (0: none), taken as given:
    // for a caller that hands on the packets of one arrival together.
    uint64_t Stamp(uint64_t arrival);

    void Subscribe(const PacketFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void Unsubscribe(const PacketFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    uint32_t GetSubscriberCount() const
    {
        return m_Delegate.GetCount();
    }

    void SetLatency(uint64_t ticks27M)
    {
        m_Latency = ticks27M;
    }

    uint64_t GetLatency() const
    {
        return m_Latency;
    }

protected:
    uint64_t Now() const
    {
        return m_Clock();
    }

private:
    const Clock_f m_Clock;
    Zu::CDelegate<void(const TsPacket&, unsigned long)> m_Delegate;
    uint64_t m_Latency = DEFAULT_LATENCY;
    uint64_t m_LastTime = 0;
};
} // namespace Qor

#endif
