/*
 * Keeps one IPMX destination's configuration and drives its IpmxTransmit worker: each record is
 * diffed field by field into the worker, each leg (video, audio) is bound to an interface through
 * NetworkBinding and to that interface's raw output from the server's output map, and route access
 * units reach the worker only while enabled. SetIpmxDestinationVar, ApplyLinks and the status
 * timer all go through SelectLeg, which either applies a leg or records it in
 * m_PendingInterface/m_AwaitingOutput so a later call can retry it. The timer tries the
 * configuration lock, follows output changes, then publishes the connection state and bitrate
 * under the status lock. The configuration lock is always taken before the status lock.
 */
#include "IpmxTransmitDb.h"

#include "stream-status-event.pb.h"

#include "ZuTime.h"

namespace
{
// Video comes before audio; the binding's views use the same order, index 0 for video and 1 for
// audio.
const IpmxTransmit::Leg_e LEGS[] = {IpmxTransmit::LEG_VIDEO, IpmxTransmit::LEG_AUDIO};
} // namespace

IpmxTransmitDb::IpmxTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : IpmxRecordBase(KIND, "ipmx.txdb", id, context, locationLabel)
    , m_Outputs(context.outputs)
    , m_StatusTimer(context.schedule)
    , m_Clock(&Zu::Time::GetTicks1M)
    , m_AwaitingOutput{false, false}
    , m_State(QorProto::IPMX_CONNECTION_STATE_INVALID)
    , m_HaveLastBytes(false)
    , m_LastBytes(0)
    , m_LastTime(0)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
{
    {
        // PublishStateLocked skips unchanged states, so the initial invalid state is published
        // here directly. Without this, a destination that stays invalid would never write a status
        // event.
        StatusLock lock(m_StatusMutex);
        QorProto::IpmxDestinationStatus status;
        status.set_connectionstate(m_State);
        PublishStatus<QorProto::IpmxDestinationStatusEvent>(STATUS_STREAM, status);
    }
    // The timer starts after the first event, so its first tick compares against a state that has
    // already been published.
    m_StatusTimer.Start(Zu::MakeFunctor<&IpmxTransmitDb::UpdateIpmxStatus>(this), STATUS_PERIOD_MS);
    Log("The IPMX destination is created successfully.", Logger::SEVERITY_DEBUG);
}

IpmxTransmitDb::~IpmxTransmitDb()
{
    Delete();
}

void IpmxTransmitDb::Delete()
{
    // The binding stops first so no interface change can reach ApplyLinks. The timer stops next so
    // no tick overlaps the teardown. The state is then recomputed from what the worker is left
    // with after StopRecord.
    m_Binding.Stop();
    m_StatusTimer.Stop();
    StopRecord();
    {
        // Lock order is configuration, then status, as in the timer; reversing it here could
        // deadlock against a tick.
        ConfigLock config(m_ConfigMutex);
        const QorProto::IpmxConnectionState state = ComputeState();
        StatusLock lock(m_StatusMutex);
        PublishStateLocked(state);
    }
    Log("The IPMX destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

void IpmxTransmitDb::StopWorker()
{
    // Disables transmission and applies it with the same ResetOutput(false) call that ApplyWorker
    // makes.
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    m_Worker.ResetOutput(false);
}

void IpmxTransmitDb::PublishDisabled()
{
    EndpointRecord::PublishDisabled();
    const QorProto::IpmxConnectionState state = ComputeState();
    StatusLock lock(m_StatusMutex);
    PublishStateLocked(state);
    // The bitrate 0 is published once, here. Clearing m_HaveLastBytes makes the first enabled tick
    // only take a sample, so bytes counted before the disable are never divided over the pause.
    PublishStreamStatusLocked(0);
    m_HaveLastBytes = false;
}

// ---- route side ------------------------------------------------------------------------------
void IpmxTransmitDb::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // Only the enabled flag is read on the route's threads; units arriving while disabled are
    // dropped.
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutVideoAccessUnit(unit);
    }
}

void IpmxTransmitDb::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutVideoInfo(info);
    }
}

