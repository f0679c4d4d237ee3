#ifndef TS_PACER_H
#define TS_PACER_H

// When each transport-stream packet of a stream read in bursts (HLS segments) is due, so that
// it leaves at the pace it was multiplexed at. The first PID seen carrying a PCR paces the
// stream: a packet with its PCR is due when the wall clock has advanced as far as the PCR has
// since the anchor; the packets between two PCRs are due with the one before them. The anchor
// is taken again (the packet is due at once) after a discontinuity, when the PCR jumps back or
// further ahead than MAX_STEP_US, and when the packets fall more than MAX_LATE_US behind (the
// reader starved), so a stall is never made up for with a burst.
//
// The clock is the caller's: every call is given "now" in microseconds.

#include "QorPcr.h"
#include "QorTsPacket.h"

#include <cstdint>

class TsPacer
{
public:
    static constexpr uint64_t MAX_LATE_US = 500000;
    static constexpr uint64_t MAX_STEP_US = 2000000;

    void Reset();

    // The time (µs, the caller's clock) at which the packet is due.
    uint64_t Due(const Qor::TsPacket& packet, uint64_t nowUs, bool discontinuity);

    // How often the anchor was taken again since Reset (the first anchor not counted).
    uint64_t GetReanchors() const
    {
        return m_Reanchors;
    }

private:
    void Anchor(const Qor::Pcr& pcr, uint64_t nowUs);

    bool m_Anchored = false;
    bool m_EverAnchored = false;
    int m_PcrPid = -1;
    Qor::Pcr m_LastPcr;
    uint64_t m_AnchorUs = 0;
    uint64_t m_Ticks = 0; // 27 MHz ticks since the anchor
    uint64_t m_LastDue = 0;
    uint64_t m_Reanchors = 0;
};

#endif
