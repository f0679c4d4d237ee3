/*
 * Implements a framed TCP protocol in which each frame is a 4-byte big-endian length covering a
 * type byte and its body, followed by the type and then the body. Writer builds frames, Reader
 * decodes fields from one body, and Parser cuts whole frames out of a growing byte buffer.
 * ConnectTcp, SendAll and ReadFrame are blocking helpers with deadlines, used for a handshake.
 * Link then takes over the connected socket and any leftover bytes. After Start, its thread
 * answers pings, measures round trip and jitter, flushes queued writes and passes all other frames
 * to OnFrame until Stop or the destructor.
 */
#include "ZixiWire.h"

#include "zixi/common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace ZixiWire
{
bool Counters_t::operator==(const Counters_t& o) const
{
    return m_Dropped == o.m_Dropped && m_NotRecovered == o.m_NotRecovered && m_Fec == o.m_Fec &&
           m_FecRecovered == o.m_FecRecovered && m_Arq == o.m_Arq && m_ArqRecovered == o.m_ArqRecovered &&
           m_ArqDuplicates == o.m_ArqDuplicates && m_ArqRequests == o.m_ArqRequests;
}

Counters_t Counters_t::operator+(const Counters_t& o) const
{
    Counters_t sum;
    sum.m_Dropped = m_Dropped + o.m_Dropped;
    sum.m_NotRecovered = m_NotRecovered + o.m_NotRecovered;
    sum.m_Fec = m_Fec + o.m_Fec;
    sum.m_FecRecovered = m_FecRecovered + o.m_FecRecovered;
    sum.m_Arq = m_Arq + o.m_Arq;
    sum.m_ArqRecovered = m_ArqRecovered + o.m_ArqRecovered;
    sum.m_ArqDuplicates = m_ArqDuplicates + o.m_ArqDuplicates;
    sum.m_ArqRequests = m_ArqRequests + o.m_ArqRequests;
    return sum;
}

// An empty secret gives 0, and any other secret gives a nonzero value because a hash of 0 is
// turned into 1, so 0 always means no secret. The NUL between domain and secret keeps domain "ab"
// with secret "c" apart from domain "a" with secret "bc".
uint64_t Check(const char* domain, const std::string& secret)
{
    if (secret.empty())
    {
        return 0;
    }
    // FNV-1a over the domain, a separator and the secret.
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i)
        {
            hash ^= static_cast<unsigned char>(data[i]);
            hash *= 1099511628211ULL;
        }
    };
    mix(domain, std::strlen(domain));
    mix("\0", 1);
    mix(secret.data(), secret.size());
    return hash != 0 ? hash : 1;
}

// Reserves four bytes for the length, which Done fills in, then appends the type byte.
Writer::Writer(FrameType_e type)
{
    m_Frame.assign(4, '\0');
    m_Frame.push_back(static_cast<char>(type));
}

Writer& Writer::U8(uint8_t value)
{
    m_Frame.push_back(static_cast<char>(value));
    return *this;
}

// Writes big-endian: 0x1234 appends 0x12 and then 0x34. U32 and U64 build on this, so every
// integer goes out most significant byte first.
Writer& Writer::U16(uint16_t value)
{
    return U8(static_cast<uint8_t>(value >> 8)).U8(static_cast<uint8_t>(value));
}

Writer& Writer::U32(uint32_t value)
{
    return U16(static_cast<uint16_t>(value >> 16)).U16(static_cast<uint16_t>(value));
}

Writer& Writer::U64(uint64_t value)
{
    return U32(static_cast<uint32_t>(value >> 32)).U32(static_cast<uint32_t>(value));
}

// Writes a 16-bit length and then the bytes. Longer text is cut to 65535 bytes so the length
// always fits.
Writer& Writer::Text(const std::string& text)
{
    const size_t size = text.size() < 0xFFFF ? text.size() : 0xFFFF;
    U16(static_cast<uint16_t>(size));
    m_Frame.append(text.data(), size);
    return *this;
}

