/*
 * Builds an event from a pthread mutex, a condition variable and a signalled flag, kept together
 * in a heap Record_t. The flag is only read or changed under the mutex. Signal sets the flag and
 * wakes waiters. Wait loops on the flag, so a wake-up without it goes back to waiting. An
 * auto-reset event clears the flag as the wait returns, which lets one waiter through per Signal.
 */
#include "ZuEvent.h"

#include <pthread.h>
#include <time.h>

namespace Zu
{
struct CEvent::Record_t
{
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool manualReset;
    bool signalled;
};

CEvent::CEvent(bool manualReset, bool initialState)
    : m_pRecord(new Record_t)
{
    pthread_mutex_init(&m_pRecord->mutex, nullptr);
    pthread_cond_init(&m_pRecord->condition, nullptr);
    m_pRecord->manualReset = manualReset;
    m_pRecord->signalled = initialState;
}

CEvent::~CEvent()
{
    pthread_cond_destroy(&m_pRecord->condition);
    pthread_mutex_destroy(&m_pRecord->mutex);
    delete m_pRecord;
}

void CEvent::Signal()
{
    pthread_mutex_lock(&m_pRecord->mutex);
    if (m_pRecord->manualReset)
    {
        // All waiters may pass, because nothing but NonSignal clears the flag.
        pthread_cond_broadcast(&m_pRecord->condition);
    }
    else
    {
        // Even if more than one thread wakes, the first to get the mutex clears the flag and the
        // others loop back to waiting.
        pthread_cond_signal(&m_pRecord->condition);
    }
    m_pRecord->signalled = true;
    pthread_mutex_unlock(&m_pRecord->mutex);
}

void CEvent::NonSignal()
{
    pthread_mutex_lock(&m_pRecord->mutex);
    m_pRecord->signalled = false;
    pthread_mutex_unlock(&m_pRecord->mutex);
}

unsigned long CEvent::Wait()
{
    return Wait(INFINITE_WAIT);
}

unsigned long CEvent::Wait(unsigned long milliseconds)
{
    pthread_mutex_lock(&m_pRecord->mutex);
    if (!m_pRecord->signalled)
    {
        // A zero timeout only checks the state and never blocks.
        if (milliseconds == 0)
        {
            pthread_mutex_unlock(&m_pRecord->mutex);
            return WAIT_TIMEOUT;
        }
        while (!m_pRecord->signalled)
        {
            int result;
            if (milliseconds == INFINITE_WAIT)
            {
                result = pthread_cond_wait(&m_pRecord->condition, &m_pRecord->mutex);
            }
            else
            {
                // The condition runs on the real-time clock, so the deadline is taken from it.
                timespec deadline;
                clock_gettime(CLOCK_REALTIME, &deadline);
                // 2500 ms adds 2 s and 500,000,000 ns. If the clock reads x.7 s, tv_nsec reaches
                // 1.2e9, and the carry below turns that into one more second.
                deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
                deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * 1000000);
                if (deadline.tv_nsec >= 1000000000L)
                {
                    deadline.tv_sec += 1;
                    deadline.tv_nsec -= 1000000000L;
                }
                result = pthread_cond_timedwait(&m_pRecord->condition, &m_pRecord->mutex, &deadline);
            }
            // Any nonzero result, a timeout or an error, ends as WAIT_TIMEOUT, with the mutex
            // released.
            if (result != 0)
            {
                pthread_mutex_unlock(&m_pRecord->mutex);
                return WAIT_TIMEOUT;
            }
        }
    }
    // Cleared under the same lock that saw the flag set, so no second waiter can also see it.
    if (!m_pRecord->manualReset)
    {
        m_pRecord->signalled = false;
    }
    pthread_mutex_unlock(&m_pRecord->mutex);
    return WAIT_SIGNALLED;
}
} // namespace Zu
