#ifndef DRAVANE_IPMX_PASS_INPUT_H
#define DRAVANE_IPMX_PASS_INPUT_H

// Received IPMX packets as they came, by stream name: "video", "video-rtcp", "audio",
// "audio-rtcp" (names compared whole and case-sensitively; another name keeps nothing). RTCP
// packets are handed on as RtpPacket views of their bytes. Nothing is inspected, filtered,
// copied or reordered; a stream without subscribers drops its packets.
//
// Subscribers are called on the receive thread; subscription changes must not overlap
// delivery (subscribe before Start, unsubscribe after Stop). SubscribeStreamSet tells every
// stream-set subscriber, the new one included, the set of names before it returns.

#include "QorIpmx.h"

#include "ZuDelegate.h"

#include <set>
#include <string>

namespace Qor
{
class DravaneIpmxPassInput : public IpmxPassInput
{
public:
    static const std::string m_VideoStreamId;
    static const std::string m_VideoRtcpStreamId;
    static const std::string m_AudioStreamId;
    static const std::string m_AudioRtcpStreamId;

    DravaneIpmxPassInput();
    ~DravaneIpmxPassInput() override;

    void SubscribeStreamSet(const StreamSetFunctor_t& functor) override;
    void UnsubscribeStreamSet(const StreamSetFunctor_t& functor) override;
    void SubscribeStream(const std::string& name, const PacketFunctor_t& functor) override;
    void UnsubscribeStream(const std::string& name, const PacketFunctor_t& functor) override;

protected:
    void HandleVideoRtp(const RtpPacket& packet) override;
    void HandleVideoRtcp(const RtcpPacket& packet) override;
    void HandleAudioRtp(const RtpPacket& packet) override;
    void HandleAudioRtcp(const RtcpPacket& packet) override;

private:
    // The list of a stream name, or null.
    Zu::CDelegate<void(const RtpPacket&)>* Stream(const std::string& name);

    Zu::CDelegate<void(const RtpPacket&)> m_VideoDelegate;
    Zu::CDelegate<void(const RtpPacket&)> m_VideoRtcpDelegate;
    Zu::CDelegate<void(const RtpPacket&)> m_AudioDelegate;
    Zu::CDelegate<void(const RtpPacket&)> m_AudioRtcpDelegate;
    Zu::CDelegate<void(const std::set<std::string>&)> m_StreamSetDelegate;
    std::set<std::string> m_StreamSet;
};
} // namespace Qor

#endif
