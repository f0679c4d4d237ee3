#ifndef SENT_BITRATE_H
#define SENT_BITRATE_H

<<<<<<< HEAD
// The bitrate a destination reports for what it hands on. The framework's calculator measures by
// the packets' own times, so on its own it keeps the last rate of a stream that stopped; counting
// the packets between status ticks shows the stop: the first tick without a packet starts the
// measurement afresh and says nothing, the second and later ones report a stable 0.
//
// AddPacket on the packet thread; Tick and Reset on the status path, one thread at a time.

#include "QorCalculators.h"
#include "QorTsPacket.h"
=======
// The bitrate a destination publishes of what it sent. The framework's calculator measures by
// the packets' own times, so it cannot see a stream that stopped: it would go on with the last
// rate. This counts the packets too, and a status tick that finds nothing new since the one
// before says so: two idle ticks in a row make a stable 0.
//
// Add runs on the packet path (atomics only); Tick and Reset on the status path, one thread at
// a time.

#include "QorCalculators.h"
>>>>>>> ristep

#include <atomic>
#include <cstdint>

class SentBitrate
{
public:
<<<<<<< HEAD
    void AddPacket(uint64_t time)
    {
        m_Calculator.AddBytes(Qor::TsPacket::SIZE, time);
        m_Packets.fetch_add(1, std::memory_order_relaxed);
    }

    // One status tick: true with the bitrate to report, false while there is nothing stable yet.
    bool Tick(uint64_t& bitrate)
    {
        const uint64_t packets = m_Packets.load(std::memory_order_relaxed);
        if (packets == m_TickPackets)
=======
    void Add(uint64_t bytes, uint64_t time)
    {
        m_Calculator.AddBytes(bytes, time);
        m_Packets.fetch_add(1, std::memory_order_relaxed);
    }

    // True when `bitrate` is to be published: a stable measurement, or 0 after two idle ticks.
    bool Tick(uint64_t& bitrate)
    {
        const uint64_t packets = m_Packets.load(std::memory_order_relaxed);
        if (packets == m_LastPackets)
>>>>>>> ristep
        {
            if (m_IdleTicks == 0)
            {
                m_Calculator.Reset();
            }
<<<<<<< HEAD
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
=======
            bitrate = 0;
            return ++m_IdleTicks >= 2;
        }
        m_IdleTicks = 0;
        m_LastPackets = packets;
>>>>>>> ristep
        bitrate = m_Calculator.CalculateBitrate();
        return m_Calculator.IsStable();
    }

<<<<<<< HEAD
    void Reset()
    {
        m_Calculator.Reset();
        m_TickPackets = m_Packets.load(std::memory_order_relaxed);
        m_IdleTicks = 0;
=======
    // The rate last calculated (0 once idle).
    uint64_t GetBitrate() const
    {
        return m_IdleTicks != 0 ? 0 : m_Calculator.GetBitrate();
    }

    void Reset()
    {
        m_Calculator.Reset();
        m_IdleTicks = 0;
        m_LastPackets = m_Packets.load(std::memory_order_relaxed);
>>>>>>> ristep
    }

private:
    Qor::BitrateCalculator m_Calculator;
    std::atomic<uint64_t> m_Packets{0};
<<<<<<< HEAD
    uint64_t m_TickPackets = 0;
=======
    uint64_t m_LastPackets = 0;
>>>>>>> ristep
    unsigned int m_IdleTicks = 0;
};

#endif
