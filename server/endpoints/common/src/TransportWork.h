#ifndef TRANSPORT_WORK_H
#define TRANSPORT_WORK_H

// The slow calls of an endpoint's transport, off the configuration path. Configuring a
// plug-in's input or output may wait for its connect loop, a pause the peer needs, or a connect
// in progress (seconds for a bonded SRT caller, a Zixi remote that does not answer), and
// deleting one may wait for its thread or drain its queue; the stream reader applies every
// record of every kind, so none of that may happen there, nor under a lock that "Scheduler"'s
// polls or the media path take.
//
// A worker posts such calls to its TransportWork; they run in the order posted, one at a time,
// on a thread of a small shared pool ("EndpointWork"). The pool makes a thread when every one
// it has is busy and work waits (so one endpoint's slow close does not hold up another's); the
// poster makes one only when no thread is idle or starting, and a thread that takes work makes
// the next while more waits, so a burst of posts costs the poster one thread's creation. A
// thread that finds nothing to do for a few seconds ends: idle endpoints cost no thread.
//
// A thread that cannot be made (the process or the system out of threads) throws nowhere: the
// work stays queued, the failure is logged on its edges (Zu::StartThread), and every later post
// tries again while work waits with no thread to take it; Wait and WaitAll run such work on
// their own thread rather than wait for ever. At the process's end the pool runs out what was
// posted (on the exiting thread if need be); from then on a job runs on its poster's thread, in
// order with its endpoint's other jobs.
//
// A job must hold what it uses (a shared pointer to the transport, a copy of the configuration),
// never the worker: the worker may be gone by the time the job runs. Destroying a TransportWork
// does not wait: what was posted still runs. The worker stops delivery into itself (the
// transport's Stop and Unsubscribe) on the configuration path before it posts the transport's
// end.
//
// WaitAll, at the server's end (after the managers are gone, before the plug-ins), runs out
// every endpoint's work; Wait runs out one endpoint's (tests).

#include <chrono>
#include <functional>
#include <memory>

class TransportWork
{
public:
    typedef std::function<void()> Job_t;

    TransportWork();
    ~TransportWork();

    TransportWork(const TransportWork&) = delete;
    TransportWork& operator=(const TransportWork&) = delete;

    void Post(Job_t job);
    // Hands an object over to be destroyed in turn, after the jobs posted before.
    template<class T>
    void Dispose(std::shared_ptr<T> object)
    {
        if (object)
        {
            // Moved in, never copied: a copy left here would be the last reference whenever
            // the job ran before Post returned, and the object would end on the caller's thread.
            ReleasedSomething();
            Post([held = std::move(object)]() mutable { held.reset(); });
        }
    }
    template<class T>
    void Dispose(std::unique_ptr<T> object)
    {
        if (object)
        {
            std::shared_ptr<T> shared(std::move(object));
            Dispose(std::move(shared));
        }
    }
    // Until every job posted here so far has run. Never on a job's own thread.
    void Wait();

    // Until every job of every endpoint has run.
    static void WaitAll();
    // The pool's threads now (tests and the idle benchmark).
    static size_t Threads();
    // How long a thread with nothing to do stays (tests; 5 s).
    static void SetIdleEnd(std::chrono::milliseconds idle);

    struct Queue_t;

private:
    // A transport was handed over for deletion: once the pool has nothing left to do, what the
    // allocator keeps of the freed memory goes back to the system (see TransportWork.cpp).
    static void ReleasedSomething();

    std::shared_ptr<Queue_t> m_Queue;
};

#endif
