/*
 * Applies MpegIpDestination records to one MpegIpTransmit worker and sends routes' TS packets
 * through it. The worker is made at the first record. Each record is compared field by field with
 * the last applied one, so only changed values reach the worker. The record's interface is
 * resolved through the NetworkBinding view and the server's output map, and an interface without
 * an output is kept as pending. The packet path reads only atomics; the configuration mutex guards
 * the worker and interface state, the packets mutex orders the route's packets-per-frame count
 * against mode changes, and the status mutex guards the published values, while a repeating timer
 * retries pending interfaces, drops outputs that left the map and reports bitrate.
 */
#include "MpegIpTransmitDb.h"

#include "MpegIpTranslate.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

MpegIpTransmitDb::MpegIpTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : TsDestinationRecord(KIND, "mpegip.txdb", id, context, locationLabel, {"TS Sync Loss"}, TS_STATUS_STREAM,
                          ALARM_TS_SYNC_LOSS)
    , m_Outputs(context.outputs)
    , m_RoutePacketsPerFrame(0)
    , m_StatusTimer(context.schedule)
    , m_PacketsSent(0)
    , m_LastPacketsSent(0)
    , m_IdleTicks(0)
    , m_IpMode(Common::IP_STREAM_MODE_MULTICAST)
    , m_ManualTsPackets(0)
    , m_Binding(*this, m_Logger, m_ConfigMutex, context, BindingOptions(), BindingChanged())
{
    {
        // The status stream is published once, under the status lock, before the timer exists, so
        // a destination shows multicast mode and bitrate 0 before any record or packet arrives.
        StatusLock lock(m_StatusMutex);
        UpdateMpegIpStatusStream();
        PublishTsStatusNow(0);
    }
    InitTsAlarm();
    // Started last, once status and alarm are set up; each tick calls UpdateMpegIpStatus every
    // STATUS_PERIOD_MS.
    m_StatusTimer.Start(Zu::MakeFunctor<&MpegIpTransmitDb::UpdateMpegIpStatus>(this), STATUS_PERIOD_MS);
    Log("The MPEG/IP dest is created successfully.", Logger::SEVERITY_DEBUG);
}

MpegIpTransmitDb::~MpegIpTransmitDb()
{
    Delete();
}

