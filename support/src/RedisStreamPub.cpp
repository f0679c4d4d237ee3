/*
 * Delivers Redis stream entries to callbacks registered per stream, on a thread that calls
 * OperationEvent. A registration adds the callback to m_Subscribers under m_Mutex and posts to the
 * sentinel stream. That wakes the thread's XRead, and the sentinel's delivery runs
 * UpdateSubscriberCallback, which rebuilds m_ReadSet and m_ReaderCallbacks. Each pass first hands
 * owed history to late callbacks, then reads the full history of streams still at DEFAULT_LAST_ID.
 * It then blocks in XRead from each stream's last delivered id and passes what arrives to the
 * callbacks. Redis failures are reported to RedisAccess and retried after a growing pause.
 */
#include "RedisStreamPub.h"

#include <algorithm>

// Both the id to read from the start and the marker of a stream whose history has not been
// delivered.
const std::string RedisStreamPub::DEFAULT_LAST_ID = "0";

namespace
{
// Reads "ms-seq" as two numbers, each stopping at its first non-digit, with a missing part taken
// as 0. Examples: "1700-3" gives 1700 and 3; "5" gives 5 and 0.
void SplitId(const std::string& id, unsigned long long& ms, unsigned long long& seq)
{
    ms = 0;
    seq = 0;
    size_t i = 0;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i)
    {
        ms = ms * 10 + static_cast<unsigned long long>(id[i] - '0');
    }
    if (i < id.size() && id[i] == '-')
    {
        for (++i; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i)
        {
            seq = seq * 10 + static_cast<unsigned long long>(id[i] - '0');
        }
    }
}
} // namespace

RedisStreamPub::RedisStreamPub(RedisAccess& redis, const std::string& sentinelStream)
    : m_Redis(redis)
    , m_SentinelStream(sentinelStream)
    , m_Thread(Zu::MakeFunctor<&RedisStreamPub::OperationEvent>(this), "RedisStreamScheduler",
               Zu::CThread::GetPriority())
    , m_AttemptNumber(1)
{
    if (!m_SentinelStream.empty())
    {
        // Registered and built into the read set before the thread starts, so the first pass
        // already reads and clears the sentinel's history.
        RegisterSubscriberCallback(m_SentinelStream, [this](const std::string& stream, const ItemStream& items) {
            SentinelStreamEvent(stream, items);
        });
        UpdateSubscriberCallback();
    }
}

RedisStreamPub::~RedisStreamPub()
{
    ClearSubscriberCallback();
    // The reader may be blocked in its read without limit, or pausing between retries while
    // Redis is down. Neither needs Redis to end: the read is cut off at the socket, the pause
    // by the thread's wake-up signal.
    m_Interrupt.Interrupt();
    m_Thread.Cancel();
}

void RedisStreamPub::Start()
{
    m_Thread.Run();
}

void RedisStreamPub::RegisterSubscriberCallback(std::string stream, Callback callback)
{
    // An empty callback is dropped. A second registration on the same stream adds one more
    // callback, and both are called.
    if (!callback)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Subscribers[stream].push_back(std::move(callback));
    TriggerSentinelStreamEvent();
}

void RedisStreamPub::TriggerSentinelStreamEvent()
{
    if (!m_SentinelStream.empty())
    {
        // The posted entry wakes the blocked XRead, so the new subscription is taken in without
        // waiting for other traffic.
        m_Redis.AddEventToStream(m_SentinelStream, "Trigger", true);
    }
}

// Streams not yet read stay at DEFAULT_LAST_ID, so the history phase covers all their callbacks
// together. Streams already read keep their position. Their callbacks added since the last rebuild
// are queued with that position as upTo, so each gets the history the others already had. Example:
// stream s at "1700-3" with 1 known callback and 2 now gets one pending entry up to "1700-3".
void RedisStreamPub::UpdateSubscriberCallback()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::map<std::string, std::string> readSet;
    for (const auto& subscriber : m_Subscribers)
    {
        const std::string& stream = subscriber.first;
        auto current = m_ReadSet.find(stream);
        if (current == m_ReadSet.end() || current->second == DEFAULT_LAST_ID)
        {
            // Not read yet: every callback of the stream gets its history with the others.
            readSet[stream] = DEFAULT_LAST_ID;
            continue;
        }
        readSet[stream] = current->second;
        // Callbacks are only ever appended, so those past the old count are the new ones.
        auto known = m_ReaderCallbacks.find(stream);
        size_t knownCount = known != m_ReaderCallbacks.end() ? known->second.size() : 0;
        for (size_t i = knownCount; i < subscriber.second.size(); ++i)
        {
            m_PendingHistory.push_back(PendingHistory_t{stream, subscriber.second[i], current->second});
        }
    }
    m_ReadSet.swap(readSet);
    m_ReaderCallbacks = m_Subscribers;
    // Streams no longer subscribed owe nothing.
    m_PendingHistory.erase(std::remove_if(m_PendingHistory.begin(), m_PendingHistory.end(),
                                          [this](const PendingHistory_t& pending) {
                                              return m_ReadSet.find(pending.stream) == m_ReadSet.end();
                                          }),
                           m_PendingHistory.end());
}

RedisStreamPub::ItemStream RedisStreamPub::GetStreamEvents(const std::string& stream)
{
    return m_Redis.GetConnection()->XRange(stream);
}

