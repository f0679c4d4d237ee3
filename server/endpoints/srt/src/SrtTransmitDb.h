#ifndef SRT_TRANSMIT_DB_H
#define SRT_TRANSMIT_DB_H

// The endpoint record of one SRT destination ("SrtDestination"): it keeps the applied
// QorProto::SrtDestination, hands changed fields and links to its worker SrtTransmit
// (SrtRecord), follows the links' interfaces and the device's name servers, takes the route's
// packets through TsTransmit (the TS destination record base), publishes
// "SrtDestinationStatusStream", "SrtDestinationStatsStream" and "SrtDestinationTsStatusStream",
// and raises and clears "SRT Transmit Connection".
//
// Packets reach the worker only while the destination is enabled and connected, and are counted
// there: the TS status shows what leaves, 0 when nothing does. Packets per SRT message follow
// the route (automatic, also when the record leaves the mode unset) or the record's `tsPackets`
// (manual, 1 to 7; another count is refused with a log line and the route's is used); the TS
// status's `packetsPer` is the count in force.
//
// Encryption, TTL, TOS and FEC follow SrtRecord::ApplyOutputFields.
//
// Threads: Set and the network and device callbacks on the configuration path (configuration
// lock); the worker's status and the record's bitrate timer on "Scheduler" (status lock);
// SendPacketTs, SendPacketsTs and SetPacketsPerFrame on the route's producing thread, without a
// lock.

#include "EndpointManager.h"
#include "EndpointWorker.h"
#include "SentBitrate.h"
#include "SrtRecord.h"
#include "SrtTransmit.h"
#include "TsDestinationRecord.h"

#include "srt-destination-event.pb.h"
#include "srt-destination-status-event.pb.h"

#include <atomic>
#include <string>

class SrtTransmitDb : public SrtRecord<QorProto::SrtDestination, TsDestinationBase, SrtTransmit>
{
public:
    static constexpr const char* KIND = "SrtDestination";
    static constexpr const char* STREAM = "SrtDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "srttransmit.manager";
    static constexpr const char* STATUS_STREAM = "SrtDestinationStatusStream";
    static constexpr const char* STATS_STREAM = "SrtDestinationStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "SrtDestinationTsStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
        NO_TS_ALARM = 1,
    };

    SrtTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~SrtTransmitDb() override;

    bool SetSrtDestinationVar(const QorProto::SrtDestination& record);


    // TsTransmit.
    void SetPacketsPerFrame(unsigned long packetsPerFrame) override;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) override;
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time) override;

    // The worker's status, and the record's 1000 ms timer.
    void UpdateOutputStatus(const Qor::SrtOutputStatus_t& status);
    void UpdateSrtStatus();

    bool IsForwarding() const
    {
        return m_ForwardPackets.load();
    }
    SrtTransmit& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::SrtDestination& record) override
    {
        return SetSrtDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.ResetOutput(false);
    }
    void StopWorker() override;
    void ResetMeasurement() override
    {
        m_SentBitrate.Reset();
    }
    SrtTransmit& SrtWorker() override
    {
        return m_Worker;
    }
    void Delete();
    // Whether packets reach the worker: enabled and connected.
    void SetPacketSubscriptions();

    RepeatingTimer m_StatusTimer;
    SentBitrate m_SentBitrate;
    SrtTransmit m_Worker;
    bool m_WorkerEnabled;
    std::atomic<bool> m_Connected;
    std::atomic<bool> m_ForwardPackets;
    std::atomic<uint64_t> m_RoutePacketsPerFrame;
    // Under the status lock.
    Qor::SrtOutputStatus_t m_LastOutputStatus;
    bool m_Deleted;
};

// The manager of the SRT destinations: reads "SrtDestinationStream" and hands these records to
// routes.
typedef KindManager<SrtTransmitDb, QorProto::SrtDestinationEvent> SrtTransmitManager;

#endif
