#include "HlsReceiveDb.h"

#include "HlsTranslate.h"
#include "UrlText.h"

#include "DeviceManager.h"

HlsReceiveDb::HlsReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsSourceRecord(KIND, "hls.rxdb", id, context, locationLabel, {ALARM_CONNECTION}, TS_STATUS_STREAM, NO_TS_ALARM)
    , m_Worker(id, context.hlsPushBufferPath, context.schedule)
    , m_RemoteHost(m_Logger, KIND, id)
{
    InitTsStatus();

    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsTsStatus>(this));
    // The profile and alarm handling of a status runs before its push-buffer cleaning.
    m_Worker.SubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsProfileListStatus>(this));
    m_Worker.SubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceive::CleanUnusedStreamFiles>(&m_Worker));
    m_Worker.Subscribe(Zu::MakeFunctor<&HlsReceiveDb::SendPacket>(this));
    SubscribeNetwork(Zu::MakeFunctor<&HlsReceiveDb::SetNetwork>(this));
    m_NetworkManager.SubscribeNetworkInterface(Zu::MakeFunctor<&HlsReceiveDb::SetNetwork>(this));
    m_Context.deviceManager.Subscribe(Zu::MakeFunctor<&HlsReceiveDb::SetDevice>(this));

    Log("The HLS source is created successfully.", Logger::SEVERITY_DEBUG);
}

HlsReceiveDb::~HlsReceiveDb()
{
    Delete();
}

void HlsReceiveDb::StopWorker()
{
    m_Worker.Stop();
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void HlsReceiveDb::Delete()
{
    StopRecord();
    // Each returns once no call of it is in progress; no lock is held here, since the status
    // handling takes the configuration lock.
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsTsStatus>(this));
    m_Worker.UnsubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsProfileListStatus>(this));
    m_Worker.UnsubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceive::CleanUnusedStreamFiles>(&m_Worker));
    m_Worker.Unsubscribe(Zu::MakeFunctor<&HlsReceiveDb::SendPacket>(this));
    UnsubscribeNetwork(Zu::MakeFunctor<&HlsReceiveDb::SetNetwork>(this));
    m_NetworkManager.UnsubscribeNetworkInterface(Zu::MakeFunctor<&HlsReceiveDb::SetNetwork>(this));
    m_Context.deviceManager.Unsubscribe(Zu::MakeFunctor<&HlsReceiveDb::SetDevice>(this));

    Log("The HLS source is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

// --- configuration ---------------------------------------------------------------------------

void HlsReceiveDb::ClearProfileList()
{
    m_ProfileList.clear();
    UpdateHlsStatusStream();
}

bool HlsReceiveDb::SetHlsSourceVar(const QorProto::HlsSource& record)
{
    bool changed = false;

    if (StoreEnabled(record))
    {
        m_Worker.SetReceiveState(Common::Translate(IsEnabled()));
        changed = true;
    }

    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }

    bool nameServersChanged = false;
    if (record.networkinterfaceid() != m_Record.networkinterfaceid())
    {
        std::string name;
        std::string address;
        Common::LinkStatus_e linkStatus = Common::LINK_STATUS_UNKNOWN;
        std::string primary;
        std::string secondary;
        if (GetNetworkInfoById(record.networkinterfaceid(), name, address, linkStatus, primary, secondary))
        {
            if (primary != m_PrimaryNameServer || secondary != m_SecondaryNameServer)
            {
                m_PrimaryNameServer = primary;
                m_SecondaryNameServer = secondary;
                nameServersChanged = true;
            }
            m_Worker.SetNic(name);
            m_Worker.SetLocalIpAddress(Zu::CIpAddress(address));
            m_Worker.SetLinkStatus(linkStatus);
            changed = true;
        }
    }

    if (record.mode() != m_Record.mode())
    {
        ClearProfileList();
        m_Worker.SetMode(Hls::Translate(record.mode()));
        changed = true;
    }

    if (record.url() != m_Record.url())
    {
        if (!m_Record.url().empty())
        {
            ClearProfileList();
        }
        UpdateRemoteHost(record.url());
        UpdateRemoteHostIp(record.url(), true);
        changed = true;
    }
    else if (nameServersChanged && m_RemoteHost.IsUnresolved())
    {
        if (m_RemoteHost.RetryIfUnresolved(m_PrimaryNameServer, m_SecondaryNameServer))
        {
            m_Worker.SetUrl(record.url(), m_RemoteHost.GetHost(), m_RemoteHost.GetAddress());
        }
    }

    if (record.localurl() != m_Record.localurl())
    {
        const std::string current = m_Worker.GetLocalUrl();
        if (!current.empty() && current != record.localurl())
        {
            ClearProfileList();
        }
        m_Worker.SetLocalUrl(record.localurl());
        changed = true;
    }

    if (record.cryptomode() != m_Record.cryptomode())
    {
        m_Worker.SetDecryptionMode(Hls::Translate(record.cryptomode()));
        changed = true;
    }

    if (record.cryptokey() != m_Record.cryptokey())
    {
        m_Worker.SetDecryptionKey(record.cryptokey());
        changed = true;
    }

    if (record.discoverytimeout() != m_Record.discoverytimeout())
    {
        m_Worker.SetDiscoveryTimeout(record.discoverytimeout());
        changed = true;
    }

    if (record.profileurl() != m_Record.profileurl())
    {
        m_ProfileUrl = record.profileurl();
        changed = true;
    }

    if (changed)
    {
        m_Worker.UpdateProfile(m_ProfileUrl);
    }
    m_Record.CopyFrom(record);
    return changed;
}

