#ifndef MPEG_IP_RECEIVE_H
#define MPEG_IP_RECEIVE_H

// The worker of one MPEG/IP source: it chooses, shares and drives a framework IP input socket
// (Qor::TsInputIpSocket) for its interface, receive address and port, forwards the packets the
// socket delivers, and reports bitrate (every 1000 ms), RTP counters and FEC status (every
// 1000 ms while it has a socket) and the socket's IP status to its record.
//
// Sources that receive the same interface, address and port share one socket. The process-wide
// registry keeps, per socket, what each sharer asks of it; the socket always runs with what the
// running sharers ask together:
//  - it runs while at least one sharer is enabled with its link up, and it leaves its group and
//    stops when the last one stops;
//  - FEC is on while any running sharer wants it;
//  - the IGMP source filter is the union of what the sharers let through: one sharer gets its
//    own filter; with several, include lists are merged, and when any sharer excludes, the
//    socket excludes only the senders that every excluding sharer excludes and no including
//    sharer names. Every sharer receives what that filter lets through.
// A socket whose configuration fails three times is not started.
//
// Threads: setters, the apply step and the registry belong to the configuration path; the
// registry has a lock of its own all the same. Packets and IP status come on the socket's thread;
// the reports on "Scheduler", which reads the socket through a lock so a socket being replaced
// is never used.

#include "EndpointInterfaces.h"
#include "EndpointWorker.h"

#include "QorFecCorrector.h"
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"

#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MpegIpReceive : public ReceiveWorker
{
public:
    static constexpr int SOCKET_BUFFER_SIZE = 6291456;
    static constexpr unsigned int REPORT_PERIOD_MS = 1000;
    static constexpr unsigned int CONFIGURE_ATTEMPTS = 3;
    // A fresh bitrate is computed when the last one is older than this (µs).
    static constexpr unsigned long BITRATE_INTERVAL_US = 950000;

    // The packets of the datagrams read together, in one call.
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsInputIp::IpStatus_t&)> IpStatusFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RtpCorrector::RtpCounters_t&)> RtpFunctor_t;
    typedef Zu::CFunctor<void(const Qor::FecCorrector::FecStatus_t&)> FecFunctor_t;

    explicit MpegIpReceive(Zu::CSchedule& schedule);
    ~MpegIpReceive() override;

    // Setters (configuration path); each raises the dirty flag unless said otherwise.
    // In unicast mode the receive address follows the interface's own address.
    void SetNic(const std::string& name);
    // Dirty only in unicast mode and only when the address changed.
    void SetNicIpAddress(const Zu::CIpAddress& address);
    void SetStreamMode(Common::IpStreamMode_e mode);
    // Dirty only in multicast mode.
    void SetDestinationIp(const Zu::CIpAddress& address);
    void SetDestinationPort(uint16_t port);
    void SetIgmpFilterMode(Qor::IpPayloadReceive::IgmpFilterMode_e mode);
    void HandleFecState(Common::Enable_e state);
    void AddIgmpFilterIp(const Zu::CIpAddress& address);
    // Dirty only when an equal address was found (and removed).
    void RemoveIgmpFilterIp(const Zu::CIpAddress& address);

    // A fresh IGMP report for the group, in multicast mode with a socket.
    void SendIgmpReport();
    // Restarts the socket's RTP counters (for every sharer of the socket).
    void ResetRtpCounters();

    std::string GetNic() const;
    const Qor::IpPayloadReceive::IpConfig_t& GetConfig() const
    {
        return m_Config;
    }
    Common::IpStreamMode_e GetStreamMode() const
    {
        return m_StreamMode;
    }
    bool IsFecWanted() const
    {
        return m_FecWanted;
    }
    // Whether this source is one of the running sharers of its socket.
    bool IsRunning() const
    {
        return m_Running.load();
    }
    std::shared_ptr<Qor::TsInputIpSocket> GetSocket() const;
    std::string GetSocketKey() const
    {
        return m_Key;
    }

    // Reports.
    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    void SubscribeStatus(const BitrateFunctor_t& functor);
    void UnsubscribeStatus(const BitrateFunctor_t& functor);
    void SubscribeIpStatus(const IpStatusFunctor_t& functor);
    void UnsubscribeIpStatus(const IpStatusFunctor_t& functor);
    void SubscribeMpegIpRtpStatus(const RtpFunctor_t& functor);
    void UnsubscribeMpegIpRtpStatus(const RtpFunctor_t& functor);
    void SubscribeIpFecStatus(const FecFunctor_t& functor);
    void UnsubscribeIpFecStatus(const FecFunctor_t& functor);

    // The timers' bodies (public for tests that drive them without waiting).
    void UpdateBitrateStatus();
    void GetIpStatus();

    // The registry key: interface ":" address ":" port.
    static std::string MakeKey(const std::string& interfaceName, const Zu::CIpAddress& address, uint16_t port);
    // Sockets in the registry, and the sources sharing the socket of a key (tests and status).
    static size_t GetSocketCount();
    static size_t GetSharerCount(const std::string& key);
    // What the socket of a key was last configured with (the sharers' settings together);
    // false when it has no such socket or it was never configured.
    static bool GetSocketSettings(const std::string& key, Qor::IpPayloadReceive::IpConfig_t& config, bool& fec);

