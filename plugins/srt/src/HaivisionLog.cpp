#include "HaivisionLog.h"

#include "ZuPrintf.h"

void HaivisionLog::Print(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (line == m_Last)
        {
            return;
        }
        m_Last = line;
    }
    Zu::MyPrintf("%s", line.c_str());
}

void HaivisionLog::Reset()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Last.clear();
}
