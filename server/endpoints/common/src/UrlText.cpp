/*
 * Finds the parts of a URL by position. The scheme runs up to "://" and the authority up to the
 * first "/", "?" or "#". User information runs up to the authority's last "@", followed by a
 * bracketed IPv6 literal or a host up to the first ":", then a decimal port, path, query and
 * fragment. Parse records where the host stands so that ReplaceHost can swap the host alone, and
 * Printable rebuilds a log form from the parts.
 */
#include "UrlText.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace UrlText
{
namespace
{
// The scheme must be a letter followed by letters, digits, "+", "-" or "."; an empty scheme, as in
// "://x", fails.
bool IsSchemeText(const std::string& scheme)
{
    if (scheme.empty() || !isalpha(static_cast<unsigned char>(scheme[0])))
    {
        return false;
    }
    for (char c : scheme)
    {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        {
            return false;
        }
    }
    return true;
}

// Characters no host text holds (a "%" would be a zone or an encoding the resolver never sees).
bool IsHostText(const std::string& host)
{
    if (host.empty())
    {
        return false;
    }
    for (char c : host)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // This rejects space and every control byte, DEL and every byte above it, as well as "%",
        // brackets and backslash.
        if (u <= 0x20 || u >= 0x7F || c == '%' || c == '[' || c == ']' || c == '\\')
        {
            return false;
        }
    }
    return true;
}
} // namespace

bool Parse(const std::string& url, Parts_t& parts)
{
    // parts is reset first, so a false return carries nothing from an earlier parse.
    parts = Parts_t();
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || !IsSchemeText(url.substr(0, schemeEnd)))
    {
        return false;
    }
    parts.scheme = url.substr(0, schemeEnd);
    const size_t authorityBegin = schemeEnd + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityBegin);
    if (authorityEnd == std::string::npos)
    {
        authorityEnd = url.size();
    }
    size_t hostBegin = authorityBegin;
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authorityBegin && at < authorityEnd)
    {
        parts.hasUserInfo = true;
        parts.userInfo = url.substr(authorityBegin, at - authorityBegin);
        hostBegin = at + 1;
    }
    size_t portColon = std::string::npos;
    if (hostBegin < authorityEnd && url[hostBegin] == '[')
    {
        const size_t close = url.find(']', hostBegin);
        if (close == std::string::npos || close >= authorityEnd)
        {
            return false;
        }
        parts.ipv6 = true;
        parts.host = url.substr(hostBegin + 1, close - hostBegin - 1);
        parts.hostBegin = hostBegin;
        parts.hostLength = close + 1 - hostBegin;
        if (close + 1 < authorityEnd)
        {
            // Only a ":" may follow the closing bracket, so "[::1]x" fails.
            if (url[close + 1] != ':')
            {
                return false;
            }
            portColon = close + 1;
        }
        if (!IsIpv6Address(parts.host))
        {
            return false;
        }
    }
    else
    {
        const size_t colon = url.find(':', hostBegin);
        const size_t hostEnd = colon != std::string::npos && colon < authorityEnd ? colon : authorityEnd;
        parts.host = url.substr(hostBegin, hostEnd - hostBegin);
        parts.hostBegin = hostBegin;
        parts.hostLength = hostEnd - hostBegin;
        if (hostEnd < authorityEnd)
        {
            portColon = hostEnd;
        }
        if (!IsHostText(parts.host))
        {
            return false;
        }
    }
    if (portColon != std::string::npos)
    {
        const std::string port = url.substr(portColon + 1, authorityEnd - portColon - 1);
        // Ports longer than five characters fail here, so value stays at most 99999 and cannot
        // overflow; "65536" passes this test and fails below.
        if (port.size() > 5)
        {
            return false;
        }
        unsigned int value = 0;
        for (char c : port)
        {
            if (!isdigit(static_cast<unsigned char>(c)))
            {
                return false;
            }
            value = value * 10 + static_cast<unsigned int>(c - '0');
        }
        if (value > 65535)
        {
            return false;
        }
        // "host:" with nothing after the colon names no port (RFC 3986 allows it).
        parts.hasPort = !port.empty();
        parts.port = value;
    }
    size_t pathEnd = url.find_first_of("?#", authorityEnd);
    if (pathEnd == std::string::npos)
    {
        pathEnd = url.size();
    }
    // The path keeps its leading "/". It is empty when "?", "#" or the end follows the authority
    // directly.
    parts.path = url.substr(authorityEnd, pathEnd - authorityEnd);
    if (pathEnd < url.size() && url[pathEnd] == '?')
    {
        parts.hasQuery = true;
        // The query runs up to the first "#" after the "?", and the fragment check below starts
        // from that "#".
        const size_t hash = url.find('#', pathEnd);
        parts.query = url.substr(pathEnd + 1, (hash == std::string::npos ? url.size() : hash) - pathEnd - 1);
        pathEnd = hash == std::string::npos ? url.size() : hash;
    }
    if (pathEnd < url.size() && url[pathEnd] == '#')
    {
        parts.fragment = url.substr(pathEnd + 1);
    }
    return true;
}

