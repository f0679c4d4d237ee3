#ifndef QOR_INPUT_H
#define QOR_INPUT_H

// Bases of the media inputs.
//
// Input measures the bitrate of what an input delivers. GetCalculatedBitrate(true) computes
// a fresh rate (bits per second) over the interval since the last calculation and starts a new
// interval; GetCalculatedBitrate(false) returns the last rate computed, so several users of one
// shared input can read it without disturbing each other's interval. A calculation less than a
// quarter of the last interval after it returns the last rate and starts no new interval.
// GetCalculatedTime() is when the last calculation ran, in microseconds of Zu::Time::GetTicks1M.
//
// TsInput adds the transport-stream packet subscribers: of single packets, and of runs of
// packets (TsPacketSpan), which an input that reads several packets at once hands on in one
// call; an input that delivers one packet at a time hands it to the run subscribers as a run
// of one. Every packet reaches each subscriber once, in order. Packets are delivered on the
// input's own thread; the subscriber lists are locked while they are called, so after
// Unsubscribe returns the removed subscriber is not running (and a subscriber may unsubscribe
// itself).

#include "QorTsPacket.h"

#include "ZuDelegate.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Qor
{
class Input
{
public:
    Input();
    virtual ~Input();

    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    unsigned long GetCalculatedBitrate(bool calculate);
    unsigned long GetCalculatedTime() const;

protected:
    // Bytes delivered; any thread.
    void AddBytes(uint64_t bytes) { m_Bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // GetCalculatedBitrate(true) at a given time (microseconds of Zu::Time::GetTicks1M).
    unsigned long CalculateBitrateAt(unsigned long now);

private:
    std::atomic<uint64_t> m_Bytes;
    mutable std::mutex m_BitrateLock;
    uint64_t m_LastBytes;
    std::atomic<unsigned long> m_LastTime;
    unsigned long m_Bitrate;
    unsigned long m_LastInterval; // µs the last calculated rate spans; 0 before the first
};

class TsInput : public Input
{
public:
    // Buffering of inputs that smooth their output (see TsSmoother).
    enum BufferType_e
    {
        BUFFER_TYPE_FIXED = 0,
        BUFFER_TYPE_DYNAMIC = 1,
    };

    TsInput();
    ~TsInput() override;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Subscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    virtual void Unsubscribe(const Zu::CFunctor<void(const TsPacket&)>& functor);
    void SubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor);
    void UnsubscribeRuns(const Zu::CFunctor<void(const TsPacketSpan&)>& functor);

protected:
    // Delivers one packet to the subscribers and counts its bytes for the bitrate; for inputs
    // that hand packets on one at a time (through an extractor, say).
    void SendPacket(const TsPacket& packet);
    // Delivers a run (the packets of one received message) to the subscribers under one lock
    // and counts its bytes.
    void SendPackets(const TsPacketSpan& packets);

    // A run of packets to both lists, under m_PacketLock (held by the caller); the bytes are
    // not counted here.
    void DeliverRunLocked(const TsPacketSpan& packets);

    // The subscriber lists and their lock, for the delivering thread: take the lock once for a
    // batch of packets.
    std::recursive_mutex m_PacketLock;
    Zu::CDelegate<void(const TsPacket&)> m_PacketDelegate;
    Zu::CDelegate<void(const TsPacketSpan&)> m_RunDelegate;
};
} // namespace Qor

#endif
