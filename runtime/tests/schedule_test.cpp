#include "ZuSchedule.h"
#include "ZuThread.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
const uint64_t NS_PER_MS = 1000000ULL;

template<typename F>
bool WaitFor(F done, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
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

// Records which event ran, in order, with the clock reading of each run.
class CRecorder
{
public:
    void Record(int id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
        m_Times.push_back(Zu::Time::GetTicks1G());
    }

    Zu::CFunctor<void()> For(int id)
    {
        return Zu::Bind(Zu::MakeFunctor<&CRecorder::Record>(this), id);
    }

    std::vector<int> Ids()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }

    std::vector<uint64_t> Times()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Times;
    }

    size_t Count(int id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t n = 0;
        for (int x : m_Ids)
        {
            n += (x == id) ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex m_Mutex;
    std::vector<int> m_Ids;
    std::vector<uint64_t> m_Times;
};

// A functor made from a plain callable, for tests whose event does more than record.
class CAction
{
public:
    explicit CAction(std::function<void()> action)
        : m_Action(std::move(action))
    {
    }
    void Run()
    {
        m_Action();
    }
    Zu::CFunctor<void()> Functor()
    {
        return Zu::MakeFunctor<&CAction::Run>(this);
    }

private:
    std::function<void()> m_Action;
};

class Schedule : public ::testing::Test
{
protected:
    void Start()
    {
        const Zu::CFunctor<bool()> body(
            &m_Schedule, &Zu::INTERNAL::CMemberFunctorFactory0<Zu::CSchedule, bool>::Wrapper<&Zu::CSchedule::ProcessSchedule>);
        m_Driver.reset(new Zu::CThread(body, "Scheduler", Zu::CThread::GetPriority()));
        m_Driver->Run();
    }

    // Returns once every event due before the call has had its turn.
    void Drain()
    {
        std::atomic<bool> ran{false};
        CAction marker([&] { ran = true; });
        m_Schedule.AddEvent(marker.Functor(), 1, false);
        ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    }

    void TearDown() override
    {
        if (m_Driver)
        {
            EXPECT_TRUE(m_Driver->Cancel());
        }
        m_Driver.reset();
    }

    Zu::CSchedule m_Schedule;
    std::unique_ptr<Zu::CThread> m_Driver;
    CRecorder m_Recorder;
};
} // namespace

TEST_F(Schedule, HandleBasics)
{
    // A handle that was never scheduled is inert, and so are its copies: every operation on it,
    // the schedule's CancelAndWait included, does nothing.
    Zu::CSchedule::CEvent never;
    EXPECT_TRUE(never.IsCancelled());
    EXPECT_EQ(never.GetTriggerDelay(), 0u);
    never.Cancel();
    never.Execute();
    EXPECT_FALSE(never.Reschedule());
    m_Schedule.CancelAndWait(never);
    Zu::CSchedule::CEvent neverCopy(never);
    neverCopy = never;
    EXPECT_TRUE(neverCopy.IsCancelled());
    EXPECT_EQ(m_Schedule.GetEventCount(), 0u);

    Zu::CSchedule::CEvent soon(m_Recorder.For(1), 100, false);
    Zu::CSchedule::CEvent later(m_Recorder.For(2), 500, false);
    EXPECT_FALSE(soon.IsCancelled());
    EXPECT_LE(soon.GetTriggerDelay(), 100u);
    EXPECT_TRUE(later < soon); // the later trigger sorts lower, so the heap's top is the earliest
    EXPECT_FALSE(soon < later);
    EXPECT_FALSE(soon.Reschedule());

    Zu::CSchedule::CEvent copy = soon;
    copy.Cancel();
    EXPECT_TRUE(soon.IsCancelled()); // every copy shares the record
    soon.Execute();
    EXPECT_EQ(m_Recorder.Ids(), std::vector<int>{1});

    // An empty handle assigned over a scheduled one lets the record go; a scheduled one assigned
    // over an empty one shares it.
    Zu::CSchedule::CEvent holder(m_Recorder.For(3), 100, false);
    never = holder;
    EXPECT_FALSE(never.IsCancelled());
    holder = Zu::CSchedule::CEvent();
    EXPECT_TRUE(holder.IsCancelled());
    never.Execute();
    EXPECT_EQ(m_Recorder.Ids(), (std::vector<int>{1, 3}));
}

