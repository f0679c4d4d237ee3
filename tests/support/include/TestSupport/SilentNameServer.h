#pragma once
// A name server that never answers: a UDP socket on port 53 of a loopback address that reads
// every query and counts it, and replies to none. And a private copy of the system resolver's
// configuration for the test process and its children (a mount namespace of their own), so a
// look-up that falls back to the system resolver asks only what the test set up.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace TestSupport
{
class SilentNameServer
{
public:
    // `address` is a loopback address of the test's namespace, such as "127.0.0.53".
    explicit SilentNameServer(const std::string& address)
        : m_Address(address)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
        m_Ok = m_Fd >= 0 && bind(m_Fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0;
        if (m_Ok)
        {
            m_Thread = std::thread([this] { Read(); });
        }
    }

    ~SilentNameServer()
    {
        m_Stop.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }

    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool Ok() const
    {
        return m_Ok;
    }
    const std::string& Address() const
    {
        return m_Address;
    }
    // Queries read so far.
    unsigned Queries() const
    {
        return m_Queries.load();
    }

private:
    void Read()
    {
        char buffer[2048];
        while (!m_Stop.load())
        {
            pollfd descriptor = {m_Fd, POLLIN, 0};
            if (poll(&descriptor, 1, 50) > 0 && recv(m_Fd, buffer, sizeof(buffer), 0) > 0)
            {
                m_Queries.fetch_add(1);
            }
        }
    }

    std::string m_Address;
    int m_Fd = -1;
    bool m_Ok = false;
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned> m_Queries{0};
    std::thread m_Thread;
};

// Puts the process (and the children it starts from now on) in a mount namespace of its own in
// which /etc/resolv.conf names only `nameServer`, with long time-outs: a system look-up that
// is not bounded by its caller would wait minutes. Call it before the process starts threads
// that resolve. False when the namespace or the mount could not be made.
inline bool UsePrivateResolvConf(const std::string& nameServer)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        return false;
    }
    const std::string path = "/tmp/qor-resolv-" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream file(path);
        file << "nameserver " << nameServer << "\noptions timeout:30 attempts:5\n";
    }
    const bool ok = mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path.c_str());
    return ok;
}
} // namespace TestSupport
