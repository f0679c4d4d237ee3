#pragma once
// Builders shared by the network tests: transport-stream payloads that say which datagram they
// came from, RTP and SMPTE 2022-1 FEC datagrams written from the standards' layouts, a UDP
// sender, and an input's configuration on the loopback interface.

#include "QorTsInputIp.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NetTest {

using Bytes = std::vector<unsigned char>;

// An input's (or a path's) configuration: 127.0.0.1 on the loopback interface, at `port`.
inline Qor::IpPayloadReceive::IpConfig_t LoopbackConfig(uint16_t port)
{
    Qor::IpPayloadReceive::IpConfig_t config;
    config.m_InterfaceName = "lo";
    config.m_IpAddress = Zu::CIpAddress("127.0.0.1");
    config.m_Port = port;
    return config;
}

inline void Put16(unsigned char* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
inline void Put32(unsigned char* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v & 0xFF; }
inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// `count` TS packets on PID 0x100; bytes 4-7 of each hold the datagram's number and byte 8 the
// packet's index in it, the rest a pattern, so a receiver can tell exactly what it got.
inline Bytes TsPayload(uint32_t datagram, unsigned int count = 7)
{
    Bytes out(count * 188);
    for (unsigned int i = 0; i < count; ++i) {
        unsigned char* p = out.data() + i * 188;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x10 | ((datagram * count + i) & 0x0F);
        Put32(p + 4, datagram);
        p[8] = static_cast<unsigned char>(i);
        for (int k = 9; k < 188; ++k)
            p[k] = static_cast<unsigned char>(datagram * 31 + i * 7 + k);
    }
    return out;
}

// Datagram number and index of a packet made by TsPayload.
inline uint32_t DatagramOf(const unsigned char* packet) { return Get32(packet + 4); }

// RFC 3550 fixed header (V=2, no padding/extension/CSRC, M=0) and the payload.
inline Bytes Rtp(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, uint8_t payloadType, const Bytes& payload)
{
    Bytes out(12 + payload.size());
    out[0] = 0x80;
    out[1] = payloadType & 0x7F;
    Put16(&out[2], sequence);
    Put32(&out[4], timestamp);
    Put32(&out[8], ssrc);
    std::memcpy(out.data() + 12, payload.data(), payload.size());
    return out;
}

// A SMPTE 2022-1 FEC datagram protecting the media datagrams `protectedPackets` (whole RTP
// datagrams, all with the 12-byte header): RTP header (PT 96), then the FEC header (SNBase,
// length recovery, E=1, PT recovery, mask 0, TS recovery, N=0, D, type 0, index 0, offset, NA,
// SNBase ext 0), then the XOR of the bytes after each media RTP header, zero padded.
inline Bytes Fec(uint16_t fecSequence, const std::vector<Bytes>& protectedPackets, bool row, uint8_t offset)
{
    size_t longest = 0;
    for (const auto& p : protectedPackets)
        longest = std::max(longest, p.size() - 12);
    Bytes out(12 + 16 + longest, 0);
    out[0] = 0x80;
    out[1] = 96;
    Put16(&out[2], fecSequence);
    unsigned char* fec = out.data() + 12;
    uint16_t lengthRecovery = 0;
    uint8_t ptRecovery = 0;
    uint32_t tsRecovery = 0;
    for (const auto& p : protectedPackets) {
        lengthRecovery ^= static_cast<uint16_t>(p.size() - 12);
        ptRecovery ^= p[1] & 0x7F;
        tsRecovery ^= Get32(&p[4]);
        for (size_t k = 12; k < p.size(); ++k)
            fec[16 + k - 12] ^= p[k];
    }
    Put16(fec, Get16(&protectedPackets.front()[2]));
    Put16(fec + 2, lengthRecovery);
    fec[4] = 0x80 | ptRecovery;
    Put32(fec + 8, tsRecovery);
    fec[12] = row ? 0x40 : 0x00;
    fec[13] = offset;
    fec[14] = static_cast<uint8_t>(protectedPackets.size());
    fec[15] = 0;
    return out;
}

// RFC 1071 the plain way: 16-bit big-endian words added with end-around carry, one at a time.
inline uint16_t OnesComplement(const Bytes& bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const uint32_t word = (uint32_t(bytes[i]) << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The UDP checksum of an IPv4 packet (header at ip[0]) checks out: 0 over pseudo header and datagram.
inline bool UdpChecksumOk(const unsigned char* ip)
{
    const size_t header = (ip[0] & 0x0F) * 4;
    const unsigned char* udp = ip + header;
    const size_t length = Get16(udp + 4);
    Bytes pseudo(ip + 12, ip + 20);
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(static_cast<unsigned char>(length >> 8));
    pseudo.push_back(static_cast<unsigned char>(length));
    pseudo.insert(pseudo.end(), udp, udp + length);
    return Get16(udp + 6) != 0 && OnesComplement(pseudo) == 0;
}

class UdpSender {
public:
    explicit UdpSender(const std::string& sourceIp = "")
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (!sourceIp.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, sourceIp.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            in_addr interface{};
            inet_pton(AF_INET, sourceIp.c_str(), &interface);
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface));
        }
    }
    ~UdpSender() { close(m_Fd); }
    bool Send(const std::string& ip, uint16_t port, const Bytes& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        return sendto(m_Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(data.size());
    }

private:
    int m_Fd;
};

// Whether this process may give a thread real-time priority (root, or CAP_SYS_NICE).
inline bool MayUseRealTime()
{
    bool may = false;
    std::thread probe([&may] {
        sched_param param{};
        param.sched_priority = 1;
        may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return may;
}

} // namespace NetTest
