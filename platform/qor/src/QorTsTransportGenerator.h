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
#include <memory>

namespace Qor
{
// Access units and a program map in; a constant-rate transport stream out (ISO/IEC 13818-1):
// PAT and PMTs, with the DVB standard also an SDT; PES packets with PTS and DTS; PCR; null
// packets up to the bitrate. Packets are emitted on the generator's own thread
// ("QOR-TsGenerator"), each with its send time: 27 MHz ticks of the monotonic clock
// (Zu::Time::GetTicks27M), exactly one packet time apart at the set bitrate. The thread runs
// a little behind real time and emits every packet whose time has come in one go, about every
// millisecond; after a stall of more than 100 ms it restarts its time line at the present.
//
// Settings:
//  - the TS standard (1 MPEG, 2 ATSC: PAT and PMT; 3 DVB: also the SDT on PID 0x11, naming
//    each program with its texts {provider, name});
//  - the repetition intervals in milliseconds of PAT/PMT, PCR and SDT, and how they are chosen
//    (0 the standard's defaults 100/40/500 ms, 1 the custom intervals);
//  - the bitrate in bit/s (DEFAULT_BITRATE until one is set; 0 is ignored).
//
// Programs: the key is the program number. A PMT PID of 0 places the PMT on 0x1000 + the
// program's position in the map; a PCR PID of 0 puts the PCR on the first video stream, else
// the first stream (0x1FFF without streams). Stream types come from GetStreamType of the
// kinds; SMPTE 302M (kind 9) gets its "BSSD" registration descriptor when the stream has
// none. A new map changes the PAT and PMT versions and keeps the queues of streams whose PID
// and kind stay.
//
// Clock: the PCR of a program follows its system time clock (SetStc; when none is set, or the
// clock has no samples yet, a clock fed with the decoding times of the program's own units)
// minus MUX_DELAY_MS, so each unit reaches the decoder about that long before it is decoded.
// The PCR runs at the local clock's rate and is steered towards the system time clock by at
// most 20 ppm; a jump of the stream's time line of more than a second restarts it with the
// discontinuity indicator set.
//
// Units: PutAccessUnit(pid, unit) queues a unit for the stream with that PID (units for a PID
// not in the map, and units put while stopped, are dropped). Audio arrives with its ADTS
// header in front, already framed. Each unit becomes one PES packet (stream id 0xE0 video,
// 0xC0 MPEG audio, 0xBD the others; data alignment set; length 0 for a video unit beyond
// 65535 bytes); the random access indicator marks units with an IDR/IRAP picture or a
// parameter set, and every audio unit. A unit is sent once its decoding time is at most a
// second ahead of the PCR (or it has waited a second); among the streams the one whose next
// unit is due first goes first. A stream holding more than two seconds of the bitrate (at
// least 4 MiB) drops its oldest units, and a unit already more than a second late is dropped
// before it is sent; both are logged at once and then at most every 5 s, the drops in
// between said together when the 5 s are over.
//
// Start, Stop and the other members are not virtual, so a class built on the generator may
// hide them with its own and call these explicitly. Every member may be called from any
// thread; Stop waits for the thread to end, so it must not be called from a packet subscriber
// nor while holding a lock that a packet subscriber takes. Packet subscribers are called
// without the generator's lock held.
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

    static constexpr unsigned long DEFAULT_BITRATE = 10000000;
    static constexpr uint64_t MUX_DELAY_MS = 500;
    static constexpr uint16_t FIRST_PMT_PID = 0x1000;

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
    // The clock for the program whose key is given; the generator does not own it, and the
    // caller keeps it alive while it is set.
    void SetStc(unsigned int programKey, const Stc* stc);
    void PutAccessUnit(unsigned int pid, const AccessUnit& unit);

    // Both may be called repeatedly in the same state. Stop drops the units still queued.
    void Start();
    void Stop();
    bool IsStarted() const;

    void SubscribeTsPacket(const PacketFunctor_t& functor);
    void UnsubscribeTsPacket(const PacketFunctor_t& functor);

    uint32_t GetTsStandard() const;
    unsigned long GetBitrate() const;

    // Units dropped (overflow or late) since construction.
    uint64_t GetDroppedUnits() const;
    // How long after a drop's line the drops since are said together (µs; 5 s unless set).
    void SetDropLogInterval(uint64_t microseconds);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
} // namespace Qor

#endif
