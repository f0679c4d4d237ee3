/*
 * Applies a Zixi destination record to its ZixiTransmit worker, and turns the worker's statuses
 * into the published status, statistics, TS bitrate and alarms. SetZixiDestinationVar compares the
 * incoming record with the stored m_Record field by field, hands only the changed fields to the
 * worker, and sends the enable state last. ApplyLinks hands over the interface and remote
 * addresses again when the binding reports a change. The interface list is rebuilt from the
 * network manager's device interfaces, and each entry's 1-based position in it is the number used
 * for bonding settings. Packets reach the worker only while the destination is enabled and the
 * last status said connected.
 */
#include "ZixiTransmitDb.h"

#include "ZixiTranslate.h"

#include "ZuIpAddress.h"

namespace
{
// The address an interface is known by for bonding: its first address that is not empty.
Zu::CIpAddress InterfaceAddress(const QorProto::DeviceNetworkInterface& device)
{
    // Addresses are tried in the order the interface record lists them; an interface whose
    // addresses are all empty gives a default CIpAddress, so it still holds its place in the list.
    for (const QorProto::NetworkAddress& address : device.addresses())
    {
        if (!address.address().empty())
        {
            return Zu::CIpAddress(address.address());
        }
    }
    return Zu::CIpAddress();
}
} // namespace

ZixiTransmitDb::ZixiTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                               unsigned int periodMs)
    : ZixiRecord(KIND, LOGGER, id, context, locationLabel, ALARM_PREFIX, TS_STATUS_STREAM, NETWORK_LOOKUP_STATUS,
                 true)
    , m_Worker(context.schedule, periodMs)
    , m_ConnectionState(QorProto::ZIXI_CONNECTION_STATE_INVALID)
    , m_Resetting(false)
{
    {
        // Seeds the count before any record or route count exists: both counts are 0 and manual
        // mode is off, so PacketsPerFrame gives 7.
        std::lock_guard<std::mutex> lock(m_PacketsMutex);
        m_TsPacketsPerFrame.store(PacketsPerFrame());
    }
    {
        // Publishes the default-constructed m_LastStatus once, so a new record shows zero status,
        // statistics and TS status before the worker reports anything.
        StatusLock lock(m_StatusMutex);
        PublishZixiStatus(m_LastStatus);
        PublishZixiStats(m_LastStatus);
        PublishTsStatusNow(0);
    }
    InitTsAlarm();

    // Kept so that ApplyInterfaces can later tell whether the device's interface addresses
    // changed.
    m_AppliedInterfaces = GetAllInterfaceIp();
    m_Worker.SetInterfaces(m_AppliedInterfaces);

    m_Worker.SubscribeZixiStatus(Zu::MakeFunctor<&ZixiTransmitDb::UpdateZixiOutputStatus>(this));
    Log("The Zixi destination is created successfully.");
}

ZixiTransmitDb::~ZixiTransmitDb()
{
    Delete();
}

void ZixiTransmitDb::Delete()
{
    // The binding stops first, so that its changes no longer reach ApplyLinks while the rest is
    // torn down.
    m_Binding.Stop();
    StopRecord();
    m_Worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&ZixiTransmitDb::UpdateZixiOutputStatus>(this));
    {
        StatusLock lock(m_StatusMutex);
        // Under the status lock, because UpdateZixiOutputStatus ticks the same measurement.
        m_Bitrate.Reset();
    }
    Log("The Zixi destination is deleted successfully.");
    ClearAllAlarms();
}

uint64_t ZixiTransmitDb::PacketsPerFrame() const
{
    // Example: manual mode with a count of 3 gives 3; automatic mode with a route count of 0 (none
    // yet) or 9 gives 7, since only 1 to 7 pass through unchanged.
    const uint64_t packets = m_ManualMode ? m_ManualPacketsPerFrame : m_RoutePacketsPerFrame;
    return packets >= 1 && packets <= ZixiTransmit::MAX_TS_PACKETS ? packets : ZixiTransmit::MAX_TS_PACKETS;
}

