/*
 * Runs a pooled, blocking Redis client over hiredis for a fixed set of stream commands. Each
 * public command takes a Lease. The Lease checks a connection out of the pool and hands it back
 * when it ends; the connection is freed instead when the exchange marked it broken. When no
 * connection is idle, Connect opens a new one, bounds its replies, sets its time-outs and
 * keep-alive, and logs it in. Commands are sent one at a time through RunCommand, or pipelined
 * through Append and NextReply under a single SigPipeGuard. ParseItems and ParseStreamsReply turn
 * replies into plain vectors and throw RedisError on any other shape.
 */
#include "RedisClient.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

namespace
{
// hiredis writes with write(2): a connection that the server has reset would raise SIGPIPE and
// end the whole process. The signal is blocked on the calling thread for the length of one
// exchange, and one that the exchange itself raised is taken off again.
class SigPipeGuard
{
public:
    // SIGPIPE is checked for being pending before it is blocked. The destructor then takes off
    // only a signal that arrived while the guard was held, and leaves one that was already
    // waiting.
    SigPipeGuard()
    {
        sigemptyset(&m_Set);
        sigaddset(&m_Set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_WasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        // The previous mask is kept in m_Old, so the destructor restores exactly what the thread
        // had, including a SIGPIPE block of its own.
        pthread_sigmask(SIG_BLOCK, &m_Set, &m_Old);
    }

    ~SigPipeGuard()
    {
        if (!m_WasPending)
        {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
            {
                struct timespec zero = {0, 0};
                // A zero time-out makes sigtimedwait only take a pending SIGPIPE, never wait. It
                // must run before the mask is restored, because unblocking first would deliver the
                // signal, whose default action ends the process.
                sigtimedwait(&m_Set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_Old, nullptr);
    }

private:
    sigset_t m_Set;
    sigset_t m_Old;
    bool m_WasPending = false;
};

struct ReplyDeleter
{
    // Frees the whole reply tree, nested elements included, so a ReplyPtr is the sole owner of a
    // reply.
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
typedef std::unique_ptr<redisReply, ReplyDeleter> ReplyPtr;

// The reader allocates an array's element table as soon as its header arrives, before a single
// element has: a broken or hostile server announcing two billion elements would have this
// process ask for 16 GB. No reply this client asks for comes near the bound.
const redisReplyObjectFunctions* DefaultReplyFunctions()
{
    // Created once, on first use, by a throwaway reader whose function table pointer is all that
    // is kept. It is null if the reader cannot be created, and BoundReplies then leaves readers
    // untouched.
    static const redisReplyObjectFunctions* const functions = [] {
        redisReader* reader = redisReaderCreate();
        const redisReplyObjectFunctions* found = reader != nullptr ? reader->fn : nullptr;
        if (reader != nullptr)
        {
            redisReaderFree(reader);
        }
        return found;
    }();
    return functions;
}

void* CreateBoundedArray(const redisReadTask* task, int elements)
{
    // With kMaxReplyElements = 1 << 22 = 4194304, a header of 4194304 elements is built and one of
    // 4194305 is refused. The null result ends the reply in a reader error.
    if (elements > RedisClient::kMaxReplyElements)
    {
        return nullptr;
    }
    return DefaultReplyFunctions()->createArray(task, elements);
}

redisReplyObjectFunctions* BoundedReplyFunctions()
{
    // A copy of the default table with only createArray replaced. It is static so the pointer
    // stored in every reader stays valid. It is reached only after BoundReplies has checked that
    // the default table exists.
    static redisReplyObjectFunctions functions = [] {
        redisReplyObjectFunctions bounded = *DefaultReplyFunctions();
        bounded.createArray = &CreateBoundedArray;
        return bounded;
    }();
    return &functions;
}

std::string ContextError(const redisContext* context)
{
    // Three cases: no context at all, a context carrying hiredis's own message, or a failed
    // context with an empty message.
    if (context == nullptr)
    {
        return "Cannot allocate a Redis context";
    }
    if (context->errstr[0] != '\0')
    {
        return context->errstr;
    }
    return "Redis connection failed";
}

std::string ReplyText(const redisReply* reply)
{
    // Built from str and len, so a value with NUL bytes keeps its full length; a reply without a
    // string gives an empty one.
    return std::string(reply->str != nullptr ? reply->str : "", reply->str != nullptr ? reply->len : 0);
}

// Argument vector for hiredis, pointing into the strings given (which must outlive it).
struct Argv
{
    // Only pointers and lengths are stored, so args must not change or be destroyed while this
    // vector is in use.
    explicit Argv(const std::vector<std::string>& args)
    {
        pointers.reserve(args.size());
        lengths.reserve(args.size());
        for (const auto& arg : args)
        {
            pointers.push_back(arg.data());
            lengths.push_back(arg.size());
        }
    }
    int Count() const { return static_cast<int>(pointers.size()); }
    std::vector<const char*> pointers;
    std::vector<size_t> lengths;
};

struct timeval Milliseconds(int milliseconds)
{
    struct timeval tv;
    // Example: 2500 ms gives 2 s and 500000 µs. Callers pass only values of zero or more.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return tv;
}

// The error of a failed exchange; a socket time-out is told as what it means.
std::string ExchangeError(const redisContext* context, int savedErrno)
{
    // hiredis reports a socket receive time-out as an I/O error with errno EAGAIN or EWOULDBLOCK.
    // Any other failure keeps the context's own text.
    if (context != nullptr && context->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
    {
        return "Redis did not answer in time";
    }
    return ContextError(context);
}

// Only a missing reply sets broken, meaning the exchange itself failed. An error reply has been
// read in full, so the connection stays usable and just the error text is thrown.
ReplyPtr RunCommand(redisContext* context, const std::vector<std::string>& args, bool& broken)
{
    Argv argv(args);
    redisReply* raw;
    int savedErrno;
    {
        SigPipeGuard guard;
        // errno is cleared so that a stale EAGAIN from earlier work is not taken for a time-out.
        // It is saved straight after the call, before the guard's destructor makes more system
        // calls.
        errno = 0;
        raw = static_cast<redisReply*>(
            redisCommandArgv(context, argv.Count(), argv.pointers.data(), argv.lengths.data()));
        savedErrno = errno;
    }
    if (raw == nullptr)
    {
        broken = true;
        throw RedisError(ExchangeError(context, savedErrno));
    }
    ReplyPtr reply(raw);
    if (reply->type == REDIS_REPLY_ERROR)
    {
        throw RedisError(ReplyText(reply.get()));
    }
    return reply;
}

// A nil reply gives no items. Each entry must be an array whose first element is the id string. A
// second element that is an array of strings of even length becomes the fields; when it is nil or
// absent, item.second stays empty. Example: ["1-0", ["a","1","b","2"]] gives id "1-0" with fields
// (a,1) and (b,2).
RedisClient::Items ParseItems(const redisReply* reply)
{
    RedisClient::Items items;
    if (reply->type == REDIS_REPLY_NIL)
    {
        return items;
    }
    if (reply->type != REDIS_REPLY_ARRAY)
    {
        throw RedisError("Unexpected reply type for stream entries");
    }
    items.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i)
    {
        const redisReply* entry = reply->element[i];
        if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements < 1 ||
            entry->element[0]->type != REDIS_REPLY_STRING)
        {
            throw RedisError("Unexpected reply type for a stream entry");
        }
        RedisClient::Item item;
        item.first = ReplyText(entry->element[0]);
        if (entry->elements >= 2 && entry->element[1]->type == REDIS_REPLY_ARRAY)
        {
            const redisReply* pairs = entry->element[1];
            // An odd count would leave a field without its value, so the whole reply is refused.
            if (pairs->elements % 2 != 0)
            {
                throw RedisError("Unexpected field list of a stream entry");
            }
            RedisClient::Fields fields;
            fields.reserve(pairs->elements / 2);
            for (size_t j = 0; j + 1 < pairs->elements; j += 2)
            {
                if (pairs->element[j]->type != REDIS_REPLY_STRING || pairs->element[j + 1]->type != REDIS_REPLY_STRING)
                {
                    throw RedisError("Unexpected field of a stream entry");
                }
                fields.emplace_back(ReplyText(pairs->element[j]), ReplyText(pairs->element[j + 1]));
            }
            item.second = std::move(fields);
        }
        else if (entry->elements >= 2 && entry->element[1]->type != REDIS_REPLY_NIL)
        {
            throw RedisError("Unexpected field list of a stream entry");
        }
        items.push_back(std::move(item));
    }
    return items;
}
} // namespace

void RedisInterrupt::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The flag is set even when no read is in progress (m_Fd < 0), so XRead refuses the next read
    // before it is sent.
    m_Interrupted = true;
    if (m_Fd >= 0)
    {
        // The reader owns the descriptor and closes it only after it has left the read, under
        // this mutex, so it is still open here.
        shutdown(m_Fd, SHUT_RDWR);
    }
}

void RedisInterrupt::Reset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only the flag is cleared; m_Fd belongs to the XRead in progress.
    m_Interrupted = false;
}

bool RedisInterrupt::IsInterrupted() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Interrupted;
}