// --- network and host resolution -------------------------------------------------------------

bool HlsReceiveDb::UpdateRemoteHost(const std::string& url)
{
    UrlText::Parts_t parts;
    if (!UrlText::Parse(url, parts))
    {
        m_RemoteHost.Clear();
        return false;
    }
    return true;
}

void HlsReceiveDb::UpdateRemoteHostIp(const std::string& url, bool urlChanged)
{
    UrlText::Parts_t parts;
    if (!UrlText::Parse(url, parts))
    {
        if (urlChanged && !url.empty())
        {
            Log("The HLS source URL (" + UrlText::Printable(url) + ") is not a URL; it is not read.",
                Logger::SEVERITY_ERROR);
        }
        m_Worker.SetUrl(url, std::string(), std::string());
        return;
    }
    if (parts.ipv6)
    {
        // A literal needs no resolver; the URL goes as it is.
        m_RemoteHost.Clear();
        m_Worker.SetUrl(url, parts.host, std::string());
        return;
    }
    const bool addressChanged = m_RemoteHost.Resolve(parts.host, m_PrimaryNameServer, m_SecondaryNameServer);
    if (addressChanged || urlChanged)
    {
        m_Worker.SetUrl(url, parts.host, m_RemoteHost.GetAddress());
    }
}

bool HlsReceiveDb::GetNetworkInfoById(const std::string& interfaceId, std::string& name, std::string& address,
                                      Common::LinkStatus_e& linkStatus, std::string& primary,
                                      std::string& secondary)
{
    NetworkInfo_t info;
    info.linkStatus = linkStatus;
    if (!LookUpNetwork(interfaceId, NETWORK_LOOKUP_LINK, info))
    {
        return false;
    }
    name = info.name;
    address = info.address;
    linkStatus = info.linkStatus;
    const auto interfaces = m_NetworkManager.GetNetworkInterface();
    const auto found = interfaces.find(interfaceId);
    if (found == interfaces.end())
    {
        Log("The dns is not configured for the NetworkInterface(" + name + ")with ID(" + interfaceId + ").",
            Logger::SEVERITY_INFO);
        return true;
    }
    primary = found->second.nameservers().primary();
    secondary = found->second.nameservers().secondary();
    return true;
}

