#ifndef HLS_RECEIVE_H
#define HLS_RECEIVE_H

// The worker of one HLS source: it keeps the settings its record hands it, turns them into one
// Qor::HlsInputConfig_t, and creates, configures, starts, stops and drops one Qor::HlsTsInput of
// the media plug-in ("ffmpeg") as the source is enabled, its interface's link comes and goes, or
// its settings change. The input's packets go to the subscribers on the input's thread; every
// STATUS_PERIOD_MS while an input exists the input's bitrate and its HLS status (with the
// profile list the record reads) go to the subscribers from "Scheduler".
//
// Pull mode reads a remote URL whose host the record resolved: an http URL has its host
// replaced, at the host's own place, by the address, and the input sends the name as the Host
// header; an https URL (the input verifies the certificate for that name) and an IPv6 literal
// go as they are. Push mode reads the playlist an encoder pushed into the source's push
// directory (HlsPushBuffer) back from the web server on this machine, "http://<interface
// address>:8080/.hls/<id>/<local URL>"; a source id or local URL that names nothing inside the
// push buffer gives no URL, so the input reports an unusable configuration and nothing is read.
//
// When the worker stops running (disabled, link down) the input's last status is handed on, and
// then a bitrate of 0, so the record publishes the loss of its stream and routes fail over.
//
// Threads: settings and UpdateInput come from the configuration path and, through the record's
// automatic profile choice, from "Scheduler"; the push-buffer cleaning from "Scheduler" (with
// the input's status, or from the status poll itself while there is no input). One recursive
// lock serialises them. The input's Configure, Start, Stop (each of which waits for a request
// in progress, up to a connect's poll) and its deletion run on the worker's transport work, in
// the order asked for, so neither path waits for them; the input leaves the packet list on the
// asking thread before it is handed over for deletion. Subscribers are called without that lock
// (they may call back into the worker). The bitrate reports are serialised with the stop's zero
// by a lock of their own, so a report read before a stop never lands after its zero: the
// bitrate subscribers must not call the worker.

#include "HlsPushBuffer.h"

#include "CommonEnums.h"
#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "TransportWork.h"