void MpegIpTransmitDb::Delete()
{
    // Teardown order: the binding and the status timer stop first, then the record, then the
    // worker's subscriptions, the measurement and the alarms.
    m_Binding.Stop();
    m_StatusTimer.Stop();
    StopRecord();
    if (m_pWorker)
    {
        // The same member functors Worker() subscribed; a destination that never had a record has
        // no worker and nothing to unsubscribe.
        m_pWorker->UnsubscribeIpModeStatus(Zu::MakeFunctor<&MpegIpTransmitDb::UpdateIpModeStatus>(this));
        m_pWorker->UnsubscribeMacStatus(Zu::MakeFunctor<&MpegIpTransmitDb::UpdateReceiverMacStatus>(this));
    }
    m_BitrateCalculator.Reset();
    Log("The MPEG/IP dest is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

// Callers hold the configuration lock (GetWorker takes it). The packets lock is held while
// m_pWorker is set, so SetPacketsPerFrame either sees no worker and only stores its count, or sees
// the worker. For example, a route that announced 7 before the first record leaves
// m_RoutePacketsPerFrame at 7, and the new worker is given 7 here.
MpegIpTransmit& MpegIpTransmitDb::Worker()
{
    if (m_pWorker)
    {
        return *m_pWorker;
    }
    // The worker is configured and subscribed before it is published in m_pWorker.
    std::unique_ptr<MpegIpTransmit> worker(new MpegIpTransmit());
    worker->SetUseLastTimestamp(true);
    worker->SetRestampTs(false);
    worker->SubscribeIpModeStatus(Zu::MakeFunctor<&MpegIpTransmitDb::UpdateIpModeStatus>(this));
    worker->SubscribeMacStatus(Zu::MakeFunctor<&MpegIpTransmitDb::UpdateReceiverMacStatus>(this));
    // The count a route announced before the worker existed.
    std::lock_guard<std::mutex> lock(m_PacketsMutex);
    if (m_RoutePacketsPerFrame.load() != 0)
    {
        worker->SetTsPacketsPerIpPacketNow(m_RoutePacketsPerFrame.load());
    }
    m_pWorker = std::move(worker);
    return *m_pWorker;
}

MpegIpTransmit& MpegIpTransmitDb::GetWorker()
{
    ConfigLock config(m_ConfigMutex);
    return Worker();
}

bool MpegIpTransmitDb::HasWorker() const
{
    ConfigLock config(m_ConfigMutex);
    return m_pWorker != nullptr;
}

NetworkBinding::Options_t MpegIpTransmitDb::BindingOptions()
{
    NetworkBinding::Options_t options;
    options.lookup = NETWORK_LOOKUP_STATUS;
    return options;
}

bool MpegIpTransmitDb::SelectInterface(const std::string& interfaceId)
{
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    // With no view of the interface yet, the id is kept as pending and the missing-output flag
    // cleared, so the timer retries it and a later missing output is logged again.
    if (!view.found)
    {
        m_PendingInterfaceId = interfaceId;
        m_OutputMissingSaid = false;
        return false;
    }
    const std::string& name = view.info.name;
    const std::string& ip = view.info.address;
    const std::string& netmask = view.info.netmask;
    const std::string& gateway = view.info.gateway;
    const std::string& mac = view.info.mac;
    // The output is looked up in the server's map by interface name; a missing adapter and an
    // adapter without an output are handled alike.
    const std::shared_ptr<NetworkAdapterOutput> adapter = m_Outputs.Find(name);
    std::shared_ptr<Qor::NetOutputIf> output;
    if (adapter)
    {
        output = adapter->GetOutput();
    }
    if (!output)
    {
        // Logged once per pending interface: repeated timer retries of the same id stay quiet,
        // while a different id logs again.
        if (!m_OutputMissingSaid || m_PendingInterfaceId != interfaceId)
        {
            Log("The adapter(" + name + ") has not yet created an instance.", Logger::SEVERITY_ERROR);
            m_OutputMissingSaid = true;
        }
        m_PendingInterfaceId = interfaceId;
        if (m_pAdapter)
        {
            // The output in use went away: nothing may go on being sent into it.
            m_pAdapter.reset();
            Worker().SetOutput(std::shared_ptr<Qor::NetOutputIf>());
        }
        return false;
    }
    // Success clears the pending state and keeps the adapter and view that ApplyLinks and the
    // status timer later compare against.
    m_PendingInterfaceId.clear();
    m_OutputMissingSaid = false;
    m_pAdapter = adapter;
    m_AppliedView = view;
    Worker().SetNic(name, output, Zu::CMacAddress(mac), Zu::CIpAddress(ip), Zu::CIpAddress(netmask),
                    Zu::CIpAddress(gateway));
    return true;
}

bool MpegIpTransmitDb::IsInterfacePending() const
{
    ConfigLock config(m_ConfigMutex);
    return !m_PendingInterfaceId.empty();
}

// Returns true when something was handed to the worker. Every comparison reads m_Record, the last
// applied record, so it may only be replaced at the end.
bool MpegIpTransmitDb::SetMpegIpVar(const QorProto::MpegIpDestination& record)
{
    MpegIpTransmit& worker = Worker();
    bool changed = false;

    if (StoreEnabled(record))
    {
        changed = true;
    }

    if (record.networkinterfaceid() != m_Record.networkinterfaceid())
    {
        // A new interface id drops any pending one, points the binding at it and tries to take it
        // now; if its output is missing, SelectInterface makes it pending again.
        m_PendingInterfaceId.clear();
        m_Binding.SetLink(record.networkinterfaceid());
        if (SelectInterface(record.networkinterfaceid()))
        {
            changed = true;
        }
    }

    // A value the check refuses is not handed to the worker, which keeps its previous setting.
    changed |= ApplyChanged(m_Record.destinationaddress(), record.destinationaddress(), [&](const auto& value) {
        Zu::CIpAddress address;
        if (CheckAddress("destinationAddress", value, address))
        {
            worker.SetDestinationIpAddress(address);
        }
    });
    changed |= ApplyChanged(m_Record.destinationport(), record.destinationport(), [&](const auto& value) {
        if (CheckPort("destinationPort", value))
        {
            worker.SetDestinationPort(static_cast<uint16_t>(value));
        }
    });
    changed |= ApplyChanged(m_Record.sourceipaddressmode(), record.sourceipaddressmode(), [&](const auto& value) {
        worker.SetSourceIpMode(Common::Translate(value));
    });
    changed |= ApplyChanged(m_Record.sourceipaddress(), record.sourceipaddress(), [&](const auto& value) {
        worker.SetSourceIp(Zu::CIpAddress(value));
    });
    changed |= ApplyChanged(m_Record.sourceport(), record.sourceport(), [&](const auto& value) {
        if (CheckPort("sourcePort", value, true))
        {
            worker.SetSourcePort(static_cast<uint16_t>(value));
        }
    });
    changed |= ApplyChanged(m_Record.sourcemacaddressmode(), record.sourcemacaddressmode(), [&](const auto& value) {
        worker.SetSourceMacMode(Common::Translate(value));
    });
    changed |= ApplyChanged(m_Record.sourcemacaddress(), record.sourcemacaddress(), [&](const auto& value) {
        worker.SetSourceMac(Zu::CMacAddress(value));
    });
    changed |= ApplyChanged(m_Record.encapsulation(), record.encapsulation(), [&](const auto& value) {
        worker.SetEncapsulationMode(MpegIp::TranslateIpEncapsulation(value));
    });
    changed |= ApplyChanged(m_Record.tspacketsmode(), record.tspacketsmode(), [&](const auto& value) {
        worker.SetTsPacketsPerIpPacketAuto(Common::Translate(value) == Common::MODE_AUTO);
    });

    // Only 1 to MAX_TS_PACKETS is taken as the manual count. A refused value leaves
    // m_ManualTsPackets as it was. So a first manual record with tspackets 9 leaves it at 0,
    // m_TsPacketsPerFrame becomes 0 below, and the send functions drop every packet.
    if (record.tspackets() != m_Record.tspackets())
    {
        if (record.tspackets() >= 1 && record.tspackets() <= MAX_TS_PACKETS)
        {
            m_ManualTsPackets = record.tspackets();
            worker.SetTsPacketsPerIpPacket(static_cast<uint8_t>(record.tspackets()));
            changed = true;
        }
        else
        {
            Log("The number of TS packets per IP packet " + std::to_string(record.tspackets()) +
                    " is refused: it must be 1 to 7.",
                Logger::SEVERITY_ERROR);
        }
    }

    {
        // Recomputed on every record under the packets lock, so a route announcement cannot slip
        // between reading the mode and storing the count in use. Examples: manual mode with 4
        // gives 4; auto mode after the route announced 7 gives 7; auto mode before any
        // announcement gives 0, and nothing is sent.
        std::lock_guard<std::mutex> lock(m_PacketsMutex);
        m_ManualMode = Common::Translate(record.tspacketsmode()) == Common::MODE_MANUAL;
        m_TsPacketsPerFrame.store(m_ManualMode ? m_ManualTsPackets : m_RoutePacketsPerFrame.load());
    }

    // Stored last because every comparison above reads the previous record.
    m_Record.CopyFrom(record);
    return changed;
}

// Returns true when the worker was given something new from the binding's current view.
bool MpegIpTransmitDb::ApplyLinks()
{
    const NetworkBinding::View_t& view = m_Binding.GetView(0);
    if (!view.found)
    {
        // Its records went: the worker keeps the interface it had until they come back (the
        // output itself goes with the interface, which the status timer sees).
        return false;
    }
    if (!m_PendingInterfaceId.empty() || !m_pAdapter || !m_AppliedView.found ||
        view.info.name != m_AppliedView.info.name)
    {
        // A first interface, one that came late, or another one: taken with its output.
        return SelectInterface(m_Record.networkinterfaceid());
    }
    // Same name and identical info: the worker already has everything.
    if (view.info == m_AppliedView.info)
    {
        return false;
    }
    // The interface in use changed its addresses or MAC: a running output takes them.
    Worker().UpdateSelectedNicSourceIp(Zu::CIpAddress(view.info.address), Zu::CIpAddress(view.info.netmask),
                                       Zu::CIpAddress(view.info.gateway));
    Worker().UpdateSelectedNicMac(Zu::CMacAddress(view.info.mac));
    // Kept so the next change of the view is compared against what the worker now holds.
    m_AppliedView = view;
    return true;
}

// Called by the route; zero and a repeated count are ignored. The worker is told even in manual
// mode, but the count in use changes only outside it. For example, with a manual count of 4, a
// route announcing 7 leaves m_TsPacketsPerFrame at 4 while m_RoutePacketsPerFrame becomes 7, ready
// for a switch to auto.
void MpegIpTransmitDb::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    std::lock_guard<std::mutex> lock(m_PacketsMutex);
    if (packetsPerFrame == 0 || packetsPerFrame == m_RoutePacketsPerFrame.load())
    {
        return;
    }
    m_RoutePacketsPerFrame.store(packetsPerFrame);
    if (m_pWorker)
    {
        m_pWorker->SetTsPacketsPerIpPacketNow(packetsPerFrame);
    }
    if (!m_ManualMode)
    {
        m_TsPacketsPerFrame.store(packetsPerFrame);
    }
    SayPacketsPerFrame(packetsPerFrame);
}

void MpegIpTransmitDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    // m_pWorker is dereferenced only after the acquire load has seen the record enabled, and the
    // worker is created before a record can be enabled. A count in use of 0 drops the packet.
    if (!m_Enabled.load(std::memory_order_acquire) || m_TsPacketsPerFrame.load(std::memory_order_relaxed) == 0)
    {
        return;
    }
    m_pWorker->SendPacketTs(packet, time);
    // Only what reaches an output counts: without one (no output for the interface yet, a
    // unicast receiver not found) the status says 0 and "TS Sync Loss", never the route's rate.
    if (m_pWorker->IsSending())
    {
        m_BitrateCalculator.AddBytes(Qor::TsPacket::SIZE, time);
        m_PacketsSent.fetch_add(1, std::memory_order_relaxed);
    }
}

