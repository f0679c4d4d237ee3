#ifndef FF_URL_H
#define FF_URL_H

// URL text helpers of the media plug-in: what a log line may show of a URL, resolving playlist
// URIs, and credentials in URLs.

#include <string>

namespace FfUrl
{
// The URL as a log line may show it: credentials become "***@", a query "?***", a fragment is
// dropped, and for rtmp/rtmps everything after the application name (the stream key) becomes
// "***". Text without "://" is returned unchanged.
std::string Mask(const std::string& url);

// Every URL inside a free text masked as above (a URL runs from its scheme to the next blank,
// quote or angle bracket).
std::string MaskUrlsInText(const std::string& text);

// The scheme in lower case ("http"), or empty when the text has none.
std::string Scheme(const std::string& url);

// "host" or "host:port" of the URL (credentials left out), or empty.
std::string Authority(const std::string& url);

// The host alone (no port, no brackets), or empty.
std::string Host(const std::string& url);

// `ref` resolved against `base` (RFC 3986: absolute, "//" network path, "/" rooted path or
// relative path; dot segments removed). Empty when `base` has no scheme and `ref` is not
// absolute.
std::string Resolve(const std::string& base, const std::string& ref);

// True when `ref` is a plain relative path that cannot leave the directory of the playlist
// naming it: no scheme, no leading "/" or "\", no "." or ".." component (also percent-encoded),
// no control characters.
bool IsConfinedRelative(const std::string& ref);

// The URL with "user[:password]@" (percent-encoded) in place of any credentials it had; the
// URL unchanged when `user` is empty.
std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string PercentEncode(const std::string& text);
} // namespace FfUrl

#endif
