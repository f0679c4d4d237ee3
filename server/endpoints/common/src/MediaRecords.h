#ifndef MEDIA_RECORDS_H
#define MEDIA_RECORDS_H

// The record bases of the kinds that carry media other than a transport stream: access units
// with their codec information (AuReceive, AuTransmit) and media RTP with its RTCP
// (MediaRtpReceive, MediaRtpTransmit). A kind's record derives from
// EndpointRecord<its record type, AuSourceBase> (or MediaRtpSourceBase,
// DestinationBase<AuTransmit>, DestinationBase<MediaRtpTransmit>). A source kind calls the lists
// with its worker's units or packets on the worker's thread; a destination kind writes the four
// Put operations. A record that a Set leaves disabled clears its raised alarms; a kind that
// publishes more on disabling overrides PublishDisabled.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

class AuSourceBase : public AuReceive, public EndpointDbBase
{
public:
    QOR_SUBSCRIBER_SLOTS(VideoAccessUnit, AccessUnitFunctor_t, m_VideoUnits)
    QOR_SUBSCRIBER_SLOTS(VideoInfo, VideoInfoFunctor_t, m_VideoInfos)
    QOR_SUBSCRIBER_SLOTS(AudioAccessUnit, AccessUnitFunctor_t, m_AudioUnits)
    QOR_SUBSCRIBER_SLOTS(AudioInfo, AudioInfoFunctor_t, m_AudioInfos)

protected:
    using EndpointDbBase::EndpointDbBase;

    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoUnits;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfos;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioUnits;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfos;
};

class MediaRtpSourceBase : public MediaRtpReceive, public EndpointDbBase
{
public:
    QOR_SUBSCRIBER_SLOTS(VideoRtpPacket, RtpFunctor_t, m_VideoRtp)
    QOR_SUBSCRIBER_SLOTS(VideoRtcpPacket, RtcpFunctor_t, m_VideoRtcp)
    QOR_SUBSCRIBER_SLOTS(AudioRtpPacket, RtpFunctor_t, m_AudioRtp)
    QOR_SUBSCRIBER_SLOTS(AudioRtcpPacket, RtcpFunctor_t, m_AudioRtcp)

protected:
    using EndpointDbBase::EndpointDbBase;

    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_VideoRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_VideoRtcp;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_AudioRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_AudioRtcp;
};

// The base of a destination record of the interface (AuTransmit or MediaRtpTransmit).
template<class Interface>
class DestinationBase : public Interface, public EndpointDbBase
{
protected:
    using EndpointDbBase::EndpointDbBase;
};

#endif
