// The stream table: every name the gateway reads or writes, spelled exactly, with its event type.

#include "QorEnvelope.h"
#include "QorStreams.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using google::protobuf::DescriptorPool;
using QorWire::StreamDirection;

namespace {

// Indexes STREAM_TABLE by stream name so each test can look a row up directly. If a name appears
// twice, emplace keeps the first row and the test fails naming the repeated stream. Later lookups
// then see only that first row.
std::map<std::string, const QorWire::StreamInfo*> TableByName()
{
    std::map<std::string, const QorWire::StreamInfo*> rows;
    for (const QorWire::StreamInfo& row : QorWire::STREAM_TABLE) {
        // emplace returns false in .second when the key is already present, and it leaves the
        // existing row in place.
        EXPECT_TRUE(rows.emplace(row.name, &row).second) << "twice in the table: " << row.name;
    }
    return rows;
}

} // namespace

TEST(Streams, RecordKinds)
{
    const std::vector<std::string> expected = {
        "Route", "MpegIpSource", "MpegIpDestination", "SrtSource", "SrtDestination", "SrtIpmxSource",
        "SrtIpmxDestination", "SeamlessRtpSource", "RistSource", "RistDestination", "HlsSource",
        "ZixiSource", "ZixiDestination", "IpmxSource", "IpmxDestination", "NdiSource", "NdiDestination",
        "RtmpDestination", "RtspSource", "TsAnalyzer", "NetworkInterface"};
    // The copy is compared as an ordered vector, so reordering, adding or removing a kind in
    // RECORD_KINDS fails this test just as a misspelling would.
    std::vector<std::string> actual(std::begin(QorWire::RECORD_KINDS), std::end(QorWire::RECORD_KINDS));
    EXPECT_EQ(actual, expected);
    for (const std::string& kind : actual) {
        // A uid is split back at its first "-", so a kind may never hold one.
        EXPECT_EQ(kind.find('-'), std::string::npos) << kind;
    }
}

TEST(Streams, EndpointStreamsFollowTheKindTable)
{
    // Which streams each endpoint kind has: status, statistics, TS status, stream status.
    struct Kind {
        const char* kind;
        // One flag per derived stream, in the order the comment above lists them. Every kind also
        // gets its read stream, "<kind>Stream", whatever the flags say.
        bool status, stats, tsStatus, streamStatus;
    };
    // Example: SrtSource has status, stats and tsStatus set, so it must own four rows:
    // SrtSourceStream, SrtSourceStatusStream, SrtSourceStatsStream and SrtSourceTsStatusStream. In
    // total these eighteen kinds form 56 streams.
    const Kind kinds[] = {
        {"MpegIpSource", true, false, true, false},     {"MpegIpDestination", true, false, true, false},
        {"SeamlessRtpSource", true, false, true, false}, {"SrtSource", true, true, true, false},
        {"SrtDestination", true, true, true, false},     {"SrtIpmxSource", false, false, false, true},
        {"SrtIpmxDestination", false, false, false, true}, {"RistSource", true, true, true, false},
        {"RistDestination", true, true, true, false},    {"ZixiSource", true, true, true, false},
        {"ZixiDestination", true, true, true, false},    {"IpmxSource", true, false, false, true},
        {"IpmxDestination", true, false, false, true},   {"NdiSource", false, false, false, true},
        {"NdiDestination", false, false, false, true},   {"HlsSource", true, false, true, false},
        {"RtspSource", true, false, false, true},        {"RtmpDestination", true, false, false, true},
    };
    const auto rows = TableByName();
    // Collects every name this test checks. The final loop uses it to catch table rows that no
    // expectation names.
    std::set<std::string> covered;
    // The name is recorded before the lookup, so a missing row is reported once here and not again
    // by the coverage loop. An ASSERT inside the lambda only returns from the lambda, so the test
    // goes on with the next expected row.
    auto expectRow = [&](const std::string& name, const std::string& event, StreamDirection direction) {
        covered.insert(name);
        auto it = rows.find(name);
        ASSERT_NE(it, rows.end()) << "missing stream " << name;
        // The null check must come first, because the next line would otherwise compare a null
        // const char* against a std::string.
        ASSERT_NE(it->second->eventType, nullptr) << name;
        EXPECT_EQ(it->second->eventType, event) << name;
        EXPECT_EQ(it->second->direction, direction) << name;
    };
    for (const Kind& k : kinds) {
        const std::string kind = k.kind;
        expectRow(kind + "Stream", "QorProto." + kind + "Event", StreamDirection::Read);
        if (k.status) {
            expectRow(kind + "StatusStream", "QorProto." + kind + "StatusEvent", StreamDirection::Written);
        }
        if (k.stats) {
            expectRow(kind + "StatsStream", "QorProto." + kind + "StatsEvent", StreamDirection::Written);
        }
        if (k.tsStatus) {
            // TS status and stream status rows use one shared event type for every kind, unlike
            // status and stats, whose event names include the kind.
            expectRow(kind + "TsStatusStream", "QorProto.TsStatusEvent", StreamDirection::Written);
        }
        if (k.streamStatus) {
            expectRow(kind + "StreamStatusStream", "QorProto.StreamStatusEvent", StreamDirection::Written);
        }
    }

    // The streams that are not formed from a kind.
    struct Other {
        const char* name;
        const char* event;
        StreamDirection direction;
    };
    // Names here do not follow the kind pattern. For example, NetworkInterfaceStream takes its
    // event from SystemProto, and NetworkInterfaceStatusStream is read rather than written despite
    // its name.
    const Other others[] = {
        {"CpuConfigStream", "QorProto.CpuConfigEvent", StreamDirection::Read},
        {"NetworkInterfaceStream", "SystemProto.NetworkInterfaceEvent", StreamDirection::Read},
        {"NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", StreamDirection::Read},
        {"NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", StreamDirection::Read},
        {"DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", StreamDirection::Read},
        {"DeviceStatusStream", "QorProto.DeviceStatusEvent", StreamDirection::Read},
        {"TsAnalyzerStream", "QorProto.TsAnalyzerEvent", StreamDirection::Read},
        {"RouteStream", "QorProto.RouteEvent", StreamDirection::Read},
        {"RistCertificateUploadStream", "QorProto.CertificateEvent", StreamDirection::Read},
        {"RouteStatusStream", "QorProto.RouteStatusEvent", StreamDirection::Written},
        {"TsAnalyzerStatusStream", "QorProto.TsAnalyzerStatusEvent", StreamDirection::Written},
        {"CpuConfigStatusStream", "QorProto.CpuConfigStatusEvent", StreamDirection::Written},
        {"NdiSourceInfoStatusStream", "QorProto.NdiSourceInfoStatusEvent", StreamDirection::Written},
        {"QorServerLogStream", "LogProto.LogEvent", StreamDirection::Written},
    };
    for (const Other& o : others) {
        expectRow(o.name, o.event, o.direction);
    }
    // These three rows exist in the table but carry no event type. They are listed here so the
    // coverage check below accepts them.
    for (const char* name : {"QorServerRedisStreamPub", "NdiDestinationStatusStream", "RistCertificateManageStream"}) {
        covered.insert(name);
        auto it = rows.find(name);
        ASSERT_NE(it, rows.end()) << name;
        EXPECT_EQ(it->second->eventType, nullptr) << name;
    }
    // The reverse direction: a row added to STREAM_TABLE without a matching expectation above
    // fails here.
    for (const auto& row : rows) {
        EXPECT_TRUE(covered.count(row.first)) << "stream not in the gateway's table: " << row.first;
    }
}

