#ifndef RIST_RECEIVE_H
#define RIST_RECEIVE_H

// The worker of one RIST source: it collects the input settings in one Qor::RistInputConfig_t
// through setters, keeps one row per link (keyed by the link index, 1 for the record's first
// link), and in UpdateInput creates, configures, restarts or deletes the RIST transport-stream
// input of the RIST module. The input runs while the source is enabled and at least one link's
// interface is up. While it runs, a 1000 ms poll on the server's schedule reads its bitrate
// and status and hands them to the subscribers; the input's packets and its TS packets per
// RIST packet go to theirs on the input's own thread.
//
// Each link's primary/backup flag is worked out when the configuration is handed to the input,
// over the rows that exist then: with seamless mode every link is a backup (each path carries
// the flow), with bonding or several links each link's own priority counts, and a single link
// is a backup (so it carries traffic when no primary is connected).
//
// Threads: setters, link rows, UpdateInput and the resets come from the configuration path
// (one thread at a time); the input's Configure, Start after it, and its deletion (each may
// wait for the input's connect turn) run on the worker's transport work, in order, never on
// the configuration path nor under the worker's lock; the poll runs on "Scheduler"; packets on
// the input's thread. The input handle and the status record the input fills are guarded by
// one lock of the worker, so the poll never reads a row or an input that the configuration
// path is changing or deleting; subscribers are told outside it.

#include "CommonEnums.h"
#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "TransportWork.h"

#include "QorRist.h"
#include "QorTsPacket.h"

#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class RistReceive
{
public:
    static constexpr unsigned int POLL_PERIOD_MS = 1000;
    static constexpr const char* DEFAULT_CIPHER_LIST =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:NULL-SHA256";

    // The packets of each received payload, in one call.
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> CountFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RistInputStatus_t&)> StatusFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RistInputLinkStatus_t&, const unsigned long&)> LinkStatusFunctor_t;

    RistReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::RistModule> module);
    ~RistReceive();

    RistReceive(const RistReceive&) = delete;
    RistReceive& operator=(const RistReceive&) = delete;

    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    // The bitrate (bits per second), every poll.
    void SubscribeInputStatus(const CountFunctor_t& functor);
    void UnsubscribeInputStatus(const CountFunctor_t& functor);
    void SubscribeRistStatus(const StatusFunctor_t& functor);
    void UnsubscribeRistStatus(const StatusFunctor_t& functor);
    void SubscribeRistLinkStatus(const LinkStatusFunctor_t& functor);
    void UnsubscribeRistLinkStatus(const LinkStatusFunctor_t& functor);
    void SubscribeTpPerRist(const CountFunctor_t& functor);
    void UnsubscribeTpPerRist(const CountFunctor_t& functor);

    void SetReceiveState(Common::Enable_e state)
    {
        m_ReceiveState = state;
    }
    Common::Enable_e GetReceiveState() const
    {
        return m_ReceiveState;
    }
    void Stop();
    // Applies state and settings; force makes a new input.
    void UpdateInput(bool force);

    // Whole-input settings; none reaches the input before UpdateInput.
    void SetProfileMode(Qor::RistProfileMode_e mode);
    void SetLatency(unsigned long latency);
    void SetDecryptionMode(Qor::RistCryptoMode_e mode);
    void SetPassphrase(const std::string& passphrase);
    void SetSeamlessMode(Qor::RistSeamlessMode_e mode);
    void SetSeamlessBuffer(unsigned long buffer);
    void SetBondingMode(Qor::RistBondingMode_e mode);
    // Each keeps the name; true (and in the configuration) only while DTLS under the main
    // profile is in force.
    bool SetLocalCertificateFile(const std::string& name);
    bool SetRemoteCertificateFile(const std::string& name);
    bool SetPrivateKeyFile(const std::string& name);

    // Link rows and per-link settings, by link index.
    void AddLinkRows(unsigned long index);
    void RemoveLinkRows(unsigned long index);
    void SetNic(const std::string& name, unsigned long index);
    std::string GetNic(unsigned long index) const;
    void SetNicIpAddress(const Zu::CIpAddress& address, unsigned long index);
    void SetDestinationIp(const Zu::CIpAddress& address, unsigned long index);
    void SetDestinationPort(unsigned short port, unsigned long index);
    void SetLinkStatus(Common::LinkStatus_e status, unsigned long index);
    void SetStreamMode(Common::IpStreamMode_e mode, unsigned long index);
    void SetPriorityBackup(bool backup, unsigned long index);
    unsigned long GetLinkCount() const;

    // With an input, its status, else all zero without rows.
    Qor::RistInputStatus_t GetStatus();
    void ResetStatistics();
    void ResetLinkStatistics(unsigned long index);

    // For the record and tests.
    bool HasInput() const;
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }
    Qor::RistInputConfig_t GetConfig() const
    {
        return m_RistConfig;
    }
    // The configuration as the input gets it (primary/backup flags worked out).
    Qor::RistInputConfig_t GetEffectiveConfig() const;
    Common::LinkStatus_e GetLinkState() const
    {
        return m_LinkState;
    }
    bool IsDirty() const
    {
        return m_ConfigDirty;
    }

    // The poll (the schedule calls it; tests may too).
    void Poll();

