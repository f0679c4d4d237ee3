#ifndef MPEG_IP_RECEIVE_DB_H
#define MPEG_IP_RECEIVE_DB_H

// The endpoint record of one MPEG/IP source ("MpegIpSource"): it keeps the applied
// QorProto::MpegIpSource, hands changed fields to its worker MpegIpReceive, follows the record's
// network interface, publishes "MpegIpSourceStatusStream" and "MpegIpSourceTsStatusStream", raises
// and clears "TS Sync Loss", "RTP Reception" and "FEC Uncorrected Packet", and offers the
// source's packets to routes through TsReceive (the TS source record base).
//
// A multicast source whose destination address is not an IPv4 address is refused with a log
// line and stays stopped until a record gives a valid one; filter addresses that are not IPv4
// addresses are left out of the filter with a log line.
//
// Threads: Set and the binding's interface changes on the configuration path (under the record's configuration
// lock); the bitrate, RTP and FEC reports on "Scheduler"; packets and IP status on the socket's
// thread. The status lock orders the reports against disabling, so a stopped source never
// publishes a late non-zero TS status after its zero one. Status records are written only from
// the configuration path and "Scheduler", never from the socket's thread.

#include "MpegIpReceive.h"
#include "EndpointManager.h"
#include "NetworkBinding.h"
#include "TsSourceRecord.h"

#include "mpegip-source-event.pb.h"
#include "mpegip-source-status-event.pb.h"

#include <atomic>
#include <memory>
#include <string>

class MpegIpReceiveDb : public TsSourceRecord<QorProto::MpegIpSource>
{
public:
    static constexpr const char* KIND = "MpegIpSource";
    static constexpr const char* STREAM = "MpegIpSourceStream";
    static constexpr const char* MANAGER_LOGGER = "mpegipreceive.manager";
    static constexpr const char* STATUS_STREAM = "MpegIpSourceStatusStream";
    static constexpr const char* TS_STATUS_STREAM = "MpegIpSourceTsStatusStream";

    enum Alarm_e
    {
        ALARM_TS_SYNC_LOSS = 0,
        ALARM_RTP_RECEPTION = 1,
        ALARM_FEC_UNCORRECTED_PACKET = 2,
    };

    MpegIpReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~MpegIpReceiveDb() override;

    // The field diff; true when a setting that needs the worker's apply step changed.
    bool SetMpegIpSourceVar(const QorProto::MpegIpSource& record);

    void UpdateMpegIpStatusStream();

    // Worker callbacks.
    void UpdateMpegIpTsStatus(unsigned long bitrate);
    void UpdateMpegIpRtpStatus(const Qor::RtpCorrector::RtpCounters_t& counters);
    void UpdateIpFecStatus(const Qor::FecCorrector::FecStatus_t& status);
    void UpdateIpStatus(const Qor::TsInputIp::IpStatus_t& status);
    void SendPackets(const Qor::TsPacketSpan& packets)
    {
        DeliverPacketsWhileEnabled(packets);
    }

    bool IsFecPresent() const
    {
        return m_FecPresent.load();
    }
    uint64_t GetPacketsPerIpPacket() const
    {
        return GetPacketsPerFrame();
    }
    // The worker, made now when the record has had none yet.
    MpegIpReceive& GetWorker();
    // Whether the worker exists: a source that never had a record has none.
    bool HasWorker() const;

private:
    bool ApplyRecord(const QorProto::MpegIpSource& record) override
    {
        return SetMpegIpSourceVar(record);
    }
    void ApplyWorker() override
    {
        Worker().UpdateInput(false);
    }
    void StopWorker() override;
    void Delete();
    // The binding's view of the interface to the worker; true when a setting changed.
    bool ApplyLinks() override;
    // The worker, made at the first record (under the configuration lock). Before it a source
    // is not enabled, and its worker would only report a stopped input, which the record
    // ignores: an idle source keeps no worker, no timers and no subscriptions.
    MpegIpReceive& Worker();

    std::unique_ptr<MpegIpReceive> m_pWorker;
    // Whether the worker was last told to receive (enabled and a usable destination address).
    bool m_WorkerRunning;

    // Reports, under the status lock.
    Qor::RtpCorrector::RtpCounters_t m_RtpCounters;
    Qor::FecCorrector::FecStatus_t m_FecStatus;
    // Set by a counter reset, until the first report that shows it.
    std::atomic<bool> m_CountersReset;

    std::atomic<bool> m_FecPresent;
    std::atomic<Qor::TsInputIp::Encapsulation_e> m_Encapsulation;

    NetworkBinding::View_t m_AppliedView;
    NetworkBinding m_Binding;
};

// The manager of the MPEG/IP sources: reads "MpegIpSourceStream" and hands these records to
// routes.
typedef KindManager<MpegIpReceiveDb, QorProto::MpegIpSourceEvent> MpegIpReceiveManager;

#endif
