/*
 * Exercises the socket wrappers, with plain POSIX sockets on the far side: address records, stream
 * sockets over loopback TCP and a Unix-domain path, unicast datagrams, and multicast between two
 * network namespaces joined by a veth pair. Listener is the raw accepting side for stream tests.
 * PrintCapture redirects the library's print hook into g_Printed so tests can match exact error
 * text. Ports come from TestSupport::FreePort. Long read timeouts only bound a hang, while short
 * ones (10 to 50 ms) show that nothing arrived.
 */
#include "ZuSocket.h"

#include "ZuPrintf.h"

#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Zu::CDatagramMultiSocket;
using Zu::CDatagramReceive;
using Zu::CDatagramTransmit;
using Zu::CInetSocketAddress;
using Zu::CIpAddress;
using Zu::CLocalSocketAddress;
using Zu::CSlice;
using Zu::CStreamSocket;

namespace
{
// Serves as the any-interface argument for receivers and multicast joins.
const CIpAddress ANY("0.0.0.0");
const CIpAddress LOOPBACK("127.0.0.1");

// Copies the string's bytes into a new slice, with no terminator.
CSlice<unsigned char> SliceOf(const std::string& bytes)
{
    return CSlice<unsigned char>::CopyOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Builds a string from the first size bytes, where size is normally what a Read returned.
std::string Text(const CSlice<unsigned char>& slice, unsigned long size)
{
    return std::string(reinterpret_cast<const char*>(slice.GetData()), size);
}

// A listening stream socket on loopback or a local path; Accept() takes one connection.
class Listener
{
public:
    // Ok() is false if bind or listen fails; a failed socket() also shows up there, because
    // binding -1 fails.
    explicit Listener(unsigned short port)
    {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_Ok = bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_Fd, 4) == 0;
    }
    explicit Listener(const std::string& path)
    {
        m_Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The zero-initialised record keeps the last byte as a terminator, so a longer path is cut
        // to 107 characters.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        m_Ok = bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_Fd, 4) == 0;
    }
    ~Listener()
    {
        // The accepted peer is closed only if ClosePeer has not already done so.
        if (m_Peer >= 0)
            close(m_Peer);
        close(m_Fd);
    }
    bool Ok() const { return m_Ok; }
    // Blocks until a client connects and keeps that connection as the peer.
    int Accept()
    {
        m_Peer = accept(m_Fd, nullptr, nullptr);
        return m_Peer;
    }
    void ClosePeer()
    {
        close(m_Peer);
        // -1 stops the destructor from closing the descriptor a second time.
        m_Peer = -1;
    }

private:
    int m_Fd = -1;
    int m_Peer = -1;
    bool m_Ok = false;
};

std::string g_Printed;
// Messages longer than 511 characters are truncated in g_Printed, but the full formatted length is
// still returned.
int CapturePrintf(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_Printed += text;
    return length;
}

// Captures Zu::MyPrintf output for one scope.
class PrintCapture
{
public:
    // Zu::Init installs the print function; the destructor puts printf back.
    PrintCapture()
    {
        g_Printed.clear();
        Zu::Init(&CapturePrintf);
    }
    ~PrintCapture() { Zu::Init(&printf); }
    const std::string& Text() const { return g_Printed; }
};
} // namespace

TEST(SocketAddress, InetAndLocal)
{
    const CInetSocketAddress inet(CIpAddress("192.168.10.20"), 5004);
    EXPECT_EQ(inet.GetIpAddress(), CIpAddress("192.168.10.20"));
    EXPECT_EQ(inet.GetPort(), 5004);
    // 16 is sizeof(sockaddr_in); the port is stored in network byte order.
    EXPECT_EQ(inet.GetSockAddrLength(), 16u);
    const sockaddr_in* raw = reinterpret_cast<const sockaddr_in*>(inet.GetSockAddr());
    EXPECT_EQ(raw->sin_family, AF_INET);
    EXPECT_EQ(raw->sin_port, htons(5004));
    EXPECT_EQ(raw->sin_addr.s_addr, inet_addr("192.168.10.20"));

    // Copies own their record.
    CInetSocketAddress copy = inet;
    // Writing through the copy's record must leave the original's port unchanged.
    reinterpret_cast<sockaddr_in*>(copy.GetSockAddr())->sin_port = htons(1);
    EXPECT_EQ(inet.GetPort(), 5004);
    EXPECT_EQ(copy.GetPort(), 1);

    // The path is 200 characters, cut to the 107 that fit in sun_path with its terminator; 110 is
    // sizeof(sockaddr_un).
    const std::string longPath = "/tmp/" + std::string(195, 'p');
    const CLocalSocketAddress local(longPath);
    EXPECT_EQ(local.GetSocketFile(), longPath.substr(0, 107));
    EXPECT_EQ(local.GetSockAddrLength(), 110u);
    EXPECT_EQ(local.GetSockAddr()->sa_family, AF_UNIX);
    EXPECT_EQ(CLocalSocketAddress("/run/x.sock").GetSocketFile(), "/run/x.sock");
}

