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
// Threads: Set and the binding's interface changes on the configuration path (under the configuration lock); the
// bitrate and counter reports on "Scheduler"; packets and seamless status on the input's
// receive thread. The status lock orders the reports against disabling and resets. Redis is
// written only from the configuration path and "Scheduler".

#include "SeamlessRtpReceive.h"
#include "EndpointManager.h"
#include "NetworkBinding.h"
#include "TsSourceRecord.h"

#include "seamless-rtp-source-event.pb.h"
#include "seamless-rtp-source-status-event.pb.h"

#include <atomic>
#include <string>
#include <vector>

class SeamlessRtpReceiveDb : public TsSourceRecord<QorProto::SeamlessRtpSource>
{
public:
    static constexpr const char* KIND = "SeamlessRtpSource";
    static constexpr const char* STREAM = "SeamlessRtpSourceStream";
    static constexpr const char* MANAGER_LOGGER = "seamlessrtpreceive.manager";
    static constexpr const char* LOGGER_NAME = "seamlessrtp.rxdb";
    static constexpr const char* STATUS_STREAM = "SeamlessRtpSourceStatusStream";
    static constexpr const char* TS_STATUS_STREAM = "SeamlessRtpSourceTsStatusStream";
    static constexpr const char* PATH_ONE = "PATH 1";
    static constexpr const char* PATH_TWO = "PATH 2";
    static constexpr uint64_t MAX_RTP_STATUS_COUNT = 10;

    enum Alarm_e
    {
        ALARM_TS_SYNC_LOSS = 0,
        ALARM_PATH_ONE_RTP_RECEPTION = 1,
        ALARM_PATH_TWO_RTP_RECEPTION = 2,
    };

    SeamlessRtpReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~SeamlessRtpReceiveDb() override;

    bool SetSeamlessRtpSourceVar(const QorProto::SeamlessRtpSource& record);
    bool SetSeamlessRtpSourcePathVar(uint32_t path, const QorProto::SeamlessRtpPath& stored,
                                     const QorProto::SeamlessRtpPath& record);

    static std::string GetRtpErrAlarmMessage(const std::string& pathName);

    // Worker callbacks.
    void UpdateSeamlessRtpTsStatus(unsigned long bitrate);
    void UpdateSeamlessRtpStatus(const SeamlessRtpReceive::SeamlessRtpStatus_t& status);
    void UpdateSeamlessRtpCountersStatus(const SeamlessRtpReceive::SeamlessRtpCounters_t& counters);
    // Every merged packet goes on to the routes as it comes, those released together in one call.
    void SendPackets(const Qor::TsPacketSpan& packets)
    {
        DeliverPackets(packets);
    }

    bool GetActiveState() const
    {
        return IsEnabled();
    }
    SeamlessRtpReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    static NetworkBinding::Options_t BindingOptions();
    // The binding's views of the two paths' interfaces to the worker; true when one changed.
    bool ApplyLinks() override;
    bool ApplyRecord(const QorProto::SeamlessRtpSource& record) override
    {
        return SetSeamlessRtpSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override
    {
        m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
        m_Worker.UpdateInput(false);
    }
    void Delete();
    // Under the status lock.
    void UpdateSeamlessRtpStatusStream();
    void RtpErrAlarmMessage(size_t alarm, const Qor::RtpCorrector::RtpCounters_t& stored,
                            const Qor::RtpCorrector::RtpCounters_t& counters);
    void ResetCounterReference();

    SeamlessRtpReceive m_Worker;

    Qor::RtpCorrector::RtpCounters_t m_Path1Counters;
    Qor::RtpCorrector::RtpCounters_t m_Path2Counters;
    uint64_t m_UnchangedCount;

    std::atomic<bool> m_StatusDirty;
    std::atomic<Qor::TsInputIp::Encapsulation_e> m_Encapsulation;
    std::atomic<uint64_t> m_ActivePath;

    // The paths' interfaces, as the binding has them and as the worker got them.
    NetworkBinding m_Binding;
    std::vector<NetworkBinding::View_t> m_AppliedViews;
};

// The manager of the seamless RTP sources: reads "SeamlessRtpSourceStream" and hands these
// records to routes.
typedef KindManager<SeamlessRtpReceiveDb, QorProto::SeamlessRtpSourceEvent> SeamlessRtpReceiveManager;

#endif
