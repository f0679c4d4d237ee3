#ifndef QOR_IPMX_H
#define QOR_IPMX_H

// IPMX essences over RTP: what the server's IPMX endpoints and the IPMX plug-in ("dravane")
// exchange. One definition serves both sides: the configuration record, the payload types,
// the sender and receiver bases that own the network side, and the four plug-in interfaces
// (access-unit and pass-through output, access-unit and pass-through input).
//
// Each essence (video, audio) is one RTP stream on its UDP port with its RTCP on the port
// above it (RFC 3550). Payload types: 96 H.264, 97 H.265, 98 AAC, 99 linear PCM.
//
// Sending (IpmxOutput): every RTP or RTCP packet leaves as one Ethernet frame through the
// essence's raw-Ethernet output (NetOutputIf), built here: IPv4 with its header checksum, UDP
// with its checksum, from the essence's source MAC and address to the destination address and
// port, the UDP source port equal to the destination port. A multicast destination's MAC is the
// group's (RFC 1112); a unicast destination needs its receiver's MAC (SetVideoDestinationMac),
// and nothing is sent to it before that is known. Packets that cannot go (no configured
// network output, no destination, no receiver MAC, a packet too large for a frame buffer) are
// counted in the essence's status and dropped. Each essence's RTP packets leave in the order
// they are given: one whose send time lies before the essence's last RTP packet's takes that
// packet's time (the network output sends by time, and would put it first). Send times are of
// the output's clock (SetClock): a packet sent at once goes at its Now(), and the order rule is
// bounded against it, never against another clock than the one the times came from. The send
// operations may be called from any thread; each essence's settings are guarded by a lock of its
// own, never held while a network output is called.
//
// Receiving (IpmxInput): one receive thread ("QOR-IpmxInput") reads the RTP and RTCP sockets of
// both essences in batches into pooled buffers and hands every datagram, as a view of its
// buffer, to the handler of its essence and kind. The essence's source filter (the IGMP filter
// mode and list of its IpConfig_t) selects the senders: include with a list joins each listed
// sender source-specifically (multicast) and takes datagrams only from them (also for unicast);
// exclude blocks the listed senders and drops their datagrams; include with an empty list
// takes any sender. So a source that names its sender hears no other host, RTCP included.

#include "QorBufferPool.h"
#include "QorCodecInfo.h"
#include "QorAccessUnit.h"
#include "QorInput.h"
#include "QorNetOutput.h"
#include "QorRtcp.h"
#include "QorRtp.h"
#include "QorTsInputIp.h"

