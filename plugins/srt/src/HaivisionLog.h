#ifndef HAIVISION_LOG_H
#define HAIVISION_LOG_H

// Failure lines of one SRT input or output. A connection that keeps failing in the same way
// (a peer that does not answer, a port in use) would repeat its line at every attempt: the gate
// prints a line only when it differs from the last one printed, and forgets it once the
// connection is made, so every change of condition is still seen. Any thread.

#include <srt/srt.h>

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

// Whether the connection attempts of one SRT input or output fail on a wrong passphrase (a
// peer's that differs, or one a peer needs and this side lacks). The first attempt refused for
// it says so in one line naming the peer, never the passphrase; no further line comes until a
// connection proves a passphrase right or a new configuration brings another one, however often
// the peer tries again, and attempts that fail otherwise in between (a peer that does not
// answer for a while) do not count as a new start. Whether the last attempt failed on the
// passphrase is the status's. Any thread.
class HaivisionPassphraseWatch
{
public:
    // `side`: "SRT input" or "SRT output", the start of the line.
    explicit HaivisionPassphraseWatch(const char* side)
        : m_Side(side)
    {
    }

    void Refused(SRT_REJECT_REASON reason, const std::string& peer);
    // A connection was made, or a configuration replaced the connection: the next wrong
    // passphrase is said again.
    void Connected();
    void Configured()
    {
        Connected();
    }
    // The last attempt was refused for the passphrase.
    bool IsWrongPassphrase() const;

private:
    const char* const m_Side;
    mutable std::mutex m_Lock;
    bool m_Said = false;
    bool m_LastWrong = false;
};

#endif
