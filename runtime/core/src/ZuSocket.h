#ifndef ZU_SOCKET_H
#define ZU_SOCKET_H

// Small socket classes: IPv4 and local socket addresses, a connected stream socket, UDP sockets
// for receiving (also from a multicast group) and for sending from a chosen interface, and a
// set of multicast receive sockets waited on together. Failures are printed (perror or
// MyPrintf) and turn into false, -1 or 0 results.
#include "ZuIpAddress.h"
#include "ZuSlice.h"

#include <list>
#include <memory>
#include <string>

struct sockaddr;
struct sockaddr_in;
struct sockaddr_un;

namespace Zu
{

class ISocketAddress
{
public:
    virtual ~ISocketAddress() {}
    virtual const sockaddr* GetSockAddr() const = 0;
    virtual sockaddr* GetSockAddr() = 0;
    virtual unsigned int GetSockAddrLength() const = 0;
};

// Owns a zero-filled platform address record of type T on the heap.
template<typename T>
class CSocketAddressBase : public ISocketAddress
{
public:
    CSocketAddressBase();
    CSocketAddressBase(const CSocketAddressBase& other);
    CSocketAddressBase& operator=(const CSocketAddressBase& other);
    ~CSocketAddressBase() override;

    const sockaddr* GetSockAddr() const override;
    sockaddr* GetSockAddr() override;
    unsigned int GetSockAddrLength() const override;

protected:
    T* m_pAddress;
};

extern template class CSocketAddressBase<sockaddr_in>;
extern template class CSocketAddressBase<sockaddr_un>;

// IPv4 address and port, kept in network order.
class CInetSocketAddress : public CSocketAddressBase<sockaddr_in>
{
public:
    CInetSocketAddress(const CIpAddress& address, unsigned short port);

    CIpAddress GetIpAddress() const;
    // In host order.
    unsigned short GetPort() const;
};

// A local (unix domain) socket path of at most 107 characters; longer ones are cut.
class CLocalSocketAddress : public CSocketAddressBase<sockaddr_un>
{
public:
    static const unsigned int MAX_PATH_LENGTH = 107;

    explicit CLocalSocketAddress(const std::string& path);

    std::string GetSocketFile() const;
};

class CStreamSocket
{
public:
    CStreamSocket();
    // Connects at once.
    explicit CStreamSocket(const ISocketAddress& address);
    ~CStreamSocket();

    CStreamSocket(const CStreamSocket&) = delete;
    CStreamSocket& operator=(const CStreamSocket&) = delete;

    // False when already connected, or when the socket cannot be made or connected.
    bool Connect(const ISocketAddress& address);
    // Up to the slice's size; 0 on failure or at the end of the stream.
    unsigned long Read(CSlice<unsigned char>& buffer);
    // Waits up to `timeout` ms for input; 0 when nothing arrived.
    unsigned long Read(CSlice<unsigned char>& buffer, unsigned long timeout);
    // 0 on failure. A peer that has gone away gives 0, not SIGPIPE.
    unsigned long Write(const CSlice<unsigned char>& buffer);
    bool IsValid() const;

private:
    std::unique_ptr<int> m_pFd; // -1 when not connected
};

// A UDP socket and its address: the group or destination and the port, or after a read the
// sender of the datagram.
class CDatagramSocket
{
public:
    CDatagramSocket(const CIpAddress& address, unsigned short port);
    ~CDatagramSocket();

    CDatagramSocket(const CDatagramSocket&) = delete;
    CDatagramSocket& operator=(const CDatagramSocket&) = delete;

    // With an interface address other than 0.0.0.0 the socket first joins the multicast group
    // of its address on that interface; then it is bound to its address and port. A failure
    // closes the socket.
    bool Bind(const CIpAddress& interfaceAddress);
    bool IsValid() const;

    const CInetSocketAddress& GetAddress() const { return m_Address; }

private:
    friend class CDatagramReceive;
    friend class CDatagramTransmit;

    void Invalidate();

    std::unique_ptr<int> m_pFd; // -1 when invalid
    CInetSocketAddress m_Address;
};

class CDatagramReceive
{
public:
    // The socket for address and port, bound (and joined) on the interface.
    CDatagramReceive(const CIpAddress& address, unsigned short port, const CIpAddress& interfaceAddress);

    // One datagram, up to the slice's size (the rest of a longer one is lost). A timeout of 0
    // waits without limit; otherwise 0 when nothing arrived within `timeout` ms. The sender's
    // address and port replace the socket's address.
    unsigned long Read(CSlice<unsigned char>& buffer, unsigned long timeout);

    const CDatagramSocket& GetSocket() const { return m_Socket; }

private:
    CDatagramSocket m_Socket;
};

class CDatagramTransmit
{
public:
    // With an interface name (at most 15 characters), the socket sends through that device only.
    CDatagramTransmit(const CIpAddress& destination, unsigned short port, std::string interfaceName);

    // One datagram to the destination; 0 on failure.
    unsigned long Write(const CSlice<unsigned char>& buffer);

    const CDatagramSocket& GetSocket() const { return m_Socket; }

private:
    CDatagramSocket m_Socket;
};

// Multicast receive sockets waited on together (epoll).
class CDatagramMultiSocket
{
public:
    enum WaitResult_e
    {
        WAIT_READY = 0,   // descriptors with input were appended
        WAIT_FAILED = 1,  // also: no socket registered
        WAIT_TIMEOUT = 2,
    };

    CDatagramMultiSocket();
    // Sockets still registered are reported, not closed: their descriptors belong to the caller.
    ~CDatagramMultiSocket();

    CDatagramMultiSocket(const CDatagramMultiSocket&) = delete;
    CDatagramMultiSocket& operator=(const CDatagramMultiSocket&) = delete;

    // A socket joined to `group` on the interface (0.0.0.0: the platform chooses), bound to
    // group and port (several sockets may share them with `reuse`) and registered; its
    // descriptor, or -1.
    int AddConnection(const CIpAddress& group, const CIpAddress& interfaceAddress, unsigned short port, bool reuse);
    // Unregisters and closes the socket.
    bool RemoveConnection(int descriptor);
    // Waits up to `timeout` ms (-1: without limit); see WaitResult_e. `ready` is not emptied.
    int Wait(std::list<int>& ready, int timeout);
    unsigned long Read(int descriptor, CSlice<unsigned char>& buffer);
    bool IsValid() const;

private:
    struct Platform_t;
    std::unique_ptr<Platform_t> m_pPlatform;
};

} // namespace Zu

#endif
