/*
 * Applies MpegIpSource records to an MpegIpReceive worker and turns the worker's reports into
 * alarms and status records. Worker() makes the worker at the first use and subscribes all five of
 * its reports to this record; Delete unsubscribes the same five after stopping the binding and the
 * record. SetMpegIpSourceVar compares each field with the last applied record, m_Record, and calls
 * only the matching worker setter. It returns whether the worker's apply step is needed. RTP and
 * FEC reports are compared with the previous report under the status lock, and a new status record
 * is published only when they differ.
 */
#include "MpegIpReceiveDb.h"

#include "MpegIpTranslate.h"

namespace
{
// True when the counters equal a default-constructed set; used below to recognise counters that a
// reset brought back to their start.
bool IsZero(const Qor::RtpCorrector::RtpCounters_t& counters)
{
    return counters == Qor::RtpCorrector::RtpCounters_t();
}
} // namespace

// The three alarm names follow the order of Alarm_e, so index 0 is "TS Sync Loss" and 2 is "FEC
// Uncorrected Packet". The encapsulation starts as UDP until the first IP status reports one.
MpegIpReceiveDb::MpegIpReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsSourceRecord(KIND, "mpegip.rxdb", id, context, locationLabel,
                     {"TS Sync Loss", "RTP Reception", "FEC Uncorrected Packet"}, TS_STATUS_STREAM, ALARM_TS_SYNC_LOSS)
    , m_WorkerRunning(false)
    , m_CountersReset(false)
    , m_FecPresent(false)
    , m_Encapsulation(Qor::TsInputIp::ENCAPSULATION_UDP)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, NetworkBinding::Options_t(), BindingChanged())
{
    // Publishes a first status record from the default FEC and RTP values, so the status stream
    // has a record before any report arrives.
    UpdateMpegIpStatusStream();
    InitTsStatus();

    Log("The MPEG/IP source is created successfully.", Logger::SEVERITY_DEBUG);
}

MpegIpReceiveDb::~MpegIpReceiveDb()
{
    // Teardown shared with Delete: the binding and the record stop before the worker's
    // subscriptions are removed.
    Delete();
}

MpegIpReceive& MpegIpReceiveDb::Worker()
{
    // The subscriptions are made only here, together with the worker, so each one is made once;
    // Delete removes exactly these five.
    if (!m_pWorker)
    {
        m_pWorker.reset(new MpegIpReceive(m_Schedule));
        m_pWorker->SubscribeStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateMpegIpTsStatus>(this));
        m_pWorker->SubscribeMpegIpRtpStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateMpegIpRtpStatus>(this));
        m_pWorker->SubscribeIpFecStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateIpFecStatus>(this));
        m_pWorker->SubscribeIpStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateIpStatus>(this));
        m_pWorker->Subscribe(Zu::MakeFunctor<&MpegIpReceiveDb::SendPackets>(this));
    }
    return *m_pWorker;
}

MpegIpReceive& MpegIpReceiveDb::GetWorker()
{
    // Takes the configuration lock because Worker() may create the worker and subscribe to it.
    ConfigLock config(m_ConfigMutex);
    return Worker();
}

bool MpegIpReceiveDb::HasWorker() const
{
    ConfigLock config(m_ConfigMutex);
    return m_pWorker != nullptr;
}

void MpegIpReceiveDb::StopWorker()
{
    // Cleared first so that the next enabled record sees run differ from m_WorkerRunning and tells
    // the worker to receive again.
    m_WorkerRunning = false;
    if (m_pWorker)
    {
        m_pWorker->SetReceiveState(Common::ENABLE_DISABLED);
        // Runs the worker's apply step at once, so the disabled state reaches the socket now
        // rather than at the next record.
        m_pWorker->UpdateInput(false);
    }
}

void MpegIpReceiveDb::Delete()
{
    m_Binding.Stop();
    StopRecord();
    // Each returns once no report of the worker runs this record any more.
    if (m_pWorker)
    {
        m_pWorker->UnsubscribeStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateMpegIpTsStatus>(this));
        m_pWorker->UnsubscribeMpegIpRtpStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateMpegIpRtpStatus>(this));
        m_pWorker->UnsubscribeIpFecStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateIpFecStatus>(this));
        m_pWorker->UnsubscribeIpStatus(Zu::MakeFunctor<&MpegIpReceiveDb::UpdateIpStatus>(this));
        m_pWorker->Unsubscribe(Zu::MakeFunctor<&MpegIpReceiveDb::SendPackets>(this));
    }

    Log("The MPEG/IP source is deleted successfully.", Logger::SEVERITY_DEBUG);
    // Alarms are cleared last, after no report can raise one again.
    ClearAllAlarms();
}

