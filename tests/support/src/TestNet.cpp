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

} // namespace TestSupport
