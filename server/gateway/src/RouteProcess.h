#ifndef ROUTE_PROCESS_H
#define ROUTE_PROCESS_H

// The media core of one route. The route feeds it from its active source through the entry
// points of the source's form and subscribes each destination to the output of the
// destination's form. Media passes synchronously: every entry point runs on its caller's thread
// and has delivered its outputs when it returns. On the transport-stream path nothing is queued,
// copied or allocated and no lock is taken.
//
// Forms (the route type): 1 transport-stream packets, 2 video and audio access units with codec
// information, 3 video and audio RTP with their RTCP. Where source and destination have the same
// form the media passes through; every transport-stream packet bound for a transport-stream
// destination passes the route's restamping (TsRtTimestampAdjuster), a datagram's packets in one
// call where the source hands on runs of packets. The conversions between
// forms sit in the private steps named after them: demultiplexing a transport stream into
// access units (TsContainerProcess, whose outputs come back through the access-unit entry
// points on its own thread), multiplexing access units into a transport stream (AuToTsProcess,
// whose packets come back on the generator's thread), packetizing and depacketizing RTP, and
// the IPMX sender reports. Every access unit packetized to RTP is preceded by a sender report
// on the matching RTCP output, which carries the essence's information block and names one
// instant of the media: the NTP time of the unit's media time on one time line for both
// essences (Qor::MediaTimeline), and the RTP time of its first packet. AAC leaves with the
// sample rate as its RTP clock, the clock rate its report announces. Audio RTP is turned into
// units only once an audio sender report has announced AAC, at the rate it announces; units
// made from RTP keep each essence's RTP time line, the offset between the essences set and
// slowly corrected by the sender's reports (Qor::SenderClock, Qor::SenderTimeline, as an IPMX
// source does: each essence's RTP time starts where its sender chose), and wait for their
// essence's first report (at most a second of media). No conversion runs without a
// consumer of its kind. A source of RTP also feeds
// transport-stream destinations: the units depacketized from it go to the generator; and a
// transport stream is demultiplexed for media-RTP destinations as well as for access-unit ones,
// so an RTP destination gets the stream whether or not an access-unit destination is beside it.
//
// Subscriber lists may change on the configuration and "Scheduler" threads while media flows;
// m_Mutex serialises the route type with the transport-stream generator's start and stop, and
// the replacement of the video packetizer with its use. Video RTP reaches its subscribers with
// m_Mutex held, so they must not change the route type or the transport-stream subscribers
// from within that call. A source of RTP may hand on each essence's RTP and its RTCP on threads
// of their own (an SRT-IPMX source has a connection for each): the conversion of each essence
// from RTP (its depacketizer, its sender's time, the audio its reports announced) is serialised
// by a lock of the essence, held while its units reach their subscribers.
//
// Memory: the demultiplexer is made at the first transport-stream packet to convert and the
// generator when it first starts; both then stay until the route goes. A route that converts
// nothing (or has not yet) holds neither. While the source's form is not known (the moment of
// its wiring, or a source that never comes), the generator is made only if the form is still
// unknown at the first program-map check, when it would start anyway.