void IpmxTransmitDb::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutAudioAccessUnit(unit);
    }
}

void IpmxTransmitDb::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutAudioInfo(info);
    }
}

// ---- configuration ---------------------------------------------------------------------------
const std::string& IpmxTransmitDb::LegInterfaceId(const QorProto::IpmxDestination& record, IpmxTransmit::Leg_e leg)
{
    // Any leg other than video reads the audio fields.
    return leg == IpmxTransmit::LEG_VIDEO ? record.videonetworkinterfaceid() : record.audionetworkinterfaceid();
}

bool IpmxTransmitDb::SetIpmxDestinationVar(const QorProto::IpmxDestination& record)
{
    bool changed = false;
    // StoreEnabled is true only when the enabled flag changed.
    if (StoreEnabled(record))
    {
        m_Worker.SetTransmitState(Common::Translate(IsEnabled()));
        changed = true;
    }
    if (record.label() != m_Record.label())
    {
        StoreDeviceLabel(record.label());
    }
    // Links are handed over on every record, in view order, even when they are unchanged.
    m_Binding.SetLinks({NetworkBinding::Link_t{record.videonetworkinterfaceid(), std::string()},
                        NetworkBinding::Link_t{record.audionetworkinterfaceid(), std::string()}});
    for (IpmxTransmit::Leg_e leg : LEGS)
    {
        const bool video = leg == IpmxTransmit::LEG_VIDEO;
        const std::string& interfaceId = LegInterfaceId(record, leg);
        // m_Record still holds the previous record until the CopyFrom at the end, so every
        // comparison here needs that copy to come last.
        if (interfaceId != LegInterfaceId(m_Record, leg))
        {
            // Clearing the wait state first makes SelectLeg log a missing output again for the new
            // interface id.
            m_PendingInterface[leg].clear();
            m_AwaitingOutput[leg] = false;
            // A false result means the leg is pending: the worker keeps its previous interface and
            // nothing counts as changed.
            changed |= SelectLeg(leg, interfaceId);
        }
        const std::string& address = video ? record.videoipaddress() : record.audioipaddress();
        if (address != (video ? m_Record.videoipaddress() : m_Record.audioipaddress()))
        {
            m_Worker.SetIp(leg, LegAddress(address, video, "destination address", "sends nothing"));
            changed = true;
        }
        const uint32_t port = video ? record.videoport() : record.audioport();
        if (port != (video ? m_Record.videoport() : m_Record.audioport()))
        {
            m_Worker.SetPort(leg, LegPort(port, video, "sends nothing"));
            changed = true;
        }
    }
    m_Record.CopyFrom(record);
    return changed;
}

bool IpmxTransmitDb::SelectLeg(IpmxTransmit::Leg_e leg, const std::string& interfaceId)
{
    // An empty id detaches the leg and returns true, so the caller resets the output.
    if (interfaceId.empty())
    {
        // The leg names no interface any more: it sends nothing.
        m_PendingInterface[leg].clear();
        m_AwaitingOutput[leg] = false;
        m_Worker.SetNic(leg, "", nullptr, Zu::CMacAddress(), Zu::CIpAddress(), Zu::CIpAddress(), Zu::CIpAddress());
        return true;
    }
    const NetworkBinding::View_t& view = m_Binding.GetView(leg == IpmxTransmit::LEG_VIDEO ? 0 : 1);
    if (!view.found)
    {
        m_PendingInterface[leg] = interfaceId;
        m_AwaitingOutput[leg] = false;
        return false;
    }
    const NetworkInfo_t& info = view.info;
    const std::shared_ptr<NetworkAdapterOutput> adapter = m_Outputs.Find(info.name);
    std::shared_ptr<Qor::NetOutputIf> output;
    if (adapter)
    {
        output = adapter->GetOutput();
    }
    if (!output)
    {
        // Logs once per wait. For example, the first call with "if-a" logs and sets
        // m_AwaitingOutput; each following timer tick with the same id stays silent until the id
        // changes or the output appears.
        if (m_PendingInterface[leg] != interfaceId || !m_AwaitingOutput[leg])
        {
            Log("The adapter(" + info.name + ") has not yet created an instance.", Logger::SEVERITY_ERROR);
        }
        m_PendingInterface[leg] = interfaceId;
        m_AwaitingOutput[leg] = true;
        return false;
    }
    m_PendingInterface[leg].clear();
    m_AwaitingOutput[leg] = false;
    // The applied view is updated only on success, so ApplyLinks compares against the view the
    // worker actually uses.
    m_AppliedViews[leg == IpmxTransmit::LEG_VIDEO ? 0 : 1] = view;
    m_Worker.SetNic(leg, info.name, output, Zu::CMacAddress(info.mac), Zu::CIpAddress(info.address),
                    Zu::CIpAddress(info.netmask), Zu::CIpAddress(info.gateway));
    return true;
}

