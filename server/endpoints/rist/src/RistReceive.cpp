/*
 * Implements the worker of one RIST source. Setters write into m_RistConfig and the per-link side
 * maps and mark the configuration dirty. UpdateInput compares the wanted state (receive enabled
 * and the combined link state up) with the copies it applied last time, and from that builds,
 * reconfigures, rebuilds or tears down the input. Configure, Start and the input's deletion are
 * posted to m_Work with a copy of the effective configuration, so a setter called later reaches a
 * running input only through the next UpdateInput. TearDownInput stops the poll before it takes
 * the handle away under the lock. It then disposes of the input through the same work queue, so
 * the deletion runs after any configuration still queued.
 */
#include "RistReceive.h"

#include "RistCertificates.h"
#include "RistTranslate.h"

#include "ZuPrintf.h"

namespace
{
// Each message takes the calling method's name and the link index; every call casts the index to
// size_t so that it matches %zu.
const char* const INTERFACES_MISSING = "%s: index %zu can not be found in m_RistConfig.interfacs map.";
const char* const INTERFACES_MISSING_EXACT = "%s: index %zu can not be found in m_RistConfig.interfaces map.";
const char* const STREAM_MODE_MISSING = "%s: index %zu can not be found in m_StreamModeMap map.";
const char* const NIC_ADDRESS_MISSING = "%s: index %zu can not be found in m_NicIpAddressMap map.";
const char* const DESTINATION_MISSING = "%s: index %zu can not be found in m_DestinationIpMap map.";
} // namespace

// The applied copies start equal to the requested values, so nothing counts as a change yet. The
// first UpdateInput that sees the source enabled with a link up finds it not running and builds an
// input.
RistReceive::RistReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::RistModule> module)
    : m_Module(std::move(module))
    , m_ConfigDirty(false)
    , m_Configured(false)
    , m_ReceiveState(Common::ENABLE_DISABLED)
    , m_AppliedReceiveState(Common::ENABLE_DISABLED)
    , m_LinkState(Common::LINK_STATUS_UNKNOWN)
    , m_AppliedLinkState(Common::LINK_STATUS_UNKNOWN)
    , m_DecryptionMode(Qor::RIST_CRYPTO_NONE)
    , m_AppliedDecryptionMode(Qor::RIST_CRYPTO_NONE)
    , m_ProfileMode(Qor::RIST_PROFILE_SIMPLE)
    , m_AppliedProfileMode(Qor::RIST_PROFILE_SIMPLE)
    , m_BondingMode(Qor::RIST_BONDING_OFF)
    , m_SeamlessMode(Qor::RIST_SEAMLESS_OFF)
    , m_PollTimer(schedule)
{
    m_RistConfig.latency = 0;
    // A source has no tunnelling setting (what the sender chose is received either way): the
    // plug-in's default would be reported as an unsupported mode for every source.
    m_RistConfig.tunnelingMode = Qor::RIST_TUNNELING_REDUCED_OVERHEAD;
    // The certificate directory and the cipher list come from the shared RIST helpers. This
    // class's default list and its name go to the cipher helper as its arguments.
    m_RistConfig.certLocation = Rist::CertificateDirectory();
    m_RistConfig.cipherList = Rist::SafeDefaultCipherList(DEFAULT_CIPHER_LIST, "RistReceive");
    m_RistConfig.sessionTimeout = 3000;
    m_RistConfig.keepaliveInterval = 300;
    m_RistConfig.logLevel = Qor::RIST_LOG_LEVEL_ERROR;
    m_RistConfig.ignoreTlsCertError = false;
}

// Setting the receive state to disabled makes "wanted" false, so UpdateInput tears down a running
// input. TearDownInput then stops the poll and drops any input that is left. If the input is
// already gone, it stops the timer and returns.
RistReceive::~RistReceive()
{
    m_ReceiveState = Common::ENABLE_DISABLED;
    UpdateInput(false);
    TearDownInput();
}

void RistReceive::Subscribe(const PacketFunctor_t& functor)
{
    m_TsPacketDelegate.Subscribe(functor);
}

void RistReceive::Unsubscribe(const PacketFunctor_t& functor)
{
    m_TsPacketDelegate.Unsubscribe(functor);
}

void RistReceive::SubscribeInputStatus(const CountFunctor_t& functor)
{
    m_InputStatusDelegate.Subscribe(functor);
}

