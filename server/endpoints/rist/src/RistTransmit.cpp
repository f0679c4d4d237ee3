/*
 * Implements the worker of one RIST destination. Setters write into the configuration record under
 * the recursive configuration lock and set a dirty flag. ResetOutput later pushes the whole record
 * to the output through PostConfigure and rebuilds the per-link receivers. SetTransmitState
 * creates or drops the output and starts or stops the status timer; enabling only marks the record
 * dirty, so the record must call ResetOutput afterwards. Each link lives in several maps keyed by
 * its index (interfaces, two status-row maps, interface address, mask, gateway), which AddLinkRows
 * and RemoveLinkRows keep in step. Receiver reports go through UpdateMacAddress to the MAC
 * delegate and, with bonding on, switch links, while UpdateReachable recomputes the flag that
 * gates every packet send.
 */
#include "RistTransmit.h"

#include "RistCertificates.h"
#include "RistTranslate.h"

#include "ZuPrintf.h"

#include <vector>

namespace
{
// Shared log format for a missing index: the %s takes the calling method's name and the %zu takes
// the index cast to size_t.
const char* const INTERFACES_MISSING = "%s: index %zu can not be found in m_RistConfig.interfaces map.";

// Recursive because methods that hold the configuration lock call others that take it again, e.g.
// UpdateMacAddress calls SetLinkState, UpdateRistStatus calls GetStatus, and PostConfigure calls
// GetConfig.
typedef std::lock_guard<std::recursive_mutex> ConfigLock;
typedef std::lock_guard<std::mutex> Lock;
} // namespace

RistTransmit::Receiver::Receiver(RistTransmit& worker, unsigned long index)
    : m_Worker(worker)
    , m_Index(index)
    , m_MacValid(true)
{
    // The functor is bound to this receiver, so the destructor must unsubscribe it before the
    // receiver is freed.
    m_Monitor.Subscribe(Zu::MakeFunctor<&Receiver::UpdateReceiverStatus>(this));
}

RistTransmit::Receiver::~Receiver()
{
    // The monitor is stopped first, so it makes no more reports by the time its functor is
    // removed.
    m_Monitor.Stop();
    m_Monitor.Unsubscribe(Zu::MakeFunctor<&Receiver::UpdateReceiverStatus>(this));
}

void RistTransmit::Receiver::UpdateReceiverStatus(const Zu::CMacAddress& address)
{
    // The old value is read before the new one is stored, so UpdateMacAddress can see an edge. For
    // example, a stored true followed by an invalid address passes wasValid true, and with bonding
    // on the link is switched off.
    const bool wasValid = m_MacValid.load();
    m_Worker.UpdateMacAddress(address, m_Index, wasValid);
    m_MacValid.store(address.IsValid());
    // Runs after the store, so the new validity takes part in the recomputed flag.
    m_Worker.UpdateReachable();
}

void RistTransmit::Receiver::Start(const ReceiverMonitor::ReceiverMonitorConfig_t& config)
{
    {
        // The copy kept for GetMonitorConfig is written under the receiver's own mutex. That mutex
        // is released before the monitor is configured and started.
        Lock lock(m_ConfigMutex);
        m_MonitorConfig = config;
    }
    m_Monitor.Configure(config);
    m_Monitor.Start();
}

void RistTransmit::Receiver::Stop()
{
    m_Monitor.Stop();
}

ReceiverMonitor::ReceiverMonitorConfig_t RistTransmit::Receiver::GetMonitorConfig() const
{
    Lock lock(m_ConfigMutex);
    return m_MonitorConfig;
}

