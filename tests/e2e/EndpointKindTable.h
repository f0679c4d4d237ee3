/*
 * Builds protobuf event records from text-format strings and appends them to Redis streams through
 * RedisClient, giving one table entry per endpoint kind. Kinds returns Kind_t entries whose write
 * and remove closures call Add with that kind's event type and stream name, and WriteRoute adds a
 * route record that ties an endpoint to an MPEG/IP peer that has no record. Add either appends
 * right away with XAdd or, when a Batch is alive on the calling thread, hands the serialized bytes
 * to that Batch, which sends them all in one pipelined call. A Batch must exist before the Add
 * calls it should gather, and Send must run before it is destroyed, because the destructor drops
 * any unsent entries.
 */
#pragma once
// One record of every endpoint kind a route can use, written as an operator would write it, for
// the tests and benchmarks that need every kind at once (the idle cost per kind, the table of
// what a kind may not hold up). Record n of a kind uses its own ports.

#include "RedisClient.h"

#include "hls-source-event.pb.h"
#include "ipmx-destination-event.pb.h"
#include "ipmx-source-event.pb.h"
#include "mpegip-destination-event.pb.h"
#include "mpegip-source-event.pb.h"
#include "ndi-destination-event.pb.h"
#include "ndi-source-event.pb.h"
#include "rist-destination-event.pb.h"
#include "rist-source-event.pb.h"
#include "route-event.pb.h"
#include "rtmp-destination-event.pb.h"
#include "rtsp-source-event.pb.h"
#include "srt-destination-event.pb.h"
#include "srt-ipmx-destination-event.pb.h"
#include "srt-ipmx-source-event.pb.h"
#include "srt-source-event.pb.h"
#include "zixi-destination-event.pb.h"
#include "zixi-source-event.pb.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace EndpointKinds
{
// While one is alive on a thread, the records Add writes there are collected; Send appends them
// all in one exchange (a burst of records that reaches the server at once, however busy the
// writer's machine).
class Batch
{
public:
    // Registers itself as the calling thread's current batch, so every later Add on this thread is
    // collected here instead of being sent.
    Batch()
    {
        Current() = this;
    }
    // Clears the thread's pointer without restoring any earlier batch, so batches do not nest:
    // once an inner one dies, Adds go straight to the client even while an outer one lives.
    // Entries not yet sent are lost.
    ~Batch()
    {
        Current() = nullptr;
    }
    // Copying is disabled because Current holds this object's address, and a copy would leave two
    // objects both claiming to be current.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Stores the record as a single entry whose only field value is the serialized event, the same
    // shape Add uses for a direct XAdd.
    void Collect(const std::string& stream, const std::string& bytes)
    {
        m_Entries.push_back({stream, {{"", bytes}}});
    }
    // True when every record was appended.
    bool Send(RedisClient& client)
    {
        // Filled by the client when the pipelined exchange fails; Send treats any text here as
        // failure.
        std::string error;
        // The client reports one flag per collected entry in a single round trip; 1000000 is
        // passed through unchanged as the call's trim argument.
        const std::vector<bool> added = client.XAddTrimmedPipelined(m_Entries, 1000000, &error);
        // Entries are cleared before the outcome is checked, so a failed Send is not retried by
        // the next Send and the batch can be reused for a fresh burst.
        m_Entries.clear();
        // Success needs both an empty error and no false flag; a single rejected entry makes the
        // whole batch report false.
        return error.empty() && std::find(added.begin(), added.end(), false) == added.end();
    }
    // Returns a reference to a per-thread pointer, so the constructor and destructor can assign
    // through it and a batch on one thread never captures Adds made on another.
    static Batch*& Current()
    {
        static thread_local Batch* current = nullptr;
        return current;
    }

private:
    RedisClient::Entries m_Entries;
};

// Parses a text record into its event and appends it to the stream (or to the thread's batch);
// a record that does not parse is a fault of the caller's table: the program stops.
template<class Event>
void Add(RedisClient& client, const std::string& stream, const std::string& text)
{
    // A default event is parsed from the text, so any field the text omits keeps its protobuf
    // default.
    Event event;
    // A parse failure means the record table in the code is wrong rather than a runtime condition,
    // so the process aborts instead of writing a partial record.
    if (!google::protobuf::TextFormat::ParseFromString(text, &event))
    {
        fprintf(stderr, "bad record text: %s\n", text.c_str());
        std::abort();
    }
    // When a batch is alive on this thread, the record is only queued; nothing reaches the server
    // until that batch's Send.
    if (Batch* batch = Batch::Current())
    {
        batch->Collect(stream, event.SerializeAsString());
        return;
    }
    // Direct path: a single append whose result is not checked, unlike Batch::Send.
    client.XAdd(stream, {{"", event.SerializeAsString()}});
}

// Written into every payload in Kinds so each endpoint, its route and its group all read as
// active; the trailing space lets the next field be appended straight after it.
inline const char* const ACTIVE = "active: true routeActive: true groupActive: true ";

// One kind of endpoint: its record kind, whether it is a source, and how to write record n.
struct Kind_t
{
    // A short label for the kind; nothing in this header reads it.
    std::string name;
    // The type string WriteRoute puts in the route's endpoint reference, so it must match how
    // routes name this kind.
    std::string recordKind;
    // Decides which side of the route this endpoint takes in WriteRoute: true puts it among the
    // sources, with the record-less peer as the destination.
    bool source;
    // Writes record n for endpoint id; n picks the ports for kinds that have them and is ignored
    // by kinds with fixed addresses.
    std::function<void(RedisClient&, const std::string& id, int n)> write;
    // Writes the id-only record built by Remover for this kind's stream.
    std::function<void(RedisClient&, const std::string& id)> remove;
};

// Route "r-<id>" joining endpoint `id` (of `recordKind`, a source or not) to an MPEG/IP endpoint
// without a record, "o-<id>", as a configuration waiting for its other end would; with `remove`,
// the route's delete.
inline void WriteRoute(RedisClient& client, const std::string& recordKind, bool source, const std::string& id,
                       bool remove)
{
    // The delete path writes only the route's id and no payload, the same id-only form Remover
    // uses for endpoints.
    if (remove)
    {
        Add<QorProto::RouteEvent>(client, "RouteStream", "id: 'r-" + id + "'");
        return;
    }
    // Endpoint reference in the text-format form the route payload expects, for example "{ type:
    // 'SrtSource' id: 'x3' }" for recordKind SrtSource and id x3.
    const std::string endpoint = "{ type: '" + recordKind + "' id: '" + id + "' }";
    // The peer is always MPEG/IP and sits on the opposite side: for id x3 as a source it is "{
    // type: 'MpegIpDestination' id: 'o-x3' }"; as a destination it is an MpegIpSource with the
    // same id.
    const std::string other = std::string("{ type: '") + (source ? "MpegIpDestination" : "MpegIpSource") + "' id: 'o-" +
                              id + "' }";
    // Picks each side from the source flag, so the endpoint under test is never on both sides.
    const std::string sourceId = source ? endpoint : other;
    const std::string destinationId = source ? other : endpoint;
    // The source reference is also the primary source, since it is the route's only source; the
    // route id and label are both "r-" plus the endpoint id.
    Add<QorProto::RouteEvent>(client, "RouteStream",
                              "id: 'r-" + id + "' payload { label: 'r-" + id + "' active: true sourceIds " + sourceId +
                                  " primarySourceId " + sourceId + " destinationIds " + destinationId + " }");
}

// Builds a remove closure for one event type and stream; the stream name is captured by value, so
// the closure stays valid after Kinds returns.
template<class Event>
std::function<void(RedisClient&, const std::string&)> Remover(const std::string& stream)
{
    // An id-only record with no payload is what this header writes to remove an endpoint.
    return [stream](RedisClient& client, const std::string& id) { Add<Event>(client, stream, "id: '" + id + "'"); };
}

// Every kind, its records on interface `nic` (whose own address is `local`), its peers at
// `peer` (an address that never answers, for the idle and black-hole cases).
inline std::vector<Kind_t> Kinds(const std::string& peer, const std::string& local, const std::string& nic)
{
    // Peer-facing fields (remote hosts, URLs, pull addresses) use this name, so every record
    // points its far end at the same address that never answers.
    const std::string silent = peer;
    // Ports step by two per record, so base 20000 gives record 0 port 20000 and record 3 port
    // 20006; odd ports in between are never assigned here.
    const auto port = [](int base, int n) { return std::to_string(base + 2 * n); };
    std::vector<Kind_t> kinds;
    // Listener: it binds a manual local port on nic and waits for a caller that never comes.
    kinds.push_back({"srt-source", "SrtSource", true,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::SrtSourceEvent>(c, "SrtSourceStream",
                                                       "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                           "callMode: SRT_CALL_MODE_LISTENER latency: 120 links { "
                                                           "networkInterfaceId: '" + nic + "' localPortMode: "
                                                           "MODE_AUTO_MANUAL_MANUAL localPort: " +
                                                           port(20000, n) + " } }");
                     },
                     Remover<QorProto::SrtSourceEvent>("SrtSourceStream")});
    // Caller: it dials the silent peer on the same port series as srt-source, with the local port
    // left automatic.
    kinds.push_back({"srt-destination", "SrtDestination", false,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::SrtDestinationEvent>(
                             c, "SrtDestinationStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "callMode: SRT_CALL_MODE_CALLER latency: 120 links { networkInterfaceId: '" + nic + "' "
                                 "remoteHost: '" + silent + "' remotePort: " + port(20000, n) +
                                 " localPortMode: MODE_AUTO_MANUAL_AUTO } }");
                     },
                     Remover<QorProto::SrtDestinationEvent>("SrtDestinationStream")});
    // Unicast to this machine's own address on nic, on ports from 24000 up.
    kinds.push_back({"rist-source", "RistSource", true,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::RistSourceEvent>(
                             c, "RistSourceStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "profileMode: RIST_PROFILE_MODE_MAIN latency: 400 links { networkInterfaceId: "
                                 "'" + nic + "' destinationAddress: '" + local + "' destinationPort: " + port(24000, n) +
                                 " streamMode: IP_STREAM_MODE_UNICAST priority: PRIORITY_PRIMARY } }");
                     },
                     Remover<QorProto::RistSourceEvent>("RistSourceStream")});
    // Sends to the silent peer on the same 24000-based ports the RIST source uses.
    kinds.push_back({"rist-destination", "RistDestination", false,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::RistDestinationEvent>(
                             c, "RistDestinationStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "profileMode: RIST_PROFILE_MODE_MAIN latency: 400 links { networkInterfaceId: "
                                 "'" + nic + "' destinationHost: '" + silent + "' destinationPort: " + port(24000, n) +
                                 " priority: PRIORITY_PRIMARY } }");
                     },
                     Remover<QorProto::RistDestinationEvent>("RistDestinationStream")});
    // Ignores n: every record has the same stream, remote ids and peer port 2077, differing only
    // in its id and label.
    kinds.push_back({"zixi-source", "ZixiSource", true,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::ZixiSourceEvent>(c, "ZixiSourceStream",
                                                        "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                            "networkInterfaceId: '" + nic + "' streamId: 'cam' remoteId: "
                                                            "'gw' password: 'pw' remotes { host: '" + silent +
                                                            "' port: 2077 } }");
                     },
                     Remover<QorProto::ZixiSourceEvent>("ZixiSourceStream")});
    // Ignores n; the stream id is the endpoint id, so records written with distinct ids stay
    // distinct.
    kinds.push_back({"zixi-destination", "ZixiDestination", false,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::ZixiDestinationEvent>(
                             c, "ZixiDestinationStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "networkInterfaceId: '" + nic + "' streamId: '" + id + "' remotes { host: '" + silent +
                                 "' port: 2088 } }");
                     },
                     Remover<QorProto::ZixiDestinationEvent>("ZixiDestinationStream")});
    // Pulls an HLS playlist whose path is built from the id on the silent peer, giving up
    // discovery after the set timeout.
    kinds.push_back({"hls-source", "HlsSource", true,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::HlsSourceEvent>(c, "HlsSourceStream",
                                                       "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                           "networkInterfaceId: '" + nic + "' mode: HLS_MODE_PULL url: "
                                                           "'http://" + silent + ":8080/" + id +
                                                           "/index.m3u8' discoveryTimeout: 3000 }");
                     },
                     Remover<QorProto::HlsSourceEvent>("HlsSourceStream")});
    // No interface field here; the address, port and an id-derived path point at the silent peer
    // over TCP.
    kinds.push_back({"rtsp-source", "RtspSource", true,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::RtspSourceEvent>(c, "RtspSourceStream",
                                                        "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                            "address: '" + silent + "' port: 8554 path: '" + id +
                                                            "' transportMode: RTSP_TCP_MODE }");
                     },
                     Remover<QorProto::RtspSourceEvent>("RtspSourceStream")});
    // Pushes to a fixed RTMP URL on the silent peer, with the id as stream key so records do not
    // share a key.
    kinds.push_back({"rtmp-destination", "RtmpDestination", false,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::RtmpDestinationEvent>(c, "RtmpDestinationStream",
                                                             "id: '" + id + "' payload { label: '" + id + "' " +
                                                                 ACTIVE + "networkInterfaceId: '" + nic + "' url: 'rtmp://" +
                                                                 silent + ":1935/live' streamKey: '" + id + "' }");
                     },
                     Remover<QorProto::RtmpDestinationEvent>("RtmpDestinationStream")});
    // Has no network fields; it differs per record only by the id inside the name it looks for.
    kinds.push_back({"ndi-source", "NdiSource", true,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::NdiSourceEvent>(c, "NdiSourceStream",
                                                       "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                           "receiveName: 'gw' name: 'nobody-" + id + "' }");
                     },
                     Remover<QorProto::NdiSourceEvent>("NdiSourceStream")});
    // Publishes under the id as its name, with both video and audio on.
    kinds.push_back({"ndi-destination", "NdiDestination", false,
                     [=](RedisClient& c, const std::string& id, int) {
                         Add<QorProto::NdiDestinationEvent>(c, "NdiDestinationStream",
                                                            "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                                "name: '" + id +
                                                                "' enableVideo: true enableAudio: true }");
                     },
                     Remover<QorProto::NdiDestinationEvent>("NdiDestinationStream")});
    // Video and audio use the same port from the 30000 series on two fixed multicast groups on
    // nic.
    kinds.push_back({"ipmx-source", "IpmxSource", true,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::IpmxSourceEvent>(c, "IpmxSourceStream",
                                                        "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                            "videoNetworkInterfaceId: '" + nic + "' videoIpAddress: "
                                                            "'239.40.0.1' videoPort: " + port(30000, n) +
                                                            " videoIpStreamMode: IP_STREAM_MODE_MULTICAST "
                                                            "audioNetworkInterfaceId: '" + nic + "' audioIpAddress: "
                                                            "'239.40.0.2' audioPort: " + port(30000, n) + " }");
                     },
                     Remover<QorProto::IpmxSourceEvent>("IpmxSourceStream")});
    // Same 30000-based port layout as ipmx-source, but on its own pair of fixed multicast groups.
    kinds.push_back({"ipmx-destination", "IpmxDestination", false,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::IpmxDestinationEvent>(c, "IpmxDestinationStream",
                                                             "id: '" + id + "' payload { label: '" + id + "' " +
                                                                 ACTIVE + "videoNetworkInterfaceId: '" + nic + "' "
                                                                 "videoIpAddress: '239.41.0.1' videoPort: " +
                                                                 port(30000, n) +
                                                                 " audioNetworkInterfaceId: '" + nic + "' audioIpAddress: "
                                                                 "'239.41.0.2' audioPort: " + port(30000, n) + " }");
                     },
                     Remover<QorProto::IpmxDestinationEvent>("IpmxDestinationStream")});
    // Listener on its own series from 40000, so its ports do not overlap the plain SRT kinds for
    // any n below 5000.
    kinds.push_back({"srt-ipmx-source", "SrtIpmxSource", true,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::SrtIpmxSourceEvent>(c, "SrtIpmxSourceStream",
                                                           "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                               "latency: 120 callMode: SRT_CALL_MODE_LISTENER links "
                                                               "{ networkInterfaceId: '" + nic + "' localPortMode: "
                                                               "MODE_AUTO_MANUAL_MANUAL localPort: " +
                                                               port(40000, n) + " } }");
                     },
                     Remover<QorProto::SrtIpmxSourceEvent>("SrtIpmxSourceStream")});
    // Caller to the silent peer on the same 40000-based ports as srt-ipmx-source.
    kinds.push_back({"srt-ipmx-destination", "SrtIpmxDestination", false,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::SrtIpmxDestinationEvent>(
                             c, "SrtIpmxDestinationStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "latency: 120 callMode: SRT_CALL_MODE_CALLER links { networkInterfaceId: '" + nic + "' "
                                 "remoteHost: '" + silent + "' remotePort: " + port(40000, n) + " } }");
                     },
                     Remover<QorProto::SrtIpmxDestinationEvent>("SrtIpmxDestinationStream")});
    // Receives multicast on a fixed group with the 30000-based port, the same port numbers the
    // IPMX kinds use for equal n.
    kinds.push_back({"mpegip-source", "MpegIpSource", true,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::MpegIpSourceEvent>(c, "MpegIpSourceStream",
                                                          "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                                              "networkInterfaceId: '" + nic + "' ipStreamMode: "
                                                              "IP_STREAM_MODE_MULTICAST destinationAddress: "
                                                              "'239.42.0.1' destinationPort: " + port(30000, n) + " }");
                     },
                     Remover<QorProto::MpegIpSourceEvent>("MpegIpSourceStream")});
    // Sends multicast with source address and MAC left automatic, and the TS packet count per
    // datagram set by hand to 7.
    kinds.push_back({"mpegip-destination", "MpegIpDestination", false,
                     [=](RedisClient& c, const std::string& id, int n) {
                         Add<QorProto::MpegIpDestinationEvent>(
                             c, "MpegIpDestinationStream",
                             "id: '" + id + "' payload { label: '" + id + "' " + ACTIVE +
                                 "networkInterfaceId: '" + nic + "' destinationAddress: '239.43.0.1' destinationPort: " +
                                 port(30000, n) + " sourceIpAddressMode: MODE_AUTO_MANUAL_AUTO sourceMacAddressMode: "
                                 "MODE_AUTO_MANUAL_AUTO tsPacketsMode: MODE_AUTO_MANUAL_MANUAL tsPackets: 7 }");
                     },
                     Remover<QorProto::MpegIpDestinationEvent>("MpegIpDestinationStream")});
    // Returns the 17 kinds in the order they were pushed, each source listed just before its
    // destination where both exist.
    return kinds;
}

} // namespace EndpointKinds