private:
    // What one sharer asks of its socket.
    struct Share_t
    {
        bool m_Running = false;
        bool m_Fec = false;
        Qor::IpPayloadReceive::IgmpFilterMode_e m_FilterMode = Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
        std::vector<Zu::CIpAddress> m_FilterList;
    };

    struct SharedInput_t
    {
        std::shared_ptr<Qor::TsInputIpSocket> m_pSocket;
        // Interface, address and port of the key; the filter is merged from the sharers.
        Qor::IpPayloadReceive::IpConfig_t m_BaseConfig;
        std::map<const MpegIpReceive*, Share_t> m_Sharers;
        bool m_Started = false;
        bool m_Joined = false;
        // The last configuration handed to the socket.
        bool m_Configured = false;
        Qor::IpPayloadReceive::IpConfig_t m_AppliedConfig;
        bool m_AppliedFec = false;
    };

    struct Registry_t
    {
        std::mutex m_Mutex;
        std::map<std::string, SharedInput_t> m_Inputs;
    };
    static Registry_t& GetRegistry();

    void ApplyInput() override;
    // Takes the socket of the configuration's key, leaving the current one when the key changed.
    void UpdateInputSocket(Registry_t& registry);
    // Gives up this worker's share of its socket. Under the registry lock.
    void LeaveSocketLocked(Registry_t& registry);
    // Runs, reconfigures or stops the socket for its sharers. Under the registry lock.
    static void ReconcileLocked(SharedInput_t& input);
    static void MergeFilters(const std::vector<const Share_t*>& running, Qor::IpPayloadReceive::IpConfig_t& config);

    void PutTsPackets(const Qor::TsPacketSpan& packets);
    void UpdateIpStatus(const Qor::TsInputIp::IpStatus_t& status);

    // The socket in use; the timers read it under m_SocketMutex.
    mutable std::mutex m_SocketMutex;
    std::shared_ptr<Qor::TsInputIpSocket> m_pSocket;
    std::string m_Key;

    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_PacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_BitrateDelegate;
    ConcurrentDelegate<void(const Qor::TsInputIp::IpStatus_t&)> m_IpStatusDelegate;
    ConcurrentDelegate<void(const Qor::RtpCorrector::RtpCounters_t&)> m_RtpDelegate;
    ConcurrentDelegate<void(const Qor::FecCorrector::FecStatus_t&)> m_FecDelegate;

    Common::IpStreamMode_e m_StreamMode;
    Zu::CIpAddress m_NicIpAddress;
    Zu::CIpAddress m_DestinationIp;
    Qor::IpPayloadReceive::IpConfig_t m_Config;
    bool m_FecWanted;
    std::atomic<bool> m_Running;

    RepeatingTimer m_BitrateTimer;
    RepeatingTimer m_StatusTimer;
};

#endif
