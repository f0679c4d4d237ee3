#ifndef QOR_PRECISE_SCHEDULER_H
#define QOR_PRECISE_SCHEDULER_H

// Paced sending: hands each frame to its output at its due time, on one of the scheduler's
// transmit threads, without ever spinning a core.
//
// Time unit: due times and lateness are microseconds of the monotonic clock
// (Zu::Time::GetTicks1M), the unit of EthFrame timestamps (see QorTimeUnits.h). An output's
// timeout of 200000 is therefore 200 ms.
//
// How it paces: a transmit thread sleeps until its next wake, one wake period (0.5 ms by default:
// at most 2000 wakes a second, frames within 0.25 ms of their time) at the soonest, and then
// hands every output what falls due within that output's lead, as one batch in due-time order:
//  - a batch output (ScheduleFrame with `ahead` false) and an event (ScheduleEvent) get what is
//    due within half a period, so a frame leaves within half a period of its time, either way;
//  - a batch output that has the kernel hold each frame until its time (`ahead` true: a packet
//    socket with SO_TXTIME on an fq or etf queueing discipline) gets it up to one and a half
//    periods ahead, so the kernel has it before it is due.
// Between wakes the thread sleeps; with nothing queued it sleeps until a frame arrives.
//
// Queues: every producing thread has a single-producer ring of its own per output, so
// scheduling takes no lock and wakes no thread while the transmit thread is asleep on a timer
// (only a frame due before that wake does). Frames of one output (and flow, below) always run on
// the same thread, in due-time order, and in the order one thread scheduled them when their due
// times are equal, so they never overtake each other. A thread's frames for one output normally
// come with rising times and stay in its ring; one due before an earlier one of the same thread
// waits in a small ordered side queue instead. Frames of different threads for one output are
// merged by due time, equal times in the order they were scheduled.
//
// Scheduling allocates nothing once the rings have grown to the traffic (a full ring links a
// bigger one; a ring of a thread that ended is freed once emptied). The queue keeps a shared
// reference to the bytes until the frame has been handed on.
//
// The transmit threads: one by default. SetThreadCount and SetCores place them (the network
// outputs' SetTransmitThreadCount and SetTransmitCore come here); a thread count of 0, or cores
// (0, 0), leave the setting unchanged. Thread i is bound to CPU start + i * step; a CPU the
// system refuses, or one outside the CPUs the process may use (its main thread's affinity when
// the scheduler is made: taskset, a cpuset), leaves that thread unbound on those CPUs. A bound thread runs at the lowest real-time
// priority (SCHED_FIFO 1): on a core that other work also wants it would otherwise wait its
// turn there and send frames late (or drop them past the output's bound); where the system
// refuses the priority it runs as an ordinary thread, which is said once. Fewer threads park the ones left over. A batch
// output may part its frames into flows (ScheduleFrame's `flow`, e.g. one per destination): the
// flows of one output are spread over the threads, so many destinations on one interface do not
// all wait for one thread; frames of different flows keep no order between them.
//
// A thread that cannot be made (the process out of threads) leaves fewer serving, and the next
// SetThreadCount tries again. With none at all, frames are refused (ScheduleFrame and
// ScheduleEvent return false, and the caller counts them as lost) rather than queued without
// bound, and the first thread is tried again at most every 100 ms as frames come.
//
// How far ahead: no output paces more than MAX_LEAD ahead of now, so a frame due later than
// that carries a wrong time (a source whose time stamps stepped, a PTS wrap), not a plan.
// Held, it would hold its output's teardown (which waits for its frames) for as long as the
// error, minutes to hours; so it is handed on at once, as due now, and counted (GetFarFrames).
// The first such frame after a quiet period is said in one line, the ones after it summarised
// once a period (10 s) with their count, never a line a frame.
// The check costs the producer no clock read while the transmit threads run: it compares with
// the time of their last pass, and reads the clock only for a frame that looks too far ahead.
//
// An output that goes away takes back what it still has queued (Withdraw) once it has waited
// long enough for anything it could rightly have queued, and counts those frames as lost.

#include "QorTimeUnits.h"

#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
class PreciseScheduler
{
public:
    typedef Zu::CFunctor<void(const Zu::CSlice<unsigned char>&, unsigned long)> Event_f;

