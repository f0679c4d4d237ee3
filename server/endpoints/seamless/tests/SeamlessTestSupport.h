#pragma once
// Helpers of the seamless RTP tests: records encoded by the schema compiler and appended with
// redis-cli, network paths (a veth pair from the test's namespace to a peer namespace), and an
// RTP sender of a numbered transport stream with a checker for what comes out.

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "QorTsPacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace SeamlessTest
{
// Runs a program with its standard input and output on files; its exit status.
inline int RunWithFiles(const std::vector<std::string>& args, const std::string& in, const std::string& out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
    {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Encodes a SeamlessRtpSourceEvent given in protobuf text form with protoc and appends it to
// "SeamlessRtpSourceStream" (one entry, one field with an empty name) with redis-cli.
inline void XAddEvent(const std::string& text)
{
    char inName[] = "/tmp/seamless-event-XXXXXX";
    const int fd = mkstemp(inName);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    const std::string outName = std::string(inName) + ".bin";
    ASSERT_EQ(0, RunWithFiles({"protoc", "--encode=QorProto.SeamlessRtpSourceEvent", "-I", SEAMLESS_SCHEMA_DIR, "-I",
                               "/usr/include", "seamless-rtp-source-event.proto"},
                              inName, outName));
    ASSERT_EQ(0, RunWithFiles({"redis-cli", "-x", "XADD", "SeamlessRtpSourceStream", "*", ""}, outName, "/dev/null"));
    unlink(inName);
    unlink(outName.c_str());
}

// A path: a veth pair to a peer namespace (TestSupport::PeerLink) and a UDP sender there.
class PathLink : public TestSupport::PeerLink
{
public:
    using TestSupport::PeerLink::PeerLink;
    ~PathLink()
    {
        if (m_Socket >= 0)
        {
            close(m_Socket);
        }
    }

    // A UDP socket of the peer namespace sending to LocalAddress():port.
    bool OpenSender(uint16_t port)
    {
        TestSupport::VethPair::RunIn(Ns(), [this] { m_Socket = socket(AF_INET, SOCK_DGRAM, 0); });
        memset(&m_Target, 0, sizeof(m_Target));
        m_Target.sin_family = AF_INET;
        m_Target.sin_port = htons(port);
        inet_pton(AF_INET, LocalAddress().c_str(), &m_Target.sin_addr);
        return m_Socket >= 0;
    }
    void Send(const std::vector<unsigned char>& datagram)
    {
        sendto(m_Socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_Target),
               sizeof(m_Target));
    }

private:
    int m_Socket = -1;
    sockaddr_in m_Target{};
};

static constexpr unsigned int TS_PER_RTP = 7;
static constexpr uint16_t STREAM_PID = 0x100;

// RTP packet `index` of a stream of numbered TS packets: TS packet n carries n in its first
// payload bytes and continuity counter n % 16.
inline std::vector<unsigned char> MakeRtp(uint32_t index)
{
    std::vector<unsigned char> datagram(12 + TS_PER_RTP * 188, 0xFF);
    const uint16_t sequence = static_cast<uint16_t>(index);
    const uint32_t timestamp = index * 900;
    datagram[0] = 0x80;
    datagram[1] = 33;
    datagram[2] = static_cast<unsigned char>(sequence >> 8);
    datagram[3] = static_cast<unsigned char>(sequence);
    for (int i = 0; i < 4; ++i)
    {
        datagram[4 + i] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
        datagram[8 + i] = static_cast<unsigned char>(0x5EA51E55u >> (24 - 8 * i));
    }
    for (unsigned int k = 0; k < TS_PER_RTP; ++k)
    {
        unsigned char* ts = &datagram[12 + k * 188];
        const uint32_t number = index * TS_PER_RTP + k;
        ts[0] = 0x47;
        ts[1] = static_cast<unsigned char>(STREAM_PID >> 8);
        ts[2] = static_cast<unsigned char>(STREAM_PID & 0xFF);
        ts[3] = static_cast<unsigned char>(0x10 | (number & 0x0F));
        for (int i = 0; i < 4; ++i)
        {
            ts[4 + i] = static_cast<unsigned char>(number >> (24 - 8 * i));
        }
    }
    return datagram;
}

// What came out of a source: the numbers of the stream's TS packets in order, and the
// continuity errors among them.
class Collector
{
public:
    void Put(const Qor::TsPacket& packet)
    {
        const unsigned char* bytes = packet.GetBytes();
        if (bytes == nullptr || packet.GetPid() != STREAM_PID)
        {
            return;
        }
        const uint32_t number = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) |
                                uint32_t(bytes[7]);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Count != 0)
        {
            if (number != m_Last + 1)
            {
                ++m_Gaps;
            }
            if (packet.GetContinuityCounter() != ((m_LastCc + 1) & 0x0F))
            {
                ++m_ContinuityErrors;
            }
        }
        m_Last = number;
        m_LastCc = packet.GetContinuityCounter();
        ++m_Count;
    }
    uint64_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }
    uint32_t Last()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Last;
    }
    uint64_t Gaps()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Gaps;
    }
    uint64_t ContinuityErrors()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ContinuityErrors;
    }

private:
    std::mutex m_Mutex;
    uint64_t m_Count = 0;
    uint32_t m_Last = 0;
    uint8_t m_LastCc = 0;
    uint64_t m_Gaps = 0;
    uint64_t m_ContinuityErrors = 0;
};
} // namespace SeamlessTest
