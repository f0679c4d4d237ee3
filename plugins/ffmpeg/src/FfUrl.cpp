#include "FfUrl.h"

#include <cctype>
#include <vector>

namespace FfUrl
{
namespace
{
struct Parts_t
{
    std::string scheme;    // without "://"
    std::string userInfo;  // without "@"
    bool hasUserInfo = false;
    std::string authority; // host[:port]
    std::string path;
    std::string query;     // without "?"
    bool hasQuery = false;
    std::string fragment;
    bool hasFragment = false;
};

// A scheme must start with a letter and continue with letters, digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return first ? std::isalpha(u) != 0 : (std::isalnum(u) != 0 || c == '+' || c == '-' || c == '.');
}

// Length of the scheme at the start of `text` when a ':' follows it, else 0.
size_t SchemeLength(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && IsSchemeChar(text[i], i == 0))
    {
        ++i;
    }
    return (i > 0 && i < text.size() && text[i] == ':') ? i : 0;
}

bool Split(const std::string& url, Parts_t& parts)
{
    const size_t schemeLength = SchemeLength(url);
    // Only text with "://" after the scheme splits, so "mailto:x" or "data:..." fail here. Mask
    // and Resolve then hand the input back unchanged.
    if (schemeLength == 0 || url.compare(schemeLength, 3, "://") != 0)
    {
        return false;
    }
    parts.scheme = url.substr(0, schemeLength);
    size_t pos = schemeLength + 3;
    const size_t authorityEnd = url.find_first_of("/?#", pos);
    std::string authority = url.substr(pos, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - pos);
    // The last '@' ends the user info, so an unencoded '@' in a password stays in the user info
    // rather than the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        parts.userInfo = authority.substr(0, at);
        parts.hasUserInfo = true;
        authority.erase(0, at + 1);
    }
    parts.authority = authority;
    if (authorityEnd == std::string::npos)
    {
        return true;
    }
    pos = authorityEnd;
    const size_t fragment = url.find('#', pos);
    const size_t query = url.find('?', pos);
    // A '?' after the '#' belongs to the fragment, so a query is taken only when it comes first.
    // When '?' or '#' follows the authority directly, the path is empty.
    const size_t pathEnd = std::min(query, fragment);
    parts.path = url.substr(pos, pathEnd == std::string::npos ? std::string::npos : pathEnd - pos);
    if (query != std::string::npos && query < fragment)
    {
        parts.hasQuery = true;
        parts.query = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
    }
    if (fragment != std::string::npos)
    {
        parts.hasFragment = true;
        parts.fragment = url.substr(fragment + 1);
    }
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(const std::string& path)
{
    std::vector<std::string> out;
    size_t pos = 0;
    const bool rooted = !path.empty() && path[0] == '/';
    if (rooted)
    {
        pos = 1;
    }
    bool trailingSlash = false;
    // Using <= lets the segment after a final slash, even an empty one, be processed. Example:
    // "/a/b/../c/./" keeps a, drops b for the "..", adds c, and the final empty segment yields
    // "/a/c/". "/a/.." gives "/", and a ".." with nothing left to pop is dropped.
    while (pos <= path.size())
    {
        const size_t slash = path.find('/', pos);
        const std::string segment = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        const bool last = slash == std::string::npos;
        if (segment == ".")
        {
            trailingSlash = true;
        }
        else if (segment == "..")
        {
            if (!out.empty())
            {
                out.pop_back();
            }
            trailingSlash = true;
        }
        else
        {
            out.push_back(segment);
            trailingSlash = false;
        }
        if (last)
        {
            break;
        }
        pos = slash + 1;
    }
    std::string result = rooted ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i)
    {
        if (i != 0)
        {
            result += '/';
        }
        result += out[i];
    }
    if (trailingSlash && (result.empty() || result.back() != '/'))
    {
        result += '/';
    }
    return result;
}

// The fragment is never written; WithCredentials appends it itself.
std::string Join(const Parts_t& parts, bool withUserInfo)
{
    std::string url = parts.scheme + "://";
    if (withUserInfo && parts.hasUserInfo)
    {
        url += parts.userInfo + "@";
    }
    url += parts.authority + parts.path;
    if (parts.hasQuery)
    {
        url += "?" + parts.query;
    }
    return url;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A '%' is decoded only when two valid hex digits follow it; otherwise it is copied as is,
        // so "%zz" survives unchanged.
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0)
            {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}
} // namespace

std::string Mask(const std::string& url)
{
    Parts_t parts;
    if (!Split(url, parts))
    {
        return url;
    }
    std::string out = parts.scheme + "://";
    if (parts.hasUserInfo)
    {
        out += "***@";
    }
    out += parts.authority;
    const std::string scheme = Lower(parts.scheme);
    if (scheme.compare(0, 4, "rtmp") == 0)
    {
        // rtmp://host/app/key: the application stays, the rest is the stream key.
        const size_t appEnd = parts.path.find('/', 1);
        if (appEnd != std::string::npos)
        {
            out += parts.path.substr(0, appEnd) + "/***";
        }
        else
        {
            out += parts.path;
        }
    }
    else
    {
        out += parts.path;
    }
    if (parts.hasQuery)
    {
        out += "?***";
    }
    return out;
}

