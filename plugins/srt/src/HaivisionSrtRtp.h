/*
 * Joins the framework's SRT RTP interfaces to the shared SRT engines. Each override forwards to
 * the engine, except output rate and pause, which do nothing.
 */
#ifndef HAIVISION_SRT_RTP_H
#define HAIVISION_SRT_RTP_H

// RTP (and RTCP) packets over SRT, one packet per message, both directions.

#include "HaivisionBaseInput.h"
#include "HaivisionBaseOutput.h"

#include "QorSrt.h"

class HaivisionSrtRtpInput : public Qor::SrtRtpInput, public HaivisionBaseInput
{
public:
    // The receive buffer size handed to the base input; ProcessData takes each message from the
    // buffer's head.
    static constexpr unsigned long BUFFER_SIZE = 1472;

    HaivisionSrtRtpInput();
    ~HaivisionSrtRtpInput() override;

    void Start() override;
    void Stop() override;
    void Configure(const Qor::SrtInputConfig_t& config) override;
    bool GetStatus(Qor::SrtInputStatus_t& status) override;

private:
    // Called with the engine's lock held in `lock`, and must return with it held again.
    void ProcessData(std::unique_lock<std::mutex>& lock, unsigned long size) override;
};

class HaivisionSrtRtpOutput : public Qor::SrtRtpOutput, public HaivisionBaseOutput
{
public:
    HaivisionSrtRtpOutput();
    ~HaivisionSrtRtpOutput() override;

    void SetBitrate(unsigned long bitrate) override;
    void Pause(bool pause) override;
    void SendPacket(const Qor::RtpPacket& packet) override;
    void Configure(const Qor::SrtOutputConfig_t& config) override;
    bool GetStatus(Qor::SrtOutputStatus_t& status) override;
};

#endif
