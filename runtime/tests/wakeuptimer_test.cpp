#include "ZuWakeUpTimer.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Zu::CWakeUpTimer;

namespace
{
const auto LONG_WAIT = std::chrono::seconds(20);

struct Call
{
    unsigned int id;
    uint64_t start; // Zu::Time::GetUptime() when the call began
};

// Records every call; an optional action runs inside the call, on the timer's thread.
class Target : public Zu::IProcessRequests
{
public:
    std::function<void(unsigned int id, size_t call)> action;

    void ProcessRequest(unsigned int id) override
    {
        const uint64_t start = Zu::Time::GetUptime();
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            index = m_Calls.size();
            m_Calls.push_back({id, start});
        }
        m_Changed.notify_all();
        if (action)
            action(id, index);
    }

    // Waits (generously) until `count` calls have been made.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, LONG_WAIT, [&] { return m_Calls.size() >= count; });
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Call> m_Calls;
};

} // namespace

namespace Zu
{
// Starts the ids anywhere, before the first event is added.
struct WakeUpTimerTestAccess
{
    static void SetLastId(CWakeUpTimer& timer, uint32_t id) { timer.m_LastId = id; }
};
} // namespace Zu

namespace
{

// Keeps the timer's thread inside a call until Open().
class Gate
{
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Entered = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, LONG_WAIT, [&] { return m_Entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Entered = false;
    bool m_Open = false;
};

std::mutex g_PrintMutex;
std::string g_Printed;

int CapturePrintf(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_PrintMutex);
    g_Printed += text;
    return length;
}
} // namespace

TEST(WakeUpTimer, OneShotRunsOnceAfterItsPeriod)
{
    Target target;
    Target sentinel;
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
    unsigned int id = 99;
    const uint64_t added = Zu::Time::GetUptime();
    ASSERT_TRUE(timer.AddEvent(&target, 100, id, false));
    EXPECT_EQ(id, 1u); // ids start at 1
    ASSERT_TRUE(target.WaitFor(1));
    const std::vector<Call> calls = target.Calls();
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_GE(calls[0].start, added + 100);

    // The timer's thread handles one event at a time: once a later event has been called, the
    // first call has returned and its event is gone.
    unsigned int sentinelId = 0;
    ASSERT_TRUE(timer.AddEvent(&sentinel, 0, sentinelId, false));
    ASSERT_TRUE(sentinel.WaitFor(1));
    unsigned int stale = id;
    EXPECT_FALSE(timer.UpdateEvent(stale, 10, false));
    EXPECT_EQ(stale, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target.Calls().size(), 1u);
}

TEST(WakeUpTimer, InvalidRequests)
{
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
    unsigned int id = 5;
    EXPECT_FALSE(timer.AddEvent(nullptr, 10, id, false));
    EXPECT_EQ(id, 0u);
    id = 12345;
    EXPECT_FALSE(timer.RemoveEvent(id));
    EXPECT_EQ(id, 0u);
    id = 12345;
    EXPECT_FALSE(timer.UpdateEvent(id, 10, true));
    EXPECT_EQ(id, 0u);
}

// Equal triggers run in the order of their ids, even when the smaller id was handed out later
// (after the counter wrapped from 4294967295 to 1).
TEST(WakeUpTimer, IdsWrapAndOrderEqualTriggers)
{
    Target blocker;
    Target target;
    Gate gate;
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
    blocker.action = [&](unsigned int, size_t) { gate.Wait(); };
    unsigned int blockerId = 0;
    Zu::WakeUpTimerTestAccess::SetLastId(timer, 4294967293u);
    ASSERT_TRUE(timer.AddEvent(&blocker, 0, blockerId, false));
    EXPECT_EQ(blockerId, 4294967294u);
    ASSERT_TRUE(gate.WaitEntered());

    // While the timer's thread is held, add two events due in the same millisecond.
    unsigned int first = 0;
    unsigned int second = 0;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        Zu::WakeUpTimerTestAccess::SetLastId(timer, 4294967294u); // again after a failed attempt
        const uint64_t before = Zu::Time::GetUptime();
        ASSERT_TRUE(timer.AddEvent(&target, 50, first, false));
        ASSERT_TRUE(timer.AddEvent(&target, 50, second, false));
        if (Zu::Time::GetUptime() == before)
            break;
        timer.RemoveEvent(first);
        timer.RemoveEvent(second);
    }
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first, 4294967295u);
    EXPECT_EQ(second, 1u); // 0 is skipped
    gate.Open();

    ASSERT_TRUE(target.WaitFor(2));
    const std::vector<Call> calls = target.Calls();
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_EQ(calls[1].id, 4294967295u);

    // The search goes on after the last id handed out, skipping ids in use.
    unsigned int next = 0;
    ASSERT_TRUE(timer.AddEvent(&target, 100000, next, false));
    EXPECT_EQ(next, 2u);
}

