#include "QorTsRtTimestamper.h"

#include "ZuTime.h"

namespace Qor
{
void TsRtTimestamper::PutPacket(const TsPacket& packet)
{
    const uint64_t arrival = packet.GetArrival();
    const uint64_t base = arrival != 0 ? arrival : Zu::Time::GetTicks27M();
    uint64_t time = base + m_Latency;
    if (time < m_LastTime)
    {
        time = m_LastTime;
    }
    m_LastTime = time;
    m_Delegate(packet, static_cast<unsigned long>(time));
}
} // namespace Qor
