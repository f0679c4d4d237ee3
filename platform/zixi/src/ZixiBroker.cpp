/*
 * Relays length-prefixed frames from one feeder per stream to that stream's clients, and offers a
 * line-based control port for test fault injection. Broker::Start opens three listeners (feeder,
 * client, control) and an eventfd, then runs Core::Run on its own thread. Stop sets the stop flag,
 * wakes the loop through the eventfd, joins the thread and closes every descriptor. The connection
 * map (by descriptor) and the stream map (by id) are used by the loop thread while it runs and are
 * cleared by Stop after the join. A feeder must begin with OPEN and a client with CONNECT; a
 * client waits up to the discovery timeout for a feeder, and every 100 ms tick expires waiters and
 * pushes changed statistics.
 */
#include "ZixiBroker.h"

#include "ZixiWire.h"
#include "zixi/common.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ZixiBroker
{
namespace
{
using namespace ZixiWire;

// Period of Tick. A waiting client is refused on this grid, so it can be answered up to about one
// tick after its deadline.
constexpr uint64_t TICK_MS = 100;
// A control connection whose unfinished line grows beyond 1 << 17 bytes (128 KiB) is closed.
constexpr size_t MAX_CONTROL_LINE = 1u << 17;

// Set from the listener that accepted the socket, and it decides how Receive reads it.
enum Kind_e
{
    KIND_FEEDER,
    KIND_CLIENT,
    KIND_CONTROL
};

struct Nic_t
{
    std::string m_Address;
    bool m_Backup = false;
    uint32_t m_Limit = 0;
};

// One accepted socket. Feeder, client and control connections share this record, and each kind
// uses only some of its fields.
struct Conn_t
{
    int m_Fd = -1;
    Kind_e m_Kind = KIND_CONTROL;
    // Collects feeder and client bytes until whole frames can be taken out.
    Parser m_Parser;
    std::string m_Line; // control input
    // Output not yet taken by the socket. It is sent as soon as poll reports the socket writable.
    std::string m_Out;
    bool m_Greeted = false;       // OPEN or CONNECT handled
    // Set by Refuse. Receive handles no more frames from the connection, and Flush closes it once
    // m_Out is empty.
    bool m_CloseWhenFlushed = false;
    std::string m_Stream;
    // Client: waiting for a feeder of the stream until the deadline.
    bool m_Waiting = false;
    // Milliseconds of NowMs after which Tick answers ZIXI_ERROR_NOT_FOUND.
    uint64_t m_Deadline = 0;
    // Admit compares this and m_KeyCheck with the stream's values.
    uint64_t m_PasswordCheck = 0;
    uint64_t m_KeyCheck = 0;
    uint64_t m_Dropped = 0;       // frames this client lost at the broker
    // Tells Tick to send this client its statistics.
    bool m_StatsDirty = false;
    // Counters last sent, so SendClientStats sends nothing when they have not changed.
    Counters_t m_LastSent;
};

// State of one stream id. The entry outlives its feeder (m_Feeder -1), so a password, settings and
// injected counters stay until the control command drop erases it.
struct Stream_t
{
    // -1 when no feeder is connected.
    int m_Feeder = -1;
    uint64_t m_PasswordCheck = 0;
    uint64_t m_KeyCheck = 0;
    std::string m_SenderId;
    uint32_t m_Latency = 0;
    uint32_t m_FecOverhead = 0;
    uint32_t m_MaxBitrate = 0;
    bool m_Bonding = false;
    bool m_AutomaticIps = false;
    std::vector<Nic_t> m_Nics;
    // Greeted clients that receive the stream's frames.
    std::set<int> m_Clients;
    Counters_t m_Injected;
    uint64_t m_Frames = 0;
    uint64_t m_Bytes = 0;
    // FIFO of control connections. Each feeder NOT_READY_ACK answers the oldest one.
    std::deque<int> m_NotReadyWaiters; // control connections waiting for the feeder's answer
};

// Number of upcoming OPEN or CONNECT attempts to refuse with m_Code, set by refuse-open or
// refuse-connect.
struct Refusal_t
{
    uint64_t m_Count = 0;
    int32_t m_Code = 0;

    // Uses up one refusal. With m_Count 2, the next two calls return true with the code and the
    // third returns false.
    bool Take(int32_t& code)
    {
        if (m_Count == 0)
        {
            return false;
        }
        --m_Count;
        code = m_Code;
        return true;
    }
};

// Outside text (stream ids, sender ids) made safe for one log line.
std::string Printable(const std::string& text)
{
    std::string out;
    // Keeps at most 64 bytes and turns any byte outside 0x20..0x7E into '?'. Longer text gets
    // "...", so 70 bytes give 64 characters plus "...".
    for (size_t i = 0; i < text.size() && i < 64; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (text.size() > 64)
    {
        out += "...";
    }
    return out;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut off by vsnprintf.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    printf("zixi-broker: %s\n", line);
    fflush(stdout);
}

int Listen(const std::string& address, uint16_t port, std::string& error)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
    {
        error = "not an IPv4 address: " + Printable(address);
        return -1;
    }
    // Non-blocking, so Accept can take connections until accept4 fails instead of blocking the
    // loop.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a restarted broker bind a port that still has connections in TIME_WAIT.
    // The backlog is 64.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 64) != 0)
    {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0)
        {
            close(fd);
        }
        return -1;
    }
    return fd;
}

bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    // 20 characters is the longest a signed 64-bit number can be, sign included.
    if (text.empty() || text.size() > 20)
    {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(text.c_str(), &end, 10);
    // errno catches overflow in strtoll, *end catches trailing text, and the bounds are inclusive.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
    {
        return false;
    }
    value = parsed;
    return true;
}
} // namespace

