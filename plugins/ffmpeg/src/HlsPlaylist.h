#ifndef HLS_PLAYLIST_H
#define HLS_PLAYLIST_H

// A small reader of HLS playlists (master and media), for text that comes from outside: the
// text is bounded, lines end in LF or CRLF, a line longer than MAX_LINE_LENGTH is dropped (with
// the segment or variant it would have named), and entry counts are bounded. Only what a
// transport-stream reader needs is kept: variants with their bandwidth, segments with their
// duration, sequence number, discontinuity and key, the target duration and the end list.
// URIs are kept as written; resolving them is the caller's business.

#include <cstdint>
#include <string>
#include <vector>

namespace HlsPlaylist
{
constexpr size_t MAX_TEXT_SIZE = 1024 * 1024;
constexpr size_t MAX_LINE_LENGTH = 4096;
constexpr size_t MAX_ENTRIES = 20000;

enum Kind_e
{
    KIND_INVALID = 0, // no #EXTM3U first line, or master and media tags mixed
    KIND_MASTER = 1,
    KIND_MEDIA = 2
};

enum KeyMethod_e
{
    KEY_NONE = 0,
    KEY_AES_128 = 1,
    KEY_OTHER = 2 // SAMPLE-AES and anything else this reader cannot decrypt
};

struct Key_t
{
    KeyMethod_e method = KEY_NONE;
    std::string uri;
    bool hasIv = false;
    unsigned char iv[16] = {};
};

struct Variant_t
{
    uint32_t bandwidth = 0; // BANDWIDTH, clamped to 32 bits
    std::string uri;
};

struct Segment_t
{
    std::string uri;
    double duration = 0;       // seconds, from #EXTINF
    uint64_t sequence = 0;     // media sequence number
    bool discontinuity = false;
    bool byteRange = false;    // #EXT-X-BYTERANGE: parts of a file, which this reader does not fetch
    Key_t key;
};

struct Playlist_t
{
    Kind_e kind = KIND_INVALID;
    std::vector<Variant_t> variants;
    std::vector<Segment_t> segments;
    double targetDuration = 0; // seconds
    uint64_t mediaSequence = 0;
    bool endList = false;
    bool initSection = false;  // #EXT-X-MAP: fragmented MP4 segments, not transport streams
    uint64_t malformedLines = 0;
};

// Parses the text; false (kind KIND_INVALID) when it is no playlist. Text beyond
// MAX_TEXT_SIZE is not read.
bool Parse(const std::string& text, Playlist_t& playlist);

// A 32-digit hexadecimal text (optionally behind "0x") as 16 bytes.
bool ParseHex16(const std::string& text, unsigned char out[16]);
} // namespace HlsPlaylist

#endif
