/*
 * Exercises the worker thread wrapper through a CWorker whose body is a call-counting lambda,
 * driven by Run, Pause, Cancel and destruction from the test thread. The thread exists from
 * construction, but its body runs only after Run. A body returning true is called again, while one
 * returning false pauses until the next Run. Tests observe the worker through atomics polled by
 * WaitFor, and use Settle to give a forbidden extra call time to appear. Other tests cover thread
 * naming, priority mapped to nice values, CPU affinity, and the static sleep, yield and type-name
 * helpers.
 */
#include "ZuThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
// Polls the condition every millisecond and gives up after 60 seconds, returning false, so a hung
// thread fails the test instead of stalling it.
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

// Lets a condition be checked for a while when nothing may change it.
void Settle()
{
    // A check after this can only show that no extra call came within 50 ms, not that one never
    // will.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int NiceOf(pid_t tid)
{
    // getpriority can return -1 as a valid nice value, so errno is cleared first for callers that
    // need to tell it from an error.
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

pid_t Tid()
{
    // A kernel thread id, so getpriority reads this thread's nice value rather than the main
    // thread's.
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool NormalScheduling()
{
    int policy = 0;
    sched_param param = {};
    pthread_getschedparam(pthread_self(), &policy, &param);
    // The priority tests assume the nice-value scale and skip when the thread runs under
    // SCHED_FIFO or SCHED_RR.
    return policy != SCHED_FIFO && policy != SCHED_RR;
}

// Threads of this process. A first thread is made and joined before counting, since some
// tools (the thread sanitizer) add a helper thread of their own with the first one.
int TaskCount()
{
    std::thread([] {}).join();
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (dirent* entry = readdir(dir))
        {
            // Skips the . and .. entries; every other entry is one thread.
            if (entry->d_name[0] != '.')
            {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

// A body whose behaviour each test sets through plain lambdas.
class CWorker
{
public:
    explicit CWorker(std::function<bool(int)> step)
        : m_Step(std::move(step))
    {
    }

    bool Body()
    {
        // The increment happens on the worker thread and is read by the test thread, hence the
        // atomic; calls are numbered from 1.
        const int call = ++m_Calls;
        return m_Step(call);
    }

    Zu::CFunctor<bool()> Functor()
    {
        return Zu::MakeFunctor<&CWorker::Body>(this);
    }

    std::atomic<int> m_Calls{0};

private:
    std::function<bool(int)> m_Step;
};
} // namespace

TEST(Thread, DestroyedWithoutRunOrCancelNeverCallsTheBody)
{
    // The body would ask to run forever, so even a single unwanted call would show in m_Calls.
    CWorker worker([](int) { return true; });
    const int before = TaskCount();
    {
        Zu::CThread thread(worker.Functor(), "idle", Zu::CThread::GetPriority());
        EXPECT_TRUE(thread.IsValid());
    }
    EXPECT_EQ(worker.m_Calls.load(), 0);
    // The thread existed though the body never ran; the count returning to its starting value
    // shows the destructor ended it.
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == before; }));
}

TEST(Thread, CancelBeforeFirstRunEndsWithoutCallingTheBody)
{
    CWorker worker([](int) { return true; });
    Zu::CThread thread(worker.Functor(), "early", Zu::CThread::GetPriority());
    // Cancel on a thread that never ran succeeds and leaves the object without a thread.
    EXPECT_TRUE(thread.Cancel());
    EXPECT_FALSE(thread.IsValid());
    EXPECT_EQ(worker.m_Calls.load(), 0);
    // Without a thread: nothing to signal or join, and nothing left to cancel.
    EXPECT_FALSE(thread.Signal());
    EXPECT_FALSE(thread.Join());
    EXPECT_TRUE(thread.Cancel());
    EXPECT_FALSE(thread.SetAffinity(0));
}

TEST(Thread, CancelWakesABodyInALongSleep)
{
    std::atomic<bool> sleeping{false};
    std::atomic<int> sleepResult{-1};
    CWorker worker([&](int) {
        sleeping = true;
        // The ten-minute sleep can end in time only if Cancel's wake-up interrupts it, which Sleep
        // reports by returning false.
        sleepResult = Zu::CThread::Sleep(600000) ? 1 : 0;
        return true;
    });
    Zu::CThread thread(worker.Functor(), "sleeper", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return sleeping.load(); }));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_FALSE(thread.IsValid());
    EXPECT_EQ(sleepResult.load(), 0); // cut short by the wake-up signal
    EXPECT_EQ(worker.m_Calls.load(), 1);
}

TEST(Thread, CancelWakesAPausedThread)
{
    // Returning false pauses the thread after call 1, so Cancel has to end a thread waiting for
    // Run rather than one inside the body.
    CWorker worker([](int) { return false; });
    Zu::CThread thread(worker.Functor(), "paused", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 1; }));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_EQ(worker.m_Calls.load(), 1);
}