bool HlsReceiveDb::SetNetworkVar(const std::string& interfaceId)
{
    std::string name;
    std::string address;
    Common::LinkStatus_e linkStatus = m_Worker.GetLinkStatus();
    std::string primary;
    std::string secondary;
    if (!GetNetworkInfoById(interfaceId, name, address, linkStatus, primary, secondary))
    {
        return false;
    }
    bool resolved = false;
    if (primary != m_PrimaryNameServer || secondary != m_SecondaryNameServer)
    {
        m_PrimaryNameServer = primary;
        m_SecondaryNameServer = secondary;
        if (m_RemoteHost.IsUnresolved())
        {
            if (m_RemoteHost.RetryIfUnresolved(primary, secondary))
            {
                m_Worker.SetUrl(m_Record.url(), m_RemoteHost.GetHost(), m_RemoteHost.GetAddress());
            }
            resolved = true;
        }
    }
    if (name == m_Worker.GetNic())
    {
        m_Worker.SetLocalIpAddress(Zu::CIpAddress(address));
        m_Worker.SetLinkStatus(linkStatus);
        Log("Update network info to protocol.", Logger::SEVERITY_DEBUG);
        return true;
    }
    return resolved;
}

void HlsReceiveDb::SetNetwork(const std::string& interfaceId)
{
    ConfigLock config(m_ConfigMutex);
    if (interfaceId != m_Record.networkinterfaceid())
    {
        return;
    }
    FollowNetwork([&] { return SetNetworkVar(interfaceId); });
}

bool HlsReceiveDb::SetDeviceVar(const QorProto::DeviceStatusEvent& event)
{
    bool resolved = false;
    const QorProto::NetworkNameserver& stored = m_Device.payload().networknameserver();
    const QorProto::NetworkNameserver& received = event.payload().networknameserver();
    if ((received.primary() != stored.primary() || received.secondary() != stored.secondary()) &&
        m_RemoteHost.IsUnresolved())
    {
        if (m_RemoteHost.RetryIfUnresolved(m_PrimaryNameServer, m_SecondaryNameServer))
        {
            m_Worker.SetUrl(m_Record.url(), m_RemoteHost.GetHost(), m_RemoteHost.GetAddress());
        }
        resolved = true;
    }
    m_Device.CopyFrom(event);
    return resolved;
}

void HlsReceiveDb::SetDevice(const QorProto::DeviceStatusEvent& event)
{
    ConfigLock config(m_ConfigMutex);
    Log("Update device info.", Logger::SEVERITY_DEBUG);
    if (SetDeviceVar(event))
    {
        m_Worker.UpdateInput(false);
        Log("Update device info successfully.", Logger::SEVERITY_DEBUG);
    }
}

// --- reports ---------------------------------------------------------------------------------

void HlsReceiveDb::SendPacket(const Qor::TsPacket& packet)
{
    if (GetPacketsPerFrame() != PACKETS_PER_FRAME)
    {
        ReportPacketsPerFrame(PACKETS_PER_FRAME);
    }
    DeliverPacketWhileEnabled(packet);
}

void HlsReceiveDb::UpdateHlsTsStatus(unsigned long bitrate)
{
    ReportTsBitrate(bitrate);
}

bool HlsReceiveDb::StatusDiffers(const Qor::HlsInputStatus_t& a, const Qor::HlsInputStatus_t& b)
{
    return a.status != b.status || a.cryptoMode != b.cryptoMode;
}

