// Finders: the announcements in the directory whose groups meet the finder's and whose socket
// answers, watched with inotify (and looked at again every 200 ms, since a sender that died
// leaves its files behind).

#include "NdiSdkInternal.h"

#include <algorithm>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

using namespace NdiStandin;

namespace
{
// Upper bound for each wait in NDIlib_find_wait_for_sources. Without directory events, a 1000 ms
// timeout thus scans about five or more times.
const uint64_t RESCAN_MS = 200;
typedef std::vector<std::pair<std::string, std::string>> SourceList_t; // name, URL
} // namespace

// One finder. `lock` serializes wait_for_sources and get_current_sources, which both scan and
// touch `reported`.
struct NdiSdkFind
{
    Settings_t settings;
    bool showLocal = true;
    std::vector<std::string> groups;
    int watch = -1;
    std::mutex lock;
    // The list last returned by get_current_sources; wait_for_sources reports any difference from
    // it.
    SourceList_t reported;
    bool hasReported = false;
    SourceList_t handedOut; // storage behind `sources`
    // Holds pointers into the strings of handedOut, valid until the next get_current_sources call
    // replaces handedOut.
    std::vector<NdiSdkSource_t> sources;

    // A sender is listed only when it is not this process (if local sources are hidden), its
    // groups meet the finder's, and its socket accepts a nonblocking connect, which is closed at
    // once. Order follows ReadAnnouncements, by id.
    SourceList_t Scan() const
    {
        SourceList_t found;
        const pid_t self = getpid();
        for (const Announcement_t& announcement : ReadAnnouncements(settings.directory))
        {
            if ((!showLocal && announcement.pid == self) ||
                !GroupsMeet(groups, ParseGroups(announcement.groups.c_str())))
            {
                continue;
            }
            const int probe = ConnectToSender(settings.directory, announcement.id, true);
            if (probe < 0)
            {
                continue;
            }
            close(probe);
            found.emplace_back(announcement.name, announcement.url);
        }
        return found;
    }

    // Without inotify it just sleeps. Otherwise it returns on the first event or at the timeout
    // and drains every queued event, so the next poll waits only for new ones.
    void WaitForDirectory(uint64_t milliseconds) const
    {
        if (watch < 0)
        {
            usleep(static_cast<useconds_t>(milliseconds * 1000));
            return;
        }
        pollfd entry{watch, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(milliseconds)) > 0)
        {
            char events[4096];
            // The inotify descriptor is nonblocking, so read fails once the queue is empty and the
            // loop ends.
            while (read(watch, events, sizeof(events)) > 0)
            {
            }
        }
    }
};

extern "C" NdiSdkFind* NDIlib_find_create_v3(const NdiSdkFindSettings_t* settings)
{
    if (!RequireLibrary("NDIlib_find_create_v3"))
    {
        return nullptr;
    }
    Settings_t environment = ReadSettings();
    if (environment.findCreateNull)
    {
        return nullptr;
    }
    std::string reason;
    if (!PrepareDirectory(environment.directory, reason))
    {
        Log("finder not created: the directory %s %s", environment.directory.c_str(), reason.c_str());
        return nullptr;
    }
    NdiSdkFind* finder = new NdiSdkFind;
    finder->settings = environment;
    // Null settings mean local sources are shown and the groups are {"public"}.
    finder->showLocal = settings == nullptr || settings->showLocalSources;
    finder->groups = ParseGroups(settings != nullptr ? settings->groups : nullptr);
    finder->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A failed inotify setup is not fatal: watch stays -1 and WaitForDirectory falls back to
    // sleeping.
    if (finder->watch >= 0 &&
        inotify_add_watch(finder->watch, environment.directory.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0)
    {
        close(finder->watch);
        finder->watch = -1;
    }
    AddLiveObject();
    return finder;
}

extern "C" void NDIlib_find_destroy(NdiSdkFind* finder)
{
    if (finder == nullptr)
    {
        return;
    }
    if (finder->watch >= 0)
    {
        close(finder->watch);
    }
    RemoveLiveObject();
    delete finder;
}

extern "C" bool NDIlib_find_wait_for_sources(NdiSdkFind* finder, uint32_t timeoutMs)
{
    if (finder == nullptr || !RequireLibrary("NDIlib_find_wait_for_sources"))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(finder->lock);
    // The lock is held for the whole wait, so a concurrent get_current_sources blocks until this
    // returns. A timeout of 0 scans once.
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;)
    {
        // Before the first read, any sender is news.
        const SourceList_t seen = finder->Scan();
        // Names and URLs are compared in order, so a renamed source or a changed URL also counts
        // as news.
        if (finder->hasReported ? seen != finder->reported : !seen.empty())
        {
            return true;
        }
        const uint64_t now = NowMs();
        if (now >= deadline)
        {
            return false;
        }
        finder->WaitForDirectory(std::min(RESCAN_MS, deadline - now));
    }
}

extern "C" const NdiSdkSource_t* NDIlib_find_get_current_sources(NdiSdkFind* finder, uint32_t* count)
{
    if (count != nullptr)
    {
        *count = 0;
    }
    if (finder == nullptr || !RequireLibrary("NDIlib_find_get_current_sources"))
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(finder->lock);
    finder->reported = finder->Scan();
    finder->hasReported = true;
    finder->handedOut = finder->reported;
    finder->sources.clear();
    for (const auto& source : finder->handedOut)
    {
        finder->sources.push_back({source.first.c_str(), source.second.c_str()});
    }
    if (count != nullptr)
    {
        *count = static_cast<uint32_t>(finder->sources.size());
    }
    // Null with count 0 when nothing was found.
    return finder->sources.empty() ? nullptr : finder->sources.data();
}
