#ifndef ZIXI_QUIET_LOG_H
#define ZIXI_QUIET_LOG_H

// A failure that repeats (an open refused every second, a broken read after every frame) is
// printed when it starts, not every time it comes back: Print prints a line only when it was
// not printed since the last Clear; Clear, called when things work again, lets every line
// through once more. No lock: each object is used by one thread at a time.

#include "ZuPrintf.h"

#include <cstdarg>
#include <cstdio>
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
        if (m_Printed.size() < MAX_LINES && m_Printed.insert(line).second)
        {
            Zu::MyPrintf("%s", line);
        }
    }

    void Clear()
    {
        m_Printed.clear();
    }

private:
    static constexpr size_t MAX_LINES = 16;
    std::set<std::string> m_Printed;
};

#endif
