#include "StartupQuitWatch.h"

#include "ZuProcess.h"

#include <signal.h>

namespace
{
const unsigned int QUIT_POLL_MS = 100;
const unsigned int WAKE_PERIOD_MS = 50;
} // namespace

StartupQuitWatch::StartupQuitWatch()
    : m_StartingThread(pthread_self())
    , m_Quit(false)
    , m_Thread(Zu::MakeFunctor<&StartupQuitWatch::Watch>(this), "QuitWatch", Zu::CThread::GetPriority())
{
    m_Thread.Run();
}

StartupQuitWatch::~StartupQuitWatch()
{
    m_Thread.Cancel();
}

bool StartupQuitWatch::Watch()
{
    if (!m_Quit.load())
    {
        if (Zu::CDaemon::m_QuitSem.Wait(QUIT_POLL_MS))
        {
            m_Quit.store(true);
            // Block() takes it once start-up has returned.
            Zu::CDaemon::m_QuitSem.Signal();
        }
        return true;
    }
    // The runtime installs a handler for SIGUSR1 with every thread it creates (this one
    // included), so the signal only ends the starting thread's blocking call.
    pthread_kill(m_StartingThread, SIGUSR1);
    Zu::CThread::Sleep(WAKE_PERIOD_MS);
    return true;
}
