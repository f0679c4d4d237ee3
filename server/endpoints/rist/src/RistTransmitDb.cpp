/*
 * Applies a RistDestination record to its RistTransmit worker field by field, and turns the
 * record's links into a pending link config whose interfaces and hosts NetworkBinding resolves.
 * The worker's link rows are rebuilt only when that config, or the binding's views, differ from
 * what was last applied. Worker callbacks feed the connection state and each link's receiver MAC
 * and IP mode. These gate the published connection state, drive the three alarms and are published
 * as status and stats events, while a timer reports the sent bitrate. Delete undoes the
 * subscriptions and marks the record deleted under the status lock, so late status callbacks do
 * nothing.
 */
#include "RistTransmitDb.h"

#include "HostResolver.h"

#include "rist-destination-stats-event.pb.h"
#include "rist-destination-status-event.pb.h"

#include <algorithm>

RistTransmitDb::RistTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsDestinationRecord(KIND, LOGGER_NAME, id, context, locationLabel,
                          {"RIST Transmit Connection", "RIST Transmit Lost Packets",
                           "RIST Transmit Interface Unicast Receiver Not Found"},
                          TS_STATUS_STREAM, ALARM_NONE)
    , m_PacketsPerFrame(0)
    , m_RistConnectionState(QorProto::RIST_CONNECTION_STATE_INVALID)
    , m_Transmit(context.schedule, context.ristModule)
    , m_Certificates(RistCertificateStore::For(context))
    , m_BitrateTimer(context.schedule)
    , m_Deleted(false)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
{
    {
        // The first status is published from the default m_LastOutputStatus, before any worker
        // report arrives.
        StatusLock lock(m_StatusMutex);
        PublishStatusLocked();
        PublishTsStatusNow(0);
    }
    InitTsAlarm();
    {
        StatusLock lock(m_StatusMutex);
        // Passing m_LastOutputStatus as the new status means lostPackets cannot grow. If enabled,
        // this clears the lost-packets alarm, raises the connection alarm (the state is still
        // INVALID) and clears receiver-not-found, because the empty receiver map counts as found.
        UpdateAlarmStatus(m_LastOutputStatus);
    }
    // The callbacks are subscribed only after the initial status and alarms exist, and Delete
    // drops each of them again.
    m_Transmit.SubscribeRistStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateOutputStatus>(this));
    m_Transmit.SubscribeMacStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateRistReceiverMacStatus>(this));
    m_Transmit.SubscribeIpModeStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateRistModeStatus>(this));
    m_BitrateTimer.Start(Zu::MakeFunctor<&RistTransmitDb::UpdateRistStatus>(this), BITRATE_PERIOD_MS);
    m_Certificates->Subscribe(Zu::MakeFunctor<&RistTransmitDb::UpdateRistDtlsVar>(this));
    Log("The RIST destination is created successfully.", Logger::SEVERITY_DEBUG);
}

RistTransmitDb::~RistTransmitDb()
{
    Delete();
}

void RistTransmitDb::Delete()
{
    // The timer and the subscriptions go first, so that fewer callbacks reach a record that is
    // being torn down.
    m_BitrateTimer.Stop();
    m_Certificates->Unsubscribe(Zu::MakeFunctor<&RistTransmitDb::UpdateRistDtlsVar>(this));
    m_Binding.Stop();
    StopRecord();
    m_Transmit.UnsubscribeRistStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateOutputStatus>(this));
    m_Transmit.UnsubscribeMacStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateRistReceiverMacStatus>(this));
    m_Transmit.UnsubscribeIpModeStatus(Zu::MakeFunctor<&RistTransmitDb::UpdateRistModeStatus>(this));
    Log("The RIST destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    // The status lock is taken last, so the bitrate reset, the alarm clearing and m_Deleted are
    // seen together by UpdateOutputStatus and UpdateRistStatus, which return early once m_Deleted
    // is set.
    StatusLock lock(m_StatusMutex);
    m_Bitrate.Reset();
    ClearAllAlarms();
    m_Deleted = true;
}

