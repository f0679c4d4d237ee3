// Stand-in client library: a connection handle holds at most one TCP connection to the broker's
// client port and a queue of the frames received on it.

#include "zixi/client.h"

#include "ZixiWire.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <arpa/inet.h>
#include <unistd.h>

namespace
{
using namespace ZixiWire;

// Bound on a handle's frame queue: once it holds this many frames, OnData drops the oldest, counts
// it as dropped and flags a discontinuity.
constexpr size_t QUEUE_FRAMES = 4096;
constexpr unsigned CONNECT_TIMEOUT_MS = 3000;
// The broker answers within its discovery time; this only bounds a broker that never answers.
constexpr unsigned ANSWER_TIMEOUT_MS = 30000;

// Raised by each successful zixi_init and lowered by each zixi_destroy; handle calls are refused
// with NOT_INITIALIZED while it is zero.
std::atomic<int> g_InitCount{0};
std::mutex g_LogLock;
zixi_log_func g_LogFunc = nullptr;
void* g_LogUser = nullptr;
// Messages below this level are not passed on. With the default of 3, the level 1 connect messages
// are skipped and the level 3 connection-lost message is passed.
int g_LogLevel = 3;

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies the callback and its user pointer under the lock, then formats and calls it outside the
// lock, so a callback that calls zixi_client_configure_logging does not deadlock. vsnprintf cuts
// each message to 255 characters.
void Log(int level, const char* format, ...)
{
    zixi_log_func func;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_LogLock);
        if (g_LogFunc == nullptr || level < g_LogLevel)
        {
            return;
        }
        func = g_LogFunc;
        user = g_LogUser;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    func(user, level, line);
}

bool Initialized()
{
    return g_InitCount.load() > 0;
}

// What a call on a handle answers before it looks at anything else; 0 when it may go on.
int Usable(void* handle)
{
    // The null check comes first, so a null handle gives INVALID_PARAMETER even before zixi_init.
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    return Initialized() ? ZIXI_ERROR_OK : ZIXI_ERROR_NOT_INITIALIZED;
}

struct Frame_t
{
    std::string m_Bytes;
};

class ClientHandle;

// Passes each received frame and the loss of the link to its owning handle; the destructor stops
// the link before the owner reference can go stale.
class ClientConnection : public Link
{
public:
    ClientConnection(int fd, const std::string& received, ClientHandle& owner)
        : Link(fd, received)
        , m_Owner(owner)
    {
    }
    ~ClientConnection() override { Stop(); }

protected:
    void OnFrame(uint8_t type, Reader& body) override;
    void OnDown() override;

private:
    ClientHandle& m_Owner;
};

// Guarded by two locks: m_Lock for settings and the connection, held by the API calls, and
// m_QueueLock for what the connection thread fills. No method holds both at once;
// zixi_query_statistics takes them one after the other.
class ClientHandle
{
public:
    enum LinkState_e
    {
        LINK_NONE,
        LINK_UP,
        LINK_DOWN
    };

    // Settings, under m_Lock.
    std::mutex m_Lock;
    std::string m_ReceiverId;
    uint64_t m_PasswordCheck = 0;
    uint64_t m_KeyCheck = 0;
    uint32_t m_LatencyMs = 1000;
    uint32_t m_FecOverhead = 0;
    std::string m_LocalAddress;
    std::unique_ptr<ClientConnection> m_Connection;
    ZIXI_CALLBACKS m_Callbacks{};
    bool m_ReportStatus = false;
    uint64_t m_Connections = 0;

    // Atomic because both the API calls and the connection thread (failure frames, OnDown) write
    // it.
    std::atomic<int> m_LastError{0};

