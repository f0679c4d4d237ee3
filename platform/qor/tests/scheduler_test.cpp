// The precise scheduler (order, lateness, transmit threads) and the buffer pool under it.
#include "QorBufferPool.h"
#include "QorPreciseScheduler.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"
#include "ZuTime.h"
#include "net_test_helpers.h"

#include "TestSupport/PrintCapture.h"
#include "TestSupport/ThreadStarter.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Waits up to 30 s until `items` (guarded by `mutex`) holds `count` entries.
template<class Items>
bool WaitForCount(std::mutex& mutex, const Items& items, size_t count)
{
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (items.size() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Records which events ran (the first byte of each event's data names it) and their lateness.
class Recorder {
public:
    void Run(const Zu::CSlice<unsigned char>& data, unsigned long lateness)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Order.push_back(data[0] | (data[1] << 8));
        m_Lateness.push_back(lateness);
    }
    Qor::PreciseScheduler::Event_f Functor() { return Zu::MakeFunctor<&Recorder::Run>(this); }
    bool WaitFor(size_t count) { return WaitForCount(m_Mutex, m_Order, count); }
    std::vector<int> Order()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Order;
    }
    std::vector<unsigned long> Lateness()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lateness;
    }

private:
    std::mutex m_Mutex;
    std::vector<int> m_Order;
    std::vector<unsigned long> m_Lateness;
};

// A retry's margin ahead of now for frames spanning `span` µs: twice the last, but never so far
// that the last frame is due past the scheduler's bound (it would be sent at once).
uint64_t Longer(uint64_t margin, uint64_t span)
{
    return std::min(margin * 2, Qor::PreciseScheduler::MAX_LEAD - span - 50000);
}

using TestSupport::PrintCapture;
const bool g_PrintsCaptured = (PrintCapture::Instance(), true);

Zu::CSlice<unsigned char> Named(int name)
{
    Zu::CSlice<unsigned char> data(2);
    data[0] = static_cast<unsigned char>(name & 0xFF);
    data[1] = static_cast<unsigned char>(name >> 8);
    return data;
}

// A batch output: every batch with the time it was taken, and each frame's name and due time.
class BatchRecorder {
public:
    struct Seen_t {
        int name;
        uint64_t due;
        uint64_t taken;
        unsigned int batch;
        std::thread::id thread;
    };
    void Run(Qor::PreciseScheduler::Frame_t* frames, unsigned int count, Qor::Micros_t now)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (unsigned int i = 0; i < count; ++i)
            m_Seen.push_back({frames[i].m_Data[0] | (frames[i].m_Data[1] << 8), frames[i].m_Due.m_Value, now.m_Value,
                              m_Batches, std::this_thread::get_id()});
        ++m_Batches;
    }
    Qor::PreciseScheduler::Batch_f Functor() { return Zu::MakeFunctor<&BatchRecorder::Run>(this); }
    bool WaitFor(size_t count) { return WaitForCount(m_Mutex, m_Seen, count); }
    std::vector<Seen_t> Seen()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen;
    }

private:
    std::mutex m_Mutex;
    std::vector<Seen_t> m_Seen;
    unsigned int m_Batches = 0;
};

TEST(PreciseScheduler, RunsEventsByDueTimeAndKeepsTheOrderOfEqualTimes)
{
    // Every event is queued before the first is due, so the order is the scheduler's alone. A
    // machine too busy to queue them within the margin (a sanitizer build waiting for a core)
    // says nothing of the order: it tries again with a longer margin, up to what the scheduler
    // holds at all.
    for (unsigned long margin = 1500000, attempt = 0;; margin = Longer(margin, 20000), ++attempt) {
        Recorder recorder;
        Qor::PreciseScheduler scheduler;
        const unsigned long base = Zu::Time::GetTicks1M() + margin;
        // Scheduled out of order: names 0..59, due times base + (name / 3) * 1000 given
        // backwards in blocks, so three events share each due time.
        for (int block = 19; block >= 0; --block)
            for (int k = 0; k < 3; ++k)
                scheduler.ScheduleEvent(base + block * 1000, recorder.Functor(), Named(block * 3 + k));
        if (Zu::Time::GetTicks1M() >= base) {
            ASSERT_LT(attempt, 5u) << "the events could not be queued ahead of their time";
            continue;
        }
        ASSERT_TRUE(recorder.WaitFor(60));
        std::vector<int> want(60);
        for (int i = 0; i < 60; ++i)
            want[i] = i;
        EXPECT_EQ(recorder.Order(), want);
        EXPECT_EQ(scheduler.GetPendingCount(), 0u);
        break;
    }
}