RistTransmit::RistTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::RistModule> module)
    : m_Module(std::move(module))
    , m_LinkRowsDirty(false)
    , m_ConfigDirty(false)
    , m_CryptoMode(Qor::RIST_CRYPTO_NONE)
    , m_BondingMode(Qor::RIST_BONDING_OFF)
    , m_TsPacketsNow(0)
    , m_DestReachable(false)
    , m_TransmitState(Common::ENABLE_DISABLED)
    , m_StatusTimer(schedule)
{
    // These defaults match the first value each Translate gives for an unknown schema value:
    // simple profile, full datagram, no encryption, seamless off and bonding off.
    m_RistConfig.profileMode = Qor::RIST_PROFILE_SIMPLE;
    m_RistConfig.tunnelingMode = Qor::RIST_TUNNELING_FULL_DATAGRAM;
    m_RistConfig.cryptoMode = Qor::RIST_CRYPTO_NONE;
    m_RistConfig.seamlessMode = Qor::RIST_SEAMLESS_OFF;
    m_RistConfig.seamlessBuffer = 450;
    m_RistConfig.bondingMode = Qor::RIST_BONDING_OFF;
    m_RistConfig.latency = 0;
    m_RistConfig.certLocation = Rist::CertificateDirectory();
    m_RistConfig.ignoreTlsCertError = false;
    // For "ALL:eNULL" the SafeCipherList rule leaves out eNULL and keeps ALL with "!eNULL:!aNULL"
    // appended; the change is printed once per process for "RistTransmit".
    m_RistConfig.cipherList = Rist::SafeDefaultCipherList(DEFAULT_CIPHER_LIST, "RistTransmit");
    m_RistConfig.sessionTimeout = 3000;
    m_RistConfig.keepaliveInterval = 300;
    m_RistConfig.peerSetting = 64;
    m_RistConfig.logLevel = Qor::RIST_LOG_LEVEL_ERROR;
    m_RistConfig.fecEnabled = false;
    m_RistConfig.fecRows = 0;
    m_RistConfig.fecColumns = 0;
    // With no links and no receivers this stores false, so packets stay gated off until a
    // multicast link appears or a receiver is created.
    UpdateReachable();
}

RistTransmit::~RistTransmit()
{
    // Receivers are moved out under the receiver lock and stopped after it is released. Clearing
    // the local map then destroys them, and each destructor stops and unsubscribes its monitor.
    std::map<uint64_t, std::shared_ptr<Receiver>> receivers;
    {
        Lock lock(m_ReceiversMutex);
        receivers.swap(m_Receivers);
    }
    for (auto& receiver : receivers)
    {
        receiver.second->Stop();
    }
    receivers.clear();
    // Drops any output through the transport work and publishes a last status. When the worker is
    // already disabled it only logs "no changes".
    SetTransmitState(Common::ENABLE_DISABLED);
    // Repeated here because SetTransmitState returns early when the worker is already disabled,
    // and the timer is still stopped in that case.
    m_StatusTimer.Stop();
}

void RistTransmit::SubscribeIpModeStatus(const IpModeFunctor_t& functor)
{
    m_IpModeStatusDelegate.Subscribe(functor);
}

void RistTransmit::UnsubscribeIpModeStatus(const IpModeFunctor_t& functor)
{
    m_IpModeStatusDelegate.Unsubscribe(functor);
}

void RistTransmit::SubscribeMacStatus(const MacFunctor_t& functor)
{
    m_MacStatusDelegate.Subscribe(functor);
}

void RistTransmit::UnsubscribeMacStatus(const MacFunctor_t& functor)
{
    m_MacStatusDelegate.Unsubscribe(functor);
}

void RistTransmit::SubscribeRistStatus(const StatusFunctor_t& functor)
{
    m_RistStatusDelegate.Subscribe(functor);
}

void RistTransmit::UnsubscribeRistStatus(const StatusFunctor_t& functor)
{
    m_RistStatusDelegate.Unsubscribe(functor);
}

void RistTransmit::SubscribeRistLinkStatus(const LinkStatusFunctor_t& functor)
{
    m_RistLinkStatusDelegate.Subscribe(functor);
}

void RistTransmit::UnsubscribeRistLinkStatus(const LinkStatusFunctor_t& functor)
{
    m_RistLinkStatusDelegate.Unsubscribe(functor);
}

void RistTransmit::SetProfileMode(Qor::RistProfileMode_e mode)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.profileMode = mode;
    // Encryption applies only in the main profile. The chosen mode is kept in m_CryptoMode, so
    // switching back to main restores it.
    m_RistConfig.cryptoMode = mode == Qor::RIST_PROFILE_MAIN ? m_CryptoMode : Qor::RIST_CRYPTO_NONE;
    m_ConfigDirty = true;
}

void RistTransmit::SetTunnelingMode(Qor::RistTunnelingMode_e mode)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.tunnelingMode = mode;
    m_ConfigDirty = true;
}

void RistTransmit::SetLatency(unsigned long latency)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.latency = static_cast<uint32_t>(latency);
    m_ConfigDirty = true;
}

