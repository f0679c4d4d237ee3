/*
 * Ties one SRT-IPMX source record to its SrtIpmxReceive worker. The constructor claims the status
 * stream, publishes the initial input records and binds every worker list to this record.
 * SetSrtSourceVar turns the record's enable and call-mode fields into the worker's receive state.
 * Worker reports are published under the status lock and dropped once m_Deleted is set. Delete
 * stops the binding and the record, marks the record deleted, unbinds the worker, then clears
 * alarms and releases the stream.
 */
#include "SrtIpmxReceiveDb.h"

#include "SrtStatusRecords.h"


SrtIpmxReceiveDb::SrtIpmxReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : SrtRecord(KIND, "srt-ipmx.rxdb", id, context, locationLabel,
                {"SRT IPMX Receive Connection", "SRT IPMX Receive Lost Packets"}, NETWORK_LOOKUP_LINK)
    , m_Worker(context.schedule, context.srtModule)
    , m_WorkerRunning(false)
    , m_Deleted(false)
{
    // The stream is claimed before the worker is bound, so the first report has a stream to go to.
    ClaimStatusStream(STATUS_STREAM, KIND);
    {
        StatusLock lock(m_StatusMutex);
        PublishInputRecords(m_LastInputStatus);
    }
    BindWorker(true);
    Log("The SRT IPMX source is created successfully.", Logger::SEVERITY_DEBUG);
}

SrtIpmxReceiveDb::~SrtIpmxReceiveDb()
{
    Delete();
}

void SrtIpmxReceiveDb::BindWorker(bool bind)
{
    // The functors are built the same way for subscribing and for unsubscribing, so the unbind
    // matches what the bind added.
    const auto status = Zu::MakeFunctor<&SrtIpmxReceiveDb::UpdateSrtInputStatus>(this);
    const auto bitrate = Zu::MakeFunctor<&SrtIpmxReceiveDb::UpdateSrtInputBitrate>(this);
    const auto notice = Zu::MakeFunctor<&SrtIpmxReceiveDb::Notice>(this);
    const auto videoRtp = Zu::MakeFunctor<&SrtIpmxReceiveDb::SendVideoRtpPacket>(this);
    const auto videoRtcp = Zu::MakeFunctor<&SrtIpmxReceiveDb::SendVideoRtcpPacket>(this);
    const auto audioRtp = Zu::MakeFunctor<&SrtIpmxReceiveDb::SendAudioRtpPacket>(this);
    const auto audioRtcp = Zu::MakeFunctor<&SrtIpmxReceiveDb::SendAudioRtcpPacket>(this);
    if (bind)
    {
        m_Worker.SubscribeSrtStatus(status);
        m_Worker.SubscribeInputStatus(bitrate);
        m_Worker.SubscribeNotice(notice);
        m_Worker.SubscribeVideoRtpPacket(videoRtp);
        m_Worker.SubscribeVideoRtcpPacket(videoRtcp);
        m_Worker.SubscribeAudioRtpPacket(audioRtp);
        m_Worker.SubscribeAudioRtcpPacket(audioRtcp);
    }
    else
    {
        m_Worker.UnsubscribeSrtStatus(status);
        m_Worker.UnsubscribeInputStatus(bitrate);
        m_Worker.UnsubscribeNotice(notice);
        m_Worker.UnsubscribeVideoRtpPacket(videoRtp);
        m_Worker.UnsubscribeVideoRtcpPacket(videoRtcp);
        m_Worker.UnsubscribeAudioRtpPacket(audioRtp);
        m_Worker.UnsubscribeAudioRtcpPacket(audioRtcp);
    }
}

void SrtIpmxReceiveDb::StopWorker()
{
    // Clearing the flag means the next SetSrtSourceVar that wants to run sees a change and enables
    // the worker again.
    m_WorkerRunning = false;
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.Stop();
}

void SrtIpmxReceiveDb::Delete()
{
    StopBinding();
    StopRecord();
    {
        // No report is published after this one.
        StatusLock lock(m_StatusMutex);
        // Setting m_Deleted under the status lock lets a report already in progress finish, and
        // makes every later report return without publishing.
        m_Deleted = true;
    }
    BindWorker(false);
    Log("The SRT IPMX source is deleted successfully.", Logger::SEVERITY_DEBUG);
    // Alarms are cleared and the stream released under the same lock the reports take.
    StatusLock lock(m_StatusMutex);
    ClearAllAlarms();
    ReleaseStatusStream();
}

void SrtIpmxReceiveDb::PublishDisabled()
{
    StatusLock lock(m_StatusMutex);
    // A disabled source shows zero bitrate rather than its last reading.
    PublishBitrate(0);
    ClearAllAlarms();
}

bool SrtIpmxReceiveDb::SetSrtSourceVar(const QorProto::SrtIpmxSource& record)
{
    bool changed = StoreEnabled(record);
    changed |= ApplySrtFields(record);
    // The worker runs only when the record is enabled and the call mode is known. Flipping the
    // worker's state counts as a change even when no field changed.
    const bool run = IsEnabled() && IsCallModeKnown();
    if (run != m_WorkerRunning)
    {
        m_WorkerRunning = run;
        m_Worker.SetReceiveState(Common::Translate(run));
        changed = true;
    }
    m_Record.CopyFrom(record);
    return changed;
}

void SrtIpmxReceiveDb::UpdateSrtInputStatus(const Qor::SrtInputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    // m_LastInputStatus holds the previous report, so only what changed is published or alarmed.
    PublishInputStatus(status, m_LastInputStatus, ALARM_CONNECTION, ALARM_LOST_PACKETS);
}

void SrtIpmxReceiveDb::UpdateSrtInputBitrate(unsigned long bitrate)
{
    StatusLock lock(m_StatusMutex);
    if (!m_Deleted)
    {
        PublishBitrate(bitrate);
    }
}

void SrtIpmxReceiveDb::PublishBitrate(uint64_t bitrate)
{
    PublishStreamBitrate(BITRATE_STREAM, bitrate);
}

void SrtIpmxReceiveDb::Notice(const std::string& text)
{
    // Worker notices, such as a refused call mode or an invalid stream id, are logged at error
    // severity.
    Log(text, Logger::SEVERITY_ERROR);
}