// One pooled connection for the length of one command or pipeline.
class RedisClient::Lease
{
public:
    // Checkout may block until the pool has room, or throw. If it throws, no Lease exists and no
    // Return runs, so Checkout gives its slot back itself.
    explicit Lease(RedisClient& client)
        : m_Client(client)
        , m_Context(client.Checkout())
    {
    }
    // A broken connection is freed by Return rather than reused. A Lease must therefore end before
    // its client does.
    ~Lease() { m_Client.Return(m_Context, m_Broken); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    redisContext* Context() const { return m_Context; }

    // Sends one command and reads its reply. A failed exchange breaks the connection; a reply
    // error is thrown but keeps it.
    ReplyPtr Command(const std::vector<std::string>& args) { return RunCommand(m_Context, args, m_Broken); }

    // Used when the exchange succeeded but the connection was left in a state that must not reach
    // the next user.
    void MarkBroken() { m_Broken = true; }

    // Pipelining: queues one command; its reply is read by NextReply, in order. The caller
    // holds a SigPipeGuard across both.
    void Append(const std::vector<std::string>& args)
    {
        Argv argv(args);
        // Only formats the command into hiredis's output buffer; nothing is written to the socket
        // here.
        if (redisAppendCommandArgv(m_Context, argv.Count(), argv.pointers.data(), argv.lengths.data()) != REDIS_OK)
        {
            m_Broken = true;
            throw RedisError(ContextError(m_Context));
        }
    }
    // The first call writes every queued command and then reads; later calls take the following
    // reply in order. Error replies are returned, not thrown, so pipelined callers judge each one
    // themselves.
    ReplyPtr NextReply()
    {
        void* raw = nullptr;
        errno = 0;
        if (redisGetReply(m_Context, &raw) != REDIS_OK || raw == nullptr)
        {
            // Saved first, as ExchangeError needs errno from the failed read itself.
            const int savedErrno = errno;
            m_Broken = true;
            throw RedisError(ExchangeError(m_Context, savedErrno));
        }
        return ReplyPtr(static_cast<redisReply*>(raw));
    }

private:
    RedisClient& m_Client;
    redisContext* m_Context;
    bool m_Broken = false;
};

RedisClient::RedisClient(const RedisOptions& options)
    : m_Options(options)
{
    // With a size of 0, the wait in Checkout for m_InUse < poolSize could never end.
    if (m_Options.poolSize == 0)
    {
        m_Options.poolSize = 1;
    }
}

RedisClient::~RedisClient()
{
    // Only idle connections are freed here; leased ones come back through their Lease's Return.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (redisContext* context : m_Idle)
    {
        redisFree(context);
    }
    m_Idle.clear();
}

redisContext* RedisClient::Checkout()
{
    redisContext* context = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // A slot is counted before connecting, so at most poolSize connections exist at once, open
        // or opening.
        m_Free.wait(lock, [this] { return m_InUse < m_Options.poolSize; });
        ++m_InUse;
        if (!m_Idle.empty())
        {
            // The most recently returned connection is reused first.
            context = m_Idle.back();
            m_Idle.pop_back();
        }
    }
    if (context == nullptr)
    {
        try
        {
            // Connecting happens outside the lock, so a slow server does not hold up other threads
            // that return or reuse connections.
            context = Connect();
        }
        catch (...)
        {
            // Gives back the slot counted above and wakes a waiter, which then tries to connect
            // itself.
            Return(nullptr, true);
            throw;
        }
    }
    return context;
}

