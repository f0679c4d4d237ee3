#ifndef EXPONENTIAL_BACKOFF_RETRY_H
#define EXPONENTIAL_BACKOFF_RETRY_H

// Runs a piece of work on a timer schedule until it succeeds: first after the base delay, then
// after 2, 4, 8 ... times the base delay, at most `maxRetries` runs in all.
//
// The pending attempt is cancelled (and a running one waited for) when the object is
// destroyed, so the object may go away while attempts are still scheduled; it must not be
// destroyed from inside its own work.

#include "ZuSchedule.h"

#include <functional>
#include <mutex>

class ExponentialBackoffRetry
{
public:
    ExponentialBackoffRetry(Zu::CSchedule& schedule, int baseDelay, int maxRetries, const std::function<bool()>& work);
    ~ExponentialBackoffRetry();
    ExponentialBackoffRetry(const ExponentialBackoffRetry&) = delete;
    ExponentialBackoffRetry& operator=(const ExponentialBackoffRetry&) = delete;

    void SetRetryParameters(int baseDelay, int maxRetries);
    void SetRetryWorkFunctor(const std::function<bool()>& work);

    void Start();
    void Work();

private:
    Zu::CSchedule& m_Schedule;
    int m_BaseDelay;
    int m_MaxRetries;
    std::function<bool()> m_Work;
    int m_CurrentRetry;
    bool m_Stopping = false;
    std::mutex m_Mutex;
    Zu::CSchedule::CEvent m_Pending;
};

#endif