void RistReceive::UnsubscribeInputStatus(const CountFunctor_t& functor)
{
    m_InputStatusDelegate.Unsubscribe(functor);
}

void RistReceive::SubscribeRistStatus(const StatusFunctor_t& functor)
{
    m_RistStatusDelegate.Subscribe(functor);
}

void RistReceive::UnsubscribeRistStatus(const StatusFunctor_t& functor)
{
    m_RistStatusDelegate.Unsubscribe(functor);
}

void RistReceive::SubscribeRistLinkStatus(const LinkStatusFunctor_t& functor)
{
    m_RistLinkStatusDelegate.Subscribe(functor);
}

void RistReceive::UnsubscribeRistLinkStatus(const LinkStatusFunctor_t& functor)
{
    m_RistLinkStatusDelegate.Unsubscribe(functor);
}

void RistReceive::SubscribeTpPerRist(const CountFunctor_t& functor)
{
    m_TpPerRistDelegate.Subscribe(functor);
}

void RistReceive::UnsubscribeTpPerRist(const CountFunctor_t& functor)
{
    m_TpPerRistDelegate.Unsubscribe(functor);
}

// The lock is needed because the poll on the scheduler thread and TearDownInput also read and
// replace m_Input.
bool RistReceive::HasInput() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Input != nullptr;
}

// Stops the input in place and keeps the handle. HasInput stays true, so a later UpdateInput
// rebuilds only when forced, when leaving DTLS, or when the state changes.
void RistReceive::Stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Input)
    {
        m_Input->Stop();
    }
}

// Runs on the input's own thread, not on the configuration path.
void RistReceive::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    m_TsPacketDelegate(packets);
}

void RistReceive::UpdateTpPerRistStatus(unsigned long count)
{
    m_TpPerRistDelegate(count);
}

// Works on a copy, so m_RistConfig keeps no derived flags. Example: two rows, seamless and bonding
// off, and a backup request only for index 2. Since rows > 1, row 1 gets false and row 2 gets
// true. A single row with a request of false still gets true. When there are several rows, a row
// with no request counts as primary.
Qor::RistInputConfig_t RistReceive::GetEffectiveConfig() const
{
    Qor::RistInputConfig_t config = m_RistConfig;
    const size_t rows = config.interfaces.size();
    for (auto& row : config.interfaces)
    {
        const auto requested = m_BackupRequests.find(row.first);
        const bool backup = requested != m_BackupRequests.end() && requested->second;
        if (m_SeamlessMode == Qor::RIST_SEAMLESS_ON)
        {
            row.second.priorityBackup = true;
        }
        else if (m_BondingMode == Qor::RIST_BONDING_ON || rows > 1)
        {
            row.second.priorityBackup = backup;
        }
        else
        {
            row.second.priorityBackup = true;
        }
    }
    return config;
}

// If there is no module or creation fails, m_Input stays null. ConfigureAndStart then does
// nothing, and the next UpdateInput that still wants the input retries through its !HasInput()
// branch. Both callbacks are subscribed before the handle is published and the poll starts.
void RistReceive::BuildInput()
{
    if (!m_Module)
    {
        return;
    }
    std::shared_ptr<Qor::RistTsInput> input(m_Module->CreateRistTsInput());
    if (!input)
    {
        return;
    }
    input->SubscribeTpPerRistPacket(Zu::MakeFunctor<&RistReceive::UpdateTpPerRistStatus>(this));
    input->SubscribeRuns(Zu::MakeFunctor<&RistReceive::PutTsPackets>(this));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Input = std::move(input);
    }
    m_PollTimer.Start(Zu::MakeFunctor<&RistReceive::Poll>(this), POLL_PERIOD_MS);
}

// The configuration is copied before posting, so the job applies this snapshot even if setters
// change m_RistConfig before it runs. The lambda's shared_ptr keeps the input alive if a teardown
// happens first. m_Configured is set when the job is posted, not when it finishes.
void RistReceive::ConfigureAndStart()
{
    const Qor::RistInputConfig_t config = GetEffectiveConfig();
    std::shared_ptr<Qor::RistTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        input = m_Input;
    }
    if (!input)
    {
        return;
    }
    m_Configured = true;
    m_Work.Post([input, config] {
        input->Configure(config);
        input->Start();
    });
}

