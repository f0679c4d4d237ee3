// What idle endpoints cost qor-server, kind by kind: the server runs in a network namespace of
// its own with its own redis-server and one interface; for each kind, N endpoints with records
// (sources without a sender, destinations towards an address nobody answers on) are written, each
// used by a route whose other end is an MPEG/IP endpoint without a record, as a live
// configuration waiting for its peers would be. Printed per kind: the server's CPU (share of one
// core) and threads while they idle, per endpoint, the busiest threads by name, how long the
// deletes held the configuration (from the last delete written until an MPEG/IP record written
// after them was applied), and threads and resident memory once they are gone.
//
// A last step ("srt-taken") writes N SRT listener sources on one port, of which only the first
// can listen, and times their deletion the same way.
//
// Needs root. Run it when the machine is quiet:
//   bench_endpoint_idle [--server PATH] [--count N] [--seconds S] [--kinds a,b,...] [--taken N]
//                       [--trim] [--server-env VAR=VALUE]...
// --trim has gdb call malloc_trim(0) in the server after each kind's deletes: memory that comes
// back then was the allocator's, not a leak.

#include "EndpointKindTable.h"
#include "ServerTestSupport.h"

#include "RedisClient.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "mpegip-source-event.pb.h"
#include "network-interface-status-event.pb.h"
#include "route-event.pb.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace EndpointKinds;

namespace
{
struct Options_t
{
    std::string server = QOR_BENCH_SERVER;
    int count = 200;
    int seconds = 10;
    int taken = 40;
    // After each kind's deletes, have gdb call malloc_trim(0) in the server and print the
    // memory again: what that gives back was kept by the allocator, not leaked.
    bool trim = false;
    std::vector<std::string> kinds;
    std::vector<std::string> environment = {"REDIS_HOST=127.0.0.1"};
};

struct Usage_t
{
    long rssKb = 0;
    long threads = 0;
};

Usage_t UsageOf(pid_t pid)
{
    Usage_t usage;
    std::istringstream status(ServerTest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
        {
            usage.rssKb = std::atol(line.c_str() + 6);
        }
        else if (line.compare(0, 8, "Threads:") == 0)
        {
            usage.threads = std::atol(line.c_str() + 8);
        }
    }
    return usage;
}

// utime + stime in clock ticks of one /proc stat file, and the name in its parentheses.
bool ReadStat(const std::string& path, std::string& name, unsigned long long& ticks)
{
    const std::string text = ServerTest::ReadFile(path);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
    {
        return false;
    }
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
        {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        }
        else if (i == 15)
        {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    ticks = utime + stime;
    return true;
}

// CPU ticks per thread id, with each thread's name.
std::map<std::string, std::pair<std::string, unsigned long long>> ThreadTicks(pid_t pid)
{
    std::map<std::string, std::pair<std::string, unsigned long long>> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr)
    {
        return threads;
    }
    while (dirent* entry = readdir(tasks))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        std::string name;
        unsigned long long ticks = 0;
        if (ReadStat(dir + "/" + entry->d_name + "/stat", name, ticks))
        {
            threads[entry->d_name] = {name, ticks};
        }
    }
    closedir(tasks);
    return threads;
}

unsigned long long ProcessTicks(pid_t pid)
{
    std::string name;
    unsigned long long ticks = 0;
    ReadStat("/proc/" + std::to_string(pid) + "/stat", name, ticks);
    return ticks;
}

// Nobody has this address of the link's subnet: callers and senders towards it are never answered.
std::string Silent(const TestSupport::PeerLink& link)
{
    return link.LocalAddress().substr(0, link.LocalAddress().rfind('.')) + ".77";
}

