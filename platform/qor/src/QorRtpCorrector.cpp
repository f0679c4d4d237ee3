/*
 * Reorders RTP datagrams in a ring of RING_SIZE slots indexed by the low bits of each 64-bit
 * extended sequence number. PutPacket stores a datagram, and Release hands out the contiguous run
 * from m_Next. GiveUpOne skips one missing number and counts it lost; CheckTimeout and Flush use
 * it, while ReleaseAllForRestart empties the ring without counting losses. m_History tells late
 * arrivals apart as duplicate or out of order.
 */
#include "QorRtpCorrector.h"

namespace Qor
{
namespace
{
// Extended numbers start well above 0 so that numbers behind the first one stay positive.
constexpr uint64_t FIRST_CYCLE = 1ULL << 20;
} // namespace

RtpCorrector::RtpCorrector()
    : m_Ring(RING_SIZE)
    , m_History(RING_SIZE, 0)
    , m_Window(DEFAULT_WINDOW)
    , m_HoldTime(DEFAULT_HOLD)
    , m_Started(false)
    , m_Next(0)
    , m_Highest(0)
    , m_Held(0)
    , m_LastArrival(0)
{
}

void RtpCorrector::SetWindow(uint32_t window)
{
    // Clamped to 1..MAX_WINDOW so the held span, at most window + 1 numbers, fits in the ring.
    if (window < 1)
    {
        window = 1;
    }
    if (window > MAX_WINDOW)
    {
        window = MAX_WINDOW;
    }
    m_Window = window;
}

void RtpCorrector::Restart()
{
    for (auto& slot : m_Ring)
    {
        slot.m_Payload.Reset();
        slot.m_Used = false;
    }
    // m_Next and m_Highest are left as they are; clearing m_Started makes the next datagram
    // re-anchor them.
    std::fill(m_History.begin(), m_History.end(), 0);
    m_Started = false;
    m_Held = 0;
}

RtpCorrector::RtpCounters_t RtpCorrector::GetCounters(bool reset)
{
    const RtpCounters_t counters = m_Counters;
    if (reset)
    {
        m_Counters = RtpCounters_t();
    }
    return counters;
}

void RtpCorrector::PutPacket(uint16_t sequence, const Zu::CSlice<unsigned char>& payload, unsigned long arrival,
                             bool recovered, std::vector<Released_t>& out)
{
    if (!m_Started)
    {
        // A FEC rebuild never anchors the numbering; only a received datagram can.
        if (recovered)
        {
            return;
        }
        m_Started = true;
        m_Next = FIRST_CYCLE + sequence;
        m_Highest = m_Next;
    }
    // Signed 16-bit distance from the release point across the wrap: with m_Next ending in 65535,
    // sequence 2 gives +3; with m_Next ending in 5, sequence 65530 gives -11.
    const int32_t delta = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(m_Next)));
    // With the default window 32, a datagram up to 132 numbers behind is late; further back is a
    // restart.
    const uint32_t misorder = m_Window + MIN_MISORDER;
    if (delta < 0)
    {
        if (static_cast<uint32_t>(-delta) > misorder)
        {
            if (recovered)
            {
                return;
            }
            // The sender restarted its numbering.
            ++m_Counters.m_Discontinuity;
            ReleaseAllForRestart(out);
            m_Next = FIRST_CYCLE + sequence;
            m_Highest = m_Next;
        }
        else
        {
            // Behind the release point: released already, or given up.
            if (!recovered)
            {
                // m_History holds extended + 1 only for numbers actually released, so a match is a
                // repeat and a miss means the number was given up.
                const uint64_t extended = m_Next - static_cast<uint64_t>(-delta);
                if (m_History[extended & (RING_SIZE - 1)] == extended + 1)
                {
                    ++m_Counters.m_Duplicate;
                }
                else
                {
                    ++m_Counters.m_OutOfOrder;
                }
            }
            return;
        }
    }
    else if (static_cast<uint32_t>(delta) >= MAX_DROPOUT)
    {
        if (recovered)
        {
            return;
        }
        ++m_Counters.m_Discontinuity;
        ReleaseAllForRestart(out);
        m_Next = FIRST_CYCLE + sequence;
        m_Highest = m_Next;
    }

    // Here the number is at or after the release point.
    const uint64_t extended = m_Next + static_cast<uint16_t>(sequence - static_cast<uint16_t>(m_Next));
    Slot& existing = m_Ring[extended & (RING_SIZE - 1)];
    if (existing.m_Used && existing.m_Extended == extended)
    {
        if (!recovered)
        {
            ++m_Counters.m_Duplicate;
        }
        return;
    }
    if (extended < m_Highest)
    {
        if (!recovered)
        {
            ++m_Counters.m_OutOfOrder;
        }
    }
    else
    {
        m_Highest = extended + 1;
        // Make room: everything more than a window behind the newest is given up.
        while (m_Highest - m_Next > m_Window + 1)
        {
            GiveUpOne(out);
        }
    }
    // After the loop every held number lies within window + 1 of m_Next, below RING_SIZE, so no
    // other datagram shares this slot.
    Slot& slot = m_Ring[extended & (RING_SIZE - 1)];
    slot.m_Payload = payload;
    slot.m_Arrival = arrival;
    slot.m_Extended = extended;
    slot.m_Used = true;
    ++m_Held;
    Release(out);
}