TEST(PreciseScheduler, ReportsHowLateAnEventRuns)
{
    Recorder recorder;
    Qor::PreciseScheduler scheduler;
    scheduler.ScheduleEvent(Zu::Time::GetTicks1M() - 5000, recorder.Functor(), Named(1));
    // As far ahead as the scheduler holds anything.
    scheduler.ScheduleEvent(Zu::Time::GetTicks1M() + Qor::PreciseScheduler::MAX_LEAD - 100000, recorder.Functor(), Named(2));
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_GE(recorder.Lateness().at(0), 5000u);
    EXPECT_EQ(scheduler.GetPendingCount(), 1u);
    // Destroying the scheduler drops what is left without running it.
}

TEST(PreciseScheduler, ChangingTheThreadsKeepsEveryEventAndEachOutputsOrder)
{
    std::vector<Recorder> outputs(4);
    Qor::PreciseScheduler scheduler;
    EXPECT_EQ(scheduler.GetThreadCount(), 1u);
    const unsigned long due = Zu::Time::GetTicks1M() + 200000;
    for (int i = 0; i < 100; ++i)
        for (auto& output : outputs)
            scheduler.ScheduleEvent(due + i, output.Functor(), Named(i));
    scheduler.SetThreadCount(3);
    EXPECT_EQ(scheduler.GetThreadCount(), 3u);
    scheduler.SetThreadCount(0); // unchanged
    EXPECT_EQ(scheduler.GetThreadCount(), 3u);
    scheduler.SetCores(0, 0); // unchanged
    scheduler.SetCores(0, 1);
    for (int i = 0; i < 50; ++i)
        for (auto& output : outputs)
            scheduler.ScheduleEvent(due + 100 + i, output.Functor(), Named(100 + i));
    scheduler.SetThreadCount(2);
    EXPECT_EQ(scheduler.GetThreadCount(), 2u);
    std::vector<int> want(150);
    for (int i = 0; i < 150; ++i)
        want[i] = i;
    for (auto& output : outputs) {
        ASSERT_TRUE(output.WaitFor(150));
        EXPECT_EQ(output.Order(), want);
    }
}

// Transmit threads that cannot be made: the scheduler serves with those it has, and tries again
// at the next setting; with none at all frames are refused, not queued, and the caller is told
// so (it counts them as lost rather than wait for them), until the first thread can be made
// (tried again as frames come, at most every 100 ms).
TEST(PreciseScheduler, ServesWithTheThreadsItCouldMakeAndTriesAgain)
{
    TestSupport::ThreadStarter starter;
    starter.Refuse(true);
    Qor::PreciseScheduler scheduler;
    EXPECT_EQ(scheduler.GetThreadCount(), 0u);
    Recorder first;
    BatchRecorder batches;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(scheduler.ScheduleEvent(Zu::Time::GetTicks1M(), first.Functor(), Named(i)));
        EXPECT_FALSE(scheduler.ScheduleFrame(Qor::Micros_t(Zu::Time::GetTicks1M()), batches.Functor(), Named(i), false));
    }
    EXPECT_EQ(scheduler.GetPendingCount(), 0u) << "frames with no thread to send them were queued";
    EXPECT_GE(starter.Tries(), 2);

    starter.Refuse(false);
    // Past the pause between tries: the next frame makes the thread, and goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    EXPECT_TRUE(scheduler.ScheduleEvent(Zu::Time::GetTicks1M(), first.Functor(), Named(10)));
    ASSERT_TRUE(first.WaitFor(1));
    EXPECT_EQ(first.Order(), std::vector<int>{10});
    EXPECT_EQ(scheduler.GetThreadCount(), 1u);
    EXPECT_TRUE(scheduler.ScheduleFrame(Qor::Micros_t(Zu::Time::GetTicks1M()), batches.Functor(), Named(11), false));
    ASSERT_TRUE(batches.WaitFor(1));
    EXPECT_EQ(batches.Seen()[0].name, 11);

    starter.Refuse(true);
    scheduler.SetThreadCount(3);
    EXPECT_EQ(scheduler.GetThreadCount(), 1u);
    starter.Refuse(false);
    scheduler.SetThreadCount(3);
    EXPECT_EQ(scheduler.GetThreadCount(), 3u);
    std::vector<Recorder> outputs(4);
    for (auto& output : outputs)
        scheduler.ScheduleEvent(Zu::Time::GetTicks1M(), output.Functor(), Named(1));
    for (auto& output : outputs)
        EXPECT_TRUE(output.WaitFor(1));
}

