/*
 * Gates repeated failure lines and reports a wrong passphrase once per run of refusals. Each
 * method takes only its own object's lock, and printing happens after that lock is released.
 */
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

void HaivisionPassphraseWatch::Refused(SRT_REJECT_REASON reason, const std::string& peer)
{
    const bool wrong = reason == SRT_REJ_BADSECRET;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_LastWrong = wrong;
        // Other refusals clear m_LastWrong but leave m_Said set, so they do not let the next wrong
        // passphrase be reported again.
        if (!wrong || m_Said)
        {
            return;
        }
        m_Said = true;
    }
    Zu::MyPrintf("%s: wrong passphrase from %s", m_Side, peer.empty() ? "an unknown peer" : peer.c_str());
}

void HaivisionPassphraseWatch::Connected()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Said = false;
    m_LastWrong = false;
}

bool HaivisionPassphraseWatch::IsWrongPassphrase() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_LastWrong;
}
