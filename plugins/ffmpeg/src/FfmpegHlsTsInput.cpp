/*
 * Reads an HLS stream over HTTP or HTTPS and passes on the transport-stream packets of its
 * segments. A reader thread reloads the playlist, picks a variant, fetches each new segment (with
 * AES-128 key and IV handed to the fetch), cuts it into packets and puts them on a bounded queue.
 * A sender thread takes them off that queue and delivers them, either paced by the packets' timing
 * or as fast as they come. Start, Stop and Configure hold m_ControlLock and only ever run the
 * threads on a Plan_t freshly derived from m_Config. Status, profiles and segment counts sit under
 * m_StatusLock, while the queue, the end flag and the stop flag sit under m_QueueLock, whose
 * condition m_QueueChanged wakes both threads and Pause.
 */
#include "FfmpegHlsTsInput.h"

#include "FfUrl.h"

#include "ZuThread.h"
#include "ZuThreadStart.h"
#include "ZuTime.h"

#include <algorithm>
#include <cstring>

namespace
{
// Any status value the switch does not name is logged as "unknown".
const char* StatusText(Qor::HlsStatus_e status)
{
    switch (status)
    {
    case Qor::HLS_STATUS_INVALID:
        return "invalid";
    case Qor::HLS_STATUS_UNABLE_PROCESS_INPUT:
        return "unable to read the playlist";
    case Qor::HLS_STATUS_CONNECTING:
        return "connecting";
    case Qor::HLS_STATUS_PARSE_PROFILES_FAIL:
        return "no usable playlist";
    case Qor::HLS_STATUS_NO_PROFILE_SELECTED:
        return "no profile selected";
    case Qor::HLS_STATUS_PROFILE_NOT_FOUND:
        return "profile not found";
    case Qor::HLS_STATUS_READING:
        return "reading";
    case Qor::HLS_STATUS_END_OF_READING:
        return "end of reading";
    }
    return "unknown";
}

// Two lower-case digits per byte, high nibble first: {0x1F, 0xA0} gives "1fa0".
std::string Hex(const unsigned char* bytes, size_t size)
{
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// Uses the steady clock, so wall-clock changes cannot make a span negative or jump.
uint64_t Elapsed(std::chrono::steady_clock::time_point since)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}
} // namespace

FfmpegHlsTsInput::FfmpegHlsTsInput()
{
    FfLog::Install();
}

// The threads capture `this`, so they must be joined before any member is destroyed.
FfmpegHlsTsInput::~FfmpegHlsTsInput()
{
    Stop();
}

void FfmpegHlsTsInput::Start()
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    // A start whose threads could not be made is tried again here (and at each Configure).
    if (m_Started && m_Reader.joinable())
    {
        return;
    }
    if (m_Started)
    {
        // Joins whatever is left of the earlier attempt and empties the queue before starting
        // again.
        StopThreads();
    }
    m_Started = true;
    StartThreads();
}

// m_Started is cleared only after both threads are joined, so a racing Start sees the old threads
// still running.
void FfmpegHlsTsInput::Stop()
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    if (!m_Started)
    {
        return;
    }
    StopThreads();
    m_Started = false;
}

// The secrets are gathered from the new URL and key before anything is logged about them, and
// m_Secrets gets them before the old threads are stopped.
bool FfmpegHlsTsInput::Configure(const Qor::HlsInputConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    std::vector<std::string> secrets = FfLog::SecretsOfUrl(config.url);
    if (!config.decryptionKey.empty())
    {
        secrets.push_back(config.decryptionKey);
    }
    // The reader works on its own copy of the plan, so threads must stop before the configuration
    // changes and restart afterwards to pick it up.
    if (m_Started)
    {
        StopThreads();
    }
    m_Secrets.Set(secrets);
    m_Config = config;
    m_Configured = true;
    {
        std::lock_guard<std::mutex> statusLock(m_StatusLock);
        // m_LogUrl is guarded by m_StatusLock because SetStatus reads it from the reader and
        // sender threads.
        m_LogUrl = config.url;
    }
    Plan_t plan;
    std::string problem;
    // This plan only decides the return value and the log line; StartThreads derives its own from
    // m_Config.
    const bool usable = Prepare(config, plan, problem);
    if (!usable)
    {
        FfLog::Printf("HLS input %s: %s", config.url.c_str(), problem.c_str());
        SetStatus(Qor::HLS_STATUS_INVALID);
    }
    else if (!config.nicName.empty())
    {
        FfLog::Printf("HLS input %s: the interface %s is not honoured; requests follow the routing table",
                      config.url.c_str(), config.nicName.c_str());
    }
    // Also runs for an unusable configuration: StartThreads then sets HLS_STATUS_INVALID and
    // starts no thread.
    if (m_Started)
    {
        StartThreads();
    }
    return usable;
}