void RistTransmit::SetEncryptionMode(Qor::RistCryptoMode_e mode)
{
    ConfigLock lock(m_ConfigMutex);
    // Kept apart from the record so that SetProfileMode and SetBondingMode can apply it again
    // later.
    m_CryptoMode = mode;
    Rist::ApplyCryptoMode(m_RistConfig, mode, m_BondingMode, m_LocalCertificateFile, m_RemoteCertificateFile,
                          m_PrivateKeyFile);
    m_ConfigDirty = true;
}

void RistTransmit::SetPassphrase(const std::string& passphrase)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.passphrase = passphrase;
    m_ConfigDirty = true;
}

void RistTransmit::SetIgnoreTlsCertError(bool ignore)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.ignoreTlsCertError = ignore;
    m_ConfigDirty = true;
}

void RistTransmit::SetSeamlessMode(Qor::RistSeamlessMode_e mode)
{
    ConfigLock lock(m_ConfigMutex);
    m_RistConfig.seamlessMode = mode;
    m_ConfigDirty = true;
}

void RistTransmit::SetBondingMode(Qor::RistBondingMode_e mode)
{
    ConfigLock lock(m_ConfigMutex);
    m_BondingMode = mode;
    // DTLS takes precedence over bonding. The wanted bonding mode is remembered and applied once
    // the encryption mode is no longer DTLS.
    m_RistConfig.bondingMode = m_CryptoMode == Qor::RIST_CRYPTO_DTLS ? Qor::RIST_BONDING_OFF : mode;
    m_ConfigDirty = true;
}

bool RistTransmit::SetLocalCertificateFile(const std::string& name)
{
    ConfigLock lock(m_ConfigMutex);
    // The name is always remembered for a later switch to DTLS. The record and the dirty flag
    // change only while the applied mode is DTLS; in the simple profile the applied mode is none,
    // so this returns false.
    m_LocalCertificateFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.localCertificateFile = name;
    m_ConfigDirty = true;
    return true;
}

bool RistTransmit::SetRemoteCertificateFile(const std::string& name)
{
    ConfigLock lock(m_ConfigMutex);
    // Same rule as SetLocalCertificateFile.
    m_RemoteCertificateFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.remoteCertificateFile = name;
    m_ConfigDirty = true;
    return true;
}

bool RistTransmit::SetPrivateKeyFile(const std::string& name)
{
    ConfigLock lock(m_ConfigMutex);
    // Same rule as SetLocalCertificateFile.
    m_PrivateKeyFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.privateKeyFile = name;
    m_ConfigDirty = true;
    return true;
}

void RistTransmit::AddLinkRows(unsigned long index)
{
    const size_t printed = static_cast<size_t>(index);
    {
        ConfigLock lock(m_ConfigMutex);
        // A new interface entry marks the configuration dirty. A duplicate index keeps the
        // existing entry and is only logged.
        if (m_RistConfig.interfaces.emplace(index, Qor::RistOutputInterfaceConfig_t()).second)
        {
            m_ConfigDirty = true;
        }
        else
        {
            Zu::MyPrintf("%s: index %zu is already exist in m_RistConfig.interfaces map.", "AddLinkRows", printed);
        }
        // One default row seeds both maps: the status read from the output, and the rows
        // UpdateRistStatus publishes while there is no output.
        Qor::RistOutputLinkStatus_t row;
        row.remotePort = 10000;
        if (!m_RistStatus.linksStatus.emplace(index, row).second)
        {
            Zu::MyPrintf("%s: index %zu is already exist in m_RistStatus.LinksStatus map.", "AddLinkRows", printed);
        }
        if (!m_RistLinkStatusMap.emplace(index, row).second)
        {
            Zu::MyPrintf("%s: index %zu is already exist in m_RistLinkStatusMap map.", "AddLinkRows", printed);
        }
    }
    // Recomputed because the new link's destination now takes part in the multicast check.
    UpdateReachable();
}

std::shared_ptr<RistTransmit::Receiver> RistTransmit::TakeReceiver(unsigned long index)
{
    // The receiver is moved out under the receiver lock and returned, or null is returned, so the
    // caller can stop it after the lock is released.
    Lock lock(m_ReceiversMutex);
    auto found = m_Receivers.find(index);
    if (found == m_Receivers.end())
    {
        return nullptr;
    }
    std::shared_ptr<Receiver> receiver = std::move(found->second);
    m_Receivers.erase(found);
    return receiver;
}