bool IpmxTransmitDb::IsLegPending(IpmxTransmit::Leg_e leg) const
{
    ConfigLock config(m_ConfigMutex);
    // True both while the interface records are missing and while only the raw output is missing.
    return !m_PendingInterface[leg].empty();
}

NetworkBinding::Options_t IpmxTransmitDb::BindingOptions()
{
    NetworkBinding::Options_t options;
    options.lookup = NETWORK_LOOKUP_STATUS;
    return options;
}

bool IpmxTransmitDb::ApplyLinks()
{
    bool changed = false;
    for (IpmxTransmit::Leg_e leg : LEGS)
    {
        const NetworkBinding::View_t& view = m_Binding.GetView(leg == IpmxTransmit::LEG_VIDEO ? 0 : 1);
        NetworkBinding::View_t& applied = m_AppliedViews[leg == IpmxTransmit::LEG_VIDEO ? 0 : 1];
        const std::string& interfaceId = LegInterfaceId(m_Record, leg);
        // Skipped when the leg names no interface, when the binding has no view, or when the view
        // equals the applied one and nothing is pending.
        if (interfaceId.empty() || !view.found || (view.info == applied.info && m_PendingInterface[leg].empty()))
        {
            // Records that went leave the leg on what it had until they come back.
            continue;
        }
        // A different adapter name or MAC needs a new output. Otherwise only the addresses moved,
        // and the current output keeps running with the new source addresses.
        if (!m_PendingInterface[leg].empty() || view.info.name != m_Worker.GetNic(leg) ||
            view.info.mac != applied.info.mac)
        {
            // A leg whose records came late, whose interface is another one now, or whose MAC
            // changed: taken with its output.
            changed |= SelectLeg(leg, interfaceId);
            continue;
        }
        m_Worker.UpdateSelectedNicSourceIp(leg, Zu::CIpAddress(view.info.address), Zu::CIpAddress(view.info.netmask),
                                           Zu::CIpAddress(view.info.gateway));
        applied = view;
        changed = true;
    }
    return changed;
}

bool IpmxTransmitDb::FollowOutputs()
{
    bool changed = false;
    for (IpmxTransmit::Leg_e leg : LEGS)
    {
        const std::string& interfaceId = LegInterfaceId(m_Record, leg);
        // A leg waiting for its output is retried on every tick until SelectLeg succeeds.
        if (m_AwaitingOutput[leg])
        {
            if (SelectLeg(leg, interfaceId))
            {
                Log("The adapter of the interface ID(" + interfaceId + ") is available now.", Logger::SEVERITY_DEBUG);
                changed = true;
            }
            continue;
        }
        const std::string name = m_Worker.GetNic(leg);
        // Legs without an interface, or still missing their records, are left to ApplyLinks.
        if (name.empty() || !m_PendingInterface[leg].empty())
        {
            continue;
        }
        const std::shared_ptr<NetworkAdapterOutput> adapter = m_Outputs.Find(name);
        const std::shared_ptr<Qor::NetOutputIf> output = adapter ? adapter->GetOutput() : nullptr;
        // Comparing pointers detects an output that was replaced, as well as one that went away
        // (null against non-null).
        if (output == m_Worker.GetNetOutput(leg))
        {
            continue;
        }
        // The interface's output was replaced or went away: take the current one, or wait for it.
        changed |= SelectLeg(leg, interfaceId);
        // When the adapter's output is gone, SelectLeg returns false and leaves the old output in
        // the worker. This call drops that output but keeps the interface name.
        if (m_AwaitingOutput[leg])
        {
            m_Worker.SetNic(leg, name, nullptr, Zu::CMacAddress(), Zu::CIpAddress(), Zu::CIpAddress(),
                            Zu::CIpAddress());
            changed = true;
        }
    }
    return changed;
}

