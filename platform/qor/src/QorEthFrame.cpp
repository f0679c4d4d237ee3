/*
 * Reads and writes Ethernet, IPv4 and UDP header fields in place over a caller's buffer. EthFrame
 * sees the buffer as a frame, skips an optional VLAN tag, and exposes its payload as an IpPacket.
 * IpPacket checks the version, header length and total length before it serves a payload or a UDP
 * field. Each getter checks the size first and returns 0, null or a default address when the bytes
 * are not there. The checksum helpers leave out the stored checksum field, and WriteHeader builds
 * a fixed 20-byte header.
 */
#include "QorEthFrame.h"

#include "QorNetTools.h"

#include <cstring>

namespace Qor
{
namespace
{
Zu::CMacAddress ReadMac(const unsigned char* p)
{
    // The six bytes are read big-endian, so the first wire byte becomes the most significant byte
    // of the value.
    unsigned long value = 0;
    for (int i = 0; i < 6; ++i)
    {
        value = (value << 8) | p[i];
    }
    return Zu::CMacAddress(value);
}

void WriteMac(unsigned char* p, const Zu::CMacAddress& mac)
{
    const unsigned long value = mac.ToUInt64();
    for (int i = 0; i < 6; ++i)
    {
        p[i] = static_cast<unsigned char>(value >> (8 * (5 - i)));
    }
}
} // namespace

EthFrame::EthFrame()
    : m_Length(0)
    , m_Timestamp(0)
{
}

EthFrame::EthFrame(const Zu::CSlice<unsigned char>& buffer, unsigned long dataLength)
    : m_Buffer(buffer)
    , m_Length(dataLength <= buffer.GetSize() ? dataLength : buffer.GetSize())
    , m_Timestamp(0)
{
}

bool EthFrame::SetDataLength(unsigned long length)
{
    if (length > m_Buffer.GetSize())
    {
        return false;
    }
    m_Length = length;
    return true;
}

Zu::CMacAddress EthFrame::GetDestinationMac() const
{
    return m_Buffer.GetSize() >= 6 ? ReadMac(m_Buffer.GetData()) : Zu::CMacAddress();
}

void EthFrame::SetDestinationMac(const Zu::CMacAddress& mac)
{
    if (m_Buffer.GetSize() >= 6)
    {
        WriteMac(m_Buffer.GetData(), mac);
    }
}

Zu::CMacAddress EthFrame::GetSourceMac() const
{
    return m_Buffer.GetSize() >= 12 ? ReadMac(m_Buffer.GetData() + 6) : Zu::CMacAddress();
}

void EthFrame::SetSourceMac(const Zu::CMacAddress& mac)
{
    if (m_Buffer.GetSize() >= 12)
    {
        WriteMac(m_Buffer.GetData() + 6, mac);
    }
}

bool EthFrame::HasVlanTag() const
{
    // The tag counts only when the buffer holds both the plain header and the tag, and the field
    // at offset 12 is the VLAN type.
    return m_Buffer.GetSize() >= HEADER_SIZE + VLAN_TAG_SIZE && Net::Get16(m_Buffer.GetData() + 12) == ETHERTYPE_VLAN;
}

uint16_t EthFrame::GetVlanTag() const
{
    return HasVlanTag() ? Net::Get16(m_Buffer.GetData() + 14) : 0;
}

uint16_t EthFrame::GetEtherType() const
{
    if (m_Buffer.GetSize() < HEADER_SIZE)
    {
        return 0;
    }
    // With a VLAN tag, the real EtherType sits after the 4-byte tag, at offset 16.
    return HasVlanTag() ? Net::Get16(m_Buffer.GetData() + 16) : Net::Get16(m_Buffer.GetData() + 12);
}

void EthFrame::SetEthernetHeader(const Zu::CMacAddress& destination, const Zu::CMacAddress& source, uint16_t etherType)
{
    if (m_Buffer.GetSize() < HEADER_SIZE)
    {
        return;
    }
    WriteMac(m_Buffer.GetData(), destination);
    WriteMac(m_Buffer.GetData() + 6, source);
    // The EtherType is always written at offset 12, the untagged position.
    Net::Put16(m_Buffer.GetData() + 12, etherType);
}

void EthFrame::SetEtherType(uint16_t etherType)
{
    if (m_Buffer.GetSize() < HEADER_SIZE)
    {
        return;
    }
    Net::Put16(m_Buffer.GetData() + (HasVlanTag() ? 16 : 12), etherType);
}

unsigned char* EthFrame::GetPayload() const
{
    const unsigned int header = GetHeaderSize();
    return m_Buffer.GetSize() >= header ? m_Buffer.GetData() + header : nullptr;
}

unsigned long EthFrame::GetPayloadSize() const
{
    const unsigned int header = GetHeaderSize();
    // The payload size follows the data length, not the buffer size, and is 0 when the length does
    // not exceed the header.
    return m_Length > header ? m_Length - header : 0;
}

IpPacket EthFrame::GetIpPacket() const
{
    if (GetEtherType() != ETHERTYPE_IPV4)
    {
        return IpPacket();
    }
    return IpPacket(GetPayload(), GetPayloadSize());
}

IpPacket::IpPacket()
    : m_pData(nullptr)
    , m_Size(0)
{
}

IpPacket::IpPacket(unsigned char* data, unsigned long size)
    : m_pData(data)
    , m_Size(data != nullptr ? size : 0)
{
}

bool IpPacket::IsValid() const
{
    // The version nibble must be 4; a buffer shorter than the minimum header is rejected before
    // any byte is read.
    if (m_Size < HEADER_SIZE || (m_pData[0] >> 4) != 4)
    {
        return false;
    }
    const unsigned int header = GetHeaderLength();
    const unsigned int total = GetTotalLength();
    // The header must fit inside the total length, and the total length inside the buffer. For
    // 0x45, the header length is 5 * 4 = 20 bytes.
    return header >= HEADER_SIZE && header <= total && total <= m_Size;
}

unsigned int IpPacket::GetHeaderLength() const
{
    return m_Size >= 1 ? (m_pData[0] & 0x0F) * 4u : 0;
}

unsigned int IpPacket::GetTotalLength() const
{
    return m_Size >= 4 ? Net::Get16(m_pData + 2) : 0;
}

unsigned char IpPacket::GetTos() const
{
    return m_Size >= 2 ? m_pData[1] : 0;
}

uint16_t IpPacket::GetIdentification() const
{
    return m_Size >= 6 ? Net::Get16(m_pData + 4) : 0;
}

unsigned char IpPacket::GetTtl() const
{
    return m_Size >= 9 ? m_pData[8] : 0;
}

unsigned char IpPacket::GetProtocol() const
{
    return m_Size >= 10 ? m_pData[9] : 0;
}

Zu::CIpAddress IpPacket::GetSourceIp() const
{
    return m_Size >= 16 ? Zu::CIpAddress(m_pData[12], m_pData[13], m_pData[14], m_pData[15]) : Zu::CIpAddress();
}

Zu::CIpAddress IpPacket::GetDestinationIp() const
{
    return m_Size >= 20 ? Zu::CIpAddress(m_pData[16], m_pData[17], m_pData[18], m_pData[19]) : Zu::CIpAddress();
}

uint16_t IpPacket::GetHeaderChecksum() const
{
    return m_Size >= 12 ? Net::Get16(m_pData + 10) : 0;
}

uint16_t IpPacket::CalculateHeaderChecksum() const
{
    if (!IsValid())
    {
        return 0;
    }
    // Bytes 10 and 11, the stored checksum, are left out of the sum, so the result can be compared
    // with GetHeaderChecksum.
    uint64_t sum = Net::ChecksumAdd(m_pData, 10);
    sum = Net::ChecksumAdd(m_pData + 12, GetHeaderLength() - 12, sum);
    return Net::ChecksumFinish(sum);
}

bool IpPacket::IsHeaderChecksumValid() const
{
    // Summing the whole header, including a correct stored checksum, gives 0.
    return IsValid() && Net::InternetChecksum(m_pData, GetHeaderLength()) == 0;
}

unsigned char* IpPacket::GetPayload() const
{
    return IsValid() ? m_pData + GetHeaderLength() : nullptr;
}

unsigned long IpPacket::GetPayloadSize() const
{
    // The total length field sets the size, so any bytes after it, such as Ethernet padding, are
    // excluded.
    return IsValid() ? GetTotalLength() - GetHeaderLength() : 0;
}

bool IpPacket::IsUdp() const
{
    if (!IsValid() || GetProtocol() != PROTOCOL_UDP || GetPayloadSize() < UDP_HEADER_SIZE)
    {
        return false;
    }
    const uint16_t length = Net::Get16(GetPayload() + 4);
    // The UDP length field must cover at least the 8-byte UDP header and fit inside the IP
    // payload.
    return length >= UDP_HEADER_SIZE && length <= GetPayloadSize();
}

uint16_t IpPacket::GetUdpSourcePort() const
{
    return IsUdp() ? Net::Get16(GetPayload()) : 0;
}

uint16_t IpPacket::GetUdpDestinationPort() const
{
    return IsUdp() ? Net::Get16(GetPayload() + 2) : 0;
}

uint16_t IpPacket::GetUdpLength() const
{
    return IsUdp() ? Net::Get16(GetPayload() + 4) : 0;
}

uint16_t IpPacket::GetUdpChecksum() const
{
    return IsUdp() ? Net::Get16(GetPayload() + 6) : 0;
}

uint16_t IpPacket::CalculateUdpChecksum() const
{
    if (!IsUdp())
    {
        return 0;
    }
    const unsigned char* udp = GetPayload();
    const size_t length = GetUdpLength();
    // The pseudo-header adds the source and destination addresses, the protocol and the UDP
    // length. Bytes 6 and 7, the stored checksum, are skipped in the UDP header.
    uint64_t sum = GetSourceIp().GetIpInt();
    sum += GetDestinationIp().GetIpInt();
    sum += PROTOCOL_UDP;
    sum += length;
    sum = Net::ChecksumAdd(udp, 6, sum);
    sum = Net::ChecksumAdd(udp + 8, length - 8, sum);
    const uint16_t result = Net::ChecksumFinish(sum);
    // A computed zero is returned as 0xFFFF, because zero in the field means no checksum was sent.
    return result == 0 ? 0xFFFF : result;
}

bool IpPacket::IsUdpChecksumValid() const
{
    if (!IsUdp())
    {
        return false;
    }
    // A zero checksum field means the sender sent none, so it is accepted.
    return GetUdpChecksum() == 0 || GetUdpChecksum() == CalculateUdpChecksum();
}

unsigned char* IpPacket::GetUdpPayload() const
{
    return IsUdp() ? GetPayload() + UDP_HEADER_SIZE : nullptr;
}

unsigned long IpPacket::GetUdpPayloadSize() const
{
    return IsUdp() ? GetUdpLength() - UDP_HEADER_SIZE : 0;
}

void IpPacket::WriteHeader(unsigned char* header, const Zu::CIpAddress& source, const Zu::CIpAddress& destination,
                           unsigned char protocol, uint16_t totalLength, uint16_t identification, unsigned char ttl,
                           unsigned char tos)
{
    // 0x45 means version 4 with a five-word, 20-byte header and no options.
    header[0] = 0x45;
    header[1] = tos;
    Net::Put16(header + 2, totalLength);
    Net::Put16(header + 4, identification);
    Net::Put16(header + 6, 0x4000); // Don't Fragment, offset 0
    header[8] = ttl;
    header[9] = protocol;
    // The checksum field is zeroed first, so the sum over the header does not include stale bytes;
    // the result is then written into the same field.
    Net::Put16(header + 10, 0);
    Net::Put32(header + 12, source.GetIpInt());
    Net::Put32(header + 16, destination.GetIpInt());
    Net::Put16(header + 10, Net::InternetChecksum(header, HEADER_SIZE));
}
} // namespace Qor
