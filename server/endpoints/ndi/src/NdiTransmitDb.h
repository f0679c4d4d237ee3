#ifndef NDI_TRANSMIT_DB_H
#define NDI_TRANSMIT_DB_H

// The endpoint record of one NDI destination ("NdiDestination"): it keeps the applied
// QorProto::NdiDestination, hands changed settings to its worker NdiTransmit, takes the route's
// access units and codec information (AuTransmit) while enabled, counts their bytes and
// publishes the bitrate on "NdiDestinationStreamStatusStream" every status period once it is
// stable (0 once when the destination is disabled, and a stable 0 after two periods without a
// unit while enabled).
//
// Settings are compared with what the worker has, not with the record before: a first record
// whose switches are false turns them off, and an empty name or group means the defaults
// ("Dravane", "public"). `label` changes nothing in the sender.
//
// Threads: Set and destruction on the stream reader's thread under the manager's lock (never
// held across the worker's restart, which runs on its own thread); the Put operations on the
// route's thread; the status timer on the schedule, stopped (and waited for) before the record
// goes.

#include "EndpointManager.h"
#include "EndpointWorker.h"
#include "MediaRecords.h"
#include "NdiTransmit.h"

#include "SentBitrate.h"

#include "ndi-destination-event.pb.h"

#include <cstdint>
#include <string>

class NdiTransmitDb : public EndpointRecord<QorProto::NdiDestination, DestinationBase<AuTransmit>>
{
public:
    static constexpr const char* KIND = "NdiDestination";
    static constexpr const char* STREAM = "NdiDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "nditransmit.manager";
    static constexpr const char* STREAM_STATUS_STREAM = "NdiDestinationStreamStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    // The route label is not used: an NDI destination's log lines name only itself.
    NdiTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                  unsigned int statusPeriodMs = STATUS_PERIOD_MS,
                  unsigned int restartPauseMs = NdiTransmit::RESTART_PAUSE_MS);
    ~NdiTransmitDb() override;

    // AuTransmit.
    void PutVideoAccessUnit(const Qor::AccessUnit& unit) override;
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info) override;
    void PutAudioAccessUnit(const Qor::AccessUnit& unit) override;
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info) override;

    // The status timer's body.
    void UpdateNdiStatus();

    NdiTransmit& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::NdiDestination& record) override;
    void ApplyWorker() override;
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();
    void CountUnit(const Qor::AccessUnit& unit);
    void PublishBitrate(uint64_t bitrate);

    RepeatingTimer m_StatusTimer;
    // The units taken, by their arrival times; the status lock guards its ticks.
    SentBitrate m_Sent;
    NdiTransmit m_Worker;
};

// The manager of the NDI destinations: reads "NdiDestinationStream" and hands these records to
// routes.
typedef KindManager<NdiTransmitDb, QorProto::NdiDestinationEvent> NdiTransmitManager;

#endif
