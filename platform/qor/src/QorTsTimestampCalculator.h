#ifndef QOR_TS_TIMESTAMP_CALCULATOR_H
#define QOR_TS_TIMESTAMP_CALCULATOR_H

// Send times for packets that come without one: each packet is due one packet duration
// (188 bytes at the set bitrate) after the previous one. Times are 27 MHz ticks of the
// monotonic clock (Zu::Time::GetTicks27M). The first packet, and any packet whose computed
// time has fallen behind the clock, is due LATENCY ticks (50 ms) from now, so a stream that
// pauses restarts at the right pace instead of bursting. With bitrate 0 packets are dropped.
//
// Subscribers are called on the thread of AddPacket, under the calculator's lock.

#include "QorTsPacket.h"

#include "ZuDelegate.h"

#include <cstdint>
#include <mutex>

namespace Qor
{
class TsTimestampCalculatorBase
{
public:
    static constexpr uint64_t LATENCY = 27000 * 50;

    TsTimestampCalculatorBase();
    virtual ~TsTimestampCalculatorBase();

    // Bits per second.
    void SetBitrate(unsigned long bitrate);
    unsigned long GetBitrate() const;

protected:
    // The send time of the next packet; false when the bitrate is 0. Under m_Lock.
    bool NextTime(unsigned long& time);

    mutable std::recursive_mutex m_Lock;

private:
    unsigned long m_Bitrate;
    bool m_Started;
    uint64_t m_Base;        // time of packet 0 of the current run
    uint64_t m_PacketCount; // packets since m_Base
};

class TsTimestampCalculator : public TsTimestampCalculatorBase
{
public:
    TsTimestampCalculator();
    ~TsTimestampCalculator() override;

    void AddPacket(const TsPacket& packet);

    void Subscribe(const Zu::CFunctor<void(const TsPacket&, unsigned long)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const TsPacket&, unsigned long)>& functor);

private:
    Zu::CDelegate<void(const TsPacket&, unsigned long)> m_Delegate;
};
} // namespace Qor

#endif
