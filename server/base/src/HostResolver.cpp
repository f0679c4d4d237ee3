#include "HostResolver.h"

#include "Logger.h"
#include "ZuThreadStart.h"

#include <udns.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <type_traits>
#include <vector>

const std::string DEFAULT_ADDRESS = "1.0.0.1";

namespace
{
// One question: the target as given, the target as a DNS name and the query type.
struct Query_t
{
    std::string target;
    dnsc_t dn[DNS_MAXDN];
    int type;
};

// The state of one DnsGetIp call, reached by the answer handler through its user argument.
struct Lookup_t
{
    Query_t* query;
    unsigned int result;
    bool pending;
};

struct ContextDeleter_t
{
    void operator()(dns_ctx* ctx) const
    {
        dns_free(ctx);
    }
};
typedef std::unique_ptr<dns_ctx, ContextDeleter_t> Context_t;

std::string DnText(dnscc_t* dn)
{
    char text[DNS_MAXDN * 4 + 1];
    if (dns_dntop(dn, text, sizeof(text)) <= 0)
    {
        return std::string();
    }
    return text;
}

const char* TypeName(int type)
{
    const char* name = dns_typename(static_cast<enum dns_type>(type));
    return name != nullptr ? name : "?";
}

void ReportError(const Query_t& query, int status)
{
    std::fflush(stdout);
    std::fprintf(stderr, "DnsError: unable to lookup %s record for %s: %s\n", TypeName(query.type),
                 DnText(query.dn).c_str(), dns_strerror(status));
    std::fflush(stderr);
}

// The class and type of a record as the packet gave them. The library keeps them in C enums, but
// any 16-bit number can come from a name server, and C++ may not load an enum holding a value
// outside the enum's range; so the fields are read as the integers they hold.
template<class Enum>
int RawField(const Enum& field)
{
    typename std::underlying_type<Enum>::type value;
    static_assert(sizeof(value) == sizeof(field), "an enum is stored as its underlying type");
    std::memcpy(&value, &field, sizeof(value));
    return static_cast<int>(value);
}

int RecordClass(const dns_rr& rr)
{
    return RawField(rr.dnsrr_cls);
}

int RecordType(const dns_rr& rr)
{
    return RawField(rr.dnsrr_typ);
}

bool IsDottedIpV4(const std::string& text, in_addr* address)
{
    in_addr parsed;
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    {
        return false;
    }
    if (address != nullptr)
    {
        *address = parsed;
    }
    return true;
}

void PrintRecord(dnscc_t* packet, dnscc_t* end, const dns_rr& rr, int type, bool take, unsigned int& result)
{
    std::printf("%s. %s \n", DnText(rr.dnsrr_dn).c_str(), TypeName(RecordType(rr)));
    if (type == DNS_T_A)
    {
        if (rr.dnsrr_dsz != 4)
        {
            std::printf("<parse error>\n");
            return;
        }
        dnscc_t* d = rr.dnsrr_dptr;
        std::printf("%d.%d.%d.%d\n", d[0], d[1], d[2], d[3]);
        if (take)
        {
            result = (static_cast<unsigned int>(d[0]) << 24) | (static_cast<unsigned int>(d[1]) << 16) |
                     (static_cast<unsigned int>(d[2]) << 8) | static_cast<unsigned int>(d[3]);
        }
        return;
    }
    dnsc_t name[DNS_MAXDN];
    dnscc_t* cursor = rr.dnsrr_dptr;
    if (dns_getdn(packet, &cursor, end, name, sizeof(name)) <= 0 || cursor != rr.dnsrr_dend)
    {
        std::printf("<parse error>\n");
        return;
    }
    std::printf("%s.\n", DnText(name).c_str());
}

// The address an answer packet gives for the query (0 for none), with what it followed printed.
unsigned int ReadAnswer(const Query_t& query, dnscc_t* packet, dnscc_t* end)
{
    unsigned int result = 0;
    dnscc_t* cursor = dns_payload(packet);
    dnsc_t current[DNS_MAXDN];
    if (dns_getdn(packet, &cursor, end, current, sizeof(current)) <= 0 || cursor + 4 > end)
    {
        ReportError(query, DNS_E_PROTOCOL);
        return 0;
    }

    dns_parse parse;
    dns_rr rr;
    // Starts after the question's type and class, which it takes as the default filter.
    dns_initparse(&parse, nullptr, packet, cursor, end);
    parse.dnsp_qcls = static_cast<enum dns_class>(0);
    parse.dnsp_qtyp = static_cast<enum dns_type>(0);
    int status = 0;
    unsigned int matches = 0;
    int found;
    while ((found = dns_nextrr(&parse, &rr)) > 0)
    {
        if (!dns_dnequal(current, rr.dnsrr_dn))
        {
            continue;
        }
        if (RecordClass(rr) == DNS_C_IN && RecordType(rr) == query.type)
        {
            ++matches;
        }
        else if (RecordType(rr) == DNS_T_CNAME && matches == 0)
        {
            dnscc_t* data = rr.dnsrr_dptr;
            if (dns_getdn(packet, &data, end, parse.dnsp_dnbuf, sizeof(parse.dnsp_dnbuf)) <= 0 ||
                data != rr.dnsrr_dend)
            {
                status = DNS_E_PROTOCOL;
                break;
            }
            std::printf("%s.", DnText(current).c_str());
            std::printf(" CNAME %s.\n", DnText(parse.dnsp_dnbuf).c_str());
            dns_dntodn(parse.dnsp_dnbuf, current, sizeof(current));
        }
    }
    if (found < 0)
    {
        status = DNS_E_PROTOCOL;
    }
    if (status == 0 && matches == 0)
    {
        status = DNS_E_NODATA;
    }
    if (status < 0)
    {
        ReportError(query, status);
        return 0;
    }

    // Every record of the asked type is shown; only those of the asked name or of the end of
    // its CNAME chain may decide the address, so a stray record in the answer cannot redirect
    // an endpoint.
    dns_initparse(&parse, nullptr, packet, cursor, end);
    parse.dnsp_qcls = DNS_C_IN;
    parse.dnsp_qtyp = static_cast<enum dns_type>(query.type);
    while (dns_nextrr(&parse, &rr) > 0)
    {
        const bool take = dns_dnequal(rr.dnsrr_dn, current) || dns_dnequal(rr.dnsrr_dn, query.dn);
        PrintRecord(packet, end, rr, query.type, take, result);
    }
    std::fflush(stdout);
    return result;
}

// Runs inside the event loop once the answer is in (or the tries are used up).
void HandleAnswer(dns_ctx* ctx, void* answer, void* data)
{
    Lookup_t& lookup = *static_cast<Lookup_t*>(data);
    lookup.pending = false;
    const Query_t& query = *lookup.query;
    if (answer == nullptr)
    {
        ReportError(query, dns_status(ctx));
        return;
    }
    // Without a parse routine the library hands over the raw packet and its length as status.
    std::unique_ptr<void, decltype(&std::free)> owned(answer, &std::free);
    dnscc_t* packet = static_cast<dnscc_t*>(answer);
    lookup.result = ReadAnswer(query, packet, packet + dns_status(ctx));
}

// The question of a look-up of `name`: PTR for a dotted IPv4 address, else A. False for a
// name that is no DNS name.
bool MakeQuery(const std::string& name, Query_t& query, int& flags)
{
    query.target = name;
    in_addr address;
    if (IsDottedIpV4(query.target, &address))
    {
        query.type = DNS_T_PTR;
        flags |= DNS_NOSRCH;
        dns_a4todn(&address, nullptr, query.dn, sizeof(query.dn));
        return true;
    }
    query.type = DNS_T_A;
    int absolute = 0;
    if (query.target.empty() || dns_ptodn(query.target.c_str(), 0, query.dn, sizeof(query.dn), &absolute) <= 0)
    {
        return false;
    }
    if (absolute)
    {
        flags |= DNS_NOSRCH;
    }
    return true;
}

typedef std::chrono::steady_clock Clock_t;

// Runs the context's event loop until `pending` falls or the deadline passes; false at the
// deadline (the query is still pending then, and the caller cancels it).
bool RunUntil(dns_ctx* ctx, const bool& pending, Clock_t::time_point deadline)
{
    const int fd = dns_sock(ctx);
    while (pending)
    {
        const Clock_t::time_point now = Clock_t::now();
        if (now >= deadline)
        {
            return false;
        }
        const int seconds = dns_timeouts(ctx, -1, std::time(nullptr));
        if (seconds < 0)
        {
            break;
        }
        // The library counts in whole seconds: "0" means due within the second, so look again
        // shortly rather than spin; never past the deadline.
        long long wait = seconds > 0 ? seconds * 1000LL : 100LL;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        wait = std::min(wait, left);
        pollfd descriptor = {fd, POLLIN, 0};
        const int ready = poll(&descriptor, 1, static_cast<int>(wait));
        if (ready > 0)
        {
            dns_ioevent(ctx, std::time(nullptr));
        }
        else if (ready < 0 && errno != EINTR)
        {
            break;
        }
    }
    return true;
}

// The answer of a name server's own name.
struct ServerLookup_t
{
    dns_rr_a4* answer;
    int status;
    bool pending;
};

void HandleServerAnswer(dns_ctx* ctx, dns_rr_a4* answer, void* data)
{
    ServerLookup_t& lookup = *static_cast<ServerLookup_t*>(data);
    lookup.pending = false;
    lookup.answer = answer;
    lookup.status = answer == nullptr ? dns_status(ctx) : 0;
}

// Adds one name server to the call's context; a name is first resolved through the system's
// name servers with the server-name context, opened on first need, within the deadline.
bool AddServer(dns_ctx* ctx, dns_ctx* names, bool& namesOpen, const char* server, Clock_t::time_point deadline)
{
    in_addr address;
    if (IsDottedIpV4(server, &address))
    {
        if (dns_add_serv(ctx, server) < 0)
        {
            std::printf("unable to add nameserver %s\n", server);
            return false;
        }
        return true;
    }
    if (!namesOpen)
    {
        if (dns_open(names) < 0)
        {
            std::printf("unable to initialize dns context\n");
            return false;
        }
        namesOpen = true;
    }
    ServerLookup_t lookup = {nullptr, 0, true};
    dns_query* query = dns_submit_a4(names, server, 0, &HandleServerAnswer, &lookup);
    if (query == nullptr)
    {
        std::printf("unable to resolve nameserver %s: %s\n", server, dns_strerror(dns_status(names)));
        return false;
    }
    if (!RunUntil(names, lookup.pending, deadline) && lookup.pending)
    {
        // A cancelled query is left to its submitter to free.
        dns_cancel(names, query);
        std::free(query);
        std::printf("unable to resolve nameserver %s: %s\n", server, dns_strerror(DNS_E_TEMPFAIL));
        return false;
    }
    if (lookup.pending || lookup.answer == nullptr)
    {
        std::printf("unable to resolve nameserver %s: %s\n", server,
                    dns_strerror(lookup.pending ? DNS_E_TEMPFAIL : lookup.status));
        return false;
    }
    dns_rr_a4* answer = lookup.answer;
    std::unique_ptr<void, decltype(&std::free)> owned(answer, &std::free);
    const int port = dns_set_opt(ctx, DNS_OPT_PORT, -1);
    for (int i = 0; i < answer->dnsa4_nrr; ++i)
    {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr = answer->dnsa4_addr[i];
        sin.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 53));
        if (dns_add_serv_s(ctx, reinterpret_cast<const sockaddr*>(&sin)) < 0)
        {
            std::printf("unable to add nameserver %s\n", server);
            return false;
        }
    }
    return true;
}

