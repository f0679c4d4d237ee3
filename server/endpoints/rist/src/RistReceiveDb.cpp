/*
 * Runs one RIST source record. The constructor publishes a first status and subscribes member
 * methods to the worker RistReceive and the certificate store, and Delete undoes those
 * subscriptions before clearing the alarms under the status lock. SetRistSourceVar hands each
 * record field to the worker and checks the link list. When the list passes, UpdateRistLinkConfig
 * rebuilds the worker's per-link rows from the NetworkBinding's interface views. ApplyLinks
 * follows later view changes. Worker status reports raise or clear the two alarms and are
 * republished as status and stats records.
 */
#include "RistReceiveDb.h"

#include "rist-source-stats-event.pb.h"
#include "rist-source-status-event.pb.h"

RistReceiveDb::RistReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsSourceRecord(KIND, LOGGER_NAME, id, context, locationLabel,
                     {"RIST Receive Connection", "RIST Receive Lost Packets"}, TS_STATUS_STREAM, ALARM_NONE)
    , m_Receive(context.schedule, context.ristModule)
    , m_Certificates(RistCertificateStore::For(context))
    , m_Deleted(false)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, NetworkBinding::Options_t(), BindingChanged())
{
    {
        // The first publish is made under the status lock like every later one; m_LastInputStatus
        // is still default-constructed here, so these records carry its default values.
        StatusLock lock(m_StatusMutex);
        PublishStatusLocked();
    }
    InitTsStatus();
    {
        StatusLock lock(m_StatusMutex);
        // Passing the stored status as the new one means lostPackets equals itself, so for an
        // enabled source the lost-packets alarm is cleared here rather than raised.
        UpdateAlarmStatus(m_LastInputStatus);
    }
    // Subscriptions are made after the first publish and alarm evaluation, so worker reports start
    // from that state.
    m_Receive.SubscribeTpPerRist(Zu::MakeFunctor<&RistReceiveDb::UpdateTpPerRist>(this));
    m_Receive.SubscribeRistStatus(Zu::MakeFunctor<&RistReceiveDb::UpdateRistInputStatus>(this));
    m_Receive.SubscribeInputStatus(Zu::MakeFunctor<&RistReceiveDb::UpdateRistTsStatus>(this));
    m_Receive.Subscribe(Zu::MakeFunctor<&RistReceiveDb::SendPackets>(this));
    m_Certificates->Subscribe(Zu::MakeFunctor<&RistReceiveDb::UpdateRistDtlsVar>(this));
    Log("The RIST source is created successfully.", Logger::SEVERITY_DEBUG);
}

RistReceiveDb::~RistReceiveDb()
{
    // The destructor goes through Delete so the worker and certificate store stop calling into
    // this object before its members are destroyed.
    Delete();
}

void RistReceiveDb::Delete()
{
    // Each Unsubscribe builds the same functor, with the same member function and this pointer, as
    // the matching Subscribe in the constructor.
    m_Certificates->Unsubscribe(Zu::MakeFunctor<&RistReceiveDb::UpdateRistDtlsVar>(this));
    m_Binding.Stop();
    StopRecord();
    m_Receive.UnsubscribeTpPerRist(Zu::MakeFunctor<&RistReceiveDb::UpdateTpPerRist>(this));
    m_Receive.UnsubscribeRistStatus(Zu::MakeFunctor<&RistReceiveDb::UpdateRistInputStatus>(this));
    m_Receive.UnsubscribeInputStatus(Zu::MakeFunctor<&RistReceiveDb::UpdateRistTsStatus>(this));
    m_Receive.Unsubscribe(Zu::MakeFunctor<&RistReceiveDb::SendPackets>(this));
    Log("The RIST source is deleted successfully.", Logger::SEVERITY_DEBUG);
    {
        StatusLock lock(m_StatusMutex);
        ClearAllAlarms();
        // Set under the status lock, so a status report waiting on that lock finds it and
        // publishes nothing after the alarms were cleared.
        m_Deleted = true;
    }
}