struct Broker::Core
{
    Config_t m_Config;
    // Listener order is feeder, client, control, and Run maps each index back to its kind.
    int m_Listeners[3] = {-1, -1, -1};
    // eventfd written by Stop to make poll return.
    int m_WakeFd = -1;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::map<int, Conn_t> m_Conns; // by descriptor
    std::map<std::string, Stream_t> m_Streams;
    Refusal_t m_RefuseOpen;
    Refusal_t m_RefuseConnect;

    explicit Core(const Config_t& config) : m_Config(config) {}

    void Run()
    {
        std::vector<pollfd> entries;
        std::vector<int> order;
        uint64_t nextTick = NowMs() + TICK_MS;
        while (!m_Stop.load())
        {
            // Rebuilt on every pass. entries 0-2 are the listeners, 3 is the wake descriptor, and
            // 4 on follow m_Conns, with order[i] naming the descriptor of entries[4 + i].
            entries.clear();
            order.clear();
            for (int listener : m_Listeners)
            {
                entries.push_back({listener, POLLIN, 0});
            }
            entries.push_back({m_WakeFd, POLLIN, 0});
            for (auto& [fd, conn] : m_Conns)
            {
                // POLLOUT is asked for only while output is pending. An idle writable socket would
                // otherwise make poll return at once on every pass.
                entries.push_back({fd, static_cast<short>(POLLIN | (conn.m_Out.empty() ? 0 : POLLOUT)), 0});
                order.push_back(fd);
            }
            const uint64_t now = NowMs();
            // Wait no longer than the next tick, or 0 when the tick is already due.
            const int timeout = now >= nextTick ? 0 : static_cast<int>(nextTick - now);
            // EINTR just starts the next pass; any other poll failure ends the loop.
            if (poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR)
            {
                break;
            }
            for (int i = 0; i < 3; ++i)
            {
                if (entries[i].revents & POLLIN)
                {
                    Accept(m_Listeners[i], i == 0 ? KIND_FEEDER : (i == 1 ? KIND_CLIENT : KIND_CONTROL));
                }
            }
            for (size_t i = 0; i < order.size(); ++i)
            {
                const pollfd& entry = entries[4 + i];
                // Skips descriptors with no events and connections already closed earlier in this
                // pass, for example by another connection's frame or a drop.
                if (entry.revents == 0 || m_Conns.count(order[i]) == 0)
                {
                    continue;
                }
                if (entry.revents & POLLOUT)
                {
                    Flush(order[i]);
                }
                // Checked again because Flush may have closed the connection.
                if (m_Conns.count(order[i]) != 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)))
                {
                    Receive(order[i]);
                }
            }
            if (NowMs() >= nextTick)
            {
                Tick();
                nextTick = NowMs() + TICK_MS;
            }
        }
    }

    void Accept(int listener, Kind_e kind)
    {
        for (;;)
        {
            // Takes every pending connection until accept4 fails, with EAGAIN once the queue is
            // empty.
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                return;
            }
            const int one = 1;
            // TCP_NODELAY sends small frames and answers without Nagle delay.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // A new record starts ungreeted, with the kind of its listener.
            Conn_t& conn = m_Conns[fd];
            conn.m_Fd = fd;
            conn.m_Kind = kind;
        }
    }

    void Close(int fd)
    {
        auto it = m_Conns.find(fd);
        if (it == m_Conns.end())
        {
            return;
        }
        Conn_t& conn = it->second;
        auto stream = m_Streams.find(conn.m_Stream);
        // Only greeted connections were registered with a stream.
        if (conn.m_Greeted && stream != m_Streams.end())
        {
            // Only the current feeder gets here. A feeder replaced by Open already had m_Feeder
            // set to -1, so its waiters stay queued for the new feeder.
            if (conn.m_Kind == KIND_FEEDER && stream->second.m_Feeder == fd)
            {
                stream->second.m_Feeder = -1;
                Log("feeder of stream %s left", Printable(conn.m_Stream).c_str());
                // Moved out before answering because Answer may close a waiter, and that Close
                // walks m_NotReadyWaiters.
                const std::deque<int> waiters = std::move(stream->second.m_NotReadyWaiters);
                // Leaves the moved-from deque in a defined empty state.
                stream->second.m_NotReadyWaiters.clear();
                for (int waiter : waiters)
                {
                    Answer(waiter, "ERR the feeder left");
                }
            }
            else if (conn.m_Kind == KIND_CLIENT && stream->second.m_Clients.erase(fd) != 0)
            {
                Log("client of stream %s left", Printable(conn.m_Stream).c_str());
            }
        }
        // Removes a closing control connection from every stream's queue, so a later
        // acknowledgement never answers a descriptor number reused by another socket.
        for (auto& [id, s] : m_Streams)
        {
            for (auto w = s.m_NotReadyWaiters.begin(); w != s.m_NotReadyWaiters.end();)
            {
                w = *w == fd ? s.m_NotReadyWaiters.erase(w) : w + 1;
            }
        }
        // Closed before the erase, and the conn reference must not be used after it.
        close(fd);
        m_Conns.erase(it);
    }

    void Queue(int fd, const std::string& bytes)
    {
        auto it = m_Conns.find(fd);
        if (it != m_Conns.end())
        {
            // Sends at once where the socket allows. Flush can close the connection, so callers
            // check m_Conns again afterwards.
            it->second.m_Out.append(bytes);
            Flush(fd);
        }
    }

    // Writes what the socket takes now; false on a write error.
    static bool Write(Conn_t& conn)
    {
        while (!conn.m_Out.empty())
        {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
            const ssize_t n = send(conn.m_Fd, conn.m_Out.data(), conn.m_Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                conn.m_Out.erase(0, static_cast<size_t>(n));
                continue;
            }
            // EAGAIN, EWOULDBLOCK or EINTR leave the rest in m_Out for POLLOUT and count as
            // success; a return of 0 or any other error gives false.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        return true;
    }

    void Flush(int fd)
    {
        auto it = m_Conns.find(fd);
        if (it == m_Conns.end())
        {
            return;
        }
        // Closes on a write error, or once a refused connection's last answer is fully sent.
        if (!Write(it->second) || (it->second.m_CloseWhenFlushed && it->second.m_Out.empty()))
        {
            Close(fd);
        }
    }

    void Answer(int fd, const std::string& line)
    {
        Queue(fd, line + "\n");
    }

    void Receive(int fd)
    {
        // One recv of up to 64 KiB per readiness; poll reports again whatever is left.
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // A return of 0 means the peer closed; hard errors close too.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            Close(fd);
            return;
        }
        if (n < 0)
        {
            return;
        }
        // The connection exists, because Run checked it before calling Receive.
        Conn_t& conn = m_Conns[fd];
        if (conn.m_Kind == KIND_CONTROL)
        {
            conn.m_Line.append(buffer, static_cast<size_t>(n));
            size_t end;
            // Looked up again each time because Control may close this connection, for example
            // through a failed write of its answer.
            while (m_Conns.count(fd) != 0 && (end = m_Conns[fd].m_Line.find('\n')) != std::string::npos)
            {
                std::string line = m_Conns[fd].m_Line.substr(0, end);
                m_Conns[fd].m_Line.erase(0, end + 1);
                // Accepts CRLF line ends as well.
                if (!line.empty() && line.back() == '\r')
                {
                    line.pop_back();
                }
                Control(fd, line);
            }
            // Only an unfinished remainder is still here, and it is closed once it passes
            // MAX_CONTROL_LINE.
            if (m_Conns.count(fd) != 0 && m_Conns[fd].m_Line.size() > MAX_CONTROL_LINE)
            {
                Close(fd);
            }
            return;
        }
        conn.m_Parser.Append(buffer, static_cast<size_t>(n));
        uint8_t type = 0;
        std::string body;
        for (;;)
        {
            auto it = m_Conns.find(fd);
            // Frames that follow a refusal, or arrive after the connection is gone, are ignored.
            if (it == m_Conns.end() || it->second.m_CloseWhenFlushed)
            {
                return;
            }
            // A negative result means a malformed frame and closes the connection; 0 means more
            // bytes are needed.
            const int next = it->second.m_Parser.Next(type, body);
            if (next < 0)
            {
                Close(fd);
                return;
            }
            if (next == 0)
            {
                return;
            }
            Reader reader(body.data(), body.size());
            // PING is answered for feeders and clients alike, even before OPEN or CONNECT.
            if (type == FRAME_PING)
            {
                uint64_t token = 0;
                reader.U64(token);
                Queue(fd, Writer(FRAME_PONG).U64(token).Done());
            }
            else if (it->second.m_Kind == KIND_FEEDER)
            {
                FeederFrame(fd, type, reader);
            }
            else
            {
                ClientFrame(fd, type, reader);
            }
        }
    }

    void Refuse(int fd, FrameType_e type, int32_t code)
    {
        // Sends the result frame with the code, then marks the connection so it closes once that
        // is flushed. If Queue already closed it, the lookup fails and nothing more happens.
        Queue(fd, Writer(type).I32(code).Done());
        auto it = m_Conns.find(fd);
        if (it != m_Conns.end())
        {
            it->second.m_CloseWhenFlushed = true;
            Flush(fd);
        }
    }

    void FeederFrame(int fd, uint8_t type, Reader& body)
    {
        Conn_t& conn = m_Conns[fd];
        // The first frame must be OPEN; any other frame closes the connection.
        if (!conn.m_Greeted)
        {
            if (type != FRAME_OPEN)
            {
                Close(fd);
                return;
            }
            Open(fd, body);
            return;
        }
        auto stream = m_Streams.find(conn.m_Stream);
        // Ignores frames from a connection that is not the stream's current feeder.
        if (stream == m_Streams.end() || stream->second.m_Feeder != fd)
        {
            return;
        }
        Stream_t& s = stream->second;
        if (type == FRAME_DATA)
        {
            ++s.m_Frames;
            // m_Bytes counts the body less 4 bytes, so a 1320-byte body adds 1316; a body under 4
            // bytes adds 0.
            s.m_Bytes += body.RestSize() >= 4 ? body.RestSize() - 4 : 0;
            // The outgoing frame is built once and appended for every client.
            const std::string frame = Writer(FRAME_DATA).Bytes(body.Rest(), body.RestSize()).Done();
            int broken = -1;
            for (int client : s.m_Clients)
            {
                Conn_t& c = m_Conns[client];
                // A client whose pending output is already above m_ClientQueueBytes loses this
                // frame. The loss is counted, and the next Tick reports it.
                if (c.m_Out.size() > m_Config.m_ClientQueueBytes)
                {
                    ++c.m_Dropped;
                    c.m_StatsDirty = true;
                    continue;
                }
                c.m_Out.append(frame);
                // Write instead of Flush, because a Close would erase from m_Clients while this
                // loop walks it.
                if (!Write(c))
                {
                    broken = client; // closed below, once the walk over the clients is done
                }
            }
            if (broken >= 0)
            {
                Close(broken);
            }
        }
        else if (type == FRAME_AUTO_IPS)
        {
            s.m_AutomaticIps = true;
        }
        else if (type == FRAME_NOT_READY_ACK && !s.m_NotReadyWaiters.empty())
        {
            // The acknowledgement answers the control connection that asked first.
            const int waiter = s.m_NotReadyWaiters.front();
            s.m_NotReadyWaiters.pop_front();
            Answer(waiter, "OK");
        }
    }

    void Open(int fd, Reader& body)
    {
        std::string streamId;
        Stream_t settings;
        uint16_t nics = 0;
        uint8_t bonding = 0;
        // OPEN body order: stream id, sender id, password check, key check, latency, FEC overhead,
        // max bitrate, bonding byte, interface count, then for each interface its address, backup
        // byte and limit. Any short field gives ZIXI_ERROR_INVALID_PARAMETER and closes the
        // connection.
        if (!body.Text(streamId) || !body.Text(settings.m_SenderId) || !body.U64(settings.m_PasswordCheck) ||
            !body.U64(settings.m_KeyCheck) || !body.U32(settings.m_Latency) || !body.U32(settings.m_FecOverhead) ||
            !body.U32(settings.m_MaxBitrate) || !body.U8(bonding) || !body.U16(nics))
        {
            Refuse(fd, FRAME_OPEN_RESULT, ZIXI_ERROR_INVALID_PARAMETER);
            return;
        }
        settings.m_Bonding = bonding != 0;
        for (uint16_t i = 0; i < nics; ++i)
        {
            Nic_t nic;
            uint8_t backup = 0;
            if (!body.Text(nic.m_Address) || !body.U8(backup) || !body.U32(nic.m_Limit))
            {
                Refuse(fd, FRAME_OPEN_RESULT, ZIXI_ERROR_INVALID_PARAMETER);
                return;
            }
            nic.m_Backup = backup != 0;
            settings.m_Nics.push_back(nic);
        }
        const std::string name = Printable(streamId);
        int32_t code = 0;
        // Checked before the stream lookup, so a refused OPEN creates no stream entry.
        if (m_RefuseOpen.Take(code))
        {
            Log("feeder of stream %s refused as told (%d)", name.c_str(), code);
            Refuse(fd, FRAME_OPEN_RESULT, code);
            return;
        }
        Stream_t& s = m_Streams[streamId];
        // A stream with a live feeder keeps its password. With no feeder, any password is accepted
        // and replaces the stored one.
        if (s.m_Feeder >= 0 && s.m_PasswordCheck != settings.m_PasswordCheck)
        {
            Log("feeder of stream %s refused: wrong password", name.c_str());
            Refuse(fd, FRAME_OPEN_RESULT, ZIXI_ERROR_AUTHORIZATION_FAILED);
            return;
        }
        if (s.m_Feeder >= 0)
        {
            Log("stream %s: a new feeder takes over", name.c_str());
            const int old = s.m_Feeder;
            // Cleared before Close, so Close does not log a departure or answer the waiters of the
            // stream that the new feeder takes over.
            s.m_Feeder = -1;
            Close(old);
        }
        s.m_Feeder = fd;
        s.m_PasswordCheck = settings.m_PasswordCheck;
        s.m_KeyCheck = settings.m_KeyCheck;
        s.m_SenderId = settings.m_SenderId;
        s.m_Latency = settings.m_Latency;
        s.m_FecOverhead = settings.m_FecOverhead;
        s.m_MaxBitrate = settings.m_MaxBitrate;
        s.m_Bonding = settings.m_Bonding;
        // Automatic interface selection is reset for each new feeder and set again only by
        // FRAME_AUTO_IPS.
        s.m_AutomaticIps = false;
        s.m_Nics = settings.m_Nics;
        Conn_t& conn = m_Conns[fd];
        conn.m_Greeted = true;
        conn.m_Stream = streamId;
        Queue(fd, Writer(FRAME_OPEN_RESULT).I32(ZIXI_ERROR_OK).Done());
        // Injected counters outlive feeders, so a new feeder gets them straight away.
        if (s.m_Injected != Counters_t())
        {
            Queue(fd, Writer(FRAME_STATS).Counters(s.m_Injected).Done());
        }
        Log("feeder opened stream %s", name.c_str());
        // Clients already on the stream must match the new feeder; waiting ones are answered now.
        const std::set<int> clients = s.m_Clients;
        for (int client : clients)
        {
            const int32_t result = Admit(m_Conns[client], s);
            if (result != ZIXI_ERROR_OK)
            {
                s.m_Clients.erase(client);
                Refuse(client, FRAME_FAILURE, result);
            }
        }
        // Collected first, because Connect may close connections and erase them from m_Conns.
        std::vector<int> waiting;
        for (auto& [cfd, c] : m_Conns)
        {
            if (c.m_Kind == KIND_CLIENT && c.m_Waiting && c.m_Stream == streamId)
            {
                waiting.push_back(cfd);
            }
        }
        for (int cfd : waiting)
        {
            Connect(cfd);
        }
    }

    // ZIXI_ERROR_OK, ZIXI_ERROR_AUTHORIZATION_FAILED or ZIXI_ERROR_DECRYPTION_FAILED.
    static int32_t Admit(const Conn_t& client, const Stream_t& stream)
    {
        // The password is checked before the key, so a client wrong on both is reported as an
        // authorization failure.
        if (client.m_PasswordCheck != stream.m_PasswordCheck)
        {
            return ZIXI_ERROR_AUTHORIZATION_FAILED;
        }
        return client.m_KeyCheck == stream.m_KeyCheck ? ZIXI_ERROR_OK : ZIXI_ERROR_DECRYPTION_FAILED;
    }

    void ClientFrame(int fd, uint8_t type, Reader& body)
    {
        Conn_t& conn = m_Conns[fd];
        // After CONNECT, any further frame except PING (handled in Receive) is ignored.
        if (conn.m_Greeted || conn.m_Waiting)
        {
            return;
        }
        uint32_t latency = 0;
        uint32_t fec = 0;
        std::string receiverId;
        // CONNECT body order: stream id, receiver id, password check, key check, latency, FEC.
        // Anything else, or a short field, closes the connection.
        if (type != FRAME_CONNECT || !body.Text(conn.m_Stream) || !body.Text(receiverId) ||
            !body.U64(conn.m_PasswordCheck) || !body.U64(conn.m_KeyCheck) || !body.U32(latency) || !body.U32(fec))
        {
            Close(fd);
            return;
        }
        int32_t code = 0;
        if (m_RefuseConnect.Take(code))
        {
            Log("client of stream %s refused as told (%d)", Printable(conn.m_Stream).c_str(), code);
            Refuse(fd, FRAME_CONNECT_RESULT, code);
            return;
        }
        conn.m_Waiting = true;
        // With a discovery timeout of 0, a client whose stream has no feeder now is refused at the
        // next tick.
        conn.m_Deadline = NowMs() + m_Config.m_DiscoveryTimeoutMs;
        Connect(fd);
    }

    // A waiting client whose stream may now have a feeder.
    void Connect(int fd)
    {
        Conn_t& conn = m_Conns[fd];
        auto stream = m_Streams.find(conn.m_Stream);
        if (stream == m_Streams.end() || stream->second.m_Feeder < 0)
        {
            return; // still waiting; Tick answers at the deadline
        }
        Stream_t& s = stream->second;
        const std::string name = Printable(conn.m_Stream);
        // Clearing m_Waiting stops Tick from expiring this client and keeps a later Open from
        // connecting it again.
        conn.m_Waiting = false;
        const int32_t result = Admit(conn, s);
        if (result == ZIXI_ERROR_AUTHORIZATION_FAILED)
        {
            Log("client of stream %s refused: wrong password", name.c_str());
            Refuse(fd, FRAME_CONNECT_RESULT, result);
            return;
        }
        // A key mismatch still gets a successful CONNECT_RESULT and is then failed with
        // FRAME_FAILURE. Queue can close the connection on a write error, hence the check that
        // follows.
        Queue(fd, Writer(FRAME_CONNECT_RESULT).I32(ZIXI_ERROR_OK).Done());
        if (m_Conns.count(fd) == 0)
        {
            return;
        }
        if (result != ZIXI_ERROR_OK)
        {
            Log("client of stream %s failed: key mismatch", name.c_str());
            Refuse(fd, FRAME_FAILURE, result);
            return;
        }
        conn.m_Greeted = true;
        s.m_Clients.insert(fd);
        // Nonzero injected counters make the next tick send this client its statistics.
        conn.m_StatsDirty = s.m_Injected != Counters_t();
        Log("client connected to stream %s", name.c_str());
    }

    void Tick()
    {
        const uint64_t now = NowMs();
        // Collected first, because Refuse may close connections and erase them from m_Conns.
        std::vector<int> expired;
        for (auto& [fd, conn] : m_Conns)
        {
            if (conn.m_Waiting && now >= conn.m_Deadline)
            {
                expired.push_back(fd);
            }
        }
        for (int fd : expired)
        {
            // Cleared before refusing, so a feeder opening the stream later does not connect this
            // client.
            m_Conns[fd].m_Waiting = false;
            Log("client of stream %s: no such stream", Printable(m_Conns[fd].m_Stream).c_str());
            Refuse(fd, FRAME_CONNECT_RESULT, ZIXI_ERROR_NOT_FOUND);
        }
        std::vector<int> dirty;
        for (auto& [fd, conn] : m_Conns)
        {
            if (conn.m_Kind == KIND_CLIENT && conn.m_Greeted && conn.m_StatsDirty)
            {
                dirty.push_back(fd);
            }
        }
        // Also sent after the walk, because Queue may close a connection.
        for (int fd : dirty)
        {
            SendClientStats(fd);
        }
    }

    void SendClientStats(int fd)
    {
        Conn_t& conn = m_Conns[fd];
        // Cleared first. Counters reach the client only when they differ from the last ones sent.
        conn.m_StatsDirty = false;
        auto stream = m_Streams.find(conn.m_Stream);
        // The stream's injected counters plus this client's own broker drops: injected dropped=5
        // and 2 local drops give dropped=7.
        Counters_t counters = stream != m_Streams.end() ? stream->second.m_Injected : Counters_t();
        counters.m_Dropped += conn.m_Dropped;
        if (counters != conn.m_LastSent)
        {
            conn.m_LastSent = counters;
            Queue(fd, Writer(FRAME_STATS).Counters(counters).Done());
        }
    }

    void Control(int fd, const std::string& line)
    {
        // A command word and arguments separated by whitespace.
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::vector<std::string> args;
        for (std::string word; in >> word;)
        {
            args.push_back(word);
        }
        int64_t count = 0;
        int64_t code = 0;
        // refuse-open or refuse-connect take a count of 0..1000000 and an int32 code. A count of 0
        // cancels the refusals still pending.
        if ((command == "refuse-open" || command == "refuse-connect") && args.size() == 2 &&
            ParseNumber(args[0], 0, 1000000, count) && ParseNumber(args[1], INT32_MIN, INT32_MAX, code))
        {
            Refusal_t& refusal = command == "refuse-open" ? m_RefuseOpen : m_RefuseConnect;
            refusal.m_Count = static_cast<uint64_t>(count);
            refusal.m_Code = static_cast<int32_t>(code);
            Answer(fd, "OK");
            return;
        }
        if (command == "refuse-open" || command == "refuse-connect")
        {
            Answer(fd, "ERR usage: " + command + " <count> <code>");
            return;
        }
        // The remaining commands name an existing stream as their first argument.
        if (args.empty() || (command != "not-ready" && command != "drop" && command != "counters" && command != "info"))
        {
            Answer(fd, "ERR unknown command");
            return;
        }
        auto stream = m_Streams.find(args[0]);
        if (stream == m_Streams.end())
        {
            Answer(fd, "ERR no such stream");
            return;
        }
        Stream_t& s = stream->second;
        if (command == "not-ready")
        {
            // not-ready <stream> <count> forwards the count to the feeder. This control connection
            // is answered OK only when the feeder acknowledges, or ERR if the feeder leaves first.
            if (args.size() != 2 || !ParseNumber(args[1], 0, UINT32_MAX, count))
            {
                Answer(fd, "ERR usage: not-ready <stream> <count>");
            }
            else if (s.m_Feeder < 0)
            {
                Answer(fd, "ERR the stream has no feeder");
            }
            else
            {
                s.m_NotReadyWaiters.push_back(fd);
                Queue(s.m_Feeder, Writer(FRAME_NOT_READY).U32(static_cast<uint32_t>(count)).Done());
            }
        }
        else if (command == "drop")
        {
            // Peers are gathered first, because each Close changes m_Clients.
            std::vector<int> peers(s.m_Clients.begin(), s.m_Clients.end());
            if (s.m_Feeder >= 0)
            {
                peers.push_back(s.m_Feeder);
            }
            Log("stream %s dropped as told", Printable(args[0]).c_str());
            for (int peer : peers)
            {
                Close(peer);
            }
            // Erasing the entry forgets the stream's password and injected counters.
            m_Streams.erase(args[0]);
            Answer(fd, "OK");
        }
        else if (command == "counters")
        {
            Counters_t counters = s.m_Injected;
            // Maps each counter name to its member of Counters_t.
            static const std::map<std::string, uint64_t Counters_t::*> NAMES = {
                {"dropped", &Counters_t::m_Dropped},
                {"not-recovered", &Counters_t::m_NotRecovered},
                {"fec", &Counters_t::m_Fec},
                {"fec-recovered", &Counters_t::m_FecRecovered},
                {"arq", &Counters_t::m_Arq},
                {"arq-recovered", &Counters_t::m_ArqRecovered},
                {"arq-duplicates", &Counters_t::m_ArqDuplicates},
                {"arq-requests", &Counters_t::m_ArqRequests},
            };
            // Each argument is name=value. Counters not named keep their values, and one bad
            // argument answers ERR and leaves every counter unchanged, since only the copy was
            // modified.
            for (size_t i = 1; i < args.size(); ++i)
            {
                const size_t equals = args[i].find('=');
                auto name = NAMES.find(args[i].substr(0, equals));
                int64_t value = 0;
                if (equals == std::string::npos || name == NAMES.end() ||
                    !ParseNumber(args[i].substr(equals + 1), 0, INT64_MAX, value))
                {
                    Answer(fd, "ERR bad counter: " + Printable(args[i]));
                    return;
                }
                counters.*(name->second) = static_cast<uint64_t>(value);
            }
            // Stored, then pushed to the feeder and to each client. SendClientStats adds each
            // client's own drops before sending.
            s.m_Injected = counters;
            if (s.m_Feeder >= 0)
            {
                Queue(s.m_Feeder, Writer(FRAME_STATS).Counters(counters).Done());
            }
            for (int client : s.m_Clients)
            {
                SendClientStats(client);
            }
            Answer(fd, "OK");
        }
        else
        {
            // One line of key=value pairs. Interfaces are listed as address/backup/limit separated
            // by commas, and encrypted is 1 when the key check is nonzero.
            std::ostringstream out;
            out << "OK feeder=" << (s.m_Feeder >= 0 ? 1 : 0) << " clients=" << s.m_Clients.size()
                << " frames=" << s.m_Frames << " bytes=" << s.m_Bytes << " bonding=" << (s.m_Bonding ? 1 : 0)
                << " automatic-ips=" << (s.m_AutomaticIps ? 1 : 0) << " interfaces=";
            for (size_t i = 0; i < s.m_Nics.size(); ++i)
            {
                out << (i != 0 ? "," : "") << Printable(s.m_Nics[i].m_Address) << "/" << (s.m_Nics[i].m_Backup ? 1 : 0)
                    << "/" << s.m_Nics[i].m_Limit;
            }
            out << " latency=" << s.m_Latency << " fec-overhead=" << s.m_FecOverhead
                << " max-bitrate=" << s.m_MaxBitrate << " encrypted=" << (s.m_KeyCheck != 0 ? 1 : 0)
                << " sender-id=" << Printable(s.m_SenderId);
            Answer(fd, out.str());
        }
    }
};

