#include "TransportWork.h"

#include "ZuPrintf.h"
#include "ZuThread.h"
#include "ZuThreadStart.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

struct TransportWork::Queue_t
{
    std::deque<Job_t> jobs;
    // Handed to the pool (queued there or being run): only one thread runs a queue at a time.
    bool scheduled = false;
};

namespace
{
// A thread that found nothing to do this long ends (settable for tests).
std::atomic<long> g_IdleEndMs{5000};

// Set once the pool has stopped for good (static destruction): a job posted after that runs on
// the poster's thread. Constant-initialised, so it outlives the pool.
std::atomic<bool> g_PoolGone{false};
// Calls that are using the pool now: the pool's end waits for them before its members go.
std::atomic<int> g_PoolUsers{0};

void RunJob(TransportWork::Job_t& job)
{
    try
    {
        job();
    }
    catch (const std::exception& error)
    {
        Zu::MyPrintf("An endpoint's transport work failed: %s", error.what());
    }
    catch (...)
    {
        Zu::MyPrintf("An endpoint's transport work failed.");
    }
}

// Counts a call into the pool while it lasts; false once the pool has gone. The count and the
// flag are both sequentially consistent, so either the call sees the pool gone or the pool's end
// sees the call.
class PoolUse
{
public:
    PoolUse()
    {
        g_PoolUsers.fetch_add(1);
        m_Usable = !g_PoolGone.load();
    }
    ~PoolUse()
    {
        g_PoolUsers.fetch_sub(1);
    }
    PoolUse(const PoolUse&) = delete;
    PoolUse& operator=(const PoolUse&) = delete;
    explicit operator bool() const
    {
        return m_Usable;
    }

private:
    bool m_Usable = false;
};

class Pool
{
public:
    static Pool& Instance()
    {
        static Pool pool;
        return pool;
    }

    // At the process's end: what was posted runs out, then the threads end. A job posted from
    // then on runs on its poster's thread (Post); the members go only once no call uses them.
    ~Pool()
    {
        std::vector<std::thread> threads;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            WaitRunningOut(lock, [this] { return m_Ready.empty() && m_Busy == 0; });
            m_Stop = true;
            threads.swap(m_Threads);
        }
        m_Work.notify_all();
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        g_PoolGone = true;
        while (g_PoolUsers.load() != 0)
        {
            std::this_thread::yield();
        }
    }

    void Post(const std::shared_ptr<TransportWork::Queue_t>& queue, TransportWork::Job_t job)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        queue->jobs.push_back(std::move(job));
        if (m_Stop)
        {
            // The pool's threads are gone: the poster runs the queue, unless another poster
            // already does (it runs this job too, in its turn).
            if (!queue->scheduled)
            {
                queue->scheduled = true;
                RunQueue(lock, queue);
                m_Idle.notify_all();
            }
            return;
        }
        if (!queue->scheduled)
        {
            queue->scheduled = true;
            m_Ready.push_back(queue);
            if (m_Waiting > 0)
            {
                m_Work.notify_one();
                return;
            }
        }
        else if (!m_StartFailed)
        {
            // A thread has the queue, or one is there to take it.
            return;
        }
        // The poster makes a thread only when the pool has none idle or starting: a thread that
        // takes work makes the next one itself when more waits (Take), so a burst of posts from
        // the stream reader costs it one thread's creation, not one each. After a thread could not
        // be made, every post tries again while work waits with no thread to take it.
        if (!m_Ready.empty() && m_Waiting == 0 && m_Starting == 0 && !Spawn() && m_Busy == 0)
        {
            // No thread will come for it: a wait in progress runs it.
            m_Idle.notify_all();
        }
    }

    void Wait(const std::shared_ptr<TransportWork::Queue_t>& queue)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        WaitRunningOut(lock, [&] { return !queue->scheduled; });
    }

    void WaitAll()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        WaitRunningOut(lock, [this] { return m_Ready.empty() && m_Busy == 0; });
    }

    void MarkReleased()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
    }

    size_t Threads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.size() - m_Ended.size();
    }

