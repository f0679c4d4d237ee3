#ifndef URL_TEXT_H
#define URL_TEXT_H

// URLs as endpoint records carry them: a parse that finds each part where RFC 3986 puts it
// (user information up to the last "@" of the authority, an IPv6 literal in brackets, the port),
// the host replaced at its own position only, percent-encoding for the parts a kind builds a URL
// of, and what a log line may show of a URL or of any other text from outside.

#include <cstddef>
#include <string>

namespace UrlText
{
// Texts from outside are cut to this many characters in log lines.
constexpr size_t MAX_PRINTED_LENGTH = 200;

struct Parts_t
{
    std::string scheme;   // as written, without "://"
    bool hasUserInfo = false;
    std::string userInfo; // before the last "@" of the authority
    std::string host;     // an IPv6 literal without its brackets
    bool ipv6 = false;    // the host was written in brackets
    size_t hostBegin = 0; // position of the host in the URL, bracket included
    size_t hostLength = 0;
    bool hasPort = false;
    unsigned int port = 0;
    std::string path;     // from the "/" after the authority up to "?" or "#"
    bool hasQuery = false;
    std::string query;    // without the "?"
    std::string fragment; // without the "#"
};

// False when the text has no "scheme://", the scheme is not letters, digits, "+", "-", "." after
// a letter, a bracket is left open, the port is not 0 to 65535 in decimal, or the host is empty
// or holds a blank, a control character or a "%" outside a bracket.
bool Parse(const std::string& url, Parts_t& parts);

// The URL with `host` written where its host stands (in brackets when `host` is an IPv6
// address); user information, port, path, query and fragment stay as they were.
std::string ReplaceHost(const std::string& url, const Parts_t& parts, const std::string& host);

// What a log line shows of a URL: scheme, host and port and path, without user information,
// query or fragment; a text that is no URL up to its first "?" or "@". Printable as
// PrintableText makes it.
std::string Printable(const std::string& url, size_t maxLength = MAX_PRINTED_LENGTH);

// Outside text for a log line: control characters and bytes above 0x7E become "?", and a text
// longer than `maxLength` is cut and ends in "...".
std::string PrintableText(const std::string& text, size_t maxLength = MAX_PRINTED_LENGTH);

// RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~") and those of `keep` stay;
// every other byte becomes "%XX" (upper-case hexadecimal).
std::string PercentEncode(const std::string& text, const char* keep = "");

// True for a host name a resolver may be asked: 1 to 253 characters, dot-separated labels of 1
// to 63 letters, digits, "-" and "_", no label beginning or ending in "-".
bool IsHostName(const std::string& host);

// True when the text is an IPv6 address (without brackets).
bool IsIpv6Address(const std::string& text);
} // namespace UrlText

#endif