void RistReceiveDb::LogCryptoChoice(const QorProto::RistSource& record)
{
    // Empty when both enums hold known values; otherwise one or two sentences that name the
    // fallback used.
    const std::string unknown = Rist::UnknownModes(record.profilemode(), record.cryptomode());
    if (!unknown.empty())
    {
        Log(unknown, Logger::SEVERITY_ERROR);
    }
    const Qor::RistCryptoMode_e crypto = Rist::Translate(record.cryptomode());
    // No encryption asked for, so there is nothing to report, whatever the profile.
    if (crypto == Qor::RIST_CRYPTO_NONE)
    {
        return;
    }
    // The profile is checked first, so a simple profile with DTLS logs only the simple-profile
    // message.
    if (Rist::Translate(record.profilemode()) == Qor::RIST_PROFILE_SIMPLE)
    {
        Log("Encryption is asked for in the simple profile, which has none: the stream is received unencrypted.",
            Logger::SEVERITY_ERROR);
    }
    else if (crypto == Qor::RIST_CRYPTO_DTLS)
    {
        Log("DTLS (certificate) encryption is not supported by the RIST library: the source does not connect.",
            Logger::SEVERITY_ERROR);
    }
}

bool RistReceiveDb::SetRistSourceVar(const QorProto::RistSource& record)
{
    // changed tells whether the worker got a new setting; a new label alone leaves it false.
    bool changed = false;
    if (StoreEnabled(record))
    {
        m_Receive.SetReceiveState(Common::Translate(IsEnabled()));
        changed = true;
    }
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    // Each ApplyChanged call gets the applied field from m_Record, the new field and the worker
    // setter for it; its result is ORed into changed.
    changed |= ApplyChanged(m_Record.profilemode(), record.profilemode(),
                            [this](QorProto::RistProfileMode value) { m_Receive.SetProfileMode(Rist::Translate(value)); });
    changed |= ApplyChanged(m_Record.latency(), record.latency(),
                            [this](uint32_t value) { m_Receive.SetLatency(value); });
    changed |= ApplyChanged(m_Record.cryptomode(), record.cryptomode(), [this](QorProto::RistCryptoMode value) {
        m_Receive.SetDecryptionMode(Rist::Translate(value));
    });
    changed |= ApplyChanged(m_Record.passphrase(), record.passphrase(),
                            [this](const std::string& value) { m_Receive.SetPassphrase(value); });
    changed |= ApplyChanged(m_Record.seamlessmode(), record.seamlessmode(), [this](QorProto::State value) {
        m_Receive.SetSeamlessMode(Rist::TranslateSeamlessMode(value));
    });
    changed |= ApplyChanged(m_Record.seamlessbuffer(), record.seamlessbuffer(),
                            [this](uint32_t value) { m_Receive.SetSeamlessBuffer(value); });
    changed |= ApplyChanged(m_Record.bondingmode(), record.bondingmode(), [this](QorProto::State value) {
        m_Receive.SetBondingMode(Rist::TranslateBondingMode(value));
    });
    // This comparison runs before the CopyFrom at the end, so the crypto choice is logged only
    // when the profile or crypto mode changed.
    if (record.profilemode() != m_Record.profilemode() || record.cryptomode() != m_Record.cryptomode())
    {
        LogCryptoChoice(record);
    }
    // A different resetAt stamp on the record resets the statistics of the whole source; per-link
    // stamps are handled in UpdateRistLinkConfig.
    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        m_Receive.ResetStatistics();
    }
    // A list that fails the count or port checks is logged and left unapplied, yet the fields
    // above are already applied and m_Record still takes the whole record.
    const std::string linkProblem = Rist::LinkListProblem(record.links());
    if (!linkProblem.empty())
    {
        // The applied links stay.
        Log(linkProblem, Logger::SEVERITY_ERROR);
    }
    else
    {
        m_NewLinkConfig = Rist::ReceiveLinkConfig_t::From(record.links());
        std::vector<NetworkBinding::Link_t> links;
        for (const std::string& interfaceId : m_NewLinkConfig.networkInterfaceIds)
        {
            // Only the interface id is handed to the binding; the second field stays empty.
            links.push_back(NetworkBinding::Link_t{interfaceId, std::string()});
        }
        m_Binding.SetLinks(links);
        // Forced when the binding's views differ from those taken at the last build, so a list
        // equal to the applied one is still rebuilt if an interface changed meanwhile.
        if (UpdateRistLinkConfig(!SameViews()))
        {
            changed = true;
        }
    }
    // Stored last because every comparison above needs the previously applied record.
    m_Record.CopyFrom(record);
    return changed;
}

