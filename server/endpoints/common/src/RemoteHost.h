#ifndef REMOTE_HOST_H
#define REMOTE_HOST_H

// The address of a record's remote host, found the way every endpoint record finds it: the name
// servers it is given (its interface's or the device's), then the system resolver, else
// DEFAULT_ADDRESS ("1.0.0.1"). A host left at DEFAULT_ADDRESS is resolved again by
// RetryIfUnresolved, which a record calls when its name servers change.
//
// Only host names a resolver may be asked (UrlText::IsHostName) reach the resolvers; anything
// else is logged once per new text and left at DEFAULT_ADDRESS. Log lines go through the
// record's logger under its kind and id, severity 5, with the host cut to a printable length.
//
// One thread at a time (the record's configuration path).

#include "HostResolver.h"
#include "Logger.h"

#include <string>

class RemoteHost
{
public:
    RemoteHost(Logger& logger, const std::string& kind, const std::string& id);

    // Resolves `host` with the name servers (either may be empty); true when the address
    // differs from the one held before, which is then logged "Update remote host(<host>) with
    // ip(<address>).".
    bool Resolve(const std::string& host, const std::string& primary, const std::string& secondary);
    // Resolves the held host again when it is at DEFAULT_ADDRESS; true when the address changed.
    bool RetryIfUnresolved(const std::string& primary, const std::string& secondary);
    // Forgets host and address.
    void Clear();

    const std::string& GetHost() const
    {
        return m_Host;
    }
    // Dotted decimal without padding; empty before the first Resolve.
    const std::string& GetAddress() const
    {
        return m_Address;
    }
    bool IsUnresolved() const
    {
        return m_Address == DEFAULT_ADDRESS;
    }

private:
    void Log(const std::string& message);

    Logger& m_Logger;
    const std::string m_Kind;
    const std::string m_Id;
    std::string m_Host;
    std::string m_Address;
};

#endif
