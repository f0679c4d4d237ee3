#ifndef QOR_TS_NET_ENCAPSULATOR_H
#define QOR_TS_NET_ENCAPSULATOR_H

// Transport-stream packets to Ethernet frames: 1 to 7 packets per UDP datagram, optionally
// behind an RTP header (RFC 3550, payload type 33 of RFC 2250), in IPv4 with a correct header
// checksum and a computed UDP checksum. One EthFrame per datagram, from a buffer pool; the
// packet bytes are written once into the frame and nothing is allocated per packet.
//
// Times: AddPacket takes the packet's send time in 27 MHz ticks of the monotonic clock; the
// frame's timestamp is that time in microseconds (divided by 27), which is when the output
// sends it. With "use last timestamp" the frame carries the time of the last packet put into
// it (the moment the datagram is complete), otherwise the time of its first packet. The RTP
// timestamp is the same time at 90 kHz.
//
// RTP: the sequence number rises by 1 per datagram, from a random start; the SSRC is the
// configured one.
//
// A datagram is sent when it holds the packets-per-datagram count. A partly filled datagram
// is sent before a packet whose time lies more than 100 ms after the datagram's first packet
// (with that packet's send time, so that the packets before a stall are not dropped as late),
// when the count is lowered to what it already holds, and by Flush().
//
// Not done here: IPv6 (its addresses in the record are ignored) and FEC generation (the
// record's FEC fields are kept but no FEC packets are produced).
//
// Thread safety: configuration and AddPacket may come from different threads; subscribers
// are called on the thread of AddPacket (or Flush) with the encapsulator's lock held, so
// after Unsubscribe returns the removed subscriber is not running.

#include "QorBufferPool.h"
#include "QorEthFrame.h"
#include "QorTimeUnits.h"
#include "QorTsPacket.h"

#include "ZuDelegate.h"
#include "ZuIpAddress.h"
#include "ZuIpV6Address.h"
#include "ZuMacAddress.h"

#include <cstdint>
#include <mutex>

namespace Qor
{
enum IpEncapsulation_e
{
    IP_ENCAPSULATION_UDP = 1,
    IP_ENCAPSULATION_RTP = 2,
};

struct EncapConfig_t
{
    uint32_t m_Reserved = 0; // not used; kept 0
    Zu::CMacAddress m_SourceMac;
    Zu::CIpAddress m_SourceIp;
    Zu::CIpV6Address m_SourceIpV6;
    uint16_t m_SourcePort = 0;
    Zu::CMacAddress m_DestinationMac;
    Zu::CIpAddress m_DestinationIp;
    Zu::CIpV6Address m_DestinationIpV6;
    uint16_t m_DestinationPort = 0;
    IpEncapsulation_e m_Encapsulation = static_cast<IpEncapsulation_e>(0); // anything but RTP is UDP
    uint32_t m_Ssrc = 0;
    bool m_FecEnabled = false;
    uint8_t m_FecRows = 0;
    uint8_t m_FecColumns = 0;
    bool m_UseLastTimestamp = false;
};

class TsNetEncapsulator
{
public:
    static constexpr unsigned int MAX_TS_PER_DATAGRAM = 7;
    static constexpr uint8_t RTP_PAYLOAD_TYPE_MP2T = 33;
    static constexpr unsigned char DEFAULT_TTL = 64;
    // A partly filled datagram is closed before a packet this much later (100 ms).
    static constexpr MediaTicks_t MAX_DATAGRAM_SPAN = MediaTicks_t(2700000);

    TsNetEncapsulator();
    virtual ~TsNetEncapsulator();

    TsNetEncapsulator(const TsNetEncapsulator&) = delete;
    TsNetEncapsulator& operator=(const TsNetEncapsulator&) = delete;

    // Takes effect from the next datagram sent (also for one already being filled).
    void ConfigureEncapsulator(const EncapConfig_t& config);
    EncapConfig_t GetConfig() const;

    // 1 to 7 (other values are clipped into that range).
    void SetTpPerPacket(unsigned int count);
    unsigned int GetTpPerPacket() const;

    // `time`: the packet's send time, 27 MHz ticks. Packets that are not 188 bytes are
    // dropped.
    void AddPacket(const TsPacket& packet, unsigned long time);
    // Packets that share one send time, under one taking of the lock.
    void AddPackets(const TsPacketSpan& packets, unsigned long time);
    // Sends a partly filled datagram now.
    void Flush();

    void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);

    // Frames sent, and packets dropped because no frame buffer was free.
    uint64_t GetFrameCount() const;
    uint64_t GetDropCount() const;

private:
    // Under m_Lock.
    void AddPacketLocked(const TsPacket& packet, MediaTicks_t sendTime);
    // `notBefore`: the earliest send time the frame may carry (its RTP time stays its own).
    void SendCurrent(MediaTicks_t notBefore = MediaTicks_t(0));

    mutable std::recursive_mutex m_Lock;
    EncapConfig_t m_Config;
    unsigned int m_TpPerPacket;
    BufferPool m_Pool;
    Zu::CDelegate<void(const EthFrame&)> m_Delegate;

    // The datagram being filled.
    Zu::CSlice<unsigned char> m_Buffer;
    unsigned int m_Count;
    MediaTicks_t m_FirstTime;
    MediaTicks_t m_LastTime;

    uint16_t m_RtpSequence;
    uint16_t m_IpIdentification;
    uint64_t m_Frames;
    uint64_t m_Drops;
};
} // namespace Qor

#endif
