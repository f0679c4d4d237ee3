// Threads made on demand: a start that cannot make its thread returns false and throws nothing,
// whatever way the making fails, and the console hears of it on the edges only.

#include "ZuPrintf.h"
#include "ZuSchedule.h"
#include "ZuThread.h"
#include "ZuThreadStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// CaptureHook and LinesWith both lock this mutex, so lines can be added and counted from different
// threads; g_Lines holds only what was printed since the last SetUp.
std::mutex g_LinesMutex;
std::vector<std::string> g_Lines;

// Formats into a 512-byte buffer, so longer text is cut, yet it returns vsnprintf's full length;
// each call becomes one entry, whatever newlines the text holds.
int CaptureHook(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[512] = {};
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_LinesMutex);
    g_Lines.push_back(text);
    return length;
}

// Counts the entries that contain needle anywhere, each entry at most once, so a prefix such as
// "Threads cannot be made (" matches every failure line whatever name and reason follow.
size_t LinesWith(const std::string& needle)
{
    std::lock_guard<std::mutex> lock(g_LinesMutex);
    size_t count = 0;
    for (const std::string& line : g_Lines)
    {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

class ThreadStartTest : public testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_LinesMutex);
            g_Lines.clear();
        }
        Zu::Init(&CaptureHook);
    }
    void TearDown() override
    {
        // The starter is reset before the closing start below, so that start uses the default and
        // can succeed even if the test left a failing starter set.
        Zu::SetThreadStarter(Zu::ThreadStarter_t());
        // A start that works closes a failing edge a test may have left open.
        std::thread thread;
        if (Zu::StartThread(thread, "test", [] {}))
        {
            thread.join();
        }
        // Restored only after the closing start, so its "again" line lands in the capture rather
        // than on stdout.
        Zu::Init(&std::printf);
    }
};

TEST_F(ThreadStartTest, FailuresReturnFalseAndAreLoggedOnTheirEdges)
{
    const char* const CANNOT = "Threads cannot be made (";
    const char* const AGAIN = "Threads can be made again (";
    struct Case_t
    {
        const char* what;
        Zu::ThreadStarter_t starter;
    };
    const std::vector<Case_t> failing = {
        {"the system's refusal", [](const Zu::ThreadMaking_t&) { return EAGAIN; }},
        {"a refusal thrown", [](const Zu::ThreadMaking_t&) -> int {
             throw std::system_error(EAGAIN, std::generic_category());
         }},
        {"no memory", [](const Zu::ThreadMaking_t&) -> int { throw std::bad_alloc(); }},
    };
    // g_Lines keeps the earlier cases' lines, so each case measures its counts relative to
    // cannotBefore and againBefore.
    for (const Case_t& c : failing)
    {
        SCOPED_TRACE(c.what);
        const size_t cannotBefore = LinesWith(CANNOT);
        const size_t againBefore = LinesWith(AGAIN);
        Zu::SetThreadStarter(c.starter);
        std::atomic<int> ran{0};
        // Three failed tries in a row must yield one "cannot" line, not three: the expected count
        // is cannotBefore + 1.
        for (int i = 0; i < 3; ++i)
        {
            std::thread thread;
            EXPECT_FALSE(Zu::StartThread(thread, "TestPool", [&] { ++ran; }));
            // A failed start leaves the std::thread empty, so it needs no join and its destructor
            // does not call std::terminate.
            EXPECT_FALSE(thread.joinable());
        }
        EXPECT_EQ(cannotBefore + 1, LinesWith(CANNOT)) << "a failure was logged per try, or not at all";
        Zu::SetThreadStarter(Zu::ThreadStarter_t());
        // The first success closes the failing edge with one "again" line; the second, with no
        // edge open, prints nothing more.
        for (int i = 0; i < 2; ++i)
        {
            std::thread thread;
            ASSERT_TRUE(Zu::StartThread(thread, "TestPool", [&] { ++ran; }));
            thread.join();
        }
        EXPECT_EQ(againBefore + 1, LinesWith(AGAIN));
        EXPECT_EQ(cannotBefore + 1, LinesWith(CANNOT));
        EXPECT_EQ(2, ran.load()) << "a body given to a failed start ran";
    }
    {
        // The first entry comes from the first case, where the starter returns EAGAIN; it names
        // the thread "TestPool" and gives the reason in words.
        std::lock_guard<std::mutex> lock(g_LinesMutex);
        ASSERT_FALSE(g_Lines.empty());
        EXPECT_NE(std::string::npos, g_Lines.front().find("TestPool: Resource temporarily unavailable"))
            << g_Lines.front();
    }
}

