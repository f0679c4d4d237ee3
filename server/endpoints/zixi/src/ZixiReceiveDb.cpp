/*
 * Binds a Zixi source record to its ZixiReceive worker in both directions. Record updates arrive
 * in SetZixiSourceVar and interface changes arrive in ApplyLinks. Each compares against the stored
 * record or the last applied view and passes only the differences to the worker. Results come back
 * through four subscriptions made in the constructor and removed in Delete. Input statuses are
 * compared with m_LastStatus under m_StatusMutex, to drive alarms and to publish status and stats
 * only when they change.
 */
#include "ZixiReceiveDb.h"

#include "ZixiTranslate.h"

#include "ZuIpAddress.h"

ZixiReceiveDb::ZixiReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                             unsigned int periodMs)
    : ZixiRecord(KIND, LOGGER, id, context, locationLabel, ALARM_PREFIX, TS_STATUS_STREAM, NETWORK_LOOKUP_LINK,
                 false)
    , m_Worker(context.schedule, periodMs)
{
    {
        // Publishes the default m_LastStatus so both streams carry a value before any input
        // reports; it takes the same lock that UpdateZixiInputStatus holds.
        StatusLock lock(m_StatusMutex);
        PublishZixiStatus(m_LastStatus);
        PublishZixiStats(m_LastStatus);
    }
    InitTsStatus();

    m_Worker.SubscribeTpPerZixi(Zu::MakeFunctor<&ZixiReceiveDb::UpdateTpPerZixi>(this));
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiTsStatus>(this));
    m_Worker.SubscribeZixiStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiInputStatus>(this));
    m_Worker.Subscribe(Zu::MakeFunctor<&ZixiReceiveDb::SendPackets>(this));

    Log("The Zixi source is created successfully.");
}

ZixiReceiveDb::~ZixiReceiveDb()
{
    Delete();
}

void ZixiReceiveDb::StopWorker()
{
    m_Worker.Stop();
    // Calling UpdateInput after disabling takes the input down while the handlers are still
    // subscribed, so the final status and zero bitrate reach this record.
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void ZixiReceiveDb::Delete()
{
    m_Binding.Stop();
    StopRecord();
    m_Worker.UnsubscribeTpPerZixi(Zu::MakeFunctor<&ZixiReceiveDb::UpdateTpPerZixi>(this));
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiTsStatus>(this));
    m_Worker.UnsubscribeZixiStatus(Zu::MakeFunctor<&ZixiReceiveDb::UpdateZixiInputStatus>(this));
    m_Worker.Unsubscribe(Zu::MakeFunctor<&ZixiReceiveDb::SendPackets>(this));
    Log("The Zixi source is deleted successfully.");
    ClearAllAlarms();
}

bool ZixiReceiveDb::ApplyInterface()
{
    const NetworkBinding::View_t& view = InterfaceView();
    // An unchanged view returns false and sets nothing. A vanished interface only forces the link
    // down and keeps the old NIC and address; a view that was never found is just stored.
    if (view.found == m_AppliedView.found && view.info == m_AppliedView.info)
    {
        return false;
    }
    if (view.found)
    {
        m_Worker.SetNic(view.info.name);
        m_Worker.SetLocalIpAddress(Zu::CIpAddress(view.info.address));
        m_Worker.SetLinkStatus(view.info.linkStatus);
    }
    else if (m_AppliedView.found)
    {
        // Its records went: nothing is received on an interface the server no longer knows.
        m_Worker.SetLinkStatus(Common::LINK_STATUS_DOWN);
    }
    m_AppliedView = view;
    return true;
}

bool ZixiReceiveDb::ApplyLinks()
{
    const bool interfaceChanged = ApplyInterface();
    // Both results are computed before the ||, so the remote addresses are applied even when the
    // interface changed.
    const bool addressesChanged = ApplyRemoteAddresses(UsableRemotes(m_Record, false).size(), m_Worker);
    return interfaceChanged || addressesChanged;
}

bool ZixiReceiveDb::SetZixiSourceVar(const QorProto::ZixiSource& record)
{
    bool changed = false;
    // Taken before StoreEnabled, so that a switch from disabled to enabled can be seen below.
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

    // Remotes are announced when the list differs or when the source has just been enabled.
    const bool announce = !SameRemotes(record, m_Record) || (IsEnabled() && !enabledBefore);
    // The |= keeps every apply step running; the label and reset steps never set changed
    // themselves.
    changed |= ApplyRemotes(record, announce, m_Worker);
    changed |= ApplyInterface();

    changed |= ApplyChanged(m_Record.remoteid(), record.remoteid(),
                            [this](const std::string& value) { m_Worker.SetRemoteId(value); });
    changed |= ApplyConnectionFields(record, m_Worker, &ZixiReceive::SetDecryptionMode, &ZixiReceive::SetDecryptionKey);

    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        m_Worker.ResetStatistics();
    }

    // Copied last, because every comparison above reads m_Record as the old record.
    m_Record.CopyFrom(record);
    return changed;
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
    // Alarms compare against the previous status before it is replaced. Status and stats are
    // published separately, so counter ticks alone do not resend the connection status.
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
