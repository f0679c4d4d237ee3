#ifndef HOST_RESOLVER_H
#define HOST_RESOLVER_H

// Host names of remote endpoints to one IPv4 address: through the device's name servers (a
// udns look-up that prints what it followed and found, dig-like), or through the system
// resolver. A remote that neither resolves uses DEFAULT_ADDRESS, which also marks it for
// another try when the name servers or the interface change.
//
// Every look-up is bounded: a name's whole sequence (name servers, then the system resolver)
// takes at most the resolve timeout (GetResolveTimeoutMs, DEFAULT_RESOLVE_TIMEOUT_MS unless
// set), whatever the name servers do. The calls here still block their caller for up to that
// long: endpoints resolve through AsyncResolver, never on the configuration path.

#include "ZuIpAddress.h"

#include <cstddef>
#include <string>

class Logger;

extern const std::string DEFAULT_ADDRESS;

// The bound of one name's look-up unless set otherwise.
constexpr int DEFAULT_RESOLVE_TIMEOUT_MS = 4000;
// The bound for the process (at least 1 ms); read by every look-up that starts after the call.
void SetResolveTimeoutMs(int milliseconds);
int GetResolveTimeoutMs();

// Looks `name` up against `count` (one or two) name servers, each a dotted IPv4 address or a
// host name. A dotted IPv4 target makes a PTR query, anything else an A query. Returns the
// address in host order (first octet in the top byte), 0 when there is none. Only A records
// whose owner is the asked name or the end of its CNAME chain count. Blocks until the answer
// has been handled, the resolver's tries are used up or `timeoutMs` (the resolve timeout when not
// given) has passed; every call has a context of its own.
unsigned int DnsGetIp(char** servers, int count, char* name);
unsigned int DnsGetIp(char** servers, int count, char* name, int timeoutMs);

// The reading DnsGetIp makes of the answer packet a name server sent for `name` (after the
// resolver matched it to the question): the address in host order, 0 when there is none.
unsigned int DnsReadAnswer(const unsigned char* packet, size_t length, const std::string& name);

// Through the system resolver; a dotted IPv4 host is taken as it is. getaddrinfo runs on a
// thread of its own that the call waits for at most `timeoutMs` (the resolve timeout when not
// given); a look-up given up on finishes alone, and while eight run, further calls fail at once.
// A `retry` (a later try of a name that did not resolve) fails at once already while four run:
// names that keep failing behind a silent name server, whose look-ups outlive their callers,
// leave the other four to first look-ups of other names.
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address);
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, int timeoutMs, bool retry = false);

// Through the given name servers (either may be empty). False for a dotted IPv4 host (left in
// `address`), an empty host, no name server, or no address found.
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, std::string primary,
                        std::string secondary);
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, std::string primary,
                        std::string secondary, int timeoutMs);

// What the remote-host sequence found, and where.
struct RemoteHostResult_t
{
    enum Source_e
    {
        SOURCE_NONE,         // nothing resolved it: DEFAULT_ADDRESS
        SOURCE_NAME_SERVERS, // the given name servers
        SOURCE_SYSTEM,       // the system resolver (or a dotted IPv4 host)
    };
    std::string address;
    Source_e source = SOURCE_NONE;
};

// The remote-host sequence without its log lines, within `timeoutMs` in all: the name servers
// (when either is given) get three quarters of it, the system resolver what is left and at least
// a quarter. A `retry` asks the system resolver as one (GetIpAddressByHost).
RemoteHostResult_t ResolveRemoteHost(const std::string& host, const std::string& primary,
                                     const std::string& secondary, int timeoutMs, bool retry = false);
// The success line of a result at debug severity ("Get host:... success, got ip: ..."); nothing
// for SOURCE_NONE.
void LogRemoteHostResult(const RemoteHostResult_t& result, const std::string& host, const std::string& primary,
                         const std::string& secondary, Logger& log, const std::string& kind, const std::string& id);

// The remote-host sequence of the endpoint records: the name servers first, then the system
// resolver, else DEFAULT_ADDRESS. Successes are logged at debug severity on `log` under the
// record's kind and id. Returns dotted text.
std::string GetRemoteHostIp(const std::string& host, const std::string& primary, const std::string& secondary,
                            Logger& log, const std::string& kind, const std::string& id);

#endif