// Logs any unknown profile or crypto mode. With crypto on, it also logs that the simple profile
// drops encryption, or else that DTLS does not connect; other crypto modes add nothing more.
void RistTransmitDb::LogCryptoChoice(const QorProto::RistDestination& record)
{
    const std::string unknown = Rist::UnknownModes(record.profilemode(), record.cryptomode());
    if (!unknown.empty())
    {
        Log(unknown, Logger::SEVERITY_ERROR);
    }
    const Qor::RistCryptoMode_e crypto = Rist::Translate(record.cryptomode());
    if (crypto == Qor::RIST_CRYPTO_NONE)
    {
        return;
    }
    if (Rist::Translate(record.profilemode()) == Qor::RIST_PROFILE_SIMPLE)
    {
        Log("Encryption is asked for in the simple profile, which has none: the stream is sent unencrypted.",
            Logger::SEVERITY_ERROR);
    }
    else if (crypto == Qor::RIST_CRYPTO_DTLS)
    {
        Log("DTLS (certificate) encryption is not supported by the RIST library: the destination does not connect "
            "and sends nothing.",
            Logger::SEVERITY_ERROR);
    }
}

// Every comparison reads m_Record, which still holds the previously applied record until the copy
// at the end. Only differing fields reach the worker, and the result is true when the enabled
// state, a worker field or the link config changed.
bool RistTransmitDb::SetRistDestinationVar(const QorProto::RistDestination& record)
{
    bool changed = false;
    if (StoreEnabled(record))
    {
        m_Transmit.SetTransmitState(Common::Translate(IsEnabled()));
        changed = true;
    }
    // A label change is stored but does not make the result true.
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    // ApplyChanged is given the stored and the new value. Its lambda forwards the translated value
    // to the worker, and the results are OR-ed into changed.
    changed |= ApplyChanged(m_Record.profilemode(), record.profilemode(), [this](QorProto::RistProfileMode value) {
        m_Transmit.SetProfileMode(Rist::Translate(value));
    });
    changed |= ApplyChanged(m_Record.latency(), record.latency(),
                            [this](uint32_t value) { m_Transmit.SetLatency(value); });
    changed |= ApplyChanged(m_Record.cryptomode(), record.cryptomode(), [this](QorProto::RistCryptoMode value) {
        m_Transmit.SetEncryptionMode(Rist::Translate(value));
    });
    changed |= ApplyChanged(m_Record.passphrase(), record.passphrase(),
                            [this](const std::string& value) { m_Transmit.SetPassphrase(value); });
    changed |= ApplyChanged(m_Record.seamlessmode(), record.seamlessmode(), [this](QorProto::State value) {
        m_Transmit.SetSeamlessMode(Rist::TranslateSeamlessMode(value));
    });
    changed |= ApplyChanged(m_Record.bondingmode(), record.bondingmode(), [this](QorProto::State value) {
        m_Transmit.SetBondingMode(Rist::TranslateBondingMode(value));
    });
    changed |= ApplyChanged(m_Record.tunnelingmode(), record.tunnelingmode(),
                            [this](QorProto::RistDestination_RistTunnelingMode value) {
                                m_Transmit.SetTunnelingMode(Rist::Translate(value));
                            });
    changed |= ApplyChanged(m_Record.ignoretlscerterror(), record.ignoretlscerterror(),
                            [this](QorProto::IgnoreTlsError value) {
                                m_Transmit.SetIgnoreTlsCertError(value == QorProto::IGNORE_TLS_ERROR_IGNORE);
                            });
    // Logged only when the profile or crypto mode differs from the applied one, not at every
    // record.
    if (record.profilemode() != m_Record.profilemode() || record.cryptomode() != m_Record.cryptomode())
    {
        LogCryptoChoice(record);
    }
    // A new reset stamp resets the whole output's statistics. Per-link stamps are handled in
    // UpdateRistLinkConfig.
    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        m_Transmit.ResetStatistics();
    }
    const std::string linkProblem = Rist::LinkListProblem(record.links());
    if (!linkProblem.empty())
    {
        // Nothing is resolved for such a list, and the applied links stay.
        Log(linkProblem, Logger::SEVERITY_ERROR);
    }
    else
    {
        BuildLinkConfig(record);
        if (UpdateRistLinkConfig())
        {
            changed = true;
        }
    }
    // m_Record takes the new record even when the link list was rejected above.
    m_Record.CopyFrom(record);
    return changed;
}

