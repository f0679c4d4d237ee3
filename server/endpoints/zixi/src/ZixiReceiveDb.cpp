#include "ZixiReceiveDb.h"

#include "ZixiTranslate.h"

#include "ZuIpAddress.h"

ZixiReceiveDb::ZixiReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                             unsigned int periodMs)
    : ZixiRecord(KIND, LOGGER, id, context, locationLabel, ALARM_PREFIX, TS_STATUS_STREAM)
    , m_Worker(context.schedule, periodMs)
{
    {
        StatusLock lock(m_StatusMutex);
        PublishZixiStatus(m_LastStatus);
        PublishZixiStats(m_LastStatus);
    }
    InitTsStatus();

    m_Worker.SubscribeTpPerZixi(Zu::MakeFunctor<&ZixiReceiveDb::UpdateTpPerZixi>(this));
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiTsStatus>(this));
    m_Worker.SubscribeZixiStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiInputStatus>(this));
    m_Worker.Subscribe(Zu::MakeFunctor<&ZixiReceiveDb::SendPackets>(this));
    SubscribeZixiNetwork(Zu::MakeFunctor<&ZixiReceiveDb::SetNetwork>(this),
                         Zu::MakeFunctor<&ZixiReceiveDb::SetDevice>(this));

    Log("The Zixi source is created successfully.");
}

ZixiReceiveDb::~ZixiReceiveDb()
{
    Delete();
}

void ZixiReceiveDb::StopWorker()
{
    m_Worker.Stop();
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void ZixiReceiveDb::Delete()
{
    StopRecord();
    m_Worker.UnsubscribeTpPerZixi(Zu::MakeFunctor<&ZixiReceiveDb::UpdateTpPerZixi>(this));
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiTsStatus>(this));
    m_Worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiInputStatus>(this));
    m_Worker.Unsubscribe(Zu::MakeFunctor<&ZixiReceiveDb::SendPackets>(this));
    UnsubscribeZixiNetwork(Zu::MakeFunctor<&ZixiReceiveDb::SetNetwork>(this),
                           Zu::MakeFunctor<&ZixiReceiveDb::SetDevice>(this));
    Log("The Zixi source is deleted successfully.");
    ClearAllAlarms();
}

bool ZixiReceiveDb::SelectInterface(const std::string& interfaceId, bool& nameServersChanged)
{
    NetworkInfo_t info;
    info.linkStatus = m_Worker.GetLinkStatus();
    std::string primary = m_PrimaryNameServer;
    std::string secondary = m_SecondaryNameServer;
    if (!LookUpZixiNetwork(interfaceId, NETWORK_LOOKUP_LINK, info, primary, secondary))
    {
        return false;
    }
    nameServersChanged = StoreNameServers(primary, secondary);
    m_Worker.SetNic(info.name);
    m_Worker.SetLocalIpAddress(Zu::CIpAddress(info.address));
    m_Worker.SetLinkStatus(info.linkStatus);
    return true;
}

bool ZixiReceiveDb::SetZixiSourceVar(const QorProto::ZixiSource& record)
{
    bool changed = false;
    const bool enabledBefore = IsEnabled();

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
        m_PendingInterfaceId.clear();
        if (SelectInterface(record.networkinterfaceid(), nameServersChanged))
        {
            changed = true;
        }
        else
        {
            m_PendingInterfaceId = record.networkinterfaceid();
        }
    }

    const bool announce = !SameRemotes(record, m_Record) || (IsEnabled() && !enabledBefore);
    changed |= ApplyRemotes(record, nameServersChanged, announce, m_Worker);

    changed |= ApplyChanged(m_Record.remoteid(), record.remoteid(),
                            [this](const std::string& value) { m_Worker.SetRemoteId(value); });
    changed |= ApplyConnectionFields(record, m_Worker, &ZixiReceive::SetDecryptionMode, &ZixiReceive::SetDecryptionKey);

    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        m_Worker.ResetStatistics();
    }

    m_Record.CopyFrom(record);
    return changed;
}

