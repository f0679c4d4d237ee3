#pragma once
// What the Zixi plug-in tests share: packets, a packet collector, and configurations aimed at the
// test broker (ZixiTestSupport.h).

#include "ZixiTestSupport.h"

#include "QorTsPacket.h"
#include "QorZixi.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace ZixiTest
{
typedef std::vector<unsigned char> Bytes;

// A 188-byte packet with the sync byte, the PID and a marker byte that tells packets apart.
inline Qor::TsPacket MakePacket(uint16_t pid, unsigned char marker)
{
    Zu::CSlice<unsigned char> bytes(Qor::TsPacket::SIZE);
    std::fill(bytes.GetData(), bytes.GetData() + Qor::TsPacket::SIZE, marker);
    bytes.GetData()[0] = Qor::TsPacket::SYNC_BYTE;
    bytes.GetData()[1] = static_cast<unsigned char>(pid >> 8);
    bytes.GetData()[2] = static_cast<unsigned char>(pid);
    bytes.GetData()[3] = 0x10;
    return Qor::TsPacket(bytes);
}

// The packets of a transport-stream file of the framework's test data.
inline std::vector<Bytes> ReadTsFile(const std::string& name)
{
    const char* top = std::getenv("QOR_SOURCE_DIR");
    std::ifstream file(std::string(top != nullptr ? top : ".") + "/platform/qor/tests/data/" + name, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Bytes> packets;
    for (size_t at = 0; at + Qor::TsPacket::SIZE <= all.size(); at += Qor::TsPacket::SIZE)
    {
        packets.emplace_back(all.begin() + at, all.begin() + at + Qor::TsPacket::SIZE);
    }
    return packets;
}

// One frame of `packets` packets marked `marker`, `marker + 1`, ..., with `extra` bytes after.
inline void SendPackets(Feeder& feeder, int packets, unsigned char marker = 1, size_t extra = 0)
{
    std::string frame;
    for (int i = 0; i < packets; ++i)
    {
        const Qor::TsPacket packet = MakePacket(0x100, static_cast<unsigned char>(marker + i));
        frame.append(reinterpret_cast<const char*>(packet.GetBytes()), Qor::TsPacket::SIZE);
    }
    frame.append(extra, 'x');
    feeder.Send(frame);
}

inline Qor::TsPacket ToPacket(const Bytes& bytes)
{
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()));
}

// Keeps every packet delivered to it (any thread).
class Collector
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
    }
    // As a run subscriber: the same packets, and how many came in each call.
    void OnRun(const Qor::TsPacketSpan& packets)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const Qor::TsPacket& packet : packets)
        {
            m_Packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
        }
        m_RunSizes.push_back(packets.size());
    }
    std::vector<size_t> RunSizes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_RunSizes;
    }
    void OnTpPerPacket(unsigned long count)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_TpPerPacket.push_back(count);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Packets.size();
    }
    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Packets;
    }
    std::vector<unsigned long> TpPerPacket()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_TpPerPacket;
    }

private:
    std::mutex m_Lock;
    std::vector<Bytes> m_Packets;
    std::vector<unsigned long> m_TpPerPacket;
    std::vector<size_t> m_RunSizes;
};

inline Qor::ZixiOutputConfig_t OutputConfig(const std::vector<uint16_t>& ports, const std::string& stream = "cam1")
{
    Qor::ZixiOutputConfig_t config;
    config.m_StreamId = stream;
    config.m_Password = "pw";
    for (uint16_t port : ports)
    {
        Qor::ZixiOutputRemote_t remote;
        remote.m_Host = "127.0.0.1";
        remote.m_Port = port;
        config.m_Remotes.push_back(remote);
    }
    return config;
}

inline Qor::ZixiInputConfig_t InputConfig(const std::vector<uint16_t>& ports, const std::string& stream = "cam1")
{
    Qor::ZixiInputConfig_t config;
    config.m_StreamId = stream;
    config.m_RemoteId = "receiver";
    config.m_Password = "pw";
    for (uint16_t port : ports)
    {
        Qor::ZixiInputRemote_t remote;
        remote.m_Host = "127.0.0.1";
        remote.m_Port = port;
        config.m_Remotes.push_back(remote);
    }
    return config;
}
} // namespace ZixiTest
