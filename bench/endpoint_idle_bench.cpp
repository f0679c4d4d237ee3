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
// --churn N runs, before the kinds, three rounds of RIST destination churn (tests/e2e/RistChurn.h:
// 40 random and extreme records on one destination, then N destinations with their routes made
// and deleted within 2 s) and prints resident memory after each round; with --trim also what the
// allocator holds and what malloc_trim(0) gives back then. Memory that does not come back after
// endpoints go shows there (see docs/performance.md).
//
// Needs root. Run it when the machine is quiet:
//   bench_endpoint_idle [--server PATH] [--count N] [--seconds S] [--kinds a,b,...] [--taken N]
//                       [--churn N] [--trim] [--server-env VAR=VALUE]...
// --trim has gdb ask the server's allocator what it holds (malloc_stats: bytes in use, bytes
// taken from the system) at the start and after each kind's deletes, then call malloc_trim(0):
// bytes in use back at the start's while RSS stays higher is memory the allocator keeps, not a
// leak; what malloc_trim gives back is part of that.

#include "BenchSupport.h"
#include "EndpointKindTable.h"
#include "RistChurn.h"
#include "ServerTestSupport.h"

#include "RedisClient.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "mpegip-source-event.pb.h"
#include "route-event.pb.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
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
    // RIST destinations per churn round; 0: no churn.
    int churn = 0;
    // Allocator figures and malloc_trim(0) after each kind's deletes (see above).
    bool trim = false;
    std::vector<std::string> kinds;
    std::vector<std::string> environment = {"REDIS_HOST=127.0.0.1"};
};

// The allocator's totals as malloc_stats prints them on the server's standard error: bytes in
// use and bytes taken from the system (mmap included), in kB; false when gdb could not ask.
bool AllocatorKb(const ServerTest::LoggedProcess& server, long& inUseKb, long& systemKb)
{
    const size_t before = server.Err().size();
    TestSupport::Run({"gdb", "-p", std::to_string(server.Pid()), "-batch", "-ex", "call (void) malloc_stats()"});
    const std::string printed = server.Err().substr(std::min(before, server.Err().size()));
    const size_t total = printed.rfind("Total (incl. mmap):");
    if (total == std::string::npos)
    {
        return false;
    }
    const size_t system = printed.find("system bytes", total);
    const size_t inUse = printed.find("in use bytes", total);
    if (system == std::string::npos || inUse == std::string::npos)
    {
        return false;
    }
    systemKb = std::atol(printed.c_str() + printed.find('=', system) + 1) / 1024;
    inUseKb = std::atol(printed.c_str() + printed.find('=', inUse) + 1) / 1024;
    return true;
}

// Nobody has this address of the link's subnet: callers and senders towards it are never answered.
std::string Silent(const TestSupport::PeerLink& link)
{
    return link.LocalAddress().substr(0, link.LocalAddress().rfind('.')) + ".77";
}