uint64_t ZixiTransmitDb::GetIndexById(const std::string& interfaceId)
{
    // Every interface counts, with or without an address, so the result matches the index in
    // GetAllInterfaceIp; counting from 1 leaves 0 for an id that is not found.
    uint64_t position = 0;
    for (const auto& entry : m_NetworkManager.GetDeviceNetworkInterface())
    {
        ++position;
        if (entry.first == interfaceId)
        {
            return position;
        }
    }
    return 0;
}

std::vector<Zu::CIpAddress> ZixiTransmitDb::GetAllInterfaceIp()
{
    std::vector<Zu::CIpAddress> addresses;
    for (const auto& entry : m_NetworkManager.GetDeviceNetworkInterface())
    {
        // Interfaces without an address keep their place, so that positions here are the
        // interface numbers GetIndexById gives.
        addresses.push_back(InterfaceAddress(entry.second));
    }
    return addresses;
}

std::vector<ZixiTransmitDb::BondingInterface_t> ZixiTransmitDb::GetBondingInterfaces(
    const QorProto::ZixiDestination& record)
{
    std::vector<BondingInterface_t> interfaces;
    for (const QorProto::ZixiDestinationInterface& entry : record.bondinginterfaces())
    {
        BondingInterface_t bonding;
        bonding.networkInterfaceId = entry.networkinterfaceid();
        bonding.bandwidthLimit = entry.bandwidthlimit();
        bonding.backup = Zixi::Translate(entry.priority());
        interfaces.push_back(bonding);
    }
    return interfaces;
}

bool ZixiTransmitDb::ApplyInterfaces(const std::string& ownInterfaceId, const std::vector<BondingInterface_t>& bonding,
                                     bool force)
{
    const std::vector<Zu::CIpAddress> addresses = GetAllInterfaceIp();
    // Without force, an unchanged address list leaves the worker alone and reports no change.
    if (!force && addresses == m_AppliedInterfaces)
    {
        return false;
    }
    m_AppliedInterfaces = addresses;
    // SetInterfaces resets every entry's bandwidth limit and backup flag, so the record's bonding
    // settings are applied again after it.
    m_Worker.SetInterfaces(addresses);
    for (const BondingInterface_t& entry : bonding)
    {
        // A bonding entry for an interface the device does not list gets 0 and is skipped.
        const uint64_t n = GetIndexById(entry.networkInterfaceId);
        if (n != 0)
        {
            m_Worker.SetInterfaceBandwidthLimit(entry.bandwidthLimit, n);
            m_Worker.SetInterfacePriorityBackup(entry.backup, n);
        }
    }
    // 0 when the record has no selected interface or the device does not list it.
    m_Worker.SetInterfaceIndex(ownInterfaceId.empty() ? 0 : GetIndexById(ownInterfaceId));
    return true;
}

bool ZixiTransmitDb::SelectInterface()
{
    const NetworkBinding::View_t& view = InterfaceView();
    // The record's interface counts as selected only when the binding found it and the device
    // lists it; in every other case the selection is empty.
    const std::string selected = view.found && GetIndexById(m_BoundInterfaceId) != 0 ? m_BoundInterfaceId : "";
    // Unchanged only when the selection is the same and, if found, the worker already has its
    // name; a renamed interface therefore still counts as a change.
    if (selected == m_SelectedInterfaceId && (!view.found || view.info.name == m_Worker.GetNic()))
    {
        return false;
    }
    m_SelectedInterfaceId = selected;
    if (!selected.empty())
    {
        m_Worker.SetNic(view.info.name);
    }
    return true;
}