void RistTransmit::RemoveLinkRows(unsigned long index)
{
    const size_t printed = static_cast<size_t>(index);
    {
        ConfigLock lock(m_ConfigMutex);
        // Erase on a map returns 0 or 1. A 0 means the index was never added, and that case is
        // only logged.
        if (m_RistConfig.interfaces.erase(index) != 0)
        {
            m_ConfigDirty = true;
        }
        else
        {
            Zu::MyPrintf(INTERFACES_MISSING, "RemoveLinkRows", printed);
        }
        if (m_RistStatus.linksStatus.erase(index) == 0)
        {
            Zu::MyPrintf("%s: index %zu can not be found in m_RistStatus.linksStatus map.", "RemoveLinkRows", printed);
        }
        if (m_RistLinkStatusMap.erase(index) == 0)
        {
            Zu::MyPrintf("%s: index %zu can not be found in m_RistLinkStatusMap map.", "RemoveLinkRows", printed);
        }
        // The three per-link address maps are erased together. Each entry found marks the
        // configuration dirty; each one missing is logged with its own format.
        const std::pair<size_t, const char*> maps[] = {
            {m_SelectedNicIp.erase(index), "%s: index %zu can not be found in m_SelectedNicIp map."},
            {m_SelectedSubnetMask.erase(index), "%s: index %zu can not be found in m_SelectedSubnetMask map."},
            {m_GatewayIp.erase(index), "%s: index %zu can not be found in m_GatewayIp map."},
        };
        for (const auto& map : maps)
        {
            if (map.first != 0)
            {
                m_ConfigDirty = true;
            }
            else
            {
                Zu::MyPrintf(map.second, "RemoveLinkRows", printed);
            }
        }
    }
    // The link's receiver goes with it: its reports would speak of a link that is not there.
    std::shared_ptr<Receiver> receiver = TakeReceiver(index);
    if (receiver)
    {
        receiver->Stop();
    }
    // Drops this reference after Stop, outside every lock, before reachability is recomputed
    // without the receiver.
    receiver.reset();
    UpdateReachable();
}

void RistTransmit::SetNic(const std::string& name, const Zu::CIpAddress& address, const Zu::CIpAddress& mask,
                          const Zu::CIpAddress& gateway, unsigned long index)
{
    ConfigLock lock(m_ConfigMutex);
    // A missing row is only logged. The address, mask and gateway maps below are still filled for
    // that index.
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetNic", static_cast<size_t>(index));
    }
    else if (row->second.nic != name)
    {
        row->second.nic = name;
        row->second.nicAddress = address;
        m_ConfigDirty = true;
    }
    // Each of address, mask and gateway is stored per link. A change marks only the link rows
    // dirty, so the next ResetOutput restarts the receivers with a recomputed next hop.
    const std::pair<std::map<uint64_t, Zu::CIpAddress>*, const Zu::CIpAddress*> maps[] = {
        {&m_SelectedNicIp, &address}, {&m_SelectedSubnetMask, &mask}, {&m_GatewayIp, &gateway}};
    for (const auto& map : maps)
    {
        auto found = map.first->find(index);
        if (found == map.first->end() || found->second != *map.second)
        {
            (*map.first)[index] = *map.second;
            m_LinkRowsDirty = true;
        }
    }
}

void RistTransmit::SetDestinationIp(const Zu::CIpAddress& address, unsigned long index)
{
    {
        ConfigLock lock(m_ConfigMutex);
        auto row = m_RistConfig.interfaces.find(index);
        if (row == m_RistConfig.interfaces.end())
        {
            Zu::MyPrintf(INTERFACES_MISSING, "SetDestinationIp", static_cast<size_t>(index));
            return;
        }
        // A new destination marks both flags: the output needs the address, and the receivers must
        // be rebuilt.
        row->second.destinationAddress = address;
        m_LinkRowsDirty = true;
        m_ConfigDirty = true;
    }
    // The stream mode is reported after the configuration lock is released.
    m_IpModeStatusDelegate(address.IsMulticast() ? Common::IP_STREAM_MODE_MULTICAST : Common::IP_STREAM_MODE_UNICAST,
                           index);
    UpdateReachable();
}