Broker::Broker(const Config_t& config)
    : m_Core(new Core(config))
{
}

Broker::~Broker()
{
    // Stop also works for a broker that never started, since it closes only descriptors that are
    // open.
    Stop();
}

bool Broker::Start(std::string& error)
{
    // A running broker cannot be started a second time.
    if (m_Core->m_Thread.joinable())
    {
        error = "already started";
        return false;
    }
    const uint16_t ports[3] = {m_Core->m_Config.m_FeederPort, m_Core->m_Config.m_ClientPort,
                               m_Core->m_Config.m_ControlPort};
    for (int i = 0; i < 3; ++i)
    {
        // If any listener fails, Stop closes the ones already opened.
        m_Core->m_Listeners[i] = Listen(m_Core->m_Config.m_BindAddress, ports[i], error);
        if (m_Core->m_Listeners[i] < 0)
        {
            Stop();
            return false;
        }
    }
    m_Core->m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Reset so that a broker stopped earlier can start again.
    m_Core->m_Stop = false;
    Log("listening on %s: feeders %u, clients %u, control %u", m_Core->m_Config.m_BindAddress.c_str(), ports[0],
        ports[1], ports[2]);
    try
    {
        // std::thread throws std::system_error when no thread can be made.
        m_Core->m_Thread = std::thread(&Core::Run, m_Core.get());
    }
    catch (const std::exception&)
    {
        error = "no thread could be made";
        Stop();
        return false;
    }
    return true;
}

