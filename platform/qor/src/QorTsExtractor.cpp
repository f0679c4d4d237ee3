#include "QorTsExtractor.h"

#include <cstring>

namespace Qor
{
TsExtractor::TsExtractor()
    : m_Pool(POOL_CHUNK, POOL_BUFFER_SIZE, POOL_MAX)
    , m_HaveStatus(false)
    , m_Packets(0)
    , m_Dropped(0)
{
}

TsExtractor::~TsExtractor() = default;

void TsExtractor::Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscribeLock);
    m_PacketDelegate.Subscribe(functor);
}

void TsExtractor::Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscribeLock);
    m_PacketDelegate.Unsubscribe(functor);
}

void TsExtractor::SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscribeLock);
    m_StatusDelegate.Subscribe(functor);
}

void TsExtractor::UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    std::lock_guard<std::mutex> lock(m_SubscribeLock);
    m_StatusDelegate.Unsubscribe(functor);
}

Zu::CSlice<unsigned char> TsExtractor::Copy(const Zu::CSlice<unsigned char>& payload)
{
    const uint64_t size = payload.GetSize();
    Zu::CSlice<unsigned char> buffer;
    if (size <= POOL_BUFFER_SIZE && m_Pool.GetBuffer(buffer))
    {
        std::memcpy(buffer.GetData(), payload.GetData(), size);
        return buffer.Head(size);
    }
    // Larger than a pooled buffer, or every buffer still held downstream.
    return Zu::CSlice<unsigned char>::CopyOf(payload.GetData(), size);
}

void TsExtractor::PutBuffer(const Zu::CSlice<unsigned char>& payload, uint64_t arrival)
{
    const uint64_t size = payload.GetSize();
    const unsigned char* bytes = payload.GetData();
    if (size == 0 || bytes == nullptr)
    {
        return;
    }
    Zu::CSlice<unsigned char> copy;
    uint32_t count = 0;
    uint64_t taken = 0;
    uint64_t offset = 0;
    // In step, a sync byte where the next packet should start is enough; while hunting, the
    // byte 188 further on must be a sync byte too (or the payload end there), since 0x47 is
    // common inside packets.
    bool inStep = true;
    while (offset + TsPacket::SIZE <= size)
    {
        const bool sync = bytes[offset] == TsPacket::SYNC_BYTE;
        const bool confirmed =
            offset + 2 * TsPacket::SIZE > size || bytes[offset + TsPacket::SIZE] == TsPacket::SYNC_BYTE;
        if (!sync || (!inStep && !confirmed))
        {
            inStep = false;
            ++offset;
            continue;
        }
        if (copy.IsEmpty())
        {
            copy = Copy(payload);
        }
        m_PacketDelegate(ArrivalTsPacket(copy.SubSlice(offset, TsPacket::SIZE), static_cast<unsigned long>(arrival)));
        ++count;
        taken += TsPacket::SIZE;
        offset += TsPacket::SIZE;
        inStep = true;
    }
    m_Packets.fetch_add(count, std::memory_order_relaxed);
    if (taken != size)
    {
        m_Dropped.fetch_add(size - taken, std::memory_order_relaxed);
    }
    if (!m_HaveStatus || m_Status.m_TsPacketsPerPacket != count)
    {
        m_HaveStatus = true;
        m_Status.m_TsPacketsPerPacket = count;
        m_StatusDelegate(m_Status);
    }
}
} // namespace Qor