// Each setter finds the link's interface entry and logs with its own name when the entry is
// missing. Otherwise it writes the converted value and marks only the configuration dirty, so
// receivers stay as they are.
#define QOR_RIST_LINK_SETTER(Name, Type, Field, Value)                                                                 \
    void RistTransmit::Name(Type value, unsigned long index)                                                           \
    {                                                                                                                  \
        ConfigLock lock(m_ConfigMutex);                                                                                \
        auto row = m_RistConfig.interfaces.find(index);                                                                \
        if (row == m_RistConfig.interfaces.end())                                                                      \
        {                                                                                                              \
            Zu::MyPrintf(INTERFACES_MISSING, #Name, static_cast<size_t>(index));                                       \
            return;                                                                                                    \
        }                                                                                                              \
        row->second.Field = Value;                                                                                     \
        m_ConfigDirty = true;                                                                                          \
    }

QOR_RIST_LINK_SETTER(SetLocalPort, unsigned short, localPort, value)
QOR_RIST_LINK_SETTER(SetDestinationPort, unsigned short, destinationPort, value)
QOR_RIST_LINK_SETTER(SetBandwidthLimit, unsigned long, bandwidthLimit, static_cast<uint32_t>(value))
QOR_RIST_LINK_SETTER(SetLinkState, bool, linkEnabled, value)
QOR_RIST_LINK_SETTER(SetPriorityBackup, bool, priorityBackup, value)

#undef QOR_RIST_LINK_SETTER

unsigned long RistTransmit::GetLinkCount() const
{
    ConfigLock lock(m_ConfigMutex);
    return m_RistConfig.interfaces.size();
}

std::string RistTransmit::GetNic(unsigned long index) const
{
    ConfigLock lock(m_ConfigMutex);
    const auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        // An unknown index gives an empty name after the log.
        Zu::MyPrintf(INTERFACES_MISSING, "GetNic", static_cast<size_t>(index));
        return std::string();
    }
    return row->second.nic;
}

void RistTransmit::SetTransmitState(Common::Enable_e state)
{
    // Setting the same state again does nothing, so a repeated enable does not recreate the output
    // and a repeated disable does not drop it.
    if (state == m_TransmitState)
    {
        Zu::MyPrintf("RistTransmit::%s() no changes", "SetTransmitState");
        return;
    }
    m_TransmitState = state;
    if (state == Common::ENABLE_ENABLED)
    {
        ConfigLock lock(m_ConfigMutex);
        // m_TransmitState already reads enabled here. If there is no module, or it makes no
        // output, HasOutput stays false and ResetOutput only logs.
        std::unique_ptr<Qor::RistTsOutput> output(m_Module ? m_Module->CreateRistTsOutput() : nullptr);
        if (!output)
        {
            return;
        }
        // The stream thread may change the count meanwhile: the new output takes the latest
        // under the packet lock, when it replaces the old one.
        unsigned long count = 0;
        {
            Lock packets(m_PacketMutex);
            count = m_TsPacketsNow;
        }
        // Set without the packet lock, because the new output is not yet visible to the packet
        // path.
        output->SetTpPerPacket(count);
        const std::shared_ptr<Qor::RistTsOutput> made(std::move(output));
        std::shared_ptr<Qor::RistTsOutput> old;
        {
            Lock packets(m_PacketMutex);
            // For example, count 7 is read first and the stream thread sets 8 meanwhile. Under the
            // lock 8 != 7, so the new output gets 8 before it is published.
            if (m_TsPacketsNow != count)
            {
                made->SetTpPerPacket(m_TsPacketsNow);
            }
            old = std::move(m_pRistOutput);
            m_pRistOutput = made;
        }
        // The old output is handed to the transport work for deletion after it has left the
        // handle, so no packet call can reach it.
        m_Work.Dispose(std::move(old));
        // The configuration is handed over by the apply step that follows every enabling
        // (ResetOutput), once, with every setting of the record: configured here too, the
        // output would make its library context (over 11 MB) twice, first from settings the
        // same record is still changing.
        m_ConfigDirty = true;
        // The status poll starts only once an output exists.
        m_StatusTimer.Start(Zu::MakeFunctor<&RistTransmit::UpdateRistStatus>(this), STATUS_PERIOD_MS);
        return;
    }
    m_StatusTimer.Stop();
    std::shared_ptr<Qor::RistTsOutput> old;
    {
        ConfigLock lock(m_ConfigMutex);
        // The packet lock nests inside the configuration lock, as it does throughout this class.
        Lock packets(m_PacketMutex);
        old = std::move(m_pRistOutput);
    }
    // The output's own thread ends off this path, with no packet or status call able to
    // reach it.
    m_Work.Dispose(std::move(old));
    // Publishes one last status with no output: the default link rows from m_RistLinkStatusMap.
    UpdateRistStatus();
}

