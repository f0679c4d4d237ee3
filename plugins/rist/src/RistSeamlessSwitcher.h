#ifndef RIST_SEAMLESS_SWITCHER_H
#define RIST_SEAMLESS_SWITCHER_H

// Merges the packets of two paths of one stream into one stream in RTP sequence order without
// duplicates. Every packet is held for the hold time (so the other path has time to bring the
// same number), then released to the packet subscribers one at a time; a packet that is not
// needed (a duplicate, an overflow, a stale one) goes to the drop subscribers instead. Every
// packet that enters leaves exactly once, one way or the other.
//
// Sequence numbers are 16-bit: two numbers are near when at most 2500 apart, wrapped when at
// least 63036 apart (65535 precedes 0), far apart otherwise. Far apart on both paths from the
// expected number means resynchronising on the heads.
//
// Times are 64-bit NTP (32.32) from the clock given to the constructor. The thread
// "QOR-RistSwitcher" wakes when a producer finds a head due or brings the first packet into
// empty queues, and by itself when the earliest head falls due, so a path that stops does not
// keep its last packets.
//
// Producers (one per path) call PutPath1/PutPath2 on any thread. Packet and status subscribers
// run on the switcher thread without the lock; drop subscribers run with the lock held on the
// thread that drops (a producer on overflow, the switcher, the owner in FreeTwoQueues) and must
// not call back into the switcher. Subscribe before Start, unsubscribe after Stop.

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSemaphore.h"
#include "ZuSlice.h"
#include "ZuThread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Qor
{
struct RistSeamlessPacket_t
{
    Zu::CSlice<unsigned char> payload; // empty: not delivered
    uint16_t seq = 0;
    uint64_t arrival = 0; // NTP 32.32
    uint32_t path = 1;
};

class RistSeamlessSwitcher
{
public:
    struct SeamlessRistStatus_t
    {
        uint32_t path = 0;         // the path followed: 1 or 2
        bool pathsAligned = false; // the other path held the duplicate of the last packet released

        bool operator==(const SeamlessRistStatus_t& other) const
        {
            return path == other.path && pathsAligned == other.pathsAligned;
        }
        bool operator!=(const SeamlessRistStatus_t& other) const { return !(*this == other); }
    };

    typedef Zu::CFunctor<uint64_t()> Clock_t;
    typedef Zu::CFunctor<void(const RistSeamlessPacket_t&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(const SeamlessRistStatus_t&)> StatusFunctor_t;

    static constexpr uint32_t NO_SEQUENCE = 65536;
    static constexpr size_t MAX_QUEUE = 5005;
    static constexpr uint64_t NTP_PER_MS = 4294967;
    static constexpr uint32_t NEAR = 2500;
    static constexpr uint32_t WRAPPED = 63036;

    // The clock is the wall clock in NTP form unless a test gives its own.
    RistSeamlessSwitcher();
    explicit RistSeamlessSwitcher(const Clock_t& clock);
    ~RistSeamlessSwitcher();

    RistSeamlessSwitcher(const RistSeamlessSwitcher&) = delete;
    RistSeamlessSwitcher& operator=(const RistSeamlessSwitcher&) = delete;

    void Start();
    // Returns once the thread has left its loop; at once when not running.
    void Stop();
    void SetSeamlessBufferSize(uint32_t milliseconds);

    void PutRistPacketPath1(const RistSeamlessPacket_t& packet);
    void PutRistPacketPath2(const RistSeamlessPacket_t& packet);
    // Drops every queued packet, path 1 first.
    void FreeTwoQueues();

    void SubscribePacket(const PacketFunctor_t& functor) { m_PacketDelegate.Subscribe(functor); }
    void UnsubscribePacket(const PacketFunctor_t& functor) { m_PacketDelegate.Unsubscribe(functor); }
    void SubscribeFreePacket(const PacketFunctor_t& functor) { m_FreeDelegate.Subscribe(functor); }
    void UnsubscribeFreePacket(const PacketFunctor_t& functor) { m_FreeDelegate.Unsubscribe(functor); }
    void SubscribeStatus(const StatusFunctor_t& functor) { m_StatusDelegate.Subscribe(functor); }
    void UnsubscribeStatus(const StatusFunctor_t& functor) { m_StatusDelegate.Unsubscribe(functor); }

    // One pass of the thread's work at the clock's present time: releases every packet that is
    // due. Returns the number released. The thread calls it; tests drive it directly.
    size_t ReleaseDue();

    static uint32_t Distance(uint32_t x, uint32_t y);
    static bool Near(uint32_t x, uint32_t y) { return Distance(x, y) <= NEAR; }
    static bool Wrapped(uint32_t x, uint32_t y) { return Distance(x, y) >= WRAPPED; }
    static bool FarApart(uint32_t x, uint32_t y) { return !Near(x, y) && !Wrapped(x, y); }
    static bool Precedes(uint32_t x, uint32_t y) { return (x < y && Near(x, y)) || (x > y && Wrapped(x, y)); }

    SeamlessRistStatus_t GetStatus();
    size_t GetQueueSize(uint32_t path);

private:
    typedef std::deque<RistSeamlessPacket_t> Queue_t;

    static uint64_t WallClock(const void* unused);
    bool ProcessThread();
    bool AddPacketToQueue(Queue_t& queue, const RistSeamlessPacket_t& packet);
    bool IsDue(const Queue_t& queue, uint64_t now) const;
    void FreeFront(Queue_t& queue);
    void FindInitialPacket();
    int GetNextSyncPacket(Queue_t& current, Queue_t& other, uint32_t expected, bool& aligned);
    void Select(Queue_t& queue);
    // Milliseconds until the earliest head is due (0: due now), or -1 with both queues empty.
    long NextDueMs(uint64_t now) const;
    // Releases the due packets; entered and left with the lock held.
    size_t ReleaseDueLocked(std::unique_lock<std::mutex>& lock, uint64_t now);

    Clock_t m_Clock;
    Queue_t m_Path1;
    Queue_t m_Path2;
    uint32_t m_ExpectedSequence;
    bool m_HaveSelected;
    RistSeamlessPacket_t m_Selected;
    SeamlessRistStatus_t m_Status;
    SeamlessRistStatus_t m_PublishedStatus;
    uint64_t m_HoldTime;
    bool m_Stop;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    Zu::CSemaphore m_StopAck;
    Zu::CDelegate<void(const RistSeamlessPacket_t&)> m_PacketDelegate;
    Zu::CDelegate<void(const RistSeamlessPacket_t&)> m_FreeDelegate;
    Zu::CDelegate<void(const SeamlessRistStatus_t&)> m_StatusDelegate;
    std::unique_ptr<Zu::CThread> m_pThread;
};
} // namespace Qor

#endif
