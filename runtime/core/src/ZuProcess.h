#ifndef ZU_PROCESS_H
#define ZU_PROCESS_H

#include "ZuSemaphore.h"

#include <string>

namespace Zu
{
// Process lifetime: SIGINT and SIGTERM become a quit signal that the main thread waits for in
// Block(), and the process can become a daemon with a pid file and a file for its standard error.
class CDaemon
{
public:
    // Installs the quit handlers only.
    CDaemon();
    // Installs the quit handlers, then Daemonize(foreground, pidPath).
    CDaemon(bool foreground, const std::string& pidPath);
    // Removes the pid file if this object wrote one.
    virtual ~CDaemon();

    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    // Makes HandleSignal the handler of SIGINT and SIGTERM for the whole process.
    static void SetupSigHandlers();
    // Adds one quit; safe in a signal handler.
    static void HandleSignal(int signal);

    // Waits for a quit. True when one was taken; false when another signal interrupted the wait
    // (a quit handled on this very thread does that too, and then stays pending).
    bool Block();
    // Takes a pending quit without waiting.
    bool CheckQuit();
    // Adds a quit as a signal would.
    bool Quit();

    // In foreground mode only stores the pid path. Otherwise detaches from the terminal (standard
    // streams to the null device, working directory kept); with a pid path, standard error goes
    // to the pid path cut before its last "." followed by ".stderr" and the pid file is written.
    bool Daemonize(bool foreground, const std::string& pidPath);
    // Writes the process id and a newline to the pid path; false without a path or when it
    // cannot be written.
    bool CreatePidFile();

    // Quits of the whole process; each SIGINT, SIGTERM or Quit() adds one.
    static CSemaphore m_QuitSem;

private:
    std::string m_PidPath;
    bool m_PidFileWritten;
};
} // namespace Zu

#endif
