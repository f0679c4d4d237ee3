/*
 * Turns SIGINT and SIGTERM into counts on one process-wide semaphore that the main thread takes in
 * Block or CheckQuit. It can also detach the process with daemon(), send standard error to a file
 * beside the pid file and write the pid file, which the destructor removes.
 */
#include "ZuProcess.h"

#include "ZuPrintf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Zu
{
CSemaphore CDaemon::m_QuitSem(0);

CDaemon::CDaemon()
    : m_PidFileWritten(false)
{
    SetupSigHandlers();
}

CDaemon::CDaemon(bool foreground, const std::string& pidPath)
    : m_PidFileWritten(false)
{
    SetupSigHandlers();
    Daemonize(foreground, pidPath);
}

CDaemon::~CDaemon()
{
    if (m_PidFileWritten)
    {
        unlink(m_PidPath.c_str());
    }
}

void CDaemon::SetupSigHandlers()
{
    struct sigaction action = {};
    action.sa_handler = &CDaemon::HandleSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call on the thread that handles the signal returns EINTR,
    // which is how Block can end with false.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void CDaemon::HandleSignal(int)
{
    // Posting the semaphore may change errno, which the interrupted code could be reading.
    const int saved = errno;
    m_QuitSem.Signal();
    errno = saved;
}

bool CDaemon::Block()
{
    return m_QuitSem.Wait();
}

bool CDaemon::CheckQuit()
{
    return m_QuitSem.TryWait();
}

bool CDaemon::Quit()
{
    return m_QuitSem.Signal();
}

bool CDaemon::Daemonize(bool foreground, const std::string& pidPath)
{
    m_PidPath = pidPath;
    if (foreground)
    {
        return true;
    }
    MyPrintf("Daemonizing...");
    // Flushed now so the line reaches its destination before daemon() points standard output at
    // the null device.
    fflush(stdout);
    if (daemon(1, 0) != 0)
    {
        fprintf(stderr, "Failed to daemonize: %s", strerror(errno));
        CreatePidFile();
        return false;
    }
    if (!m_PidPath.empty())
    {
        // For example, "/run/app.pid" gives "/run/app.stderr", and a path without a dot gets
        // ".stderr" appended.
        const std::string::size_type dot = m_PidPath.rfind('.');
        const std::string errorPath =
            (dot == std::string::npos ? m_PidPath : m_PidPath.substr(0, dot)) + ".stderr";
        const int fd = open(errorPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd >= 0)
        {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    CreatePidFile();
    return true;
}

bool CDaemon::CreatePidFile()
{
    if (m_PidPath.empty())
    {
        return false;
    }
    FILE* file = fopen(m_PidPath.c_str(), "w");
    if (file == nullptr)
    {
        return false;
    }
    fprintf(file, "%lu\n", static_cast<unsigned long>(GetProcessId()));
    fclose(file);
    m_PidFileWritten = true;
    return true;
}
} // namespace Zu
