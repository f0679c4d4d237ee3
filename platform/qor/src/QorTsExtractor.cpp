#include "QorTsExtractor.h"

#include <cstring>

namespace Qor
{
namespace
{
// Enough for a burst of buffers held downstream (a paced output keeps packets for a while);
// beyond the pool's ceiling a buffer is allocated on its own.
const unsigned int POOL_CHUNK = 256;
const unsigned int POOL_MAX = 16384;
} // namespace

TsExtractor::TsExtractor()
    : m_Pool(POOL_CHUNK, MAX_BUFFER_SIZE, POOL_MAX)
    , m_LastCount(-1)
    , m_Smoothing(false)
    , m_Delay(0)
    , m_BufferType(TsSmoother::BUFFER_TYPE_FIXED)
{
}

TsExtractor::~TsExtractor() = default;

void TsExtractor::Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    m_PacketDelegate.Subscribe(functor);
}

void TsExtractor::Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    m_PacketDelegate.Unsubscribe(functor);
}

void TsExtractor::SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void TsExtractor::UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}

Zu::CSlice<unsigned char> TsExtractor::CopyOf(const Zu::CSlice<unsigned char>& buffer)
{
    const uint64_t size = buffer.GetSize();
    Zu::CSlice<unsigned char> copy;
    if (size <= MAX_BUFFER_SIZE && m_Pool.GetBuffer(copy))
    {
        std::memcpy(copy.GetData(), buffer.GetData(), size);
        return copy.Head(size);
    }
    return Zu::CSlice<unsigned char>::CopyOf(buffer.GetData(), size);
}

void TsExtractor::PutBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long time)
{
    const uint64_t size = buffer.GetSize();
    if (size < TsPacket::SIZE)
    {
        return;
    }
    const Zu::CSlice<unsigned char> data = CopyOf(buffer);
    uint32_t count = 0;
    uint64_t offset = 0;
    while (offset + TsPacket::SIZE <= size)
    {
        if (data[offset] != TsPacket::SYNC_BYTE)
        {
            const void* next = std::memchr(data.GetData() + offset + 1, TsPacket::SYNC_BYTE, size - offset - 1);
            if (next == nullptr)
            {
                break;
            }
            offset = static_cast<const unsigned char*>(next) - data.GetData();
            continue;
        }
        m_PacketDelegate(ArrivalTsPacket(data.SubSlice(offset, TsPacket::SIZE), time));
        ++count;
        offset += TsPacket::SIZE;
    }
    if (static_cast<int64_t>(count) != m_LastCount)
    {
        m_LastCount = count;
        m_StatusDelegate(TsExtractorStatus_t{count});
    }
}

void TsExtractor::UseInputSmoothing(bool on)
{
    m_Smoothing = on;
}

void TsExtractor::SetDelay(unsigned long delay)
{
    m_Delay = delay;
}

void TsExtractor::SetBufferType(TsSmoother::BufferType_e type)
{
    m_BufferType = type;
}

bool TsExtractor::GetInputSmoothing() const
{
    return m_Smoothing;
}

unsigned long TsExtractor::GetDelay() const
{
    return m_Delay;
}

TsSmoother::BufferType_e TsExtractor::GetBufferType() const
{
    return static_cast<TsSmoother::BufferType_e>(m_BufferType.load());
}
} // namespace Qor
