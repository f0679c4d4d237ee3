/*
 * Drives one Zixi TS output plug-in. The setters gather connection, remote and bonding settings
 * into m_Config and mark it dirty. ResetOutput then posts a copy of m_Config through m_Work to the
 * output's Configure, and SetTransmitState creates the output or disposes of it. Packets reach the
 * output under m_OutputMutex, so a sending thread never meets an output that is being swapped out.
 * A periodic timer, and the disable path, publish the output's status to the subscribers of
 * m_StatusDelegate.
 */
#include "ZixiTransmit.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "ZuPrintf.h"

// The object starts disabled with no output. Automatic packet count is on and the upstream count
// is 0, so GetFramePackets gives MAX_TS_PACKETS until a count arrives. Interface index 0 selects
// no interface.
ZixiTransmit::ZixiTransmit(Zu::CSchedule& schedule, unsigned int periodMs)
    : m_ConfigDirty(false)
    , m_ManualPackets(0)
    , m_AutoPackets(true)
    , m_UpstreamPackets(0)
    , m_PacketsDirty(false)
    , m_TransmitState(Common::ENABLE_DISABLED)
    , m_InterfaceIndex(0)
    , m_PeriodMs(periodMs)
    , m_StatusTimer(schedule)
{
}

ZixiTransmit::~ZixiTransmit()
{
    // Disabling stops the timer and passes the output to m_Work before any members are destroyed.
    SetTransmitState(Common::ENABLE_DISABLED);
}