// The bound of one look-up, settable for the process.
std::atomic<int> g_ResolveTimeoutMs(DEFAULT_RESOLVE_TIMEOUT_MS);

// getaddrinfo cannot be given a time limit: it runs on a thread of its own that the caller
// stops waiting for at its deadline. A caller that gave up leaves the thread to finish alone;
// at most this many such threads run at once, further look-ups fail at once.
constexpr int MAX_SYSTEM_LOOKUPS = 8;
// Later tries of names that did not resolve start one only while fewer than this many run. Behind
// a silent name server each of their threads outlives its caller by the system's own time-outs
// (seconds to minutes), and held names are tried again and again: without a limit of their own
// they keep every thread taken, and a name that would resolve at once is refused.
constexpr int MAX_SYSTEM_RETRIES = 4;
static_assert(MAX_SYSTEM_RETRIES < MAX_SYSTEM_LOOKUPS, "first look-ups keep a reserve");
std::atomic<int> g_SystemLookups(0);

// Takes one of the system look-ups unless `limit` of them run already.
bool TakeSystemLookUp(int limit)
{
    int running = g_SystemLookups.load();
    do
    {
        if (running >= limit)
        {
            return false;
        }
    } while (!g_SystemLookups.compare_exchange_weak(running, running + 1));
    return true;
}