// The plan is reset first, so a failed check leaves no field of an earlier plan behind. The checks
// run in order: scheme, host, Host header, push confinement, key.
bool FfmpegHlsTsInput::Prepare(const Qor::HlsInputConfig_t& config, Plan_t& plan, std::string& problem)
{
    plan = Plan_t();
    plan.config = config;
    const std::string scheme = FfUrl::Scheme(config.url);
    if (scheme != "http" && scheme != "https")
    {
        problem = "the URL must be http or https";
        return false;
    }
    if (FfUrl::Host(config.url).empty())
    {
        problem = "the URL has no host";
        return false;
    }
    // A zero timeout means the default.
    plan.timeoutMs = config.discoveryTimeout != 0 ? config.discoveryTimeout
                                                   : Qor::HlsInputConfig_t::DEFAULT_DISCOVERY_TIMEOUT_MS;
    plan.addressAuthority = FfUrl::Authority(config.url);
    if (!config.replacedHostName.empty())
    {
        const size_t colon = plan.addressAuthority.rfind(':');
        const bool hasPort = colon != std::string::npos && plan.addressAuthority.find(']', colon) == std::string::npos;
        plan.hostHeader = config.replacedHostName + (hasPort ? plan.addressAuthority.substr(colon) : std::string());
        // Any blank or control byte is refused, since this text goes verbatim into a request
        // header.
        for (char c : plan.hostHeader)
        {
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            {
                problem = "the host name holds blanks or control characters";
                return false;
            }
        }
    }
    if (config.mode == Qor::HLS_MODE_PUSH)
    {
        // http://address:port/.hls/<id>/<local URL>: nothing outside /.hls/<id>/ may be read.
        const std::string authority = config.url.substr(0, config.url.find('/', config.url.find("://") + 3));
        const std::string path = config.url.substr(authority.size());
        const size_t hls = path.find("/.hls/");
        size_t rootEnd = std::string::npos;
        if (hls != std::string::npos)
        {
            rootEnd = path.find('/', hls + 6);
        }
        // rootEnd == hls + 6 means an empty id, as in "/.hls//".
        if (hls == std::string::npos || rootEnd == std::string::npos || rootEnd == hls + 6)
        {
            problem = "a push URL must name a source directory below /.hls/";
            return false;
        }
        // In the example the id is "cam1" and the local part is "live/index.m3u8".
        const std::string id = path.substr(hls + 6, rootEnd - hls - 6);
        const std::string local = path.substr(rootEnd + 1);
        if (!FfUrl::IsConfinedRelative(id) || id.find('/') != std::string::npos || !FfUrl::IsConfinedRelative(local) ||
            local.find_first_of("?#") != std::string::npos)
        {
            problem = "the push playlist must lie inside the source's push directory";
            return false;
        }
        plan.pushRoot = authority + path.substr(0, rootEnd + 1);
    }
    // A key from the configuration is used only in AES-128 mode; otherwise KeyFor fetches keys
    // from the URIs in the playlist.
    if (config.cryptoMode == Qor::HLS_CRYPTO_MODE_AES_128 && !config.decryptionKey.empty())
    {
        if (!HlsPlaylist::ParseHex16(config.decryptionKey, plan.key))
        {
            problem = "the decryption key must be 32 hexadecimal digits";
            return false;
        }
        plan.hasKey = true;
    }
    return true;
}

