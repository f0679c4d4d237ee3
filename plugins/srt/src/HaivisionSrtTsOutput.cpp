/*
 * Packs transport stream packets into SRT messages of the configured count. The stitcher fills a
 * buffer taken from GetOutputBuffer and hands it to SendBuffer, which sends a full one through the
 * base output and logs and drops one with a nonzero missing count. SetTpPerPacket changes the
 * count and clears the stitcher; a count of 0 makes every raw input a no-op. Transport stream
 * carried in RTP bypasses the stitcher and goes out whole.
 */
#include "HaivisionSrtTsOutput.h"

#include "QorRtp.h"

// The payload buffer holds the largest message, 7 × 188 = 1316 bytes. m_RefusedCount starts at 7,
// a count that is never refused, so the first refusal is logged.
HaivisionSrtTsOutput::HaivisionSrtTsOutput()
    : m_Stitcher(Zu::MakeFunctor<&HaivisionSrtTsOutput::GetOutputBuffer>(this))
    , m_PayloadBuffer(MAX_TP_PER_PACKET * Qor::TsPacket::SIZE)
    , m_TpPerPacket(MAX_TP_PER_PACKET)
    , m_RtpHeaderPresent(false)
    , m_RefusedCount(MAX_TP_PER_PACKET)
{
    m_Stitcher.Subscribe(Zu::MakeFunctor<&HaivisionSrtTsOutput::SendBuffer>(this));
}

HaivisionSrtTsOutput::~HaivisionSrtTsOutput()
{
    StopThread();
    m_Stitcher.Unsubscribe(Zu::MakeFunctor<&HaivisionSrtTsOutput::SendBuffer>(this));
}

void HaivisionSrtTsOutput::SetBitrate(unsigned long)
{
}

void HaivisionSrtTsOutput::Pause(bool)
{
}

void HaivisionSrtTsOutput::SendPacket(const Qor::TsPacket& packet)
{
    m_RtpHeaderPresent.store(false, std::memory_order_relaxed);
    // With no count there is no payload to fill (and an empty one is never sent).
    if (m_TpPerPacket != 0)
    {
        m_Stitcher.Put(packet.GetData());
    }
}

void HaivisionSrtTsOutput::SendPackets(const Qor::TsPacketSpan& packets)
{
    m_RtpHeaderPresent.store(false, std::memory_order_relaxed);
    if (m_TpPerPacket == 0)
    {
        return;
    }
    for (const Qor::TsPacket& packet : packets)
    {
        m_Stitcher.Put(packet.GetData());
    }
}

void HaivisionSrtTsOutput::Configure(const Qor::SrtOutputConfig_t& config)
{
    HaivisionBaseOutput::Configure(config);
}

void HaivisionSrtTsOutput::SetTpPerPacket(unsigned long count)
{
    if (count == m_TpPerPacket)
    {
        return;
    }
    // For example, 8 is refused and logged, a second 8 is silent and 9 is logged. An accepted
    // count resets m_RefusedCount, so 8 would then be logged again.
    if (count > MAX_TP_PER_PACKET)
    {
        // A message carries at most 7 packets (1316 bytes): keep the count in force.
        if (count != m_RefusedCount)
        {
            m_RefusedCount = count;
            Zu::MyPrintf("HaivisionSrtTsOutput::%s: %zu packets per message refused (1 to %zu); %zu kept",
                         "SetTpPerPacket", static_cast<size_t>(count), static_cast<size_t>(MAX_TP_PER_PACKET),
                         static_cast<size_t>(m_TpPerPacket));
        }
        return;
    }
    m_RefusedCount = MAX_TP_PER_PACKET;
    m_TpPerPacket = count;
    if (count == 0)
    {
        Zu::MyPrintf("HaivisionSrtTsOutput::%s: 0 packets per message: nothing is sent until a count from 1 to %zu",
                     "SetTpPerPacket", static_cast<size_t>(MAX_TP_PER_PACKET));
    }
    // Cleared after m_TpPerPacket changes, so the next buffer from GetOutputBuffer already has the
    // new size.
    m_Stitcher.Clear(true);
}

bool HaivisionSrtTsOutput::GetStatus(Qor::SrtOutputStatus_t& status)
{
    HaivisionBaseOutput::GetStatus(status);
    status.common.rtpHeaderPresent = m_RtpHeaderPresent;
    return true;
}

void HaivisionSrtTsOutput::SendMediaPayload(const Zu::CSlice<unsigned char>& payload)
{
    const uint64_t size = payload.GetSize();
    // Raw payloads go through the stitcher like single packets, so they share messages with
    // packets already queued.
    if (size != 0 && size % Qor::TsPacket::SIZE == 0 && payload[0] == Qor::TsPacket::SYNC_BYTE)
    {
        m_RtpHeaderPresent = false;
        if (m_TpPerPacket != 0)
        {
            m_Stitcher.Put(payload);
        }
        return;
    }
    const Qor::RtpPacket packet(payload);
    const Zu::CSlice<unsigned char> rtpPayload = packet.GetPayload();
    // An RTP packet is sent whole, header included, bypassing the stitcher and the count; its
    // payload need only start with the sync byte. A payload fitting neither case is dropped
    // without a log and leaves the header flag unchanged.
    if (packet.IsValid() && packet.GetPayloadType() == Qor::RtpPacket::PAYLOAD_TYPE_MP2T && !rtpPayload.IsEmpty() &&
        rtpPayload[0] == Qor::TsPacket::SYNC_BYTE)
    {
        m_RtpHeaderPresent = true;
        HaivisionBaseOutput::SendBuffer(payload);
    }
}

std::string HaivisionSrtTsOutput::GetLocalAddress()
{
    return HaivisionBaseOutput::GetLocalAddress();
}

std::string HaivisionSrtTsOutput::GetPeerAddress()
{
    return HaivisionBaseOutput::GetPeerAddress();
}

Zu::CSlice<unsigned char> HaivisionSrtTsOutput::GetOutputBuffer()
{
    // With a count of 5 this is the first 940 bytes of the 1316-byte buffer.
    return m_PayloadBuffer.Head(m_TpPerPacket * Qor::TsPacket::SIZE);
}

void HaivisionSrtTsOutput::SendBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long missing)
{
    if (missing == 0)
    {
        HaivisionBaseOutput::SendBuffer(buffer);
        return;
    }
    if (buffer.IsEmpty())
    {
        return;
    }
    // Its size plus missing gives the count the buffer was built for. For example, 564 bytes with
    // 752 missing were meant as 7 packets, so 3 are dropped; the last figure is the count now in
    // force.
    Zu::MyPrintf("HaivisionSrtTsOutput::%s: Dropping %zu packets to change from %zu to %zu", "SendBuffer",
                 static_cast<size_t>(buffer.GetSize() / Qor::TsPacket::SIZE),
                 static_cast<size_t>((buffer.GetSize() + missing) / Qor::TsPacket::SIZE),
                 static_cast<size_t>(m_TpPerPacket));
}
