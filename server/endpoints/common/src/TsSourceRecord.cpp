/*
 * Turns a source worker's reports into the published TS status and the announced packets per
 * frame. A bitrate report first settles the packets-per-frame period. Then, under m_StatusMutex,
 * it runs the TS alarm rule and writes the status, and it calls the sync-change list only once the
 * lock is released. The count has a mutex of its own: reports raise it at once, a settle may lower
 * it, and each change is stored before the subscribers hear of it.
 */
#include "TsSourceRecord.h"

#include <algorithm>

void TsSourceBase::InitTsStatus()
{
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        PublishTsStatusNow(0);
    }
    ResetAlarmFlags();
    ApplyTsAlarmRule(m_TsAlarm, 0);
}

bool TsSourceBase::PublishTsStatusNow(uint64_t bitrate)
{
    const bool syncChanged = StoreTsStatus(bitrate);
    WriteTsStatus(m_TsStatusStream, bitrate, m_PacketsPerFrame.load());
    return syncChanged;
}

void TsSourceBase::ReportTsBitrate(uint64_t bitrate, const std::function<void()>& beforeReport)
{
    // This is settled before the status lock is taken, so the status written below already carries
    // the count of the period that just ended.
    SettlePacketsPerFrame();
    bool syncChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        if (beforeReport)
        {
            beforeReport();
        }
        // A disabled source published its zero status when it was disabled: a report measured
        // just before the stop must not bring back a non-zero one.
        if (!IsEnabled())
        {
            // syncChanged stays false on this path, so the routes hear nothing.
            return;
        }
        ApplyTsAlarmRule(m_TsAlarm, bitrate);
        syncChanged = PublishTsStatusNow(bitrate);
    }
    if (syncChanged)
    {
        m_TsSyncDelegate();
    }
}

void TsSourceBase::ReportTsBitrateWhateverEnabled(uint64_t bitrate)
{
    SettlePacketsPerFrame();
    bool syncChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        ApplyTsAlarmRule(m_TsAlarm, bitrate);
        syncChanged = PublishTsStatusNow(bitrate);
    }
    if (syncChanged)
    {
        m_TsSyncDelegate();
    }
}

void TsSourceBase::ReportPacketsPerFrame(uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_PacketsPerFrameMutex);
    m_LastReported = count;
    NotePacketsLocked(count);
}

void TsSourceBase::ReportDatagramPackets(uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_PacketsPerFrameMutex);
    NotePacketsLocked(count);
}

void TsSourceBase::NotePacketsLocked(uint64_t count)
{
    if (count > m_PeriodLargest)
    {
        m_PeriodLargest = count;
    }
    // The announced count only rises here. With 7 announced, a report of 9 announces 9 at once,
    // while a report of 4 is only kept in m_PeriodLargest.
    if (count > m_PacketsPerFrame.load())
    {
        AnnouncePacketsPerFrame(count);
    }
}

void TsSourceBase::SettlePacketsPerFrame()
{
    std::lock_guard<std::mutex> lock(m_PacketsPerFrameMutex);
    // A period without datagrams says nothing about their size: the count stays. A count
    // reported on change held through the period as well.
    const uint64_t largest = std::max(m_PeriodLargest, m_LastReported);
    // Example: 7 is announced, the period saw 4 and 5, and nothing was reported on change, so 5 is
    // announced. The next period starts again from 0.
    if (largest != 0 && largest < m_PacketsPerFrame.load())
    {
        AnnouncePacketsPerFrame(largest);
    }
    m_PeriodLargest = 0;
}

void TsSourceBase::AnnouncePacketsPerFrame(uint64_t count)
{
    // An unchanged count reaches no subscriber. The store comes before the call, so a subscriber
    // that reads GetPacketsPerFrame sees the new count.
    if (count != m_PacketsPerFrame.load())
    {
        m_PacketsPerFrame.store(count);
        m_PacketsPerFrameDelegate(static_cast<unsigned long>(count));
    }
}

void TsSourceBase::PublishDisabled()
{
    bool syncChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        ApplyTsAlarmRule(m_TsAlarm, 0);
        syncChanged = PublishTsStatusNow(0);
        ClearAllAlarms();
    }
    if (syncChanged)
    {
        m_TsSyncDelegate();
    }
}

void TsSourceBase::SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor)
{
    // The functor is subscribed before it is given the current count, so an announcement made in
    // between still reaches it.
    m_PacketsPerFrameDelegate.Subscribe(functor);
    functor(static_cast<unsigned long>(m_PacketsPerFrame.load()));
}

void TsSourceBase::UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor)
{
    m_PacketsPerFrameDelegate.Unsubscribe(functor);
}

unsigned long TsSourceBase::GetTsBitrate() const
{
    return static_cast<unsigned long>(LoadTsBitrate());
}

bool TsSourceBase::GetTsSync() const
{
    return LoadTsSync();
}

void TsSourceBase::SetLocationLabel(const std::string& label)
{
    StoreLocationLabel(label);
}