// Records the scheduling policy and CPU of the thread each event runs on.
class PolicyRecorder {
public:
    void Run(const Zu::CSlice<unsigned char>&, unsigned long)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Policies.push_back(sched_getscheduler(0));
        m_Cpus.push_back(sched_getcpu());
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        m_Sets.push_back(set);
    }
    Qor::PreciseScheduler::Event_f Functor() { return Zu::MakeFunctor<&PolicyRecorder::Run>(this); }
    bool WaitFor(size_t count) { return WaitForCount(m_Mutex, m_Policies, count); }
    std::mutex m_Mutex;
    std::vector<int> m_Policies;
    std::vector<int> m_Cpus;
    std::vector<cpu_set_t> m_Sets;
};

// A transmit thread bound to a core runs at real-time priority, so other work on that core
// cannot hold its frames back; an unbound one is an ordinary thread. Without the right to
// real-time priority the bound thread stays ordinary.
TEST(PreciseScheduler, BoundThreadsRunAtRealTimePriority)
{
    const bool realTime = NetTest::MayUseRealTime();
    Qor::PreciseScheduler scheduler;
    PolicyRecorder unbound;
    scheduler.ScheduleEvent(Zu::Time::GetTicks1M(), unbound.Functor(), Named(1));
    ASSERT_TRUE(unbound.WaitFor(1));
    EXPECT_EQ(SCHED_OTHER, unbound.m_Policies[0]);

    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    scheduler.SetCores(static_cast<unsigned int>(cpu), 1);
    PolicyRecorder bound;
    scheduler.ScheduleEvent(Zu::Time::GetTicks1M(), bound.Functor(), Named(2));
    ASSERT_TRUE(bound.WaitFor(1));
    EXPECT_EQ(realTime ? SCHED_FIFO : SCHED_OTHER, bound.m_Policies[0]);
    EXPECT_EQ(cpu, bound.m_Cpus[0]);
}

// A server started on some of the machine's CPUs (taskset, a cpuset) keeps its transmit threads
// on them: a layout that names a core outside that set leaves the thread unbound on the set, as
// an ordinary thread, also after it was bound to an allowed core before.
TEST(PreciseScheduler, BindsTransmitThreadsOnlyWithinTheProcessCpus)
{
    cpu_set_t original;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(original), &original));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original))
            cpus.push_back(cpu);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs";
    ASSERT_EQ(getpid(), static_cast<pid_t>(syscall(SYS_gettid))) << "the scheduler reads the main thread's set";
    // The process as if started on the first CPU alone: the scheduler reads the set when made.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
    std::unique_ptr<Qor::PreciseScheduler> scheduler(new Qor::PreciseScheduler);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(original), &original));

    const bool realTime = NetTest::MayUseRealTime();
    struct Case {
        int core;
        bool bound;
    };
    const Case cases[] = {
        {cpus[1], false}, // outside the set from the start
        {cpus[0], true},
        {cpus[1], false}, // was bound: back on the set, ordinary
    };
    int name = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("core " + std::to_string(c.core));
        scheduler->SetCores(static_cast<unsigned int>(c.core), 1);
        PolicyRecorder seen;
        scheduler->ScheduleEvent(Zu::Time::GetTicks1M(), seen.Functor(), Named(++name));
        ASSERT_TRUE(seen.WaitFor(1));
        EXPECT_TRUE(CPU_EQUAL(&seen.m_Sets[0], &one)) << "runs on " << CPU_COUNT(&seen.m_Sets[0]) << " CPUs";
        EXPECT_EQ(seen.m_Cpus[0], cpus[0]);
        EXPECT_EQ(seen.m_Policies[0], c.bound && realTime ? SCHED_FIFO : SCHED_OTHER);
    }
}

