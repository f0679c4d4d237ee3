#include "RtspReceiveDb.h"

#include "UrlText.h"

#include "DeviceManager.h"

#include "stream-status-event.pb.h"

RtspReceiveDb::RtspReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : EndpointRecord(KIND, "Rtsp.rxdb", id, context, locationLabel, {})
    , m_Worker(context.schedule)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
    , m_WorkerRunning(false)
{
    PublishStatus(QorProto::RTSP_CONNECTION_STATE_UNKNOWN);

    m_Worker.SubscribeRtspStatus(Zu::MakeFunctor<&RtspReceiveDb::UpdateRtspInputStatus>(this));
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&RtspReceiveDb::UpdateRtspStreamStatus>(this));
    m_Worker.SubscribeVideoAu(Zu::MakeFunctor<&RtspReceiveDb::SendVideoAu>(this));
    m_Worker.SubscribeVideoInfo(Zu::MakeFunctor<&RtspReceiveDb::SendVideoInfo>(this));
    m_Worker.SubscribeAudioAu(Zu::MakeFunctor<&RtspReceiveDb::SendAudioAu>(this));
    m_Worker.SubscribeAudioInfo(Zu::MakeFunctor<&RtspReceiveDb::SendAudioInfo>(this));

    Log("The Rtsp source is created successfully.", Logger::SEVERITY_DEBUG);
}

RtspReceiveDb::~RtspReceiveDb()
{
    Delete();
}

void RtspReceiveDb::StopWorker()
{
    m_Worker.Stop();
    m_WorkerRunning = false;
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void RtspReceiveDb::Delete()
{
    m_Binding.Stop();
    StopRecord();
    m_Worker.UnsubscribeRtspStatus(Zu::MakeFunctor<&RtspReceiveDb::UpdateRtspInputStatus>(this));
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&RtspReceiveDb::UpdateRtspStreamStatus>(this));
    m_Worker.UnsubscribeVideoAu(Zu::MakeFunctor<&RtspReceiveDb::SendVideoAu>(this));
    m_Worker.UnsubscribeVideoInfo(Zu::MakeFunctor<&RtspReceiveDb::SendVideoInfo>(this));
    m_Worker.UnsubscribeAudioAu(Zu::MakeFunctor<&RtspReceiveDb::SendAudioAu>(this));
    m_Worker.UnsubscribeAudioInfo(Zu::MakeFunctor<&RtspReceiveDb::SendAudioInfo>(this));
    Log("The Rtsp source is deleted successfully.", Logger::SEVERITY_DEBUG);
}

Qor::RtspTransportMode_e RtspReceiveDb::TranslateTransportMode(QorProto::RtspSource_TransportMode mode)
{
    switch (mode)
    {
    // Unset reads as TCP always, as it does in a first record (the worker starts on TCP): a
    // record changed back to unset does not land on a third transport nobody asked for.
    case QorProto::RtspSource_TransportMode_RTSP_UNKNOWN_MODE:
    case QorProto::RtspSource_TransportMode_RTSP_TCP_MODE:
        return Qor::RTSP_TRANSPORT_MODE_TCP;
    case QorProto::RtspSource_TransportMode_RTSP_UDP_MODE:
        return Qor::RTSP_TRANSPORT_MODE_UDP;
    default:
        return Qor::RTSP_TRANSPORT_MODE_OTHER;
    }
}

NetworkBinding::Options_t RtspReceiveDb::BindingOptions()
{
    // A camera is reached through the device's name servers; there is no interface to follow.
    NetworkBinding::Options_t options;
    options.nameServers = NetworkBinding::NAME_SERVERS_DEVICE;
    return options;
}

bool RtspReceiveDb::IsLiteral(const std::string& address, std::string& host)
{
    Zu::CIpAddress ipv4;
    if (address.empty() || UrlText::IsIpv6Address(address))
    {
        host = address;
        return true;
    }
    if (ParseAddress(address, ipv4))
    {
        host = ipv4.GetIp(false);
        return true;
    }
    return false;
}