NetworkBinding::Options_t RistTransmitDb::BindingOptions()
{
    NetworkBinding::Options_t options;
    options.lookup = NETWORK_LOOKUP_STATUS;
    // The resolvers' lines and the address change say what happened.
    options.texts.failed.clear();
    return options;
}

// Fills parallel vectors with one entry per link index, so entry k of each vector describes link
// k.
void RistTransmitDb::BuildLinkConfig(const QorProto::RistDestination& record)
{
    Rist::TransmitLinkConfig_t config;
    std::vector<NetworkBinding::Link_t> links;
    for (int k = 0; k < record.links_size(); ++k)
    {
        const QorProto::RistDestinationLink& link = record.links(k);
        config.networkInterfaceIds.push_back(link.networkinterfaceid());
        config.destinationHosts.push_back(link.destinationhost());
        // Ports are masked to 16 bits: 70000 becomes 70000 & 0xFFFF = 4464.
        config.destinationPorts.push_back(static_cast<uint16_t>(link.destinationport() & 0xFFFF));
        config.bandwidthLimits.push_back(link.bandwidthlimit());
        config.sourcePorts.push_back(static_cast<uint16_t>(link.sourceport() & 0xFFFF));
        config.backups.push_back(Rist::Translate(link.priority()));
        // A link without a reset stamp stores 0 seconds and 0 nanos.
        config.resetAtSeconds.push_back(link.has_resetat() ? link.resetat().seconds() : 0);
        config.resetAtNanos.push_back(link.has_resetat() ? link.resetat().nanos() : 0);
        // Every link starts at DEFAULT_ADDRESS, and TakeAddresses replaces it with the address the
        // binding has.
        config.destinationAddresses.push_back(DEFAULT_ADDRESS);
        links.push_back(NetworkBinding::Link_t{link.networkinterfaceid(), link.destinationhost()});
        // Said when the link comes this way, not at every record.
        if (link.destinationhost().empty() && (static_cast<size_t>(k) >= m_NewLinkConfig.Size() ||
                                               !m_NewLinkConfig.destinationHosts[k].empty()))
        {
            Log("The destination host of link " + std::to_string(k + 1) + " is empty; the link is left out.",
                Logger::SEVERITY_ERROR);
        }
    }
    m_NewLinkConfig = config;
    m_Binding.SetLinks(links);
    // The binding must have the new links first, because TakeAddresses reads its views by index.
    TakeAddresses();
}

void RistTransmitDb::TakeAddresses()
{
    // Bounded by both sizes, so a binding with fewer links leaves the remaining addresses at
    // DEFAULT_ADDRESS.
    for (size_t k = 0; k < m_NewLinkConfig.Size() && k < m_Binding.Size(); ++k)
    {
        const std::string& address = m_Binding.GetView(k).address;
        m_NewLinkConfig.destinationAddresses[k] = address.empty() ? DEFAULT_ADDRESS : address;
    }
}

// A different link count, or a change in any view's found flag, interface info or held host, makes
// the applied rows stale.
bool RistTransmitDb::SameInterfaces() const
{
    if (m_AppliedViews.size() != m_Binding.Size())
    {
        return false;
    }
    for (size_t k = 0; k < m_Binding.Size(); ++k)
    {
        const NetworkBinding::View_t& view = m_Binding.GetView(k);
        if (view.found != m_AppliedViews[k].found || view.info != m_AppliedViews[k].info ||
            view.HostHeld() != m_AppliedViews[k].HostHeld())
        {
            return false;
        }
    }
    return true;
}

bool RistTransmitDb::Buildable(size_t k) const
{
    return k < m_Binding.Size() && m_Binding.IsUsable(k) && !m_Binding.GetLink(k).host.empty() &&
           !m_Binding.IsHeld(k);
}

