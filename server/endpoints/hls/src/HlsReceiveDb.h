#ifndef HLS_RECEIVE_DB_H
#define HLS_RECEIVE_DB_H

// The endpoint record of one HLS source ("HlsSource"): it keeps the applied QorProto::HlsSource,
// hands changed fields to its worker HlsReceive, resolves the host of a pull URL (the
// interface's name servers, the system resolver, else "1.0.0.1", tried again when name servers
// change), follows the record's network interface and the device record, offers the source's
// packets to routes through TsReceive, chooses a variant again when the input loses the chosen
// one, publishes "HlsSourceStatusStream" (with the profile list) and "HlsSourceTsStatusStream",
// and raises and clears "HLS Receive Connection".
//
// The HLS status carries what the input really decrypts (decryptionState); a worker that stops
// running (disabled, or its link down) reports a bitrate of 0, which is published and tells the
// routes the source lost its stream.
//
// Threads: Set, SetNetwork and SetDevice on the configuration path, under the configuration
// lock; the HLS status handling (status event, profile choice, alarm) on "Scheduler", also under
// the configuration lock, since it reconfigures the worker; bitrate reports on "Scheduler" under
// the status lock only; packets on the input's thread, without a lock.

#include "HlsReceive.h"

#include "EndpointManager.h"
#include "RemoteHost.h"
#include "TsSourceRecord.h"

#include "device-status-event.pb.h"
#include "hls-source-event.pb.h"
#include "hls-source-status-event.pb.h"

#include <string>

class HlsReceiveDb : public TsSourceRecord<QorProto::HlsSource>
{
public:
    static constexpr const char* KIND = "HlsSource";
    static constexpr const char* STREAM = "HlsSourceStream";
    static constexpr const char* MANAGER_LOGGER = "hlsreceive.manager";
    static constexpr const char* STATUS_STREAM = "HlsSourceStatusStream";
    static constexpr const char* TS_STATUS_STREAM = "HlsSourceTsStatusStream";
    static constexpr const char* ALARM_CONNECTION = "HLS Receive Connection";
    static constexpr uint64_t PACKETS_PER_FRAME = 7;

    enum Alarm_e
    {
        ALARM_HLS_RECEIVE_CONNECTION = 0,
        // The TS status rule raises nothing: the connection alarm follows the HLS status.
        NO_TS_ALARM = 1,
    };

    HlsReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~HlsReceiveDb() override;

    // The field diff; true when a setting that needs the worker's apply step changed.
    bool SetHlsSourceVar(const QorProto::HlsSource& record);

    // Network and host resolution.
    bool GetNetworkInfoById(const std::string& interfaceId, std::string& name, std::string& address,
                            Common::LinkStatus_e& linkStatus, std::string& primary, std::string& secondary);
    void SetNetwork(const std::string& interfaceId);
    bool SetNetworkVar(const std::string& interfaceId);
    void SetDevice(const QorProto::DeviceStatusEvent& event);
    bool SetDeviceVar(const QorProto::DeviceStatusEvent& event);
    // The host of the URL (none for text that is no URL).
    bool UpdateRemoteHost(const std::string& url);
    // Resolves the host and hands the worker the URL when it or the address changed.
    void UpdateRemoteHostIp(const std::string& url, bool urlChanged);

    // Worker callbacks.
    void UpdateHlsTsStatus(unsigned long bitrate);
    void UpdateHlsProfileListStatus(const Qor::HlsInputStatus_t& status);
    void SendPacket(const Qor::TsPacket& packet);

    void UpdateHlsStatusStream();

    HlsReceive& GetWorker()
    {
        return m_Worker;
    }
    Qor::HlsInputProfileList_t GetProfileList() const;
    std::string GetProfileUrl() const;
    std::string GetRemoteHostAddress() const;

private:
    bool ApplyRecord(const QorProto::HlsSource& record) override
    {
        return SetHlsSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override;
    void Delete();

    void UpdateProfileSettings(const Qor::HlsInputProfileList_t& list, const Qor::HlsInputStatus_t& status);
    void UpdateAlarmStatus(const Qor::HlsInputStatus_t& status);
    void ClearProfileList();
    static bool StatusDiffers(const Qor::HlsInputStatus_t& a, const Qor::HlsInputStatus_t& b);

    HlsReceive m_Worker;
    RemoteHost m_RemoteHost;

    // Under the configuration lock.
    Qor::HlsInputProfileList_t m_ProfileList;
    std::string m_ProfileUrl;
    Qor::HlsInputStatus_t m_LastStatus;
    QorProto::DeviceStatusEvent m_Device;
    std::string m_PrimaryNameServer;
    std::string m_SecondaryNameServer;
};

// The manager of the HLS sources: reads "HlsSourceStream" and hands these records to routes.
typedef KindManager<HlsReceiveDb, QorProto::HlsSourceEvent> HlsReceiveManager;

#endif
