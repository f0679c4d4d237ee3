/*
 * Runs one HLS source's input. Settings are gathered under m_Mutex, and UpdateHlsConfig turns them
 * into an HlsInputConfig_t. UpdateInput then builds, restarts or tears down the media plug-in's
 * HlsTsInput as the receive state, the link status and that config require. Slow calls on the
 * input (Configure, Start, Stop and its deletion) are posted to m_Work with copies of the input
 * pointer and the config, so m_Mutex is never held across them. In push mode the HlsPushBuffer
 * directory is made with each config change and removed on leaving push mode, and the status poll
 * keeps it cleaned. Locked methods call one another, so m_Mutex must let a thread that holds it
 * take it again.
 */
#include "HlsReceive.h"

#include "UrlText.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "ZuPrintf.h"

#include <cctype>
#include <cstdio>

HlsReceive::HlsReceive(const std::string& sourceId, const std::string& pushRoot, Zu::CSchedule& schedule)
    : m_Dirty(false)
    , m_ReceiveState(Common::ENABLE_DISABLED)
    , m_AppliedReceiveState(Common::ENABLE_DISABLED)
    , m_LinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_AppliedLinkStatus(Common::LINK_STATUS_UNKNOWN)
    , m_SourceId(sourceId)
    , m_Mode(Qor::HLS_MODE_PULL)
    , m_CurrentProfileIndex(0)
    , m_PushBuffer(pushRoot, sourceId)
    , m_BitrateTimer(schedule)
    , m_StatusTimer(schedule)
{
    // The polls run for the worker's life and look at the input only while there is one, so a
    // stop never has to wait for a poll while holding the worker's lock.
    m_BitrateTimer.Start(Zu::MakeFunctor<&HlsReceive::OnBitrateTimer>(this), STATUS_PERIOD_MS);
    m_StatusTimer.Start(Zu::MakeFunctor<&HlsReceive::StatusPoll>(this), STATUS_PERIOD_MS);
}

HlsReceive::~HlsReceive()
{
    // The timers stop first so no poll runs while the worker is torn down. The receive state is
    // then forced to disabled, so UpdateInput tears down a running input and reports its last
    // status and a zero bitrate. Only after that is the push directory removed.
    m_BitrateTimer.Stop();
    m_StatusTimer.Stop();
    {
        Lock lock(m_Mutex);
        m_ReceiveState = Common::ENABLE_DISABLED;
    }
    UpdateInput(false);
    Lock lock(m_Mutex);
    m_PushBuffer.DeleteSourceDir();
}

// --- settings --------------------------------------------------------------------------------

void HlsReceive::SetReceiveState(Common::Enable_e state)
{
    Lock lock(m_Mutex);
    m_ReceiveState = state;
}

void HlsReceive::SetLinkStatus(Common::LinkStatus_e status)
{
    Lock lock(m_Mutex);
    m_LinkStatus = status;
}

void HlsReceive::SetNic(const std::string& name)
{
    Lock lock(m_Mutex);
    m_Nic = name;
    m_Config.nicName = name;
    // Only marks the config dirty: the next UpdateInput restarts a running input with the new
    // config.
    m_Dirty = true;
}

void HlsReceive::SetDiscoveryTimeout(unsigned int milliseconds)
{
    Lock lock(m_Mutex);
    m_Config.discoveryTimeout = milliseconds;
    m_Dirty = true;
}

void HlsReceive::SetDecryptionMode(Qor::HlsCryptoMode_e mode)
{
    Lock lock(m_Mutex);
    m_Config.cryptoMode = mode;
    m_Dirty = true;
}

void HlsReceive::SetDecryptionKey(const std::string& key)
{
    Lock lock(m_Mutex);
    m_Config.decryptionKey = key;
    m_Dirty = true;
}

void HlsReceive::SetMode(Qor::HlsMode_e mode)
{
    Lock lock(m_Mutex);
    m_Mode = mode;
    // Mode and URL changes rebuild the config at once, which also makes or deletes the push
    // directory; UpdateHlsConfig takes m_Mutex again while it is held here.
    UpdateHlsConfig();
}