RedisOptions Local()
{
    RedisOptions options;
    options.host = "127.0.0.1";
    options.poolSize = 1;
    return options;
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

bool WaitForLines(const ServerTest::LoggedProcess& server, const std::string& line, size_t count, int seconds = 300)
{
    for (int i = 0; i < seconds * 20 && CountOf(server.Out(), line) < count; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return CountOf(server.Out(), line) >= count;
}

// Routes joining each endpoint of the kind to an MPEG/IP endpoint without a record.
void WriteRoutes(RedisClient& client, const Kind_t& kind, const std::string& prefix, int count, bool remove)
{
    for (int i = 0; i < count; ++i)
    {
        const std::string n = std::to_string(i);
        const std::string id = prefix + n;
        if (remove)
        {
            Add<QorProto::RouteEvent>(client, "RouteStream", "id: 'r-" + id + "'");
            continue;
        }
        const std::string endpoint = "{ type: '" + kind.recordKind + "' id: '" + id + "' }";
        const std::string source = kind.source ? endpoint : "{ type: 'MpegIpSource' id: 'o-" + id + "' }";
        const std::string destination =
            kind.source ? "{ type: 'MpegIpDestination' id: 'o-" + id + "' }" : endpoint;
        Add<QorProto::RouteEvent>(client, "RouteStream",
                                  "id: 'r-" + id + "' payload { label: 'Route " + id +
                                      "' active: true sourceIds " + source + " primarySourceId " + source +
                                      " destinationIds " + destination + " }");
    }
}

// Writes a record of another kind and waits until the server applied it: the time the
// configuration path needed to come to it, in seconds.
double TimeToApply(RedisClient& client, const ServerTest::LoggedProcess& server, int& markers)
{
    const std::string id = "marker-" + std::to_string(++markers);
    const auto start = std::chrono::steady_clock::now();
    Add<QorProto::MpegIpSourceEvent>(client, "MpegIpSourceStream", "id: '" + id + "' payload { label: 'm' }");
    WaitForLines(server, "Set MpegIpSource with ID(" + id + ") does not exist .", 1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void PrintIdle(const ServerTest::LoggedProcess& server, int count, int seconds, const Usage_t& base,
               double baseShare)
{
    const auto before = ThreadTicks(server.Pid());
    const unsigned long long start = ProcessTicks(server.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const unsigned long long end = ProcessTicks(server.Pid());
    const auto after = ThreadTicks(server.Pid());
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double share = static_cast<double>(end - start) / hz / seconds;
    const Usage_t usage = UsageOf(server.Pid());
    printf("  idle: CPU %5.1f%% of a core (%+.1f%% over the empty server, %.3f%% per endpoint), threads %ld (%+ld, "
           "%.2f per endpoint), RSS %ld kB (%+.1f kB per endpoint)\n",
           100 * share, 100 * (share - baseShare), 100 * (share - baseShare) / count, usage.threads,
           usage.threads - base.threads, static_cast<double>(usage.threads - base.threads) / count, usage.rssKb,
           static_cast<double>(usage.rssKb - base.rssKb) / count);
    std::map<std::string, std::pair<int, unsigned long long>> byName;
    for (const auto& thread : after)
    {
        auto was = before.find(thread.first);
        const unsigned long long ticks = thread.second.second - (was != before.end() ? was->second.second : 0);
        // Numbered threads of one kind ("SRT:RcvQ:w17") count as one group.
        std::string name = thread.second.first;
        while (!name.empty() && isdigit(static_cast<unsigned char>(name.back())))
        {
            name.pop_back();
        }
        auto& entry = byName[name];
        ++entry.first;
        entry.second += ticks;
    }
    std::vector<std::pair<unsigned long long, std::string>> order;
    for (const auto& entry : byName)
    {
        order.push_back({entry.second.second, entry.first});
    }
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < 5; ++i)
    {
        const auto& entry = byName[order[i].second];
        printf("    %-16s %4d threads %6.2f%% of a core\n", order[i].second.c_str(), entry.first,
               100.0 * static_cast<double>(entry.second) / hz / seconds);
    }
}

int Run(const Options_t& options)
{
    TestSupport::PeerLink link("10.94.1", "i");
    if (!link.Ok())
    {
        fprintf(stderr, "could not make the veth pair\n");
        return 1;
    }
    RedisClient client(Local());
    Add<QorProto::DeviceNetworkInterfaceEvent>(client, "DeviceNetworkInterfaceStream",
                                               "id: 'if-m' payload { addresses { address: '" + link.LocalAddress() +
                                                   "' prefixLength: 24 } }");
    Add<QorProto::NetworkInterfaceStatusEvent>(client, "NetworkInterfaceStatusStream",
                                               "id: 'if-m' payload { name: '" + link.Local() + "' macAddress: '" +
                                                   link.LocalMac() + "' }");
    Add<QorProto::NetworkInterfaceLinkEvent>(client, "NetworkInterfaceLinkStream",
                                             "id: 'if-m' payload { status: STATUS_UP }");

    ServerTest::LoggedProcess server;
    if (!server.Start({options.server}, options.environment) || !server.WaitForOut("The server is started."))
    {
        fprintf(stderr, "qor-server did not start:\n%s\n", server.Err().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Usage_t base = UsageOf(server.Pid());
    const unsigned long long start = ProcessTicks(server.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const double baseShare = static_cast<double>(ProcessTicks(server.Pid()) - start) /
                             static_cast<double>(sysconf(_SC_CLK_TCK)) / options.seconds;
    printf("empty server: CPU %.2f%% of a core, threads %ld, RSS %ld kB; %d endpoints of each kind, %d s idle\n",
           100 * baseShare, base.threads, base.rssKb, options.count, options.seconds);

    size_t sets = 0;
    size_t deletes = 0;
    int markers = 0;
    int round = 0;
    for (const Kind_t& kind : Kinds(Silent(link), link.LocalAddress(), "if-m"))
    {
        if (!options.kinds.empty() &&
            std::find(options.kinds.begin(), options.kinds.end(), kind.name) == options.kinds.end())
        {
            continue;
        }
        const std::string prefix = "k" + std::to_string(++round) + "-";
        printf("%s (%d):\n", kind.name.c_str(), options.count);
        fflush(stdout);
        for (int i = 0; i < options.count; ++i)
        {
            kind.write(client, prefix + std::to_string(i), i);
        }
        WriteRoutes(client, kind, prefix, options.count, false);
        sets += static_cast<size_t>(options.count);
        if (!WaitForLines(server, "Set Gateway event.", sets))
        {
            fprintf(stderr, "the routes were not all applied\n");
            return 1;
        }
        printf("  applied; another record then waited %.2f s\n", TimeToApply(client, server, markers));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        PrintIdle(server, options.count, options.seconds, base, baseShare);
        WriteRoutes(client, kind, prefix, options.count, true);
        for (int i = 0; i < options.count; ++i)
        {
            kind.remove(client, prefix + std::to_string(i));
        }
        const double held = TimeToApply(client, server, markers);
        deletes += static_cast<size_t>(options.count);
        WaitForLines(server, "Delete Gateway event.", deletes);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const Usage_t after = UsageOf(server.Pid());
        printf("  deleted: configuration held %.2f s; then threads %ld (%+ld), RSS %ld kB (%+ld kB)\n", held,
               after.threads, after.threads - base.threads, after.rssKb, after.rssKb - base.rssKb);
        if (options.trim)
        {
            std::string output;
            TestSupport::Run({"gdb", "-p", std::to_string(server.Pid()), "-batch", "-ex",
                              "call (int) malloc_trim(0)"},
                             &output);
            const Usage_t trimmed = UsageOf(server.Pid());
            printf("  after malloc_trim: RSS %ld kB (%+ld kB)\n", trimmed.rssKb, trimmed.rssKb - base.rssKb);
        }
        fflush(stdout);
    }

    if (options.taken > 0 && (options.kinds.empty() || std::find(options.kinds.begin(), options.kinds.end(),
                                                                 "srt-taken") != options.kinds.end()))
    {
        printf("srt-taken (%d SRT listener sources on one port):\n", options.taken);
        Kind_t kind = Kinds(Silent(link), link.LocalAddress(), "if-m")[0];
        for (int i = 0; i < options.taken; ++i)
        {
            kind.write(client, "t-" + std::to_string(i), 0);
        }
        WriteRoutes(client, kind, "t-", options.taken, false);
        sets += static_cast<size_t>(options.taken);
        WaitForLines(server, "Set Gateway event.", sets);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto begin = std::chrono::steady_clock::now();
        WriteRoutes(client, kind, "t-", options.taken, true);
        deletes += static_cast<size_t>(options.taken);
        WaitForLines(server, "Delete Gateway event.", deletes);
        const double held = TimeToApply(client, server, markers);
        printf("  deleting them took %.2f s (the last delete's marker waited %.2f s)\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), held);
    }
    return server.StopWith(SIGTERM, 60000) == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    Options_t options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--server" && value)
        {
            options.server = argv[++i];
        }
        else if (arg == "--count" && value)
        {
            options.count = std::max(1, atoi(argv[++i]));
        }
        else if (arg == "--seconds" && value)
        {
            options.seconds = std::max(1, atoi(argv[++i]));
        }
        else if (arg == "--taken" && value)
        {
            options.taken = std::max(0, atoi(argv[++i]));
        }
        else if (arg == "--trim")
        {
            options.trim = true;
        }
        else if (arg == "--kinds" && value)
        {
            std::istringstream list(argv[++i]);
            std::string kind;
            while (std::getline(list, kind, ','))
            {
                options.kinds.push_back(kind);
            }
        }
        else if (arg == "--server-env" && value)
        {
            options.environment.push_back(argv[++i]);
        }
        else
        {
            fprintf(stderr, "usage: %s [--server PATH] [--count N] [--seconds S] [--kinds a,b,...] [--taken N] [--trim] "
                    "[--server-env VAR=VALUE]...\n",
                    argv[0]);
            return 2;
        }
    }
    if (unshare(CLONE_NEWNET) != 0)
    {
        fprintf(stderr, "bench_endpoint_idle needs root (a network namespace of its own)\n");
        return 1;
    }
    TestSupport::Run({"ip", "link", "set", "lo", "up"});
    TestSupport::RedisServer redisServer(6379);
    if (!redisServer.Start())
    {
        fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    return Run(options);
}