// Uses a full rebuild when the interfaces differ. Otherwise it patches only the addresses that
// changed, for links present in both configs.
bool RistTransmitDb::ApplyLinks()
{
    TakeAddresses();
    if (!SameInterfaces())
    {
        // An interface that came late, went or changed, or a host that resolved: the links are
        // built again.
        return UpdateRistLinkConfig();
    }
    bool changed = false;
    for (size_t k = 0; k < m_NewLinkConfig.Size() && k < m_CurrentLinkConfig.Size(); ++k)
    {
        const std::string& address = m_NewLinkConfig.destinationAddresses[k];
        if (address == m_CurrentLinkConfig.destinationAddresses[k])
        {
            continue;
        }
        // A host that resolved: the link sends to its address from now on.
        m_CurrentLinkConfig.destinationAddresses[k] = address;
        // Rows are keyed by k + 1, so link 0 is row 1. A link that was not built has no row and
        // only its stored address changes.
        if (m_LinkRows.count(k + 1) != 0)
        {
            m_Transmit.SetDestinationIp(Zu::CIpAddress(address), k + 1);
        }
        changed = true;
    }
    return changed;
}

// An invalid config returns false and leaves the rows and m_CurrentLinkConfig untouched. Every
// valid config returns true, whether or not rows were rebuilt.
bool RistTransmitDb::UpdateRistLinkConfig()
{
    if (!m_NewLinkConfig.IsValid())
    {
        Log("The link configuration is invalid!", Logger::SEVERITY_ERROR);
        return false;
    }
    // Reset stamps are compared over the common prefix: with 3 new links and 2 current ones, links
    // 1 and 2 are checked. Copying the stamps keeps a stamp change alone from forcing a rebuild
    // below.
    const size_t common = std::min(m_NewLinkConfig.Size(), m_CurrentLinkConfig.Size());
    for (size_t k = 0; k < common; ++k)
    {
        if (m_CurrentLinkConfig.resetAtSeconds[k] != m_NewLinkConfig.resetAtSeconds[k] ||
            m_CurrentLinkConfig.resetAtNanos[k] != m_NewLinkConfig.resetAtNanos[k])
        {
            m_Transmit.ResetLinkStatistics(k + 1);
            m_CurrentLinkConfig.resetAtSeconds[k] = m_NewLinkConfig.resetAtSeconds[k];
            m_CurrentLinkConfig.resetAtNanos[k] = m_NewLinkConfig.resetAtNanos[k];
        }
    }
    if (m_CurrentLinkConfig != m_NewLinkConfig || !SameInterfaces())
    {
        // The receiver map is keyed by row number, so it is cleared together with the old rows.
        ClearRistReceiverStatus();
        for (unsigned long index : m_LinkRows)
        {
            m_Transmit.RemoveLinkRows(index);
        }
        m_LinkRows.clear();
        for (size_t k = 0; k < m_NewLinkConfig.Size(); ++k)
        {
            const unsigned long n = k + 1;
            // Skipped links keep their number, so row n always means link n - 1 and a gap stays a
            // gap.
            if (!Buildable(k))
            {
                continue;
            }
            const NetworkInfo_t& info = m_Binding.GetView(k).info;
            m_Transmit.AddLinkRows(n);
            m_Transmit.SetNic(info.name, Zu::CIpAddress(info.address), Zu::CIpAddress(info.netmask),
                              Zu::CIpAddress(info.gateway), n);
            m_Transmit.SetLocalPort(m_NewLinkConfig.sourcePorts[k], n);
            m_Transmit.SetBandwidthLimit(m_NewLinkConfig.bandwidthLimits[k], n);
            m_Transmit.SetDestinationIp(Zu::CIpAddress(m_NewLinkConfig.destinationAddresses[k]), n);
            m_Transmit.SetDestinationPort(m_NewLinkConfig.destinationPorts[k], n);
            m_Transmit.SetPriorityBackup(m_NewLinkConfig.backups[k], n);
            m_LinkRows.insert(n);
        }
        // The applied config and a snapshot of the views are what SameInterfaces and ApplyLinks
        // compare against later.
        m_CurrentLinkConfig = m_NewLinkConfig;
        m_AppliedViews.clear();
        for (size_t k = 0; k < m_Binding.Size(); ++k)
        {
            m_AppliedViews.push_back(m_Binding.GetView(k));
        }
    }
    m_CurrentLinkConfig.destinationHosts = m_NewLinkConfig.destinationHosts;
    return true;
}