// Called with m_ControlLock held. The per-run reader fields are reset here, before the reader
// exists, because only the reader touches them afterwards.
void FfmpegHlsTsInput::StartThreads()
{
    std::string problem;
    if (!m_Configured || !Prepare(m_Config, m_Plan, problem))
    {
        // Nothing to read until a usable configuration arrives.
        SetStatus(Qor::HLS_STATUS_INVALID);
        return;
    }
    // Failure timeouts count from this start, so a stream that fails from its first request turns
    // unreadable only after plan.timeoutMs.
    m_LastPlaylistRead = std::chrono::steady_clock::now();
    m_LastSegmentRead = m_LastPlaylistRead;
    m_PlaylistFailing = false;
    m_SegmentFailing = false;
    m_UnsupportedLogged = false;
    m_MediaUrl.clear();
    m_HaveSequence = false;
    m_NextSequence = 0;
    m_Keys.clear();
    m_SkippedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        m_StreamCrypto = Qor::HLS_CRYPTO_MODE_NONE;
    }
    SetStatus(Qor::HLS_STATUS_CONNECTING);
    SetProfiles({});
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Queue.clear();
        m_InputEnded = false;
    }
    // m_Stop is cleared only after the queue is reset, so no leftover packet can be sent.
    m_Stop = false;
    // Both threads or neither: the reader alone would fill the queue for nobody.
    if (!Zu::StartThread(m_Reader, "HLS input", [this] { ReadLoop(); }) ||
        !Zu::StartThread(m_Sender, "HLS input", [this] { SendLoop(); }))
    {
        // Joins whichever thread did start, leaving m_Reader unjoinable so a later Start or
        // Configure tries again.
        StopThreads();
    }
}

// m_Stop is set under m_QueueLock so a thread that has just checked its wait predicate cannot miss
// the wakeup. m_Stop is also the fetch cancel flag, so a running request ends too. The queue is
// emptied only after both joins, when nothing can refill it.
void FfmpegHlsTsInput::StopThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Stop = true;
    }
    m_QueueChanged.notify_all();
    if (m_Reader.joinable())
    {
        m_Reader.join();
    }
    if (m_Sender.joinable())
    {
        m_Sender.join();
    }
    std::lock_guard<std::mutex> lock(m_QueueLock);
    m_Queue.clear();
    m_InputEnded = false;
}

// The segment count covers the time since the last reset: with m_Segments 40 and base 25 it
// reports 15, and a reset moves the base to 40.
Qor::HlsInputStatus_t FfmpegHlsTsInput::GetStatus(bool reset)
{
    std::lock_guard<std::mutex> lock(m_StatusLock);
    Qor::HlsInputStatus_t status;
    status.status = m_Status;
    status.cryptoMode = m_StreamCrypto;
    status.segments = m_Segments - m_SegmentsBase;
    if (reset)
    {
        m_SegmentsBase = m_Segments;
    }
    return status;
}

Qor::HlsInputProfileList_t FfmpegHlsTsInput::GetProfileList()
{
    std::lock_guard<std::mutex> lock(m_StatusLock);
    return m_Profiles;
}

Qor::HlsInputConfig_t FfmpegHlsTsInput::GetConfig()
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    return m_Config;
}

uint64_t FfmpegHlsTsInput::GetQueuedPackets()
{
    std::lock_guard<std::mutex> lock(m_QueueLock);
    return m_Queue.size();
}

void FfmpegHlsTsInput::SetRealTimeDelivery(bool realTime)
{
    m_RealTime = realTime;
}

// Zero becomes 1, so Queue always finds room eventually. The notify makes a blocked reader
// re-check against the new limit.
void FfmpegHlsTsInput::SetMaxQueueSize(uint64_t packets)
{
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_MaxQueue = packets != 0 ? packets : 1;
    }
    m_QueueChanged.notify_all();
}

// Only changes are logged, CONNECTING never, and the logging happens after m_StatusLock is
// released.
void FfmpegHlsTsInput::SetStatus(Qor::HlsStatus_e status)
{
    Qor::HlsStatus_e before;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        before = m_Status;
        m_Status = status;
        url = m_LogUrl;
    }
    if (before != status && status != Qor::HLS_STATUS_CONNECTING)
    {
        FfLog::Printf("HLS input %s: %s", url.c_str(), StatusText(status));
    }
}

void FfmpegHlsTsInput::SetProfiles(const Qor::HlsInputProfileList_t& profiles)
{
    std::lock_guard<std::mutex> lock(m_StatusLock);
    m_Profiles = profiles;
}

// Returns true when the full time passed and false as soon as m_Stop is set.
bool FfmpegHlsTsInput::Pause(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_QueueLock);
    return !m_QueueChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Stop.load(); });
}

