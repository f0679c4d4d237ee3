#ifndef ZIXI_TRANSMIT_DB_H
#define ZIXI_TRANSMIT_DB_H

// The endpoint record of one Zixi destination ("ZixiDestination"): it keeps the applied
// QorProto::ZixiDestination, hands changed fields to its worker ZixiTransmit, gives the worker
// the device's interfaces for bonding and the record's own interface, resolves the remotes,
// forwards the route's packets while the stream is connected, and publishes
// "ZixiDestinationStatusStream", "ZixiDestinationStatsStream" and
// "ZixiDestinationTsStatusStream" with the alarms "Zixi Transmit Connection", "Zixi Transmit
// Dropped Packets" and "Zixi Transmit Not Recovered Packets".
//
// A manual `tsPackets` outside 1 to 7 is refused with a log line (the Zixi frame holds at most
// seven packets); without a manual count the route's count is used, and 7 until the route
// gives one. The interface list follows the interface records as they come and go; an
// interface the record names before its records exist is taken when they arrive. The TS status
// falls to 0 when nothing was handed on for two status periods.
//
// Threads: Set and the binding's changes under the configuration lock;
// the worker's status on "Scheduler" (and on the configuration path when the destination is
// disabled or its statistics reset), under the status lock; SendPacketTs and
// SetPacketsPerFrame on the route's packet thread.

#include "EndpointManager.h"
#include "SentBitrate.h"
#include "TsDestinationRecord.h"
#include "ZixiRecord.h"
#include "ZixiTransmit.h"

#include "zixi-destination-event.pb.h"
#include "zixi-destination-status-event.pb.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ZixiTransmitDb : public ZixiRecord<TsDestinationRecord<QorProto::ZixiDestination>>
{
public:
    static constexpr const char* KIND = "ZixiDestination";
    static constexpr const char* STREAM = "ZixiDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "zixitransmit.manager";
    static constexpr const char* LOGGER = "zixi.txdb";
    static constexpr const char* STATUS_STREAM = "ZixiDestinationStatusStream";
    static constexpr const char* STATS_STREAM = "ZixiDestinationStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "ZixiDestinationTsStatusStream";
    static constexpr const char* ALARM_PREFIX = "Zixi Transmit";

    struct BondingInterface_t
    {
        std::string networkInterfaceId;
        uint32_t bandwidthLimit = 0;
        bool backup = false;

        bool operator==(const BondingInterface_t& other) const
        {
            return networkInterfaceId == other.networkInterfaceId && bandwidthLimit == other.bandwidthLimit &&
                   backup == other.backup;
        }
        bool operator!=(const BondingInterface_t& other) const
        {
            return !(*this == other);
        }
    };

    // The worker's status comes every `periodMs`.
    ZixiTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                   unsigned int periodMs = ZixiTransmit::STATUS_PERIOD_MS);
    ~ZixiTransmitDb() override;

    // The field diff; true when something was handed to the worker.
    bool SetZixiDestinationVar(const QorProto::ZixiDestination& record);


    // TsTransmit.
    void SetPacketsPerFrame(unsigned long packetsPerFrame) override;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) override;
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time) override;

    // The worker's status.
    void UpdateZixiOutputStatus(const Qor::ZixiOutputStatus_t& status);

    // 1-based position of the id among the device's network interfaces (id order); 0 when absent.
    uint64_t GetIndexById(const std::string& interfaceId);
    // One address per device network interface, id order; 0.0.0.0 for one without an address.
    std::vector<Zu::CIpAddress> GetAllInterfaceIp();
    static std::vector<BondingInterface_t> GetBondingInterfaces(const QorProto::ZixiDestination& record);

    ZixiTransmit& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::ZixiDestination& record) override
    {
        return SetZixiDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.ResetOutput(false);
    }
    void StopWorker() override
    {
        m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
        m_Worker.ResetOutput(false);
    }
    void ResetMeasurement() override
    {
        m_Bitrate.Reset();
    }
    void Delete();
    // The record's interface when the binding finds it and the device lists it; true when the
    // selection (or its name) changed.
    bool SelectInterface();
    // The binding's changes: the interface, the device's interfaces, the remotes' addresses.
    bool ApplyLinks() override;
    // The interface list from the interface records, with the record's own interface and the
    // bonding settings of `bonding` on it; true when it differs from what the worker has, or
    // with `force`.
    bool ApplyInterfaces(const std::string& ownInterfaceId, const std::vector<BondingInterface_t>& bonding,
                         bool force);
    void ResetStatistics();
    // Under the packets lock.
    uint64_t PacketsPerFrame() const;
    // Under the status lock.
    void PublishZixiStatus(const Qor::ZixiOutputStatus_t& status);
    void PublishZixiStats(const Qor::ZixiOutputStatus_t& status);

    ZixiTransmit m_Worker;
    SentBitrate m_Bitrate;
    // The QorProto::ZixiConnectionState of the last status; packets pass only while connected.
    std::atomic<int> m_ConnectionState;
    // Set while the statistics are reset: that status is no status tick.
    std::atomic<bool> m_Resetting;
    // Under the status lock.
    Qor::ZixiOutputStatus_t m_LastStatus;

    // Configuration path.
    // The interface the record names, and the one the worker has (empty while it has none).
    std::string m_BoundInterfaceId;
    std::string m_SelectedInterfaceId;
    std::vector<Zu::CIpAddress> m_AppliedInterfaces;

    // Orders the route's counts against the record's mode changes.
    mutable std::mutex m_PacketsMutex;
    uint64_t m_RoutePacketsPerFrame = 0;
    uint64_t m_ManualPacketsPerFrame = 0;
    bool m_ManualMode = false;
};

// The manager of the Zixi destinations: reads "ZixiDestinationStream" and hands these records to
// routes.
typedef KindManager<ZixiTransmitDb, QorProto::ZixiDestinationEvent> ZixiTransmitManager;

#endif
