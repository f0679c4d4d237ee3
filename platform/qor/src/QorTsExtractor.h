#ifndef QOR_TS_EXTRACTOR_H
#define QOR_TS_EXTRACTOR_H

// Cuts received buffers (one datagram or message each) into 188-byte transport-stream packets.
//
// PutBuffer copies the buffer once into a pooled buffer of its own and hands every whole
// packet that starts with the sync byte to the packet subscribers, as an ArrivalTsPacket with
// the given arrival time, before it returns, on the calling thread. The caller may therefore
// reuse its buffer at once, while subscribers may keep the packets they get. Bytes that do
// not start a packet are skipped until the next sync byte; a trailing part packet is dropped.
//
// The status subscribers hear the number of packets per buffer whenever it changes (the first
// buffer included), on the same thread.
//
// Smoothing (pacing packets by their clock) is not done by this layer: the settings are kept
// and can be read back, and packets are always delivered as they arrive.
//
// One thread puts buffers; subscriptions change only while no buffer is being put.

#include "QorBufferPool.h"
#include "QorTsPacket.h"

#include "ZuDelegate.h"
#include "ZuSlice.h"

#include <atomic>
#include <cstdint>

namespace Qor
{
class TsSmoother
{
public:
    enum BufferType_e
    {
        BUFFER_TYPE_FIXED = 0,
        BUFFER_TYPE_DYNAMIC = 1,
    };
};

class TsExtractor
{
public:
    struct TsExtractorStatus_t
    {
        uint32_t m_TpPerPacket; // transport-stream packets in the last buffer
    };

    // Largest buffer copied as a whole (a UDP datagram carrying a full Ethernet payload).
    static constexpr uint32_t MAX_BUFFER_SIZE = 1472;

    TsExtractor();
    ~TsExtractor();

    TsExtractor(const TsExtractor&) = delete;
    TsExtractor& operator=(const TsExtractor&) = delete;

    void Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);
    void UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);

    // `time` is the arrival time in 27 MHz ticks (Zu::Time::GetTicks27M).
    void PutBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long time);

    void UseInputSmoothing(bool on);
    void SetDelay(unsigned long delay);
    void SetBufferType(TsSmoother::BufferType_e type);
    bool GetInputSmoothing() const;
    unsigned long GetDelay() const;
    TsSmoother::BufferType_e GetBufferType() const;

private:
    Zu::CSlice<unsigned char> CopyOf(const Zu::CSlice<unsigned char>& buffer);

    BufferPool m_Pool;
    Zu::CDelegate<void(const TsPacket&)> m_PacketDelegate;
    Zu::CDelegate<void(const TsExtractorStatus_t&)> m_StatusDelegate;
    int64_t m_LastCount;
    std::atomic<bool> m_Smoothing;
    std::atomic<unsigned long> m_Delay;
    std::atomic<int> m_BufferType;
};
} // namespace Qor

#endif
