/*
 * Keeps one SRT destination record's worker in step with the applied record, gates and counts the
 * route's packets, and publishes the worker's status. SetSrtDestinationVar compares each field
 * with m_Record before copying the new record over it, and it applies the enable rule last. Worker
 * statuses arrive through UpdateOutputStatus and the bitrate through the 1000 ms timer. Both run
 * under the status lock, and once Delete has set m_Deleted both return without publishing.
 */
#include "SrtTransmitDb.h"

#include "SrtStatusIds.h"
#include "SrtStatusRecords.h"

SrtTransmitDb::SrtTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : SrtRecord(KIND, "srt.txdb", id, context, locationLabel, {"SRT Transmit Connection"}, NETWORK_LOOKUP_STATUS,
                TS_STATUS_STREAM, NO_TS_ALARM)
    , m_StatusTimer(context.schedule)
    , m_Worker(context.schedule, context.srtModule)
    , m_WorkerEnabled(false)
    , m_Connected(false)
    , m_ForwardPackets(false)
    , m_RoutePacketsPerFrame(0)
    , m_Deleted(false)
{
    ClaimStatusStream(STATUS_STREAM, KIND);
    // Starts from the worker's count in force, before any record or route has set one.
    m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
    {
        StatusLock lock(m_StatusMutex);
        // The first records are published from an empty status, so subscribers see defaults before
        // the worker reports.
        PublishOutputRecords(m_LastOutputStatus);
        PublishTsStatusNow(0);
    }
    InitTsAlarm();
    m_Worker.SubscribeSrtStatus(Zu::MakeFunctor<&SrtTransmitDb::UpdateOutputStatus>(this));
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtTransmitDb::UpdateSrtStatus>(this), STATUS_PERIOD_MS);
    Log("The SRT destination is created successfully.", Logger::SEVERITY_DEBUG);
}

SrtTransmitDb::~SrtTransmitDb()
{
    Delete();
}

void SrtTransmitDb::StopWorker()
{
    // Forwarding stops before the output goes, so the route's thread stops handing packets to a
    // worker that is being torn down.
    m_ForwardPackets.store(false);
    m_WorkerEnabled = false;
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    // With the output gone, this only clears the dirty flag; the next enable configures from the
    // whole of the settings.
    m_Worker.ResetOutput(false);
}

void SrtTransmitDb::Delete()
{
    StopBinding();
    // The timer stops before the record does, so no bitrate tick runs during the tear-down.
    m_StatusTimer.Stop();
    // The worker drops its output and reports its last status, which is still published.
    StopRecord();
    m_Worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&SrtTransmitDb::UpdateOutputStatus>(this));
    Log("The SRT destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    StatusLock lock(m_StatusMutex);
    m_SentBitrate.Reset();
    ClearAllAlarms();
    // After this flag is set, every late status or tick returns without publishing.
    m_Deleted = true;
    ReleaseStatusStream();
}

bool SrtTransmitDb::SetSrtDestinationVar(const QorProto::SrtDestination& record)
{
    bool changed = ApplySrtFields(record);

    changed |= ApplyOutputFields(record);

    // The comparison reads m_Record, which still holds the previous record until the copy near the
    // end.
    if (record.tspacketsmode() != m_Record.tspacketsmode() || record.tspackets() != m_Record.tspackets())
    {
        const bool manual = record.tspacketsmode() == QorProto::MODE_AUTO_MANUAL_MANUAL;
        if (manual && (record.tspackets() < 1 || record.tspackets() > SrtTransmit::MAX_TS_PACKETS))
        {
            Log("The number of TS packets per SRT packet " + std::to_string(record.tspackets()) +
                    " is refused: it must be 1 to 7; the count follows the route.",
                Logger::SEVERITY_ERROR);
        }
        // The count is handed on even when it is refused. The worker's rule then picks the count
        // in force, and m_TsPacketsPerFrame shows that count.
        m_Worker.SetTsPackets(record.tspackets());
        m_Worker.SetTsPacketsAuto(!manual);
        m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
        changed = true;
    }

    changed |= ApplyChanged(m_Record.streamid(), record.streamid(),
                            [this](const std::string& value) { m_Worker.SetStreamId(value); });

    // The enable rule last: an output made now gets the whole record.
    changed |= StoreEnabled(record);
    // A call mode the schema does not name keeps the worker disabled even when the record is
    // enabled.
    const bool run = IsEnabled() && IsCallModeKnown();
    if (run != m_WorkerEnabled)
    {
        m_WorkerEnabled = run;
        m_Worker.SetTransmitState(Common::Translate(run));
        changed = true;
    }
    // The copy comes after every comparison above, because each of them reads the previous values.
    m_Record.CopyFrom(record);
    SetPacketSubscriptions();
    return changed;
}

void SrtTransmitDb::SetPacketSubscriptions()
{
    m_ForwardPackets.store(IsEnabled() && m_Connected.load());
}

void SrtTransmitDb::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    // The exchange makes a repeated count from the route a no-op without a lock: 7 followed by 7
    // returns at once.
    if (m_RoutePacketsPerFrame.exchange(packetsPerFrame) == packetsPerFrame)
    {
        return;
    }
    m_Worker.SetTsPacketsNow(packetsPerFrame);
    m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
    SayPacketsPerFrame(packetsPerFrame);
}

void SrtTransmitDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    if (!m_ForwardPackets.load(std::memory_order_acquire))
    {
        return;
    }
    // Only forwarded packets are counted, so the TS bitrate shows what actually leaves.
    m_SentBitrate.Add(Qor::TsPacket::SIZE, time);
    m_Worker.SendPacketTs(packet, time);
}

void SrtTransmitDb::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
{
    if (!m_ForwardPackets.load(std::memory_order_acquire))
    {
        return;
    }
    // A datagram of 7 packets counts 7 × 188 = 1316 bytes.
    m_SentBitrate.Add(Qor::TsPacket::SIZE * packets.size(), time);
    m_Worker.SendPacketsTs(packets, time);
}

void SrtTransmitDb::UpdateOutputStatus(const Qor::SrtOutputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    // Any state other than connected, including one that translates to unknown, stops forwarding
    // through SetPacketSubscriptions.
    const bool connected = Srt::Translate(status.connectionState) == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    m_Connected.store(connected);
    SetPacketSubscriptions();
    PublishOutputStatus(status, m_LastOutputStatus, ALARM_CONNECTION);
}

void SrtTransmitDb::UpdateSrtStatus()
{
    StatusLock lock(m_StatusMutex);
    // A disabled destination publishes no bitrate, and an enabled one reports only when Tick
    // yields a value.
    if (m_Deleted || !IsEnabled())
    {
        return;
    }
    uint64_t bitrate = 0;
    if (m_SentBitrate.Tick(bitrate))
    {
        ReportTsBitrateLocked(bitrate);
    }
}
