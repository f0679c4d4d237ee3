#include "ZuThreadStart.h"

#include "ZuPrintf.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace Zu
{
namespace
{
// Set while making threads fails: the edges of that condition are what gets logged.
std::atomic<bool> g_Failing{false};

std::mutex& StarterMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: threads may still be started while the process's statics go.
ThreadStarter_t& Starter()
{
    static ThreadStarter_t* const starter = new ThreadStarter_t;
    return *starter;
}
} // namespace

void NoteThreadStart(bool made, const char* what, const char* reason)
{
    if (made)
    {
        if (g_Failing.load(std::memory_order_relaxed) && g_Failing.exchange(false))
        {
            MyPrintf("Threads can be made again (%s)", what != nullptr ? what : "");
        }
    }
    else if (!g_Failing.exchange(true))
    {
        MyPrintf("Threads cannot be made (%s: %s)", what != nullptr ? what : "",
                 reason != nullptr ? reason : "");
    }
}

bool StartThread(std::thread& thread, const char* what, ThreadBody_t body)
{
    std::string reason = "no thread";
    try
    {
        ThreadStarter_t starter;
        {
            std::lock_guard<std::mutex> lock(StarterMutex());
            starter = Starter();
        }
        thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
    }
    catch (const std::system_error& error)
    {
        reason = error.code().message();
    }
    catch (const std::exception& error)
    {
        reason = error.what();
    }
    const bool made = thread.joinable();
    NoteThreadStart(made, what, reason.c_str());
    return made;
}

void SetThreadStarter(ThreadStarter_t starter)
{
    std::lock_guard<std::mutex> lock(StarterMutex());
    Starter() = std::move(starter);
}
} // namespace Zu
