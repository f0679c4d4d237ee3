/*
 * Turns the packet count between status ticks into a reported bitrate, so a stopped stream reports
 * 0 instead of the calculator's last rate.
 */
#include "SentBitrate.h"

bool SentBitrate::Tick(uint64_t& bitrate)
{
    const uint64_t packets = m_Packets.load(std::memory_order_relaxed);
    if (packets == m_LastPackets)
    {
        if (m_IdleTicks == 0)
        {
            m_Calculator.Reset();
        }
        // The first idle tick returns false; the second and later ones report 0.
        if (++m_IdleTicks < 2)
        {
            return false;
        }
        bitrate = 0;
        return true;
    }
    m_IdleTicks = 0;
    m_LastPackets = packets;
    bitrate = m_Calculator.CalculateBitrate();
    return m_Calculator.IsStable();
}

void SentBitrate::Reset()
{
    m_Calculator.Reset();
    m_IdleTicks = 0;
}