void RistReceive::TearDownInput()
{
    // The poll first: once Stop returns it runs no more, so the input can go.
    m_PollTimer.Stop();
    std::shared_ptr<Qor::RistTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        input = std::move(m_Input);
    }
    if (!input)
    {
        return;
    }
    // Nothing reaches this worker after these; a Configure still to run may start the input
    // again, into empty lists, before it goes.
    input->Stop();
    input->UnsubscribeRuns(Zu::MakeFunctor<&RistReceive::PutTsPackets>(this));
    input->UnsubscribeTpPerRistPacket(Zu::MakeFunctor<&RistReceive::UpdateTpPerRistStatus>(this));
    // The last reference goes to the work queue, so the deletion runs after any Configure or Start
    // that is still queued.
    m_Work.Dispose(std::move(input));
    m_Configured = false;
    // With m_Input now null, this publishes the stored per-link rows from m_RistLinkStatusMap
    // instead of a live reading.
    UpdateRistStatus();
}

// "running" comes from the values applied last time, "wanted" from the current ones. A link state
// of UNKNOWN counts as not up. Example: applied enabled with link UP, now the link is DOWN.
// Running is true and wanted is false, so the input is torn down.
void RistReceive::UpdateInput(bool force)
{
    const bool running = m_AppliedReceiveState == Common::ENABLE_ENABLED && m_AppliedLinkState == Common::LINK_STATUS_UP;
    const bool wanted = m_ReceiveState == Common::ENABLE_ENABLED && m_LinkState == Common::LINK_STATUS_UP;
    if (running && !wanted)
    {
        TearDownInput();
    }
    else if (wanted && !running)
    {
        if (!HasInput())
        {
            BuildInput();
        }
        ConfigureAndStart();
    }
    else if (running && wanted)
    {
        // Leaving DTLS needs a new input: the old one's security context must not carry over.
        const bool leavesDtls =
            m_AppliedDecryptionMode == Qor::RIST_CRYPTO_DTLS &&
            (m_DecryptionMode != Qor::RIST_CRYPTO_DTLS ||
             (m_AppliedProfileMode == Qor::RIST_PROFILE_MAIN && m_ProfileMode == Qor::RIST_PROFILE_SIMPLE));
        // A full rebuild happens when it is forced, when a dirty configuration leaves DTLS, or
        // when an earlier build left no input.
        if (force || (m_ConfigDirty && leavesDtls) || !HasInput())
        {
            TearDownInput();
            BuildInput();
            ConfigureAndStart();
        }
        else if (m_ConfigDirty)
        {
            // Otherwise, only a dirty configuration is reapplied, to the same input: Stop,
            // Configure and Start run in order on the work queue.
            const Qor::RistInputConfig_t config = GetEffectiveConfig();
            std::shared_ptr<Qor::RistTsInput> input;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                input = m_Input;
            }
            m_Work.Post([input, config] {
                input->Stop();
                input->Configure(config);
                input->Start();
            });
        }
    }
    // The applied copies are updated on every path, including when nothing ran. Each change is
    // therefore acted on by one UpdateInput only.
    m_ConfigDirty = false;
    m_AppliedReceiveState = m_ReceiveState;
    m_AppliedLinkState = m_LinkState;
    m_AppliedDecryptionMode = m_DecryptionMode;
    m_AppliedProfileMode = m_ProfileMode;
}

// The simple profile forces no crypto in the configuration. m_DecryptionMode keeps the requested
// mode, so switching back to main restores it. Example: with DTLS requested, simple gives NONE and
// main gives DTLS again.
void RistReceive::SetProfileMode(Qor::RistProfileMode_e mode)
{
    m_ProfileMode = mode;
    m_RistConfig.profileMode = mode;
    m_RistConfig.cryptoMode = mode != Qor::RIST_PROFILE_SIMPLE ? m_DecryptionMode : Qor::RIST_CRYPTO_NONE;
    m_ConfigDirty = true;
}

void RistReceive::SetLatency(unsigned long latency)
{
    m_RistConfig.latency = static_cast<uint32_t>(latency);
    m_ConfigDirty = true;
}

void RistReceive::SetDecryptionMode(Qor::RistCryptoMode_e mode)
{
    m_DecryptionMode = mode;
    // The remembered certificate and key names and the requested bonding mode are passed in, so
    // the helper can fill the configuration from them when the mode changes.
    Rist::ApplyCryptoMode(m_RistConfig, mode, m_BondingMode, m_LocalCertificateFile, m_RemoteCertificateFile,
                          m_PrivateKeyFile);
    m_ConfigDirty = true;
}