// With cancel pointing at m_Stop, StopThreads can end a fetch that is in progress.
FfHttp::Options_t FfmpegHlsTsInput::RequestOptions(const Plan_t& plan, const std::string& url) const
{
    FfHttp::Options_t options;
    options.timeoutMs = plan.timeoutMs;
    options.cancel = &m_Stop;
    // The Host header names the host the address stands for, on requests to that address only.
    if (!plan.hostHeader.empty() && FfUrl::Authority(url) == plan.addressAuthority &&
        FfUrl::Scheme(url) == FfUrl::Scheme(plan.config.url))
    {
        options.hostHeader = plan.hostHeader;
    }
    return options;
}

// Only http and https are allowed; in push mode the reference must also be confined and its
// resolved form must lie below pushRoot. Only the first refusal of a run is logged (the flag is
// shared with the other unsupported-input messages), with the reference cut to 128 characters.
bool FfmpegHlsTsInput::Admissible(const Plan_t& plan, const std::string& reference, const std::string& resolved,
                                  const char* what)
{
    const std::string scheme = FfUrl::Scheme(resolved);
    bool admissible = scheme == "http" || scheme == "https";
    if (admissible && plan.config.mode == Qor::HLS_MODE_PUSH)
    {
        admissible = FfUrl::IsConfinedRelative(reference) && resolved.compare(0, plan.pushRoot.size(), plan.pushRoot) == 0;
    }
    if (!admissible && !m_UnsupportedLogged)
    {
        m_UnsupportedLogged = true;
        FfLog::Printf("HLS input %s: a %s URI outside what may be read is refused: %s", plan.config.url.c_str(), what,
                      reference.substr(0, 128).c_str());
    }
    return admissible;
}

// Logged once per failing spell. The status drops only when no playlist was read for
// plan.timeoutMs: with 5000 ms, a failure 3 s after the last read changes nothing, one after 6 s
// makes the input unreadable.
void FfmpegHlsTsInput::PlaylistFailed(const Plan_t& plan, const std::string& url, const std::string& error)
{
    if (!m_PlaylistFailing)
    {
        m_PlaylistFailing = true;
        FfLog::Printf("HLS input %s: the playlist %s cannot be read: %s", plan.config.url.c_str(), url.c_str(),
                      error.c_str());
    }
    if (Elapsed(m_LastPlaylistRead) >= plan.timeoutMs)
    {
        SetStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT);
    }
}

void FfmpegHlsTsInput::MediaFailed(const Plan_t& plan, const std::string& what, const std::string& error)
{
    if (!m_SegmentFailing)
    {
        m_SegmentFailing = true;
        FfLog::Printf("HLS input %s: the %s cannot be read: %s", plan.config.url.c_str(), what.c_str(), error.c_str());
    }
    if (MediaFailing(plan))
    {
        SetStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT);
    }
}

// True only while segments fail and none has been read for plan.timeoutMs.
bool FfmpegHlsTsInput::MediaFailing(const Plan_t& plan) const
{
    return m_SegmentFailing && Elapsed(m_LastSegmentRead) >= plan.timeoutMs;
}

// Any response, even one too large or unparsable, counts as a read for the failure timeout.
// Rejecting masters without variants is what lets ReadOnce take front().
bool FfmpegHlsTsInput::FetchPlaylist(const Plan_t& plan, const std::string& url, HlsPlaylist::Playlist_t& playlist)
{
    std::vector<unsigned char> body;
    std::string error;
    const FfHttp::Result_e result = FfHttp::Fetch(url, RequestOptions(plan, url), HlsPlaylist::MAX_TEXT_SIZE, body, error);
    if (result == FfHttp::RESULT_CANCELLED)
    {
        return false;
    }
    if (result == FfHttp::RESULT_FAILED)
    {
        PlaylistFailed(plan, url, error);
        return false;
    }
    m_LastPlaylistRead = std::chrono::steady_clock::now();
    if (m_PlaylistFailing)
    {
        m_PlaylistFailing = false;
        FfLog::Printf("HLS input %s: the playlist is read again", plan.config.url.c_str());
    }
    // A body over MAX_TEXT_SIZE, a parse failure or an empty master all set PARSE_PROFILES_FAIL.
    if (result == FfHttp::RESULT_TOO_LARGE ||
        !HlsPlaylist::Parse(std::string(body.begin(), body.end()), playlist) ||
        (playlist.kind == HlsPlaylist::KIND_MASTER && playlist.variants.empty()))
    {
        SetStatus(Qor::HLS_STATUS_PARSE_PROFILES_FAIL);
        return false;
    }
    return true;
}