#include "QorHlsTsInput.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"
#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HlsReceive
{
public:
    static constexpr const char* PLUGIN_KEY = "ffmpeg";
    static constexpr unsigned int STATUS_PERIOD_MS = 2000;
    static constexpr unsigned int PUSH_PORT = 8080;

    // The read-ahead queue of each input: 5 s of a 30 Mbit/s stream in 188-byte packets.
    static constexpr uint64_t QUEUE_SIZE_PER_MBIT = 697;
    static constexpr uint64_t BITRATE_PER_MBIT = 1048576;
    static constexpr uint64_t MAX_INPUT_RATE = 30;
    static constexpr uint64_t QUEUE_CACHE_TIME = 5;
    static constexpr uint64_t MAX_QUEUE_SIZE = QUEUE_SIZE_PER_MBIT * MAX_INPUT_RATE * QUEUE_CACHE_TIME;

    typedef Zu::CFunctor<void(const Qor::TsPacket&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(const Qor::HlsInputStatus_t&)> HlsStatusFunctor_t;

    HlsReceive(const std::string& sourceId, const std::string& pushRoot, Zu::CSchedule& schedule);
    // Stops and drops a running input, then removes the source's push directory.
    ~HlsReceive();

    HlsReceive(const HlsReceive&) = delete;
    HlsReceive& operator=(const HlsReceive&) = delete;

    // Requested state and link; UpdateInput compares them with the applied ones.
    void SetReceiveState(Common::Enable_e state);
    void SetLinkStatus(Common::LinkStatus_e status);
    // Each of these marks the configuration changed.
    void SetNic(const std::string& name);
    void SetDiscoveryTimeout(unsigned int milliseconds);
    void SetDecryptionMode(Qor::HlsCryptoMode_e mode);
    void SetDecryptionKey(const std::string& key);
    // These rebuild the configuration (UpdateHlsConfig).
    void SetMode(Qor::HlsMode_e mode);
    // The source URL with its host and the address the host resolved to.
    void SetUrl(const std::string& url, const std::string& host, const std::string& hostAddress);
    void SetLocalUrl(const std::string& localUrl);
    // Nothing happens for the address already held.
    void SetLocalIpAddress(const Zu::CIpAddress& address);
    // The variant to read (pull mode only).
    void UpdateProfile(const std::string& location);
    void SaveCurrentProfileIndex(uint64_t index);

    std::string GetNic() const;
    std::string GetUrl() const;
    std::string GetLocalUrl() const;
    std::string GetCurrentProfileLocation() const;
    uint64_t GetCurrentProfileIndex() const;
    // The mode the configuration was last built for, and the mode asked for last.
    Qor::HlsMode_e GetHlsMode() const;
    Qor::HlsMode_e GetMode() const;
    // The input's profile list; empty without an input.
    Qor::HlsInputProfileList_t GetProfileList() const;
    Qor::HlsInputConfig_t GetConfig() const;
    bool HasInput() const;
    Common::Enable_e GetReceiveState() const;
    Common::LinkStatus_e GetLinkStatus() const;

    void UpdateHlsConfig();
    // Applies the requested state and settings: builds, reconfigures (force: replaces) or stops
    // the input.
    void UpdateInput(bool force);
    // Stops a running input (it stays).
    void Stop();
    // Until the input calls handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }

    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    void SubscribeInputStatus(const BitrateFunctor_t& functor);
    void UnsubscribeInputStatus(const BitrateFunctor_t& functor);
    void SubscribeHlsInputStatus(const HlsStatusFunctor_t& functor);
    void UnsubscribeHlsInputStatus(const HlsStatusFunctor_t& functor);

    // The two status polls (public so tests drive them without waiting): with an input, its
    // bitrate, and its status (all zero without an input), to the subscribers.
    void UpdateBitrateStatus();
    void UpdateHlsStatus();

    // The status poll of the timer (public so tests drive it): with an input, its status to the
    // subscribers (the record cleans the push buffer with it); without one, in push mode, the
    // push buffer's cleaning at once, so a disabled source or one whose link is down stays
    // within its bounds while an encoder goes on pushing.
    void StatusPoll();

    // The push-buffer step for one HLS status (push mode only).
    void CleanUnusedStreamFiles(const Qor::HlsInputStatus_t& status);
    void CleanPlayedFile();
    void SetPushLimits(const HlsPushBuffer::Limits_t& limits);

    // The push URL of an address, a source id and a local URL; empty when the id or the local
    // URL names nothing inside the push buffer.
    static std::string MakePushUrl(const Zu::CIpAddress& address, const std::string& sourceId,
                                   const std::string& localUrl);

private:
    typedef std::lock_guard<std::recursive_mutex> Lock;

    void BuildInputLocked();
    void TearDownInputLocked();
    void ConfigureAndStartLocked();
    void StopInputLocked();
    Qor::HlsInputStatus_t StatusLocked() const;
    void PutTsPacket(const Qor::TsPacket& packet);
    void NotifyHlsStatus(const Qor::HlsInputStatus_t& status);
    void NotifyStopped();
    void OnBitrateTimer();

    mutable std::recursive_mutex m_Mutex;
    // Serialises the bitrate reports with the zero of a stop.
    std::mutex m_ReportMutex;

    ConcurrentDelegate<void(const Qor::TsPacket&)> m_PacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_BitrateDelegate;
    ConcurrentDelegate<void(const Qor::HlsInputStatus_t&)> m_HlsStatusDelegate;

    bool m_Dirty;
    Common::Enable_e m_ReceiveState;
    Common::Enable_e m_AppliedReceiveState;
    Common::LinkStatus_e m_LinkStatus;
    Common::LinkStatus_e m_AppliedLinkStatus;

    Qor::HlsInputConfig_t m_Config;
    std::shared_ptr<Qor::HlsTsInput> m_pInput;
    TransportWork m_Work;

    std::string m_Nic;
    const std::string m_SourceId;
    // The source URL as the record gave it, and as the configuration was last built from it.
    std::string m_HlsUrl;
    std::string m_BuiltUrl;
    std::string m_RemoteHost;
    std::string m_RemoteHostIp;
    std::string m_LocalUrl;
    Qor::HlsMode_e m_Mode;
    Zu::CIpAddress m_LocalIpAddress;
    std::string m_SavedProfileLocation;
    uint64_t m_CurrentProfileIndex;
    // The last push URL that could not be made, printed once.
    std::string m_RefusedPush;

    HlsPushBuffer m_PushBuffer;

    RepeatingTimer m_BitrateTimer;
    RepeatingTimer m_StatusTimer;
};

#endif
