#ifndef NETWORK_BINDING_H
#define NETWORK_BINDING_H

// What an endpoint record knows of the network under its links, kept up to date in one place
// for every kind: each link names an interface (or none) and a remote host (or none); the
// binding follows the interface's device, link, status and configuration records and the
// device's name servers, and resolves the host, and hands the record one view per link.
//
// - Interface records may come before or after the record, go, come back, change address, MAC,
//   name or name servers: the view follows each change, and the record hears of it.
// - A host is resolved off the configuration path (AsyncResolver), within the resolve timeout,
//   with the link's name servers (its interface's, or the device's for a binding that says so),
//   then the system resolver. Until a host name has an answer the link is held: its view says
//   so (HostHeld) and the record hands the link to no transport, so nothing is ever sent
//   towards a host the server cannot name. Records and status show DEFAULT_ADDRESS ("1.0.0.1")
//   for it meanwhile, the mark of an unresolved host; it is never an address to send to.
// - A host that does not resolve is looked up again on its own, after a pause that doubles from
//   a second up to a minute, and at once when its name servers or the device's change (a fresh
//   start: the pauses from a second again); said when it starts failing and when it resolves,
//   not at every try. A host that resolved is not looked up again unless it changes. An answer
//   for a host that has changed since, or for a link removed since, is dropped; a failed answer
//   always holds the link.
//
// The record gives its configuration lock; every view change happens under it. SetLinks runs on
// the configuration path with the lock held and never waits. A change that comes from outside
// (interface records, device records, a resolver's answer) runs `changed` under the lock on the
// thread it came on (the stream reader, or a resolver thread): the record hands the new views to
// its worker there.
//
// Stop (also run by the destructor) must be called without the configuration lock: it waits
// for a resolver answer being delivered, also one of a look-up the binding gave up earlier (its
// host changed while the answer waited for the lock). After it nothing calls `changed` again and
// no answer reaches the binding.

#include "EndpointDbBase.h"

#include "AsyncResolver.h"
#include "DeviceManager.h"

