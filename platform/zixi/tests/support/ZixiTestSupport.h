/*
 * Runs a broker inside the test process on fixed loopback ports and wraps the feeder side of the
 * SDK for tests. TestBroker owns the broker object, while tests reach it through its control port.
 * Control sends one text line and reads one answer line, and Info picks a single key out of the
 * answer to "info <stream>". Feeder opens one stream when made and closes it when destroyed.
 */
#pragma once
// Test helpers around the stand-in broker: one in the test process on fixed ports (every test
// runs in a network namespace of its own), its control port, and waiting for a condition.

#include "ZixiBroker.h"

#include "zixi/feeder.h"

#include "TestSupport/WaitUntil.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ZixiTest
{
constexpr uint16_t FEEDER_PORT = 2088;
constexpr uint16_t CLIENT_PORT = 2077;
constexpr uint16_t CONTROL_PORT = 2099;
// Connecting here yields ZIXI_ERROR_NETWORK_ERROR in the tests.
constexpr uint16_t CLOSED_PORT = 2111; // nothing listens here

using TestSupport::WaitUntil;

class TestBroker
{
public:
    // The short 300 ms discovery time keeps tests that wait for an unknown stream brief.
    explicit TestBroker(unsigned discoveryTimeoutMs = 300)
    {
        m_Config.m_FeederPort = FEEDER_PORT;
        m_Config.m_ClientPort = CLIENT_PORT;
        m_Config.m_ControlPort = CONTROL_PORT;
        m_Config.m_DiscoveryTimeoutMs = discoveryTimeoutMs;
    }

    // Makes a new broker on each call, destroying any earlier one. The error text is dropped; only
    // success is reported.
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
        // A new connection per command. The answer is read a byte at a time up to the newline,
        // each byte waiting up to 10 s, so nothing after the newline is consumed.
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
        // Padding gives the first key a leading space and the last value a trailing one. Example:
        // " feeder=1 frames=50 " with key frames finds " frames=" at 9, begin = 9 + 6 + 2 = 17,
        // value "50".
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
// A feeder stream of the stand-in SDK to 127.0.0.1 (FEEDER_PORT unless told); closed with the
// object.
struct FeederSettings
{
    std::string m_Stream = "cam1";
    std::string m_Host = "127.0.0.1";
    uint16_t m_Port = FEEDER_PORT;
    std::string m_Password = "pw";
    uint32_t m_Encryption = ZIXI_NO_ENCRYPTION;
    std::string m_Key;
};

class Feeder
{
public:
    // host, hostLength and port are locals whose addresses go into config; they stay valid only
    // through zixi_open_stream.
    explicit Feeder(const FeederSettings& settings = FeederSettings())
    {
        zixi_stream_config config{};
        zixi_prepare_configuration(&config, nullptr, nullptr);
        char* host = const_cast<char*>(settings.m_Host.c_str());
        int32_t hostLength = static_cast<int32_t>(settings.m_Host.size());
        uint16_t port = settings.m_Port;
        config.hosts = &host;
        config.host_lengths = &hostLength;
        config.num_hosts = 1;
        config.ports = &port;
        config.stream_id = const_cast<char*>(settings.m_Stream.c_str());
        config.stream_id_length = static_cast<int32_t>(settings.m_Stream.size());
        // An empty password is passed as null.
        config.password = settings.m_Password.empty() ? nullptr : const_cast<char*>(settings.m_Password.c_str());
        config.encryption_type = settings.m_Encryption;
        config.encryption_key = const_cast<char*>(settings.m_Key.c_str());
        m_Result = zixi_open_stream(config, nullptr, &m_Handle);
    }
    ~Feeder()
    {
        if (m_Handle != nullptr)
        {
            // Only a stream that opened is closed.
            zixi_close_stream(m_Handle);
        }
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    int Result() const { return m_Result; }
    void* Handle() const { return m_Handle; }

    // Sends one frame, trying again while the connection is not ready.
    int Send(const std::string& bytes, uint32_t stamp = 0)
    {
        // Retries at once, with no pause or limit, while the answer is NOT_READY. Callers see only
        // the final result.
        int result;
        do
        {
            result = zixi_send_frame(m_Handle, bytes.data(), static_cast<uint32_t>(bytes.size()), stamp);
        } while (result == ZIXI_ERROR_NOT_READY);
        return result;
    }

    zixi_network_stats Network()
    {
        zixi_network_stats network{};
        zixi_get_stats(m_Handle, nullptr, &network, nullptr);
        return network;
    }

private:
    void* m_Handle = nullptr;
    int m_Result = ZIXI_ERROR_FAILED;
};
} // namespace ZixiTest