bool MpegIpReceiveDb::SetMpegIpSourceVar(const QorProto::MpegIpSource& record)
{
    MpegIpReceive& worker = Worker();
    bool changed = false;

    // A multicast source receives on its destination address: one that is not an address would
    // be taken as 0.0.0.0, which receives anything sent to the port.
    Zu::CIpAddress destination;
    // Example: a multicast record with destination "abc" gives addressValid false and usable
    // false. The error is logged only when the address or mode changed, or the source has just
    // been enabled, so repeating the same record does not log again.
    const bool unicast = Common::Translate(record.ipstreammode()) == Common::IP_STREAM_MODE_UNICAST;
    const bool addressValid = ParseAddress(record.destinationaddress(), destination);
    const bool usable = unicast || addressValid;
    const bool enabled = IsEnabledBy(record);
    if (!usable && (record.destinationaddress() != m_Record.destinationaddress() ||
                    record.ipstreammode() != m_Record.ipstreammode() || (enabled && !IsEnabled())))
    {
        Log("The destination address (" + record.destinationaddress() +
                ") is not an IPv4 address; the source is not started.",
            Logger::SEVERITY_ERROR);
    }

    if (StoreEnabled(record))
    {
        changed = true;
    }
    // An enabled multicast source with an invalid address gives run false, so the worker stays
    // disabled although the record is enabled.
    const bool run = enabled && usable;
    if (run != m_WorkerRunning)
    {
        m_WorkerRunning = run;
        worker.SetReceiveState(Common::Translate(run));
        changed = true;
    }

    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }

    if (record.networkinterfaceid() != m_Record.networkinterfaceid())
    {
        m_Binding.SetLink(record.networkinterfaceid());
        // The interface change reaches the worker only through ApplyLinks, which reports whether a
        // worker setting changed.
        changed |= ApplyLinks();
    }

    if (record.ipstreammode() != m_Record.ipstreammode())
    {
        worker.SetStreamMode(Common::Translate(record.ipstreammode()));
        changed = true;
    }

    // An invalid address is not handed over, so the worker keeps its previous destination; run
    // above already keeps the source stopped.
    if (record.destinationaddress() != m_Record.destinationaddress() && addressValid)
    {
        worker.SetDestinationIp(destination);
        changed = true;
    }

    // A port that fails CheckPort is ignored, and the worker keeps its previous port.
    if (record.destinationport() != m_Record.destinationport() && CheckPort("destinationPort", record.destinationport()))
    {
        worker.SetDestinationPort(static_cast<uint16_t>(record.destinationport()));
        changed = true;
    }

    if (record.fecstate() != m_Record.fecstate())
    {
        worker.HandleFecState(Common::Translate(record.fecstate()));
        changed = true;
    }

    if (record.igmp().mode() != m_Record.igmp().mode())
    {
        worker.SetIgmpFilterMode(MpegIp::Translate(record.igmp().mode()));
        changed = true;
    }

    // The first callback removes an address from the worker's filter and the second adds one;
    // changed is raised when ApplyIgmpFilterAddresses reports a change.
    if (ApplyIgmpFilterAddresses(
            IgmpAddresses(m_Record.igmp()), IgmpAddresses(record.igmp()),
            [&worker](const Zu::CIpAddress& address) { worker.RemoveIgmpFilterIp(address); },
            [&worker](const Zu::CIpAddress& address) { worker.AddIgmpFilterIp(address); }))
    {
        changed = true;
    }

    // A new stamp is a request. The flag is raised before the reset so that the next report
    // showing zero counters is not taken as loss.
    if (StampDiffers(record.rtpresetat(), m_Record.rtpresetat()))
    {
        m_CountersReset.store(true);
        worker.ResetRtpCounters();
    }
    if (StampDiffers(record.sendigmpreportat(), m_Record.sendigmpreportat()))
    {
        worker.SendIgmpReport();
    }

    // Copied last, so every comparison above is made against the previously applied record.
    m_Record.CopyFrom(record);
    return changed;
}

