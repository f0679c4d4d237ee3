/*
 * Gives the server process one Redis client, built from the environment, and two ways to write
 * stream entries. Status and alarm entries go into a StatusQueue that a writer thread, started on
 * first use, drains in pipelined batches of up to STATUS_BATCH, pausing with a growing back-off
 * after a failed batch. The writer stops when the destructor sets m_Stopping under m_WriterMutex
 * and wakes it. AddEventToStream instead writes on the caller's thread, and every COMPACT_EVERY
 * additions thins the stream, keeping at most one entry per age bucket of each record. m_Error is
 * shared by both paths, so an outage and its end are each printed once.
 */
#include "RedisAccess.h"

#include "ZuThread.h"
#include "ZuThreadStart.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
// One write(2) for the whole line, so lines of different threads never mix.
void WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0)
    {
        ssize_t written = write(fd, data, left);
        // A failed or zero-length write ends the loop, and whatever is left of the line is
        // dropped.
        if (written <= 0)
        {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}
} // namespace

RedisAccess::RedisAccess(const std::string& name)
    : m_Error(false)
    , m_StatusQueue(STATUS_QUEUE_CAPACITY,
                    [](const std::string& notice) {
                        // stdio's buffer is flushed first so that earlier buffered stderr output
                        // still comes before this raw write.
                        std::fflush(stderr);
                        WriteAll(STDERR_FILENO, notice + "\n");
                    })
{
    Init(name);
    StartWriter();
}

RedisAccess::~RedisAccess()
{
    {
        std::lock_guard<std::mutex> lock(m_WriterMutex);
        // The flag is set under the mutex before any notify, so the writer's predicate and its
        // loop check cannot miss it.
        m_Stopping = true;
    }
    m_WriterStop.notify_all();
    // Both waits the writer may be in are woken; the join then waits for the final drain loop in
    // WriteStatusEntries.
    m_StatusQueue.Wake();
    if (m_Writer.joinable())
    {
        m_Writer.join();
    }
}

void RedisAccess::Init(const std::string& name)
{
    RedisOptions options;
    const char* host = getenv("REDIS_HOST");
    options.host = host != nullptr ? host : "localhost";
    options.port = 6379;
    const char* user = getenv("REDIS_USER");
    // An empty REDIS_USER falls back to "default" like an unset one, whereas an empty REDIS_HOST
    // is used as it is.
    options.user = (user != nullptr && user[0] != '\0') ? user : "default";
    const char* password = getenv("REDIS_PASSWORD");
    options.password = password != nullptr ? password : "";
    options.clientName = name;
    options.poolSize = 5;
    options.connectTimeoutMs = CONNECT_TIMEOUT_MS;
    options.commandTimeoutMs = COMMAND_TIMEOUT_MS;
    m_pRedis = std::make_unique<RedisClient>(options);
}

RedisClient* RedisAccess::GetConnection()
{
    return m_pRedis.get();
}

void RedisAccess::SetError(const RedisError& error)
{
    if (!m_Error.exchange(true))
    {
        std::fflush(stderr);
        WriteAll(STDERR_FILENO, std::string("A Redis connection has an error: ") + error.what() + "\n");
    }
}

void RedisAccess::ClearError()
{
    if (m_Error.exchange(false))
    {
        std::fflush(stdout);
        WriteAll(STDOUT_FILENO, "Connected to Redis.\n");
    }
}

unsigned int RedisAccess::RetryPause(unsigned int attempt)
{
    // Linear back-off capped at 40 steps: attempt 1 gives 50 ms, 3 gives 150 ms, 40 and above give
    // 2000 ms.
    return std::min(attempt, 40u) * 50u;
}

void RedisAccess::StartWriter()
{
    // Lock-free fast path once the thread exists; the check is repeated under the lock so that two
    // producers cannot both start it.
    if (m_WriterStarted.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_WriterMutex);
    if (!m_Stopping && !m_Writer.joinable())
    {
        // When the thread cannot be made, m_WriterStarted stays false, so the next queued entry
        // tries again.
        m_WriterStarted = Zu::StartThread(m_Writer, "RedisStatus", [this] { WriteStatusEntries(); });
    }
}

void RedisAccess::AddStatusEventToStream(const std::string& stream, const std::string& payload, bool retry)
{
    if (!m_pRedis)
    {
        return;
    }
    StartWriter();
    // The record key is read here on the producer's thread so the queue can replace an older
    // waiting status of the same record.
    m_StatusQueue.PushStatus(stream, RecordKey(payload), payload, retry);
}

void RedisAccess::AddAlarmEventToStream(const std::string& stream, const std::string& payload)
{
    if (!m_pRedis)
    {
        return;
    }
    StartWriter();
    m_StatusQueue.PushAlarm(stream, payload);
}

bool RedisAccess::WaitForStatusWrites(unsigned int milliseconds)
{
    return m_StatusQueue.WaitUntilEmpty(milliseconds);
}