bool RistTransmit::HasOutput() const
{
    Lock packets(m_PacketMutex);
    return m_pRistOutput != nullptr;
}

Qor::RistOutputConfig_t RistTransmit::GetConfig() const
{
    ConfigLock lock(m_ConfigMutex);
    return m_RistConfig;
}

bool RistTransmit::IsConfigDirty() const
{
    ConfigLock lock(m_ConfigMutex);
    return m_ConfigDirty || m_LinkRowsDirty;
}

void RistTransmit::ResetOutput(bool force)
{
    struct Link_t
    {
        unsigned long index;
        Zu::CIpAddress destination;
        std::string nic;
    };
    std::vector<Link_t> links;
    {
        ConfigLock lock(m_ConfigMutex);
        // Without an output, this logs and returns before clearing the flags. Both stay set, so a
        // call made after enabling still applies them.
        if (m_ConfigDirty || force)
        {
            if (!HasOutput())
            {
                Zu::MyPrintf("%s: m_pRistOutput is nullptr, SetEnable() function need to be called first.",
                             "ResetOutput");
                return;
            }
            if (force)
            {
                Lock packets(m_PacketMutex);
                m_pRistOutput->SetTpPerPacket(m_TsPacketsNow);
            }
            // PostConfigure copies the whole record and posts Configure to the transport work, so
            // Configure runs off this path.
            PostConfigure();
        }
        if (m_LinkRowsDirty || force)
        {
            // Each link's index, destination and interface name are copied under the lock, so
            // receivers can be handled after it is released.
            for (const auto& row : m_RistConfig.interfaces)
            {
                links.push_back({row.first, row.second.destinationAddress, row.second.nic});
            }
        }
        // Read before the flags are cleared. With neither link rows dirty nor force, receivers are
        // left untouched.
        const bool rebuild = m_LinkRowsDirty || force;
        m_ConfigDirty = false;
        m_LinkRowsDirty = false;
        if (!rebuild)
        {
            return;
        }
    }
    // Monitors are started and stopped without the configuration lock: their reports take it.
    for (const Link_t& link : links)
    {
        // A unicast link gets a receiver, created once per index and kept across calls. It is
        // restarted each time with the current interface and next hop.
        if (link.destination.IsUnicast())
        {
            std::shared_ptr<Receiver> receiver;
            bool created = false;
            {
                Lock lock(m_ReceiversMutex);
                // operator[] inserts an empty entry for a new index, and that entry is filled at
                // once under the same lock.
                std::shared_ptr<Receiver>& entry = m_Receivers[link.index];
                if (!entry)
                {
                    entry = std::make_shared<Receiver>(*this, link.index);
                    created = true;
                }
                receiver = entry;
            }
            if (created)
            {
                // A new receiver first publishes an empty MAC for its link; this happens before
                // Start, and so before the monitor's first report.
                m_MacStatusDelegate(Zu::CMacAddress(), link.index);
            }
            ReceiverMonitor::ReceiverMonitorConfig_t config;
            config.knownInterval = KNOWN_INTERVAL_MS;
            config.searchInterval = SEARCH_INTERVAL_MS;
            config.interfaceName = link.nic;
            // The monitor looks up the next hop, which may be the gateway rather than the
            // destination.
            config.ipAddress = GetTransmitDstAddress(link.index, link.destination);
            receiver->Start(config);
        }
        else if (link.destination.IsMulticast())
        {
            std::shared_ptr<Receiver> receiver = TakeReceiver(link.index);
            if (receiver)
            {
                receiver->Stop();
            }
        }
    }
    UpdateReachable();
}

