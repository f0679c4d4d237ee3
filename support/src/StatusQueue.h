#ifndef STATUS_QUEUE_H
#define STATUS_QUEUE_H

// The bounded queue between the threads that produce status, statistics and alarm records and
// the one thread that writes them to Redis, so that no timer, media or route thread ever waits
// for Redis.
//
// A status entry has a key (its stream and record). While the writer gets through, every entry
// is written, in order. Once a write fails (Redis is away) and until one succeeds whole, the
// queue keeps only the newest status of each record: a newer one replaces the waiting one in
// its place, so an outage leaves one entry per record instead of a backlog. Alarm entries are
// edges: never merged, always written in order.
//
// The queue holds at most `capacity` entries, counting those being written. When it is full a
// new status of a record not yet waiting is dropped, and an alarm takes the place of the oldest
// waiting status (statuses are sent again periodically, an edge is not); only when no status
// is left to give way is the alarm itself dropped. Drops are counted and told on the edges of
// the condition: one notice when the first record is dropped, one with the counts when the
// queue has drained to half its capacity.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class StatusQueue
{
public:
    enum Kind_e
    {
        KIND_STATUS,
        KIND_ALARM,
    };

    struct Entry_t
    {
        Kind_e kind = KIND_STATUS;
        std::string stream;
        std::string key;      // statuses only: the record within the stream
        std::string payload;
        bool retry = true;    // false: one attempt, then the entry is given up
    };

    struct Dropped_t
    {
        uint64_t statuses = 0;
        uint64_t alarms = 0;
    };

    // Writes a batch; the result has one flag per entry, true when it was written. A result of
    // another length counts as nothing written.
    typedef std::function<std::vector<bool>(const std::vector<Entry_t>&)> Sink_f;
    // Receives the notices of the drop edges (one line of text each, without newline).
    typedef std::function<void(const std::string&)> Notice_f;

    explicit StatusQueue(size_t capacity, Notice_f notice = Notice_f());
    StatusQueue(const StatusQueue&) = delete;
    StatusQueue& operator=(const StatusQueue&) = delete;

    void PushStatus(const std::string& stream, const std::string& key, const std::string& payload, bool retry = true);
    void PushAlarm(const std::string& stream, const std::string& payload);

    // Moves up to `maxBatch` waiting entries, oldest first, to the sink. Entries that were not
    // written go back to the front in their order, unless they were pushed without retry; the
    // queue then keeps the newest status per record until a batch is written whole. Returns
    // true when every entry handed over was written (also when there was none). Called from one
    // thread at a time.
    bool WriteBatch(const Sink_f& sink, size_t maxBatch);

    // Waits until an entry is waiting, Wake() is called or the time is up; true when an entry
    // is waiting.
    bool WaitForEntries(unsigned int milliseconds);
    // Ends a wait in progress (and the next one, once).
    void Wake();
    // Waits until nothing is waiting or being written; false when the time ran out first.
    bool WaitUntilEmpty(unsigned int milliseconds);

    size_t Size() const;
    // True from a failed write until a batch is written whole.
    bool IsMerging() const;
    size_t Capacity() const
    {
        return m_Capacity;
    }
    // Everything dropped since the queue was made.
    Dropped_t TotalDropped() const;
    // The waiting entries in the order they will be written.
    std::vector<Entry_t> Pending() const;

private:
    struct Item_t
    {
        Entry_t entry;
        uint64_t order;  // the push order, kept when an entry goes back after a failed write
    };
    typedef std::list<Item_t> List_t;

    static std::string MapKey(const std::string& stream, const std::string& key);
    size_t CountLocked() const;
    // The list whose front is the oldest entry; null when nothing is waiting.
    List_t* OldestList();
    void CountDrop(bool alarm, std::vector<std::string>& notices);
    // Keeps only the newest waiting status of each record.
    void MergeWaiting();
    void AfterWrite(std::vector<std::string>& notices);
    void Tell(const std::vector<std::string>& notices) const;

    const size_t m_Capacity;
    Notice_f m_Notice;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // Statuses and alarms wait in two lists so that an alarm can make room by dropping the
    // oldest status at once; the order numbers merge them back when they are written.
    List_t m_Statuses;
    List_t m_Alarms;
    // The newest waiting status of each record.
    std::unordered_map<std::string, List_t::iterator> m_StatusByKey;
    bool m_Merging = false;
    uint64_t m_NextOrder = 0;
    size_t m_InFlight = 0;
    bool m_WakeRequested = false;

    bool m_Dropping = false;
    Dropped_t m_DroppedNow;    // since the last notice of the end of dropping
    Dropped_t m_DroppedTotal;
};

#endif
