#include "AsyncResolver.h"

#include "ZuThread.h"
#include "ZuThreadStart.h"

AsyncResolver& AsyncResolver::Instance()
{
    static AsyncResolver* const resolver = new AsyncResolver();
    return *resolver;
}

AsyncResolver::AsyncResolver(size_t threads, LookUp_t lookUp, Delivering_t delivering)
    : m_MaxThreads(threads == 0 ? 1 : threads)
    // With a single thread retries must have it too: first look-ups still go ahead of them.
    , m_MaxRetries(m_MaxThreads > 1 ? m_MaxThreads - 1 : 1)
    , m_LookUp(lookUp ? lookUp : [](const Request_t& request) {
        return ResolveRemoteHost(request.host, request.primary, request.secondary, GetResolveTimeoutMs(),
                                 request.retry);
    })
    , m_Delivering(delivering)
{
}

AsyncResolver::~AsyncResolver()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
        m_Queue.clear();
        m_Waiters.clear();
        m_Delayed.clear();
    }
    m_Wake.notify_all();
    for (std::thread& thread : m_Threads)
    {
        thread.join();
    }
}

AsyncResolver::Ticket_t AsyncResolver::Submit(const Request_t& request, const Callback_t& callback,
                                              std::chrono::milliseconds delay)
{
    Ticket_t ticket = std::make_shared<Ticket>(callback);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopping)
        {
            return ticket;
        }
        ++m_Submits;
        if (delay.count() > 0)
        {
            m_Delayed.emplace(Clock::now() + delay, std::make_pair(request, ticket));
            // A thread waits for the due time: the one there is, or a new one.
            if (m_Threads.empty() || m_Idle == 0)
            {
                MakeThread();
            }
        }
        else if (!Enqueue(request, ticket))
        {
            return ticket;
        }
    }
    // Every idle thread: one of them may be waiting for a later due time than this request's.
    m_Wake.notify_all();
    return ticket;
}

bool AsyncResolver::Enqueue(const Request_t& request, const Ticket_t& ticket)
{
    auto waiters = m_Waiters.find(request);
    const bool joined = waiters != m_Waiters.end();
    if (joined)
    {
        waiters->second.push_back(ticket);
        if (!request.retry)
        {
            // Still queued as a retry (not yet looked up): it is a first look-up now.
            for (Request_t& queued : m_Queue)
            {
                if (!(queued < request) && !(request < queued))
                {
                    queued.retry = false;
                }
            }
        }
    }
    else
    {
        m_Waiters[request].push_back(ticket);
        m_Queue.push_back(request);
    }
    // A request that joins one already queued tries too: when no thread could be made, the
    // queued look-up waits for any later submit, whatever its host.
    if (!m_Queue.empty() && m_Idle == 0)
    {
        MakeThread();
    }
    return !joined;
}

void AsyncResolver::TakeDue()
{
    const Clock::time_point now = Clock::now();
    while (!m_Delayed.empty() && m_Delayed.begin()->first <= now)
    {
        const Request_t request = m_Delayed.begin()->second.first;
        const Ticket_t ticket = m_Delayed.begin()->second.second;
        m_Delayed.erase(m_Delayed.begin());
        if (!ticket->m_Abandoned.load())
        {
            Enqueue(request, ticket);
        }
    }
}

size_t AsyncResolver::Next() const
{
    size_t retry = m_Queue.size();
    for (size_t i = 0; i < m_Queue.size(); ++i)
    {
        if (!m_Queue[i].retry)
        {
            return i;
        }
        if (retry == m_Queue.size())
        {
            retry = i;
        }
    }
    return m_RetriesRunning < m_MaxRetries ? retry : m_Queue.size();
}

void AsyncResolver::MakeThread()
{
    if (m_Threads.size() >= m_MaxThreads)
    {
        return;
    }
    m_Threads.emplace_back();
    if (!Zu::StartThread(m_Threads.back(), "QorResolver", [this] { Run(); }))
    {
        // The threads there are serve the queue; with none at all it waits for the next submit
        // to try again.
        m_Threads.pop_back();
    }
}

void AsyncResolver::Abandon(const Ticket_t& ticket)
{
    if (ticket)
    {
        ticket->m_Abandoned.store(true);
    }
}

bool AsyncResolver::Settled(const Ticket_t& ticket)
{
    // Only the caller's own reference is left once the resolver has dropped its copies (the
    // waiters of a look-up, a delayed entry, a delivery in progress), and none comes back.
    return !ticket || ticket.use_count() == 1;
}

void AsyncResolver::Cancel(const Ticket_t& ticket)
{
    if (!ticket)
    {
        return;
    }
    ticket->m_Abandoned.store(true);
    std::lock_guard<std::recursive_mutex> lock(ticket->m_Mutex);
    ticket->m_Wanted = false;
}

size_t AsyncResolver::GetLookUps() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LookUps;
}

size_t AsyncResolver::GetSubmits() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Submits;
}

size_t AsyncResolver::GetInFlight() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t count = 0;
    for (const auto& entry : m_Waiters)
    {
        count += entry.second.size();
    }
    return count;
}

void AsyncResolver::Run()
{
    Zu::CThread::SetName("QorResolver");
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;)
    {
        ++m_Idle;
        for (;;)
        {
            TakeDue();
            if (m_Stopping || Next() < m_Queue.size())
            {
                break;
            }
            if (m_Delayed.empty())
            {
                m_Wake.wait(lock);
            }
            else
            {
                // A copy: the entry may be gone (taken by another thread) before the wait ends.
                const Clock::time_point due = m_Delayed.begin()->first;
                m_Wake.wait_until(lock, due);
            }
        }
        --m_Idle;
        if (m_Stopping)
        {
            return;
        }
        const size_t next = Next();
        const Request_t request = m_Queue[next];
        m_Queue.erase(m_Queue.begin() + static_cast<std::ptrdiff_t>(next));
        ++m_LookUps;
        if (request.retry)
        {
            ++m_RetriesRunning;
        }
        lock.unlock();
        const RemoteHostResult_t result = m_LookUp(request);
        lock.lock();
        if (request.retry)
        {
            --m_RetriesRunning;
            // A retry left waiting for a thread to spare may go now, on a thread idle meanwhile.
            m_Wake.notify_all();
        }
        std::vector<Ticket_t> waiters;
        auto found = m_Waiters.find(request);
        if (found != m_Waiters.end())
        {
            waiters.swap(found->second);
            m_Waiters.erase(found);
        }
        lock.unlock();
        for (const Ticket_t& ticket : waiters)
        {
            if (ticket->m_Abandoned.load())
            {
                continue;
            }
            std::lock_guard<std::recursive_mutex> delivering(ticket->m_Mutex);
            if (ticket->m_Wanted && !ticket->m_Abandoned.load())
            {
                if (m_Delivering)
                {
                    m_Delivering(request);
                }
                ticket->m_Callback(result);
            }
        }
        // The resolver's references go before the next wait: a caller asking Settled sees them
        // gone as soon as the answers are out.
        waiters.clear();
        lock.lock();
    }
}