bool ZixiReceiveDb::SetNetworkVar(const std::string& interfaceId)
{
    if (interfaceId == m_PendingInterfaceId)
    {
        // The records of the interface the record names may be complete now.
        bool nameServersChanged = false;
        if (!SelectInterface(interfaceId, nameServersChanged))
        {
            return false;
        }
        m_PendingInterfaceId.clear();
        if (nameServersChanged)
        {
            ResolveUnresolvedRemotes(m_Worker);
        }
        return true;
    }
    NetworkInfo_t info;
    info.linkStatus = m_Worker.GetLinkStatus();
    std::string primary = m_PrimaryNameServer;
    std::string secondary = m_SecondaryNameServer;
    if (!LookUpZixiNetwork(interfaceId, NETWORK_LOOKUP_LINK, info, primary, secondary))
    {
        return false;
    }
    bool resolved = false;
    if (StoreNameServers(primary, secondary))
    {
        resolved = ResolveUnresolvedRemotes(m_Worker);
    }
    if (info.name != m_Worker.GetNic())
    {
        return resolved;
    }
    m_Worker.SetLocalIpAddress(Zu::CIpAddress(info.address));
    m_Worker.SetLinkStatus(info.linkStatus);
    Log("Update network info to protocol.");
    return true;
}

void ZixiReceiveDb::SetNetwork(const std::string& interfaceId)
{
    ConfigLock config(m_ConfigMutex);
    if (interfaceId != m_Record.networkinterfaceid())
    {
        return;
    }
    FollowNetwork([&] { return SetNetworkVar(interfaceId); });
}

void ZixiReceiveDb::SetDevice(const QorProto::DeviceStatusEvent& event)
{
    ConfigLock config(m_ConfigMutex);
    Log("Update device info.");
    if (SetDeviceVar(event, m_Worker))
    {
        m_Worker.UpdateInput(false);
        Log("Update device info successfully.");
    }
}

void ZixiReceiveDb::PublishZixiStatus(const Qor::ZixiInputStatus_t& status)
{
    QorProto::ZixiSourceStatus proto;
    FillConnection(proto, status);
    proto.set_decryptionstate(Zixi::Translate(status.m_DecryptionState));
    PublishStatus<QorProto::ZixiSourceStatusEvent>(STATUS_STREAM, proto);
}

void ZixiReceiveDb::PublishZixiStats(const Qor::ZixiInputStatus_t& status)
{
    QorProto::ZixiSourceStats proto;
    FillCounters(proto, status);
    proto.set_receivedpackets(ConvertToGraphqlBigInt(status.m_ReceivedPackets));
    proto.set_receivedbytes(ConvertToGraphqlBigInt(status.m_ReceivedBytes));
    PublishStatus<QorProto::ZixiSourceStatsEvent>(STATS_STREAM, proto);
}

void ZixiReceiveDb::UpdateZixiInputStatus(const Qor::ZixiInputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    ApplyZixiAlarms(m_LastStatus, status);
    if (ConnectionDiffers(status, m_LastStatus) || status.m_DecryptionState != m_LastStatus.m_DecryptionState)
    {
        PublishZixiStatus(status);
    }
    if (CountersDiffer(status, m_LastStatus) || status.m_ReceivedPackets != m_LastStatus.m_ReceivedPackets ||
        status.m_ReceivedBytes != m_LastStatus.m_ReceivedBytes)
    {
        PublishZixiStats(status);
    }
    m_LastStatus = status;
}

void ZixiReceiveDb::UpdateZixiTsStatus(unsigned long bitrate)
{
    ReportTsBitrate(bitrate);
}

void ZixiReceiveDb::UpdateTpPerZixi(unsigned long count)
{
    ReportPacketsPerFrame(count);
}
