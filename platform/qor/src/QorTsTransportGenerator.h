#ifndef QOR_TS_TRANSPORT_GENERATOR_H
#define QOR_TS_TRANSPORT_GENERATOR_H

#include "QorAccessUnit.h"
#include "QorProgram.h"
#include "QorStc.h"
#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace Qor
{
// Access units and a program map in; a constant-rate transport stream out (PSI, PES with PTS
// and DTS, PCR, null stuffing), emitted on the generator's own thread with each packet's send
// time in 27 MHz ticks.
//
// Settings: the TS standard (1 MPEG, 2 ATSC, 3 DVB: which tables go along), the repetition
// intervals in milliseconds of PAT/PMT, PCR and SDT, and how the intervals are chosen (0 the
// standard's defaults, 1 the custom intervals).
//
// Start, Stop and the other members are not virtual, so a class built on the generator may
// hide them with its own and call these explicitly. Calls come one at a time (the caller
// serialises them).
//
// The multiplexing is not built yet: the settings, program map, clocks and Start/Stop state
// are kept, units are accepted and dropped, and no packet is emitted.
class TsTransportGenerator
{
public:
    enum TsStandard_e : uint32_t
    {
        TS_STANDARD_MPEG = 1,
        TS_STANDARD_ATSC = 2,
        TS_STANDARD_DVB = 3
    };

    enum TimingIntervalMethod_e : uint32_t
    {
        TIMING_INTERVAL_STANDARD = 0,
        TIMING_INTERVAL_CUSTOM = 1
    };

    struct TimingIntervals_t
    {
        uint16_t psi = 100; // PAT and PMT, ms
        uint16_t pcr = 40;  // ms
        uint16_t si = 500;  // SDT, ms
    };

    typedef Zu::CFunctor<void(const TsPacket&, unsigned long)> PacketFunctor_t;

    TsTransportGenerator();
    virtual ~TsTransportGenerator();
    TsTransportGenerator(const TsTransportGenerator&) = delete;
    TsTransportGenerator& operator=(const TsTransportGenerator&) = delete;

    void SetTsStandard(uint32_t standard);
    void SetCustomTimingIntervals(const TimingIntervals_t& intervals);
    void SetTimingIntervalMethod(uint32_t method);
    // Bits per second; 0 is ignored (the rate stays).
    void SetBitrate(unsigned long bitrate);

    void PutProgramMap(const std::map<unsigned int, Program>& programs);
    // The clock for the program whose key is given; the generator does not own it.
    void SetStc(unsigned int programKey, const Stc* stc);
    void PutAccessUnit(unsigned int pid, const AccessUnit& unit);

    // Both may be called repeatedly in the same state.
    void Start();
    void Stop();
    bool IsStarted() const;

    void SubscribeTsPacket(const PacketFunctor_t& functor);
    void UnsubscribeTsPacket(const PacketFunctor_t& functor);

    uint32_t GetTsStandard() const;
    unsigned long GetBitrate() const;

private:
    mutable std::mutex m_Mutex;
    uint32_t m_TsStandard;
    TimingIntervals_t m_Intervals;
    uint32_t m_TimingIntervalMethod;
    unsigned long m_Bitrate;
    std::map<unsigned int, Program> m_Programs;
    std::map<unsigned int, const Stc*> m_Stcs;
    bool m_Started;
    Zu::CDelegate<void(const TsPacket&, unsigned long)> m_PacketDelegate;
};
} // namespace Qor

#endif
