#include "SeamlessRtpReceiveDb.h"

#include "MpegIpTranslate.h"

SeamlessRtpReceiveDb::SeamlessRtpReceiveDb(const std::string& id, ServerContext& context,
                                           const std::string& locationLabel)
    : TsSourceRecord(KIND, LOGGER_NAME, id, context, locationLabel,
                     {"TS Sync Loss", GetRtpErrAlarmMessage(PATH_ONE), GetRtpErrAlarmMessage(PATH_TWO)},
                     TS_STATUS_STREAM, ALARM_TS_SYNC_LOSS)
    , m_Worker(context.schedule)
    , m_UnchangedCount(0)
    , m_StatusDirty(false)
    , m_Encapsulation(Qor::TsInputIp::ENCAPSULATION_UDP)
    , m_ActivePath(0)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
{
    {
        StatusLock lock(m_StatusMutex);
        UpdateSeamlessRtpStatusStream();
    }
    InitTsStatus();

    m_Worker.SubscribeSeamlessRtpCountersStatus(
        Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpCountersStatus>(this));
    m_Worker.SubscribeSeamlessRtpStatus(Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpStatus>(this));
    m_Worker.SubscribeStatus(Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpTsStatus>(this));
    m_Worker.Subscribe(Zu::MakeFunctor<&SeamlessRtpReceiveDb::SendPackets>(this));

    Log("The Seamless RTP source is created successfully.", Logger::SEVERITY_DEBUG);
}

SeamlessRtpReceiveDb::~SeamlessRtpReceiveDb()
{
    Delete();
}

std::string SeamlessRtpReceiveDb::GetRtpErrAlarmMessage(const std::string& pathName)
{
    return pathName + ": " + "RTP Reception";
}

