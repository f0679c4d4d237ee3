#ifndef RTMP_TRANSMIT_DB_H
#define RTMP_TRANSMIT_DB_H

// The endpoint record of one RTMP destination ("RtmpDestination"): it keeps the applied
// QorProto::RtmpDestination, hands changed fields to its worker RtmpTransmit, takes the route's
// access units through AuTransmit, and publishes "RtmpDestinationStatusStream" and
// "RtmpDestinationStreamStatusStream".
//
// A record that enables the destination hands the worker its settings first and the state last,
// so the one output made is configured with the record's URL and credentials. The URL, the
// stream key and the credentials appear in no log line and no status record.
//
// The status follows the output: unknown while disabled; invalid while enabled without a usable
// output (no media plug-in, or a URL it cannot use); connecting while the output holds units
// back or drops them, or gets none; connected while units go out without a drop. It is
// published when it changes (checked every STATUS_PERIOD_MS and at each change of the output).
// The bitrate of the units handed on is published every STATUS_PERIOD_MS while it is stable, and
// 0 once two periods have passed without a unit (SentBitrate: the calculator alone would go on
// saying the rate of a stream that stopped).
//
// Threads: Set and the binding's interface changes on the configuration path (configuration lock); the report on
// "Scheduler"; media on the route's thread.

#include "RtmpTransmit.h"

#include "EndpointManager.h"
#include "EndpointWorker.h"
#include "MediaRecords.h"
#include "NetworkBinding.h"

#include "SentBitrate.h"

#include "ZuSchedule.h"

#include "rtmp-destination-event.pb.h"
#include "rtmp-destination-status-event.pb.h"

#include <atomic>
#include <cstdint>
#include <string>

class RtmpTransmitDb : public EndpointRecord<QorProto::RtmpDestination, DestinationBase<AuTransmit>>
{
public:
    static constexpr const char* KIND = "RtmpDestination";
    static constexpr const char* STREAM = "RtmpDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "rtmptransmit.manager";
    static constexpr const char* STATUS_STREAM = "RtmpDestinationStatusStream";
    static constexpr const char* STREAM_STATUS_STREAM = "RtmpDestinationStreamStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    // The media clock of the bitrate (27 MHz ticks); tests give their own.
    typedef uint64_t (*Clock_f)();

    RtmpTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~RtmpTransmitDb() override;

    // The field diff; true when a setting changed.
    bool SetRtmpDestinationVar(const QorProto::RtmpDestination& record);

    // AuTransmit.
    void PutVideoAccessUnit(const Qor::AccessUnit& unit) override;
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info) override;
    void PutAudioAccessUnit(const Qor::AccessUnit& unit) override;
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info) override;

    // The report (public so tests drive it without waiting) and the worker's output changes.
    void UpdateRtmpStatus();
    void UpdateRtmpOutputStatus();

    void SetClock(Clock_f clock)
    {
        m_Clock.store(clock);
    }
    QorProto::RtmpConnectionState GetConnectionState() const;
    RtmpTransmit& GetWorker()
    {
        return m_Worker;
    }

private:
    static NetworkBinding::Options_t BindingOptions();
    // The interface's name from the binding to the worker; true when it changed.
    bool TakeInterfaceName();
    bool ApplyLinks() override;
    bool ApplyRecord(const QorProto::RtmpDestination& record) override
    {
        return SetRtmpDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.ResetOutput(false);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();

    // Under the status lock: the state as the output and the last period show it; published when
    // it changed (or always with `force`).
    void PublishStatusLocked(bool force);
    void PublishStreamStatus(uint64_t bitrate);
    void CountUnit(const Qor::AccessUnit& unit);

    RtmpTransmit m_Worker;
    RepeatingTimer m_Timer;
    SentBitrate m_Bitrate;
    std::atomic<Clock_f> m_Clock;
    // Units handed on since the last report, and the output's drops seen then.
    std::atomic<uint64_t> m_Units;
    // Under the status lock.
    uint64_t m_LastDropped;
    bool m_Sending;
    std::atomic<QorProto::RtmpConnectionState> m_State;
    bool m_StatePublished;

    // The interface, and its name as the worker has it (under the configuration lock).
    NetworkBinding m_Binding;
    std::string m_WorkerNic;
};

// The manager of the RTMP destinations: reads "RtmpDestinationStream" and hands these records to
// routes.
typedef KindManager<RtmpTransmitDb, QorProto::RtmpDestinationEvent> RtmpTransmitManager;

#endif