void FfmpegHlsTsInput::ReadLoop()
{
    Zu::CThread::SetName("QOR-FfHlsIn");
    // The plan is copied so the loop never reads m_Plan while a control call rewrites it.
    const Plan_t plan = m_Plan;
    while (!m_Stop)
    {
        ReadOnce(plan);
    }
}

// Does one round: fetch the top playlist, read it directly if it is a media playlist, else publish
// its variants as profiles, pick one by currentProfileLocation and read its media playlist. Each
// failure pauses RETRY_MS so the loop does not spin.
void FfmpegHlsTsInput::ReadOnce(const Plan_t& plan)
{
    const std::string& url = plan.config.url;
    HlsPlaylist::Playlist_t top;
    if (!FetchPlaylist(plan, url, top))
    {
        Pause(RETRY_MS);
        return;
    }
    if (top.kind == HlsPlaylist::KIND_MEDIA)
    {
        SetProfiles({});
        ReadMedia(plan, url, top);
        return;
    }
    Qor::HlsInputProfileList_t profiles;
    for (const HlsPlaylist::Variant_t& variant : top.variants)
    {
        Qor::HlsInputProfile_t profile;
        profile.bandwidth = variant.bandwidth;
        profile.url = variant.uri;
        profiles.push_back(profile);
    }
    SetProfiles(profiles);
    const std::string& location = plan.config.currentProfileLocation;
    const HlsPlaylist::Variant_t* chosen = nullptr;
    if (location.empty())
    {
        SetStatus(Qor::HLS_STATUS_NO_PROFILE_SELECTED);
        Pause(RETRY_MS);
        return;
    }
    // A location equal to the top URL picks the first variant.
    if (location == url)
    {
        chosen = &top.variants.front();
    }
    else
    {
        const std::string wanted = FfUrl::Resolve(url, location);
        for (const HlsPlaylist::Variant_t& variant : top.variants)
        {
            if (variant.uri == location || FfUrl::Resolve(url, variant.uri) == wanted)
            {
                chosen = &variant;
                break;
            }
        }
    }
    if (chosen == nullptr)
    {
        SetStatus(Qor::HLS_STATUS_PROFILE_NOT_FOUND);
        Pause(RETRY_MS);
        return;
    }
    const std::string mediaUrl = FfUrl::Resolve(url, chosen->uri);
    HlsPlaylist::Playlist_t media;
    if (!Admissible(plan, chosen->uri, mediaUrl, "variant"))
    {
        SetStatus(Qor::HLS_STATUS_PARSE_PROFILES_FAIL);
        Pause(RETRY_MS);
        return;
    }
    if (!FetchPlaylist(plan, mediaUrl, media))
    {
        Pause(RETRY_MS);
        return;
    }
    // A variant that is itself a master playlist is not followed.
    if (media.kind != HlsPlaylist::KIND_MEDIA)
    {
        SetStatus(Qor::HLS_STATUS_PARSE_PROFILES_FAIL);
        Pause(RETRY_MS);
        return;
    }
    ReadMedia(plan, mediaUrl, media);
}

