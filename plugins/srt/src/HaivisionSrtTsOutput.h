#ifndef HAIVISION_SRT_TS_OUTPUT_H
#define HAIVISION_SRT_TS_OUTPUT_H

// SRT output of transport stream: packets handed over one by one or in runs are packed N to a
// message (N = 7 by default, 1 to 7) and sent on the caller's thread; a run is framed exactly
// as its packets one by one would be. Ready-made media payloads are
// packed the same way when raw, or sent whole when they are one RTP packet of payload type 33.
// SendPacket(s), SendMediaPayload and SetTpPerPacket are called by one thread at a time.

#include "HaivisionBaseOutput.h"

#include "QorSrt.h"

#include "ZuSliceStitcher.h"

#include <atomic>

class HaivisionSrtTsOutput : public Qor::SrtTsOutput, public HaivisionBaseOutput
{
public:
    static constexpr unsigned long MAX_TP_PER_PACKET = 7;

    HaivisionSrtTsOutput();
    ~HaivisionSrtTsOutput() override;

    void SetBitrate(unsigned long bitrate) override;
    void Pause(bool pause) override;
    void SendPacket(const Qor::TsPacket& packet) override;
    void SendPackets(const Qor::TsPacketSpan& packets) override;
    void Configure(const Qor::SrtOutputConfig_t& config) override;
    void SetTpPerPacket(unsigned long count) override;
    bool GetStatus(Qor::SrtOutputStatus_t& status) override;
    void SendMediaPayload(const Zu::CSlice<unsigned char>& payload) override;
    std::string GetLocalAddress() override;
    std::string GetPeerAddress() override;

    unsigned long GetTpPerPacket() const
    {
        return m_TpPerPacket;
    }

private:
    Zu::CSlice<unsigned char> GetOutputBuffer();
    void SendBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long missing);

    Zu::CSliceStitcher<unsigned char> m_Stitcher;
    Zu::CSlice<unsigned char> m_PayloadBuffer;
    unsigned long m_TpPerPacket;
    std::atomic<bool> m_RtpHeaderPresent;
    unsigned long m_RefusedCount; // the last count refused, so a repeated one is said once
};

#endif
