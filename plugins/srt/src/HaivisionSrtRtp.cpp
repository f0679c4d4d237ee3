/*
 * Adapts the shared SRT input and output engines to RTP. Each received message is checked and
 * passed on as one RTP packet, and each packet sent goes out as one message. The rate and pause
 * controls do nothing.
 */
#include "HaivisionSrtRtp.h"

HaivisionSrtRtpInput::HaivisionSrtRtpInput()
    : HaivisionBaseInput(BUFFER_SIZE)
{
}

HaivisionSrtRtpInput::~HaivisionSrtRtpInput()
{
    // Delivery ends before the framework's subscriber lists go.
    HaivisionBaseInput::Stop();
    StopThread();
}

void HaivisionSrtRtpInput::Start()
{
    HaivisionBaseInput::Start();
}

void HaivisionSrtRtpInput::Stop()
{
    HaivisionBaseInput::Stop();
}

void HaivisionSrtRtpInput::Configure(const Qor::SrtInputConfig_t& config)
{
    HaivisionBaseInput::Configure(config);
}

bool HaivisionSrtRtpInput::GetStatus(Qor::SrtInputStatus_t& status)
{
    return HaivisionBaseInput::GetStatus(status);
}

void HaivisionSrtRtpInput::ProcessData(std::unique_lock<std::mutex>& lock, unsigned long size)
{
    // m_Delivering marks a delivery in progress while the lock is released, so subscribers are
    // called without the engine's lock. The flag is cleared only after the lock is taken again.
    m_Delivering = true;
    lock.unlock();
    const Qor::RtpPacket packet(m_Buffer.Head(size));
    // Messages that do not parse as RTP are dropped without a line.
    if (packet.IsValid())
    {
        Qor::RtpInput::SendPacket(packet);
    }
    lock.lock();
    m_Delivering = false;
}

HaivisionSrtRtpOutput::HaivisionSrtRtpOutput() = default;

HaivisionSrtRtpOutput::~HaivisionSrtRtpOutput()
{
    StopThread();
}

void HaivisionSrtRtpOutput::SetBitrate(unsigned long)
{
}

void HaivisionSrtRtpOutput::Pause(bool)
{
}

void HaivisionSrtRtpOutput::SendPacket(const Qor::RtpPacket& packet)
{
    HaivisionBaseOutput::SendBuffer(packet.GetData());
}

void HaivisionSrtRtpOutput::Configure(const Qor::SrtOutputConfig_t& config)
{
    // One RTP or RTCP packet a message, at the pace its producer gives it.
    Qor::SrtOutputConfig_t messages = config;
    messages.pacedToInput = false;
    HaivisionBaseOutput::Configure(messages);
}

bool HaivisionSrtRtpOutput::GetStatus(Qor::SrtOutputStatus_t& status)
{
    return HaivisionBaseOutput::GetStatus(status);
}
