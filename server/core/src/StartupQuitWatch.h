#ifndef STARTUP_QUIT_WATCH_H
#define STARTUP_QUIT_WATCH_H

// Lets SIGINT and SIGTERM end the server's start-up, which may wait without end for Redis or
// for a network interface. The process-wide quit of Zu::CDaemon is watched on a thread of its
// own; once it comes, QuitRequested() turns true, the quit is put back for Zu::CDaemon::Block(),
// and the starting thread is woken again and again (SIGUSR1, the runtime's wake-up signal) so
// that no sleep or retry pause of the start-up outlasts the quit. The watch must be destroyed
// before the starting thread blocks in Zu::CDaemon::Block().

#include "ZuThread.h"

#include <atomic>
#include <pthread.h>

class StartupQuitWatch
{
public:
    // Watches on behalf of the calling thread; the quit handlers (Zu::CDaemon) are installed
    // before.
    StartupQuitWatch();
    ~StartupQuitWatch();

    StartupQuitWatch(const StartupQuitWatch&) = delete;
    StartupQuitWatch& operator=(const StartupQuitWatch&) = delete;

    bool QuitRequested() const
    {
        return m_Quit.load();
    }

private:
    bool Watch();

    pthread_t m_StartingThread;
    std::atomic<bool> m_Quit;
    Zu::CThread m_Thread;
};

#endif
