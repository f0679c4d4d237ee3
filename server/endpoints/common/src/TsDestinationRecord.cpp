/*
 * Publishes a destination's TS status and alarm. A measured bitrate goes through the TS alarm rule
 * first, then into the stored and written status with the packets per frame. PublishTsStatusNow
 * and ReportTsBitrateLocked take no lock of their own, so their callers hold m_StatusMutex, as
 * PublishDisabled does.
 */
#include "TsDestinationRecord.h"

void TsDestinationBase::InitTsAlarm()
{
    ResetAlarmFlags();
    ApplyTsAlarmRule(m_TsAlarm, 0);
}

void TsDestinationBase::PublishTsStatusNow(uint64_t bitrate)
{
    StoreTsStatus(bitrate);
    WriteTsStatus(m_TsStatusStream, bitrate, m_TsPacketsPerFrame.load());
}

void TsDestinationBase::ReportTsBitrateLocked(uint64_t bitrate)
{
    ApplyTsAlarmRule(m_TsAlarm, bitrate);
    PublishTsStatusNow(bitrate);
}

void TsDestinationBase::PublishDisabled()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    ResetMeasurement();
    ApplyTsAlarmRule(m_TsAlarm, 0);
    PublishTsStatusNow(0);
    ClearAllAlarms();
}

void TsDestinationBase::SayPacketsPerFrame(uint64_t count)
{
    // exchange stores the new count and returns the one said before, so counts 7, 7, 4 log 7 and
    // then 4. A 0 returns before the exchange, so 7, 0, 7 logs only once.
    if (count == 0 || m_PacketsPerFrameSaid.exchange(count) == count)
    {
        return;
    }
    Log("The number of ts packets per frame is " + std::to_string(count), Logger::SEVERITY_DEBUG);
}

unsigned long TsDestinationBase::GetTsBitrate() const
{
    return static_cast<unsigned long>(LoadTsBitrate());
}

void TsDestinationBase::SetLocationLabel(const std::string& label)
{
    StoreLocationLabel(label);
}
