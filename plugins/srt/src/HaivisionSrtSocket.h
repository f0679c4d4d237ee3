#ifndef HAIVISION_SRT_SOCKET_H
#define HAIVISION_SRT_SOCKET_H

// One SRT connection made with libsrt: a single socket or a socket group (bonding) over the
// configured links, as caller, listener or rendezvous.
//
// A socket object is built whole from one configuration: the libsrt sockets are created, the
// options of both directions set and the local addresses bound in the constructor. When any of
// it fails the object is not made (IsMade() false): it never connects and the engine treats it
// as a connection that could not be made. An object is connected at most once; after Close() it
// is only destroyed.
//
// Threads: the owning engine's worker calls Connect and Read; the sending thread calls Write;
// status queries, Close and the address queries come from other threads. Those share the
// object through its own lock (the socket id, links, peer stream id, link errors); the blocking
// libsrt calls run without it, and Close makes them return.

#include "HaivisionInputRateFloor.h"
#include "HaivisionLog.h"

#include "QorSrt.h"

#include "ZuDelegate.h"
#include "ZuSchedule.h"

#include <srt/srt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HaivisionSrtSocketBase
{
public:
    static constexpr uint64_t SRT_HEADER_SIZE = 16;
    static constexpr uint64_t UDP_HEADER_SIZE = 28;
    static constexpr uint64_t RTP_HEADER_SIZE = 12;
    static constexpr uint64_t FEC_HEADER_SIZE = 4;
    static constexpr int INVALID_SOCK = -1;
    static constexpr uint32_t REESTABLISH_LINK_INTERVAL = 5000;
    static constexpr int64_t SRT_MAX_DISCOVERY_TIMEOUT = 2147483647;
    // The timer slack of the libsrt threads that serve a sending socket (see QueueThreadSlack).
    static constexpr unsigned long SEND_QUEUE_TIMER_SLACK_NS = 4000000;
    // How often a connection attempt in progress is looked at.
    static constexpr unsigned int CONNECT_POLL_MS = 10;
    // The largest SRTO_PAYLOADSIZE of a live-mode message.
    static constexpr uint32_t SRT_LIVE_MAX_PLSIZE = 1456;

    HaivisionSrtSocketBase(const Qor::SrtCommonConfig_t& config, const std::shared_ptr<HaivisionLog>& log);
    ~HaivisionSrtSocketBase();

    HaivisionSrtSocketBase(const HaivisionSrtSocketBase&) = delete;
    HaivisionSrtSocketBase& operator=(const HaivisionSrtSocketBase&) = delete;

    // The libsrt sockets were created, configured and bound.
    bool IsMade() const
    {
        return m_Made;
    }

    // Blocks until connected (or accepted) or failed.
    bool Connect();
    void Close();

    // 0 not connected yet, 1 listening or connecting, 2 connected, 3 broken, 4 closed or gone.
    int GetSocketState() const;
    // libsrt's last error of the calling thread, translated; "other" for an object not made.
    Qor::SrtConnectionError_e GetLastConnectionError() const;
    static Qor::SrtConnectionError_e TranslateError(int code, bool logOther);
    unsigned long GetLinkIndex(int socket) const;
    // The link of each member of the group (0: none), from libsrt's group data. A caller's
    // members are told apart by their remote and their local address, so links that share a
    // remote each get their own member; working members come first, one to a link.
    std::vector<unsigned long> MemberLinks(const SRT_SOCKGROUPDATA* members, size_t count) const;
    std::string GetStreamId() const;
    std::string GetLocalAddress() const;
    std::string GetPeerAddress() const;
    unsigned short GetSocketPort() const;
    int GetSocket() const
    {
        return m_Socket.load();
    }
    bool IsGroup() const
    {
        return m_Socket.load() != INVALID_SOCK && (m_Socket.load() & SRTGROUP_MASK) != 0;
    }

    // Why a connection attempt was refused, and the peer ("address:port", or the links' remotes
    // of a group) it was made with or came from.
    typedef Zu::CFunctor<void(SRT_REJECT_REASON, const std::string&)> RejectFunctor_t;
    void SubscribeRejectStatus(const RejectFunctor_t& functor);
    void UnsubscribeRejectStatus(const RejectFunctor_t& functor);

    static SRT_GROUP_TYPE TranslateSrtGroupType(Qor::SrtBondingMode_e mode);
    static Qor::SrtDecryptionState_e TranslateDecryptionState(SRT_KM_STATE state);
    void GetEncryptionMode(Qor::SrtCommonStatus_t& status) const;

    // Installs the process-wide libsrt log handler that routes wrong-passphrase reports to the
    // listening socket whose connection request they belong to (once per process).
    static void InstallLogHandler();
    static void RemoveLogHandler();
    // Called, when set, where the log handler is about to take the registry's lock ("log
    // handler"), where the handler is about to be set in libsrt ("set log handler"), and where a
    // listener listens but has not begun to wait for its caller ("listening"): tests hold a
    // thread there to show the two first cannot wait for each other, or bring a caller in at
    // the third.
    static std::atomic<void (*)(const char*)> s_Probe;

    // The group connect call; tests put a call of their own around libsrt's.
    typedef int (*ConnectGroup_f)(int group, SRT_SOCKGROUPCONFIG* members, int count);
    static ConnectGroup_f s_ConnectGroup;

    // The reestablish delay of broken bonded links (tests shorten it).
    void SetReestablishInterval(unsigned int ms)
    {
        m_ReestablishInterval = ms;
    }

    // Fills the group member array; false (and a line) when libsrt refuses.
    bool GetGroupData(std::vector<SRT_SOCKGROUPDATA>& members) const;
    std::map<unsigned long, Qor::SrtLinkConfig_t> GetLinks() const;
    // The last error seen on one member link of a group (its own connect or break).
    Qor::SrtConnectionError_e GetLinkError(unsigned long link) const;
    // One failure line, through the owner's log gate when there is one.
    void Fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // A single socket reports into a record of at most one link, and into a link it belongs
    // to; otherwise a line (once per object) and false.
    template<typename Status>
    bool CheckLinks(const Status& status, unsigned long link, const char* where) const
    {
        if (status.links.size() > 1)
        {
            FailOnce("size", "%s: Wrong link size %zu", where, status.links.size());
            return false;
        }
        if (link == 0)
        {
            FailOnce("index", "%s: Wrong link index %zu ", where, static_cast<size_t>(link));
            return false;
        }
        return true;
    }

protected:
    bool ConfigurePreConnectOptions(const Qor::SrtCommonConfig_t& config, int socket);
    bool BindToLocalAddress();
    // Runs the direction's option setter on every socket, then binds; sets IsMade().
    template<typename Config, typename Setter>
    void Build(const Config& config, Setter setter)
    {
        if (!m_Made)
        {
            return;
        }
        for (int socket : m_Sockets)
        {
            if (socket == INVALID_SOCK || !setter(config, socket))
            {
                m_Made = false;
                return;
            }
        }
        m_Made = BindToLocalAddress();
    }

    // After every read or write of a bonded caller: schedules the reconnection of the links
    // that have no working member.
    void CheckLinkActivity(const SRT_MSGCTRL& control);
    void CheckLinkActivity(const SRT_SOCKGROUPDATA* members, size_t count);
    void ReestablishLinkConnection(unsigned long link);
    // The group member of a bonded caller's link: its remote, its local address, its weight.
    SRT_SOCKGROUPCONFIG MemberOf(const Qor::SrtLinkConfig_t& link) const;

    // Prints a line once per object (a condition a status query would otherwise repeat).
    void FailOnce(const char* key, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // libsrt makes the threads of a local address (its send and receive queues) in the call that
    // first binds or connects a socket there, and a new thread takes the timer slack of the
    // thread that makes it: around those calls the calling thread's slack is the one those
    // threads are to have (m_QueueTimerSlackNs; 0 leaves it as it is).
    class QueueThreadSlack
    {
    public:
        explicit QueueThreadSlack(unsigned long slackNs);
        ~QueueThreadSlack();
        QueueThreadSlack(const QueueThreadSlack&) = delete;
        QueueThreadSlack& operator=(const QueueThreadSlack&) = delete;

    private:
        long m_Previous;
    };

    bool PeerOf(int socket, sockaddr_storage& address) const;
    unsigned long LinkOfPeer(const sockaddr_storage& address) const;
    bool ConnectToRemoteAddress();
    static int ConnectGroupCall(int group, SRT_SOCKGROUPCONFIG* members, int count);
    // Watches a connection attempt running in the background until it is made or fails, or
    // the object is closed.
    bool WaitForConnection(int socket);
    bool IsClosed() const;
    // The caller of a listening socket, or the group of a group listener (whose listeners are
    // in the libsrt poll set `poll`, for accepting).
    bool AcceptNewClient(int poll);
    int CreateSrtSocket();
    void GetLinkIpVersion();
    void NotifyReject(int reason, const std::string& peer);
    static void Probe(const char* point);

    static int SrtTestListenCallback(void* opaque, SRTSOCKET ns, int hsVersion, const struct sockaddr* peer,
                                     const char* streamId);
    static void SrtLogHandler(void* opaque, int level, const char* file, int line, const char* area,
                              const char* message);

    std::atomic<int> m_Socket;
    Qor::SrtCallMode_e m_CallMode;
    int m_IpVersion;
    bool m_Blocking;
    Qor::SrtBondingMode_e m_BondingMode;
    std::map<unsigned long, Qor::SrtLinkConfig_t> m_Links;
    std::vector<int> m_Sockets;
    std::string m_StreamId;
    std::string m_PeerStreamId;
    std::atomic<bool> m_GroupConnected;
    std::map<unsigned long, Qor::SrtLinkActivity_t> m_LinkActivity;
    std::map<unsigned long, Zu::CSchedule::CEvent> m_ReestablishEvents;
    std::map<unsigned long, Qor::SrtConnectionError_e> m_LinkErrors;
    mutable std::map<int, sockaddr_storage> m_MemberLocals; // a caller's members: their local addresses
    // The members the last link check looked at (reading or writing thread only), and the
    // re-establishments run by then.
    std::array<std::pair<int, SRT_MEMBERSTATUS>, 16> m_SeenMembers{};
    size_t m_SeenCount = SIZE_MAX;
    uint64_t m_SeenGeneration = 0;
    std::atomic<uint64_t> m_ActivityGeneration{0};
    Zu::CDelegate<void(SRT_REJECT_REASON, const std::string&)> m_RejectStatus;

    bool m_Made;
    bool m_Closed;
    unsigned long m_QueueTimerSlackNs; // for the libsrt threads this object's sockets make
    unsigned int m_ReestablishInterval;
    uint64_t m_RegistryKey;
    unsigned long m_ConnectedLink; // the link a single caller or rendezvous socket connects to
    std::atomic<Qor::SrtConnectionError_e> m_ConnectError; // how the last connection attempt failed
    std::shared_ptr<HaivisionLog> m_Log;
    mutable std::mutex m_Lock;
    // Taken last, calling nothing: the reject subscribers (a libsrt thread's log handler
    // notifies them while the engine changes them) and the peer's stream id (the listen callback).
    std::mutex m_RejectLock;
    mutable std::mutex m_PeerLock;
    // Held across every libsrt connect call on this object's sockets and across their close.
    std::mutex m_ConnectCallLock;
    mutable std::map<std::string, bool> m_Said;
};

class HaivisionSrtInputSocket : public HaivisionSrtSocketBase
{
public:
    static constexpr int BUFFER_BYTES = 104857600;

    HaivisionSrtInputSocket(const Qor::SrtInputConfig_t& config, const std::shared_ptr<HaivisionLog>& log = nullptr);

    bool ConfigurePreConnectOptions(const Qor::SrtInputConfig_t& config, int socket);
    bool ConfigurePostConnectOptions(const Qor::SrtInputConfig_t& config, int socket);

    // One message into the slice's bytes; its length, 0 on any failure.
    long Read(Zu::CSlice<unsigned char>& buffer);

    void GetStats(Qor::SrtInputStatus_t& status);
    void GetStatus(Qor::SrtInputStatus_t& status);
    void GetFecStatus(Qor::SrtInputStatus_t& status) const;
    static void TranslateStats(unsigned long link, Qor::SrtInputStatus_t& status, const SRT_TRACEBSTATS& stats);
    static void TranslateCommonStats(const Qor::SrtInputLinkStatus_t& link, Qor::SrtInputStatus_t& status,
                                     const SRT_TRACEBSTATS& stats);

    // The packets between two messages read one after the other with these sequence numbers
    // (31 bits, wrapping), 0 for the next one, a repeat or an older one.
    static uint32_t SequenceSkip(int32_t last, int32_t next);

private:
    bool m_ReadFailed;
    // A group read passes over packets no member has in time, and libsrt counts them in no
    // counter of the group: they are counted here from the sequence numbers read.
    int m_SequenceOf; // the socket the last sequence number was read from
    int32_t m_LastSequence;
    std::atomic<uint64_t> m_GroupSkipped;
};

class HaivisionSrtOutputSocket : public HaivisionSrtSocketBase
{
public:
    static constexpr uint32_t SRT_LIVE_MAX_PLSIZE = 1456;
    static constexpr int BUFFER_BYTES = 104857600;

    HaivisionSrtOutputSocket(const Qor::SrtOutputConfig_t& config, const std::shared_ptr<HaivisionLog>& log = nullptr);

    bool ConfigurePreConnectOptions(const Qor::SrtOutputConfig_t& config, int socket);
    bool ConfigurePostConnectOptions(const Qor::SrtOutputConfig_t& config, int socket);

    // Sends the bytes as one message; the bytes sent, 0 on any failure.
    long Write(const Zu::CSlice<unsigned char>& buffer);

    void GetStats(Qor::SrtOutputStatus_t& status);
    void GetStatus(Qor::SrtOutputStatus_t& status);
    static void TranslateStats(unsigned long link, Qor::SrtOutputStatus_t& status, const SRT_TRACEBSTATS& stats);
    static void TranslateCommonStats(const Qor::SrtOutputLinkStatus_t& link, Qor::SrtOutputStatus_t& status,
                                     const SRT_TRACEBSTATS& stats);

    static std::string FecFilterText(uint8_t columns, int8_t rows);

private:
    // After a message of `bytes`: the floor of libsrt's input-rate measurement on the socket or
    // on every connected member of the group.
    void KeepInputRateFloor(int socket, int bytes, const SRT_MSGCTRL& control);
    void SetInputRateFloor(int socket);

    bool m_WriteFailed;
    // Paced at the input rate (SRTO_MAXBW 0): Write keeps libsrt's measurement of it from
    // falling after a pause of the input.
    bool m_PacedToInput;
    HaivisionInputRateFloor m_InputRateFloor;
    std::vector<int> m_FloorMembers; // the members that have the current floor
};

#endif
