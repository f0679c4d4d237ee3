#ifndef QOR_TS_INPUT_IP_H
#define QOR_TS_INPUT_IP_H

// MPEG transport stream received over UDP or RTP (RFC 3550 with RFC 2250 payload), unicast or
// multicast with IGMP source filters (RFC 3376), with SMPTE 2022-1 FEC.
//
// TsInputIpSocket: one receive thread ("QOR-IpInput") per socket reads datagrams in batches
// of up to 64 (recvmmsg), until the socket is empty and waiting in poll only then, into pooled
// buffers and delivers every 188-byte packet viewing the datagram's buffer (no copy, no
// allocation per packet): the packets of the datagrams one round released go to the run
// subscribers in one call, and to the packet subscribers one by one. The arrival time is the
// kernel's receive time of the datagram, in 27 MHz ticks of the monotonic clock
// (Zu::Time::GetTicks27M); when the kernel gives none, the time the batch was read.
//
// Encapsulation is recognised per datagram: an RTP version-2 header followed by whole 188-byte
// packets is RTP, a datagram of whole 188-byte packets is plain UDP; anything else is counted
// invalid and dropped. Unless IgnoreSyncByteCheck(true), the payload must start with the sync
// byte and packets without it are dropped. The IP status (TS packets per datagram and the
// encapsulation) is reported when it changes and again every second, on the receive thread.
//
// RTP datagrams go through an RtpCorrector (sequence order, counters). With FEC enabled the
// socket also listens on the port + 2 (column FEC) and port + 4 (row FEC) and rebuilds lost
// datagrams with a FecCorrector. With FEC enabled the corrector's hold time is 1 s and its window
// covers two FEC matrices (L x D x 2 + L datagrams) once the FEC headers have told their size,
// 256 datagrams before; without FEC, 32 datagrams and 200 ms (SetHoldTime sets another time).
// A batch of media datagrams is handled only after the FEC sockets have been read empty, so
// that every FEC datagram that arrived before the batch's media is at hand when the batch's
// newer datagrams move the window on.
// Datagrams lost while FEC is present count as uncorrected.
//
// IGMP: SendIgmpJoin joins the configured group on the configured interface on every socket:
// filter mode include with sources joins each source (source-specific); exclude joins the
// group and blocks the listed sources; include with an empty list joins the group for any
// source (a filter that lets nothing through is never what a source record asks for). Called
// while joined it sends a fresh IGMPv3 current-state report for the group instead.
// SendIgmpLeave leaves the group. Joins are kept across a reconfiguration.
//
// Lifecycle: Configure opens and binds the sockets (again only when something changed); Start
// runs the receive thread (at once if configured, else as soon as a Configure succeeds); Stop
// ends it. Both may be called repeatedly. Any thread may call any operation.

#include "QorBufferPool.h"
#include "QorFecCorrector.h"
#include "QorInput.h"
#include "QorRtpCorrector.h"

