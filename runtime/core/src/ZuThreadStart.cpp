#include "ZuThreadStart.h"

#include "ZuPrintf.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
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

bool StartThreadWith(const char* what, const ThreadMaking_t& make)
{
    int error = EAGAIN;
    try
    {
        ThreadStarter_t starter;
        {
            std::lock_guard<std::mutex> lock(StarterMutex());
            starter = Starter();
        }
        error = starter ? starter(make) : make();
    }
    catch (const std::system_error& thrown)
    {
        error = thrown.code().value() != 0 ? thrown.code().value() : EAGAIN;
    }
    catch (const std::bad_alloc&)
    {
        error = ENOMEM;
    }
    catch (const std::exception&)
    {
        error = EAGAIN;
    }
    if (error == 0)
    {
        if (g_Failing.load(std::memory_order_relaxed) && g_Failing.exchange(false))
        {
            MyPrintf("Threads can be made again (%s)", what != nullptr ? what : "");
        }
        return true;
    }
    if (!g_Failing.exchange(true))
    {
        MyPrintf("Threads cannot be made (%s: %s)", what != nullptr ? what : "",
                 std::error_code(error, std::generic_category()).message().c_str());
    }
    return false;
}

bool StartThread(std::thread& thread, const char* what, ThreadBody_t body)
{
    return StartThreadWith(what, [&] {
               thread = std::thread(std::move(body));
               return 0;
           }) &&
           thread.joinable();
}

void SetThreadStarter(ThreadStarter_t starter)
{
    std::lock_guard<std::mutex> lock(StarterMutex());
    Starter() = std::move(starter);
}
} // namespace Zu
