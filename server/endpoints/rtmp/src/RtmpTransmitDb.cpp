/*
 * Runs one RTMP destination record: it compares each incoming record with the applied one,
 * forwards changed settings and the enable state to its RtmpTransmit worker, and passes the
 * route's media on while enabled. A one-second timer and the worker's output-change callback both
 * update, under the status lock, a connection state derived from the worker's configuration, the
 * units counted since the last tick and the output's drop count. Bitrate comes from SentBitrate
 * fed with each unit's size and a clock tick. Delete stops the binding and timer first, so no
 * report runs during teardown.
 */
#include "RtmpTransmitDb.h"

#include "stream-status-event.pb.h"

#include "ZuTime.h"

RtmpTransmitDb::RtmpTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : EndpointRecord(KIND, "rtmp.txdb", id, context, locationLabel, {})
    , m_Timer(context.schedule)
    , m_Clock(&Zu::Time::GetTicks27M)
    , m_Units(0)
    , m_LastDropped(0)
    , m_Sending(false)
    , m_State(QorProto::RTMP_CONNECTION_STATE_UNKNOWN)
    , m_StatePublished(false)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
{
    {
        StatusLock lock(m_StatusMutex);
        // Forced because m_State already starts at UNKNOWN, and an unforced call would skip the
        // first publication.
        PublishStatusLocked(true);
    }
    m_Worker.SubscribeRtmpStatus(Zu::MakeFunctor<&RtmpTransmitDb::UpdateRtmpOutputStatus>(this));
    m_Timer.Start(Zu::MakeFunctor<&RtmpTransmitDb::UpdateRtmpStatus>(this), STATUS_PERIOD_MS);
    Log("The RTMP destination is created successfully.", Logger::SEVERITY_DEBUG);
}

RtmpTransmitDb::~RtmpTransmitDb()
{
    Delete();
}

void RtmpTransmitDb::StopWorker()
{
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
}

// The timer is stopped before unsubscribing, so neither status path can run once teardown reaches
// the worker.
void RtmpTransmitDb::Delete()
{
    m_Binding.Stop();
    m_Timer.Stop();
    StopRecord();
    m_Worker.UnsubscribeRtmpStatus(Zu::MakeFunctor<&RtmpTransmitDb::UpdateRtmpOutputStatus>(this));
    m_Bitrate.Reset();
    Log("The RTMP destination is deleted successfully.", Logger::SEVERITY_DEBUG);
}

// Each field is compared with m_Record, the record applied last, which is replaced only at the
// end. A label change alone does not count as a change.
bool RtmpTransmitDb::SetRtmpDestinationVar(const QorProto::RtmpDestination& record)
{
    bool changed = false;
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    if (record.networkinterfaceid() != m_Record.networkinterfaceid())
    {
        m_Binding.SetLink(record.networkinterfaceid());
        // Counts as a change only when the binding resolves the link to a name different from the
        // one the worker already has.
        changed |= TakeInterfaceName();
    }
    if (record.url() != m_Record.url())
    {
        m_Worker.SetUrl(record.url());
        changed = true;
    }
    if (record.streamkey() != m_Record.streamkey())
    {
        m_Worker.SetStreamKey(record.streamkey());
        changed = true;
    }
    if (record.username() != m_Record.username())
    {
        m_Worker.SetUserName(record.username());
        changed = true;
    }
    if (record.password() != m_Record.password())
    {
        m_Worker.SetPassword(record.password());
        changed = true;
    }
    // Last: the output an enabling makes is configured with the settings above, not the old ones.
    if (StoreEnabled(record))
    {
        m_Worker.SetTransmitState(Common::Translate(IsEnabled()));
        changed = true;
    }
    m_Record.CopyFrom(record);
    return changed;
}

NetworkBinding::Options_t RtmpTransmitDb::BindingOptions()
{
    NetworkBinding::Options_t options;
    options.lookup = NETWORK_LOOKUP_STATUS;
    return options;
}

bool RtmpTransmitDb::TakeInterfaceName()
{
    // Only the binding's first view is used. When it is not found, the previous name stays with
    // the worker.
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    if (!view.found || view.info.name == m_WorkerNic)
    {
        return false;
    }
    m_WorkerNic = view.info.name;
    m_Worker.SetNic(m_WorkerNic);
    return true;
}

