#ifndef RIST_TRANSMIT_H
#define RIST_TRANSMIT_H

// The worker of one RIST destination: it collects the output settings in one
// Qor::RistOutputConfig_t (one entry of `interfaces` per link, keyed by the link index), creates
// the RIST transport-stream output of the RIST module while the destination is enabled and
// deletes it when it is not, hands it the whole configuration in one step after settings
// changed (ResetOutput), passes it the route's packets while at least one link can reach its
// receiver, and reads its status every 1000 ms.
//
// Every link whose destination is a unicast address has a Receiver: a ReceiverMonitor that
// finds by ARP, on the link's interface, the MAC address of the link's next hop (the
// destination in the interface's subnet, else the interface's gateway; the destination itself
// when the interface has no address or mask) and reports it. With bonding on, a link whose
// receiver is lost is switched off in the output and on again when it is found. A link that
// goes away takes its receiver with it.
//
// Threads: settings, link rows, SetTransmitState, ResetOutput and the resets come from the
// configuration path; the status poll runs on "Scheduler"; packets and the packets per payload
// come on the route's thread; receiver reports on "MonitorScheduler" (and on the configuration
// path, for the report each monitor start makes).
//  - The configuration lock guards the configuration record, the output handle's creation and
//    GetStatus. Monitors are never started or stopped under it: a report, made under the
//    monitor's own lock, may take it.
//  - The output's Configure and its deletion (each may wait for its connect turn) run on the
//    worker's transport work, in order, with a copy of the configuration: never under a lock
//    the poll or the packet path takes, nor on the configuration path.
//  - The packet lock guards the output handle on the packet path: SendPacket and
//    SetTpPerPacket of the output never run at the same time or on a deleted output. It nests
//    inside the configuration lock.
//  - The receiver lock guards the map of receivers; no monitor is started or stopped under it.

#include "CommonEnums.h"
#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "TransportWork.h"
#include "ReceiverMonitor.h"

#include "QorRist.h"
#include "QorTsPacket.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class RistTransmit
{
public:
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;
    static constexpr uint64_t KNOWN_INTERVAL_MS = 180000;
    static constexpr uint64_t SEARCH_INTERVAL_MS = 3000;
    static constexpr const char* DEFAULT_CIPHER_LIST = "ALL:eNULL";

    typedef Zu::CFunctor<void(Common::IpStreamMode_e, const unsigned long&)> IpModeFunctor_t;
    typedef Zu::CFunctor<void(const Zu::CMacAddress&, const unsigned long&)> MacFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RistOutputStatus_t&)> StatusFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RistOutputLinkStatus_t&, const unsigned long&)> LinkStatusFunctor_t;

    // One link's unicast receiver.
    class Receiver
    {
    public:
        Receiver(RistTransmit& worker, unsigned long index);
        ~Receiver();
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;

        void UpdateReceiverStatus(const Zu::CMacAddress& address);
        bool IsMacValid() const
        {
            return m_MacValid.load();
        }
        void Start(const ReceiverMonitor::ReceiverMonitorConfig_t& config);
        void Stop();
        ReceiverMonitor::ReceiverMonitorConfig_t GetMonitorConfig() const;

    private:
        RistTransmit& m_Worker;
        const unsigned long m_Index;
        ReceiverMonitor m_Monitor;
        mutable std::mutex m_ConfigMutex;
        ReceiverMonitor::ReceiverMonitorConfig_t m_MonitorConfig;
        // True until the first report: a new receiver counts as found until its monitor says.
        std::atomic<bool> m_MacValid;
    };

    RistTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::RistModule> module);
    ~RistTransmit();

    RistTransmit(const RistTransmit&) = delete;
    RistTransmit& operator=(const RistTransmit&) = delete;

    void SubscribeIpModeStatus(const IpModeFunctor_t& functor);
    void UnsubscribeIpModeStatus(const IpModeFunctor_t& functor);
    void SubscribeMacStatus(const MacFunctor_t& functor);
    void UnsubscribeMacStatus(const MacFunctor_t& functor);
    void SubscribeRistStatus(const StatusFunctor_t& functor);
    void UnsubscribeRistStatus(const StatusFunctor_t& functor);
    void SubscribeRistLinkStatus(const LinkStatusFunctor_t& functor);
    void UnsubscribeRistLinkStatus(const LinkStatusFunctor_t& functor);

    // Whole-output settings.
    void SetProfileMode(Qor::RistProfileMode_e mode);
    void SetTunnelingMode(Qor::RistTunnelingMode_e mode);
    void SetLatency(unsigned long latency);
    void SetEncryptionMode(Qor::RistCryptoMode_e mode);
    void SetPassphrase(const std::string& passphrase);
    void SetIgnoreTlsCertError(bool ignore);
    void SetSeamlessMode(Qor::RistSeamlessMode_e mode);
    void SetBondingMode(Qor::RistBondingMode_e mode);
    bool SetLocalCertificateFile(const std::string& name);
    bool SetRemoteCertificateFile(const std::string& name);
    bool SetPrivateKeyFile(const std::string& name);

    // Link rows and per-link settings, by link index.
    void AddLinkRows(unsigned long index);
    void RemoveLinkRows(unsigned long index);
    void SetNic(const std::string& name, const Zu::CIpAddress& address, const Zu::CIpAddress& mask,
                const Zu::CIpAddress& gateway, unsigned long index);
    void SetDestinationIp(const Zu::CIpAddress& address, unsigned long index);
    void SetLocalPort(unsigned short port, unsigned long index);
    void SetDestinationPort(unsigned short port, unsigned long index);
    void SetBandwidthLimit(unsigned long limit, unsigned long index);
    void SetLinkState(bool enabled, unsigned long index);
    void SetPriorityBackup(bool backup, unsigned long index);
    unsigned long GetLinkCount() const;
    std::string GetNic(unsigned long index) const;

    // Enabled: a new output, configured by the next ResetOutput (the record's apply step).
    void SetTransmitState(Common::Enable_e state);
    Common::Enable_e GetTransmitState() const
    {
        return m_TransmitState;
    }
    void ResetOutput(bool force);

    // The route's path.
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time);
    void SendPacket(const Qor::TsPacket& packet);
    // The packets of one datagram: one check and one lock.
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time);
    void SetTsPacketsNow(unsigned long count);

    // Whether packets go out: a receiver found, or a multicast link.
    bool GetDestMacStatus() const
    {
        return m_DestReachable.load(std::memory_order_acquire);
    }
    Zu::CIpAddress GetTransmitDstAddress(unsigned long index, const Zu::CIpAddress& destination) const;

    Qor::RistOutputStatus_t GetStatus();
    void UpdateRistStatus();
    void ResetStatistics();
    void ResetLinkStatistics(unsigned long index);

    // For the record and tests.
    bool HasOutput() const;
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }
    Qor::RistOutputConfig_t GetConfig() const;
    bool IsConfigDirty() const;
    // The address a link's receiver looks up; 0.0.0.0 when the link has no receiver.
    Zu::CIpAddress GetMonitoredAddress(unsigned long index) const;
    bool HasReceiver(unsigned long index) const;

