/*
 * Sends a route's TS packets as IP datagrams through a chain of stages linked in the constructor:
 * bitrate calculator, encapsulator, frame dropper, real-time scheduler and time impairer. The
 * network output is joined at the impairer when restamping, and at the encapsulator otherwise.
 * Setters store values under one recursive mutex and raise dirty flags; ResetOutput hands the
 * dirty parts to the stages. The output is linked only while it is configured, transmission is on
 * and enabled, and the destination MAC is valid. For a unicast destination a receiver monitor
 * looks up that MAC, and UpdateMacAddress switches transmission with each result.
 */
#include "MpegIpTransmit.h"

#include "ZuPrintf.h"

namespace
{
// Recursive, so helpers that lock again, such as GetTransmitDstAddress, UpdateTransmitDstIpAddress
// and UpdateConfigState, can be called with the lock already held.
typedef std::lock_guard<std::recursive_mutex> Lock;

Zu::CFunctor<void(const Qor::EthFrame&)> OutputFunctor(const std::shared_ptr<Qor::NetOutputIf>& output)
{
    // Built the same way from the same pointer each time, so the functor used to unsubscribe
    // matches the one subscribed. The output behind the interface must be a Qor::NetOutput.
    return Zu::MakeFunctor<&Qor::NetOutput::SendFrame>(static_cast<Qor::NetOutput*>(output.get()));
}

// The source address (IP or MAC) in use: the interface's in auto mode, the manual one in manual
// mode; false for an unknown mode, which leaves it as it was.
template<class Value>
bool SelectSourceValue(Common::ModeAutoManual_e mode, const Value& nicValue, const Value& manualValue, Value& inUse)
{
    if (mode == Common::MODE_AUTO)
    {
        inUse = nicValue;
        return true;
    }
    if (mode == Common::MODE_MANUAL)
    {
        inUse = manualValue;
        return true;
    }
    return false;
}

// Keeps the manual value; true when it is the one in use (manual mode) and was taken.
template<class Value>
bool StoreManualValue(Common::ModeAutoManual_e mode, const Value& value, Value& manualValue, Value& inUse)
{
    // The manual value is kept even in auto mode, so a later switch to manual mode picks it up
    // through SelectSourceValue.
    manualValue = value;
    if (mode != Common::MODE_MANUAL)
    {
        return false;
    }
    inUse = value;
    return true;
}
} // namespace

MpegIpTransmit::MpegIpTransmit()
    : m_OutputConfigured(false)
    , m_LinkedStage(STAGE_NONE)
    , m_EncapsulationDirty(false)
    , m_DestinationDirty(false)
    , m_OutputBitrateDirty(false)
    , m_TsPacketsDirty(false)
    , m_ImpairmentDirty(false)
    , m_DropDirty(false)
    , m_FecMode(FEC_TRANSMISSION_OFF)
    , m_FecRows(0)
    , m_FecColumns(0)
    // A record that never names a mode asks for the schema's reading of it: the interface's own
    // addresses, and the route's packet count.
    , m_SourceMacMode(Common::MODE_AUTO)
    , m_SourceIpMode(Common::MODE_AUTO)
    , m_NicIp(std::string("0.0.0.0"))
    , m_NicNetmask(std::string("0.0.0.0"))
    , m_NicGateway(std::string("0.0.0.0"))
    , m_SourcePort(0)
    , m_TsPacketsManual(0)
    , m_TsPacketsAuto(true)
    , m_TsPacketsFromRoute(0)
    , m_OutputBitrate(0)
    , m_TransmitEnabled(true)
    , m_Restamp(true)
    , m_TransmitOn(false)
    , m_MonitorActive(false)
    , m_ReceiverKnown(false)
{
    // Fills the encapsulation config's FEC fields with the off values: disabled, 0 rows and 0
    // columns.
    SetFecTransmissionMode(FEC_TRANSMISSION_OFF);
    m_EncapConfig.m_Encapsulation = Qor::IP_ENCAPSULATION_UDP;
    m_MonitorConfig.knownInterval = MONITOR_KNOWN_INTERVAL_MS;
    m_MonitorConfig.searchInterval = MONITOR_SEARCH_INTERVAL_MS;
    // Every look-up result of the receiver monitor arrives in UpdateMacAddress.
    m_Monitor.Subscribe(Zu::MakeFunctor<&MpegIpTransmit::UpdateMacAddress>(this));

    // The fixed part of the chain: calculator to encapsulator to dropper to scheduler to impairer.
    // The output is joined later by UpdateOutputLinkLocked.
    m_Calculator.Subscribe(Zu::MakeFunctor<&Qor::TsNetEncapsulator::AddPacket>(&m_Encapsulator));
    m_Encapsulator.Subscribe(Zu::MakeFunctor<&Qor::FrameDropper::DropFrame>(&m_Dropper));
    m_Dropper.Subscribe(Zu::MakeFunctor<&Qor::RealTimeScheduler::ScheduleFrame>(&m_Scheduler));
    m_Scheduler.Subscribe(Zu::MakeFunctor<&Qor::NetTimeImpairer::ImpairFrame>(&m_Impairer));
}

