/*
 * Turns each QorProto::HlsSource record into calls on one HlsReceive worker and turns the worker's
 * reports into published status and alarms. SetHlsSourceVar compares each field with the record
 * held in m_Record and passes changed ones to the worker. ApplyLinks passes on the binding's
 * interface and resolved host, and ApplyRunState decides whether the worker reads. The worker's
 * HLS status goes to UpdateHlsProfileListStatus, which saves the index of the chosen variant,
 * publishes the status stream on change, may pick a variant again, and sets the connection alarm.
 * Bitrates and packets go straight on to the base record.
 */
#include "HlsReceiveDb.h"

#include "HlsTranslate.h"
#include "UrlText.h"

#include "DeviceManager.h"

HlsReceiveDb::HlsReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsSourceRecord(KIND, "hls.rxdb", id, context, locationLabel, {ALARM_CONNECTION}, TS_STATUS_STREAM, NO_TS_ALARM)
    , m_Worker(id, context.hlsPushBufferPath, context.schedule)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, NetworkBinding::Options_t(), BindingChanged())
    , m_WorkerRunning(false)
{
    InitTsStatus();

    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsTsStatus>(this));
    // The profile and alarm handling of a status runs before its push-buffer cleaning.
    m_Worker.SubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsProfileListStatus>(this));
    m_Worker.SubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceive::CleanUnusedStreamFiles>(&m_Worker));
    m_Worker.Subscribe(Zu::MakeFunctor<&HlsReceiveDb::SendPacket>(this));

    Log("The HLS source is created successfully.", Logger::SEVERITY_DEBUG);
}

HlsReceiveDb::~HlsReceiveDb()
{
    Delete();
}

void HlsReceiveDb::StopWorker()
{
    // Cleared first, so a later ApplyRunState that decides to run sees a change and hands ENABLE
    // to the worker again.
    m_WorkerRunning = false;
    m_Worker.Stop();
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void HlsReceiveDb::Delete()
{
    // The binding and the record stop before the unsubscribes below.
    m_Binding.Stop();
    StopRecord();
    // Each returns once no call of it is in progress; no lock is held here, since the status
    // handling takes the configuration lock.
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsTsStatus>(this));
    m_Worker.UnsubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceiveDb::UpdateHlsProfileListStatus>(this));
    m_Worker.UnsubscribeHlsInputStatus(Zu::MakeFunctor<&HlsReceive::CleanUnusedStreamFiles>(&m_Worker));
    m_Worker.Unsubscribe(Zu::MakeFunctor<&HlsReceiveDb::SendPacket>(this));

    Log("The HLS source is deleted successfully.", Logger::SEVERITY_DEBUG);
    // Runs after the unsubscribes, so no status handled afterwards can raise the alarm again.
    ClearAllAlarms();
}

// --- configuration ---------------------------------------------------------------------------

void HlsReceiveDb::ClearProfileList()
{
    // Publishes at once: the stream then carries the last status with an empty profile list.
    m_ProfileList.clear();
    UpdateHlsStatusStream();
}