void Broker::Stop()
{
    m_Core->m_Stop = true;
    if (m_Core->m_WakeFd >= 0)
    {
        const uint64_t one = 1;
        // The write makes poll return at once, so Run sees m_Stop without waiting for the tick.
        ssize_t ignored = write(m_Core->m_WakeFd, &one, sizeof(one));
        (void)ignored;
    }
    if (m_Core->m_Thread.joinable())
    {
        m_Core->m_Thread.join();
    }
    // After the join, the loop's descriptors are closed here.
    for (auto& [fd, conn] : m_Core->m_Conns)
    {
        close(fd);
    }
    m_Core->m_Conns.clear();
    m_Core->m_Streams.clear();
    for (int& listener : m_Core->m_Listeners)
    {
        if (listener >= 0)
        {
            close(listener);
            listener = -1;
        }
    }
    if (m_Core->m_WakeFd >= 0)
    {
        close(m_Core->m_WakeFd);
        m_Core->m_WakeFd = -1;
    }
}

bool ParseArguments(int argc, const char* const* argv, Config_t& config, std::string& error)
{
    // Options come in option/value pairs, and --help returns false with the usage text in error.
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help")
        {
            error = "usage: zixi-broker [--bind ADDRESS] [--feeder-port N] [--client-port N] [--control-port N] "
                    "[--discovery-timeout-ms N]";
            return false;
        }
        // Every option except --help needs a value after it.
        if (i + 1 >= argc)
        {
            error = "missing value for " + Printable(option);
            return false;
        }
        const std::string value = argv[++i];
        int64_t number = 0;
        if (option == "--bind")
        {
            in_addr parsed{};
            if (inet_pton(AF_INET, value.c_str(), &parsed) != 1)
            {
                error = "not an IPv4 address: " + Printable(value);
                return false;
            }
            config.m_BindAddress = value;
        }
        else if (option == "--feeder-port" || option == "--client-port" || option == "--control-port")
        {
            if (!ParseNumber(value, 1, 65535, number))
            {
                error = "not a port: " + Printable(value);
                return false;
            }
            (option == "--feeder-port"   ? config.m_FeederPort
             : option == "--client-port" ? config.m_ClientPort
                                         : config.m_ControlPort) = static_cast<uint16_t>(number);
        }
        else if (option == "--discovery-timeout-ms")
        {
            // The discovery timeout is limited to 0..600000 ms.
            if (!ParseNumber(value, 0, 600000, number))
            {
                error = "not a time in milliseconds: " + Printable(value);
                return false;
            }
            config.m_DiscoveryTimeoutMs = static_cast<unsigned>(number);
        }
        else
        {
            error = "unknown option " + Printable(option);
            return false;
        }
    }
    // The three ports must be distinct, whether they came from these options or from the values
    // already in config.
    if (config.m_FeederPort == config.m_ClientPort || config.m_FeederPort == config.m_ControlPort ||
        config.m_ClientPort == config.m_ControlPort)
    {
        error = "the three ports must differ";
        return false;
    }
    return true;
}
} // namespace ZixiBroker
