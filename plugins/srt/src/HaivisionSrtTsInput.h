#ifndef HAIVISION_SRT_TS_INPUT_H
#define HAIVISION_SRT_TS_INPUT_H

// SRT input of transport stream. Each received message is raw transport stream (a multiple of
// 188 bytes starting with the sync byte), or an RTP packet: of payload type 33 carrying
// transport stream, whose payload is taken, or, with RTP pass-through on, any RTP packet,
// handed on whole to the RTP subscribers. Transport stream goes through the framework's
// extractor to the packet subscribers, on the receive thread: the packets of one message in one
// call to the run subscribers.

#include "HaivisionBaseInput.h"

#include "QorSrt.h"
#include "QorTsExtractor.h"

#include "ZuDelegate.h"

#include <atomic>

class HaivisionSrtTsInput : public Qor::SrtTsInput, public HaivisionBaseInput
{
public:
    // Room for the largest payload libsrt carries in one message.
    static constexpr unsigned long BUFFER_SIZE = HaivisionSrtSocketBase::SRT_LIVE_MAX_PLSIZE;

    HaivisionSrtTsInput();
    ~HaivisionSrtTsInput() override;

    void Start() override;
    void Stop() override;
    void Configure(const Qor::SrtInputConfig_t& config) override;
    bool GetStatus(Qor::SrtInputStatus_t& status) override;
    void SubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;
    void UnsubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;
    void SubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor) override;
    void UnsubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor) override;
    void UseInputSmoothing(bool on) override;
    void SetBufferType(Qor::TsInput::BufferType_e& type) override;
    void SetDelay(unsigned long delay) override;

    const Qor::TsExtractor& GetExtractor() const
    {
        return m_TsExtractor;
    }

private:
    void ProcessData(std::unique_lock<std::mutex>& lock, unsigned long size) override;
    void ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status);
    void Purge(unsigned long size);

    Zu::CDelegate<void(unsigned long)> m_TpPerSrtPacketDelegate;
    Zu::CDelegate<void(const Qor::RtpPacket&)> m_SrtRtpPacketDelegate;
    Qor::TsExtractor m_TsExtractor;
    std::atomic<int> m_RtpPassthrough;
    std::atomic<bool> m_RtpHeaderPresent;
    uint64_t m_Purged; // messages dropped since the last one delivered
};

#endif
