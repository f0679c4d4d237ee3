/*
 * Sends every thread creation through one replaceable starter and turns failures into return
 * values instead of throws. StartThreadWith copies the starter under its mutex, calls it or the
 * making directly, maps exceptions to error numbers, and logs only when the shared failing flag
 * flips. CEnsuredThread builds on CThread to make its thread again on a later Ensure until Cancel,
 * and CStartPace limits how often a busy path retries.
 */
#include "ZuThreadStart.h"

#include "ZuPrintf.h"
#include "ZuSchedule.h"
#include "ZuThread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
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
    // Allocated once and never freed, like the starter, so the lock stays usable while the
    // process's statics are destroyed.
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
            // Copied under the lock and called outside it, so a slow starter does not block
            // SetThreadStarter or other starts.
            starter = Starter();
        }
        error = starter ? starter(make) : make();
    }
    catch (const std::system_error& thrown)
    {
        // A system_error carrying code 0 still counts as a refusal, reported as EAGAIN.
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
        // The relaxed load keeps the usual success path from writing; the exchange lets only one
        // of several concurrent successes log the recovery.
        if (g_Failing.load(std::memory_order_relaxed) && g_Failing.exchange(false))
        {
            MyPrintf("Threads can be made again (%s)", what != nullptr ? what : "");
        }
        return true;
    }
    // The exchange returns the old flag, so only the first failure after a success is logged.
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

bool CStartPace::Due()
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = m_LastMs.load();
    // The first call is due because m_LastMs starts far in the past; with a period of 100 and last
    // 1000, now 1099 is not due, now 1100 is, and only the caller whose compare-exchange wins
    // claims it.
    return now - last >= static_cast<int64_t>(m_PeriodMs) && m_LastMs.compare_exchange_strong(last, now);
}

CEnsuredThread::CEnsuredThread(const CFunctor<bool()>& body, const std::string& name)
    : m_Body(body)
    , m_Name(name)
{
}

CEnsuredThread::~CEnsuredThread()
{
    Cancel();
}

bool CEnsuredThread::Ensure()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Cancelled)
    {
        return false;
    }
    if (m_pThread && m_pThread->IsValid())
    {
        return true;
    }
    m_pThread.reset(new CThread(m_Body, m_Name, CThread::GetPriority()));
    if (!m_pThread->IsValid())
    {
        m_pThread.reset();
        return false;
    }
    m_pThread->Run();
    return true;
}

bool CEnsuredThread::IsMade() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pThread && m_pThread->IsValid();
}

void CEnsuredThread::Cancel()
{
    std::unique_ptr<CThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Cancelled = true;
        // Swapped out under the lock and cancelled outside it, so a body calling Ensure meanwhile
        // takes the mutex, sees m_Cancelled and returns false.
        thread.swap(m_pThread);
    }
    if (thread)
    {
        thread->Cancel();
    }
}

CScheduleThread::CScheduleThread(CSchedule& schedule, const std::string& name)
    : CEnsuredThread(MakeFunctor<&CSchedule::ProcessSchedule>(&schedule), name)
{
}
} // namespace Zu
