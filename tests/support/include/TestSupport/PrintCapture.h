#pragma once
// The lines a program prints through Zu::MyPrintf, kept for the test to read and still echoed to
// standard output. One per process: the hook is set once, before any thread logs, and stays.

#include "ZuPrintf.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{
// The lines printed through Zu::MyPrintf, still echoed to standard output. One per process.
class PrintCapture
{
public:
    static PrintCapture& Instance()
    {
        static PrintCapture capture;
        return capture;
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lines;
    }

    // Lines that begin with `prefix`.
    size_t CountStartingWith(const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& line : Lines())
        {
            n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lines.clear();
    }

private:
    PrintCapture()
    {
        Zu::Init(&Hook);
    }

    static int Hook(const char* format, ...)
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        fputs(text, stdout);
        std::string line(text);
        while (!line.empty() && line.back() == '\n')
        {
            line.pop_back();
        }
        PrintCapture& self = Instance();
        std::lock_guard<std::mutex> lock(self.m_Lock);
        self.m_Lines.push_back(line);
        return n;
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};
} // namespace TestSupport
