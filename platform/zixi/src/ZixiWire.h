#ifndef ZIXI_WIRE_H
#define ZIXI_WIRE_H

// What the stand-in feeder, client and broker say to each other over TCP.
//
// Every message is one frame: a 32-bit big-endian length of what follows, a type byte, and the
// body. Bodies are plain sequences of big-endian integers and length-prefixed texts. A frame
// above MAX_FRAME bytes ends the connection.
//
// Feeder: OPEN -> OPEN_RESULT; then DATA (time stamp, frame bytes), AUTO_IPS, PING, and
// NOT_READY_ACK after the broker's NOT_READY. Client: CONNECT -> CONNECT_RESULT; then the broker
// sends DATA and, when the stream cannot be delivered, FAILURE with a code and closes. The broker
// sends STATS (its counters for the peer) whenever they change, and answers PING with PONG.
//
// Passwords and keys never cross the wire: peers send check values (Check) that the broker
// compares. That keeps them out of the broker's memory and logs; it is not protection against
// anyone who can read the loopback traffic, which this stand-in does not aim at.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ZixiWire
{
enum FrameType_e : uint8_t
{
    FRAME_OPEN = 1,
    FRAME_OPEN_RESULT = 2,
    FRAME_AUTO_IPS = 3,
    FRAME_DATA = 4,
    FRAME_PING = 5,
    FRAME_PONG = 6,
    FRAME_STATS = 7,
    FRAME_NOT_READY = 8,
    FRAME_NOT_READY_ACK = 9,
    FRAME_CONNECT = 10,
    FRAME_CONNECT_RESULT = 11,
    FRAME_FAILURE = 12,
};

constexpr uint32_t MAX_FRAME = 1u << 17;
constexpr uint32_t MAX_DATA = 65536;

// The counters the broker keeps for one peer, in STATS order.
struct Counters_t
{
    uint64_t m_Dropped = 0;
    uint64_t m_NotRecovered = 0;
    uint64_t m_Fec = 0;
    uint64_t m_FecRecovered = 0;
    uint64_t m_Arq = 0;
    uint64_t m_ArqRecovered = 0;
    uint64_t m_ArqDuplicates = 0;
    uint64_t m_ArqRequests = 0;

    bool operator==(const Counters_t& other) const;
    bool operator!=(const Counters_t& other) const { return !(*this == other); }
    Counters_t operator+(const Counters_t& other) const;
};

// A 64-bit check value of a secret within a domain ("password", "key"); 0 for an empty secret.
uint64_t Check(const char* domain, const std::string& secret);

// Builds one frame.
class Writer
{
public:
    explicit Writer(FrameType_e type);
    Writer& U8(uint8_t value);
    Writer& U16(uint16_t value);
    Writer& U32(uint32_t value);
    Writer& U64(uint64_t value);
    Writer& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
    Writer& Text(const std::string& text); // 16-bit length, then the bytes (longer texts are cut)
    Writer& Bytes(const void* data, size_t size);
    Writer& Counters(const Counters_t& counters);
    // The frame with its length filled in.
    const std::string& Done();

private:
    std::string m_Frame;
};

// Reads a body; every getter is false (and leaves the value) once the body runs out.
class Reader
{
public:
    Reader(const char* data, size_t size) : m_Data(data), m_Size(size) {}
    bool U8(uint8_t& value);
    bool U16(uint16_t& value);
    bool U32(uint32_t& value);
    bool U64(uint64_t& value);
    bool I32(int32_t& value);
    bool Text(std::string& text);
    bool Counters(Counters_t& counters);
    const char* Rest() const { return m_Data + m_At; }
    size_t RestSize() const { return m_Size - m_At; }

private:
    bool Take(void* out, size_t size);
    const char* m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

// Cuts a byte stream into frames.
class Parser
{
public:
    void Append(const char* data, size_t size) { m_Buffer.append(data, size); }
    // 1: a frame (type and body set); 0: more bytes needed; -1: a frame too large.
    int Next(uint8_t& type, std::string& body);
    // The bytes not yet cut into frames; the parser is empty afterwards.
    std::string TakeRest();

private:
    std::string m_Buffer;
    size_t m_At = 0;
};

// Resolves `host` (a dotted address or a name; IPv4) and connects with a time limit, leaving
// from `localAddress` when it is not empty or "0.0.0.0". The socket is non-blocking.
// -1 with `error` set to a result code on failure.
int ConnectTcp(const std::string& host, uint16_t port, const std::string& localAddress, unsigned timeoutMs,
               int& error);

// Sends all of `data` on a socket, waiting up to timeoutMs in all.
bool SendAll(int fd, const std::string& data, unsigned timeoutMs);
// Reads from the socket until the parser has a frame; false on end, error or time out.
bool ReadFrame(int fd, Parser& parser, uint8_t& type, std::string& body, unsigned timeoutMs);

uint64_t NowMs();

// One connection of a feeder or client to the broker after its greeting: a thread reads frames
// and hands them to OnFrame, sends a PING every second (the round trip is measured from the
// PONG), and writes what Send could not write at once. When the connection ends, OnDown runs
// once on that thread.
class Link
{
public:
    // `received`: bytes already read from the socket after the greeting (Parser::TakeRest).
    explicit Link(int fd, const std::string& received = std::string());
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // False when the thread could not be made (the process out of threads): the caller gives the
    // connection up, as if it had dropped.
    bool Start();
    // Ends the thread and closes the socket; OnDown does not run for this. Idempotent.
    void Stop();

    // 0 when the frame was taken (written, or queued behind what waits); ZIXI_ERROR_NOT_READY
    // when more than `limit` bytes still wait; ZIXI_ERROR_NOT_CONNECTED once the link is down.
    int Send(const std::string& frame, size_t limit);

    bool IsUp() const { return m_Up.load(); }
    uint32_t GetRttMs() const { return m_RttMs.load(); }
    uint32_t GetJitterMs() const { return m_JitterMs.load(); }

protected:
    // Stops the derived class's callbacks: derived destructors call Stop() first.
    virtual void OnFrame(uint8_t type, Reader& body) = 0;
    virtual void OnDown() = 0;

private:
    void Run();
    // Hands every whole frame of the parser on; false when the stream of frames is broken.
    bool Dispatch(Parser& parser, bool& pingOpen, uint64_t pingSent);
    bool Flush(); // with m_WriteLock held; false on a write error
    void Wake();

    int m_Fd;
    int m_WakeFd;
    std::string m_Received;
    std::thread m_Thread;
    std::mutex m_WriteLock;
    std::string m_Pending;
    std::atomic<bool> m_Up;
    std::atomic<bool> m_Stop;
    std::atomic<uint32_t> m_RttMs;
    std::atomic<uint32_t> m_JitterMs;
};
} // namespace ZixiWire

#endif
