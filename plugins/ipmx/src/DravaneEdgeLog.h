#ifndef DRAVANE_EDGE_LOG_H
#define DRAVANE_EDGE_LOG_H

// A condition that may repeat with every unit (a dropped unit, an unsupported report) is
// printed once when it starts; when it ends, one line says how often it happened.

#include "ZuPrintf.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Dravane
{
class EdgeLog
{
public:
    // `summary` is a printf format taking the count (unsigned long long) of the run.
    EdgeLog(const char* summary)
        : m_Summary(summary)
    {
    }

    EdgeLog(const EdgeLog&) = delete;
    EdgeLog& operator=(const EdgeLog&) = delete;

    // Counts one occurrence; the first of a run, or one whose text differs from the line
    // printed for the run, prints `line`. True when it printed.
    bool Hit(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_Count;
        if (m_Count != 1 && line == m_Line)
        {
            return false;
        }
        m_Line = line;
        Zu::MyPrintf("%s", line.c_str());
        return true;
    }

    // Ends a run: a run of more than one prints the summary.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Count > 1)
        {
            Zu::MyPrintf(m_Summary, static_cast<unsigned long long>(m_Count));
        }
        m_Count = 0;
        m_Line.clear();
    }

    // Occurrences in the current run.
    uint64_t GetCount() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Count;
    }

private:
    const char* const m_Summary;
    mutable std::mutex m_Lock;
    uint64_t m_Count = 0;
    std::string m_Line;
};
} // namespace Dravane

#endif