Zu::CIpAddress RistTransmit::GetTransmitDstAddress(unsigned long index, const Zu::CIpAddress& destination) const
{
    ConfigLock lock(m_ConfigMutex);
    const auto nic = m_SelectedNicIp.find(index);
    const auto mask = m_SelectedSubnetMask.find(index);
    const auto gateway = m_GatewayIp.find(index);
    // If any of the three entries is missing (SetNic was never called for the link), the
    // destination itself is returned.
    if (nic == m_SelectedNicIp.end() || mask == m_SelectedSubnetMask.end() || gateway == m_GatewayIp.end())
    {
        Zu::MyPrintf("%s: index %zu no found.", "GetTransmitDstAddress", static_cast<size_t>(index));
        return destination;
    }
    // A default-constructed address counts as unset. With no interface address, mask or
    // destination, the destination is returned.
    const Zu::CIpAddress none;
    if (nic->second == none || mask->second == none || destination == none)
    {
        return destination;
    }
    if (destination.GetCidrNotation(mask->second) == nic->second.GetCidrNotation(mask->second))
    {
        return destination;
    }
    return gateway->second;
}

void RistTransmit::UpdateMacAddress(const Zu::CMacAddress& address, unsigned long index, bool wasValid)
{
    {
        Lock lock(m_ReceiversMutex);
        if (m_Receivers.find(index) == m_Receivers.end())
        {
            // A receiver being created reports before it is in the map only through Start, which
            // runs after; one that was taken out reports no more.
            return;
        }
    }
    // Every report is published, even when validity did not change.
    m_MacStatusDelegate(address, index);
    ConfigLock lock(m_ConfigMutex);
    // Links are switched only while bonding is on in the applied record, and the record's bonding
    // is off under DTLS.
    if (m_RistConfig.bondingMode == Qor::RIST_BONDING_OFF)
    {
        return;
    }
    // Only an edge switches the link: valid to invalid turns it off, invalid to valid turns it on.
    // A repeated state returns without reconfiguring.
    if (wasValid && !address.IsValid())
    {
        // SetLinkState takes the recursive configuration lock again and marks the configuration
        // dirty.
        SetLinkState(false, index);
    }
    else if (!wasValid && address.IsValid())
    {
        SetLinkState(true, index);
    }
    else
    {
        return;
    }
    // With an output, the change is posted at once and the flag cleared; the posted copy also
    // carries any other pending settings. Without an output, the flag waits for the next
    // ResetOutput.
    if (HasOutput())
    {
        PostConfigure();
        m_ConfigDirty = false;
    }
}

void RistTransmit::PostConfigure()
{
    std::shared_ptr<Qor::RistTsOutput> output;
    {
        Lock packets(m_PacketMutex);
        // The shared_ptr copied here and captured below keeps the output alive until its Configure
        // has run, even if it is disabled in between.
        output = m_pRistOutput;
    }
    if (!output)
    {
        return;
    }
    // GetConfig re-enters the configuration lock. The copy is taken now, so later setter changes
    // do not reach this posted call.
    const Qor::RistOutputConfig_t config = GetConfig();
    m_Work.Post([output, config] { output->Configure(config); });
}

void RistTransmit::UpdateReachable()
{
    std::vector<Zu::CIpAddress> destinations;
    {
        // The configuration lock is released before the receiver lock is taken, so this method
        // never holds both together.
        ConfigLock lock(m_ConfigMutex);
        for (const auto& row : m_RistConfig.interfaces)
        {
            destinations.push_back(row.second.destinationAddress);
        }
    }
    bool reachable = false;
    {
        Lock lock(m_ReceiversMutex);
        for (const auto& receiver : m_Receivers)
        {
            // A new receiver counts as valid until its first report, so creating one opens the
            // gate at once.
            reachable = reachable || receiver.second->IsMacValid();
        }
    }
    for (const Zu::CIpAddress& destination : destinations)
    {
        // Example: two unicast links whose receivers both reported invalid, and no multicast link,
        // give false, and every send is dropped.
        reachable = reachable || destination.IsMulticast();
    }
    // This release store pairs with the acquire load in GetDestMacStatus on the packet thread.
    m_DestReachable.store(reachable, std::memory_order_release);
}

bool RistTransmit::HasReceiver(unsigned long index) const
{
    Lock lock(m_ReceiversMutex);
    return m_Receivers.count(index) != 0;
}