bool ZixiTransmitDb::SetZixiDestinationVar(const QorProto::ZixiDestination& record)
{
    bool changed = false;
    const bool enabledBefore = IsEnabled();
    const bool enabledChanged = StoreEnabled(record);

    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }

    // True when the remote list differs from the stored one, or when the destination has just
    // become enabled.
    const bool announce = !SameRemotes(record, m_Record) || (IsEnabled() && !enabledBefore);
    // Stored before SelectInterface, which reads it.
    m_BoundInterfaceId = record.networkinterfaceid();
    changed |= ApplyRemotes(record, announce, m_Worker);
    const bool interfacesChanged = SelectInterface();

    changed |= ApplyConnectionFields(record, m_Worker, &ZixiTransmit::SetEncryptionMode, &ZixiTransmit::SetEncryptionKey);
    changed |= ApplyChanged(m_Record.maxbitrate(), record.maxbitrate(),
                            [this](uint32_t value) { m_Worker.SetMaxBitrate(value); });
    // Unset is automatic.
    changed |= ApplyChanged(m_Record.tspacketsmode(), record.tspacketsmode(), [this](int value) {
        m_Worker.SetTsPacketsAuto(Common::Translate(static_cast<QorProto::ModeAutoManual>(value)) ==
                                  Common::MODE_AUTO);
    });
    if (record.tspackets() != m_Record.tspackets())
    {
        // A refused count leaves the previous manual count in place. Example: manual 3 is
        // accepted, then manual 0 is refused and 3 stays; manual 10 with no earlier count leaves
        // 0, so PacketsPerFrame gives 7.
        if (record.tspackets() >= 1 && record.tspackets() <= ZixiTransmit::MAX_TS_PACKETS)
        {
            // Under the packets lock, so that SetPacketsPerFrame on the packet thread never sees
            // the manual count and the mode out of step.
            std::lock_guard<std::mutex> lock(m_PacketsMutex);
            m_ManualPacketsPerFrame = record.tspackets();
            m_Worker.SetTsPackets(record.tspackets());
            changed = true;
        }
        else
        {
            Log("The number of TS packets per frame " + std::to_string(record.tspackets()) +
                    " is refused: it must be 1 to 7.",
                Logger::SEVERITY_ERROR);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_PacketsMutex);
        // Runs on every record, even when nothing changed; an unset mode is not manual, so the
        // route's count applies.
        m_ManualMode = Common::Translate(record.tspacketsmode()) == Common::MODE_MANUAL;
        m_TsPacketsPerFrame.store(PacketsPerFrame());
    }

    changed |= ApplyChanged(m_Record.bondingmode(), record.bondingmode(), [this](int value) {
        m_Worker.SetInterfaceBondingMode(Zixi::Translate(static_cast<QorProto::ZixiBondingMode>(value)));
    });
    const std::vector<BondingInterface_t> bonding = GetBondingInterfaces(record);
    // A changed selection or changed bonding entries rebuild the whole list with force, so each
    // entry gets its current number and settings.
    if (interfacesChanged || bonding != GetBondingInterfaces(m_Record))
    {
        ApplyInterfaces(m_SelectedInterfaceId, bonding, true);
        changed = true;
    }

    // A changed reset stamp resets the statistics, but it does not count as a change for the
    // worker.
    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        ResetStatistics();
    }

    // Last, so that an output made now is configured with the whole record.
    if (enabledChanged)
    {
        m_Worker.SetTransmitState(Common::Translate(IsEnabled()));
        changed = true;
    }

    // The stored record is the base of the next comparison, refused values included: sending the
    // same tspackets of 10 again is neither applied nor logged a second time.
    m_Record.CopyFrom(record);
    return changed;
}

void ZixiTransmitDb::ResetStatistics()
{
    // Marks the status that the worker hands over during the reset on this thread, so that
    // UpdateZixiOutputStatus does not take it as a measurement tick.
    m_Resetting.store(true);
    m_Worker.ResetStatistics();
    m_Resetting.store(false);
}

bool ZixiTransmitDb::ApplyLinks()
{
    // The interface the record names (its records may have come late, gone or changed), every
    // interface of the device for bonding, and the remotes' addresses.
    bool updated = false;
    // After a forced rebuild here, the unforced call below finds the addresses equal and adds
    // nothing.
    if (SelectInterface())
    {
        ApplyInterfaces(m_SelectedInterfaceId, GetBondingInterfaces(m_Record), true);
        updated = true;
    }
    updated |= ApplyInterfaces(m_SelectedInterfaceId, GetBondingInterfaces(m_Record), false);
    updated |= ApplyRemoteAddresses(UsableRemotes(m_Record, false).size(), m_Worker);
    // A stream that flows is not interrupted for an interface change alone: the output takes it
    // at its next configuration.
    if (!updated || !(m_RemoteAddressChanged || LoadTsBitrate() == 0))
    {
        return false;
    }
    // The flag is consumed once it has been reported.
    m_RemoteAddressChanged = false;
    return true;
}