bool MpegIpReceiveDb::ApplyLinks()
{
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    // An unchanged view returns false without touching the worker.
    if (view.found == m_AppliedView.found && view.info == m_AppliedView.info)
    {
        return false;
    }
    if (view.found)
    {
        // The interface name, its address (which a unicast source receives on) and its link status
        // are handed to the worker.
        Worker().SetNic(view.info.name);
        Worker().SetNicIpAddress(Zu::CIpAddress(view.info.address));
        Worker().SetLinkStatus(view.info.linkStatus);
    }
    else if (m_AppliedView.found)
    {
        // Its records went: nothing is received on an interface the server no longer knows.
        Worker().SetLinkStatus(Common::LINK_STATUS_DOWN);
    }
    // Stored even when the view is not found, so a later return of the interface counts as a
    // change.
    m_AppliedView = view;
    return true;
}

void MpegIpReceiveDb::UpdateMpegIpStatusStream()
{
    QorProto::MpegIpSourceStatus status;
    QorProto::FecStatus* fec = status.mutable_fec();
    fec->set_rows(static_cast<uint32_t>(ConvertToGraphqlUInt(m_FecStatus.m_Rows)));
    fec->set_columns(static_cast<uint32_t>(ConvertToGraphqlUInt(m_FecStatus.m_Columns)));
    fec->set_corrected(static_cast<uint32_t>(ConvertToGraphqlUInt(m_FecStatus.m_Corrected)));
    fec->set_uncorrected(static_cast<uint32_t>(ConvertToGraphqlUInt(m_FecStatus.m_Uncorrected)));
    // The per-period corrected count is not tracked and is always published as 0.
    fec->set_correctedperperiod(0);
    fec->set_present(m_FecPresent.load());
    FillRtpStatus(m_RtpCounters, *status.mutable_rtp());
    status.set_encapsulation(MpegIp::Translate(m_Encapsulation.load()));
    PublishStatus<QorProto::MpegIpSourceStatusEvent>(STATUS_STREAM, status);
}

void MpegIpReceiveDb::UpdateMpegIpTsStatus(unsigned long bitrate)
{
    ReportTsBitrate(bitrate);
}

void MpegIpReceiveDb::UpdateMpegIpRtpStatus(const Qor::RtpCorrector::RtpCounters_t& counters)
{
    StatusLock lock(m_StatusMutex);
    if (!IsEnabled())
    {
        return;
    }
    // Unchanged counters clear the alarm. Changed counters raise it unless they are the first zero
    // counters after a reset, which consumes the reset flag, or FEC is present.
    const bool equal = counters == m_RtpCounters;
    if (equal)
    {
        ClearAlarm(ALARM_RTP_RECEPTION);
    }
    else if (m_CountersReset.load() && IsZero(counters))
    {
        // The counters fell back to zero because they were reset, not because packets were lost.
        m_CountersReset.store(false);
    }
    else if (!m_FecPresent.load())
    {
        RaiseAlarm(ALARM_RTP_RECEPTION);
    }
    // Only a change is stored and published, so a steady source publishes nothing each period.
    if (!equal)
    {
        m_RtpCounters = counters;
        UpdateMpegIpStatusStream();
    }
}

void MpegIpReceiveDb::UpdateIpFecStatus(const Qor::FecCorrector::FecStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (!IsEnabled())
    {
        return;
    }
    // An unchanged uncorrected count clears the alarm. A changed one raises it, except when it is
    // zero while a counter reset is pending.
    if (status.m_Uncorrected == m_FecStatus.m_Uncorrected)
    {
        ClearAlarm(ALARM_FEC_UNCORRECTED_PACKET);
    }
    else if (!(status.m_Uncorrected == 0 && m_CountersReset.load()))
    {
        RaiseAlarm(ALARM_FEC_UNCORRECTED_PACKET);
    }
    if (!(status == m_FecStatus))
    {
        // FEC counts as present only when the received-FEC count moved since the previous
        // differing report.
        m_FecPresent.store(status.m_FecReceived != m_FecStatus.m_FecReceived);
        m_FecStatus = status;
        UpdateMpegIpStatusStream();
    }
}

void MpegIpReceiveDb::UpdateIpStatus(const Qor::TsInputIp::IpStatus_t& status)
{
    // Reported on each IP status, so the datagram size follows the stream without a lock.
    ReportDatagramPackets(status.m_TsPacketsPerIpPacket);
    // The atomic is compared without the lock, so the status lock is taken only when the
    // encapsulation changes.
    if (status.m_Encapsulation != m_Encapsulation.load())
    {
        // Published at once: the write only queues the record for the status writer's thread,
        // and the lock is the one every status record is built under (held briefly, on a change).
        StatusLock lock(m_StatusMutex);
        m_Encapsulation.store(status.m_Encapsulation);
        UpdateMpegIpStatusStream();
    }
}