    // What the connection thread fills, under m_QueueLock.
    std::mutex m_QueueLock;
    // NONE before a connect or after Disconnect, UP after a successful connect, DOWN once the
    // connection thread reports the link lost; zixi_read maps each to its answer on an empty
    // queue.
    LinkState_e m_LinkState = LINK_NONE;
    std::deque<Frame_t> m_Queue;
    // Set when a frame is lost; reported with the next frame read, then cleared and counted in
    // m_Discontinuities.
    bool m_Discontinuity = false;
    uint64_t m_Packets = 0;
    uint64_t m_Bytes = 0;
    uint64_t m_Discontinuities = 0;
    uint64_t m_Dropped = 0;
    uint64_t m_Reconnections = 0;
    uint64_t m_ConnectedAt = 0;
    Counters_t m_Broker;
    // RFC 3550 inter-arrival jitter of the 90 kHz time stamps, in 1/16 units of 90 kHz ticks.
    bool m_HaveTransit = false;
    int64_t m_LastTransit = 0;
    uint64_t m_Jitter16 = 0;

    void Notify(ZIXI_STATUS status)
    {
        if (m_ReportStatus && m_Callbacks.zixi_status_changed != nullptr)
        {
            m_Callbacks.zixi_status_changed(this, status, m_Callbacks.user_data);
        }
    }

    void OnData(Reader& body)
    {
        uint32_t stamp = 0;
        if (!body.U32(stamp))
        {
            return;
        }
        // The millisecond clock times 90 gives 90 kHz ticks. The value is truncated to 32 bits
        // like the sender's stamp, so the transit wraps the same way as the stamp.
        const uint64_t arrival90k = NowMs() * 90;
        std::lock_guard<std::mutex> lock(m_QueueLock);
        const int64_t transit = static_cast<int64_t>(static_cast<uint32_t>(arrival90k) - stamp);
        if (m_HaveTransit)
        {
            const int64_t d = transit > m_LastTransit ? transit - m_LastTransit : m_LastTransit - transit;
            const int64_t j = static_cast<int64_t>(m_Jitter16);
            // Integer form of J += (|D| - J) / 16, with J kept scaled by 16 and rounding. Example:
            // j = 0 and d = 160 give j = 160, which is 10 ticks.
            m_Jitter16 = static_cast<uint64_t>(j + d - ((j + 8) >> 4));
        }
        m_HaveTransit = true;
        m_LastTransit = transit;
        // A full queue loses its oldest frame, not the new one.
        if (m_Queue.size() >= QUEUE_FRAMES)
        {
            m_Queue.pop_front();
            ++m_Dropped;
            m_Discontinuity = true;
        }
        // The frame is the rest of the body after the 4-byte time stamp.
        m_Queue.push_back(Frame_t{std::string(body.Rest(), body.RestSize())});
        ++m_Packets;
        m_Bytes += body.RestSize();
    }

    void OnStats(Reader& body)
    {
        Counters_t counters;
        // A stats body that cannot be read is ignored, and the previous broker counters stay.
        if (body.Counters(counters))
        {
            std::lock_guard<std::mutex> lock(m_QueueLock);
            m_Broker = counters;
        }
    }

    void OnDown()
    {
        int expected = 0;
        // Keeps an error already recorded, such as a broker failure code, and sets NOT_CONNECTED
        // only when none is.
        m_LastError.compare_exchange_strong(expected, ZIXI_ERROR_NOT_CONNECTED);
        {
            std::lock_guard<std::mutex> lock(m_QueueLock);
            m_LinkState = LINK_DOWN;
        }
        Log(3, "zixi client: connection lost (%d)", m_LastError.load());
        Notify(ZIXI_DISCONNECTED);
    }
};

void ClientConnection::OnFrame(uint8_t type, Reader& body)
{
    if (type == FRAME_DATA)
    {
        m_Owner.OnData(body);
    }
    else if (type == FRAME_STATS)
    {
        m_Owner.OnStats(body);
    }
    else if (type == FRAME_FAILURE)
    {
        // Falls back to FAILED when the body carries no readable code. The code overwrites the
        // last error, so a later OnDown keeps it.
        int32_t code = ZIXI_ERROR_FAILED;
        body.I32(code);
        m_Owner.m_LastError = code;
    }
}