Writer& Writer::Bytes(const void* data, size_t size)
{
    m_Frame.append(static_cast<const char*>(data), size);
    return *this;
}

Writer& Writer::Counters(const Counters_t& c)
{
    return U64(c.m_Dropped)
        .U64(c.m_NotRecovered)
        .U64(c.m_Fec)
        .U64(c.m_FecRecovered)
        .U64(c.m_Arq)
        .U64(c.m_ArqRecovered)
        .U64(c.m_ArqDuplicates)
        .U64(c.m_ArqRequests);
}

// The length counts the type byte plus the body, so a frame holding only a type has length 1. The
// returned reference points into the Writer: a temporary Writer(...).Done() stays valid to the end
// of the full expression, which covers a Send call it is passed to.
const std::string& Writer::Done()
{
    const uint32_t length = static_cast<uint32_t>(m_Frame.size() - 4);
    m_Frame[0] = static_cast<char>(length >> 24);
    m_Frame[1] = static_cast<char>(length >> 16);
    m_Frame[2] = static_cast<char>(length >> 8);
    m_Frame[3] = static_cast<char>(length);
    return m_Frame;
}

// Compares the remaining bytes with size rather than adding to m_At, so the test cannot overflow.
// On a short body nothing is consumed.
bool Reader::Take(void* out, size_t size)
{
    if (m_Size - m_At < size)
    {
        return false;
    }
    std::memcpy(out, m_Data + m_At, size);
    m_At += size;
    return true;
}

bool Reader::U8(uint8_t& value)
{
    return Take(&value, 1);
}

