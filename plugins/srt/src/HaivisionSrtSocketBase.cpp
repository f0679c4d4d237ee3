/*
 * Wraps libsrt sockets for one SRT connection: a plain caller, a listener with one listening
 * socket per link, a rendezvous peer, or a bonded group of members spread over the configured
 * links. The constructor registers the object and creates the sockets, ConfigurePreConnectOptions
 * and BindToLocalAddress prepare them, and Connect then connects or listens and accepts. Reads and
 * writes hand group member data to CheckLinkActivity, which schedules ReestablishLinkConnection on
 * the shared scheduler for a link left without a member. m_Lock guards links, sockets and per-link
 * state, while m_ConnectCallLock keeps any connect call apart from Close. libsrt's own threads
 * reach an object only through the registry key below.
 */
#include "HaivisionSrtSocket.h"

#include "QorSharedScheduler.h"

#include "ZuPrintf.h"
#include "ZuThread.h"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace
{
// libsrt calls the listen callback and the log handler on its own threads with an opaque
// value. Both name the socket object by a key in this registry, never by its address: an
// object removes itself (under the lock) before it goes, so no callback can reach it after.
//
// One order of locks: libsrt calls the log handler holding its logger's lock, and the handler
// takes the registry's, so nothing calls into libsrt while it holds the registry's lock (which
// could wait for the logger's). Installing and removing the handler take a lock of their own.
std::mutex s_RegistryLock;
std::map<uint64_t, HaivisionSrtSocketBase*> s_Registry;
// Keys start at 1 and only grow, so 0 never names an object, and a thread-local key of 0 means the
// thread handles no listener.
uint64_t s_NextKey = 1;
std::mutex s_HandlerLock;
// How many objects have asked for the log handler; libsrt gets it on the first request and loses
// it when the count falls back to 0.
int s_HandlerUsers = 0;

// The listening socket whose connection request the calling libsrt thread is handling. libsrt
// checks the passphrase of a request on the same thread, right after the listen callback, and
// reports a mismatch only through its log.
thread_local uint64_t t_ListenerKey = 0;
// The address of that request's caller, for the line that names it.
thread_local char t_ListenerPeer[64] = "";

// GetIpInt is taken to be in host order, so htonl turns it into the network order sockaddr_in
// holds; every other field stays zero from the memset.
sockaddr_in CreateAddrInet(const Zu::CIpAddress& address, uint16_t port)
{
    sockaddr_in out;
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address.GetIpInt());
    return out;
}

sockaddr_in6 CreateAddrInet6(const Zu::CIpV6Address& address, uint16_t port, const std::string& nic)
{
    sockaddr_in6 out;
    std::memset(&out, 0, sizeof(out));
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    address.FillIp(out.sin6_addr);
    // An empty nic name gives scope 0; if_nametoindex also returns 0 for a name that no interface
    // has, so an unknown nic leaves the address unscoped.
    out.sin6_scope_id = nic.empty() ? 0 : if_nametoindex(nic.c_str());
    return out;
}

// ipVersion 0 builds IPv4 and any other value builds IPv6; local picks the link's local address
// and port, otherwise its remote ones. The rest of the storage stays zeroed, which PeerOf and
// MemberLinks rely on when they test ss_family for 0.
sockaddr_storage CreateAddrStorage(const Qor::SrtLinkConfig_t& link, bool local, int ipVersion)
{
    sockaddr_storage out;
    std::memset(&out, 0, sizeof(out));
    if (ipVersion == 0)
    {
        const sockaddr_in in = local ? CreateAddrInet(link.localIp, link.localPort)
                                     : CreateAddrInet(link.remoteIp, link.remotePort);
        std::memcpy(&out, &in, sizeof(in));
    }
    else
    {
        const sockaddr_in6 in = local ? CreateAddrInet6(link.localIpV6, link.localPort, link.nic)
                                      : CreateAddrInet6(link.remoteIpV6, link.remotePort, link.nic);
        std::memcpy(&out, &in, sizeof(in));
    }
    return out;
}

// "address:port" of an IPv4 or IPv6 socket address ("[address]:port"); empty for another kind.
std::string AddressText(const sockaddr* address)
{
    char host[INET6_ADDRSTRLEN] = "";
    char text[INET6_ADDRSTRLEN + 16] = "";
    if (address != nullptr && address->sa_family == AF_INET)
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        snprintf(text, sizeof(text), "%s:%u", host, static_cast<unsigned>(ntohs(in->sin_port)));
    }
    else if (address != nullptr && address->sa_family == AF_INET6)
    {
        const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
        snprintf(text, sizeof(text), "[%s]:%u", host, static_cast<unsigned>(ntohs(in->sin6_port)));
    }
    return text;
}

// The length libsrt is given for a bind, connect or accept, matching the family CreateAddrStorage
// wrote for the same ipVersion.
int AddressLength(int ipVersion)
{
    return ipVersion == 0 ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

// Reads the storage as sockaddr_in whatever its family, so callers use it only where m_IpVersion
// is 0 or the address is known to be IPv4.
Zu::CIpAddress Ipv4Of(const sockaddr_storage& address)
{
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
    return Zu::CIpAddress(static_cast<unsigned int>(ntohl(in->sin_addr.s_addr)));
}

Zu::CIpV6Address Ipv6Of(const sockaddr_storage& address)
{
    const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(&address);
    return Zu::CIpV6Address(Zu::CSlice<unsigned char>::CopyOf(in->sin6_addr.s6_addr, 16));
}

// Any family other than AF_INET6, a zeroed storage included, is read as IPv4; both port fields sit
// at the same offset, so a zeroed storage gives port 0.
uint16_t PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
    {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The value is copied into the parameter and libsrt gets its address and sizeof(T), so
// SetFlag<bool> passes one byte and SetFlag<int> passes an int.
template<typename T>
bool SetFlag(int socket, SRT_SOCKOPT option, T value)
{
    return srt_setsockflag(socket, option, &value, sizeof(value)) != SRT_ERROR;
}
} // namespace

// Every check that fails leaves m_Made false, and then Connect returns false, GetSocketState
// reports 4 and GetLastConnectionError reports other, without touching libsrt.
HaivisionSrtSocketBase::HaivisionSrtSocketBase(const Qor::SrtCommonConfig_t& config,
                                               const std::shared_ptr<HaivisionLog>& log)
    : m_Socket(INVALID_SOCK)
    , m_CallMode(config.callMode)
    , m_IpVersion(0)
    , m_Blocking(true)
    , m_BondingMode(config.bondingMode)
    , m_Links(config.links)
    , m_StreamId(config.streamId)
    , m_GroupConnected(false)
    , m_Made(true)
    , m_Closed(false)
    , m_QueueTimerSlackNs(0)
    , m_ReestablishInterval(REESTABLISH_LINK_INTERVAL)
    , m_RegistryKey(0)
    , m_ConnectedLink(0)
    , m_ConnectError(Qor::SRT_CONNECTION_ERROR_NONE)
    , m_Log(log)
{
    {
        // Registered before any check can return, so the destructor's erase always has a key to
        // remove, made or not.
        std::lock_guard<std::mutex> lock(s_RegistryLock);
        m_RegistryKey = s_NextKey++;
        s_Registry[m_RegistryKey] = this;
    }
    if (m_CallMode == Qor::SRT_CALL_MODE_RENDEZVOUS && m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        // libsrt has no rendezvous groups: such a connection could never be made.
        Fail("Rendezvous cannot be combined with bonding.");
        m_Made = false;
        return;
    }
    if (m_Links.empty() && m_CallMode != Qor::SRT_CALL_MODE_LISTENER)
    {
        Fail("A caller or rendezvous needs at least one link.");
        m_Made = false;
        return;
    }
    m_Socket = CreateSrtSocket();
    if (m_Socket == INVALID_SOCK)
    {
        m_Made = false;
        return;
    }
    // Needs m_Links as copied above, and must come before any address is built from m_IpVersion.
    GetLinkIpVersion();
    // Only bonded objects track link activity; CheckLinkActivity compares the count of occupied
    // links with this map's size.
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        for (const auto& link : m_Links)
        {
            m_LinkActivity[link.first] = Qor::SrtLinkActivity_t();
        }
    }
}

