#ifndef RTSP_RECEIVE_H
#define RTSP_RECEIVE_H

// The worker of one RTSP source: it turns its settings into an RTSP URL, creates, configures,
// starts, stops and drops one Qor::RtspInput of the media plug-in ("ffmpeg") as the source is
// enabled, changed or disabled, passes the access units the input delivers through the
// framework's defragmenters (canonical Annex B video, one ADTS frame per audio unit) and hands
// units and codec information to its subscribers. Every STATUS_PERIOD_MS while an input exists
// it reports the input's bitrate and its connection state (connecting until the input delivers,
// connected while it does); the teardown of the input reports the state unknown.
//
// The URL is built with the user name, password and path percent-encoded, so no character of
// them can move the request to another host or leak the password into the path; a port of 0
// leaves the port out (RTSP's default, 554). The URL carries the password: it is never printed.
//
// Threads: settings and UpdateInput on the configuration path, the reports on "Scheduler"; one
// lock keeps the input from being replaced while a report reads it, and the reports are
// serialised with the teardown's, so none read before a teardown lands after it (their
// subscribers must not call the worker). Units arrive on the input's thread; the input is
// unsubscribed before it is deleted, so no unit of an old input follows.

#include "CommonEnums.h"
#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorDefragmenter.h"
#include "QorRtspInput.h"

#include "ZuFunctor.h"
#include "ZuSchedule.h"

#include "rtsp-connection-state.pb.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class RtspReceive
{
public:
    static constexpr const char* PLUGIN_KEY = "ffmpeg";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;
    // How long the connection may stall before the input connects again.
    static constexpr uint32_t STALL_TIMEOUT_MS = 5000;

    typedef Zu::CFunctor<void(const Qor::AccessUnit&)> UnitFunctor_t;
    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&)> AudioInfoFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(int)> StateFunctor_t;

    explicit RtspReceive(Zu::CSchedule& schedule);
    ~RtspReceive();

    RtspReceive(const RtspReceive&) = delete;
    RtspReceive& operator=(const RtspReceive&) = delete;

    // "rtsp://[user:password@]host[:port]/path", the parts percent-encoded; credentials only
    // when both are given; an IPv6 address in brackets.
    static std::string BuildUrl(const std::string& user, const std::string& password, const std::string& host,
                                uint16_t port, const std::string& path);

    void SetReceiveState(Common::Enable_e state);
    // Each marks the settings changed when the value differs.
    void SetUserName(const std::string& user);
    void SetUserPwd(const std::string& password);
    // Dotted IPv4 text or an IPv6 address.
    void SetHost(const std::string& host);
    void SetPort(uint16_t port);
    void SetPath(const std::string& path);
    void SetTransportMode(Qor::RtspTransportMode_e mode);

    // Applies the desired state and settings: a settings change restarts the same input with the
    // new configuration; force or a change of state replaces it.
    void UpdateInput(bool force);
    void Stop();

    bool HasInput() const;
    Common::Enable_e GetReceiveState() const;
    Qor::RtspInputConfig_t GetConfig() const;
    // The transport the next input is made with.
    Qor::RtspTransportMode_e GetTransportMode() const;

    void SubscribeVideoAu(const UnitFunctor_t& functor);
    void UnsubscribeVideoAu(const UnitFunctor_t& functor);
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void SubscribeAudioAu(const UnitFunctor_t& functor);
    void UnsubscribeAudioAu(const UnitFunctor_t& functor);
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void SubscribeInputStatus(const BitrateFunctor_t& functor);
    void UnsubscribeInputStatus(const BitrateFunctor_t& functor);
    void SubscribeRtspStatus(const StateFunctor_t& functor);
    void UnsubscribeRtspStatus(const StateFunctor_t& functor);

    // The input's callbacks (public for tests that feed units directly).
    void PutVideo(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit);
    void PutAudio(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit);

    // The report (public so tests drive it without waiting): the bitrate, then the state.
    void UpdateStatus();

private:
    void BuildInputLocked();
    void TearDownInputLocked();
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);
    void MarkChanged(bool changed);

    mutable std::mutex m_Mutex;
    std::mutex m_ReportMutex;

    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoUnits;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfos;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioUnits;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfos;
    ConcurrentDelegate<void(unsigned long)> m_BitrateDelegate;
    ConcurrentDelegate<void(int)> m_StateDelegate;

    // Fed by the input's one thread at a time.
    Qor::AvcDefragmenter m_AvcDefragmenter;
    Qor::HevcDefragmenter m_HevcDefragmenter;
    Qor::AdtsDefragmenter m_AacDefragmenter;
    // Set by the input's thread for the unit it defragments; read when the unit comes out.
    bool m_VideoHevc = false;
    // A connection's video goes on from its first random access point: the pictures before it
    // refer to parameter sets no receiver has. Set again for each new input.
    std::atomic<bool> m_WaitForRandomAccess{true};

    bool m_Dirty;
    Common::Enable_e m_ReceiveState;
    Common::Enable_e m_AppliedReceiveState;
    std::string m_UserName;
    std::string m_Password;
    std::string m_Host;
    uint16_t m_Port;
    std::string m_Path;
    Qor::RtspTransportMode_e m_TransportMode;

    std::unique_ptr<Qor::RtspInput> m_pInput;
    Qor::RtspInputConfig_t m_Config;

    RepeatingTimer m_Timer;
};

#endif