std::vector<std::string> RistTransmitDb::GetDestinationAddresses() const
{
    ConfigLock config(m_ConfigMutex);
    return m_CurrentLinkConfig.destinationAddresses;
}

// Only certificate files that differ from the last stored certificate are handed to the worker.
// The output is reset only when the worker accepted at least one of them.
void RistTransmitDb::UpdateRistDtlsVar(const QorProto::Certificate& certificate)
{
    ConfigLock config(m_ConfigMutex);
    bool applied = false;
    if (certificate.localcertificatefile() != m_Certificate.localcertificatefile())
    {
        applied = m_Transmit.SetLocalCertificateFile(certificate.localcertificatefile());
    }
    if (certificate.localprivatekeyfile() != m_Certificate.localprivatekeyfile() &&
        m_Transmit.SetPrivateKeyFile(certificate.localprivatekeyfile()))
    {
        applied = true;
    }
    if (certificate.remotecertificatefile() != m_Certificate.remotecertificatefile() &&
        m_Transmit.SetRemoteCertificateFile(certificate.remotecertificatefile()))
    {
        applied = true;
    }
    // Stored even when the worker refused a file, so a refused file is tried again only once it
    // changes.
    m_Certificate.CopyFrom(certificate);
    if (applied)
    {
        m_Transmit.ResetOutput(false);
    }
}

// The mutex keeps two announcements from interleaving their compare and store. Zero and repeated
// values are ignored, so the worker and SayPacketsPerFrame hear each new value once.
void RistTransmitDb::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    std::lock_guard<std::mutex> lock(m_PacketsMutex);
    if (packetsPerFrame == 0 || packetsPerFrame == m_PacketsPerFrame.load())
    {
        return;
    }
    m_PacketsPerFrame.store(packetsPerFrame);
    m_TsPacketsPerFrame.store(packetsPerFrame);
    m_Transmit.SetTsPacketsNow(packetsPerFrame);
    SayPacketsPerFrame(packetsPerFrame);
}

void RistTransmitDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    // This is a lock-free gate on the route's thread. The acquire loads pair with the release
    // store in UpdateOutputStatus.
    if (!m_Enabled.load(std::memory_order_acquire) ||
        m_RistConnectionState.load(std::memory_order_acquire) != QorProto::RIST_CONNECTION_STATE_CONNECTED ||
        m_PacketsPerFrame.load(std::memory_order_relaxed) == 0)
    {
        return;
    }
    m_Bitrate.Add(Qor::TsPacket::SIZE, time);
    m_Transmit.SendPacketTs(packet, time);
}

void RistTransmitDb::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
{
    if (!m_Enabled.load(std::memory_order_acquire) ||
        m_RistConnectionState.load(std::memory_order_acquire) != QorProto::RIST_CONNECTION_STATE_CONNECTED ||
        m_PacketsPerFrame.load(std::memory_order_relaxed) == 0)
    {
        return;
    }
    // The bitrate counts bytes: a span of n packets adds n * Qor::TsPacket::SIZE.
    m_Bitrate.Add(Qor::TsPacket::SIZE * packets.size(), time);
    m_Transmit.SendPacketsTs(packets, time);
}

void RistTransmitDb::UpdateRistModeStatus(Common::IpStreamMode_e mode, const unsigned long& index)
{
    std::lock_guard<std::mutex> lock(m_ReceiverStatusMutex);
    // operator[] creates a link's entry on its first report, with the other field left at 0.
    m_RistReceiverStatusMap[index].ipMode = static_cast<uint32_t>(mode);
}

void RistTransmitDb::UpdateRistReceiverMacStatus(const Zu::CMacAddress& address, const unsigned long& index)
{
    std::lock_guard<std::mutex> lock(m_ReceiverStatusMutex);
    m_RistReceiverStatusMap[index].macState = address.IsValid() ? 1 : 2;
}

