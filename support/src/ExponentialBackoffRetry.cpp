/*
 * Retries a unit of work on a shared schedule with growing delays. Start resets the count and
 * schedules the first run of Work after the base delay. Each failed run schedules the next one
 * under the mutex and stores its handle in m_Pending. The destructor sets m_Stopping and then
 * cancels that handle. Work copies the functor under the lock and calls it without the lock, so
 * the work may call the setters.
 */
#include "ExponentialBackoffRetry.h"

#include <cstdio>

ExponentialBackoffRetry::ExponentialBackoffRetry(Zu::CSchedule& schedule, int baseDelay, int maxRetries,
                                                 const std::function<bool()>& work)
    : m_Schedule(schedule)
    , m_BaseDelay(baseDelay)
    , m_MaxRetries(maxRetries)
    , m_Work(work)
    , m_CurrentRetry(1)
{
}

ExponentialBackoffRetry::~ExponentialBackoffRetry()
{
    Zu::CSchedule::CEvent pending;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;  // a run in progress schedules nothing more
        pending = m_Pending;
    }
    // Called outside the lock, because a running Work takes the same mutex before it returns and
    // waiting while holding it would block both.
    m_Schedule.CancelAndWait(pending);
}

void ExponentialBackoffRetry::SetRetryParameters(int baseDelay, int maxRetries)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BaseDelay = baseDelay;
    m_MaxRetries = maxRetries;
}

void ExponentialBackoffRetry::SetRetryWorkFunctor(const std::function<bool()>& work)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Work = work;
}

void ExponentialBackoffRetry::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_CurrentRetry = 1;
    m_Pending = m_Schedule.AddEvent(Zu::MakeFunctor<&ExponentialBackoffRetry::Work>(this),
                                    static_cast<unsigned int>(m_BaseDelay), false);
}

void ExponentialBackoffRetry::Work()
{
    std::function<bool()> work;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        work = m_Work;
    }
    if (work && work())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // With maxRetries 3, the third failed run stops here, giving three runs in all; a failure
    // after the destructor began schedules nothing.
    const int attempt = m_CurrentRetry;
    if (m_Stopping || attempt >= m_MaxRetries)
    {
        return;
    }
    m_CurrentRetry = attempt + 1;
    // The attempt number is the shift: with base 100, the second run waits 200 and the third waits
    // 400.
    const unsigned int delay = static_cast<unsigned int>(m_BaseDelay) << attempt;
    m_Pending = m_Schedule.AddEvent(Zu::MakeFunctor<&ExponentialBackoffRetry::Work>(this), delay, false);
    printf("Exponential backoff retry with max retries %d, current retry %d\n", m_MaxRetries, m_CurrentRetry);
    fflush(stdout);
}
