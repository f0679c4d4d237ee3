#ifndef ZIXI_CLIENT_H
#define ZIXI_CLIENT_H

/*
 * Stand-in Zixi client library (libzixi-client): pulls one stream from a broker.
 *
 * The library is initialised with zixi_init and released with zixi_destroy; both are counted,
 * so every successful zixi_init needs one zixi_destroy and the library stays usable until the
 * last one. A zixi_destroy without a matching zixi_init is refused. Calls on a handle while the
 * library is not initialised fail with ZIXI_ERROR_NOT_INITIALIZED.
 *
 * A connection handle is configured (id and password, error correction, local interface,
 * decryption), then connected to "zixi://<host>:<port>/<stream id>". A connection thread of the
 * library receives the frames into a queue of 4096 frames (the oldest is dropped when it is
 * full) that zixi_read takes from, and calls the status callback when the connection's state
 * changes. After zixi_disconnect (or zixi_delete_connection_handle) returns, the callback is not
 * called again for that handle.
 *
 * Fault injection for tests: when the environment variable ZIXI_STANDIN_INIT_ERROR holds a
 * number, zixi_init fails with that number (read at every call).
 */

#include "zixi/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte offsets of these records are part of the interface: users may rely on them. */
typedef struct
{
    uint64_t reconnections;     /* offset 0: connections made on this handle after the first */
    uint64_t connected_seconds; /* offset 8: time since the current connection came up */
    ZIXI_STATUS status;         /* offset 16 */
    int32_t last_error;         /* offset 20 */
} ZIXI_CONNECTION_STATS;

typedef struct
{
    uint64_t packets;           /* offset 0: frames received */
    uint64_t bytes;             /* offset 8: frame bytes received */
    uint64_t discontinuities;   /* offset 16: reads that reported lost frames before them */
    uint64_t dropped;           /* offset 24: frames lost on the way (broker and queue), plus injected */
    uint64_t queued;            /* offset 32: frames waiting to be read */
    uint64_t reserved[2];       /* offsets 40, 48 */
    uint32_t jitter_ms;         /* offset 56: inter-arrival jitter of the frames' time stamps */
    uint32_t rtt_ms;            /* offset 60: last round trip to the broker */
} ZIXI_NETWORK_STATS;

/* TCP carries the frames, so these only move when the broker's fault injection sets them. */
typedef struct
{
    uint64_t arq_packets;       /* offset 0 */
    uint64_t fec_packets;       /* offset 8 */
    uint64_t arq_recovered;     /* offset 16 */
    uint64_t fec_recovered;     /* offset 24 */
    uint64_t not_recovered;     /* offset 32 */
    uint64_t arq_duplicates;    /* offset 40 */
    uint64_t arq_requests;      /* offset 48 */
} ZIXI_ERROR_CORRECTION_STATS;

typedef void (*zixi_status_changed_func)(void* connection_handle, ZIXI_STATUS status, void* user_data);

typedef struct
{
    zixi_status_changed_func zixi_status_changed; /* may be null */
    void* reserved1;                              /* must be null */
    void* reserved2;                              /* must be null */
    void* user_data;                              /* handed back to the callback */
} ZIXI_CALLBACKS;

/* Where the library's log lines go (level: lines below it are not passed on). Works before
 * zixi_init. Every connection attempt is logged at level 1, a connection that fails after it
 * was up at level 3. */
int zixi_client_configure_logging(int level, zixi_log_func func, void* user_data);

int zixi_init(void);
int zixi_destroy(void);

int zixi_init_connection_handle(void** handle);
/* Disconnects when needed and frees the handle. */
int zixi_delete_connection_handle(void* handle);

/* The receiver's id (free text) and the stream's password; either may be null or empty. */
int zixi_configure_id(void* handle, const char* receiver_id, const char* password);
/* The stand-in keeps these values and reports the latency and overhead to the broker; the
 * three reserved values are ignored. */
int zixi_configure_error_correction(void* handle, uint32_t latency_ms, uint32_t arq_mode, uint32_t fec_mode,
                                    uint32_t fec_overhead_percent, uint32_t fec_block_ms, bool content_aware_fec,
                                    uint32_t reserved1, uint32_t reserved2, uint32_t reserved3);
/* The local address the connection leaves from ("0.0.0.0": any) and port (0: any). */
int zixi_configure_local_nic(void* handle, const char* address, uint16_t port);
/* ZIXI_AES_* with a non-empty key. The key is never sent: the broker compares a check value
 * of type and key with the feeder's, and on a mismatch the connection fails with
 * ZIXI_ERROR_DECRYPTION_FAILED once the stream's data would flow. */
int zixi_configure_decryption(void* handle, uint32_t type, const char* key);

/* Connects to "zixi://<host>:<port>/<stream id>" and returns when the broker has answered:
 * 0; ZIXI_ERROR_ALREADY_CONNECTED when the handle's connection is up; ZIXI_ERROR_NOT_CONNECTED
 * when it was lost (zixi_disconnect first); ZIXI_ERROR_INVALID_PARAMETER for a bad URL or
 * force_tls (the stand-in has no TLS); ZIXI_ERROR_HOST_NOT_RESOLVED;
 * ZIXI_ERROR_NETWORK_ERROR; ZIXI_ERROR_NOT_FOUND after the broker's discovery time;
 * ZIXI_ERROR_AUTHORIZATION_FAILED; or a code the broker was told to refuse with. The stand-in
 * always connects before returning, whatever `blocking` says. With report_status the callback
 * is called with every state change of the connection, on the connecting thread or the
 * connection thread. */
int zixi_connect_url(void* handle, const char* url, bool blocking, bool ignore_tls_cert_error, bool force_tls,
                     bool report_status, ZIXI_CALLBACKS callbacks);

/* Takes the oldest received frame: 0 with *length set; ZIXI_ERROR_NOT_READY when none is
 * there yet; the connection's error (ZIXI_ERROR_NOT_CONNECTED, ZIXI_ERROR_DECRYPTION_FAILED)
 * once it failed and the queue is empty; ZIXI_ERROR_FAILED for a frame larger than `size` (the
 * frame is dropped). *discontinuity is set when frames were lost before this one, *stream_ended
 * when the connection is gone and this was the last queued frame, *frames_queued to what is
 * still queued. The stand-in never blocks here, whatever `blocking` says. */
int zixi_read(void* handle, char* buffer, uint32_t size, uint32_t* length, bool* discontinuity, bool* stream_ended,
              bool blocking, uint32_t* frames_queued);

int zixi_get_last_error(void* handle);

int zixi_query_statistics(void* handle, ZIXI_CONNECTION_STATS* connection, ZIXI_NETWORK_STATS* network,
                          ZIXI_ERROR_CORRECTION_STATS* error_correction);

int zixi_disconnect(void* handle);

#ifdef __cplusplus
}
#endif

#endif
