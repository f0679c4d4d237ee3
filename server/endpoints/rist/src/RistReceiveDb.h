#ifndef RIST_RECEIVE_DB_H
#define RIST_RECEIVE_DB_H

// The endpoint record of one RIST source ("RistSource"): it keeps the applied
// QorProto::RistSource and the last uploaded certificate, hands changed fields and the link
// list to its worker RistReceive, offers the received packets to routes through TsReceive,
// publishes "RistSourceStatusStream", "RistSourceStatsStream" and "RistSourceTsStatusStream",
// and raises and clears "RIST Receive Connection" and "RIST Receive Lost Packets".
//
// Each link listens on its destination address and port on its interface; the link at
// position k of the record is link k + 1, and a link whose interface is not known gets no row
// (its index stays free). The record follows its links' interface records: a source configured
// while an interface was down or unknown starts when it comes up.
//
// Threads: Set, certificates and interface changes on the configuration path (under the
// configuration lock); the worker's status and bitrate on "Scheduler" (and on the
// configuration path after a reset or a stop); packets on the input's thread, without a lock.
// The status lock orders the status reports against disabling.

#include "RistManager.h"
#include "RistCertificates.h"
#include "RistReceive.h"
#include "RistTranslate.h"
#include "NetworkBinding.h"
#include "TsSourceRecord.h"

#include "rist-source-event.pb.h"
#include "rist-source-stats-event.pb.h"
#include "rist-source-status-event.pb.h"

#include <memory>
#include <set>
#include <string>

class RistReceiveDb : public TsSourceRecord<QorProto::RistSource>
{
public:
    static constexpr const char* KIND = "RistSource";
    static constexpr const char* STREAM = "RistSourceStream";
    static constexpr const char* MANAGER_LOGGER = "ristreceive.manager";
    static constexpr const char* LOGGER_NAME = "rist.rxdb";
    static constexpr const char* STATUS_STREAM = "RistSourceStatusStream";
    static constexpr const char* STATS_STREAM = "RistSourceStatsStream";
    static constexpr const char* TS_STATUS_STREAM = "RistSourceTsStatusStream";

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
        ALARM_LOST_PACKETS = 1,
        // The source has no TS alarm of its own: the index past its alarms.
        ALARM_NONE = 2,
    };

    RistReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~RistReceiveDb() override;

    bool SetRistSourceVar(const QorProto::RistSource& record);
    // The certificate of the store; names that the store accepted.
    void UpdateRistDtlsVar(const QorProto::Certificate& certificate);
    // NetworkManager's change callback.

    // Worker callbacks.
    void UpdateTpPerRist(unsigned long count);
    void UpdateRistInputStatus(const Qor::RistInputStatus_t& status);
    void UpdateRistTsStatus(unsigned long bitrate);
    void SendPackets(const Qor::TsPacketSpan& packets)
    {
        DeliverPackets(packets);
    }

    bool GetActiveState() const
    {
        return IsEnabled();
    }
    RistReceive& GetWorker()
    {
        return m_Receive;
    }
    // The links that got a row, by link index (tests).
    std::set<unsigned long> GetLinkRows() const;

    // The published records (also for tests).
    QorProto::RistSourceStatus BuildStatus(const Qor::RistInputStatus_t& status) const;
    static QorProto::RistSourceStats BuildStats(const Qor::RistInputStatus_t& status);

private:
    bool ApplyRecord(const QorProto::RistSource& record) override
    {
        return SetRistSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Receive.UpdateInput(false);
    }
    void StopWorker() override
    {
        m_Receive.Stop();
        m_Receive.SetReceiveState(Common::ENABLE_DISABLED);
        m_Receive.UpdateInput(false);
    }
    void Delete();
    // Rebuilds the worker's rows when the new list differs (or with force); true when it did.
    bool UpdateRistLinkConfig(bool force);
    // The binding's views of the links' interfaces to the worker; true when a link changed.
    bool ApplyLinks() override;
    // What the binding shows now, as the links were last built with it.
    void TakeViews();
    bool SameViews() const;
    // Under the status lock.
    void UpdateAlarmStatus(const Qor::RistInputStatus_t& status);
    void PublishStatusLocked();
    void LogCryptoChoice(const QorProto::RistSource& record);

    RistReceive m_Receive;
    std::shared_ptr<RistCertificateStore> m_Certificates;
    Rist::ReceiveLinkConfig_t m_CurrentLinkConfig;
    Rist::ReceiveLinkConfig_t m_NewLinkConfig;
    // Link indexes with a row, and the links of the applied list whose interface was missing.
    std::set<unsigned long> m_LinkRows;
    std::vector<NetworkBinding::View_t> m_AppliedViews;
    Qor::RistInputStatus_t m_LastInputStatus;
    QorProto::Certificate m_Certificate;
    // Set by Delete: no status is published after it.
    bool m_Deleted;
    // The links' interfaces.
    NetworkBinding m_Binding;
};

// The manager of the RIST sources: reads "RistSourceStream", hands these records to routes,
// and follows "RistCertificateUploadStream" through the certificate store it shares with the
// destinations' manager.
class RistReceiveManager : public RistManager<RistReceiveManager, RistReceiveDb, QorProto::RistSourceEvent>
{
public:
    using RistManager::RistManager;
};

#endif
