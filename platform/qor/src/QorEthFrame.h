#ifndef QOR_ETH_FRAME_H
#define QOR_ETH_FRAME_H

// One Ethernet frame over a shared buffer (normally a BufferPool buffer), with its send or
// capture time.
//
// Time unit: the timestamp is in microseconds of the monotonic clock (Zu::Time::GetTicks1M)
// when the frame is to be sent (it is the PreciseScheduler's due time), and the capture time
// in microseconds for captured or file frames. Media times elsewhere are 27 MHz ticks of the
// same clock; TsNetEncapsulator divides by 27.
//
// A frame is a small value: copying it shares the bytes. GetData() is the view that goes to
// the wire.

#include "QorTimeUnits.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
class IpPacket;

class EthFrame
{
public:
    static constexpr unsigned int HEADER_SIZE = 14;      // destination, source, EtherType
    static constexpr unsigned int VLAN_TAG_SIZE = 4;     // 802.1Q tag between source and type
    static constexpr unsigned int MAX_FRAME_SIZE = 9022; // jumbo frame with a VLAN tag
    static constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
    static constexpr uint16_t ETHERTYPE_ARP = 0x0806;
    static constexpr uint16_t ETHERTYPE_VLAN = 0x8100;

    EthFrame();
    // A frame over the whole of `buffer` holding `dataLength` valid bytes (clipped to the
    // buffer), timestamp 0.
    explicit EthFrame(const Zu::CSlice<unsigned char>& buffer, unsigned long dataLength = 0);

    bool IsValid() const { return m_Buffer.GetData() != nullptr; }

    // The valid bytes, sharing the buffer.
    Zu::CSlice<unsigned char> GetData() const { return m_Buffer.Head(m_Length); }
    const Zu::CSlice<unsigned char>& GetBuffer() const { return m_Buffer; }
    unsigned char* GetBytes() const { return m_Buffer.GetData(); }
    unsigned long GetDataLength() const { return m_Length; }
    unsigned long GetCapacity() const { return m_Buffer.GetSize(); }
    // False (and no change) when the length exceeds the buffer.
    bool SetDataLength(unsigned long length);

    unsigned long GetTimestamp() const { return m_Timestamp; }
    void SetTimestamp(unsigned long microseconds) { m_Timestamp = microseconds; }
    // The same time, typed: when the frame is to be sent.
    Micros_t GetSendTime() const { return Micros_t(m_Timestamp); }
    void SetSendTime(Micros_t time) { m_Timestamp = static_cast<unsigned long>(time.m_Value); }

    // Ethernet header. The setters need a buffer of at least GetHeaderSize() bytes.
    Zu::CMacAddress GetDestinationMac() const;
    void SetDestinationMac(const Zu::CMacAddress& mac);
    Zu::CMacAddress GetSourceMac() const;
    void SetSourceMac(const Zu::CMacAddress& mac);
    bool HasVlanTag() const;
    uint16_t GetVlanTag() const; // the tag control word (priority, DEI, VLAN id); 0 without a tag
    // The EtherType after the VLAN tag, if any.
    uint16_t GetEtherType() const;
    // Writes an untagged header: destination, source, EtherType.
    void SetEthernetHeader(const Zu::CMacAddress& destination, const Zu::CMacAddress& source, uint16_t etherType);
    // Writes the EtherType in place (after the tag when there is one).
    void SetEtherType(uint16_t etherType);
    unsigned int GetHeaderSize() const { return HasVlanTag() ? HEADER_SIZE + VLAN_TAG_SIZE : HEADER_SIZE; }

    unsigned char* GetPayload() const;
    unsigned long GetPayloadSize() const;

    // The IPv4 packet carried by the frame (an invalid view for other EtherTypes).
    IpPacket GetIpPacket() const;

private:
    Zu::CSlice<unsigned char> m_Buffer;
    unsigned long m_Length;
    unsigned long m_Timestamp;
};

// A view of an IPv4 packet (RFC 791) and, for UDP (RFC 768), of its datagram. It does not own
// the bytes; the frame or slice it came from must stay alive.
class IpPacket
{
public:
    static constexpr unsigned int HEADER_SIZE = 20; // without options
    static constexpr unsigned int UDP_HEADER_SIZE = 8;
    static constexpr unsigned char PROTOCOL_UDP = 17;

    IpPacket();
    IpPacket(unsigned char* data, unsigned long size);

    // Version 4, a header length of at least 20 bytes that fits, a total length that fits.
    bool IsValid() const;
    unsigned int GetHeaderLength() const;
    unsigned int GetTotalLength() const;
    unsigned char GetTos() const;
    uint16_t GetIdentification() const;
    unsigned char GetTtl() const;
    unsigned char GetProtocol() const;
    Zu::CIpAddress GetSourceIp() const;
    Zu::CIpAddress GetDestinationIp() const;
    uint16_t GetHeaderChecksum() const;
    uint16_t CalculateHeaderChecksum() const; // over the header with the field taken as 0
    bool IsHeaderChecksumValid() const;
    unsigned char* GetPayload() const;
    unsigned long GetPayloadSize() const;

    bool IsUdp() const;
    uint16_t GetUdpSourcePort() const;
    uint16_t GetUdpDestinationPort() const;
    uint16_t GetUdpLength() const;
    uint16_t GetUdpChecksum() const;
    uint16_t CalculateUdpChecksum() const; // with the field taken as 0
    bool IsUdpChecksumValid() const;      // a 0 field (no checksum) counts as valid
    unsigned char* GetUdpPayload() const;
    unsigned long GetUdpPayloadSize() const;

    // Writes a 20-byte header with the Don't Fragment flag and its checksum.
    static void WriteHeader(unsigned char* header, const Zu::CIpAddress& source, const Zu::CIpAddress& destination,
                            unsigned char protocol, uint16_t totalLength, uint16_t identification, unsigned char ttl,
                            unsigned char tos);

private:
    unsigned char* m_pData;
    unsigned long m_Size;
};
} // namespace Qor

#endif
