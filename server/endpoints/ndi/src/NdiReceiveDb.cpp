/*
 * Binds one NDI source record to its NdiReceive worker. The constructor subscribes three handlers
 * to the worker, and Delete removes them after stopping the record. ApplyRecord passes only the
 * changed fields to the worker and then keeps the new record as the reference for the next
 * comparison. Bitrate reports from the worker are published under the status lock, and the media
 * sync delegate is called only after that lock is released. Access units are forwarded to the
 * routes as codec information first, then the unit.
 */
#include "NdiReceiveDb.h"

#include "CommonEnums.h"
#include "StatusClamp.h"

#include "stream-status-event.pb.h"

NdiReceiveDb::NdiReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel,
                           unsigned int statusPeriodMs)
    : EndpointRecord(KIND, "ndi.rxdb", id, context, locationLabel, {ALARM_CONNECTION_NAME})
    , m_Worker(context.schedule, context.ndiModule, statusPeriodMs)
{
    // Each subscription here is undone in Delete with an identical functor built from the same
    // member and this.
    m_Worker.SubscribeInputStatus(Zu::MakeFunctor<&NdiReceiveDb::UpdateBitrateStatus>(this));
    m_Worker.SubscribeVideoAu(Zu::MakeFunctor<&NdiReceiveDb::PutVideoAuInfo>(this));
    m_Worker.SubscribeAudioAu(Zu::MakeFunctor<&NdiReceiveDb::PutAudioAuInfo>(this));
    Log("The NDI source is created successfully.", Logger::SEVERITY_DEBUG);
}

NdiReceiveDb::~NdiReceiveDb()
{
    Delete();
}

void NdiReceiveDb::Delete()
{
    // The receiver, its thread and the status timer stop here: no report or unit follows.
    StopRecord();
    m_Worker.UnsubscribeInputStatus(Zu::MakeFunctor<&NdiReceiveDb::UpdateBitrateStatus>(this));
    m_Worker.UnsubscribeVideoAu(Zu::MakeFunctor<&NdiReceiveDb::PutVideoAuInfo>(this));
    m_Worker.UnsubscribeAudioAu(Zu::MakeFunctor<&NdiReceiveDb::PutAudioAuInfo>(this));
    Log("The NDI source is deleted successfully.", Logger::SEVERITY_DEBUG);
    // Alarms are cleared last, so an alarm raised before the stop does not outlive the record.
    ClearAllAlarms();
}

bool NdiReceiveDb::ApplyRecord(const QorProto::NdiSource& record)
{
    bool changed = false;
    // The worker is told the enable state only when StoreEnabled reports a change, translated to
    // the Common enable enum.
    if (StoreEnabled(record))
    {
        m_Worker.SetReceiveState(Common::Translate(IsEnabled()));
        changed = true;
    }
    // ApplyChanged gets the stored value, the incoming value and a setter; its result is or-ed in,
    // so any one changed field marks the record changed.
    changed |= ApplyChanged(m_Record.label(), record.label(),
                            [this](const std::string& value) { StoreDeviceLabel(value); });
    changed |= ApplyChanged(m_Record.receivename(), record.receivename(),
                            [this](const std::string& value) { m_Worker.SetName(value); });
    // Name and URL go to the worker as one source, so a change of either one hands over both.
    if (record.name() != m_Record.name() || record.url() != m_Record.url())
    {
        m_Worker.SetSource(Qor::NdiSource_t{record.name(), record.url()});
        changed = true;
    }
    // Copied last because every comparison above needs the previous record still in m_Record.
    m_Record.CopyFrom(record);
    return changed;
}

void NdiReceiveDb::ApplyWorker()
{
    m_Worker.UpdateInput(false);
}

void NdiReceiveDb::StopWorker()
{
    // The state is set to disabled before the update, so the update applies the disabled state.
    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
}

bool NdiReceiveDb::PublishBitrateLocked(uint64_t bitrate)
{
    const bool syncChanged = StoreTsStatus(bitrate);
    QorProto::StreamStatus status;
    // The 64-bit bitrate goes through ConvertToGraphqlUInt before it is narrowed to the 32-bit
    // field.
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    PublishStatus<QorProto::StreamStatusEvent>(STREAM_STATUS_STREAM, status);
    return syncChanged;
}

void NdiReceiveDb::PublishDisabled()
{
    bool syncChanged = false;
    {
        StatusLock lock(m_StatusMutex);
        // Publishing zero under the same lock as UpdateBitrateStatus keeps a worker report from
        // landing between the zero and the clearing of the alarms.
        syncChanged = PublishBitrateLocked(0);
        ClearAllAlarms();
    }
    if (syncChanged)
    {
        // Called after the lock is released, so the routes told of the sync change run without the
        // status lock held.
        m_MediaSyncDelegate();
    }
}

void NdiReceiveDb::UpdateBitrateStatus(unsigned long bitrate)
{
    bool syncChanged = false;
    {
        StatusLock lock(m_StatusMutex);
        // A report measured just before the source was disabled must not follow its zero.
        if (!IsEnabled())
        {
            return;
        }
        // The alarm rule sees the raw bitrate before it is published; for example, a period with 0
        // bytes raises the connection alarm.
        ApplyTsAlarmRule(ALARM_CONNECTION, bitrate);
        syncChanged = PublishBitrateLocked(bitrate);
    }
    if (syncChanged)
    {
        m_MediaSyncDelegate();
    }
}

void NdiReceiveDb::PutVideoAuInfo(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit)
{
    // Codec information goes out before the unit, so a route knows the codec of each unit before
    // it receives the unit.
    m_VideoInfos(info);
    m_VideoUnits(unit);
}

void NdiReceiveDb::PutAudioAuInfo(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit)
{
    m_AudioInfos(info);
    m_AudioUnits(unit);
}
