/*
 * Drives one IPMX source's access-unit input from a plug-in. Per-leg setters fill the receive
 * configuration and recompute the combined link state, and ApplyInput then stops, creates,
 * configures and starts the input as needed. A repeating report polls the input for bitrate and
 * RTP counts, retries a failed configuration with a growing pause and reports the connection
 * state. The input, the applied configuration and the retry counters are shared with the report
 * under m_InputMutex. Teardown stops the report before the input goes.
 */
#include "IpmxReceive.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "ZuPrintf.h"

#include <algorithm>

namespace
{
// The order the legs are walked in; the values also index m_Legs and the per-leg arrays in Report.
const IpmxReceive::Leg_e LEGS[] = {IpmxReceive::LEG_VIDEO, IpmxReceive::LEG_AUDIO};
} // namespace

IpmxReceive::IpmxReceive(Zu::CSchedule& schedule)
    : m_Started(false)
    , m_CreationTried(false)
    , m_ReportPeriod(REPORT_PERIOD_MS)
    , m_ConfigureFailed(false)
    , m_ConfigurePause(1)
    , m_ReportsSinceAttempt(0)
    , m_ReportTimer(schedule)
{
}

IpmxReceive::~IpmxReceive()
{
    // TearDownInput returns at once when neither the report timer nor an input remains, so it only
    // ends what the update left.
    SetReceiveState(Common::ENABLE_DISABLED);
    UpdateInput(false);
    TearDownInput();
}

Qor::IpPayloadReceive::IpConfig_t& IpmxReceive::Part(Leg_e leg)
{
    return leg == LEG_VIDEO ? m_Config.m_Video : m_Config.m_Audio;
}

const Qor::IpPayloadReceive::IpConfig_t& IpmxReceive::Part(Leg_e leg) const
{
    return leg == LEG_VIDEO ? m_Config.m_Video : m_Config.m_Audio;
}

// ---- settings --------------------------------------------------------------------------------
void IpmxReceive::SetNic(Leg_e leg, const std::string& name)
{
    // An unchanged name returns without raising the dirty flag or recomputing the link state.
    if (name == Part(leg).m_InterfaceName)
    {
        return;
    }
    Part(leg).m_InterfaceName = name;
    MarkDirty();
    UpdateLinkState();
}

void IpmxReceive::SetNicIpAddress(Leg_e leg, const Zu::CIpAddress& address)
{
    if (address == m_Legs[leg].m_NicIp)
    {
        return;
    }
    m_Legs[leg].m_NicIp = address;
    // Only a unicast leg receives on the interface address; other modes just store it.
    if (m_Legs[leg].m_Mode == Common::IP_STREAM_MODE_UNICAST)
    {
        UpdateAddress(leg);
    }
}

void IpmxReceive::SetStreamMode(Leg_e leg, Common::IpStreamMode_e mode)
{
    // UpdateAddress returns early when the chosen address did not change.
    m_Legs[leg].m_Mode = mode;
    UpdateAddress(leg);
}

void IpmxReceive::SetLinkStatus(Leg_e leg, Common::LinkStatus_e status)
{
    // Only a change of the link matters: an unrelated interface update (a new speed) does not
    // restart a running input.
    m_Legs[leg].m_Link = status;
    // Every link change recomputes the combined state, and only the wanted legs count towards it.
    UpdateLinkState();
}

void IpmxReceive::SetIp(Leg_e leg, const Zu::CIpAddress& group)
{
    m_Legs[leg].m_Group = group;
    // A group is the receive address only of a non-unicast leg.
    if (m_Legs[leg].m_Mode != Common::IP_STREAM_MODE_UNICAST)
    {
        UpdateAddress(leg);
    }
}

void IpmxReceive::SetPort(Leg_e leg, uint16_t port)
{
    if (port == Part(leg).m_Port)
    {
        return;
    }
    Part(leg).m_Port = port;
    MarkDirty();
    UpdateLinkState();
}

void IpmxReceive::UpdateAddress(Leg_e leg)
{
    const Zu::CIpAddress address =
        m_Legs[leg].m_Mode == Common::IP_STREAM_MODE_UNICAST ? m_Legs[leg].m_NicIp : m_Legs[leg].m_Group;
    if (address == Part(leg).m_IpAddress)
    {
        return;
    }
    Part(leg).m_IpAddress = address;
    MarkDirty();
    UpdateLinkState();
}

void IpmxReceive::SetSender(const Zu::CIpAddress& sender)
{
    // An all-zero sender gives exclude mode with an empty list, which filters no host. Any other
    // address gives include mode listing only that sender, on both legs.
    const bool any = sender.GetIpInt() == 0;
    for (Leg_e leg : LEGS)
    {
        Qor::IpPayloadReceive::IpConfig_t& part = Part(leg);
        part.m_IgmpFilterMode =
            any ? Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE : Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE;
        part.m_IgmpFilterList.clear();
        if (!any)
        {
            part.m_IgmpFilterList.push_back(sender);
        }
    }
    MarkDirty();
}

