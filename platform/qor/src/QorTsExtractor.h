#ifndef QOR_TS_EXTRACTOR_H
#define QOR_TS_EXTRACTOR_H

// Cuts received buffers (the payload of one transport message: a Zixi frame, an SRT or RIST
// packet) into 188-byte transport-stream packets for an input's subscribers.
//
// PutBuffer copies the buffer's whole packets into a buffer of its own and delivers each one
// that starts with the sync byte, in order, before it returns, on the caller's thread: one by
// one to the packet subscribers, and together, as one run per buffer, to the run subscribers
// (a receiving path then pays its call chain and locks once per message); bytes
// after the last whole packet and packets without the sync byte are dropped. So the caller may
// reuse its buffer at once, and subscribers may keep packets as long as they like. The status
// (transport-stream packets per received buffer) goes to the status subscribers when it
// changes, also before PutBuffer returns. An empty buffer delivers nothing.
//
// The subscriber lists have no lock: subscribe before feeding and unsubscribe after the last
// PutBuffer, or serialise the two.
//
// Packets carry the arrival time given to PutBuffer (as ArrivalTsPacket). Smoothing (pacing
// packets by their clock) is not done by this layer: its settings are kept and can be read
// back, and packets are always delivered as they arrive.

#include "QorBufferPool.h"
#include "QorTsPacket.h"

#include "ZuDelegate.h"
#include "ZuSlice.h"

#include <atomic>
#include <cstdint>
#include <vector>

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
        uint32_t m_TsPacketsPerPacket = 0;
    };

    TsExtractor();
    ~TsExtractor();
    TsExtractor(const TsExtractor&) = delete;
    TsExtractor& operator=(const TsExtractor&) = delete;

    void Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void SubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor);
    void UnsubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor);
    void SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);
    void UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);

    // `time`: arrival time in 27 MHz ticks (Zu::Time::GetTicks27M).
    void PutBuffer(const Zu::CSlice<unsigned char>& buffer, unsigned long time);

    // Packets dropped so far for a missing sync byte, and bytes after the last whole packet.
    uint64_t GetDroppedPackets() const { return m_DroppedPackets; }
    uint64_t GetDroppedBytes() const { return m_DroppedBytes; }

    void UseInputSmoothing(bool on) { m_Smoothing = on; }
    void SetDelay(unsigned long delay) { m_Delay = delay; }
    void SetBufferType(TsSmoother::BufferType_e type) { m_BufferType = type; }
    bool GetInputSmoothing() const { return m_Smoothing; }
    unsigned long GetDelay() const { return m_Delay; }
    TsSmoother::BufferType_e GetBufferType() const { return m_BufferType; }

private:
    BufferPool m_Pool;
    Zu::CDelegate<void(const TsPacket&)> m_Packets;
    Zu::CDelegate<void(const TsPacketSpan&)> m_Runs;
    // The packets of the buffer being delivered; reused, so a run costs no allocation.
    std::vector<TsPacket> m_Run;
    Zu::CDelegate<void(const TsExtractorStatus_t&)> m_Status;
    bool m_HaveStatus;
    TsExtractorStatus_t m_LastStatus;
    uint64_t m_DroppedPackets;
    uint64_t m_DroppedBytes;
    std::atomic<bool> m_Smoothing{false};
    std::atomic<unsigned long> m_Delay{0};
    std::atomic<TsSmoother::BufferType_e> m_BufferType{TsSmoother::BUFFER_TYPE_FIXED};
};
} // namespace Qor

#endif
