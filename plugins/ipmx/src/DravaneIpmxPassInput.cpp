/*
 * Fans received packets out to subscriber lists. Each of the four handlers forwards to one
 * delegate, and Stream maps a name to that same delegate for the subscribe calls. The name set is
 * filled once in the constructor and is what stream-set subscribers are told. No state is kept
 * beyond the subscriber lists and that fixed set, and nothing here locks.
 */
#include "DravaneIpmxPassInput.h"

namespace Qor
{
// These four strings are both the keys Stream matches and the members of m_StreamSet, so the names
// reported and the names accepted cannot differ.
const std::string DravaneIpmxPassInput::m_VideoStreamId = "video";
const std::string DravaneIpmxPassInput::m_VideoRtcpStreamId = "video-rtcp";
const std::string DravaneIpmxPassInput::m_AudioStreamId = "audio";
const std::string DravaneIpmxPassInput::m_AudioRtcpStreamId = "audio-rtcp";

DravaneIpmxPassInput::DravaneIpmxPassInput()
{
    m_StreamSet.insert(m_VideoStreamId);
    m_StreamSet.insert(m_VideoRtcpStreamId);
    m_StreamSet.insert(m_AudioStreamId);
    m_StreamSet.insert(m_AudioRtcpStreamId);
}

DravaneIpmxPassInput::~DravaneIpmxPassInput()
{
    // The receive thread calls this object's handlers: it ends before the members go.
    Stop();
    // Stop comes first so that no handler is invoking a list while it is emptied; the name set is
    // cleared last.
    m_VideoDelegate.Clear();
    m_VideoRtcpDelegate.Clear();
    m_AudioDelegate.Clear();
    m_AudioRtcpDelegate.Clear();
    m_StreamSetDelegate.Clear();
    m_StreamSet.clear();
}

Zu::CDelegate<void(const RtpPacket&)>* DravaneIpmxPassInput::Stream(const std::string& name)
{
    if (name == m_VideoStreamId)
    {
        return &m_VideoDelegate;
    }
    if (name == m_VideoRtcpStreamId)
    {
        return &m_VideoRtcpDelegate;
    }
    if (name == m_AudioStreamId)
    {
        return &m_AudioDelegate;
    }
    if (name == m_AudioRtcpStreamId)
    {
        return &m_AudioRtcpDelegate;
    }
    return nullptr;
}

void DravaneIpmxPassInput::SubscribeStream(const std::string& name, const PacketFunctor_t& functor)
{
    // An unknown name makes Stream return null, so the call does nothing and reports no error.
    if (Zu::CDelegate<void(const RtpPacket&)>* stream = Stream(name))
    {
        stream->Subscribe(functor);
    }
}

void DravaneIpmxPassInput::UnsubscribeStream(const std::string& name, const PacketFunctor_t& functor)
{
    if (Zu::CDelegate<void(const RtpPacket&)>* stream = Stream(name))
    {
        stream->Unsubscribe(functor);
    }
}

void DravaneIpmxPassInput::SubscribeStreamSet(const StreamSetFunctor_t& functor)
{
    m_StreamSetDelegate.Subscribe(functor);
    // The set never changes after construction, so each notification carries the same four names.
    m_StreamSetDelegate(m_StreamSet);
}

void DravaneIpmxPassInput::UnsubscribeStreamSet(const StreamSetFunctor_t& functor)
{
    m_StreamSetDelegate.Unsubscribe(functor);
}

void DravaneIpmxPassInput::HandleVideoRtp(const RtpPacket& packet)
{
    m_VideoDelegate(packet);
}

void DravaneIpmxPassInput::HandleAudioRtp(const RtpPacket& packet)
{
    m_AudioDelegate(packet);
}

void DravaneIpmxPassInput::HandleVideoRtcp(const RtcpPacket& packet)
{
    m_VideoRtcpDelegate(RtpPacket(packet.GetData()));
}

void DravaneIpmxPassInput::HandleAudioRtcp(const RtcpPacket& packet)
{
    m_AudioRtcpDelegate(RtpPacket(packet.GetData()));
}
} // namespace Qor