void RistReceive::SetPassphrase(const std::string& passphrase)
{
    m_RistConfig.passphrase = passphrase;
    m_ConfigDirty = true;
}

void RistReceive::SetSeamlessMode(Qor::RistSeamlessMode_e mode)
{
    m_SeamlessMode = mode;
    m_RistConfig.seamlessMode = mode;
    m_ConfigDirty = true;
}

void RistReceive::SetSeamlessBuffer(unsigned long buffer)
{
    m_RistConfig.seamlessBuffer = static_cast<uint32_t>(buffer);
    m_ConfigDirty = true;
}

void RistReceive::SetBondingMode(Qor::RistBondingMode_e mode)
{
    m_BondingMode = mode;
    // Under DTLS, the configuration's bonding is forced off. m_BondingMode still keeps the
    // requested mode, and GetEffectiveConfig uses it for the backup flags.
    m_RistConfig.bondingMode = m_DecryptionMode == Qor::RIST_CRYPTO_DTLS ? Qor::RIST_BONDING_OFF : mode;
    m_ConfigDirty = true;
}

bool RistReceive::SetLocalCertificateFile(const std::string& name)
{
    // The name is kept even when false is returned, so it is on hand for ApplyCryptoMode once DTLS
    // is chosen.
    m_LocalCertificateFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.localCertificateFile = name;
    m_ConfigDirty = true;
    return true;
}

bool RistReceive::SetRemoteCertificateFile(const std::string& name)
{
    m_RemoteCertificateFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.remoteCertificateFile = name;
    m_ConfigDirty = true;
    return true;
}

bool RistReceive::SetPrivateKeyFile(const std::string& name)
{
    m_PrivateKeyFile = name;
    if (m_RistConfig.cryptoMode != Qor::RIST_CRYPTO_DTLS)
    {
        return false;
    }
    m_RistConfig.privateKeyFile = name;
    m_ConfigDirty = true;
    return true;
}

void RistReceive::AddLinkRows(unsigned long index)
{
    // A duplicate index only logs; the existing row is not reset. Only a new configuration row
    // marks the configuration dirty.
    if (!m_RistConfig.interfaces.emplace(index, Qor::RistInputInterfaceConfig_t()).second)
    {
        Zu::MyPrintf("%s: index %zu is already exist in m_RistConfig.interfaces map.", "AddLinkRows",
                     static_cast<size_t>(index));
    }
    else
    {
        m_ConfigDirty = true;
    }
    // The same default row, remote port 10000, seeds both the live status map and the copy that is
    // published while there is no input.
    Qor::RistInputLinkStatus_t row;
    row.remotePort = 10000;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_RistStatus.linksStatus.emplace(index, row).second)
    {
        Zu::MyPrintf("%s: index %zu is already exist in m_RistStatus.LinksStatus map.", "AddLinkRows",
                     static_cast<size_t>(index));
    }
    if (!m_RistLinkStatusMap.emplace(index, row).second)
    {
        Zu::MyPrintf("%s: index %zu is already exist in m_RistLinkStatusMap map.", "AddLinkRows",
                     static_cast<size_t>(index));
    }
}

void RistReceive::RemoveLinkRows(unsigned long index)
{
    const size_t printed = static_cast<size_t>(index);
    if (m_RistConfig.interfaces.erase(index) != 0)
    {
        m_ConfigDirty = true;
    }
    else
    {
        Zu::MyPrintf(INTERFACES_MISSING, "RemoveLinkRows", printed);
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_RistStatus.linksStatus.erase(index) == 0)
        {
            Zu::MyPrintf("%s: index %zu can not be found in m_RistStatus.linksStatus map.", "RemoveLinkRows", printed);
        }
        if (m_RistLinkStatusMap.erase(index) == 0)
        {
            Zu::MyPrintf("%s: index %zu can not be found in m_RistLinkStatusMap map.", "RemoveLinkRows", printed);
        }
    }
    // All three erasures run while the array is built, whatever their results. Each erased entry
    // marks the configuration dirty, and each missing entry logs.
    const std::pair<bool, const char*> maps[] = {
        {m_StreamModeMap.erase(index) != 0, STREAM_MODE_MISSING},
        {m_NicIpAddressMap.erase(index) != 0, NIC_ADDRESS_MISSING},
        {m_DestinationIpMap.erase(index) != 0, DESTINATION_MISSING},
    };
    for (const auto& map : maps)
    {
        if (map.first)
        {
            m_ConfigDirty = true;
        }
        else
        {
            Zu::MyPrintf(map.second, "RemoveLinkRows", printed);
        }
    }
    // A removed link no longer counts towards the link state.
    m_BackupRequests.erase(index);
    // Only an erased link entry recomputes the combined state. Example: removing the only UP link
    // gives DOWN, or UNKNOWN if no links are left. UpdateInput is not called here.
    if (m_LinkStatusMap.erase(index) != 0)
    {
        UpdateLinkState();
    }
}