private:
    // The output's Configure with the configuration held now, on the transport work.
    void PostConfigure();
    friend class Receiver;

    // A receiver's report; `wasValid` is what it reported before.
    void UpdateMacAddress(const Zu::CMacAddress& address, unsigned long index, bool wasValid);
    void UpdateReachable();
    std::shared_ptr<Receiver> TakeReceiver(unsigned long index);

    ConcurrentDelegate<void(Common::IpStreamMode_e, const unsigned long&)> m_IpModeStatusDelegate;
    ConcurrentDelegate<void(const Zu::CMacAddress&, const unsigned long&)> m_MacStatusDelegate;
    ConcurrentDelegate<void(const Qor::RistOutputStatus_t&)> m_RistStatusDelegate;
    ConcurrentDelegate<void(const Qor::RistOutputLinkStatus_t&, const unsigned long&)> m_RistLinkStatusDelegate;

    std::shared_ptr<Qor::RistModule> m_Module;

    mutable std::recursive_mutex m_ConfigMutex;
    Qor::RistOutputConfig_t m_RistConfig;
    Qor::RistOutputStatus_t m_RistStatus;
    std::map<uint64_t, Qor::RistOutputLinkStatus_t> m_RistLinkStatusMap;
    std::map<uint64_t, Zu::CIpAddress> m_SelectedNicIp;
    std::map<uint64_t, Zu::CIpAddress> m_SelectedSubnetMask;
    std::map<uint64_t, Zu::CIpAddress> m_GatewayIp;
    bool m_LinkRowsDirty;
    bool m_ConfigDirty;
    Qor::RistCryptoMode_e m_CryptoMode;
    Qor::RistBondingMode_e m_BondingMode;
    std::string m_LocalCertificateFile;
    std::string m_RemoteCertificateFile;
    std::string m_PrivateKeyFile;

    mutable std::mutex m_PacketMutex;
    std::shared_ptr<Qor::RistTsOutput> m_pRistOutput;
    unsigned long m_TsPacketsNow;

    mutable std::mutex m_ReceiversMutex;
    std::map<uint64_t, std::shared_ptr<Receiver>> m_Receivers;
    std::atomic<bool> m_DestReachable;

    Common::Enable_e m_TransmitState;
    RepeatingTimer m_StatusTimer;
    TransportWork m_Work;
};

#endif