#include "ZuDelegate.h"
#include "ZuIpAddress.h"
#include "ZuIpV6Address.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Qor
{
class IpPayloadReceive
{
public:
    enum IgmpFilterMode_e
    {
        IGMP_FILTER_MODE_EXCLUDE = 0,
        IGMP_FILTER_MODE_INCLUDE = 1,
    };

    struct IpConfig_t
    {
        uint32_t m_Reserved = 0;     // not used; kept 0
        std::string m_InterfaceName; // where to join; empty lets the system choose
        Zu::CIpAddress m_IpAddress;  // the group, or the interface's own address for unicast
        Zu::CIpV6Address m_IpV6Address; // not used (IPv4 only)
        uint16_t m_Port = 0;
        IgmpFilterMode_e m_IgmpFilterMode = IGMP_FILTER_MODE_EXCLUDE;
        std::vector<Zu::CIpAddress> m_IgmpFilterList;
        std::vector<Zu::CIpV6Address> m_IgmpFilterListV6; // not used

        bool operator==(const IpConfig_t& other) const;
        bool operator!=(const IpConfig_t& other) const { return !(*this == other); }
    };
};

// Recognises a received datagram: RTP version 2 (any CSRC list, extension and padding) whose
// payload is whole 188-byte packets, else plain UDP of whole packets. [begin, end) are the
// packets. With checkSync the first packet must start with the sync byte. False when the
// datagram is neither.
bool ParseTsDatagram(const unsigned char* data, uint64_t size, bool checkSync, bool& rtp, uint64_t& begin,
                     uint64_t& end);

class TsInputIp : public TsInput
{
public:
    enum Encapsulation_e
    {
        ENCAPSULATION_UDP = 1,
        ENCAPSULATION_RTP = 2,
    };

    struct IpStatus_t
    {
        uint64_t m_TsPacketsPerIpPacket = 0;
        Encapsulation_e m_Encapsulation = ENCAPSULATION_UDP;

        bool operator==(const IpStatus_t& other) const
        {
            return m_TsPacketsPerIpPacket == other.m_TsPacketsPerIpPacket && m_Encapsulation == other.m_Encapsulation;
        }
        bool operator!=(const IpStatus_t& other) const { return !(*this == other); }
    };

    TsInputIp();
    ~TsInputIp() override;

    virtual void SubscribeIpStatus(const Zu::CFunctor<void(const IpStatus_t&)>& functor);
    virtual void UnsubscribeIpStatus(const Zu::CFunctor<void(const IpStatus_t&)>& functor);
    virtual bool Configure(const IpPayloadReceive::IpConfig_t& config) = 0;

protected:
    void ReportIpStatus(const IpStatus_t& status);

private:
    std::recursive_mutex m_IpStatusLock;
    Zu::CDelegate<void(const IpStatus_t&)> m_IpStatusDelegate;
};

class TsInputIpSocket : public TsInputIp
{
public:
    // GetRtpStatus: the RTP counters, then the FEC status.
    struct RtpStatus_t
    {
        RtpCorrector::RtpCounters_t m_RtpCounters;
        FecCorrector::FecStatus_t m_FecStatus;
    };

    static constexpr unsigned int BATCH = 64;           // datagrams per system call
    static constexpr unsigned int BUFFER_SIZE = 2048;   // largest datagram taken
    static constexpr uint16_t COLUMN_FEC_PORT_OFFSET = 2;
    static constexpr uint16_t ROW_FEC_PORT_OFFSET = 4;
    // While traffic is dense the receive thread reads at most once per interval (µs), at low
    // rates once per up to four intervals, every datagram with its kernel receive time; see
    // INTERNAL::ReadPacer.
    static constexpr uint64_t DEFAULT_READ_INTERVAL = 1000;

    TsInputIpSocket();
    ~TsInputIpSocket() override;

    void Start() override;
    void Stop() override;
    bool Configure(const IpPayloadReceive::IpConfig_t& config) override;

    // Receive buffer of each socket, bytes; applies at the next opening of the sockets.
    void SetSocketBufferSize(int bytes);
    void IgnoreSyncByteCheck(bool ignore);
    // Takes effect at the next Configure (which then reopens the sockets).
    void SetFecEnabled(bool enabled);
    // µs; 0 reads every datagram as it comes. Takes effect at the receive thread's next round.
    void SetReadInterval(uint64_t interval);
    // Whether the receive thread runs at real-time priority (see GiveRealTimePriority): a
    // receive thread that waits for a busy machine loses what overflows its socket meanwhile.
    // Off by default; takes effect when the thread starts.
    void SetRealTimePriority(bool realTime);
    // How long (ms) the datagrams after a gap in the RTP numbering wait for it to fill before
    // it is given up; 0, the default, waits 1 s with FEC and 200 ms without. Takes effect when
    // the receive thread starts.
    void SetHoldTime(unsigned int milliseconds);

    void SendIgmpJoin();
    void SendIgmpLeave();

    // The counters of every sharer of the socket; reset clears them for all of them.
    RtpStatus_t GetRtpStatus(bool reset);

    // Datagrams read, and datagrams dropped as neither UDP nor RTP transport stream.
    uint64_t GetDatagramCount() const { return m_Datagrams.load(); }
    uint64_t GetInvalidCount() const { return m_Invalid.load(); }
    bool IsRunning() const;

private:
    struct Batch;

    void StartThreadLocked();
    void StopThreadLocked();
    void CloseSocketsLocked();
    bool OpenSocketsLocked();
    int OpenSocket(uint16_t port);
    bool JoinLocked();
    void LeaveLocked();
    void SendReportLocked();
    void Run();
    bool ReadSocket(int index, Batch& batch);
    void HandleMedia(const Zu::CSlice<unsigned char>& datagram, unsigned long arrival, Batch& batch);
    void HandleRecovered(Batch& batch);
    void Deliver(Batch& batch);
    void AdaptWindow();
    // The corrector's hold time in 27 MHz ticks, with or without FEC.
    uint64_t HoldTicks(bool fec) const;

    // Configuration, under m_ConfigLock.
    std::mutex m_ConfigLock;
    IpPayloadReceive::IpConfig_t m_Config;
    bool m_Configured;
    bool m_FecWanted;
    bool m_FecOpen;
    int m_BufferSize;
    bool m_WantRunning;
    bool m_WantJoined;
    bool m_Joined;
    unsigned int m_InterfaceIndex;
    int m_Fd[3]; // media, column FEC, row FEC
    int m_WakeFd;
    std::thread m_Thread;
    std::atomic<bool> m_Quit;
    std::atomic<bool> m_IgnoreSync;
    std::atomic<uint64_t> m_ReadInterval;
    std::atomic<bool> m_RealTime{false};
    std::atomic<unsigned int> m_HoldMs{0};

    // Reception state, under m_StateLock (the receive thread holds it while it reads a batch).
    std::mutex m_StateLock;
    BufferPool m_Pool;
    RtpCorrector m_Corrector;
    FecCorrector m_Fec;
    bool m_FecActive;
    uint32_t m_FecSpan;
    uint64_t m_LostSeen;

    std::atomic<uint64_t> m_Datagrams;
    std::atomic<uint64_t> m_Invalid;
};
} // namespace Qor

#endif
