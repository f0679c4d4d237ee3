#ifndef ZU_PRINTF_H
#define ZU_PRINTF_H

#include <string>

// The one-line log call of the whole system and a few text helpers.

namespace Zu
{
// Output hook of MyPrintf, one per process. Starts as the C library's printf (standard output).
typedef int (*Printf_f)(const char* format, ...);
extern Printf_f pPrintf;

// Formats into a 256-byte buffer (a longer text is cut at 255 characters) and hands it to the
// hook as "%s\n", so every call is exactly one line and the text is never read as a format again.
// Standard output is flushed after each line, wherever it goes.
// Control characters in the text are written escaped (Str::EscapeControl): names and addresses
// from records end up in these lines, and must not be able to start a line of their own.
void MyPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the output hook; a null hook is ignored. Meant for program start, before threads log.
void Init(Printf_f hook);

// Appends each byte as "%02X " to `out` and returns out's characters. count <= 0 appends nothing.
const char* HexStream(std::string& out, const unsigned char* bytes, int count);

// Id of the calling process.
int GetProcessId();

namespace Str
{
// printf-style formatting without a length limit. A null format gives an empty text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copy of `text` without its trailing NUL bytes and white space; leading blanks are kept.
std::string RemoveTrailingWhitespace(const std::string& text);

// Copy of `text` fit for one console line: newline, carriage return and tab become "\n", "\r"
// and "\t", every other control character (below 0x20, and 0x7f) "\xHH". Other bytes,
// UTF-8 included, are kept.
std::string EscapeControl(const std::string& text);
} // namespace Str

namespace INTERNAL
{
// Entry i is byte i with its eight bits in reverse order.
extern const unsigned char BYTE_REFLECT[256];
} // namespace INTERNAL
} // namespace Zu

#endif
