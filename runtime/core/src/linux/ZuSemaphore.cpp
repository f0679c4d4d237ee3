#include "ZuSemaphore.h"

#include "ZuTime.h"

#include <algorithm>
#include <assert.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <time.h>

namespace
{
// The failure is reported even in builds that define NDEBUG: a semaphore that does not exist
// would make every later wait fail silently.
[[noreturn]] void AssertFailed(const char* expression, unsigned int line)
{
    __assert_fail(expression, "core/src/linux/ZuSemaphore.cpp", line, "Zu::CSemaphore::CSemaphore(size_t)");
}

const uint64_t MAX_SLEEP_US = 10000;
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
    const uint64_t start = Time::GetTicks1M();
    const uint64_t limit = static_cast<uint64_t>(milliseconds) * 1000;
    uint64_t sleepUs = 1;
    uint64_t waited = 0;
    do
    {
        if (sem_trywait(m_pSemaphore) == 0)
        {
            return true;
        }
        if (errno != EAGAIN)
        {
            return false;
        }
        const uint64_t thisSleep = std::min(sleepUs, limit - waited);
        timespec ts;
        ts.tv_sec = static_cast<time_t>(thisSleep / 1000000);
        ts.tv_nsec = static_cast<long>((thisSleep % 1000000) * 1000);
        if (nanosleep(&ts, nullptr) != 0)
        {
            return false;
        }
        sleepUs = std::min(thisSleep * 2, MAX_SLEEP_US);
        if (sleepUs == 0)
        {
            sleepUs = 1;
        }
        waited = Time::GetTicks1M() - start;
    } while (waited <= limit);
    return false;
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
