#include "QorPreciseScheduler.h"

#include "ZuTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace Qor
{
namespace
{
// Events due within this many µs run now: waking is never more precise than that.
constexpr uint64_t EARLY_TOLERANCE = 20;
// Below this many µs to go the thread spins instead of sleeping, since a sleep overshoots by
// tens of µs.
constexpr uint64_t SPIN_WINDOW = 150;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct Item
{
    uint64_t m_Due;
    uint64_t m_Order;
    PreciseScheduler::Event_f m_Event;
    Zu::CSlice<unsigned char> m_Data;
};

// Heap order: the earliest due time on top, then the earliest scheduled.
struct Later
{
    bool operator()(const Item& a, const Item& b) const
    {
        return a.m_Due != b.m_Due ? a.m_Due > b.m_Due : a.m_Order > b.m_Order;
    }
};

class Worker
{
public:
    explicit Worker(unsigned int index)
        : m_Index(index)
    {
        m_Heap.reserve(4096);
        m_Thread = std::thread(&Worker::Run, this);
    }

    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Quit = true;
        }
        m_Wake.notify_one();
        m_Thread.join();
    }

    void Push(uint64_t due, const PreciseScheduler::Event_f& event, const Zu::CSlice<unsigned char>& data)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Heap.push_back(Item{due, m_NextOrder++, event, data});
            std::push_heap(m_Heap.begin(), m_Heap.end(), Later());
            m_Pending.fetch_add(1, std::memory_order_relaxed);
            // Only a new earliest event changes what a sleeping thread waits for.
            wake = m_Sleeping && m_Heap.front().m_Order == m_NextOrder - 1;
        }
        if (wake)
        {
            m_Wake.notify_one();
        }
    }

    // Moves every queued event into `out` (the thread is going away).
    void TakeAll(std::vector<Item>& out)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& item : m_Heap)
        {
            out.push_back(std::move(item));
        }
        m_Pending.fetch_sub(m_Heap.size(), std::memory_order_relaxed);
        m_Heap.clear();
    }

    void SetCpu(int cpu)
    {
        if (cpu < 0 || cpu >= CPU_SETSIZE)
        {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(m_Thread.native_handle(), sizeof(set), &set);
    }

    unsigned long GetPending() const
    {
        return m_Pending.load(std::memory_order_relaxed);
    }

private:
    void Run()
    {
        char name[16];
        snprintf(name, sizeof(name), "QOR-Transmit%u", m_Index);
        pthread_setname_np(pthread_self(), name);

        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;)
        {
            if (m_Heap.empty())
            {
                if (m_Quit)
                {
                    return;
                }
                m_Sleeping = true;
                m_Wake.wait(lock);
                m_Sleeping = false;
                continue;
            }
            if (m_Quit)
            {
                // Events left at the end are dropped, not run: their owners may be gone.
                m_Pending.fetch_sub(m_Heap.size(), std::memory_order_relaxed);
                m_Heap.clear();
                return;
            }
            uint64_t now = Zu::Time::GetTicks1M();
            const uint64_t due = m_Heap.front().m_Due;
            if (due > now + EARLY_TOLERANCE)
            {
                const uint64_t wait = due - now;
                if (wait > SPIN_WINDOW)
                {
                    m_Sleeping = true;
                    m_Wake.wait_for(lock, std::chrono::microseconds(wait - SPIN_WINDOW / 2));
                    m_Sleeping = false;
                }
                else
                {
                    lock.unlock();
                    const uint64_t until = due - EARLY_TOLERANCE;
                    for (int i = 0; i < 4096 && Zu::Time::GetTicks1M() < until; ++i)
                    {
                        CpuRelax();
                    }
                    lock.lock();
                }
                continue;
            }
            std::pop_heap(m_Heap.begin(), m_Heap.end(), Later());
            Item item = std::move(m_Heap.back());
            m_Heap.pop_back();
            lock.unlock();
            now = Zu::Time::GetTicks1M();
            item.m_Event(item.m_Data, now > item.m_Due ? static_cast<unsigned long>(now - item.m_Due) : 0UL);
            item.m_Data.Reset();
            item.m_Event = PreciseScheduler::Event_f();
            m_Pending.fetch_sub(1, std::memory_order_relaxed);
            lock.lock();
        }
    }

    const unsigned int m_Index;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::vector<Item> m_Heap;
    uint64_t m_NextOrder = 0;
    bool m_Sleeping = false;
    bool m_Quit = false;
    std::atomic<unsigned long> m_Pending{0};
    std::thread m_Thread;
};
} // namespace

