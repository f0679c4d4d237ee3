/*
 * Routes every log line, the plug-in's own and the media library's, through Mask. Mask hides URL
 * credentials and every secret registered by live Secrets objects in a shared, reference-counted
 * map. Library lines arrive in pieces through LibraryCallback and are gathered per thread and
 * masked. Each finished line is then either kept by the thread's current Capture or passed through
 * the shared RepeatFilter, which emits summaries of suppressed repeats before the new line.
 * Install must run for library lines to take this path at all.
 */
#include "FfLog.h"

#include "FfUrl.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace FfLog
{
// Adds a library line to this thread's capture.
void Keep(const std::string& line);

namespace
{
std::mutex s_SecretLock;
// A count, so two holders registering the same secret keep it masked until both release it.
std::map<std::string, unsigned> s_Secrets; // secret to the number of holders

std::mutex s_FilterLock;
RepeatFilter s_Filter;

void PrintLine(const std::string& line)
{
    Zu::MyPrintf("%s", line.c_str());
}

// Points at the Capture living on this thread, or is null; LibraryCallback decides on it and Keep
// writes through it.
thread_local Capture* t_Capture = nullptr;

// A library line through the repeat filter.
void PrintLibraryLine(const std::string& line)
{
    // The lock covers only the filter's state; printing happens after it is released.
    std::vector<std::string> summaries;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(s_FilterLock);
        accepted = s_Filter.Accept(line, Zu::Time::GetTicks1K(), summaries);
    }
    for (const std::string& summary : summaries)
    {
        PrintLine(summary);
    }
    if (accepted)
    {
        PrintLine(line);
    }
}

void LibraryCallback(void* context, int level, const char* format, va_list args)
{
    // Library levels grow with verbosity, so anything above the configured level is dropped before
    // formatting.
    if (level > av_log_get_level())
    {
        return;
    }
    // The library may send one line in several pieces; gather them per thread.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof(piece), &printPrefix);
    pending += piece;
    // A line is flushed at its newline, or once 4096 bytes have gathered without one, which keeps
    // the per-thread buffer bounded.
    if (pending.empty() || pending.back() != '\n')
    {
        if (pending.size() < 4096)
        {
            return;
        }
    }
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
    {
        pending.pop_back();
    }
    // Masking happens before the line is kept or printed, so a Capture only ever holds masked
    // text.
    const std::string text = Mask(pending);
    pending.clear();
    if (t_Capture != nullptr)
    {
        Keep(text);
        return;
    }
    PrintLibraryLine("ffmpeg: " + text);
}
} // namespace

void Keep(const std::string& line)
{
    // Bounded: a request's reasons, not a transcript.
    if (t_Capture->m_Lines.size() >= 8)
    {
        return;
    }
    // "[tls @ 0x55d4c2a0] text" -> "tls: text": the context's address means nothing to a reader.
    std::string text = line;
    const size_t at = text.find(" @ 0x");
    const size_t end = text.find("] ");
    if (!text.empty() && text[0] == '[' && at != std::string::npos && end != std::string::npos && at < end)
    {
        text = text.substr(1, at - 1) + ": " + text.substr(end + 2);
    }
    t_Capture->m_Lines.push_back(text.substr(0, 256));
}

Capture::Capture()
{
    t_Capture = this;
}

// The pointer is cleared first, so lines the library emits from here on print directly. Lines
// nobody took then go out through the repeat filter.
Capture::~Capture()
{
    t_Capture = nullptr;
    for (const std::string& line : m_Lines)
    {
        PrintLibraryLine("ffmpeg: " + line);
    }
}

// Example: kept lines "a" and "b" give "a; b", and the list is left empty.
std::string Capture::Take()
{
    std::string text;
    for (const std::string& line : m_Lines)
    {
        text += (text.empty() ? "" : "; ") + line;
    }
    m_Lines.clear();
    return text;
}

void Install()
{
    // std::call_once lets only the first call run the setup. The level is set before the callback
    // is installed, so the callback's level test passes only warnings and errors.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(&LibraryCallback);
    });
}

std::string ErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void Printf(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Formatted text longer than 1023 characters is cut before masking.
    PrintLine(Mask(text));
}

std::string Mask(const std::string& text)
{
    // URLs are masked first, then each registered secret anywhere in the text. Advancing past the
    // inserted "***" keeps the search from matching inside the replacement.
    std::string out = FfUrl::MaskUrlsInText(text);
    std::lock_guard<std::mutex> lock(s_SecretLock);
    for (const auto& entry : s_Secrets)
    {
        const std::string& secret = entry.first;
        size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos)
        {
            out.replace(pos, secret.size(), "***");
            pos += 3;
        }
    }
    return out;
}

