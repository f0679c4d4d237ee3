#include "QorTsNetEncapsulator.h"

#include "QorNetTools.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace Qor
{
namespace
{
constexpr unsigned int ETH_SIZE = EthFrame::HEADER_SIZE;
constexpr unsigned int IP_SIZE = IpPacket::HEADER_SIZE;
constexpr unsigned int UDP_SIZE = IpPacket::UDP_HEADER_SIZE;
constexpr unsigned int RTP_SIZE = 12;
constexpr unsigned int MAX_DATAGRAM_BYTES =
    ETH_SIZE + IP_SIZE + UDP_SIZE + RTP_SIZE + TsNetEncapsulator::MAX_TS_PER_DATAGRAM * TsPacket::SIZE;
// Frames wait in the output until their send time; the pool grows to cover that backlog.
constexpr unsigned int POOL_CHUNK = 512;
constexpr unsigned int POOL_MAX = 32768;

uint16_t RandomStart()
{
    std::random_device device;
    return static_cast<uint16_t>(device());
}
} // namespace

TsNetEncapsulator::TsNetEncapsulator()
    : m_TpPerPacket(MAX_TS_PER_DATAGRAM)
    // The first chunk comes with the first datagram: an output that never sends (a destination
    // named by a route but not fed) holds no buffers.
    , m_Pool(POOL_CHUNK, MAX_DATAGRAM_BYTES, POOL_MAX, false)
    , m_Count(0)
    , m_FirstTime(0)
    , m_LastTime(0)
    , m_RtpSequence(RandomStart())
    , m_IpIdentification(RandomStart())
    , m_Frames(0)
    , m_Drops(0)
{
}

TsNetEncapsulator::~TsNetEncapsulator()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Clear();
}

void TsNetEncapsulator::ConfigureEncapsulator(const EncapConfig_t& config)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Config = config;
}

EncapConfig_t TsNetEncapsulator::GetConfig() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Config;
}

void TsNetEncapsulator::SetTpPerPacket(unsigned int count)
{
    if (count < 1)
    {
        count = 1;
    }
    if (count > MAX_TS_PER_DATAGRAM)
    {
        count = MAX_TS_PER_DATAGRAM;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_TpPerPacket = count;
    if (m_Count >= m_TpPerPacket)
    {
        SendCurrent();
    }
}

unsigned int TsNetEncapsulator::GetTpPerPacket() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_TpPerPacket;
}

void TsNetEncapsulator::AddPacket(const TsPacket& packet, unsigned long time)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    AddPacketLocked(packet, MediaTicks_t(time));
}

void TsNetEncapsulator::AddPackets(const TsPacketSpan& packets, unsigned long time)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    for (const TsPacket& packet : packets)
    {
        AddPacketLocked(packet, MediaTicks_t(time));
    }
}

void TsNetEncapsulator::AddPacketLocked(const TsPacket& packet, MediaTicks_t sendTime)
{
    if (packet.GetSize() != TsPacket::SIZE)
    {
        return;
    }
    if (m_Count != 0 && sendTime > m_FirstTime && sendTime.m_Value - m_FirstTime.m_Value > MAX_DATAGRAM_SPAN.m_Value)
    {
        // Its packets were due long ago, but it was not known to be complete until now: it
        // leaves with this packet, not at its own time, which an output would take as a frame
        // too late to send (the last packets before a stall or a source switch).
        SendCurrent(sendTime);
    }
    if (m_Count == 0)
    {
        if (!m_Pool.GetBuffer(m_Buffer))
        {
            ++m_Drops;
            return;
        }
        m_FirstTime = sendTime;
    }
    const unsigned int offset = ETH_SIZE + IP_SIZE + UDP_SIZE + RTP_SIZE + m_Count * TsPacket::SIZE;
    std::memcpy(m_Buffer.GetData() + offset, packet.GetBytes(), TsPacket::SIZE);
    m_LastTime = sendTime;
    if (++m_Count >= m_TpPerPacket)
    {
        SendCurrent();
    }
}

void TsNetEncapsulator::Flush()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    SendCurrent();
}

// The payload was written leaving room for an RTP header; for UDP the headers move up by
// those 12 bytes instead of moving the packets down.
void TsNetEncapsulator::SendCurrent(MediaTicks_t notBefore)
{
    if (m_Count == 0)
    {
        return;
    }
    const bool rtp = m_Config.m_Encapsulation == IP_ENCAPSULATION_RTP;
    const unsigned int payload = m_Count * TsPacket::SIZE;
    const unsigned int start = rtp ? 0 : RTP_SIZE;
    unsigned char* frame = m_Buffer.GetData() + start;
    unsigned char* ip = frame + ETH_SIZE;
    unsigned char* udp = ip + IP_SIZE;
    const unsigned int udpLength = UDP_SIZE + (rtp ? RTP_SIZE : 0) + payload;
    const MediaTicks_t time = m_Config.m_UseLastTimestamp ? m_LastTime : m_FirstTime;

    if (rtp)
    {
        unsigned char* header = udp + UDP_SIZE;
        header[0] = 0x80; // version 2, no padding, extension or CSRC
        header[1] = RTP_PAYLOAD_TYPE_MP2T;
        Net::Put16(header + 2, m_RtpSequence++);
        Net::Put32(header + 4, ToRtp90k(time));
        Net::Put32(header + 8, m_Config.m_Ssrc);
    }

    Net::Put16(udp, m_Config.m_SourcePort);
    Net::Put16(udp + 2, m_Config.m_DestinationPort);
    Net::Put16(udp + 4, static_cast<uint16_t>(udpLength));
    Net::Put16(udp + 6, 0);
    Net::Put16(udp + 6, Net::UdpChecksum(m_Config.m_SourceIp, m_Config.m_DestinationIp, udp, udpLength));

    IpPacket::WriteHeader(ip, m_Config.m_SourceIp, m_Config.m_DestinationIp, IpPacket::PROTOCOL_UDP,
                          static_cast<uint16_t>(IP_SIZE + udpLength), m_IpIdentification++, DEFAULT_TTL, 0);

    EthFrame ethFrame(m_Buffer.SubSlice(start, ETH_SIZE + IP_SIZE + udpLength), ETH_SIZE + IP_SIZE + udpLength);
    ethFrame.SetEthernetHeader(m_Config.m_DestinationMac, m_Config.m_SourceMac, EthFrame::ETHERTYPE_IPV4);
    ethFrame.SetSendTime(ToMicros(std::max(time, notBefore)));

    m_Buffer.Reset();
    m_Count = 0;
    ++m_Frames;
    m_Delegate(ethFrame);
}

void TsNetEncapsulator::Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Subscribe(functor);
}

void TsNetEncapsulator::Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Unsubscribe(functor);
}

uint64_t TsNetEncapsulator::GetFrameCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Frames;
}

uint64_t TsNetEncapsulator::GetDropCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Drops;
}
} // namespace Qor