void RtpCorrector::Release(std::vector<Released_t>& out)
{
    for (;;)
    {
        Slot& slot = m_Ring[m_Next & (RING_SIZE - 1)];
        if (!slot.m_Used || slot.m_Extended != m_Next)
        {
            return;
        }
        // A recovered datagram with arrival 0 inherits the previous release time.
        unsigned long arrival = slot.m_Arrival != 0 ? slot.m_Arrival : m_LastArrival;
        m_LastArrival = arrival;
        out.push_back(Released_t{static_cast<Zu::CSlice<unsigned char>&&>(slot.m_Payload), arrival,
                                 static_cast<uint16_t>(m_Next)});
        slot.m_Payload.Reset();
        slot.m_Used = false;
        --m_Held;
        // Recorded here and never in GiveUpOne, which is what separates duplicates from
        // out-of-order arrivals.
        m_History[m_Next & (RING_SIZE - 1)] = m_Next + 1;
        ++m_Next;
    }
}

// Gives up the number at the release point when it is missing, then releases what follows.
void RtpCorrector::GiveUpOne(std::vector<Released_t>& out)
{
    Slot& slot = m_Ring[m_Next & (RING_SIZE - 1)];
    if (!slot.m_Used || slot.m_Extended != m_Next)
    {
        ++m_Counters.m_Lost;
        ++m_Next;
    }
    Release(out);
}

void RtpCorrector::CheckTimeout(uint64_t now, std::vector<Released_t>& out)
{
    while (m_Held != 0)
    {
        // The first held datagram after the release point.
        uint64_t position = m_Next;
        while (position != m_Highest)
        {
            const Slot& slot = m_Ring[position & (RING_SIZE - 1)];
            if (slot.m_Used && slot.m_Extended == position)
            {
                break;
            }
            ++position;
        }
        if (position == m_Highest)
        {
            m_Held = 0; // cannot happen; keeps the loop finite
            return;
        }
        const unsigned long arrival = m_Ring[position & (RING_SIZE - 1)].m_Arrival;
        // Arrival 0 never waits. With the 200 ms hold (5,400,000 ticks), a datagram held at
        // 1,000,000 waits at 6,000,000; at 6,400,000 its gap is given up.
        if (arrival != 0 && now < arrival + m_HoldTime)
        {
            return;
        }
        while (m_Next < position)
        {
            GiveUpOne(out);
        }
        Release(out);
    }
}

void RtpCorrector::Flush(std::vector<Released_t>& out)
{
    while (m_Held != 0 && m_Next != m_Highest)
    {
        GiveUpOne(out);
    }
}

// Releases what is held in order; the gaps between are not counted lost (the numbering is
// about to restart).
void RtpCorrector::ReleaseAllForRestart(std::vector<Released_t>& out)
{
    while (m_Held != 0 && m_Next != m_Highest)
    {
        Slot& slot = m_Ring[m_Next & (RING_SIZE - 1)];
        if (!slot.m_Used || slot.m_Extended != m_Next)
        {
            ++m_Next;
            continue;
        }
        Release(out);
    }
    // The old extended numbers mean nothing in the new numbering, and every held datagram has now
    // been released.
    std::fill(m_History.begin(), m_History.end(), 0);
    m_Held = 0;
}
} // namespace Qor