#include "ZuFunctor.h"
#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Qor
{
class MediaClock;

// The RTP payload type of an essence; -1 while none is chosen.
enum IpmxPayloadType_e : int32_t
{
    IPMX_PAYLOAD_TYPE_NONE = -1,
    IPMX_PAYLOAD_TYPE_H264 = 96,
    IPMX_PAYLOAD_TYPE_H265 = 97,
    IPMX_PAYLOAD_TYPE_AAC = 98,
    IPMX_PAYLOAD_TYPE_PCM = 99
};

// Per essence, video first: the interface name, the IPv4 address (sending: the destination;
// receiving: the multicast group, or the interface's own address for unicast), the UDP port of
// the RTP stream, and the receiving side's source filter.
struct IpmxCommonConfig_t
{
    IpPayloadReceive::IpConfig_t m_Video;
    IpPayloadReceive::IpConfig_t m_Audio;

    bool operator==(const IpmxCommonConfig_t& other) const
    {
        return m_Video == other.m_Video && m_Audio == other.m_Audio;
    }
    bool operator!=(const IpmxCommonConfig_t& other) const
    {
        return !(*this == other);
    }
};

// ---- sending ---------------------------------------------------------------------------------
class IpmxOutput
{
public:
    // What one essence's sending has done since the output was made.
    struct LegStatus_t
    {
        uint64_t m_RtpPackets = 0;  // handed to the network output
        uint64_t m_RtcpPackets = 0;
        uint64_t m_Bytes = 0;       // RTP and RTCP bytes of those
        uint64_t m_Unsent = 0;      // dropped: see the header
        bool m_Ready = false;       // a configured network output, a destination and its MAC
    };

    static constexpr unsigned char TTL = 64;
    // Frame buffers hold the largest datagram an input of this library takes, with its headers.
    static constexpr unsigned int FRAME_BUFFER_SIZE = 2048 + 64;

    IpmxOutput();
    virtual ~IpmxOutput();
    IpmxOutput(const IpmxOutput&) = delete;
    IpmxOutput& operator=(const IpmxOutput&) = delete;

    // The raw-Ethernet output of each essence's interface (shared with its owner); empty
    // stops the essence.
    void SetVideoNetOutputIf(const std::shared_ptr<NetOutputIf>& output);
    void SetAudioNetOutputIf(const std::shared_ptr<NetOutputIf>& output);

    // Destination address and RTP port of each essence (the interface name is kept as given).
    void Configure(const IpmxCommonConfig_t& config);
    IpmxCommonConfig_t GetConfig() const;

    // The sending interface's MAC address and IPv4 address, per essence.
    void SetVideoSource(const Zu::CMacAddress& mac, const Zu::CIpAddress& address);
    void SetAudioSource(const Zu::CMacAddress& mac, const Zu::CIpAddress& address);

    // A unicast destination's (or its gateway's) MAC address as ARP found it; an invalid one
    // holds the essence's packets back until a valid one is given. Not used for multicast.
    void SetVideoDestinationMac(const Zu::CMacAddress& mac);
    void SetAudioDestinationMac(const Zu::CMacAddress& mac);

    LegStatus_t GetVideoStatus() const;
    LegStatus_t GetAudioStatus() const;

    // The clock of the frames' send times (the system's unless given; it must outlive the
    // output). Set before the first packet.
    void SetClock(MediaClock& clock);

protected:
    MediaClock& GetClock() const
    {
        return *m_Clock.load();
    }

    // The frame goes out at once (its send time is the clock's now).
    void SendVideoPacket(const RtpPacket& packet);
    void SendAudioPacket(const RtpPacket& packet);
    void SendVideoRtcpPacket(const RtcpPacket& packet);
    void SendAudioRtcpPacket(const RtcpPacket& packet);
    // The frame carries the given send time (µs of the output's clock), which the network
    // output keeps: a paced sender's frames leave at the times it chose.
    void SendVideoPacket(const RtpPacket& packet, unsigned long sendTime);
    void SendAudioPacket(const RtpPacket& packet, unsigned long sendTime);

private:
    struct Leg;

    void Send(Leg& leg, const Zu::CSlice<unsigned char>& bytes, bool rtcp, unsigned long sendTime);
    LegStatus_t GetStatus(const Leg& leg) const;

    BufferPool m_Pool;
    std::unique_ptr<Leg> m_Video;
    std::unique_ptr<Leg> m_Audio;
    std::atomic<MediaClock*> m_Clock;
};

// Access units in, IPMX RTP and RTCP sender reports out.
class IpmxAuOutput : public IpmxOutput
{
public:
    ~IpmxAuOutput() override = default;

    virtual void PutVideoAccessUnit(const AccessUnit& unit) = 0;
    virtual void PutAudioAccessUnit(const AccessUnit& unit) = 0;
    virtual void PutAudioInfo(const AudioCodecInfo_t& info) = 0;
    virtual void PutVideoInfo(const VideoCodecInfo_t& info) = 0;
    virtual void SetPayloadType(IpmxPayloadType_e type) = 0;
};

// Ready-made RTP and RTCP packets out, unchanged.
class IpmxPassOutput : public IpmxOutput
{
public:
    ~IpmxPassOutput() override = default;

    virtual void PutVideoPacket(const RtpPacket& packet) = 0;
    virtual void PutVideoRtcpPacket(const RtcpPacket& packet) = 0;
    virtual void PutAudioPacket(const RtpPacket& packet) = 0;
    virtual void PutAudioRtcpPacket(const RtcpPacket& packet) = 0;
};

// ---- receiving -------------------------------------------------------------------------------
class IpmxInput : public Input
{
public:
    // What one essence's reception has seen since the input was made.
    struct LegStatus_t
    {
        uint64_t m_RtpPackets = 0;  // handed to the RTP handler
        uint64_t m_RtcpPackets = 0; // handed to the RTCP handler
        uint64_t m_Foreign = 0;     // dropped: from a sender the source filter refuses
        uint64_t m_Invalid = 0;     // dropped: not RTP or RTCP version 2, or truncated
    };

    static constexpr unsigned int BATCH = 32;         // datagrams per system call
    static constexpr unsigned int BUFFER_SIZE = 2048; // largest datagram taken

    IpmxInput();
    // Derived classes call Stop() in their own destructor: the receive thread calls their
    // handlers.
    ~IpmxInput() override;

    // Opens the sockets of every essence whose address and port are set (RTP on the port,
    // RTCP on the port above), again only when its part of the record changed; a running input
    // keeps running and a joined one joins the new groups. False when a socket of an essence
    // could not be opened (logged); the other essence still works.
    virtual bool Configure(const IpmxCommonConfig_t& config);
    // Runs the receive thread; Stop ends it. Both may be called repeatedly.
    virtual void Start();
    virtual void Stop();
    // Joins (leaves) the multicast groups of both essences with their source filters.
    void SendIgmpJoin();
    void SendIgmpLeave();

    IpmxCommonConfig_t GetConfig() const;
    LegStatus_t GetVideoStatus() const;
    LegStatus_t GetAudioStatus() const;
    bool IsRunning() const;

protected:
    virtual void HandleVideoRtp(const RtpPacket& packet) = 0;
    virtual void HandleVideoRtcp(const RtcpPacket& packet) = 0;
    virtual void HandleAudioRtp(const RtpPacket& packet) = 0;
    virtual void HandleAudioRtcp(const RtcpPacket& packet) = 0;

private:
    struct Leg;
    struct Batch;

    bool OpenLegLocked(Leg& leg, const IpPayloadReceive::IpConfig_t& config);
    void CloseLegLocked(Leg& leg);
    void JoinLegLocked(Leg& leg);
    void LeaveLegLocked(Leg& leg);
    void StartThreadLocked();
    void StopThreadLocked();
    void Run();
    void ReadSocket(Leg& leg, bool rtcp, Batch& batch);
    LegStatus_t GetStatus(const Leg& leg) const;

    mutable std::mutex m_ConfigLock;
    std::unique_ptr<Leg> m_Video;
    std::unique_ptr<Leg> m_Audio;
    bool m_WantRunning;
    bool m_Joined;
    int m_WakeFd;
    std::thread m_Thread;
    std::atomic<bool> m_Quit;
    BufferPool m_Pool;
};

// Received IPMX as access units and codec information.
class IpmxAuInput : public IpmxInput
{
public:
    typedef Zu::CFunctor<void(const AccessUnit&)> AuFunctor_t;
    typedef Zu::CFunctor<void(const VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const AudioCodecInfo_t&)> AudioInfoFunctor_t;

    ~IpmxAuInput() override = default;

    virtual void SubscribeVideo(const AuFunctor_t& functor) = 0;
    virtual void UnsubscribeVideo(const AuFunctor_t& functor) = 0;
    virtual void SubscribeAudio(const AuFunctor_t& functor) = 0;
    virtual void UnsubscribeAudio(const AuFunctor_t& functor) = 0;
    virtual void SubscribeVideoInfo(const VideoInfoFunctor_t& functor) = 0;
    virtual void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor) = 0;
    virtual void SubscribeAudioInfo(const AudioInfoFunctor_t& functor) = 0;
    virtual void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor) = 0;
};

// Received IPMX packets as they came, by stream name (RTCP packets as RtpPacket views of their
// bytes, so every stream has one functor type).
class IpmxPassInput : public IpmxInput
{
public:
    typedef Zu::CFunctor<void(const std::set<std::string>&)> StreamSetFunctor_t;
    typedef Zu::CFunctor<void(const RtpPacket&)> PacketFunctor_t;

    ~IpmxPassInput() override = default;

    virtual void SubscribeStreamSet(const StreamSetFunctor_t& functor) = 0;
    virtual void UnsubscribeStreamSet(const StreamSetFunctor_t& functor) = 0;
    virtual void SubscribeStream(const std::string& name, const PacketFunctor_t& functor) = 0;
    virtual void UnsubscribeStream(const std::string& name, const PacketFunctor_t& functor) = 0;
};
} // namespace Qor

#endif
