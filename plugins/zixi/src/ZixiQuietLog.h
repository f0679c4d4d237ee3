#ifndef ZIXI_QUIET_LOG_H
#define ZIXI_QUIET_LOG_H

// A failure that repeats (an open refused every second, a broken read after every frame) is
// printed when it starts, not every time it comes back: Print prints a line only when it was
// not printed since the last Clear; Clear, called when things work again, lets every line
// through once more. An input's worker prints while its configuration clears: one small lock.

#include "ZuPrintf.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

class ZixiQuietLog
{
public:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Printed.size() < MAX_LINES && m_Printed.insert(line).second)
        {
            Zu::MyPrintf("%s", line);
        }
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Printed.clear();
    }

private:
    static constexpr size_t MAX_LINES = 16;
    std::mutex m_Mutex;
    std::set<std::string> m_Printed;
};

#endif