TEST(StreamSocket, ConnectReadWrite)
{
    const unsigned short port = TestSupport::FreePort(SOCK_STREAM);
    Listener listener(port);
    ASSERT_TRUE(listener.Ok());
    const CInetSocketAddress address(LOOPBACK, port);

    // The constructor connects; the kernel completes the connection before Accept takes it.
    CStreamSocket socket(address);
    ASSERT_TRUE(socket.IsValid());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // A second Connect keeps the connection.
    EXPECT_FALSE(socket.Connect(address));
    EXPECT_TRUE(socket.IsValid());

    EXPECT_EQ(socket.Write(SliceOf("hello")), 5u);
    char buffer[16] = {};
    // poll bounds the wait, and MSG_WAITALL collects all 5 bytes even if they arrive in pieces.
    pollfd pfd = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(recv(peer, buffer, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Nothing to read within 50 ms.
    CSlice<unsigned char> in(64);
    // Read returns the byte count, 0 when the timeout passes with nothing to read.
    EXPECT_EQ(socket.Read(in, 50), 0u);

    ASSERT_EQ(send(peer, "world!", 6, 0), 6);
    EXPECT_EQ(Text(in, socket.Read(in, 10000)), "world!");
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    CSlice<unsigned char> two(2);
    // The two-byte slice takes only "ab"; "c" stays queued for the next Read, which has no
    // timeout.
    EXPECT_EQ(Text(two, socket.Read(two)), "ab");
    EXPECT_EQ(Text(in, socket.Read(in)), "c");

    // The peer goes away: reads give 0 and writes fail without killing the process (SIGPIPE).
    listener.ClosePeer();
    // End of stream also reads as 0.
    EXPECT_EQ(socket.Read(in, 10000), 0u);
    unsigned long written = 1;
    // Early writes can still be accepted into socket buffers, so this keeps writing 4096-byte
    // blocks, up to 100 times, until one returns 0.
    for (int i = 0; i < 100 && written != 0; ++i)
        written = socket.Write(SliceOf(std::string(4096, 'x')));
    EXPECT_EQ(written, 0u);
}

TEST(StreamSocket, LocalSocketAndFailures)
{
    // mkdtemp gives a fresh directory for the socket file, which is removed after the listener
    // closes.
    char pattern[] = "/tmp/zusock.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/s";
    {
        Listener listener(path);
        ASSERT_TRUE(listener.Ok());
        CStreamSocket socket;
        EXPECT_FALSE(socket.IsValid());
        ASSERT_TRUE(socket.Connect(CLocalSocketAddress(path)));
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(send(peer, "local", 5, 0), 5);
        CSlice<unsigned char> in(16);
        EXPECT_EQ(Text(in, socket.Read(in, 10000)), "local");
    }
    unlink(path.c_str());
    rmdir(pattern);

    PrintCapture capture;
    // FreePort returns a port nothing listens on, so the connect is refused and the socket stays
    // invalid.
    CStreamSocket refused(CInetSocketAddress(LOOPBACK, TestSupport::FreePort(SOCK_STREAM)));
    EXPECT_FALSE(refused.IsValid());
    EXPECT_EQ(capture.Text(), "connect() failed\n");
    CSlice<unsigned char> in(16);
    // Read and Write on an invalid socket both return 0.
    EXPECT_EQ(refused.Read(in, 10), 0u);
    EXPECT_EQ(refused.Write(SliceOf("x")), 0u);
}

TEST(DatagramSocket, UnicastOverLoopback)
{
    const unsigned short port = TestSupport::FreePort(SOCK_DGRAM);
    CDatagramReceive receive(LOOPBACK, port, ANY);
    ASSERT_TRUE(receive.GetSocket().IsValid());
    // Sends to the receiver's loopback port with an empty device name.
    CDatagramTransmit transmit(LOOPBACK, port, "");
    ASSERT_TRUE(transmit.GetSocket().IsValid());

    EXPECT_EQ(transmit.Write(SliceOf("datagram one")), 12u);
    CSlice<unsigned char> in(64);
    EXPECT_EQ(Text(in, receive.Read(in, 10000)), "datagram one");
    // The sender's address replaces the socket's.
    EXPECT_EQ(receive.GetSocket().GetAddress().GetIpAddress(), LOOPBACK);
    // The reported port is the sender's own, not the port the receiver is bound to.
    EXPECT_NE(receive.GetSocket().GetAddress().GetPort(), port);

    // A longer datagram is cut to the slice; the rest is lost.
    EXPECT_EQ(transmit.Write(SliceOf("0123456789")), 10u);
    CSlice<unsigned char> four(4);
    EXPECT_EQ(Text(four, receive.Read(four, 10000)), "0123");
    // The cut-off bytes are not delivered later, so a short read finds nothing.
    EXPECT_EQ(receive.Read(in, 50), 0u);

    // A timeout of 0 waits without limit.
    EXPECT_EQ(transmit.Write(SliceOf("late")), 4u);
    // The datagram is already queued, so the unbounded wait returns at once.
    EXPECT_EQ(Text(in, receive.Read(in, 0)), "late");
}

TEST(DatagramSocket, Failures)
{
    PrintCapture capture;
    // Not an address of this host: the bind fails and the socket is invalid.
    CDatagramReceive receive(CIpAddress("10.213.0.9"), TestSupport::FreePort(SOCK_DGRAM), ANY);
    EXPECT_FALSE(receive.GetSocket().IsValid());
    CSlice<unsigned char> in(16);
    EXPECT_EQ(receive.Read(in, 10), 0u);
    // Only the invalid-socket Read prints here; the failed construction printed nothing that was
    // captured.
    EXPECT_EQ(capture.Text(), "CDatagramReceive::Read() - Invalid socket\n");

    // Joining a unicast address as a group fails.
    CDatagramReceive unicastGroup(LOOPBACK, TestSupport::FreePort(SOCK_DGRAM), LOOPBACK);
    EXPECT_FALSE(unicastGroup.GetSocket().IsValid());

    // An unknown device is reported; the socket still sends.
    const unsigned short port = TestSupport::FreePort(SOCK_DGRAM);
    CDatagramReceive target(LOOPBACK, port, ANY);
    // The transmit socket is still valid with an unknown device name, and the datagram still
    // arrives.
    CDatagramTransmit transmit(LOOPBACK, port, "zu-no-such-device-name");
    ASSERT_TRUE(transmit.GetSocket().IsValid());
    EXPECT_EQ(transmit.Write(SliceOf("still")), 5u);
    EXPECT_EQ(Text(in, target.Read(in, 10000)), "still");
}

// Multicast from one network namespace to another over a veth pair: the senders are tied to
// their device, the receivers join the groups on the receiving side's address.
TEST(DatagramSocket, MulticastAcrossVeth)
{
    // RunIn runs the lambda inside the given namespace, and sockets created there stay in that
    // namespace afterwards.
    TestSupport::VethPair veth("10.77.31");
    ASSERT_TRUE(veth.Ok());
    const CIpAddress group("239.7.8.9");
    const CIpAddress other("239.7.8.10");
    const CIpAddress interfaceB(veth.AddrB());
    const unsigned short single = 5004;
    const unsigned short shared = 5006;

    std::unique_ptr<CDatagramReceive> receive;
    std::unique_ptr<CDatagramMultiSocket> multi;
    int first = -1, second = -1, third = -1;
    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        receive.reset(new CDatagramReceive(group, single, interfaceB));
        multi.reset(new CDatagramMultiSocket());
        // Arguments are group, interface, port and reuse; the result is a descriptor, or -1 on
        // failure. first and second share group and port, which the reuse flag permits.
        first = multi->AddConnection(group, interfaceB, shared, true);
        second = multi->AddConnection(group, ANY, shared, true);
        third = multi->AddConnection(other, interfaceB, shared, true);
    });
    ASSERT_TRUE(receive && receive->GetSocket().IsValid());
    ASSERT_TRUE(multi->IsValid());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);

    std::unique_ptr<CDatagramTransmit> toSingle, toShared, toOther;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] {
        toSingle.reset(new CDatagramTransmit(group, single, veth.IfA()));
        toShared.reset(new CDatagramTransmit(group, shared, veth.IfA()));
        toOther.reset(new CDatagramTransmit(other, shared, veth.IfA()));
    });
    ASSERT_TRUE(toSingle && toShared && toOther);

    ASSERT_EQ(toSingle->Write(SliceOf("to the group")), 12u);
    CSlice<unsigned char> in(64);
    EXPECT_EQ(Text(in, receive->Read(in, 10000)), "to the group");
    // The sender's address is the A side of the pair.
    EXPECT_EQ(receive->GetSocket().GetAddress().GetIpAddress(), CIpAddress(veth.AddrA()));

    // Both sockets sharing group and port get the datagram; the other group's does not.
    ASSERT_EQ(toShared->Write(SliceOf("shared")), 6u);
    std::list<int> ready;
    // Each Wait appends the descriptors that are ready, which may be only one of the two, so it is
    // retried until both are listed.
    for (int i = 0; i < 100 && ready.size() < 2; ++i)
        ASSERT_NE(multi->Wait(ready, 10000), CDatagramMultiSocket::WAIT_FAILED);
    ready.sort();
    std::list<int> expected = {first, second};
    expected.sort();
    EXPECT_EQ(ready, expected);
    for (int fd : ready)
        EXPECT_EQ(Text(in, multi->Read(fd, in)), "shared");
    std::list<int> none;
    // On a timeout the list is left untouched.
    EXPECT_EQ(multi->Wait(none, 50), CDatagramMultiSocket::WAIT_TIMEOUT);
    EXPECT_TRUE(none.empty());

    ASSERT_EQ(toOther->Write(SliceOf("other")), 5u);
    std::list<int> only = {-7}; // not emptied by Wait
    // Wait appends to the list and keeps what was already there; only the other group's socket is
    // ready.
    ASSERT_EQ(multi->Wait(only, 10000), CDatagramMultiSocket::WAIT_READY);
    EXPECT_EQ(only, (std::list<int>{-7, third}));
    EXPECT_EQ(Text(in, multi->Read(third, in)), "other");

    EXPECT_TRUE(multi->RemoveConnection(first));
    EXPECT_TRUE(multi->RemoveConnection(second));
    EXPECT_FALSE(multi->RemoveConnection(second)); // no longer registered
    EXPECT_TRUE(multi->RemoveConnection(third));
    std::list<int> empty;
    // Once every connection is removed, Wait fails instead of timing out.
    EXPECT_EQ(multi->Wait(empty, 10), CDatagramMultiSocket::WAIT_FAILED); // nothing registered
}

