/*
 * Binds one SRT source record to its worker: the constructor claims the status stream, publishes
 * an initial status and subscribes to the worker's reports, SetSrtSourceVar turns a record into
 * worker settings and a receive state, and Delete unwinds this in order. Worker statuses are
 * published under the status lock until m_Deleted is set.
 */
#include "SrtReceiveDb.h"

#include "SrtStatusIds.h"
#include "SrtStatusRecords.h"

SrtReceiveDb::SrtReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : SrtRecord(KIND, "srt.rxdb", id, context, locationLabel, {"SRT Receive Connection", "SRT Receive Lost Packets"},
                NETWORK_LOOKUP_LINK, TS_STATUS_STREAM, NO_TS_ALARM)
    , m_Worker(context.schedule, context.srtModule)
    , m_WorkerRunning(false)
    , m_Deleted(false)
{
    // A claim on an id that another kind already holds only logs a warning; the record is still
    // created.
    ClaimStatusStream(STATUS_STREAM, KIND);
    {
        StatusLock lock(m_StatusMutex);
        // The still-default last status is published so the streams show the source before the
        // worker reports anything.
        PublishInputRecords(m_LastInputStatus);
    }
    InitTsStatus();

    m_Worker.SubscribeTpPerSrt(Zu::MakeFunctor<&SrtReceiveDb::UpdateTpPerSrt>(this));
    m_Worker.SubscribeSrtStatus(Zu::MakeFunctor<&SrtReceiveDb::UpdateSrtInputStatus>(this));
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&SrtReceiveDb::UpdateSrtTsStatus>(this));
    m_Worker.SubscribeTsPackets(Zu::MakeFunctor<&SrtReceiveDb::SendPackets>(this));

    Log("The SRT source is created successfully.", Logger::SEVERITY_DEBUG);
}

SrtReceiveDb::~SrtReceiveDb()
{
    Delete();
}

void SrtReceiveDb::StopWorker()
{
    m_WorkerRunning = false;
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

void SrtReceiveDb::Delete()
{
    // The binding stops first so no interface or resolver callback reaches the worker while it is
    // torn down.
    StopBinding();
    // The worker drops its input and reports its last status, which is still published.
    StopRecord();
    m_Worker.UnsubscribeTpPerSrt(Zu::MakeFunctor<&SrtReceiveDb::UpdateTpPerSrt>(this));
    m_Worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&SrtReceiveDb::UpdateSrtInputStatus>(this));
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&SrtReceiveDb::UpdateSrtTsStatus>(this));
    m_Worker.UnsubscribeTsPackets(Zu::MakeFunctor<&SrtReceiveDb::SendPackets>(this));

    Log("The SRT source is deleted successfully.", Logger::SEVERITY_DEBUG);
    // m_Deleted is set under the status lock together with clearing the alarms, so a status report
    // arriving later publishes nothing and raises no alarm again.
    StatusLock lock(m_StatusMutex);
    ClearAllAlarms();
    m_Deleted = true;
    ReleaseStatusStream();
}

bool SrtReceiveDb::SetSrtSourceVar(const QorProto::SrtSource& record)
{
    bool changed = StoreEnabled(record);
    // Using |= keeps every setter applied after one field has changed; a short-circuit would skip
    // the later ones.
    changed |= ApplySrtFields(record);
    changed |= ApplyChanged(m_Record.streamid(), record.streamid(),
                            [this](const std::string& value) { m_Worker.SetStreamId(value); });
    changed |= ApplyChanged(m_Record.rtptunnelmode(), record.rtptunnelmode(), [this](QorProto::SrtRtpTunnelMode value) {
        m_Worker.SetRtpTunnelMode(Srt::Translate(value));
    });
    // A call mode the schema does not name keeps the worker disabled even while the record is
    // enabled: enabled with an unknown mode gives run false.
    const bool run = IsEnabled() && IsCallModeKnown();
    // Only a change of the run decision is sent to the worker, and it counts as a change so the
    // apply step runs.
    if (run != m_WorkerRunning)
    {
        m_WorkerRunning = run;
        m_Worker.SetReceiveState(Common::Translate(run));
        changed = true;
    }
    // Copied last, because every comparison above, including those in ApplySrtFields, is against
    // the record applied before.
    m_Record.CopyFrom(record);
    return changed;
}

void SrtReceiveDb::UpdateSrtInputStatus(const Qor::SrtInputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    // Reports that arrive after Delete are dropped here.
    if (m_Deleted)
    {
        return;
    }
    PublishInputStatus(status, m_LastInputStatus, ALARM_CONNECTION, ALARM_LOST_PACKETS);
}

void SrtReceiveDb::UpdateSrtTsStatus(unsigned long bitrate)
{
    ReportTsBitrate(bitrate);
}

void SrtReceiveDb::UpdateTpPerSrt(unsigned long count)
{
    ReportPacketsPerFrame(count);
}
