#pragma once
// A name server that never answers: a UDP socket on port 53 of a loopback address that reads
// every query and counts it, and replies to none. One that is silent until the test switches it
// to answering (SwitchableNameServer), as a name server that comes back does. And a private copy
// of the system resolver's configuration for the test process and its children (a mount
// namespace of their own), so a look-up that falls back to the system resolver asks only what the
// test set up; in it, a hosts file of the test's own.

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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
// The answer to a DNS query (`query`, `length` bytes) from a table of names (lower case, no
// final dot) and their IPv4 addresses: the query's id and question echoed, one A record for a
// listed name asked for its A record, none for another type of a listed name, "no such name"
// for any other name. False for what is no standard query of one question (nothing is sent).
inline bool DnsAnswer(const unsigned char* query, size_t length, const std::map<std::string, std::string>& names,
                      std::string& reply)
{
    const size_t header = 12;
    if (length < header + 5 || (query[2] & 0xF8) != 0 || query[4] != 0 || query[5] != 1)
    {
        return false; // a response, another opcode, or not exactly one question
    }
    std::string name;
    size_t at = header;
    while (at < length && query[at] != 0)
    {
        const size_t label = query[at];
        if (label > 63 || at + 1 + label >= length)
        {
            return false; // a compression pointer or a label past the end
        }
        if (!name.empty())
        {
            name += '.';
        }
        for (size_t i = 0; i < label; ++i)
        {
            name += static_cast<char>(tolower(query[at + 1 + i]));
        }
        at += 1 + label;
    }
    if (at + 5 > length)
    {
        return false;
    }
    const size_t questionEnd = at + 5;
    const uint16_t type = static_cast<uint16_t>((query[at + 1] << 8) | query[at + 2]);
    const auto found = names.find(name);
    in_addr address{};
    const bool answer = found != names.end() && type == 1 && inet_pton(AF_INET, found->second.c_str(), &address) == 1;
    reply.assign(reinterpret_cast<const char*>(query), questionEnd);
    // QR, the query's opcode (0) and RD, authoritative; RA; "no such name" for an unknown name.
    reply[2] = static_cast<char>(0x84 | (query[2] & 0x01));
    reply[3] = static_cast<char>(0x80 | (found == names.end() ? 3 : 0));
    const char counts[8] = {0, 1, 0, static_cast<char>(answer ? 1 : 0), 0, 0, 0, 0};
    reply.replace(4, 8, counts, 8);
    if (answer)
    {
        // The question's name by pointer, A, IN, a minute, four bytes.
        const char record[12] = {'\xC0', 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(record, sizeof(record));
        reply.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    }
    return true;
}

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
    // Replies sent so far.
    unsigned Answers() const
    {
        return m_Answers.load();
    }
    // When the first query was read (the clock's epoch before any).
    std::chrono::steady_clock::time_point FirstQuery() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_FirstQuery.load()));
    }

protected:
    // From now on every query is answered from `names` (see DnsAnswer).
    void AnswerFrom(const std::map<std::string, std::string>& names)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Names = names;
        m_Answering = true;
    }

private:
    void Read()
    {
        unsigned char buffer[2048];
        while (!m_Stop.load())
        {
            pollfd descriptor = {m_Fd, POLLIN, 0};
            sockaddr_in from = {};
            socklen_t fromLength = sizeof(from);
            if (poll(&descriptor, 1, 50) <= 0)
            {
                continue;
            }
            const ssize_t got =
                recvfrom(m_Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0)
            {
                continue;
            }
            if (m_Queries.fetch_add(1) == 0)
            {
                m_FirstQuery.store(std::chrono::steady_clock::now().time_since_epoch().count());
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (!m_Answering || !DnsAnswer(buffer, static_cast<size_t>(got), m_Names, reply))
                {
                    continue;
                }
            }
            if (sendto(m_Fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength) ==
                static_cast<ssize_t>(reply.size()))
            {
                m_Answers.fetch_add(1);
            }
        }
    }

    std::string m_Address;
    int m_Fd = -1;
    bool m_Ok = false;
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned> m_Queries{0};
    std::atomic<unsigned> m_Answers{0};
    std::atomic<std::chrono::steady_clock::rep> m_FirstQuery{0};
    std::mutex m_Mutex;
    bool m_Answering = false;
    std::map<std::string, std::string> m_Names;
    std::thread m_Thread;
};

// Silent like SilentNameServer until StartAnswering; from then on it answers every query for
// the given names (lower case) with their addresses, and "no such name" for others.
class SwitchableNameServer : public SilentNameServer
{
public:
    using SilentNameServer::SilentNameServer;

    void StartAnswering(const std::map<std::string, std::string>& names)
    {
        AnswerFrom(names);
    }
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

// In the mount namespace UsePrivateResolvConf made, /etc/hosts gives only `names` (name to IPv4
// address), which the system resolver finds at once, before it asks any name server. False when
// the mount could not be made.
inline bool UsePrivateHosts(const std::map<std::string, std::string>& names)
{
    const std::string path = "/tmp/qor-hosts-" + std::to_string(getpid());
    {
        std::ofstream file(path);
        for (const auto& entry : names)
        {
            file << entry.second << ' ' << entry.first << '\n';
        }
    }
    const bool ok = mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path.c_str());
    return ok;
}
} // namespace TestSupport
