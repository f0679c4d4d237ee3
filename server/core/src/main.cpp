// qor-server: no arguments, no configuration file. Configuration comes from Redis (REDIS_HOST,
// else the Redis server on this machine); SIGINT or SIGTERM stop the server, also while it is
// still starting. A build whose endpoint kinds do not match their registrations does not start.

#include "QorServer.h"
#include "StartupQuitWatch.h"

#include "ZuProcess.h"

#include <cstdio>
#include <malloc.h>
#include <memory>
#include <stdexcept>

namespace
{
// Blocks of 1 MiB and more are mapped on their own and go back to the system when freed.
//
// Endpoints make and free large blocks all the time: a RIST sender context alone callocs over
// 11 MB of fixed queues. Left to itself, glibc raises its mapping threshold after the first such
// block is freed (to about 6 MB, and its trim threshold to twice that), so later contexts come
// from the arena of whichever pool thread makes them, and each per-thread arena keeps its freed
// top: 370-570 MB stayed resident after RIST destinations came and went, of which malloc_trim
// gave back a few MB. Setting the threshold turns that adjustment off for both thresholds, so the
// arenas also give back their freed tops past the default 128 kB trim threshold.
const int MMAP_THRESHOLD_BYTES = 1024 * 1024;
} // namespace

int main()
{
    // Under a service manager standard output is a pipe or a file, which the C library buffers
    // by blocks: every line goes out when it ends, as on a terminal, whichever part prints it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
    try
    {
        ServerEndpointKinds();
    }
    catch (const std::logic_error& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    Zu::CDaemon daemon(true, "");
    std::unique_ptr<QorServer> server;
    {
        StartupQuitWatch quitWatch;
        server.reset(new QorServer([&quitWatch]() { return quitWatch.QuitRequested(); }));
    }
    // Block() also returns, false, when another signal cuts the wait short.
    while (!daemon.Block())
    {
    }
    server.reset();
    return 0;
}
