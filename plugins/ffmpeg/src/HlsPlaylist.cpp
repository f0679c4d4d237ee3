/*
 * Parses the text of an HLS playlist into a Playlist_t that is either a master playlist of
 * variants or a media playlist of segments. Parse reads it line by line: tags set state (a pending
 * variant or segment, discontinuity and byte-range flags, the current key, the sequence number)
 * that the next URI line consumes to add an entry. Faults in single lines are counted in
 * malformedLines instead of failing the parse; only a missing or overlong header line, empty input
 * or a mix of master and media tags make Parse return false. MAX_TEXT_SIZE, MAX_LINE_LENGTH and
 * MAX_ENTRIES cap text, lines and entries.
 */
#include "HlsPlaylist.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace HlsPlaylist
{
namespace
{
// "NAME=value,NAME="quoted, value",..." as (name, value) pairs, quotes removed.
std::vector<std::pair<std::string, std::string>> ParseAttributes(const std::string& text)
{
    // For BANDWIDTH=1280000,CODECS="avc1,mp4a" the pairs are (BANDWIDTH, 1280000) and (CODECS,
    // avc1,mp4a): a comma inside quotes does not split. A quoted value without its closing quote
    // takes the rest of the text, and text with no further '=' ends the list.
    std::vector<std::pair<std::string, std::string>> attributes;
    size_t pos = 0;
    while (pos < text.size())
    {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == ','))
        {
            ++pos;
        }
        const size_t equal = text.find('=', pos);
        if (equal == std::string::npos)
        {
            break;
        }
        std::string name = text.substr(pos, equal - pos);
        // Spaces between a name and its '=' are dropped; those before it were skipped above.
        while (!name.empty() && name.back() == ' ')
        {
            name.pop_back();
        }
        pos = equal + 1;
        std::string value;
        if (pos < text.size() && text[pos] == '"')
        {
            const size_t close = text.find('"', pos + 1);
            if (close == std::string::npos)
            {
                value = text.substr(pos + 1);
                pos = text.size();
            }
            else
            {
                value = text.substr(pos + 1, close - pos - 1);
                pos = close + 1;
            }
        }
        else
        {
            const size_t comma = text.find(',', pos);
            value = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? text.size() : comma;
        }
        attributes.emplace_back(name, value);
    }
    return attributes;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare clamps to the text's length, so a text shorter than the prefix simply does not
    // match.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A decimal integer with nothing after it; false for anything else.
bool ParseUnsigned(const std::string& text, uint64_t& value)
{
    // At most 20 digits, as many as UINT64_MAX has; leading zeros are allowed.
    if (text.empty() || text.size() > 20)
    {
        return false;
    }
    uint64_t result = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Refuses before the next step could pass UINT64_MAX: for 18446744073709551616 the last
        // digit fails this test, while 18446744073709551615 passes.
        if (result > (UINT64_MAX - digit) / 10)
        {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// A non-negative decimal number ("6", "6.006"); false for anything else, NaN and infinity.
bool ParseDuration(const std::string& text, double& value)
{
    if (text.empty() || text.size() > 32)
    {
        return false;
    }
    // Only digits and dots pass, which keeps out what strtod would otherwise accept: signs,
    // exponents, spaces, hexadecimal, "inf" and "nan".
    for (char c : text)
    {
        if ((c < '0' || c > '9') && c != '.')
        {
            return false;
        }
    }
    char* end = nullptr;
    const double result = strtod(text.c_str(), &end);
    // end must reach the terminator, so "1.2.3" (strtod stops at the second dot) and "." (nothing
    // parsed) fail; !(result >= 0) also catches NaN, and values above 1e9 are refused.
    if (end == nullptr || *end != '\0' || !(result >= 0) || result > 1e9)
    {
        return false;
    }
    value = result;
    return true;
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
    {
        ++begin;
    }
    // Only the end drops '\r', so a line ending in CRLF compares equal to its LF form.
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
    {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool HasControlCharacters(const std::string& text)
{
    for (char c : text)
    {
        // Tab counts as a control character; bytes of 0x80 and above, as in UTF-8 text, pass
        // because of the unsigned cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        {
            return true;
        }
    }
    return false;
}
} // namespace

// Accepts an optional 0x or 0X prefix and then exactly 32 hexadecimal digits of either case, most
// significant byte first; on false, out may already hold the bytes decoded before the bad digit.
bool ParseHex16(const std::string& text, unsigned char out[16])
{
    std::string digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    {
        digits.erase(0, 2);
    }
    if (digits.size() != 32)
    {
        return false;
    }
    for (size_t i = 0; i < 16; ++i)
    {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j)
        {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i * 2 + j])));
            value <<= 4;
            if (c >= '0' && c <= '9')
            {
                value |= static_cast<unsigned>(c - '0');
            }
            else if (c >= 'a' && c <= 'f')
            {
                value |= static_cast<unsigned>(c - 'a' + 10);
            }
            else
            {
                return false;
            }
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool Parse(const std::string& input, Playlist_t& playlist)
{
    playlist = Playlist_t();
    // Text beyond MAX_TEXT_SIZE is ignored, and a line crossing that limit is cut at it.
    const size_t size = input.size() < MAX_TEXT_SIZE ? input.size() : MAX_TEXT_SIZE;
    size_t pos = 0;
    // A UTF-8 byte order mark may stand in front.
    if (size >= 3 && static_cast<unsigned char>(input[0]) == 0xEF && static_cast<unsigned char>(input[1]) == 0xBB &&
        static_cast<unsigned char>(input[2]) == 0xBF)
    {
        pos = 3;
    }

    bool first = true;
    bool sawMasterTag = false;
    bool sawMediaTag = false;
    // What the next URI line belongs to.
    enum { PENDING_NONE, PENDING_VARIANT, PENDING_SEGMENT } pending = PENDING_NONE;
    Variant_t variant;
    Segment_t segment;
    bool nextDiscontinuity = false;
    bool nextByteRange = false;
    Key_t key;
    uint64_t sequence = 0;
    bool sequenceStarted = false;

    while (pos < size)
    {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos || end > size)
        {
            end = size;
        }
        const size_t length = end - pos;
        if (length > MAX_LINE_LENGTH)
        {
            // Too long to be anything we use; whatever it would have completed is dropped.
            ++playlist.malformedLines;
            pending = PENDING_NONE;
            pos = end + 1;
            // A first line that long cannot be the header, so the whole parse fails.
            if (first)
            {
                return false;
            }
            continue;
        }
        const std::string line = Trim(input.substr(pos, length));
        pos = end + 1;
        if (first)
        {
            // The header must be the whole first line after trimming: "#EXTM3U\r" passes, "#EXTM3U
            // x" does not.
            if (line != "#EXTM3U")
            {
                return false;
            }
            first = false;
            continue;
        }
        if (line.empty())
        {
            continue;
        }
        if (line[0] == '#')
        {
            // Lines starting with # but not #EXT are comments; tags not handled below reach the
            // continue at the end and are skipped.
            if (!StartsWith(line, "#EXT"))
            {
                continue; // a comment
            }
            if (StartsWith(line, "#EXT-X-STREAM-INF:"))
            {
                sawMasterTag = true;
                variant = Variant_t();
                // 18 is the length of "#EXT-X-STREAM-INF:"; a second such tag before a URI
                // replaces the first, and a BANDWIDTH above UINT32_MAX is clamped to it.
                for (const auto& attribute : ParseAttributes(line.substr(18)))
                {
                    uint64_t value = 0;
                    if (attribute.first == "BANDWIDTH" && ParseUnsigned(attribute.second, value))
                    {
                        variant.bandwidth = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
                    }
                }
                pending = PENDING_VARIANT;
            }
            else if (StartsWith(line, "#EXTINF:"))
            {
                sawMediaTag = true;
                segment = Segment_t();
                const std::string value = line.substr(8);
                // Only the part before the comma is the duration; the title after it is not kept.
                // A bad duration is counted, yet the segment stays pending with the duration
                // Segment_t() gave it.
                const std::string duration = value.substr(0, value.find(','));
                if (!ParseDuration(Trim(duration), segment.duration))
                {
                    ++playlist.malformedLines;
                }
                pending = PENDING_SEGMENT;
            }
            else if (StartsWith(line, "#EXT-X-TARGETDURATION:"))
            {
                sawMediaTag = true;
                if (!ParseDuration(line.substr(22), playlist.targetDuration))
                {
                    ++playlist.malformedLines;
                }
            }
            else if (StartsWith(line, "#EXT-X-MEDIA-SEQUENCE:"))
            {
                sawMediaTag = true;
                // A media sequence is taken only before the first segment has been numbered; later
                // ones count as malformed. With 100, the next three segments get 100, 101 and 102.
                if (sequenceStarted || !ParseUnsigned(line.substr(22), playlist.mediaSequence))
                {
                    ++playlist.malformedLines;
                }
                else
                {
                    sequence = playlist.mediaSequence;
                }
            }
            else if (line == "#EXT-X-DISCONTINUITY")
            {
                // Discontinuity and byte range mark only the next segment and are cleared once it
                // is consumed.
                nextDiscontinuity = true;
            }
            else if (line == "#EXT-X-ENDLIST")
            {
                sawMediaTag = true;
                playlist.endList = true;
            }
            else if (StartsWith(line, "#EXT-X-BYTERANGE:"))
            {
                nextByteRange = true;
            }
            else if (StartsWith(line, "#EXT-X-MAP:"))
            {
                // An initialisation section is recorded for the playlist as a whole, not per
                // segment.
                playlist.initSection = true;
            }
            else if (StartsWith(line, "#EXT-X-KEY:"))
            {
                Key_t parsed;
                bool valid = true;
                for (const auto& attribute : ParseAttributes(line.substr(11)))
                {
                    if (attribute.first == "METHOD")
                    {
                        // Any method other than NONE and AES-128 is kept as KEY_OTHER.
                        parsed.method = attribute.second == "NONE"      ? KEY_NONE
                                        : attribute.second == "AES-128" ? KEY_AES_128
                                                                        : KEY_OTHER;
                    }
                    else if (attribute.first == "URI")
                    {
                        parsed.uri = attribute.second;
                        if (HasControlCharacters(parsed.uri))
                        {
                            valid = false;
                        }
                    }
                    else if (attribute.first == "IV")
                    {
                        parsed.hasIv = ParseHex16(attribute.second, parsed.iv);
                        // An IV that is present but not 32 hex digits makes the whole key invalid.
                        valid = valid && parsed.hasIv;
                    }
                }
                if (parsed.method == KEY_AES_128 && parsed.uri.empty())
                {
                    valid = false;
                }
                if (valid)
                {
                    // A valid key applies to every later segment until the next key tag.
                    key = parsed;
                }
                else
                {
                    // A key that cannot be used must not leave the old one in force.
                    ++playlist.malformedLines;
                    key = Key_t();
                    key.method = KEY_OTHER;
                }
            }
            continue; // other tags are not needed here
        }
        // A URI line.
        if (HasControlCharacters(line))
        {
            // The segment is lost, but it keeps its place in the sequence.
            ++playlist.malformedLines;
            if (pending == PENDING_SEGMENT)
            {
                ++sequence;
                sequenceStarted = true;
                nextDiscontinuity = false;
                nextByteRange = false;
            }
            pending = PENDING_NONE;
            continue;
        }
        if (pending == PENDING_VARIANT)
        {
            // Variants beyond MAX_ENTRIES are dropped without counting as malformed.
            if (playlist.variants.size() < MAX_ENTRIES)
            {
                variant.uri = line;
                playlist.variants.push_back(variant);
            }
        }
        else if (pending == PENDING_SEGMENT)
        {
            // Segments beyond MAX_ENTRIES are dropped, but the sequence still advances past them.
            if (playlist.segments.size() < MAX_ENTRIES)
            {
                segment.uri = line;
                segment.sequence = sequence;
                segment.discontinuity = nextDiscontinuity;
                segment.byteRange = nextByteRange;
                segment.key = key;
                playlist.segments.push_back(segment);
            }
            ++sequence;
            sequenceStarted = true;
            nextDiscontinuity = false;
            nextByteRange = false;
        }
        else
        {
            ++playlist.malformedLines; // a URI that no tag announced
        }
        pending = PENDING_NONE;
    }
    // Empty input, or one holding only a byte order mark, never clears first, and a text with both
    // STREAM-INF and media tags is neither kind; both return false with everything but the
    // malformed count reset.
    if (first || (sawMasterTag && sawMediaTag))
    {
        const uint64_t malformed = playlist.malformedLines;
        playlist = Playlist_t();
        playlist.malformedLines = malformed;
        return false;
    }
    // Any STREAM-INF makes it a master playlist; otherwise it is media, even with no segments at
    // all.
    playlist.kind = sawMasterTag ? KIND_MASTER : KIND_MEDIA;
    return true;
}
} // namespace HlsPlaylist