Secrets::~Secrets()
{
    Set({});
}

// Release and re-registration happen under one lock, so Mask never sees a secret that is in both
// the old and the new list go missing. Duplicates within one list and secrets shorter than
// MIN_SECRET_LENGTH are skipped.
void Secrets::Set(const std::vector<std::string>& secrets)
{
    std::lock_guard<std::mutex> lock(s_SecretLock);
    for (const std::string& secret : m_Secrets)
    {
        auto it = s_Secrets.find(secret);
        if (it != s_Secrets.end() && --it->second == 0)
        {
            s_Secrets.erase(it);
        }
    }
    m_Secrets.clear();
    for (const std::string& secret : secrets)
    {
        if (secret.size() >= MIN_SECRET_LENGTH &&
            std::find(m_Secrets.begin(), m_Secrets.end(), secret) == m_Secrets.end())
        {
            m_Secrets.push_back(secret);
            ++s_Secrets[secret];
        }
    }
}

std::vector<std::string> SecretsOfUrl(const std::string& url)
{
    std::vector<std::string> secrets;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
    {
        return secrets;
    }
    const size_t pathStart = url.find('/', schemeEnd + 3);
    const std::string authority = url.substr(schemeEnd + 3, pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd - 3);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = authority.substr(0, at);
        const size_t colon = userInfo.find(':');
        if (colon != std::string::npos)
        {
            secrets.push_back(userInfo.substr(colon + 1));
        }
    }
    if (pathStart == std::string::npos)
    {
        return secrets;
    }
    const size_t query = url.find('?', pathStart);
    if (query != std::string::npos)
    {
        secrets.push_back(url.substr(query + 1, url.find('#', query) - query - 1));
    }
    if (FfUrl::Scheme(url).compare(0, 4, "rtmp") == 0)
    {
        const std::string path = url.substr(pathStart, query == std::string::npos ? std::string::npos : query - pathStart);
        const size_t appEnd = path.find('/', 1);
        if (appEnd != std::string::npos && appEnd + 1 < path.size())
        {
            secrets.push_back(path.substr(appEnd + 1));
        }
    }
    return secrets;
}

// Every run of decimal digits and every 0x-prefixed hex run becomes '#'. So "frame 12 at 0x7f3a"
// and "frame 9 at 0x10" share the key "frame # at #".
std::string RepeatFilter::KeyOf(const std::string& text)
{
    std::string key;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        {
            // Addresses of library contexts: "0x55d4c2a0".
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) != 0)
            {
                ++i;
            }
            // Step back one so the for loop's increment lands on the first character after the hex
            // run.
            --i;
            key += '#';
        }
        else if (std::isdigit(c) != 0)
        {
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0)
            {
                ++i;
            }
            key += '#';
        }
        else
        {
            key += static_cast<char>(c);
        }
    }
    return key;
}

bool RepeatFilter::Accept(const std::string& text, uint64_t nowMs, std::vector<std::string>& summaries)
{
    // Windows that ended: their repeats are summarised, the entries forgotten.
    for (auto it = m_Entries.begin(); it != m_Entries.end();)
    {
        // A window starts at an entry's first sighting, not at its last repeat, and is closed only
        // when some later line arrives. Once it expires, the same message prints again and opens a
        // new window.
        if (nowMs - it->since >= REPEAT_WINDOW_MS)
        {
            if (it->repeats != 0)
            {
                summaries.push_back(it->text + " (repeated " + std::to_string(it->repeats) + " times)");
            }
            it = m_Entries.erase(it);
        }
        else
        {
            ++it;
        }
    }
    const std::string key = KeyOf(text);
    for (Entry_t& entry : m_Entries)
    {
        if (entry.key == key)
        {
            ++entry.repeats;
            return false;
        }
    }
    // With MAX_TRACKED messages tracked, the oldest is evicted early and its repeat count
    // summarised now instead of at the end of its window.
    if (m_Entries.size() >= MAX_TRACKED)
    {
        const Entry_t& oldest = m_Entries.front();
        if (oldest.repeats != 0)
        {
            summaries.push_back(oldest.text + " (repeated " + std::to_string(oldest.repeats) + " times)");
        }
        m_Entries.pop_front();
    }
    Entry_t entry;
    entry.key = key;
    entry.text = text;
    entry.since = nowMs;
    m_Entries.push_back(entry);
    return true;
}
} // namespace FfLog