TEST(Streams, NamedConstantsMatchTheirText)
{
    // The constants that components use directly, against the text management programs use.
    struct Case {
        const char* constant;
        const char* text;
    };
    // Each constant is compared by content with EXPECT_STREQ, so two constants with equal text but
    // different storage still pass.
    const Case cases[] = {
        {QorWire::ROUTE_STREAM, "RouteStream"},
        {QorWire::ROUTE_STATUS_STREAM, "RouteStatusStream"},
        {QorWire::CPU_CONFIG_STREAM, "CpuConfigStream"},
        {QorWire::CPU_CONFIG_STATUS_STREAM, "CpuConfigStatusStream"},
        {QorWire::DEVICE_STATUS_STREAM, "DeviceStatusStream"},
        {QorWire::DEVICE_NETWORK_INTERFACE_STREAM, "DeviceNetworkInterfaceStream"},
        {QorWire::RIST_CERTIFICATE_UPLOAD_STREAM, "RistCertificateUploadStream"},
        {QorWire::SRT_IPMX_SOURCE_STREAM_STATUS_STREAM, "SrtIpmxSourceStreamStatusStream"},
        {QorWire::MPEG_IP_DESTINATION_TS_STATUS_STREAM, "MpegIpDestinationTsStatusStream"},
        {QorWire::ZIXI_DESTINATION_STATS_STREAM, "ZixiDestinationStatsStream"},
        {QorWire::NDI_SOURCE_INFO_STATUS_STREAM, "NdiSourceInfoStatusStream"},
        {QorWire::QOR_SERVER_LOG_STREAM, "QorServerLogStream"},
        {QorWire::QOR_SERVER_REDIS_STREAM_PUB, "QorServerRedisStreamPub"},
        {QorWire::NDI_DESTINATION_STATUS_STREAM, "NdiDestinationStatusStream"},
        {QorWire::RIST_CERTIFICATE_MANAGE_STREAM, "RistCertificateManageStream"},
        {QorWire::SENTINEL_TRIGGER, "Trigger"},
        {QorWire::CPU_CONFIG_STATUS_ID, "CPU_CONFIG_STATUS"},
        {QorWire::NDI_SOURCE_INFO_STATUS_ID, "1"},
        {QorWire::ENTRY_FIELD, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.constant, c.text);
    }
    // 56 kind-formed streams, 14 others and 3 rows without an event type make 73. A table change
    // therefore means updating both this count and the lists in EndpointStreamsFollowTheKindTable.
    EXPECT_EQ(QorWire::STREAM_TABLE_SIZE, 73u);
}

TEST(Streams, EveryEventTypeIsCompiledIn)
{
    for (const QorWire::StreamInfo& row : QorWire::STREAM_TABLE) {
        // Rows without an event type have no message to look up. They are skipped rather than
        // failed.
        if (row.eventType == nullptr) {
            continue;
        }
        // The lookup succeeds only if the generated code for that message is linked into the test
        // binary. A typo in eventType fails here with the stream name attached.
        const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(row.eventType);
        ASSERT_NE(d, nullptr) << row.name << ": " << row.eventType;
        QorWire::Envelope envelope(d);
        // Each event type must have a payload field that the envelope can find from its descriptor
        // alone.
        EXPECT_NE(envelope.PayloadField(), nullptr) << row.eventType;
    }
}
