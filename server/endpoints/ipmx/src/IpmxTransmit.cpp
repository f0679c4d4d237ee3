/*
 * Drives one IPMX destination's access-unit output and the receiver monitors of its two legs.
 * Setters only write leg fields and raise m_OutputChanged or a leg's m_MonitorChanged. ResetOutput
 * later pushes the legs into the output through ConfigureOutput, restarts the flagged monitors and
 * clears the flags. SetTransmitState creates or deletes the plug-in output, which is swapped under
 * the exclusive side of m_OutputMutex while the Put methods, GetLegReport and monitor reports take
 * the shared side. Monitor reports land in UpdateMacAddress, which stores the receiver MAC under
 * the leg's m_MacMutex and hands it to any current output.
 */
#include "IpmxTransmit.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "ZuPrintf.h"

namespace
{
// Shared for every user of m_pOutput, exclusive only in ReplaceOutput.
typedef std::shared_lock<std::shared_mutex> SharedLock;
typedef std::unique_lock<std::shared_mutex> ExclusiveLock;

const char* LegName(IpmxTransmit::Leg_e leg)
{
    return leg == IpmxTransmit::LEG_VIDEO ? "Video" : "Audio";
}
} // namespace

IpmxTransmit::IpmxTransmit()
    : m_TransmitState(Common::ENABLE_DISABLED)
    , m_OutputChanged(false)
{
    for (Leg& leg : m_Legs)
    {
        // Both legs get the same intervals; their interface name and address are filled in later
        // by SetNic, SetIp and the NIC address updates.
        leg.m_MonitorConfig.knownInterval = MONITOR_KNOWN_INTERVAL_MS;
        leg.m_MonitorConfig.searchInterval = MONITOR_SEARCH_INTERVAL_MS;
    }
    // Each leg's monitor reports through its own wrapper, so UpdateMacAddress learns which leg the
    // MAC belongs to.
    m_Legs[LEG_VIDEO].m_Monitor.Subscribe(Zu::MakeFunctor<&IpmxTransmit::UpdateVideoMacAddress>(this));
    m_Legs[LEG_AUDIO].m_Monitor.Subscribe(Zu::MakeFunctor<&IpmxTransmit::UpdateAudioMacAddress>(this));
}

IpmxTransmit::~IpmxTransmit()
{
    // The monitors are stopped and unsubscribed before the output is deleted, so no report reaches
    // UpdateMacAddress while the output goes away.
    for (Leg& leg : m_Legs)
    {
        leg.m_Monitor.Stop();
        leg.m_MonitorRunning = false;
    }
    m_Legs[LEG_VIDEO].m_Monitor.Unsubscribe(Zu::MakeFunctor<&IpmxTransmit::UpdateVideoMacAddress>(this));
    m_Legs[LEG_AUDIO].m_Monitor.Unsubscribe(Zu::MakeFunctor<&IpmxTransmit::UpdateAudioMacAddress>(this));
    // m_pOutput is non-null only while m_TransmitState is ENABLED, so if the worker is already
    // disabled this returns early with nothing to delete.
    SetTransmitState(Common::ENABLE_DISABLED);
    // The network outputs are released last, after the output that was handed them is gone.
    for (Leg& leg : m_Legs)
    {
        leg.m_pNetOutput.reset();
    }
}

void IpmxTransmit::SetTransmitState(Common::Enable_e state)
{
    // Repeating the current state does nothing, so a second ENABLED keeps the existing output
    // instead of recreating it.
    if (state == m_TransmitState)
    {
        return;
    }
    m_TransmitState = state;
    // This makes the next ResetOutput configure the new output from the stored legs even if no
    // setter ran, which is how legs set while disabled reach the output.
    m_OutputChanged = true;
    std::unique_ptr<Qor::IpmxAuOutput> output;
    if (state == Common::ENABLE_ENABLED)
    {
        Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
        output.reset(Qor::PluginFactory<Qor::IpmxAuOutput>::Instance().Create(PLUGIN_KEY));
    }
    ReplaceOutput(std::move(output));
}

void IpmxTransmit::ReplaceOutput(std::unique_ptr<Qor::IpmxAuOutput> output)
{
    {
        ExclusiveLock lock(m_OutputMutex);
        // The swap waits for every shared holder (Put calls, monitor reports, GetLegReport) to
        // leave.
        m_pOutput.swap(output);
    }
    // The old output is deleted outside the lock: its video thread is stopped and joined.
    output.reset();
}

void IpmxTransmit::SetNic(Leg_e legIndex, const std::string& name, const std::shared_ptr<Qor::NetOutputIf>& output,
                          const Zu::CMacAddress& mac, const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                          const Zu::CIpAddress& gateway)
{
    Leg& leg = m_Legs[legIndex];
    // The monitor target is recomputed only when an address changed; the output, the name and the
    // flags are updated on every call.
    if (mac != leg.m_NicMac || ip != leg.m_NicIp || netmask != leg.m_NicNetmask || gateway != leg.m_NicGateway)
    {
        leg.m_NicMac = mac;
        leg.m_NicIp = ip;
        leg.m_NicNetmask = netmask;
        leg.m_NicGateway = gateway;
        UpdateTransmitDstIpAddress(leg);
    }
    leg.m_pNetOutput = output;
    leg.m_Name = name;
    leg.m_MonitorConfig.interfaceName = name;
    leg.m_MonitorChanged = true;
    m_OutputChanged = true;
}

