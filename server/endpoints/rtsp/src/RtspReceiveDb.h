#ifndef RTSP_RECEIVE_DB_H
#define RTSP_RECEIVE_DB_H

// The endpoint record of one RTSP source ("RtspSource"): it keeps the applied
// QorProto::RtspSource, hands changed fields to its worker RtspReceive, offers the worker's
// access units and codec information to routes through AuReceive, and publishes
// "RtspSourceStatusStream" (the connection state) and "RtspSourceStreamStatusStream" (bitrate).
//
// The record's address may be a dotted IPv4 address, an IPv6 address or a host name; a name is
// resolved with the device's name servers, then the system resolver, else "1.0.0.1", and
// resolved again when the device's name servers change. A port above 65535 is refused with a
// log line and the source stays stopped until a record gives a usable one. The password is
// never logged.
//
// Threads: Set and the binding's device changes on the configuration path, the binding's
// resolved host on a resolver thread, both under the configuration lock; the
// worker's reports on "Scheduler" (they only publish); units on the input's thread.

#include "RtspReceive.h"

#include "EndpointManager.h"
#include "MediaRecords.h"
#include "NetworkBinding.h"

#include "rtsp-source-event.pb.h"
#include "rtsp-source-status-event.pb.h"

#include <string>

class RtspReceiveDb : public EndpointRecord<QorProto::RtspSource, AuSourceBase>
{
public:
    static constexpr const char* KIND = "RtspSource";
    static constexpr const char* STREAM = "RtspSourceStream";
    static constexpr const char* MANAGER_LOGGER = "Rtspreceive.manager";
    static constexpr const char* STATUS_STREAM = "RtspSourceStatusStream";
    static constexpr const char* STREAM_STATUS_STREAM = "RtspSourceStreamStatusStream";

    RtspReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~RtspReceiveDb() override;

    // The field diff; true when a setting changed.
    bool SetRtspSourceVar(const QorProto::RtspSource& record);

    // Worker callbacks.
    void UpdateRtspInputStatus(int state);
    void UpdateRtspStreamStatus(unsigned long bitrate);
    void SendVideoAu(const Qor::AccessUnit& unit)
    {
        m_VideoUnits(unit);
    }
    void SendVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        m_VideoInfos(info);
    }
    void SendAudioAu(const Qor::AccessUnit& unit)
    {
        m_AudioUnits(unit);
    }
    void SendAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        m_AudioInfos(info);
    }

    RtspReceive& GetWorker()
    {
        return m_Worker;
    }
    // The host as handed to the worker (an address), empty before any.
    std::string GetWorkerHost() const;

    static Qor::RtspTransportMode_e TranslateTransportMode(QorProto::RtspSource_TransportMode mode);

private:
    bool ApplyRecord(const QorProto::RtspSource& record) override
    {
        return SetRtspSourceVar(record);
    }
    void ApplyWorker() override
    {
        // A change of an enabled source builds a new input from the new settings.
        m_Worker.UpdateInput(true);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();

    static NetworkBinding::Options_t BindingOptions();
    // An address (IPv4, as dotted text; IPv6 as written) or no host: `host` is what the worker
    // gets; false for a name, which the binding resolves.
    static bool IsLiteral(const std::string& address, std::string& host);
    // The record's host as the worker should have it now, and whether it runs; true when either
    // changed.
    bool ApplyLinks() override;
    // Runs the worker while enabled with a usable port and a host; true when that changed.
    bool ApplyRunState();
    void PublishStatus(int state);
    void PublishStreamStatus(unsigned long bitrate);

    RtspReceive m_Worker;
    NetworkBinding m_Binding;
    // Under the configuration lock: the record's host text, and what the worker has of it.
    std::string m_Address;
    std::string m_WorkerHost;
    bool m_PortUsable = true;
    // Whether the worker was last told to receive (enabled with a usable port and host).
    bool m_WorkerRunning;
};

// The manager of the RTSP sources: reads "RtspSourceStream" and hands these records to routes.
typedef KindManager<RtspReceiveDb, QorProto::RtspSourceEvent> RtspReceiveManager;

#endif
