#include "ZuSemaphore.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace
{
void WakeHandler(int)
{
}

// An empty SIGUSR1 handler without SA_RESTART, as the thread class installs it.
void InstallWakeHandler()
{
    struct sigaction action = {};
    action.sa_handler = WakeHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
}

// Polls `done` for up to a minute; the limit only guards against a hang.
template<typename F>
bool WaitFor(F done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `wait` on a thread and keeps signalling that thread until the wait returns (a signal
// that arrives just before the thread blocks is lost, so one is not enough).
bool InterruptedResult(Zu::CSemaphore& sem, bool timed)
{
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    bool result = true;
    std::thread waiter([&] {
        started = true;
        result = timed ? sem.Wait(600000UL) : sem.Wait();
        done = true;
    });
    WaitFor([&] { return started.load(); });
    const pthread_t handle = waiter.native_handle();
    EXPECT_TRUE(WaitFor([&] {
        if (!done)
        {
            pthread_kill(handle, SIGUSR1);
        }
        return done.load();
    }));
    waiter.join();
    return result;
}
} // namespace

TEST(SemaphoreDeathTest, CountAboveMaximumStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ Zu::CSemaphore sem(2147483648UL); }, "value <= SEM_VALUE_MAX");
}

TEST(Semaphore, LargestCountIsAccepted)
{
    Zu::CSemaphore sem(2147483647UL);
    EXPECT_TRUE(sem.TryWait());
}

struct TimedZeroCase
{
    unsigned long initial;
    bool taken;
};

TEST(Semaphore, TimedWaitOfZeroMakesOneAttempt)
{
    const TimedZeroCase cases[] = {{0, false}, {1, true}, {2, true}};
    for (const auto& c : cases)
    {
        Zu::CSemaphore sem(c.initial);
        EXPECT_EQ(sem.Wait(0UL), c.taken) << "initial " << c.initial;
        // Exactly one count was taken when one was there.
        unsigned long left = 0;
        while (sem.TryWait())
        {
            ++left;
        }
        EXPECT_EQ(left, c.initial - (c.taken ? 1 : 0)) << "initial " << c.initial;
    }
}

TEST(Semaphore, CountsSignalsAndWaits)
{
    Zu::CSemaphore sem(0);
    EXPECT_FALSE(sem.TryWait());
    EXPECT_TRUE(sem.Signal());
    EXPECT_TRUE(sem.Signal());
    EXPECT_TRUE(sem.Wait());
    EXPECT_TRUE(sem.Wait(10UL));
    EXPECT_FALSE(sem.TryWait());
}

namespace
{
// Times this thread gave up the processor of its own accord (it slept).
uint64_t VoluntarySwitches()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    ADD_FAILURE() << "no voluntary_ctxt_switches in /proc/thread-self/status";
    return 0;
}
} // namespace

TEST(Semaphore, TimedWaitRunsOutWhenNobodySignalsAndSleepsThroughIt)
{
    Zu::CSemaphore sem(0);
    const uint64_t switches = VoluntarySwitches();
    const uint64_t start = Zu::Time::GetTicks1M();
    EXPECT_FALSE(sem.Wait(300UL));
    // The wait never gives up early; it may end late on a loaded machine.
    EXPECT_GE(Zu::Time::GetTicks1M() - start, 300000u);
    // One sleep, not a string of short ones (an idle schedule waits like this all the time).
    EXPECT_LE(VoluntarySwitches() - switches, 3u);
}

TEST(Semaphore, TimedWaitTakesASignalFromAnotherThread)
{
    Zu::CSemaphore sem(0);
    std::atomic<bool> done{false};
    bool result = false;
    std::thread waiter([&] {
        result = sem.Wait(600000UL);
        done = true;
    });
    sem.Signal();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(sem.TryWait());
}

TEST(Semaphore, SignalToTheWaitingThreadEndsBothWaitsWithFalse)
{
    InstallWakeHandler();
    for (bool timed : {true, false})
    {
        Zu::CSemaphore sem(0);
        EXPECT_FALSE(InterruptedResult(sem, timed)) << (timed ? "timed" : "untimed");
        EXPECT_FALSE(sem.TryWait()); // nothing was added or taken
    }
}