// Leaves the registry before closing, so a listen callback or log line that arrives during the
// close finds no entry and never reaches an object being destroyed.
HaivisionSrtSocketBase::~HaivisionSrtSocketBase()
{
    {
        std::lock_guard<std::mutex> lock(s_RegistryLock);
        s_Registry.erase(m_RegistryKey);
    }
    Close();
}

// Formats into 256 bytes, so vsnprintf cuts longer text; the text goes to the object's log when
// one was given, otherwise to Zu::MyPrintf.
void HaivisionSrtSocketBase::Fail(const char* format, ...) const
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (m_Log)
    {
        m_Log->Print(text);
    }
    else
    {
        Zu::MyPrintf("%s", text);
    }
}

// Reports each key at most once per object: m_Said is checked and set under m_Lock, so two threads
// failing with the same key print one line.
void HaivisionSrtSocketBase::FailOnce(const char* key, const char* format, ...) const
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Said[key])
        {
            return;
        }
        m_Said[key] = true;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Zu::MyPrintf("%s", text);
}

// The socket returned becomes m_Socket. A bonded caller gets one group, a listener one plain
// socket per link, and a rendezvous peer one socket; all of them are recorded in m_Sockets for
// binding and Close.
int HaivisionSrtSocketBase::CreateSrtSocket()
{
    int id = INVALID_SOCK;
    switch (m_CallMode)
    {
    case Qor::SRT_CALL_MODE_CALLER:
        id = m_BondingMode != Qor::SRT_BONDING_MODE_NONE ? srt_create_group(TranslateSrtGroupType(m_BondingMode))
                                                         : srt_create_socket();
        m_Sockets.push_back(id);
        break;
    case Qor::SRT_CALL_MODE_LISTENER:
        // Stops at the first failure, which is still pushed, so Close and BindToLocalAddress meet
        // INVALID_SOCK entries and skip or fail on them. With no links the loop never runs, id
        // stays INVALID_SOCK and the object is left unmade.
        for (size_t i = 0; i < m_Links.size(); ++i)
        {
            id = srt_create_socket();
            m_Sockets.push_back(id);
            if (id == INVALID_SOCK)
            {
                break;
            }
        }
        break;
    case Qor::SRT_CALL_MODE_RENDEZVOUS:
        id = srt_create_socket();
        m_Sockets.push_back(id);
        break;
    default:
        break;
    }
    // For a listener, id is the last socket created, so success means every socket in the loop was
    // made.
    if (id == INVALID_SOCK)
    {
        Fail("srt_socket error : %s", srt_getlasterror_str());
    }
    return id;
}

// Each link overwrites the result, so the link with the highest key decides: links 1 (IPv4) and 2
// (IPv6) give m_IpVersion 1.
void HaivisionSrtSocketBase::GetLinkIpVersion()
{
    m_IpVersion = 0;
    for (const auto& link : m_Links)
    {
        m_IpVersion = link.second.ipVersion != 0 ? 1 : 0;
    }
}