void RistReceive::SetNic(const std::string& name, unsigned long index)
{
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetNic", static_cast<size_t>(index));
        return;
    }
    // A unicast row uses the NIC's own address. For other modes the address is left as it is. A
    // missing mode only logs, and the NIC is still set.
    const auto mode = m_StreamModeMap.find(index);
    if (mode == m_StreamModeMap.end())
    {
        Zu::MyPrintf(STREAM_MODE_MISSING, "SetNic", static_cast<size_t>(index));
    }
    else if (mode->second == Common::IP_STREAM_MODE_UNICAST)
    {
        const auto address = m_NicIpAddressMap.find(index);
        if (address == m_NicIpAddressMap.end())
        {
            Zu::MyPrintf(NIC_ADDRESS_MISSING, "SetNic", static_cast<size_t>(index));
        }
        else
        {
            row->second.address = address->second;
        }
    }
    row->second.nic = name;
    m_ConfigDirty = true;
}

std::string RistReceive::GetNic(unsigned long index) const
{
    const auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "GetNic", static_cast<size_t>(index));
        return std::string();
    }
    return row->second.nic;
}

void RistReceive::SetNicIpAddress(const Zu::CIpAddress& address, unsigned long index)
{
    const auto stored = m_NicIpAddressMap.find(index);
    // An unchanged address returns early without marking anything dirty. A new address is stored
    // even when the row is missing, for SetStreamMode to pick up later.
    if (stored != m_NicIpAddressMap.end() && stored->second == address)
    {
        return;
    }
    m_NicIpAddressMap[index] = address;
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetNicIpAddress", static_cast<size_t>(index));
        return;
    }
    // A new row gets its address before its stream mode, which then picks it up.
    const auto mode = m_StreamModeMap.find(index);
    if (mode == m_StreamModeMap.end())
    {
        return;
    }
    if (mode->second == Common::IP_STREAM_MODE_UNICAST)
    {
        row->second.address = address;
        m_ConfigDirty = true;
    }
}

void RistReceive::SetDestinationIp(const Zu::CIpAddress& address, unsigned long index)
{
    const auto stored = m_DestinationIpMap.find(index);
    if (stored != m_DestinationIpMap.end() && stored->second != address)
    {
        m_ConfigDirty = true;
    }
    // The address is kept so that SetStreamMode can copy it when the mode is not unicast.
    m_DestinationIpMap[index] = address;
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetDestinationIp", static_cast<size_t>(index));
        return;
    }
    row->second.address = address;
    m_ConfigDirty = true;
}

void RistReceive::SetDestinationPort(unsigned short port, unsigned long index)
{
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetDestinationPort", static_cast<size_t>(index));
        return;
    }
    row->second.destinationPort = port;
    m_ConfigDirty = true;
}

// Any UP link makes the whole state UP. An empty map gives UNKNOWN, anything else gives DOWN.
// Example: {1: DOWN, 2: UP} gives UP.
void RistReceive::UpdateLinkState()
{
    if (m_LinkStatusMap.empty())
    {
        m_LinkState = Common::LINK_STATUS_UNKNOWN;
        return;
    }
    m_LinkState = Common::LINK_STATUS_DOWN;
    for (const auto& link : m_LinkStatusMap)
    {
        if (link.second == Common::LINK_STATUS_UP)
        {
            m_LinkState = Common::LINK_STATUS_UP;
        }
    }
}

void RistReceive::SetLinkStatus(Common::LinkStatus_e status, unsigned long index)
{
    // Only the state is recomputed; the input reacts at the next UpdateInput.
    m_LinkStatusMap[index] = status;
    UpdateLinkState();
}

