#ifndef SRT_RECEIVE_DB_H
#define SRT_RECEIVE_DB_H

// The endpoint record of one SRT source ("SrtSource"): it keeps the applied QorProto::SrtSource,
// hands changed fields and links to its worker SrtReceive (SrtRecord), follows the links'
// interfaces and the device's name servers, offers the source's packets to routes through
// TsReceive (the TS source record base), publishes "SrtSourceStatusStream",
// "SrtSourceStatsStream" and "SrtSourceTsStatusStream", and raises and clears
// "SRT Receive Connection" and "SRT Receive Lost Packets".
//
// Alarms: while enabled, the connection alarm is raised by every status that is not connected
// and cleared by a connected one; the lost-packets alarm is raised while the uncorrected-packet
// count grows from one status to the next and cleared by the first status where it does not.
// Disabling or deleting clears both.
//
// Threads: Set, the network and device callbacks on the configuration path (configuration
// lock); the worker's status and bitrate on "Scheduler" and, through resets and tear-downs, on
// the configuration path (status lock); packets and packets-per-message on the plug-in's
// receive thread, without a lock.

#include "EndpointManager.h"
#include "SrtReceive.h"
#include "SrtRecord.h"
#include "TsSourceRecord.h"

#include "srt-source-event.pb.h"
#include "srt-source-status-event.pb.h"

#include <atomic>
#include <string>

class SrtReceiveDb : public SrtRecord<QorProto::SrtSource, TsSourceBase, SrtReceive>
{
public:
    static constexpr const char* KIND = "SrtSource";
    static constexpr const char* STREAM = "SrtSourceStream";
    static constexpr const char* MANAGER_LOGGER = "srtreceive.manager";
    static constexpr const char* STATUS_STREAM = "SrtSourceStatusStream";
    static constexpr const char* STATS_STREAM = "SrtSourceStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "SrtSourceTsStatusStream";

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
        ALARM_LOST_PACKETS = 1,
        // The source has no TS alarm of its own.
        NO_TS_ALARM = 2,
    };

    SrtReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~SrtReceiveDb() override;

    // The field diff; true when a setting that needs the worker's apply step changed.
    bool SetSrtSourceVar(const QorProto::SrtSource& record);


    // Worker reports.
    void UpdateSrtInputStatus(const Qor::SrtInputStatus_t& status);
    void UpdateSrtTsStatus(unsigned long bitrate);
    void UpdateTpPerSrt(unsigned long count);
    void SendPackets(const Qor::TsPacketSpan& packets)
    {
        DeliverPacketsWhileEnabled(packets);
    }

    SrtReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::SrtSource& record) override
    {
        return SetSrtSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override;
    SrtReceive& SrtWorker() override
    {
        return m_Worker;
    }
    void Delete();

    SrtReceive m_Worker;
    // Whether the worker was last told to receive (enabled, with a call mode it can use).
    bool m_WorkerRunning;
    // Under the status lock.
    Qor::SrtInputStatus_t m_LastInputStatus;
    bool m_Deleted;
};

// The manager of the SRT sources: reads "SrtSourceStream" and hands these records to routes.
typedef KindManager<SrtReceiveDb, QorProto::SrtSourceEvent> SrtReceiveManager;

#endif
