#ifndef QOR_TS_EXTRACTOR_H
#define QOR_TS_EXTRACTOR_H

// Cuts received transport payloads (SRT, RIST, Zixi messages) into 188-byte packets.
//
// PutBuffer may be given bytes that are valid only during the call (a transport library's own
// receive buffer): the payload is copied once into a pooled buffer and the packets view that
// copy, so subscribers may keep a packet as long as they like. A payload that does not start
// with the sync byte, or carries a broken packet in the middle, is resynchronised on the next
// sync byte that is followed by another one 188 bytes later (or ends the payload); bytes that
// belong to no whole packet are dropped and counted.
//
// The status (packets per payload) is reported to its subscribers when it changes. Packets and
// status are delivered on the thread that calls PutBuffer; one thread at a time puts buffers.
// Subscribe and Unsubscribe may be called from any thread.

#include "QorBufferPool.h"
#include "QorTsPacket.h"

#include "ZuDelegate.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Qor
{
class TsExtractor
{
public:
    struct TsExtractorStatus_t
    {
        uint32_t m_TsPacketsPerPacket = 0; // whole packets in the last payload
    };

    TsExtractor();
    ~TsExtractor();

    TsExtractor(const TsExtractor&) = delete;
    TsExtractor& operator=(const TsExtractor&) = delete;

    void Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void SubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);
    void UnsubscribeStatus(const Zu::CFunctor<void(const TsExtractorStatus_t&)>& functor);

    // `arrival` is the payload's arrival time in 27 MHz ticks; every packet carries it.
    void PutBuffer(const Zu::CSlice<unsigned char>& payload, uint64_t arrival);

    uint64_t GetPacketCount() const { return m_Packets.load(std::memory_order_relaxed); }
    uint64_t GetDroppedBytes() const { return m_Dropped.load(std::memory_order_relaxed); }

private:
    static constexpr unsigned int POOL_BUFFER_SIZE = 1504; // 8 packets, above any RIST/SRT payload
    static constexpr unsigned int POOL_CHUNK = 256;
    static constexpr unsigned int POOL_MAX = 8192;

    Zu::CSlice<unsigned char> Copy(const Zu::CSlice<unsigned char>& payload);

    BufferPool m_Pool;
    std::mutex m_SubscribeLock;
    Zu::CDelegate<void(const TsPacket&)> m_PacketDelegate;
    Zu::CDelegate<void(const TsExtractorStatus_t&)> m_StatusDelegate;
    bool m_HaveStatus;
    TsExtractorStatus_t m_Status;
    std::atomic<uint64_t> m_Packets;
    std::atomic<uint64_t> m_Dropped;
};
} // namespace Qor

#endif
