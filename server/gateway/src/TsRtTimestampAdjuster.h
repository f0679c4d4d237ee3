#ifndef TS_RT_TIMESTAMP_ADJUSTER_H
#define TS_RT_TIMESTAMP_ADJUSTER_H

// The restamping every transport-stream packet of a route passes on its way to the route's
// transport-stream destinations. The arrival time the source's input recorded on the packet
// is smoothed with the average of the recent arrival delays, kept strictly rising, and handed
// to the framework's real-time timestamper, whose send time reaches the subscribers with the
// packet. Jitter between the network input and the delivering thread is so averaged out
// instead of reaching the output's pacing.
//
// Times are 27 MHz ticks of the monotonic clock (Zu::Time::GetTicks27M), or of the clock a test
// gives, which the timestamper beneath stamps from too. The arrival time is the packet's metadata; packets in a row with the same one (one datagram) are restamped once.
//
// Subscribers take single packets or runs: PutPackets hands each run of packets with one
// arrival time (a datagram) to the run subscribers in one call with its send time; the run's
// packets keep their arrival time. A packet subscriber gets each packet with its restamped
// arrival and the same send time, as from PutPacket. A packet from PutPacket reaches the run
// subscribers as a run of one. Run subscribers are called first.
//
// PutPacket and PutPackets run on the route's producer thread, one producer at a time; they
// take no lock and allocate nothing. The subscriber lists may change on other threads
// meanwhile.

#include "ConcurrentDelegate.h"

#include "QorCalculators.h"
#include "QorRtp.h"
#include "QorTsPacket.h"
#include "QorTsRtTimestamper.h"

#include "ZuFunctor.h"

#include <cstdint>

class TsRtTimestampAdjuster : public Qor::TsRtTimestamper
{
public:
    typedef Zu::CFunctor<void(const Qor::TsPacket&, unsigned long)> PacketFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&, unsigned long)> RunFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RtpPacket&)> RtpFunctor_t;

    // Arrival delays above this (10 ms) are not smoothed: the packet gets the current time.
    static constexpr uint64_t MAX_SMOOTHED_DELAY = 270000;
    // How far a time that would fall back is placed after the previous one.
    static constexpr uint64_t FALLBACK_STEP = 5;
    static constexpr uint32_t DELAY_HISTORY_SIZE = 100;

    // The clock is the media clock; tests give their own.
    explicit TsRtTimestampAdjuster(Clock_f clock = nullptr);
    ~TsRtTimestampAdjuster() override;

    TsRtTimestampAdjuster(const TsRtTimestampAdjuster&) = delete;
    TsRtTimestampAdjuster& operator=(const TsRtTimestampAdjuster&) = delete;

    void PutPacket(const Qor::TsPacket& packet);
    void PutPackets(const Qor::TsPacketSpan& packets);
    // The timestamper's output.
    void PutPacketTimestamp(const Qor::TsPacket& packet, unsigned long time);

    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    void SubscribeRuns(const RunFunctor_t& functor);
    void UnsubscribeRuns(const RunFunctor_t& functor);
    // Transport-stream subscribers (of packets and of runs) only.
    unsigned long GetSubscriberCount() const;

    void SubscribeRtpPacket(const RtpFunctor_t& functor);
    void UnsubscribeRtpPacket(const RtpFunctor_t& functor);
    void PutRtpPacket(const Qor::RtpPacket& packet);

    // The time given to the last arrival-stamped packet and the current average delay; for
    // tests and diagnostics, on the producer's thread.
    uint64_t GetLastTime() const
    {
        return m_LastTime;
    }
    unsigned long GetAverageDelay() const
    {
        return m_DelayHistory.GetAverage();
    }
    uint32_t GetDelayCount() const
    {
        return m_DelayHistory.GetCount();
    }

private:
    // The smoothed time of a datagram's arrival (not 0), computed once per datagram.
    uint64_t Smooth(uint64_t arrivalTime);

    uint64_t m_LastTime;
    uint64_t m_LastArrival; // of the last datagram restamped
    Qor::HistoryCalculator m_DelayHistory;
    ConcurrentDelegate<void(const Qor::TsPacket&, unsigned long)> m_TsDelegate;
    ConcurrentDelegate<void(const Qor::TsPacketSpan&, unsigned long)> m_RunDelegate;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_RtpDelegate;
};

#endif
