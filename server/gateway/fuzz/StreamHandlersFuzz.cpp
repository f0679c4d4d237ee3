// Redis stream entries are outside input: whoever can write to the server's Redis writes them.
// Hand batches of entries to the stream handlers of the server as the stream reader does: the
// interface records, the analysers and the endpoint kinds, with one live endpoint of each kind
// (id "e") so that records for it are applied, not only cached.
//
// Input: records of [handler byte][length hi][length lo][value]; consecutive records for one
// handler form one batch (the last event per id counts). Runs against a private redis-server.
#include "MpegIpReceiveManager.h"
#include "MpegIpTransmitManager.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"
#include "RedisAccess.h"
#include "RedisStreamPub.h"
#include "SeamlessRtpReceiveManager.h"
#include "TsAnalyzerManager.h"

#include "ZuPrintf.h"

#include <google/protobuf/stubs/logging.h>
#include "ZuSchedule.h"
#include "ZuThread.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace
{
int Silent(const char*, ...)
{
    return 0;
}

// The server parts the handlers stand on, made once: a fuzzing run is one long server life.
struct Server
{
    Server()
        : redis("handler-fuzz")
        , streamPub(redis, "HandlerFuzzSentinel")
        , scheduler(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&schedule), "Scheduler",
                    Zu::CThread::GetPriority())
        , network(redis, streamPub, schedule)
        , analyzers(redis, streamPub, schedule)
        , sources(redis, streamPub, schedule, network)
        , destinations(redis, streamPub, schedule, network, outputs)
        , seamless(redis, streamPub, schedule, network)
    {
        scheduler.Run();
        source = sources.Add("e", "fuzz");
        destination = destinations.Add("e", "fuzz");
        seamlessSource = seamless.Add("e", "fuzz");
    }

    void Deliver(uint8_t handler, const RedisStreamPub::ItemStream& items)
    {
        switch (handler % 8)
        {
        case 0:
            network.DeviceNetworkInterfaceEvent("DeviceNetworkInterfaceStream", items);
            break;
        case 1:
            network.NetworkInterfaceLinkEvent("NetworkInterfaceLinkStream", items);
            break;
        case 2:
            network.NetworkInterfaceStatusEvent("NetworkInterfaceStatusStream", items);
            break;
        case 3:
            network.NetworkInterfaceEvent("NetworkInterfaceStream", items);
            break;
        case 4:
            analyzers.TsAnalyzerEvent("TsAnalyzerStream", items);
            break;
        case 5:
            sources.MpegIpEvent("MpegIpSourceStream", items);
            break;
        case 6:
            destinations.MpegIpEvent("MpegIpDestinationStream", items);
            break;
        default:
            seamless.SeamlessRtpEvent("SeamlessRtpSourceStream", items);
            break;
        }
    }

    RedisAccess redis;
    RedisStreamPub streamPub;
    Zu::CSchedule schedule;
    Zu::CThread scheduler;
    NetworkAdapterOutputMap outputs;
    NetworkManager network;
    TsAnalyzerManager analyzers;
    MpegIpReceiveManager sources;
    MpegIpTransmitManager destinations;
    SeamlessRtpReceiveManager seamless;
    std::shared_ptr<MpegIpReceiveDb> source;
    std::shared_ptr<MpegIpTransmitDb> destination;
    std::shared_ptr<SeamlessRtpReceiveDb> seamlessSource;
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
    int handler = -1;
    unsigned long entry = 0;
    size_t at = 0;
    while (at + 3 <= size)
    {
        const uint8_t which = data[at] % 8;
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
        {
            length = size - at;
        }
        if (handler >= 0 && which != handler)
        {
            server->Deliver(static_cast<uint8_t>(handler), batch);
            batch.clear();
        }
        handler = which;
        RedisClient::Fields fields;
        fields.emplace_back("", std::string(reinterpret_cast<const char*>(data) + at, length));
        batch.emplace_back(std::to_string(++entry) + "-0", fields);
        at += length;
    }
    if (handler >= 0)
    {
        server->Deliver(static_cast<uint8_t>(handler), batch);
    }
    return QUIET ? 0 : 1;
}