void HlsReceiveDb::UpdateHlsProfileListStatus(const Qor::HlsInputStatus_t& status)
{
    ConfigLock config(m_ConfigMutex);
    if (m_Worker.GetHlsMode() == Qor::HLS_MODE_PULL)
    {
        const Qor::HlsInputProfileList_t list = m_Worker.GetProfileList();
        const std::string location = m_Worker.GetCurrentProfileLocation();
        if (!list.empty() && !location.empty())
        {
            for (size_t i = 0; i < list.size(); ++i)
            {
                if (list[i].url == location)
                {
                    m_Worker.SaveCurrentProfileIndex(i);
                    break;
                }
            }
        }
        const bool listChanged = !(list == m_ProfileList);
        m_ProfileList = list;
        if (StatusDiffers(status, m_LastStatus) || listChanged)
        {
            m_LastStatus = status;
            UpdateHlsStatusStream();
            if (listChanged)
            {
                UpdateProfileSettings(list, status);
            }
        }
    }
    else if (StatusDiffers(status, m_LastStatus))
    {
        m_LastStatus = status;
        UpdateHlsStatusStream();
    }
    UpdateAlarmStatus(status);
}

void HlsReceiveDb::UpdateProfileSettings(const Qor::HlsInputProfileList_t& list, const Qor::HlsInputStatus_t& status)
{
    const std::string location = m_Worker.GetCurrentProfileLocation();
    if (location.empty() || status.status != Qor::HLS_STATUS_PROFILE_NOT_FOUND)
    {
        return;
    }
    for (const Qor::HlsInputProfile_t& profile : list)
    {
        if (profile.url == location)
        {
            return;
        }
    }
    const uint64_t index = m_Worker.GetCurrentProfileIndex();
    if (index >= list.size())
    {
        return;
    }
    const std::string& candidate = list[index].url;
    auto split = [](const std::string& text, std::string& directory, std::string& file) {
        const size_t slash = text.rfind('/');
        directory = slash == std::string::npos ? text : text.substr(0, slash);
        file = slash == std::string::npos ? text : text.substr(slash + 1);
    };
    std::string oldDirectory;
    std::string oldFile;
    std::string newDirectory;
    std::string newFile;
    split(location, oldDirectory, oldFile);
    split(candidate, newDirectory, newFile);
    // The same rendition moved (another directory) or renamed (another file): not another one.
    if ((oldDirectory == newDirectory) == (oldFile == newFile))
    {
        return;
    }
    Log("Automatically update url(" + UrlText::Printable(candidate) + ").", Logger::SEVERITY_DEBUG);
    m_ProfileUrl = candidate;
    m_Worker.UpdateProfile(candidate);
    m_Worker.UpdateInput(false);
}

void HlsReceiveDb::UpdateAlarmStatus(const Qor::HlsInputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (!IsEnabled())
    {
        return;
    }
    const QorProto::HlsSourceStatus_HlsConnectionState state = Hls::Translate(status.status);
    if (state == QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_CONNECTING ||
        state == QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_READING)
    {
        ClearAlarm(ALARM_HLS_RECEIVE_CONNECTION);
    }
    else
    {
        RaiseAlarm(ALARM_HLS_RECEIVE_CONNECTION);
    }
}

void HlsReceiveDb::UpdateHlsStatusStream()
{
    QorProto::HlsSourceStatus status;
    status.set_connectionstate(Hls::Translate(m_LastStatus.status));
    status.set_cryptomode(Hls::Translate(m_LastStatus.cryptoMode));
    status.set_decryptionstate(Hls::DecryptionState(m_LastStatus.cryptoMode));
    for (const Qor::HlsInputProfile_t& entry : m_ProfileList)
    {
        QorProto::HlsProfile* profile = status.add_profiles();
        profile->set_url(entry.url);
        profile->set_bandwidth(static_cast<uint32_t>(ConvertToGraphqlUInt(entry.bandwidth)));
    }
    PublishStatus<QorProto::HlsSourceStatusEvent>(STATUS_STREAM, status);
}

Qor::HlsInputProfileList_t HlsReceiveDb::GetProfileList() const
{
    ConfigLock config(m_ConfigMutex);
    return m_ProfileList;
}

std::string HlsReceiveDb::GetProfileUrl() const
{
    ConfigLock config(m_ConfigMutex);
    return m_ProfileUrl;
}

std::string HlsReceiveDb::GetRemoteHostAddress() const
{
    ConfigLock config(m_ConfigMutex);
    return m_RemoteHost.GetAddress();
}