#include "AuToTsProcess.h"
#include "ConcurrentDelegate.h"
#include "TsContainerProcess.h"
#include "TsRtTimestampAdjuster.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorMediaTime.h"
#include "QorPacketizer.h"
#include "QorRtcp.h"
#include "QorRtp.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class RouteProcess
{
public:
    enum RouteProcessType_e
    {
        ROUTE_PROCESS_TYPE_NONE = 0,
        ROUTE_PROCESS_TYPE_TS = 1,
        ROUTE_PROCESS_TYPE_AU = 2,
        ROUTE_PROCESS_TYPE_MEDIA_RTP = 3,
    };

    typedef Zu::CFunctor<void(const Qor::TsPacket&, unsigned long)> TsPacketFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&, unsigned long)> TsPacketsFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RtpPacket&)> RtpFunctor_t;
    typedef Zu::CFunctor<void(const Qor::RtcpPacket&)> RtcpFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AccessUnit&)> AccessUnitFunctor_t;
    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&)> AudioInfoFunctor_t;

    // Every RTP packet made here, header included, stays within this size.
    static constexpr uint32_t RTP_PACKET_MAX_SIZE = 1356;
    // An IPMX audio sender report: the information block from byte 112, 40 bytes long.
    static constexpr uint32_t AUDIO_SR_MIN_SIZE = 152;
    static constexpr uint32_t VIDEO_INFO_BLOCK_SIZE = 92;
    static constexpr uint32_t AUDIO_INFO_BLOCK_SIZE = 40;

    // The schedule drives the transport-stream generator of access-unit routes.
    explicit RouteProcess(Zu::CSchedule& schedule, TsRtTimestampAdjuster::Clock_f clock = nullptr);
    // The route has unbound every source and destination before.
    ~RouteProcess();

    RouteProcess(const RouteProcess&) = delete;
    RouteProcess& operator=(const RouteProcess&) = delete;

    // The route type of the source just wired.
    void SetReceiveType(RouteProcessType_e type);
    RouteProcessType_e GetReceiveType() const;
    // The route record's transport-stream output bitrate (bits per second), for the generator.
    void SetTsOutputBitrate(uint64_t bitrate);
    uint64_t GetTsOutputBitrate() const;
    // Whether the transport-stream generator runs: a transport-stream destination exists and
    // the source is not a transport stream (it may still wait for its first check).
    bool IsGeneratorRunning() const;
    // The clock the sender reports are stamped from: the system's unless a test gives another
    // (which must outlive the route). Set before media flows.
    void SetMediaClock(Qor::MediaClock& clock);

    // Destinations.
    void SubscribeTsPacket(const TsPacketFunctor_t& functor);
    void UnsubscribeTsPacket(const TsPacketFunctor_t& functor);
    // Transport-stream destinations that take the packets of a datagram in one call, with their
    // common send time.
    void SubscribeTsPackets(const TsPacketsFunctor_t& functor);
    void UnsubscribeTsPackets(const TsPacketsFunctor_t& functor);
    void SubscribeVideoRtpPacket(const RtpFunctor_t& functor);
    void UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor);
    void SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor);
    void UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor);
    void SubscribeAudioRtpPacket(const RtpFunctor_t& functor);
    void UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor);
    void SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor);
    void UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor);
    void SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor);
    void UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor);
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor);
    void UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor);
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor);

    // Entry points of the active source, on the source's thread.
    void PutTsPacket(const Qor::TsPacket& packet);
    // A run of packets (the datagrams the source read together): restamped once per datagram
    // and handed on per datagram; the conversion to access units still takes them one by one.
    void PutTsPackets(const Qor::TsPacketSpan& packets);
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);
    void PutVideoRtpPacket(const Qor::RtpPacket& packet);
    void PutVideoRtcpPacket(const Qor::RtcpPacket& packet);
    void PutAudioRtpPacket(const Qor::RtpPacket& packet);
    void PutAudioRtcpPacket(const Qor::RtcpPacket& packet);
    // A source of RTP is connected: its sender's units are timed by its own reports from the
    // first one on, not by the offsets the sender before it gave.
    void RestartSenderTime();

    // Internal outputs, bound to the members that produce them. The transport-stream
    // generator's own time is not used: the restamping gives the send time.
    void PutFinalTsPacket(const Qor::TsPacket& packet, unsigned long time);
    void PutFinalVideoRtpPacket(const Qor::RtpPacket& packet);
    void PutFinalAudioRtpPacket(const Qor::RtpPacket& packet);
    void PutFinalVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutFinalAudioAccessUnit(const Qor::AccessUnit& unit);

    // The sender reports made from the stored codec information (an info block only for a
    // video codec, audio values only with a sample rate).
    void MakeVideoRtcpPacket(Qor::IpmxVideoSrPacket& packet) const;
    void MakeAudioRtcpPacket(Qor::IpmxAudioSrPacket& packet) const;

    // The audio information the last audio sender report announced.
    Qor::AudioCodecInfo_t GetRtcpAudioInfo() const
    {
        std::lock_guard<std::mutex> lock(m_AudioRtpLock);
        return m_RtcpAudioInfo;
    }
    // The conversions, once made (null before).
    AuToTsProcess* GetAuToTsProcess() const
    {
        return m_AuToTsProcess.load(std::memory_order_acquire);
    }
    TsContainerProcess* GetTsContainerProcess() const
    {
        return m_TsContainerProcess.load(std::memory_order_acquire);
    }
    bool HasAudioRtpConversion() const
    {
        return m_AacRtp.load(std::memory_order_acquire) != nullptr;
    }

    unsigned long GetTsSubscriberCount() const
    {
        return m_TsRtTimestampAdjuster.GetSubscriberCount();
    }

