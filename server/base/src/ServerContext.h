#ifndef SERVER_CONTEXT_H
#define SERVER_CONTEXT_H

// What the server hands every endpoint manager and record it builds, in one piece: the Redis
// access, the stream reader, the one schedule, the network-interface and device records, the
// per-interface outputs, the transport modules of the plug-ins (each empty when its plug-in was
// not found) and the HLS push-buffer path. The server owns everything referred to and outlives
// every manager; a kind takes what it needs and ignores the rest.

#include "QorModules.h"

#include <memory>
#include <string>

class DeviceManager;
class NetworkAdapterOutputMap;
class NetworkManager;
class RedisAccess;
class RedisStreamPub;

namespace Zu
{
class CSchedule;
}

struct ServerContext
{
    RedisAccess& redis;
    RedisStreamPub& streamPub;
    Zu::CSchedule& schedule;
    NetworkManager& networkManager;
    DeviceManager& deviceManager;
    NetworkAdapterOutputMap& outputs;
    std::shared_ptr<Qor::SrtModule> srtModule;
    std::shared_ptr<Qor::RistModule> ristModule;
    std::shared_ptr<Qor::NdiModule> ndiModule;
    std::string hlsPushBufferPath;
};

#endif