#include "device-status-event.pb.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class NetworkBinding
{
public:
    typedef EndpointDbBase::NetworkInfo_t NetworkInfo_t;

    // Whose name servers resolve the links' hosts.
    enum NameServers_e
    {
        NAME_SERVERS_INTERFACE, // the link's interface's configuration record
        NAME_SERVERS_DEVICE,    // the device's status record
    };

    // What moved a view: interface records, the device's name servers, or a host's answer.
    enum Cause_e
    {
        CAUSE_INTERFACE,
        CAUSE_DEVICE,
        CAUSE_HOST,
    };
    typedef std::function<void(Cause_e)> Changed_t;

    struct Link_t
    {
        std::string interfaceId; // empty: the link has no interface
        std::string host;        // empty: nothing to resolve
        bool operator==(const Link_t& other) const
        {
            return interfaceId == other.interfaceId && host == other.host;
        }
    };

    struct View_t
    {
        // The interface's records are there and usable; `info` is what they say.
        bool found = false;
        NetworkInfo_t info;
        // The name servers the host is resolved with.
        std::string primary;
        std::string secondary;
        std::string host;
        // The host's address as dotted text: empty without a host, DEFAULT_ADDRESS while it does
        // not resolve (or until its first answer).
        std::string address;
        // `address` is the host's: a dotted host, or a name that resolved.
        bool resolved = false;

        bool operator==(const View_t& other) const
        {
            return found == other.found && info == other.info && primary == other.primary &&
                   secondary == other.secondary && host == other.host && address == other.address &&
                   resolved == other.resolved;
        }
        bool operator!=(const View_t& other) const
        {
            return !(*this == other);
        }
        // The link can be used: its interface was found (a link without interface always can).
        bool Usable(const Link_t& link) const
        {
            return link.interfaceId.empty() || found;
        }
        // A host is named but has no address: nothing may be sent towards the link (its address
        // is only the mark of an unresolved host).
        bool HostHeld() const
        {
            return !host.empty() && !resolved;
        }
    };

    // The lines a kind writes about a link's host. An empty text writes no line; in a text
    // "<host>" stands for the host (cut to a printable length), "<address>" for its address, and
    // "<link>" for " of link N" (N counted from 1).
    struct HostTexts_t
    {
        // A new text that is no host name (it is left at DEFAULT_ADDRESS).
        std::string notHostName = "The remote host (<host>) is not a host name, DEFAULT_ADDRESS: <address>.";
        // Every answer of a host name that no resolver found.
        std::string failed = "Get host:<host> fail, DEFAULT_ADDRESS: <address>.";
        // A host name that ends at DEFAULT_ADDRESS: once per host, where `failed` speaks at the
        // first failed answer after each change.
        std::string unresolved = "The remote host <host><link> does not resolve; nothing is sent to it until it does "
                                 "(looked up again at least once a minute, and when name servers change).";
        // The address changed.
        std::string updated = "Update remote host(<host>) with ip(<address>).";
        // A host whose failure was said resolves (on a later try, or with other name servers);
        // not a host that took the place of one that failed.
        std::string resolvedLate = "The remote host <host><link> resolves now, to <address>; the link is configured.";
        // Severity of notHostName and unresolved; the others are progress (5).
        Logger::Severity problemSeverity = Logger::SEVERITY_DEBUG;
    };

    struct Options_t
    {
        EndpointDbBase::NetworkLookup_e lookup = EndpointDbBase::NETWORK_LOOKUP_LINK;
        NameServers_e nameServers = NAME_SERVERS_INTERFACE;
        HostTexts_t texts;
        // Every interface's change reaches `changed`, not only those of the links (a kind that
        // spreads over all of the device's interfaces).
        bool followEveryInterface = false;
        // The resolver (the process's when null).
        AsyncResolver* resolver = nullptr;
        // The pause before a host that did not resolve is looked up again, doubled after each
        // failed try up to the longest, and from the first again once the host or its name
        // servers change (tests shorten them).
        std::chrono::milliseconds retryFirst{1000};
        std::chrono::milliseconds retryLongest{60000};
    };

    NetworkBinding(EndpointDbBase& record, Logger& logger, std::recursive_mutex& configMutex, ServerContext& context,
                   const Options_t& options, const Changed_t& changed);
    ~NetworkBinding();

    NetworkBinding(const NetworkBinding&) = delete;
    NetworkBinding& operator=(const NetworkBinding&) = delete;

    // The links of the record, in order (under the configuration lock). Unchanged links keep
    // their views and look-ups; true when a view changed.
    bool SetLinks(const std::vector<Link_t>& links);
    // The same for a record of one link.
    bool SetLink(const std::string& interfaceId, const std::string& host = std::string())
    {
        return SetLinks({Link_t{interfaceId, host}});
    }

    size_t Size() const
    {
        return m_Links.size();
    }
    const Link_t& GetLink(size_t i) const
    {
        return m_Links[i];
    }
    const View_t& GetView(size_t i) const
    {
        return m_Views[i];
    }
    bool IsUsable(size_t i) const
    {
        return m_Views[i].Usable(m_Links[i]);
    }
    // True while a look-up of link i's host is in flight (not while it waits to be tried again).
    bool IsResolving(size_t i) const
    {
        return m_Hosts[i].ticket != nullptr && !m_Hosts[i].retrying;
    }
    // Link i names a host that has no address yet: it must not be used.
    bool IsHeld(size_t i) const
    {
        return m_Views[i].HostHeld();
    }

    void Stop();

private:
    struct Host_t
    {
        // The look-up the answers must belong to (from m_Generation).
        uint64_t generation = 0;
        AsyncResolver::Ticket_t ticket;
        // The ticket is a later try of a host that failed, waiting in the resolver for its time.
        bool retrying = false;
        // Failed answers in a row for the host since it or its name servers last changed.
        unsigned failures = 0;
        // The host whose failure was said, so that it is said once (cleared when the link names
        // another host).
        std::string unresolvedSaid;
        std::string notHostNameSaid;
    };

    void OnInterface(const std::string& interfaceId);
    void OnDevice(const QorProto::DeviceStatusEvent& event);
    // The interface part of link i's view from the records; true when it changed.
    bool LookUp(size_t i, View_t& view);
    // Recomputes every link's interface part; hosts left unresolved whose name servers changed
    // (or all unresolved ones when `retry`) are asked again. True when a view changed.
    bool Refresh(bool retry);
    // Starts resolving link i's host as it stands in its view.
    void Resolve(size_t i);
    // Asks the resolver for link i's host, after `delay`.
    void Submit(size_t i, std::chrono::milliseconds delay);
    // Gives up link i's look-up; its ticket is kept for Stop (an answer may be on its way).
    void GiveUp(Host_t& host);
    void Answer(size_t i, uint64_t generation, const RemoteHostResult_t& result);
    void Say(const std::string& text, size_t i, const std::string& host, const std::string& address,
             Logger::Severity severity);

    EndpointDbBase& m_Record;
    Logger& m_Logger;
    std::recursive_mutex& m_ConfigMutex;
    NetworkManager& m_NetworkManager;
    DeviceManager& m_DeviceManager;
    const Options_t m_Options;
    AsyncResolver& m_Resolver;
    const Changed_t m_Changed;
    bool m_Stopped = false;
    bool m_Subscribed = false;
    // The last look-up's number: one count for every link the binding ever had.
    uint64_t m_Generation = 0;

    std::vector<Link_t> m_Links;
    std::vector<View_t> m_Views;
    std::vector<Host_t> m_Hosts;
    // Tickets given up whose answer may still be on its way to the binding.
    std::vector<AsyncResolver::Ticket_t> m_GivenUp;
    // Per link: the interface had no configuration record when last looked up (said once).
    std::vector<bool> m_NoDnsSaid;
    QorProto::NetworkNameserver m_DeviceNameServers;
};

#endif
