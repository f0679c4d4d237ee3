#ifndef SENT_BITRATE_H
#define SENT_BITRATE_H

// The bitrate of what a destination hands its output, as its status publishes it every tick:
// measured over the packets' own times and published once stable. The measure alone would go
// on showing the last rate after the stream stopped (a connection lost, a route gone quiet):
// a tick that saw no packet since the one before forgets it, and a second such tick publishes
// 0, so the status never shows a stream that is not leaving.
//
// Threads: Add on the packet thread; Tick and Reset on one thread at a time (the owner's
// status lock).

#include "QorCalculators.h"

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
    // True with the bitrate to publish now.
    bool Tick(uint64_t& bitrate);
    void Reset();

private:
    Qor::BitrateCalculator m_Calculator;
    std::atomic<uint64_t> m_Packets{0};
    uint64_t m_LastPackets = 0;
    unsigned int m_IdleTicks = 0;
};

#endif