void IpmxTransmit::SetIp(Leg_e legIndex, const Zu::CIpAddress& destination)
{
    Leg& leg = m_Legs[legIndex];
    // No report of the old receiver may arrive after its address is forgotten.
    leg.m_Monitor.Stop();
    leg.m_MonitorRunning = false;
    leg.m_Destination = destination;
    // A multicast destination needs no monitor target; a unicast one gets the destination or the
    // gateway chosen by GetTransmitDstAddress.
    if (!destination.IsMulticast())
    {
        leg.m_MonitorConfig.ipAddress =
            GetTransmitDstAddress(destination, leg.m_NicIp, leg.m_NicNetmask, leg.m_NicGateway);
    }
    {
        std::lock_guard<std::mutex> lock(leg.m_MacMutex);
        // The cleared MAC reaches the output at the next ResetOutput, because m_OutputChanged is
        // set below.
        leg.m_ReceiverMac = Zu::CMacAddress();
    }
    leg.m_MonitorChanged = true;
    m_OutputChanged = true;
}

void IpmxTransmit::SetPort(Leg_e legIndex, uint16_t port)
{
    // Port 0 makes GetLegReport count the leg as unused.
    m_Legs[legIndex].m_Port = port;
    m_OutputChanged = true;
}

void IpmxTransmit::UpdateSelectedNicSourceIp(Leg_e legIndex, const Zu::CIpAddress& ip,
                                             const Zu::CIpAddress& netmask, const Zu::CIpAddress& gateway)
{
    Leg& leg = m_Legs[legIndex];
    if (ip != leg.m_NicIp || netmask != leg.m_NicNetmask || gateway != leg.m_NicGateway)
    {
        leg.m_NicIp = ip;
        leg.m_NicNetmask = netmask;
        leg.m_NicGateway = gateway;
        UpdateTransmitDstIpAddress(leg);
    }
    // Set even when no address changed, so the output is reconfigured on the next ResetOutput.
    m_OutputChanged = true;
}

std::string IpmxTransmit::GetNic(Leg_e leg) const
{
    return m_Legs[leg].m_MonitorConfig.interfaceName;
}

std::shared_ptr<Qor::NetOutputIf> IpmxTransmit::GetNetOutput(Leg_e leg) const
{
    return m_Legs[leg].m_pNetOutput;
}

Zu::CIpAddress IpmxTransmit::GetDestination(Leg_e leg) const
{
    return m_Legs[leg].m_Destination;
}

Zu::CIpAddress IpmxTransmit::GetTransmitDstAddress(const Zu::CIpAddress& destination, const Zu::CIpAddress& ip,
                                                   const Zu::CIpAddress& netmask, const Zu::CIpAddress& gateway)
{
    const Zu::CIpAddress none;
    // Without an interface address, a netmask or a destination no subnet test is possible, so the
    // destination is used as it is.
    if (ip == none || netmask == none || destination == none)
    {
        return destination;
    }
    const uint32_t mask = netmask.GetIpInt();
    if ((destination.GetIpInt() & mask) != (ip.GetIpInt() & mask))
    {
        return gateway;
    }
    return destination;
}

void IpmxTransmit::UpdateTransmitDstIpAddress(Leg& leg)
{
    // Multicast and zero destinations leave the monitor target as it was.
    if (!leg.m_Destination.IsUnicast())
    {
        return;
    }
    leg.m_MonitorConfig.ipAddress =
        GetTransmitDstAddress(leg.m_Destination, leg.m_NicIp, leg.m_NicNetmask, leg.m_NicGateway);
    leg.m_MonitorChanged = true;
}

void IpmxTransmit::ResetOutput(bool force)
{
    if (m_OutputChanged || force)
    {
        // The output is configured before the monitors restart.
        ConfigureOutput();
    }
    for (Leg& leg : m_Legs)
    {
        if (leg.m_MonitorChanged || force)
        {
            RestartMonitor(leg);
        }
        // Each leg's flag is cleared whether or not it caused a restart, and m_OutputChanged is
        // cleared even when ConfigureOutput found no output.
        leg.m_MonitorChanged = false;
    }
    m_OutputChanged = false;
}