struct SystemLookup_t
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    unsigned int address = 0;
};

void RunSystemLookup(const std::string& host, const std::shared_ptr<SystemLookup_t>& lookup)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    bool found = false;
    unsigned int result = 0;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list != nullptr)
    {
        for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
        {
            if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
            {
                const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                result = static_cast<unsigned int>(ntohl(sin->sin_addr.s_addr));
                found = true;
                break;
            }
        }
        freeaddrinfo(list);
    }
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->finished = true;
        lookup->found = found;
        lookup->address = result;
    }
    lookup->done.notify_all();
    g_SystemLookups.fetch_sub(1);
}
} // namespace

unsigned int DnsReadAnswer(const unsigned char* packet, size_t length, const std::string& name)
{
    Query_t query;
    int flags = 0;
    if (packet == nullptr || length < DNS_HSIZE || !MakeQuery(name, query, flags))
    {
        return 0;
    }
    return ReadAnswer(query, packet, packet + length);
}

unsigned int DnsGetIp(char** servers, int count, char* name)
{
    return DnsGetIp(servers, count, name, GetResolveTimeoutMs());
}

unsigned int DnsGetIp(char** servers, int count, char* name, int timeoutMs)
{
    const Clock_t::time_point deadline = Clock_t::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Whatever the way out, the lines of this look-up are on the console before it returns.
    struct FlushOnReturn_t
    {
        ~FlushOnReturn_t()
        {
            std::fflush(stdout);
        }
    } flushOnReturn;
    Lookup_t lookup = {nullptr, 0, false};

    // A context can only be made as a copy of an initialised one: the library's default
    // context serves as that template, set up once and never used for a query.
    static std::once_flag templateOnce;
    std::call_once(templateOnce, [] { dns_init(nullptr, 0); });
    Context_t ctx(dns_new(nullptr));
    if (!ctx || dns_init(ctx.get(), 0) < 0)
    {
        std::printf("dns_init error\n");
        return 0;
    }
    {
        Context_t names(dns_new(ctx.get()));
        if (!names)
        {
            std::printf("dns_new error\n");
            return 0;
        }
        bool namesOpen = false;
        dns_add_serv(ctx.get(), nullptr);
        for (int i = 0; i < count; ++i)
        {
            if (servers[i] == nullptr || !AddServer(ctx.get(), names.get(), namesOpen, servers[i], deadline))
            {
                return 0;
            }
        }
    }
    // The tries are spread over the bound rather than the library's default of about half a
    // minute: a first wait of one second, doubled at each round over the servers.
    dns_set_opt(ctx.get(), DNS_OPT_TIMEOUT, 1);
    dns_set_opt(ctx.get(), DNS_OPT_NTRIES, 3);
    if (dns_open(ctx.get()) < 0)
    {
        std::printf("unable to initialize dns context\n");
        return 0;
    }

    int flags = 0;
    std::unique_ptr<Query_t> query(new (std::nothrow) Query_t);
    if (!query)
    {
        std::printf("out of memory");
        std::printf("queryNew error\n");
        return 0;
    }
    if (!MakeQuery(name != nullptr ? name : "", *query, flags))
    {
        std::printf("invalid targetUrl `%s'\n", query->target.c_str());
        return 0;
    }
    lookup.query = query.get();

    dns_query* submitted =
        dns_submit_dn(ctx.get(), query->dn, DNS_C_IN, query->type, flags, nullptr, &HandleAnswer, &lookup);
    if (submitted == nullptr)
    {
        ReportError(*query, dns_status(ctx.get()));
        return 0;
    }
    lookup.pending = true;

    if (!RunUntil(ctx.get(), lookup.pending, deadline) && lookup.pending)
    {
        // The bound is reached: the answer handler never runs for a cancelled query.
        dns_cancel(ctx.get(), submitted);
        std::free(submitted);
        ReportError(*query, DNS_E_TEMPFAIL);
        return 0;
    }
    return lookup.result;
}

