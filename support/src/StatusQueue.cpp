/*
 * Keeps status and alarm records in two lists under one mutex, each tagged with a push order
 * number, and hands the oldest to a writer's sink in batches. Producers call PushStatus and
 * PushAlarm, while the writer thread loops on WaitForEntries and WriteBatch. WriteBatch releases
 * the mutex while the sink runs, and counts the batch as in flight so the capacity still covers
 * it. A failed write puts entries back and turns on merging, which keeps one waiting status per
 * record until a batch succeeds whole. Drop notices are gathered under the lock and handed to the
 * notice callback only after it is released.
 */
#include "StatusQueue.h"

#include <chrono>
#include <utility>

StatusQueue::StatusQueue(size_t capacity, Notice_f notice)
    : m_Capacity(capacity > 0 ? capacity : 1)
    , m_Notice(std::move(notice))
{
}

std::string StatusQueue::MapKey(const std::string& stream, const std::string& key)
{
    // Stream names never hold a NUL, so the pair maps to one text without clashes.
    std::string mapKey;
    // For stream "s" and key "k" the result is the three bytes s, NUL, k; the NUL separator keeps
    // the pair "ab","c" apart from "a","bc".
    mapKey.reserve(stream.size() + 1 + key.size());
    mapKey += stream;
    mapKey += '\0';
    mapKey += key;
    return mapKey;
}

size_t StatusQueue::CountLocked() const
{
    // Counts the batch being written too: with capacity 10 and 10 entries in flight, new entries
    // are refused until WriteBatch finishes. Callers hold m_Mutex.
    return m_Statuses.size() + m_Alarms.size() + m_InFlight;
}

StatusQueue::List_t* StatusQueue::OldestList()
{
    if (m_Statuses.empty())
    {
        return m_Alarms.empty() ? nullptr : &m_Alarms;
    }
    if (m_Alarms.empty())
    {
        return &m_Statuses;
    }
    // Both lists are in push order, so comparing their fronts finds the oldest entry: a status
    // front with order 5 and an alarm front with order 3 gives the alarm list.
    return m_Statuses.front().order < m_Alarms.front().order ? &m_Statuses : &m_Alarms;
}

void StatusQueue::CountDrop(bool alarm, std::vector<std::string>& notices)
{
    if (alarm)
    {
        ++m_DroppedNow.alarms;
        ++m_DroppedTotal.alarms;
    }
    else
    {
        ++m_DroppedNow.statuses;
        ++m_DroppedTotal.statuses;
    }
    // Only the first drop after the last end-of-dropping notice adds a notice; later drops are
    // only counted until AfterWrite clears m_Dropping.
    if (!m_Dropping)
    {
        m_Dropping = true;
        notices.push_back("The Redis status queue is full (" + std::to_string(m_Capacity) +
                          " records): status and alarm records are being dropped.");
    }
}

void StatusQueue::PushStatus(const std::string& stream, const std::string& key, const std::string& payload,
                             bool retry)
{
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string mapKey = MapKey(stream, key);
        auto waiting = m_StatusByKey.find(mapKey);
        // While merging, a new status of a record that is already waiting overwrites that entry
        // where it stands and keeps its order number, so it is never refused for capacity.
        if (m_Merging && waiting != m_StatusByKey.end())
        {
            waiting->second->entry.payload = payload;
            waiting->second->entry.retry = retry;
            return;
        }
        if (CountLocked() >= m_Capacity)
        {
            CountDrop(false, notices);
        }
        else
        {
            Item_t item;
            item.entry.kind = KIND_STATUS;
            item.entry.stream = stream;
            item.entry.key = key;
            item.entry.payload = payload;
            item.entry.retry = retry;
            item.order = m_NextOrder++;
            m_Statuses.push_back(std::move(item));
            // The map now points at this newest entry; older waiting entries of the same record
            // stay in the list until MergeWaiting removes them or they are written.
            m_StatusByKey[std::move(mapKey)] = std::prev(m_Statuses.end());
            m_Changed.notify_all();
        }
    }
    // Notices are told after the lock is released, so the notice callback runs without m_Mutex
    // held.
    Tell(notices);
}

void StatusQueue::PushAlarm(const std::string& stream, const std::string& payload)
{
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        bool room = CountLocked() < m_Capacity;
        // If the queue is full and no status is waiting (only alarms, or only entries in flight),
        // room stays false and the alarm itself is dropped.
        if (!room && !m_Statuses.empty())
        {
            const Entry_t& oldest = m_Statuses.front().entry;
            auto newest = m_StatusByKey.find(MapKey(oldest.stream, oldest.key));
            // The map entry is removed only when it refers to this oldest status; if it points
            // elsewhere, a newer status of the record is still waiting and keeps its entry.
            if (newest != m_StatusByKey.end() && newest->second == m_Statuses.begin())
            {
                m_StatusByKey.erase(newest);
            }
            m_Statuses.pop_front();
            CountDrop(false, notices);
            room = true;
        }
        if (room)
        {
            Item_t item;
            item.entry.kind = KIND_ALARM;
            item.entry.stream = stream;
            item.entry.payload = payload;
            item.order = m_NextOrder++;
            m_Alarms.push_back(std::move(item));
            m_Changed.notify_all();
        }
        else
        {
            CountDrop(true, notices);
        }
    }
    Tell(notices);
}

void StatusQueue::AfterWrite(std::vector<std::string>& notices)
{
    // Dropping ends once the count falls to half the capacity: with capacity 10 that means 5
    // entries or fewer, with capacity 1 only 0.
    if (m_Dropping && CountLocked() * 2 <= m_Capacity)
    {
        m_Dropping = false;
        notices.push_back("The Redis status queue has room again: " + std::to_string(m_DroppedNow.statuses) +
                          " status records and " + std::to_string(m_DroppedNow.alarms) +
                          " alarm records were dropped.");
        m_DroppedNow = Dropped_t();
    }
}

