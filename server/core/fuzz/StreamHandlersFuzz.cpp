// Redis stream entries are outside input: whoever can write to the server's Redis writes them.
// Hand batches of entries to the server's stream handlers as the stream reader does: the device
// and interface records, the analysers and every endpoint kind of the build, with one live
// endpoint of each kind (id "e") so that records for it are applied, not only cached.
//
// Input: records of [stream byte][length hi][length lo][value]; consecutive records for one
// stream form one batch (the last event per id counts). Runs against a private redis-server.
#include "QorServer.h"
#include "QorStreams.h"

#include "ZuPrintf.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
int Silent(const char*, ...)
{
    return 0;
}

// The server parts the handlers stand on, made once: a fuzzing run is one long server life.
// The stream reader is never started: entries reach the handlers only from here.
struct Server
{
    Server()
        : redis("handler-fuzz")
        , streamPub(redis, "HandlerFuzzSentinel")
        , scheduler(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler",
                    Zu::CThread::GetPriority())
        , network(redis, streamPub, schedule)
        , devices(redis, streamPub, schedule)
        , analyzers(redis, streamPub, schedule)
        , context{redis, streamPub, schedule, network, devices, outputs, nullptr, nullptr, nullptr, "/nonexistent"}
        , streams{QorWire::DEVICE_NETWORK_INTERFACE_STREAM, QorWire::NETWORK_INTERFACE_LINK_STREAM,
                  QorWire::NETWORK_INTERFACE_STATUS_STREAM, QorWire::NETWORK_INTERFACE_STREAM,
                  QorWire::TS_ANALYZER_STREAM}
    {
        for (const EndpointKind_t& kind : ServerEndpointKinds().Get())
        {
            managers.push_back(kind.create(context));
            managers.back()->RegisterWith(endpoints);
            // Every endpoint kind reads the stream named after it.
            streams.push_back(kind.name + "Stream");
        }
        streams.push_back(QorWire::DEVICE_STATUS_STREAM);
        for (const EndpointKind_t& kind : ServerEndpointKinds().Get())
        {
            if (kind.direction == ENDPOINT_DIRECTION_SOURCE)
            {
                held.push_back(endpoints.AddReceive(kind.name, "e", "fuzz"));
            }
            else
            {
                held.push_back(endpoints.AddTransmit(kind.name, "e", "fuzz"));
            }
        }
        // What the reader would deliver to, taken from the subscriptions made above.
        streamPub.UpdateSubscriberCallback();
        scheduler.Run();
    }

    void Deliver(uint8_t which, const RedisStreamPub::ItemStream& items)
    {
        streamPub.ProcessItemStream(streams[which % streams.size()], items);
    }

    RedisAccess redis;
    RedisStreamPub streamPub;
    Zu::CSchedule schedule;
    Zu::CThread scheduler;
    NetworkAdapterOutputMap outputs;
    NetworkManager network;
    DeviceManager devices;
    TsAnalyzerManager analyzers;
    ServerContext context;
    EndpointManagers endpoints;
    std::vector<std::unique_ptr<EndpointKindManager>> managers;
    std::vector<std::shared_ptr<void>> held;
    std::vector<std::string> streams;
};

// The log lines of every record would drown the fuzzer's own output.
const bool QUIET = (Zu::Init(&Silent), google::protobuf::SetLogHandler(nullptr),
                    std::freopen("/dev/null", "w", stdout) != nullptr);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed: the stream reader cannot unsubscribe, and the process ends here.
    static Server* server = new Server();
    RedisStreamPub::ItemStream batch;
    int stream = -1;
    unsigned long entry = 0;
    size_t at = 0;
    while (at + 3 <= size)
    {
        const int which = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
        {
            length = size - at;
        }
        if (stream >= 0 && which != stream)
        {
            server->Deliver(static_cast<uint8_t>(stream), batch);
            batch.clear();
        }
        stream = which;
        RedisClient::Fields fields;
        fields.emplace_back("", std::string(reinterpret_cast<const char*>(data) + at, length));
        batch.emplace_back(std::to_string(++entry) + "-0", fields);
        at += length;
    }
    if (stream >= 0)
    {
        server->Deliver(static_cast<uint8_t>(stream), batch);
    }
    return QUIET ? 0 : 1;
}
