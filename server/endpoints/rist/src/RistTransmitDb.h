#ifndef RIST_TRANSMIT_DB_H
#define RIST_TRANSMIT_DB_H

// The endpoint record of one RIST destination ("RistDestination"): it keeps the applied
// QorProto::RistDestination and the last uploaded certificate, resolves each link's destination
// host, hands changed fields and the link list to its worker RistTransmit, takes the route's
// packets through TsTransmit, keeps per link whether its unicast receiver was found, publishes
// "RistDestinationStatusStream", "RistDestinationStatsStream" and
// "RistDestinationTsStatusStream", and raises and clears "RIST Transmit Connection", "RIST
// Transmit Lost Packets" and "RIST Transmit Interface Unicast Receiver Not Found".
//
// Packets go to the worker only while the record is enabled, the output is connected and the
// route's packets per frame are known; an output that is connected while every link is unicast
// and no receiver was found counts as connecting. A host that resolves nowhere sends to
// "1.0.0.1" and is resolved again when the name servers change.
//
// Threads: Set, certificates, interface and device changes on the configuration path (under the
// configuration lock); the worker's status and the record's bitrate timer on "Scheduler"; the
// receiver reports on "MonitorScheduler"; packets on the route's thread without a lock. The
// status lock orders the status path; the receiver map has a lock of its own, taken inside it.

#include "RistManager.h"
#include "EndpointWorker.h"
#include "RistCertificates.h"
#include "RistTransmit.h"
#include "RistTranslate.h"
#include "SentBitrate.h"
#include "NetworkBinding.h"
#include "TsDestinationRecord.h"

#include "device-status-event.pb.h"
#include "rist-destination-event.pb.h"
#include "rist-destination-stats-event.pb.h"
#include "rist-destination-status-event.pb.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class RistTransmitDb : public TsDestinationRecord<QorProto::RistDestination>
{
public:
    static constexpr const char* KIND = "RistDestination";
    static constexpr const char* STREAM = "RistDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "Risttransmit.manager";
    static constexpr const char* LOGGER_NAME = "rist.txdb";
    static constexpr const char* STATUS_STREAM = "RistDestinationStatusStream";
    static constexpr const char* STATS_STREAM = "RistDestinationStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "RistDestinationTsStatusStream";
    static constexpr unsigned int BITRATE_PERIOD_MS = 1000;

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
        ALARM_LOST_PACKETS = 1,
        ALARM_RECEIVER_NOT_FOUND = 2,
        ALARM_NONE = 3,
    };

    // The receiver state of one link.
    struct RistReceiverStatus_t
    {
        uint32_t ipMode = 0;   // Common::IpStreamMode_e, 0 until told
        uint32_t macState = 0; // 0 not reported, 1 found, 2 not found
    };

    RistTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~RistTransmitDb() override;

    bool SetRistDestinationVar(const QorProto::RistDestination& record);
    void UpdateRistDtlsVar(const QorProto::Certificate& certificate);

    // TsTransmit.
    void SetPacketsPerFrame(unsigned long packetsPerFrame) override;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) override;
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time) override;

    // Worker callbacks.
    void UpdateOutputStatus(const Qor::RistOutputStatus_t& status);
    void UpdateRistReceiverMacStatus(const Zu::CMacAddress& address, const unsigned long& index);
    void UpdateRistModeStatus(Common::IpStreamMode_e mode, const unsigned long& index);
    // The record's 1000 ms timer.
    void UpdateRistStatus();

    // Receiver queries.
    bool GetMacStatus() const;
    bool GetMacStatusByIndex(unsigned long index) const;
    void ClearRistReceiverStatus();

    bool GetActiveState() const
    {
        return IsEnabled();
    }
    RistTransmit& GetWorker()
    {
        return m_Transmit;
    }
    QorProto::RistConnectionState GetConnectionState() const
    {
        return static_cast<QorProto::RistConnectionState>(m_RistConnectionState.load());
    }
    // The addresses the links send to (tests).
    std::vector<std::string> GetDestinationAddresses() const;

    QorProto::RistDestinationStatus BuildStatus(const Qor::RistOutputStatus_t& status) const;
    static QorProto::RistDestinationStats BuildStats(const Qor::RistOutputStatus_t& status);

private:
    bool ApplyRecord(const QorProto::RistDestination& record) override
    {
        return SetRistDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Transmit.ResetOutput(false);
    }
    void StopWorker() override
    {
        m_Transmit.SetTransmitState(Common::ENABLE_DISABLED);
        m_Transmit.ResetOutput(false);
    }
    void ResetMeasurement() override
    {
        m_Bitrate.Reset();
    }
    void Delete();
    static NetworkBinding::Options_t BindingOptions();
    // The record's links into m_NewLinkConfig, their interfaces and hosts to the binding.
    void BuildLinkConfig(const QorProto::RistDestination& record);
    bool UpdateRistLinkConfig();
    // Each link's address as the binding has it.
    void TakeAddresses();
    // The interfaces the links were built with, and which of them could be built, are what the
    // binding shows now.
    bool SameInterfaces() const;
    // Link k can be handed to the output: its interface is there and its host has an address
    // (a link is never built towards the mark of an unresolved host, nor towards no host).
    bool Buildable(size_t k) const;
    // The binding's views to the worker: links built again when an interface changed or a host
    // resolved, an address in place; true when something changed.
    bool ApplyLinks() override;
    // Under the status lock.
    void UpdateAlarmStatus(const Qor::RistOutputStatus_t& status);
    void PublishStatusLocked();
    void LogCryptoChoice(const QorProto::RistDestination& record);

    // The route's packets per frame; the lock orders the route's announcements.
    std::mutex m_PacketsMutex;
    std::atomic<uint64_t> m_PacketsPerFrame;
    std::atomic<int> m_RistConnectionState;
    RistTransmit m_Transmit;
    std::shared_ptr<RistCertificateStore> m_Certificates;
    RepeatingTimer m_BitrateTimer;
    SentBitrate m_Bitrate;
    Rist::TransmitLinkConfig_t m_CurrentLinkConfig;
    Rist::TransmitLinkConfig_t m_NewLinkConfig;
    std::set<unsigned long> m_LinkRows;
    Qor::RistOutputStatus_t m_LastOutputStatus;
    QorProto::Certificate m_Certificate;
    mutable std::mutex m_ReceiverStatusMutex;
    std::map<unsigned long, RistReceiverStatus_t> m_RistReceiverStatusMap;
    bool m_Deleted;
    // The links' interfaces and hosts, and what the links were built with.
    NetworkBinding m_Binding;
    std::vector<NetworkBinding::View_t> m_AppliedViews;
};

// The manager of the RIST destinations: reads "RistDestinationStream", hands these records to
// routes, and follows "RistCertificateUploadStream" through the store it shares with the
// sources' manager.
class RistTransmitManager : public RistManager<RistTransmitManager, RistTransmitDb, QorProto::RistDestinationEvent>
{
public:
    using RistManager::RistManager;
};

#endif