bool HlsReceiveDb::SetHlsSourceVar(const QorProto::HlsSource& record)
{
    bool changed = StoreEnabled(record);

    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }

    // Set on every record, not only when the mode changes, because ApplyRunState below reads it;
    // any mode other than push counts as pull.
    m_Pull = Hls::Translate(record.mode()) != Qor::HLS_MODE_PUSH;
    if (record.mode() != m_Record.mode())
    {
        // The variants of the old mode no longer apply.
        ClearProfileList();
        m_Worker.SetMode(Hls::Translate(record.mode()));
        changed = true;
    }

    // The URL's host goes to the binding, which resolves it off this path; an IPv6 literal
    // needs no look-up, and text that is no URL has no host.
    UrlText::Parts_t parts;
    const bool urlChanged = record.url() != m_Record.url();
    // Parsed on every record, because ApplyRunState and HandUrl use the readable flag and the host
    // even when the URL is unchanged.
    m_UrlReadable = UrlText::Parse(record.url(), parts);
    m_UrlHost = m_UrlReadable ? parts.host : std::string();
    if (urlChanged)
    {
        // A first URL after an empty one keeps the list; only replacing an earlier URL clears it.
        if (!m_Record.url().empty())
        {
            ClearProfileList();
        }
        if (!m_UrlReadable && !record.url().empty())
        {
            Log("The HLS source URL (" + UrlText::Printable(record.url()) + ") is not a URL; it is not read.",
                Logger::SEVERITY_ERROR);
        }
        m_Url = record.url();
        changed = true;
    }
    // An empty host (an IPv6 literal or unreadable text) means the binding resolves nothing for
    // this source.
    m_Binding.SetLink(record.networkinterfaceid(), m_UrlReadable && !parts.ipv6 ? parts.host : std::string());
    if (ApplyLinks())
    {
        changed = true;
    }

    if (record.localurl() != m_Record.localurl())
    {
        const std::string current = m_Worker.GetLocalUrl();
        // Compared with the worker's own local URL, so the list is cleared only when the worker
        // held a non-empty local URL that is different.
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

    // Runs after every field above, so it sees this record's enable state, mode and URL.
    changed |= ApplyRunState();

    if (changed)
    {
        // The profile goes to the worker on any change, not only a change of profile URL.
        m_Worker.UpdateProfile(m_ProfileUrl);
    }
    // Copied last, because every comparison above needs the previous record.
    m_Record.CopyFrom(record);
    return changed;
}

// --- network and host resolution -------------------------------------------------------------

void HlsReceiveDb::HandUrl()
{
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    // A host with no address yet gives the worker none: the mark of an unresolved host is never
    // put in a URL (and the source is not read until the host resolves).
    m_Worker.SetUrl(m_Url, m_UrlHost, view.HostHeld() ? std::string() : view.address);
    // Remembered so that ApplyLinks can tell when the address or the URL has moved since the last
    // hand-over.
    m_HandedAddress = view.address;
    m_HandedUrl = m_Url;
}

bool HlsReceiveDb::ApplyRunState()
{
    // A pull source reads its URL: one that is no URL is not read at all, rather than the URL
    // before it, and one whose host has not resolved is read once it has.
    const bool held = m_Pull && m_UrlReadable && m_Binding.Size() != 0 && m_Binding.IsHeld(0);
    // For example, an enabled push source runs whatever its URL is, while an enabled pull source
    // runs only with a readable URL whose host has resolved.
    const bool run = IsEnabled() && (!m_Pull || (m_UrlReadable && !held));
    // Raised on every call while the host is held, even when the run state does not change.
    if (held && IsEnabled())
    {
        // Nothing is read, as from a server that does not answer.
        StatusLock lock(m_StatusMutex);
        RaiseAlarm(ALARM_HLS_RECEIVE_CONNECTION);
    }
    // Only a change reaches the worker; the true result tells callers to apply it.
    if (run == m_WorkerRunning)
    {
        return false;
    }
    m_WorkerRunning = run;
    m_Worker.SetReceiveState(Common::Translate(run));
    return true;
}

bool HlsReceiveDb::ApplyLinks()
{
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    bool changed = false;
    // When the interface disappears, only the link goes down; the name and address handed earlier
    // stay with the worker.
    if (view.found != m_AppliedView.found || view.info != m_AppliedView.info)
    {
        if (view.found)
        {
            m_Worker.SetNic(view.info.name);
            m_Worker.SetLocalIpAddress(Zu::CIpAddress(view.info.address));
            m_Worker.SetLinkStatus(view.info.linkStatus);
        }
        else
        {
            // Without its interface's records the source has no link to read on.
            m_Worker.SetLinkStatus(Common::LINK_STATUS_DOWN);
        }
        changed = true;
    }
    // The URL is handed over again when the address, the held state or the URL differs from the
    // last hand-over.
    if (view.address != m_HandedAddress || view.HostHeld() != m_AppliedView.HostHeld() || m_Url != m_HandedUrl)
    {
        HandUrl();
        changed = true;
    }
    // Stored after the comparisons, so the next call compares against this view.
    m_AppliedView = view;
    // Checked again because the held state may have changed with this view.
    changed |= ApplyRunState();
    return changed;
}