// Sets options that libsrt takes only before connect, bind or listen, and stops at the first one
// refused, having reported it through Fail.
bool HaivisionSrtSocketBase::ConfigurePreConnectOptions(const Qor::SrtCommonConfig_t& config, int socket)
{
    // A bonded listener must let groups connect, otherwise callers that come as groups are
    // refused.
    if (m_CallMode == Qor::SRT_CALL_MODE_LISTENER && m_BondingMode != Qor::SRT_BONDING_MODE_NONE &&
        !SetFlag<int>(socket, SRTO_GROUPCONNECT, 1))
    {
        Fail("SRTO_GROUPCONNECT configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_TRANSTYPE, SRTT_LIVE))
    {
        Fail("SRTO_TRANSTYPE configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    // Checked before MSS is set, so an oversized payload changes no option at all.
    if (config.maxPayloadSize > Qor::SrtCommonConfig_t::MAX_PAYLOAD_SIZE)
    {
        Fail("Invalid maximum payload size.");
        return false;
    }
    const int fec = config.fecMode == Qor::SRT_FEC_MODE_ENABLED ? static_cast<int>(FEC_HEADER_SIZE) : 0;
    // MSS covers the payload plus the SRT, UDP and RTP headers, and the FEC header only when FEC
    // is enabled; the payload size below counts the RTP header alone.
    const int mss = static_cast<int>(config.maxPayloadSize + SRT_HEADER_SIZE + UDP_HEADER_SIZE + RTP_HEADER_SIZE) + fec;
    if (!SetFlag<int>(socket, SRTO_MSS, mss))
    {
        Fail("SRTO_MSS configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_PAYLOADSIZE, static_cast<int>(config.maxPayloadSize + RTP_HEADER_SIZE)))
    {
        Fail("SRTO_PAYLOADSIZE configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (m_CallMode == Qor::SRT_CALL_MODE_RENDEZVOUS && !SetFlag<bool>(socket, SRTO_RENDEZVOUS, true))
    {
        Fail("SRTO_RENDEZVOUS configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (m_CallMode == Qor::SRT_CALL_MODE_CALLER || m_CallMode == Qor::SRT_CALL_MODE_RENDEZVOUS)
    {
        // A timeout of 0 or one above the maximum becomes the maximum. Rendezvous uses a tenth of
        // it: 3000 below the maximum becomes 300.
        int64_t timeout = config.discoveryTimeout == 0 || config.discoveryTimeout > SRT_MAX_DISCOVERY_TIMEOUT
                              ? SRT_MAX_DISCOVERY_TIMEOUT
                              : static_cast<int64_t>(config.discoveryTimeout);
        if (m_CallMode == Qor::SRT_CALL_MODE_RENDEZVOUS)
        {
            timeout /= 10;
        }
        if (!SetFlag<int>(socket, SRTO_CONNTIMEO, static_cast<int>(timeout)))
        {
            Fail("SRTO_CONNTIMEO configuration fail : %s", srt_getlasterror_str());
            return false;
        }
        if (srt_setsockflag(socket, SRTO_STREAMID, m_StreamId.data(), static_cast<int>(m_StreamId.size())) ==
            SRT_ERROR)
        {
            Fail("SRTO_STREAMID configuration fail : %s", srt_getlasterror_str());
            return false;
        }
    }
    // Set for every mode, so a rebind to an address still held by a closing socket is not refused.
    if (!SetFlag<bool>(socket, SRTO_REUSEADDR, true))
    {
        Fail("SRTO_REUSEADDR configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    return true;
}

// Saves the calling thread's timer slack and sets slackNs for its lifetime; the destructor
// restores the saved value. A slackNs of 0 makes m_Previous -1, so neither the constructor nor the
// destructor changes anything. Linux threads created while it is set inherit that slack.
HaivisionSrtSocketBase::QueueThreadSlack::QueueThreadSlack(unsigned long slackNs)
    : m_Previous(slackNs != 0 ? prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1)
{
    if (m_Previous >= 0)
    {
        prctl(PR_SET_TIMERSLACK, slackNs, 0, 0, 0);
    }
}

HaivisionSrtSocketBase::QueueThreadSlack::~QueueThreadSlack()
{
    if (m_Previous >= 0)
    {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_Previous), 0, 0, 0);
    }
}

bool HaivisionSrtSocketBase::BindToLocalAddress()
{
    // Applies for the whole bind, and with it to any thread created during it.
    const QueueThreadSlack slack(m_QueueTimerSlackNs);
    std::vector<sockaddr_storage> addresses;
    for (const auto& link : m_Links)
    {
        addresses.push_back(CreateAddrStorage(link.second, true, m_IpVersion));
    }
    for (size_t i = 0; i < m_Sockets.size(); ++i)
    {
        // A bonded caller binds nothing here: MemberOf gives each member its own source address
        // when the group connects.
        if (m_CallMode == Qor::SRT_CALL_MODE_CALLER && m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
        {
            continue;
        }
        // Socket i binds to the local address of the i-th link in key order; a socket without a
        // matching link counts as a bind failure.
        if (i >= addresses.size() ||
            srt_bind(m_Sockets[i], reinterpret_cast<const sockaddr*>(&addresses[i]), AddressLength(m_IpVersion)) ==
                SRT_ERROR)
        {
            // Read before Close, whose srt_close calls can replace the thread's last libsrt error.
            const std::string error = srt_getlasterror_str();
            Close();
            Fail("srt_bind error : %s", error.c_str());
            return false;
        }
    }
    return true;
}

// Returns after the connection is made or accepted, or after it failed or the object was closed,
// so a listener's call can wait until Close ends the accept.
bool HaivisionSrtSocketBase::Connect()
{
    if (!m_Made)
    {
        return false;
    }
    switch (m_CallMode)
    {
    case Qor::SRT_CALL_MODE_CALLER:
    {
        if (!ConnectToRemoteAddress())
        {
            return false;
        }
        if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
        {
            return true;
        }
        // A plain caller bound to port 0 learns the port libsrt chose, and stores it in its link
        // so later lookups by local address match that link.
        const int socket = m_Socket.load();
        const unsigned long index = GetLinkIndex(socket);
        const unsigned short port = GetSocketPort();
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Links.find(index);
        if (it != m_Links.end() && it->second.localPort == 0)
        {
            it->second.localPort = port;
        }
        return true;
    }
    case Qor::SRT_CALL_MODE_LISTENER:
    {
        std::vector<int> sockets;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Closed)
            {
                return false;
            }
            sockets = m_Sockets;
        }
        // A group listener waits for its group on one poll set, which its listeners join
        // before they listen. libsrt tells a poll set of a caller waiting to be accepted only
        // when the caller comes: a set made after that (one per wait, or after the listen) never
        // hears of it, and the group, connected for its caller, would never be accepted.
        int poll = SRT_ERROR;
        if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
        {
            poll = srt_epoll_create();
            const int events = SRT_EPOLL_ACCEPT;
            for (size_t i = 0; poll != SRT_ERROR && i < sockets.size(); ++i)
            {
                if (srt_epoll_add_usock(poll, sockets[i], &events) == SRT_ERROR)
                {
                    srt_epoll_release(poll);
                    poll = SRT_ERROR;
                }
            }
            if (poll == SRT_ERROR)
            {
                Fail("srt_epoll error : %s", srt_getlasterror_str());
                return false;
            }
        }
        // The callback carries the registry key rather than this, and is set before srt_listen so
        // that no request is handled without it.
        bool listening = true;
        for (size_t i = 0; listening && i < sockets.size(); ++i)
        {
            srt_listen_callback(sockets[i], &SrtTestListenCallback, reinterpret_cast<void*>(m_RegistryKey));
            // A backlog of 1: the object takes a single caller, or a single group.
            if (srt_listen(sockets[i], 1) == SRT_ERROR)
            {
                Fail("srt_listen error : %s", srt_getlasterror_str());
                listening = false;
            }
        }
        if (listening)
        {
            Probe("listening");
        }
        // The poll set is released after the accept, whether or not it succeeded; for a plain
        // listener poll stays SRT_ERROR and nothing is released.
        const bool accepted = listening && AcceptNewClient(poll);
        if (poll != SRT_ERROR)
        {
            srt_epoll_release(poll);
        }
        return accepted;
    }
    case Qor::SRT_CALL_MODE_RENDEZVOUS:
        return ConnectToRemoteAddress();
    default:
        return true;
    }
}

// One group member: the link's remote as target, its local address as source, and for backup
// bonding the link's weight; broadcast bonding leaves libsrt's default weight.
SRT_SOCKGROUPCONFIG HaivisionSrtSocketBase::MemberOf(const Qor::SrtLinkConfig_t& link) const
{
    const sockaddr_storage peer = CreateAddrStorage(link, false, m_IpVersion);
    SRT_SOCKGROUPCONFIG member =
        srt_prepare_endpoint(nullptr, reinterpret_cast<const sockaddr*>(&peer), AddressLength(m_IpVersion));
    member.srcaddr = CreateAddrStorage(link, true, m_IpVersion);
    if (m_BondingMode == Qor::SRT_BONDING_MODE_BACKUP)
    {
        member.weight = link.weight;
    }
    return member;
}

// A plain caller or rendezvous peer connects to the last link's remote; a bonded caller hands
// every link to the group at once as a member. Either way the attempt runs non-blocking and
// WaitForConnection follows it.
bool HaivisionSrtSocketBase::ConnectToRemoteAddress()
{
    const bool group = m_BondingMode != Qor::SRT_BONDING_MODE_NONE && m_CallMode != Qor::SRT_CALL_MODE_RENDEZVOUS;
    std::vector<SRT_SOCKGROUPCONFIG> members;
    std::vector<unsigned long> memberLinks;
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof(peer));
    std::string peers;
    // GetLinks returns a copy taken under m_Lock, so no lock is held while addresses are built;
    // peer ends as the remote of the last link in key order.
    for (const auto& link : GetLinks())
    {
        peer = CreateAddrStorage(link.second, false, m_IpVersion);
        peers += (peers.empty() ? "" : ", ") + AddressText(reinterpret_cast<const sockaddr*>(&peer));
        if (group)
        {
            members.push_back(MemberOf(link.second));
            memberLinks.push_back(link.first);
        }
    }
    const int socket = m_Socket.load();
    if (socket == INVALID_SOCK)
    {
        return false;
    }
    // libsrt holds the socket's lock through a blocking connect, so srt_close could not end
    // it: the attempt runs in the background and is watched here, and Close ends the watch.
    bool blocking = false;
    srt_setsockflag(socket, SRTO_RCVSYN, &blocking, sizeof(blocking));
    int result;
    {
        // A bonded caller's members bind here.
        const QueueThreadSlack slack(m_QueueTimerSlackNs);
        // Never beside a close of the same socket (see Close).
        std::lock_guard<std::mutex> call(m_ConnectCallLock);
        if (IsClosed())
        {
            return false;
        }
        if (group)
        {
            result = ConnectGroupCall(socket, members.data(), static_cast<int>(members.size()));
        }
        else
        {
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                // Matches the peer chosen above, the highest link key, so PeerOf can name the peer
                // that libsrt does not keep.
                m_ConnectedLink = m_Links.empty() ? 0 : m_Links.rbegin()->first;
            }
            result = srt_connect(socket, reinterpret_cast<const sockaddr*>(&peer), AddressLength(m_IpVersion));
        }
    }
    if (result != SRT_ERROR)
    {
        // A call that returns no error has only started the attempt; the outcome comes from
        // polling the socket's state.
        result = WaitForConnection(socket) ? 0 : SRT_ERROR;
    }
    else
    {
        // An immediate failure is translated at once, while libsrt's last error for this thread
        // still belongs to this call.
        m_ConnectError = TranslateError(srt_getlasterror(nullptr), false);
    }
    // Every member link gets the same result, since the group connects or fails as a whole here.
    if (group)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (size_t i = 0; i < members.size(); ++i)
        {
            m_LinkErrors[memberLinks[i]] = result == SRT_ERROR ? m_ConnectError.load() : Qor::SRT_CONNECTION_ERROR_NONE;
        }
    }
    // Subscribers hear the reject reason after every attempt, a successful one included, together
    // with the list of peers that were tried.
    const int reason = srt_getrejectreason(socket);
    NotifyReject(reason, peers);
    if (result == SRT_ERROR)
    {
        if (!IsClosed())
        {
            Fail(group ? "srt_connect_group error : %s" : "srt_connect error : %s", srt_rejectreason_str(reason));
        }
        return false;
    }
    // Restores the blocking mode wanted for reads and writes only after a connection; a failed
    // attempt leaves the socket non-blocking.
    srt_setsockflag(socket, SRTO_RCVSYN, &m_Blocking, sizeof(m_Blocking));
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        // Group ids carry SRTGROUP_MASK; without it the object cannot go on as a group.
        if ((socket & SRTGROUP_MASK) == 0)
        {
            Fail("In bonding mode, m_Socket should be a group socket.");
            return false;
        }
        m_GroupConnected = true;
    }
    return true;
}

bool HaivisionSrtSocketBase::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Closed;
}

// Polls every CONNECT_POLL_MS until the socket connects, leaves the connecting states, or the
// object is closed, and leaves the outcome in m_ConnectError.
bool HaivisionSrtSocketBase::WaitForConnection(int socket)
{
    for (;;)
    {
        // A close that came while the attempt ran wins, even over a connection made meanwhile:
        // the caller of Close has given the object up.
        if (IsClosed())
        {
            m_ConnectError = Qor::SRT_CONNECTION_ERROR_NONE;
            return false;
        }
        const SRT_SOCKSTATUS state = srt_getsockstate(socket);
        if (state == SRTS_CONNECTED)
        {
            m_ConnectError = Qor::SRT_CONNECTION_ERROR_NONE;
            return true;
        }
        // INIT, OPENED and CONNECTING still count as attempting; any other state, such as broken
        // or closed, ends the wait.
        if (state != SRTS_CONNECTING && state != SRTS_OPENED && state != SRTS_INIT)
        {
            // The attempt ended without a connection: timed out, or refused by the peer.
            const int reason = srt_getrejectreason(socket);
            // A timeout, or no known reason, reads as a discovery timeout; every other reason
            // reads as rejected.
            m_ConnectError = reason == SRT_REJ_TIMEOUT || reason == SRT_REJ_UNKNOWN
                                 ? Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT
                                 : Qor::SRT_CONNECTION_ERROR_REJECTED;
            return false;
        }
        Zu::CThread::Sleep(CONNECT_POLL_MS);
    }
}

// For a group, waits on the poll set Connect filled and accepts on the listener that became ready;
// otherwise blocks in srt_accept on m_Socket, the last listening socket created.
bool HaivisionSrtSocketBase::AcceptNewClient(int poll)
{
    int accepted = SRT_ERROR;
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof(peer));
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        // In steps, so that a closed listener ends the wait.
        while (!IsClosed())
        {
            SRT_EPOLL_EVENT ready;
            // Each wait lasts ten poll intervals at most, so a Close is noticed within that time;
            // a wait that ends with nothing ready loops back to check IsClosed.
            const int count = srt_epoll_uwait(poll, &ready, 1, CONNECT_POLL_MS * 10);
            if (count > 0)
            {
                accepted = srt_accept(ready.fd, nullptr, nullptr);
                break;
            }
            if (count == SRT_ERROR)
            {
                break;
            }
        }
    }
    else
    {
        int length = AddressLength(m_IpVersion);
        // Only the plain accept asks for the caller's address: a group accept passes null, and
        // peer stays zeroed.
        accepted = srt_accept(m_Socket.load(), reinterpret_cast<sockaddr*>(&peer), &length);
    }
    if (accepted == SRT_ERROR)
    {
        // A closed listener ends its accept this way: that is no failure to report.
        std::lock_guard<std::mutex> lock(m_Lock);
        if (!m_Closed)
        {
            Fail("srt_accept error : %s", srt_getlasterror_str());
        }
        return false;
    }
    // m_Lock is held from this check until m_Socket is replaced, so a Close can not run between
    // the check and the replacement and miss the accepted socket.
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_Closed)
    {
        // Closed while the caller was being accepted: the connection belongs to nobody.
        lock.unlock();
        srt_close(accepted);
        return false;
    }
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        if ((accepted & SRTGROUP_MASK) == 0)
        {
            lock.unlock();
            srt_close(accepted);
            Fail("srt_accept_bond error : newSocket(%d) is not a group socket id", accepted);
            return false;
        }
        m_GroupConnected = true;
        // The listening sockets stay open (in m_Sockets): further members of the group still connect.
        m_Socket = accepted;
        return true;
    }
    // One caller per socket object: the listening sockets close.
    const std::vector<int> listening = m_Sockets;
    m_Sockets.clear();
    // For IPv4 the caller's address and port are stored as the first link's remote, where later
    // lookups by peer find them; an IPv6 caller leaves the links untouched.
    if (m_IpVersion == 0 && !m_Links.empty())
    {
        Qor::SrtLinkConfig_t& link = m_Links.begin()->second;
        link.remoteIp = Ipv4Of(peer);
        link.remotePort = PortOf(peer);
    }
    m_Socket = accepted;
    lock.unlock();
    // The listening sockets are closed after m_Lock is released, as with the other srt_close calls
    // in this method.
    for (int socket : listening)
    {
        if (socket != INVALID_SOCK)
        {
            srt_close(socket);
        }
    }
    return true;
}

