/*
 * Routes every log line through one replaceable printf-style hook and provides small text helpers.
 * MyPrintf formats into a fixed buffer, escapes control characters with EscapeControl, and flushes
 * standard output. Format builds a text of any length, while HexStream, RemoveTrailingWhitespace
 * and EscapeControl rewrite bytes. BYTE_REFLECT is a bit-reversal table computed at compile time.
 */
#include "ZuPrintf.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace Zu
{
Printf_f pPrintf = &std::printf;

void MyPrintf(const char* format, ...)
{
    // Zeroed so that a null format prints an empty line; vsnprintf always leaves a terminator,
    // cutting a longer text at 255 characters.
    char line[256] = {};
    if (format != nullptr)
    {
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
    }
    const std::string text = Str::EscapeControl(line);
    pPrintf("%s\n", text.c_str());
    // Standard output to a file or a pipe (a service manager's journal) is block-buffered: the
    // line goes now, not when a buffer fills minutes later, and in its place among lines that
    // other writers hand to the descriptor directly.
    std::fflush(stdout);
}

void Init(Printf_f hook)
{
    if (hook != nullptr)
    {
        pPrintf = hook;
    }
}

const char* HexStream(std::string& out, const unsigned char* bytes, int count)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    if (bytes != nullptr && count > 0)
    {
        out.reserve(out.size() + static_cast<size_t>(count) * 3);
        for (int i = 0; i < count; ++i)
        {
            // High nibble first: byte 0x3A appends "3A ".
            out.push_back(DIGITS[bytes[i] >> 4]);
            out.push_back(DIGITS[bytes[i] & 0x0F]);
            out.push_back(' ');
        }
    }
    return out.c_str();
}

int GetProcessId()
{
    return static_cast<int>(getpid());
}

namespace Str
{
std::string Format(const char* format, ...)
{
    if (format == nullptr)
    {
        return std::string();
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf consumes its list, so the measuring pass gets a copy and the writing
    // pass the original.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0)
    {
        // Adds room for the terminator that vsnprintf writes, which is dropped again after. For
        // example, "%d" of 42 measures 2, writes into 3 bytes and ends as "42". A length of 0, or
        // a negative one on an encoding error, gives an empty text.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

std::string RemoveTrailingWhitespace(const std::string& text)
{
    size_t end = text.size();
    while (end > 0)
    {
        const unsigned char last = static_cast<unsigned char>(text[end - 1]);
        // NUL bytes count as trailing blanks, so "ab \0\0" becomes "ab".
        if (last != '\0' && !std::isspace(last))
        {
            break;
        }
        --end;
    }
    return text.substr(0, end);
}

std::string EscapeControl(const std::string& text)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
    {
        if (c >= 0x20 && c != 0x7f)
        {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('\\');
        switch (c)
        {
        case '\n':
            out.push_back('n');
            break;
        case '\r':
            out.push_back('r');
            break;
        case '\t':
            out.push_back('t');
            break;
        // For example, byte 0x07 becomes "\x07".
        default:
            out.push_back('x');
            out.push_back(DIGITS[c >> 4]);
            out.push_back(DIGITS[c & 0x0F]);
        }
    }
    return out;
}
} // namespace Str

namespace INTERNAL
{
namespace
{
// Moves bit i to bit 7 - i, so 0x01 gives 0x80 and 0x03 gives 0xC0.
constexpr unsigned char Reflect(unsigned int value)
{
    unsigned int result = 0;
    for (int bit = 0; bit < 8; ++bit)
    {
        if (value & (1U << bit))
        {
            result |= 0x80U >> bit;
        }
    }
    return static_cast<unsigned char>(result);
}

constexpr std::array<unsigned char, 256> MakeReflectTable()
{
    std::array<unsigned char, 256> table{};
    for (unsigned int i = 0; i < 256; ++i)
    {
        table[i] = Reflect(i);
    }
    return table;
}

constexpr std::array<unsigned char, 256> REFLECT_TABLE = MakeReflectTable();
} // namespace

// Spelled out from the constexpr table so the exported symbol is a plain constant array.
#define ZU_R4(i) REFLECT_TABLE[(i)], REFLECT_TABLE[(i) + 1], REFLECT_TABLE[(i) + 2], REFLECT_TABLE[(i) + 3]
#define ZU_R16(i) ZU_R4(i), ZU_R4((i) + 4), ZU_R4((i) + 8), ZU_R4((i) + 12)
#define ZU_R64(i) ZU_R16(i), ZU_R16((i) + 16), ZU_R16((i) + 32), ZU_R16((i) + 48)
// The three macros expand to 4 x 4 x 4 x 4 = 256 entries in index order, REFLECT_TABLE[0] through
// REFLECT_TABLE[255].
extern const unsigned char BYTE_REFLECT[256] = {ZU_R64(0), ZU_R64(64), ZU_R64(128), ZU_R64(192)};
#undef ZU_R64
#undef ZU_R16
#undef ZU_R4
} // namespace INTERNAL
} // namespace Zu