// A repeating event is re-armed from the end of each call: period plus the call's duration.
TEST(WakeUpTimer, RepetitionCountsFromTheEndOfTheCall)
{
    Target target;
    target.action = [](unsigned int, size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
    unsigned int id = 0;
    const uint64_t added = Zu::Time::GetUptime();
    ASSERT_TRUE(timer.AddEvent(&target, 100, id, true));
    ASSERT_TRUE(target.WaitFor(4));
    ASSERT_TRUE(timer.RemoveEvent(id));
    const std::vector<Call> calls = target.Calls();
    EXPECT_GE(calls[0].start, added + 100);
    for (size_t i = 1; i < calls.size(); ++i)
    {
        EXPECT_EQ(calls[i].id, calls[0].id);
        EXPECT_GE(calls[i].start - calls[i - 1].start, 130u) << "call " << i;
    }
}

TEST(WakeUpTimer, AddOrUpdateReplacesTheEvent)
{
    Target target;
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
    unsigned int id = 0;
    ASSERT_TRUE(timer.AddOrUpdateEvent(&target, 100000, id, true)); // no event yet: just added
    const unsigned int old = id;
    ASSERT_NE(old, 0u);
    ASSERT_TRUE(timer.AddOrUpdateEvent(&target, 20, id, false));
    EXPECT_NE(id, old);
    unsigned int stale = old;
    EXPECT_FALSE(timer.UpdateEvent(stale, 10, false));
    ASSERT_TRUE(target.WaitFor(1));
    EXPECT_EQ(target.Calls()[0].id, id);

    // UpdateEvent keeps the id and takes the new period and repeat flag.
    unsigned int kept = 0;
    ASSERT_TRUE(timer.AddEvent(&target, 100000, kept, false));
    const unsigned int before = kept;
    ASSERT_TRUE(timer.UpdateEvent(kept, 10, true));
    EXPECT_EQ(kept, before);
    ASSERT_TRUE(target.WaitFor(4));
    EXPECT_TRUE(timer.RemoveEvent(kept));
}

// A target may change its own event from its call, and what it set stays.
TEST(WakeUpTimer, TargetChangesItsOwnEvent)
{
    Target removing;
    Target rearming;
    Target follower;
    Target adding;
    CWakeUpTimer timer(Zu::CThread::GetNormalPriority());

    // A repeating event that removes itself on its third call.
    removing.action = [&](unsigned int id, size_t call) {
        if (call == 2)
        {
            EXPECT_TRUE(timer.RemoveEvent(id));
        }
    };
    unsigned int removingId = 0;
    ASSERT_TRUE(timer.AddEvent(&removing, 10, removingId, true));

    // A one-shot event that re-arms itself once from its first call.
    rearming.action = [&](unsigned int id, size_t call) {
        if (call == 0)
        {
            EXPECT_TRUE(timer.UpdateEvent(id, 20, false));
        }
    };
    unsigned int rearmingId = 0;
    ASSERT_TRUE(timer.AddEvent(&rearming, 10, rearmingId, false));

    // A one-shot event that adds a follower from its call.
    adding.action = [&](unsigned int, size_t) {
        unsigned int followerId = 0;
        EXPECT_TRUE(timer.AddEvent(&follower, 10, followerId, false));
    };
    unsigned int addingId = 0;
    ASSERT_TRUE(timer.AddEvent(&adding, 10, addingId, false));

    ASSERT_TRUE(removing.WaitFor(3));
    ASSERT_TRUE(rearming.WaitFor(2));
    ASSERT_TRUE(follower.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(removing.Calls().size(), 3u);
    EXPECT_EQ(rearming.Calls().size(), 2u);
    EXPECT_EQ(adding.Calls().size(), 1u);
    EXPECT_EQ(follower.Calls().size(), 1u);
}

TEST(WakeUpTimer, ThrowingTargetLosesItsEventOnly)
{
    {
        std::lock_guard<std::mutex> lock(g_PrintMutex);
        g_Printed.clear();
    }
    Zu::Init(&CapturePrintf);
    {
        Target thrower;
        thrower.action = [](unsigned int, size_t) { throw std::runtime_error("target failed"); };
        Target steady;
        CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
        unsigned int throwerId = 0;
        unsigned int steadyId = 0;
        ASSERT_TRUE(timer.AddEvent(&thrower, 10, throwerId, true));
        ASSERT_TRUE(thrower.WaitFor(1));
        ASSERT_TRUE(timer.AddEvent(&steady, 10, steadyId, true));
        ASSERT_TRUE(steady.WaitFor(3));
        EXPECT_TRUE(timer.RemoveEvent(steadyId));
        EXPECT_EQ(thrower.Calls().size(), 1u);
        unsigned int gone = throwerId;
        EXPECT_FALSE(timer.RemoveEvent(gone));
        std::lock_guard<std::mutex> lock(g_PrintMutex);
        EXPECT_EQ(g_Printed, "Zu::CWakeUpTimer Event #" + std::to_string(throwerId)
                                 + " removed due to unhandled exception!\n");
    }
    Zu::Init(&printf);
}

// Destroying a timer with events still due frees them and calls nothing afterwards.
TEST(WakeUpTimer, DestructionWithPendingEvents)
{
    Target target;
    {
        CWakeUpTimer timer(Zu::CThread::GetNormalPriority());
        unsigned int id = 0;
        ASSERT_TRUE(timer.AddEvent(&target, 1, id, true));
        ASSERT_TRUE(timer.AddEvent(&target, 100000, id, false));
        ASSERT_TRUE(target.WaitFor(2));
    }
    const size_t calls = target.Calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(target.Calls().size(), calls);
}