bool RistReceiveDb::UpdateRistLinkConfig(bool force)
{
    // IsValid requires every per-link array to have the same length, which the indexed loops below
    // rely on.
    if (!m_NewLinkConfig.IsValid())
    {
        Log("The link configuration is invalid!", Logger::SEVERITY_ERROR);
        return false;
    }
    // Per-link statistics resets cover the links present in both lists, even when no rebuild
    // follows; with 3 applied links and 2 new ones, only links 1 and 2 are compared.
    const size_t common = std::min(m_NewLinkConfig.Size(), m_CurrentLinkConfig.Size());
    for (size_t k = 0; k < common; ++k)
    {
        if (m_CurrentLinkConfig.resetAtSeconds[k] != m_NewLinkConfig.resetAtSeconds[k] ||
            m_CurrentLinkConfig.resetAtNanos[k] != m_NewLinkConfig.resetAtNanos[k])
        {
            // Worker link indexes start at 1, so position k is link k + 1.
            m_Receive.ResetLinkStatistics(k + 1);
            m_CurrentLinkConfig.resetAtSeconds[k] = m_NewLinkConfig.resetAtSeconds[k];
            m_CurrentLinkConfig.resetAtNanos[k] = m_NewLinkConfig.resetAtNanos[k];
        }
    }
    // The reset stamps were copied just above, so a list that differs only in stamps now compares
    // equal and returns false without a rebuild.
    if (m_CurrentLinkConfig == m_NewLinkConfig && !force)
    {
        return false;
    }
    // Every row is removed and then built again from the new list; no row is edited in place.
    for (unsigned long index : m_LinkRows)
    {
        m_Receive.RemoveLinkRows(index);
    }
    m_LinkRows.clear();
    for (size_t k = 0; k < m_NewLinkConfig.Size(); ++k)
    {
        const unsigned long n = k + 1;
        // A link past the binding's size, or whose interface is not usable, gets no row, so
        // m_LinkRows can have gaps, e.g. {1, 3} when link 2's interface is down.
        if (k >= m_Binding.Size() || !m_Binding.IsUsable(k))
        {
            continue;
        }
        const NetworkInfo_t& info = m_Binding.GetView(k).info;
        // A unicast link listens on the interface's own address unless the record names one;
        // a multicast link without a group has nothing to join and gets no row. A link never
        // listens on every address because its own could not be read.
        const std::string& address = m_NewLinkConfig.destinationAddresses[k];
        const bool unicast = m_NewLinkConfig.streamModes[k] == Common::IP_STREAM_MODE_UNICAST;
        Zu::CIpAddress destination;
        const bool named = ParseAddress(address, destination);
        // An empty address on a unicast link asks for the interface's own address and is not
        // logged; any other text that does not parse is logged.
        if (!named && !(unicast && address.empty()))
        {
            Log("The destination address (" + Rist::Printable(address) + ") of link " + std::to_string(n) +
                    " is not an IPv4 address" + (unicast ? ": the interface's address is used." : "."),
                Logger::SEVERITY_ERROR);
        }
        // A multicast link without a parsed group is skipped once it has been logged.
        if (!named && !unicast)
        {
            continue;
        }
        m_Receive.AddLinkRows(n);
        // Row fields are set only after AddLinkRows has created row n.
        m_Receive.SetNicIpAddress(Zu::CIpAddress(info.address), n);
        m_Receive.SetStreamMode(m_NewLinkConfig.streamModes[k], n);
        m_Receive.SetNic(info.name, n);
        m_Receive.SetLinkStatus(info.linkStatus, n);
        // Only a parsed address is set as the destination; an unnamed unicast row gets only the
        // NIC address set above.
        if (named)
        {
            m_Receive.SetDestinationIp(destination, n);
        }
        m_Receive.SetDestinationPort(m_NewLinkConfig.destinationPorts[k], n);
        m_Receive.SetPriorityBackup(m_NewLinkConfig.backups[k], n);
        m_LinkRows.insert(n);
    }
    // The applied list and the views are stored together, so SameViews later compares against the
    // interfaces this build used.
    m_CurrentLinkConfig = m_NewLinkConfig;
    TakeViews();
    return true;
}

