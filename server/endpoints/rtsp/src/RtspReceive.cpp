/*
 * Runs one RTSP source: setters record the desired settings under m_Mutex and mark them changed,
 * and UpdateInput compares them and the desired state with what was last applied, then restarts,
 * replaces, builds or drops the input. Units from the input's thread pass through PutVideo and
 * PutAudio into the defragmenters, whose output goes through PutVideoAccessUnit and
 * PutAudioAccessUnit to the subscribers. A timer calls UpdateStatus, which takes m_ReportMutex
 * before m_Mutex; UpdateInput never holds m_Mutex while taking m_ReportMutex, so the two locks are
 * always taken in the same order. The destructor stops the timer, then disables the source and
 * applies that.
 */
#include "RtspReceive.h"

#include "UrlText.h"

#include "QorAnnexB.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

// Both the desired and the applied state start disabled, so the first UpdateInput after enabling
// sees a state change and builds an input.
RtspReceive::RtspReceive(Zu::CSchedule& schedule)
    : m_Dirty(false)
    , m_ReceiveState(Common::ENABLE_DISABLED)
    , m_AppliedReceiveState(Common::ENABLE_DISABLED)
    , m_Port(0)
    , m_TransportMode(Qor::RTSP_TRANSPORT_MODE_TCP)
    , m_Timer(schedule)
{
    // The defragmenters' whole units go through the random-access gate and the ADTS stripping
    // before reaching subscribers.
    m_AvcDefragmenter.Subscribe(Zu::MakeFunctor<&RtspReceive::PutVideoAccessUnit>(this));
    m_HevcDefragmenter.Subscribe(Zu::MakeFunctor<&RtspReceive::PutVideoAccessUnit>(this));
    m_AacDefragmenter.Subscribe(Zu::MakeFunctor<&RtspReceive::PutAudioAccessUnit>(this));
    // The report runs for the worker's life and reads the input only while there is one, so a
    // teardown never waits for it while holding the worker's lock.
    m_Timer.Start(Zu::MakeFunctor<&RtspReceive::UpdateStatus>(this), STATUS_PERIOD_MS);
}

RtspReceive::~RtspReceive()
{
    // Setting the desired state to disabled makes UpdateInput(false) see a state change and tear
    // down an input that was applied as enabled.
    m_Timer.Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ReceiveState = Common::ENABLE_DISABLED;
    }
    UpdateInput(false);
}

std::string RtspReceive::BuildUrl(const std::string& user, const std::string& password, const std::string& host,
                                  uint16_t port, const std::string& path)
{
    std::string url = "rtsp://";
    // A user name without a password, or the reverse, leaves both out.
    if (!user.empty() && !password.empty())
    {
        url += UrlText::PercentEncode(user) + ":" + UrlText::PercentEncode(password) + "@";
    }
    url += UrlText::IsIpv6Address(host) ? "[" + host + "]" : host;
    if (port != 0)
    {
        url += ":" + std::to_string(port);
    }
    // What a path segment may hold stays as written; "?", "#", "%", blanks and the like are
    // encoded, so the path stays a path.
    return url + "/" + UrlText::PercentEncode(path, "/!$&'()*+,;=:@");
}

// Only sets the flag; UpdateInput clears it. A host changed from A to B and back to A between two
// updates still counts as changed.
void RtspReceive::MarkChanged(bool changed)
{
    if (changed)
    {
        m_Dirty = true;
    }
}

// Marks nothing as changed: UpdateInput finds a state change by comparing this with
// m_AppliedReceiveState.
void RtspReceive::SetReceiveState(Common::Enable_e state)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiveState = state;
}

void RtspReceive::SetUserName(const std::string& user)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(user != m_UserName);
    m_UserName = user;
}

void RtspReceive::SetUserPwd(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(password != m_Password);
    m_Password = password;
}

void RtspReceive::SetHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(host != m_Host);
    m_Host = host;
}

void RtspReceive::SetPort(uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(port != m_Port);
    m_Port = port;
}

void RtspReceive::SetPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(path != m_Path);
    m_Path = path;
}

void RtspReceive::SetTransportMode(Qor::RtspTransportMode_e mode)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MarkChanged(mode != m_TransportMode);
    m_TransportMode = mode;
}

Qor::RtspTransportMode_e RtspReceive::GetTransportMode() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_TransportMode;
}

bool RtspReceive::HasInput() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pInput != nullptr;
}