bool RtspReceiveDb::ApplyLinks()
{
    std::string host;
    if (!IsLiteral(m_Address, host))
    {
        // A name with no address yet leaves the worker without a host: it is not started, so
        // nothing goes to the mark of an unresolved host.
        const NetworkBinding::View_t& view = m_Binding.GetView(0);
        host = view.HostHeld() ? std::string() : view.address;
    }
    bool changed = false;
    if (host != m_WorkerHost)
    {
        m_WorkerHost = host;
        m_Worker.SetHost(m_WorkerHost);
        changed = true;
    }
    return ApplyRunState() || changed;
}

bool RtspReceiveDb::ApplyRunState()
{
    const bool run = IsEnabled() && m_PortUsable && !m_WorkerHost.empty();
    if (run == m_WorkerRunning)
    {
        return false;
    }
    m_WorkerRunning = run;
    m_Worker.SetReceiveState(Common::Translate(run));
    return true;
}

bool RtspReceiveDb::SetRtspSourceVar(const QorProto::RtspSource& record)
{
    bool changed = false;
    const bool enabled = IsEnabledBy(record);
    const bool portUsable = record.port() <= 65535;
    if (!portUsable && (record.port() != m_Record.port() || (enabled && !IsEnabled())))
    {
        Log("The port " + std::to_string(record.port()) + " is not a port (0 to 65535); the source is not started.",
            Logger::SEVERITY_ERROR);
    }
    if (StoreEnabled(record))
    {
        changed = true;
    }
    m_PortUsable = portUsable;
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    if (record.username() != m_Record.username())
    {
        m_Worker.SetUserName(record.username());
        changed = true;
    }
    if (record.passphrase() != m_Record.passphrase())
    {
        m_Worker.SetUserPwd(record.passphrase());
        changed = true;
    }
    if (record.address() != m_Record.address())
    {
        // A name is resolved off this path: the source starts once the answer comes.
        std::string literal;
        m_Address = record.address();
        m_Binding.SetLink(std::string(), IsLiteral(m_Address, literal) ? std::string() : m_Address);
        ApplyLinks();
        changed = true;
    }
    if (record.port() != m_Record.port())
    {
        if (portUsable)
        {
            m_Worker.SetPort(static_cast<uint16_t>(record.port()));
        }
        changed = true;
    }
    if (record.path() != m_Record.path())
    {
        m_Worker.SetPath(record.path());
        changed = true;
    }
    if (record.transportmode() != m_Record.transportmode())
    {
        m_Worker.SetTransportMode(TranslateTransportMode(record.transportmode()));
        changed = true;
    }
    if (enabled && portUsable && record.address().empty() && (record.address() != m_Record.address() || !IsEnabled()))
    {
        Log("The source has no address; it is not started.", Logger::SEVERITY_ERROR);
    }
    changed |= ApplyRunState();
    m_Record.CopyFrom(record);
    return changed;
}

void RtspReceiveDb::PublishDisabled()
{
    EndpointRecord::PublishDisabled();
    PublishStreamStatus(0);
}

void RtspReceiveDb::PublishStatus(int state)
{
    QorProto::RtspSourceStatus status;
    status.set_connectionstate(static_cast<QorProto::RtspConnectionState>(state));
    EndpointDbBase::PublishStatus<QorProto::RtspSourceStatusEvent>(STATUS_STREAM, status);
}

void RtspReceiveDb::PublishStreamStatus(unsigned long bitrate)
{
    QorProto::StreamStatus status;
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    EndpointDbBase::PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
}

void RtspReceiveDb::UpdateRtspInputStatus(int state)
{
    PublishStatus(state);
}

void RtspReceiveDb::UpdateRtspStreamStatus(unsigned long bitrate)
{
    PublishStreamStatus(bitrate);
}

std::string RtspReceiveDb::GetWorkerHost() const
{
    ConfigLock config(m_ConfigMutex);
    return m_WorkerHost;
}
