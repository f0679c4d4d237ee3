#ifndef ENDPOINT_INTERFACES_H
#define ENDPOINT_INTERFACES_H

// What a route knows of its endpoints. Every source endpoint record implements one of
// TsReceive, AuReceive and MediaRtpReceive, every destination one of TsTransmit, AuTransmit and
// MediaRtpTransmit; the route reaches the one it needs by a dynamic cast from Receive or
// Transmit. The interface a kind's record implements is its media form (EndpointForm.h); the
// route asks the registry of live managers (EndpointManagers) for it.
//
// Subscribers are functors bound to the subscriber by plain pointer: a subscriber unsubscribes
// before it goes away, and the interfaces never own one. Lists call their functors on the
// producer's thread, oldest subscriber first; subscribe and unsubscribe come from the stream
// reader's thread and from "Scheduler" while the producer delivers, so implementations keep
// their lists as ConcurrentDelegate, which is safe for exactly that.

#include "ConcurrentDelegate.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorRtcp.h"
#include "QorRtp.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"

#include <string>

// Base of every source endpoint record.
class Receive
{
public:
    virtual ~Receive() = default;
};

// A source of 188-byte transport-stream packets with a TS bitrate and a TS sync state.
class TsReceive : public Receive
{
public:
    typedef Zu::CFunctor<void(unsigned long)> PacketsPerFrameFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsPacket&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&)> PacketsFunctor_t;
    typedef ConcurrentDelegate<void()> SyncDelegate_t;

    // Called each time the TS sync state changes (on the thread that publishes the endpoint's
    // TS status); the subscribers read GetTsSync themselves. Routes add and remove their
    // functor directly. A route's functor takes the route's lock, and the route changes the
    // source's packet lists under it: never call this list from inside a packet delivery.
    SyncDelegate_t m_TsSyncDelegate;

    // Adds the functor and calls it at once, on the caller's thread, with the current number of
    // TS packets per frame; later calls follow each change of the number.
    virtual void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) = 0;
    virtual void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) = 0;
    // Every packet the source delivers, on the source's thread: one at a time, or in runs (the
    // packets of the datagrams read together; a source that has single packets hands on runs
    // of one). A subscriber of either list sees every packet once, in order; a source calls
    // the run list with a run before the packet list with its packets.
    virtual void SubscribeSendPacket(const PacketFunctor_t& functor) = 0;
    virtual void UnsubscribeSendPacket(const PacketFunctor_t& functor) = 0;
    virtual void SubscribeSendPackets(const PacketsFunctor_t& functor) = 0;
    virtual void UnsubscribeSendPackets(const PacketsFunctor_t& functor) = 0;
    // The TS bitrate last published in the endpoint's TS status.
    virtual unsigned long GetTsBitrate() const = 0;
    // True when the last published TS bitrate is not zero. Read from other threads than the
    // writer's: implementations keep it atomic.
    virtual bool GetTsSync() const = 0;
    // The label written as location label of the endpoint's log and alarm records.
    virtual void SetLocationLabel(const std::string& label) = 0;
};

// A source of video and audio access units with their codec information.
class AuReceive : public Receive
{
public:
    typedef Zu::CFunctor<void(const Qor::AccessUnit&)> AccessUnitFunctor_t;
    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&)> AudioInfoFunctor_t;

    virtual void SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) = 0;
    virtual void UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) = 0;
    virtual void SubscribeVideoInfo(const VideoInfoFunctor_t& functor) = 0;
    virtual void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor) = 0;
    virtual void SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) = 0;
    virtual void UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) = 0;
    virtual void SubscribeAudioInfo(const AudioInfoFunctor_t& functor) = 0;
    virtual void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor) = 0;
};

// What a source without a transport stream (access units, media RTP) may add so that routes
// switch on the loss of its media as they switch on TS sync loss: media sync is true while its
// measured input is not zero. Like the TS sync list, m_MediaSyncDelegate is called on each change
// (on the thread that publishes the source's status, never from inside a media delivery), and
// the subscribers read GetMediaSync themselves. A source without it is switched by hand only.
class MediaSync
{
public:
    typedef ConcurrentDelegate<void()> SyncDelegate_t;

    virtual ~MediaSync() = default;

    SyncDelegate_t m_MediaSyncDelegate;

    // Read from other threads than the writer's: implementations keep it atomic.
    virtual bool GetMediaSync() const = 0;
};

// A source of video and audio RTP packets with their RTCP packets.
class MediaRtpReceive : public Receive
{
public:
    typedef Zu::CFunctor<void(const Qor::RtpPacket&)> RtpFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RtcpPacket&)> RtcpFunctor_t;

    virtual void SubscribeVideoRtpPacket(const RtpFunctor_t& functor) = 0;
    virtual void UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor) = 0;
    virtual void SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor) = 0;
    virtual void UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor) = 0;
    virtual void SubscribeAudioRtpPacket(const RtpFunctor_t& functor) = 0;
    virtual void UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor) = 0;
    virtual void SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor) = 0;
    virtual void UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor) = 0;
};

// Base of every destination endpoint record.
class Transmit
{
public:
    virtual ~Transmit() = default;
};

// A destination of timestamped transport-stream packets.
class TsTransmit : public Transmit
{
public:
    virtual unsigned long GetTsBitrate() const = 0;
    // TS packets per frame of the route's source; what the destination makes of it is its own.
    // Called on the configuration thread and on the active source's thread.
    virtual void SetPacketsPerFrame(unsigned long packetsPerFrame) = 0;
    virtual void SetLocationLabel(const std::string& label) = 0;
    // A packet and its send time (27 MHz ticks) from the route's restamping, on the thread of
    // the route's producer.
    virtual void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) = 0;
    // Packets that share one send time (those of one received datagram), in order. A kind that
    // can take them at once (one lock, one check of its state) overrides this.
    virtual void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time)
    {
        for (const Qor::TsPacket& packet : packets)
        {
            SendPacketTs(packet, time);
        }
    }
};

// A destination of video and audio access units with their codec information.
class AuTransmit : public Transmit
{
public:
    virtual void PutVideoAccessUnit(const Qor::AccessUnit& unit) = 0;
    virtual void PutVideoInfo(const Qor::VideoCodecInfo_t& info) = 0;
    virtual void PutAudioAccessUnit(const Qor::AccessUnit& unit) = 0;
    virtual void PutAudioInfo(const Qor::AudioCodecInfo_t& info) = 0;
};

// A destination of video and audio RTP packets with their RTCP packets.
class MediaRtpTransmit : public Transmit
{
public:
    virtual void PutVideoRtpPacket(const Qor::RtpPacket& packet) = 0;
    virtual void PutVideoRtcpPacket(const Qor::RtcpPacket& packet) = 0;
    virtual void PutAudioRtpPacket(const Qor::RtpPacket& packet) = 0;
    virtual void PutAudioRtcpPacket(const Qor::RtcpPacket& packet) = 0;
};

#endif