// True when no link has reported, or when any link is not unicast or has a found receiver. It is
// false only when every entry is unicast with macState 0 or 2.
bool RistTransmitDb::GetMacStatus() const
{
    std::lock_guard<std::mutex> lock(m_ReceiverStatusMutex);
    if (m_RistReceiverStatusMap.empty())
    {
        return true;
    }
    for (const auto& entry : m_RistReceiverStatusMap)
    {
        if (entry.second.ipMode != Common::IP_STREAM_MODE_UNICAST || entry.second.macState == 1)
        {
            return true;
        }
    }
    return false;
}

// A link that never reported counts as found.
bool RistTransmitDb::GetMacStatusByIndex(unsigned long index) const
{
    std::lock_guard<std::mutex> lock(m_ReceiverStatusMutex);
    const auto found = m_RistReceiverStatusMap.find(index);
    return found == m_RistReceiverStatusMap.end() || found->second.ipMode != Common::IP_STREAM_MODE_UNICAST ||
           found->second.macState == 1;
}

void RistTransmitDb::ClearRistReceiverStatus()
{
    std::lock_guard<std::mutex> lock(m_ReceiverStatusMutex);
    m_RistReceiverStatusMap.clear();
}

// Takes the status lock and then, through GetMacStatus, the receiver lock, in that order.
void RistTransmitDb::UpdateOutputStatus(const Qor::RistOutputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    QorProto::RistConnectionState state = Rist::Translate(status.connectionState);
    // A connected output with no receiver found on any unicast link is published and gated as
    // connecting, so SendPacketTs drops packets.
    if (state == QorProto::RIST_CONNECTION_STATE_CONNECTED && !GetMacStatus())
    {
        state = QorProto::RIST_CONNECTION_STATE_CONNECTING;
    }
    m_RistConnectionState.store(state, std::memory_order_release);
    // Runs before the publish, because it compares against the previous m_LastOutputStatus and
    // then replaces it, and the publish reads the new one.
    UpdateAlarmStatus(status);
    PublishStatusLocked();
}

void RistTransmitDb::UpdateAlarmStatus(const Qor::RistOutputStatus_t& status)
{
    // A disabled record neither raises nor clears any alarm, but m_LastOutputStatus is still
    // updated.
    const bool enabled = IsEnabled();
    if (m_RistConnectionState.load() == QorProto::RIST_CONNECTION_STATE_CONNECTED)
    {
        if (enabled)
        {
            ClearAlarm(ALARM_CONNECTION);
        }
    }
    else if (enabled)
    {
        RaiseAlarm(ALARM_CONNECTION);
    }
    // The alarm is raised when the counter grew since the last status and cleared when it did not:
    // 10 then 12 raises it, and a following 12 clears it.
    if (status.lostPackets > m_LastOutputStatus.lostPackets)
    {
        if (enabled)
        {
            RaiseAlarm(ALARM_LOST_PACKETS);
        }
    }
    else if (enabled)
    {
        ClearAlarm(ALARM_LOST_PACKETS);
    }
    if (GetMacStatus())
    {
        if (enabled)
        {
            ClearAlarm(ALARM_RECEIVER_NOT_FOUND);
        }
    }
    else if (enabled)
    {
        RaiseAlarm(ALARM_RECEIVER_NOT_FOUND);
    }
    m_LastOutputStatus = status;
}

