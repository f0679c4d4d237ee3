#ifndef ASYNC_RESOLVER_H
#define ASYNC_RESOLVER_H

// Host-name look-ups off the caller's thread. A record submits (host, name servers) and goes
// on; the answer comes later on one of the resolver's threads, through the callback given with
// the request, unless the request was given up first. Each look-up is bounded by the resolve
// timeout (HostResolver.h), so a name server that never answers costs a resolver thread that
// long and holds up nothing else.
//
// Requests for the same host and name servers while one is in flight share that look-up. The
// threads (at most `threads`, made when first needed) wait on a condition variable while idle.
// When none can be made the request stays queued, and every later submit tries again. A request
// may be submitted with a delay (a host tried again later): it waits in the resolver, not in a
// thread of the caller's, and joins or starts a look-up when it is due.
//
// A request marked `retry` (a later try of a host that did not resolve) never holds up the
// first look-up of another: first look-ups are taken before any queued retry, retries run on at
// most all threads but one, and the look-up itself keeps the system resolver's reserve for first
// look-ups (ResolveRemoteHost). Hosts that keep failing behind silent name servers would
// otherwise fill every thread and leave a new name waiting behind them.
//
// Giving a request up:
// - Abandon: never blocks, may be called under any lock; an answer already being delivered on a
//   resolver thread may still finish (the callback must check that the answer is still wanted,
//   under the lock it takes anyway).
// - Cancel: once it returns, the callback is not running and will not run. It waits for an
//   answer being delivered, so it must not be called under a lock that the callback takes. A
//   callback may cancel or abandon its own request.
// A caller that abandons tickets and must later be sure that none of them calls back (its owner
// is going away) keeps them and cancels them all at that point; Settled tells which of those it
// may forget sooner.

#include "HostResolver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class AsyncResolver
{
public:
    struct Request_t
    {
        std::string host;
        std::string primary;
        std::string secondary;
        // A later try of a host that did not resolve. Not part of what makes requests equal: a
        // first look-up that joins a queued retry makes it a first look-up.
        bool retry = false;
        bool operator<(const Request_t& other) const
        {
            return std::tie(host, primary, secondary) < std::tie(other.host, other.primary, other.secondary);
        }
    };
    typedef std::function<void(const RemoteHostResult_t&)> Callback_t;
    // The look-up itself: the remote-host sequence, unless a test gives another.
    typedef std::function<RemoteHostResult_t(const Request_t&)> LookUp_t;
    // Runs on the resolver's thread as an answer goes to a waiter not given up, right before its
    // callback: from here on an Abandon comes too late (tests hold answers there).
    typedef std::function<void(const Request_t&)> Delivering_t;

    class Ticket;
    typedef std::shared_ptr<Ticket> Ticket_t;

    // The process's resolver, made at first use and never destroyed (its idle threads wait
    // until the process ends).
    static AsyncResolver& Instance();

    explicit AsyncResolver(size_t threads = 4, LookUp_t lookUp = LookUp_t(), Delivering_t delivering = Delivering_t());
    // Waits for the look-ups in progress; requests still queued are never answered.
    ~AsyncResolver();

    AsyncResolver(const AsyncResolver&) = delete;
    AsyncResolver& operator=(const AsyncResolver&) = delete;

    // With a delay, the request waits that long before it is looked up (or joins a look-up of
    // the same request then in flight).
    Ticket_t Submit(const Request_t& request, const Callback_t& callback,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    static void Abandon(const Ticket_t& ticket);
    static void Cancel(const Ticket_t& ticket);
    // The resolver holds the ticket no longer: its callback has run or been passed over, and
    // never runs again.
    static bool Settled(const Ticket_t& ticket);

    // Look-ups started so far (requests that shared one count once), requests submitted so far,
    // and requests queued or being looked up now.
    size_t GetLookUps() const;
    size_t GetSubmits() const;
    size_t GetInFlight() const;

private:
    typedef std::chrono::steady_clock Clock;

    void Run();
    // Under m_Mutex: the request joins the look-up in flight for it, or is queued for one (and a
    // thread made when none is idle). True when a look-up was queued.
    bool Enqueue(const Request_t& request, const Ticket_t& ticket);
    // Under m_Mutex: the delayed requests that are due go on as if submitted now.
    void TakeDue();
    // Under m_Mutex: where in m_Queue the look-up a free thread takes next is (the oldest first
    // look-up, else the oldest retry while retries have a thread to spare); m_Queue.size() for
    // none.
    size_t Next() const;
    // Under m_Mutex: one more thread, unless there are `threads` already.
    void MakeThread();

    const size_t m_MaxThreads;
    // The most threads that look retries up at once: one is always left to first look-ups.
    const size_t m_MaxRetries;
    LookUp_t m_LookUp;
    Delivering_t m_Delivering;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stopping = false;
    size_t m_Idle = 0;
    size_t m_RetriesRunning = 0;
    size_t m_LookUps = 0;
    size_t m_Submits = 0;
    std::vector<std::thread> m_Threads;
    std::deque<Request_t> m_Queue;
    // The waiters of each request queued or in flight.
    std::map<Request_t, std::vector<Ticket_t>> m_Waiters;
    // Requests submitted with a delay, by the time they are due.
    std::multimap<Clock::time_point, std::pair<Request_t, Ticket_t>> m_Delayed;
};

class AsyncResolver::Ticket
{
public:
    explicit Ticket(const Callback_t& callback)
        : m_Callback(callback)
    {
    }
private:
    friend class AsyncResolver;
    // Held while the callback runs; recursive so that the callback may give its own ticket up.
    mutable std::recursive_mutex m_Mutex;
    std::atomic<bool> m_Abandoned{false};
    bool m_Wanted = true;
    Callback_t m_Callback;
};

#endif
