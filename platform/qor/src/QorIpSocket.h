#ifndef QOR_IP_SOCKET_H
#define QOR_IP_SOCKET_H

// Internal to the library: the UDP reception shared by the IP inputs (TsInputIpSocket and
// TsInputSeamlessRtp). Opening and binding a receive socket, joining and leaving a group with
// its IGMPv3 source filter, the IGMPv3 current-state report, reading datagrams in batches
// (recvmmsg) into pooled buffers with their arrival times, and stopping the receive thread.
//
// Failures are logged as "<Operation>(): <message>", or for one path of a multi-path input as
// "<Operation>(): Path <n>: <message>" with the message's first letter in lower case.

#include "QorBufferPool.h"
#include "QorTsInputIp.h"

#include "ZuIpAddress.h"
#include "ZuSlice.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace Qor
{
namespace INTERNAL
{
// Where a failure is logged from: the operation the caller was asked for, and the path
// number of a multi-path input (0 for none).
struct IpSocketLog_t
{
    const char* m_Operation;
    uint32_t m_Path;
};

// The index of the named interface; 0 for an empty name (the system chooses). False, logged,
// when there is no such interface.
bool FindInterface(const std::string& name, unsigned int& index, const IpSocketLog_t& log);

enum UdpSocketFlags_e
{
    UDP_SOCKET_NONBLOCKING = 1, // the socket itself is non-blocking
    UDP_SOCKET_TIMESTAMPS = 2,  // the kernel stamps each datagram's receive time
};

// A UDP socket bound to address:port (the group, or the interface's own address for unicast),
// with the receive buffer `bufferSize` bytes when above 0. A multicast socket receives only the
// groups it joined itself, on the interface it joined them. -1, logged, on failure.
int OpenUdpSocket(const Zu::CIpAddress& address, uint16_t port, int bufferSize, unsigned int flags,
                  const IpSocketLog_t& log);

enum JoinResult_e
{
    JOIN_DONE,       // everything asked for is in place
    JOIN_INCOMPLETE, // a source could not be joined or blocked (logged); the rest is in place
    JOIN_FAILED,     // the group itself could not be joined (logged)
};

// Joins the configured group on the socket: filter mode include with sources joins each source
// (source-specific); exclude joins the group and blocks the listed sources; include with an
// empty list joins the group for any source. A membership the socket already has counts as
// done. The group must be multicast.
JoinResult_e JoinGroup(int fd, unsigned int interfaceIndex, const IpPayloadReceive::IpConfig_t& config,
                       const IpSocketLog_t& log);
void LeaveGroup(int fd, unsigned int interfaceIndex, const Zu::CIpAddress& group);

// An IGMPv3 Membership Report (RFC 3376 section 4.2) with one current-state record for the
// configured group and its source filter, sent with the Router Alert option and TTL 1 to
// 224.0.0.22 on the interface. Nothing for a unicast address or more than 256 sources.
void SendIgmpReport(unsigned int interfaceIndex, const IpPayloadReceive::IpConfig_t& config,
                    const IpSocketLog_t& log);

// Reads what is queued on the socket and throws it away.
void DrainSocket(int fd, unsigned int bufferSize);

// Ends a receive thread that polls `wakeFd` (an eventfd) beside its sockets and leaves when
// `quit` is set; nothing when it is not running. The wake is cleared again afterwards.
void StopReceiveThread(std::thread& thread, std::atomic<bool>& quit, int wakeFd);

// When a receive thread reads next. Each wake costs far more than a datagram read in a batch,
// so while traffic is dense (a round read two datagrams or more, or began within one step of
// the round before) the next round waits for the next point of a grid of steps and reads what
// came meanwhile in one go. Sparse traffic is read as it comes. The datagrams keep their kernel
// receive times, so waiting delays them without moving their times.
// The step is the interval while rounds read enough to be worth their wake; at low rates it
// doubles, up to MAX_STRETCH intervals, until a round reads SMALL_ROUND datagrams or more, and a
// round over LARGE_ROUND (the rate rose) returns it to the interval at once. The grid lies on
// multiples of the step on the monotonic clock, so the inputs of one process wake together:
// threads that share a core then share one timer expiry and one wake from idle, which on a
// virtual machine costs more than the reads.
class ReadPacer
{
public:
    static constexpr unsigned int SMALL_ROUND = 16;
    static constexpr unsigned int LARGE_ROUND = 48;
    static constexpr uint64_t MAX_STRETCH = 4;

    explicit ReadPacer(uint64_t interval)
        : m_Interval(interval)
    {
    }

    // µs; 0 reads every datagram as it comes. Takes effect from the next round.
    void SetInterval(uint64_t interval)
    {
        if (interval != m_Interval)
        {
            m_Interval = interval;
            m_Stretch = 1;
        }
    }

    // The current step, µs.
    uint64_t GetStep() const
    {
        return m_Interval * m_Stretch;
    }

    // A round that began at `start` (µs of the monotonic clock) read `datagrams`. The result is
    // when the next round may begin: 0 for as soon as a socket has data.
    uint64_t EndRound(uint64_t start, unsigned int datagrams)
    {
        if (datagrams == 0)
        {
            // A timeout or a wake: no traffic to pace.
            return 0;
        }
        const bool dense = datagrams >= 2 || (m_HaveLast && start - m_LastStart < GetStep());
        m_LastStart = start;
        m_HaveLast = true;
        if (m_Interval == 0 || !dense)
        {
            m_Stretch = 1;
            return 0;
        }
        if (datagrams > LARGE_ROUND)
        {
            m_Stretch = 1;
        }
        else if (datagrams < SMALL_ROUND && m_Stretch < MAX_STRETCH)
        {
            m_Stretch *= 2;
        }
        const uint64_t step = GetStep();
        return (start / step + 1) * step;
    }

private:
    uint64_t m_Interval;
    uint64_t m_Stretch = 1;
    uint64_t m_LastStart = 0;
    bool m_HaveLast = false;
};

// Sleeps until `until` (µs of the monotonic clock) or until `wakeFd` (an eventfd) is readable.
void SleepUntil(uint64_t until, int wakeFd);

// The wall clock's offset from the monotonic raw clock, for moving kernel receive times (wall
// clock) onto the raw clock. The wall clock is read between two reads of the raw clock: a
// thread held up between them shifts the offset by up to half their gap, so the closest of a
// few tries counts.
struct ClockOffset_t
{
    static constexpr int64_t CLOSE_READ_NS = 2000;   // close enough: no more tries
    static constexpr int TRIES = 8;
    // Farther apart than this, the offset may be off by more than the kernel time is worth
    // (5 us): the time the datagrams were read is used instead.
    static constexpr int64_t TRUSTED_GAP_NS = 10000;

    int64_t offset = 0;          // wall less raw, ns
    int64_t gap = INT64_MAX;     // how far apart the two raw reads around the wall read were, ns
    int64_t at = 0;              // the last raw read, ns

    bool Trusted() const
    {
        return gap <= TRUSTED_GAP_NS;
    }
};
typedef int64_t (*ClockRead_t)(clockid_t clock);
// `read` gives a clock's time in ns (clock_gettime; tests give their own).
ClockOffset_t MeasureClockOffset(ClockRead_t read);

// Batched reception into pooled buffers, one slot per datagram of a batch. A datagram is a view
// of its slot's buffer (no copy). A slot keeps its buffer for the next batch while nobody else
// holds it; once a datagram of it is held elsewhere (or Release gave it away) the slot takes a
// fresh buffer from the pool. Used by one thread.
class UdpBatchReceiver
{
public:
    // `timestamps`: arrival times from the kernel's receive stamps (the socket must have been
    // opened with UDP_SOCKET_TIMESTAMPS); otherwise the time the batch was read.
    UdpBatchReceiver(unsigned int capacity, bool timestamps);

    UdpBatchReceiver(const UdpBatchReceiver&) = delete;
    UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

    // Readies up to `capacity` slots with buffers of the pool, stopping at the first the pool
    // cannot give, and reads one batch without waiting. The datagrams read (0 when none, on
    // error, or when no slot could be readied: see GetPrepared).
    int Receive(int fd, BufferPool& pool);
    // Slots readied by the last Receive.
    unsigned int GetPrepared() const
    {
        return m_Prepared;
    }

    // Datagram k of the last Receive.
    bool IsTruncated(int k) const
    {
        return (m_Messages[k].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    Zu::CSlice<unsigned char> GetDatagram(int k) const
    {
        return m_Buffers[k].Head(m_Messages[k].msg_len);
    }
    // In 27 MHz ticks of the monotonic clock (Zu::Time::GetTicks27M).
    uint64_t GetArrival(int k) const;
    // Gives slot k's buffer up to the datagram viewing it; the slot takes a fresh one next time.
    void Release(int k)
    {
        m_Buffers[k].Reset();
    }

private:
    struct Control
    {
        alignas(cmsghdr) unsigned char m_Data[CMSG_SPACE(sizeof(timespec))];
    };

    const unsigned int m_Capacity;
    const bool m_Timestamps;
    std::vector<mmsghdr> m_Messages;
    std::vector<iovec> m_Vectors;
    std::vector<Control> m_Control;
    std::vector<Zu::CSlice<unsigned char>> m_Buffers;
    unsigned int m_Prepared;
    uint64_t m_Now;        // when the last batch was read, 27 MHz ticks
    ClockOffset_t m_Offset; // the closest measurement of the past second

    static constexpr int64_t OFFSET_KEEP_NS = 1000000000;
};
} // namespace INTERNAL
} // namespace Qor

#endif