bool RtmpTransmitDb::ApplyLinks()
{
    // The media library's RTMP client cannot bind to an interface: the name is kept for the
    // next output the record builds, and a running output stays as it is.
    TakeInterfaceName();
    return false;
}

void RtmpTransmitDb::CountUnit(const Qor::AccessUnit& unit)
{
    // The relaxed increment only needs an exact count, and UpdateRtmpStatus takes that count with
    // exchange.
    m_Bitrate.Add(unit.GetSize(), m_Clock.load()());
    m_Units.fetch_add(1, std::memory_order_relaxed);
}

void RtmpTransmitDb::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // While disabled, units are neither handed on nor counted, so the next report sees zero units.
    if (!IsEnabled())
    {
        return;
    }
    m_Worker.PutVideoAccessUnit(unit);
    CountUnit(unit);
}

void RtmpTransmitDb::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    // Codec information that arrives while disabled never reaches the worker, so it is not part of
    // what a later output receives.
    if (IsEnabled())
    {
        m_Worker.PutVideoInfo(info);
    }
}

void RtmpTransmitDb::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    if (!IsEnabled())
    {
        return;
    }
    m_Worker.PutAudioAccessUnit(unit);
    CountUnit(unit);
}

void RtmpTransmitDb::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    if (IsEnabled())
    {
        m_Worker.PutAudioInfo(info);
    }
}

void RtmpTransmitDb::PublishStreamStatus(uint64_t bitrate)
{
    QorProto::StreamStatus status;
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
}

// Disabled gives UNKNOWN. Enabled without a configured output gives INVALID. Configured gives
// CONNECTED when the last period was sending, otherwise CONNECTING; for example, an enabled,
// configured output that received no units reads CONNECTING.
void RtmpTransmitDb::PublishStatusLocked(bool force)
{
    QorProto::RtmpConnectionState state = QorProto::RTMP_CONNECTION_STATE_UNKNOWN;
    if (IsEnabled())
    {
        if (!m_Worker.IsConfigured())
        {
            state = QorProto::RTMP_CONNECTION_STATE_INVALID;
        }
        else
        {
            state = m_Sending ? QorProto::RTMP_CONNECTION_STATE_CONNECTED : QorProto::RTMP_CONNECTION_STATE_CONNECTING;
        }
    }
    // An unchanged state is published only once; later calls repeat it only with force.
    if (!force && m_StatePublished && state == m_State.load())
    {
        return;
    }
    m_State.store(state);
    m_StatePublished = true;
    QorProto::RtmpDestinationStatus status;
    status.set_connectionstate(state);
    PublishStatus<QorProto::RtmpDestinationStatusEvent>(STATUS_STREAM, status);
}

void RtmpTransmitDb::UpdateRtmpStatus()
{
    StatusLock lock(m_StatusMutex);
    const uint64_t units = m_Units.exchange(0);
    const uint64_t dropped = m_Worker.GetDroppedUnits();
    // Sending needs units and no new drops. For example, 40 units with drops still at 7 means
    // sending, while 40 units with drops rising from 7 to 9 does not, and neither does zero units.
    m_Sending = units != 0 && dropped == m_LastDropped;
    m_LastDropped = dropped;
    if (IsEnabled())
    {
        uint64_t bitrate = 0;
        // Tick decides whether a value is due, and the result is published only while enabled.
        if (m_Bitrate.Tick(bitrate))
        {
            PublishStreamStatus(bitrate);
        }
    }
    PublishStatusLocked(false);
}

void RtmpTransmitDb::UpdateRtmpOutputStatus()
{
    StatusLock lock(m_StatusMutex);
    // A new output has dropped nothing yet and sent nothing.
    m_LastDropped = m_Worker.GetDroppedUnits();
    m_Sending = false;
    PublishStatusLocked(false);
}

void RtmpTransmitDb::PublishDisabled()
{
    // The base class runs first. The bitrate is then zeroed, and the state, which now reads
    // UNKNOWN, is published if it changed.
    EndpointRecord::PublishDisabled();
    StatusLock lock(m_StatusMutex);
    m_Bitrate.Reset();
    PublishStreamStatus(0);
    PublishStatusLocked(false);
}

QorProto::RtmpConnectionState RtmpTransmitDb::GetConnectionState() const
{
    return m_State.load();
}
