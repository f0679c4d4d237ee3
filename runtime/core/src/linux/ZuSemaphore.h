#ifndef ZU_SEMAPHORE_H
#define ZU_SEMAPHORE_H

#include <semaphore.h>

namespace Zu
{
// Counting semaphore, private to the process. It is the wake-up of the runtime's threads: a
// signal delivered to a thread blocked in Wait() or in the timed Wait() ends the wait with false,
// which is how a thread that is being cancelled is woken (see CThread).
class CSemaphore
{
public:
    // An initial count above SEM_VALUE_MAX, or a semaphore the platform cannot make, is a
    // programming error and stops the process with an assertion message.
    explicit CSemaphore(unsigned long initial);
    ~CSemaphore();

    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Blocks until one count can be taken; false when a signal interrupted the wait.
    bool Wait();
    // Takes one count within `milliseconds` (of the monotonic clock). The thread sleeps until a
    // Signal or the limit; a signal delivered to the thread ends the wait at once with false.
    // 0 makes a single attempt.
    bool Wait(unsigned long milliseconds);
    // Takes one count if there is one, without waiting.
    bool TryWait();
    // Adds one count. Safe in a signal handler.
    bool Signal();

private:
    sem_t* m_pSemaphore;
};
} // namespace Zu

#endif