// A replaceable function pointer through which every group connect goes; it starts as libsrt's own
// srt_connect_group.
HaivisionSrtSocketBase::ConnectGroup_f HaivisionSrtSocketBase::s_ConnectGroup = &srt_connect_group;

int HaivisionSrtSocketBase::ConnectGroupCall(int group, SRT_SOCKGROUPCONFIG* members, int count)
{
    return s_ConnectGroup(group, members, count);
}

// Runs on a libsrt thread for each incoming request: returning 0 accepts it, -1 rejects it. A
// request is accepted only when its group type matches the bonding mode and its stream id equals
// m_StreamId exactly.
int HaivisionSrtSocketBase::SrtTestListenCallback(void* opaque, SRTSOCKET ns, int, const struct sockaddr* peer,
                                                  const char* streamId)
{
    const uint64_t key = reinterpret_cast<uint64_t>(opaque);
    int type = SRT_GTYPE_UNDEFINED;
    int length = sizeof(type);
    // A type that cannot be read is no group. Asked before the registry's lock (see there).
    if (srt_getsockflag(ns, SRTO_GROUPTYPE, &type, &length) == SRT_ERROR)
    {
        type = SRT_GTYPE_UNDEFINED;
    }
    const std::string requested = streamId != nullptr ? streamId : "";
    // Held until return, so the object can not leave the registry, and so be destroyed, while it
    // is in use here.
    std::lock_guard<std::mutex> registryLock(s_RegistryLock);
    auto it = s_Registry.find(key);
    if (it == s_Registry.end())
    {
        return -1;
    }
    HaivisionSrtSocketBase* self = it->second;
    // Set before the checks below so that a passphrase failure reported later on this thread is
    // still traced to this listener and caller.
    t_ListenerKey = key;
    snprintf(t_ListenerPeer, sizeof(t_ListenerPeer), "%s", AddressText(peer).c_str());
    // A plain listener expects SRT_GTYPE_UNDEFINED, so a group request is refused by a non-bonded
    // listener and a plain request by a bonded one, as is a group of the wrong type.
    if (type != TranslateSrtGroupType(self->m_BondingMode))
    {
        return -1;
    }
    std::lock_guard<std::mutex> lock(self->m_PeerLock);
    // Stored even when the id does not match, so GetStreamId reports what the last caller asked
    // for.
    self->m_PeerStreamId = requested;
    return requested == self->m_StreamId ? 0 : -1;
}

