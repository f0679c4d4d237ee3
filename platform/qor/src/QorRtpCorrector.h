#ifndef QOR_RTP_CORRECTOR_H
#define QOR_RTP_CORRECTOR_H

// Puts RTP datagrams back into sequence order and counts what the network did to them
// (RFC 3550 sequence numbers, extended to 64 bits across the 16-bit wrap).
//
// Datagrams are released in sequence order as soon as they are contiguous. After a gap the
// following datagrams are held until the gap fills (a late datagram or a FEC recovery), until
// more than the window's worth of newer datagrams has arrived, or until the oldest one held has
// waited the hold time; the missing numbers are then given up and counted lost. With no loss
// nothing is held, so the corrector adds no delay. Counting starts at the first datagram
// received: one lost before it is not known to be missing.
//
// Counters (RtpCounters_t):
//  - lost: sequence numbers given up (never received, not recovered);
//  - duplicate: a datagram whose number was already received (held or released);
//  - out of order: a datagram that arrived after one with a higher number; a late one whose
//    number was already given up is counted here and dropped;
//  - discontinuity: a jump of the sequence that cannot be loss or reordering (forward by
//    MAX_DROPOUT or more, or backward beyond the window): the corrector releases what it
//    holds and restarts at the new number, counting nothing lost.
//
// Not thread-safe: one thread feeds it (the input's receive thread); the owner locks around
// reads of the counters.

#include "ZuSlice.h"

#include <cstdint>
#include <vector>

namespace Qor
{
class RtpCorrector
{
public:
    struct RtpCounters_t
    {
        uint64_t m_Lost = 0;
        uint64_t m_Duplicate = 0;
        uint64_t m_OutOfOrder = 0;
        uint64_t m_Discontinuity = 0;

        bool operator==(const RtpCounters_t& other) const
        {
            return m_Lost == other.m_Lost && m_Duplicate == other.m_Duplicate && m_OutOfOrder == other.m_OutOfOrder &&
                   m_Discontinuity == other.m_Discontinuity;
        }
        bool operator!=(const RtpCounters_t& other) const { return !(*this == other); }
    };

    // A released datagram: its payload and arrival time (27 MHz ticks).
    struct Released_t
    {
        Zu::CSlice<unsigned char> m_Payload;
        unsigned long m_Arrival;
        uint16_t m_Sequence;
    };

    static constexpr uint32_t RING_SIZE = 2048;     // power of two, above any window
    static constexpr uint32_t MAX_WINDOW = 1024;
    static constexpr uint32_t MAX_DROPOUT = 3000;   // RFC 3550 A.1
    static constexpr uint32_t MIN_MISORDER = 100;   // RFC 3550 A.1
    static constexpr uint32_t DEFAULT_WINDOW = 32;
    static constexpr uint64_t DEFAULT_HOLD = 27000ULL * 200; // 200 ms in 27 MHz ticks

    RtpCorrector();

    // Newer datagrams held after a gap before it is given up (1 to MAX_WINDOW).
    void SetWindow(uint32_t window);
    uint32_t GetWindow() const { return m_Window; }
    // How long (27 MHz ticks) the oldest held datagram may wait for a gap to fill.
    void SetHoldTime(uint64_t ticks) { m_HoldTime = ticks; }

    // A received datagram. `recovered` marks one rebuilt by FEC: it fills a gap if the gap is
    // still open and is never counted as duplicate or out of order. An arrival time of 0 takes
    // the time of the datagram released before it. Released datagrams are appended to `out`.
    void PutPacket(uint16_t sequence, const Zu::CSlice<unsigned char>& payload, unsigned long arrival, bool recovered,
                   std::vector<Released_t>& out);

    // Gives up gaps whose first held datagram arrived more than the hold time before `now`.
    void CheckTimeout(uint64_t now, std::vector<Released_t>& out);

    // Releases everything held, giving up every gap.
    void Flush(std::vector<Released_t>& out);

    // True when datagrams are held behind a gap.
    bool IsHolding() const { return m_Held != 0; }

    RtpCounters_t GetCounters(bool reset);
    // Forgets the sequence state (not the counters) and drops what is held.
    void Restart();

private:
    struct Slot
    {
        Zu::CSlice<unsigned char> m_Payload;
        unsigned long m_Arrival = 0;
        uint64_t m_Extended = 0;
        bool m_Used = false;
    };

    void Release(std::vector<Released_t>& out);
    void GiveUpOne(std::vector<Released_t>& out);
    void ReleaseAllForRestart(std::vector<Released_t>& out);

    std::vector<Slot> m_Ring;
    std::vector<uint64_t> m_History; // extended numbers released, by ring position (+1; 0 = none)
    uint32_t m_Window;
    uint64_t m_HoldTime;
    bool m_Started;
    uint64_t m_Next;    // extended number of the next datagram to release
    uint64_t m_Highest; // one past the highest extended number received
    uint32_t m_Held;
    unsigned long m_LastArrival;
    RtpCounters_t m_Counters;
};
} // namespace Qor

#endif