std::string IpmxReceive::GetNic(Leg_e leg) const
{
    return Part(leg).m_InterfaceName;
}

bool IpmxReceive::IsLegWanted(Leg_e leg) const
{
    const Qor::IpPayloadReceive::IpConfig_t& part = Part(leg);
    // A leg needs an interface name, a non-zero port and a non-zero address.
    return !part.m_InterfaceName.empty() && part.m_Port != 0 && part.m_IpAddress.GetIpInt() != 0;
}

void IpmxReceive::UpdateLinkState()
{
    // Example: video wanted and up with audio unwanted gives up. Both legs wanted with audio down
    // gives down. No leg wanted gives down.
    bool wanted = false;
    bool up = true;
    for (Leg_e leg : LEGS)
    {
        if (IsLegWanted(leg))
        {
            wanted = true;
            up = up && m_Legs[leg].m_Link == Common::LINK_STATUS_UP;
        }
    }
    ReceiveWorker::SetLinkStatus(wanted && up ? Common::LINK_STATUS_UP : Common::LINK_STATUS_DOWN);
}

// ---- the input -------------------------------------------------------------------------------
void IpmxReceive::ApplyInput()
{
    // Something changed: a running input stops (and leaves its groups) before it is changed.
    if (m_Started)
    {
        // Stopping first leaves the joined groups before the configuration changes.
        Stop();
    }
    if (!IsRunWanted())
    {
        // Clearing the mark lets the plug-in be asked again the next time the run is wanted.
        TearDownInput();
        m_CreationTried = false;
        return;
    }
    // A missing plug-in leaves m_pInput null, and later changes skip creation until the mark
    // clears.
    if (!HasInput() && !m_CreationTried)
    {
        CreateInput();
    }
    if (HasInput())
    {
        ConfigureInput();
        Start();
    }
}

bool IpmxReceive::HasInput() const
{
    // Locked because the report reads m_pInput while this path creates and deletes it.
    std::lock_guard<std::mutex> lock(m_InputMutex);
    return m_pInput != nullptr;
}

void IpmxReceive::CreateInput()
{
    m_CreationTried = true;
    Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
    std::unique_ptr<Qor::IpmxAuInput> input(Qor::PluginFactory<Qor::IpmxAuInput>::Instance().Create(PLUGIN_KEY));
    if (input)
    {
        // Subscribed before the input is configured and started: its thread delivers to them.
        input->SubscribeVideo(Zu::MakeFunctor<&IpmxReceive::PutVideoAu>(this));
        input->SubscribeVideoInfo(Zu::MakeFunctor<&IpmxReceive::PutVideoInfo>(this));
        input->SubscribeAudio(Zu::MakeFunctor<&IpmxReceive::PutAudioAu>(this));
        input->SubscribeAudioInfo(Zu::MakeFunctor<&IpmxReceive::PutAudioInfo>(this));
    }
    {
        // Stored under the lock with the failure flag and RTP counters reset, so the report never
        // compares a new input with the old one's counts.
        std::lock_guard<std::mutex> lock(m_InputMutex);
        m_pInput = std::move(input);
        m_ConfigureFailed = false;
        for (Leg& leg : m_Legs)
        {
            leg.m_LastRtp = 0;
        }
    }
    // Without the plug-in the report still runs and tells the source is not receiving.
    m_ReportTimer.Start(Zu::MakeFunctor<&IpmxReceive::Report>(this), m_ReportPeriod);
}

void IpmxReceive::TearDownInput()
{
    // The early return keeps a repeated teardown from reporting bitrate 0 and the invalid state
    // twice.
    if (!m_ReportTimer.IsRunning() && !HasInput())
    {
        return;
    }
    // Waits for a report in progress: none runs after this.
    m_ReportTimer.Stop();
    std::unique_ptr<Qor::IpmxAuInput> input;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        // The input is taken out under the lock, then stopped and unsubscribed outside it.
        input.swap(m_pInput);
    }
    if (input)
    {
        input->Stop();
        input->UnsubscribeVideo(Zu::MakeFunctor<&IpmxReceive::PutVideoAu>(this));
        input->UnsubscribeVideoInfo(Zu::MakeFunctor<&IpmxReceive::PutVideoInfo>(this));
        input->UnsubscribeAudio(Zu::MakeFunctor<&IpmxReceive::PutAudioAu>(this));
        input->UnsubscribeAudioInfo(Zu::MakeFunctor<&IpmxReceive::PutAudioInfo>(this));
    }
    m_Started = false;
    m_InputStatusDelegate(0);
    input.reset();
    m_IpmxStatusDelegate(CONNECTION_INVALID);
}

void IpmxReceive::ConfigureInput()
{
    std::lock_guard<std::mutex> lock(m_InputMutex);
    const bool ok = m_pInput->Configure(m_Config);
    // Recorded even on failure, because the report retries exactly what was last applied, with the
    // pause restarted at one report.
    m_AppliedConfig = m_Config;
    // Printed only when a failure follows a success or a new input.
    if (!ok && !m_ConfigureFailed)
    {
        Zu::MyPrintf("IpmxReceive: the input could not open every socket; it is configured again until it can.");
    }
    m_ConfigureFailed = !ok;
    m_ConfigurePause = 1;
    m_ReportsSinceAttempt = 0;
}