// An optional hook called by name at the points passed to Probe; null means no calls.
std::atomic<void (*)(const char*)> HaivisionSrtSocketBase::s_Probe{nullptr};

void HaivisionSrtSocketBase::Probe(const char* point)
{
    void (*probe)(const char*) = s_Probe.load();
    if (probe != nullptr)
    {
        probe(point);
    }
}

// Reacts only to passphrase failures on a thread that has handled a listen callback; every other
// message returns before any lock is taken. The thread-local key is not cleared after the
// callback, so such a line goes to the last listener that thread served, if it is still
// registered.
void HaivisionSrtSocketBase::SrtLogHandler(void*, int, const char*, int, const char*, const char* message)
{
    if (message == nullptr || t_ListenerKey == 0 ||
        (std::strstr(message, "BADSECRET") == nullptr && std::strstr(message, "Incorrect passphrase") == nullptr))
    {
        return;
    }
    Probe("log handler");
    std::lock_guard<std::mutex> registryLock(s_RegistryLock);
    auto it = s_Registry.find(t_ListenerKey);
    if (it != s_Registry.end())
    {
        it->second->NotifyReject(SRT_REJ_BADSECRET, t_ListenerPeer);
    }
}

// Counted, so any number of objects may ask; only the first install reaches libsrt.
void HaivisionSrtSocketBase::InstallLogHandler()
{
    std::lock_guard<std::mutex> lock(s_HandlerLock);
    if (s_HandlerUsers++ == 0)
    {
        Probe("set log handler");
        srt_setloghandler(nullptr, &SrtLogHandler);
    }
}

// Never lets the count go below 0, so an extra remove is ignored.
void HaivisionSrtSocketBase::RemoveLogHandler()
{
    std::lock_guard<std::mutex> lock(s_HandlerLock);
    if (s_HandlerUsers > 0 && --s_HandlerUsers == 0)
    {
        Probe("set log handler");
        srt_setloghandler(nullptr, nullptr);
    }
}

// Holds m_RejectLock while subscribers run, so a subscribe or unsubscribe waits until the
// notification is over.
void HaivisionSrtSocketBase::NotifyReject(int reason, const std::string& peer)
{
    std::lock_guard<std::mutex> lock(m_RejectLock);
    m_RejectStatus(static_cast<SRT_REJECT_REASON>(reason), peer);
}

void HaivisionSrtSocketBase::SubscribeRejectStatus(const RejectFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_RejectLock);
    m_RejectStatus.Subscribe(functor);
}

void HaivisionSrtSocketBase::UnsubscribeRejectStatus(const RejectFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_RejectLock);
    m_RejectStatus.Unsubscribe(functor);
}

// Fills address with the peer of socket and returns whether one is known; libsrt's own answer
// comes first, with the connected link's remote as a fallback for m_Socket only.
bool HaivisionSrtSocketBase::PeerOf(int socket, sockaddr_storage& address) const
{
    std::memset(&address, 0, sizeof(address));
    int length = sizeof(address);
    if (srt_getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == SRT_ERROR)
    {
        return false;
    }
    if (length > 0 && address.ss_family != 0)
    {
        return true;
    }
    // libsrt keeps no peer address for a socket it connected as caller or rendezvous (only for
    // accepted ones): that peer is the link the socket was connected to.
    std::lock_guard<std::mutex> lock(m_Lock);
    auto it = m_Links.find(m_ConnectedLink);
    if (socket != m_Socket.load() || it == m_Links.end())
    {
        return false;
    }
    address = CreateAddrStorage(it->second, false, m_IpVersion);
    return true;
}