std::string MaskUrlsInText(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size())
    {
        const size_t mark = text.find("://", pos);
        if (mark == std::string::npos)
        {
            out.append(text, pos, std::string::npos);
            break;
        }
        size_t start = mark;
        while (start > pos && IsSchemeChar(text[start - 1], false))
        {
            --start;
        }
        while (start < mark && !IsSchemeChar(text[start], true))
        {
            ++start;
        }
        size_t end = mark + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'' && text[end] != '<' && text[end] != '>')
        {
            ++end;
        }
        out.append(text, pos, start - pos);
        if (start == mark)
        {
            // "://" without a scheme before it: nothing to parse, but credentials may follow.
            out += Mask("x" + text.substr(mark, end - mark)).substr(1);
        }
        else
        {
            out += Mask(text.substr(start, end - start));
        }
        pos = end;
    }
    return out;
}

std::string Scheme(const std::string& url)
{
    const size_t length = SchemeLength(url);
    return length == 0 ? std::string() : Lower(url.substr(0, length));
}

std::string Authority(const std::string& url)
{
    Parts_t parts;
    return Split(url, parts) ? parts.authority : std::string();
}

std::string Host(const std::string& url)
{
    std::string authority = Authority(url);
    // A bracketed IPv6 host loses its brackets and port: "[::1]:8080" gives "::1", and an unclosed
    // bracket gives empty. Otherwise the host is the text up to the first ':'.
    if (!authority.empty() && authority[0] == '[')
    {
        const size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    const size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

std::string Resolve(const std::string& base, const std::string& ref)
{
    // An absolute reference keeps its own parts, including user info, and only has dot segments
    // removed; Join drops its fragment.
    if (SchemeLength(ref) != 0)
    {
        Parts_t parts;
        if (!Split(ref, parts))
        {
            return ref; // e.g. "data:..." - refused later by its scheme
        }
        parts.path = RemoveDotSegments(parts.path);
        return Join(parts, true);
    }
    Parts_t parts;
    if (!Split(base, parts))
    {
        return std::string();
    }
    parts.hasFragment = false;
    // A network-path reference such as "//cdn/x" takes the base's scheme and is resolved again as
    // an absolute one.
    if (ref.compare(0, 2, "//") == 0)
    {
        return Resolve(base, parts.scheme + ":" + ref);
    }
    // Split the reference into path and query.
    const size_t fragment = ref.find('#');
    const std::string noFragment = ref.substr(0, fragment);
    const size_t query = noFragment.find('?');
    const std::string refPath = noFragment.substr(0, query);
    // An empty path keeps the base path: "?a=1" replaces only the query, while "" or "#f" return
    // the base with its query and without its fragment.
    if (refPath.empty())
    {
        if (query != std::string::npos)
        {
            parts.hasQuery = true;
            parts.query = noFragment.substr(query + 1);
        }
        return Join(parts, true);
    }
    if (refPath[0] == '/')
    {
        parts.path = RemoveDotSegments(refPath);
    }
    else
    {
        const size_t slash = parts.path.rfind('/');
        const std::string directory = slash == std::string::npos ? "/" : parts.path.substr(0, slash + 1);
        parts.path = RemoveDotSegments(directory + refPath);
    }
    parts.hasQuery = query != std::string::npos;
    parts.query = parts.hasQuery ? noFragment.substr(query + 1) : std::string();
    return Join(parts, true);
}

bool IsConfinedRelative(const std::string& ref)
{
    // Accepts only a plain relative path that cannot leave the base's directory: no scheme, no
    // leading slash or backslash, no control characters.
    if (ref.empty() || SchemeLength(ref) != 0 || ref[0] == '/' || ref[0] == '\\')
    {
        return false;
    }
    for (char c : ref)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\')
        {
            return false;
        }
    }
    const size_t queryStart = ref.find_first_of("?#");
    // The checks run again after percent-decoding, so encoded forms are caught: "a/%2e%2e/b"
    // decodes to "a/../b" and "%2Fetc" to "/etc", both refused. The query and fragment are not
    // inspected.
    const std::string path = PercentDecode(ref.substr(0, queryStart));
    if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    {
        return false;
    }
    size_t pos = 0;
    while (true)
    {
        const size_t slash = path.find('/', pos);
        const std::string segment = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // Any "." or ".." segment refuses the whole reference, while empty segments, as in "a//b",
        // pass.
        if (segment == "." || segment == "..")
        {
            return false;
        }
        if (slash == std::string::npos)
        {
            return true;
        }
        pos = slash + 1;
    }
}

std::string PercentEncode(const std::string& text)
{
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only unreserved characters pass; everything else, including '@' and ':', becomes %XX
        // with uppercase hex, so "p@ss:1" is written "p%40ss%3A1".
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~')
        {
            out += c;
        }
        else
        {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 0x0F];
        }
    }
    return out;
}

std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password)
{
    Parts_t parts;
    // An empty user or a URL that does not split returns the input unchanged. Otherwise any
    // existing user info is replaced, and an empty password leaves out the ':'.
    if (user.empty() || !Split(url, parts))
    {
        return url;
    }
    parts.hasUserInfo = true;
    parts.userInfo = PercentEncode(user);
    if (!password.empty())
    {
        parts.userInfo += ":" + PercentEncode(password);
    }
    std::string out = Join(parts, true);
    // Join drops the fragment, so it is put back here to keep the rest of the URL as given.
    if (parts.hasFragment)
    {
        out += "#" + parts.fragment;
    }
    return out;
}
} // namespace FfUrl
