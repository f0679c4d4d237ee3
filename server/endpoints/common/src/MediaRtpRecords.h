#ifndef MEDIA_RTP_RECORDS_H
#define MEDIA_RTP_RECORDS_H

// The record bases of the media RTP kinds (video and audio RTP packets with their RTCP
// packets), as AuRecords.h is for access units: MediaRtpSourceRecord<record type> carries the
// MediaRtpReceive slots on four subscriber lists, which the kind calls with its worker's
// packets; MediaRtpDestinationRecord<record type> the MediaRtpTransmit side.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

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