// Returns, for each member, the key of the link it belongs to, or 0 when no link matches. A
// listener's member matches by local address; a caller's by remote and then local address.
std::vector<unsigned long> HaivisionSrtSocketBase::MemberLinks(const SRT_SOCKGROUPDATA* members, size_t count) const
{
    std::vector<unsigned long> links(count, 0);
    if (m_CallMode == Qor::SRT_CALL_MODE_LISTENER)
    {
        // Each link listens on an address of its own: a member is the link it came in on.
        for (size_t i = 0; i < count; ++i)
        {
            links[i] = GetLinkIndex(members[i].id);
        }
        return links;
    }
    // A caller's member is the link whose remote it reached from that link's own local address:
    // two links may share a remote (one receiver over two uplinks). The local address of a
    // member never changes, so it is asked of libsrt once.
    std::vector<sockaddr_storage> locals(count);
    for (size_t i = 0; i < count; ++i)
    {
        std::memset(&locals[i], 0, sizeof(locals[i]));
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            auto it = m_MemberLocals.find(members[i].id);
            if (it != m_MemberLocals.end())
            {
                locals[i] = it->second;
                known = true;
            }
        }
        int length = sizeof(locals[i]);
        if (!known && srt_getsockname(members[i].id, reinterpret_cast<sockaddr*>(&locals[i]), &length) != SRT_ERROR)
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // With 2 links the cache is cleared once it holds more than 24 entries, before the new
            // one is added.
            if (m_MemberLocals.size() > 4 * m_Links.size() + 16)
            {
                m_MemberLocals.clear(); // members come and go: keep only what is asked again
            }
            m_MemberLocals[members[i].id] = locals[i];
        }
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    // A link with any local address or port 0 accepts any local value, so a member matches it on
    // the remote alone.
    const auto matches = [&](const Qor::SrtLinkConfig_t& link, size_t i) {
        const SRT_SOCKGROUPDATA& member = members[i];
        const bool remote = m_IpVersion == 0 ? link.remoteIp == Ipv4Of(member.peeraddr)
                                             : link.remoteIpV6 == Ipv6Of(member.peeraddr);
        if (!remote || link.remotePort != PortOf(member.peeraddr))
        {
            return false;
        }
        const sockaddr_storage& local = locals[i];
        if (local.ss_family == 0)
        {
            return true; // not bound yet: the remote has to do
        }
        const bool anyLocal = m_IpVersion == 0 ? link.localIp == Zu::CIpAddress() : link.localIpV6 == Zu::CIpV6Address();
        const bool sameLocal = m_IpVersion == 0 ? link.localIp == Ipv4Of(local) : link.localIpV6 == Ipv6Of(local);
        return (anyLocal || sameLocal) && (link.localPort == 0 || link.localPort == PortOf(local));
    };
    // Members that work take their links first, one each; a broken one then takes a link left
    // without a working member, or the first it matches.
    std::map<unsigned long, bool> taken;
    // Pass 0 places working members, pass 1 broken ones. With links 1 and 2 both matching a broken
    // X and a working Y, Y takes link 1 in pass 0 and X then takes link 2, the first not taken.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (size_t i = 0; i < count; ++i)
        {
            if ((members[i].memberstate == SRT_GST_BROKEN) != (pass == 1))
            {
                continue;
            }
            unsigned long first = 0;
            for (const auto& link : m_Links)
            {
                if (!matches(link.second, i))
                {
                    continue;
                }
                first = first == 0 ? link.first : first;
                if (taken.count(link.first) == 0)
                {
                    links[i] = link.first;
                    break;
                }
            }
            // A member whose every matching link is taken falls back to the first it matched; only
            // pass 0 marks links taken, so broken members may share a link.
            links[i] = links[i] != 0 ? links[i] : first;
            if (pass == 0 && links[i] != 0)
            {
                taken[links[i]] = true;
            }
        }
    }
    return links;
}

// Finds the link whose remote address and port equal address; when several do, the one with the
// highest key wins. 0 means none.
unsigned long HaivisionSrtSocketBase::LinkOfPeer(const sockaddr_storage& address) const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    unsigned long found = 0;
    for (const auto& link : m_Links)
    {
        const bool same = m_IpVersion == 0 ? link.second.remoteIp == Ipv4Of(address)
                                           : link.second.remoteIpV6 == Ipv6Of(address);
        if (same && link.second.remotePort == PortOf(address))
        {
            found = link.first;
        }
    }
    return found;
}

// Callers and rendezvous peers match the socket's peer with a link's remote; listeners match the
// socket's bound address with a link's local address and port.
unsigned long HaivisionSrtSocketBase::GetLinkIndex(int socket) const
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    int length = sizeof(address);
    if (m_CallMode == Qor::SRT_CALL_MODE_CALLER || m_CallMode == Qor::SRT_CALL_MODE_RENDEZVOUS)
    {
        return PeerOf(socket, address) ? LinkOfPeer(address) : 0;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    unsigned long found = 0;
    switch (m_CallMode)
    {
    case Qor::SRT_CALL_MODE_LISTENER:
        if (srt_getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == SRT_ERROR)
        {
            return 0;
        }
        for (const auto& link : m_Links)
        {
            const bool same = m_IpVersion == 0 ? link.second.localIp == Ipv4Of(address)
                                               : link.second.localIpV6 == Ipv6Of(address);
            if (same && link.second.localPort == PortOf(address))
            {
                found = link.first;
            }
        }
        // A plain IPv4 listener that matches no link is given link 1.
        if (found == 0 && m_IpVersion == 0 && m_BondingMode == Qor::SRT_BONDING_MODE_NONE)
        {
            found = 1;
        }
        return found;
    default:
        return 0;
    }
}

// Maps the state to 0 through 4: 4 for an object not made or an unknown state, 0 for a group not
// yet connected, whatever state its socket is in.
int HaivisionSrtSocketBase::GetSocketState() const
{
    if (!m_Made)
    {
        return 4;
    }
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE && !m_GroupConnected)
    {
        return 0;
    }
    switch (srt_getsockstate(m_Socket.load()))
    {
    case SRTS_INIT:
    case SRTS_OPENED:
        return 0;
    case SRTS_LISTENING:
    case SRTS_CONNECTING:
        return 1;
    case SRTS_CONNECTED:
        return 2;
    case SRTS_BROKEN:
        return 3;
    default:
        return 4;
    }
}

// Three libsrt codes map to specific errors; codes in the listed set map to other (and are logged
// when logOther is set), and any further code maps to none. Code 0 therefore gives none.
Qor::SrtConnectionError_e HaivisionSrtSocketBase::TranslateError(int code, bool logOther)
{
    switch (code)
    {
    case SRT_ENOSERVER:
        return Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT;
    case SRT_ECONNLOST:
        return Qor::SRT_CONNECTION_ERROR_DISCONNECTED;
    case SRT_ECONNREJ:
    case SRT_ESECFAIL:
        return Qor::SRT_CONNECTION_ERROR_REJECTED;
    default:
        break;
    }
    const bool other = code == -1 || code == 1000 || code == 1003 || code == 1005 || code == 2000 || code == 2002 ||
                       (code >= 3000 && code <= 3003) || (code >= 4000 && code <= 4004) ||
                       (code >= 5000 && code <= 5015) || (code >= 6000 && code <= 6004) || code == 7000;
    if (!other)
    {
        return Qor::SRT_CONNECTION_ERROR_NONE;
    }
    if (logOther)
    {
        Zu::MyPrintf("%s Other errors: %s", "GetLastConnectionError", srt_strerror(code, 0));
    }
    return Qor::SRT_CONNECTION_ERROR_OTHER;
}

