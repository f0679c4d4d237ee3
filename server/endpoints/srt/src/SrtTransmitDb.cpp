#include "SrtTransmitDb.h"

#include "SrtStatusIds.h"
#include "SrtStatusRecords.h"

namespace
{
const uint32_t MAX_BYTE = 255;
} // namespace

SrtTransmitDb::SrtTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel)
    : SrtRecord(KIND, "srt.txdb", id, context, locationLabel, {"SRT Transmit Connection"}, NETWORK_LOOKUP_STATUS,
                TS_STATUS_STREAM, NO_TS_ALARM)
    , m_StatusTimer(context.schedule)
    , m_Worker(context.schedule, context.srtModule)
    , m_WorkerEnabled(false)
    , m_Connected(false)
    , m_ForwardPackets(false)
    , m_RoutePacketsPerFrame(0)
    , m_Encryption(Qor::SRT_ENCRYPTION_MODE_NONE)
    , m_Deleted(false)
{
    const std::string other = Srt::ClaimStatusId(STATUS_STREAM, id, KIND);
    if (!other.empty())
    {
        Log("The ID(" + id + ") is also that of an " + other + ": both publish their status under it on " +
                STATUS_STREAM + ".",
            Logger::SEVERITY_WARN);
    }
    m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
    {
        StatusLock lock(m_StatusMutex);
        PublishStatus<QorProto::SrtDestinationStatusEvent>(STATUS_STREAM,
                                                           Srt::MakeDestinationStatus(m_LastOutputStatus));
        PublishStatus<QorProto::SrtDestinationStatsEvent>(STATS_STREAM, Srt::MakeDestinationStats(m_LastOutputStatus));
        PublishTsStatusNow(0);
    }
    InitTsAlarm();
    m_Worker.SubscribeSrtStatus(Zu::MakeFunctor<&SrtTransmitDb::UpdateOutputStatus>(this));
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtTransmitDb::UpdateSrtStatus>(this), STATUS_PERIOD_MS);
    BindNetwork<SrtTransmitDb, &SrtTransmitDb::SetNetwork, &SrtTransmitDb::SetDevice>(this, true);
    Log("The SRT destination is created successfully.", Logger::SEVERITY_DEBUG);
}

SrtTransmitDb::~SrtTransmitDb()
{
    Delete();
}

void SrtTransmitDb::StopWorker()
{
    m_ForwardPackets.store(false);
    m_WorkerEnabled = false;
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    m_Worker.ResetOutput(false);
}

void SrtTransmitDb::Delete()
{
    m_StatusTimer.Stop();
    // The worker drops its output and reports its last status, which is still published.
    StopRecord();
    m_Worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&SrtTransmitDb::UpdateOutputStatus>(this));
    BindNetwork<SrtTransmitDb, &SrtTransmitDb::SetNetwork, &SrtTransmitDb::SetDevice>(this, false);
    Log("The SRT destination is deleted successfully.", Logger::SEVERITY_DEBUG);
    StatusLock lock(m_StatusMutex);
    m_SentBitrate.Reset();
    ClearAllAlarms();
    m_Deleted = true;
    Srt::ReleaseStatusId(STATUS_STREAM, GetId(), KIND);
}

Qor::SrtEncryptionMode_e SrtTransmitDb::EncryptionOf(const QorProto::SrtDestination& record) const
{
    const Qor::SrtEncryptionMode_e mode = Srt::Translate(record.encryptionmode());
    if (mode == Qor::SRT_ENCRYPTION_MODE_NONE && !record.passphrase().empty() &&
        record.encryptionmode() != QorProto::SRT_ENCRYPTION_MODE_DISABLED)
    {
        return Qor::SRT_ENCRYPTION_MODE_AES128;
    }
    return mode;
}

