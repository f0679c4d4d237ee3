#ifndef ZU_THREAD_START_H
#define ZU_THREAD_START_H

// Threads made on demand (a pool's next worker, a look-up's thread, an input's receive thread)
// can fail to be made when the process or the system is out of threads or memory. std::thread
// then throws, and a throw that reaches a configuration handler or leaves a thread ends the
// process; a count or flag set before the throw stays wrong for good. Every such start goes
// through here instead: it never throws, the caller leaves its state as if it had not tried and
// tries again at its next occasion, and the failure is logged on its edges only (once when making
// threads begins to fail, once when it works again), never per try.

#include <functional>
#include <thread>

namespace Zu
{
typedef std::function<void()> ThreadBody_t;
// The making of one thread: 0 when it was made, else the system's error number (a throw counts
// as a refusal too).
typedef std::function<int()> ThreadMaking_t;
// What every start goes through: the making itself unless a test sets a starter, which may
// refuse (return an error number) instead of calling it.
typedef std::function<int(const ThreadMaking_t& make)> ThreadStarter_t;

// Makes `thread` (empty on entry) run `body`; false when no thread could be made, `thread` left
// empty. `what` names the thread in the log line.
bool StartThread(std::thread& thread, const char* what, ThreadBody_t body);

// A thread made by other means (CThread's pthread_create), through the same starter and edges.
bool StartThreadWith(const char* what, const ThreadMaking_t& make);

// Tests: the starter of every later start (an empty one: the making itself again).
void SetThreadStarter(ThreadStarter_t starter);
} // namespace Zu

#endif
