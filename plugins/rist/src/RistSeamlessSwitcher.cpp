#include "RistSeamlessSwitcher.h"

#include "RistLibrary.h"

#include <chrono>

namespace Qor
{
RistSeamlessSwitcher::RistSeamlessSwitcher()
    : RistSeamlessSwitcher(Clock_t(nullptr, &RistSeamlessSwitcher::WallClock))
{
}

RistSeamlessSwitcher::RistSeamlessSwitcher(const Clock_t& clock)
    : m_Clock(clock)
    , m_ExpectedSequence(NO_SEQUENCE)
    , m_HaveSelected(false)
    , m_HoldTime(450 * NTP_PER_MS)
    , m_Stop(true)
    , m_StopAck(0)
{
}

RistSeamlessSwitcher::~RistSeamlessSwitcher()
{
    Stop();
    if (m_pThread)
    {
        m_pThread->Cancel();
        m_pThread.reset();
    }
    m_PacketDelegate.Clear();
    m_FreeDelegate.Clear();
    m_StatusDelegate.Clear();
}

uint64_t RistSeamlessSwitcher::WallClock(const void* unused)
{
    (void)unused;
    return RistLib::TimestampNtp();
}

void RistSeamlessSwitcher::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Stop)
    {
        return;
    }
    // Made at the first start: every RIST input has a switcher, and only a seamless one runs it.
    // One that could not be made is made at a later start; until then the switcher stays
    // stopped, so that a Stop does not wait for a thread that does not exist.
    if (!m_pThread || !m_pThread->IsValid())
    {
        m_pThread.reset(new Zu::CThread(Zu::MakeFunctor<&RistSeamlessSwitcher::ProcessThread>(this),
                                        "QOR-RistSwitcher", Zu::CThread::GetPriority()));
        if (!m_pThread->IsValid())
        {
            m_pThread.reset();
            return;
        }
    }
    m_Stop = false;
    m_pThread->Run();
}

void RistSeamlessSwitcher::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stop)
        {
            return;
        }
        // The thread is not paused from here: one that has not had its turn since the start
        // would then never run its loop, which alone says it stopped. The loop sees the stop,
        // says so and pauses the thread itself (its body returns false).
        m_Stop = true;
    }
    m_Condition.notify_one();
    while (!m_StopAck.Wait())
    {
    }
}

void RistSeamlessSwitcher::SetSeamlessBufferSize(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HoldTime = static_cast<uint64_t>(milliseconds) * NTP_PER_MS;
}

uint32_t RistSeamlessSwitcher::Distance(uint32_t x, uint32_t y)
{
    return x > y ? x - y : y - x;
}

bool RistSeamlessSwitcher::IsDue(const Queue_t& queue, uint64_t now) const
{
    return !queue.empty() && now - queue.front().arrival > m_HoldTime;
}

bool RistSeamlessSwitcher::AddPacketToQueue(Queue_t& queue, const RistSeamlessPacket_t& packet)
{
    // The first packet after a quiet spell wakes the thread too, so that it sets its timer for
    // when this packet falls due.
    const bool wasIdle = m_Path1.empty() && m_Path2.empty();
    if (queue.size() >= MAX_QUEUE)
    {
        m_FreeDelegate(packet);
    }
    else
    {
        queue.push_back(packet);
    }
    return wasIdle || IsDue(queue, m_Clock());
}

void RistSeamlessSwitcher::PutRistPacketPath1(const RistSeamlessPacket_t& packet)
{
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        due = AddPacketToQueue(m_Path1, packet);
    }
    if (due)
    {
        m_Condition.notify_one();
    }
}

void RistSeamlessSwitcher::PutRistPacketPath2(const RistSeamlessPacket_t& packet)
{
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        due = AddPacketToQueue(m_Path2, packet);
    }
    if (due)
    {
        m_Condition.notify_one();
    }
}

void RistSeamlessSwitcher::FreeFront(Queue_t& queue)
{
    if (!queue.empty())
    {
        m_FreeDelegate(queue.front());
        queue.pop_front();
    }
}

void RistSeamlessSwitcher::FreeTwoQueues()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    while (!m_Path1.empty())
    {
        FreeFront(m_Path1);
    }
    while (!m_Path2.empty())
    {
        FreeFront(m_Path2);
    }
}

void RistSeamlessSwitcher::Select(Queue_t& queue)
{
    m_Selected = queue.front();
    m_HaveSelected = true;
    queue.pop_front();
}

void RistSeamlessSwitcher::FindInitialPacket()
{
    if (m_Path2.empty())
    {
        Select(m_Path1);
        m_Status = {1, false};
        return;
    }
    if (m_Path1.empty())
    {
        Select(m_Path2);
        m_Status = {2, false};
        return;
    }
    const uint32_t a = m_Path1.front().seq;
    const uint32_t b = m_Path2.front().seq;
    if (a == b)
    {
        Select(m_Path1);
        FreeFront(m_Path2);
        m_Status = {1, true};
    }
    else if (FarApart(a, b))
    {
        Select(m_Path1);
        FreeFront(m_Path2);
        m_Status = {1, false};
    }
    else if (Precedes(a, b))
    {
        Select(m_Path1);
        m_Status = {1, true};
    }
    else
    {
        Select(m_Path2);
        m_Status = {2, true};
    }
}

