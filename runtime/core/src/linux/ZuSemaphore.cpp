#include "ZuSemaphore.h"

#include <assert.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <time.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace
{
// The failure is reported even in builds that define NDEBUG: a semaphore that does not exist
// would make every later wait fail silently.
[[noreturn]] void AssertFailed(const char* expression, unsigned int line)
{
    __assert_fail(expression, "core/src/linux/ZuSemaphore.cpp", line, "Zu::CSemaphore::CSemaphore(size_t)");
}

} // namespace

namespace Zu
{
CSemaphore::CSemaphore(unsigned long initial)
    : m_pSemaphore(nullptr)
{
    const unsigned long value = initial;
    if (!(value <= SEM_VALUE_MAX))
    {
        AssertFailed("value <= SEM_VALUE_MAX", __LINE__);
    }
    m_pSemaphore = new sem_t;
    const int result = sem_init(m_pSemaphore, 0, static_cast<unsigned int>(value));
    if (!(result != -1))
    {
        AssertFailed("result != -1", __LINE__);
    }
}

CSemaphore::~CSemaphore()
{
    sem_destroy(m_pSemaphore);
    delete m_pSemaphore;
}

bool CSemaphore::Wait()
{
    return sem_wait(m_pSemaphore) == 0;
}

bool CSemaphore::Wait(unsigned long milliseconds)
{
    if (sem_trywait(m_pSemaphore) == 0)
    {
        return true;
    }
    if (errno != EAGAIN || milliseconds == 0)
    {
        return false;
    }
    // One blocking wait against a monotonic deadline: a waiting thread costs nothing until it
    // is signalled or the time is up (a wait made of short sleeps woke an idle schedule about a
    // hundred times a second), and a step of the wall clock does not stretch it.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal handler ends the wait with EINTR, whatever its restart flag.
    if (sem_clockwait(m_pSemaphore, CLOCK_MONOTONIC, &deadline) != 0)
    {
        return false;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept sem_clockwait: the count taken carries what the
    // signalling thread did before, as sem_wait's does.
    __tsan_acquire(m_pSemaphore);
#endif
    return true;
}

bool CSemaphore::TryWait()
{
    return sem_trywait(m_pSemaphore) == 0;
}

bool CSemaphore::Signal()
{
    return sem_post(m_pSemaphore) == 0;
}
} // namespace Zu
