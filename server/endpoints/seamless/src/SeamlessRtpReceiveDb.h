#ifndef SEAMLESS_RTP_RECEIVE_DB_H
#define SEAMLESS_RTP_RECEIVE_DB_H

// The endpoint record of one seamless RTP source ("SeamlessRtpSource"): it keeps the applied
// QorProto::SeamlessRtpSource, hands changed fields of the record and of its two paths to its
// worker SeamlessRtpReceive, follows each path's interface (name and link) through the interface
// records, offers the merged packets to routes through TsReceive, publishes
// "SeamlessRtpSourceStatusStream" and "SeamlessRtpSourceTsStatusStream", and raises and clears
// "TS Sync Loss", "PATH 1: RTP Reception" and "PATH 2: RTP Reception".
//
// A counter reset (resetAt) makes zero the reference of the path alarms: the counters falling
// back to zero is not a reception fault.
//
// Threads: Set and SetNetwork on the configuration path (under the configuration lock); the
// bitrate and counter reports on "Scheduler"; packets and seamless status on the input's
// receive thread. The status lock orders the reports against disabling and resets. Redis is
// written only from the configuration path and "Scheduler".

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "SeamlessRtpReceive.h"

#include "seamless-rtp-source-event.pb.h"
#include "seamless-rtp-source-status-event.pb.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class SeamlessRtpReceiveDb : public TsReceive, public EndpointDbBase
{
public:
    static const char* const KIND;
    static const char* const LOGGER_NAME;
    static const char* const STATUS_STREAM;
    static const char* const TS_STATUS_STREAM;
    static const char* const PATH_ONE;
    static const char* const PATH_TWO;
    static constexpr uint64_t MAX_RTP_STATUS_COUNT = 10;

    enum Alarm_e
    {
        ALARM_TS_SYNC_LOSS = 0,
        ALARM_PATH_ONE_RTP_RECEPTION = 1,
        ALARM_PATH_TWO_RTP_RECEPTION = 2,
    };

    SeamlessRtpReceiveDb(const std::string& id, RedisAccess& redis, RedisStreamPub& streamPub,
                         Zu::CSchedule& schedule, NetworkManager& networkManager, const std::string& locationLabel);
    ~SeamlessRtpReceiveDb() override;

    void Set(const QorProto::SeamlessRtpSource& record);
    QorProto::SeamlessRtpSource GetRecord() const;
    bool SetSeamlessRtpSourceVar(const QorProto::SeamlessRtpSource& record);
    bool SetSeamlessRtpSourcePathVar(uint32_t path, const QorProto::SeamlessRtpPath& stored,
                                     const QorProto::SeamlessRtpPath& record);
    bool GetNetworkInfoById(const std::string& interfaceId, std::string& name, Common::LinkStatus_e& linkStatus);
    static std::vector<std::string> GetIgmpAddresses(const QorProto::Igmp& igmp);
    // NetworkManager's change callback: the paths on that interface take its name and link.
    void SetNetwork(const std::string& interfaceId);

    static std::string GetRtpErrAlarmMessage(const std::string& pathName);

    // Worker callbacks.
    void UpdateSeamlessRtpTsStatus(unsigned long bitrate);
    void UpdateSeamlessRtpStatus(const SeamlessRtpReceive::SeamlessRtpStatus_t& status);
    void UpdateSeamlessRtpCountersStatus(const SeamlessRtpReceive::SeamlessRtpCounters_t& counters);
    void SendPacket(const Qor::TsPacket& packet);

    // TsReceive.
    void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override;
    void SubscribeSendPacket(const PacketFunctor_t& functor) override;
    void UnsubscribeSendPacket(const PacketFunctor_t& functor) override;
    unsigned long GetTsBitrate() const override;
    bool GetTsSync() const override;
    void SetLocationLabel(const std::string& label) override;

    bool GetActiveState() const
    {
        return IsEnabled();
    }
    SeamlessRtpReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    void Init();
    void Delete();
    void UpdateAlarmStatus(unsigned long bitrate);
    void ClearAlarmStatus();
    void InitAlarmStatus();
    // Under m_StatusMutex.
    void UpdateSeamlessRtpStatusStream();
    bool UpdateSeamlessRtpTsStatusStream(unsigned long bitrate);
    void RtpErrAlarmMessage(size_t alarm, const Qor::RtpCorrector::RtpCounters_t& stored,
                            const Qor::RtpCorrector::RtpCounters_t& counters);
    void ResetCounterReference();

    SeamlessRtpReceive m_Worker;
    mutable std::recursive_mutex m_ConfigMutex;
    QorProto::SeamlessRtpSource m_Record;

    std::mutex m_StatusMutex;
    Qor::RtpCorrector::RtpCounters_t m_Path1Counters;
    Qor::RtpCorrector::RtpCounters_t m_Path2Counters;
    uint64_t m_UnchangedCount;

    std::atomic<bool> m_StatusDirty;
    std::atomic<uint64_t> m_TsPacketsPerRtpPacket;
    std::atomic<Qor::TsInputIp::Encapsulation_e> m_Encapsulation;
    std::atomic<uint64_t> m_ActivePath;

    ConcurrentDelegate<void(const Qor::TsPacket&)> m_PacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_PacketsPerFrameDelegate;
};

#endif
