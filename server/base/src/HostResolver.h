#ifndef HOST_RESOLVER_H
#define HOST_RESOLVER_H

// Host names of remote endpoints to one IPv4 address: through the device's name servers (a
// blocking udns look-up that prints what it followed and found, dig-like), or through the system
// resolver. A remote that neither resolves uses DEFAULT_ADDRESS, which also marks it for
// another try when the name servers or the interface change.

#include "ZuIpAddress.h"

#include <cstddef>
#include <string>

class Logger;

extern const std::string DEFAULT_ADDRESS;

// Looks `name` up against `count` (one or two) name servers, each a dotted IPv4 address or a
// host name. A dotted IPv4 target makes a PTR query, anything else an A query. Returns the
// address in host order (first octet in the top byte), 0 when there is none. Only A records
// whose owner is the asked name or the end of its CNAME chain count. Blocks until the answer
// has been handled or the resolver's tries are used up; every call has a context of its own.
unsigned int DnsGetIp(char** servers, int count, char* name);

// The reading DnsGetIp makes of the answer packet a name server sent for `name` (after the
// resolver matched it to the question): the address in host order, 0 when there is none.
unsigned int DnsReadAnswer(const unsigned char* packet, size_t length, const std::string& name);

// Through the system resolver; a dotted IPv4 host is taken as it is.
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address);

// Through the given name servers (either may be empty). False for a dotted IPv4 host (left in
// `address`), an empty host, no name server, or no address found.
bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, std::string primary,
                        std::string secondary);

// The remote-host sequence of the endpoint records: the name servers first, then the system
// resolver, else DEFAULT_ADDRESS. Successes are logged at debug severity on `log` under the
// record's kind and id. Returns dotted text.
std::string GetRemoteHostIp(const std::string& host, const std::string& primary, const std::string& secondary,
                            Logger& log, const std::string& kind, const std::string& id);

#endif
