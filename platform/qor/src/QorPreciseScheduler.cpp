#include "QorPreciseScheduler.h"

#include "QorNetTools.h"

#include "ZuPrintf.h"
#include "ZuThreadStart.h"
#include "ZuTime.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <linux/futex.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Qor
{
namespace
{
constexpr uint64_t NEVER = UINT64_MAX;
// Written by a transmit thread while it looks at its queues: a producer then only bumps the
// wake sequence, so the thread looks again before it sleeps.
constexpr uint64_t AWAKE = 0;
constexpr size_t FIRST_RING = 1024;
constexpr uint64_t MIN_WAKE_PERIOD = 50;
// Timer slack of the transmit threads, ns: the default 50 µs would blur the pacing.
constexpr unsigned long TIMER_SLACK_NS = 1000;

std::atomic<uint64_t> g_NextSchedulerId{1};
std::atomic<bool> g_PriorityRefusalSaid{false};

struct Item
{
    uint64_t m_Due = 0;
    uint64_t m_Order = 0;
    Zu::CSlice<unsigned char> m_Data;
};

// Ordered side queue: the earliest due time on top, then the earliest scheduled.
struct Later
{
    bool operator()(const Item& a, const Item& b) const
    {
        return a.m_Due != b.m_Due ? a.m_Due > b.m_Due : a.m_Order > b.m_Order;
    }
};

// A bounded single-producer, single-consumer ring.
struct Segment
{
    explicit Segment(size_t capacity)
        : m_Slots(capacity)
        , m_Mask(capacity - 1)
    {
    }
    std::vector<Item> m_Slots;
    const size_t m_Mask;
    std::atomic<uint64_t> m_Head{0}; // consumer
    std::atomic<uint64_t> m_Tail{0}; // producer
    std::atomic<Segment*> m_Next{nullptr};
};

struct Sink;

// One producing thread's frames for one output.
struct Lane
{
    explicit Lane(Sink* sink)
        : m_pSink(sink)
        , m_pWrite(new Segment(FIRST_RING))
        , m_pRead(m_pWrite)
    {
    }
    ~Lane()
    {
        for (Segment* segment = m_pRead; segment != nullptr;)
        {
            Segment* next = segment->m_Next.load();
            delete segment;
            segment = next;
        }
    }

    Sink* const m_pSink;
    // Producer side.
    Segment* m_pWrite;
    uint64_t m_LastDue = 0;
    // Consumer side.
    Segment* m_pRead;
    // Frames due before one already in the ring.
    std::mutex m_SideLock;
    std::vector<Item> m_Side;
    std::atomic<size_t> m_SideCount{0};

    std::atomic<uint64_t> m_Pushed{0};
    std::atomic<uint64_t> m_Popped{0};
    std::atomic<bool> m_Orphan{false}; // its thread ended
    std::atomic<bool> m_Dead{false};   // its scheduler ended

    void Push(uint64_t due, const Zu::CSlice<unsigned char>& data, uint64_t order)
    {
        if (due < m_LastDue)
        {
            std::lock_guard<std::mutex> lock(m_SideLock);
            m_Side.push_back(Item{due, order, data});
            std::push_heap(m_Side.begin(), m_Side.end(), Later());
            m_SideCount.store(m_Side.size(), std::memory_order_release);
        }
        else
        {
            m_LastDue = due;
            Segment* segment = m_pWrite;
            const uint64_t tail = segment->m_Tail.load(std::memory_order_relaxed);
            if (tail - segment->m_Head.load(std::memory_order_acquire) > segment->m_Mask)
            {
                // Full: a bigger ring follows; the consumer moves on once this one is empty.
                Segment* bigger = new Segment(segment->m_Slots.size() * 2);
                segment->m_Next.store(bigger, std::memory_order_release);
                m_pWrite = segment = bigger;
            }
            const uint64_t at = segment->m_Tail.load(std::memory_order_relaxed);
            Item& slot = segment->m_Slots[at & segment->m_Mask];
            slot.m_Due = due;
            slot.m_Order = order;
            slot.m_Data = data;
            segment->m_Tail.store(at + 1, std::memory_order_release);
        }
        m_Pushed.fetch_add(1, std::memory_order_seq_cst);
    }

    // The ring's first item, or null; moves past emptied rings.
    Item* RingHead()
    {
        for (;;)
        {
            Segment* segment = m_pRead;
            const uint64_t head = segment->m_Head.load(std::memory_order_relaxed);
            if (head != segment->m_Tail.load(std::memory_order_acquire))
            {
                return &segment->m_Slots[head & segment->m_Mask];
            }
            Segment* next = segment->m_Next.load(std::memory_order_acquire);
            if (next == nullptr)
            {
                return nullptr;
            }
            // The producer links a new ring only once this one is full and never comes back
            // to it, so it is empty for good.
            if (head != segment->m_Tail.load(std::memory_order_acquire))
            {
                continue;
            }
            m_pRead = next;
            delete segment;
        }
    }

    void PopRing(Item& out)
    {
        Segment* segment = m_pRead;
        const uint64_t head = segment->m_Head.load(std::memory_order_relaxed);
        Item& slot = segment->m_Slots[head & segment->m_Mask];
        out.m_Due = slot.m_Due;
        out.m_Order = slot.m_Order;
        out.m_Data = std::move(slot.m_Data);
        segment->m_Head.store(head + 1, std::memory_order_release);
        m_Popped.fetch_add(1, std::memory_order_relaxed);
    }

    bool SideHead(Item& out)
    {
        if (m_SideCount.load(std::memory_order_acquire) == 0)
        {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_SideLock);
        if (m_Side.empty())
        {
            return false;
        }
        out.m_Due = m_Side.front().m_Due;
        out.m_Order = m_Side.front().m_Order;
        return true;
    }

    void PopSide(Item& out)
    {
        std::lock_guard<std::mutex> lock(m_SideLock);
        std::pop_heap(m_Side.begin(), m_Side.end(), Later());
        out = std::move(m_Side.back());
        m_Side.pop_back();
        m_SideCount.store(m_Side.size(), std::memory_order_release);
        m_Popped.fetch_add(1, std::memory_order_relaxed);
    }

    bool Empty()
    {
        return m_Popped.load(std::memory_order_relaxed) == m_Pushed.load(std::memory_order_seq_cst);
    }

    // Consumer side: drops everything queued; how many.
    unsigned long Drain()
    {
        unsigned long taken = 0;
        Item item;
        while (RingHead() != nullptr)
        {
            PopRing(item);
            item.m_Data.Reset();
            ++taken;
        }
        while (SideHead(item))
        {
            PopSide(item);
            item.m_Data.Reset();
            ++taken;
        }
        return taken;
    }
};

// Frames due too far ahead: counted by the producers, said by the transmit threads (the first
// line at their next pass, the summaries when the period is over, whether or not more come).
class FarReport
{
public:
    void Add(uint64_t lead)
    {
        m_Lead.store(lead, std::memory_order_relaxed);
        m_Count.fetch_add(1, std::memory_order_relaxed);
        m_Unsaid.fetch_add(1, std::memory_order_release);
    }

    // Says what is due now; returns when it wants to be asked again (NEVER: nothing waits).
    uint64_t Report(uint64_t now)
    {
        if (m_Unsaid.load(std::memory_order_acquire) == 0)
        {
            return NEVER;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        const uint64_t period = m_Period.load(std::memory_order_relaxed);
        if (m_Said && now - m_LastLine < period)
        {
            // Within a period of the last line: kept for the summary at its end.
            m_Summing = true;
            return m_LastLine + period;
        }
        uint64_t unsaid = m_Unsaid.exchange(0, std::memory_order_acquire);
        if (unsaid == 0)
        {
            return NEVER;
        }
        const unsigned long long limit = PreciseScheduler::MAX_LEAD / 1000;
        if (m_Summing)
        {
            Zu::MyPrintf("Frame due too far ahead: %llu more sent at once since the last report (more than %llu ms "
                         "ahead).",
                         static_cast<unsigned long long>(unsaid), limit);
            m_Summing = false;
        }
        else
        {
            Zu::MyPrintf("Frame due too far ahead: sent at once, %llu ms before its time (more than %llu ms ahead is "
                         "taken for a wrong time stamp).",
                         static_cast<unsigned long long>(m_Lead.load(std::memory_order_relaxed) / 1000), limit);
            // Others that came with it go into the summary.
            if (--unsaid != 0)
            {
                m_Unsaid.fetch_add(unsaid, std::memory_order_relaxed);
                m_Summing = true;
            }
        }
        m_Said = true;
        m_LastLine = now;
        return m_Summing ? now + period : NEVER;
    }

    uint64_t GetCount() const
    {
        return m_Count.load(std::memory_order_relaxed);
    }

    void SetPeriod(uint64_t period)
    {
        m_Period.store(period);
    }

private:
    std::atomic<uint64_t> m_Count{0};
    std::atomic<uint64_t> m_Unsaid{0};
    std::atomic<uint64_t> m_Lead{0}; // of the latest, µs
    std::atomic<uint64_t> m_Period{PreciseScheduler::DEFAULT_FAR_SUMMARY_PERIOD};
    std::mutex m_Lock; // the transmit threads' side
    bool m_Said = false;
    bool m_Summing = false; // frames wait for the summary at the end of the period
    uint64_t m_LastLine = 0;
};

class Worker;

// One output: its functor, its lanes, and the thread that serves it.
struct Sink
{
    PreciseScheduler::Event_f m_Event;
    PreciseScheduler::Batch_f m_Batch;
    std::atomic<bool> m_Ahead{false};
    std::mutex m_LanesLock;
    std::vector<std::shared_ptr<Lane>> m_Lanes;
    std::atomic<Worker*> m_pWorker{nullptr};
    // Numbers the frames in the order they are scheduled, over all lanes: frames due at the same
    // time leave in that order, also when one thread hands the output on to another.
    std::atomic<uint64_t> m_NextOrder{0};
};

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

class Worker
{
public:
    Worker(unsigned int index, const std::atomic<uint64_t>& period, std::atomic<uint64_t>& lastNow, FarReport& far)
        : m_Index(index)
        , m_Period(period)
        , m_LastNow(lastNow)
        , m_Far(far)
    {
    }

    ~Worker()
    {
        m_Quit.store(true);
        Wake();
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }

    // False when the thread could not be made: the worker is not used.
    bool Start()
    {
        return Zu::StartThread(m_Thread, "transmit", [this] { Run(); });
    }

    void Add(Sink* sink)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Sinks.push_back(sink);
    }

    void Remove(Sink* sink)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Sinks.erase(std::remove(m_Sinks.begin(), m_Sinks.end(), sink), m_Sinks.end());
    }

    void Wake()
    {
        m_Sequence.fetch_add(1, std::memory_order_seq_cst);
        Futex(m_Sequence, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }

    // After a producer queued a frame the thread must hand on by `readyAt`. A sleeping thread
    // is woken only for a frame ready before its wake and before every frame it already waits
    // for: one ready after such a frame (the usual case, times only rising) goes with it, also
    // where the wake was put off to keep the wake period.
    void Notify(uint64_t readyAt)
    {
        const uint64_t wakeAt = m_WakeAt.load(std::memory_order_seq_cst);
        if (wakeAt == AWAKE)
        {
            // Looking at the queues now: it looks again before it sleeps.
            m_Sequence.fetch_add(1, std::memory_order_seq_cst);
        }
        else if (readyAt < wakeAt && readyAt < m_ReadyAt.load(std::memory_order_seq_cst))
        {
            Wake();
        }
    }

    // Binds the thread to `cpu` when the process may use it (`allowed`); otherwise, or for -1, it
    // runs on the whole allowed set as an ordinary thread. A core outside the set would either be
    // refused or take the thread out of the CPUs the process was started on (taskset, a cgroup).
    void SetCpu(int cpu, const cpu_set_t& allowed)
    {
        const bool fits = cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed);
        if (fits)
        {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (pthread_setaffinity_np(m_Thread.native_handle(), sizeof(set), &set) == 0)
            {
                m_Cpu = cpu;
                // On a core that other work also wants it would otherwise wait its turn there.
                GiveRealTimePriority(m_Thread.native_handle(), g_PriorityRefusalSaid, "The pinned transmit threads");
                return;
            }
        }
        else if (cpu >= 0 && cpu != m_Refused)
        {
            Zu::MyPrintf("Transmit thread %u runs unbound: core %d is not one this process may use.", m_Index, cpu);
        }
        m_Refused = fits ? -1 : cpu;
        if (m_Cpu >= 0)
        {
            pthread_setaffinity_np(m_Thread.native_handle(), sizeof(allowed), &allowed);
            const sched_param param{};
            pthread_setschedparam(m_Thread.native_handle(), SCHED_OTHER, &param);
            m_Cpu = -1;
        }
    }

    uint64_t GetWakes() const
    {
        return m_Wakes.load(std::memory_order_relaxed);
    }

private:
    void Run()
    {
        char name[16];
        snprintf(name, sizeof(name), "QOR-Transmit%u", m_Index);
        pthread_setname_np(pthread_self(), name);
        prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS, 0, 0, 0);
        m_Frames.reserve(PreciseScheduler::MAX_BATCH);
        while (!m_Quit.load())
        {
            const uint32_t sequence = m_Sequence.load(std::memory_order_seq_cst);
            m_WakeAt.store(AWAKE, std::memory_order_seq_cst);
            const uint64_t period = m_Period.load(std::memory_order_relaxed);
            uint64_t now = Zu::Time::GetTicks1M();
            // What the producers compare a frame's time with before they read the clock.
            m_LastNow.store(now, std::memory_order_relaxed);
            uint64_t next = NEVER;
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                for (Sink* sink : m_Sinks)
                {
                    Serve(*sink, now, period, next);
                }
            }
            now = Zu::Time::GetTicks1M();
            next = std::min(next, m_Far.Report(now));
            const uint64_t wakeAt = next == NEVER ? NEVER : std::max(next, now + period);
            m_ReadyAt.store(next, std::memory_order_seq_cst);
            m_WakeAt.store(wakeAt, std::memory_order_seq_cst);
            if (m_Quit.load())
            {
                break;
            }
            if (wakeAt == NEVER)
            {
                Futex(m_Sequence, FUTEX_WAIT_PRIVATE, sequence, nullptr);
            }
            else
            {
                const uint64_t wait = wakeAt - now;
                const timespec timeout = {static_cast<time_t>(wait / 1000000),
                                          static_cast<long>((wait % 1000000) * 1000)};
                Futex(m_Sequence, FUTEX_WAIT_PRIVATE, sequence, &timeout);
            }
            m_Wakes.fetch_add(1, std::memory_order_relaxed);
        }
        m_WakeAt.store(AWAKE);
    }

    // Hands the output what is due within its lead, merging its lanes by due time; `next`
    // becomes the earliest time the output has something ready after that.
    void Serve(Sink& sink, uint64_t now, uint64_t period, uint64_t& next)
    {
        const uint64_t lead = sink.m_Ahead.load(std::memory_order_relaxed) ? period + period / 2 : period / 2;
        const uint64_t horizon = now + lead;
        std::lock_guard<std::mutex> lock(sink.m_LanesLock);
        for (;;)
        {
            Lane* best = nullptr;
            bool bestSide = false;
            Item bestHead;
            for (const auto& lane : sink.m_Lanes)
            {
                Item side;
                const Item* ring = lane->RingHead();
                const bool haveSide = lane->SideHead(side);
                const Item* head = ring;
                bool fromSide = false;
                if (haveSide && (ring == nullptr || Later()(*ring, side)))
                {
                    head = &side;
                    fromSide = true;
                }
                if (head != nullptr && (best == nullptr || Later()(bestHead, *head)))
                {
                    best = lane.get();
                    bestSide = fromSide;
                    bestHead.m_Due = head->m_Due;
                    bestHead.m_Order = head->m_Order;
                }
            }
            if (best == nullptr || bestHead.m_Due > horizon)
            {
                if (best != nullptr)
                {
                    next = std::min(next, bestHead.m_Due - lead);
                }
                break;
            }
            m_Items.emplace_back();
            if (bestSide)
            {
                best->PopSide(m_Items.back());
            }
            else
            {
                best->PopRing(m_Items.back());
            }
            if (m_Items.size() >= PreciseScheduler::MAX_BATCH)
            {
                Deliver(sink);
            }
        }
        Deliver(sink);
        // A ring whose thread ended goes once it is empty.
        sink.m_Lanes.erase(std::remove_if(sink.m_Lanes.begin(), sink.m_Lanes.end(),
                                          [](const std::shared_ptr<Lane>& lane) {
                                              return lane->m_Orphan.load() && lane->Empty();
                                          }),
                           sink.m_Lanes.end());
    }

    void Deliver(Sink& sink)
    {
        if (m_Items.empty())
        {
            return;
        }
        const uint64_t now = Zu::Time::GetTicks1M();
        if (sink.m_Batch)
        {
            m_Frames.clear();
            for (Item& item : m_Items)
            {
                m_Frames.push_back(PreciseScheduler::Frame_t{Micros_t(item.m_Due), std::move(item.m_Data)});
            }
            sink.m_Batch(m_Frames.data(), static_cast<unsigned int>(m_Frames.size()), Micros_t(now));
            m_Frames.clear();
        }
        else
        {
            for (Item& item : m_Items)
            {
                sink.m_Event(item.m_Data, now > item.m_Due ? static_cast<unsigned long>(now - item.m_Due) : 0UL);
                item.m_Data.Reset();
            }
        }
        m_Items.clear();
    }

    const unsigned int m_Index;
    const std::atomic<uint64_t>& m_Period;
    std::atomic<uint64_t>& m_LastNow;
    FarReport& m_Far;
    int m_Cpu = -1;     // bound to, under the scheduler's lock
    int m_Refused = -1; // the core last refused, said once
    std::mutex m_Lock; // the sink list
    std::vector<Sink*> m_Sinks;
    std::vector<Item> m_Items;
    std::vector<PreciseScheduler::Frame_t> m_Frames;
    std::atomic<uint32_t> m_Sequence{0};
    std::atomic<uint64_t> m_WakeAt{AWAKE};
    std::atomic<uint64_t> m_ReadyAt{NEVER}; // the earliest a known frame is ready, while asleep
    std::atomic<uint64_t> m_Wakes{0};
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// A producing thread's lanes, by scheduler and output; its lanes are orphaned when it ends.
struct LaneCache
{
    struct Entry
    {
        uint64_t m_Scheduler;
        const void* m_Thunk;
        const void* m_Object;
        uint64_t m_Flow;
        std::shared_ptr<Lane> m_Lane;
    };
    std::vector<Entry> m_Entries;

