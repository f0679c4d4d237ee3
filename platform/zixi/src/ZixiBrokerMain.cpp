// zixi-broker: the stand-in broker program (see ZixiBroker.h). Runs until SIGINT or SIGTERM.

#include "ZixiBroker.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv)
{
    ZixiBroker::Config_t config;
    std::string error;
    if (!ZixiBroker::ParseArguments(argc, argv, config, error))
    {
        fprintf(stderr, "zixi-broker: %s\n", error.c_str());
        return 2;
    }
    // The serving thread inherits the blocked signals; only sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ZixiBroker::Broker broker(config);
    if (!broker.Start(error))
    {
        fprintf(stderr, "zixi-broker: %s\n", error.c_str());
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    broker.Stop();
    printf("zixi-broker: stopped\n");
    return 0;
}