void RistReceiveDb::TakeViews()
{
    // Every view is copied, unusable ones too, so the next comparison also notices an interface
    // that was missing coming up.
    m_AppliedViews.clear();
    for (size_t k = 0; k < m_Binding.Size(); ++k)
    {
        m_AppliedViews.push_back(m_Binding.GetView(k));
    }
}

bool RistReceiveDb::SameViews() const
{
    // A change in the number of views counts as a difference without comparing any entries.
    if (m_AppliedViews.size() != m_Binding.Size())
    {
        return false;
    }
    for (size_t k = 0; k < m_Binding.Size(); ++k)
    {
        if (m_AppliedViews[k] != m_Binding.GetView(k))
        {
            return false;
        }
    }
    return true;
}

std::set<unsigned long> RistReceiveDb::GetLinkRows() const
{
    // Copied under the configuration lock because the rows change on the configuration path.
    ConfigLock config(m_ConfigMutex);
    return m_LinkRows;
}

bool RistReceiveDb::ApplyLinks()
{
    // Nothing changed in the interfaces since the last build or update, so it returns false.
    if (SameViews())
    {
        return false;
    }
    // A link whose interface came, went, or changed name or address is built again; when only
    // link states changed they follow in place.
    bool rebuild = m_AppliedViews.size() != m_Binding.Size();
    for (size_t k = 0; !rebuild && k < m_Binding.Size(); ++k)
    {
        const NetworkBinding::View_t& view = m_Binding.GetView(k);
        rebuild = view.found != m_AppliedViews[k].found || view.info.name != m_AppliedViews[k].info.name ||
                  view.info.address != m_AppliedViews[k].info.address;
    }
    if (rebuild)
    {
        // The applied list is reused with force, so the rows are removed and added again against
        // the new interfaces without any change to the record.
        m_NewLinkConfig = m_CurrentLinkConfig;
        return UpdateRistLinkConfig(true);
    }
    for (size_t k = 0; k < m_Binding.Size(); ++k)
    {
        // Only links that got a row receive a state; with rows {1, 3}, k = 1 is skipped.
        if (m_LinkRows.count(k + 1) != 0)
        {
            m_Receive.SetLinkStatus(m_Binding.GetView(k).info.linkStatus, k + 1);
        }
    }
    // The views are taken again, so the same link states are not pushed a second time.
    TakeViews();
    return true;
}

void RistReceiveDb::UpdateRistDtlsVar(const QorProto::Certificate& certificate)
{
    // Certificate updates come from the store and run under the configuration lock, like record
    // changes.
    ConfigLock config(m_ConfigMutex);
    bool applied = false;
    // A file name goes to the worker only when it differs from the last certificate seen; applied
    // becomes true only when a setter returns true.
    if (certificate.localcertificatefile() != m_Certificate.localcertificatefile())
    {
        applied = m_Receive.SetLocalCertificateFile(certificate.localcertificatefile());
    }
    if (certificate.localprivatekeyfile() != m_Certificate.localprivatekeyfile() &&
        m_Receive.SetPrivateKeyFile(certificate.localprivatekeyfile()))
    {
        applied = true;
    }
    if (certificate.remotecertificatefile() != m_Certificate.remotecertificatefile() &&
        m_Receive.SetRemoteCertificateFile(certificate.remotecertificatefile()))
    {
        applied = true;
    }
    // The whole certificate is stored even when a setter refused a name, so that name is not tried
    // again until the store sends a different one.
    m_Certificate.CopyFrom(certificate);
    if (applied)
    {
        // The input is updated only when at least one file name was accepted.
        m_Receive.UpdateInput(false);
    }
}

void RistReceiveDb::UpdateTpPerRist(unsigned long count)
{
    ReportPacketsPerFrame(count);
}

void RistReceiveDb::UpdateRistTsStatus(unsigned long bitrate)
{
    ReportTsBitrate(bitrate);
}

void RistReceiveDb::UpdateRistInputStatus(const Qor::RistInputStatus_t& status)
{
    // Pairs with Delete: a report that takes the lock after m_Deleted was set is dropped.
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    UpdateAlarmStatus(status);
    PublishStatusLocked();
}

