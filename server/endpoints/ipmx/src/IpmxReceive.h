#ifndef IPMX_RECEIVE_H
#define IPMX_RECEIVE_H

// The worker of one IPMX source: the access-unit input of the "dravane" plug-in, its receive
// configuration per leg (video and audio: interface, multicast group or the interface's own
// address for unicast, port) and the sender it hears, and the forwarding of the units and codec
// information the input produces.
//
// A leg is wanted when it names an interface, an address and a port. The input runs while the
// source is enabled, at least one leg is wanted and every wanted leg's link is up: a video-only
// source runs. A change of a running input's settings stops it (leaving its groups), configures
// it and starts it again (joining them).
//
// A named sender (SetSender) is the only host heard on both legs: its groups are joined
// source-specifically and datagrams of any other host, RTCP sender reports included, are
// dropped by the input, so no other sender on the group can feed media or change the codec
// information.
//
// While the input is wanted a report runs every REPORT_PERIOD_MS: the input's bitrate to the
// input-status subscribers and the connection state (the schema's IpmxConnectionState values)
// to the status subscribers: connected while every wanted leg received RTP since the last
// report, connecting otherwise; at teardown the bitrate 0 and the state invalid. An input whose
// sockets could not all be opened (an interface not there yet) is configured again by the
// report, with a growing pause, until it succeeds.
//
// Threads: setters, UpdateInput, Start and Stop run on the configuration path; the report on the
// schedule's thread; units and codec information arrive on the input's receive thread and reach
// the subscribers on it. Teardown stops the report and waits for a run in progress before the
// input goes, so no report runs after it.

#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"

#include "CommonEnums.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorIpmx.h"

#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IpmxReceive : public ReceiveWorker
{
public:
    static constexpr const char* PLUGIN_KEY = "dravane";
    static constexpr unsigned int REPORT_PERIOD_MS = 1000;
    // Reports between two configuration attempts of an input that failed: doubles up to this.
    static constexpr unsigned int MAX_CONFIGURE_PAUSE = 32;

    enum Leg_e
    {
        LEG_VIDEO = 0,
        LEG_AUDIO = 1,
        LEG_COUNT = 2,
    };

    // The connection state reported, as the schema's IpmxConnectionState.
    enum ConnectionState_e
    {
        CONNECTION_INVALID = 1,
        CONNECTION_CONNECTING = 2,
        CONNECTION_CONNECTED = 3,
    };

    typedef Zu::CFunctor<void(const Qor::AccessUnit&)> AuFunctor_t;
    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&)> AudioInfoFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(int)> StatusFunctor_t;

    explicit IpmxReceive(Zu::CSchedule& schedule);
    ~IpmxReceive() override;

    // Setters (configuration path); those that change what the input is configured with raise the
    // dirty flag.
    void SetNic(Leg_e leg, const std::string& name);
    void SetNicIpAddress(Leg_e leg, const Zu::CIpAddress& address);
    void SetStreamMode(Leg_e leg, Common::IpStreamMode_e mode);
    void SetLinkStatus(Leg_e leg, Common::LinkStatus_e status);
    void SetIp(Leg_e leg, const Zu::CIpAddress& group);
    void SetPort(Leg_e leg, uint16_t port);
    // The one sender heard; 0.0.0.0 hears every sender.
    void SetSender(const Zu::CIpAddress& sender);
    std::string GetNic(Leg_e leg) const;
    Common::IpStreamMode_e GetStreamMode(Leg_e leg) const
    {
        return m_Legs[leg].m_Mode;
    }
    bool IsLegWanted(Leg_e leg) const;
    const Qor::IpmxCommonConfig_t& GetConfig() const
    {
        return m_Config;
    }

    // Input start with IGMP join, and stop with IGMP leave; nothing without an input.
    void Start();
    void Stop();
    bool HasInput() const;

    void SubscribeVideoAu(const AuFunctor_t& functor);
    void UnsubscribeVideoAu(const AuFunctor_t& functor);
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void SubscribeAudioAu(const AuFunctor_t& functor);
    void UnsubscribeAudioAu(const AuFunctor_t& functor);
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void SubscribeInputStatus(const BitrateFunctor_t& functor);
    void UnsubscribeInputStatus(const BitrateFunctor_t& functor);
    void SubscribeIpmxStatus(const StatusFunctor_t& functor);
    void UnsubscribeIpmxStatus(const StatusFunctor_t& functor);

    // The report's body (public for tests that drive it), and its period (tests; before the
    // input is created).
    void Report();
    void SetReportPeriod(unsigned int milliseconds)
    {
        m_ReportPeriod = milliseconds;
    }

private:
    struct Leg
    {
        Common::IpStreamMode_e m_Mode = Common::IP_STREAM_MODE_MULTICAST;
        Zu::CIpAddress m_NicIp;
        Zu::CIpAddress m_Group;
        Common::LinkStatus_e m_Link = Common::LINK_STATUS_UNKNOWN;
        // RTP packets the input had handed on at the last report.
        uint64_t m_LastRtp = 0;
    };

    void ApplyInput() override;
    Qor::IpPayloadReceive::IpConfig_t& Part(Leg_e leg);
    const Qor::IpPayloadReceive::IpConfig_t& Part(Leg_e leg) const;
    // The address the leg receives on: its group, or the interface's address for unicast.
    void UpdateAddress(Leg_e leg);
    // The link state of the wanted legs together, for the apply step.
    void UpdateLinkState();
    void CreateInput();
    void TearDownInput();
    void ConfigureInput();

    void PutVideoAu(const Qor::AccessUnit& unit);
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info);
    void PutAudioAu(const Qor::AccessUnit& unit);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);

    Leg m_Legs[LEG_COUNT];
    Qor::IpmxCommonConfig_t m_Config;
    // Whether the input was started (and joined) by Start.
    bool m_Started;
    // Creation was tried since the input was last wanted (a missing plug-in is not asked again
    // for every setting).
    bool m_CreationTried;
    unsigned int m_ReportPeriod;

    // The input, and what the report reads of it: under m_InputMutex (the report runs on the
    // schedule's thread while the configuration path creates and deletes the input).
    mutable std::mutex m_InputMutex;
    std::unique_ptr<Qor::IpmxAuInput> m_pInput;
    Qor::IpmxCommonConfig_t m_AppliedConfig;
    bool m_ConfigureFailed;
    unsigned int m_ConfigurePause;
    unsigned int m_ReportsSinceAttempt;

    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoAuDelegate;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfoDelegate;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioAuDelegate;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfoDelegate;
    ConcurrentDelegate<void(unsigned long)> m_InputStatusDelegate;
    ConcurrentDelegate<void(int)> m_IpmxStatusDelegate;

    RepeatingTimer m_ReportTimer;
};

#endif
