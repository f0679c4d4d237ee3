#ifndef IPMX_TRANSMIT_H
#define IPMX_TRANSMIT_H

// The worker of one IPMX destination: while the destination is enabled it owns the access-unit
// output of the "dravane" plug-in, hands it the route's units and codec information, and sends
// through two legs, video and audio, each on the raw-Ethernet output of its own interface to its
// own address and port.
//
// - Each leg stands on its own: a leg with a network output, a destination address and a port
//   sends; a leg without them sends nothing and holds nothing else back (a video-only
//   destination sends its video).
// - A multicast leg sends to the group's MAC address. A unicast leg sends to the MAC address of
//   its receiver (of the interface's gateway when the receiver is outside the interface's
//   subnet), which the leg's receiver monitor finds by ARP and the worker hands to the output;
//   nothing goes to a unicast receiver before that address is known or after it is lost.
// - SMPTE 302M audio (codec 6) is no IPMX audio format: the output sends it as linear PCM
//   (codec 11), 16-bit samples as L16, 20- and 24-bit samples as L24 (the linear PCM depths
//   IPMX receivers take), the samples' bits unchanged.
//
// Setters only record values and mark what changed; ResetOutput applies them in one step.
//
// Threads: setters, SetTransmitState and ResetOutput run on the configuration path, one call at
// a time; the Put operations on the route's threads; the receiver monitors report on their
// shared thread. The output is replaced or deleted only under an exclusive lock that every user
// holds shared while it is inside it, so it never goes away while a route thread or a monitor
// report is using it. The monitors are stopped and configured without that lock held: stopping
// one waits for a report in progress, which takes the output lock shared.

#include "CommonEnums.h"
#include "ReceiverMonitor.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorIpmx.h"
#include "QorNetOutput.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

class IpmxTransmit
{
public:
    static constexpr const char* PLUGIN_KEY = "dravane";
    static constexpr uint64_t MONITOR_KNOWN_INTERVAL_MS = 180000;
    static constexpr uint64_t MONITOR_SEARCH_INTERVAL_MS = 3000;

    enum Leg_e
    {
        LEG_VIDEO = 0,
        LEG_AUDIO = 1,
        LEG_COUNT = 2,
    };

    // What one leg is doing, for the record's status.
    struct LegReport_t
    {
        // The leg names an interface, a destination address and a port.
        bool m_Used = false;
        // The output's view of the leg (all zero without an output).
        Qor::IpmxOutput::LegStatus_t m_Status;
    };

    IpmxTransmit();
    ~IpmxTransmit();

    IpmxTransmit(const IpmxTransmit&) = delete;
    IpmxTransmit& operator=(const IpmxTransmit&) = delete;

    // 1 (enabled) makes the output through the plug-in registry, anything else deletes it.
    void SetTransmitState(Common::Enable_e state);
    Common::Enable_e GetTransmitState() const
    {
        return m_TransmitState;
    }

    // The leg's interface: its name, its raw-Ethernet output (empty: the leg has none), and its
    // MAC address, address, netmask and gateway.
    void SetNic(Leg_e leg, const std::string& name, const std::shared_ptr<Qor::NetOutputIf>& output,
                const Zu::CMacAddress& mac, const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                const Zu::CIpAddress& gateway);
    void SetIp(Leg_e leg, const Zu::CIpAddress& destination);
    void SetPort(Leg_e leg, uint16_t port);
    // New addresses of the leg's interface (its MAC address and output stay).
    void UpdateSelectedNicSourceIp(Leg_e leg, const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                                   const Zu::CIpAddress& gateway);
    std::string GetNic(Leg_e leg) const;
    std::shared_ptr<Qor::NetOutputIf> GetNetOutput(Leg_e leg) const;
    Zu::CIpAddress GetDestination(Leg_e leg) const;

    // Applies what changed (everything with force): the output's legs and configuration, then
    // the receiver monitors.
    void ResetOutput(bool force);

    // The address whose MAC address a unicast leg needs: the destination itself when it lies in
    // the interface's subnet (or the interface's address, netmask or the destination is 0.0.0.0),
    // else the gateway.
    static Zu::CIpAddress GetTransmitDstAddress(const Zu::CIpAddress& destination, const Zu::CIpAddress& ip,
                                                const Zu::CIpAddress& netmask, const Zu::CIpAddress& gateway);

    // Media, on the route's threads; dropped while there is no output.
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);

    // The receiver monitors' reports (public for tests that stand in for a monitor).
    void UpdateVideoMacAddress(const Zu::CMacAddress& mac);
    void UpdateAudioMacAddress(const Zu::CMacAddress& mac);

    // Status, read by the record (its status timer).
    bool HasOutput() const;
    LegReport_t GetLegReport(Leg_e leg) const;
    // The MAC address the output sends a unicast leg to (invalid while unknown).
    Zu::CMacAddress GetReceiverMac(Leg_e leg) const;
    bool IsMonitorRunning(Leg_e leg) const
    {
        return m_Legs[leg].m_MonitorRunning;
    }

private:
    struct Leg
    {
        std::string m_Name;
        std::shared_ptr<Qor::NetOutputIf> m_pNetOutput;
        Zu::CMacAddress m_NicMac;
        Zu::CIpAddress m_NicIp;
        Zu::CIpAddress m_NicNetmask;
        Zu::CIpAddress m_NicGateway;
        Zu::CIpAddress m_Destination;
        uint16_t m_Port = 0;
        ReceiverMonitor m_Monitor;
        ReceiverMonitor::ReceiverMonitorConfig_t m_MonitorConfig;
        bool m_MonitorChanged = false;
        bool m_MonitorRunning = false;
        // The receiver's MAC address as the monitor last told it; applied to the output under
        // this lock, so the output never keeps an older one than the last report.
        mutable std::mutex m_MacMutex;
        Zu::CMacAddress m_ReceiverMac;
    };

    void UpdateTransmitDstIpAddress(Leg& leg);
    void UpdateMacAddress(Leg_e leg, const Zu::CMacAddress& mac);
    // The receiver MAC of the leg into the output. Under the leg's MAC lock.
    void ApplyReceiverMacLocked(Leg_e leg, Qor::IpmxAuOutput& output);
    void ConfigureOutput();
    void RestartMonitor(Leg& leg);
    void ReplaceOutput(std::unique_ptr<Qor::IpmxAuOutput> output);

    Common::Enable_e m_TransmitState;
    bool m_OutputChanged;
    Leg m_Legs[LEG_COUNT];

    mutable std::shared_mutex m_OutputMutex;
    std::unique_ptr<Qor::IpmxAuOutput> m_pOutput;
};

#endif