void SetResolveTimeoutMs(int milliseconds)
{
    g_ResolveTimeoutMs.store(std::max(milliseconds, 1));
}

int GetResolveTimeoutMs()
{
    return g_ResolveTimeoutMs.load();
}

bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address)
{
    return GetIpAddressByHost(host, address, GetResolveTimeoutMs());
}

bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, int timeoutMs, bool retry)
{
    if (host.empty())
    {
        return false;
    }
    address = Zu::CIpAddress(host);
    if (address != Zu::CIpAddress::MinIpAddress)
    {
        return true;
    }
    if (!TakeSystemLookUp(retry ? MAX_SYSTEM_RETRIES : MAX_SYSTEM_LOOKUPS))
    {
        return false;
    }
    std::shared_ptr<SystemLookup_t> lookup = std::make_shared<SystemLookup_t>();
    std::thread thread;
    if (!Zu::StartThread(thread, "system look-up", [host, lookup] { RunSystemLookup(host, lookup); }))
    {
        g_SystemLookups.fetch_sub(1);
        return false;
    }
    thread.detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                               [&] { return lookup->finished; }) ||
        !lookup->found)
    {
        return false;
    }
    address = Zu::CIpAddress(lookup->address);
    return true;
}

bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, std::string primary,
                        std::string secondary)
{
    return GetIpAddressByHost(host, address, primary, secondary, GetResolveTimeoutMs());
}