MpegIpTransmit::~MpegIpTransmit()
{
    // The monitor is stopped first, so no MAC result arrives while the object is torn down.
    StopReceiverMonitor();
    std::shared_ptr<Qor::NetOutputIf> output;
    std::unique_ptr<OutputWatch> watch;
    {
        Lock lock(m_Mutex);
        UnlinkOutputLocked();
        output.swap(m_pOutput);
        watch.swap(m_pWatch);
    }
    // Unsubscribed outside the lock, for the same reason as in SetOutput.
    if (output && watch)
    {
        output->UnsubscribeConfigState(watch->GetFunctor());
    }
    m_Calculator.Unsubscribe(Zu::MakeFunctor<&Qor::TsNetEncapsulator::AddPacket>(&m_Encapsulator));
    // The encapsulator feeds the dropper only while restamping, because SetRestampTs removes that
    // link otherwise.
    if (m_Restamp)
    {
        m_Encapsulator.Unsubscribe(Zu::MakeFunctor<&Qor::FrameDropper::DropFrame>(&m_Dropper));
    }
    m_Dropper.Unsubscribe(Zu::MakeFunctor<&Qor::RealTimeScheduler::ScheduleFrame>(&m_Scheduler));
    m_Scheduler.Unsubscribe(Zu::MakeFunctor<&Qor::NetTimeImpairer::ImpairFrame>(&m_Impairer));
    m_Monitor.Unsubscribe(Zu::MakeFunctor<&MpegIpTransmit::UpdateMacAddress>(this));
}

void MpegIpTransmit::SetTsPacketsPerIpPacket(uint8_t count)
{
    Lock lock(m_Mutex);
    m_TsPacketsManual = count;
    // A manual count takes effect only at the next ResetOutput.
    m_TsPacketsDirty = true;
}

void MpegIpTransmit::SetTsPacketsPerIpPacketAuto(bool automatic)
{
    Lock lock(m_Mutex);
    m_TsPacketsAuto = automatic;
    m_TsPacketsDirty = true;
}

void MpegIpTransmit::SetTsPacketsPerIpPacketNow(uint64_t count)
{
    Lock lock(m_Mutex);
    m_TsPacketsFromRoute = count;
    // The route's count is applied at once in auto mode. A zero count is ignored, so the count in
    // force stays.
    if (m_TsPacketsAuto && count != 0)
    {
        m_Encapsulator.SetTpPerPacket(static_cast<unsigned int>(count));
    }
}

