/*
 * Copies the whole 188-byte packets of each received buffer into a pooled or freshly allocated
 * buffer and hands those starting with the sync byte first, as one span, to the run subscribers,
 * then one by one to the packet subscribers, all before PutBuffer returns. Status subscribers hear
 * the packets-per-buffer count only when it changes. The dropped-byte and dropped-packet counters
 * only grow. m_Run is reused on every call and cleared again at the end.
 */
#include "QorTsExtractor.h"

#include <cstring>

namespace Qor
{
namespace
{
// One pooled buffer holds a whole received message of up to this many bytes (a 1316-byte
// frame and every usual datagram payload); larger ones get a buffer of their own.
constexpr unsigned int POOL_BUFFER_SIZE = 2048;
constexpr unsigned int POOL_CHUNK = 64;
constexpr unsigned int POOL_MAX = 4096;
} // namespace

TsExtractor::TsExtractor()
    : m_Pool(POOL_CHUNK, POOL_BUFFER_SIZE, POOL_MAX)
    , m_HaveStatus(false)
    , m_DroppedPackets(0)
    , m_DroppedBytes(0)
{
    // 2048 / 188 = 10 packets, so a pooled buffer's worth of packets fits without the vector
    // growing.
    m_Run.reserve(POOL_BUFFER_SIZE / TsPacket::SIZE);
}

TsExtractor::~TsExtractor() = default;

void TsExtractor::Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    m_Packets.Subscribe(functor);
}

void TsExtractor::Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    m_Packets.Unsubscribe(functor);
}

void TsExtractor::SubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor)
{
    m_Runs.Subscribe(functor);
}

void TsExtractor::UnsubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor)
{
    m_Runs.Unsubscribe(functor);
}

void TsExtractor::SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    m_Status.Subscribe(functor);
}

void TsExtractor::UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    m_Status.Unsubscribe(functor);
}

void TsExtractor::PutBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long time)
{
    const uint64_t packets = buffer.GetSize() / TsPacket::SIZE;
    const uint64_t bytes = packets * TsPacket::SIZE;
    // Example: a 1320-byte buffer gives 7 packets (1316 bytes) and adds 4 dropped bytes.
    m_DroppedBytes += buffer.GetSize() - bytes;
    if (packets == 0)
    {
        return;
    }
    Zu::CSlice<unsigned char> copy;
    // Buffers over 2048 bytes, or any the pool cannot serve, get an allocation of exactly `bytes`.
    if (bytes > POOL_BUFFER_SIZE || !m_Pool.GetBuffer(copy))
    {
        copy = Zu::CSlice<unsigned char>(bytes);
    }
    std::memcpy(copy.GetData(), buffer.GetData(), bytes);
    TsExtractorStatus_t status;
    status.m_TsPacketsPerPacket = static_cast<uint32_t>(packets);
    // Buffers of 7, 7 and 5 packets report 7 on the first call, nothing on the second, then 5.
    if (!m_HaveStatus || status.m_TsPacketsPerPacket != m_LastStatus.m_TsPacketsPerPacket)
    {
        m_HaveStatus = true;
        m_LastStatus = status;
        m_Status(status);
    }
    m_Run.clear();
    for (uint64_t i = 0; i < packets; ++i)
    {
        // A packet without sync is counted and skipped; the later packets are still delivered in
        // order.
        if (copy[i * TsPacket::SIZE] != TsPacket::SYNC_BYTE)
        {
            ++m_DroppedPackets;
            continue;
        }
        // Each packet views its 188 bytes in the copy rather than copying them again.
        m_Run.emplace_back(copy.SubSlice(i * TsPacket::SIZE, TsPacket::SIZE), time);
    }
    if (m_Run.empty())
    {
        return;
    }
    m_Runs(TsPacketSpan(m_Run.data(), m_Run.size()));
    if (!m_Packets.IsEmpty())
    {
        for (const TsPacket& packet : m_Run)
        {
            m_Packets(packet);
        }
    }
    // The run's references to the copy go now, so the pooled buffer returns with the last
    // subscriber's.
    m_Run.clear();
}
} // namespace Qor
