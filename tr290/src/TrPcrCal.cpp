#include "TrPcrCal.h"

#include <cmath>

namespace Tr
{
PcrCal::PcrCal()
    : m_LastPcr()
    , m_Rate(0.0)
    , m_PacketCount(0)
{
}

void PcrCal::AddPcr(const Qor::Pcr& pcr)
{
    // "None yet" is an invalid value rather than 0, so a real PCR of 0 (once per wrap of the
    // base) is taken like any other.
    if (m_LastPcr.IsValid() && m_LastPcr != pcr)
    {
        const uint64_t distance = (pcr - m_LastPcr).GetValue();
        m_Rate = static_cast<double>(m_PacketCount) * BYTES_TIMES_CLOCK / static_cast<double>(distance);
    }
    m_LastPcr = pcr;
    m_PacketCount = 1;
}

void PcrCal::AddPayloadPacket()
{
    if (m_LastPcr.IsValid())
    {
        ++m_PacketCount;
    }
}

Qor::Pcr PcrCal::GetPcr() const
{
    if (m_Rate <= 0.0)
    {
        return Qor::Pcr();
    }
    double ticks = static_cast<double>(m_PacketCount) * BYTES_TIMES_CLOCK / m_Rate;
    const double range = static_cast<double>(Qor::Pcr::MODULO);
    if (ticks >= range)
    {
        // Only after a wild rate estimate; keep the conversion defined.
        ticks = std::fmod(ticks, range);
    }
    return m_LastPcr + Qor::Pcr(static_cast<uint64_t>(ticks));
}
} // namespace Tr