// Frames of several producing threads for one output come merged in due order, in batches, each
// frame no earlier than its lead allows: half a wake period, or one and a half when the kernel
// holds frames to their time. Thousands of frames per thread also exercise the rings' growth.
TEST(PreciseScheduler, MergesProducersInDueOrderAndHandsFramesOnWithinTheirLead)
{
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "held by the kernel" : "sent at once");
        // Every frame is queued long before the first is due, so the merge sees them all. A
        // machine too busy to queue them within the margin (a sanitizer build whose producers
        // wait for a core) says nothing of the merge: it tries again with a longer margin.
        for (uint64_t margin = 1000000, attempt = 0;; margin = Longer(margin, 3 * 3000 * 20), ++attempt) {
            BatchRecorder output;
            Qor::PreciseScheduler scheduler;
            const uint64_t period = scheduler.GetWakePeriod();
            const uint64_t lead = ahead ? period + period / 2 : period / 2;
            const uint64_t base = Zu::Time::GetTicks1M() + margin;
            const int THREADS = 3;
            const int FRAMES = 3000; // more than a first ring holds
            std::vector<std::thread> producers;
            for (int t = 0; t < THREADS; ++t) {
                producers.emplace_back([&, t] {
                    for (int i = 0; i < FRAMES; ++i) {
                        const int name = i * THREADS + t;
                        // Interleaved due times: thread t's frame i is due at base + (i*THREADS+t) * 20 µs.
                        scheduler.ScheduleFrame(Qor::Micros_t(base + static_cast<uint64_t>(name) * 20), output.Functor(), Named(name), ahead);
                    }
                });
            }
            for (auto& producer : producers)
                producer.join();
            if (Zu::Time::GetTicks1M() + lead >= base) {
                ASSERT_LT(attempt, 5u) << "the frames could not be queued ahead of their time";
                continue;
            }
            ASSERT_TRUE(output.WaitFor(THREADS * FRAMES));
            const auto seen = output.Seen();
            ASSERT_EQ(seen.size(), static_cast<size_t>(THREADS * FRAMES));
            unsigned int batches = 0;
            for (size_t i = 0; i < seen.size(); ++i) {
                ASSERT_EQ(seen[i].name, static_cast<int>(i)) << "at " << i;
                ASSERT_GE(seen[i].taken + lead, seen[i].due) << "handed on too early at " << i;
                batches = seen[i].batch + 1;
            }
            // Frames due 20 µs apart are handed on many at a time, not one per wake.
            EXPECT_LT(batches, seen.size() / 4);
            EXPECT_EQ(scheduler.GetPendingCount(), 0u);
            break;
        }
    }
}

// A batch output that holds the transmit thread in its first call until Release(), and counts
// the frames it was handed.
class HoldingOutput {
public:
    void Run(Qor::PreciseScheduler::Frame_t*, unsigned int count, Qor::Micros_t)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Frames += count;
        m_Entered = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Released; });
    }
    Qor::PreciseScheduler::Batch_f Functor() { return Zu::MakeFunctor<&HoldingOutput::Run>(this); }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_Entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }
    unsigned int Frames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    unsigned int m_Frames = 0;
    bool m_Entered = false;
    bool m_Released = false;
};

// Frames of one output due at the same time leave in the order they were scheduled, also when
// they come from different threads (one producer handing a stream on to another): while the
// transmit thread is held by another output, one thread schedules five frames and another, after
// it, a sixth, all due at once.
TEST(PreciseScheduler, FramesDueTogetherLeaveInTheOrderScheduledAcrossThreads)
{
    HoldingOutput holder;
    BatchRecorder output;
    Qor::PreciseScheduler scheduler;
    const uint64_t due = Zu::Time::GetTicks1M();
    // The output is known to the transmit thread before it is held (taking on an output waits
    // for the thread's pass).
    scheduler.ScheduleFrame(Qor::Micros_t(due), output.Functor(), Named(50), false);
    ASSERT_TRUE(output.WaitFor(1));
    scheduler.ScheduleFrame(Qor::Micros_t(due), holder.Functor(), Named(100), false);
    ASSERT_TRUE(holder.WaitEntered());
    std::thread([&] {
        for (int name = 0; name < 5; ++name)
            scheduler.ScheduleFrame(Qor::Micros_t(due), output.Functor(), Named(name), false);
    }).join();
    std::thread([&] { scheduler.ScheduleFrame(Qor::Micros_t(due), output.Functor(), Named(5), false); }).join();
    holder.Release();
    ASSERT_TRUE(output.WaitFor(7));
    std::vector<int> names;
    for (const auto& seen : output.Seen())
        names.push_back(seen.name);
    EXPECT_EQ(names, (std::vector<int>{50, 0, 1, 2, 3, 4, 5}));
}