private:
    // Under m_Mutex. `checkDue`: the first check of a generator waiting for the source's form.
    void ApplyGeneratorRule(bool checkDue = false);
    // On the schedule, a check period after a transport-stream destination met a source of no
    // known form: the generator starts if that is still so.
    void StartWaitingGenerator();

    void TsAdjustTimestamp(const Qor::TsPacket& packet);
    // Conversions between forms.
    void TsToAu(const Qor::TsPacket& packet);
    void AuToVideoRtp(const Qor::AccessUnit& unit);
    void AuToAudioRtp(const Qor::AccessUnit& unit);
    void AuToTs(const Qor::AccessUnit& unit, bool video);
    void VideoRtpToAu(const Qor::RtpPacket& packet);
    void AudioRtpToAu(const Qor::RtpPacket& packet);
    void HandleAudioRtcp(const Qor::RtcpPacket& packet);
    // The units made from RTP, on their sender's clock.
    void SendVideoAuFromRtp(const Qor::AccessUnit& unit);
    void SendAudioAuFromRtp(const Qor::AccessUnit& unit);
    // A new video depacketizer of the payload type, or none for a type without one.
    void ReplaceVideoDepacketizer(Qor::RtpDepacketizer* depacketizer);
    // The generator when access units must go on to it, else null.
    AuToTsProcess* FedGenerator() const;
    // The AAC packetizer and depacketizer of the audio RTP conversions.
    struct AacRtp_t
    {
        Qor::AacRtpDepacketizer depacketizer;
        Qor::AacRtpPacketizer packetizer;
    };

    // The demultiplexer, made at the first call.
    TsContainerProcess& Demultiplexer();
    // The audio RTP conversions, made at the first call (most routes never convert audio RTP).
    AacRtp_t& AacRtp();
    // True when a transport stream must be demultiplexed: for access-unit destinations, and
    // for media-RTP ones, which get the units packetized.
    bool WantsUnits() const;

    Zu::CSchedule& m_Schedule;
    TsRtTimestampAdjuster m_TsRtTimestampAdjuster;
    // Made once and read without a lock on the media path; owned here, deleted with the route.
    std::atomic<TsContainerProcess*> m_TsContainerProcess;
    std::atomic<AuToTsProcess*> m_AuToTsProcess;
    std::atomic<AacRtp_t*> m_AacRtp;
    // Serialise the making of the demultiplexer, and of the audio RTP conversions, by two
    // sources' threads around a switch. One each: the demultiplexer's thread makes the audio
    // conversions while it holds its own lock, which making the demultiplexer takes.
    std::mutex m_DemultiplexerMutex;
    std::mutex m_AacRtpMutex;
    // Under m_Mutex: the generator's start waiting for the source's form.
    Zu::CSchedule::CEvent m_GeneratorEvent;
    bool m_GeneratorWaiting;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_VideoRtpDelegate;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_VideoRtcpDelegate;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_AudioRtpDelegate;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_AudioRtcpDelegate;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoAuDelegate;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfoDelegate;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioAuDelegate;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfoDelegate;
    // On the source's thread: the codec of the last video information and copies of the last
    // codec information of the source.
    int32_t m_LastVideoCodec;
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    // The video packetizer is replaced and used under m_Mutex.
    std::unique_ptr<Qor::RtpPacketizer> m_VideoRtpPacketizer;
    // The RTP made here keeps a time line of its own: the source's steps and wrap do not reach it.
    Qor::OutputTimeline m_RtpTime;
    // The reports of the units packetized here: one time line for both essences, on this clock.
    Qor::MediaTimeline m_ReportTimeline;
    std::atomic<Qor::MediaClock*> m_MediaClock;
    // The time line of the sender of the RTP converted here: each essence's RTP time, the offset
    // between them from its reports (its own lock, taken under either essence's).
    Qor::SenderClock m_SenderClock;
    // Video from RTP, under m_VideoRtpLock: the payload type of the last video RTP packet
    // converted, its depacketizer, and the sender's time.
    mutable std::mutex m_VideoRtpLock;
    int32_t m_LastVideoPayloadType;
    std::unique_ptr<Qor::RtpDepacketizer> m_VideoRtpDepacketizer;
    Qor::SenderTimeline m_VideoSenderTime;
    // Audio from RTP, under m_AudioRtpLock: the audio information of the last audio sender
    // report (kept across a change of source), the AAC depacketizer's use and the sender's time.
    mutable std::mutex m_AudioRtpLock;
    Qor::AudioCodecInfo_t m_RtcpAudioInfo;
    Qor::SenderTimeline m_AudioSenderTime;
    std::atomic<uint64_t> m_TsOutputBitrate;
    mutable std::mutex m_Mutex;
    // Written under m_Mutex, read without it on the media path.
    std::atomic<RouteProcessType_e> m_ReceiveType;
};

#endif
