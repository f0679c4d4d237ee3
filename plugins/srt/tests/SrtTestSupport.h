#pragma once
// Helpers of the SRT plug-in tests: configurations on loopback, short engine waits, a packet
// collector, waits on a condition with a generous limit, and the peer programs.

#include "HaivisionSrtModule.h"
#include "HaivisionSrtRtp.h"
#include "HaivisionSrtTsInput.h"
#include "HaivisionSrtTsOutput.h"
#include "HaivisionTimings.h"

#include "QorTsPacket.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SrtTest
{
typedef std::vector<unsigned char> Bytes;

// Waits that keep tests short; the defaults of the engines are seconds.
inline HaivisionTimings_t FastTimings()
{
    HaivisionTimings_t timings;
    timings.reconfigurePause = 50;
    timings.bondedCallerPause = 20;
    timings.retryPause = 100;
    timings.checkInterval = 100;
    timings.reestablishInterval = 300;
    timings.sleepNap = 10;
    return timings;
}

// Polls `condition` every 10 ms for up to `ms`; true as soon as it holds.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

inline Qor::SrtLinkConfig_t Link(const std::string& local, uint16_t localPort, const std::string& remote,
                                 uint16_t remotePort, uint16_t weight = 0)
{
    Qor::SrtLinkConfig_t link;
    link.nic = "lo";
    link.localIp = Zu::CIpAddress(local);
    link.localPort = localPort;
    link.remoteIp = Zu::CIpAddress(remote);
    link.remotePort = remotePort;
    link.weight = weight;
    return link;
}

inline Qor::SrtInputConfig_t ListenerInput(uint16_t port, const std::string& address = "127.0.0.1")
{
    Qor::SrtInputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_LISTENER;
    config.links[1] = Link(address, port, "0.0.0.0", 0);
    return config;
}

inline Qor::SrtOutputConfig_t CallerOutput(uint16_t port, const std::string& address = "127.0.0.1")
{
    Qor::SrtOutputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_CALLER;
    config.discoveryTimeout = 1000;
    config.links[1] = Link("0.0.0.0", 0, address, port);
    return config;
}

inline Qor::SrtInputConfig_t CallerInput(uint16_t port, const std::string& address = "127.0.0.1")
{
    Qor::SrtInputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_CALLER;
    config.discoveryTimeout = 1000;
    config.links[1] = Link("0.0.0.0", 0, address, port);
    return config;
}

inline Qor::SrtOutputConfig_t ListenerOutput(uint16_t port, const std::string& address = "127.0.0.1")
{
    Qor::SrtOutputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_LISTENER;
    config.links[1] = Link(address, port, "0.0.0.0", 0);
    return config;
}

inline uint16_t FreeUdpPort()
{
    return TestSupport::FreePort(SOCK_DGRAM);
}

// A 188-byte packet of the PID with the continuity counter `cc` and a running pattern.
inline Zu::CSlice<unsigned char> MakeTsPacket(uint16_t pid, uint8_t cc, uint32_t serial)
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    std::memset(data.GetData(), 0xFF, Qor::TsPacket::SIZE);
    data[0] = 0x47;
    data[1] = static_cast<unsigned char>((pid >> 8) & 0x1F);
    data[2] = static_cast<unsigned char>(pid);
    data[3] = static_cast<unsigned char>(0x10 | (cc & 0x0F));
    data[4] = static_cast<unsigned char>(serial >> 24);
    data[5] = static_cast<unsigned char>(serial >> 16);
    data[6] = static_cast<unsigned char>(serial >> 8);
    data[7] = static_cast<unsigned char>(serial);
    return data;
}

inline uint32_t SerialOf(const unsigned char* packet)
{
    return (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
           (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
}

// Collects what an input delivers. The input delivers on its own thread until it is destroyed:
// declare the collector before the input, so that it outlives it.
class Collector
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Bytes.insert(m_Bytes.end(), packet.GetBytes(), packet.GetBytes() + packet.GetSize());
        ++m_Packets;
    }

    // The run subscriber's view of the same packets: their bytes, and how many came in each call.
    void OnRun(const Qor::TsPacketSpan& packets)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const Qor::TsPacket& packet : packets)
        {
            m_RunBytes.insert(m_RunBytes.end(), packet.GetBytes(), packet.GetBytes() + packet.GetSize());
        }
        m_RunSizes.push_back(packets.size());
    }

    void OnTpPerSrt(unsigned long count)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_TpPerSrt.push_back(count);
    }

    void OnRtp(const Qor::RtpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Rtp.push_back(Bytes(packet.GetData().begin(), packet.GetData().end()));
    }

    size_t Packets()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Packets;
    }

    Bytes GetBytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }

    Bytes RunBytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_RunBytes;
    }

    std::vector<size_t> RunSizes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_RunSizes;
    }

    std::vector<unsigned long> TpPerSrt()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_TpPerSrt;
    }

    std::vector<Bytes> Rtp()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Rtp;
    }

    void Attach(HaivisionSrtTsInput& input)
    {
        input.Subscribe(Zu::MakeFunctor<&Collector::OnPacket>(this));
        input.SubscribeRuns(Zu::MakeFunctor<&Collector::OnRun>(this));
        input.SubscribeTpPerSrtPacket(Zu::MakeFunctor<&Collector::OnTpPerSrt>(this));
        input.SubscribeSrtRtpPacket(Zu::MakeFunctor<&Collector::OnRtp>(this));
    }