void ZixiTransmitDb::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    std::lock_guard<std::mutex> lock(m_PacketsMutex);
    // A count of 0 or a repeated count is ignored, so the worker and the TS status hear only real
    // changes.
    if (packetsPerFrame == 0 || packetsPerFrame == m_RoutePacketsPerFrame)
    {
        return;
    }
    m_RoutePacketsPerFrame = packetsPerFrame;
    // The worker receives the route's count in manual mode too; the count is kept for a later
    // switch to automatic.
    m_Worker.SetTsPacketsNow(packetsPerFrame);
    if (!m_ManualMode)
    {
        m_TsPacketsPerFrame.store(PacketsPerFrame());
    }
    SayPacketsPerFrame(packetsPerFrame);
}

void ZixiTransmitDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    // Packets that arrive while connecting or disconnected are dropped, and they do not count
    // toward the bitrate; the acquire load pairs with the release store in UpdateZixiOutputStatus.
    if (!m_Enabled.load(std::memory_order_acquire) ||
        m_ConnectionState.load(std::memory_order_acquire) != QorProto::ZIXI_CONNECTION_STATE_CONNECTED)
    {
        return;
    }
    m_Bitrate.AddPacket(time);
    m_Worker.SendPacketTs(packet, time);
}

void ZixiTransmitDb::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
{
    if (!m_Enabled.load(std::memory_order_acquire) ||
        m_ConnectionState.load(std::memory_order_acquire) != QorProto::ZIXI_CONNECTION_STATE_CONNECTED)
    {
        return;
    }
    // The whole span counts at once, as TsPacket::SIZE bytes times the packet count.
    m_Bitrate.Add(Qor::TsPacket::SIZE * packets.size(), time);
    m_Worker.SendPacketsTs(packets, time);
}

void ZixiTransmitDb::PublishZixiStatus(const Qor::ZixiOutputStatus_t& status)
{
    QorProto::ZixiDestinationStatus proto;
    FillConnection(proto, status);
    PublishStatus<QorProto::ZixiDestinationStatusEvent>(STATUS_STREAM, proto);
}

void ZixiTransmitDb::PublishZixiStats(const Qor::ZixiOutputStatus_t& status)
{
    QorProto::ZixiDestinationStats proto;
    FillCounters(proto, status);
    proto.set_sentpackets(ConvertToGraphqlBigInt(status.m_SentPackets));
    proto.set_sentbytes(ConvertToGraphqlBigInt(status.m_SentBytes));
    PublishStatus<QorProto::ZixiDestinationStatsEvent>(STATS_STREAM, proto);
}

void ZixiTransmitDb::UpdateZixiOutputStatus(const Qor::ZixiOutputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    uint64_t bitrate = 0;
    // A status handed over for a statistics reset is no tick of the measurement; a disabled
    // destination published its 0 when it was disabled.
    if (!m_Resetting.load() && m_Bitrate.Tick(bitrate) && IsEnabled())
    {
        ReportTsBitrateLocked(bitrate);
    }
    ApplyZixiAlarms(m_LastStatus, status);
    // Stored after the alarms; from here, the packet path sees the state of this status.
    m_ConnectionState.store(Zixi::Translate(status.m_ConnectionState), std::memory_order_release);
    // Status and statistics are published only when they differ from the previous status, so a
    // repeated status publishes nothing; m_LastStatus is updated in every case.
    if (ConnectionDiffers(status, m_LastStatus))
    {
        PublishZixiStatus(status);
    }
    if (CountersDiffer(status, m_LastStatus) || status.m_SentPackets != m_LastStatus.m_SentPackets ||
        status.m_SentBytes != m_LastStatus.m_SentBytes)
    {
        PublishZixiStats(status);
    }
    m_LastStatus = status;
}