private:
    Pool() = default;

    // Under the lock: until `done`. Work that waits with no thread running, idle or starting to
    // take it, and no thread that can be made, runs here: a wait never hangs on a pool that
    // cannot start.
    template<class Done>
    void WaitRunningOut(std::unique_lock<std::mutex>& lock, const Done& done)
    {
        while (!done())
        {
            if (!m_Ready.empty() && m_Busy == 0 && m_Waiting == 0 && m_Starting == 0 && !Spawn())
            {
                std::shared_ptr<TransportWork::Queue_t> queue = m_Ready.front();
                m_Ready.pop_front();
                ++m_Busy;
                RunQueue(lock, queue);
                --m_Busy;
                m_Idle.notify_all();
                continue;
            }
            m_Idle.wait(lock);
        }
    }

    // Under the lock: one more thread, after joining those that have ended (each says so just
    // before it returns, so the joins do not wait). False when none could be made: the work
    // stays queued for the next post (or a wait) to try again.
    bool Spawn()
    {
        for (std::thread::id id : m_Ended)
        {
            for (auto it = m_Threads.begin(); it != m_Threads.end(); ++it)
            {
                if (it->get_id() == id)
                {
                    it->join();
                    m_Threads.erase(it);
                    break;
                }
            }
        }
        m_Ended.clear();
        m_Threads.emplace_back();
        ++m_Starting;
        if (Zu::StartThread(m_Threads.back(), "EndpointWork", [this] { Run(); }))
        {
            m_StartFailed = false;
            return true;
        }
        --m_Starting;
        m_Threads.pop_back();
        m_StartFailed = true;
        return false;
    }

    // Under the lock: the next ready queue, and one more thread when work still waits with no
    // thread idle or starting to take it (this one may be busy for long).
    std::shared_ptr<TransportWork::Queue_t> Take()
    {
        std::shared_ptr<TransportWork::Queue_t> queue = m_Ready.front();
        m_Ready.pop_front();
        ++m_Busy;
        if (!m_Ready.empty() && m_Waiting == 0 && m_Starting == 0 && !m_Stop)
        {
            Spawn();
        }
        return queue;
    }

    // Under the lock (released while a job runs): the queue's jobs until it is empty; then it is
    // no longer scheduled.
    void RunQueue(std::unique_lock<std::mutex>& lock, const std::shared_ptr<TransportWork::Queue_t>& queue)
    {
        while (!queue->jobs.empty())
        {
            TransportWork::Job_t job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
            lock.unlock();
            RunJob(job);
            // What the job held (the transport) goes here too, off the lock.
            job = nullptr;
            lock.lock();
        }
        queue->scheduled = false;
    }

    void Run()
    {
        Zu::CThread::SetName("EndpointWork");
        std::unique_lock<std::mutex> lock(m_Mutex);
        --m_Starting;
        for (;;)
        {
            if (m_Ready.empty() && !m_Stop)
            {
                ++m_Waiting;
                m_Work.wait_for(lock, std::chrono::milliseconds(g_IdleEndMs.load()), [this] { return m_Stop || !m_Ready.empty(); });
                --m_Waiting;
            }
            if (m_Stop || m_Ready.empty())
            {
                m_Ended.push_back(std::this_thread::get_id());
                return;
            }
            RunQueue(lock, Take());
            --m_Busy;
            if (m_Released && m_Busy == 0 && m_Ready.empty())
            {
                // The deletions of a batch of endpoints have run, each on whichever pool thread
                // was free: the allocator keeps free pages amid each thread's own arena (large
                // blocks, a RIST sender's 11 MB context among them, are mapped on their own and
                // already gone, see main.cpp): 5-20 MB after a hundred endpoints went. Given back
                // once the batch is done.
                m_Released = false;
                lock.unlock();
                malloc_trim(0);
                lock.lock();
            }
            m_Idle.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Work;
    std::condition_variable m_Idle;
    std::deque<std::shared_ptr<TransportWork::Queue_t>> m_Ready;
    std::vector<std::thread> m_Threads;
    std::vector<std::thread::id> m_Ended;
    size_t m_Waiting = 0;
    size_t m_Starting = 0;
    size_t m_Busy = 0;
    bool m_Stop = false;
    // The last try at making a thread failed.
    bool m_StartFailed = false;
    // A deletion was posted since the pool was last idle.
    bool m_Released = false;
};
} // namespace

TransportWork::TransportWork()
    : m_Queue(std::make_shared<Queue_t>())
{
}

TransportWork::~TransportWork() = default;

void TransportWork::Post(Job_t job)
{
    PoolUse use;
    if (!use)
    {
        RunJob(job);
        return;
    }
    Pool::Instance().Post(m_Queue, std::move(job));
}

void TransportWork::Wait()
{
    PoolUse use;
    if (use)
    {
        Pool::Instance().Wait(m_Queue);
    }
}

void TransportWork::WaitAll()
{
    PoolUse use;
    if (use)
    {
        Pool::Instance().WaitAll();
    }
}

void TransportWork::ReleasedSomething()
{
    PoolUse use;
    if (use)
    {
        Pool::Instance().MarkReleased();
    }
}

void TransportWork::SetIdleEnd(std::chrono::milliseconds idle)
{
    g_IdleEndMs = static_cast<long>(idle.count());
}

size_t TransportWork::Threads()
{
    PoolUse use;
    return use ? Pool::Instance().Threads() : 0;
}
