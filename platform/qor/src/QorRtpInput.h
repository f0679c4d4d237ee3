#ifndef QOR_RTP_INPUT_H
#define QOR_RTP_INPUT_H

// Base of the inputs that deliver whole RTP and RTCP packets. SendPacket hands a packet to the
// RTCP subscribers when its second byte is an RTCP packet type (200 to 204), otherwise to the
// RTP subscribers, on the calling thread. The lists are locked while they are called, so once
// Unsubscribe returns the removed subscriber is not running.

#include "QorInput.h"
#include "QorRtcp.h"
#include "QorRtp.h"

#include "ZuDelegate.h"

#include <mutex>

namespace Qor
{
class RtpInput : public Input
{
public:
    RtpInput();
    ~RtpInput() override;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Subscribe(const Zu::CFunctor<void(const RtpPacket&)>& functor);
    virtual void Unsubscribe(const Zu::CFunctor<void(const RtpPacket&)>& functor);
    virtual void SubscribeRtcp(const Zu::CFunctor<void(const RtcpPacket&)>& functor);
    virtual void UnsubscribeRtcp(const Zu::CFunctor<void(const RtcpPacket&)>& functor);

    static bool IsRtcp(const RtpPacket& packet);

protected:
    void SendPacket(const RtpPacket& packet);

private:
    std::recursive_mutex m_Lock;
    Zu::CDelegate<void(const RtpPacket&)> m_RtpDelegate;
    Zu::CDelegate<void(const RtcpPacket&)> m_RtcpDelegate;
};
} // namespace Qor

#endif
