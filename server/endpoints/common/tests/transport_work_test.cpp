// The endpoints' transport work: each endpoint's jobs run in the order posted, one endpoint's
// slow job never holds up another's, a transport handed over ends on a pool thread, a job that
// throws leaves the pool working, and idle threads end (and come back when work does). A thread
// that cannot be made stops nothing for good: the work waits for the next post, a wait runs it,
// and neither the poster, a pool thread nor the process's end fails.

#include "TransportWork.h"

#include "TestSupport/StdoutCapture.h"
#include "TestSupport/ThreadStarter.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using TestSupport::ThreadStarter;
using TestSupport::WaitUntil;

// A gate jobs wait at until the test opens it.
class Gate
{
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Waiting;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }
    // Until n jobs wait at the gate at once.
    bool WaitForWaiting(int n)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_Waiting >= n; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Waiting = 0;
    bool m_Open = false;
};

// Records the thread it ends on.
struct Transport
{
    explicit Transport(std::atomic<std::thread::id>& endedOn)
        : m_EndedOn(endedOn)
    {
    }
    ~Transport()
    {
        m_EndedOn = std::this_thread::get_id();
    }
    std::atomic<std::thread::id>& m_EndedOn;
};

TEST(TransportWork, OrderPerEndpointAndNoEndpointHoldsAnother)
{
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    const auto record = [&](int step) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(step);
    };
    {
        TransportWork slow;
        slow.Post([&] {
            gate.Pass();
            record(1);
        });
        slow.Post([&] { record(2); });
        slow.Post([&] { throw std::runtime_error("a close that failed"); });
        slow.Post([&] { record(3); });

        // Fifty other endpoints post from this one thread while the first is held: each runs at
        // once, alongside the others (they all wait at the gate together).
        std::vector<std::unique_ptr<TransportWork>> others;
        for (int i = 0; i < 50; ++i)
        {
            others.emplace_back(new TransportWork);
            others.back()->Post([&] { gate.Pass(); });
        }
        EXPECT_TRUE(gate.WaitForWaiting(51)) << "a held endpoint held up others";
        EXPECT_GE(TransportWork::Threads(), 51u);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(order.empty());
        }
        gate.Open();
        slow.Wait();
        // Destroying the posters waits for nothing; their jobs have run or still run.
    }
    TransportWork::WaitAll();
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order) << "the job after one that threw did not run, or ran out of order";
}

TEST(TransportWork, DisposedTransportsEndOnThePoolAfterEarlierJobs)
{
    std::atomic<std::thread::id> endedOn{std::thread::id()};
    std::atomic<bool> configured{false};
    TransportWork work;
    {
        std::shared_ptr<Transport> transport = std::make_shared<Transport>(endedOn);
        work.Post([transport, &configured] { configured = true; });
        work.Dispose(std::move(transport));
        std::unique_ptr<Transport> other(new Transport(endedOn));
        work.Dispose(std::move(other));
    }
    work.Wait();
    EXPECT_TRUE(configured.load());
    EXPECT_NE(std::thread::id(), endedOn.load());
    EXPECT_NE(std::this_thread::get_id(), endedOn.load()) << "a transport ended on the poster's thread";

    // A job posts another endpoint's job: no wait on the pool's lock.
    TransportWork next;
    std::atomic<bool> ran{false};
    work.Post([&] { next.Post([&] { ran = true; }); });
    work.Wait();
    next.Wait();
    EXPECT_TRUE(ran.load());
}

TEST(TransportWork, IdleThreadsEndAndWorkBringsThemBack)
{
    TransportWork::SetIdleEnd(std::chrono::milliseconds(50));
    std::vector<std::unique_ptr<TransportWork>> works;
    for (int i = 0; i < 8; ++i)
    {
        works.emplace_back(new TransportWork);
        works.back()->Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }
    TransportWork::WaitAll();
    EXPECT_GE(TransportWork::Threads(), 1u);
    // Threads of the tests before wait out the idle time they began with (5 s).
    EXPECT_TRUE(WaitUntil([] { return TransportWork::Threads() == 0; }, 30000))
        << TransportWork::Threads() << " threads left";

    std::atomic<int> ran{0};
    for (auto& work : works)
    {
        work->Post([&] { ++ran; });
    }
    TransportWork::WaitAll();
    EXPECT_EQ(8, ran.load());
    TransportWork::SetIdleEnd(std::chrono::seconds(5));
}

// Each test starts with no pool thread at all, so that a post must make one.
class TransportWorkStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TransportWork::SetIdleEnd(std::chrono::milliseconds(50));
        // Threads of earlier tests wait out the idle time they began with (5 s).
        ASSERT_TRUE(WaitUntil([] { return TransportWork::Threads() == 0; }, 30000))
            << TransportWork::Threads() << " threads left";
    }
    void TearDown() override
    {
        TransportWork::WaitAll();
        TransportWork::SetIdleEnd(std::chrono::seconds(5));
    }

    // Records each job's step and the thread it ran on.
    struct Record_t
    {
        std::mutex mutex;
        std::vector<int> steps;
        std::vector<std::thread::id> threads;
        TransportWork::Job_t Job(int step)
        {
            return [this, step] {
                std::lock_guard<std::mutex> lock(mutex);
                steps.push_back(step);
                threads.push_back(std::this_thread::get_id());
            };
        }
        size_t Ran()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return steps.size();
        }
    };
};