void IpmxTransmit::ConfigureOutput()
{
    // Only this path replaces the output, so it reads it without the lock; the calls below are
    // each safe against the route's sending.
    Qor::IpmxAuOutput* output = m_pOutput.get();
    if (output == nullptr)
    {
        return;
    }
    Qor::IpmxCommonConfig_t config;
    // Indexed by Leg_e, so LEG_VIDEO fills m_Video and LEG_AUDIO fills m_Audio.
    Qor::IpPayloadReceive::IpConfig_t* parts[LEG_COUNT] = {&config.m_Video, &config.m_Audio};
    for (int index = 0; index < LEG_COUNT; ++index)
    {
        const Leg& leg = m_Legs[index];
        parts[index]->m_InterfaceName = leg.m_Name;
        parts[index]->m_IpAddress = leg.m_Destination;
        parts[index]->m_Port = leg.m_Port;
    }
    output->SetVideoNetOutputIf(m_Legs[LEG_VIDEO].m_pNetOutput);
    output->SetAudioNetOutputIf(m_Legs[LEG_AUDIO].m_pNetOutput);
    output->SetVideoSource(m_Legs[LEG_VIDEO].m_NicMac, m_Legs[LEG_VIDEO].m_NicIp);
    output->SetAudioSource(m_Legs[LEG_AUDIO].m_NicMac, m_Legs[LEG_AUDIO].m_NicIp);
    for (int index = 0; index < LEG_COUNT; ++index)
    {
        std::lock_guard<std::mutex> lock(m_Legs[index].m_MacMutex);
        ApplyReceiverMacLocked(static_cast<Leg_e>(index), *output);
    }
    // Configure runs only after the interfaces, the source addresses and the receiver MACs have
    // been set.
    output->Configure(config);
}

void IpmxTransmit::RestartMonitor(Leg& leg)
{
    // Only a unicast leg on a named interface needs a monitor; any other leg has its monitor
    // stopped.
    if (leg.m_Destination.IsUnicast() && !leg.m_MonitorConfig.interfaceName.empty())
    {
        // Configure restarts a running monitor, reporting the address unknown first.
        leg.m_Monitor.Configure(leg.m_MonitorConfig);
        leg.m_Monitor.Start();
        leg.m_MonitorRunning = true;
        return;
    }
    leg.m_Monitor.Stop();
    leg.m_MonitorRunning = false;
}

void IpmxTransmit::ApplyReceiverMacLocked(Leg_e leg, Qor::IpmxAuOutput& output)
{
    if (leg == LEG_VIDEO)
    {
        output.SetVideoDestinationMac(m_Legs[leg].m_ReceiverMac);
    }
    else
    {
        output.SetAudioDestinationMac(m_Legs[leg].m_ReceiverMac);
    }
}

void IpmxTransmit::UpdateVideoMacAddress(const Zu::CMacAddress& mac)
{
    UpdateMacAddress(LEG_VIDEO, mac);
}

void IpmxTransmit::UpdateAudioMacAddress(const Zu::CMacAddress& mac)
{
    UpdateMacAddress(LEG_AUDIO, mac);
}

void IpmxTransmit::UpdateMacAddress(Leg_e legIndex, const Zu::CMacAddress& mac)
{
    Leg& leg = m_Legs[legIndex];
    bool lost = false;
    {
        // The lock order is the output lock shared, then the leg's MAC lock; ConfigureOutput takes
        // only the MAC lock.
        SharedLock output(m_OutputMutex);
        std::lock_guard<std::mutex> lock(leg.m_MacMutex);
        // The receiver counts as lost only on a valid-to-invalid transition; an invalid report
        // while the MAC is already invalid logs nothing.
        lost = leg.m_ReceiverMac.IsValid() && !mac.IsValid();
        leg.m_ReceiverMac = mac;
        if (m_pOutput)
        {
            ApplyReceiverMacLocked(legIndex, *m_pOutput);
        }
    }
    if (lost)
    {
        // Logged after both locks are released.
        Zu::MyPrintf("Update%sMacAddress(): Lost Unicast Receiver.", LegName(legIndex));
    }
}

Zu::CMacAddress IpmxTransmit::GetReceiverMac(Leg_e leg) const
{
    std::lock_guard<std::mutex> lock(m_Legs[leg].m_MacMutex);
    return m_Legs[leg].m_ReceiverMac;
}

// ---- media -----------------------------------------------------------------------------------
void IpmxTransmit::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // The shared lock lets the media calls run together and blocks them only while the output is
    // being replaced.
    SharedLock lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutVideoAccessUnit(unit);
    }
}

void IpmxTransmit::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    SharedLock lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutVideoInfo(info);
    }
}

void IpmxTransmit::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    SharedLock lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutAudioInfo(info);
    }
}

void IpmxTransmit::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    SharedLock lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutAudioAccessUnit(unit);
    }
}

// ---- status ----------------------------------------------------------------------------------
bool IpmxTransmit::HasOutput() const
{
    SharedLock lock(m_OutputMutex);
    return m_pOutput != nullptr;
}

IpmxTransmit::LegReport_t IpmxTransmit::GetLegReport(Leg_e legIndex) const
{
    const Leg& leg = m_Legs[legIndex];
    LegReport_t report;
    // A leg is used when it has an interface name, a nonzero destination and a nonzero port; its
    // network output is not checked. m_Status stays default when there is no output.
    report.m_Used = !leg.m_Name.empty() && leg.m_Destination.GetIpInt() != 0 && leg.m_Port != 0;
    SharedLock lock(m_OutputMutex);
    if (m_pOutput)
    {
        report.m_Status = legIndex == LEG_VIDEO ? m_pOutput->GetVideoStatus() : m_pOutput->GetAudioStatus();
    }
    return report;
}
