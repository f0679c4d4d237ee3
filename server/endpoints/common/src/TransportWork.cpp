#include "TransportWork.h"

#include "ZuPrintf.h"
#include "ZuThread.h"

#include <chrono>
#include <condition_variable>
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
    bool running = false;
};

namespace
{
// A thread that found nothing to do this long ends.
const auto IDLE_END = std::chrono::seconds(5);

class Pool
{
public:
    static Pool& Instance()
    {
        static Pool pool;
        return pool;
    }

    ~Pool()
    {
        std::vector<std::thread> threads;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Idle.wait(lock, [this] { return m_Ready.empty() && m_Busy == 0; });
            m_Stop = true;
            threads.swap(m_Threads);
        }
        m_Work.notify_all();
        for (std::thread& thread : threads)
        {
            thread.join();
        }
    }

    void Post(const std::shared_ptr<TransportWork::Queue_t>& queue, TransportWork::Job_t job)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        queue->jobs.push_back(std::move(job));
        if (queue->scheduled)
        {
            return;
        }
        queue->scheduled = true;
        m_Ready.push_back(queue);
        // A thread that waits takes it; otherwise one more is made.
        if (m_Waiting > m_Ready.size() - 1)
        {
            m_Work.notify_one();
            return;
        }
        ReapEnded();
        m_Threads.emplace_back(&Pool::Run, this);
    }

    void Wait(const std::shared_ptr<TransportWork::Queue_t>& queue)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Idle.wait(lock, [&] { return !queue->scheduled; });
    }

    void WaitAll()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Idle.wait(lock, [this] { return m_Ready.empty() && m_Busy == 0; });
    }

    size_t Threads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.size() - m_Ended.size();
    }

private:
    Pool() = default;

    // Under the lock: joins the threads that have ended (each says so just before it returns).
    void ReapEnded()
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
    }

    void Run()
    {
        Zu::CThread::SetName("EndpointWork");
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;)
        {
            ++m_Waiting;
            const bool work = m_Work.wait_for(lock, IDLE_END, [this] { return m_Stop || !m_Ready.empty(); });
            --m_Waiting;
            if (m_Stop || !work)
            {
                m_Ended.push_back(std::this_thread::get_id());
                return;
            }
            std::shared_ptr<TransportWork::Queue_t> queue = m_Ready.front();
            m_Ready.pop_front();
            ++m_Busy;
            while (!queue->jobs.empty())
            {
                TransportWork::Job_t job = std::move(queue->jobs.front());
                queue->jobs.pop_front();
                queue->running = true;
                lock.unlock();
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
                job = nullptr;
                lock.lock();
                queue->running = false;
            }
            queue->scheduled = false;
            --m_Busy;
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
    size_t m_Busy = 0;
    bool m_Stop = false;
};
} // namespace

TransportWork::TransportWork()
    : m_Queue(std::make_shared<Queue_t>())
{
}

TransportWork::~TransportWork() = default;

void TransportWork::Post(Job_t job)
{
    Pool::Instance().Post(m_Queue, std::move(job));
}

void TransportWork::Wait()
{
    Pool::Instance().Wait(m_Queue);
}

void TransportWork::WaitAll()
{
    Pool::Instance().WaitAll();
}

size_t TransportWork::Threads()
{
    return Pool::Instance().Threads();
}