void ClientConnection::OnDown()
{
    m_Owner.OnDown();
}

ClientHandle* Get(void* handle)
{
    return static_cast<ClientHandle*>(handle);
}

// "zixi://<host>:<port>/<stream id>"; the stream id may be empty.
bool ParseUrl(const std::string& url, std::string& host, uint16_t& port, std::string& streamId)
{
    static const std::string SCHEME = "zixi://";
    if (url.compare(0, SCHEME.size(), SCHEME) != 0)
    {
        return false;
    }
    const size_t slash = url.find('/', SCHEME.size());
    if (slash == std::string::npos)
    {
        return false;
    }
    const std::string authority = url.substr(SCHEME.size(), slash - SCHEME.size());
    const size_t colon = authority.rfind(':');
    // rfind takes the last colon. Both host and port must be non-empty, and the port may have at
    // most five characters; "h:99999" passes this but fails the 65535 check below.
    if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size() || authority.size() - colon > 6)
    {
        return false;
    }
    unsigned long value = 0;
    for (size_t i = colon + 1; i < authority.size(); ++i)
    {
        if (authority[i] < '0' || authority[i] > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(authority[i] - '0');
    }
    if (value > 65535)
    {
        return false;
    }
    host = authority.substr(0, colon);
    port = static_cast<uint16_t>(value);
    streamId = url.substr(slash + 1);
    return true;
}

void Disconnect(ClientHandle& handle)
{
    // Callers hold m_Lock. The connection is taken out of the handle and stopped before the queue
    // is cleared, and it is destroyed when the local pointer leaves scope.
    std::unique_ptr<ClientConnection> connection = std::move(handle.m_Connection);
    if (connection)
    {
        connection->Stop();
    }
    std::lock_guard<std::mutex> lock(handle.m_QueueLock);
    // Back to NONE so zixi_read answers NOT_CONNECTED. Packet, byte and connection counts are
    // kept, so a later connect counts as a reconnection.
    handle.m_LinkState = ClientHandle::LINK_NONE;
    handle.m_Queue.clear();
    handle.m_Discontinuity = false;
    handle.m_HaveTransit = false;
}
} // namespace

extern "C" {

int zixi_client_configure_logging(int level, zixi_log_func func, void* user_data)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    // Needs no zixi_init, so logging can be set up first.
    g_LogLevel = level;
    g_LogFunc = func;
    g_LogUser = user_data;
    return ZIXI_ERROR_OK;
}

int zixi_init(void)
{
    // A non-zero numeric value in this variable is returned as the init failure without counting
    // the init; a value of "0" or a non-number is ignored, since atoi gives 0.
    const char* injected = std::getenv("ZIXI_STANDIN_INIT_ERROR");
    if (injected != nullptr && injected[0] != '\0')
    {
        const int code = std::atoi(injected);
        if (code != 0)
        {
            return code;
        }
    }
    g_InitCount.fetch_add(1);
    return ZIXI_ERROR_OK;
}

int zixi_destroy(void)
{
    // Lowers the count only while it is above zero, retrying when another thread changed it. Extra
    // calls answer NOT_INITIALIZED, and existing handles are left alone.
    int count = g_InitCount.load();
    while (count > 0 && !g_InitCount.compare_exchange_weak(count, count - 1))
    {
    }
    return count > 0 ? ZIXI_ERROR_OK : ZIXI_ERROR_NOT_INITIALIZED;
}

int zixi_init_connection_handle(void** handle)
{
    // Here Usable checks the out pointer, so a null pointer gives INVALID_PARAMETER. The caller
    // owns the new handle and frees it with zixi_delete_connection_handle.
    if (const int unusable = Usable(handle))
    {
        return unusable;
    }
    *handle = new ClientHandle();
    return ZIXI_ERROR_OK;
}

int zixi_delete_connection_handle(void* handle)
{
    // Works without zixi_init; the connection is shut down under m_Lock before the handle is
    // freed.
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    ClientHandle* client = Get(handle);
    {
        std::lock_guard<std::mutex> lock(client->m_Lock);
        Disconnect(*client);
    }
    delete client;
    return ZIXI_ERROR_OK;
}