// Nothing spins: frames due every 50 µs for 0.3 s take about one wake per period, and a
// scheduler with nothing queued does not wake at all.
TEST(PreciseScheduler, WakesOncePerPeriodUnderLoadAndNeverWhenIdle)
{
    // Queued well before the first is due (a thread scheduling while the transmit thread looks
    // at its queues makes it look again, so only the wakes from then on are counted). A machine
    // too busy to queue 6000 frames within the margin tries again with a longer margin.
    for (uint64_t margin = 500000, attempt = 0;; margin = Longer(margin, 6000 * 50), ++attempt) {
        BatchRecorder output;
        Qor::PreciseScheduler scheduler;
        scheduler.SetWakePeriod(1000);
        EXPECT_EQ(scheduler.GetWakePeriod(), 1000u);
        const uint64_t base = Zu::Time::GetTicks1M() + margin;
        const int FRAMES = 6000; // 0.3 s
        for (int i = 0; i < FRAMES; ++i)
            scheduler.ScheduleFrame(Qor::Micros_t(base + static_cast<uint64_t>(i) * 50), output.Functor(), Named(i), false);
        if (Zu::Time::GetTicks1M() + 20000 >= base) {
            ASSERT_LT(attempt, 5u) << "the frames could not be queued ahead of their time";
            continue;
        }
        const uint64_t before = scheduler.GetWakeCount();
        ASSERT_TRUE(output.WaitFor(FRAMES));
        // 300 ms at one wake per millisecond at the most, and a few to get to the first frame.
        EXPECT_LE(scheduler.GetWakeCount() - before, 300u + 10u);
        const uint64_t wakes = scheduler.GetWakeCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(scheduler.GetWakeCount(), wakes + 1);
        break;
    }
}

