#pragma once
// Network helpers for tests: free ports, and network namespaces joined by veth pairs.
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// A port number no socket on this host (namespace) is bound to right now, 0 when none is found.
// type is SOCK_DGRAM or SOCK_STREAM. Never the same port twice in a process, even, with the seven
// ports above it (a peer's RTCP and FEC ports) never handed out, and below the kernel's
// ephemeral range, so no socket bound to port 0 can take it meanwhile.
unsigned short FreePort(int type);

// Whether a TCP socket of this namespace listens on address:port (IPv4). A program that takes one
// connection only (ffmpeg's RTMP listener) is waited for with this rather than with a probe
// connection, which would be its one.
bool TcpListening(const std::string& address, unsigned short port);

// The ports of the UDP sockets of this namespace bound to address (IPv4), one read of the
// kernel's table: a program's sockets seen at one moment.
std::vector<unsigned short> BoundUdpPorts(const std::string& address);

// Gives a socket a receive buffer of `bytes`, beyond net.core.rmem_max where the process may
// (tests run as root), so that a receiving thread starved on a busy machine loses nothing.
void SetReceiveBuffer(int fd, int bytes);

// address:port held as another program holds it (a plain UDP socket bound without SO_REUSEADDR),
// in namespace `ns` (empty: the caller's), until Release or the end.
class HeldUdpPort {
public:
    HeldUdpPort(const std::string& address, unsigned short port, const std::string& ns = "");
    ~HeldUdpPort() { Release(); }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;

    bool Bound() const { return m_Bound; }
    void Release();

private:
    int m_Fd = -1;
    bool m_Bound = false;
};

// Two network namespaces "a" and "b" joined by one veth pair:
//   a: interface IfA() with address AddrA()/24, b: interface IfB() with AddrB()/24.
// Names are unique per process, so parallel tests never clash. Torn down on destruction.
class VethPair {
public:
    // subnet is the first three octets, e.g. "10.77.1".
    explicit VethPair(const std::string& subnet = "10.77.1");
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    bool Ok() const { return m_Ok; }
    const std::string& NsA() const { return m_NsA; }
    const std::string& NsB() const { return m_NsB; }
    const std::string& IfA() const { return m_IfA; }
    const std::string& IfB() const { return m_IfB; }
    std::string AddrA() const { return m_Subnet + ".1"; }
    std::string AddrB() const { return m_Subnet + ".2"; }

    // Runs fn on a thread that has entered the namespace; sockets it opens stay in that namespace.
    static void RunIn(const std::string& ns, const std::function<void()>& fn);
    // Runs a program inside the namespace (ip netns exec).
    static int ExecIn(const std::string& ns, const std::vector<std::string>& args, std::string* output = nullptr);

private:
    bool m_Ok = false;
    std::string m_Subnet, m_NsA, m_NsB, m_IfA, m_IfB;
};

// A veth pair from the caller's network namespace (where a test's server side and Redis live) to
// a peer namespace of its own: Local() with LocalAddress() (<subnet>.1/24) here, Remote() with
// RemoteAddress() (<subnet>.2/24) there, loopback up and multicast routed out of the peer end.
// Names carry the pid and the tag, so tags tell the links of one test apart. Torn down on
// destruction.
class PeerLink {
public:
    PeerLink(const std::string& subnet, const std::string& tag);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    bool Ok() const { return m_Ok; }
    const std::string& Local() const { return m_Local; }
    const std::string& Remote() const { return m_Remote; }
    const std::string& Ns() const { return m_Ns; }
    std::string LocalAddress() const { return m_Subnet + ".1"; }
    std::string RemoteAddress() const { return m_Subnet + ".2"; }
    // MAC addresses as "ip link" prints them (lower case), each read in its end's namespace; /sys
    // shows the namespace it was mounted in, so they do not come from there.
    std::string LocalMac() const;
    std::string RemoteMac() const;
    // Runs a program in the peer namespace.
    int Exec(const std::vector<std::string>& args) const;

private:
    bool m_Ok = false;
    std::string m_Subnet, m_Local, m_Remote, m_Ns;
};

} // namespace TestSupport
