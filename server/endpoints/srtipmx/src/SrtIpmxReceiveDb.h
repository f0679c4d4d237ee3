#ifndef SRT_IPMX_RECEIVE_DB_H
#define SRT_IPMX_RECEIVE_DB_H

// The endpoint record of one SRT-IPMX source ("SrtIpmxSource"): the SRT source record's
// behaviour (SrtRecord: fields, links, interfaces, name servers, alarms) over the worker
// SrtIpmxReceive, offering the four IPMX packet streams to routes (MediaRtpReceive). It
// publishes its status and statistics on the SRT sources' streams ("SrtSourceStatusStream",
// "SrtSourceStatsStream", under its id) and the sum of its four connections' bitrates on
// "SrtIpmxSourceStreamStatusStream"; it raises and clears "SRT IPMX Receive Connection" (while
// not all four connections are up) and "SRT IPMX Receive Lost Packets" (the video connection's).
//
// Threads: Set and the network and device callbacks on the configuration path (configuration
// lock); the worker's reports on "Scheduler" and through resets on the configuration path
// (status lock); packets on the inputs' receive threads, without a lock.

#include "EndpointManager.h"
#include "MediaRecords.h"
#include "SrtIpmxReceive.h"
#include "SrtRecord.h"

#include "srt-ipmx-source-event.pb.h"

#include <string>

class SrtIpmxReceiveDb : public SrtRecord<QorProto::SrtIpmxSource, MediaRtpSourceBase, SrtIpmxReceive>
{
public:
    static constexpr const char* KIND = "SrtIpmxSource";
    static constexpr const char* STREAM = "SrtIpmxSourceStream";
    static constexpr const char* MANAGER_LOGGER = "srtipmxreceive.manager";
    static constexpr const char* STATUS_STREAM = "SrtSourceStatusStream";
    static constexpr const char* STATS_STREAM = "SrtSourceStatsStream";
    static constexpr const char* BITRATE_STREAM = "SrtIpmxSourceStreamStatusStream";

    enum Alarm_e
    {
        ALARM_CONNECTION = 0,
        ALARM_LOST_PACKETS = 1,
    };

    SrtIpmxReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~SrtIpmxReceiveDb() override;

    bool SetSrtSourceVar(const QorProto::SrtIpmxSource& record);

    // Worker reports.
    void UpdateSrtInputStatus(const Qor::SrtInputStatus_t& status);
    void UpdateSrtInputBitrate(unsigned long bitrate);
    void Notice(const std::string& text);

    SrtIpmxReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::SrtIpmxSource& record) override
    {
        return SetSrtSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    SrtIpmxReceive& SrtWorker() override
    {
        return m_Worker;
    }
    void Delete();
    // Under the status lock.
    void PublishBitrate(uint64_t bitrate);

    void SendVideoRtpPacket(const Qor::RtpPacket& packet)
    {
        m_VideoRtp(packet);
    }
    void SendVideoRtcpPacket(const Qor::RtcpPacket& packet)
    {
        m_VideoRtcp(packet);
    }
    void SendAudioRtpPacket(const Qor::RtpPacket& packet)
    {
        m_AudioRtp(packet);
    }
    void SendAudioRtcpPacket(const Qor::RtcpPacket& packet)
    {
        m_AudioRtcp(packet);
    }
    // Binds (or unbinds) every report and packet list of the worker.
    void BindWorker(bool bind);

    SrtIpmxReceive m_Worker;
    bool m_WorkerRunning;
    // Under the status lock.
    Qor::SrtInputStatus_t m_LastInputStatus;
    bool m_Deleted;
};

// The manager of the SRT-IPMX sources: reads "SrtIpmxSourceStream".
typedef KindManager<SrtIpmxReceiveDb, QorProto::SrtIpmxSourceEvent> SrtIpmxReceiveManager;

#endif