void FfmpegHlsTsInput::ReadMedia(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Playlist_t& playlist)
{
    // A different media playlist forgets the sequence position, so reading restarts from its live
    // start.
    if (mediaUrl != m_MediaUrl)
    {
        m_MediaUrl = mediaUrl;
        m_HaveSequence = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        const HlsPlaylist::KeyMethod_e method =
            playlist.segments.empty() ? HlsPlaylist::KEY_NONE : playlist.segments.back().key.method;
        // The reported crypto mode follows the key method of the last segment listed.
        m_StreamCrypto = method == HlsPlaylist::KEY_NONE      ? Qor::HLS_CRYPTO_MODE_NONE
                         : method == HlsPlaylist::KEY_AES_128 ? Qor::HLS_CRYPTO_MODE_AES_128
                                                              : Qor::HLS_CRYPTO_MODE_OTHER;
    }
    if (playlist.initSection)
    {
        // Fragmented MP4 segments carry no transport stream to pass on.
        if (!m_UnsupportedLogged)
        {
            m_UnsupportedLogged = true;
            FfLog::Printf("HLS input %s: fragmented MP4 segments cannot be read", plan.config.url.c_str());
        }
        SetStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT);
        Pause(RETRY_MS);
        return;
    }
    // A playlist read does not make a stream whose segments cannot be fetched a working one.
    if (!MediaFailing(plan))
    {
        SetStatus(Qor::HLS_STATUS_READING);
    }

    const std::vector<HlsPlaylist::Segment_t>& segments = playlist.segments;
    const size_t count = segments.size();
    // A finished playlist (endList) is read from its first segment; a live one from its last
    // LIVE_START_SEGMENTS, so 10 segments with a limit of 3 start at index 7.
    const size_t liveStart = playlist.endList ? 0 : (count > LIVE_START_SEGMENTS ? count - LIVE_START_SEGMENTS : 0);
    size_t start = liveStart;
    // If the last listed sequence lies below the next one wanted, the playlist restarted and
    // reading begins at the live start. Otherwise it resumes at the first sequence not yet taken:
    // wanting 105 in 100..109 gives index 5, and nothing new gives count. If the list starts at
    // 108, the 3 missed segments are logged.
    if (m_HaveSequence && count != 0)
    {
        if (segments.back().sequence + 1 < m_NextSequence)
        {
            FfLog::Printf("HLS input %s: the playlist started again", plan.config.url.c_str());
        }
        else
        {
            start = count;
            for (size_t i = 0; i < count; ++i)
            {
                if (segments[i].sequence >= m_NextSequence)
                {
                    start = i;
                    break;
                }
            }
            if (start == 0 && segments[0].sequence > m_NextSequence)
            {
                FfLog::Printf("HLS input %s: %llu segments left the playlist before they were read",
                              plan.config.url.c_str(),
                              static_cast<unsigned long long>(segments[0].sequence - m_NextSequence));
            }
        }
    }
    size_t fresh = 0;
    // The position advances whether or not ReadSegment succeeded, so a failed segment is skipped,
    // not retried; fresh counts segments tried.
    for (size_t i = start; i < count && !m_Stop; ++i)
    {
        ReadSegment(plan, mediaUrl, segments[i]);
        m_HaveSequence = true;
        m_NextSequence = segments[i].sequence + 1;
        ++fresh;
    }
    if (m_Stop)
    {
        return;
    }
    // In a finished playlist, m_InputEnded lets the sender report END_OF_READING once the queue
    // has drained.
    if (playlist.endList)
    {
        if (m_SegmentFailing)
        {
            // The stream ends with segments that could not be fetched: it was not read to its
            // end, and nothing more will come of it.
            SetStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT);
        }
        else
        {
            {
                std::lock_guard<std::mutex> lock(m_QueueLock);
                m_InputEnded = true;
            }
            m_QueueChanged.notify_all();
        }
        // Nothing more to read: wait for Stop or a new configuration.
        while (Pause(MAX_RELOAD_MS))
        {
        }
        return;
    }
    // The reload waits one target duration after new segments and half of one otherwise, clamped,
    // less the time since the last playlist read. For a 6 s target with new segments and 2000 ms
    // spent, it pauses 4000 ms if 6000 is within the bounds. When already overdue it reloads at
    // once after new segments and waits MIN_RELOAD_MS otherwise.
    const double target = playlist.targetDuration > 0 ? playlist.targetDuration : 1.0;
    uint64_t interval = static_cast<uint64_t>(target * (fresh != 0 ? 1000.0 : 500.0));
    interval = std::min<uint64_t>(std::max<uint64_t>(interval, MIN_RELOAD_MS), MAX_RELOAD_MS);
    const uint64_t spent = Elapsed(m_LastPlaylistRead);
    Pause(static_cast<uint32_t>(spent >= interval ? (fresh != 0 ? 0 : MIN_RELOAD_MS) : interval - spent));
}