void MpegIpTransmitDb::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
{
    // The span form of SendPacketTs; an empty span returns before the worker is touched. A span of
    // 7 packets adds 7 to m_PacketsSent and 7 packet sizes to the calculator, and only while the
    // worker reports it is sending.
    if (packets.empty() || !m_Enabled.load(std::memory_order_acquire) ||
        m_TsPacketsPerFrame.load(std::memory_order_relaxed) == 0)
    {
        return;
    }
    m_pWorker->SendPacketsTs(packets, time);
    if (m_pWorker->IsSending())
    {
        m_BitrateCalculator.AddBytes(Qor::TsPacket::SIZE * packets.size(), time);
        m_PacketsSent.fetch_add(packets.size(), std::memory_order_relaxed);
    }
}

// Callers hold the status lock: the status is built from m_IpMode and m_ReceiverMac, which the
// worker's reports write from other threads.
void MpegIpTransmitDb::UpdateMpegIpStatusStream()
{
    QorProto::MpegIpDestinationStatus status;
    status.set_streammode(Common::Translate(m_IpMode));
    status.set_receivermacaddress(m_ReceiverMac.ToString(true));
    PublishStatus<QorProto::MpegIpDestinationStatusEvent>(STATUS_STREAM, status);
}

// Worker callback subscribed in Worker(); each report republishes the whole status with the new
// mode and the stored MAC.
void MpegIpTransmitDb::UpdateIpModeStatus(Common::IpStreamMode_e mode)
{
    StatusLock lock(m_StatusMutex);
    m_IpMode = mode;
    UpdateMpegIpStatusStream();
}