TEST_F(Schedule, OneShotRunsOnceNotEarlyAndOutlivesItsMaker)
{
    Start();
    const uint64_t added = Zu::Time::GetTicks1G();
    Zu::CSchedule::CEvent handle;
    {
        // The bound record lives on in the schedule's copy after this functor is gone.
        Zu::CFunctor<void()> bound = m_Recorder.For(7);
        handle = m_Schedule.AddEvent(bound, 200, false);
    }
    ASSERT_TRUE(WaitFor([&] { return m_Recorder.Count(7) == 1; }));
    Drain();
    EXPECT_EQ(m_Recorder.Count(7), 1u);
    EXPECT_FALSE(handle.IsCancelled());
    EXPECT_EQ(m_Schedule.GetEventCount(), 0u);
    // Up to 1 ms early, since the delay is counted in whole milliseconds.
    EXPECT_GE(m_Recorder.Times()[0], added + 199 * NS_PER_MS);
}

TEST_F(Schedule, RunsInTriggerOrder)
{
    // Added out of order; they run by trigger. Each delay counts from its own add, and the
    // triggers are 100 ms apart: the adds must lie closer together than that for the order
    // below to be the trigger order, so on a badly stalled machine the setup is made again.
    const std::pair<int, unsigned int> events[] = {{500, 500}, {100, 100}, {300, 300}, {0, 0}, {200, 200}};
    std::unique_ptr<Zu::CSchedule> schedule;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        schedule.reset(new Zu::CSchedule); // the one before goes without running anything
        const uint64_t before = Zu::Time::GetTicks1G();
        for (const auto& e : events)
        {
            schedule->AddEvent(m_Recorder.For(e.first), e.second, false);
        }
        if (Zu::Time::GetTicks1G() - before < 50 * NS_PER_MS)
        {
            break;
        }
    }
    EXPECT_EQ(schedule->GetEventCount(), 5u);
    ASSERT_TRUE(WaitFor([&] {
        schedule->ProcessSchedule();
        return m_Recorder.Ids().size() == 5;
    }));
    EXPECT_EQ(m_Recorder.Ids(), (std::vector<int>{0, 100, 200, 300, 500}));
}

// The driving thread is held up (here: nobody steps the schedule) well past several runs of a
// repeating event. The missed runs follow each other at once, and the rate stays fixed: the
// next run is due at the old trigger plus the period, before an event due half a period after
// the last missed run.
TEST_F(Schedule, RepeatingEventCatchesUpAfterALateWake)
{
    const int REPEATING = 1;
    const int MARKER = 2;
    std::unique_ptr<Zu::CSchedule> schedule;
    uint64_t repeatingAdded = 0;
    uint64_t after = 0;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // The marker lands between the third and the fourth missed run only when the two adds
        // are close together; on a badly stalled machine the setup is made again.
        schedule.reset(new Zu::CSchedule);
        const uint64_t before = Zu::Time::GetTicks1G();
        schedule->AddEvent(m_Recorder.For(MARKER), 3500, false);
        // The event's own clock starts inside AddEvent, so a slow add (a loaded machine, a
        // sanitizer) must not make its later runs look early: they count from before it.
        repeatingAdded = Zu::Time::GetTicks1G();
        schedule->AddEvent(m_Recorder.For(REPEATING), 1000, true);
        after = Zu::Time::GetTicks1G();
        if (after - before < 400 * NS_PER_MS)
        {
            break;
        }
    }
    // Held up until the runs at +1000, +2000 and +3000 ms are all due.
    while (Zu::Time::GetTicks1G() < after + 3000 * NS_PER_MS)
    {
        Zu::CThread::Sleep(10);
    }
    ASSERT_TRUE(WaitFor([&] {
        schedule->ProcessSchedule();
        return m_Recorder.Ids().size() >= 5;
    }));
    EXPECT_EQ(m_Recorder.Ids(), (std::vector<int>{REPEATING, REPEATING, REPEATING, MARKER, REPEATING}));
    const std::vector<uint64_t> times = m_Recorder.Times();
    // The three missed runs came right after the hold, none of them early.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_GE(times[i], after + 3000 * NS_PER_MS);
    }
    // Up to 1 ms early, since the period is counted in whole milliseconds.
    EXPECT_GE(times[4], repeatingAdded + 3999 * NS_PER_MS);
}

TEST_F(Schedule, EventAddedDuringALongWaitRunsOnTime)
{
    Start();
    Zu::CSchedule::CEvent far = m_Schedule.AddEvent(m_Recorder.For(1), 600000, false);
    Drain(); // the thread now waits for the far event
    Zu::CThread::Sleep(50);
    m_Schedule.AddEvent(m_Recorder.For(2), 50, false);
    ASSERT_TRUE(WaitFor([&] { return m_Recorder.Count(2) == 1; }, 300));
    EXPECT_EQ(m_Recorder.Count(1), 0u);
    far.Cancel();
}

