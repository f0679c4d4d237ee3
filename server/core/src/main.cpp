// qor-server: no arguments, no configuration file. Configuration comes from Redis (REDIS_HOST,
// else the Redis server on this machine); SIGINT or SIGTERM stop the server, also while it is
// still starting. A build whose endpoint kinds do not match their registrations does not start.

#include "QorServer.h"
#include "StartupQuitWatch.h"

#include "ZuProcess.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

int main()
{
    // Under a service manager standard output is a pipe or a file, which the C library buffers
    // by blocks: every line goes out when it ends, as on a terminal, whichever part prints it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