// The key comes from the configuration when given; otherwise from a cache keyed by resolved URL,
// or fetched. The fetch must return exactly 16 bytes, and a cancelled fetch is not reported as a
// failure.
bool FfmpegHlsTsInput::KeyFor(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Segment_t& segment,
                              std::string& keyHex, std::string& ivHex)
{
    if (segment.key.hasIv)
    {
        ivHex = Hex(segment.key.iv, 16);
    }
    else
    {
        // Without an IV the media sequence number is the IV, big-endian.
        unsigned char iv[16] = {};
        // Sequence 258 (0x0102) puts 0x01 in iv[14] and 0x02 in iv[15]: 28 zero digits, then
        // "0102".
        for (int i = 0; i < 8; ++i)
        {
            iv[15 - i] = static_cast<unsigned char>(segment.sequence >> (8 * i));
        }
        ivHex = Hex(iv, 16);
    }
    if (plan.hasKey)
    {
        keyHex = Hex(plan.key, 16);
        return true;
    }
    const std::string keyUrl = FfUrl::Resolve(mediaUrl, segment.key.uri);
    auto cached = m_Keys.find(keyUrl);
    if (cached != m_Keys.end())
    {
        keyHex = cached->second;
        return true;
    }
    if (!Admissible(plan, segment.key.uri, keyUrl, "key"))
    {
        return false;
    }
    std::vector<unsigned char> body;
    std::string error;
    const FfHttp::Result_e result = FfHttp::Fetch(keyUrl, RequestOptions(plan, keyUrl), 16, body, error);
    if (result != FfHttp::RESULT_OK || body.size() != 16)
    {
        if (result != FfHttp::RESULT_CANCELLED)
        {
            MediaFailed(plan, "key " + keyUrl, result == FfHttp::RESULT_OK ? "not 16 bytes" : error);
        }
        return false;
    }
    // The cache holds at most 64 keys and is emptied whole when full.
    if (m_Keys.size() >= 64)
    {
        m_Keys.clear();
    }
    keyHex = Hex(body.data(), 16);
    m_Keys[keyUrl] = keyHex;
    return true;
}

// Returns false for a skipped, refused or failed segment and true once its packets are queued.
// Byte ranges and key methods other than AES-128 are skipped, and only the first such skip of a
// run is logged.
bool FfmpegHlsTsInput::ReadSegment(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Segment_t& segment)
{
    if (segment.byteRange || segment.key.method == HlsPlaylist::KEY_OTHER)
    {
        if (!m_UnsupportedLogged)
        {
            m_UnsupportedLogged = true;
            FfLog::Printf("HLS input %s: segments %s are skipped", plan.config.url.c_str(),
                          segment.byteRange ? "given as byte ranges" : "with a key method other than AES-128");
        }
        return false;
    }
    const std::string url = FfUrl::Resolve(mediaUrl, segment.uri);
    if (!Admissible(plan, segment.uri, url, "segment"))
    {
        return false;
    }
    FfHttp::Options_t options = RequestOptions(plan, url);
    // The key and IV travel to the fetch in its options.
    if (segment.key.method == HlsPlaylist::KEY_AES_128 && !KeyFor(plan, mediaUrl, segment, options.keyHex, options.ivHex))
    {
        return false;
    }
    std::vector<unsigned char> body;
    std::string error;
    const FfHttp::Result_e result = FfHttp::Fetch(url, options, MAX_SEGMENT_BYTES, body, error);
    if (result != FfHttp::RESULT_OK)
    {
        if (result != FfHttp::RESULT_CANCELLED)
        {
            MediaFailed(plan, "segment " + url, error);
        }
        return false;
    }
    // A successful read ends a failing spell and restores READING.
    m_LastSegmentRead = std::chrono::steady_clock::now();
    if (m_SegmentFailing)
    {
        m_SegmentFailing = false;
        FfLog::Printf("HLS input %s: segments are read again", plan.config.url.c_str());
        SetStatus(Qor::HLS_STATUS_READING);
    }

    // The segment's packets, as views of one copy of its bytes.
    const Zu::CSlice<unsigned char> data = Zu::CSlice<unsigned char>::CopyOf(body.data(), body.size());
    const size_t size = body.size();
    const size_t packetSize = Qor::TsPacket::SIZE;
    std::vector<Item_t> items;
    items.reserve(size / packetSize);
    size_t pos = 0;
    uint64_t skipped = 0;
    bool inSync = false;
    // Junk before the packets is skipped byte by byte: with 3 junk bytes, positions 0 to 2 are
    // counted as skipped, and at 3 a sync byte counts once another follows one packet later. Once
    // in step, each sync byte is accepted alone; near the end, where no next packet can follow,
    // one is accepted without that check.
    while (pos + packetSize <= size)
    {
        // Out of step, a sync byte counts only when the next packet's is there too.
        const bool aligned = data[pos] == Qor::TsPacket::SYNC_BYTE &&
                             (inSync || pos + packetSize == size || data[pos + packetSize] == Qor::TsPacket::SYNC_BYTE ||
                              pos + 2 * packetSize > size);
        if (!aligned)
        {
            inSync = false;
            ++pos;
            ++skipped;
            continue;
        }
        inSync = true;
        // Only the first packet of a segment carries its discontinuity flag.
        items.push_back(Item_t{Qor::TsPacket(data.SubSlice(pos, packetSize)), items.empty() && segment.discontinuity});
        pos += packetSize;
    }
    // A tail shorter than a packet is counted as skipped.
    skipped += size - pos;
    // Logged only for the first segment of a run that holds junk, since m_SkippedBytes is reset in
    // StartThreads.
    if (skipped != 0 && m_SkippedBytes == 0)
    {
        FfLog::Printf("HLS input %s: %llu bytes of the segment %s are no transport-stream packets",
                      plan.config.url.c_str(), static_cast<unsigned long long>(skipped), url.c_str());
    }
    m_SkippedBytes += skipped;
    // Blocks while the queue is full, which also holds back playlist reloads until the sender
    // catches up.
    Queue(items);
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        ++m_Segments;
    }
    return true;
}

