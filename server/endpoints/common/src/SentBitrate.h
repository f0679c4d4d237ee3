#ifndef SENT_BITRATE_H
#define SENT_BITRATE_H

// The bitrate a destination reports for what it hands on. The framework's calculator measures by
// the packets' own times, so on its own it keeps the last rate of a stream that stopped; counting
// the packets between status ticks shows the stop: the first tick without a packet starts the
// measurement afresh and says nothing, the second and later ones report a stable 0.
//
// Add/AddPacket on the packet thread (atomics only); Tick, GetBitrate and Reset on the status
// path, one thread at a time.

#include "QorCalculators.h"
#include "QorTsPacket.h"

#include <atomic>
#include <cstdint>

class SentBitrate
{
public:
    void Add(uint64_t bytes, uint64_t time)
    {
        m_Calculator.AddBytes(bytes, time);
        m_Packets.fetch_add(1, std::memory_order_relaxed);
    }

    void AddPacket(uint64_t time) { Add(Qor::TsPacket::SIZE, time); }

    // One status tick: true with the bitrate to report, false while there is nothing stable yet.
    bool Tick(uint64_t& bitrate)
    {
        const uint64_t packets = m_Packets.load(std::memory_order_relaxed);
        if (packets == m_TickPackets)
        {
            if (m_IdleTicks == 0)
            {
                m_Calculator.Reset();
            }
            if (m_IdleTicks < 2)
            {
                ++m_IdleTicks;
            }
            if (m_IdleTicks < 2)
            {
                return false;
            }
            bitrate = 0;
            return true;
        }
        m_IdleTicks = 0;
        m_TickPackets = packets;
        bitrate = m_Calculator.CalculateBitrate();
        return m_Calculator.IsStable();
    }

    // The rate last calculated (0 once idle).
    uint64_t GetBitrate() const { return m_IdleTicks != 0 ? 0 : m_Calculator.GetBitrate(); }

    void Reset()
    {
        m_Calculator.Reset();
        m_TickPackets = m_Packets.load(std::memory_order_relaxed);
        m_IdleTicks = 0;
    }

private:
    Qor::BitrateCalculator m_Calculator;
    std::atomic<uint64_t> m_Packets{0};
    uint64_t m_TickPackets = 0;
    unsigned int m_IdleTicks = 0;
};

#endif