TEST_F(Schedule, CancelledEventNeverRunsButCountsUntilItsTurn)
{
    Start();
    Zu::CSchedule::CEvent event = m_Schedule.AddEvent(m_Recorder.For(1), 300, false);
    event.Cancel();
    EXPECT_TRUE(event.IsCancelled());
    // Removal is lazy, so the count may still hold it; the schedule thread drops it by its turn.
    ASSERT_TRUE(WaitFor([&] { return m_Schedule.GetEventCount() == 0; }));
    Drain();
    EXPECT_EQ(m_Recorder.Count(1), 0u);
}

TEST(ScheduleLifetime, DestroyingTheScheduleRunsNothingAndReleasesEveryEvent)
{
    CRecorder recorder;
    int dummy = 0;
    Zu::CPtrRef* ref = Zu::MakePtrRef(new int(0));
    {
        Zu::CFunctor<void()> held(&dummy, nullptr, ref, true);
        EXPECT_EQ(ref->GetCount(), 2u);
        Zu::CSchedule schedule;
        schedule.AddEvent(held, 0, false);
        schedule.AddEvent(held, 10, true);
        schedule.AddEvent(recorder.For(1), 0, false);
        EXPECT_EQ(ref->GetCount(), 4u);
    }
    EXPECT_EQ(ref->GetCount(), 1u);
    EXPECT_TRUE(recorder.Ids().empty());
    ref->DelRef();
}

// The run in progress holds the functor's object; CancelAndWait must not return before it ends.
TEST_F(Schedule, CancelAndWaitFromAnotherThreadWaitsForTheRunInProgress)
{
    std::atomic<int> runs{0};
    std::atomic<bool> inRun{false};
    std::atomic<bool> release{false};
    CAction action([&] {
        inRun = true;
        if (++runs == 1)
        {
            WaitFor([&] { return release.load(); });
        }
        inRun = false;
    });
    Zu::CSchedule::CEvent event = m_Schedule.AddEvent(action.Functor(), 5, true);
    Start();
    ASSERT_TRUE(WaitFor([&] { return inRun.load(); }));

    std::atomic<bool> returned{false};
    std::atomic<bool> runningAtReturn{true};
    std::thread canceller([&] {
        m_Schedule.CancelAndWait(event);
        runningAtReturn = inRun.load();
        returned = true;
    });
    // The canceller has marked the event, so it is inside CancelAndWait: released before that,
    // the run would end and the event run again before a late canceller came to it.
    EXPECT_TRUE(WaitFor([&] { return event.IsCancelled(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()); // the run cannot end before it is released
    release = true;
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    canceller.join();
    EXPECT_FALSE(runningAtReturn.load());
    Drain();
    Zu::CThread::Sleep(20);
    Drain();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(event.IsCancelled());
}

TEST_F(Schedule, CancelAndWaitFromTheScheduleThreadDoesNotDeadlock)
{
    std::atomic<int> selfRuns{0};
    std::atomic<bool> done{false};
    Zu::CSchedule::CEvent self;
    Zu::CSchedule::CEvent other;
    CAction otherAction([&] { m_Recorder.Record(2); });
    CAction selfAction([&] {
        if (++selfRuns == 3)
        {
            m_Schedule.CancelAndWait(self);  // the calling run itself
            m_Schedule.CancelAndWait(other); // pending, not running
            done = true;
        }
    });
    other = m_Schedule.AddEvent(otherAction.Functor(), 1000, true);
    self = m_Schedule.AddEvent(selfAction.Functor(), 1, true);
    Start(); // the handles are set before the thread can run anything
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    Drain();
    Zu::CThread::Sleep(20);
    Drain();
    EXPECT_EQ(selfRuns.load(), 3);
    EXPECT_EQ(m_Recorder.Count(2), 0u);
}

namespace
{
// The pattern owners follow: a repeating timer on a member function, stopped in the destructor.
class CTimedOwner
{
public:
    explicit CTimedOwner(Zu::CSchedule& schedule)
        : m_Schedule(schedule)
        , m_Values(64, 0)
    {
        m_Event = m_Schedule.AddEvent(Zu::MakeFunctor<&CTimedOwner::OnTimer>(this), 1, true);
    }

    ~CTimedOwner()
    {
        m_Schedule.CancelAndWait(m_Event);
    }

    void OnTimer()
    {
        for (auto& v : m_Values)
        {
            ++v;
        }
    }

private:
    Zu::CSchedule& m_Schedule;
    std::vector<int> m_Values;
    Zu::CSchedule::CEvent m_Event;
};
} // namespace

TEST_F(Schedule, OwnersDestroyedWhileTheirTimerRunsAreSafe)
{
    Start();
    for (int i = 0; i < 200; ++i)
    {
        std::unique_ptr<CTimedOwner> owner(new CTimedOwner(m_Schedule));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
    }
    Drain();
}
