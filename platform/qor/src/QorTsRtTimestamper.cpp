/*
 * Turns each packet's arrival time, or the clock when it has none, into a send time and passes
 * both on; the last stamp is stored so later stamps can be raised to it.
 */
#include "QorTsRtTimestamper.h"

#include "ZuTime.h"

namespace Qor
{
TsRtTimestamper::TsRtTimestamper(Clock_f clock)
    : m_Clock(clock != nullptr ? clock : &Zu::Time::GetTicks27M)
{
}

void TsRtTimestamper::PutPacket(const TsPacket& packet)
{
    // The 64-bit tick count is narrowed to unsigned long for the subscriber signature.
    m_Delegate(packet, static_cast<unsigned long>(Stamp(packet.GetArrival())));
}

uint64_t TsRtTimestamper::Stamp(uint64_t arrival)
{
    const uint64_t base = arrival != 0 ? arrival : m_Clock();
    uint64_t time = base + m_Latency;
    // For example, arrival 1,000,000 plus the 270,000-tick default latency gives 1,270,000, which
    // becomes 1,300,000 if that was the previous stamp.
    if (time < m_LastTime)
    {
        time = m_LastTime;
    }
    m_LastTime = time;
    return time;
}
} // namespace Qor