void RistReceiveDb::UpdateAlarmStatus(const Qor::RistInputStatus_t& status)
{
    // A disabled source neither raises nor clears alarms, but m_LastInputStatus is still updated
    // below.
    const bool enabled = IsEnabled();
    if (Rist::Translate(status.connectionState) == QorProto::RIST_CONNECTION_STATE_CONNECTED)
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
    // Compared with the previous report: a rise raises the alarm and an equal or lower count
    // clears it, so 10 then 12 raises and 12 then 12 clears.
    if (status.lostPackets > m_LastInputStatus.lostPackets)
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
    // Stored after the comparison; PublishStatusLocked and the next report read it.
    m_LastInputStatus = status;
}

QorProto::RistSourceStatus RistReceiveDb::BuildStatus(const Qor::RistInputStatus_t& status) const
{
    QorProto::RistSourceStatus published;
    // A disabled source publishes DISABLED, whatever state the worker reports.
    published.set_connectionstate(IsEnabled() ? Rist::Translate(status.connectionState)
                                              : QorProto::RIST_CONNECTION_STATE_DISABLED);
    published.set_uptime(ConvertToGraphqlBigInt(status.upTime));
    published.set_maxbandwidth(static_cast<uint32_t>(ConvertToGraphqlUInt(status.maxBandwidth)));
    published.set_roundtriptime(static_cast<uint32_t>(ConvertToGraphqlUInt(status.roundTripTime)));
    published.set_buffersize(static_cast<uint32_t>(ConvertToGraphqlUInt(status.bufferSize)));
    published.set_jitter(static_cast<uint32_t>(ConvertToGraphqlUInt(status.jitter)));
    published.set_latency(static_cast<uint32_t>(ConvertToGraphqlUInt(status.latency)));
    published.set_decryptionstate(Rist::Translate(status.decryptionState));
    // One link entry per entry of linksStatus, in that container's order; row.first itself is not
    // written.
    for (const auto& row : status.linksStatus)
    {
        QorProto::RistLinkStatus* link = published.add_links();
        link->set_connectionstate(Rist::Translate(row.second.connectionState));
        link->set_uptime(ConvertToGraphqlBigInt(row.second.upTime));
        link->set_maxbandwidth(static_cast<uint32_t>(ConvertToGraphqlUInt(row.second.maxBandwidth)));
        link->set_remoteaddress(row.second.remoteAddress.GetIp(false));
        link->set_remoteport(row.second.remotePort);
        link->set_localport(row.second.localPort);
    }
    return published;
}

QorProto::RistSourceStats RistReceiveDb::BuildStats(const Qor::RistInputStatus_t& status)
{
    QorProto::RistSourceStats stats;
    stats.set_reconnections(static_cast<uint32_t>(ConvertToGraphqlUInt(status.reconnections)));
    stats.set_lostpackets(static_cast<uint32_t>(ConvertToGraphqlUInt(status.lostPackets)));
    stats.set_rtcpnaks(static_cast<uint32_t>(ConvertToGraphqlUInt(status.rtcpNaks)));
    stats.set_receivedpackets(ConvertToGraphqlBigInt(status.receivedPackets));
    stats.set_receivedbytes(ConvertToGraphqlBigInt(status.receivedBytes));
    stats.set_rtcprecoveredpackets(ConvertToGraphqlBigInt(status.rtcpRecoveredPackets));
    // Link stats follow the same order as the links of BuildStatus, one entry per entry of
    // linksStatus.
    for (const auto& row : status.linksStatus)
    {
        QorProto::RistSourceLinkStats* link = stats.add_links();
        link->set_receivedpackets(ConvertToGraphqlBigInt(row.second.receivedPackets));
        link->set_receivedbytes(ConvertToGraphqlBigInt(row.second.receivedBytes));
    }
    return stats;
}

void RistReceiveDb::PublishStatusLocked()
{
    // Both records are built from the same stored status, so the status and stats of one publish
    // agree.
    PublishStatus<QorProto::RistSourceStatusEvent>(STATUS_STREAM, BuildStatus(m_LastInputStatus));
    PublishStatus<QorProto::RistSourceStatsEvent>(STATS_STREAM, BuildStats(m_LastInputStatus));
}
