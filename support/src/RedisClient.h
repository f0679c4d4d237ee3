#ifndef REDIS_CLIENT_H
#define REDIS_CLIENT_H

// The small Redis client of the server: a pool of blocking hiredis connections and exactly the
// stream commands the server needs. Every command is sent as an argument vector, so stream
// names, field names and values are binary-safe (empty names, NUL bytes).
//
// Errors of every kind (connection refused or lost, protocol, a reply error) are thrown as one
// type, RedisError, carrying the error text. A connection that failed is dropped and a new one
// is opened at the next checkout; a reply error leaves the connection in the pool.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct redisContext;
struct redisReply;
struct redisReader;

class RedisError : public std::runtime_error
{
public:
    explicit RedisError(const std::string& what)
        : std::runtime_error(what)
    {
    }
};

struct RedisOptions
{
    std::string host = "localhost";
    int port = 6379;
    // A password makes every new connection log in (AUTH) as user; without one no AUTH is
    // sent and the server sees the connection as its default user.
    std::string user = "default";
    std::string password;
    std::string clientName;  // CLIENT SETNAME on every new connection when not empty
    std::size_t poolSize = 5;
    // TCP keep-alive: first probe after this many idle seconds, then every third of it, and the
    // connection is given up after three unanswered probes. The same bound applies to data that
    // the peer never acknowledges, so a half-open connection cannot block a caller for ever.
    int keepAliveSeconds = 15;
    // Limits on opening a connection and on each command's exchange, in milliseconds (0: none).
    // A server that stopped answering (a frozen process still accepts connections in its
    // kernel) then fails like one that is gone. The blocking read (XRead) has no limit.
    int connectTimeoutMs = 0;
    int commandTimeoutMs = 0;
};

// Ends a blocking read (XREAD BLOCK 0) in progress on another thread, and makes every later one
// that is given the same object fail at once until Reset.
class RedisInterrupt
{
public:
    RedisInterrupt() = default;
    RedisInterrupt(const RedisInterrupt&) = delete;
    RedisInterrupt& operator=(const RedisInterrupt&) = delete;

    void Interrupt();
    void Reset();
    bool IsInterrupted() const;

private:
    friend class RedisClient;
    mutable std::mutex m_Mutex;
    bool m_Interrupted = false;
    int m_Fd = -1;
};

class RedisClient
{
public:
    typedef std::vector<std::pair<std::string, std::string>> Fields;
    // An entry id and its field/value pairs; the pairs are absent when the server gives none.
    typedef std::pair<std::string, std::optional<Fields>> Item;
    typedef std::vector<Item> Items;
    typedef std::vector<std::pair<std::string, Items>> StreamsReply;

    explicit RedisClient(const RedisOptions& options);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    const RedisOptions& Options() const { return m_Options; }

    // XADD <stream> MAXLEN ~ <maxLen> * <fields...>; returns the new entry id.
    std::string XAddTrimmed(const std::string& stream, const Fields& fields, long long maxLen);
    // XADD <stream> * <fields...>; returns the new entry id.
    std::string XAdd(const std::string& stream, const Fields& fields);
    // XLEN <stream>
    long long XLen(const std::string& stream);
    // XRANGE <stream> - +: every entry, oldest first.
    Items XRange(const std::string& stream);
    // XREVRANGE <stream> + -: every entry, newest first.
    Items XRevRange(const std::string& stream);
    // XADD <stream> MAXLEN ~ <maxLen> * <fields...> for each entry, pipelined in one exchange.
    // One flag per entry, true when it was added; the first refusal's text goes to *error. A
    // failed exchange throws (entries before the failure may have been added).
    typedef std::vector<std::pair<std::string, Fields>> Entries;
    std::vector<bool> XAddTrimmedPipelined(const Entries& entries, long long maxLen, std::string* error);
    // XDEL <stream> <id> for each id, pipelined in one exchange; the replies are not examined.
    void XDelPipelined(const std::string& stream, const std::vector<std::string>& ids);
    // XREAD COUNT <count> BLOCK 0 STREAMS <names...> <ids...>: waits without limit until one of
    // the streams has entries newer than its id. An empty reply means nothing arrived.
    StreamsReply XRead(const std::vector<std::pair<std::string, std::string>>& streams, long long count,
                       RedisInterrupt* interrupt = nullptr);

    // How the replies of XRANGE/XREVRANGE and of XREAD are read, as they came from the server;
    // a reply of another shape throws RedisError.
    static Items ParseItemsReply(const redisReply* reply);
    static StreamsReply ParseStreamsReply(const redisReply* reply);
    // Makes the reader refuse an array header that announces more than kMaxReplyElements
    // elements; the reply then ends in a reader error instead of a table of that size.
    static void BoundReplies(redisReader* reader);
    static constexpr int kMaxReplyElements = 1 << 22;

private:
    class Lease;

    redisContext* Checkout();
    void Return(redisContext* context, bool broken);
    redisContext* Connect();

    RedisOptions m_Options;
    std::mutex m_Mutex;
    std::condition_variable m_Free;
    std::vector<redisContext*> m_Idle;
    std::size_t m_InUse = 0;
};

#endif