    ~LaneCache()
    {
        for (Entry& entry : m_Entries)
        {
            entry.m_Lane->m_Orphan.store(true);
        }
    }

    Lane* Find(uint64_t scheduler, const void* thunk, const void* object, uint64_t flow)
    {
        for (Entry& entry : m_Entries)
        {
            if (entry.m_Scheduler == scheduler && entry.m_Object == object && entry.m_Thunk == thunk &&
                entry.m_Flow == flow)
            {
                return entry.m_Lane.get();
            }
        }
        return nullptr;
    }

    void Add(uint64_t scheduler, const void* thunk, const void* object, uint64_t flow,
             const std::shared_ptr<Lane>& lane)
    {
        // Lanes of schedulers that ended are of no use any more.
        m_Entries.erase(std::remove_if(m_Entries.begin(), m_Entries.end(),
                                       [](const Entry& entry) { return entry.m_Lane->m_Dead.load(); }),
                        m_Entries.end());
        m_Entries.push_back(Entry{scheduler, thunk, object, flow, lane});
    }
};

thread_local LaneCache t_Lanes;
} // namespace

struct PreciseScheduler::Impl
{
    const uint64_t m_Id = g_NextSchedulerId.fetch_add(1);
    mutable std::mutex m_Lock; // workers, sinks, placement
    std::atomic<uint64_t> m_Period{DEFAULT_WAKE_PERIOD};
    // A time of the clock no later than now (a transmit thread's last pass, or a producer's
    // last look at the clock).
    std::atomic<uint64_t> m_LastNow{0};
    FarReport m_Far;
    std::vector<std::unique_ptr<Worker>> m_Workers; // the first m_Active serve; the rest are parked
    unsigned int m_Active = 0;
    // By output functor (thunk, object) and flow.
    std::map<std::tuple<const void*, const void*, uint64_t>, std::unique_ptr<Sink>> m_Sinks;
    unsigned int m_CoreStart = 0;
    unsigned int m_CoreStep = 0;
    bool m_CoresSet = false;
    cpu_set_t m_Allowed; // the CPUs the process may use (its main thread's, at construction)

