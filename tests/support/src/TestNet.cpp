#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <atomic>
#include <tuple>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

unsigned short FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    unsigned short port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

void SetReceiveBuffer(int fd, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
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
std::string EtherOf(const std::string& text)
{
    const size_t at = text.find("link/ether ");
    return at == std::string::npos ? std::string() : text.substr(at + 11, 17);
}
} // namespace

PeerLink::PeerLink(const std::string& subnet, const std::string& tag) : m_Subnet(subnet)
{
    const std::string unique = std::to_string(getpid() % 100000) + tag;
    m_Local = "ql" + unique;
    m_Remote = "qr" + unique;
    m_Ns = "qpeer" + unique;
    m_Ok = Run({"ip", "link", "add", m_Local, "type", "veth", "peer", "name", m_Remote}) == 0 &&
           Run({"ip", "netns", "add", m_Ns}) == 0 && Run({"ip", "link", "set", m_Remote, "netns", m_Ns}) == 0 &&
           Run({"ip", "addr", "add", LocalAddress() + "/24", "dev", m_Local}) == 0 &&
           Run({"ip", "link", "set", m_Local, "up"}) == 0 &&
           Exec({"ip", "addr", "add", RemoteAddress() + "/24", "dev", m_Remote}) == 0 &&
           Exec({"ip", "link", "set", m_Remote, "up"}) == 0 && Exec({"ip", "link", "set", "lo", "up"}) == 0 &&
           Exec({"ip", "route", "add", "224.0.0.0/4", "dev", m_Remote}) == 0;
}

PeerLink::~PeerLink()
{
    Run({"ip", "netns", "del", m_Ns});
    Run({"ip", "link", "del", m_Local});
}

std::string PeerLink::LocalMac() const
{
    std::string text;
    Run({"ip", "-o", "link", "show", "dev", m_Local}, &text);
    return EtherOf(text);
}

std::string PeerLink::RemoteMac() const
{
    std::string text;
    VethPair::ExecIn(m_Ns, {"ip", "-o", "link", "show", "dev", m_Remote}, &text);
    return EtherOf(text);
}

int PeerLink::Exec(const std::vector<std::string>& args) const
{
    return VethPair::ExecIn(m_Ns, args);
}

} // namespace TestSupport
