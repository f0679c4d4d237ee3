/*
 * Gives MPEG/IP tests a way to make real multicast and unicast traffic inside the test's network
 * namespace. EnableLoopbackMulticast prepares lo first. TsSender then sends datagrams built by
 * TsGenerator, plain or behind an RTP header, and UdpReceiver joins groups and collects what
 * arrives. IsJoined reads the kernel's group table to check memberships, and PidOf reads the PID
 * back from received bytes.
 */
#pragma once
// Helpers of the MPEG/IP tests: a sender of transport-stream datagrams (UDP or RTP), a UDP
// receiver, multicast on the loopback interface of the test's own network namespace, and the
// kernel's view of group memberships.

#include "TestSupport/TestProcess.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace MpegIpTest
{
// Lets the loopback interface carry multicast (the test's namespace is private).
inline void EnableLoopbackMulticast()
{
    TestSupport::Run({"ip", "link", "set", "lo", "multicast", "on"});
    TestSupport::Run({"ip", "route", "replace", "224.0.0.0/4", "dev", "lo"});
}

// True when the interface is a member of the group (/proc/net/igmp of this namespace).
inline bool IsJoined(const std::string& interfaceName, const std::string& group)
{
    std::ifstream file("/proc/net/igmp");
    std::string line;
    std::string device;
    char hex[16];
    snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned int>(inet_addr(group.c_str())));
    while (std::getline(file, line))
    {
        // Unindented lines name a device (index, then name); the indented lines below are that
        // device's groups, so each group line is matched against the last device seen.
        if (!line.empty() && line[0] != '\t' && line[0] != ' ')
        {
            std::istringstream words(line);
            std::string index;
            words >> index >> device;
            continue;
        }
        if (device == interfaceName && line.find(hex) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// 188-byte packets of one PID with a running continuity counter.
class TsGenerator
{
public:
    explicit TsGenerator(uint16_t pid)
        : m_Pid(pid)
    {
    }

    // Bytes 1 and 2 carry the 13-bit PID and byte 3's low four bits the counter, which wraps every
    // 16 packets. The rest is a byte pattern shifted by one per packet, so successive payloads
    // differ.
    void Append(std::string& out)
    {
        unsigned char packet[188];
        memset(packet, 0xFF, sizeof(packet));
        packet[0] = 0x47;
        packet[1] = static_cast<unsigned char>((m_Pid >> 8) & 0x1F);
        packet[2] = static_cast<unsigned char>(m_Pid & 0xFF);
        packet[3] = static_cast<unsigned char>(0x10 | (m_Counter & 0x0F));
        for (unsigned int i = 4; i < 188; ++i)
        {
            packet[i] = static_cast<unsigned char>(m_Sequence + i);
        }
        ++m_Counter;
        ++m_Sequence;
        out.append(reinterpret_cast<const char*>(packet), sizeof(packet));
    }

private:
    uint16_t m_Pid;
    unsigned int m_Counter = 0;
    unsigned int m_Sequence = 0;
};

// Sends datagrams of `packets` TS packets to an address and port, plain UDP or behind an RTP
// header, from an optional source address.
class TsSender
{
public:
    // The defaults give 7 packets per datagram: 1316 bytes, or 1328 with the 12-byte RTP header.
    TsSender(const std::string& address, uint16_t port, uint16_t pid, unsigned int packets = 7, bool rtp = false,
             const std::string& from = "")
        : m_Generator(pid)
        , m_Packets(packets)
        , m_Rtp(rtp)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        memset(&m_To, 0, sizeof(m_To));
        m_To.sin_family = AF_INET;
        m_To.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &m_To.sin_addr);
        // With a source address, the socket is bound to it with a kernel-chosen port, and
        // multicast leaves through that address's interface; otherwise multicast goes out on
        // loopback.
        if (!from.empty())
        {
            sockaddr_in local;
            memset(&local, 0, sizeof(local));
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            in_addr interfaceAddress = local.sin_addr;
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
        }
        else
        {
            in_addr loopback;
            inet_pton(AF_INET, "127.0.0.1", &loopback);
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
        }
        const int on = 1;
        // Multicast loopback is on so receivers on this host get the datagrams.
        setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
    }

    ~TsSender()
    {
        close(m_Fd);
    }

    TsSender(const TsSender&) = delete;
    TsSender& operator=(const TsSender&) = delete;

    // The next RTP sequence number jumps by `skip` (a loss as the receiver sees it).
    void SkipSequence(uint16_t skip)
    {
        // For example, if the next sequence would be 1000, SkipSequence(5) makes the next header
        // carry 1005, as if five datagrams were lost.
        m_RtpSequence = static_cast<uint16_t>(m_RtpSequence + skip);
    }

    void Send()
    {
        std::string datagram;
        if (m_Rtp)
        {
            unsigned char header[12] = {0x80, 33, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
            header[2] = static_cast<unsigned char>(m_RtpSequence >> 8);
            header[3] = static_cast<unsigned char>(m_RtpSequence & 0xFF);
            // The timestamp follows the sequence number at 900 per datagram, so sequence 1000
            // gives 900000.
            const uint32_t stamp = m_RtpSequence * 900u;
            header[4] = static_cast<unsigned char>(stamp >> 24);
            header[5] = static_cast<unsigned char>(stamp >> 16);
            header[6] = static_cast<unsigned char>(stamp >> 8);
            header[7] = static_cast<unsigned char>(stamp);
            ++m_RtpSequence;
            datagram.append(reinterpret_cast<const char*>(header), sizeof(header));
        }
        for (unsigned int i = 0; i < m_Packets; ++i)
        {
            m_Generator.Append(datagram);
        }
        SendRaw(datagram);
    }

    void SendRaw(const std::string& bytes)
    {
        // Sends the bytes as they are, for datagrams a test builds by hand.
        sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof(m_To));
    }

private:
    TsGenerator m_Generator;
    unsigned int m_Packets;
    bool m_Rtp;
    uint16_t m_RtpSequence = 1000;
    int m_Fd = -1;
    sockaddr_in m_To;
};

// A UDP socket bound to a port (and joined to a group when one is given) that collects what
// arrives.
class UdpReceiver
{
public:
    explicit UdpReceiver(uint16_t port, const std::string& group = "", const std::string& interfaceAddress = "")
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        // SO_REUSEADDR lets several receivers in one test bind the same port, and the 8 MiB
        // receive buffer (8 << 20) holds bursts until the test reads them.
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const int size = 8 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in local;
        memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (!group.empty())
        {
            ip_mreq request;
            inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
            // The group is joined on any interface unless an interface address is given.
            request.imr_interface.s_addr = htonl(INADDR_ANY);
            if (!interfaceAddress.empty())
            {
                inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
            }
            setsockopt(m_Fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        }
    }

    ~UdpReceiver()
    {
        close(m_Fd);
    }

    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Waits up to `timeoutMs` for one datagram; empty when none came.
    std::string Receive(int timeoutMs)
    {
        pollfd waitFor = {m_Fd, POLLIN, 0};
        // A timeout (0) and an error (negative) both give the empty string, as does an empty or
        // failed read, so an empty datagram looks like none.
        if (poll(&waitFor, 1, timeoutMs) <= 0)
        {
            return std::string();
        }
        // 65536 bytes hold any UDP datagram.
        char buffer[65536];
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        const ssize_t n = recvfrom(m_Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0)
        {
            return std::string();
        }
        m_LastFrom = from;
        return std::string(buffer, static_cast<size_t>(n));
    }

    // Drops whatever is queued.
    void Drain()
    {
        // Receive(0) polls without waiting, so the loop stops at the first empty read.
        while (!Receive(0).empty())
        {
        }
    }

    std::string LastSource() const
    {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &m_LastFrom.sin_addr, text, sizeof(text));
        return text;
    }
    uint16_t LastSourcePort() const
    {
        return ntohs(m_LastFrom.sin_port);
    }

private:
    int m_Fd = -1;
    sockaddr_in m_LastFrom = {};
};

inline uint16_t PidOf(const std::string& packet, size_t offset = 0)
{
    // Reads the 13-bit PID of the TS packet at offset: for example 12 to skip an RTP header, or
    // 188*k for the k-th packet of a plain datagram. The string must hold at least offset+3 bytes.
    return static_cast<uint16_t>(((static_cast<unsigned char>(packet[offset + 1]) & 0x1F) << 8) |
                                 static_cast<unsigned char>(packet[offset + 2]));
}
} // namespace MpegIpTest
