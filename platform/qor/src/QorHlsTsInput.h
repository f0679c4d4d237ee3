#ifndef QOR_HLS_TS_INPUT_H
#define QOR_HLS_TS_INPUT_H

// An HLS reader that delivers the transport-stream packets of the segments exactly as they were
// written (PIDs, continuity counters and PCRs unchanged), as 188-byte packets on its own
// delivery thread. The media plug-in implements it under its key; the framework only declares it.
//
// Pull mode reads a remote URL; push mode reads, over HTTP on this machine, the playlist an
// encoder pushed into the source's push directory. In push mode every URI of a playlist must
// stay inside that directory: absolute URIs, "/"-rooted paths and ".." components are refused.

#include "QorInput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Qor
{
enum HlsMode_e : int32_t
{
    HLS_MODE_PULL = 0,
    HLS_MODE_PUSH = 1
};

// Configured: 0 none, 1 AES-128. Reported in the status: what the playlist's #EXT-X-KEY says
// (2: a method this reader cannot decrypt, such as SAMPLE-AES; such segments are skipped).
enum HlsCryptoMode_e : int32_t
{
    HLS_CRYPTO_MODE_NONE = 0,
    HLS_CRYPTO_MODE_AES_128 = 1,
    HLS_CRYPTO_MODE_OTHER = 2
};

enum HlsStatus_e : int32_t
{
    HLS_STATUS_INVALID = 0,              // not configured, or the configuration cannot be used
    HLS_STATUS_UNABLE_PROCESS_INPUT = 1, // the playlist could not be read for longer than the discovery timeout
    HLS_STATUS_CONNECTING = 2,           // started, the first playlist not read yet
    HLS_STATUS_PARSE_PROFILES_FAIL = 3,  // what was read is no usable playlist
    HLS_STATUS_NO_PROFILE_SELECTED = 4,  // a master playlist and no profile chosen: nothing is read
    HLS_STATUS_PROFILE_NOT_FOUND = 5,    // the chosen profile is not (or no longer) in the master playlist
    HLS_STATUS_READING = 6,
    HLS_STATUS_END_OF_READING = 7        // #EXT-X-ENDLIST seen and every segment delivered
};

struct HlsInputConfig_t
{
    HlsMode_e mode = HLS_MODE_PULL;
    // The playlist to read: a master or a media playlist, http:// or https://.
    std::string url;
    // The variant of a master playlist to read: its URI as the master writes it, or the same
    // resolved to a full URL. Empty with a master playlist: status 4 and nothing is read. Equal
    // to `url` (as push mode sets it): a master's first variant is read.
    std::string currentProfileLocation;
    // AES-128 with a key below: that key decrypts every AES-128 segment. Otherwise the key comes
    // from the URI of the playlist's #EXT-X-KEY.
    HlsCryptoMode_e cryptoMode = HLS_CRYPTO_MODE_NONE;
    // 32 hexadecimal digits (an optional "0x" in front). Never logged.
    std::string decryptionKey;
    // Milliseconds: how long each HTTP request may stall, and how long the playlist may stay
    // unreadable before the status becomes 1. 0 gives DEFAULT_DISCOVERY_TIMEOUT_MS.
    uint32_t discoveryTimeout = 0;
    // Not honoured: the HTTP client of the media library cannot bind to an interface.
    std::string nicName;
    // The host name the address in `url` stands for: sent as the Host header of every request
    // to that address. Empty: none.
    std::string replacedHostName;
    // Kept zero; not read.
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint64_t reserved3 = 0;

    static constexpr uint32_t DEFAULT_DISCOVERY_TIMEOUT_MS = 10000;
};

struct HlsInputStatus_t
{
    HlsStatus_e status = HLS_STATUS_INVALID;
    HlsCryptoMode_e cryptoMode = HLS_CRYPTO_MODE_NONE;
    // Segments read and delivered to the queue (since the last GetStatus(true)).
    uint64_t segments = 0;
};

struct HlsInputProfile_t
{
    uint32_t bandwidth = 0;
    // The variant's URI as the master playlist writes it.
    std::string url;

    bool operator==(const HlsInputProfile_t& other) const
    {
        return bandwidth == other.bandwidth && url == other.url;
    }
};

typedef std::vector<HlsInputProfile_t> HlsInputProfileList_t;

// Start, Stop, Subscribe and Unsubscribe come from TsInput. Configure on a started input starts
// reading again with the new configuration; Stop keeps the last status. Every operation may be
// called from any thread and returns without waiting for the network.
class HlsTsInput : public TsInput
{
public:
    virtual bool Configure(const HlsInputConfig_t& config) = 0;
    // With `reset`, the segment count starts again from 0 after this call.
    virtual HlsInputStatus_t GetStatus(bool reset) = 0;
    // The variants of the master playlist as last read; empty for a media playlist.
    virtual HlsInputProfileList_t GetProfileList() = 0;
    virtual HlsInputConfig_t GetConfig() = 0;
    // Packets read and waiting for delivery.
    virtual uint64_t GetQueuedPackets() = 0;
    // True: packets leave at the pace of the stream's PCR. False: as fast as they are read.
    virtual void SetRealTimeDelivery(bool realTime) = 0;
    // Packets read ahead at most; the reader waits (it never drops) while the queue is full.
    virtual void SetMaxQueueSize(uint64_t packets) = 0;
};
} // namespace Qor

#endif
