/*
 * Checks CEvent's wait results and its two reset behaviours: a manual-reset event stays signalled
 * until NonSignal, while an auto-reset one lets exactly one wait through per Signal. The
 * single-threaded tests use zero or short timeouts so a wrong state shows up as a timeout result;
 * the threaded tests count released waiters in atomics and poll them with WaitFor. Each thread
 * captures locals by reference and is joined before those locals leave scope.
 */
#include "ZuEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// Local copies of the expected result codes, compared against CEvent's own constants in
// ResultValues so the other tests can use short names.
const unsigned long SIGNALLED = 0;
const unsigned long TIMEOUT = 258;

template<typename F>
bool WaitFor(F done)
{
    // A 60-second ceiling turns a waiter that never gets released into a failed check instead of a
    // hung test run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        // Polls the predicate once a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace

TEST(Event, ResultValues)
{
    EXPECT_EQ(Zu::CEvent::WAIT_SIGNALLED, SIGNALLED);
    EXPECT_EQ(Zu::CEvent::WAIT_TIMEOUT, TIMEOUT);
    EXPECT_EQ(Zu::CEvent::INFINITE_WAIT, 4294967295UL);
}

struct StateCase
{
    bool manual;
    bool initial;
    // Expected results of the first and the second zero-timeout wait on a freshly made event.
    unsigned long first;
    unsigned long second;
};

TEST(Event, InitialStateAndReset)
{
    // A manual-reset event stays signalled; an auto-reset one satisfies a single wait.
    const StateCase cases[] = {
        {true, true, SIGNALLED, SIGNALLED},
        {true, false, TIMEOUT, TIMEOUT},
        {false, true, SIGNALLED, TIMEOUT},
        {false, false, TIMEOUT, TIMEOUT},
    };
    for (const auto& c : cases)
    {
        Zu::CEvent event(c.manual, c.initial);
        // The two flags are printed with a failure, since one loop covers all four combinations.
        EXPECT_EQ(event.Wait(0), c.first) << c.manual << c.initial;
        EXPECT_EQ(event.Wait(0), c.second) << c.manual << c.initial;
    }
}

TEST(Event, ManualResetStaysSignalledUntilNonSignal)
{
    Zu::CEvent event(true, false);
    event.Signal();
    // Repeated waits all succeed, proving that none of them resets a manual event.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(event.Wait(10), SIGNALLED);
    }
    event.NonSignal();
    EXPECT_EQ(event.Wait(0), TIMEOUT);
    EXPECT_EQ(event.Wait(20), TIMEOUT);
}

TEST(Event, AutoResetSatisfiesOneWaitPerSignal)
{
    Zu::CEvent event(false, false);
    event.Signal();
    EXPECT_EQ(event.Wait(), SIGNALLED);
    // The earlier Wait consumed the signal, so this one times out after 20 ms.
    EXPECT_EQ(event.Wait(20), TIMEOUT);
    event.Signal();
    EXPECT_EQ(event.Wait(0), SIGNALLED);
}

TEST(Event, ManualSignalReleasesEveryWaiter)
{
    Zu::CEvent event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
    {
        // Each waiter counts itself once it is released by the signal.
        waiters.emplace_back([&] {
            if (event.Wait() == SIGNALLED)
            {
                ++released;
            }
        });
    }
    // A waiter that reaches Wait only after this Signal still gets through, because a manual event
    // stays signalled.
    event.Signal();
    EXPECT_TRUE(WaitFor([&] { return released.load() == 3; }));
    for (auto& waiter : waiters)
    {
        waiter.join();
    }
}

TEST(Event, AutoSignalReleasesOneWaiterAtATime)
{
    Zu::CEvent event(false, false);
    std::atomic<int> released{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
    {
        waiters.emplace_back([&] {
            ++waiting;
            // The 600000 ms timeout bounds the wait so a waiter that is never signalled still ends
            // and can be joined.
            if (event.Wait(600000UL) == SIGNALLED)
            {
                ++released;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return waiting.load() == 2; }));
    event.Signal();
    // Only at least one release is awaited here; the exact count is checked after a pause.
    ASSERT_TRUE(WaitFor([&] { return released.load() >= 1; }));
    // Nobody signals again, so the other waiter is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 50 ms pause gives a second waiter time to be released wrongly by the single Signal.
    EXPECT_EQ(released.load(), 1);
    // The second Signal frees the remaining waiter, so both joins below can complete.
    event.Signal();
    EXPECT_TRUE(WaitFor([&] { return released.load() == 2; }));
    for (auto& waiter : waiters)
    {
        waiter.join();
    }
}
