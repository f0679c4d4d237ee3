#ifndef ZIXI_FEEDER_H
#define ZIXI_FEEDER_H

/*
 * Stand-in Zixi feeder library (libzixi-feeder): pushes one stream of frames to a broker.
 *
 * A stream is opened to one broker (host and port), under a stream id and a password; the first
 * feeder of a stream id defines its password, and a later feeder of the same live stream must
 * give the same one. Frames are sent as they are; the broker hands them to the stream's clients.
 *
 * No call blocks for long except zixi_open_stream (name resolution, the TCP connect with a
 * 3 s limit, and the broker's answer with a 5 s limit). All calls on one stream handle may come
 * from different threads; the library serialises them.
 */

#include "zixi/common.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One local interface the stream may use. */
typedef struct
{
    char* address;            /* dotted IPv4 text */
    bool backup;              /* a backup link */
    uint32_t bandwidth_limit; /* 0: none */
} zixi_nic;

typedef struct
{
    char* sender_id;          /* free text naming the sender; may be null */
    char** hosts;             /* broker host names or dotted addresses; the first is used */
    int32_t* host_lengths;    /* length of each host text */
    int32_t num_hosts;
    uint16_t* ports;          /* broker feeder port of each host */
    char* stream_id;
    int32_t stream_id_length;
    char* password;           /* may be null (no password) */
    bool ignore_tls_cert_error; /* kept; the stand-in has no TLS */
    uint32_t max_latency_ms;
    uint32_t fec_overhead_percent;
    uint32_t max_bitrate;     /* bits per second */
    uint32_t encryption_type; /* ZIXI_AES_* or ZIXI_NO_ENCRYPTION */
    char* encryption_key;     /* used when encryption_type is not ZIXI_NO_ENCRYPTION */
    zixi_nic* local_nics;     /* interfaces to use; null: let the library choose */
    uint32_t num_local_nics;
    bool enforce_bonding;     /* use the interfaces together */
    uint32_t connect_timeout_ms;
} zixi_stream_config;

/* Connection statistics of a stream. */
typedef struct
{
    ZIXI_STATUS status;
    uint32_t connected_seconds;   /* time since the stream opened */
    uint64_t reconnections;       /* the stand-in never reconnects a stream by itself: 0 */
} zixi_connection_stats;

/* Network statistics of a stream. */
typedef struct
{
    uint64_t packets;             /* frames sent */
    uint64_t bytes;               /* frame bytes sent */
    uint64_t dropped;             /* frames the broker dropped for this stream, plus injected */
    uint32_t rtt_ms;              /* last round trip to the broker */
    uint32_t jitter_ms;           /* mean deviation of the round trip */
    uint64_t not_ready;           /* sends answered ZIXI_ERROR_NOT_READY */
} zixi_network_stats;

/* Error-correction statistics of a stream. TCP carries the frames, so these only move when
 * the broker's fault injection sets them. */
typedef struct
{
    uint64_t arq_packets;
    uint64_t fec_packets;
    uint64_t arq_recovered;
    uint64_t fec_recovered;
    uint64_t not_recovered;
    uint64_t arq_duplicates;
    uint64_t arq_requests;
} zixi_error_correction_stats;

/* Fills `config` (zeroed by the caller) with defaults: latency 1000 ms, FEC overhead 0,
 * bitrate 8000000, no encryption, no interfaces, connect timeout 3000 ms. The two other
 * arguments are reserved and must be null.
 *
 * Fault injection for tests: when the environment variable ZIXI_STANDIN_PREPARED_NICS is set,
 * the interface list is instead one interface ("127.0.0.1", no backup, no limit) in memory the
 * library owns, as a vendor library may prepare it: a caller must never free it. */
int zixi_prepare_configuration(zixi_stream_config* config, void* reserved1, void* reserved2);

/* Opens the stream to hosts[0]:ports[0]. On success *handle is the new stream. Results:
 * 0, ZIXI_ERROR_HOST_NOT_RESOLVED, ZIXI_ERROR_NETWORK_ERROR, ZIXI_ERROR_AUTHORIZATION_FAILED,
 * ZIXI_ERROR_INVALID_PARAMETER, or a code the broker was told to refuse with. */
int zixi_open_stream(zixi_stream_config config, void* reserved, void** handle);

/* Lets the stream choose its local interfaces itself. */
int zixi_set_automatic_ips(void* handle);

/* Sends one frame with its 90 kHz time stamp. 0; ZIXI_ERROR_NOT_READY when the connection
 * cannot take the frame now (try again shortly); ZIXI_ERROR_NOT_CONNECTED when the stream is
 * gone; ZIXI_ERROR_FAILED for a frame above 65536 bytes. */
int zixi_send_frame(void* handle, const char* data, uint32_t length, uint32_t timestamp_90khz);

int zixi_get_stats(void* handle, zixi_connection_stats* connection, zixi_network_stats* network,
                   zixi_error_correction_stats* error_correction);

/* Closes the stream and frees the handle. */
int zixi_close_stream(void* handle);

#ifdef __cplusplus
}
#endif

#endif