// --- reports ---------------------------------------------------------------------------------

void HlsReceiveDb::SendPacket(const Qor::TsPacket& packet)
{
    // Checked on every packet, but reported only while the stored value differs from 7.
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
    // Only the connection state and the crypto mode count, so a change in any other status field
    // publishes nothing.
    return a.status != b.status || a.cryptoMode != b.cryptoMode;
}

void HlsReceiveDb::UpdateHlsProfileListStatus(const Qor::HlsInputStatus_t& status)
{
    // The configuration lock is taken because a lost variant leads to reconfiguring the worker.
    ConfigLock config(m_ConfigMutex);
    // This is the mode the worker's configuration was last built for, not the mode asked for last.
    if (m_Worker.GetHlsMode() == Qor::HLS_MODE_PULL)
    {
        const Qor::HlsInputProfileList_t list = m_Worker.GetProfileList();
        const std::string location = m_Worker.GetCurrentProfileLocation();
        if (!list.empty() && !location.empty())
        {
            // Saves the position of the current location, so a later list that lacks it can offer
            // the entry at the same place; for example, location "a/hi.m3u8" in ["a/lo.m3u8",
            // "a/hi.m3u8"] saves 1.
            for (size_t i = 0; i < list.size(); ++i)
            {
                if (list[i].url == location)
                {
                    m_Worker.SaveCurrentProfileIndex(i);
                    break;
                }
            }
        }
        // Compared before storing; the list is replaced even when it is equal.
        const bool listChanged = !(list == m_ProfileList);
        m_ProfileList = list;
        if (StatusDiffers(status, m_LastStatus) || listChanged)
        {
            m_LastStatus = status;
            UpdateHlsStatusStream();
            // A new variant is chosen only when the list changed, not on a status change alone.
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
    // The alarm follows every status, whether or not anything was published.
    UpdateAlarmStatus(status);
}

void HlsReceiveDb::UpdateProfileSettings(const Qor::HlsInputProfileList_t& list, const Qor::HlsInputStatus_t& status)
{
    const std::string location = m_Worker.GetCurrentProfileLocation();
    // A new variant is chosen only when a location is set and the input reports that it cannot
    // find that profile.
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
    // Falls back to the index saved in UpdateHlsProfileListStatus; a list now shorter than that
    // index gives nothing.
    const uint64_t index = m_Worker.GetCurrentProfileIndex();
    if (index >= list.size())
    {
        return;
    }
    const std::string& candidate = list[index].url;
    // Splits at the last slash, so "a/b/hi.m3u8" gives "a/b" and "hi.m3u8"; text with no slash
    // gives itself for both parts.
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
        // For example, "v1/hi.m3u8" against "v2/hi.m3u8" has a different directory and the same
        // file, so it goes on; when both parts differ, it returns here.
        return;
    }
    Log("Automatically update url(" + UrlText::Printable(candidate) + ").", Logger::SEVERITY_DEBUG);
    m_ProfileUrl = candidate;
    m_Worker.UpdateProfile(candidate);
    // Applied at once from the status thread, without waiting for a record.
    m_Worker.UpdateInput(false);
}

void HlsReceiveDb::UpdateAlarmStatus(const Qor::HlsInputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    // A disabled source leaves the alarm as it stands.
    if (!IsEnabled())
    {
        return;
    }
    const QorProto::HlsSourceStatus_HlsConnectionState state = Hls::Translate(status.status);
    // Connecting and reading clear the alarm; every other state raises it.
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
    // Built from the stored status and list, which is why ClearProfileList can publish without a
    // new status.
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
    // Each getter returns a copy taken under the configuration lock.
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
    return m_Binding.GetView(0).address;
}
