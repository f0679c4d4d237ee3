#ifndef REMOTE_HOST_H
#define REMOTE_HOST_H

// The address of a record's remote host, found the way every endpoint record finds it: the name
// servers it is given (its interface's or the device's), then the system resolver, else
// DEFAULT_ADDRESS ("1.0.0.1"). A host left at DEFAULT_ADDRESS is resolved again by
// RetryIfUnresolved, which a record calls when its name servers change.
//
// Only host names a resolver may be asked (UrlText::IsHostName) reach the resolvers; anything
// else is logged once per new text and left at DEFAULT_ADDRESS. Log lines go through the
// record's logger under its kind and id, with the host cut to a printable length. What a kind
// says about its remote host is its own (Texts_t); the resolvers' success lines are the same for
// every kind.
//
// One thread at a time (the record's configuration path).

#include "HostResolver.h"
#include "Logger.h"

#include <string>

class RemoteHost
{
public:
    // The lines of a kind. An empty text writes no line; in a text "<host>" stands for the host
    // and "<address>" for the address it got.
    struct Texts_t
    {
        // A new text that is no host name (it is left at DEFAULT_ADDRESS).
        std::string notHostName = "The remote host (<host>) is not a host name, DEFAULT_ADDRESS: <address>.";
        // Every try of a host name that no resolver found.
        std::string failed = "Get host:<host> fail, DEFAULT_ADDRESS: <address>.";
        // A host name that ends at DEFAULT_ADDRESS when it did not before (a new host, or one that
        // resolved until now): once, where `failed` speaks on every try.
        std::string unresolved;
        // The address changed.
        std::string updated = "Update remote host(<host>) with ip(<address>).";
        // Severity of notHostName and unresolved; the others are progress (5).
        Logger::Severity problemSeverity = Logger::SEVERITY_DEBUG;
    };

    // With the texts of the media kinds (the defaults above), or with a kind's own.
    RemoteHost(Logger& logger, const std::string& kind, const std::string& id);
    RemoteHost(Logger& logger, const std::string& kind, const std::string& id, const Texts_t& texts);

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
    void Log(const std::string& text, const std::string& host, const std::string& address,
             Logger::Severity severity = Logger::SEVERITY_DEBUG);

    Logger& m_Logger;
    std::string m_Kind;
    std::string m_Id;
    Texts_t m_Texts;
    std::string m_Host;
    std::string m_Address;
};

#endif