// A producer wakes a sleeping transmit thread only for a frame ready before every frame the
// thread already waits for. A later one goes with the wake already planned, also where that
// wake was put off to keep the wake period: at a period of 2 s (lead 1 s) the thread sends A at
// once and sleeps 2 s although B is ready after 0.5 s; C, after B, wakes nobody; D, before B,
// does. Every frame still leaves, in due order. A machine too busy to schedule C and D within
// the 2 s (the planned wake then comes first, rightly) says nothing of this, and tries again.
TEST(PreciseScheduler, ProducersWakeTheThreadOnlyForAnEarlierFrame)
{
    const uint64_t PERIOD = 2000000;
    for (int attempt = 0;; ++attempt) {
        BatchRecorder output;
        Qor::PreciseScheduler scheduler;
        scheduler.SetWakePeriod(PERIOD);
        const uint64_t start = Zu::Time::GetTicks1M();
        scheduler.ScheduleFrame(Qor::Micros_t(start), output.Functor(), Named(0), false);           // A
        scheduler.ScheduleFrame(Qor::Micros_t(start + 1500000), output.Functor(), Named(1), false); // B
        ASSERT_TRUE(output.WaitFor(1));
        // Asleep by then (the wake count moves only when a sleep ends).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t asleep = scheduler.GetWakeCount();
        scheduler.ScheduleFrame(Qor::Micros_t(start + 1600000), output.Functor(), Named(2), false); // C
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t afterC = scheduler.GetWakeCount();
        scheduler.ScheduleFrame(Qor::Micros_t(start + 1200000), output.Functor(), Named(3), false); // D
        if (Zu::Time::GetTicks1M() >= start + PERIOD) {
            ASSERT_LT(attempt, 4) << "C and D could not be scheduled within the first period";
            continue;
        }
        EXPECT_EQ(afterC, asleep) << "woken for a frame after one it waits for";
        for (int i = 0; i < 3000 && scheduler.GetWakeCount() == asleep; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(scheduler.GetWakeCount(), asleep) << "not woken for a frame before the ones it waits for";
        ASSERT_TRUE(output.WaitFor(4));
        std::vector<int> names;
        for (const auto& seen : output.Seen())
            names.push_back(seen.name);
        EXPECT_EQ(names, (std::vector<int>{0, 3, 1, 2}));
        break;
    }
}

// The flows of one output (destinations on one interface) spread over the transmit threads,
// consecutive flows on different ones; each flow stays on one thread, in due order.
TEST(PreciseScheduler, FlowsOfOneOutputSpreadOverTheThreadsEachInOrder)
{
    BatchRecorder output;
    Qor::PreciseScheduler scheduler;
    scheduler.SetThreadCount(2);
    const int FLOWS = 4;
    const int FRAMES = 300;
    const uint64_t base = Zu::Time::GetTicks1M() + 100000;
    for (int i = 0; i < FRAMES; ++i)
        for (int flow = 0; flow < FLOWS; ++flow)
            scheduler.ScheduleFrame(Qor::Micros_t(base + static_cast<uint64_t>(i) * 20), output.Functor(),
                                    Named(flow * 1000 + i), false, static_cast<uint64_t>(flow));
    ASSERT_TRUE(output.WaitFor(FLOWS * FRAMES));
    std::vector<int> next(FLOWS, 0);
    std::vector<std::thread::id> threads(FLOWS);
    for (const auto& seen : output.Seen()) {
        const int flow = seen.name / 1000;
        ASSERT_EQ(seen.name % 1000, next[flow]) << "flow " << flow;
        if (next[flow]++ == 0)
            threads[flow] = seen.thread;
        ASSERT_EQ(seen.thread, threads[flow]) << "flow " << flow << " changed threads";
    }
    for (int flow = 0; flow + 1 < FLOWS; ++flow)
        EXPECT_NE(threads[flow], threads[flow + 1]) << "flows " << flow << " and " << flow + 1;
    EXPECT_EQ(scheduler.GetPendingCount(), 0u);
}

// Time stamps that stepped (a source restarted far behind it, a PTS wrap) put a frame's time far
// ahead: past MAX_LEAD it leaves at once, as due now, and is counted, where it was held for as
// long as its error. A frame within the bound keeps its time, and so does one that stepped back.
// Whether a frame near the bound is past it depends on when the scheduler reads the clock, some
// time between `before` and `after`: only what is certain either way is checked.
TEST(PreciseScheduler, FramesDueTooFarAheadLeaveAtOnceAndAreCounted)
{
    const int64_t MAX = static_cast<int64_t>(Qor::PreciseScheduler::MAX_LEAD);
    struct Case {
        const char* what;
        int64_t ahead;
        bool top; // due at the end of the clock's range
    };
    const Case cases[] = {
        {"an hour ahead", 3600000000LL, false},
        {"a 33-bit 90 kHz wrap ahead", (1LL << 33) * 100 / 9, false},
        {"just past the bound", MAX + 50000, false},
        {"within the bound", MAX / 2, false},
        {"just within the bound", MAX - 50000, false},
        {"stepped back ten minutes", -600000000LL, false},
        {"at the end of the clock", 0, true},
    };
    const size_t COUNT = sizeof(cases) / sizeof(cases[0]);
    Qor::PreciseScheduler scheduler;
    std::vector<BatchRecorder> outputs(COUNT);
    std::vector<uint64_t> due(COUNT), before(COUNT), after(COUNT);
    for (size_t i = 0; i < COUNT; ++i) {
        before[i] = Zu::Time::GetTicks1M();
        due[i] = cases[i].top ? UINT64_MAX : static_cast<uint64_t>(static_cast<int64_t>(before[i]) + cases[i].ahead);
        ASSERT_TRUE(scheduler.ScheduleFrame(Qor::Micros_t(due[i]), outputs[i].Functor(), Named(static_cast<int>(i)), false));
        after[i] = Zu::Time::GetTicks1M();
    }
    // An event as well.
    Recorder event;
    const uint64_t eventBefore = Zu::Time::GetTicks1M();
    ASSERT_TRUE(scheduler.ScheduleEvent(eventBefore + 3600000000ULL, event.Functor(), Named(1)));

    uint64_t far = 0;
    const uint64_t lead = scheduler.GetWakePeriod() / 2;
    for (size_t i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(outputs[i].WaitFor(1)) << "held";
        const auto seen = outputs[i].Seen().at(0);
        const bool wentAtOnce = seen.due != due[i];
        far += wentAtOnce ? 1 : 0;
        if (due[i] > after[i] && due[i] - after[i] > Qor::PreciseScheduler::MAX_LEAD) {
            EXPECT_TRUE(wentAtOnce) << "held although due " << (due[i] - after[i]) << " µs ahead";
        }
        if (due[i] <= before[i] || due[i] - before[i] <= Qor::PreciseScheduler::MAX_LEAD) {
            EXPECT_FALSE(wentAtOnce) << "sent early although due within the bound";
        }
        if (wentAtOnce) {
            // Due the moment it was scheduled.
            EXPECT_GE(seen.due, before[i]);
            EXPECT_LE(seen.due, after[i]);
        } else {
            EXPECT_GE(seen.taken + lead, seen.due) << "handed on before its time";
        }
    }
    ASSERT_TRUE(event.WaitFor(1)) << "the event was held";
    EXPECT_EQ(scheduler.GetFarFrames(), far + 1);
    EXPECT_GE(far, 3u);
    EXPECT_EQ(scheduler.GetPendingCount(), 0u);
}

// A source whose frames are all stamped far ahead makes one line, not one a frame; the frames
// after the first are summarised with their count once the period is over, also when no more
// come after them.
TEST(PreciseScheduler, FarFramesAreSaidOnceThenSummarised)
{
    const std::string FIRST = "Frame due too far ahead: sent at once, ";
    const auto summed = [] {
        uint64_t total = 0;
        for (const std::string& line : PrintCapture::Instance().Lines()) {
            unsigned long long count = 0;
            if (sscanf(line.c_str(), "Frame due too far ahead: %llu more sent at once", &count) == 1)
                total += count;
        }
        return total;
    };
    {
        SCOPED_TRACE("the default period");
        PrintCapture::Instance().Clear();
        Qor::PreciseScheduler scheduler;
        BatchRecorder output;
        const int FRAMES = 200;
        for (int i = 0; i < FRAMES; ++i)
            scheduler.ScheduleFrame(Qor::Micros_t(Zu::Time::GetTicks1M() + 3600000000ULL), output.Functor(), Named(i), false);
        ASSERT_TRUE(output.WaitFor(FRAMES));
        EXPECT_EQ(scheduler.GetFarFrames(), static_cast<uint64_t>(FRAMES));
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return PrintCapture::Instance().CountStartingWith(FIRST) >= 1; }, 30000));
        // A line a frame would have come with the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Frame due too far ahead"), 1u);
        EXPECT_EQ(PrintCapture::Instance().CountStartingWith(FIRST), 1u);
    }
    {
        SCOPED_TRACE("a short period");
        PrintCapture::Instance().Clear();
        Qor::PreciseScheduler scheduler;
        scheduler.SetFarSummaryPeriod(500000);
        BatchRecorder output;
        const int FRAMES = 50;
        for (int i = 0; i < FRAMES; ++i)
            scheduler.ScheduleFrame(Qor::Micros_t(Zu::Time::GetTicks1M() + 3600000000ULL), output.Functor(), Named(i), false);
        ASSERT_TRUE(output.WaitFor(FRAMES));
        // Every frame is said, in a first line and summaries (a producer stalled for a whole
        // period starts with a first line again).
        ASSERT_TRUE(TestSupport::WaitUntil(
            [&] { return PrintCapture::Instance().CountStartingWith(FIRST) + summed() >= static_cast<uint64_t>(FRAMES); },
            30000))
            << "the summary did not come";
        EXPECT_EQ(PrintCapture::Instance().CountStartingWith(FIRST) + summed(), static_cast<uint64_t>(FRAMES));
        EXPECT_GE(summed(), 1u);
        EXPECT_EQ(scheduler.GetFarFrames(), static_cast<uint64_t>(FRAMES));
    }
}

