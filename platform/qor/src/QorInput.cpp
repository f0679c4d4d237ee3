#include "QorInput.h"

#include "ZuTime.h"

namespace Qor
{
Input::Input()
    : m_Bytes(0)
    , m_LastBytes(0)
    , m_LastTime(Zu::Time::GetTicks1M())
    , m_Bitrate(0)
    , m_LastInterval(0)
{
}

Input::~Input() = default;

unsigned long Input::GetCalculatedBitrate(bool calculate)
{
    if (!calculate)
    {
        std::lock_guard<std::mutex> lock(m_BitrateLock);
        return m_Bitrate;
    }
    return CalculateBitrateAt(Zu::Time::GetTicks1M());
}

unsigned long Input::CalculateBitrateAt(unsigned long now)
{
    std::lock_guard<std::mutex> lock(m_BitrateLock);
    const uint64_t bytes = m_Bytes.load(std::memory_order_relaxed);
    const unsigned long elapsed = now - m_LastTime.load();
    // A periodic caller whose thread was held up catches up with runs back to back; the second
    // would measure a few microseconds, most likely without a packet in them, and a live stream
    // would read as stopped (sync lost, a failover). Such a run keeps the last rate and leaves
    // the interval running.
    if (elapsed < m_LastInterval / 4)
    {
        return m_Bitrate;
    }
    if (elapsed != 0)
    {
        const uint64_t delta = bytes - m_LastBytes;
        // bits * 1e6 / µs; split to keep the product in 64 bits for any realistic rate.
        m_Bitrate = static_cast<unsigned long>((delta * 8ULL * 1000ULL) / elapsed * 1000ULL +
                                               ((delta * 8ULL * 1000ULL) % elapsed) * 1000ULL / elapsed);
        m_LastInterval = elapsed;
    }
    m_LastBytes = bytes;
    m_LastTime = now;
    return m_Bitrate;
}

unsigned long Input::GetCalculatedTime() const
{
    return m_LastTime.load();
}

TsInput::TsInput() = default;

TsInput::~TsInput()
{
    std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
    m_PacketDelegate.Clear();
}

void TsInput::Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
    m_PacketDelegate.Subscribe(functor);
}

void TsInput::SendPacket(const TsPacket& packet)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
        DeliverRunLocked(TsPacketSpan(packet));
    }
    AddBytes(packet.GetSize());
}

void TsInput::SendPackets(const TsPacketSpan& packets)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
        DeliverRunLocked(packets);
    }
    AddBytes(packets.size() * TsPacket::SIZE);
}

void TsInput::DeliverRunLocked(const TsPacketSpan& packets)
{
    if (packets.empty())
    {
        return;
    }
    m_RunDelegate(packets);
    if (m_PacketDelegate.GetCount() != 0)
    {
        for (const TsPacket& packet : packets)
        {
            m_PacketDelegate(packet);
        }
    }
}

void TsInput::SubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
    m_RunDelegate.Subscribe(functor);
}

void TsInput::UnsubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
    m_RunDelegate.Unsubscribe(functor);
}

void TsInput::Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
    m_PacketDelegate.Unsubscribe(functor);
}

} // namespace Qor