    // Tries at making the first thread while there is none.
    Zu::CStartPace m_FirstWorkerPace;

    // Consecutive flows of one output go to consecutive threads. None while no thread could be
    // made.
    Worker* Pick(const void* object, uint64_t flow) const
    {
        if (m_Active == 0)
        {
            return nullptr;
        }
        const uint64_t key = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) >> 4) + flow;
        return m_Workers[key % m_Active].get();
    }

    // Under the lock: one more worker, kept only with its thread.
    bool AddWorker()
    {
        std::unique_ptr<Worker> worker(new Worker(static_cast<unsigned int>(m_Workers.size()), m_Period, m_LastNow, m_Far));
        if (!worker->Start())
        {
            return false;
        }
        m_Workers.push_back(std::move(worker));
        return true;
    }

    // Under the lock: `count` threads serve, or as many as could be made; every output follows
    // its flow to its thread, so every output keeps one thread.
    void Activate(unsigned int count)
    {
        while (m_Workers.size() < count && AddWorker())
        {
        }
        const unsigned int active = std::min(count, static_cast<unsigned int>(m_Workers.size()));
        if (active == m_Active)
        {
            return;
        }
        m_Active = active;
        for (auto& entry : m_Sinks)
        {
            Sink& sink = *entry.second;
            Worker* from = sink.m_pWorker.load();
            Worker* to = Pick(std::get<1>(entry.first), std::get<2>(entry.first));
            if (from != to)
            {
                if (from != nullptr)
                {
                    from->Remove(&sink);
                }
                to->Add(&sink);
                sink.m_pWorker.store(to, std::memory_order_seq_cst);
                to->Wake();
            }
        }
        PlaceAll();
    }

    // While no thread could be made, frames are dropped rather than queued for ever, and the
    // first thread is tried again at most every 100 ms.
    void RetryFirstWorker()
    {
        if (!m_FirstWorkerPace.Due())
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Active == 0)
        {
            Activate(1);
        }
    }

    void PlaceAll()
    {
        if (!m_CoresSet)
        {
            return;
        }
        for (size_t i = 0; i < m_Active; ++i)
        {
            const uint64_t cpu = m_CoreStart + static_cast<uint64_t>(m_CoreStep) * i;
            m_Workers[i]->SetCpu(cpu < CPU_SETSIZE ? static_cast<int>(cpu) : -1, m_Allowed);
        }
    }

    // The calling thread's lane for an output, made at its first frame.
    Lane* GetLane(const void* thunk, const void* object, uint64_t flow, const Event_f* event, const Batch_f* batch,
                  bool ahead)
    {
        Lane* lane = t_Lanes.Find(m_Id, thunk, object, flow);
        if (lane != nullptr)
        {
            return lane;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        std::unique_ptr<Sink>& sink = m_Sinks[std::make_tuple(thunk, object, flow)];
        if (!sink)
        {
            sink.reset(new Sink);
            if (event != nullptr)
            {
                sink->m_Event = *event;
            }
            if (batch != nullptr)
            {
                sink->m_Batch = *batch;
                sink->m_Ahead.store(ahead);
            }
            if (m_Active == 0)
            {
                Activate(1);
            }
            Worker* worker = Pick(object, flow);
            sink->m_pWorker.store(worker);
            if (worker != nullptr)
            {
                worker->Add(sink.get());
            }
        }
        std::shared_ptr<Lane> made = std::make_shared<Lane>(sink.get());
        {
            std::lock_guard<std::mutex> lanes(sink->m_LanesLock);
            sink->m_Lanes.push_back(made);
        }
        t_Lanes.Add(m_Id, thunk, object, flow, made);
        return made.get();
    }

    // The time a frame is handed on by: its own, or now for one due more than MAX_LEAD ahead.
    // Reads the clock only when the frame is that far ahead of the last time seen.
    uint64_t Bound(uint64_t due)
    {
        const uint64_t seen = m_LastNow.load(std::memory_order_relaxed);
        if (due <= seen || due - seen <= MAX_LEAD)
        {
            return due;
        }
        const uint64_t now = Zu::Time::GetTicks1M();
        m_LastNow.store(now, std::memory_order_relaxed);
        if (due <= now || due - now <= MAX_LEAD)
        {
            return due;
        }
        m_Far.Add(due - now);
        return now;
    }

    bool Push(Lane& lane, uint64_t due, const Zu::CSlice<unsigned char>& data, bool ahead)
    {
        Sink& sink = *lane.m_pSink;
        if (sink.m_pWorker.load(std::memory_order_seq_cst) == nullptr)
        {
            RetryFirstWorker();
            if (sink.m_pWorker.load(std::memory_order_seq_cst) == nullptr)
            {
                return false;
            }
        }
        due = Bound(due);
        if (sink.m_Ahead.load(std::memory_order_relaxed) != ahead)
        {
            sink.m_Ahead.store(ahead, std::memory_order_relaxed);
        }
        lane.Push(due, data, sink.m_NextOrder.fetch_add(1, std::memory_order_relaxed));
        const uint64_t period = m_Period.load(std::memory_order_relaxed);
        const uint64_t lead = ahead ? period + period / 2 : period / 2;
        sink.m_pWorker.load(std::memory_order_seq_cst)->Notify(due > lead ? due - lead : 0);
        return true;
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
    CPU_ZERO(&m_pImpl->m_Allowed);
    if (sched_getaffinity(getpid(), sizeof(m_pImpl->m_Allowed), &m_pImpl->m_Allowed) != 0)
    {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            CPU_SET(cpu, &m_pImpl->m_Allowed);
        }
    }
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    m_pImpl->Activate(1);
}