// Withdraw takes back every queued frame of an output, on all its flows, and leaves other
// outputs' frames alone. It waits for a batch of the output that a transmit thread has in hand,
// and nothing it took back reaches the output after it returns.
TEST(PreciseScheduler, WithdrawTakesBackAnOutputsQueuedFramesAfterTheBatchInHand)
{
    const int FLOWS = 3;
    const int FRAMES = 5;
    Qor::PreciseScheduler scheduler;
    scheduler.SetThreadCount(2);
    HoldingOutput output;
    BatchRecorder other;
    EXPECT_EQ(scheduler.Withdraw(output.Functor()), 0u);
    // Every flow is known to its transmit thread before one is held (taking on a flow waits for
    // the thread's pass): the last flow's first frame, due now, holds its thread.
    const uint64_t due = Zu::Time::GetTicks1M() + Qor::PreciseScheduler::MAX_LEAD / 2;
    const auto queue = [&](int flow) {
        for (int i = 0; i < FRAMES; ++i) {
            ASSERT_TRUE(scheduler.ScheduleFrame(Qor::Micros_t(due + static_cast<uint64_t>(i)), output.Functor(),
                                                Named(i), false, static_cast<uint64_t>(flow)));
            ASSERT_TRUE(scheduler.ScheduleFrame(Qor::Micros_t(due), other.Functor(), Named(flow * FRAMES + i), false));
        }
    };
    for (int flow = 0; flow + 1 < FLOWS; ++flow)
        queue(flow);
    ASSERT_TRUE(scheduler.ScheduleFrame(Qor::Micros_t(Zu::Time::GetTicks1M()), output.Functor(), Named(0), false,
                                        static_cast<uint64_t>(FLOWS - 1)));
    ASSERT_TRUE(output.WaitEntered());
    queue(FLOWS - 1);
    std::atomic<bool> done{false};
    unsigned long taken = 0;
    uint64_t returned = 0;
    std::thread withdrawer([&] {
        taken = scheduler.Withdraw(output.Functor());
        returned = Zu::Time::GetTicks1M();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "returned while a batch of the output was in hand";
    output.Release();
    withdrawer.join();
    const unsigned int handedAtReturn = output.Frames();
    ASSERT_TRUE(other.WaitFor(FLOWS * FRAMES));
    // Past the frames' time: none of them comes any more.
    while (Zu::Time::GetTicks1M() < due + 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(output.Frames(), handedAtReturn) << "a frame taken back was handed on";
    EXPECT_EQ(taken + handedAtReturn - 1, static_cast<unsigned long>(FLOWS * FRAMES));
    if (returned < due) {
        EXPECT_EQ(taken, static_cast<unsigned long>(FLOWS * FRAMES));
    }
    EXPECT_EQ(scheduler.GetPendingCount(), 0u);
    EXPECT_EQ(scheduler.Withdraw(output.Functor()), 0u);
}

TEST(BufferPool, EmptyPoolFailsAndReturnedBuffersComeBack)
{
    Qor::BufferPool pool(3, 100);
    std::vector<Zu::CSlice<unsigned char>> taken(3);
    for (auto& buffer : taken) {
        ASSERT_TRUE(pool.GetBuffer(buffer));
        EXPECT_EQ(buffer.GetSize(), 100u);
    }
    Zu::CSlice<unsigned char> none;
    EXPECT_FALSE(pool.GetBuffer(none));
    EXPECT_EQ(none.GetData(), nullptr);
    EXPECT_EQ(pool.GetFreeCount(), 0u);

    // A view keeps the buffer out; the last view gives it back.
    Zu::CSlice<unsigned char> view = taken[0].SubSlice(10, 20);
    taken[0].Reset();
    EXPECT_EQ(pool.GetFreeCount(), 0u);
    view.Reset();
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    EXPECT_TRUE(pool.GetBuffer(none));
}

TEST(BufferPool, GrowsByChunksUpToItsMaximumAndBuffersOutliveIt)
{
    Zu::CSlice<unsigned char> survivor;
    {
        Qor::BufferPool pool(2, 64, 5);
        std::vector<Zu::CSlice<unsigned char>> taken;
        Zu::CSlice<unsigned char> buffer;
        while (pool.GetBuffer(buffer))
            taken.push_back(buffer);
        EXPECT_EQ(taken.size(), 5u);
        EXPECT_EQ(pool.GetTotalCount(), 5u);
        survivor = taken[4];
        survivor[63] = 0x5A;
    }
    // The pool is gone; the buffer still is valid memory until its last view goes.
    EXPECT_EQ(survivor[63], 0x5A);
    survivor.Reset();
}

// Buffers taken on some threads go back to the pool on others while the takers go on taking.
// The takers hand what they get to long-lived releasers (a thread per release made this test
// last most of a minute under a sanitizer on a busy machine).
TEST(BufferPool, BuffersMayBeReleasedOnOtherThreads)
{
    Qor::BufferPool pool(16, 256);
    std::mutex lock;
    std::condition_variable handedOn;
    std::deque<Zu::CSlice<unsigned char>> handed;
    std::atomic<int> takersLeft{2};
    std::atomic<int> taken{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4000; ++i) {
                Zu::CSlice<unsigned char> buffer;
                if (!pool.GetBuffer(buffer)) {
                    std::this_thread::yield(); // all out: the releasers bring some back
                    continue;
                }
                buffer[0] = static_cast<unsigned char>(i);
                ++taken;
                std::lock_guard<std::mutex> guard(lock);
                handed.push_back(std::move(buffer));
                handedOn.notify_one();
            }
            --takersLeft;
            handedOn.notify_all();
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                Zu::CSlice<unsigned char> buffer;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    handedOn.wait(guard, [&] { return !handed.empty() || takersLeft.load() == 0; });
                    if (handed.empty())
                        return;
                    buffer = std::move(handed.front());
                    handed.pop_front();
                }
                buffer.Reset(); // back to the pool, on this thread
                ++released;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(taken.load(), 16);
    EXPECT_EQ(taken.load(), released.load());
    EXPECT_EQ(pool.GetFreeCount(), 16u);
}

} // namespace
