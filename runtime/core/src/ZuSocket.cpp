/*
 * Wraps POSIX sockets for IPv4 and local addresses, a connected stream socket, single UDP sockets
 * for receiving or sending, and a set of multicast receivers waited on through one epoll
 * descriptor. Address classes own a heap copy of the platform record, which the socket calls read
 * or fill through GetSockAddr and GetSockAddrLength. Every socket is created with close-on-exec.
 * Each failing step closes the descriptor it made, so a socket is either fully set up or reports
 * IsValid false.
 */
#include "ZuSocket.h"

#include "ZuPrintf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
// Waits for input on one descriptor; `timeout` ms, or without limit when negative.
bool WaitReadable(int fd, long timeout)
{
    pollfd pfd = {fd, POLLIN, 0};
    // Negative means wait without limit for poll; larger timeouts are clamped to INT_MAX because
    // poll takes an int.
    const int wait = timeout < 0 ? -1 : (timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
    // Hang-up and error count as readable so the following recv returns at once with 0 or -1
    // instead of the caller waiting again.
    return poll(&pfd, 1, wait) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool JoinGroup(int fd, const Zu::CIpAddress& group, const Zu::CIpAddress& interfaceAddress)
{
    // Zero-filled so no unset field reaches the kernel; both addresses are converted from host to
    // network order.
    ip_mreq request = {};
    request.imr_multiaddr.s_addr = htonl(group.GetIpInt());
    request.imr_interface.s_addr = htonl(interfaceAddress.GetIpInt());
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}
} // namespace

namespace Zu
{

// ---- addresses

template<typename T>
CSocketAddressBase<T>::CSocketAddressBase()
    : m_pAddress(new T())
{
}

template<typename T>
CSocketAddressBase<T>::CSocketAddressBase(const CSocketAddressBase& other)
    : ISocketAddress()
    , m_pAddress(new T(*other.m_pAddress))
{
}

// Copies the record into the buffer this object already owns, so self-assignment is harmless and
// no allocation happens.
template<typename T>
CSocketAddressBase<T>& CSocketAddressBase<T>::operator=(const CSocketAddressBase& other)
{
    *m_pAddress = *other.m_pAddress;
    return *this;
}

template<typename T>
CSocketAddressBase<T>::~CSocketAddressBase()
{
    delete m_pAddress;
}

template<typename T>
const sockaddr* CSocketAddressBase<T>::GetSockAddr() const
{
    return reinterpret_cast<const sockaddr*>(m_pAddress);
}

template<typename T>
sockaddr* CSocketAddressBase<T>::GetSockAddr()
{
    return reinterpret_cast<sockaddr*>(m_pAddress);
}

template<typename T>
unsigned int CSocketAddressBase<T>::GetSockAddrLength() const
{
    // The full record size, which is what bind, connect and recvfrom expect for this family.
    return sizeof(T);
}

template class CSocketAddressBase<sockaddr_in>;
template class CSocketAddressBase<sockaddr_un>;

CInetSocketAddress::CInetSocketAddress(const CIpAddress& address, unsigned short port)
{
    m_pAddress->sin_family = AF_INET;
    m_pAddress->sin_addr.s_addr = htonl(address.GetIpInt());
    m_pAddress->sin_port = htons(port);
}

CIpAddress CInetSocketAddress::GetIpAddress() const
{
    return CIpAddress(static_cast<unsigned int>(ntohl(m_pAddress->sin_addr.s_addr)));
}

unsigned short CInetSocketAddress::GetPort() const
{
    return ntohs(m_pAddress->sin_port);
}

CLocalSocketAddress::CLocalSocketAddress(const std::string& path)
{
    // The zero at sun_path[length] needs one byte beyond the 107 path bytes; e.g. a 120-character
    // path keeps its first 107 characters and gets its zero at index 107.
    static_assert(sizeof(sockaddr_un::sun_path) > MAX_PATH_LENGTH, "room for the path and its zero");
    m_pAddress->sun_family = AF_UNIX;
    const size_t length = path.size() < MAX_PATH_LENGTH ? path.size() : MAX_PATH_LENGTH;
    std::memcpy(m_pAddress->sun_path, path.data(), length);
    m_pAddress->sun_path[length] = '\0';
}

std::string CLocalSocketAddress::GetSocketFile() const
{
    // strnlen bounds the scan, so a record without a zero still gives at most 107 characters.
    return std::string(m_pAddress->sun_path, strnlen(m_pAddress->sun_path, MAX_PATH_LENGTH));
}

// ---- stream socket

CStreamSocket::CStreamSocket()
    : m_pFd(new int(-1))
{
}

CStreamSocket::CStreamSocket(const ISocketAddress& address)
    : CStreamSocket()
{
    Connect(address);
}

CStreamSocket::~CStreamSocket()
{
    if (*m_pFd >= 0)
    {
        close(*m_pFd);
    }
}

bool CStreamSocket::Connect(const ISocketAddress& address)
{
    // A connected socket is never replaced; the caller must use a new object to connect elsewhere.
    if (*m_pFd >= 0)
    {
        return false;
    }
    // The socket family follows the address, so the same call serves IPv4 and local sockets.
    const int fd = socket(address.GetSockAddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        MyPrintf("socket() failed");
        return false;
    }
    if (connect(fd, address.GetSockAddr(), address.GetSockAddrLength()) != 0)
    {
        MyPrintf("connect() failed");
        // The new descriptor is closed and *m_pFd stays -1, so Connect may be tried again.
        close(fd);
        return false;
    }
    *m_pFd = fd;
    return true;
}

unsigned long CStreamSocket::Read(CSlice<unsigned char>& buffer)
{
    if (*m_pFd < 0)
    {
        return 0;
    }
    const ssize_t count = recv(*m_pFd, buffer.GetData(), buffer.GetSize(), 0);
    // recv gives 0 at the end of the stream and -1 on error; both become 0, so the caller cannot
    // tell them apart.
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long CStreamSocket::Read(CSlice<unsigned char>& buffer, unsigned long timeout)
{
    // A timeout of 0 polls once without waiting; values above LONG_MAX are clamped before the
    // conversion to long.
    if (*m_pFd < 0 || !WaitReadable(*m_pFd, static_cast<long>(timeout > LONG_MAX ? LONG_MAX : timeout)))
    {
        return 0;
    }
    return Read(buffer);
}

unsigned long CStreamSocket::Write(const CSlice<unsigned char>& buffer)
{
    if (*m_pFd < 0)
    {
        return 0;
    }
    // A stream send may take fewer bytes than the slice holds; the count returned is what was
    // sent.
    const ssize_t count = send(*m_pFd, buffer.GetData(), buffer.GetSize(), MSG_NOSIGNAL);
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

bool CStreamSocket::IsValid() const
{
    return *m_pFd >= 0;
}

// ---- datagram sockets

CDatagramSocket::CDatagramSocket(const CIpAddress& address, unsigned short port)
    : m_pFd(new int(-1))
    , m_Address(address, port)
{
    *m_pFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The constructor cannot fail loudly; the caller learns of the failure through IsValid.
    if (*m_pFd < 0)
    {
        perror("socket creation failed");
    }
}

CDatagramSocket::~CDatagramSocket()
{
    Invalidate();
}

void CDatagramSocket::Invalidate()
{
    if (*m_pFd >= 0)
    {
        close(*m_pFd);
        *m_pFd = -1;
    }
}

bool CDatagramSocket::Bind(const CIpAddress& interfaceAddress)
{
    if (*m_pFd < 0)
    {
        return false;
    }
    // The group is joined before bind, and a failure at either step closes the socket, so later
    // reads see it invalid.
    if (interfaceAddress != CIpAddress::MinIpAddress && !JoinGroup(*m_pFd, m_Address.GetIpAddress(), interfaceAddress))
    {
        perror("setsocketopt failed");
        Invalidate();
        return false;
    }
    if (bind(*m_pFd, m_Address.GetSockAddr(), m_Address.GetSockAddrLength()) != 0)
    {
        perror("bind failed");
        Invalidate();
        return false;
    }
    return true;
}

bool CDatagramSocket::IsValid() const
{
    return *m_pFd >= 0;
}

CDatagramReceive::CDatagramReceive(const CIpAddress& address, unsigned short port, const CIpAddress& interfaceAddress)
    : m_Socket(address, port)
{
    m_Socket.Bind(interfaceAddress);
}

unsigned long CDatagramReceive::Read(CSlice<unsigned char>& buffer, unsigned long timeout)
{
    if (!m_Socket.IsValid())
    {
        MyPrintf("CDatagramReceive::Read() - Invalid socket");
        return 0;
    }
    // Unlike the stream socket's timed Read, 0 here means wait without limit.
    const long wait = timeout == 0 ? -1L : static_cast<long>(timeout > LONG_MAX ? LONG_MAX : timeout);
    if (!WaitReadable(*m_Socket.m_pFd, wait))
    {
        return 0;
    }
    // length is in and out: recvfrom writes the sender's address and its size into the socket's
    // own address record.
    socklen_t length = m_Socket.m_Address.GetSockAddrLength();
    const ssize_t count =
        recvfrom(*m_Socket.m_pFd, buffer.GetData(), buffer.GetSize(), 0, m_Socket.m_Address.GetSockAddr(), &length);
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

CDatagramTransmit::CDatagramTransmit(const CIpAddress& destination, unsigned short port, std::string interfaceName)
    : m_Socket(destination, port)
{
    if (!interfaceName.empty() && m_Socket.IsValid())
    {
        // The kernel takes at most IFNAMSIZ-1 name characters plus the zero counted in the length
        // below.
        if (interfaceName.size() > IFNAMSIZ - 1)
        {
            interfaceName.resize(IFNAMSIZ - 1);
        }
        if (setsockopt(*m_Socket.m_pFd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                       static_cast<socklen_t>(interfaceName.size() + 1))
            != 0)
        {
            // Only printed: the socket stays valid and sends through whatever route the platform
            // chooses.
            perror("SO_BINDTODEVICE failed");
        }
    }
}

unsigned long CDatagramTransmit::Write(const CSlice<unsigned char>& buffer)
{
    if (!m_Socket.IsValid())
    {
        return 0;
    }
    const ssize_t count = sendto(*m_Socket.m_pFd, buffer.GetData(), buffer.GetSize(), MSG_NOSIGNAL,
                                 m_Socket.m_Address.GetSockAddr(), m_Socket.m_Address.GetSockAddrLength());
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

// ---- multicast receive set

struct CDatagramMultiSocket::Platform_t
{
    int epollFd = -1;
    // The slots only give epoll_wait room to report every registered socket in one call; their
    // contents are overwritten by each wait.
    std::vector<epoll_event> events; // one slot per registered socket
};

CDatagramMultiSocket::CDatagramMultiSocket()
    : m_pPlatform(new Platform_t)
{
    m_pPlatform->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_pPlatform->epollFd < 0)
    {
        perror("epoll create failed");
    }
}

CDatagramMultiSocket::~CDatagramMultiSocket()
{
    if (!m_pPlatform->events.empty())
    {
        MyPrintf("%s() %zu Sockets are still open!", "~CDatagramMultiSocket", m_pPlatform->events.size());
    }
    if (m_pPlatform->epollFd >= 0)
    {
        close(m_pPlatform->epollFd);
    }
}

int CDatagramMultiSocket::AddConnection(const CIpAddress& group, const CIpAddress& interfaceAddress,
                                        unsigned short port, bool reuse)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        perror("socket creation failed");
        return -1;
    }
    // Join, address reuse and bind happen in this order; SO_REUSEADDR only takes effect when set
    // before bind.
    if (!JoinGroup(fd, group, interfaceAddress))
    {
        perror("setsocketopt failed");
        close(fd);
        return -1;
    }
    const int on = 1;
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    {
        perror("set address reuse failed");
        close(fd);
        return -1;
    }
    const CInetSocketAddress address(group, port);
    if (bind(fd, address.GetSockAddr(), address.GetSockAddrLength()) != 0)
    {
        perror("Bind not successful");
        close(fd);
        return -1;
    }
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // The descriptor itself is stored as the event data, so Wait can hand it straight back to the
    // caller.
    if (epoll_ctl(m_pPlatform->epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        perror("epoll_ctl failed");
        close(fd);
        return -1;
    }
    // One more slot to match the newly registered socket.
    m_pPlatform->events.push_back(epoll_event());
    return fd;
}

bool CDatagramMultiSocket::RemoveConnection(int descriptor)
{
    // A descriptor that is not registered fails here and is left open.
    if (descriptor < 0 || epoll_ctl(m_pPlatform->epollFd, EPOLL_CTL_DEL, descriptor, nullptr) != 0)
    {
        perror("epoll_ctl failed");
        return false;
    }
    close(descriptor);
    if (!m_pPlatform->events.empty())
    {
        // Only the slot count matters, so any slot can be dropped.
        m_pPlatform->events.pop_back();
    }
    return true;
}

int CDatagramMultiSocket::Wait(std::list<int>& ready, int timeout)
{
    // With no slot the platform refuses the wait, which reports the empty set as a failure.
    const int count = epoll_wait(m_pPlatform->epollFd, m_pPlatform->events.data(),
                                 static_cast<int>(m_pPlatform->events.size()), timeout);
    if (count < 0)
    {
        perror("epoll_wait failed");
        return WAIT_FAILED;
    }
    if (count == 0)
    {
        return WAIT_TIMEOUT;
    }
    for (int i = 0; i < count; ++i)
    {
        // epoll_wait filled the first `count` slots, and `count` never exceeds the number of
        // slots.
        ready.push_back(m_pPlatform->events[static_cast<size_t>(i)].data.fd);
    }
    return WAIT_READY;
}

unsigned long CDatagramMultiSocket::Read(int descriptor, CSlice<unsigned char>& buffer)
{
    const ssize_t count = recv(descriptor, buffer.GetData(), buffer.GetSize(), 0);
    if (count < 0)
    {
        perror("Read failed");
        return 0;
    }
    // A zero-length datagram also gives 0.
    return static_cast<unsigned long>(count);
}

bool CDatagramMultiSocket::IsValid() const
{
    // Only the epoll descriptor is checked; registered sockets are not.
    return m_pPlatform->epollFd >= 0;
}

} // namespace Zu