void HlsReceive::SetUrl(const std::string& url, const std::string& host, const std::string& hostAddress)
{
    Lock lock(m_Mutex);
    m_HlsUrl = url;
    m_RemoteHost = host;
    m_RemoteHostIp = hostAddress;
    UpdateHlsConfig();
}

void HlsReceive::SetLocalUrl(const std::string& localUrl)
{
    Lock lock(m_Mutex);
    m_LocalUrl = localUrl;
    UpdateHlsConfig();
}

void HlsReceive::SetLocalIpAddress(const Zu::CIpAddress& address)
{
    Lock lock(m_Mutex);
    // An unchanged address returns before UpdateHlsConfig, so it neither remakes the push
    // directory nor marks the input for a restart.
    if (address == m_LocalIpAddress)
    {
        return;
    }
    m_LocalIpAddress = address;
    UpdateHlsConfig();
}

void HlsReceive::UpdateProfile(const std::string& location)
{
    Lock lock(m_Mutex);
    // In push mode the profile location is the push URL set by UpdateHlsConfig, so a variant
    // chosen here is ignored.
    if (m_Mode != Qor::HLS_MODE_PULL)
    {
        return;
    }
    m_SavedProfileLocation = location;
    m_Config.currentProfileLocation = location;
    m_Dirty = true;
}

void HlsReceive::SaveCurrentProfileIndex(uint64_t index)
{
    Lock lock(m_Mutex);
    m_CurrentProfileIndex = index;
}

std::string HlsReceive::GetNic() const
{
    Lock lock(m_Mutex);
    return m_Nic;
}

std::string HlsReceive::GetUrl() const
{
    Lock lock(m_Mutex);
    return m_HlsUrl;
}

std::string HlsReceive::GetLocalUrl() const
{
    Lock lock(m_Mutex);
    return m_LocalUrl;
}

std::string HlsReceive::GetCurrentProfileLocation() const
{
    Lock lock(m_Mutex);
    return m_Config.currentProfileLocation;
}

uint64_t HlsReceive::GetCurrentProfileIndex() const
{
    Lock lock(m_Mutex);
    return m_CurrentProfileIndex;
}

Qor::HlsMode_e HlsReceive::GetHlsMode() const
{
    // The mode the config was last built for, which can differ from GetMode when a pull setting
    // returned early from UpdateHlsConfig.
    Lock lock(m_Mutex);
    return m_Config.mode;
}

Qor::HlsMode_e HlsReceive::GetMode() const
{
    Lock lock(m_Mutex);
    return m_Mode;
}

Qor::HlsInputProfileList_t HlsReceive::GetProfileList() const
{
    Lock lock(m_Mutex);
    return m_pInput ? m_pInput->GetProfileList() : Qor::HlsInputProfileList_t();
}

Qor::HlsInputConfig_t HlsReceive::GetConfig() const
{
    Lock lock(m_Mutex);
    return m_Config;
}

bool HlsReceive::HasInput() const
{
    Lock lock(m_Mutex);
    return m_pInput != nullptr;
}

Common::Enable_e HlsReceive::GetReceiveState() const
{
    Lock lock(m_Mutex);
    return m_ReceiveState;
}

Common::LinkStatus_e HlsReceive::GetLinkStatus() const
{
    Lock lock(m_Mutex);
    return m_LinkStatus;
}

// --- configuration ---------------------------------------------------------------------------

std::string HlsReceive::MakePushUrl(const Zu::CIpAddress& address, const std::string& sourceId,
                                    const std::string& localUrl)
{
    std::vector<std::string> names;
    // Empty when the id or the local URL cannot name a place below the push root, an empty local
    // URL included. For example, a local URL "./live/index.m3u8" gives the names "live" and
    // "index.m3u8", each percent-encoded and appended after the encoded source id.
    if (!HlsPushBuffer::IsValidName(sourceId) || !HlsPushBuffer::SplitRelative(localUrl, names))
    {
        return std::string();
    }
    std::string path = UrlText::PercentEncode(sourceId);
    for (const std::string& name : names)
    {
        path += "/" + UrlText::PercentEncode(name);
    }
    return "http://" + address.GetIp(false) + ":" + std::to_string(PUSH_PORT) + "/.hls/" + path;
}