// ---- status ----------------------------------------------------------------------------------
QorProto::IpmxConnectionState IpmxTransmitDb::ComputeState() const
{
    // Example: with video used and ready and audio unused, the state is connected. With audio also
    // used but not ready, it is connecting. With no leg used, it is invalid.
    if (!m_Worker.HasOutput())
    {
        return QorProto::IPMX_CONNECTION_STATE_INVALID;
    }
    bool used = false;
    bool ready = true;
    for (IpmxTransmit::Leg_e leg : LEGS)
    {
        const IpmxTransmit::LegReport_t report = m_Worker.GetLegReport(leg);
        if (report.m_Used)
        {
            used = true;
            ready = ready && report.m_Status.m_Ready;
        }
    }
    if (!used)
    {
        return QorProto::IPMX_CONNECTION_STATE_INVALID;
    }
    return ready ? QorProto::IPMX_CONNECTION_STATE_CONNECTED : QorProto::IPMX_CONNECTION_STATE_CONNECTING;
}

QorProto::IpmxConnectionState IpmxTransmitDb::GetConnectionState()
{
    StatusLock lock(m_StatusMutex);
    return m_State;
}

void IpmxTransmitDb::PublishStateLocked(QorProto::IpmxConnectionState state)
{
    // Repeated states are not republished, so events appear only on a change.
    if (state == m_State)
    {
        return;
    }
    m_State = state;
    QorProto::IpmxDestinationStatus status;
    status.set_connectionstate(state);
    PublishStatus<QorProto::IpmxDestinationStatusEvent>(STATUS_STREAM, status);
}

void IpmxTransmitDb::PublishStreamStatusLocked(uint64_t bitrate)
{
    QorProto::StreamStatus status;
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
}

void IpmxTransmitDb::UpdateIpmxStatus()
{
    QorProto::IpmxConnectionState state;
    uint64_t bytes = 0;
    {
        // A configuration change in progress is not waited for: the next tick comes soon.
        std::unique_lock<std::recursive_mutex> config(m_ConfigMutex, std::try_to_lock);
        if (!config.owns_lock())
        {
            return;
        }
        if (FollowOutputs())
        {
            // Output changes found by FollowOutputs are applied here under the configuration lock.
            m_Worker.ResetOutput(false);
        }
        state = ComputeState();
        for (IpmxTransmit::Leg_e leg : LEGS)
        {
            bytes += m_Worker.GetLegReport(leg).m_Status.m_Bytes;
        }
    }
    // The clock is read outside the configuration lock, so each sample pairs with the byte counts
    // just taken.
    const uint64_t now = m_Clock();
    StatusLock lock(m_StatusMutex);
    PublishStateLocked(state);
    // While disabled, the state is still published, but the byte sample is forgotten.
    if (!IsEnabled())
    {
        m_HaveLastBytes = false;
        return;
    }
    // The check on now avoids a zero or negative interval. Example: 125000 bytes in 1000000 µs
    // gives 125000 × 8 × 1000000 / 1000000 = 1000000 bits per second.
    if (m_HaveLastBytes && now > m_LastTime)
    {
        // A new output counts from 0 again.
        const uint64_t sent = bytes >= m_LastBytes ? bytes - m_LastBytes : bytes;
        PublishStreamStatusLocked(sent * 8 * 1000000 / (now - m_LastTime));
    }
    m_HaveLastBytes = true;
    m_LastBytes = bytes;
    m_LastTime = now;
}
