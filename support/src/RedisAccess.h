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

#include "RedisClient.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RedisAccess
{
public:
    // Status streams keep at least their newest STATUS_STREAM_LENGTH entries.
    static constexpr long long STATUS_STREAM_LENGTH = 1000;
    // The thinning of AddEventToStream runs once per this many additions to a stream.
    static constexpr uint64_t COMPACT_EVERY = 1000;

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

    // XADD <stream> MAXLEN ~ 1000 * "" <payload>. With retry, a failed write is repeated after
    // min(attempt x 50, 2000) ms until it succeeds or the pause is interrupted.
    void AddStatusEventToStream(const std::string& stream, const std::string& payload, bool retry);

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

private:
    static unsigned int RetryPause(unsigned int attempt);

    std::unique_ptr<RedisClient> m_pRedis;
    std::atomic<bool> m_Error;
    std::map<std::string, uint64_t> m_StreamAddCount;
    std::mutex m_CountMutex;
};

#endif
