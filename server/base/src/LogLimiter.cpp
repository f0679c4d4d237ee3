/*
 * Rations one call site's failure lines. Allow counts lines in a fixed window under m_Mutex, and
 * Print writes the held-back count just before the next line it lets out.
 */
#include "LogLimiter.h"

#include "ZuPrintf.h"

#include <chrono>

namespace
{
uint64_t SteadyMilliseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
} // namespace

LogLimiter::LogLimiter(unsigned int burst, uint64_t windowMs, Clock_f clock)
    : m_Burst(burst)
    , m_WindowMs(windowMs)
    , m_Clock(clock ? std::move(clock) : Clock_f(SteadyMilliseconds))
    , m_Started(false)
    , m_WindowStart(0)
    , m_InWindow(0)
    , m_Held(0)
{
}

bool LogLimiter::Allow(uint64_t& held)
{
    // The clock is read before the lock is taken. If it steps back, the unsigned difference wraps
    // to a large value and restarts the window.
    const uint64_t now = m_Clock();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // With burst 5 and a 10000 ms window: calls at 0 to 4 ms pass, a sixth call at 3000 ms is
    // held, and a call at 10000 ms starts a new window and passes with held = 1.
    if (!m_Started || now - m_WindowStart >= m_WindowMs)
    {
        m_Started = true;
        m_WindowStart = now;
        m_InWindow = 0;
    }
    if (m_InWindow >= m_Burst)
    {
        ++m_Held;
        return false;
    }
    ++m_InWindow;
    held = m_Held;
    m_Held = 0;
    return true;
}

void LogLimiter::Print(const std::string& line)
{
    uint64_t held = 0;
    if (!Allow(held))
    {
        return;
    }
    if (held != 0)
    {
        Zu::MyPrintf("(%llu more like the next line were not shown)", static_cast<unsigned long long>(held));
    }
    Zu::MyPrintf("%s", line.c_str());
}