void MpegIpTransmit::SetSourceIpMode(Common::ModeAutoManual_e mode)
{
    Lock lock(m_Mutex);
    if (!SelectSourceValue(mode, m_NicIp, m_ManualIp, m_EncapConfig.m_SourceIp))
    {
        // An unknown mode is logged but still stored and marked dirty, and the IP in use stays as
        // it was.
        Zu::MyPrintf("%s()%d: Unknown Ip Mode %d", "SetSourceIpMode", __LINE__, static_cast<int>(mode));
    }
    m_SourceIpMode = mode;
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetSourceIp(const Zu::CIpAddress& address)
{
    Lock lock(m_Mutex);
    // In auto mode the manual IP is only stored, and the encapsulation is not dirtied.
    if (StoreManualValue(m_SourceIpMode, address, m_ManualIp, m_EncapConfig.m_SourceIp))
    {
        m_EncapsulationDirty = true;
    }
}

void MpegIpTransmit::SetSourcePort(uint16_t port)
{
    Lock lock(m_Mutex);
    m_SourcePort = port;
    // Example: a source port of 0 with destination port 5000 sends from 5000; a source port of
    // 6000 sends from 6000.
    m_EncapConfig.m_SourcePort = SourcePortInUse();
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetDestinationPort(uint16_t port)
{
    Lock lock(m_Mutex);
    m_EncapConfig.m_DestinationPort = port;
    // Recomputed because a source port of 0 follows the destination port.
    m_EncapConfig.m_SourcePort = SourcePortInUse();
    m_EncapsulationDirty = true;
}

uint16_t MpegIpTransmit::SourcePortInUse() const
{
    // Port 0 is no port on the wire: receivers and firewalls drop such datagrams. Without a
    // source port of its own a destination sends from its destination port, as many encoders do.
    return m_SourcePort != 0 ? m_SourcePort : m_EncapConfig.m_DestinationPort;
}

void MpegIpTransmit::SetEncapsulationMode(Qor::IpEncapsulation_e encapsulation)
{
    Lock lock(m_Mutex);
    m_EncapConfig.m_Encapsulation = encapsulation;
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetFecTransmissionMode(FecTransmission_e mode)
{
    Lock lock(m_Mutex);
    // Rows and columns are kept separately from the mode, which picks what reaches the
    // encapsulation config. Example: rows 10, columns 5 in COLUMNS mode give config rows 0 and
    // columns 5. An unknown mode leaves the config as it was but is still stored.
    switch (mode)
    {
    case FEC_TRANSMISSION_OFF:
        m_EncapConfig.m_FecEnabled = false;
        m_EncapConfig.m_FecRows = 0;
        m_EncapConfig.m_FecColumns = 0;
        break;
    case FEC_TRANSMISSION_COLUMNS:
        m_EncapConfig.m_FecEnabled = true;
        m_EncapConfig.m_FecRows = 0;
        m_EncapConfig.m_FecColumns = m_FecColumns;
        break;
    case FEC_TRANSMISSION_ROWS_AND_COLUMNS:
        m_EncapConfig.m_FecEnabled = true;
        m_EncapConfig.m_FecRows = m_FecRows;
        m_EncapConfig.m_FecColumns = m_FecColumns;
        break;
    default:
        Zu::MyPrintf("%s()%d: Active input in unknown state %d", "SetFecTransmissionMode", __LINE__,
                     static_cast<int>(mode));
        break;
    }
    m_FecMode = mode;
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetFecRows(uint8_t rows)
{
    Lock lock(m_Mutex);
    // The value is always stored, but it reaches the config only in rows-and-columns mode, so a
    // later mode change can apply it.
    m_FecRows = rows;
    switch (m_FecMode)
    {
    case FEC_TRANSMISSION_ROWS_AND_COLUMNS:
        m_EncapConfig.m_FecRows = rows;
        break;
    case FEC_TRANSMISSION_OFF:
    case FEC_TRANSMISSION_COLUMNS:
        m_EncapConfig.m_FecRows = 0;
        break;
    default:
        Zu::MyPrintf("%s()%d: Active input in unknown state %d", "SetFecRows", __LINE__, static_cast<int>(m_FecMode));
        break;
    }
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetFecCols(uint8_t columns)
{
    Lock lock(m_Mutex);
    // The value is always stored; it reaches the config in both FEC modes and is zeroed when FEC
    // is off.
    m_FecColumns = columns;
    switch (m_FecMode)
    {
    case FEC_TRANSMISSION_COLUMNS:
    case FEC_TRANSMISSION_ROWS_AND_COLUMNS:
        m_EncapConfig.m_FecColumns = columns;
        break;
    case FEC_TRANSMISSION_OFF:
        m_EncapConfig.m_FecColumns = 0;
        break;
    default:
        Zu::MyPrintf("%s()%d: Active input in unknown state %d", "SetFecCols", __LINE__, static_cast<int>(m_FecMode));
        break;
    }
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetSsrc(uint32_t ssrc)
{
    Lock lock(m_Mutex);
    m_EncapConfig.m_Ssrc = ssrc;
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetSourceMacMode(Common::ModeAutoManual_e mode)
{
    Lock lock(m_Mutex);
    if (!SelectSourceValue(mode, m_NicMac, m_ManualMac, m_EncapConfig.m_SourceMac))
    {
        Zu::MyPrintf("%s()%d: Unknown Mac Mode %d", "SetSourceMacMode", __LINE__, static_cast<int>(mode));
    }
    m_SourceMacMode = mode;
    m_EncapsulationDirty = true;
}

void MpegIpTransmit::SetSourceMac(const Zu::CMacAddress& mac)
{
    Lock lock(m_Mutex);
    if (StoreManualValue(m_SourceMacMode, mac, m_ManualMac, m_EncapConfig.m_SourceMac))
    {
        m_EncapsulationDirty = true;
    }
}

void MpegIpTransmit::SetUseLastTimestamp(bool use)
{
    Lock lock(m_Mutex);
    // No dirty flag is raised, so this reaches the encapsulator only at a ResetOutput that
    // reapplies the encapsulation for another reason or by force.
    m_EncapConfig.m_UseLastTimestamp = use;
}

void MpegIpTransmit::SetRestampTs(bool restamp)
{
    Lock lock(m_Mutex);
    if (restamp == m_Restamp)
    {
        return;
    }
    // The output is joined to the chain's last stage, which this changes.
    UnlinkOutputLocked();
    // With restamping, frames go from the encapsulator through dropper, scheduler and impairer.
    // Without it, the dropper link is removed and the encapsulator feeds the output directly.
    if (restamp)
    {
        m_Encapsulator.Subscribe(Zu::MakeFunctor<&Qor::FrameDropper::DropFrame>(&m_Dropper));
    }
    else
    {
        m_Encapsulator.Unsubscribe(Zu::MakeFunctor<&Qor::FrameDropper::DropFrame>(&m_Dropper));
    }
    m_Restamp = restamp;
    // Relinks at the stage matching the new m_Restamp, if linking is wanted at all.
    UpdateOutputLinkLocked();
}

void MpegIpTransmit::SetJitterState(Common::Enable_e state)
{
    Lock lock(m_Mutex);
    m_ImpairerConfig.m_Enabled = state == Common::ENABLE_ENABLED;
    m_ImpairmentDirty = true;
}

void MpegIpTransmit::SetJitterShape(JitterShape_e shape)
{
    Lock lock(m_Mutex);
    m_ImpairerConfig.m_Shape = Impairment::Translate(shape);
    m_ImpairmentDirty = true;
}

void MpegIpTransmit::SetJitterPeriod(uint32_t period)
{
    Lock lock(m_Mutex);
    m_ImpairerConfig.m_Period = period;
    m_ImpairmentDirty = true;
}

void MpegIpTransmit::SetJitterAmplitude(uint32_t amplitude)
{
    Lock lock(m_Mutex);
    // The same amplitude goes to both entries.
    m_ImpairerConfig.m_Amplitude[0] = amplitude;
    m_ImpairerConfig.m_Amplitude[1] = amplitude;
    m_ImpairmentDirty = true;
}

void MpegIpTransmit::SetPacketDropState(Common::Enable_e state)
{
    Lock lock(m_Mutex);
    m_DropperConfig.m_Enabled = state == Common::ENABLE_ENABLED;
    m_DropDirty = true;
}

void MpegIpTransmit::SetPacketDropCount(uint32_t count)
{
    Lock lock(m_Mutex);
    m_DropperConfig.m_Count = count;
    m_DropDirty = true;
}

void MpegIpTransmit::SetPacketDropPeriod(uint32_t period)
{
    Lock lock(m_Mutex);
    m_DropperConfig.m_Period = period;
    m_DropDirty = true;
}

void MpegIpTransmit::SetOutputBitrate(uint32_t bitrate)
{
    {
        Lock lock(m_Mutex);
        m_OutputBitrate = bitrate;
        m_OutputBitrateDirty = true;
    }
    // Reported at once, outside the lock, so subscribers can call back in. The calculator only
    // gets the new bitrate at the next ResetOutput.
    m_BitrateDelegate(bitrate);
}

void MpegIpTransmit::SetNic(const std::string& name, const std::shared_ptr<Qor::NetOutputIf>& output,
                            const Zu::CMacAddress& mac, const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                            const Zu::CIpAddress& gateway)
{
    {
        Lock lock(m_Mutex);
        if (mac != m_NicMac || ip != m_NicIp || netmask != m_NicNetmask || gateway != m_NicGateway)
        {
            m_NicMac = mac;
            m_NicIp = ip;
            m_NicNetmask = netmask;
            m_NicGateway = gateway;
            // A changed address, netmask or gateway may change whether the unicast destination is
            // reached directly or through the gateway.
            UpdateTransmitDstIpAddress();
        }
        // The interface the receiver monitor searches on.
        m_MonitorConfig.interfaceName = name;
        if (m_SourceMacMode == Common::MODE_AUTO)
        {
            m_EncapConfig.m_SourceMac = m_NicMac;
            m_EncapsulationDirty = true;
        }
        if (m_SourceIpMode == Common::MODE_AUTO)
        {
            m_EncapConfig.m_SourceIp = m_NicIp;
            m_EncapsulationDirty = true;
        }
        // Always dirtied, so the next ResetOutput restarts transmission or the monitor on this
        // interface.
        m_DestinationDirty = true;
    }
    // Outside the lock, because SetOutput takes the lock itself and subscribes outside it.
    SetOutput(output);
}

void MpegIpTransmit::SetOutput(const std::shared_ptr<Qor::NetOutputIf>& output)
{
    std::shared_ptr<Qor::NetOutputIf> oldOutput;
    std::unique_ptr<OutputWatch> oldWatch;
    // Outputs retired by a going-away state are taken out here and released when this call
    // returns, outside the lock.
    std::vector<std::shared_ptr<Qor::NetOutputIf>> retiredOutputs;
    std::vector<std::unique_ptr<OutputWatch>> retiredWatches;
    OutputWatch* watch = nullptr;
    {
        Lock lock(m_Mutex);
        UnlinkOutputLocked();
        oldOutput.swap(m_pOutput);
        oldWatch.swap(m_pWatch);
        retiredOutputs.swap(m_RetiredOutputs);
        retiredWatches.swap(m_RetiredWatches);
        m_pOutput = output;
        // A new output is not linked until it reports the configured state.
        m_OutputConfigured = false;
        if (output)
        {
            m_pWatch.reset(new OutputWatch(*this, output.get()));
            watch = m_pWatch.get();
        }
    }
    // Outside the lock: an output calls its state subscribers under its own lock.
    if (oldOutput && oldWatch)
    {
        oldOutput->UnsubscribeConfigState(oldWatch->GetFunctor());
    }
    if (output && watch != nullptr)
    {
        // The output tells its current state at once; the chain joins it on state 0.
        output->SubscribeConfigState(watch->GetFunctor());
    }
}

void MpegIpTransmit::UpdateSelectedNicSourceIp(const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                                               const Zu::CIpAddress& gateway)
{
    Lock lock(m_Mutex);
    // Only auto mode follows the interface's address; a manual source IP is left alone.
    if (m_SourceIpMode == Common::MODE_AUTO && m_EncapConfig.m_SourceIp != ip)
    {
        m_EncapConfig.m_SourceIp = ip;
        m_EncapsulationDirty = true;
    }
    if (ip != m_NicIp || netmask != m_NicNetmask || gateway != m_NicGateway)
    {
        m_NicIp = ip;
        m_NicNetmask = netmask;
        m_NicGateway = gateway;
        UpdateTransmitDstIpAddress();
    }
}

void MpegIpTransmit::UpdateSelectedNicMac(const Zu::CMacAddress& mac)
{
    Lock lock(m_Mutex);
    // An unchanged MAC changes nothing. A new one is taken as the source MAC only in auto mode.
    if (mac == m_NicMac)
    {
        return;
    }
    m_NicMac = mac;
    if (m_SourceMacMode == Common::MODE_AUTO)
    {
        m_EncapConfig.m_SourceMac = m_NicMac;
        m_EncapsulationDirty = true;
    }
}

bool MpegIpTransmit::IsDestinationUnicast() const
{
    return m_EncapConfig.m_DestinationIp.IsUnicast();
}

bool MpegIpTransmit::IsDestinationMulticast() const
{
    return m_EncapConfig.m_DestinationIp.IsMulticast();
}

void MpegIpTransmit::SetDestinationIpAddress(const Zu::CIpAddress& address)
{
    // Stopped before the lock is taken, because stopping waits for a look-up that may still be
    // running.
    StopReceiverMonitor();
    {
        Lock lock(m_Mutex);
        // Transmission stops and the output is unlinked before the destination changes, so no
        // frame leaves with a mix of old and new addresses.
        m_Scheduler.TransmitFrames(false);
        m_TransmitOn = false;
        m_ReceiverKnown = false;
        UpdateOutputLinkLocked();
        m_EncapConfig.m_DestinationIp = address;
        if (address.IsMulticast())
        {
            // A multicast destination's MAC is derived directly, so no look-up is needed. A
            // unicast one waits for the monitor, which ResetOutput starts because the destination
            // is dirtied.
            m_EncapConfig.m_DestinationMac = GetMulticastMacAddress(address);
        }
        else
        {
            m_MonitorConfig.ipAddress = GetTransmitDstAddress(address);
            // The previous receiver's address must not be used for the new destination.
            m_EncapConfig.m_DestinationMac = Zu::CMacAddress();
        }
        m_EncapsulationDirty = true;
        m_DestinationDirty = true;
    }
    UpdateIpMode();
    // An empty MAC is published, because the new destination has no known receiver yet.
    m_MacDelegate(Zu::CMacAddress());
}

Zu::CIpAddress MpegIpTransmit::GetTransmitDstAddress(const Zu::CIpAddress& destination) const
{
    Lock lock(m_Mutex);
    const Zu::CIpAddress none;
    // When the interface's address or netmask, or the destination, is unknown, the destination
    // itself is looked up.
    if (m_NicIp == none || m_NicNetmask == none || destination == none)
    {
        return destination;
    }
    if (destination.GetCidrNotation(m_NicNetmask) == m_NicIp.GetCidrNotation(m_NicNetmask))
    {
        return destination;
    }
    return m_NicGateway;
}

void MpegIpTransmit::UpdateTransmitDstIpAddress()
{
    Lock lock(m_Mutex);
    // Only a unicast destination needs a monitored address; multicast maps its MAC directly.
    if (!IsDestinationUnicast())
    {
        return;
    }
    m_MonitorConfig.ipAddress = GetTransmitDstAddress(m_EncapConfig.m_DestinationIp);
    m_DestinationDirty = true;
}

Zu::CMacAddress MpegIpTransmit::GetMulticastMacAddress(const Zu::CIpAddress& address)
{
    Zu::CMacAddress mac;
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = address[1] & 0x7F;
    mac[4] = address[2];
    mac[5] = address[3];
    return mac;
}

void MpegIpTransmit::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    // Enters at the encapsulator with the caller's time, bypassing the bitrate calculator.
    m_Encapsulator.AddPacket(packet, time);
}

void MpegIpTransmit::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
{
    m_Encapsulator.AddPackets(packets, time);
}

void MpegIpTransmit::SendPacket(const Qor::TsPacket& packet)
{
    // At bitrate 0 the calculator is not fed; the packet is dropped with a log line.
    if (GetOutputBitrate() == 0)
    {
        m_ZeroBitrateLog.Print("SendPacket: Packet was attempted to be sent with zero bitrate.");
        return;
    }
    m_Calculator.AddPacket(packet);
}

void MpegIpTransmit::DropIpPacketNow()
{
    // Asks the dropper to drop one frame on request.
    m_Dropper.DropOneFrame(true);
}

void MpegIpTransmit::ResetOutput(bool force)
{
    bool startMonitor = false;
    {
        Lock lock(m_Mutex);
        // Example: in auto mode with a route count of 7, the count is 7; in manual mode the stored
        // manual count is used whatever the route says.
        const uint64_t packets = m_TsPacketsAuto ? m_TsPacketsFromRoute : m_TsPacketsManual;
        // No count yet (a route that has not announced one): the count in force stays.
        if ((m_TsPacketsDirty || force) && packets != 0)
        {
            m_Encapsulator.SetTpPerPacket(static_cast<unsigned int>(packets));
        }
        // force reapplies every part, whatever its dirty flag says.
        if (m_EncapsulationDirty || force)
        {
            m_Encapsulator.ConfigureEncapsulator(m_EncapConfig);
        }
        if (m_OutputBitrateDirty || force)
        {
            m_Calculator.SetBitrate(m_OutputBitrate);
        }
        if (m_DestinationDirty || force)
        {
            if (IsDestinationMulticast())
            {
                // A multicast destination transmits at once, because its MAC is already known.
                m_Scheduler.TransmitFrames(true);
                m_TransmitOn = true;
                UpdateOutputLinkLocked();
            }
            else if (m_TransmitEnabled)
            {
                // A unicast destination starts the monitor, after the lock is released, since
                // StartReceiverMonitor locks and waits on the monitor itself.
                startMonitor = IsDestinationUnicast();
            }
        }
        if (m_ImpairmentDirty || force)
        {
            m_Impairer.Configure(m_ImpairerConfig);
        }
        if (m_DropDirty || force)
        {
            m_Dropper.Configure(m_DropperConfig);
        }
        // All flags are cleared even when a zero packet count was skipped; a later route count
        // still arrives through SetTsPacketsPerIpPacketNow.
        m_TsPacketsDirty = false;
        m_EncapsulationDirty = false;
        m_OutputBitrateDirty = false;
        m_DestinationDirty = false;
        m_ImpairmentDirty = false;
        m_DropDirty = false;
    }
    if (startMonitor)
    {
        StartReceiverMonitor();
    }
}

bool MpegIpTransmit::IsOutputDirty() const
{
    Lock lock(m_Mutex);
    return m_TsPacketsDirty || m_EncapsulationDirty || m_OutputBitrateDirty || m_DestinationDirty ||
           m_ImpairmentDirty || m_DropDirty;
}

uint32_t MpegIpTransmit::GetOutputBitrate() const
{
    Lock lock(m_Mutex);
    return m_OutputBitrate;
}

std::string MpegIpTransmit::GetNic() const
{
    Lock lock(m_Mutex);
    return m_MonitorConfig.interfaceName;
}

void MpegIpTransmit::SetPauseState(bool pause)
{
    {
        Lock lock(m_Mutex);
        m_TransmitEnabled = !pause;
        UpdateOutputLinkLocked();
    }
    if (pause)
    {
        StopReceiverMonitor();
    }
    else
    {
        // StartReceiverMonitor returns at once for a non-unicast destination, so resuming a
        // multicast output starts no monitor.
        StartReceiverMonitor();
    }
}

void MpegIpTransmit::ScheduleFrames(bool enable)
{
    {
        Lock lock(m_Mutex);
        // Both the scheduler and the link follow enable, and the monitor is started or stopped to
        // match.
        m_Scheduler.EnableSchedule(enable);
        m_TransmitEnabled = enable;
        UpdateOutputLinkLocked();
    }
    if (enable)
    {
        StartReceiverMonitor();
    }
    else
    {
        StopReceiverMonitor();
    }
}

void MpegIpTransmit::StartReceiverMonitor()
{
    ReceiverMonitor::ReceiverMonitorConfig_t config;
    {
        Lock lock(m_Mutex);
        if (!IsDestinationUnicast())
        {
            return;
        }
        config = m_MonitorConfig;
        // A new search: until it finds the receiver nothing is sent.
        m_TransmitOn = false;
        m_Scheduler.TransmitFrames(false);
        UpdateOutputLinkLocked();
        // Kept false while the old search stops, so a late result from it is ignored by
        // UpdateMacAddress. It is set true before Start, so the first new result counts.
        m_MonitorActive = false;
    }
    // A look-up of the old search may still be running; it is waited for and then ignored.
    m_Monitor.Stop();
    {
        Lock lock(m_Mutex);
        m_MonitorActive = true;
    }
    m_Monitor.Configure(config);
    m_Monitor.Start();
}

void MpegIpTransmit::StopReceiverMonitor()
{
    {
        Lock lock(m_Mutex);
        m_MonitorActive = false;
    }
    // Stopped outside the lock, because stopping may wait for a look-up whose result handler takes
    // the lock.
    m_Monitor.Stop();
}

void MpegIpTransmit::OnOutputState(const Qor::NetOutputIf* output, Qor::NetOutputIf::ConfigState_e state)
{
    Lock lock(m_Mutex);
    // States from an output that was already replaced are ignored.
    if (output != m_pOutput.get())
    {
        return;
    }
    UpdateConfigState(state);
}

void MpegIpTransmit::UpdateConfigState(Qor::NetOutputIf::ConfigState_e state)
{
    Lock lock(m_Mutex);
    m_OutputConfigured = state == Qor::NetOutputIf::CONFIG_STATE_CONFIGURED;
    UpdateOutputLinkLocked();
    if (state == Qor::NetOutputIf::CONFIG_STATE_GOING_AWAY && m_pOutput)
    {
        // Called by the output itself: it is let go of here and released later, outside its call.
        if (m_pWatch)
        {
            m_pOutput->UnsubscribeConfigState(m_pWatch->GetFunctor());
            m_RetiredWatches.push_back(std::move(m_pWatch));
        }
        // Kept in the retired lists rather than destroyed inside the output's own call; the next
        // SetOutput releases them.
        m_RetiredOutputs.push_back(std::move(m_pOutput));
        m_pOutput.reset();
    }
}

void MpegIpTransmit::UnlinkOutputLocked()
{
    if (m_LinkedStage == STAGE_NONE)
    {
        return;
    }
    // Returns once no frame is on its way from that stage to the output.
    if (m_LinkedStage == STAGE_ENCAPSULATOR)
    {
        // Uses the output that was linked, not m_pOutput, which may already have been replaced or
        // retired, so the unsubscribe matches the subscribe.
        m_Encapsulator.Unsubscribe(OutputFunctor(m_pLinkedOutput));
    }
    else
    {
        m_Impairer.Unsubscribe(OutputFunctor(m_pLinkedOutput));
    }
    m_LinkedStage = STAGE_NONE;
    // Lets readers outside the lock see whether an output is joined.
    m_Linked.store(false, std::memory_order_release);
    m_pLinkedOutput.reset();
}

void MpegIpTransmit::UpdateOutputLinkLocked()
{
    // Example: a configured output with transmission on and enabled, but an empty destination MAC
    // (unicast before a look-up), stays unlinked.
    const bool wanted = m_pOutput && m_OutputConfigured && m_TransmitOn && m_TransmitEnabled &&
                        m_EncapConfig.m_DestinationMac.IsValid();
    const Stage_e stage = m_Restamp ? STAGE_IMPAIRER : STAGE_ENCAPSULATOR;
    // A link is dropped when it is no longer wanted, when the output changed, or when restamping
    // moved the stage; it is then remade below if still wanted.
    if (m_LinkedStage != STAGE_NONE && (!wanted || m_pLinkedOutput != m_pOutput || m_LinkedStage != stage))
    {
        UnlinkOutputLocked();
    }
    if (!wanted || m_LinkedStage != STAGE_NONE)
    {
        return;
    }
    if (stage == STAGE_ENCAPSULATOR)
    {
        m_Encapsulator.Subscribe(OutputFunctor(m_pOutput));
    }
    else
    {
        m_Impairer.Subscribe(OutputFunctor(m_pOutput));
    }
    m_LinkedStage = stage;
    m_Linked.store(true, std::memory_order_release);
    m_pLinkedOutput = m_pOutput;
}

void MpegIpTransmit::UpdateMacAddress(const Zu::CMacAddress& mac)
{
    {
        Lock lock(m_Mutex);
        // Results that arrive while no search is active are ignored.
        if (!m_MonitorActive)
        {
            return;
        }
        if (mac.IsValid())
        {
            // Transmission is paused and the output unlinked while the encapsulator is
            // reconfigured with the new MAC, then switched back on.
            m_Scheduler.TransmitFrames(false);
            m_TransmitOn = false;
            UpdateOutputLinkLocked();
            m_EncapConfig.m_DestinationMac = mac;
            m_Encapsulator.ConfigureEncapsulator(m_EncapConfig);
            m_Scheduler.TransmitFrames(true);
            m_TransmitOn = true;
            m_ReceiverKnown = true;
            UpdateOutputLinkLocked();
        }
        else
        {
            // The loss is logged only when a receiver had been found, so a search that never finds
            // one logs nothing.
            if (m_ReceiverKnown)
            {
                Zu::MyPrintf("%s()%d: Lost Unicast Receiver.", "UpdateMacAddress", __LINE__);
            }
            m_ReceiverKnown = false;
            m_Scheduler.TransmitFrames(false);
            m_TransmitOn = false;
            UpdateOutputLinkLocked();
        }
    }
    // Published outside the lock, whether valid or not.
    m_MacDelegate(mac);
}

void MpegIpTransmit::UpdateIpMode()
{
    Common::IpStreamMode_e mode;
    {
        Lock lock(m_Mutex);
        mode = IsDestinationMulticast() ? Common::IP_STREAM_MODE_MULTICAST : Common::IP_STREAM_MODE_UNICAST;
    }
    // Reported outside the lock; a destination that is not multicast is reported as unicast.
    m_IpModeDelegate(mode);
}

void MpegIpTransmit::SubscribeBitrateStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void MpegIpTransmit::UnsubscribeBitrateStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void MpegIpTransmit::SubscribeIpModeStatus(const IpModeFunctor_t& functor)
{
    m_IpModeDelegate.Subscribe(functor);
}

void MpegIpTransmit::UnsubscribeIpModeStatus(const IpModeFunctor_t& functor)
{
    m_IpModeDelegate.Unsubscribe(functor);
}

void MpegIpTransmit::SubscribeMacStatus(const MacFunctor_t& functor)
{
    m_MacDelegate.Subscribe(functor);
}

void MpegIpTransmit::UnsubscribeMacStatus(const MacFunctor_t& functor)
{
    m_MacDelegate.Unsubscribe(functor);
}

Qor::EncapConfig_t MpegIpTransmit::GetEncapConfig() const
{
    Lock lock(m_Mutex);
    return m_EncapConfig;
}

Common::ModeAutoManual_e MpegIpTransmit::GetSourceIpMode() const
{
    Lock lock(m_Mutex);
    return m_SourceIpMode;
}

Common::ModeAutoManual_e MpegIpTransmit::GetSourceMacMode() const
{
    Lock lock(m_Mutex);
    return m_SourceMacMode;
}

bool MpegIpTransmit::IsTsPacketsAuto() const
{
    Lock lock(m_Mutex);
    return m_TsPacketsAuto;
}

unsigned int MpegIpTransmit::GetTpPerPacket() const
{
    // Read from the encapsulator without this object's lock; it shows the count the encapsulator
    // currently uses.
    return m_Encapsulator.GetTpPerPacket();
}

bool MpegIpTransmit::IsLinkedToOutput() const
{
    Lock lock(m_Mutex);
    // True while the output is joined at either stage.
    return m_LinkedStage != STAGE_NONE;
}

bool MpegIpTransmit::IsTransmitOn() const
{
    Lock lock(m_Mutex);
    return m_TransmitOn;
}

Zu::CIpAddress MpegIpTransmit::GetMonitoredAddress() const
{
    Lock lock(m_Mutex);
    return m_MonitorConfig.ipAddress;
}

bool MpegIpTransmit::IsRestamp() const
{
    Lock lock(m_Mutex);
    return m_Restamp;
}
