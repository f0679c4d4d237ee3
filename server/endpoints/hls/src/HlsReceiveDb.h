#ifndef HLS_RECEIVE_DB_H
#define HLS_RECEIVE_DB_H

// The endpoint record of one HLS source ("HlsSource"): it keeps the applied QorProto::HlsSource,
// hands changed fields to its worker HlsReceive, follows its interface and the host of a pull
// URL through its NetworkBinding (the host resolved off the configuration path: the interface's
// name servers, the system resolver, else "1.0.0.1", tried again when name servers change; the
// interface's records may come after the record), offers the source's
// packets to routes through TsReceive, chooses a variant again when the input loses the chosen
// one, publishes "HlsSourceStatusStream" (with the profile list) and "HlsSourceTsStatusStream",
// and raises and clears "HLS Receive Connection".
//
// The HLS status carries what the input really decrypts (decryptionState); a worker that stops
// running (disabled, or its link down) reports a bitrate of 0, which is published and tells the
// routes the source lost its stream.
//
// A pull source whose URL is no URL is not read (its worker is stopped) until a record gives one.
//
// Threads: Set and the binding's interface and device changes on the configuration path, its
// resolved hosts on a resolver thread, all under the configuration lock; the HLS status
// handling (status event, profile choice, alarm) on "Scheduler", also under the configuration
// lock, since it reconfigures the worker; bitrate reports on "Scheduler" under the status lock
// only; packets on the input's thread, without a lock.

#include "HlsReceive.h"

#include "EndpointManager.h"
#include "NetworkBinding.h"
#include "TsSourceRecord.h"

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
    // The binding's view to the worker: interface, link state and the URL with its host's
    // address; true when a setting changed.
    bool ApplyLinks() override;
    // The URL with the host's address as the binding has it now.
    void HandUrl();
    // Whether the worker reads, to it; true when that changed.
    bool ApplyRunState();

    void UpdateProfileSettings(const Qor::HlsInputProfileList_t& list, const Qor::HlsInputStatus_t& status);
    void UpdateAlarmStatus(const Qor::HlsInputStatus_t& status);
    void ClearProfileList();
    static bool StatusDiffers(const Qor::HlsInputStatus_t& a, const Qor::HlsInputStatus_t& b);

    HlsReceive m_Worker;
    NetworkBinding m_Binding;

    // Under the configuration lock.
    Qor::HlsInputProfileList_t m_ProfileList;
    std::string m_ProfileUrl;
    Qor::HlsInputStatus_t m_LastStatus;
    // The view handed to the worker, and the URL with its host and the host's address.
    NetworkBinding::View_t m_AppliedView;
    std::string m_Url;
    std::string m_UrlHost;
    std::string m_HandedAddress;
    std::string m_HandedUrl;
    bool m_UrlReadable = false;
    // The record's mode is pull (the URL is read from its server).
    bool m_Pull = true;
    // Whether the worker was last told to receive (enabled, and a URL it can read).
    bool m_WorkerRunning;
};

// The manager of the HLS sources: reads "HlsSourceStream" and hands these records to routes.
typedef KindManager<HlsReceiveDb, QorProto::HlsSourceEvent> HlsReceiveManager;

#endif
