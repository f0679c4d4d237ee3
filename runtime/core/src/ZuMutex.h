#ifndef ZU_MUTEX_H
#define ZU_MUTEX_H

#include <pthread.h>

namespace Zu
{
// Recursive lock: the thread that holds it may lock it again and must unlock it as often.
// Guards the maps of the managers, the timer schedule and the message queues.
class CMutex
{
public:
    // The name is only a label for the reader of the calling code; it is not used.
    explicit CMutex(const char* name = nullptr);
    virtual ~CMutex();

    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock();
    void Unlock();
    // True when the lock was taken without waiting.
    bool TryLock();

private:
    pthread_mutex_t* m_pMutex;
};
} // namespace Zu

#endif
