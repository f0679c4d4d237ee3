/*
 * Routes packets from a receiving input to RTP or RTCP subscribers under one recursive mutex, so
 * deliveries and subscription changes never overlap. Because the mutex is recursive, a subscriber
 * may subscribe or unsubscribe from inside its own callback on the delivering thread.
 */
#include "QorRtpInput.h"

namespace Qor
{
RtpInput::RtpInput() = default;

RtpInput::~RtpInput()
{
    // Cleared under the lock so a delivery in progress on another thread finishes before the lists
    // go.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_RtpDelegate.Clear();
    m_RtcpDelegate.Clear();
}

void RtpInput::Subscribe(const Zu::CFunctor<void(const RtpPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_RtpDelegate.Subscribe(functor);
}

void RtpInput::Unsubscribe(const Zu::CFunctor<void(const RtpPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_RtpDelegate.Unsubscribe(functor);
}

void RtpInput::SubscribeRtcp(const Zu::CFunctor<void(const RtcpPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_RtcpDelegate.Subscribe(functor);
}

void RtpInput::UnsubscribeRtcp(const Zu::CFunctor<void(const RtcpPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_RtcpDelegate.Unsubscribe(functor);
}

bool RtpInput::IsRtcp(const RtpPacket& packet)
{
    const Zu::CSlice<unsigned char>& data = packet.GetData();
    return data.GetSize() >= RtcpPacket::HEADER_SIZE && data[1] >= RtcpPacket::TYPE_SENDER_REPORT &&
           data[1] <= RtcpPacket::TYPE_APP;
}

void RtpInput::SendPacket(const RtpPacket& packet)
{
    // Bytes are counted for RTCP and RTP alike, before the lock is taken.
    AddBytes(packet.GetSize());
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (IsRtcp(packet))
    {
        m_RtcpDelegate(RtcpPacket(packet.GetData()));
    }
    else
    {
        m_RtpDelegate(packet);
    }
}
} // namespace Qor
