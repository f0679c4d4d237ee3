#pragma once
// Test helpers around the stand-in broker: one in the test process on fixed ports (every test
// runs in a network namespace of its own), its control port, and waiting for a condition.

#include "ZixiBroker.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ZixiTest
{
constexpr uint16_t FEEDER_PORT = 2088;
constexpr uint16_t CLIENT_PORT = 2077;
constexpr uint16_t CONTROL_PORT = 2099;
constexpr uint16_t CLOSED_PORT = 2111; // nothing listens here

// Polls `condition` every 5 ms until it holds or `timeoutMs` passed; the last answer.
inline bool WaitFor(const std::function<bool()>& condition, unsigned timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TestBroker
{
public:
    explicit TestBroker(unsigned discoveryTimeoutMs = 300)
    {
        m_Config.m_FeederPort = FEEDER_PORT;
        m_Config.m_ClientPort = CLIENT_PORT;
        m_Config.m_ControlPort = CONTROL_PORT;
        m_Config.m_DiscoveryTimeoutMs = discoveryTimeoutMs;
    }

    bool Start()
    {
        m_Broker.reset(new ZixiBroker::Broker(m_Config));
        std::string error;
        return m_Broker->Start(error);
    }

    void Stop() { m_Broker.reset(); }

    // One control command; its answer line without the newline ("" when there was none).
    static std::string Control(const std::string& command)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CONTROL_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        {
            const std::string line = command + "\n";
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
            {
                char c;
                pollfd entry{fd, POLLIN, 0};
                while (poll(&entry, 1, 10000) > 0 && recv(fd, &c, 1, 0) == 1 && c != '\n')
                {
                    answer.push_back(c);
                }
            }
        }
        if (fd >= 0)
        {
            close(fd);
        }
        return answer;
    }

    // The value of `key=` in the answer to "info <stream>"; "" when absent.
    static std::string Info(const std::string& stream, const std::string& key)
    {
        const std::string answer = " " + Control("info " + stream) + " ";
        const size_t at = answer.find(" " + key + "=");
        if (at == std::string::npos)
        {
            return std::string();
        }
        const size_t begin = at + key.size() + 2;
        return answer.substr(begin, answer.find(' ', begin) - begin);
    }

private:
    ZixiBroker::Config_t m_Config;
    std::unique_ptr<ZixiBroker::Broker> m_Broker;
};
} // namespace ZixiTest
