/*
 * Serves one NDI destination: ApplyRecord compares each incoming record with the settings its
 * NdiTransmit worker already holds, and pushes only the values that differ. The Put methods
 * forward media only while m_Enabled is set, and CountUnit adds each forwarded unit's size to
 * m_Sent. A repeating timer runs UpdateNdiStatus, which publishes what m_Sent reports under
 * m_StatusMutex. PublishDisabled takes the same lock to say 0 and reset the count.
 */
#include "NdiTransmitDb.h"

#include "StatusClamp.h"

#include "ZuTime.h"

#include "stream-status-event.pb.h"

NdiTransmitDb::NdiTransmitDb(const std::string& id, ServerContext& context, const std::string& /*locationLabel*/,
                             unsigned int statusPeriodMs, unsigned int restartPauseMs)
    : EndpointRecord(KIND, "ndi.txdb", id, context, "", {})
    , m_StatusTimer(context.schedule)
    , m_Worker(context.ndiModule, restartPauseMs)
{
    // The timer starts in the body, after every member is built, so its first run finds m_Sent and
    // m_Worker ready.
    m_StatusTimer.Start(Zu::MakeFunctor<&NdiTransmitDb::UpdateNdiStatus>(this), statusPeriodMs);
}

NdiTransmitDb::~NdiTransmitDb()
{
    // Delete runs before the members are destroyed, so the timer is stopped while m_Sent, which it
    // reads, still exists.
    Delete();
}

void NdiTransmitDb::Delete()
{
    // The timer first: no status run uses the record from here on.
    m_StatusTimer.Stop();
    StopRecord();
    {
        StatusLock lock(m_StatusMutex);
        // This happens under the status lock, the same lock that PublishDisabled and
        // UpdateNdiStatus hold around m_Sent.
        m_Sent.Reset();
    }
    Log("The NDI destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    ClearAllAlarms();
}

bool NdiTransmitDb::ApplyRecord(const QorProto::NdiDestination& record)
{
    bool changed = false;
    if (StoreEnabled(record))
    {
        m_Worker.SetTransmitState(Common::Translate(IsEnabled()));
        changed = true;
    }
    // Against the worker's settings: the empty record before the first one would hide a first
    // record's false switches.
    const Qor::NdiOutputConfig_t& applied = m_Worker.GetConfig();
    // Defaults replace empty strings, so an empty name compares equal to a worker already holding
    // DEFAULT_NAME and triggers no setter.
    const std::string name = record.name().empty() ? NdiTransmit::DEFAULT_NAME : record.name();
    const std::string group = record.group().empty() ? NdiTransmit::DEFAULT_GROUPS : record.group();
    // The |= operator does not short-circuit, so every field is compared and set, even after an
    // earlier one changed.
    changed |= ApplyChanged(applied.name, name, [this](const std::string& value) { m_Worker.SetName(value); });
    changed |= ApplyChanged(applied.groups, group, [this](const std::string& value) { m_Worker.SetGroup(value); });
    changed |= ApplyChanged(applied.videoEnabled, record.enablevideo(),
                            [this](bool value) { m_Worker.SetEnableVideo(value); });
    changed |= ApplyChanged(applied.audioEnabled, record.enableaudio(),
                            [this](bool value) { m_Worker.SetEnableAudio(value); });
    changed |= ApplyChanged(applied.metadataEnabled, record.enablemetadata(),
                            [this](bool value) { m_Worker.SetEnableMetadata(value); });
    // The copy follows the comparisons, so m_Record holds the last record applied, fields the
    // worker ignores included.
    m_Record.CopyFrom(record);
    return changed;
}

void NdiTransmitDb::ApplyWorker()
{
    m_Worker.ResetOutput(false);
}

void NdiTransmitDb::StopWorker()
{
    // The transmit state is disabled before the output is reset, so the reset already sees it
    // disabled.
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    m_Worker.ResetOutput(false);
}

void NdiTransmitDb::PublishBitrate(uint64_t bitrate)
{
    QorProto::StreamStatus status;
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
}

void NdiTransmitDb::PublishDisabled()
{
    // The 0, the reset and the alarm clearing happen under one lock, so no status run publishes
    // between them from units counted before the disable.
    StatusLock lock(m_StatusMutex);
    PublishBitrate(0);
    m_Sent.Reset();
    ClearAllAlarms();
}

void NdiTransmitDb::UpdateNdiStatus()
{
    StatusLock lock(m_StatusMutex);
    // A disabled destination published its 0 when it was disabled.
    if (!IsEnabled())
    {
        return;
    }
    uint64_t bitrate = 0;
    // Publishes only when Tick reports a value; otherwise this period publishes nothing.
    if (m_Sent.Tick(bitrate))
    {
        PublishBitrate(bitrate);
    }
}

void NdiTransmitDb::CountUnit(const Qor::AccessUnit& unit)
{
    // The arrival time is in 27 MHz ticks, the clock SentBitrate measures against.
    m_Sent.Add(unit.GetSize(), Zu::Time::GetTicks27M());
}

void NdiTransmitDb::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // Units arriving while disabled neither reach the worker nor count toward the bitrate.
    if (!m_Enabled.load(std::memory_order_acquire))
    {
        return;
    }
    m_Worker.PutVideoAccessUnit(unit);
    CountUnit(unit);
}

void NdiTransmitDb::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutVideoInfo(info);
    }
}

void NdiTransmitDb::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    if (!m_Enabled.load(std::memory_order_acquire))
    {
        return;
    }
    m_Worker.PutAudioAccessUnit(unit);
    CountUnit(unit);
}

void NdiTransmitDb::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    if (m_Enabled.load(std::memory_order_acquire))
    {
        m_Worker.PutAudioInfo(info);
    }
}
