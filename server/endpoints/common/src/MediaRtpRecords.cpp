/*
 * Forwards the eight subscriber slots of a media RTP source, one subscribe and one unsubscribe for
 * each of video RTP, video RTCP, audio RTP and audio RTCP, to that stream's own delegate list. The
 * kind later calls these lists with its worker's packets.
 */
#include "MediaRtpRecords.h"

void MediaRtpSourceBase::SubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtp.Subscribe(functor);
}

// Gives the same functor back to the list that Subscribe added it to.
void MediaRtpSourceBase::UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtp.Unsubscribe(functor);
}

void MediaRtpSourceBase::SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcp.Subscribe(functor);
}

void MediaRtpSourceBase::UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcp.Unsubscribe(functor);
}

void MediaRtpSourceBase::SubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtp.Subscribe(functor);
}

void MediaRtpSourceBase::UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtp.Unsubscribe(functor);
}

void MediaRtpSourceBase::SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcp.Subscribe(functor);
}

void MediaRtpSourceBase::UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcp.Unsubscribe(functor);
}
