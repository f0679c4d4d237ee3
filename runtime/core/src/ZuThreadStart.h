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
// What makes the threads: std::thread unless a test sets another. A starter fails by throwing
// (std::system_error, as std::thread does) or by returning an empty thread.
typedef std::function<std::thread(ThreadBody_t)> ThreadStarter_t;

// Makes `thread` (empty on entry) run `body`; false when no thread could be made, `thread` left
// empty. `what` names the thread in the log line.
bool StartThread(std::thread& thread, const char* what, ThreadBody_t body);

// The outcome of one try at making a thread by other means (CThread's own pthread_create), for
// the same edges.
void NoteThreadStart(bool made, const char* what, const char* reason);

// Tests: the starter of every later StartThread (an empty one: std::thread again).
void SetThreadStarter(ThreadStarter_t starter);
} // namespace Zu

#endif
