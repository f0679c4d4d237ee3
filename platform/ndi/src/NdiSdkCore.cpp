#include "NdiSdkInternal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/uio.h>

namespace NdiStandin
{
namespace
{
const char* const DEFAULT_DIRECTORY = "/run/ndi-standin";

// Guards s_InitCount and s_Reported; s_LiveObjects is atomic and read without it.
std::mutex s_Lock;
int s_InitCount = 0;
std::atomic<int> s_LiveObjects{0};
std::set<std::string> s_Reported; // misuse already reported, by call name

// Removes only spaces and tabs; an all-blank token becomes empty and is skipped by the caller.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
} // namespace

Settings_t ReadSettings()
{
    Settings_t settings;
    const char* directory = std::getenv("NDI_STANDIN_DIR");
    // An empty NDI_STANDIN_DIR counts as unset.
    settings.directory = directory != nullptr && directory[0] != '\0' ? directory : DEFAULT_DIRECTORY;
    // Trailing slashes are dropped but "/" stays: "/tmp/x//" becomes "/tmp/x".
    while (settings.directory.size() > 1 && settings.directory.back() == '/')
    {
        settings.directory.pop_back();
    }
    const char* poison = std::getenv("NDI_STANDIN_POISON");
    settings.poison = poison != nullptr && std::strcmp(poison, "1") == 0;
    const char* faults = std::getenv("NDI_STANDIN_FAULTS");
    std::string list = faults != nullptr ? faults : "";
    size_t start = 0;
    // Using <= lets the text after the last comma be read; an empty list gives one empty token and
    // stops with start at 1.
    while (start <= list.size())
    {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
        {
            comma = list.size();
        }
        const std::string token = Trim(list.substr(start, comma - start));
        start = comma + 1;
        if (token.empty())
        {
            continue;
        }
        const std::string dropPrefix = "drop-connection-after=";
        if (token == "find-create-null")
        {
            settings.findCreateNull = true;
        }
        else if (token == "recv-create-null")
        {
            settings.recvCreateNull = true;
        }
        else if (token == "send-create-null")
        {
            settings.sendCreateNull = true;
        }
        else if (token == "oversize-compressed-header")
        {
            settings.oversizeCompressedHeader = true;
        }
        else if (token.compare(0, dropPrefix.size(), dropPrefix) == 0)
        {
            char* end = nullptr;
            const unsigned long long count = std::strtoull(token.c_str() + dropPrefix.size(), &end, 10);
            // Only digits up to the end and a count above zero take effect, so "=0" and "=3x" are
            // ignored; a later valid token overrides an earlier one.
            if (end != nullptr && *end == '\0' && count > 0)
            {
                settings.dropConnectionAfter = count;
            }
        }
    }
    return settings;
}

void Log(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // Messages are cut at 255 characters.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::printf("ndi-standin: %s\n", text);
    // Flushing keeps these lines in order with other output on the same descriptor.
    std::fflush(stdout);
}

bool RequireLibrary(const char* call)
{
    std::lock_guard<std::mutex> lock(s_Lock);
    if (s_InitCount > 0)
    {
        return true;
    }
    // insert reports whether the name was new, so each call name logs once per process.
    if (s_Reported.insert(call).second)
    {
        Log("%s called while the library is not initialised (NDIlib_initialize)", call);
    }
    return false;
}

void AddLiveObject()
{
    s_LiveObjects.fetch_add(1);
}

void RemoveLiveObject()
{
    s_LiveObjects.fetch_sub(1);
}

int64_t Now100ns()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // 100 ns units of the real-time clock: tv_sec 2 and tv_nsec 150 give 20000001.
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

uint64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock suits timeouts because setting the system time does not move it.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool SendPacket(int fd, const void* head, size_t headSize, const void* body, size_t bodySize, bool wait)
{
    iovec parts[2];
    parts[0].iov_base = const_cast<void*>(head);
    parts[0].iov_len = headSize;
    parts[1].iov_base = const_cast<void*>(body);
    parts[1].iov_len = bodySize;
    msghdr message{};
    message.msg_iov = parts;
    // With an empty body only the head goes out.
    message.msg_iovlen = bodySize != 0 ? 2 : 1;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; without wait, a full
    // socket makes the send fail at once.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;)
    {
        const ssize_t sent = sendmsg(fd, &message, flags);
        if (sent >= 0)
        {
            // A sequenced packet goes whole or not at all.
            return static_cast<size_t>(sent) == headSize + bodySize;
        }
        if (errno != EINTR)
        {
            return false;
        }
    }
}

bool IsCompressedFourcc(uint32_t fourcc)
{
    switch (fourcc)
    {
    case NDI_SDK_FOURCC_H264:
    case NDI_SDK_FOURCC_HEVC:
    case NDI_SDK_FOURCC_H264_LOWER:
    case NDI_SDK_FOURCC_HEVC_LOWER:
    case NDI_SDK_FOURCC_A264:
    case NDI_SDK_FOURCC_AEVC:
    case NDI_SDK_FOURCC_A264_LOWER:
    case NDI_SDK_FOURCC_AEVC_LOWER:
    case NDI_SDK_FOURCC_COMPRESSED_AUDIO:
        return true;
    default:
        return false;
    }
}

bool HasVideoLayout(uint32_t fourcc)
{
    switch (fourcc)
    {
    case NDI_SDK_FOURCC_UYVY:
    case NDI_SDK_FOURCC_RGBA:
    case NDI_SDK_FOURCC_RGBX:
    case NDI_SDK_FOURCC_BGRA:
    case NDI_SDK_FOURCC_BGRX:
    case NDI_SDK_FOURCC_I420:
    case NDI_SDK_FOURCC_NV12:
        return true;
    default:
        return false;
    }
}

uint64_t VideoDataSize(uint32_t fourcc, int32_t strideOrSize, int32_t height)
{
    if (strideOrSize <= 0)
    {
        return 0;
    }
    const uint64_t stride = static_cast<uint64_t>(strideOrSize);
    const uint64_t lines = height > 0 ? static_cast<uint64_t>(height) : 0;
    const uint64_t chromaLines = (lines + 1) / 2;
    switch (fourcc)
    {
    case NDI_SDK_FOURCC_I420:
        // Example I420, stride 5, height 3: 15 bytes of Y plus 2 x 3 x 2 chroma bytes gives 27.
        return stride * lines + 2 * ((stride + 1) / 2) * chromaLines;
    case NDI_SDK_FOURCC_NV12:
        // Example NV12, stride 5, height 3: 15 bytes of Y plus 6 x 2 gives 27.
        return stride * lines + ((stride + 1) & ~1ull) * chromaLines;
    default:
        // Single-plane layouts take stride x height; other FourCCs already hold the byte size in
        // the stride field.
        return HasVideoLayout(fourcc) ? stride * lines : stride;
    }
}

int32_t ReceiverChannelStride(int32_t samples)
{
    // Rounded up to 64 bytes: receivers must use the stride they are given, not samples x 4.
    const int64_t bytes = static_cast<int64_t>(samples > 0 ? samples : 0) * 4;
    // Four bytes per float sample: 100 samples give 400 bytes, rounded to 448; zero or negative
    // samples give 0.
    return static_cast<int32_t>((bytes + 63) & ~static_cast<int64_t>(63));
}
} // namespace NdiStandin

using namespace NdiStandin;

extern "C" bool NDIlib_initialize(void)
{
    std::lock_guard<std::mutex> lock(s_Lock);
    // Always succeeds; nested calls are counted so each needs its own NDIlib_destroy.
    ++s_InitCount;
    return true;
}

extern "C" void NDIlib_destroy(void)
{
    int live = 0;
    {
        std::lock_guard<std::mutex> lock(s_Lock);
        if (s_InitCount == 0)
        {
            if (s_Reported.insert("NDIlib_destroy").second)
            {
                Log("NDIlib_destroy called more often than NDIlib_initialize");
            }
            return;
        }
        --s_InitCount;
        // Only the call that brings the count to zero checks for objects left alive.
        if (s_InitCount != 0)
        {
            return;
        }
        live = s_LiveObjects.load();
    }
    // The message is printed after the lock is released, using the count read under it.
    if (live != 0)
    {
        Log("NDIlib_destroy: %d finders, receivers or senders are still alive; they stop working", live);
    }
}

extern "C" int NdiStandin_GetInitCount(void)
{
    std::lock_guard<std::mutex> lock(s_Lock);
    return s_InitCount;
}

extern "C" int NdiStandin_GetLiveObjectCount(void)
{
    return s_LiveObjects.load();
}