Zu::CIpAddress RistTransmit::GetMonitoredAddress(unsigned long index) const
{
    Lock lock(m_ReceiversMutex);
    const auto found = m_Receivers.find(index);
    // Takes the receiver's own mutex while the receiver lock is held.
    return found == m_Receivers.end() ? Zu::CIpAddress() : found->second->GetMonitorConfig().ipAddress;
}

void RistTransmit::SendPacketTs(const Qor::TsPacket& packet, unsigned long /*time*/)
{
    SendPacket(packet);
}

void RistTransmit::SendPacket(const Qor::TsPacket& packet)
{
    // The gate is a lock-free atomic load. The handle is then used under the packet lock, so it
    // cannot be swapped out during the call.
    if (!GetDestMacStatus())
    {
        return;
    }
    Lock packets(m_PacketMutex);
    if (m_pRistOutput)
    {
        m_pRistOutput->SendPacket(packet);
    }
}

void RistTransmit::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long /*time*/)
{
    // The whole span is dropped or sent with one check and one lock.
    if (!GetDestMacStatus())
    {
        return;
    }
    Lock lock(m_PacketMutex);
    if (m_pRistOutput)
    {
        m_pRistOutput->SendPackets(packets);
    }
}

void RistTransmit::SetTsPacketsNow(unsigned long count)
{
    Lock packets(m_PacketMutex);
    m_TsPacketsNow = count;
    // Handed over whether or not a receiver is known yet, so the output never keeps a stale count.
    if (m_pRistOutput)
    {
        m_pRistOutput->SetTpPerPacket(count);
    }
}

Qor::RistOutputStatus_t RistTransmit::GetStatus()
{
    ConfigLock lock(m_ConfigMutex);
    // HasOutput takes the packet lock inside the configuration lock.
    if (!HasOutput())
    {
        return Qor::RistOutputStatus_t();
    }
    // Uses the handle without the packet lock. The handle is replaced only while both locks are
    // held, and the configuration lock held here keeps it in place.
    if (!m_pRistOutput->GetStatus(m_RistStatus))
    {
        Zu::MyPrintf("%s() Failed to Get Status", "GetStatus");
        // On failure a default status is returned, not the last one read.
        return Qor::RistOutputStatus_t();
    }
    return m_RistStatus;
}

void RistTransmit::UpdateRistStatus()
{
    Qor::RistOutputStatus_t status;
    {
        ConfigLock lock(m_ConfigMutex);
        // Without an output the status holds only the default link rows. With one, GetStatus
        // replaces the whole status, rows included.
        status.linksStatus = m_RistLinkStatusMap;
        if (HasOutput())
        {
            status = GetStatus();
        }
    }
    // Subscribers are called after the configuration lock is released.
    m_RistStatusDelegate(status);
}

void RistTransmit::ResetStatistics()
{
    Qor::RistOutputStatus_t status;
    {
        ConfigLock lock(m_ConfigMutex);
        if (!HasOutput())
        {
            return;
        }
        // The reset request travels in the status struct: it is set, handed to GetStatus, then
        // cleared so the next poll does not reset again.
        m_RistStatus.resetStatistics = true;
        if (!m_pRistOutput->GetStatus(m_RistStatus))
        {
            Zu::MyPrintf("%s() Failed to Get Status", "ResetStatistics");
        }
        m_RistStatus.resetStatistics = false;
        status = m_RistStatus;
    }
    m_RistStatusDelegate(status);
}

void RistTransmit::ResetLinkStatistics(unsigned long index)
{
    Qor::RistOutputLinkStatus_t row;
    {
        ConfigLock lock(m_ConfigMutex);
        // With no output, or a link index not in the status rows, nothing is reset and nothing is
        // published.
        if (!HasOutput() || m_RistStatus.linksStatus.count(index) == 0)
        {
            return;
        }
        // Same per-link flag round trip as ResetStatistics; only this link's row is published
        // afterwards.
        m_RistStatus.linksStatus[index].resetStatistics = true;
        if (!m_pRistOutput->GetStatus(m_RistStatus))
        {
            Zu::MyPrintf("%s() Failed to Get Status", "ResetLinkStatistics");
        }
        m_RistStatus.linksStatus[index].resetStatistics = false;
        row = m_RistStatus.linksStatus[index];
    }
    m_RistLinkStatusDelegate(row, index);
}