struct PreciseScheduler::Impl
{
    mutable std::shared_mutex m_Lock; // guards the worker list; shared while scheduling
    std::vector<std::unique_ptr<Worker>> m_Workers;
    unsigned int m_CoreStart = 0;
    unsigned int m_CoreStep = 0;
    bool m_CoresSet = false;

    void PlaceAll()
    {
        if (!m_CoresSet)
        {
            return;
        }
        for (size_t i = 0; i < m_Workers.size(); ++i)
        {
            const uint64_t cpu = m_CoreStart + static_cast<uint64_t>(m_CoreStep) * i;
            m_Workers[i]->SetCpu(cpu < CPU_SETSIZE ? static_cast<int>(cpu) : -1);
        }
    }

    Worker& Pick(const Event_f& event)
    {
        const uintptr_t key = reinterpret_cast<uintptr_t>(event.GetObject());
        return *m_Workers[(key >> 4) % m_Workers.size()];
    }
};

PreciseScheduler& PreciseScheduler::GetInstance()
{
    static PreciseScheduler instance;
    return instance;
}

PreciseScheduler::PreciseScheduler()
    : m_pImpl(new Impl)
{
    m_pImpl->m_Workers.emplace_back(new Worker(0));
}

PreciseScheduler::~PreciseScheduler()
{
    delete m_pImpl;
}

void PreciseScheduler::ScheduleEvent(unsigned long due, const Event_f& event, const Zu::CSlice<unsigned char>& data)
{
    std::shared_lock<std::shared_mutex> lock(m_pImpl->m_Lock);
    m_pImpl->Pick(event).Push(due, event, data);
}

void PreciseScheduler::SetThreadCount(unsigned int count)
{
    if (count == 0)
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_pImpl->m_Lock);
    auto& workers = m_pImpl->m_Workers;
    if (count == workers.size())
    {
        return;
    }
    // Events follow their functor object to its new thread, so every output keeps one thread.
    std::vector<Item> moved;
    for (auto& worker : workers)
    {
        worker->TakeAll(moved);
    }
    while (workers.size() > count)
    {
        workers.pop_back();
    }
    while (workers.size() < count)
    {
        workers.emplace_back(new Worker(static_cast<unsigned int>(workers.size())));
    }
    std::sort(moved.begin(), moved.end(),
              [](const Item& a, const Item& b) { return a.m_Due != b.m_Due ? a.m_Due < b.m_Due : a.m_Order < b.m_Order; });
    for (auto& item : moved)
    {
        m_pImpl->Pick(item.m_Event).Push(item.m_Due, item.m_Event, item.m_Data);
    }
    m_pImpl->PlaceAll();
}

void PreciseScheduler::SetCores(unsigned int start, unsigned int step)
{
    if (start == 0 && step == 0)
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_pImpl->m_Lock);
    m_pImpl->m_CoreStart = start;
    m_pImpl->m_CoreStep = step;
    m_pImpl->m_CoresSet = true;
    m_pImpl->PlaceAll();
}

unsigned int PreciseScheduler::GetThreadCount() const
{
    std::shared_lock<std::shared_mutex> lock(m_pImpl->m_Lock);
    return static_cast<unsigned int>(m_pImpl->m_Workers.size());
}

unsigned long PreciseScheduler::GetPendingCount() const
{
    std::shared_lock<std::shared_mutex> lock(m_pImpl->m_Lock);
    unsigned long pending = 0;
    for (auto& worker : m_pImpl->m_Workers)
    {
        pending += worker->GetPending();
    }
    return pending;
}
} // namespace Qor
