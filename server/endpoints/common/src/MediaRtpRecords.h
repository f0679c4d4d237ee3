#ifndef MEDIA_RTP_RECORDS_H
#define MEDIA_RTP_RECORDS_H

// The record bases of the media RTP kinds (video and audio RTP packets with their RTCP
// packets): MediaRtpSourceRecord<record type> carries the MediaRtpReceive slots on four
// subscriber lists, MediaRtpDestinationRecord<record type> the MediaRtpTransmit side, each with
// the configuration half of EndpointRecord. A source kind hands its worker's packets to the
// Deliver functions on the worker's thread; a destination kind writes the four Put operations.
// A record that a Set leaves disabled clears its raised alarms; a kind that publishes more on
// disabling overrides PublishDisabled.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

class MediaRtpSourceBase : public MediaRtpReceive, public EndpointDbBase
{
public:
    // MediaRtpReceive.
    void SubscribeVideoRtpPacket(const RtpFunctor_t& functor) override;
    void UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor) override;
    void SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor) override;
    void UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor) override;
    void SubscribeAudioRtpPacket(const RtpFunctor_t& functor) override;
    void UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor) override;
    void SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor) override;
    void UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor) override;

protected:
    using EndpointDbBase::EndpointDbBase;

    void DeliverVideoRtpPacket(const Qor::RtpPacket& packet)
    {
        m_VideoRtp(packet);
    }
    void DeliverVideoRtcpPacket(const Qor::RtcpPacket& packet)
    {
        m_VideoRtcp(packet);
    }
    void DeliverAudioRtpPacket(const Qor::RtpPacket& packet)
    {
        m_AudioRtp(packet);
    }
    void DeliverAudioRtcpPacket(const Qor::RtcpPacket& packet)
    {
        m_AudioRtcp(packet);
    }

private:
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_VideoRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_VideoRtcp;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_AudioRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_AudioRtcp;
};

class MediaRtpDestinationBase : public MediaRtpTransmit, public EndpointDbBase
{
protected:
    using EndpointDbBase::EndpointDbBase;
};

template<class Record>
class MediaRtpSourceRecord : public EndpointRecord<Record, MediaRtpSourceBase>
{
protected:
    using EndpointRecord<Record, MediaRtpSourceBase>::EndpointRecord;
};

template<class Record>
class MediaRtpDestinationRecord : public EndpointRecord<Record, MediaRtpDestinationBase>
{
protected:
    using EndpointRecord<Record, MediaRtpDestinationBase>::EndpointRecord;
};

#endif