bool SrtTransmitDb::SetSrtDestinationVar(const QorProto::SrtDestination& record)
{
    bool changed = ApplySrtFields(record);

    changed |= ApplyChanged(m_Record.bandwidthoverhead(), record.bandwidthoverhead(),
                            [this](uint32_t value) { m_Worker.SetBandwidthOverhead(value); });
    if (record.timetolive() != m_Record.timetolive())
    {
        if (record.timetolive() > MAX_BYTE)
        {
            Log("The time to live " + std::to_string(record.timetolive()) + " is above 255; it is not applied.",
                Logger::SEVERITY_ERROR);
        }
        else
        {
            m_Worker.SetTtl(static_cast<uint8_t>(record.timetolive()));
            changed = true;
        }
    }
    if (record.typeofservice() != m_Record.typeofservice())
    {
        if (record.typeofservice() > MAX_BYTE)
        {
            Log("The type of service " + std::to_string(record.typeofservice()) + " is above 255; it is not applied.",
                Logger::SEVERITY_ERROR);
        }
        else
        {
            m_Worker.SetTos(static_cast<uint8_t>(record.typeofservice()));
            changed = true;
        }
    }

    const Qor::SrtEncryptionMode_e encryption = EncryptionOf(record);
    if (encryption != m_Encryption ||
        (record.encryptionmode() != m_Record.encryptionmode() || record.passphrase().empty() != m_Record.passphrase().empty()))
    {
        if (!record.passphrase().empty() && record.encryptionmode() == QorProto::SRT_ENCRYPTION_MODE_UNKNOWN)
        {
            Log("No encryption mode is set with the passphrase: AES-128 is used.", Logger::SEVERITY_INFO);
        }
        else if (!record.passphrase().empty() && encryption == Qor::SRT_ENCRYPTION_MODE_NONE)
        {
            Log("Encryption is disabled: the passphrase is not used and the stream is sent unencrypted.",
                Logger::SEVERITY_WARN);
        }
        if (encryption != m_Encryption)
        {
            m_Encryption = encryption;
            m_Worker.SetEncryptionMode(encryption);
            changed = true;
        }
    }

    if (record.tspacketsmode() != m_Record.tspacketsmode() || record.tspackets() != m_Record.tspackets())
    {
        const bool manual = record.tspacketsmode() == QorProto::MODE_AUTO_MANUAL_MANUAL;
        if (manual && (record.tspackets() < 1 || record.tspackets() > SrtTransmit::MAX_TS_PACKETS))
        {
            Log("The number of TS packets per SRT packet " + std::to_string(record.tspackets()) +
                    " is refused: it must be 1 to 7; the count follows the route.",
                Logger::SEVERITY_ERROR);
        }
        m_Worker.SetTsPackets(record.tspackets());
        m_Worker.SetTsPacketsAuto(!manual);
        m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
        changed = true;
    }

    changed |= ApplyChanged(m_Record.fecmode(), record.fecmode(),
                            [this](QorProto::SrtFecMode value) { m_Worker.SetFecMode(Srt::Translate(value)); });
    if (record.feccols() != m_Record.feccols())
    {
        if (record.feccols() > MAX_BYTE)
        {
            Log("The FEC column count " + std::to_string(record.feccols()) + " is above 255; it is not applied.",
                Logger::SEVERITY_ERROR);
        }
        else
        {
            m_Worker.SetFecCols(static_cast<uint8_t>(record.feccols()));
            changed = true;
        }
    }
    if (record.fecrows() != m_Record.fecrows())
    {
        if (record.fecrows() < -128 || record.fecrows() > 127)
        {
            Log("The FEC row count " + std::to_string(record.fecrows()) + " is outside -128 to 127; it is not applied.",
                Logger::SEVERITY_ERROR);
        }
        else
        {
            m_Worker.SetFecRows(static_cast<int8_t>(record.fecrows()));
            changed = true;
        }
    }
    changed |= ApplyChanged(m_Record.streamid(), record.streamid(),
                            [this](const std::string& value) { m_Worker.SetStreamId(value); });

    // The enable rule last: an output made now gets the whole record.
    changed |= StoreEnabled(record);
    const bool run = IsEnabled() && IsCallModeKnown();
    if (run != m_WorkerEnabled)
    {
        m_WorkerEnabled = run;
        m_Worker.SetTransmitState(Common::Translate(run));
        changed = true;
    }
    m_Record.CopyFrom(record);
    SetPacketSubscriptions();
    return changed;
}

void SrtTransmitDb::SetNetwork(const std::string& interfaceId)
{
    ConfigLock config(m_ConfigMutex);
    const auto& ids = m_NewLinkConfig.networkInterfaceIds;
    if (std::find(ids.begin(), ids.end(), interfaceId) == ids.end())
    {
        return;
    }
    FollowNetwork([&] { return SetNetworkVar(interfaceId); });
}

void SrtTransmitDb::SetDevice(const QorProto::DeviceStatusEvent& event)
{
    FollowDevice(event);
}

void SrtTransmitDb::SetPacketSubscriptions()
{
    m_ForwardPackets.store(IsEnabled() && m_Connected.load());
}

void SrtTransmitDb::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    if (m_RoutePacketsPerFrame.exchange(packetsPerFrame) == packetsPerFrame)
    {
        return;
    }
    m_Worker.SetTsPacketsNow(packetsPerFrame);
    m_TsPacketsPerFrame.store(m_Worker.GetTsPacketsInForce());
    if (packetsPerFrame != 0)
    {
        Log("The number of ts packets per frame is " + std::to_string(packetsPerFrame), Logger::SEVERITY_DEBUG);
    }
}

void SrtTransmitDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long time)
{
    if (!m_ForwardPackets.load(std::memory_order_acquire))
    {
        return;
    }
    m_SentBitrate.Add(Qor::TsPacket::SIZE, time);
    m_Worker.SendPacketTs(packet, time);
}

void SrtTransmitDb::UpdateOutputStatus(const Qor::SrtOutputStatus_t& status)
{
    StatusLock lock(m_StatusMutex);
    if (m_Deleted)
    {
        return;
    }
    const bool connected = Srt::Translate(status.connectionState) == QorProto::SRT_CONNECTION_STATE_CONNECTED;
    m_Connected.store(connected);
    SetPacketSubscriptions();
    if (IsEnabled())
    {
        if (connected)
        {
            ClearAlarm(ALARM_CONNECTION);
        }
        else
        {
            RaiseAlarm(ALARM_CONNECTION);
        }
    }
    m_LastOutputStatus = status;
    PublishStatus<QorProto::SrtDestinationStatusEvent>(STATUS_STREAM, Srt::MakeDestinationStatus(status));
    PublishStatus<QorProto::SrtDestinationStatsEvent>(STATS_STREAM, Srt::MakeDestinationStats(status));
}

void SrtTransmitDb::UpdateSrtStatus()
{
    StatusLock lock(m_StatusMutex);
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