// A stored connect error comes first; otherwise the calling thread's last libsrt error is
// translated, so the answer depends on which thread asks.
Qor::SrtConnectionError_e HaivisionSrtSocketBase::GetLastConnectionError() const
{
    if (!m_Made)
    {
        return Qor::SRT_CONNECTION_ERROR_OTHER;
    }
    if (m_ConnectError != Qor::SRT_CONNECTION_ERROR_NONE)
    {
        return m_ConnectError;
    }
    const int code = srt_getlasterror(nullptr);
    const Qor::SrtConnectionError_e error = TranslateError(code, false);
    if (error == Qor::SRT_CONNECTION_ERROR_OTHER)
    {
        Fail("%s Other errors: %s", "GetLastConnectionError", srt_strerror(code, 0));
    }
    return error;
}

// A listener reports the stream id its caller requested; callers and rendezvous peers report their
// own.
std::string HaivisionSrtSocketBase::GetStreamId() const
{
    std::lock_guard<std::mutex> lock(m_PeerLock);
    return m_CallMode == Qor::SRT_CALL_MODE_LISTENER ? m_PeerStreamId : m_StreamId;
}

// Returns 0 when libsrt can not name the socket, which a port of 0 can not be told apart from.
unsigned short HaivisionSrtSocketBase::GetSocketPort() const
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    int length = AddressLength(m_IpVersion);
    if (srt_getsockname(m_Socket.load(), reinterpret_cast<sockaddr*>(&address), &length) == SRT_ERROR)
    {
        Fail("srt_getsockname error : %s", srt_getlasterror_str());
        return 0;
    }
    return PortOf(address);
}

std::string HaivisionSrtSocketBase::GetLocalAddress() const
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    // Room for an IPv4 address only, and the result is read as IPv4 below; on failure the text is
    // "0:0".
    int length = sizeof(sockaddr_in);
    if (srt_getsockname(m_Socket.load(), reinterpret_cast<sockaddr*>(&address), &length) == SRT_ERROR)
    {
        Fail("srt_getsockname failed: %s", srt_getlasterror_str());
        return "0:0";
    }
    char text[64];
    snprintf(text, sizeof(text), "%s:%u", Ipv4Of(address).GetIp().c_str(), PortOf(address));
    return text;
}

std::string HaivisionSrtSocketBase::GetPeerAddress() const
{
    sockaddr_storage address;
    // PeerOf covers connected callers whose peer libsrt does not keep; the address is formatted as
    // IPv4.
    if (!PeerOf(m_Socket.load(), address))
    {
        Fail("srt_getpeername failed: %s", srt_getlasterror_str());
        return "0:0";
    }
    char text[64];
    snprintf(text, sizeof(text), "%s:%u", Ipv4Of(address).GetIp().c_str(), PortOf(address));
    return text;
}

// Any mode other than broadcast or backup, no bonding included, gives SRT_GTYPE_UNDEFINED, which
// the listen callback compares with a request's group type.
SRT_GROUP_TYPE HaivisionSrtSocketBase::TranslateSrtGroupType(Qor::SrtBondingMode_e mode)
{
    switch (mode)
    {
    case Qor::SRT_BONDING_MODE_BROADCAST:
        return SRT_GTYPE_BROADCAST;
    case Qor::SRT_BONDING_MODE_BACKUP:
        return SRT_GTYPE_BACKUP;
    default:
        return SRT_GTYPE_UNDEFINED;
    }
}

// Every key-material state not listed, such as unsecured, maps to unsecured.
Qor::SrtDecryptionState_e HaivisionSrtSocketBase::TranslateDecryptionState(SRT_KM_STATE state)
{
    switch (state)
    {
    case SRT_KM_S_SECURING:
        return Qor::SRT_DECRYPTION_STATE_SECURING;
    case SRT_KM_S_SECURED:
        return Qor::SRT_DECRYPTION_STATE_SECURED;
    case SRT_KM_S_NOSECRET:
        return Qor::SRT_DECRYPTION_STATE_NO_PASSPHRASE;
    case SRT_KM_S_BADSECRET:
        return Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    default:
        return Qor::SRT_DECRYPTION_STATE_UNSECURED;
    }
}

// Key lengths are in bytes: 16 gives AES-128, 32 AES-256, 0 none; any other value, or a failed
// read, leaves status unchanged.
void HaivisionSrtSocketBase::GetEncryptionMode(Qor::SrtCommonStatus_t& status) const
{
    int keyLength = 0;
    int length = sizeof(keyLength);
    if (srt_getsockflag(m_Socket.load(), SRTO_PBKEYLEN, &keyLength, &length) == SRT_ERROR)
    {
        return;
    }
    if (keyLength == 16)
    {
        status.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
    }
    else if (keyLength == 32)
    {
        status.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES256;
    }
    else if (keyLength == 0)
    {
        status.encryptionMode = Qor::SRT_ENCRYPTION_MODE_NONE;
    }
}

// A copy taken under m_Lock, so callers can walk it without holding the lock.
std::map<unsigned long, Qor::SrtLinkConfig_t> HaivisionSrtSocketBase::GetLinks() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Links;
}

// A link with no recorded error reports none.
Qor::SrtConnectionError_e HaivisionSrtSocketBase::GetLinkError(unsigned long link) const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    auto it = m_LinkErrors.find(link);
    return it != m_LinkErrors.end() ? it->second : Qor::SRT_CONNECTION_ERROR_NONE;
}

// Asks libsrt for the member count first, then for the members; count may change between the
// calls, so members is resized again to what the second call returned.
bool HaivisionSrtSocketBase::GetGroupData(std::vector<SRT_SOCKGROUPDATA>& members) const
{
    size_t count = 0;
    const int socket = m_Socket.load();
    if (srt_group_data(socket, nullptr, &count) == SRT_ERROR)
    {
        Fail("srt_group_data error : %s", srt_getlasterror_str());
        return false;
    }
    members.resize(count);
    if (count != 0 && srt_group_data(socket, members.data(), &count) == SRT_ERROR)
    {
        Fail("srt_group_data error : %s", srt_getlasterror_str());
        return false;
    }
    members.resize(count);
    return true;
}

