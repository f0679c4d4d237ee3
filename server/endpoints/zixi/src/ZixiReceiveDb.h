#ifndef ZIXI_RECEIVE_DB_H
#define ZIXI_RECEIVE_DB_H

// The endpoint record of one Zixi source ("ZixiSource"): it keeps the applied
// QorProto::ZixiSource, hands changed fields to its worker ZixiReceive, follows its network
// interface (address, link, name servers) and the device's name servers, resolves the remotes,
// passes the worker's packets and TS packets per Zixi packet to its routes, and publishes
// "ZixiSourceStatusStream", "ZixiSourceStatsStream" and "ZixiSourceTsStatusStream" with the
// alarms "Zixi Receive Connection", "Zixi Receive Dropped Packets" and "Zixi Receive Not
// Recovered Packets".
//
// An interface the record names before its records exist is looked up again when they arrive.
// The published remote index counts from 0, and reads 0 while no input reports one.
//
// Threads: Set and the binding's changes under the configuration lock;
// status and bitrate from the worker's timers on "Scheduler" (and from the configuration path
// when the input is taken down or the statistics reset), under the status lock; packets and
// packets per Zixi packet on the input's thread "QOR-ZixiIn".

#include "EndpointManager.h"
#include "TsSourceRecord.h"
#include "ZixiReceive.h"
#include "ZixiRecord.h"

#include "zixi-source-event.pb.h"
#include "zixi-source-status-event.pb.h"

#include <string>

class ZixiReceiveDb : public ZixiRecord<TsSourceRecord<QorProto::ZixiSource>>
{
public:
    static constexpr const char* KIND = "ZixiSource";
    static constexpr const char* STREAM = "ZixiSourceStream";
    static constexpr const char* MANAGER_LOGGER = "zixireceive.manager";
    static constexpr const char* LOGGER = "zixi.rxdb";
    static constexpr const char* STATUS_STREAM = "ZixiSourceStatusStream";
    static constexpr const char* STATS_STREAM = "ZixiSourceStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "ZixiSourceTsStatusStream";
    static constexpr const char* ALARM_PREFIX = "Zixi Receive";

    // The worker's status and bitrate come every `periodMs`.
    ZixiReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                  unsigned int periodMs = ZixiReceive::STATUS_PERIOD_MS);
    ~ZixiReceiveDb() override;

    // The field diff; true when a setting that needs the worker's apply step changed.
    bool SetZixiSourceVar(const QorProto::ZixiSource& record);


    // Worker callbacks.
    void UpdateZixiInputStatus(const Qor::ZixiInputStatus_t& status);
    void UpdateZixiTsStatus(unsigned long bitrate);
    void UpdateTpPerZixi(unsigned long count);
    void SendPackets(const Qor::TsPacketSpan& packets)
    {
        DeliverPacketsWhileEnabled(packets);
    }

    ZixiReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::ZixiSource& record) override
    {
        return SetZixiSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override;
    void Delete();
    // The interface's name, address and link as the binding has them to the worker; true when
    // they changed.
    bool ApplyInterface();
    // The interface and the remotes' addresses; true when either changed.
    bool ApplyLinks() override;
    // Under the status lock.
    void PublishZixiStatus(const Qor::ZixiInputStatus_t& status);
    void PublishZixiStats(const Qor::ZixiInputStatus_t& status);

    ZixiReceive m_Worker;
    // Under the status lock.
    Qor::ZixiInputStatus_t m_LastStatus;
    // The interface as the worker has it.
    NetworkBinding::View_t m_AppliedView;
};

// The manager of the Zixi sources: reads "ZixiSourceStream" and hands these records to routes.
typedef KindManager<ZixiReceiveDb, QorProto::ZixiSourceEvent> ZixiReceiveManager;

#endif
