/*
 * Resolves a record's remote host to an address and logs what happened with the kind's own texts.
 * Resolve picks the address, compares it with the one held, and keeps both host and address.
 * RetryIfUnresolved repeats this for a held host name left at DEFAULT_ADDRESS. After Clear, the
 * next Resolve counts as new.
 */
#include "RemoteHost.h"

#include "UrlText.h"

RemoteHost::RemoteHost(Logger& logger, const std::string& kind, const std::string& id)
    : RemoteHost(logger, kind, id, Texts_t())
{
}

RemoteHost::RemoteHost(Logger& logger, const std::string& kind, const std::string& id, const Texts_t& texts)
    : m_Logger(logger)
    , m_Kind(kind)
    , m_Id(id)
    , m_Texts(texts)
{
}

void RemoteHost::Log(const std::string& text, const std::string& host, const std::string& address,
                     Logger::Severity severity)
{
    if (text.empty())
    {
        return;
    }
    std::string message;
    for (size_t at = 0; at < text.size();)
    {
        if (text.compare(at, 6, "<host>") == 0)
        {
            message += UrlText::PrintableText(host);
            at += 6;
        }
        else if (text.compare(at, 9, "<address>") == 0)
        {
            message += address;
            at += 9;
        }
        else
        {
            message += text[at++];
        }
    }
    m_Logger.Debug(message, m_Kind, m_Id, severity, "");
}

bool RemoteHost::Resolve(const std::string& host, const std::string& primary, const std::string& secondary)
{
    std::string address;
    if (!UrlText::IsHostName(host))
    {
        address = DEFAULT_ADDRESS;
        // Logged only for a new text or when no address is held yet, so repeated tries stay quiet.
        if (host != m_Host || m_Address.empty())
        {
            Log(m_Texts.notHostName, host, address, m_Texts.problemSeverity);
        }
    }
    else
    {
        address = GetRemoteHostIp(host, primary, secondary, m_Logger, m_Kind, m_Id);
        if (address == DEFAULT_ADDRESS)
        {
            Log(m_Texts.failed, host, address);
            if (host != m_Host || m_Address != DEFAULT_ADDRESS)
            {
                Log(m_Texts.unresolved, host, address, m_Texts.problemSeverity);
            }
        }
    }
    m_Host = host;
    if (address == m_Address)
    {
        // An unchanged address returns false with no updated line, even when the host text
        // changed.
        return false;
    }
    m_Address = address;
    Log(m_Texts.updated, host, address);
    return true;
}

bool RemoteHost::RetryIfUnresolved(const std::string& primary, const std::string& secondary)
{
    if (!IsUnresolved() || !UrlText::IsHostName(m_Host))
    {
        return false;
    }
    return Resolve(m_Host, primary, secondary);
}

void RemoteHost::Clear()
{
    m_Host.clear();
    m_Address.clear();
}