bool Reader::U16(uint16_t& value)
{
    unsigned char bytes[2];
    if (!Take(bytes, 2))
    {
        return false;
    }
    value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool Reader::U32(uint32_t& value)
{
    uint16_t high = 0;
    uint16_t low = 0;
    // Checking all four bytes first keeps a short read from consuming its first half; with 3 bytes
    // left, m_At is unchanged.
    if (m_Size - m_At < 4 || !U16(high) || !U16(low))
    {
        return false;
    }
    value = (static_cast<uint32_t>(high) << 16) | low;
    return true;
}

bool Reader::U64(uint64_t& value)
{
    uint32_t high = 0;
    uint32_t low = 0;
    if (m_Size - m_At < 8 || !U32(high) || !U32(low))
    {
        return false;
    }
    value = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

// Reinterprets the bits as two's complement, so 0xFFFFFFFF arrives as -1 and negative codes
// survive the trip.
bool Reader::I32(int32_t& value)
{
    uint32_t raw = 0;
    if (!U32(raw))
    {
        return false;
    }
    value = static_cast<int32_t>(raw);
    return true;
}

bool Reader::Text(std::string& text)
{
    uint16_t size = 0;
    const size_t at = m_At;
    // If the body is shorter than the declared length, m_At goes back to before the length, so a
    // failed read consumes nothing.
    if (!U16(size) || m_Size - m_At < size)
    {
        m_At = at;
        return false;
    }
    text.assign(m_Data + m_At, size);
    m_At += size;
    return true;
}

bool Reader::Counters(Counters_t& c)
{
    Counters_t read;
    // Checked up front so none of the eight reads can fail midway, and c is left untouched on
    // failure.
    if (m_Size - m_At < 64)
    {
        return false;
    }
    U64(read.m_Dropped);
    U64(read.m_NotRecovered);
    U64(read.m_Fec);
    U64(read.m_FecRecovered);
    U64(read.m_Arq);
    U64(read.m_ArqRecovered);
    U64(read.m_ArqDuplicates);
    U64(read.m_ArqRequests);
    c = read;
    return true;
}

// Returns 1 with a frame, 0 when more bytes are needed, and -1 for a length of 0 or above
// MAX_FRAME, after which the stream cannot be resynchronised. A length prefix of 3 needs 7 bytes
// present: 4 for the length, 1 for the type and 2 for the body.
int Parser::Next(uint8_t& type, std::string& body)
{
    const size_t have = m_Buffer.size() - m_At;
    if (have < 4)
    {
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_Buffer.data() + m_At);
    const uint32_t length = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                            (static_cast<uint32_t>(p[2]) << 8) | p[3];
    if (length == 0 || length > MAX_FRAME)
    {
        return -1;
    }
    if (have - 4 < length)
    {
        return 0;
    }
    type = p[4];
    body.assign(m_Buffer.data() + m_At + 5, length - 1);
    m_At += 4 + length;
    // Drop what has been read once it is most of the buffer, so the buffer does not grow.
    if (m_At > 65536 && m_At * 2 > m_Buffer.size())
    {
        m_Buffer.erase(0, m_At);
        m_At = 0;
    }
    return 1;
}

// Returns every unconsumed byte, partial frames included, and empties the parser. This is how
// handshake leftovers reach Link.
std::string Parser::TakeRest()
{
    std::string rest = m_Buffer.substr(m_At);
    m_Buffer.clear();
    m_At = 0;
    return rest;
}

uint64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000000ULL;
}

namespace
{
// Returns revents when the fd is ready, 0 on timeout and a negative value on error. revents may
// hold only POLLERR or POLLHUP, which the caller's next send or recv then reports. After EINTR the
// full timeout starts again.
int WaitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    int result;
    do
    {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0 ? entry.revents : result;
}

// Returns 0 once the deadline has passed, so poll only checks readiness instead of waiting.
int Remaining(uint64_t deadline)
{
    const uint64_t now = NowMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}
} // namespace

// IPv4 only: a literal address is used as given, otherwise the first getaddrinfo result. The
// nonblocking connect waits up to timeoutMs for writability and reads SO_ERROR for the outcome.
// The returned socket stays nonblocking, and error is set on every path.
int ConnectTcp(const std::string& host, uint16_t port, const std::string& localAddress, unsigned timeoutMs,
               int& error)
{
    if (host.empty())
    {
        error = ZIXI_ERROR_HOST_NOT_RESOLVED;
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        {
            error = ZIXI_ERROR_HOST_NOT_RESOLVED;
            return -1;
        }
        remote.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = ZIXI_ERROR_NETWORK_ERROR;
        return -1;
    }
    const int one = 1;
    // Disables Nagle delay so small frames go out at once; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!localAddress.empty() && localAddress != "0.0.0.0")
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        {
            close(fd);
            error = ZIXI_ERROR_NETWORK_ERROR;
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
    {
        if (errno != EINPROGRESS)
        {
            close(fd);
            error = ZIXI_ERROR_NETWORK_ERROR;
            return -1;
        }
        const int events = WaitFor(fd, POLLOUT, static_cast<int>(timeoutMs));
        int soError = 0;
        socklen_t length = sizeof(soError);
        // events of 0 or less covers both a timeout and a poll failure.
        if (events <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0)
        {
            close(fd);
            error = ZIXI_ERROR_NETWORK_ERROR;
            return -1;
        }
    }
    error = ZIXI_ERROR_OK;
    return fd;
}

// One deadline covers all partial sends. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of SIGPIPE. Once the deadline has passed, a full socket makes the wait return 0 and the
// call fail.
bool SendAll(int fd, const std::string& data, unsigned timeoutMs)
{
    const uint64_t deadline = NowMs() + timeoutMs;
    size_t sent = 0;
    while (sent < data.size())
    {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            return false;
        }
        if (WaitFor(fd, POLLOUT, Remaining(deadline)) <= 0)
        {
            return false;
        }
    }
    return true;
}

bool ReadFrame(int fd, Parser& parser, uint8_t& type, std::string& body, unsigned timeoutMs)
{
    const uint64_t deadline = NowMs() + timeoutMs;
    char buffer[4096];
    for (;;)
    {
        // Frames already in the parser come back without touching the socket. Bytes beyond the
        // returned frame stay in the parser for the next call.
        const int next = parser.Next(type, body);
        if (next != 0)
        {
            return next > 0;
        }
        const int events = WaitFor(fd, POLLIN, Remaining(deadline));
        if (events <= 0)
        {
            return false;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        {
            return false;
        }
        if (n > 0)
        {
            parser.Append(buffer, static_cast<size_t>(n));
        }
    }
}

// If eventfd fails, m_WakeFd is -1: Wake does nothing and poll ignores that entry, so Run notices
// Stop or new writes only at its next timeout, at most a second later.
Link::Link(int fd, const std::string& received)
    : m_Fd(fd)
    , m_WakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_Received(received)
    , m_Up(true)
    , m_Stop(false)
    , m_RttMs(0)
    , m_JitterMs(0)
{
}

Link::~Link()
{
    // The thread polls m_WakeFd, so it is joined before that fd is closed.
    Stop();
    if (m_WakeFd >= 0)
    {
        close(m_WakeFd);
    }
}

bool Link::Start()
{
    // A throw would leave the library through its C interface, in the caller's own thread.
    try
    {
        m_Thread = std::thread(&Link::Run, this);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

// Repeated calls find no thread to join and m_Fd already at -1, so they only clear m_Up. The fd is
// closed under m_WriteLock after the join, so Send sees -1 instead of a closed descriptor.
void Link::Stop()
{
    m_Stop = true;
    Wake();
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
    std::lock_guard<std::mutex> lock(m_WriteLock);
    if (m_Fd >= 0)
    {
        close(m_Fd);
        m_Fd = -1;
    }
    m_Up = false;
}

void Link::Wake()
{
    const uint64_t one = 1;
    if (m_WakeFd >= 0)
    {
        ssize_t ignored = write(m_WakeFd, &one, sizeof(one));
        (void)ignored;
    }
}

// The caller holds m_WriteLock. true means either everything was sent or the socket is full and
// the rest stays queued; false means a real send error.
bool Link::Flush()
{
    while (!m_Pending.empty())
    {
        const ssize_t n = send(m_Fd, m_Pending.data(), m_Pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            m_Pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            return true;
        }
        return false;
    }
    return true;
}

// limit is how many bytes may already be queued for the frame to be accepted: 0 accepts it only
// when nothing waits, and SIZE_MAX always accepts it. Older bytes are flushed first, so with 300
// bytes still left and a limit of 0 the result is ZIXI_ERROR_NOT_READY and the frame is not
// queued. Frames are appended whole under the lock, so they never interleave.
int Link::Send(const std::string& frame, size_t limit)
{
    std::lock_guard<std::mutex> lock(m_WriteLock);
    if (!m_Up.load() || m_Fd < 0)
    {
        return ZIXI_ERROR_NOT_CONNECTED;
    }
    if (!Flush())
    {
        // Marking the link down and waking the thread makes Run leave its loop.
        m_Up = false;
        Wake();
        return ZIXI_ERROR_NOT_CONNECTED;
    }
    if (m_Pending.size() > limit)
    {
        return ZIXI_ERROR_NOT_READY;
    }
    const bool wasEmpty = m_Pending.empty();
    m_Pending.append(frame);
    if (!Flush())
    {
        m_Up = false;
        Wake();
        return ZIXI_ERROR_NOT_CONNECTED;
    }
    if (wasEmpty && !m_Pending.empty())
    {
        Wake(); // the thread now watches for room to write the rest
    }
    return ZIXI_ERROR_OK;
}

// Handles every complete frame. It returns true when it stopped for want of bytes, and false on a
// bad length, which ends Run. A pong counts only if its token equals the send time of the ping
// still open; a ping is answered with its own token, or 0 if the body is too short.
bool Link::Dispatch(Parser& parser, bool& pingOpen, uint64_t pingSent)
{
    std::string body;
    uint8_t type = 0;
    int next;
    while ((next = parser.Next(type, body)) > 0)
    {
        Reader reader(body.data(), body.size());
        if (type == FRAME_PING)
        {
            uint64_t token = 0;
            reader.U64(token);
            Send(Writer(FRAME_PONG).U64(token).Done(), SIZE_MAX);
        }
        else if (type == FRAME_PONG)
        {
            uint64_t token = 0;
            if (reader.U64(token) && pingOpen && token == pingSent)
            {
                const uint32_t rtt = static_cast<uint32_t>(NowMs() - pingSent);
                const uint32_t last = m_RttMs.load();
                // The first sample is compared with an RTT of 0, so its deviation is the whole
                // round trip. The division truncates: with jitter at 0, deviations up to 15 ms
                // leave it at 0, while 32 makes it 2.
                const uint32_t deviation = rtt > last ? rtt - last : last - rtt;
                // Mean deviation of the round trip, smoothed with gain 1/16 as RFC 3550 does.
                const int64_t jitter = m_JitterMs.load();
                m_JitterMs = static_cast<uint32_t>(jitter + (static_cast<int64_t>(deviation) - jitter) / 16);
                m_RttMs = rtt;
                pingOpen = false;
            }
        }
        else
        {
            OnFrame(type, reader);
        }
    }
    return next == 0;
}

void Link::Run()
{
    Parser parser;
    char buffer[65536];
    uint64_t nextPing = NowMs();
    uint64_t pingSent = 0;
    bool pingOpen = false;
    // Handshake leftovers are parsed before anything new is read from the socket.
    parser.Append(m_Received.data(), m_Received.size());
    m_Received.clear();
    bool intact = Dispatch(parser, pingOpen, pingSent);
    while (intact && !m_Stop.load() && m_Up.load())
    {
        const uint64_t now = NowMs();
        if (now >= nextPing)
        {
            // At most one ping is outstanding; while it waits for its pong, the schedule simply
            // moves on by a second.
            if (!pingOpen)
            {
                pingSent = now;
                pingOpen = true;
                Send(Writer(FRAME_PING).U64(now).Done(), SIZE_MAX);
            }
            nextPing = now + 1000;
        }
        // Read under the lock. A Send that makes the queue non-empty after this point wakes the
        // poll, so the set is rebuilt with POLLOUT.
        bool wantWrite;
        {
            std::lock_guard<std::mutex> lock(m_WriteLock);
            wantWrite = !m_Pending.empty();
        }
        pollfd entries[2] = {{m_Fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {m_WakeFd, POLLIN, 0}};
        // nextPing always lies after now here, so the timeout is 1 to 1000 ms and the subtraction
        // never underflows.
        const int result = poll(entries, 2, static_cast<int>(nextPing - now));
        if (result < 0 && errno != EINTR)
        {
            break;
        }
        if (entries[1].revents & POLLIN)
        {
            // Draining the eventfd keeps it from staying readable and waking every poll.
            uint64_t drained = 0;
            ssize_t ignored = read(m_WakeFd, &drained, sizeof(drained));
            (void)ignored;
        }
        if (entries[0].revents & POLLOUT)
        {
            std::lock_guard<std::mutex> lock(m_WriteLock);
            if (!Flush())
            {
                break;
            }
        }
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            // One read of up to 64 KiB per round; any further data keeps POLLIN set for the next
            // round.
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            {
                break;
            }
            if (n > 0)
            {
                parser.Append(buffer, static_cast<size_t>(n));
                intact = Dispatch(parser, pingOpen, pingSent);
            }
        }
    }
    // m_Up goes false first so Send refuses new frames. OnDown is skipped when Stop asked for the
    // exit.
    const bool stopped = m_Stop.load();
    m_Up = false;
    if (!stopped)
    {
        OnDown();
    }
}
} // namespace ZixiWire
