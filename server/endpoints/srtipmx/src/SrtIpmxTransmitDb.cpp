/*
 * Ties one SRT-IPMX destination record to its SrtIpmxTransmit worker. SetSrtDestinationVar decides
 * whether the worker runs, the Put calls hand it packets and count what it accepts, and its status
 * and notices come back through subscribed callbacks. Published status, bitrate and m_Deleted are
 * kept under m_StatusMutex.
 */
#include "SrtIpmxTransmitDb.h"

#include "SrtStatusRecords.h"

#include "ZuTime.h"


SrtIpmxTransmitDb::SrtIpmxTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : SrtRecord(KIND, "srt-ipmx.txdb", id, context, locationLabel, {"SRT IPMX Transmit Connection"},
                NETWORK_LOOKUP_STATUS)
    , m_StatusTimer(context.schedule)
    , m_Worker(context.schedule, context.srtModule)
    , m_WorkerEnabled(false)
    , m_Deleted(false)
{
    // Output records are published once at creation, from the still-empty last status.
    ClaimStatusStream(STATUS_STREAM, ROUTE_KIND);
    {
        StatusLock lock(m_StatusMutex);
        PublishOutputRecords(m_LastOutputStatus);
    }
    m_Worker.SubscribeSrtStatus(Zu::MakeFunctor<&SrtIpmxTransmitDb::UpdateOutputStatus>(this));
    m_Worker.SubscribeNotice(Zu::MakeFunctor<&SrtIpmxTransmitDb::Notice>(this));
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtIpmxTransmitDb::UpdateSrtStatus>(this), STATUS_PERIOD_MS);
    Log("The SRT IPMX destination is created successfully.", Logger::SEVERITY_DEBUG);
}

SrtIpmxTransmitDb::~SrtIpmxTransmitDb()
{
    Delete();
}

void SrtIpmxTransmitDb::StopWorker()
{
    // Cleared so that a later record that should run counts as a change and enables the worker
    // again.
    m_WorkerEnabled = false;
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    // Forced: the connections go even when the worker's state did not change.
    m_Worker.ResetOutput(true);
}

void SrtIpmxTransmitDb::Delete()
{
    // Binding, timer and record stop first. m_Deleted then blocks the worker's callbacks before
    // they are unsubscribed, and alarms and the status stream go last, under the status lock.
    StopBinding();
    m_StatusTimer.Stop();
    StopRecord();
    {
        StatusLock lock(m_StatusMutex);
        m_Deleted = true;
    }
    m_Worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&SrtIpmxTransmitDb::UpdateOutputStatus>(this));
    m_Worker.UnsubscribeNotice(Zu::MakeFunctor<&SrtIpmxTransmitDb::Notice>(this));
    Log("The SRT IPMX destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    StatusLock lock(m_StatusMutex);
    m_SentBitrate.Reset();
    ClearAllAlarms();
    ReleaseStatusStream();
}

void SrtIpmxTransmitDb::PublishDisabled()
{
    StatusLock lock(m_StatusMutex);
    m_SentBitrate.Reset();
    PublishBitrate(0);
    ClearAllAlarms();
}

bool SrtIpmxTransmitDb::SetSrtDestinationVar(const QorProto::SrtIpmxDestination& record)
{
    // The |= operator keeps every Apply call running even after an earlier one reports a change.
    bool changed = ApplySrtFields(record);
    changed |= ApplyOutputFields(record);
    // The enable rule last: connections made now get the whole record.
    changed |= StoreEnabled(record);
    // An enabled record with an unknown call mode still keeps the worker disabled. Only a change
    // of run reaches the worker, and ApplyWorker's ResetOutput acts on it.
    const bool run = IsEnabled() && IsCallModeKnown();
    if (run != m_WorkerEnabled)
    {
        m_WorkerEnabled = run;
        m_Worker.SetTransmitState(Common::Translate(run));
        changed = true;
    }
    m_Record.CopyFrom(record);
    return changed;
}

void SrtIpmxTransmitDb::PutVideoRtpPacket(const Qor::RtpPacket& packet)
{
    // Bytes count only when the record is enabled and the worker's slot for the stream held an
    // output. Each count is stamped with Zu::Time::GetTicks27M for SentBitrate.
    if (m_Enabled.load(std::memory_order_acquire) && m_Worker.SendVideoRtpPacket(packet))
    {
        m_SentBitrate.Add(packet.GetData().GetSize(), Zu::Time::GetTicks27M());
    }
}

void SrtIpmxTransmitDb::PutVideoRtcpPacket(const Qor::RtcpPacket& packet)
{
    if (m_Enabled.load(std::memory_order_acquire) && m_Worker.SendVideoRtcpPacket(packet))
    {
        m_SentBitrate.Add(packet.GetData().GetSize(), Zu::Time::GetTicks27M());
    }
}

void SrtIpmxTransmitDb::PutAudioRtpPacket(const Qor::RtpPacket& packet)
{
    if (m_Enabled.load(std::memory_order_acquire) && m_Worker.SendAudioRtpPacket(packet))
    {
        m_SentBitrate.Add(packet.GetData().GetSize(), Zu::Time::GetTicks27M());
    }
}

void SrtIpmxTransmitDb::PutAudioRtcpPacket(const Qor::RtcpPacket& packet)
{
    if (m_Enabled.load(std::memory_order_acquire) && m_Worker.SendAudioRtcpPacket(packet))
    {
        m_SentBitrate.Add(packet.GetData().GetSize(), Zu::Time::GetTicks27M());
    }
}

void SrtIpmxTransmitDb::UpdateOutputStatus(const Qor::SrtOutputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    // Checked under the same lock Delete sets it under, so a status arriving during or after
    // Delete is dropped.
    if (m_Deleted)
    {
        return;
    }
    PublishOutputStatus(status, m_LastOutputStatus, ALARM_CONNECTION);
}

void SrtIpmxTransmitDb::UpdateSrtStatus()
{
    StatusLock lock(m_StatusMutex);
    // A disabled record publishes nothing here; its 0 comes from PublishDisabled.
    if (m_Deleted || !IsEnabled())
    {
        return;
    }
    uint64_t bitrate = 0;
    if (m_SentBitrate.Tick(bitrate))
    {
        PublishBitrate(bitrate);
    }
}

void SrtIpmxTransmitDb::PublishBitrate(uint64_t bitrate)
{
    PublishStreamBitrate(BITRATE_STREAM, bitrate);
}

void SrtIpmxTransmitDb::Notice(const std::string& text)
{
    // Every worker notice, such as a refused call mode, is logged at error severity.
    Log(text, Logger::SEVERITY_ERROR);
}
