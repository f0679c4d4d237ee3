#ifndef SRT_IPMX_TRANSMIT_DB_H
#define SRT_IPMX_TRANSMIT_DB_H

// The endpoint record of one SRT-IPMX destination: the SRT destination record's behaviour
// (SrtRecord: fields, output fields, links, interfaces, name servers) over the worker
// SrtIpmxTransmit, taking the route's four IPMX packet streams (MediaRtpTransmit). Its log lines
// and alarms name it "SrtDestination", as the SRT destinations; it publishes its status and
// statistics on their streams ("SrtDestinationStatusStream", "SrtDestinationStatsStream",
// under its id), the bitrate of what it sends on "SrtIpmxDestinationStreamStatusStream", and
// raises and clears "SRT IPMX Transmit Connection" (while not all four connections are up).
//
// The bitrate counts RTP and RTCP bytes handed to a connected stream: what leaves, 0 once
// nothing does (SentBitrate).
//
// Threads: Set and the network and device callbacks on the configuration path (configuration
// lock); the worker's status and the record's bitrate timer on "Scheduler" (status lock); the
// four Put operations on the route's producing thread, without a lock of the record.

#include "EndpointManager.h"
#include "EndpointWorker.h"
#include "MediaRecords.h"
#include "SentBitrate.h"
#include "SrtIpmxTransmit.h"
#include "SrtRecord.h"

#include "srt-ipmx-destination-event.pb.h"

#include <string>

class SrtIpmxTransmitDb
    : public SrtRecord<QorProto::SrtIpmxDestination, DestinationBase<MediaRtpTransmit>, SrtIpmxTransmit>
{
public:
    // Log lines and alarms name the destination as the SRT destinations do; routes and the
    // configuration stream know it as its own kind (SrtIpmxKinds.cpp).
    static constexpr const char* KIND = "SrtDestination";
    static constexpr const char* ROUTE_KIND = "SrtIpmxDestination";
    static constexpr const char* STREAM = "SrtIpmxDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "srttransmit.manager";
    static constexpr const char* STATUS_STREAM = "SrtDestinationStatusStream";
    static constexpr const char* STATS_STREAM = "SrtDestinationStatsStream";
    static constexpr const char* BITRATE_STREAM = "SrtIpmxDestinationStreamStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
    };

    SrtIpmxTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~SrtIpmxTransmitDb() override;

    bool SetSrtDestinationVar(const QorProto::SrtIpmxDestination& record);

    // MediaRtpTransmit.
    void PutVideoRtpPacket(const Qor::RtpPacket& packet) override;
    void PutVideoRtcpPacket(const Qor::RtcpPacket& packet) override;
    void PutAudioRtpPacket(const Qor::RtpPacket& packet) override;
    void PutAudioRtcpPacket(const Qor::RtcpPacket& packet) override;

    // The worker's status, and the record's 1000 ms bitrate timer.
    void UpdateOutputStatus(const Qor::SrtOutputStatus_t& status);
    void UpdateSrtStatus();
    void Notice(const std::string& text);

    SrtIpmxTransmit& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::SrtIpmxDestination& record) override
    {
        return SetSrtDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.ResetOutput(false);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    SrtIpmxTransmit& SrtWorker() override
    {
        return m_Worker;
    }
    void Delete();
    // Under the status lock.
    void PublishBitrate(uint64_t bitrate);

    RepeatingTimer m_StatusTimer;
    SentBitrate m_SentBitrate;
    SrtIpmxTransmit m_Worker;
    bool m_WorkerEnabled;
    // Under the status lock.
    Qor::SrtOutputStatus_t m_LastOutputStatus;
    bool m_Deleted;
};

// The manager of the SRT-IPMX destinations: reads "SrtIpmxDestinationStream".
typedef KindManager<SrtIpmxTransmitDb, QorProto::SrtIpmxDestinationEvent> SrtIpmxTransmitManager;

#endif