Common::Enable_e RtspReceive::GetReceiveState() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ReceiveState;
}

// Returns the configuration last given to an input by UpdateInput, not the settings set since.
Qor::RtspInputConfig_t RtspReceive::GetConfig() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Config;
}

// Called with m_Mutex held. When the factory returns null, m_pInput stays empty; UpdateInput tries
// again only on a change to enabled or when forced.
void RtspReceive::BuildInputLocked()
{
    Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
    Qor::RtspInput* input = Qor::PluginFactory<Qor::RtspInput>::Instance().Create(PLUGIN_KEY);
    if (input == nullptr)
    {
        return;
    }
    m_pInput.reset(input);
    m_pInput->SubscribeVideo(Zu::MakeFunctor<&RtspReceive::PutVideo>(this));
    m_pInput->SubscribeAudio(Zu::MakeFunctor<&RtspReceive::PutAudio>(this));
}

void RtspReceive::TearDownInputLocked()
{
    if (!m_pInput)
    {
        return;
    }
    // After these return the input's thread runs none of this worker's functors.
    m_pInput->UnsubscribeVideo(Zu::MakeFunctor<&RtspReceive::PutVideo>(this));
    m_pInput->UnsubscribeAudio(Zu::MakeFunctor<&RtspReceive::PutAudio>(this));
    m_pInput.reset();
    // A unit half assembled from the old connection belongs to no later one.
    m_AvcDefragmenter.Reset();
    m_HevcDefragmenter.Reset();
    m_AacDefragmenter.Reset();
    m_WaitForRandomAccess.store(true);
}

// Traced cases: enabled with an input and only settings changed stops the input, reconfigures and
// restarts the same one. Enabled to disabled stops and tears it down and reports unknown. Forced
// while enabled tears down, builds a new input, configures and starts it. Disabled to enabled
// builds, configures and starts.
void RtspReceive::UpdateInput(bool force)
{
    bool tornDown = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const bool stateChanged = m_ReceiveState != m_AppliedReceiveState;
        if (m_AppliedReceiveState == Common::ENABLE_ENABLED && m_pInput && (stateChanged || m_Dirty || force))
        {
            m_pInput->Stop();
            if (stateChanged || force)
            {
                TearDownInputLocked();
                tornDown = true;
            }
        }
        if (m_ReceiveState == Common::ENABLE_ENABLED)
        {
            // A settings change alone reuses the existing input; only entering the enabled state
            // or force builds one.
            if (!m_pInput && (m_AppliedReceiveState != Common::ENABLE_ENABLED || force))
            {
                BuildInputLocked();
            }
            if (m_pInput && (stateChanged || m_Dirty || force))
            {
                m_Config.url = BuildUrl(m_UserName, m_Password, m_Host, m_Port, m_Path);
                // The reserved part is cleared each time, so nothing from an earlier configuration
                // is carried over.
                m_Config.reserved.clear();
                m_Config.transportMode = m_TransportMode;
                m_Config.timeoutMs = STALL_TIMEOUT_MS;
                m_pInput->Configure(m_Config);
                m_pInput->Start();
            }
        }
        // The applied state is recorded even when no input could be built, so a later call without
        // a change or force does nothing.
        m_Dirty = false;
        m_AppliedReceiveState = m_ReceiveState;
    }
    // The unknown state is published outside m_Mutex but under m_ReportMutex, so it cannot fall
    // between a report's bitrate and its state.
    if (tornDown)
    {
        std::lock_guard<std::mutex> report(m_ReportMutex);
        m_StateDelegate(QorProto::RTSP_CONNECTION_STATE_UNKNOWN);
    }
}

// Stops the input without dropping it or touching the applied state, so it stays stopped until a
// change or a forced update restarts it.
void RtspReceive::Stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pInput)
    {
        m_pInput->Stop();
    }
}

// With no input nothing is published. A zero bitrate reports connecting and any other value
// connected, e.g. 0 gives connecting and 800000 gives connected.
void RtspReceive::UpdateStatus()
{
    std::lock_guard<std::mutex> report(m_ReportMutex);
    unsigned long bitrate = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_pInput)
        {
            return;
        }
        bitrate = m_pInput->GetCalculatedBitrate(true);
    }
    m_BitrateDelegate(bitrate);
    m_StateDelegate(bitrate != 0 ? QorProto::RTSP_CONNECTION_STATE_CONNECTED
                                 : QorProto::RTSP_CONNECTION_STATE_CONNECTING);
}

