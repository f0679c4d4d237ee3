/*
 * Due turns each packet's PCR into a time on the caller's clock. The first PID seen with a PCR
 * paces the stream, and its first PCR anchors to now. Each later PCR adds its 27 MHz step to a
 * tick count that is read against that anchor. Anchor starts the count again whenever the PCR
 * breaks or delivery falls behind.
 */
#include "TsPacer.h"

void TsPacer::Reset()
{
    *this = TsPacer();
}

void TsPacer::Anchor(const Qor::Pcr& pcr, uint64_t nowUs)
{
    if (m_EverAnchored)
    {
        ++m_Reanchors;
    }
    m_Anchored = true;
    m_EverAnchored = true;
    m_LastPcr = pcr;
    m_AnchorUs = nowUs;
    m_Ticks = 0;
    m_LastDue = nowUs;
}

uint64_t TsPacer::Due(const Qor::TsPacket& packet, uint64_t nowUs, bool discontinuity)
{
    if (discontinuity)
    {
        m_Anchored = false;
        m_PcrPid = -1;
    }
    const Qor::Pcr pcr = packet.GetPcr();
    const int pid = packet.GetPid();
    if (!pcr.IsValid() || (m_PcrPid >= 0 && pid != m_PcrPid))
    {
        return m_Anchored ? m_LastDue : nowUs;
    }
    m_PcrPid = pid;
    if (!m_Anchored)
    {
        Anchor(pcr, nowUs);
        return nowUs;
    }
    const int64_t step = Qor::Pcr::SignedDiff(m_LastPcr, pcr);
    if (step < 0 || static_cast<uint64_t>(step) / 27 > MAX_STEP_US)
    {
        Anchor(pcr, nowUs);
        return nowUs;
    }
    m_Ticks += static_cast<uint64_t>(step);
    m_LastPcr = pcr;
    // There are 27 ticks per microsecond: 2,700,000 ticks after an anchor taken at 10,000,000 µs
    // give 10,100,000.
    const uint64_t due = m_AnchorUs + m_Ticks / 27;
    if (due + MAX_LATE_US < nowUs)
    {
        Anchor(pcr, nowUs);
        return nowUs;
    }
    m_LastDue = due;
    return due;
}
