#ifndef ZIXI_TRANSMIT_H
#define ZIXI_TRANSMIT_H

// The worker of one Zixi destination: collects the destination's settings into the output
// configuration of the "zixi-out" plug-in, keeps the device's interfaces for bonding, holds one
// Zixi output made through the plug-in registry while the destination is enabled, hands it the
// route's packets, and reads its status every 1000 ms (unless told otherwise) for its
// subscribers.
//
// Settings mark the configuration or the packets per frame dirty; ResetOutput gives the output
// what is dirty (the configuration always whole, through Configure). Enabling gives a new output
// everything at once.
//
// Packets per frame: the route's count in automatic mode (the default: a destination that never
// named a mode still sends), the manual count otherwise; the output only takes 1 to 7, so a
// count it cannot take is sent as 7, and so is automatic mode before the route said anything.
//
// The interface list has one entry per device network interface, in id order, with 0.0.0.0 for
// one without an address; interface numbers count from 1 in that list. An interface without an
// address is never handed to the output.
//
// Threads: setters, SetTransmitState, ResetOutput and ResetStatistics on the configuration path
// (one thread at a time); SendPacket(s)Ts and SetTsPacketsNow on the route's packet thread; the
// status timer on the schedule's thread; the output's Configure and deletion on the worker's
// transport work, in order. The output is replaced under a lock the packet path takes, and
// handed over for deletion only once the status timer has stopped and no packet reaches it.

#include "CommonEnums.h"
#include "EndpointWorker.h"
#include "TransportWork.h"

#include "QorZixi.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZixiTransmit
{
public:
    static constexpr const char* PLUGIN_KEY = "zixi-out";
    static constexpr uint16_t DEFAULT_REMOTE_PORT = 2088;
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;
    // TS packets per Zixi frame the output takes, at most; also what it sends without a count.
    static constexpr uint64_t MAX_TS_PACKETS = 7;

    typedef Zu::CFunctor<void(const Qor::ZixiOutputStatus_t&)> StatusFunctor_t;

    explicit ZixiTransmit(Zu::CSchedule& schedule, unsigned int periodMs = STATUS_PERIOD_MS);
    // Disables.
    ~ZixiTransmit();

    ZixiTransmit(const ZixiTransmit&) = delete;
    ZixiTransmit& operator=(const ZixiTransmit&) = delete;

    void SetStreamId(const std::string& streamId);
    void SetPassword(const std::string& password);
    void SetIgnoreTlsCertError(bool ignore);
    void SetMaxLatency(uint64_t latency);
    void SetEncryptionMode(Qor::ZixiCryptoMode_e mode);
    void SetEncryptionKey(const std::string& key);
    void SetMaxBitrate(uint64_t bitrate);
    void SetFecOverhead(uint64_t overhead);
    void SetNic(const std::string& name);
    std::string GetNic() const
    {
        return m_Nic;
    }
    // Remote n counts from 1.
    void SetRemoteHost(const std::string& host, unsigned long n);
    void SetRemotePort(uint16_t port, unsigned long n);
    void InsertDefaultRemotes(unsigned long count);
    // Leaves the first `count` remotes; nothing when there are no more.
    void SetRemoteCount(unsigned long count);

    void SetTsPackets(uint64_t packets);
    void SetTsPacketsAuto(bool automatic);
    // The route's count; reaches a running output at once in automatic mode. Packet thread.
    void SetTsPacketsNow(uint64_t packets);
    // What the output is given as packets per frame.
    uint64_t GetFramePackets() const;

    // Replaces the interface list (bandwidth limit 0, no backup); no rebuild of the configuration.
    void SetInterfaces(const std::vector<Zu::CIpAddress>& addresses);
    void SetInterfaceIndex(uint64_t n);
    void SetInterfaceBondingMode(Qor::ZixiBondingMode_e mode);
    void SetInterfaceIpAddress(const Zu::CIpAddress& address, uint64_t n);
    void SetInterfaceBandwidthLimit(uint64_t limit, uint64_t n);
    void SetInterfacePriorityBackup(bool backup, uint64_t n);

    void SetTransmitState(Common::Enable_e state);
    void ResetOutput(bool force);
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time);
    void SendPacket(const Qor::TsPacket& packet);
    // The packets of one datagram: one lock and one call into the output.
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time);
    // The output's counts since the previous reset, to the subscribers; nothing without output.
    void ResetStatistics();

    void SubscribeZixiStatus(const StatusFunctor_t& functor);
    void UnsubscribeZixiStatus(const StatusFunctor_t& functor);

    // Timer body.
    void UpdateZixiStatus();

    const Qor::ZixiOutputConfig_t& GetConfig() const
    {
        return m_Config;
    }
    const std::vector<Qor::ZixiInterfaceBondingConfig_t>& GetInterfaces() const
    {
        return m_Interfaces;
    }
    bool IsConfigDirty() const
    {
        return m_ConfigDirty;
    }
    bool IsPacketsDirty() const
    {
        return m_PacketsDirty;
    }
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }
    // The output, null when there is none (configuration path).
    Qor::ZixiTsOutput* GetOutput() const
    {
        return m_Output.get();
    }

private:
    void UpdateConfigInterfaces();
    bool InRange(uint64_t n) const
    {
        return n != 0 && n <= m_Interfaces.size();
    }
    Qor::ZixiOutputRemote_t& Remote(unsigned long n);

    Zu::CDelegate<void(const Qor::ZixiOutputStatus_t&)> m_StatusDelegate;
    bool m_ConfigDirty;
    std::atomic<uint64_t> m_ManualPackets;
    std::atomic<bool> m_AutoPackets;
    std::atomic<uint64_t> m_UpstreamPackets;
    bool m_PacketsDirty;
    Common::Enable_e m_TransmitState;
    uint64_t m_InterfaceIndex;
    std::vector<Qor::ZixiInterfaceBondingConfig_t> m_Interfaces;
    std::string m_Nic;
    const unsigned int m_PeriodMs;
    RepeatingTimer m_StatusTimer;
    Qor::ZixiOutputConfig_t m_Config;
    // Written on the configuration path under the lock; read there without it, on the packet
    // path under it, and by the status timer (which runs only while the output exists).
    std::mutex m_OutputMutex;
    std::shared_ptr<Qor::ZixiTsOutput> m_Output;
    // The output's Configure and deletion wait for an open in progress: off the configuration
    // path, in order.
    TransportWork m_Work;
};

#endif
