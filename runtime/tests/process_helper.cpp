// A small program for the process lifetime tests:
//   runtime_process_helper foreground <ready-file>
//     runs like the server's main: quit handlers, a schedule thread, then blocks until SIGINT or
//     SIGTERM, stops the thread and exits 0 (3 when the wait ended without a quit).
//   runtime_process_helper daemon <pid-path or ""> <note-file>
//     becomes a daemon, writes a line to standard error and its pid to <note-file>, then blocks
//     until a quit and exits 0.
#include "ZuProcess.h"
#include "ZuSchedule.h"
#include "ZuThread.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
class CTicker
{
public:
    void Tick()
    {
        ++m_Ticks;
    }
    unsigned long m_Ticks = 0;
};

bool WriteFile(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".tmp";
    FILE* file = fopen(temp.c_str(), "w");
    if (file == nullptr)
    {
        return false;
    }
    fputs(text.c_str(), file);
    fclose(file);
    return rename(temp.c_str(), path.c_str()) == 0;
}

int Foreground(const std::string& readyFile)
{
    Zu::CDaemon daemon(true, "");
    Zu::CSchedule schedule;
    CTicker ticker;
    Zu::CSchedule::CEvent tick = schedule.AddEvent(Zu::MakeFunctor<&CTicker::Tick>(&ticker), 10, true);
    Zu::CThread thread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler",
                       Zu::CThread::GetPriority());
    thread.Run();
    if (!WriteFile(readyFile, "ready\n"))
    {
        return 2;
    }
    // A quit handled on this thread interrupts the wait and stays pending.
    const bool quit = daemon.Block() || daemon.CheckQuit();
    schedule.CancelAndWait(tick);
    if (!thread.Cancel())
    {
        return 4;
    }
    return quit ? 0 : 3;
}

int Daemon(const std::string& pidPath, const std::string& noteFile)
{
    Zu::CDaemon daemon(false, pidPath);
    fprintf(stderr, "helper error line\n");
    fflush(stderr);
    if (!WriteFile(noteFile, std::to_string(getpid()) + "\n"))
    {
        return 2;
    }
    while (!daemon.Block() && !daemon.CheckQuit())
    {
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "foreground") == 0)
    {
        return Foreground(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "daemon") == 0)
    {
        return Daemon(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: %s foreground <ready-file> | daemon <pid-path> <note-file>\n", argv[0]);
    return 1;
}