TEST_F(TransportWorkStart, WorkWaitsWhileNoThreadCanBeMadeAndRunsAtTheNextPostThatMakesOne)
{
    TestSupport::StdoutCapture log;
    ThreadStarter starter;
    starter.Refuse(true);
    Record_t record;
    TransportWork a;
    TransportWork b;
    TransportWork c;
    // Neither post throws; each tries to make a thread, the one to an endpoint whose work
    // already waits too.
    a.Post(record.Job(1));
    b.Post(record.Job(10));
    a.Post(record.Job(2));
    EXPECT_EQ(3, starter.Tries());
    EXPECT_EQ(0u, TransportWork::Threads());
    EXPECT_EQ(0u, record.Ran()) << "no thread exists, yet work ran";
    EXPECT_EQ(1u, log.Count("Threads cannot be made (EndpointWork: ")) << "logged per post, or not at all";

    starter.Refuse(false);
    c.Post(record.Job(20));
    TransportWork::WaitAll();
    std::lock_guard<std::mutex> lock(record.mutex);
    ASSERT_EQ(4u, record.steps.size());
    const auto at = [&](int step) { return std::find(record.steps.begin(), record.steps.end(), step); };
    EXPECT_LT(at(1), at(2)) << "an endpoint's jobs ran out of order";
    for (std::thread::id id : record.threads)
    {
        EXPECT_NE(std::this_thread::get_id(), id) << "work ran on the poster's thread";
    }
    EXPECT_EQ(1u, log.Count("Threads can be made again (EndpointWork)"));
    EXPECT_EQ(1u, log.Count("Threads cannot be made ("));
}

// The thread that takes work makes the next one while more waits: its failure there is
// survived, and that thread runs what waits itself.
TEST_F(TransportWorkStart, APoolThreadThatCannotMakeTheNextRunsOn)
{
    ThreadStarter starter;
    Gate gate;
    Record_t record;
    TransportWork held;
    TransportWork first;
    TransportWork second;
    held.Post([&] { gate.Pass(); });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    starter.Refuse(true);
    first.Post(record.Job(1));
    second.Post(record.Job(2));
    EXPECT_EQ(0u, record.Ran());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return record.Ran() == 2; }, 20000));
    EXPECT_TRUE(starter.RefusedElsewhere(std::this_thread::get_id()))
        << "the pool thread never tried to make the next one";
}

// With no thread to be had, a wait runs the work on its own thread rather than wait for ever.
TEST_F(TransportWorkStart, WaitsRunTheWorkWhenNoThreadCanBeMade)
{
    ThreadStarter starter;
    starter.Refuse(true);
    Record_t record;
    TransportWork one;
    TransportWork other;
    one.Post(record.Job(1));
    one.Post(record.Job(2));
    one.Wait();
    other.Post(record.Job(3));
    TransportWork::WaitAll();
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), record.steps);
    for (std::thread::id id : record.threads)
    {
        EXPECT_EQ(std::this_thread::get_id(), id);
    }
    EXPECT_EQ(0u, TransportWork::Threads());
}

// At the process's end (a child process that exits): what was posted runs, also when no thread
// can be made then; jobs posted while the pool stops and after it is gone run on their poster's
// thread; nothing is lost and nothing ends the process.
struct AtTheEnd
{
    // Set before the pool exists, so it ends after the pool does.
    static AtTheEnd& Instance()
    {
        static AtTheEnd instance;
        return instance;
    }
    ~AtTheEnd()
    {
        stop = true;
        if (poster.joinable())
        {
            poster.join();
        }
        // The pool is gone by now: this job runs here, at once.
        bool ranHere = false;
        work->Post([&] { ranHere = true; });
        ++posted;
        ++ran;
        const bool allRan = ranHere && ran.load() == posted.load();
        std::fprintf(stderr, "%s %d of %d\n", allRan ? "all ran" : "lost", ran.load(), posted.load());
        std::fflush(stderr);
    }
    TransportWork* work = new TransportWork; // outlives the process's end
    std::atomic<int> posted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    std::thread poster;
};

// Held by a thread: it ends 50 ms after the thread's function returns.
struct SlowEnd
{
    ~SlowEnd()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void Touch()
    {
    }
};

TEST(TransportWorkEnd, WorkPostedAroundTheEndRunsAndNothingEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitWith = [](bool refuse) {
        AtTheEnd& end = AtTheEnd::Instance();
        static ThreadStarter starter;
        starter.Refuse(refuse);
        std::vector<TransportWork*> works;
        for (int i = 0; i < 4; ++i)
        {
            works.push_back(new TransportWork);
            works.back()->Post([&end, refuse] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!refuse)
                {
                    // The pool's threads then take a while to end, so posts come in while it stops.
                    thread_local SlowEnd slowEnd;
                    slowEnd.Touch();
                }
                ++end.ran;
            });
            ++end.posted;
        }
        if (!refuse)
        {
            // Another thread posts all along the pool's end.
            end.poster = std::thread([&end] {
                while (!end.stop)
                {
                    ++end.posted;
                    end.work->Post([&end] { ++end.ran; });
                    // Room for the pool to run out its queue: it ends only once that is empty.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::exit(0);
    };
    EXPECT_EXIT(exitWith(false), ::testing::ExitedWithCode(0), "all ran [0-9]+ of [0-9]+");
    EXPECT_EXIT(exitWith(true), ::testing::ExitedWithCode(0), "all ran 5 of 5");
}
} // namespace