PreciseScheduler::~PreciseScheduler()
{
    {
        std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
        m_pImpl->m_Workers.clear();
        for (auto& sink : m_pImpl->m_Sinks)
        {
            for (auto& lane : sink.second->m_Lanes)
            {
                lane->m_Dead.store(true);
            }
        }
    }
    delete m_pImpl;
}

bool PreciseScheduler::ScheduleEvent(unsigned long due, const Event_f& event, const Zu::CSlice<unsigned char>& data)
{
    Lane* lane = m_pImpl->GetLane(reinterpret_cast<const void*>(event.GetThunk()), event.GetObject(), 0, &event,
                                  nullptr, false);
    return m_pImpl->Push(*lane, due, data, false);
}

bool PreciseScheduler::ScheduleFrame(Micros_t due, const Batch_f& output, const Zu::CSlice<unsigned char>& data,
                                     bool ahead, uint64_t flow)
{
    Lane* lane = m_pImpl->GetLane(reinterpret_cast<const void*>(output.GetThunk()), output.GetObject(), flow, nullptr,
                                  &output, ahead);
    return m_pImpl->Push(*lane, due.m_Value, data, ahead);
}

unsigned long PreciseScheduler::Withdraw(const Batch_f& output)
{
    const void* thunk = reinterpret_cast<const void*>(output.GetThunk());
    const void* object = output.GetObject();
    // Sinks live as long as the scheduler, so the list outlives the lock; the lanes are taken
    // without it, as a transmit thread takes them (and after any batch it is handing on).
    std::vector<Sink*> sinks;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
        for (auto it = m_pImpl->m_Sinks.lower_bound(std::make_tuple(thunk, object, uint64_t(0)));
             it != m_pImpl->m_Sinks.end() && std::get<0>(it->first) == thunk && std::get<1>(it->first) == object; ++it)
        {
            sinks.push_back(it->second.get());
        }
    }
    unsigned long taken = 0;
    for (Sink* sink : sinks)
    {
        std::lock_guard<std::mutex> lanes(sink->m_LanesLock);
        for (auto& lane : sink->m_Lanes)
        {
            taken += lane->Drain();
        }
    }
    return taken;
}

