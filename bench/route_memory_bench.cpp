// What routes cost qor-server in memory and threads, and whether memory comes back: the server
// runs in a network namespace of its own with its own redis-server and one interface; N routes
// (an MPEG/IP source and an MPEG/IP destination each, neither with a record, as an operator's
// half-written configuration would be) are written, then deleted, then created and deleted again
// for a few rounds. Printed: resident memory and threads at each step, per route, and after each
// round of churn relative to the baseline.
//
// Needs root. Run it when the machine is quiet:
//   bench_route_memory [--server PATH] [--routes N] [--rounds N] [--hold SECONDS]
//                      [--server-env VAR=VALUE]...
// --hold keeps the first routes that long before deleting them, so that a heap profiler's view
// of the server (e.g. --server-env LD_PRELOAD=.../libheaptrack_preload.so) can be taken then.

#include "BenchSupport.h"
#include "ServerTestSupport.h"

#include "RedisClient.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "route-event.pb.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Options_t
{
    std::string server = QOR_BENCH_SERVER;
    int routes = 2000;
    int rounds = 4;
    int holdSeconds = 0;
    // More of the server's environment (VAR=VALUE), to compare allocator settings.
    std::vector<std::string> environment = {"REDIS_HOST=127.0.0.1"};
};

// Waits until the server has logged `line` `count` times, then until its memory settles.
bool WaitForLines(const ServerTest::LoggedProcess& server, const std::string& line, size_t count)
{
    for (int i = 0; i < 1200 && Bench::CountOf(server.Out(), line) < count; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Bench::CountOf(server.Out(), line) < count)
    {
        return false;
    }
    long last = -1;
    for (int i = 0; i < 50; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = Bench::UsageOf(server.Pid()).rssKb;
        if (now == last)
        {
            break;
        }
        last = now;
    }
    return true;
}

void WriteRoutes(RedisClient& client, int routes, bool remove)
{
    for (int i = 0; i < routes; ++i)
    {
        const std::string n = std::to_string(i);
        if (remove)
        {
            Bench::Add<QorProto::RouteEvent>(client, "RouteStream", "id: 'bench-" + n + "'");
            continue;
        }
        Bench::Add<QorProto::RouteEvent>(client, "RouteStream",
                                  "id: 'bench-" + n + "' payload { label: 'Route " + n +
                                      "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS switchover: 500 "
                                      "sourceIds { type: 'MpegIpSource' id: 'in-" + n +
                                      "' } primarySourceId { type: 'MpegIpSource' id: 'in-" + n +
                                      "' } destinationIds { type: 'MpegIpDestination' id: 'out-" + n + "' } }");
    }
}

void Print(const char* step, const Bench::Usage_t& usage, const Bench::Usage_t& base, int routes)
{
    printf("%-28s RSS %8ld kB (%+8ld kB from baseline", step, usage.rssKb, usage.rssKb - base.rssKb);
    if (routes > 0)
    {
        printf(", %6.1f kB per route", static_cast<double>(usage.rssKb - base.rssKb) / routes);
    }
    printf("), threads %5ld (%+ld)\n", usage.threads, usage.threads - base.threads);
    fflush(stdout);
}

int Run(const Options_t& options)
{
    TestSupport::PeerLink link("10.93.1", "m");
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
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Bench::Usage_t base = Bench::UsageOf(server.Pid());
    printf("%d routes, each an MPEG/IP source and destination without records; %d rounds of churn\n", options.routes,
           options.rounds);
    Print("baseline", base, base, 0);

    size_t sets = 0;
    size_t deletes = 0;
    for (int round = 0; round <= options.rounds; ++round)
    {
        WriteRoutes(client, options.routes, false);
        sets += static_cast<size_t>(options.routes);
        if (!WaitForLines(server, "Set Gateway event.", sets))
        {
            fprintf(stderr, "the routes were not all applied\n");
            return 1;
        }
        if (round == 0)
        {
            Print("routes created", Bench::UsageOf(server.Pid()), base, options.routes);
            std::this_thread::sleep_for(std::chrono::seconds(options.holdSeconds));
        }
        WriteRoutes(client, options.routes, true);
        deletes += static_cast<size_t>(options.routes);
        if (!WaitForLines(server, "Delete Gateway event.", deletes))
        {
            fprintf(stderr, "the routes were not all deleted\n");
            return 1;
        }
        const std::string step = round == 0 ? "routes deleted" : "after churn round " + std::to_string(round);
        Print(step.c_str(), Bench::UsageOf(server.Pid()), base, 0);
    }
    return server.StopWith(SIGTERM, 60000) == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    Options_t options;
    Bench::CommandLine line("[--server PATH] [--routes N] [--rounds N] [--hold SECONDS] [--server-env VAR=VALUE]...");
    line.Text("--server", options.server)
        .Number("--routes", options.routes, 1)
        .Number("--rounds", options.rounds, 0)
        .Number("--hold", options.holdSeconds, 0)
        .Each("--server-env", options.environment);
    if (!line.Parse(argc, argv))
    {
        return 2;
    }
    return Bench::RunIsolated("bench_route_memory", [&] { return Run(options); });
}
