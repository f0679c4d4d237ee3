#ifndef DRAVANE_IPMX_AU_INPUT_H
#define DRAVANE_IPMX_AU_INPUT_H

// Received IPMX as access units and codec information.
//
// Video RTP of payload type 96 (H.264) or 97 (H.265) sets the codec, announces the video
// information and goes to the matching depacketizer; other payload types are dropped. Audio
// RTP is depacketized as AAC once a sender report announced AAC, as linear PCM once one
// announced PCM, and dropped before that. Sender reports (DravaneIpmxReport.h) update the
// picture fields of the video information or the audio information, which are then announced;
// a report that is not a sender report, is shorter than it declares, or does not reach its
// information block changes nothing. Units carry the codec of the stream they came from.
//
// Which senders are heard is the base's source filter (IpmxCommonConfig_t): a source that
// names its sender hears no other host's RTP or reports.
//
// Time: each essence's RTP time starts where its sender chose; the units of each keep their own
// RTP time line, and the sender reports set and slowly correct the offset between the essences
// (Qor::SenderClock and Qor::SenderTimeline, which a route converting IPMX RTP from another
// transport uses too): the first essence goes on the sender's wall clock, a unit's PTS the NTP
// time of its RTP time at 90 kHz. Units that come before their essence's first report wait for
// it, at most a second of their media time and 256 units; after that they go on next to the
// other essence's units (logged), until a report comes. Streams configured otherwise may carry another sender:
// the time starts again as at first.
//
// Everything runs on the receive thread, subscribers included; subscription changes must not
// overlap delivery (subscribe before Start, unsubscribe after Stop). The records are written
// only there.

#include "DravaneEdgeLog.h"

#include "QorIpmx.h"
#include "QorMediaTime.h"
#include "QorPacketizer.h"

#include "ZuDelegate.h"

#include <atomic>


namespace Qor
{
class DravaneIpmxAuInput : public IpmxAuInput
{
public:
    // The per-unit number of the AAC units handed on (samples of an AAC frame).
    static constexpr unsigned long AAC_UNIT_NUMBER = 1024;
    // How long units wait for their essence's first sender report: 90 kHz ticks of their own
    // media time, and units.
    static constexpr uint64_t REPORT_WAIT_TICKS = SenderTimeline::REPORT_WAIT_TICKS;
    static constexpr size_t REPORT_WAIT_UNITS = SenderTimeline::REPORT_WAIT_UNITS;

    DravaneIpmxAuInput();
    ~DravaneIpmxAuInput() override;

    void SubscribeVideo(const AuFunctor_t& functor) override;
    void UnsubscribeVideo(const AuFunctor_t& functor) override;
    void SubscribeAudio(const AuFunctor_t& functor) override;
    void UnsubscribeAudio(const AuFunctor_t& functor) override;
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor) override;
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor) override;
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor) override;
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor) override;

    // A change of the streams heard may bring another sender: the receive thread starts its
    // time again at the next packet.
    bool Configure(const IpmxCommonConfig_t& config) override;

    // The handlers, public for the tests that feed packets without a network.
    void HandleVideoRtp(const RtpPacket& packet) override;
    void HandleVideoRtcp(const RtcpPacket& packet) override;
    void HandleAudioRtp(const RtpPacket& packet) override;
    void HandleAudioRtcp(const RtcpPacket& packet) override;

private:
    void ReceiveVideoAu(const AccessUnit& unit);
    void ReceiveAudioAu(const AccessUnit& unit);
    void ReceivePcmAu(const AccessUnit& unit);
    void ReadAudioReport(const RtcpPacket& packet);
    // The units on the sender's clock, to the subscribers.
    void SendVideoAu(const AccessUnit& unit);
    void SendAudioAu(const AccessUnit& unit);
    uint32_t AudioClockRate() const;
    // On the receive thread, before a packet is handled.
    void RestartTimeIfWanted();

    AvcRtpDepacketizer m_AvcDepacketizer;
    HevcRtpDepacketizer m_HevcDepacketizer;
    AacRtpDepacketizer m_AacDepacketizer;
    PcmRtpDepacketizer m_PcmDepacketizer;
    Zu::CDelegate<void(const AccessUnit&)> m_VideoDelegate;
    Zu::CDelegate<void(const AccessUnit&)> m_AudioDelegate;
    Zu::CDelegate<void(const VideoCodecInfo_t&)> m_VideoInfoDelegate;
    Zu::CDelegate<void(const AudioCodecInfo_t&)> m_AudioInfoDelegate;
    VideoCodecInfo_t m_VideoInfo;
    AudioCodecInfo_t m_AudioInfo;
    Dravane::EdgeLog m_CodecLog;
    Dravane::EdgeLog m_BitsLog;
    SenderClock m_SenderClock;
    SenderTimeline m_VideoTime;
    SenderTimeline m_AudioTime;
    // Configure's: the streams last configured, and whether the time starts again.
    IpmxCommonConfig_t m_Configured;
    std::atomic<bool> m_RestartTime{false};
};
} // namespace Qor

#endif
