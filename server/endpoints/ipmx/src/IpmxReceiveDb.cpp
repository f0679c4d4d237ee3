/*
 * Applies IpmxSource records to an IpmxReceive worker and relays the worker's media and status.
 * SetIpmxSourceVar compares each incoming record with m_Record, the last applied one, and pushes
 * only the changed fields into the worker. It returns whether the worker needs the UpdateInput
 * call that ApplyWorker issues. ApplyLinks turns the binding's interface views into per-leg NIC
 * settings and skips any leg whose view is unchanged. The worker calls back the Send methods,
 * which forward to m_VideoUnits and its siblings only while enabled, and the status methods, which
 * publish under m_StatusMutex; m_State keeps the last published connection state so that repeats
 * are dropped.
 */
#include "IpmxReceiveDb.h"

#include "stream-status-event.pb.h"

namespace
{
// Fixed visiting order of the two legs: ApplyLinks maps LEG_VIDEO to index 0 and the other leg to
// 1, matching the order of the links SetIpmxSourceVar gives the binding.
const IpmxReceive::Leg_e LEGS[] = {IpmxReceive::LEG_VIDEO, IpmxReceive::LEG_AUDIO};
} // namespace

IpmxReceiveDb::IpmxReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : IpmxRecordBase(KIND, "ipmx.rxdb", id, context, locationLabel)
    , m_Worker(context.schedule)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, NetworkBinding::Options_t(), BindingChanged())
    , m_WorkerRunning(false)
    , m_SenderUsable(true)
    , m_State(QorProto::IPMX_CONNECTION_STATE_INVALID)
{
    {
        // INVALID is published before any worker subscription exists, so the status stream has a
        // value from creation on, and a later worker report of INVALID is dropped by
        // PublishStateLocked as a repeat.
        StatusLock lock(m_StatusMutex);
        QorProto::IpmxSourceStatus status;
        status.set_connectionstate(m_State);
        PublishStatus<QorProto::IpmxSourceStatusEvent>(STATUS_STREAM, status);
    }
    m_Worker.SubscribeIpmxStatus(Zu::MakeFunctor<&IpmxReceiveDb::UpdateIpmxInputStatus>(this));
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&IpmxReceiveDb::UpdateIpmxStreamStatus>(this));
    m_Worker.SubscribeVideoAu(Zu::MakeFunctor<&IpmxReceiveDb::SendVideoAu>(this));
    m_Worker.SubscribeVideoInfo(Zu::MakeFunctor<&IpmxReceiveDb::SendVideoInfo>(this));
    m_Worker.SubscribeAudioAu(Zu::MakeFunctor<&IpmxReceiveDb::SendAudioAu>(this));
    m_Worker.SubscribeAudioInfo(Zu::MakeFunctor<&IpmxReceiveDb::SendAudioInfo>(this));
    Log("The IPMX source is created successfully.", Logger::SEVERITY_DEBUG);
}

IpmxReceiveDb::~IpmxReceiveDb()
{
    Delete();
}