int zixi_configure_id(void* handle, const char* receiver_id, const char* password)
{
    if (const int unusable = Usable(handle))
    {
        return unusable;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    client->m_ReceiverId = receiver_id != nullptr ? receiver_id : "";
    // Only a check value of the password is kept and sent; a null id or password counts as empty.
    client->m_PasswordCheck = Check("password", password != nullptr ? password : "");
    return ZIXI_ERROR_OK;
}

int zixi_configure_error_correction(void* handle, uint32_t latency_ms, uint32_t /*arq_mode*/, uint32_t /*fec_mode*/,
                                    uint32_t fec_overhead_percent, uint32_t /*fec_block_ms*/, bool /*content_aware_fec*/,
                                    uint32_t, uint32_t, uint32_t)
{
    // Only latency and FEC overhead are stored; they are sent in the CONNECT frame, and the other
    // parameters are ignored.
    if (const int unusable = Usable(handle))
    {
        return unusable;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    client->m_LatencyMs = latency_ms;
    client->m_FecOverhead = fec_overhead_percent;
    return ZIXI_ERROR_OK;
}

int zixi_configure_local_nic(void* handle, const char* address, uint16_t port)
{
    in_addr parsed{};
    // The port must be 0 and the address a dotted IPv4 address. Parameter errors are answered
    // before the init check here.
    if (handle == nullptr || address == nullptr || port != 0 || inet_pton(AF_INET, address, &parsed) != 1)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    if (!Initialized())
    {
        return ZIXI_ERROR_NOT_INITIALIZED;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    client->m_LocalAddress = address;
    return ZIXI_ERROR_OK;
}

int zixi_configure_decryption(void* handle, uint32_t type, const char* key)
{
    // The type must be below ZIXI_NO_ENCRYPTION and the key non-empty. The check covers type and
    // key together, as in "1:abc", so the same key under another type gives another check.
    if (handle == nullptr || type >= ZIXI_NO_ENCRYPTION || key == nullptr || key[0] == '\0')
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    if (!Initialized())
    {
        return ZIXI_ERROR_NOT_INITIALIZED;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    client->m_KeyCheck = Check("key", std::to_string(type) + ":" + key);
    return ZIXI_ERROR_OK;
}

int zixi_connect_url(void* handle, const char* url, bool /*blocking*/, bool /*ignore_tls_cert_error*/, bool force_tls,
                     bool report_status, ZIXI_CALLBACKS callbacks)
{
    std::string host;
    uint16_t port = 0;
    std::string streamId;
    // TLS cannot be forced, and both reserved callbacks must be null.
    if (handle == nullptr || url == nullptr || force_tls || callbacks.reserved1 != nullptr ||
        callbacks.reserved2 != nullptr || !ParseUrl(url, host, port, streamId))
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    if (!Initialized())
    {
        return ZIXI_ERROR_NOT_INITIALIZED;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    // Only one connection per handle: even a dropped one must be disconnected first, and this
    // answers NOT_CONNECTED until it is.
    if (client->m_Connection)
    {
        return client->m_Connection->IsUp() ? ZIXI_ERROR_ALREADY_CONNECTED : ZIXI_ERROR_NOT_CONNECTED;
    }
    client->m_Callbacks = callbacks;
    client->m_ReportStatus = report_status;
    client->Notify(ZIXI_CONNECTING);
    int code = ZIXI_ERROR_OK;
    // On failure ConnectTcp gives a negative descriptor and sets code, which becomes the last
    // error below.
    const int fd = ConnectTcp(host, port, client->m_LocalAddress, CONNECT_TIMEOUT_MS, code);
    Parser parser;
    if (fd >= 0)
    {
        Writer connect(FRAME_CONNECT);
        connect.Text(streamId)
            .Text(client->m_ReceiverId)
            .U64(client->m_PasswordCheck)
            .U64(client->m_KeyCheck)
            .U32(client->m_LatencyMs)
            .U32(client->m_FecOverhead);
        uint8_t type = 0;
        std::string body;
        // Preset so a failed send or read, or an answer of the wrong type, gives NETWORK_ERROR; a
        // result frame without a readable code gives FAILED.
        code = ZIXI_ERROR_NETWORK_ERROR;
        // The handshake runs on the calling thread while m_Lock is held, and both the send and the
        // read may wait up to ANSWER_TIMEOUT_MS.
        if (SendAll(fd, connect.Done(), ANSWER_TIMEOUT_MS) && ReadFrame(fd, parser, type, body, ANSWER_TIMEOUT_MS) &&
            type == FRAME_CONNECT_RESULT)
        {
            Reader reader(body.data(), body.size());
            if (!reader.I32(code))
            {
                code = ZIXI_ERROR_FAILED;
            }
        }
        // The socket is closed on any failure; on success it passes to the ClientConnection below.
        if (code != ZIXI_ERROR_OK)
        {
            close(fd);
        }
    }
    client->m_LastError = code;
    if (code != ZIXI_ERROR_OK)
    {
        Log(1, "zixi client: connecting to %s:%u failed (%d)", host.c_str(), port, code);
        client->Notify(ZIXI_DISCONNECTED);
        return code;
    }
    {
        std::lock_guard<std::mutex> queueLock(client->m_QueueLock);
        client->m_LinkState = ClientHandle::LINK_UP;
        client->m_ConnectedAt = NowMs();
        // m_Connections counts successful connects over the handle's life, so the second and later
        // ones count as reconnections.
        if (client->m_Connections++ > 0)
        {
            ++client->m_Reconnections;
        }
    }
    Log(1, "zixi client: connected to %s:%u", host.c_str(), port);
    client->Notify(ZIXI_CONNECTED);
    // Bytes the parser read past the result frame go to the link, so frames that arrived with the
    // answer are not lost.
    client->m_Connection.reset(new ClientConnection(fd, parser.TakeRest(), *client));
    if (!client->m_Connection->Start())
    {
        // No thread to read it: the connection is given up as one that dropped, and the caller
        // connects again in its own time.
        client->m_Connection.reset();
        client->m_LastError = ZIXI_ERROR_FAILED;
        client->OnDown();
        return ZIXI_ERROR_FAILED;
    }
    return ZIXI_ERROR_OK;
}

int zixi_read(void* handle, char* buffer, uint32_t size, uint32_t* length, bool* discontinuity, bool* stream_ended,
              bool /*blocking*/, uint32_t* frames_queued)
{
    if (handle == nullptr || length == nullptr || (buffer == nullptr && size != 0))
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    if (!Initialized())
    {
        return ZIXI_ERROR_NOT_INITIALIZED;
    }
    ClientHandle* client = Get(handle);
    // Takes only m_QueueLock, so a read does not wait behind a connect that holds m_Lock. The
    // blocking argument is ignored, and an empty queue answers at once.
    std::lock_guard<std::mutex> lock(client->m_QueueLock);
    *length = 0;
    if (client->m_Queue.empty())
    {
        switch (client->m_LinkState)
        {
        case ClientHandle::LINK_UP:
            return ZIXI_ERROR_NOT_READY;
        case ClientHandle::LINK_DOWN:
            // A dropped link answers with the recorded error, such as the broker's failure code.
            return client->m_LastError.load() != 0 ? client->m_LastError.load() : ZIXI_ERROR_NOT_CONNECTED;
        default:
            return ZIXI_ERROR_NOT_CONNECTED;
        }
    }
    Frame_t frame = std::move(client->m_Queue.front());
    client->m_Queue.pop_front();
    // A frame larger than the buffer is discarded and counted as dropped, the next frame is
    // flagged as a discontinuity, and *length stays 0.
    if (frame.m_Bytes.size() > size)
    {
        ++client->m_Dropped;
        client->m_Discontinuity = true;
        return ZIXI_ERROR_FAILED;
    }
    if (!frame.m_Bytes.empty())
    {
        std::memcpy(buffer, frame.m_Bytes.data(), frame.m_Bytes.size());
    }
    *length = static_cast<uint32_t>(frame.m_Bytes.size());
    if (discontinuity != nullptr)
    {
        *discontinuity = client->m_Discontinuity;
    }
    if (client->m_Discontinuity)
    {
        ++client->m_Discontinuities;
        client->m_Discontinuity = false;
    }
    if (stream_ended != nullptr)
    {
        *stream_ended = client->m_LinkState != ClientHandle::LINK_UP && client->m_Queue.empty();
    }
    if (frames_queued != nullptr)
    {
        *frames_queued = static_cast<uint32_t>(client->m_Queue.size());
    }
    return ZIXI_ERROR_OK;
}

int zixi_get_last_error(void* handle)
{
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    // No init check; the last connect result or link error is read as it stands.
    return Get(handle)->m_LastError.load();
}

int zixi_query_statistics(void* handle, ZIXI_CONNECTION_STATS* connection, ZIXI_NETWORK_STATS* network,
                          ZIXI_ERROR_CORRECTION_STATS* error_correction)
{
    if (const int unusable = Usable(handle))
    {
        return unusable;
    }
    ClientHandle* client = Get(handle);
    uint32_t rtt = 0;
    {
        std::lock_guard<std::mutex> settings(client->m_Lock);
        // The connection pointer is guarded by m_Lock, which is released before m_QueueLock is
        // taken.
        rtt = client->m_Connection ? client->m_Connection->GetRttMs() : 0;
    }
    std::lock_guard<std::mutex> lock(client->m_QueueLock);
    const bool up = client->m_LinkState == ClientHandle::LINK_UP;
    if (connection != nullptr)
    {
        *connection = ZIXI_CONNECTION_STATS{};
        connection->reconnections = client->m_Reconnections;
        connection->connected_seconds = up ? (NowMs() - client->m_ConnectedAt) / 1000 : 0;
        connection->status = up ? ZIXI_CONNECTED : ZIXI_DISCONNECTED;
        connection->last_error = client->m_LastError.load();
    }
    if (network != nullptr)
    {
        *network = ZIXI_NETWORK_STATS{};
        network->packets = client->m_Packets;
        network->bytes = client->m_Bytes;
        network->discontinuities = client->m_Discontinuities;
        // Frames dropped locally plus the count the broker reported for the stream.
        network->dropped = client->m_Dropped + client->m_Broker.m_Dropped;
        network->queued = client->m_Queue.size();
        // Shifting by 4 removes the scaling, and dividing by 90 turns ticks into milliseconds:
        // 2880 gives 180 ticks, which is 2 ms.
        network->jitter_ms = static_cast<uint32_t>((client->m_Jitter16 >> 4) / 90);
        network->rtt_ms = rtt;
    }
    if (error_correction != nullptr)
    {
        // Unlike the other two structs, this one is not zeroed first; only these seven fields are
        // written.
        const Counters_t& broker = client->m_Broker;
        error_correction->arq_packets = broker.m_Arq;
        error_correction->fec_packets = broker.m_Fec;
        error_correction->arq_recovered = broker.m_ArqRecovered;
        error_correction->fec_recovered = broker.m_FecRecovered;
        error_correction->not_recovered = broker.m_NotRecovered;
        error_correction->arq_duplicates = broker.m_ArqDuplicates;
        error_correction->arq_requests = broker.m_ArqRequests;
    }
    return ZIXI_ERROR_OK;
}

int zixi_disconnect(void* handle)
{
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    ClientHandle* client = Get(handle);
    std::lock_guard<std::mutex> lock(client->m_Lock);
    // The callbacks, settings and counters stay on the handle for the next connect.
    Disconnect(*client);
    return ZIXI_ERROR_OK;
}
}
