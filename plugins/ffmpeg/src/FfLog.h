#ifndef FF_LOG_H
#define FF_LOG_H

// Logging of the media plug-in. Every line, ours and the media library's, goes through one
// masking step: the secrets the live inputs and outputs registered (passwords, stream keys,
// signed-URL tokens, decryption keys) become "***", and so do credentials, queries and RTMP
// stream keys of any URL in the text. The library's lines are also collapsed: the same message
// (numbers aside) is printed once per REPEAT_WINDOW_MS and then summarised with its count.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace FfLog
{
// Routes the media library's log through the masking filter (once per process; later calls do
// nothing) and limits it to warnings and errors.
void Install();

// One printf-style line on standard output, masked.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The media library's text for one of its error codes.
std::string ErrorText(int code);

// The text with every registered secret and every URL masked.
std::string Mask(const std::string& text);

// Secrets shorter than MIN_SECRET_LENGTH are not searched for in free text (they would mask
// ordinary words); URLs still hide them.
constexpr size_t MIN_SECRET_LENGTH = 3;

// The secrets of one input or output, registered while the object lives. Set replaces them.
class Secrets
{
public:
    Secrets() = default;
    ~Secrets();
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;

    void Set(const std::vector<std::string>& secrets);

private:
    std::vector<std::string> m_Secrets;
};

// While one lives, the media library's lines from this thread are kept in it instead of being
// printed: a request that fails then says why in its own line, once, rather than the library
// repeating it on every retry. What nobody took (a request that succeeded) is printed when it
// goes. One per thread at a time.
class Capture
{
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The kept lines (masked, without the "ffmpeg: " prefix), joined by "; "; they are not
    // printed afterwards.
    std::string Take();

private:
    friend void Keep(const std::string& line);
    std::vector<std::string> m_Lines;
};

// The secrets of a URL worth registering: its password, its query, and for RTMP its stream key.
std::vector<std::string> SecretsOfUrl(const std::string& url);

// Collapses repeated messages. Accept(text, now) says whether the line is printed now; the
// lines in `summaries` (counts of suppressed repeats whose window ended) are to be printed
// before it. Messages are the same when they differ only in numbers.
class RepeatFilter
{
public:
    static constexpr uint64_t REPEAT_WINDOW_MS = 10000;
    static constexpr size_t MAX_TRACKED = 32;

    bool Accept(const std::string& text, uint64_t nowMs, std::vector<std::string>& summaries);

private:
    struct Entry_t
    {
        std::string key;
        std::string text;
        uint64_t since = 0;
        uint64_t repeats = 0;
    };

    static std::string KeyOf(const std::string& text);
    std::deque<Entry_t> m_Entries;
};
} // namespace FfLog

#endif