TEST(DatagramMultiSocket, Failures)
{
    CDatagramMultiSocket multi;
    ASSERT_TRUE(multi.IsValid());
    std::list<int> ready;
    EXPECT_EQ(multi.Wait(ready, 10), CDatagramMultiSocket::WAIT_FAILED);
    // Joining a unicast address as a group fails, so no descriptor is returned.
    EXPECT_EQ(multi.AddConnection(LOOPBACK, ANY, TestSupport::FreePort(SOCK_DGRAM), false), -1);
    EXPECT_FALSE(multi.RemoveConnection(-1));

    // Without reuse a second socket cannot bind the same group and port.
    const unsigned short port = TestSupport::FreePort(SOCK_DGRAM);
    // reuse is false here.
    const int fd = multi.AddConnection(CIpAddress("239.1.1.1"), LOOPBACK, port, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(multi.AddConnection(CIpAddress("239.1.1.1"), LOOPBACK, port, false), -1);

    // Sockets still registered at destruction are reported and left to their owner.
    int leftOverFd = -1;
    {
        PrintCapture capture;
        {
            CDatagramMultiSocket leftOver;
            // Uses another group on the same port, and this add must succeed.
            leftOverFd = leftOver.AddConnection(CIpAddress("239.1.1.2"), LOOPBACK, port, false);
            ASSERT_GE(leftOverFd, 0);
        }
        // The destructor prints how many sockets were still registered.
        EXPECT_EQ(capture.Text(), "~CDatagramMultiSocket() 1 Sockets are still open!\n");
        // A successful close shows the destructor left the descriptor open.
        EXPECT_EQ(close(leftOverFd), 0); // still open, and ours to close
    }
    EXPECT_TRUE(multi.RemoveConnection(fd));
}
