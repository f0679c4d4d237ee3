#pragma once
// Network helpers for tests: free ports, and network namespaces joined by veth pairs.
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// A port number no socket on this host (namespace) is bound to right now.
// type is SOCK_DGRAM or SOCK_STREAM.
unsigned short FreePort(int type);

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

} // namespace TestSupport
