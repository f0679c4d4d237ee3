#ifndef TR_PCR_CAL_H
#define TR_PCR_CAL_H

#include "QorPcr.h"

#include <cstdint>

namespace Tr
{
// The PCR estimator of one program: the transport-stream rate measured between the program's
// two latest PCRs, and from it the PCR that a constant-rate stream would carry in the current
// packet. Distances are taken modulo the PCR range, so the wrap of the 33-bit base does not
// disturb the estimate.
class PcrCal
{
public:
    // Bytes of one packet times the 27 MHz clock.
    static constexpr double BYTES_TIMES_CLOCK = 5076000000.0;

    PcrCal();

    // Takes a PCR of the program.
    void AddPcr(const Qor::Pcr& pcr);

    // Counts one packet of the stream, once a PCR was taken.
    void AddPayloadPacket();

    // The PCR expected now; not valid while no rate is known.
    Qor::Pcr GetPcr() const;

    // The latest PCR taken; not valid before the first.
    const Qor::Pcr& GetLastPcr() const
    {
        return m_LastPcr;
    }

private:
    Qor::Pcr m_LastPcr;
    double m_Rate;
    uint64_t m_PacketCount;
};
} // namespace Tr

#endif