// The position moves to the last delivered id, so the next XREAD starts after it. An empty list
// leaves the position unchanged.
void RedisStreamPub::ProcessItemStream(const std::string& stream, const ItemStream& items)
{
    auto callbacks = m_ReaderCallbacks.find(stream);
    if (callbacks == m_ReaderCallbacks.end())
    {
        return;
    }
    // A copy: a callback may register further callbacks, which are picked up by the rebuild.
    const std::vector<Callback> list = callbacks->second;
    for (const auto& callback : list)
    {
        callback(stream, items);
    }
    if (!items.empty())
    {
        auto position = m_ReadSet.find(stream);
        if (position != m_ReadSet.end())
        {
            position->second = items.back().first;
        }
    }
}

// Each late callback gets the whole stream cut after its upTo id, and only that callback sees it.
// The entry is removed only after the call, so a Redis failure leaves it queued for the next pass.
void RedisStreamPub::DeliverPendingHistory()
{
    while (!m_PendingHistory.empty())
    {
        const PendingHistory_t& pending = m_PendingHistory.front();
        ItemStream items = GetStreamEvents(pending.stream);
        items.erase(std::find_if(items.begin(), items.end(),
                                 [&pending](const Item& item) { return CompareIds(item.first, pending.upTo) > 0; }),
                    items.end());
        pending.callback(pending.stream, items);
        m_PendingHistory.pop_front();
    }
}

bool RedisStreamPub::OperationEvent()
{
    // During destruction no Redis call is made; the short sleep keeps the pass from spinning.
    if (m_Interrupt.IsInterrupted())
    {
        Zu::CThread::Sleep(50);
        return true;
    }
    try
    {
        DeliverPendingHistory();

        // History phase.
        for (const auto& position : m_ReadSet)
        {
            if (position.second != DEFAULT_LAST_ID)
            {
                continue;
            }
            const std::string stream = position.first;
            ProcessItemStream(stream, GetStreamEvents(stream));
            // The rebuild swaps m_ReadSet while this loop walks it, so the pass ends here and
            // starts afresh.
            if (stream == m_SentinelStream)
            {
                UpdateSubscriberCallback();
                return true;
            }
        }

        if (m_ReadSet.empty())
        {
            // Nothing to wait on (the object is being destroyed, or there is no sentinel
            // stream to bring subscriptions in): do not block.
            Zu::CThread::Sleep(100);
            return true;
        }

        // Wait phase.
        std::vector<std::pair<std::string, std::string>> streams(m_ReadSet.begin(), m_ReadSet.end());
        RedisClient::StreamsReply reply = m_Redis.GetConnection()->XRead(streams, READ_COUNT, &m_Interrupt);
        // A successful read clears the reported error and restarts the back-off.
        m_Redis.ClearError();
        m_AttemptNumber = 1;

        // Delivery phase.
        for (const auto& stream : reply)
        {
            auto position = m_ReadSet.find(stream.first);
            if (position == m_ReadSet.end())
            {
                continue;
            }
            // A stream still at DEFAULT_LAST_ID had an empty history; returning lets the next pass
            // read it whole through XRANGE.
            if (position->second == DEFAULT_LAST_ID)
            {
                return true;
            }
            ProcessItemStream(stream.first, stream.second);
            if (stream.first == m_SentinelStream)
            {
                UpdateSubscriberCallback();
                return true;
            }
        }
    }
    catch (const RedisError& error)
    {
        if (m_Interrupt.IsInterrupted())
        {
            // Being destroyed: the failure is ours, not Redis's.
            Zu::CThread::Sleep(50);
            return true;
        }
        m_Redis.SetError(error);
        // Attempt n pauses min(n, 40) × 50 ms: 50, 100, 150 … up to 2000 ms. The count grows only
        // when Sleep returns true.
        if (Zu::CThread::Sleep(static_cast<unsigned int>(std::min(m_AttemptNumber, 40) * 50)))
        {
            m_AttemptNumber = std::min(m_AttemptNumber + 1, 40);
        }
    }
    return true;
}

void RedisStreamPub::SentinelStreamEvent(const std::string&, const ItemStream& items)
{
    for (const auto& item : items)
    {
        try
        {
            // Each trigger entry is deleted once it has been seen, so the sentinel stream does not
            // grow; after the first failure the rest stay until a later delivery.
            m_Redis.GetConnection()->XDelPipelined(m_SentinelStream, {item.first});
            m_Redis.ClearError();
        }
        catch (const RedisError& error)
        {
            m_Redis.SetError(error);
            return;
        }
    }
}

void RedisStreamPub::ClearSubscriberCallback()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Subscribers.clear();
}

// Compares ids as numbers, not text. Example: "10-0" against "9-5" gives 1 because 10 > 9, where a
// string comparison would put "10-0" first.
int RedisStreamPub::CompareIds(const std::string& a, const std::string& b)
{
    unsigned long long aMs, aSeq, bMs, bSeq;
    SplitId(a, aMs, aSeq);
    SplitId(b, bMs, bSeq);
    if (aMs != bMs)
    {
        return aMs < bMs ? -1 : 1;
    }
    if (aSeq != bSeq)
    {
        return aSeq < bSeq ? -1 : 1;
    }
    return 0;
}