void PreciseScheduler::SetThreadCount(unsigned int count)
{
    if (count == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    // Threads that cannot be made now are tried again at the next setting.
    m_pImpl->Activate(count);
}

void PreciseScheduler::SetCores(unsigned int start, unsigned int step)
{
    if (start == 0 && step == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    m_pImpl->m_CoreStart = start;
    m_pImpl->m_CoreStep = step;
    m_pImpl->m_CoresSet = true;
    m_pImpl->PlaceAll();
}

unsigned int PreciseScheduler::GetThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    return m_pImpl->m_Active;
}

void PreciseScheduler::SetWakePeriod(uint64_t period)
{
    m_pImpl->m_Period.store(std::max(period, MIN_WAKE_PERIOD));
}

uint64_t PreciseScheduler::GetWakePeriod() const
{
    return m_pImpl->m_Period.load();
}

unsigned long PreciseScheduler::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    unsigned long pending = 0;
    for (auto& sink : m_pImpl->m_Sinks)
    {
        std::lock_guard<std::mutex> lanes(sink.second->m_LanesLock);
        for (auto& lane : sink.second->m_Lanes)
        {
            pending += lane->m_Pushed.load() - lane->m_Popped.load();
        }
    }
    return pending;
}

uint64_t PreciseScheduler::GetFarFrames() const
{
    return m_pImpl->m_Far.GetCount();
}

void PreciseScheduler::SetFarSummaryPeriod(uint64_t period)
{
    m_pImpl->m_Far.SetPeriod(period);
}

uint64_t PreciseScheduler::GetWakeCount() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Lock);
    uint64_t wakes = 0;
    for (auto& worker : m_pImpl->m_Workers)
    {
        wakes += worker->GetWakes();
    }
    return wakes;
}
} // namespace Qor