// A disabled record publishes DISABLED. Output details are filled only while it is connected.
QorProto::RistDestinationStatus RistTransmitDb::BuildStatus(const Qor::RistOutputStatus_t& status) const
{
    QorProto::RistDestinationStatus published;
    const bool enabled = IsEnabled();
    const auto state = static_cast<QorProto::RistConnectionState>(m_RistConnectionState.load());
    published.set_connectionstate(enabled ? state : QorProto::RIST_CONNECTION_STATE_DISABLED);
    if (enabled && state == QorProto::RIST_CONNECTION_STATE_CONNECTED)
    {
        published.set_uptime(ConvertToGraphqlBigInt(status.upTime));
        published.set_maxbandwidth(static_cast<uint32_t>(ConvertToGraphqlUInt(status.maxBandwidth)));
        published.set_roundtriptime(static_cast<uint32_t>(ConvertToGraphqlUInt(status.roundTripTime)));
        published.set_buffersize(static_cast<uint32_t>(ConvertToGraphqlUInt(status.bufferSize)));
        published.set_jitter(static_cast<uint32_t>(ConvertToGraphqlUInt(status.jitter)));
        published.set_latency(static_cast<uint32_t>(ConvertToGraphqlUInt(status.latency)));
    }
    // There is one published link per row of linksStatus, in the map's key order.
    for (const auto& row : status.linksStatus)
    {
        QorProto::RistLinkStatus* link = published.add_links();
        if (!enabled)
        {
            link->set_connectionstate(QorProto::RIST_CONNECTION_STATE_DISABLED);
            continue;
        }
        const QorProto::RistConnectionState linkState = Rist::Translate(row.second.connectionState);
        // The row's own link, by its key: a link without a row leaves a gap, not a shift.
        if (linkState == QorProto::RIST_CONNECTION_STATE_CONNECTED && GetMacStatusByIndex(row.first))
        {
            link->set_connectionstate(linkState);
            link->set_uptime(ConvertToGraphqlBigInt(row.second.upTime));
            link->set_maxbandwidth(static_cast<uint32_t>(ConvertToGraphqlUInt(row.second.maxBandwidth)));
            link->set_remoteaddress(row.second.remoteAddress.GetIp(false));
            link->set_remoteport(row.second.remotePort);
            link->set_localport(row.second.localPort);
        }
        else
        {
            // A connected link whose receiver was not found is shown as connecting, matching the
            // output-level rule.
            link->set_connectionstate(linkState == QorProto::RIST_CONNECTION_STATE_CONNECTED
                                          ? QorProto::RIST_CONNECTION_STATE_CONNECTING
                                          : linkState);
        }
    }
    return published;
}

// Counters are published whatever the connection or enabled state is.
QorProto::RistDestinationStats RistTransmitDb::BuildStats(const Qor::RistOutputStatus_t& status)
{
    QorProto::RistDestinationStats stats;
    stats.set_reconnections(static_cast<uint32_t>(ConvertToGraphqlUInt(status.reconnections)));
    stats.set_lostpackets(static_cast<uint32_t>(ConvertToGraphqlUInt(status.lostPackets)));
    stats.set_rtcpnaks(static_cast<uint32_t>(ConvertToGraphqlUInt(status.rtcpNaks)));
    stats.set_sentpackets(ConvertToGraphqlBigInt(status.sentPackets));
    stats.set_sentbytes(ConvertToGraphqlBigInt(status.sentBytes));
    stats.set_resentpackets(ConvertToGraphqlBigInt(status.resentPackets));
    stats.set_resentbytes(ConvertToGraphqlBigInt(status.resentBytes));
    for (const auto& row : status.linksStatus)
    {
        QorProto::RistDestinationLinkStats* link = stats.add_links();
        link->set_sentpackets(ConvertToGraphqlBigInt(row.second.sentPackets));
        link->set_sentbytes(ConvertToGraphqlBigInt(row.second.sentBytes));
    }
    return stats;
}

// Both events come from m_LastOutputStatus, so callers update it first, as UpdateOutputStatus does
// through UpdateAlarmStatus.
void RistTransmitDb::PublishStatusLocked()
{
    PublishStatus<QorProto::RistDestinationStatusEvent>(STATUS_STREAM, BuildStatus(m_LastOutputStatus));
    PublishStatus<QorProto::RistDestinationStatsEvent>(STATS_STREAM, BuildStats(m_LastOutputStatus));
}

// The timer callback runs every BITRATE_PERIOD_MS and is ignored after Delete.
void RistTransmitDb::UpdateRistStatus()
{
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    uint64_t bitrate = 0;
    if (m_Bitrate.Tick(bitrate))
    {
        // A bitrate is reported only when Tick says one is ready, and it is narrowed to 32 bits.
        ReportTsBitrateLocked(static_cast<uint32_t>(bitrate));
    }
}
