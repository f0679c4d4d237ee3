#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <utility>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

namespace {
// The lowest port the kernel gives a socket bound to port 0 in this namespace.
unsigned EphemeralLow()
{
    unsigned low = 0;
    unsigned high = 0;
    FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (file != nullptr) {
        if (fscanf(file, "%u %u", &low, &high) != 2)
            low = 0;
        fclose(file);
    }
    return low;
}

bool Bindable(int type, unsigned short port)
{
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
} // namespace

// A port the kernel picked for a socket bound to port 0 and then closed is free for anyone: the
// next caller here, or a library's or a peer's own socket bound to port 0, before the port's
// owner binds it. Ports are therefore taken from below the kernel's ephemeral range, each handed
// out once per process, eight apart: a peer derives companions from a port (RTCP on the next
// one, SMPTE 2022-1 column and row FEC two and four above), and those are never handed out.
unsigned short FreePort(int type)
{
    constexpr unsigned FIRST = 10000;
    constexpr unsigned STEP = 8;
    const unsigned last = std::min(EphemeralLow(), 65536u);
    if (last < FIRST + 1000 * STEP)
        return 0;
    const unsigned count = (last - FIRST) / STEP;
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u +
                                      static_cast<unsigned>(time(nullptr))};
    for (unsigned tries = 0; tries < count; ++tries) {
        const unsigned short port = static_cast<unsigned short>(FIRST + STEP * (next.fetch_add(1) % count));
        if (Bindable(type, port))
            return port;
    }
    return 0;
}

namespace {
// The sockets of this namespace in /proc/net/<table> bound to an IPv4 address, as (port, state).
// The kernel prints each address as the 32-bit word in memory order, the port in host order.
std::vector<std::pair<unsigned short, unsigned>> SocketsOn(const char* table, const std::string& address)
{
    std::vector<std::pair<unsigned short, unsigned>> found;
    in_addr addr{};
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1)
        return found;
    FILE* file = fopen(table, "r");
    if (file == nullptr)
        return found;
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        unsigned local = 0, port = 0, state = 0;
        if (sscanf(line, " %*u: %x:%x %*s %x", &local, &port, &state) == 3 && local == addr.s_addr)
            found.emplace_back(static_cast<unsigned short>(port), state);
    }
    fclose(file);
    return found;
}
} // namespace

bool TcpListening(const std::string& address, unsigned short port)
{
    const auto sockets = SocketsOn("/proc/net/tcp", address);
    return std::find(sockets.begin(), sockets.end(), std::make_pair(port, 0x0Au)) != sockets.end();
}

std::vector<unsigned short> BoundUdpPorts(const std::string& address)
{
    std::vector<unsigned short> ports;
    for (const auto& socket : SocketsOn("/proc/net/udp", address))
        ports.push_back(socket.first);
    return ports;
}

void SetReceiveBuffer(int fd, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

HeldUdpPort::HeldUdpPort(const std::string& address, unsigned short port, const std::string& ns)
{
    const auto hold = [&] {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        m_Bound = inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
                  bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    };
    if (ns.empty())
        hold();
    else
        VethPair::RunIn(ns, hold);
}

void HeldUdpPort::Release()
{
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
}

namespace {
std::atomic<int> g_PairCount{0};
}

VethPair::VethPair(const std::string& subnet) : m_Subnet(subnet)
{
    // Interface names are limited to 15 characters; pid and a counter keep them unique.
    std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(g_PairCount++);
    m_NsA = "qta" + tag;
    m_NsB = "qtb" + tag;
    m_IfA = "va" + tag;
    m_IfB = "vb" + tag;
    bool ok = Run({"ip", "netns", "add", m_NsA}) == 0 && Run({"ip", "netns", "add", m_NsB}) == 0 &&
              Run({"ip", "link", "add", m_IfA, "netns", m_NsA, "type", "veth", "peer", "name", m_IfB, "netns", m_NsB}) == 0;
    for (const auto& [ns, ifname, addr] :
         {std::tuple{m_NsA, m_IfA, AddrA()}, std::tuple{m_NsB, m_IfB, AddrB()}}) {
        ok = ok && ExecIn(ns, {"ip", "addr", "add", addr + "/24", "dev", ifname}) == 0 &&
             ExecIn(ns, {"ip", "link", "set", ifname, "up"}) == 0 &&
             ExecIn(ns, {"ip", "link", "set", "lo", "up"}) == 0 &&
             // multicast leaves through the veth unless a test says otherwise
             ExecIn(ns, {"ip", "route", "add", "224.0.0.0/4", "dev", ifname}) == 0;
    }
    m_Ok = ok;
}

VethPair::~VethPair()
{
    Run({"ip", "netns", "del", m_NsA});
    Run({"ip", "netns", "del", m_NsB});
}

void VethPair::RunIn(const std::string& ns, const std::function<void()>& fn)
{
    std::thread t([&] {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        fn();
    });
    t.join();
}

int VethPair::ExecIn(const std::string& ns, const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> all{"ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, output);
}

namespace {
// The hardware address of an interface of the calling thread's namespace, "" when it has none.
// Read by ioctl rather than from "ip link show", which looks up the names of every namespace a
// veth's peer may be in and says "Peer netns reference is invalid" when it meets one another test
// is making or deleting at that moment.
std::string MacOf(const std::string& name)
{
    ifreq request{};
    if (name.size() >= sizeof request.ifr_name)
        return std::string();
    std::copy(name.begin(), name.end(), request.ifr_name);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    const bool ok = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    close(fd);
    if (!ok)
        return std::string();
    char text[18];
    const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}
} // namespace

PeerLink::PeerLink(const std::string& subnet, const std::string& tag) : m_Subnet(subnet)
{
    const std::string unique = std::to_string(getpid() % 100000) + tag;
    m_Local = "ql" + unique;
    m_Remote = "qr" + unique;
    m_Ns = "qpeer" + unique;
    // Four programs rather than one per step (the peer's through "ip netns exec", two each): on a
    // loaded machine every program started costs a tenth of a second or more, and the tests make
    // two to four links each.
    m_Ok = Run({"ip", "netns", "add", m_Ns}) == 0 &&
           Run({"ip", "link", "add", m_Local, "type", "veth", "peer", "name", m_Remote, "netns", m_Ns}) == 0 &&
           RunWithInput({"ip", "-batch", "-"},
                        "addr add " + LocalAddress() + "/24 dev " + m_Local + "\nlink set " + m_Local + " up\n",
                        nullptr) == 0 &&
           RunWithInput({"ip", "-n", m_Ns, "-batch", "-"},
                        "addr add " + RemoteAddress() + "/24 dev " + m_Remote + "\nlink set " + m_Remote +
                            " up\nlink set lo up\nroute add 224.0.0.0/4 dev " + m_Remote + "\n",
                        nullptr) == 0;
}

PeerLink::~PeerLink()
{
    // Deleting the local end takes the pair with it, wherever a test moved the peer end; the
    // namespace goes after, empty.
    Run({"ip", "link", "del", m_Local});
    Run({"ip", "netns", "del", m_Ns});
}

std::string PeerLink::LocalMac() const
{
    return MacOf(m_Local);
}

std::string PeerLink::RemoteMac() const
{
    std::string mac;
    VethPair::RunIn(m_Ns, [&] { mac = MacOf(m_Remote); });
    return mac;
}

int PeerLink::Exec(const std::vector<std::string>& args) const
{
    return VethPair::ExecIn(m_Ns, args);
}

} // namespace TestSupport
