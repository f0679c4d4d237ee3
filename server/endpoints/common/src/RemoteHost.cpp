#include "RemoteHost.h"

#include "UrlText.h"

RemoteHost::RemoteHost(Logger& logger, const std::string& kind, const std::string& id)
    : m_Logger(logger)
    , m_Kind(kind)
    , m_Id(id)
{
}

void RemoteHost::Log(const std::string& message)
{
    m_Logger.Debug(message, m_Kind, m_Id, Logger::SEVERITY_DEBUG, "");
}

bool RemoteHost::Resolve(const std::string& host, const std::string& primary, const std::string& secondary)
{
    std::string address;
    if (!UrlText::IsHostName(host))
    {
        if (host != m_Host || m_Address.empty())
        {
            Log("The remote host (" + UrlText::PrintableText(host) + ") is not a host name, DEFAULT_ADDRESS: " +
                DEFAULT_ADDRESS + ".");
        }
        address = DEFAULT_ADDRESS;
    }
    else
    {
        address = GetRemoteHostIp(host, primary, secondary, m_Logger, m_Kind, m_Id);
        if (address == DEFAULT_ADDRESS)
        {
            Log("Get host:" + host + " fail, DEFAULT_ADDRESS: " + DEFAULT_ADDRESS + ".");
        }
    }
    m_Host = host;
    if (address == m_Address)
    {
        return false;
    }
    m_Address = address;
    Log("Update remote host(" + UrlText::PrintableText(host) + ") with ip(" + address + ").");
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
