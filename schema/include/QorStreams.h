/*
 * Gives every Redis stream the server reads or writes one spelling, as constexpr char arrays,
 * along with the record kinds that most of those names are built from by adding a suffix, and a
 * few fixed ids. STREAM_TABLE ties each stream constant to the protobuf event type its entries
 * hold and to a StreamDirection, so code can walk one table instead of the separate constants. The
 * constants are independent values: nothing here checks that a name really is its kind plus a
 * suffix. A renamed kind must therefore be mirrored by hand in its stream names and in the table.
 */
#pragma once
// Redis stream names, record kinds and fixed event ids shared by every component that reads or
// writes gateway records. A name here is part of the contract with the management programs:
// never change the text of one without changing theirs.

#include <cstddef>

namespace QorWire {

// Record kinds: the type part of a uid ("<kind>-<id>") and of GlobalId, the location type of
// log lines and alarms, and the prefix of every endpoint stream name. Never a Redis key.
inline constexpr char KIND_ROUTE[] = "Route";
// MpegIpSource and MpegIpDestination each have a configuration, a status and a transport-stream
// status stream below, but no statistics or stream-status stream.
inline constexpr char KIND_MPEG_IP_SOURCE[] = "MpegIpSource";
inline constexpr char KIND_MPEG_IP_DESTINATION[] = "MpegIpDestination";
// The SRT kinds, like the RIST and Zixi ones, have all four of configuration, status, statistics
// and transport-stream status streams.
inline constexpr char KIND_SRT_SOURCE[] = "SrtSource";
inline constexpr char KIND_SRT_DESTINATION[] = "SrtDestination";
// The SRT-IPMX kinds have only a configuration and a stream-status stream below; neither has a
// StatusStream of its own.
inline constexpr char KIND_SRT_IPMX_SOURCE[] = "SrtIpmxSource";
inline constexpr char KIND_SRT_IPMX_DESTINATION[] = "SrtIpmxDestination";
// SeamlessRtpSource has configuration, status and transport-stream status streams, the same set as
// MpegIpSource.
inline constexpr char KIND_SEAMLESS_RTP_SOURCE[] = "SeamlessRtpSource";
inline constexpr char KIND_RIST_SOURCE[] = "RistSource";
inline constexpr char KIND_RIST_DESTINATION[] = "RistDestination";
// HlsSource has configuration, status and transport-stream status streams; there is no HLS
// destination kind.
inline constexpr char KIND_HLS_SOURCE[] = "HlsSource";
inline constexpr char KIND_ZIXI_SOURCE[] = "ZixiSource";
inline constexpr char KIND_ZIXI_DESTINATION[] = "ZixiDestination";
// The IPMX kinds have configuration, status and stream-status streams, but no transport-stream
// status stream.
inline constexpr char KIND_IPMX_SOURCE[] = "IpmxSource";
inline constexpr char KIND_IPMX_DESTINATION[] = "IpmxDestination";
// The NDI kinds have configuration and stream-status streams; NdiSource also has
// NdiSourceInfoStatusStream, and NdiDestinationStatusStream is declared but marked Unused in the
// table.
inline constexpr char KIND_NDI_SOURCE[] = "NdiSource";
inline constexpr char KIND_NDI_DESTINATION[] = "NdiDestination";
// RtmpDestination and RtspSource have configuration, status and stream-status streams.
inline constexpr char KIND_RTMP_DESTINATION[] = "RtmpDestination";
inline constexpr char KIND_RTSP_SOURCE[] = "RtspSource";
// Route and TsAnalyzer are not endpoints, yet their streams still follow kind + "Stream" and kind
// + "StatusStream", as in TsAnalyzerStream and TsAnalyzerStatusStream.
inline constexpr char KIND_TS_ANALYZER[] = "TsAnalyzer";
// NetworkInterface has three streams, all read by the server: its configuration,
// NetworkInterfaceStatusStream and NetworkInterfaceLinkStream.
inline constexpr char KIND_NETWORK_INTERFACE[] = "NetworkInterface";

// Points at all 21 KIND_ constants above, in the order they are declared, so code can loop over
// the kinds; nothing ties this list to the declarations, so a kind added above must be added here
// by hand.
inline constexpr const char* RECORD_KINDS[] = {
    KIND_ROUTE, KIND_MPEG_IP_SOURCE, KIND_MPEG_IP_DESTINATION, KIND_SRT_SOURCE,
    KIND_SRT_DESTINATION, KIND_SRT_IPMX_SOURCE, KIND_SRT_IPMX_DESTINATION,
    KIND_SEAMLESS_RTP_SOURCE, KIND_RIST_SOURCE, KIND_RIST_DESTINATION, KIND_HLS_SOURCE,
    KIND_ZIXI_SOURCE, KIND_ZIXI_DESTINATION, KIND_IPMX_SOURCE, KIND_IPMX_DESTINATION,
    KIND_NDI_SOURCE, KIND_NDI_DESTINATION, KIND_RTMP_DESTINATION, KIND_RTSP_SOURCE,
    KIND_TS_ANALYZER, KIND_NETWORK_INTERFACE,
};

// Streams the server reads (written by management programs).
inline constexpr char CPU_CONFIG_STREAM[] = "CpuConfigStream";
// Its entries carry SystemProto.NetworkInterfaceEvent, making it the only read stream whose event
// type is outside the QorProto package.
inline constexpr char NETWORK_INTERFACE_STREAM[] = "NetworkInterfaceStream";
// Unlike the endpoint status streams, which the server writes, this status stream is marked Read
// in STREAM_TABLE.
inline constexpr char NETWORK_INTERFACE_STATUS_STREAM[] = "NetworkInterfaceStatusStream";
inline constexpr char NETWORK_INTERFACE_LINK_STREAM[] = "NetworkInterfaceLinkStream";
inline constexpr char DEVICE_NETWORK_INTERFACE_STREAM[] = "DeviceNetworkInterfaceStream";
inline constexpr char DEVICE_STATUS_STREAM[] = "DeviceStatusStream";
inline constexpr char TS_ANALYZER_STREAM[] = "TsAnalyzerStream";
inline constexpr char ROUTE_STREAM[] = "RouteStream";
// Its entries carry QorProto.CertificateEvent; RIST_CERTIFICATE_MANAGE_STREAM below is only
// declared.
inline constexpr char RIST_CERTIFICATE_UPLOAD_STREAM[] = "RistCertificateUploadStream";

// Endpoint configuration streams: kind + "Stream".
inline constexpr char MPEG_IP_SOURCE_STREAM[] = "MpegIpSourceStream";
// Every kind in RECORD_KINDS has a kind + "Stream" name: the 18 endpoint kinds here, plus Route,
// TsAnalyzer and NetworkInterface among the read streams above.
inline constexpr char MPEG_IP_DESTINATION_STREAM[] = "MpegIpDestinationStream";
inline constexpr char SEAMLESS_RTP_SOURCE_STREAM[] = "SeamlessRtpSourceStream";
inline constexpr char SRT_SOURCE_STREAM[] = "SrtSourceStream";
inline constexpr char SRT_DESTINATION_STREAM[] = "SrtDestinationStream";
inline constexpr char SRT_IPMX_SOURCE_STREAM[] = "SrtIpmxSourceStream";
inline constexpr char SRT_IPMX_DESTINATION_STREAM[] = "SrtIpmxDestinationStream";
inline constexpr char RIST_SOURCE_STREAM[] = "RistSourceStream";
inline constexpr char RIST_DESTINATION_STREAM[] = "RistDestinationStream";
inline constexpr char ZIXI_SOURCE_STREAM[] = "ZixiSourceStream";
inline constexpr char ZIXI_DESTINATION_STREAM[] = "ZixiDestinationStream";
inline constexpr char IPMX_SOURCE_STREAM[] = "IpmxSourceStream";
inline constexpr char IPMX_DESTINATION_STREAM[] = "IpmxDestinationStream";
inline constexpr char NDI_SOURCE_STREAM[] = "NdiSourceStream";
inline constexpr char NDI_DESTINATION_STREAM[] = "NdiDestinationStream";
inline constexpr char HLS_SOURCE_STREAM[] = "HlsSourceStream";
inline constexpr char RTSP_SOURCE_STREAM[] = "RtspSourceStream";
inline constexpr char RTMP_DESTINATION_STREAM[] = "RtmpDestinationStream";

// Endpoint status streams: kind + "StatusStream". The SRT-IPMX endpoints report on the SRT ones.
inline constexpr char MPEG_IP_SOURCE_STATUS_STREAM[] = "MpegIpSourceStatusStream";
// There are fourteen endpoint status streams; the SRT-IPMX and NDI kinds have none. Each row in
// the table carries its own QorProto kind + "StatusEvent" type.
inline constexpr char MPEG_IP_DESTINATION_STATUS_STREAM[] = "MpegIpDestinationStatusStream";
inline constexpr char SEAMLESS_RTP_SOURCE_STATUS_STREAM[] = "SeamlessRtpSourceStatusStream";
inline constexpr char SRT_SOURCE_STATUS_STREAM[] = "SrtSourceStatusStream";
inline constexpr char SRT_DESTINATION_STATUS_STREAM[] = "SrtDestinationStatusStream";
inline constexpr char RIST_SOURCE_STATUS_STREAM[] = "RistSourceStatusStream";
inline constexpr char RIST_DESTINATION_STATUS_STREAM[] = "RistDestinationStatusStream";
inline constexpr char ZIXI_SOURCE_STATUS_STREAM[] = "ZixiSourceStatusStream";
inline constexpr char ZIXI_DESTINATION_STATUS_STREAM[] = "ZixiDestinationStatusStream";
inline constexpr char IPMX_SOURCE_STATUS_STREAM[] = "IpmxSourceStatusStream";
inline constexpr char IPMX_DESTINATION_STATUS_STREAM[] = "IpmxDestinationStatusStream";
inline constexpr char HLS_SOURCE_STATUS_STREAM[] = "HlsSourceStatusStream";
inline constexpr char RTSP_SOURCE_STATUS_STREAM[] = "RtspSourceStatusStream";
inline constexpr char RTMP_DESTINATION_STATUS_STREAM[] = "RtmpDestinationStatusStream";

// Endpoint statistics streams: kind + "StatsStream".
inline constexpr char SRT_SOURCE_STATS_STREAM[] = "SrtSourceStatsStream";
// Only the SRT, RIST and Zixi kinds have statistics streams, each with its own kind + "StatsEvent"
// type in the table.
inline constexpr char SRT_DESTINATION_STATS_STREAM[] = "SrtDestinationStatsStream";
inline constexpr char RIST_SOURCE_STATS_STREAM[] = "RistSourceStatsStream";
inline constexpr char RIST_DESTINATION_STATS_STREAM[] = "RistDestinationStatsStream";
inline constexpr char ZIXI_SOURCE_STATS_STREAM[] = "ZixiSourceStatsStream";
inline constexpr char ZIXI_DESTINATION_STATS_STREAM[] = "ZixiDestinationStatsStream";

// Transport-stream status streams: kind + "TsStatusStream", all carrying QorProto.TsStatusEvent.
inline constexpr char MPEG_IP_SOURCE_TS_STATUS_STREAM[] = "MpegIpSourceTsStatusStream";
// Ten kinds have one of these streams, and all of them share a single event type in the table, so
// the type alone does not tell which kind an entry belongs to.
inline constexpr char MPEG_IP_DESTINATION_TS_STATUS_STREAM[] = "MpegIpDestinationTsStatusStream";
inline constexpr char SEAMLESS_RTP_SOURCE_TS_STATUS_STREAM[] = "SeamlessRtpSourceTsStatusStream";
inline constexpr char SRT_SOURCE_TS_STATUS_STREAM[] = "SrtSourceTsStatusStream";
inline constexpr char SRT_DESTINATION_TS_STATUS_STREAM[] = "SrtDestinationTsStatusStream";
inline constexpr char RIST_SOURCE_TS_STATUS_STREAM[] = "RistSourceTsStatusStream";
inline constexpr char RIST_DESTINATION_TS_STATUS_STREAM[] = "RistDestinationTsStatusStream";
inline constexpr char ZIXI_SOURCE_TS_STATUS_STREAM[] = "ZixiSourceTsStatusStream";
inline constexpr char ZIXI_DESTINATION_TS_STATUS_STREAM[] = "ZixiDestinationTsStatusStream";
inline constexpr char HLS_SOURCE_TS_STATUS_STREAM[] = "HlsSourceTsStatusStream";

// Stream status (bitrate) streams: kind + "StreamStatusStream", all carrying
// QorProto.StreamStatusEvent.
inline constexpr char SRT_IPMX_SOURCE_STREAM_STATUS_STREAM[] = "SrtIpmxSourceStreamStatusStream";
// Eight kinds report here: the SRT-IPMX, IPMX and NDI kinds plus RtspSource and RtmpDestination;
// none of them also has a transport-stream status stream.
inline constexpr char SRT_IPMX_DESTINATION_STREAM_STATUS_STREAM[] = "SrtIpmxDestinationStreamStatusStream";
inline constexpr char IPMX_SOURCE_STREAM_STATUS_STREAM[] = "IpmxSourceStreamStatusStream";
inline constexpr char IPMX_DESTINATION_STREAM_STATUS_STREAM[] = "IpmxDestinationStreamStatusStream";
inline constexpr char NDI_SOURCE_STREAM_STATUS_STREAM[] = "NdiSourceStreamStatusStream";
inline constexpr char NDI_DESTINATION_STREAM_STATUS_STREAM[] = "NdiDestinationStreamStatusStream";
inline constexpr char RTSP_SOURCE_STREAM_STATUS_STREAM[] = "RtspSourceStreamStatusStream";
inline constexpr char RTMP_DESTINATION_STREAM_STATUS_STREAM[] = "RtmpDestinationStreamStatusStream";

// Other streams the server writes.
inline constexpr char ROUTE_STATUS_STREAM[] = "RouteStatusStream";
inline constexpr char TS_ANALYZER_STATUS_STREAM[] = "TsAnalyzerStatusStream";
inline constexpr char CPU_CONFIG_STATUS_STREAM[] = "CpuConfigStatusStream";
inline constexpr char NDI_SOURCE_INFO_STATUS_STREAM[] = "NdiSourceInfoStatusStream";
// Carries LogProto.LogEvent, the only written stream whose type is outside the QorProto package.
inline constexpr char QOR_SERVER_LOG_STREAM[] = "QorServerLogStream";

// The stream reader's own wake-up stream; its entries carry SENTINEL_TRIGGER, not an event.
inline constexpr char QOR_SERVER_REDIS_STREAM_PUB[] = "QorServerRedisStreamPub";
// The wake-up stream's row in STREAM_TABLE has a null eventType, because its entries hold this
// marker text rather than an encoded event.
inline constexpr char SENTINEL_TRIGGER[] = "Trigger";

// Declared for the management side; no component of the server reads or writes them.
inline constexpr char NDI_DESTINATION_STATUS_STREAM[] = "NdiDestinationStatusStream";
// Marked Unused in the table with a null event type, like NDI_DESTINATION_STATUS_STREAM.
inline constexpr char RIST_CERTIFICATE_MANAGE_STREAM[] = "RistCertificateManageStream";

// Fixed ids of events whose stream holds a single record.
inline constexpr char CPU_CONFIG_STATUS_ID[] = "CPU_CONFIG_STATUS";
// This id is the text "1", kept as a string like CPU_CONFIG_STATUS_ID rather than as an integer.
inline constexpr char NDI_SOURCE_INFO_STATUS_ID[] = "1";

// Every entry written by the server has exactly one field, with this (empty) name.
inline constexpr char ENTRY_FIELD[] = "";

// Each stream has exactly one direction, so no row is both read and written; Unused rows are
// neither.
enum class StreamDirection { Read, Written, Unused };

// One row of the stream table: the stream, the full protobuf name of the event each of its
// entries holds (nullptr for the sentinel and the unused streams), and who writes it.
struct StreamInfo {
    // Points at one of the stream-name constants above; each of the 73 constants appears as name
    // in exactly one row.
    const char* name;
    // A full protobuf name including the package, for example "QorProto.RouteEvent". Several rows
    // share a type (ten use TsStatusEvent, eight StreamStatusEvent), so this is not a unique key.
    const char* eventType;
    // Read for 27 rows (the input and endpoint configuration streams), Written for 44 and Unused
    // for 2.
    StreamDirection direction;
};

// Rows are grouped as the constants are declared. The table is not sorted by name, so finding a
// stream by name means a linear search over all rows.
inline constexpr StreamInfo STREAM_TABLE[] = {
    {CPU_CONFIG_STREAM, "QorProto.CpuConfigEvent", StreamDirection::Read},
    {NETWORK_INTERFACE_STREAM, "SystemProto.NetworkInterfaceEvent", StreamDirection::Read},
    {NETWORK_INTERFACE_STATUS_STREAM, "QorProto.NetworkInterfaceStatusEvent", StreamDirection::Read},
    {NETWORK_INTERFACE_LINK_STREAM, "QorProto.NetworkInterfaceLinkEvent", StreamDirection::Read},
    {DEVICE_NETWORK_INTERFACE_STREAM, "QorProto.DeviceNetworkInterfaceEvent", StreamDirection::Read},
    {DEVICE_STATUS_STREAM, "QorProto.DeviceStatusEvent", StreamDirection::Read},
    {TS_ANALYZER_STREAM, "QorProto.TsAnalyzerEvent", StreamDirection::Read},
    {ROUTE_STREAM, "QorProto.RouteEvent", StreamDirection::Read},
    {RIST_CERTIFICATE_UPLOAD_STREAM, "QorProto.CertificateEvent", StreamDirection::Read},

    {MPEG_IP_SOURCE_STREAM, "QorProto.MpegIpSourceEvent", StreamDirection::Read},
    {MPEG_IP_DESTINATION_STREAM, "QorProto.MpegIpDestinationEvent", StreamDirection::Read},
    {SEAMLESS_RTP_SOURCE_STREAM, "QorProto.SeamlessRtpSourceEvent", StreamDirection::Read},
    {SRT_SOURCE_STREAM, "QorProto.SrtSourceEvent", StreamDirection::Read},
    {SRT_DESTINATION_STREAM, "QorProto.SrtDestinationEvent", StreamDirection::Read},
    {SRT_IPMX_SOURCE_STREAM, "QorProto.SrtIpmxSourceEvent", StreamDirection::Read},
    {SRT_IPMX_DESTINATION_STREAM, "QorProto.SrtIpmxDestinationEvent", StreamDirection::Read},
    {RIST_SOURCE_STREAM, "QorProto.RistSourceEvent", StreamDirection::Read},
    {RIST_DESTINATION_STREAM, "QorProto.RistDestinationEvent", StreamDirection::Read},
    {ZIXI_SOURCE_STREAM, "QorProto.ZixiSourceEvent", StreamDirection::Read},
    {ZIXI_DESTINATION_STREAM, "QorProto.ZixiDestinationEvent", StreamDirection::Read},
    {IPMX_SOURCE_STREAM, "QorProto.IpmxSourceEvent", StreamDirection::Read},
    {IPMX_DESTINATION_STREAM, "QorProto.IpmxDestinationEvent", StreamDirection::Read},
    {NDI_SOURCE_STREAM, "QorProto.NdiSourceEvent", StreamDirection::Read},
    {NDI_DESTINATION_STREAM, "QorProto.NdiDestinationEvent", StreamDirection::Read},
    {HLS_SOURCE_STREAM, "QorProto.HlsSourceEvent", StreamDirection::Read},
    {RTSP_SOURCE_STREAM, "QorProto.RtspSourceEvent", StreamDirection::Read},
    {RTMP_DESTINATION_STREAM, "QorProto.RtmpDestinationEvent", StreamDirection::Read},

    {MPEG_IP_SOURCE_STATUS_STREAM, "QorProto.MpegIpSourceStatusEvent", StreamDirection::Written},
    {MPEG_IP_DESTINATION_STATUS_STREAM, "QorProto.MpegIpDestinationStatusEvent", StreamDirection::Written},
    {SEAMLESS_RTP_SOURCE_STATUS_STREAM, "QorProto.SeamlessRtpSourceStatusEvent", StreamDirection::Written},
    {SRT_SOURCE_STATUS_STREAM, "QorProto.SrtSourceStatusEvent", StreamDirection::Written},
    {SRT_DESTINATION_STATUS_STREAM, "QorProto.SrtDestinationStatusEvent", StreamDirection::Written},
    {RIST_SOURCE_STATUS_STREAM, "QorProto.RistSourceStatusEvent", StreamDirection::Written},
    {RIST_DESTINATION_STATUS_STREAM, "QorProto.RistDestinationStatusEvent", StreamDirection::Written},
    {ZIXI_SOURCE_STATUS_STREAM, "QorProto.ZixiSourceStatusEvent", StreamDirection::Written},
    {ZIXI_DESTINATION_STATUS_STREAM, "QorProto.ZixiDestinationStatusEvent", StreamDirection::Written},
    {IPMX_SOURCE_STATUS_STREAM, "QorProto.IpmxSourceStatusEvent", StreamDirection::Written},
    {IPMX_DESTINATION_STATUS_STREAM, "QorProto.IpmxDestinationStatusEvent", StreamDirection::Written},
    {HLS_SOURCE_STATUS_STREAM, "QorProto.HlsSourceStatusEvent", StreamDirection::Written},
    {RTSP_SOURCE_STATUS_STREAM, "QorProto.RtspSourceStatusEvent", StreamDirection::Written},
    {RTMP_DESTINATION_STATUS_STREAM, "QorProto.RtmpDestinationStatusEvent", StreamDirection::Written},

    {SRT_SOURCE_STATS_STREAM, "QorProto.SrtSourceStatsEvent", StreamDirection::Written},
    {SRT_DESTINATION_STATS_STREAM, "QorProto.SrtDestinationStatsEvent", StreamDirection::Written},
    {RIST_SOURCE_STATS_STREAM, "QorProto.RistSourceStatsEvent", StreamDirection::Written},
    {RIST_DESTINATION_STATS_STREAM, "QorProto.RistDestinationStatsEvent", StreamDirection::Written},
    {ZIXI_SOURCE_STATS_STREAM, "QorProto.ZixiSourceStatsEvent", StreamDirection::Written},
    {ZIXI_DESTINATION_STATS_STREAM, "QorProto.ZixiDestinationStatsEvent", StreamDirection::Written},

    {MPEG_IP_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {MPEG_IP_DESTINATION_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {SEAMLESS_RTP_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {SRT_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {SRT_DESTINATION_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {RIST_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {RIST_DESTINATION_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {ZIXI_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {ZIXI_DESTINATION_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},
    {HLS_SOURCE_TS_STATUS_STREAM, "QorProto.TsStatusEvent", StreamDirection::Written},

    {SRT_IPMX_SOURCE_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {SRT_IPMX_DESTINATION_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {IPMX_SOURCE_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {IPMX_DESTINATION_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {NDI_SOURCE_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {NDI_DESTINATION_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {RTSP_SOURCE_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},
    {RTMP_DESTINATION_STREAM_STATUS_STREAM, "QorProto.StreamStatusEvent", StreamDirection::Written},

    {ROUTE_STATUS_STREAM, "QorProto.RouteStatusEvent", StreamDirection::Written},
    {TS_ANALYZER_STATUS_STREAM, "QorProto.TsAnalyzerStatusEvent", StreamDirection::Written},
    {CPU_CONFIG_STATUS_STREAM, "QorProto.CpuConfigStatusEvent", StreamDirection::Written},
    {NDI_SOURCE_INFO_STATUS_STREAM, "QorProto.NdiSourceInfoStatusEvent", StreamDirection::Written},
    {QOR_SERVER_LOG_STREAM, "LogProto.LogEvent", StreamDirection::Written},
    {QOR_SERVER_REDIS_STREAM_PUB, nullptr, StreamDirection::Written},

    {NDI_DESTINATION_STATUS_STREAM, nullptr, StreamDirection::Unused},
    {RIST_CERTIFICATE_MANAGE_STREAM, nullptr, StreamDirection::Unused},
};

// The element count taken from sizeof, 73 now. It follows the array when rows are added or
// removed, and being constexpr it can size other arrays or be checked in a static_assert.
inline constexpr std::size_t STREAM_TABLE_SIZE = sizeof(STREAM_TABLE) / sizeof(STREAM_TABLE[0]);

} // namespace QorWire