private:
    std::mutex m_Lock;
    Bytes m_Bytes;
    size_t m_Packets = 0;
    Bytes m_RunBytes;
    std::vector<size_t> m_RunSizes;
    std::vector<unsigned long> m_TpPerSrt;
    std::vector<Bytes> m_Rtp;
};

// A UDP receiver on 127.0.0.1 that keeps every datagram (the far side of srt-live-transmit).
class UdpSink
{
public:
    explicit UdpSink(uint16_t port, const std::string& address = "127.0.0.1")
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        TestSupport::SetReceiveBuffer(m_Fd, 8 * 1024 * 1024);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        m_Ok = bind(m_Fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
        timeval tv{0, 50000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_Thread = std::thread([this] { Run(); });
    }

    ~UdpSink()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }

    bool Ok() const
    {
        return m_Ok;
    }

    Bytes GetBytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes.size();
    }

    std::vector<size_t> Datagrams()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Sizes;
    }

private:
    void Run()
    {
        unsigned char buffer[2048];
        while (!m_Stop)
        {
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Bytes.insert(m_Bytes.end(), buffer, buffer + n);
                m_Sizes.push_back(static_cast<size_t>(n));
            }
        }
    }

    int m_Fd = -1;
    bool m_Ok = false;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    Bytes m_Bytes;
    std::vector<size_t> m_Sizes;
    std::thread m_Thread;
};

// Sends datagrams to 127.0.0.1:port (the near side of srt-live-transmit).
inline void SendUdp(uint16_t port, const unsigned char* data, size_t size, const std::string& address = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    close(fd);
}

inline std::string DebianLiveTransmit()
{
    return "/usr/bin/srt-live-transmit";
}

// The bonded peer: libsrt's own live test program, built with socket groups beside the
// libsrt the plug-in links (srt-live-transmit of this version makes no groups).
inline std::string BondingPeer()
{
    return std::string(QOR_SRT_PREFIX) + "/bin/srt-test-live";
}

inline std::string Srt(uint16_t port, const std::string& query)
{
    return "srt://127.0.0.1:" + std::to_string(port) + "?" + query;
}

inline std::string ListenUri(uint16_t port, const std::string& query)
{
    return "srt://:" + std::to_string(port) + "?mode=listener" + (query.empty() ? "" : "&" + query);
}

inline std::string Udp(uint16_t port)
{
    return "udp://127.0.0.1:" + std::to_string(port);
}

inline TestSupport::Process LiveTransmit(const std::string& in, const std::string& out,
                                  const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {DebianLiveTransmit(), "-q", "-loglevel:fatal"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(in);
    args.push_back(out);
    return TestSupport::Process(args);
}

// `count` TS packets with serial numbers from `first`, PID 0x100, as one byte run.
inline Bytes TsRun(uint32_t first, uint32_t count)
{
    Bytes out;
    for (uint32_t i = 0; i < count; ++i)
    {
        const Zu::CSlice<unsigned char> packet = MakeTsPacket(0x100, static_cast<uint8_t>(first + i), first + i);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}
// Tests with the module as in the server: it installs the log handler that routes
// wrong-passphrase reports to their listener.
class WithModule : public ::testing::Test
{
protected:
    HaivisionSrtModule m_Module;
};

inline bool Connected(HaivisionBaseOutput& output)
{
    return output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
}

inline bool Connected(HaivisionBaseInput& input)
{
    return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
}

// srt-live-transmit forwards from UDP only once its own connection is up: sends `run` to its
// UDP port until the collector has something, then waits for the whole run (the input hands a
// message on one packet at a time). A run sent before the peer was up may still come first,
// so more than one run can arrive.
inline bool Prime(uint16_t udp, Collector& collector, const Bytes& run)
{
    for (int i = 0; i < 50 && collector.Packets() == 0; ++i)
    {
        SendUdp(udp, run.data(), run.size());
        WaitFor([&] { return collector.Packets() != 0; }, 100);
    }
    return WaitFor([&] { return collector.Packets() * Qor::TsPacket::SIZE >= run.size(); });
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace SrtTest
