// The endpoints' transport work: each endpoint's jobs run in the order posted, one endpoint's
// slow job never holds up another's, a transport handed over ends on a pool thread, a job that
// throws leaves the pool working, and idle threads end (and come back when work does).

#include "TransportWork.h"

#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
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
} // namespace