void RistReceive::SetStreamMode(Common::IpStreamMode_e mode, unsigned long index)
{
    // The mode is stored even when the row is missing. Unicast takes the NIC address, and every
    // other mode takes the destination address. If that address is missing, the row keeps its
    // previous address.
    m_StreamModeMap[index] = mode;
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING, "SetStreamMode", static_cast<size_t>(index));
        return;
    }
    if (mode == Common::IP_STREAM_MODE_UNICAST)
    {
        const auto address = m_NicIpAddressMap.find(index);
        if (address == m_NicIpAddressMap.end())
        {
            Zu::MyPrintf(NIC_ADDRESS_MISSING, "SetStreamMode", static_cast<size_t>(index));
        }
        else
        {
            row->second.address = address->second;
        }
    }
    else
    {
        const auto address = m_DestinationIpMap.find(index);
        if (address == m_DestinationIpMap.end())
        {
            Zu::MyPrintf(DESTINATION_MISSING, "SetStreamMode", static_cast<size_t>(index));
        }
        else
        {
            row->second.address = address->second;
        }
    }
    m_ConfigDirty = true;
}

void RistReceive::SetPriorityBackup(bool backup, unsigned long index)
{
    auto row = m_RistConfig.interfaces.find(index);
    if (row == m_RistConfig.interfaces.end())
    {
        Zu::MyPrintf(INTERFACES_MISSING_EXACT, "SetPriorityBackup", static_cast<size_t>(index));
        return;
    }
    // The flag itself is worked out over the final rows when the input is configured.
    m_BackupRequests[index] = backup;
    m_ConfigDirty = true;
}

unsigned long RistReceive::GetLinkCount() const
{
    return m_RistConfig.interfaces.size();
}

// Refreshes m_RistStatus in place under the lock. If there is no input or the read fails, the
// result is a default-constructed record.
Qor::RistInputStatus_t RistReceive::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Input)
    {
        return Qor::RistInputStatus_t();
    }
    if (!m_Input->GetStatus(m_RistStatus))
    {
        Zu::MyPrintf("%s() Failed to Get Status", "GetStatus");
        return Qor::RistInputStatus_t();
    }
    return m_RistStatus;
}

void RistReceive::UpdateBitrateStatus()
{
    unsigned long bitrate = 0;
    {
        // The bitrate is read under the lock. The subscribers are called after the lock is
        // released.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Input)
        {
            return;
        }
        bitrate = m_Input->GetCalculatedBitrate(true);
    }
    m_InputStatusDelegate(bitrate);
}

void RistReceive::UpdateRistStatus()
{
    Qor::RistInputStatus_t status;
    bool haveInput = false;
    {
        // The lock must be released before GetStatus, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_Mutex);
        status.linksStatus = m_RistLinkStatusMap;
        haveInput = m_Input != nullptr;
    }
    if (haveInput)
    {
        status = GetStatus();
    }
    m_RistStatusDelegate(status);
}

void RistReceive::Poll()
{
    UpdateBitrateStatus();
    UpdateRistStatus();
}

void RistReceive::ResetStatistics()
{
    Qor::RistInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Input)
        {
            return;
        }
        // With the flag set, this one GetStatus call asks the input to clear its counters. The
        // flag is then cleared so that later polls do not keep resetting. On failure, the method
        // returns before clearing the flag.
        m_RistStatus.resetStatistics = true;
        if (!m_Input->GetStatus(m_RistStatus))
        {
            Zu::MyPrintf("%s() Failed to Get Status", "ResetStatistics");
            return;
        }
        m_RistStatus.resetStatistics = false;
        status = m_RistStatus;
    }
    m_RistStatusDelegate(status);
}

void RistReceive::ResetLinkStatistics(unsigned long index)
{
    Qor::RistInputLinkStatus_t row;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Input)
        {
            return;
        }
        // A row that is not in the status map logs and publishes nothing.
        auto found = m_RistStatus.linksStatus.find(index);
        if (found == m_RistStatus.linksStatus.end())
        {
            Zu::MyPrintf("%s() Failed to Get link variable", "ResetLinkStatistics");
            return;
        }
        found->second.resetStatistics = true;
        if (!m_Input->GetStatus(m_RistStatus))
        {
            Zu::MyPrintf("%s() Failed to Get Status", "ResetLinkStatistics");
            return;
        }
        // The row is found again in m_RistStatus after GetStatus has refilled it, and its flag is
        // cleared there before the row is copied out for the subscribers.
        found = m_RistStatus.linksStatus.find(index);
        found->second.resetStatistics = false;
        row = found->second;
    }
    m_RistLinkStatusDelegate(row, index);
}
