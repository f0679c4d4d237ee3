/*
 * Each message read by the base input's receive thread goes to one place. Raw transport stream,
 * and transport stream unwrapped from RTP, go to the extractor with their arrival time. With RTP
 * pass-through on, any message that is not raw goes whole to the RTP subscribers. The extractor's
 * runs leave through SendPackets and its packets-per-message figure through the per-packet
 * subscribers. A message that fits no case is dropped, logged at the start of a series of drops
 * and again with the total once delivery resumes.
 */
#include "HaivisionSrtTsInput.h"

#include "QorRtp.h"

#include "ZuTime.h"

HaivisionSrtTsInput::HaivisionSrtTsInput()
    : HaivisionBaseInput(BUFFER_SIZE)
    , m_RtpPassthrough(Qor::SRT_RTP_PASSTHROUGH_DISABLED)
    , m_RtpHeaderPresent(false)
    , m_Purged(0)
{
    m_TsExtractor.SubscribeRuns(Zu::MakeFunctor<&HaivisionSrtTsInput::SendPackets>(static_cast<Qor::TsInput*>(this)));
    m_TsExtractor.SubscribeStatus(Zu::MakeFunctor<&HaivisionSrtTsInput::ProcessTsExtractorStatus>(this));
}

HaivisionSrtTsInput::~HaivisionSrtTsInput()
{
    // The input and its thread stop before the subscriptions are removed, so no message is being
    // fed to the extractor while they go.
    HaivisionBaseInput::Stop();
    StopThread();
    m_TsExtractor.UnsubscribeStatus(Zu::MakeFunctor<&HaivisionSrtTsInput::ProcessTsExtractorStatus>(this));
    m_TsExtractor.UnsubscribeRuns(Zu::MakeFunctor<&HaivisionSrtTsInput::SendPackets>(static_cast<Qor::TsInput*>(this)));
}

void HaivisionSrtTsInput::Start()
{
    HaivisionBaseInput::Start();
}

void HaivisionSrtTsInput::Stop()
{
    HaivisionBaseInput::Stop();
}

void HaivisionSrtTsInput::Configure(const Qor::SrtInputConfig_t& config)
{
    HaivisionBaseInput::Configure(config);
    // Atomic because ProcessData reads it on the receive thread.
    m_RtpPassthrough = config.rtpPassthrough;
}

bool HaivisionSrtTsInput::GetStatus(Qor::SrtInputStatus_t& status)
{
    HaivisionBaseInput::GetStatus(status);
    status.common.rtpHeaderPresent = m_RtpHeaderPresent;
    return true;
}

void HaivisionSrtTsInput::SubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    m_TpPerSrtPacketDelegate.Subscribe(functor);
}

void HaivisionSrtTsInput::UnsubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor)
{
    m_TpPerSrtPacketDelegate.Unsubscribe(functor);
}

void HaivisionSrtTsInput::SubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor)
{
    m_SrtRtpPacketDelegate.Subscribe(functor);
}

void HaivisionSrtTsInput::UnsubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor)
{
    m_SrtRtpPacketDelegate.Unsubscribe(functor);
}

void HaivisionSrtTsInput::UseInputSmoothing(bool on)
{
    m_TsExtractor.UseInputSmoothing(on);
}

void HaivisionSrtTsInput::SetBufferType(Qor::TsInput::BufferType_e& type)
{
    // Any type but fixed selects the smoother's dynamic buffer.
    m_TsExtractor.SetBufferType(type == Qor::TsInput::BUFFER_TYPE_FIXED ? Qor::TsSmoother::BUFFER_TYPE_FIXED
                                                                        : Qor::TsSmoother::BUFFER_TYPE_DYNAMIC);
}

void HaivisionSrtTsInput::SetDelay(unsigned long delay)
{
    m_TsExtractor.SetDelay(delay);
}

void HaivisionSrtTsInput::ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status)
{
    m_TpPerSrtPacketDelegate(static_cast<unsigned long>(status.m_TsPacketsPerPacket));
}

void HaivisionSrtTsInput::Purge(unsigned long size)
{
    // A peer that sends something else sends it all the time: say it when it starts.
    if (m_Purged++ == 0)
    {
        Zu::MyPrintf("%s(): Purge srt packet bytes %zu", "ProcessData", static_cast<size_t>(size));
    }
}

void HaivisionSrtTsInput::ProcessData(std::unique_lock<std::mutex>& lock, unsigned long size)
{
    // The arrival time, in 27 MHz ticks, is taken before the lock is released and goes to the
    // extractor with the data.
    const unsigned long time = Zu::Time::GetTicks27M();
    // Set under the lock and cleared only after the lock is retaken, so code holding the lock sees
    // a delivery in progress while the buffer is read unlocked.
    m_Delivering = true;
    lock.unlock();
    const Zu::CSlice<unsigned char> slice = m_Buffer.Head(size);
    bool delivered = true;
    // Raw means, for example, 1316 bytes (7 × 188) starting with the sync byte. An RTP-wrapped
    // message has 12 header bytes plus 1316, which is 1328 bytes and not a multiple of 188, so it
    // falls to the RTP cases.
    if (size % Qor::TsPacket::SIZE == 0 && slice[0] == Qor::TsPacket::SYNC_BYTE)
    {
        m_RtpHeaderPresent = false;
        m_TsExtractor.PutBuffer(slice, time);
    }
    else if (m_RtpPassthrough == Qor::SRT_RTP_PASSTHROUGH_DISABLED)
    {
        const Qor::RtpPacket packet(slice);
        const Zu::CSlice<unsigned char> payload = packet.GetPayload();
        if (packet.IsValid() && packet.GetPayloadType() == Qor::RtpPacket::PAYLOAD_TYPE_MP2T && !payload.IsEmpty() &&
            payload.GetSize() % Qor::TsPacket::SIZE == 0 && payload[0] == Qor::TsPacket::SYNC_BYTE)
        {
            m_RtpHeaderPresent = true;
            m_TsExtractor.PutBuffer(payload, time);
        }
        else
        {
            delivered = false;
            Purge(size);
        }
    }
    else
    {
        m_RtpHeaderPresent = true;
        // With pass-through on nothing is checked: the whole message goes to the RTP subscribers
        // and the extractor is skipped.
        m_SrtRtpPacketDelegate(Qor::RtpPacket(slice));
    }
    // Any delivery ends a series of drops: the total is logged and the count reset, so the next
    // drop is logged again.
    if (delivered && m_Purged != 0)
    {
        Zu::MyPrintf("%s(): Purged %llu srt packets in all", "ProcessData", static_cast<unsigned long long>(m_Purged));
        m_Purged = 0;
    }
    lock.lock();
    m_Delivering = false;
}
