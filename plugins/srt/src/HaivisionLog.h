#ifndef HAIVISION_LOG_H
#define HAIVISION_LOG_H

// Failure lines of one SRT input or output. A connection that keeps failing in the same way
// (a peer that does not answer, a port in use) would repeat its line at every attempt: the gate
// prints a line only when it differs from the last one printed, and forgets it once the
// connection is made, so every change of condition is still seen. Any thread.

#include <mutex>
#include <string>

class HaivisionLog
{
public:
    // Prints `line` through Zu::MyPrintf unless it repeats the last line printed.
    void Print(const std::string& line);
    // The connection works: the next failure is printed whatever it is.
    void Reset();

private:
    std::mutex m_Lock;
    std::string m_Last;
};

#endif