std::vector<bool> RedisAccess::WriteBatch(const std::vector<StatusQueue::Entry_t>& batch)
{
    RedisClient::Entries entries;
    entries.reserve(batch.size());
    for (const auto& entry : batch)
    {
        entries.emplace_back(entry.stream, RedisClient::Fields{{std::string(), entry.payload}});
    }
    try
    {
        std::string refusal;
        // A refusal still returns the per-entry results, so accepted entries are not written
        // again; only the error edge is raised.
        std::vector<bool> added = m_pRedis->XAddTrimmedPipelined(entries, STATUS_STREAM_LENGTH, &refusal);
        if (refusal.empty())
        {
            ClearError();
        }
        else
        {
            SetError(RedisError(refusal));
        }
        return added;
    }
    catch (const RedisError& error)
    {
        SetError(error);
        // After an exception every entry of the batch counts as unwritten, and the result keeps
        // the batch's length.
        return std::vector<bool>(batch.size(), false);
    }
}

bool RedisAccess::PauseWriter(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_WriterMutex);
    // Returns false only when m_Stopping became true during the pause; the predicate also covers
    // spurious wake-ups.
    return !m_WriterStop.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_Stopping; });
}

void RedisAccess::WriteStatusEntries()
{
    Zu::CThread::SetName("RedisStatus");
    const StatusQueue::Sink_f sink = [this](const std::vector<StatusQueue::Entry_t>& batch) {
        return WriteBatch(batch);
    };
    unsigned int attempt = 1;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_WriterMutex);
            if (m_Stopping)
            {
                break;
            }
        }
        // The one-second wait bounds how long the loop goes without rechecking m_Stopping.
        if (!m_StatusQueue.WaitForEntries(1000))
        {
            continue;
        }
        if (m_StatusQueue.WriteBatch(sink, STATUS_BATCH))
        {
            attempt = 1;
            continue;
        }
        if (!PauseWriter(RetryPause(attempt)))
        {
            break;
        }
        // A success resets the back-off; each failure in a row lengthens it, e.g. the third pauses
        // 150 ms.
        attempt = std::min(attempt + 1, 40u);
    }
    // What is still queued gets one chance while the owner goes: written as long as Redis
    // takes it, given up at the first failure (at once when Redis is away already, so that a
    // frozen server does not hold up the shutdown a second time).
    while (!m_Error.load() && m_StatusQueue.Size() > 0 && m_StatusQueue.WriteBatch(sink, STATUS_BATCH))
    {
    }
}

void RedisAccess::AddEventToStream(const std::string& stream, const std::string& payload, bool retry)
{
    if (!m_pRedis)
    {
        return;
    }
    const RedisClient::Fields fields = {{std::string(), payload}};
    for (unsigned int attempt = 1;; attempt = std::min(attempt + 1, 40u))
    {
        try
        {
            m_pRedis->XAdd(stream, fields);
        }
        catch (const RedisError& error)
        {
            SetError(error);
            // Sleep runs before retry is looked at, so even without retry a failure costs one 50
            // ms pause before returning.
            if (!Zu::CThread::Sleep(RetryPause(attempt)) || !retry)
            {
                return;
            }
            continue;
        }
        ClearError();
        // The entry is in the stream now: a failed thinning is reported, but never makes the
        // entry be written a second time. The counter was left as it was, so the thinning is
        // tried again at the next addition.
        try
        {
            CompactStreamEvent(stream);
        }
        catch (const RedisError& error)
        {
            SetError(error);
        }
        return;
    }
}

void RedisAccess::CompactStreamEvent(const std::string& stream)
{
    // The lock is held across the XLEN and the thinning, so additions to any stream that reach
    // this point wait for them.
    std::lock_guard<std::mutex> lock(m_CountMutex);
    auto it = m_StreamAddCount.find(stream);
    if (it != m_StreamAddCount.end())
    {
        uint64_t count = it->second + 1;
        // The thinning runs when the count reaches COMPACT_EVERY: a stream at 999 makes 1000 here,
        // is thinned, and starts again at 0.
        if (count > COMPACT_EVERY - 1)
        {
            CleanStreamEvent(stream);
            count = 0;
        }
        it->second = count;
        return;
    }
    // First addition since the process started: the stream may hold entries already.
    long long length = m_pRedis->XLen(stream);
    uint64_t count = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (count > COMPACT_EVERY - 1)
    {
        CleanStreamEvent(stream);
        count = 0;
    }
    m_StreamAddCount[stream] = count;
}