TEST(Thread, BodyReturningFalsePausesUntilTheNextRun)
{
    CWorker worker([](int) { return false; });
    Zu::CThread thread(worker.Functor(), "pauser", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 1; }));
    // Paused after call 1: no call 2 may come until the second Run.
    Settle();
    EXPECT_EQ(worker.m_Calls.load(), 1);
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 2; }));
    Settle();
    EXPECT_EQ(worker.m_Calls.load(), 2);
    EXPECT_TRUE(thread.Cancel());
}

TEST(Thread, PauseFromOutsideStopsAfterTheCurrentCall)
{
    std::atomic<bool> release{false};
    CWorker worker([&](int call) {
        if (call == 1)
        {
            WaitFor([&] { return release.load(); });
        }
        return true;
    });
    Zu::CThread thread(worker.Functor(), "paused-out", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 1; }));
    // Pause arrives while call 1 is still blocked; although call 1 then returns true, no call 2
    // follows.
    thread.Pause();
    release = true;
    Settle();
    EXPECT_EQ(worker.m_Calls.load(), 1);
    EXPECT_TRUE(thread.Cancel());
}

// A Run() that comes in while the body is deciding to pause must not be lost: the producer
// queued work after the body looked, and the body has to look again.
TEST(Thread, RunDuringABodyCallThatPausesIsNotLost)
{
    std::atomic<bool> release{false};
    CWorker worker([&](int call) {
        if (call == 1)
        {
            WaitFor([&] { return release.load(); });
        }
        return false;
    });
    Zu::CThread thread(worker.Functor(), "racer", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 1; }));
    thread.Run(); // arrives while call 1 is still running
    release = true;
    // Call 1 returns false, yet the Run that arrived during it still brings call 2.
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 2; }));
    Settle();
    EXPECT_EQ(worker.m_Calls.load(), 2); // call 2 paused: nothing ran it again
    EXPECT_TRUE(thread.Cancel());
}

TEST(Thread, SurplusRunsDoNotCauseExtraBodyCalls)
{
    std::atomic<bool> release{false};
    CWorker worker([&](int call) {
        if (call == 1)
        {
            WaitFor([&] { return release.load(); });
            return true;
        }
        return false;
    });
    Zu::CThread thread(worker.Functor(), "surplus", Zu::CThread::GetPriority());
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 1; }));
    // Two Runs during call 1 count as one: call 1 returning true gives call 2, and once call 2
    // returns false the surplus Runs leave no call 3.
    thread.Run();
    thread.Run();
    release = true;
    ASSERT_TRUE(WaitFor([&] { return worker.m_Calls.load() == 2; }));
    Settle();
    EXPECT_EQ(worker.m_Calls.load(), 2);
    EXPECT_TRUE(thread.Cancel());
}

struct NameCase
{
    std::string given;
    std::string shown;
};

TEST(Thread, NamesTheThreadForTheSystem)
{
    const NameCase cases[] = {
        {"", "Zu::CThread"},
        {"Scheduler", "Scheduler"},
        {"RedisStreamScheduler", "RedisStreamSche"}, // the platform keeps 15 characters
    };
    for (const auto& c : cases)
    {
        std::string shown;
        std::atomic<bool> done{false};
        // Each case builds its own worker and thread; the body reads the name the system shows for
        // the running thread, and done orders the write of shown before the test reads it.
        CWorker worker([&](int) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            shown = name;
            done = true;
            return false;
        });
        Zu::CThread thread(worker.Functor(), c.given, Zu::CThread::GetPriority());
        thread.Run();
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        EXPECT_TRUE(thread.Cancel());
        EXPECT_EQ(shown, c.shown) << "given '" << c.given << "'";
    }
}

TEST(Thread, TypeNameIsDemangled)
{
    // GetTypeName turns the mangled type-info name into the readable C++ spelling.
    EXPECT_EQ(Zu::CThread::GetTypeName(typeid(Zu::CThread)), "Zu::CThread");
    EXPECT_EQ(Zu::CThread::GetTypeName(typeid(int)), "int");
}

TEST(Thread, PriorityScaleUnderNormalScheduling)
{
    if (!NormalScheduling())
    {
        GTEST_SKIP() << "the test runs under a real-time policy";
    }
    // With nice = -priority, these bounds are nice 19, -1 and -20; GetValidPriority clamps into
    // [-19, 20], so 50 becomes 20 and -30 becomes -19.
    EXPECT_EQ(Zu::CThread::GetLowestPriority(), -19);
    EXPECT_EQ(Zu::CThread::GetNormalPriority(), 1);
    EXPECT_EQ(Zu::CThread::GetHighestPriority(), 20);
    const std::pair<int, int> clamps[] = {{50, 20}, {-30, -19}, {5, 5}, {20, 20}, {-19, -19}};
    for (const auto& c : clamps)
    {
        EXPECT_EQ(Zu::CThread::GetValidPriority(c.first), c.second) << c.first;
    }
}

