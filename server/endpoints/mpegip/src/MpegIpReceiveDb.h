#ifndef MPEG_IP_RECEIVE_DB_H
#define MPEG_IP_RECEIVE_DB_H

// The endpoint record of one MPEG/IP source ("MpegIpSource"): it keeps the applied
// QorProto::MpegIpSource, hands changed fields to its worker MpegIpReceive, follows the record's
// network interface, publishes "MpegIpSourceStatusStream" and "MpegIpSourceTsStatusStream", raises
// and clears "TS Sync Loss", "RTP Reception" and "FEC Uncorrected Packet", and offers the
// source's packets to routes through TsReceive.
//
// A multicast source whose destination address is not an IPv4 address is refused with a log
// line and stays stopped until a record gives a valid one; filter addresses that are not IPv4
// addresses are left out of the filter with a log line.
//
// Threads: Set and SetNetwork on the configuration path (under the record's configuration
// lock); the bitrate, RTP and FEC reports on "Scheduler"; packets and IP status on the socket's
// thread. The status lock orders the reports against disabling, so a stopped source never
// publishes a late non-zero TS status after its zero one. Status records are written only from
// the configuration path and "Scheduler", never from the socket's thread.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "MpegIpReceive.h"

#include "mpegip-source-event.pb.h"
#include "mpegip-source-status-event.pb.h"

#include <atomic>
#include <mutex>
#include <string>

class MpegIpReceiveDb : public TsReceive, public EndpointDbBase
{
public:
    static const char* const KIND;
    static const char* const STATUS_STREAM;
    static const char* const TS_STATUS_STREAM;

    enum Alarm_e
    {
        ALARM_TS_SYNC_LOSS = 0,
        ALARM_RTP_RECEPTION = 1,
        ALARM_FEC_UNCORRECTED_PACKET = 2,
    };

    MpegIpReceiveDb(const std::string& id, RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                    NetworkManager& networkManager, const std::string& locationLabel);
    ~MpegIpReceiveDb() override;

    // Applies a configuration record.
    void Set(const QorProto::MpegIpSource& record);
    QorProto::MpegIpSource GetRecord() const;
    // The field diff; true when a setting that needs the worker's apply step changed.
    bool SetMpegIpSourceVar(const QorProto::MpegIpSource& record);

    bool GetNetworkInfoById(const std::string& interfaceId, std::string& name, std::string& address,
                            Common::LinkStatus_e& linkStatus);
    bool SetNetworkVar(const std::string& interfaceId);
    // NetworkManager's change callback.
    void SetNetwork(const std::string& interfaceId);

    void UpdateAlarmStatus(unsigned long bitrate);
    void ClearAlarmStatus();
    void UpdateMpegIpStatusStream();
    // Stores and publishes the TS status; true when the sync state changed (the caller then
    // tells the route, outside its locks).
    bool UpdateMpegIpTsStatusStream(unsigned long bitrate);

    // Worker callbacks.
    void UpdateMpegIpTsStatus(unsigned long bitrate);
    void UpdateMpegIpRtpStatus(const Qor::RtpCorrector::RtpCounters_t& counters);
    void UpdateIpFecStatus(const Qor::FecCorrector::FecStatus_t& status);
    void UpdateIpStatus(const Qor::TsInputIp::IpStatus_t& status);
    void SendPacket(const Qor::TsPacket& packet);

    // TsReceive.
    void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    void SubscribeSendPacket(const PacketFunctor_t& functor) override;
    void UnsubscribeSendPacket(const PacketFunctor_t& functor) override;
    unsigned long GetTsBitrate() const override;
    bool GetTsSync() const override;
    void SetLocationLabel(const std::string& label) override;

    bool IsFecPresent() const
    {
        return m_FecPresent.load();
    }
    uint64_t GetPacketsPerIpPacket() const
    {
        return m_TsPacketsPerIpPacket.load();
    }
    MpegIpReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    void Init();
    void Delete();

    MpegIpReceive m_Worker;
    mutable std::recursive_mutex m_ConfigMutex;
    QorProto::MpegIpSource m_Record;
    // Whether the worker was last told to receive (enabled and a usable destination address).
    bool m_WorkerRunning;

    // Reports, under m_StatusMutex.
    std::mutex m_StatusMutex;
    Qor::RtpCorrector::RtpCounters_t m_RtpCounters;
    Qor::FecCorrector::FecStatus_t m_FecStatus;
    // Set by a counter reset, until the first report that shows it.
    std::atomic<bool> m_CountersReset;
    // An IP status change waiting for the next report to be published.
    std::atomic<bool> m_StatusPending;

    std::atomic<bool> m_FecPresent;
    std::atomic<uint64_t> m_TsPacketsPerIpPacket;
    std::atomic<Qor::TsInputIp::Encapsulation_e> m_Encapsulation;

    ConcurrentDelegate<void(const Qor::TsPacket&)> m_PacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_PacketsPerFrameDelegate;
};

#endif