std::string ReplaceHost(const std::string& url, const Parts_t& parts, const std::string& host)
{
    // parts taken from another, shorter URL would reach past this URL's end, so the URL is then
    // returned unchanged.
    if (parts.hostBegin + parts.hostLength > url.size())
    {
        return url;
    }
    const std::string written = IsIpv6Address(host) ? "[" + host + "]" : host;
    return url.substr(0, parts.hostBegin) + written + url.substr(parts.hostBegin + parts.hostLength);
}

std::string PrintableText(const std::string& text, size_t maxLength)
{
    std::string out;
    // maxLength counts the characters kept, not the output, so a 250-character text with the
    // default limit yields 203 characters.
    const bool cut = text.size() > maxLength;
    out.reserve(cut ? maxLength + 3 : text.size());
    for (size_t i = 0; i < text.size() && i < maxLength; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
    }
    if (cut)
    {
        out += "...";
    }
    return out;
}

std::string Printable(const std::string& url, size_t maxLength)
{
    Parts_t parts;
    if (Parse(url, parts))
    {
        // The text is rebuilt from the parts, so user information, query and fragment never
        // appear. The port is printed from its value, so ":007" shows as ":7" and a bare ":" is
        // dropped.
        std::string shown = parts.scheme + "://" + (parts.ipv6 ? "[" + parts.host + "]" : parts.host);
        if (parts.hasPort)
        {
            shown += ":" + std::to_string(parts.port);
        }
        return PrintableText(shown + parts.path, maxLength);
    }
    // No URL: still nothing after a "?" (a query may sign it) and nothing before an "@".
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t at = shown.rfind('@');
    if (at != std::string::npos)
    {
        shown = shown.substr(at + 1);
    }
    return PrintableText(shown, maxLength);
}

std::string PercentEncode(const std::string& text, const char* keep)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // The '\0' test is needed because strchr finds the terminator of keep for a NUL byte,
        // which would otherwise be kept as it is.
        if (isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || (c != '\0' && strchr(keep, c) != nullptr))
        {
            out += c;
            continue;
        }
        out += '%';
        out += HEX[u >> 4];
        out += HEX[u & 0x0F];
    }
    return out;
}

bool IsHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
    {
        return false;
    }
    size_t labelBegin = 0;
    while (labelBegin <= host.size())
    {
        size_t labelEnd = host.find('.', labelBegin);
        if (labelEnd == std::string::npos)
        {
            labelEnd = host.size();
        }
        const size_t length = labelEnd - labelBegin;
        // A single trailing dot (a rooted name) is allowed.
        if (length == 0 && !(labelEnd == host.size() && labelBegin == host.size() && labelBegin != 0))
        {
            // An empty label fails unless it follows a final dot: "a.b." passes, while ".a",
            // "a..b" and "." fail.
            return false;
        }
        if (length > 63)
        {
            return false;
        }
        for (size_t i = labelBegin; i < labelEnd; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!isalnum(c) && c != '-' && c != '_')
            {
                return false;
            }
        }
        if (length != 0 && (host[labelBegin] == '-' || host[labelEnd - 1] == '-'))
        {
            return false;
        }
        if (labelEnd == host.size())
        {
            break;
        }
        labelBegin = labelEnd + 1;
    }
    return true;
}

bool IsIpv6Address(const std::string& text)
{
    // 45 characters is the longest IPv6 text form, an IPv4 tail included. Requiring a ":" turns
    // away names and IPv4 addresses, and inet_pton returns 1 only for a valid address.
    if (text.empty() || text.size() > 45 || text.find(':') == std::string::npos)
    {
        return false;
    }
    unsigned char buffer[16];
    return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}
} // namespace UrlText