bool GetIpAddressByHost(const std::string& host, Zu::CIpAddress& address, std::string primary,
                        std::string secondary, int timeoutMs)
{
    if (host.empty())
    {
        return false;
    }
    std::vector<std::string> servers;
    if (!primary.empty())
    {
        servers.push_back(primary);
    }
    if (!secondary.empty())
    {
        servers.push_back(secondary);
    }
    if (servers.empty())
    {
        return false;
    }
    address = Zu::CIpAddress(host);
    if (address != Zu::CIpAddress::MinIpAddress)
    {
        return false;
    }
    std::vector<char*> list;
    for (std::string& server : servers)
    {
        list.push_back(&server[0]);
    }
    std::string target = host;
    const unsigned int result = DnsGetIp(list.data(), static_cast<int>(list.size()), &target[0], timeoutMs);
    if (result == 0)
    {
        return false;
    }
    address = Zu::CIpAddress(result);
    return true;
}

RemoteHostResult_t ResolveRemoteHost(const std::string& host, const std::string& primary,
                                     const std::string& secondary, int timeoutMs, bool retry)
{
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point start = Clock::now();
    RemoteHostResult_t result;
    Zu::CIpAddress address;
    // The name servers get most of the bound when any are given; the system resolver what is
    // left of it, and at least a quarter.
    const bool servers = !primary.empty() || !secondary.empty();
    const int serverShare = servers ? std::max(timeoutMs * 3 / 4, 1) : 0;
    if (servers && GetIpAddressByHost(host, address, primary, secondary, serverShare))
    {
        result.address = address.GetIp();
        result.source = RemoteHostResult_t::SOURCE_NAME_SERVERS;
        return result;
    }
    const int spent =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const int left = std::max(timeoutMs - spent, std::max(timeoutMs / 4, 1));
    if (GetIpAddressByHost(host, address, left, retry))
    {
        result.address = address.GetIp();
        result.source = RemoteHostResult_t::SOURCE_SYSTEM;
        return result;
    }
    result.address = DEFAULT_ADDRESS;
    result.source = RemoteHostResult_t::SOURCE_NONE;
    return result;
}

void LogRemoteHostResult(const RemoteHostResult_t& result, const std::string& host, const std::string& primary,
                         const std::string& secondary, Logger& log, const std::string& kind, const std::string& id)
{
    if (result.source == RemoteHostResult_t::SOURCE_NAME_SERVERS)
    {
        log.Debug("Get host:" + host + " from primary:" + primary + " secondary:" + secondary +
                      " success, got ip: " + result.address + ".",
                  kind, id, Logger::SEVERITY_DEBUG, "");
    }
    else if (result.source == RemoteHostResult_t::SOURCE_SYSTEM)
    {
        log.Debug("Get host:" + host + " from default name server success, got ip: " + result.address + ".", kind,
                  id, Logger::SEVERITY_DEBUG, "");
    }
}

std::string GetRemoteHostIp(const std::string& host, const std::string& primary, const std::string& secondary,
                            Logger& log, const std::string& kind, const std::string& id)
{
    const RemoteHostResult_t result = ResolveRemoteHost(host, primary, secondary, GetResolveTimeoutMs());
    LogRemoteHostResult(result, host, primary, secondary, log, kind, id);
    return result.address;
}