void IpmxReceive::Start()
{
    std::lock_guard<std::mutex> lock(m_InputMutex);
    if (!m_pInput)
    {
        return;
    }
    m_pInput->Start();
    // One join serves the input when either leg's address is a multicast group.
    if (m_Config.m_Video.m_IpAddress.IsMulticast() || m_Config.m_Audio.m_IpAddress.IsMulticast())
    {
        m_pInput->SendIgmpJoin();
    }
    m_Started = true;
}

void IpmxReceive::Stop()
{
    std::lock_guard<std::mutex> lock(m_InputMutex);
    if (!m_pInput)
    {
        return;
    }
    m_pInput->Stop();
    // Leaves whatever groups were joined, also when the settings no longer name a group.
    m_pInput->SendIgmpLeave();
    m_Started = false;
}

void IpmxReceive::Report()
{
    bool haveInput = false;
    unsigned long bitrate = 0;
    ConnectionState_e state = CONNECTION_INVALID;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (m_pInput)
        {
            haveInput = true;
            // Retry pacing: the pause starts at 1 and doubles after each retry up to
            // MAX_CONFIGURE_PAUSE. Failing retries therefore happen at reports 1, 3, 7, 15, 31 and
            // 63, then every 32.
            if (m_ConfigureFailed && ++m_ReportsSinceAttempt >= m_ConfigurePause)
            {
                m_ReportsSinceAttempt = 0;
                m_ConfigurePause = std::min(m_ConfigurePause * 2, MAX_CONFIGURE_PAUSE);
                m_ConfigureFailed = !m_pInput->Configure(m_AppliedConfig);
                if (!m_ConfigureFailed)
                {
                    Zu::MyPrintf("IpmxReceive: the input opened every socket.");
                }
            }
            bitrate = m_pInput->GetCalculatedBitrate(true);
            const Qor::IpmxInput::LegStatus_t statuses[LEG_COUNT] = {m_pInput->GetVideoStatus(),
                                                                    m_pInput->GetAudioStatus()};
            const Qor::IpPayloadReceive::IpConfig_t* parts[LEG_COUNT] = {&m_AppliedConfig.m_Video,
                                                                          &m_AppliedConfig.m_Audio};
            bool receiving = true;
            for (Leg_e leg : LEGS)
            {
                // Wanted here checks only the port and address of the applied configuration.
                // Example: a wanted leg at 500 packets on two reports in a row makes the state
                // connecting, while 500 then 900 counts as receiving.
                const bool wanted = parts[leg]->m_Port != 0 && parts[leg]->m_IpAddress.GetIpInt() != 0;
                const uint64_t rtp = statuses[leg].m_RtpPackets;
                if (wanted && rtp == m_Legs[leg].m_LastRtp)
                {
                    receiving = false;
                }
                m_Legs[leg].m_LastRtp = rtp;
            }
            state = receiving ? CONNECTION_CONNECTED : CONNECTION_CONNECTING;
        }
    }
    // Without an input only CONNECTION_INVALID goes out, so bitrate subscribers hear nothing while
    // the plug-in is missing.
    if (haveInput)
    {
        m_InputStatusDelegate(bitrate);
    }
    m_IpmxStatusDelegate(state);
}

// ---- outputs ---------------------------------------------------------------------------------
void IpmxReceive::PutVideoAu(const Qor::AccessUnit& unit)
{
    // Runs on the input's receive thread, and the subscribers are called there.
    m_VideoAuDelegate(unit);
}

void IpmxReceive::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    m_VideoInfoDelegate(info);
}

void IpmxReceive::PutAudioAu(const Qor::AccessUnit& unit)
{
    m_AudioAuDelegate(unit);
}

void IpmxReceive::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    m_AudioInfoDelegate(info);
}

// Subscriptions work whether or not an input exists.
void IpmxReceive::SubscribeVideoAu(const AuFunctor_t& functor)
{
    m_VideoAuDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeVideoAu(const AuFunctor_t& functor)
{
    m_VideoAuDelegate.Unsubscribe(functor);
}

void IpmxReceive::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Unsubscribe(functor);
}

void IpmxReceive::SubscribeAudioAu(const AuFunctor_t& functor)
{
    m_AudioAuDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeAudioAu(const AuFunctor_t& functor)
{
    m_AudioAuDelegate.Unsubscribe(functor);
}

void IpmxReceive::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Unsubscribe(functor);
}

void IpmxReceive::SubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_InputStatusDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeInputStatus(const BitrateFunctor_t& functor)
{
    m_InputStatusDelegate.Unsubscribe(functor);
}

void IpmxReceive::SubscribeIpmxStatus(const StatusFunctor_t& functor)
{
    m_IpmxStatusDelegate.Subscribe(functor);
}

void IpmxReceive::UnsubscribeIpmxStatus(const StatusFunctor_t& functor)
{
    m_IpmxStatusDelegate.Unsubscribe(functor);
}