TEST(Thread, PriorityBecomesTheNiceValueOfTheNewThread)
{
    if (!NormalScheduling())
    {
        GTEST_SKIP() << "the test runs under a real-time policy";
    }
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "negative nice values need privilege";
    }
    // The library set the loading (main) thread to the normal priority, nice -1.
    EXPECT_EQ(NiceOf(getpid()), -1);

    std::atomic<int> nice{0};
    std::atomic<int> priority{0};
    std::atomic<bool> done{false};
    CWorker worker([&](int) {
        nice = NiceOf(Tid());
        priority = Zu::CThread::GetPriority();
        done = true;
        return false;
    });
    // Priority 5 should become nice -5 on the new thread, and GetPriority inside it should read 5
    // back.
    Zu::CThread thread(worker.Functor(), "urgent", 5);
    thread.Run();
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_EQ(nice.load(), -5);
    EXPECT_EQ(priority.load(), 5);
}

TEST(Thread, Affinity)
{
    // Takes a CPU the process may already run on, so pinning the new thread to it is possible.
    const std::set<unsigned int> allowed = Zu::CThread::GetAffinity();
    ASSERT_FALSE(allowed.empty());
    const unsigned int cpu = *allowed.begin();

    std::atomic<bool> done{false};
    std::set<unsigned int> seen;
    std::atomic<bool> go{false};
    CWorker worker([&](int) {
        // The body reads its affinity only after go is set, which is after both SetAffinity and
        // Run.
        WaitFor([&] { return go.load(); });
        seen = Zu::CThread::GetAffinity();
        done = true;
        return false;
    });
    Zu::CThread thread(worker.Functor(), "pinned", Zu::CThread::GetPriority());
    // 1024 is outside the CPU range the wrapper accepts, so it is refused; the CPU from the
    // process's set is accepted before the body ever runs.
    EXPECT_FALSE(thread.SetAffinity(1024));
    EXPECT_TRUE(thread.SetAffinity(cpu));
    thread.Run();
    go = true;
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_EQ(seen, std::set<unsigned int>{cpu});

    // The calling thread: numbers above 1023 are ignored; the default is the affinity of process 1.
    std::thread helper([&] {
        // Runs on a helper thread so that changing the calling thread's affinity leaves the test
        // thread's own set untouched; CPU 5000 is dropped, leaving only cpu.
        EXPECT_TRUE(Zu::CThread::SetAffinity({cpu, 5000}));
        EXPECT_EQ(Zu::CThread::GetAffinity(), std::set<unsigned int>{cpu});
        cpu_set_t init;
        CPU_ZERO(&init);
        // The default affinity is checked only when the set of process 1 can be read, and it must
        // then have the same size.
        if (sched_getaffinity(1, sizeof(init), &init) == 0)
        {
            EXPECT_TRUE(Zu::CThread::SetDefaultAffinity());
            EXPECT_EQ(static_cast<int>(Zu::CThread::GetAffinity().size()), CPU_COUNT(&init));
        }
    });
    helper.join();
}

TEST(Thread, SleepAndYield)
{
    // An uninterrupted sleep returns true, including one of zero milliseconds.
    EXPECT_TRUE(Zu::CThread::Sleep(0));
    EXPECT_TRUE(Zu::CThread::Sleep(5));
    EXPECT_TRUE(Zu::CThread::Yield());
}

namespace
{
// Sets the flag from its destructor, which runs only if the thread's stack is unwound rather than
// the thread being killed outright.
struct CUnwound
{
    explicit CUnwound(std::atomic<bool>& flag)
        : m_Flag(flag)
    {
    }
    ~CUnwound()
    {
        m_Flag = true;
    }
    std::atomic<bool>& m_Flag;
};
} // namespace

// A body stuck in a call that retries after the wake-up signal (as some client libraries do)
// cannot be stopped cooperatively. Cancel() gives up and reports it; the destructor then ends
// the thread at its cancellation point, unwinding its stack instead of killing it wherever it
// happens to be.
TEST(Thread, DestructorEndsABodyThatIgnoresTheWakeUp)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> reading{false};
    std::atomic<bool> unwound{false};
    CWorker worker([&](int) {
        CUnwound guard(unwound);
        reading = true;
        char c;
        // read on an empty pipe blocks, and the loop retries on EINTR, so the wake-up signal never
        // ends the call; read is a cancellation point where the destructor can end it.
        while (read(fds[0], &c, 1) < 0 && errno == EINTR)
        {
        }
        return true;
    });
    const int before = TaskCount();
    {
        Zu::CThread thread(worker.Functor(), "stubborn", Zu::CThread::GetPriority());
        thread.Run();
        ASSERT_TRUE(WaitFor([&] { return reading.load(); }));
        // Cancel reports failure because the body never returned after the wake-up.
        EXPECT_FALSE(thread.Cancel());
        EXPECT_TRUE(thread.IsValid()); // still owns the running thread
    }
    // The guard's destructor ran, so the stack was unwound, and the body was entered only once.
    EXPECT_TRUE(unwound.load());
    EXPECT_EQ(worker.m_Calls.load(), 1);
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == before; }));
    // The pipe is closed only after the thread is gone, so the read never sees end of file and
    // returns on its own.
    close(fds[0]);
    close(fds[1]);
}