bool WaitForLines(const ServerTest::LoggedProcess& server, const std::string& line, size_t count, int seconds = 300)
{
    for (int i = 0; i < seconds * 20 && Bench::CountOf(server.Out(), line) < count; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Bench::CountOf(server.Out(), line) >= count;
}

// Routes joining each endpoint of the kind to an MPEG/IP endpoint without a record.
void WriteRoutes(RedisClient& client, const Kind_t& kind, const std::string& prefix, int count, bool remove)
{
    for (int i = 0; i < count; ++i)
    {
        WriteRoute(client, kind.recordKind, kind.source, prefix + std::to_string(i), remove);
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

// What the allocator holds over the start's, then malloc_trim(0) and resident memory after it.
void PrintAllocatorAndTrim(const ServerTest::LoggedProcess& server, long baseRssKb, long baseInUse, long baseSystem)
{
    long inUse = 0;
    long system = 0;
    if (AllocatorKb(server, inUse, system))
    {
        printf("  allocator: %ld kB in use (%+ld kB), %ld kB taken from the system (%+ld kB)\n", inUse,
               inUse - baseInUse, system, system - baseSystem);
    }
    std::string output;
    TestSupport::Run({"gdb", "-p", std::to_string(server.Pid()), "-batch", "-ex", "call (int) malloc_trim(0)"},
                     &output);
    const Bench::Usage_t trimmed = Bench::UsageOf(server.Pid());
    printf("  after malloc_trim: RSS %ld kB (%+ld kB)\n", trimmed.rssKb, trimmed.rssKb - baseRssKb);
}

// Three rounds of RIST destination churn; resident memory after each.
void PrintChurn(RedisClient& client, const ServerTest::LoggedProcess& server, const TestSupport::PeerLink& link,
                const Options_t& options, long baseRssKb, long baseInUse, long baseSystem, size_t& sets,
                size_t& deletes)
{
    const RistChurn::Targets_t targets{{"if-m", "if-none"}, {Silent(link), "239.30.1.1", "0.0.0.0", "127.0.0.1"}};
    size_t routeDeletes = 0;
    for (int round = 1; round <= 3; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        routeDeletes += RistChurn::Round(client, round, 40, options.churn, targets,
                                         [&] { return Bench::CountOf(server.Out(), "Set Gateway event."); });
        for (int i = 0; i < 300 * 20 && !RistChurn::AllWent(server.Out(), routeDeletes); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long rss = RistChurn::SettledRssKb(server.Pid(), 30);
        printf("RIST destination churn %d (40 hostile records, %d made and deleted): %.1f s; RSS %ld kB (%+ld kB)\n",
               round, options.churn, took, rss, rss - baseRssKb);
        if (options.trim)
        {
            PrintAllocatorAndTrim(server, baseRssKb, baseInUse, baseSystem);
        }
        fflush(stdout);
    }
    // Every route of the churn was set and deleted once (the hostile destination's included).
    sets = Bench::CountOf(server.Out(), "Set Gateway event.");
    deletes = Bench::CountOf(server.Out(), "Delete Gateway event.");
}

void PrintIdle(const ServerTest::LoggedProcess& server, int count, int seconds, const Bench::Usage_t& base,
               double baseShare)
{
    const auto before = Bench::ThreadsCpu(server.Pid());
    const double start = Bench::ProcessCpu(server.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double end = Bench::ProcessCpu(server.Pid());
    const auto after = Bench::ThreadsCpu(server.Pid());
    const double share = (end - start) / seconds;
    const Bench::Usage_t usage = Bench::UsageOf(server.Pid());
    printf("  idle: CPU %5.1f%% of a core (%+.1f%% over the empty server, %.3f%% per endpoint), threads %ld (%+ld, "
           "%.2f per endpoint), RSS %ld kB (%+.1f kB per endpoint)\n",
           100 * share, 100 * (share - baseShare), 100 * (share - baseShare) / count, usage.threads,
           usage.threads - base.threads, static_cast<double>(usage.threads - base.threads) / count, usage.rssKb,
           static_cast<double>(usage.rssKb - base.rssKb) / count);
    std::map<std::string, std::pair<int, double>> byName;
    for (const auto& thread : after)
    {
        auto was = before.find(thread.first);
        const double used = thread.second.seconds - (was != before.end() ? was->second.seconds : 0);
        // Numbered threads of one kind ("SRT:RcvQ:w17") count as one group.
        std::string name = thread.second.name;
        while (!name.empty() && isdigit(static_cast<unsigned char>(name.back())))
        {
            name.pop_back();
        }
        auto& entry = byName[name];
        ++entry.first;
        entry.second += used;
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& entry : byName)
    {
        order.push_back({entry.second.second, entry.first});
    }
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < 5; ++i)
    {
        const auto& entry = byName[order[i].second];
        printf("    %-16s %4d threads %6.2f%% of a core\n", order[i].second.c_str(), entry.first,
               100.0 * entry.second / seconds);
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
    RedisClient client(Bench::LocalRedis());
    ServerTest::LoggedProcess server;
    if (!Bench::StartServer(client, link, options.server, options.environment, server))
    {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Bench::Usage_t base = Bench::UsageOf(server.Pid());
    const double start = Bench::ProcessCpu(server.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const double baseShare = (Bench::ProcessCpu(server.Pid()) - start) / options.seconds;
    printf("empty server: CPU %.2f%% of a core, threads %ld, RSS %ld kB; %d endpoints of each kind, %d s idle\n",
           100 * baseShare, base.threads, base.rssKb, options.count, options.seconds);
    long baseInUse = 0;
    long baseSystem = 0;
    if (options.trim && AllocatorKb(server, baseInUse, baseSystem))
    {
        printf("  allocator: %ld kB in use, %ld kB taken from the system\n", baseInUse, baseSystem);
    }

    size_t sets = 0;
    size_t deletes = 0;
    if (options.churn > 0)
    {
        PrintChurn(client, server, link, options, base.rssKb, baseInUse, baseSystem, sets, deletes);
    }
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
        const Bench::Usage_t after = Bench::UsageOf(server.Pid());
        printf("  deleted: configuration held %.2f s; then threads %ld (%+ld), RSS %ld kB (%+ld kB)\n", held,
               after.threads, after.threads - base.threads, after.rssKb, after.rssKb - base.rssKb);
        if (options.trim)
        {
            PrintAllocatorAndTrim(server, base.rssKb, baseInUse, baseSystem);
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
    Bench::CommandLine line("[--server PATH] [--count N] [--seconds S] [--kinds a,b,...] [--taken N] [--churn N] "
                            "[--trim] [--server-env VAR=VALUE]...");
    line.Text("--server", options.server)
        .Number("--count", options.count, 1)
        .Number("--seconds", options.seconds, 1)
        .Number("--taken", options.taken, 0)
        .Number("--churn", options.churn, 0)
        .Flag("--trim", options.trim)
        .List("--kinds", [&](const std::string& kind) { options.kinds.push_back(kind); })
        .Each("--server-env", options.environment);
    if (!line.Parse(argc, argv))
    {
        return 2;
    }
    return Bench::RunIsolated("bench_endpoint_idle", [&] { return Run(options); });
}