// Moves items in as room appears, notifying the sender after each chunk; on stop the rest is
// dropped.
void FfmpegHlsTsInput::Queue(std::vector<Item_t>& items)
{
    size_t next = 0;
    std::unique_lock<std::mutex> lock(m_QueueLock);
    while (next < items.size())
    {
        m_QueueChanged.wait(lock, [this] { return m_Stop.load() || m_Queue.size() < m_MaxQueue; });
        if (m_Stop)
        {
            return;
        }
        while (next < items.size() && m_Queue.size() < m_MaxQueue)
        {
            m_Queue.push_back(std::move(items[next++]));
        }
        m_QueueChanged.notify_all();
    }
}

// Waits for packets, a stop, or an end not yet reported. The end is reported once per run and only
// after the queue is empty, so every queued packet is delivered first.
void FfmpegHlsTsInput::SendLoop()
{
    Zu::CThread::SetName("QOR-FfHlsOut");
    TsPacer pacer;
    bool endReported = false;
    std::vector<Item_t> batch;
    while (true)
    {
        batch.clear();
        {
            std::unique_lock<std::mutex> lock(m_QueueLock);
            m_QueueChanged.wait(lock, [&] {
                return m_Stop.load() || !m_Queue.empty() || (m_InputEnded && !endReported);
            });
            if (m_Stop)
            {
                return;
            }
            if (m_Queue.empty())
            {
                endReported = true;
                lock.unlock();
                SetStatus(Qor::HLS_STATUS_END_OF_READING);
                continue;
            }
            // Paced: one packet at a time. Unpaced: what is there, in bounded batches.
            const size_t take = m_RealTime ? 1 : std::min<size_t>(m_Queue.size(), 256);
            // Only a full queue can have a reader blocked in Queue, so only then is the notify
            // needed.
            const bool wasFull = m_Queue.size() >= m_MaxQueue;
            for (size_t i = 0; i < take; ++i)
            {
                batch.push_back(std::move(m_Queue.front()));
                m_Queue.pop_front();
            }
            if (wasFull)
            {
                m_QueueChanged.notify_all();
            }
        }
        if (m_RealTime)
        {
            const uint64_t now = Zu::Time::GetTicks1M();
            // The due time is in the ticks of GetTicks1M, which the wait below treats as
            // microseconds.
            const uint64_t due = pacer.Due(batch.front().packet, now, batch.front().discontinuity);
            if (due > now)
            {
                std::unique_lock<std::mutex> lock(m_QueueLock);
                // A stop during the wait returns without delivering the packet already taken.
                if (m_QueueChanged.wait_for(lock, std::chrono::microseconds(due - now), [this] { return m_Stop.load(); }))
                {
                    return;
                }
            }
        }
        else
        {
            // The pacer is reset so that pacing switched on later starts afresh.
            pacer.Reset();
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_PacketLock);
            for (const Item_t& item : batch)
            {
                DeliverRunLocked(Qor::TsPacketSpan(item.packet));
            }
        }
        AddBytes(batch.size() * Qor::TsPacket::SIZE);
    }
}