private:
    void PutTsPackets(const Qor::TsPacketSpan& packets);
    void UpdateTpPerRistStatus(unsigned long count);
    void UpdateBitrateStatus();
    void UpdateRistStatus();
    void BuildInput();
    void TearDownInput();
    void ConfigureAndStart();
    void UpdateLinkState();

    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_TsPacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_InputStatusDelegate;
    ConcurrentDelegate<void(const Qor::RistInputStatus_t&)> m_RistStatusDelegate;
    ConcurrentDelegate<void(const Qor::RistInputLinkStatus_t&, const unsigned long&)> m_RistLinkStatusDelegate;
    ConcurrentDelegate<void(unsigned long)> m_TpPerRistDelegate;

    std::shared_ptr<Qor::RistModule> m_Module;
    bool m_ConfigDirty;
    bool m_Configured;
    Common::Enable_e m_ReceiveState;
    Common::Enable_e m_AppliedReceiveState;

    // The input and the status record it fills, under m_Mutex (see the threads note above).
    mutable std::mutex m_Mutex;
    std::shared_ptr<Qor::RistTsInput> m_Input;
    Qor::RistInputStatus_t m_RistStatus;
    std::map<uint64_t, Qor::RistInputLinkStatus_t> m_RistLinkStatusMap;

    Qor::RistInputConfig_t m_RistConfig;
    std::map<uint64_t, Common::LinkStatus_e> m_LinkStatusMap;
    std::map<uint64_t, Common::IpStreamMode_e> m_StreamModeMap;
    std::map<uint64_t, Zu::CIpAddress> m_NicIpAddressMap;
    std::map<uint64_t, Zu::CIpAddress> m_DestinationIpMap;
    // Each link's own priority as the record gives it.
    std::map<uint64_t, bool> m_BackupRequests;
    Common::LinkStatus_e m_LinkState;
    Common::LinkStatus_e m_AppliedLinkState;
    Qor::RistCryptoMode_e m_DecryptionMode;
    Qor::RistCryptoMode_e m_AppliedDecryptionMode;
    Qor::RistProfileMode_e m_ProfileMode;
    Qor::RistProfileMode_e m_AppliedProfileMode;
    Qor::RistBondingMode_e m_BondingMode;
    Qor::RistSeamlessMode_e m_SeamlessMode;
    std::string m_LocalCertificateFile;
    std::string m_RemoteCertificateFile;
    std::string m_PrivateKeyFile;
    RepeatingTimer m_PollTimer;
    TransportWork m_Work;
};

#endif