int RistSeamlessSwitcher::GetNextSyncPacket(Queue_t& current, Queue_t& other, uint32_t expected, bool& aligned)
{
    if (other.empty())
    {
        Select(current);
        return 0;
    }
    if (current.empty())
    {
        Select(other);
        return 1;
    }
    Queue_t* source = &current;
    if (current.front().seq == expected)
    {
        source = &current;
    }
    else if (other.front().seq == expected)
    {
        source = &other;
    }
    else if (FarApart(current.front().seq, expected))
    {
        if (FarApart(other.front().seq, expected))
        {
            return 2;
        }
        source = &other;
    }
    Queue_t& target = source == &current ? other : current;
    Select(*source);
    const uint32_t s = m_Selected.seq;
    if (!target.empty())
    {
        const uint32_t t = target.front().seq;
        if (t == s)
        {
            FreeFront(target);
            aligned = true;
        }
        else if (FarApart(s, t))
        {
            FreeFront(target);
            aligned = false;
        }
        else if (Precedes(t, s))
        {
            // Drop what the other path holds before s, and s itself if it has it. A path that
            // lacks s keeps the packets after it: they protect what comes next.
            while (!target.empty() && Precedes(target.front().seq, s))
            {
                FreeFront(target);
            }
            if (!target.empty() && target.front().seq == s)
            {
                FreeFront(target);
                aligned = true;
            }
            else
            {
                aligned = false;
            }
        }
    }
    return source == &current ? 0 : 1;
}

long RistSeamlessSwitcher::NextDueMs(uint64_t now) const
{
    bool any = false;
    uint64_t earliest = 0;
    for (const Queue_t* queue : {&m_Path1, &m_Path2})
    {
        if (!queue->empty() && (!any || queue->front().arrival < earliest))
        {
            earliest = queue->front().arrival;
            any = true;
        }
    }
    if (!any)
    {
        return -1;
    }
    const uint64_t due = earliest + m_HoldTime;
    if (now > due)
    {
        return 0;
    }
    return static_cast<long>((due - now) / NTP_PER_MS) + 1;
}

size_t RistSeamlessSwitcher::ReleaseDueLocked(std::unique_lock<std::mutex>& lock, uint64_t now)
{
    size_t released = 0;
    while (IsDue(m_Path1, now) || IsDue(m_Path2, now))
    {
        if (m_ExpectedSequence != NO_SEQUENCE)
        {
            // A copy that comes after its number went out (from the slower path, or one that
            // recovered a loss late) is not handed on again, nor out of order: also when it is
            // all a path holds while the other is empty.
            for (Queue_t* queue : {&m_Path1, &m_Path2})
            {
                while (!queue->empty() && Precedes(queue->front().seq, m_ExpectedSequence))
                {
                    FreeFront(*queue);
                }
            }
            if (!IsDue(m_Path1, now) && !IsDue(m_Path2, now))
            {
                break;
            }
        }
        if (m_ExpectedSequence == NO_SEQUENCE)
        {
            FindInitialPacket();
        }
        else
        {
            const bool onPath1 = m_Status.path == 1;
            const int result = GetNextSyncPacket(onPath1 ? m_Path1 : m_Path2, onPath1 ? m_Path2 : m_Path1,
                                                 m_ExpectedSequence, m_Status.pathsAligned);
            if (result == 1)
            {
                m_Status.path = onPath1 ? 2 : 1;
            }
            else if (result == 2)
            {
                FindInitialPacket();
            }
        }
        if (!m_HaveSelected)
        {
            m_ExpectedSequence = NO_SEQUENCE;
            continue;
        }
        RistSeamlessPacket_t packet = std::move(m_Selected);
        m_HaveSelected = false;
        const SeamlessRistStatus_t status = m_Status;
        if (packet.payload.IsEmpty())
        {
            // Nothing to deliver: start over on the heads.
            m_ExpectedSequence = NO_SEQUENCE;
            m_FreeDelegate(packet);
            continue;
        }
        m_ExpectedSequence = packet.seq == 65535 ? 0 : packet.seq + 1u;
        lock.unlock();
        m_PacketDelegate(packet);
        ++released;
        bool publish = false;
        {
            std::lock_guard<std::mutex> relock(m_Mutex);
            publish = status != m_PublishedStatus;
            if (publish)
            {
                m_PublishedStatus = status;
            }
        }
        if (publish)
        {
            m_StatusDelegate(status);
        }
        lock.lock();
    }
    return released;
}

size_t RistSeamlessSwitcher::ReleaseDue()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return ReleaseDueLocked(lock, m_Clock());
}

bool RistSeamlessSwitcher::ProcessThread()
{

    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop)
    {
        ReleaseDueLocked(lock, m_Clock());
        if (m_Stop)
        {
            break;
        }
        const long wait = NextDueMs(m_Clock());
        if (wait < 0)
        {
            m_Condition.wait(lock);
        }
        else if (wait > 0)
        {
            m_Condition.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }
    m_StopAck.Signal();
    return false;
}

RistSeamlessSwitcher::SeamlessRistStatus_t RistSeamlessSwitcher::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Status;
}

size_t RistSeamlessSwitcher::GetQueueSize(uint32_t path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return path == 1 ? m_Path1.size() : m_Path2.size();
}
} // namespace Qor