void SeamlessRtpReceiveDb::Delete()
{
    m_Binding.Stop();
    StopRecord();

    // Each returns once no report of the worker runs this record any more.
    m_Worker.UnsubscribeSeamlessRtpCountersStatus(
        Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpCountersStatus>(this));
    m_Worker.UnsubscribeSeamlessRtpStatus(Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpStatus>(this));
    m_Worker.UnsubscribeStatus(Zu::MakeFunctor<&SeamlessRtpReceiveDb::UpdateSeamlessRtpTsStatus>(this));
    m_Worker.Unsubscribe(Zu::MakeFunctor<&SeamlessRtpReceiveDb::SendPackets>(this));

    Log("The Seamless RTP source is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

bool SeamlessRtpReceiveDb::SetSeamlessRtpSourceVar(const QorProto::SeamlessRtpSource& record)
{
    bool changed = false;
    if (StoreEnabled(record))
    {
        m_Worker.SetReceiveState(Common::Translate(IsEnabled()));
        changed = true;
    }
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    if (SetSeamlessRtpSourcePathVar(1, m_Record.firstpath(), record.firstpath()))
    {
        changed = true;
    }
    if (SetSeamlessRtpSourcePathVar(2, m_Record.secondpath(), record.secondpath()))
    {
        changed = true;
    }
    if (record.firstpath().networkinterfaceid() != m_Record.firstpath().networkinterfaceid() ||
        record.secondpath().networkinterfaceid() != m_Record.secondpath().networkinterfaceid())
    {
        m_Binding.SetLinks({NetworkBinding::Link_t{record.firstpath().networkinterfaceid(), std::string()},
                            NetworkBinding::Link_t{record.secondpath().networkinterfaceid(), std::string()}});
        changed |= ApplyLinks();
    }
    if (StampDiffers(record.resetat(), m_Record.resetat()))
    {
        m_Worker.ResetRtpCounters([this] { ResetCounterReference(); });
    }
    if (StampDiffers(record.sendigmpreportat(), m_Record.sendigmpreportat()))
    {
        m_Worker.SendIgmpJoin();
    }
    m_Record.CopyFrom(record);
    return changed;
}

bool SeamlessRtpReceiveDb::SetSeamlessRtpSourcePathVar(uint32_t path, const QorProto::SeamlessRtpPath& stored,
                                                       const QorProto::SeamlessRtpPath& record)
{
    bool changed = false;
    if (record.destinationaddress() != stored.destinationaddress())
    {
        Zu::CIpAddress address;
        if (!ParseAddress(record.destinationaddress(), address) && !record.destinationaddress().empty())
        {
            Log("The destination address (" + record.destinationaddress() + ") of path " + std::to_string(path) +
                    " is not an IPv4 address.",
                Logger::SEVERITY_ERROR);
        }
        m_Worker.SetDestinationIp(path, address);
        changed = true;
    }
    if (record.destinationport() != stored.destinationport() &&
        CheckPort(path == 1 ? "firstPath.destinationPort" : "secondPath.destinationPort", record.destinationport()))
    {
        m_Worker.SetDestinationPort(path, static_cast<uint16_t>(record.destinationport()));
        changed = true;
    }
    if (record.igmp().mode() != stored.igmp().mode())
    {
        m_Worker.SetIgmpFilterMode(path, MpegIp::Translate(record.igmp().mode()));
        changed = true;
    }
    if (ApplyIgmpFilterAddresses(
            IgmpAddresses(stored.igmp()), IgmpAddresses(record.igmp()),
            [this, path](const Zu::CIpAddress& address) { m_Worker.RemoveIgmpFilterIp(path, address); },
            [this, path](const Zu::CIpAddress& address) { m_Worker.AddIgmpFilterIp(path, address); }))
    {
        changed = true;
    }
    return changed;
}

NetworkBinding::Options_t SeamlessRtpReceiveDb::BindingOptions()
{
    // A path needs its interface's name and link; the address is not used.
    NetworkBinding::Options_t options;
    options.lookup = NETWORK_LOOKUP_NAME;
    return options;
}

bool SeamlessRtpReceiveDb::ApplyLinks()
{
    bool changed = false;
    m_AppliedViews.resize(m_Binding.Size());
    for (uint32_t path = 1; path <= m_Binding.Size(); ++path)
    {
        const NetworkBinding::View_t& view = m_Binding.GetView(path - 1);
        NetworkBinding::View_t& applied = m_AppliedViews[path - 1];
        if (view.found == applied.found && view.info == applied.info)
        {
            continue;
        }
        if (view.found)
        {
            if (view.info.name != m_Worker.GetNic(path))
            {
                m_Worker.SetNic(path, view.info.name);
            }
            m_Worker.SetLinkStatus(path, view.info.linkStatus);
        }
        else if (applied.found)
        {
            // Its records went: the path receives nothing on an interface the server no longer knows.
            m_Worker.SetLinkStatus(path, Common::LINK_STATUS_DOWN);
        }
        applied = view;
        changed = true;
    }
    return changed;
}

void SeamlessRtpReceiveDb::UpdateSeamlessRtpStatusStream()
{
    QorProto::SeamlessRtpSourceStatus status;
    status.set_activepath(static_cast<uint32_t>(ConvertToGraphqlUInt(m_ActivePath.load())));
    status.set_encapsulation(MpegIp::Translate(m_Encapsulation.load()));
    FillRtpStatus(m_Path1Counters, *status.mutable_firstpath());
    FillRtpStatus(m_Path2Counters, *status.mutable_secondpath());
    PublishStatus<QorProto::SeamlessRtpSourceStatusEvent>(STATUS_STREAM, status);
}

void SeamlessRtpReceiveDb::UpdateSeamlessRtpTsStatus(unsigned long bitrate)
{
    // Published every report, enabled or not (the TS Sync Loss rule only acts while enabled).
    ReportTsBitrateWhateverEnabled(bitrate);
}

void SeamlessRtpReceiveDb::UpdateSeamlessRtpStatus(const SeamlessRtpReceive::SeamlessRtpStatus_t& status)
{
    ReportDatagramPackets(status.m_TsPacketsPerRtpPacket);
    if (status.m_Encapsulation != m_Encapsulation.load())
    {
        m_Encapsulation.store(status.m_Encapsulation);
        m_StatusDirty.store(true);
    }
    if (status.m_ActivePath != m_ActivePath.load())
    {
        m_ActivePath.store(status.m_ActivePath);
        m_StatusDirty.store(true);
    }
}

void SeamlessRtpReceiveDb::RtpErrAlarmMessage(size_t alarm, const Qor::RtpCorrector::RtpCounters_t& stored,
                                              const Qor::RtpCorrector::RtpCounters_t& counters)
{
    if (counters != stored)
    {
        RaiseAlarm(alarm);
    }
    else
    {
        ClearAlarm(alarm);
    }
}

void SeamlessRtpReceiveDb::UpdateSeamlessRtpCountersStatus(const SeamlessRtpReceive::SeamlessRtpCounters_t& counters)
{
    StatusLock lock(m_StatusMutex);
    // Path alarms belong to a running source; a disabled one only keeps its counters.
    const bool enabled = IsEnabled();
    if (counters.m_Path1 == m_Path1Counters && counters.m_Path2 == m_Path2Counters && !m_StatusDirty.load())
    {
        if (++m_UnchangedCount <= MAX_RTP_STATUS_COUNT)
        {
            return;
        }
        m_UnchangedCount = 0;
        if (enabled)
        {
            RtpErrAlarmMessage(ALARM_PATH_ONE_RTP_RECEPTION, m_Path1Counters, counters.m_Path1);
            RtpErrAlarmMessage(ALARM_PATH_TWO_RTP_RECEPTION, m_Path2Counters, counters.m_Path2);
        }
        return;
    }
    m_UnchangedCount = 0;
    if (enabled)
    {
        RtpErrAlarmMessage(ALARM_PATH_ONE_RTP_RECEPTION, m_Path1Counters, counters.m_Path1);
        RtpErrAlarmMessage(ALARM_PATH_TWO_RTP_RECEPTION, m_Path2Counters, counters.m_Path2);
    }
    m_StatusDirty.store(false);
    m_Path1Counters = counters.m_Path1;
    m_Path2Counters = counters.m_Path2;
    UpdateSeamlessRtpStatusStream();
}

void SeamlessRtpReceiveDb::ResetCounterReference()
{
    // The framework's counters restart from zero: zero is the new reference, so the next report
    // raises a path alarm only for what went wrong after the reset.
    StatusLock lock(m_StatusMutex);
    m_Path1Counters = Qor::RtpCorrector::RtpCounters_t();
    m_Path2Counters = Qor::RtpCorrector::RtpCounters_t();
    m_UnchangedCount = 0;
    UpdateSeamlessRtpStatusStream();
}
