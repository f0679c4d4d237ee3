#ifndef NDI_RECEIVE_DB_H
#define NDI_RECEIVE_DB_H

// The endpoint record of one NDI source ("NdiSource"): it keeps the applied QorProto::NdiSource,
// hands changed fields to its worker NdiReceive, passes the worker's access units to the routes
// (AuReceive: each unit's codec information first, then the unit) and publishes the receiver's
// bitrate on "NdiSourceStreamStatusStream" every status period while enabled (0 once when it is
// disabled).
//
// The bitrate is also the source's media sync (MediaSync): a route whose sources both tell their
// sync fails over when the sender stops. While enabled, a period without any received byte
// raises "NDI Receive Connection" and the first one with bytes clears it.
//
// Threads: Set and destruction on the stream reader's thread under the manager's lock; units on
// the worker's "QOR-NDI-OUTPUT"; the bitrate report on the schedule, which publishes under the
// status lock and tells the routes of a sync edge outside it.

#include "EndpointManager.h"
#include "MediaRecords.h"
#include "NdiReceive.h"
#include "NdiSourceManager.h"

#include "ndi-source-event.pb.h"

#include <string>

class NdiReceiveDb : public EndpointRecord<QorProto::NdiSource, AuSourceBase>, public MediaSync
{
public:
    static constexpr const char* KIND = "NdiSource";
    static constexpr const char* STREAM = "NdiSourceStream";
    static constexpr const char* MANAGER_LOGGER = "ndireceive.manager";
    static constexpr const char* STREAM_STATUS_STREAM = "NdiSourceStreamStatusStream";
    static constexpr const char* ALARM_CONNECTION_NAME = "NDI Receive Connection";

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
    };

    NdiReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                 unsigned int statusPeriodMs = NdiReceive::STATUS_PERIOD_MS);
    ~NdiReceiveDb() override;

    // MediaSync: the last bitrate published is not 0.
    bool GetMediaSync() const override
    {
        return LoadTsSync();
    }
    uint64_t GetBitrate() const
    {
        return LoadTsBitrate();
    }

    NdiReceive& GetWorker()
    {
        return m_Worker;
    }

    // Bound to the worker.
    void PutVideoAuInfo(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit);
    void PutAudioAuInfo(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit);
    void UpdateBitrateStatus(unsigned long bitrate);

private:
    bool ApplyRecord(const QorProto::NdiSource& record) override;
    void ApplyWorker() override;
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();
    // Stores and publishes the bitrate; true when the sync state changed. Under the status lock.
    bool PublishBitrateLocked(uint64_t bitrate);

    NdiReceive m_Worker;
};

// The manager of the NDI sources: reads "NdiSourceStream" and hands these records to routes. It
// also runs the discovery of the NDI senders the server sees (NdiSourceManager), which exists for
// the programs that configure these sources: it lives as long as the manager, from start-up to
// shutdown.
class NdiReceiveManager : public EndpointManager<NdiReceiveManager, NdiReceiveDb, QorProto::NdiSourceEvent>
{
public:
    explicit NdiReceiveManager(ServerContext& context,
                               const NdiSourceDb::Settings_t& discovery = NdiSourceDb::Settings_t())
        : EndpointManager(NdiReceiveDb::KIND, NdiReceiveDb::STREAM, NdiReceiveDb::MANAGER_LOGGER, context)
        , m_Discovery(context, discovery)
    {
    }

    NdiSourceManager& GetDiscovery()
    {
        return m_Discovery;
    }

private:
    NdiSourceManager m_Discovery;
};

#endif
