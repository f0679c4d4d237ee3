/*
 * Tests Zu::CMutex as a recursive lock. The owning thread may lock it again, and another thread
 * can take it only after as many unlocks as locks. TryLockFromOtherThread probes from a separate
 * thread and unlocks again if it got the lock, so the probe leaves the state unchanged. In the
 * second test, four threads each lock twice around an increment of a shared counter. A lost update
 * would show as a total below 4 × 20000.
 */
#include "ZuMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
bool TryLockFromOtherThread(Zu::CMutex& mutex)
{
    bool taken = false;
    std::thread other([&] {
        taken = mutex.TryLock();
        if (taken)
        {
            mutex.Unlock();
        }
    });
    other.join();
    return taken;
}
} // namespace

TEST(Mutex, RecursiveLockIsReleasedOnlyAfterAsManyUnlocks)
{
    Zu::CMutex mutex("recursive");
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock()); // the owner may lock again without waiting
    mutex.Unlock();
    // One of the two locks is still held, so another thread's TryLock fails.
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(Mutex, SerialisesWritersOnManyThreads)
{
    // A null name is accepted.
    Zu::CMutex mutex(nullptr);
    long counter = 0;
    const int threads = 4;
    const int rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
            {
                mutex.Lock();
                mutex.Lock();
                ++counter;
                mutex.Unlock();
                mutex.Unlock();
            }
        });
    }
    for (auto& worker : workers)
    {
        worker.join();
    }
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}