unsigned long RedisAccess::EntryIdTime(const std::string& id)
{
    unsigned long value = 0;
    for (char c : id)
    {
        if (c < '0' || c > '9')
        {
            break;
        }
        // Digits are read up to the first non-digit, so "1700-3" gives 1700.
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value;
}

std::string RedisAccess::EntryGroupKey(const RedisClient::Item& item)
{
    if (!item.second || item.second->empty())
    {
        // Entries without fields all fall into the group of the empty key.
        return std::string();
    }
    // Field 1 of an event envelope is its id, so the entries of one record form one group.
    return RecordKey(item.second->back().second);
}

std::string RedisAccess::RecordKey(const std::string& payload)
{
    // Read by hand rather than by the protobuf parser: it runs for every status on the
    // producer's thread, and the parser would log every id that is not valid UTF-8. As with the
    // parser, the last field 1 counts, and what was read before a malformed part.
    std::string key;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(payload.data());
    const unsigned char* const end = at + payload.size();
    auto varint = [&at, end](uint64_t& value) {
        value = 0;
        // At most ten bytes, shifts 0 to 63; false when the payload ends first or the varint runs
        // longer.
        for (int shift = 0; shift < 64 && at < end; shift += 7)
        {
            const unsigned char byte = *at++;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
            {
                return true;
            }
        }
        return false;
    };
    while (at < end)
    {
        uint64_t tag;
        uint64_t value;
        if (!varint(tag))
        {
            break;
        }
        // The low three bits are the wire type and the rest is the field number; group (3, 4) and
        // unknown types stop the scan with what was read so far.
        const unsigned int wireType = static_cast<unsigned int>(tag & 7);
        if (wireType == 0)
        {
            if (!varint(value))
            {
                break;
            }
        }
        else if (wireType == 1 || wireType == 5)
        {
            const size_t size = wireType == 1 ? 8 : 4;
            if (static_cast<size_t>(end - at) < size)
            {
                break;
            }
            at += size;
        }
        else if (wireType == 2)
        {
            if (!varint(value) || value > static_cast<uint64_t>(end - at))
            {
                break;
            }
            // Only a length-delimited field 1 sets the key, e.g. bytes 0x0A 0x03 "abc" give "abc";
            // a later field 1 overwrites it.
            if ((tag >> 3) == 1)
            {
                key.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(value));
            }
            at += value;
        }
        else
        {
            break;
        }
    }
    return key;
}

void RedisAccess::CleanStreamEvent(const std::string& stream)
{
    RedisClient::Items items = m_pRedis->XRevRange(stream);
    if (items.empty())
    {
        return;
    }
    // XREVRANGE lists newest first, so ages are measured from the stream's newest entry, not from
    // the clock, and each group's ids stay newest first.
    const unsigned long newest = EntryIdTime(items.front().first);
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& item : items)
    {
        groups[EntryGroupKey(item)].push_back(item.first);
    }
    for (const auto& group : groups)
    {
        CleanEntityStreamEvent(stream, group.second, newest);
    }
}

void RedisAccess::CleanEntityStreamEvent(const std::string& stream, const std::vector<std::string>& ids,
                                         unsigned long newest)
{
    // Each slot keeps one entry: minutes 1 to 59, hours 1 to 23, days 1 to 29, 30-day periods up
    // to 360 days, then 360-day periods.
    int minutes[59];
    int hours[23];
    int days[29];
    int periods30[11];
    int periods360[10];
    std::fill(std::begin(minutes), std::end(minutes), 1);
    std::fill(std::begin(hours), std::end(hours), 1);
    std::fill(std::begin(days), std::end(days), 1);
    std::fill(std::begin(periods30), std::end(periods30), 1);
    std::fill(std::begin(periods360), std::end(periods360), 1);

    std::vector<std::string> doomed;
    for (const auto& id : ids)
    {
        unsigned long time = EntryIdTime(id);
        // Ids are newest first, so the newest entry of each bucket is the one kept and older ones
        // in it are deleted.
        unsigned long age = time < newest ? (newest - time) / 1000 : 0;
        if (CheckStreamEventForDelete(minutes, hours, days, periods30, periods360, age))
        {
            doomed.push_back(id);
        }
    }
    m_pRedis->XDelPipelined(stream, doomed);
}

bool RedisAccess::CheckStreamEventForDelete(int* minutes, int* hours, int* days, int* periods30, int* periods360,
                                            unsigned long ageSeconds)
{
    // Ages whose minute count does not fit an int are kept and use no bucket.
    if (ageSeconds / 60 > static_cast<unsigned long>(INT_MAX))
    {
        return false;
    }
    const int m = static_cast<int>(ageSeconds / 60);
    int* bucket;
    if (m == 0)
    {
        // Entries younger than one minute are always kept.
        return false;
    }
    else if (m / 60 == 0)
    {
        bucket = &minutes[m - 1];
    }
    else if (m / 1440 == 0)
    {
        // E.g. 7260 s gives m = 121, i.e. hours[1]: the first entry there keeps it, and later ones
        // in that hour are deleted.
        bucket = &hours[m / 60 - 1];
    }
    else if (m / 43200 == 0)
    {
        bucket = &days[m / 1440 - 1];
    }
    else if (m / 518400 == 0)
    {
        bucket = &periods30[m / 43200 - 1];
    }
    else if (m / 518400 > 9)
    {
        // Ages of ten 360-day periods or more are kept without using a bucket.
        return false;
    }
    else
    {
        bucket = &periods360[m / 518400 - 1];
    }
    if (*bucket > 0)
    {
        --*bucket;
        return false;
    }
    return true;
}