void IpmxReceiveDb::Delete()
{
    m_Binding.Stop();
    StopRecord();
    // Each returns once no call of the worker runs this record any more.
    m_Worker.UnsubscribeIpmxStatus(Zu::MakeFunctor<&IpmxReceiveDb::UpdateIpmxInputStatus>(this));
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&IpmxReceiveDb::UpdateIpmxStreamStatus>(this));
    m_Worker.UnsubscribeVideoAu(Zu::MakeFunctor<&IpmxReceiveDb::SendVideoAu>(this));
    m_Worker.UnsubscribeVideoInfo(Zu::MakeFunctor<&IpmxReceiveDb::SendVideoInfo>(this));
    m_Worker.UnsubscribeAudioAu(Zu::MakeFunctor<&IpmxReceiveDb::SendAudioAu>(this));
    m_Worker.UnsubscribeAudioInfo(Zu::MakeFunctor<&IpmxReceiveDb::SendAudioInfo>(this));
    Log("The IPMX source is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

void IpmxReceiveDb::StopWorker()
{
    // Clearing m_WorkerRunning makes the next SetIpmxSourceVar that finds the source runnable call
    // SetReceiveState again, instead of treating that as no change.
    m_WorkerRunning = false;
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void IpmxReceiveDb::PublishDisabled()
{
    EndpointRecord::PublishDisabled();
    StatusLock lock(m_StatusMutex);
    // Publishing bitrate 0 after the base class's disabled publication keeps the stream status
    // from holding the last reported rate.
    PublishStreamStatusLocked(0);
}

// ---- configuration ---------------------------------------------------------------------------
const std::string& IpmxReceiveDb::LegInterfaceId(const QorProto::IpmxSource& record, IpmxReceive::Leg_e leg)
{
    // Returns a reference into record, valid only as long as record is.
    return leg == IpmxReceive::LEG_VIDEO ? record.videonetworkinterfaceid() : record.audionetworkinterfaceid();
}

bool IpmxReceiveDb::SetIpmxSourceVar(const QorProto::IpmxSource& record)
{
    bool changed = false;

    // Every comparison below is against m_Record, the previously applied record. m_Record is
    // overwritten only at the end; moving CopyFrom earlier would make every field compare equal.
    if (record.selectedipmxsource() != m_Record.selectedipmxsource())
    {
        const std::string& text = record.selectedipmxsource();
        Zu::CIpAddress sender;
        // An empty text keeps the default-constructed sender and counts as usable. A bad text
        // leaves the worker's old sender in place but clears m_SenderUsable, which stops the
        // worker below.
        m_SenderUsable = text.empty() || ParseAddress(text, sender);
        if (m_SenderUsable)
        {
            m_Worker.SetSender(sender);
            changed = true;
        }
        else
        {
            Log("The selected IPMX source (" + text + ") is not an IPv4 address; the source is not started.",
                Logger::SEVERITY_ERROR);
        }
    }

    if (StoreEnabled(record))
    {
        changed = true;
    }
    // Example: the source is enabled but the sender text is not IPv4, so run is false. If
    // m_WorkerRunning was true, the worker gets the disabled state and changed is true. Only such
    // a transition calls SetReceiveState.
    const bool run = IsEnabled() && m_SenderUsable;
    if (run != m_WorkerRunning)
    {
        m_WorkerRunning = run;
        m_Worker.SetReceiveState(Common::Translate(run));
        changed = true;
    }

    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }

    if (record.videonetworkinterfaceid() != m_Record.videonetworkinterfaceid() ||
        record.audionetworkinterfaceid() != m_Record.audionetworkinterfaceid())
    {
        // Both links are replaced together when either ID changes, video first, in the order
        // ApplyLinks indexes them.
        m_Binding.SetLinks({NetworkBinding::Link_t{record.videonetworkinterfaceid(), std::string()},
                            NetworkBinding::Link_t{record.audionetworkinterfaceid(), std::string()}});
        changed |= ApplyLinks();
    }
    for (IpmxReceive::Leg_e leg : LEGS)
    {
        const bool video = leg == IpmxReceive::LEG_VIDEO;
        const std::string& address = video ? record.videoipaddress() : record.audioipaddress();
        if (address != (video ? m_Record.videoipaddress() : m_Record.audioipaddress()))
        {
            // An unparseable address is logged and the default address is passed on, so the leg
            // still counts as changed.
            m_Worker.SetIp(leg, LegAddress(address, video, "address", "receives nothing"));
            changed = true;
        }
        const uint32_t port = video ? record.videoport() : record.audioport();
        if (port != (video ? m_Record.videoport() : m_Record.audioport()))
        {
            // Example: the video port goes from 5004 to 70000. LegPort logs once and returns 0,
            // SetPort gets 0 so the leg receives nothing, and changed is still true.
            m_Worker.SetPort(leg, LegPort(port, video, "receives nothing"));
            changed = true;
        }
        const QorProto::IpStreamMode mode = video ? record.videoipstreammode() : record.audioipstreammode();
        if (mode != (video ? m_Record.videoipstreammode() : m_Record.audioipstreammode()))
        {
            m_Worker.SetStreamMode(leg, Common::Translate(mode));
            changed = true;
        }
    }

    m_Record.CopyFrom(record);
    return changed;
}

bool IpmxReceiveDb::ApplyLinks()
{
    bool changed = false;
    for (IpmxReceive::Leg_e leg : LEGS)
    {
        const size_t i = leg == IpmxReceive::LEG_VIDEO ? 0 : 1;
        const NetworkBinding::View_t& view = m_Binding.GetView(i);
        NetworkBinding::View_t& applied = m_AppliedViews[i];
        // A leg is skipped only if it was applied before (m_LegSet) and its view is unchanged.
        // m_LegSet makes the first call apply both legs even when a view equals the
        // default-constructed applied one.
        if (view.found == applied.found && view.info == applied.info && m_LegSet[i])
        {
            continue;
        }
        if (view.found)
        {
            m_Worker.SetNic(leg, view.info.name);
            m_Worker.SetNicIpAddress(leg, Zu::CIpAddress(view.info.address));
            m_Worker.SetLinkStatus(leg, view.info.linkStatus);
        }
        else
        {
            // Not received until the interface's records arrive (the binding brings them).
            m_Worker.SetNic(leg, "");
        }
        applied = view;
        m_LegSet[i] = true;
        changed = true;
    }
    return changed;
}

// ---- media and status ------------------------------------------------------------------------
void IpmxReceiveDb::SendVideoAu(const Qor::AccessUnit& unit)
{
    // Units and codec information that arrive while the source is disabled are dropped, not
    // queued.
    if (IsEnabled())
    {
        m_VideoUnits(unit);
    }
}

void IpmxReceiveDb::SendVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    if (IsEnabled())
    {
        m_VideoInfos(info);
    }
}

void IpmxReceiveDb::SendAudioAu(const Qor::AccessUnit& unit)
{
    if (IsEnabled())
    {
        m_AudioUnits(unit);
    }
}

void IpmxReceiveDb::SendAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    if (IsEnabled())
    {
        m_AudioInfos(info);
    }
}

void IpmxReceiveDb::UpdateIpmxStreamStatus(unsigned long bitrate)
{
    StatusLock lock(m_StatusMutex);
    PublishStreamStatusLocked(bitrate);
}

void IpmxReceiveDb::UpdateIpmxInputStatus(int state)
{
    StatusLock lock(m_StatusMutex);
    // The worker's int is cast to the connection-state enum without a check; PublishStateLocked
    // then publishes only a value that differs from m_State.
    PublishStateLocked(static_cast<QorProto::IpmxConnectionState>(state));
}

QorProto::IpmxConnectionState IpmxReceiveDb::GetConnectionState()
{
    StatusLock lock(m_StatusMutex);
    return m_State;
}

void IpmxReceiveDb::PublishStateLocked(QorProto::IpmxConnectionState state)
{
    if (state == m_State)
    {
        return;
    }
    m_State = state;
    QorProto::IpmxSourceStatus status;
    status.set_connectionstate(state);
    PublishStatus<QorProto::IpmxSourceStatusEvent>(STATUS_STREAM, status);
}

void IpmxReceiveDb::PublishStreamStatusLocked(uint64_t bitrate)
{
    QorProto::StreamStatus status;
    // The bitrate is widened to 64 bits, passed through ConvertToGraphqlUInt, then narrowed to
    // uint32_t for the status field.
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
}
