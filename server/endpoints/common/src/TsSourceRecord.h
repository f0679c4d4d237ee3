#ifndef TS_SOURCE_RECORD_H
#define TS_SOURCE_RECORD_H

// The record base of every transport-stream source kind: the TsReceive slots (packet and
// packets-per-frame lists, TS bitrate and sync, location label), the TS status with its alarm
// ("TS Sync Loss", or whichever alarm the kind names) and the routes' sync-change list, and the
// configuration half of EndpointRecord. A kind derives from TsSourceRecord<its record type>,
// names its alarms and status streams, writes ApplyRecord, ApplyWorker and StopWorker, binds
// its worker's reports to ReportTsBitrate, ReportPacketsPerFrame and DeliverPacket or
// DeliverPackets (or their ...WhileEnabled forms), and publishes its own status record.
//
// Threads: the slots come from the routes (stream reader and "Scheduler"); the reports from the
// worker's threads. The bitrate report publishes under the status lock and calls the sync-change
// list outside it: a route reacting to it may reconfigure its sources on this thread.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TsSourceBase : public TsReceive, public EndpointDbBase
{
public:
    // TsReceive.
    void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    QOR_SUBSCRIBER_SLOTS(SendPacket, PacketFunctor_t, m_PacketDelegate)
    QOR_SUBSCRIBER_SLOTS(SendPackets, PacketsFunctor_t, m_PacketsDelegate)
    unsigned long GetTsBitrate() const override;
    bool GetTsSync() const override;
    void SetLocationLabel(const std::string& label) override;

    // TS packets per frame (per IP or RTP packet) last reported; 0 until the worker reports one.
    uint64_t GetPacketsPerFrame() const
    {
        return m_PacketsPerFrame.load();
    }

protected:
    using EndpointDbBase::EndpointDbBase;

    // Init's first TS status (bitrate 0), then every alarm flag down and the TS alarm rule at 0.
    void InitTsStatus();
    // Stores and publishes the TS status now; true when the sync state changed (the caller
    // tells the routes, outside its locks).
    bool PublishTsStatusNow(uint64_t bitrate);
    // The worker's bitrate report: while enabled, the TS alarm rule and the TS status, under the
    // status lock, with beforeReport (when given) first; the routes hear of a sync edge.
    void ReportTsBitrate(uint64_t bitrate, const std::function<void()>& beforeReport = nullptr);
    // For kinds whose status is published whatever the enabled state (the alarm rule still acts
    // only while enabled): the same report, published also while disabled.
    void ReportTsBitrateWhateverEnabled(uint64_t bitrate);
    // Packets per frame as the workers see them. Many senders end a datagram or message early
    // at every frame, which would flap the count (and every destination's line about it)
    // several times a second; the count announced is the largest of the recent ones instead: it
    // rises at once and falls only at the end of a period (each bitrate report settles one) in
    // which nothing larger came.
    //  - ReportPacketsPerFrame: a worker that reports the count when it changes (per message
    //    received: SRT, RIST, Zixi); the count last reported holds until the next report.
    //  - ReportDatagramPackets: a worker that reports the count of every datagram (or batch of
    //    datagrams) received; a period without datagrams leaves the count as it is.
    void ReportPacketsPerFrame(uint64_t count);
    void ReportDatagramPackets(uint64_t count);
    // The end of a period; ReportTsBitrate and ReportTsBitrateWhateverEnabled call it.
    void SettlePacketsPerFrame();
    // The worker's packets to the routes, on the worker's thread: one packet, or a run.
    void DeliverPacket(const Qor::TsPacket& packet)
    {
        DeliverPackets(Qor::TsPacketSpan(packet));
    }
    void DeliverPacketWhileEnabled(const Qor::TsPacket& packet)
    {
        if (m_Enabled.load(std::memory_order_acquire))
        {
            DeliverPackets(Qor::TsPacketSpan(packet));
        }
    }
    void DeliverPackets(const Qor::TsPacketSpan& packets)
    {
        m_PacketsDelegate(packets);
        if (!m_PacketDelegate.IsEmpty())
        {
            for (const Qor::TsPacket& packet : packets)
            {
                m_PacketDelegate(packet);
            }
        }
    }
    void DeliverPacketsWhileEnabled(const Qor::TsPacketSpan& packets)
    {
        if (m_Enabled.load(std::memory_order_acquire))
        {
            DeliverPackets(packets);
        }
    }
    // A record that is not enabled: the TS alarm rule at 0, a zero TS status and every alarm
    // cleared, under the status lock; the routes hear of a sync edge.
    void PublishDisabled();


private:
    // Under m_PacketsPerFrameMutex, which orders the announcements of the two reporting threads.
    void AnnouncePacketsPerFrame(uint64_t count);
    void NotePacketsLocked(uint64_t count);

    std::mutex m_PacketsPerFrameMutex;
    uint64_t m_PeriodLargest = 0;
    // The count a change-reporting worker reported last (0: none, or a datagram reporter).
    uint64_t m_LastReported = 0;
    std::atomic<uint64_t> m_PacketsPerFrame{0};
    ConcurrentDelegate<void(const Qor::TsPacket&)> m_PacketDelegate;
    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_PacketsDelegate;
    ConcurrentDelegate<void(unsigned long)> m_PacketsPerFrameDelegate;
};

template<class Record>
class TsSourceRecord : public EndpointRecord<Record, TsSourceBase>
{
protected:
    using EndpointRecord<Record, TsSourceBase>::EndpointRecord;
};

#endif
