#ifndef REDIS_STREAM_PUB_H
#define REDIS_STREAM_PUB_H

// The server's one reader of Redis streams. Components register a callback per stream; the
// reader thread "RedisStreamScheduler" hands each callback its stream's whole history and then
// every new entry, in id order, in batches, waiting on all subscribed streams with one blocking
// read. A registration wakes that read through an entry in the sentinel stream, which the
// reader deletes as soon as it has seen it.

#include "RedisAccess.h"
#include "RedisClient.h"

#include "ZuThread.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RedisStreamPub
{
public:
    typedef RedisClient::Item Item;
    typedef RedisClient::Items ItemStream;
    typedef std::function<void(const std::string&, const ItemStream&)> Callback;

    static const std::string DEFAULT_LAST_ID;
    // At most this many new entries per stream and wait.
    static constexpr long long READ_COUNT = 1000;

    RedisStreamPub(RedisAccess& redis, const std::string& sentinelStream);
    ~RedisStreamPub();
    RedisStreamPub(const RedisStreamPub&) = delete;
    RedisStreamPub& operator=(const RedisStreamPub&) = delete;

    void Start();
    void RegisterSubscriberCallback(std::string stream, Callback callback);
    void TriggerSentinelStreamEvent();
    void UpdateSubscriberCallback();
    ItemStream GetStreamEvents(const std::string& stream);
    void ProcessItemStream(const std::string& stream, const ItemStream& items);
    bool OperationEvent();
    void SentinelStreamEvent(const std::string& stream, const ItemStream& items);
    void ClearSubscriberCallback();

    // Orders entry ids "<ms>-<seq>" by their numbers; <0, 0 or >0 like strcmp.
    static int CompareIds(const std::string& a, const std::string& b);

private:
    // A callback added to a stream that is already being read: it is owed the stream's history
    // up to the position the others have reached, before it sees any newer entry.
    struct PendingHistory_t
    {
        std::string stream;
        Callback callback;
        std::string upTo;
    };

    void DeliverPendingHistory();

    RedisAccess& m_Redis;
    std::string m_SentinelStream;
    Zu::CThread m_Thread;
    int m_AttemptNumber;
    std::map<std::string, std::string> m_ReadSet;
    std::map<std::string, std::vector<Callback>> m_ReaderCallbacks;
    std::deque<PendingHistory_t> m_PendingHistory;
    std::map<std::string, std::vector<Callback>> m_Subscribers;
    std::mutex m_Mutex;
    RedisInterrupt m_Interrupt;
};

#endif
