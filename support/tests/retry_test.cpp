// Exponential back-off on a real schedule and thread, and the impairment shape table.
#include "ExponentialBackoffRetry.h"
#include "Impairment.h"

#include "ZuSchedule.h"
#include "ZuThread.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{
class ScheduleThread
{
public:
    ScheduleThread()
        : m_Thread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "RetryTest", Zu::CThread::GetPriority())
    {
        m_Thread.Run();
    }
    ~ScheduleThread() { m_Thread.Cancel(); }
    Zu::CSchedule& Schedule() { return m_Schedule; }

private:
    Zu::CSchedule m_Schedule;
    Zu::CThread m_Thread;
};

// Work that fails until its n-th run, recording when it ran.
struct Work
{
    explicit Work(int succeedAt)
        : succeedAt(succeedAt)
    {
    }
    bool operator()()
    {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(Zu::Time::GetTicks1K());
        return static_cast<int>(times.size()) == succeedAt;
    }
    size_t Runs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    int succeedAt;
    std::mutex mutex;
    std::vector<uint64_t> times;
};

bool WaitForRuns(Work& work, size_t runs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (work.Runs() < runs && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return work.Runs() >= runs;
}
} // namespace

TEST(ExponentialBackoffRetry, FailingWorkRunsAtDoublingIntervalsUpToTheMaximum)
{
    ScheduleThread thread;
    Work work(0);
    testing::internal::CaptureStdout();
    {
        ExponentialBackoffRetry retry(thread.Schedule(), 100, 4, [&] { return work(); });
        const uint64_t start = Zu::Time::GetTicks1K();
        retry.Start();
        ASSERT_TRUE(WaitForRuns(work, 4));
        // No fifth run: wait longer than the next doubling would have taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        EXPECT_EQ(work.Runs(), 4u);
        // Each wait is at least the doubled delay (a run may come up to 1 ms early).
        EXPECT_GE(work.times[0] - start, 99u);
        EXPECT_GE(work.times[1] - work.times[0], 199u);
        EXPECT_GE(work.times[2] - work.times[1], 399u);
        EXPECT_GE(work.times[3] - work.times[2], 799u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exponential backoff retry with max retries 4, current retry 2\n"
              "Exponential backoff retry with max retries 4, current retry 3\n"
              "Exponential backoff retry with max retries 4, current retry 4\n");
}

TEST(ExponentialBackoffRetry, SuccessStopsTheRetries)
{
    ScheduleThread thread;
    for (int succeedAt : {1, 3})
    {
        Work work(succeedAt);
        testing::internal::CaptureStdout();
        {
            ExponentialBackoffRetry retry(thread.Schedule(), 20, 6, [&] { return work(); });
            retry.Start();
            ASSERT_TRUE(WaitForRuns(work, static_cast<size_t>(succeedAt)));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(work.Runs(), static_cast<size_t>(succeedAt));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), succeedAt - 1) << out;
    }
}

namespace
{
// Returns once the schedule has run everything due before `delay` ms from now.
void Drain(Zu::CSchedule& schedule, int delay)
{
    std::atomic<bool> ran(false);
    ExponentialBackoffRetry marker(schedule, delay, 1, [&] {
        ran = true;
        return true;
    });
    marker.Start();
    while (!ran)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
} // namespace

TEST(ExponentialBackoffRetry, DestroyingItCancelsThePendingAttempt)
{
    ScheduleThread thread;
    Work work(0);
    {
        // The schedule's thread is kept busy until the attempt, due at once, has been cancelled.
        std::atomic<bool> busy(false);
        std::atomic<bool> free(false);
        ExponentialBackoffRetry holder(thread.Schedule(), 0, 1, [&] {
            busy = true;
            while (!free)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        });
        holder.Start();
        while (!busy)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            ExponentialBackoffRetry retry(thread.Schedule(), 1, 5, [&] { return work(); });
            retry.Start();
        }
        free = true;
        Drain(thread.Schedule(), 50);
    }
    EXPECT_EQ(work.Runs(), 0u);

    // Destroyed while an attempt runs: the run completes before the destructor returns, and
    // nothing follows it.
    std::atomic<bool> inside(false);
    std::atomic<bool> release(false);
    std::atomic<int> runs(0);
    std::atomic<int> finished(0);
    auto retry = std::make_unique<ExponentialBackoffRetry>(thread.Schedule(), 10, 5, [&] {
        ++runs;
        inside = true;
        while (!release)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++finished;
        return false;
    });
    testing::internal::CaptureStdout();
    retry->Start();
    while (!inside)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> destroying(false);
    std::atomic<int> finishedAtReturn(-1);
    std::thread destroyer([&] {
        destroying = true;
        retry.reset();
        finishedAtReturn = finished.load();
    });
    while (!destroying)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Time for the destructor to reach its wait for the run; should it come later (a stalled
    // machine), the run has scheduled the next attempt, which the destructor then cancels.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    destroyer.join();
    testing::internal::GetCapturedStdout();
    const int runsAtReturn = runs.load();
    EXPECT_GE(runsAtReturn, 1);
    EXPECT_EQ(finishedAtReturn.load(), runsAtReturn);
    // The next attempt would have been due 20 ms after the run.
    Drain(thread.Schedule(), 100);
    EXPECT_EQ(runs.load(), runsAtReturn);
}

TEST(Impairment, JitterShapesMapToTheImpairerCodes)
{
    const std::vector<std::pair<int, int>> table = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {7, 3}, {-1, 3}};
    for (const auto& entry : table)
    {
        EXPECT_EQ(Impairment::Translate(static_cast<JitterShape_e>(entry.first)), entry.second) << entry.first;
    }
}
