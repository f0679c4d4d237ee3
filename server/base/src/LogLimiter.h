#ifndef LOG_LIMITER_H
#define LOG_LIMITER_H

// Keeps a failure that can repeat on every packet or frame from flooding the console: within a
// window, the first `burst` lines of one call site go out and the rest are counted; the next
// line that goes out after that is preceded by how many were held back. The clock is
// injectable (milliseconds) so that tests set the time.
//
// One limiter per call site. Safe from several threads; it is meant for failure paths only.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class LogLimiter
{
public:
    typedef std::function<uint64_t()> Clock_f;

    static constexpr unsigned int DEFAULT_BURST = 5;
    static constexpr uint64_t DEFAULT_WINDOW_MS = 10000;

    explicit LogLimiter(unsigned int burst = DEFAULT_BURST, uint64_t windowMs = DEFAULT_WINDOW_MS,
                        Clock_f clock = nullptr);

    // True when a line may go out now; `held` is then the number of lines held back since the
    // last one that went out (0 mostly).
    bool Allow(uint64_t& held);

    // Zu::MyPrintf of the line when Allow lets it out, after a line saying how many were held
    // back when there were any.
    void Print(const std::string& line);

private:
    const unsigned int m_Burst;
    const uint64_t m_WindowMs;
    Clock_f m_Clock;
    std::mutex m_Mutex;
    bool m_Started;
    uint64_t m_WindowStart;
    unsigned int m_InWindow;
    uint64_t m_Held;
};

#endif