    // One frame of a batch: its due time and its bytes.
    struct Frame_t
    {
        Micros_t m_Due;
        Zu::CSlice<unsigned char> m_Data;
    };
    // A batch of one output, in due-time order, and the time it was taken. The frames are
    // the scheduler's: the output uses them during the call only.
    typedef Zu::CFunctor<void(Frame_t*, unsigned int, Micros_t)> Batch_f;

    // µs. A timed wake is the dearest part of sending (tens of µs of CPU on a virtual machine,
    // more than the frames it sends); a shorter period sends closer to each frame's time for
    // more wakes: 0.2 ms took 1.5 to 2.5 times the CPU per Gbit of 1 ms at 50-200 Mbit/s, and
    // 1 ms doubled the jitter of 0.5 ms (a batch leaves together) for 10-30% less CPU.
    static constexpr uint64_t DEFAULT_WAKE_PERIOD = 500;
    static constexpr unsigned int MAX_BATCH = 64;

    // µs: the furthest ahead of now a frame may be due. The furthest an output's pacing reaches
    // is the IPMX audio pacer's: a unit up to 1 s ahead (DravaneClock.h), then its packets over
    // the unit's tens of ms; the IPMX video sender paces 29 µs a packet from now, and MPEG/IP
    // adds 10 to 50 ms of latency. Measured over the IPMX (AAC, SMPTE 302M) and MPEG/IP routes,
    // no frame came more than 21 ms ahead (the audio thread waits for a unit's time before it
    // sends it). Twice the pacer's bound keeps a unit at the pacer's limit and a late producer
    // clear of it, and still catches the steps it is for (a source restarted minutes behind, a
    // PTS wrap), while an output's teardown waits no longer than this for its frames.
    static constexpr uint64_t MAX_LEAD = 2000000;
    // µs: how often frames due too far ahead are summarised after the first line.
    static constexpr uint64_t DEFAULT_FAR_SUMMARY_PERIOD = 10000000;

    // The process-wide scheduler that the network outputs share; made at first use.
    static PreciseScheduler& GetInstance();

    // A scheduler of its own (tests, tools); most code uses GetInstance().
    PreciseScheduler();
    // Ends the threads; frames still queued are dropped without being handed on (their owners
    // wait for their own frames before they go, so only abandoned ones can be left).
    ~PreciseScheduler();

    PreciseScheduler(const PreciseScheduler&) = delete;
    PreciseScheduler& operator=(const PreciseScheduler&) = delete;

    // Calls event(data, lateness) at `due` (µs of GetTicks1M) on a transmit thread. A due
    // time already past runs at the next wake, with the lateness it has; one more than
    // MAX_LEAD ahead runs at once (see above). False when no transmit thread could be made:
    // the event will not run.
    bool ScheduleEvent(unsigned long due, const Event_f& event, const Zu::CSlice<unsigned char>& data);

    // Queues a frame for a batch output; see above for `ahead`, `flow` and a frame due more
    // than MAX_LEAD ahead. False when no transmit thread could be made: the frame is not
    // queued and will never reach the output, which counts it as lost.
    bool ScheduleFrame(Micros_t due, const Batch_f& output, const Zu::CSlice<unsigned char>& data, bool ahead,
                       uint64_t flow = 0);

    // Takes back every frame of `output` (all its flows) still queued, and returns how many.
    // Once it returns, no batch of the output is being handed on any more and none of the
    // frames taken back will be: what remains for the output is only what producers queue
    // after. For an output that goes away and will not wait for its frames.
    unsigned long Withdraw(const Batch_f& output);

    void SetThreadCount(unsigned int count);
    void SetCores(unsigned int start, unsigned int step);
    unsigned int GetThreadCount() const;

    // The wake period, µs (at least 50); takes effect at each thread's next wake.
    void SetWakePeriod(uint64_t period);
    uint64_t GetWakePeriod() const;

    // Frames queued and not yet handed on.
    unsigned long GetPendingCount() const;

    // Wakes of the transmit threads so far (tests show with it that nothing spins).
    uint64_t GetWakeCount() const;

    // Frames (and events) so far that were due more than MAX_LEAD ahead and went at once.
    uint64_t GetFarFrames() const;
    // How often those are summarised after the first line, µs (DEFAULT_FAR_SUMMARY_PERIOD).
    void SetFarSummaryPeriod(uint64_t period);

    struct Impl;

private:
    Impl* m_pImpl;
};
} // namespace Qor

#endif