// Worker callback; the stored MAC is replaced and the status republished with the current mode.
void MpegIpTransmitDb::UpdateReceiverMacStatus(const Zu::CMacAddress& mac)
{
    StatusLock lock(m_StatusMutex);
    m_ReceiverMac = mac;
    UpdateMpegIpStatusStream();
}

void MpegIpTransmitDb::UpdateMpegIpStatus()
{
    // An interface whose output was missing is tried again, and one whose output left the
    // server's map (its interface went) or was replaced is given up or taken anew; a
    // configuration change in progress is not waited for (the next tick tries again).
    {
        // With try_to_lock, a busy configuration lock skips both interface checks this tick, but
        // the bitrate part below still runs.
        std::unique_lock<std::recursive_mutex> config(m_ConfigMutex, std::try_to_lock);
        // Compared by pointer: when the map returns nothing, or a different adapter, for the
        // worker's NIC name, the held one is let go.
        if (config.owns_lock() && m_pAdapter && m_Outputs.Find(Worker().GetNic()) != m_pAdapter)
        {
            Log("The adapter(" + Worker().GetNic() + ") in use is gone.", Logger::SEVERITY_ERROR);
            // Marking the record's interface pending with the flag already set lets the block
            // below retry it in this same tick without a second log line.
            m_PendingInterfaceId = m_Record.networkinterfaceid();
            m_OutputMissingSaid = true;
            m_pAdapter.reset();
            Worker().SetOutput(std::shared_ptr<Qor::NetOutputIf>());
        }
        if (config.owns_lock() && !m_PendingInterfaceId.empty())
        {
            const std::string interfaceId = m_PendingInterfaceId;
            if (SelectInterface(interfaceId))
            {
                // A late interface just taken gets its output reset, as ApplyWorker does for a
                // record.
                Worker().ResetOutput(false);
                Log("The adapter of the interface ID(" + interfaceId + ") is available now.",
                    Logger::SEVERITY_DEBUG);
            }
        }
    }
    StatusLock lock(m_StatusMutex);
    uint64_t bitrate = 0;
    const uint64_t sent = m_PacketsSent.load(std::memory_order_relaxed);
    // Idle detection by packet count. If m_PacketsSent stays at 500 over later ticks, the first
    // idle tick resets the calculator and reports nothing, and the second and every later one
    // report 0. Any new packet sets m_IdleTicks back to 0.
    if (sent == m_LastPacketsSent)
    {
        // Nothing was sent since the last tick. The calculator would go on with the last rate it
        // measured; the stream is gone, and two idle ticks in a row make a stable 0.
        if (m_IdleTicks == 0)
        {
            m_BitrateCalculator.Reset();
        }
        if (++m_IdleTicks < 2)
        {
            return;
        }
    }
    else
    {
        m_IdleTicks = 0;
        m_LastPacketsSent = sent;
        bitrate = m_BitrateCalculator.CalculateBitrate();
        // An unstable measurement is not reported; the last reported value stands until a stable
        // one arrives or two idle ticks pass.
        if (!m_BitrateCalculator.IsStable())
        {
            return;
        }
    }
    ReportTsBitrateLocked(bitrate);
}
