/*
 * Implements CMutex over a heap-allocated pthread mutex made recursive at construction; Lock,
 * Unlock and TryLock pass straight to the pthread calls.
 */
#include "ZuMutex.h"

namespace Zu
{
CMutex::CMutex(const char* /*name*/)
    : m_pMutex(new pthread_mutex_t)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m_pMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CMutex::~CMutex()
{
    pthread_mutex_destroy(m_pMutex);
    delete m_pMutex;
}

void CMutex::Lock()
{
    pthread_mutex_lock(m_pMutex);
}

void CMutex::Unlock()
{
    pthread_mutex_unlock(m_pMutex);
}

bool CMutex::TryLock()
{
    return pthread_mutex_trylock(m_pMutex) == 0;
}
} // namespace Zu