void HlsReceive::UpdateHlsConfig()
{
    Lock lock(m_Mutex);
    // Compared with the mode of the last built config, so switching from pull to push (or back)
    // counts as a change.
    const bool modeChanged = m_Mode != m_Config.mode;
    if (m_Mode == Qor::HLS_MODE_PUSH)
    {
        // Also for a new local URL: the web server makes no directory, so the playlist's are
        // made here.
        m_PushBuffer.CreateSourceDir(m_HlsUrl, m_LocalUrl);
    }
    else if (modeChanged)
    {
        m_PushBuffer.DeleteSourceDir();
    }
    // Another source URL (or mode) names other variants: the one chosen before means nothing now.
    if ((!m_BuiltUrl.empty() && m_BuiltUrl != m_HlsUrl) || modeChanged)
    {
        m_SavedProfileLocation.clear();
    }

    if (m_Mode == Qor::HLS_MODE_PUSH)
    {
        const std::string url = MakePushUrl(m_LocalIpAddress, m_SourceId, m_LocalUrl);
        // Said once per refused local URL: setting the same one again, or changing the address,
        // prints nothing more, while a different refused URL prints anew.
        if (url.empty() && !m_LocalUrl.empty() && m_LocalUrl != m_RefusedPush)
        {
            m_RefusedPush = m_LocalUrl;
            Zu::MyPrintf("The HLS push source %s with local URL %s names nothing inside the push buffer; it reads "
                         "nothing.",
                         UrlText::PrintableText(m_SourceId).c_str(), UrlText::PrintableText(m_LocalUrl).c_str());
        }
        m_Config.url = url;
        // The push URL also serves as the profile location, replacing any saved variant.
        m_SavedProfileLocation = url;
        m_Config.currentProfileLocation = url;
        m_Config.replacedHostName.clear();
    }
    else
    {
        // A pull source without a resolved host, or with a URL that fails to parse or names
        // another host, leaves m_Config, m_BuiltUrl and m_Dirty as they were.
        if (m_RemoteHost.empty())
        {
            return;
        }
        UrlText::Parts_t parts;
        if (!UrlText::Parse(m_HlsUrl, parts) || parts.host != m_RemoteHost)
        {
            return;
        }
        std::string scheme = parts.scheme;
        // Lower-cased so that "HTTPS" matches as well.
        for (char& c : scheme)
        {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        std::string url = m_HlsUrl;
        if (parts.ipv6 || scheme == "https" || m_RemoteHostIp.empty())
        {
            // The input verifies an https server's certificate for the name in the URL (the media
            // plug-in's TLS settings), so the name stays; a literal needs no look-up.
            m_Config.replacedHostName.clear();
        }
        else
        {
            // The resolved address replaces the host in the URL, and the original name goes to the
            // input in replacedHostName.
            url = UrlText::ReplaceHost(m_HlsUrl, parts, m_RemoteHostIp);
            m_Config.replacedHostName = m_RemoteHost;
        }
        printf("UpdateHlsConfig() m_HlsUrl = %s, m_HlsRemoteHostIp = %s\n", UrlText::Printable(url).c_str(),
               m_RemoteHostIp.c_str());
        fflush(stdout);
        m_Config.url = url;
        // The saved variant, cleared above when the URL or mode changed, carries over into the new
        // config.
        m_Config.currentProfileLocation = m_SavedProfileLocation;
    }
    // Recorded only when a config was built, so the URL comparison above looks at the last URL
    // actually used.
    m_BuiltUrl = m_HlsUrl;
    m_Config.mode = m_Mode;
    m_Dirty = true;
}

// --- the input -------------------------------------------------------------------------------

void HlsReceive::BuildInputLocked()
{
    Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
    Qor::HlsTsInput* input = Qor::PluginFactory<Qor::HlsTsInput>::Instance().Create(PLUGIN_KEY);
    // With no input from the factory, m_Pinput stays empty and ConfigureAndStartLocked does
    // nothing.
    if (input == nullptr)
    {
        return;
    }
    m_pInput.reset(input);
    m_pInput->SetRealTimeDelivery(true);
    m_pInput->SetMaxQueueSize(MAX_QUEUE_SIZE);
    m_pInput->Subscribe(Zu::MakeFunctor<&HlsReceive::PutTsPacket>(this));
}

void HlsReceive::TearDownInputLocked()
{
    if (!m_pInput)
    {
        return;
    }
    // Once Unsubscribe returns, the input's thread no longer runs this worker's functor; its
    // stop (which waits for a request in progress) and its deletion come after, off this path.
    m_pInput->Unsubscribe(Zu::MakeFunctor<&HlsReceive::PutTsPacket>(this));
    StopInputLocked();
    // Dispose takes the pointer and leaves m_pInput empty, so HasInput and the polls see no input
    // from here on.
    m_Work.Dispose(std::move(m_pInput));
}

void HlsReceive::StopInputLocked()
{
    if (m_pInput)
    {
        // The copied pointer keeps the input alive until the posted Stop runs, even if it is
        // disposed of meanwhile.
        std::shared_ptr<Qor::HlsTsInput> input = m_pInput;
        m_Work.Post([input] { input->Stop(); });
    }
}

void HlsReceive::ConfigureAndStartLocked()
{
    if (m_pInput)
    {
        std::shared_ptr<Qor::HlsTsInput> input = m_pInput;
        // The config is copied now, so later setting changes do not reach this start; they mark
        // m_Dirty for the next UpdateInput instead.
        const Qor::HlsInputConfig_t config = m_Config;
        m_Work.Post([input, config] {
            input->Configure(config);
            input->Start();
        });
    }
}

Qor::HlsInputStatus_t HlsReceive::StatusLocked() const
{
    return m_pInput ? m_pInput->GetStatus(false) : Qor::HlsInputStatus_t();
}

void HlsReceive::UpdateInput(bool force)
{
    bool stopped = false;
    bool haveStatus = false;
    Qor::HlsInputStatus_t lastStatus;
    {
        Lock lock(m_Mutex);
        // Uses the applied state, the one the last call acted on, not the current settings.
        const bool wasRunning =
            m_AppliedReceiveState == Common::ENABLE_ENABLED && m_AppliedLinkStatus == Common::LINK_STATUS_UP;
        const bool run = m_ReceiveState == Common::ENABLE_ENABLED && m_LinkStatus == Common::LINK_STATUS_UP;
        if (wasRunning && (!run || m_Dirty || force))
        {
            // The status first: the stop is posted, and what the subscribers get is the
            // input's last status while it ran.
            lastStatus = StatusLocked();
            haveStatus = true;
            // A forced restart needs no separate stop, because TearDownInputLocked below posts
            // one.
            if (run && !force)
            {
                StopInputLocked();
            }
        }
        // A running input that stays running gets Stop, then Configure and Start, when dirty; when
        // forced it is replaced by a new one. Going from running to stopped tears it down and
        // reports a zero bitrate, and going from stopped to running builds and starts one.
        if (wasRunning && run)
        {
            if (force)
            {
                TearDownInputLocked();
                BuildInputLocked();
            }
            if (force || m_Dirty)
            {
                ConfigureAndStartLocked();
            }
        }
        else if (wasRunning)
        {
            TearDownInputLocked();
            stopped = true;
        }
        else if (run)
        {
            BuildInputLocked();
            ConfigureAndStartLocked();
        }
        // Cleared, and the applied state stored, even when no input could be built, so the build
        // is tried again only after a further change or a forced call.
        m_Dirty = false;
        m_AppliedReceiveState = m_ReceiveState;
        m_AppliedLinkStatus = m_LinkStatus;
    }
    // Reported after m_Mutex is released, so no subscriber runs while it is held.
    if (haveStatus)
    {
        NotifyHlsStatus(lastStatus);
    }
    if (stopped)
    {
        NotifyStopped();
    }
}

void HlsReceive::Stop()
{
    Lock lock(m_Mutex);
    // Only posts a stop: m_pInput and the applied state stay, so the next UpdateInput still counts
    // the input as running.
    StopInputLocked();
}

void HlsReceive::PutTsPacket(const Qor::TsPacket& packet)
{
    // Runs on the input's thread until Unsubscribe in TearDownInputLocked returns.
    m_PacketDelegate(packet);
}

void HlsReceive::NotifyHlsStatus(const Qor::HlsInputStatus_t& status)
{
    m_HlsStatusDelegate(status);
}

void HlsReceive::NotifyStopped()
{
    // The report lock puts this zero after any bitrate read before the teardown:
    // UpdateBitrateStatus holds it across both its read and its report, and once the teardown is
    // done it finds no input.
    std::lock_guard<std::mutex> report(m_ReportMutex);
    m_BitrateDelegate(0);
}

void HlsReceive::UpdateBitrateStatus()
{
    // Taken before m_Mutex, then held until the bitrate has been reported.
    std::lock_guard<std::mutex> report(m_ReportMutex);
    unsigned long bitrate = 0;
    {
        Lock lock(m_Mutex);
        if (!m_pInput)
        {
            return;
        }
        bitrate = m_pInput->GetCalculatedBitrate(true);
    }
    m_BitrateDelegate(bitrate);
}

void HlsReceive::UpdateHlsStatus()
{
    Qor::HlsInputStatus_t status;
    {
        Lock lock(m_Mutex);
        status = StatusLocked();
    }
    NotifyHlsStatus(status);
}

void HlsReceive::OnBitrateTimer()
{
    UpdateBitrateStatus();
}

void HlsReceive::StatusPoll()
{
    Qor::HlsInputStatus_t status;
    {
        Lock lock(m_Mutex);
        if (!m_pInput)
        {
            // Disabled, or its link down: an encoder may push all the same, so the push
            // buffer is kept within its bounds here.
            CleanUnusedStreamFiles(Qor::HlsInputStatus_t());
            return;
        }
        status = m_pInput->GetStatus(false);
    }
    // The record cleans the push buffer with each status it is handed.
    NotifyHlsStatus(status);
}

// --- push buffer -----------------------------------------------------------------------------

void HlsReceive::CleanUnusedStreamFiles(const Qor::HlsInputStatus_t& status)
{
    Lock lock(m_Mutex);
    // A pull source has no push directory, so nothing is cleaned.
    if (m_Mode != Qor::HLS_MODE_PUSH)
    {
        return;
    }
    // At the end of the stream the played files are deleted, and CleanUnused is not called for
    // this status.
    if (status.status == Qor::HLS_STATUS_END_OF_READING)
    {
        CleanPlayedFile();
        return;
    }
    // Without a push URL the local URL names nothing to read (said when it was set); the
    // bounds are kept all the same.
    m_PushBuffer.CleanUnused(m_Config.url.empty() ? std::string() : m_LocalUrl);
}

void HlsReceive::SetPushLimits(const HlsPushBuffer::Limits_t& limits)
{
    Lock lock(m_Mutex);
    // Stored under the worker's lock, the push buffer's only guard.
    m_PushBuffer.SetLimits(limits);
}

void HlsReceive::CleanPlayedFile()
{
    Lock lock(m_Mutex);
    m_PushBuffer.CleanPlayed(m_LocalUrl);
    // The input waits for the encoder's next stream.
    if (m_ReceiveState == Common::ENABLE_ENABLED && m_LinkStatus == Common::LINK_STATUS_UP && m_pInput)
    {
        // Copies as in ConfigureAndStartLocked, so the posted call does not depend on later
        // changes made under the lock.
        std::shared_ptr<Qor::HlsTsInput> input = m_pInput;
        const Qor::HlsInputConfig_t config = m_Config;
        m_Work.Post([input, config] { input->Configure(config); });
    }
}

// --- subscribers -----------------------------------------------------------------------------

void HlsReceive::Subscribe(const PacketFunctor_t& functor)
{
    // Subscriptions take no m_Mutex; they go straight to the delegates.
    m_PacketDelegate.Subscribe(functor);
}

void HlsReceive::Unsubscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Unsubscribe(functor);
}

void HlsReceive::SubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void HlsReceive::UnsubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void HlsReceive::SubscribeHlsInputStatus(const HlsStatusFunctor_t& functor)
{
    m_HlsStatusDelegate.Subscribe(functor);
}

void HlsReceive::UnsubscribeHlsInputStatus(const HlsStatusFunctor_t& functor)
{
    m_HlsStatusDelegate.Unsubscribe(functor);
}