void ZixiTransmit::SetStreamId(const std::string& streamId)
{
    m_Config.m_StreamId = streamId;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetPassword(const std::string& password)
{
    m_Config.m_Password = password;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetIgnoreTlsCertError(bool ignore)
{
    m_Config.m_IgnoreTlsCertError = ignore;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetMaxLatency(uint64_t latency)
{
    m_Config.m_MaxLatency = latency;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetEncryptionMode(Qor::ZixiCryptoMode_e mode)
{
    m_Config.m_EncryptionMode = mode;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetEncryptionKey(const std::string& key)
{
    m_Config.m_EncryptionKey = key;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetMaxBitrate(uint64_t bitrate)
{
    m_Config.m_MaxBitrate = bitrate;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetFecOverhead(uint64_t overhead)
{
    m_Config.m_FecOverhead = overhead;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetNic(const std::string& name)
{
    m_Nic = name;
}

// n counts from 1. An n past the end first pads the list with default remotes: for example, n 2 on
// an empty list inserts two and returns the second. The setters below return on n 0 before calling
// this.
Qor::ZixiOutputRemote_t& ZixiTransmit::Remote(unsigned long n)
{
    if (n > m_Config.m_Remotes.size())
    {
        InsertDefaultRemotes(n - m_Config.m_Remotes.size());
    }
    return m_Config.m_Remotes[n - 1];
}

void ZixiTransmit::SetRemoteHost(const std::string& host, unsigned long n)
{
    if (n == 0)
    {
        return;
    }
    Remote(n).m_Host = host;
    m_ConfigDirty = true;
}

void ZixiTransmit::SetRemotePort(uint16_t port, unsigned long n)
{
    if (n == 0)
    {
        return;
    }
    Remote(n).m_Port = port;
    m_ConfigDirty = true;
}

// Padding remotes carry DEFAULT_REMOTE_PORT, and the configuration is marked dirty.
void ZixiTransmit::InsertDefaultRemotes(unsigned long count)
{
    Qor::ZixiOutputRemote_t remote;
    remote.m_Port = DEFAULT_REMOTE_PORT;
    m_Config.m_Remotes.insert(m_Config.m_Remotes.end(), count, remote);
    m_ConfigDirty = true;
}

// This only shrinks the list: a count at or above the current size changes nothing, because the
// list grows only through Remote.
void ZixiTransmit::SetRemoteCount(unsigned long count)
{
    if (count >= m_Config.m_Remotes.size())
    {
        return;
    }
    m_Config.m_Remotes.resize(count);
    m_ConfigDirty = true;
}

void ZixiTransmit::SetTsPackets(uint64_t packets)
{
    m_ManualPackets.store(packets);
    m_PacketsDirty = true;
}

void ZixiTransmit::SetTsPacketsAuto(bool automatic)
{
    m_AutoPackets.store(automatic);
    m_PacketsDirty = true;
}

// Automatic mode uses the upstream count and manual mode the stored one. A count of 0 or above
// MAX_TS_PACKETS falls back to MAX_TS_PACKETS, so a manual count of 0 sends MAX_TS_PACKETS.
uint64_t ZixiTransmit::GetFramePackets() const
{
    const uint64_t packets = m_AutoPackets.load() ? m_UpstreamPackets.load() : m_ManualPackets.load();
    return packets >= 1 && packets <= MAX_TS_PACKETS ? packets : MAX_TS_PACKETS;
}

// The upstream count is stored even in manual mode, so a later switch to automatic picks it up at
// the next ResetOutput. In automatic mode the output gets the count at once, under the same lock
// the senders use.
void ZixiTransmit::SetTsPacketsNow(uint64_t packets)
{
    m_UpstreamPackets.store(packets);
    if (!m_AutoPackets.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_Output)
    {
        m_Output->SetTpPerPacket(GetFramePackets());
    }
}

// This replaces the candidate interfaces, setting only each one's address. m_Config is not rebuilt
// until the index, the mode or a per-interface setter calls UpdateConfigInterfaces.
void ZixiTransmit::SetInterfaces(const std::vector<Zu::CIpAddress>& addresses)
{
    m_Interfaces.clear();
    for (const Zu::CIpAddress& address : addresses)
    {
        Qor::ZixiInterfaceBondingConfig_t entry;
        entry.m_IpAddress = address;
        m_Interfaces.push_back(entry);
    }
}

void ZixiTransmit::SetInterfaceIndex(uint64_t n)
{
    m_InterfaceIndex = n;
    UpdateConfigInterfaces();
}

// Setting any mode marks the list explicit, and ALL_INTERFACES needs that to pass the interfaces
// on at all.
void ZixiTransmit::SetInterfaceBondingMode(Qor::ZixiBondingMode_e mode)
{
    m_Config.m_BondingMode = mode;
    m_Config.m_ExplicitInterfaceList = true;
    UpdateConfigInterfaces();
}

// n counts from 1, like the remotes. An index that InRange rejects is printed and changes nothing.
// An unchanged address returns without rebuilding the list or marking it dirty.
void ZixiTransmit::SetInterfaceIpAddress(const Zu::CIpAddress& address, uint64_t n)
{
    if (!InRange(n))
    {
        Zu::MyPrintf("%s: %zu out of index (%s).", "SetInterfaceIpAddress", static_cast<size_t>(n),
                     address.GetIp(false).c_str());
        return;
    }
    if (m_Interfaces[n - 1].m_IpAddress == address)
    {
        return;
    }
    m_Interfaces[n - 1].m_IpAddress = address;
    UpdateConfigInterfaces();
}

void ZixiTransmit::SetInterfaceBandwidthLimit(uint64_t limit, uint64_t n)
{
    if (!InRange(n))
    {
        Zu::MyPrintf("%s: %zu out of index (%zu).", "SetInterfaceBandwidthLimit", static_cast<size_t>(n),
                     static_cast<size_t>(limit));
        return;
    }
    m_Interfaces[n - 1].m_BandwidthLimit = static_cast<uint32_t>(limit);
    UpdateConfigInterfaces();
}

void ZixiTransmit::SetInterfacePriorityBackup(bool backup, uint64_t n)
{
    if (!InRange(n))
    {
        Zu::MyPrintf("%s: %zu out of index (%d).", "SetInterfacePriorityBackup", static_cast<size_t>(n),
                     backup ? 1 : 0);
        return;
    }
    m_Interfaces[n - 1].m_Backup = backup;
    UpdateConfigInterfaces();
}

// The list is rebuilt from the mode. Disabled and one-interface take only interface
// m_InterfaceIndex (none while the index is 0). Any-interface takes every entry. All-interfaces
// takes every entry only once a mode was set explicitly, and otherwise stays empty.
void ZixiTransmit::UpdateConfigInterfaces()
{
    m_Config.m_Interfaces.clear();
    switch (m_Config.m_BondingMode)
    {
    case Qor::ZIXI_BONDING_MODE_DISABLED:
    case Qor::ZIXI_BONDING_MODE_ONE_INTERFACE:
        if (InRange(m_InterfaceIndex))
        {
            m_Config.m_Interfaces.push_back(m_Interfaces[m_InterfaceIndex - 1]);
        }
        break;
    case Qor::ZIXI_BONDING_MODE_ANY_INTERFACE:
        m_Config.m_Interfaces = m_Interfaces;
        break;
    case Qor::ZIXI_BONDING_MODE_ALL_INTERFACES:
        if (m_Config.m_ExplicitInterfaceList)
        {
            m_Config.m_Interfaces = m_Interfaces;
        }
        break;
    default:
        break;
    }
    // An interface without an address keeps its number but cannot carry a path.
    std::vector<Qor::ZixiInterfaceBondingConfig_t>& interfaces = m_Config.m_Interfaces;
    // Entries whose address is 0 are dropped: three interfaces with the second unset hand two to
    // the plug-in.
    for (auto it = interfaces.begin(); it != interfaces.end();)
    {
        it = it->m_IpAddress.GetIpInt() == 0 ? interfaces.erase(it) : it + 1;
    }
    m_ConfigDirty = true;
}

// An unchanged state returns at once, so repeated enables never create a second output.
void ZixiTransmit::SetTransmitState(Common::Enable_e state)
{
    if (state == m_TransmitState)
    {
        return;
    }
    m_TransmitState = state;
    if (state == Common::ENABLE_ENABLED)
    {
        Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
        // Create says "No plugin found for zixi-out" when the key is not registered.
        Qor::ZixiTsOutput* output = Qor::PluginFactory<Qor::ZixiTsOutput>::Instance().Create(PLUGIN_KEY);
        // When the factory returns nothing, the state stays enabled with no output and no timer,
        // and the dirty flags are left as they are.
        if (output == nullptr)
        {
            return;
        }
        // The shared pointer owns the output from here on, so posted work and the member share it.
        // The packet count is set before senders can reach the output.
        std::shared_ptr<Qor::ZixiTsOutput> made(output);
        made->SetTpPerPacket(GetFramePackets());
        {
            std::lock_guard<std::mutex> lock(m_OutputMutex);
            m_Output = made;
        }
        m_StatusTimer.Start(Zu::MakeFunctor<&ZixiTransmit::UpdateZixiStatus>(this), m_PeriodMs);
        // Configure runs on m_Work with a copy, so later setters cannot change the configuration
        // while it is being applied.
        const Qor::ZixiOutputConfig_t config = m_Config;
        m_Work.Post([made, config] { made->Configure(config); });
        // The new output has everything.
        m_ConfigDirty = false;
        m_PacketsDirty = false;
        return;
    }
    // The timer waits for a run in progress, the lock for a packet being handed over: neither
    // reaches the output once it is out of the member.
    m_StatusTimer.Stop();
    // The output leaves the member under the lock and is then handed to m_Work for disposal. The
    // UpdateZixiStatus call that follows finds no output and publishes a default status.
    std::shared_ptr<Qor::ZixiTsOutput> output;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        output.swap(m_Output);
    }
    m_Work.Dispose(std::move(output));
    UpdateZixiStatus();
}

// force resends both the packet count and the configuration even when neither is dirty. The flags
// clear even without an output, because the next enable sends everything anyway.
void ZixiTransmit::ResetOutput(bool force)
{
    if ((m_PacketsDirty || force) && m_Output)
    {
        m_Output->SetTpPerPacket(GetFramePackets());
    }
    if ((m_ConfigDirty || force) && m_Output)
    {
        const std::shared_ptr<Qor::ZixiTsOutput> output = m_Output;
        const Qor::ZixiOutputConfig_t config = m_Config;
        m_Work.Post([output, config] { output->Configure(config); });
    }
    m_PacketsDirty = false;
    m_ConfigDirty = false;
}

// The time argument is ignored. Single and span sends both hold the output lock that
// SetTransmitState takes when it swaps the output out.
void ZixiTransmit::SendPacketTs(const Qor::TsPacket& packet, unsigned long /*time*/)
{
    SendPacket(packet);
}

void ZixiTransmit::SendPacket(const Qor::TsPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_Output)
    {
        m_Output->SendPacket(packet);
    }
}

void ZixiTransmit::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long /*time*/)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_Output)
    {
        m_Output->SendPackets(packets);
    }
}

// This passes true to GetStatus, where the timer passes false, and publishes the result at once.
// Without an output nothing is published.
void ZixiTransmit::ResetStatistics()
{
    if (m_Output)
    {
        m_StatusDelegate(m_Output->GetStatus(true));
    }
}

void ZixiTransmit::SubscribeZixiStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void ZixiTransmit::UnsubscribeZixiStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}

// This runs from the timer and once on disable. With no output, subscribers get a
// default-constructed status.
void ZixiTransmit::UpdateZixiStatus()
{
    Qor::ZixiOutputStatus_t status;
    if (m_Output)
    {
        status = m_Output->GetStatus(false);
    }
    m_StatusDelegate(status);
}