// A given starter makes the threads, CThread's too.
TEST_F(ThreadStartTest, GivenStarterMakesTheThreadsCThreadsToo)
{
    std::atomic<int> made{0};
    // A starter is handed make and chooses when to call it; this one calls it once, passes back
    // whatever it returns, and counts each call in made.
    Zu::SetThreadStarter([&](const Zu::ThreadMaking_t& make) {
        ++made;
        return make();
    });
    std::atomic<bool> ran{false};
    std::thread thread;
    ASSERT_TRUE(Zu::StartThread(thread, "TestPool", [&] { ran = true; }));
    thread.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(1, made.load());

    Zu::SetThreadStarter([](const Zu::ThreadMaking_t&) { return EAGAIN; });
    {
        Zu::CThread worker(Zu::CFunctor<bool()>(), "TestWorker", Zu::CThread::GetPriority());
        EXPECT_FALSE(worker.IsValid());
        worker.Run();
        EXPECT_TRUE(worker.Cancel());
    }
    // The full line pins the format: prefix, thread name, colon and space, reason, closing
    // parenthesis.
    EXPECT_EQ(1u, LinesWith("Threads cannot be made (TestWorker: Resource temporarily unavailable)"));
    Zu::SetThreadStarter(Zu::ThreadStarter_t());
    {
        Zu::CThread worker(Zu::CFunctor<bool()>(), "TestWorker", Zu::CThread::GetPriority());
        EXPECT_TRUE(worker.IsValid());
        worker.Cancel();
    }
    EXPECT_EQ(1u, LinesWith("Threads can be made again (TestWorker)"));
}

// A schedule whose thread could not be made runs nothing, and gets its thread at a later Ensure;
// after Cancel none is made again.
TEST_F(ThreadStartTest, ScheduleThreadIsMadeAtALaterEnsure)
{
    Zu::CSchedule schedule;
    Zu::CScheduleThread thread(schedule, "TestSchedule");
    std::atomic<int> ran{0};
    struct Counter
    {
        std::atomic<int>* ran;
        void Run()
        {
            ++*ran;
        }
    } counter{&ran};
    Zu::SetThreadStarter([](const Zu::ThreadMaking_t&) { return EAGAIN; });
    EXPECT_FALSE(thread.Ensure());
    schedule.AddEvent(Zu::MakeFunctor<&Counter::Run>(&counter), 0, false);
    // With no thread, nothing runs the event; the 20 ms pause gives a thread that should not exist
    // time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, ran.load());
    Zu::SetThreadStarter(Zu::ThreadStarter_t());
    EXPECT_TRUE(thread.Ensure());
    EXPECT_TRUE(thread.Ensure());
    // Polls every 5 ms up to a 30 s deadline, so a slow machine does not fail the test while a
    // fast one moves on as soon as the event runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran.load() == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, ran.load());
    thread.Cancel();
    // After Cancel, Ensure returns false even though the default starter could make a thread.
    EXPECT_FALSE(thread.Ensure());
}

TEST_F(ThreadStartTest, PaceLetsOneTryThroughPerPeriod)
{
    Zu::CStartPace pace(60000);
    EXPECT_TRUE(pace.Due());
    EXPECT_FALSE(pace.Due());
}
} // namespace