void HaivisionSrtSocketBase::CheckLinkActivity(const SRT_SOCKGROUPDATA* members, size_t count)
{
    // Every read or write comes here: what was looked at last time needs no second look until
    // a member comes, goes or changes state, or a re-establishment has run.
    const uint64_t generation = m_ActivityGeneration.load();
    // The cache holds only m_SeenMembers.size() members; a larger count is stored as SIZE_MAX,
    // which never equals a count again, so large groups are examined every time.
    bool same = count == m_SeenCount && count <= m_SeenMembers.size() && generation == m_SeenGeneration;
    for (size_t i = 0; same && i < count; ++i)
    {
        same = m_SeenMembers[i].first == members[i].id && m_SeenMembers[i].second == members[i].memberstate;
    }
    if (same)
    {
        return;
    }
    // Recorded before the work below, so a call that returns early still counts as having looked.
    m_SeenCount = count <= m_SeenMembers.size() ? count : SIZE_MAX;
    m_SeenGeneration = generation;
    for (size_t i = 0; i < count && i < m_SeenMembers.size(); ++i)
    {
        m_SeenMembers[i] = {members[i].id, members[i].memberstate};
    }
    // A link is connected again when it has no member (libsrt let its broken member go, or
    // dropped the one whose connection failed), and only then: a link never has two members,
    // which libsrt would both send on.
    const std::vector<unsigned long> links = MemberLinks(members, count);
    // A link is working when at least one of its members is not broken, and occupied when it has
    // any member at all.
    std::map<unsigned long, bool> working;
    std::map<unsigned long, bool> occupied;
    for (size_t i = 0; i < count; ++i)
    {
        if (links[i] != 0)
        {
            occupied[links[i]] = true;
            working[links[i]] = working[links[i]] || members[i].memberstate != SRT_GST_BROKEN;
        }
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    // Checked under the same lock Close takes to set m_Closed, so nothing is scheduled once Close
    // has copied the events to cancel.
    if (m_Closed)
    {
        return;
    }
    for (const auto& link : working)
    {
        if (!link.second)
        {
            // A link whose members are all broken is marked disconnected, though it still counts
            // as occupied and is not reconnected.
            m_LinkErrors[link.first] = Qor::SRT_CONNECTION_ERROR_DISCONNECTED;
        }
    }
    // Every tracked link has a member, so nothing needs reconnecting.
    if (occupied.size() == m_LinkActivity.size())
    {
        return;
    }
    for (auto& activity : m_LinkActivity)
    {
        if (occupied.count(activity.first) != 0)
        {
            continue;
        }
        activity.second.broken = true;
        // One event per link at a time: the flag stays set until ReestablishLinkConnection resets
        // the link's activity, after m_ReestablishInterval.
        if (!activity.second.reestablishScheduled)
        {
            const Zu::CFunctor<void(unsigned long)> functor =
                Zu::MakeFunctor<&HaivisionSrtSocketBase::ReestablishLinkConnection>(this);
            m_ReestablishEvents[activity.first] = Qor::SharedScheduler::Instance().ScheduleEvent(
                Zu::Bind(functor, activity.first), m_ReestablishInterval, false);
            activity.second.reestablishScheduled = true;
        }
    }
}

// The read or write reported its member data here; with grpdata null and a nonzero grpdata_size
// the members are fetched separately.
void HaivisionSrtSocketBase::CheckLinkActivity(const SRT_MSGCTRL& control)
{
    if (control.grpdata != nullptr)
    {
        CheckLinkActivity(control.grpdata, control.grpdata_size);
        return;
    }
    // libsrt gives no member at all when the array has no room for every one: read them all.
    std::vector<SRT_SOCKGROUPDATA> members;
    if (control.grpdata_size != 0 && GetGroupData(members))
    {
        CheckLinkActivity(members.data(), members.size());
    }
}

// Runs on the scheduler's thread for one link: adds the link back to the group as a single member
// unless a member has reached it meanwhile, then records the outcome and clears the link's
// activity.
void HaivisionSrtSocketBase::ReestablishLinkConnection(unsigned long link)
{
    Qor::SrtLinkConfig_t config;
    int socket;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Links.find(link);
        socket = m_Socket.load();
        if (m_Closed || it == m_Links.end() || socket == INVALID_SOCK)
        {
            return;
        }
        config = it->second;
    }
    // The link may have a member again by now (one that was still connecting).
    std::vector<SRT_SOCKGROUPDATA> members;
    bool occupied = false;
    if (GetGroupData(members))
    {
        const std::vector<unsigned long> links = MemberLinks(members.data(), members.size());
        occupied = std::find(links.begin(), links.end(), link) != links.end();
    }
    // When the link turned out occupied, result and code stay 0, so the link's error becomes none
    // and no call is made.
    int result = 0;
    int code = 0;
    if (!occupied)
    {
        // From the link's own local address and with its weight, as the group was first connected.
        SRT_SOCKGROUPCONFIG member = MemberOf(config);
        const QueueThreadSlack slack(m_QueueTimerSlackNs);
        std::lock_guard<std::mutex> call(m_ConnectCallLock);
        if (IsClosed())
        {
            return;
        }
        result = ConnectGroupCall(socket, &member, 1);
        code = result == SRT_ERROR ? srt_getlasterror(nullptr) : 0;
    }
    if (result == SRT_ERROR)
    {
        Fail("srt_connect error : %s", srt_strerror(code, 0));
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    // TranslateError(0) gives none, so a call that succeeded clears the link's error.
    m_LinkErrors[link] = TranslateError(code, false);
    m_LinkActivity[link] = Qor::SrtLinkActivity_t();
    // Makes the next CheckLinkActivity look at the members again even when they have not changed,
    // so a link whose connect failed is scheduled anew.
    ++m_ActivityGeneration;
}

// Marks the object closed, then closes every socket and waits for pending reestablishments, so no
// other thread uses the object once it returns. Reached from the destructor and from a failed
// bind.
void HaivisionSrtSocketBase::Close()
{
    std::map<unsigned long, Zu::CSchedule::CEvent> events;
    std::vector<int> sockets;
    int socket;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Closed = true;
        events = m_ReestablishEvents;
        sockets.swap(m_Sockets);
        // Sockets and m_Socket are taken out under m_Lock, so any later read finds INVALID_SOCK
        // and each id is closed only by this call.
        socket = m_Socket.exchange(INVALID_SOCK);
    }
    {
        // libsrt 1.5.1 frees a group member whose connect fails because its group was closed
        // meanwhile, while the closing group still holds it (a use after free, then a double
        // free in libsrt's collector): a group is closed only when no connect call runs on it.
        // The calls are non-blocking, so this waits for one call at most.
        std::lock_guard<std::mutex> call(m_ConnectCallLock);
        for (int id : sockets)
        {
            // m_Socket may also sit in m_Sockets; it is skipped here and closed once below.
            if (id != INVALID_SOCK && id != socket)
            {
                srt_close(id);
            }
        }
        if (socket != INVALID_SOCK)
        {
            srt_close(socket);
        }
    }
    // Closing the group ends a re-establishment that is connecting; wait until it has left,
    // since it runs on another thread and uses this object.
    for (auto& event : events)
    {
        // Waits outside both locks: a running ReestablishLinkConnection takes m_Lock and
        // m_ConnectCallLock itself, and waiting while holding them could block it.
        Qor::SharedScheduler::Instance().CancelAndWait(event.second);
    }
}
