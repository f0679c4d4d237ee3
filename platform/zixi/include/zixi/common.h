#ifndef ZIXI_COMMON_H
#define ZIXI_COMMON_H

/*
 * Stand-in Zixi SDK: what the feeder and the client library share.
 *
 * This is not the vendor's SDK and speaks no vendor protocol. It carries a transport stream
 * between feeders and clients through the local broker program `zixi-broker` (TCP, length-prefixed
 * frames), with the calls, records and result codes the plug-ins use, so that their paths can be
 * run and tested on a machine without the real libraries.
 *
 * Result codes: 0 is success; negative values are errors; positive values are conditions that
 * are not failures.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    ZIXI_ERROR_OK = 0,
    ZIXI_ERROR_FAILED = -1,             /* a frame larger than the SDK takes, an unexpected answer */
    ZIXI_ERROR_NOT_FOUND = -2,          /* no feeder published the stream within the discovery time */
    ZIXI_ERROR_INVALID_PARAMETER = -3,  /* a null handle, a bad URL, address or value */
    ZIXI_ERROR_NOT_CONNECTED = -4,      /* the connection is gone (broker closed it, or it failed) */
    ZIXI_ERROR_NOT_INITIALIZED = -5,    /* client calls before zixi_init or after the last zixi_destroy */
    ZIXI_ERROR_AUTHORIZATION_FAILED = -7, /* the password does not match the stream's */
    ZIXI_ERROR_NETWORK_ERROR = -15,     /* the broker cannot be reached (refused, unreachable, timed out) */
    ZIXI_ERROR_HOST_NOT_RESOLVED = -19, /* the host name does not resolve (an empty host included) */
    ZIXI_ERROR_DECRYPTION_FAILED = -23, /* the client's key does not match the feeder's */
    ZIXI_ERROR_ALREADY_CONNECTED = 4,   /* zixi_connect_url on a handle whose connection is up */
    ZIXI_ERROR_NOT_READY = 5            /* nothing to read yet / the connection cannot take a frame now */
};

/* State of a connection, as statistics and the status callback report it. */
typedef enum
{
    ZIXI_DISCONNECTED = 0,
    ZIXI_CONNECTING = 1,
    ZIXI_CONNECTED = 2,
    ZIXI_DISCONNECTING = 3,
    ZIXI_RECONNECTING = 4
} ZIXI_STATUS;

/* Encryption types (feeder stream configuration, client decryption). */
enum
{
    ZIXI_AES_128 = 0,
    ZIXI_AES_192 = 1,
    ZIXI_AES_256 = 2,
    ZIXI_AES_AUTO = 3,
    ZIXI_NO_ENCRYPTION = 4
};

/* Log sink: user pointer, level (0 most verbose .. 5 errors only), one line of text. The SDK
 * never passes a password or a key to it. */
typedef void (*zixi_log_func)(void* user_data, int level, const char* line);

#ifdef __cplusplus
}
#endif

#endif