void RtspReceive::PutVideo(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit)
{
    // The codec information is published for every unit, even for codecs whose units are then
    // dropped.
    m_VideoInfos(info);
    Qor::VideoDefragmenter* defragmenter = nullptr;
    if (info.codec == Qor::VideoCodecInfo_t::CODEC_H264)
    {
        defragmenter = &m_AvcDefragmenter;
    }
    else if (info.codec == Qor::VideoCodecInfo_t::CODEC_H265)
    {
        defragmenter = &m_HevcDefragmenter;
    }
    if (defragmenter == nullptr)
    {
        return;
    }
    // Set before the fragment goes in, so the random-access check of the unit coming out uses the
    // matching codec.
    m_VideoHevc = defragmenter == &m_HevcDefragmenter;
    // Each delivered unit becomes one fragment flagged as a unit start, keeping its PTS and DTS.
    Qor::Fragment fragment(unit.GetData(), unit.GetPts(), Qor::Fragment::FLAG_UNIT_START);
    fragment.SetDts(unit.GetDts());
    defragmenter->PutFragment(fragment);
    // The input delivers whole units: each goes on at once instead of waiting for the next.
    defragmenter->Flush();
}

void RtspReceive::PutAudio(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit)
{
    m_AudioInfos(info);
    // Only AAC-LC audio is passed on; other codecs get their information published and nothing
    // else.
    if (info.codec != Qor::AudioCodecInfo_t::CODEC_AAC_LC)
    {
        return;
    }
    m_AacDefragmenter.PutFragment(Qor::Fragment(unit.GetData(), unit.GetPts(), Qor::Fragment::FLAG_UNIT_START));
}

// Until the first random access point after a new input, video units are dropped; the flag is
// cleared once and set again only by a teardown.
void RtspReceive::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    if (m_WaitForRandomAccess.load())
    {
        if (!Qor::AnnexB::IsRandomAccess(unit.GetData().GetData(), unit.GetData().GetSize(), m_VideoHevc))
        {
            return;
        }
        m_WaitForRandomAccess.store(false);
    }
    m_VideoUnits(unit);
}

void RtspReceive::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    // Routes carry AAC frames without their ADTS header, as the transport-stream demultiplexer
    // gives them: the multiplexer writes its own header from the codec information, and a
    // second one would make the frame undecodable.
    const Qor::AdtsFrame frame(unit.GetData(), unit.GetPts());
    // A unit without a sync word, or no longer than its header, is dropped. A 207-byte frame with
    // a 7-byte ADTS header goes on as 200 raw bytes with the same PTS.
    const uint64_t size = unit.GetData().GetSize();
    if (!frame.HasSyncWord() || size <= frame.GetHeaderSize())
    {
        return;
    }
    const Qor::AccessUnit raw(unit.GetData().SubSlice(frame.GetHeaderSize(), size - frame.GetHeaderSize()),
                              unit.GetPts(), Qor::Pcr());
    m_AudioUnits(raw);
}

// The subscription methods only add or remove functors on the delegates; they take no worker lock.
void RtspReceive::SubscribeVideoAu(const UnitFunctor_t& functor)
{
    m_VideoUnits.Subscribe(functor);
}

void RtspReceive::UnsubscribeVideoAu(const UnitFunctor_t& functor)
{
    m_VideoUnits.Unsubscribe(functor);
}

void RtspReceive::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfos.Subscribe(functor);
}

void RtspReceive::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfos.Unsubscribe(functor);
}

void RtspReceive::SubscribeAudioAu(const UnitFunctor_t& functor)
{
    m_AudioUnits.Subscribe(functor);
}

void RtspReceive::UnsubscribeAudioAu(const UnitFunctor_t& functor)
{
    m_AudioUnits.Unsubscribe(functor);
}

void RtspReceive::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfos.Subscribe(functor);
}

void RtspReceive::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfos.Unsubscribe(functor);
}

void RtspReceive::SubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void RtspReceive::UnsubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void RtspReceive::SubscribeRtspStatus(const StateFunctor_t& functor)
{
    m_StateDelegate.Subscribe(functor);
}

void RtspReceive::UnsubscribeRtspStatus(const StateFunctor_t& functor)
{
    m_StateDelegate.Unsubscribe(functor);
}
