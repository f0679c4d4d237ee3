/*
 * Restamps transport-stream packets by their arrival time before the inherited real-time
 * timestamper sees them, and fans the results out to run and packet subscribers. PutPacket passes
 * a smoothed copy to the base's PutPacket, whose output comes back through PutPacketTimestamp.
 * PutPackets instead stamps each same-arrival run itself with Stamp and calls both lists directly.
 * Smooth keeps m_LastArrival, m_LastTime and the delay history across calls, so both entry points
 * share one time line that never falls. Packets with arrival 0 skip smoothing altogether.
 */
#include "TsRtTimestampAdjuster.h"

TsRtTimestampAdjuster::TsRtTimestampAdjuster(Clock_f clock)
    : Qor::TsRtTimestamper(clock)
    , m_LastTime(0)
    , m_LastArrival(0)
    , m_DelayHistory(DELAY_HISTORY_SIZE, false)
{
    // Without this subscription, packets from PutPacket would be stamped but reach no subscriber;
    // the destructor removes the same functor before the lists are cleared.
    Qor::TsRtTimestamper::Subscribe(Zu::MakeFunctor<&TsRtTimestampAdjuster::PutPacketTimestamp>(this));
}

TsRtTimestampAdjuster::~TsRtTimestampAdjuster()
{
    Qor::TsRtTimestamper::Unsubscribe(Zu::MakeFunctor<&TsRtTimestampAdjuster::PutPacketTimestamp>(this));
    m_TsDelegate.Clear();
    m_RunDelegate.Clear();
    m_RtpDelegate.Clear();
    m_DelayHistory.Reset();
}

void TsRtTimestampAdjuster::PutPacket(const Qor::TsPacket& packet)
{
    const uint64_t arrivalTime = packet.GetArrival();
    if (arrivalTime == 0)
    {
        // Packets of the transport-stream generator carry no arrival time.
        Qor::TsRtTimestamper::PutPacket(packet);
        return;
    }
    Qor::TsRtTimestamper::PutPacket(Qor::TsPacket(packet.GetData(), Smooth(arrivalTime)));
}

void TsRtTimestampAdjuster::PutPackets(const Qor::TsPacketSpan& packets)
{
    size_t first = 0;
    while (first < packets.size())
    {
        const uint64_t arrivalTime = packets[first].GetArrival();
        size_t end = first + 1;
        // Gathers one datagram: arrivals 5,5,5,9 give the runs [0,3) and [3,4), and each is
        // smoothed and stamped once.
        while (end < packets.size() && packets[end].GetArrival() == arrivalTime)
        {
            ++end;
        }
        if (arrivalTime == 0)
        {
            for (size_t i = first; i < end; ++i)
            {
                PutPacket(packets[i]);
            }
        }
        else
        {
            const uint64_t time = Smooth(arrivalTime);
            const unsigned long sendTime = static_cast<unsigned long>(Qor::TsRtTimestamper::Stamp(time));
            // Run subscribers go first and get the packets with their original arrival; packet
            // subscribers get copies carrying the smoothed time.
            m_RunDelegate(packets.Sub(first, end - first), sendTime);
            if (!m_TsDelegate.IsEmpty())
            {
                for (size_t i = first; i < end; ++i)
                {
                    m_TsDelegate(Qor::TsPacket(packets[i].GetData(), time), sendTime);
                }
            }
        }
        first = end;
    }
}

uint64_t TsRtTimestampAdjuster::Smooth(uint64_t arrivalTime)
{
    // The packets of one datagram share its arrival time: the first one is restamped, the rest
    // get its time.
    if (arrivalTime == m_LastArrival)
    {
        return m_LastTime;
    }
    m_LastArrival = arrivalTime;
    // Unsigned on purpose: an arrival stamped in the future reads as a huge delay and gets the
    // current time.
    const uint64_t now = Now();
    const uint64_t delay = now - arrivalTime;
    uint64_t time = 0;
    // A delay of 300000 ticks is above MAX_SMOOTHED_DELAY (270000) and takes now; a delay of 1000
    // goes into the history and the time becomes arrival plus the average.
    if (delay > MAX_SMOOTHED_DELAY)
    {
        time = now;
    }
    else
    {
        m_DelayHistory.Add(static_cast<unsigned long>(delay));
        time = arrivalTime + m_DelayHistory.GetAverage();
    }
    // Keeps times from falling: last time 1000 and a computed 990 give 1005. An equal time is kept
    // as it is.
    if (m_LastTime > time)
    {
        time = m_LastTime + FALLBACK_STEP;
    }
    m_LastTime = time;
    return time;
}

void TsRtTimestampAdjuster::PutPacketTimestamp(const Qor::TsPacket& packet, unsigned long time)
{
    m_RunDelegate(Qor::TsPacketSpan(packet), time);
    m_TsDelegate(packet, time);
}

void TsRtTimestampAdjuster::Subscribe(const PacketFunctor_t& functor)
{
    m_TsDelegate.Subscribe(functor);
}

void TsRtTimestampAdjuster::Unsubscribe(const PacketFunctor_t& functor)
{
    m_TsDelegate.Unsubscribe(functor);
}

void TsRtTimestampAdjuster::SubscribeRuns(const RunFunctor_t& functor)
{
    m_RunDelegate.Subscribe(functor);
}

void TsRtTimestampAdjuster::UnsubscribeRuns(const RunFunctor_t& functor)
{
    m_RunDelegate.Unsubscribe(functor);
}

unsigned long TsRtTimestampAdjuster::GetSubscriberCount() const
{
    return m_TsDelegate.GetCount() + m_RunDelegate.GetCount();
}

void TsRtTimestampAdjuster::SubscribeRtpPacket(const RtpFunctor_t& functor)
{
    m_RtpDelegate.Subscribe(functor);
}

void TsRtTimestampAdjuster::UnsubscribeRtpPacket(const RtpFunctor_t& functor)
{
    m_RtpDelegate.Unsubscribe(functor);
}

void TsRtTimestampAdjuster::PutRtpPacket(const Qor::RtpPacket& packet)
{
    m_RtpDelegate(packet);
}
