// Playlists come from any server: the reader and the URI rules must survive any text.

#include "FfUrl.h"
#include "HlsPlaylist.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Any bytes, NUL included, become the playlist text; Parse's return value is ignored and the
    // vectors are walked whatever it filled in.
    const std::string text(reinterpret_cast<const char*>(data), size);
    HlsPlaylist::Playlist_t playlist;
    HlsPlaylist::Parse(text, playlist);
    const std::string base = "http://127.0.0.1:8080/.hls/src/live/index.m3u8";
    for (const HlsPlaylist::Variant_t& variant : playlist.variants)
    {
        const std::string resolved = FfUrl::Resolve(base, variant.uri);
        // 36 is the length of base's directory prefix: any URI that IsConfinedRelative accepts
        // must resolve to a URL that starts with it.
        if (FfUrl::IsConfinedRelative(variant.uri) && resolved.compare(0, 36, "http://127.0.0.1:8080/.hls/src/live/") != 0)
        {
            __builtin_trap(); // a confined reference resolved outside its directory
        }
        // Mask here, and Resolve on the key URI below, run only so they meet hostile input; their
        // results are unused.
        FfUrl::Mask(resolved);
    }
    for (const HlsPlaylist::Segment_t& segment : playlist.segments)
    {
        const std::string resolved = FfUrl::Resolve(base, segment.uri);
        if (FfUrl::IsConfinedRelative(segment.uri) && resolved.compare(0, 36, "http://127.0.0.1:8080/.hls/src/live/") != 0)
        {
            __builtin_trap();
        }
        FfUrl::Resolve(base, segment.key.uri);
    }
    // MaskUrlsInText gets at most the first 4096 bytes of the raw text, not the parsed entries.
    FfUrl::MaskUrlsInText(text.substr(0, 4096));
    return 0;
}