void RedisClient::Return(redisContext* context, bool broken)
{
    if (context != nullptr && broken)
    {
        // Freed outside the lock; the slot is still released below, so a later Checkout opens a
        // new connection in its place.
        redisFree(context);
        context = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (context != nullptr)
        {
            m_Idle.push_back(context);
        }
        --m_InUse;
    }
    // Example: poolSize 5 with all 5 leased; one return brings m_InUse to 4 and lets one waiting
    // Checkout proceed.
    m_Free.notify_one();
}

redisContext* RedisClient::Connect()
{
    redisContext* context = m_Options.connectTimeoutMs > 0
                                ? redisConnectWithTimeout(m_Options.host.c_str(), m_Options.port,
                                                          Milliseconds(m_Options.connectTimeoutMs))
                                : redisConnect(m_Options.host.c_str(), m_Options.port);
    // A context can be returned with err set. Its message is copied before redisFree releases
    // errstr.
    if (context == nullptr || context->err != 0)
    {
        std::string error = ContextError(context);
        if (context != nullptr)
        {
            redisFree(context);
        }
        throw RedisError(error);
    }
    // Done before any command, so the replies to AUTH and CLIENT SETNAME are bounded too.
    BoundReplies(context->reader);
    // Set in every case: connecting with a time-out leaves that time-out on the socket.
    if (redisSetTimeout(context, Milliseconds(std::max(m_Options.commandTimeoutMs, 0))) != REDIS_OK)
    {
        redisFree(context);
        throw RedisError("Cannot set the time-out of the Redis connection");
    }

    if (m_Options.keepAliveSeconds > 0)
    {
        int on = 1;
        int idle = m_Options.keepAliveSeconds;
        // Example: 15 s gives a probe interval of 5 s. For 1 or 2 s the third rounds down to 0 and
        // is raised to 1.
        int interval = idle / 3 > 0 ? idle / 3 : 1;
        int count = 3;
        // Example: 15 s gives (15 + 5 × 3) × 1000 = 30000 ms before unacknowledged data fails the
        // connection. 2 s gives (2 + 1 × 3) × 1000 = 5000 ms.
        unsigned int userTimeoutMs = static_cast<unsigned int>(idle + interval * count) * 1000u;
        if (setsockopt(context->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
            setsockopt(context->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
            setsockopt(context->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
            setsockopt(context->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0 ||
            setsockopt(context->fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs)) != 0)
        {
            redisFree(context);
            throw RedisError("Cannot enable TCP keep-alive on the Redis connection");
        }
    }

    // The connection is logged in and named before anyone else uses it. Errors here carry only
    // the server's reply text, never the password.
    try
    {
        bool broken = false;
        // broken is not read: on any failure the whole context is freed below.
        auto run = [context, &broken](const std::vector<std::string>& args) { RunCommand(context, args, broken); };
        if (!m_Options.password.empty())
        {
            if (m_Options.user.empty() || m_Options.user == "default")
            {
                // The one-argument AUTH form authenticates as the default user.
                run({"AUTH", m_Options.password});
            }
            else
            {
                run({"AUTH", m_Options.user, m_Options.password});
            }
        }
        if (!m_Options.clientName.empty())
        {
            run({"CLIENT", "SETNAME", m_Options.clientName});
        }
    }
    catch (...)
    {
        redisFree(context);
        throw;
    }
    return context;
}

std::string RedisClient::XAddTrimmed(const std::string& stream, const Fields& fields, long long maxLen)
{
    // "~" asks the server for approximate trimming to about maxLen entries; "*" lets it choose the
    // id. Field pairs follow in order.
    std::vector<std::string> args = {"XADD", stream, "MAXLEN", "~", std::to_string(maxLen), "*"};
    for (const auto& field : fields)
    {
        args.push_back(field.first);
        args.push_back(field.second);
    }
    Lease lease(*this);
    ReplyPtr reply = lease.Command(args);
    if (reply->type != REDIS_REPLY_STRING)
    {
        throw RedisError("Unexpected reply type for XADD");
    }
    return ReplyText(reply.get());
}

std::string RedisClient::XAdd(const std::string& stream, const Fields& fields)
{
    std::vector<std::string> args = {"XADD", stream, "*"};
    for (const auto& field : fields)
    {
        args.push_back(field.first);
        args.push_back(field.second);
    }
    Lease lease(*this);
    ReplyPtr reply = lease.Command(args);
    if (reply->type != REDIS_REPLY_STRING)
    {
        throw RedisError("Unexpected reply type for XADD");
    }
    return ReplyText(reply.get());
}

long long RedisClient::XLen(const std::string& stream)
{
    Lease lease(*this);
    ReplyPtr reply = lease.Command({"XLEN", stream});
    if (reply->type != REDIS_REPLY_INTEGER)
    {
        throw RedisError("Unexpected reply type for XLEN");
    }
    return reply->integer;
}

RedisClient::Items RedisClient::ParseItemsReply(const redisReply* reply)
{
    // Exposes the parser to callers outside this file.
    return ParseItems(reply);
}

RedisClient::Items RedisClient::XRange(const std::string& stream)
{
    Lease lease(*this);
    // No COUNT, so the whole stream comes in one reply, bounded only by kMaxReplyElements.
    ReplyPtr reply = lease.Command({"XRANGE", stream, "-", "+"});
    return ParseItems(reply.get());
}

RedisClient::Items RedisClient::XRevRange(const std::string& stream)
{
    Lease lease(*this);
    ReplyPtr reply = lease.Command({"XREVRANGE", stream, "+", "-"});
    return ParseItems(reply.get());
}

std::vector<bool> RedisClient::XAddTrimmedPipelined(const Entries& entries, long long maxLen, std::string* error)
{
    // added[i] answers for entries[i]. Example: three entries with the second refused give {true,
    // false, true}, and *error holds the second's text.
    std::vector<bool> added(entries.size(), false);
    if (entries.empty())
    {
        return added;
    }
    const std::string length = std::to_string(maxLen);
    Lease lease(*this);
    // One guard covers the appends and every NextReply, since the socket is written during the
    // first NextReply.
    SigPipeGuard guard;
    for (const auto& entry : entries)
    {
        std::vector<std::string> args = {"XADD", entry.first, "MAXLEN", "~", length, "*"};
        for (const auto& field : entry.second)
        {
            args.push_back(field.first);
            args.push_back(field.second);
        }
        lease.Append(args);
    }
    for (size_t i = 0; i < entries.size(); ++i)
    {
        // If a read fails, NextReply marks the connection broken, so the replies not yet read are
        // dropped together with it.
        ReplyPtr reply = lease.NextReply();
        if (reply->type == REDIS_REPLY_STRING)
        {
            added[i] = true;
        }
        else if (error != nullptr && error->empty())
        {
            *error = reply->type == REDIS_REPLY_ERROR ? ReplyText(reply.get()) : "Unexpected reply type for XADD";
        }
    }
    return added;
}

void RedisClient::XDelPipelined(const std::string& stream, const std::vector<std::string>& ids)
{
    if (ids.empty())
    {
        return;
    }
    Lease lease(*this);
    SigPipeGuard guard;
    for (const auto& id : ids)
    {
        lease.Append({"XDEL", stream, id});
    }
    for (size_t i = 0; i < ids.size(); ++i)
    {
        // Every reply is read so that none is left for the next user of the connection. An error
        // reply is not thrown.
        lease.NextReply();
    }
}

RedisClient::StreamsReply RedisClient::XRead(const std::vector<std::pair<std::string, std::string>>& streams,
                                             long long count, RedisInterrupt* interrupt)
{
    if (streams.empty())
    {
        throw RedisError("XREAD needs at least one stream");
    }
    // Names come first, then ids in the same order. Example: (a,"0") and (b,"5-1") give XREAD
    // COUNT n BLOCK 0 STREAMS a b 0 5-1.
    std::vector<std::string> args = {"XREAD", "COUNT", std::to_string(count), "BLOCK", "0", "STREAMS"};
    for (const auto& stream : streams)
    {
        args.push_back(stream.first);
    }
    for (const auto& stream : streams)
    {
        args.push_back(stream.second);
    }

    Lease lease(*this);
    // The wait has no limit of its own; the connection gets its command time-out back after.
    const bool limited = m_Options.commandTimeoutMs > 0;
    if (limited && redisSetTimeout(lease.Context(), Milliseconds(0)) != REDIS_OK)
    {
        lease.MarkBroken();
        throw RedisError("Cannot set the time-out of the Redis connection");
    }
    // Checking the flag and publishing the descriptor under the same mutex as Interrupt means an
    // Interrupt either finds the descriptor and shuts it down, or was already seen here.
    if (interrupt != nullptr)
    {
        std::lock_guard<std::mutex> lock(interrupt->m_Mutex);
        if (interrupt->m_Interrupted)
        {
            // Never used without its limit: not given back to the pool.
            lease.MarkBroken();
            throw RedisError("Blocking read interrupted");
        }
        interrupt->m_Fd = lease.Context()->fd;
    }
    ReplyPtr reply;
    try
    {
        reply = lease.Command(args);
        // A connection whose limit could not be restored must not go back to the pool.
        if (limited && redisSetTimeout(lease.Context(), Milliseconds(m_Options.commandTimeoutMs)) != REDIS_OK)
        {
            lease.MarkBroken();
        }
    }
    catch (...)
    {
        if (interrupt != nullptr)
        {
            std::lock_guard<std::mutex> lock(interrupt->m_Mutex);
            // Cleared before the Lease can free the context, so Interrupt never shuts down a
            // descriptor that has been closed and perhaps reused.
            interrupt->m_Fd = -1;
            if (interrupt->m_Interrupted)
            {
                lease.MarkBroken();
            }
        }
        throw;
    }
    if (interrupt != nullptr)
    {
        std::lock_guard<std::mutex> lock(interrupt->m_Mutex);
        interrupt->m_Fd = -1;
        if (interrupt->m_Interrupted)
        {
            // The socket may have been shut down just after the reply came in.
            lease.MarkBroken();
        }
    }

    return ParseStreamsReply(reply.get());
}

RedisClient::StreamsReply RedisClient::ParseStreamsReply(const redisReply* reply)
{
    StreamsReply result;
    // A nil reply gives an empty result.
    if (reply->type == REDIS_REPLY_NIL)
    {
        return result;
    }
    if (reply->type != REDIS_REPLY_ARRAY)
    {
        throw RedisError("Unexpected reply type for XREAD");
    }
    result.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i)
    {
        const redisReply* stream = reply->element[i];
        // Each stream must be a pair of its name and its entries; the entries then go through the
        // same checks as XRANGE replies.
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2 || stream->element[0]->type != REDIS_REPLY_STRING)
        {
            throw RedisError("Unexpected reply type for an XREAD stream");
        }
        result.emplace_back(ReplyText(stream->element[0]), ParseItems(stream->element[1]));
    }
    return result;
}

void RedisClient::BoundReplies(redisReader* reader)
{
    // The table is swapped only while the reader still uses hiredis's default one. A custom table
    // is left alone, and calling this again changes nothing.
    if (reader != nullptr && DefaultReplyFunctions() != nullptr && reader->fn == DefaultReplyFunctions())
    {
        reader->fn = BoundedReplyFunctions();
    }
}