bool StatusQueue::WriteBatch(const Sink_f& sink, size_t maxBatch)
{
    std::vector<Item_t> items;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // With maxBatch 0 nothing is taken, and the call returns true without touching the merging
        // state.
        while (items.size() < maxBatch)
        {
            List_t* list = OldestList();
            if (list == nullptr)
            {
                break;
            }
            Item_t& front = list->front();
            if (front.entry.kind == KIND_STATUS)
            {
                auto newest = m_StatusByKey.find(MapKey(front.entry.stream, front.entry.key));
                // As in PushAlarm, the map entry is dropped only when it refers to the entry being
                // taken, so a newer waiting status of the record can still be found.
                if (newest != m_StatusByKey.end() && newest->second == list->begin())
                {
                    m_StatusByKey.erase(newest);
                }
            }
            items.push_back(std::move(front));
            list->pop_front();
        }
        // The taken entries keep counting toward capacity while the sink runs without the lock.
        m_InFlight = items.size();
    }
    if (items.empty())
    {
        return true;
    }

    std::vector<Entry_t> batch;
    batch.reserve(items.size());
    for (const auto& item : items)
    {
        batch.push_back(item.entry);
    }
    // The sink runs without m_Mutex held, so producers can keep pushing while the write is slow.
    std::vector<bool> written = sink(batch);
    if (written.size() != items.size())
    {
        // A result of the wrong length is treated as every entry failing, which sends all of them
        // back for retry.
        written.assign(items.size(), false);
    }

    bool all = true;
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Back to the fronts, last first, so that the order stays as it was.
        for (size_t i = items.size(); i-- > 0;)
        {
            // Example: a failed batch A, B with X waiting pushes B first, giving [B, X], then A,
            // giving [A, B, X].
            if (written[i])
            {
                continue;
            }
            all = false;
            Item_t& item = items[i];
            // An entry pushed without retry is given up here, and it is not counted as a drop.
            if (!item.entry.retry)
            {
                continue;
            }
            if (item.entry.kind == KIND_ALARM)
            {
                m_Alarms.push_front(std::move(item));
                continue;
            }
            std::string mapKey = MapKey(item.entry.stream, item.entry.key);
            if (m_StatusByKey.count(mapKey) != 0)
            {
                // A newer status of the record is waiting: this one is out of date.
                continue;
            }
            m_Statuses.push_front(std::move(item));
            // The map held no entry for this record, so emplace inserts one and the re-queued
            // status becomes the newest again.
            m_StatusByKey.emplace(std::move(mapKey), m_Statuses.begin());
        }
        m_InFlight = 0;
        // Merging starts on the first failed batch and compacts what is already waiting; a batch
        // written whole ends it.
        if (!all && !m_Merging)
        {
            m_Merging = true;
            MergeWaiting();
        }
        else if (all)
        {
            m_Merging = false;
        }
        // AfterWrite runs after m_InFlight is cleared, so its half-capacity check sees only
        // waiting entries; the notify_all below also wakes WaitUntilEmpty.
        AfterWrite(notices);
        m_Changed.notify_all();
    }
    Tell(notices);
    return all;
}

void StatusQueue::MergeWaiting()
{
    for (auto it = m_Statuses.begin(); it != m_Statuses.end();)
    {
        auto newest = m_StatusByKey.find(MapKey(it->entry.stream, it->entry.key));
        // Each waiting status the map does not point to is an older one of its record and is
        // erased, so [r1 v1, r2, r1 v2] becomes [r2, r1 v2].
        if (newest != m_StatusByKey.end() && newest->second != it)
        {
            it = m_Statuses.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

bool StatusQueue::IsMerging() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Merging;
}

bool StatusQueue::WaitForEntries(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this] { return !m_Statuses.empty() || !m_Alarms.empty() || m_WakeRequested; });
    // The flag is cleared however the wait ended, so one Wake ends at most one wait; the call
    // returns false on a timeout or a Wake with nothing waiting.
    m_WakeRequested = false;
    return !m_Statuses.empty() || !m_Alarms.empty();
}

void StatusQueue::Wake()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WakeRequested = true;
    m_Changed.notify_all();
}

bool StatusQueue::WaitUntilEmpty(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Empty means CountLocked() is 0, so a batch still in the sink keeps this waiting until
    // WriteBatch has put back or given up its entries.
    return m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return CountLocked() == 0; });
}

size_t StatusQueue::Size() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CountLocked();
}

StatusQueue::Dropped_t StatusQueue::TotalDropped() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DroppedTotal;
}

std::vector<StatusQueue::Entry_t> StatusQueue::Pending() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<Entry_t> pending;
    pending.reserve(m_Statuses.size() + m_Alarms.size());
    auto status = m_Statuses.begin();
    auto alarm = m_Alarms.begin();
    // A two-way merge by order number; entries in flight are not listed.
    while (status != m_Statuses.end() || alarm != m_Alarms.end())
    {
        if (alarm == m_Alarms.end() || (status != m_Statuses.end() && status->order < alarm->order))
        {
            pending.push_back((status++)->entry);
        }
        else
        {
            pending.push_back((alarm++)->entry);
        }
    }
    return pending;
}

void StatusQueue::Tell(const std::vector<std::string>& notices) const
{
    // With no notice callback the gathered notices are discarded, but the drop counts are still
    // kept.
    if (!m_Notice)
    {
        return;
    }
    for (const auto& notice : notices)
    {
        m_Notice(notice);
    }
}
