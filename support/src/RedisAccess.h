#ifndef REDIS_ACCESS_H
#define REDIS_ACCESS_H

// The one Redis client of the server process. It owns the connection pool, keeps one
// process-wide error state whose edges are printed once each, and writes every status entry
// in the one entry form of the system: a single field whose name is empty and whose value is
// the serialized event.
//
// The Redis server is REDIS_HOST (port 6379), or "localhost" when the variable is not set.
// REDIS_PASSWORD, when set, makes every connection log in, as REDIS_USER when that is set and
// as the server's default user otherwise.
//
// Status, statistics and alarm entries never make their caller wait: they go into a bounded
// queue (StatusQueue) that a thread of this object, "RedisStatus", writes to Redis, retrying
// while Redis is down or does not answer; when that thread cannot be made (the process out of
// threads), the entries wait in the queue and every later entry tries again. Connections are
// opened and commands answered within CONNECT_TIMEOUT_MS and COMMAND_TIMEOUT_MS, so a frozen
// server counts as a failed one.

#include "RedisClient.h"
#include "StatusQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RedisAccess
{
public:
    // Status streams keep at least their newest STATUS_STREAM_LENGTH entries.
    static constexpr long long STATUS_STREAM_LENGTH = 1000;
    // The thinning of AddEventToStream runs once per this many additions to a stream.
    static constexpr uint64_t COMPACT_EVERY = 1000;
    static constexpr int CONNECT_TIMEOUT_MS = 5000;
    static constexpr int COMMAND_TIMEOUT_MS = 5000;
    // Entries waiting to be written, at most (statuses count once per record).
    static constexpr size_t STATUS_QUEUE_CAPACITY = 100000;
    // Entries written in one pipelined exchange, at most.
    static constexpr size_t STATUS_BATCH = 256;

    explicit RedisAccess(const std::string& name);
    ~RedisAccess();
    RedisAccess(const RedisAccess&) = delete;
    RedisAccess& operator=(const RedisAccess&) = delete;

    // Reads the environment and builds a new client (no command is sent yet).
    void Init(const std::string& name);
    // The client, for callers with commands of their own; owned by this object.
    RedisClient* GetConnection();

    // Error edges of the Redis link as a whole: each prints one line, once per outage.
    void SetError(const RedisError& error);
    void ClearError();
    // Between the two edges: the last command of any user failed.
    bool IsInError() const
    {
        return m_Error.load();
    }

    // Queues XADD <stream> MAXLEN ~ 1000 * "" <payload> and returns at once. The entry's record
    // is field 1 of the payload (the event's id): while Redis is away, a newer status of the
    // same record replaces one still waiting. With retry, a failed write is repeated after
    // min(attempt x 50, 2000) ms until it succeeds; without, it is given up after one attempt.
    void AddStatusEventToStream(const std::string& stream, const std::string& payload, bool retry);
    // The same for an alarm or event record: queued as an edge of its own, never replaced.
    void AddAlarmEventToStream(const std::string& stream, const std::string& payload);
    // Waits until every queued entry has been written (or given up); false when the time ran
    // out first.
    bool WaitForStatusWrites(unsigned int milliseconds);
    const StatusQueue& GetStatusQueue() const
    {
        return m_StatusQueue;
    }

    // XADD <stream> * "" <payload> without a length cap; every COMPACT_EVERY additions the
    // stream is thinned by age, per record (CleanStreamEvent).
    void AddEventToStream(const std::string& stream, const std::string& payload, bool retry);
    void CompactStreamEvent(const std::string& stream);
    void CleanStreamEvent(const std::string& stream);
    void CleanEntityStreamEvent(const std::string& stream, const std::vector<std::string>& ids, unsigned long newest);
    bool CheckStreamEventForDelete(int* minutes, int* hours, int* days, int* periods30, int* periods360,
                                   unsigned long ageSeconds);

    // The time part (milliseconds) of an entry id "<ms>-<seq>"; 0 when it holds no number.
    static unsigned long EntryIdTime(const std::string& id);
    // The record an entry belongs to for the thinning: field 1 of its (last) value.
    static std::string EntryGroupKey(const RedisClient::Item& item);
    // Field 1 of a serialized event (its id); what was read of it when the rest does not parse.
    static std::string RecordKey(const std::string& payload);

private:
    static unsigned int RetryPause(unsigned int attempt);
    void WriteStatusEntries();
    std::vector<bool> WriteBatch(const std::vector<StatusQueue::Entry_t>& batch);
    // Waits the pause or until the object is being destroyed; false in the latter case.
    bool PauseWriter(unsigned int milliseconds);
    // Makes the writer thread unless it is there.
    void StartWriter();

    std::unique_ptr<RedisClient> m_pRedis;
    std::atomic<bool> m_Error;
    std::map<std::string, uint64_t> m_StreamAddCount;
    std::mutex m_CountMutex;

    StatusQueue m_StatusQueue;
    std::mutex m_WriterMutex;
    std::condition_variable m_WriterStop;
    bool m_Stopping = false;
    std::thread m_Writer;
    std::atomic<bool> m_WriterStarted{false};
};

#endif
