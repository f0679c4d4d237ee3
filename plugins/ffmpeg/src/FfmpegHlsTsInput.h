#ifndef FFMPEG_HLS_TS_INPUT_H
#define FFMPEG_HLS_TS_INPUT_H

// The HLS reader of the media plug-in. The media library is the transport only (HTTP, HTTPS,
// AES-128 through its crypto protocol); playlists are read by our own parser, so the segments'
// transport-stream packets go out exactly as they were written.
//
// Two threads while started: the reader ("QOR-FfHlsIn") fetches playlists and segments and
// queues their packets, waiting while the queue is full; the sender ("QOR-FfHlsOut") hands the
// packets to the subscribers, paced by their PCR when real-time delivery is on. Start, Stop
// and Configure are serialised by m_ControlLock and stop the threads by a flag that also
// cancels the request in flight, so they return within the library's polling time.

#include "FfHttp.h"
#include "FfLog.h"
#include "HlsPlaylist.h"
#include "TsPacer.h"

#include "QorHlsTsInput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FfmpegHlsTsInput : public Qor::HlsTsInput
{
public:
    static constexpr size_t MAX_SEGMENT_BYTES = 64 * 1024 * 1024;
    static constexpr uint64_t DEFAULT_MAX_QUEUE_PACKETS = 104550;
    // A live playlist is joined this many segments before its end.
    static constexpr size_t LIVE_START_SEGMENTS = 3;
    // Reload intervals are the target duration (half of it when nothing was new), within these.
    static constexpr uint32_t MIN_RELOAD_MS = 500;
    static constexpr uint32_t MAX_RELOAD_MS = 10000;
    // Master playlist without a usable choice, and playlists that failed: read again after this.
    static constexpr uint32_t RETRY_MS = 1000;

    FfmpegHlsTsInput();
    ~FfmpegHlsTsInput() override;

    void Start() override;
    void Stop() override;
    bool Configure(const Qor::HlsInputConfig_t& config) override;
    Qor::HlsInputStatus_t GetStatus(bool reset) override;
    Qor::HlsInputProfileList_t GetProfileList() override;
    Qor::HlsInputConfig_t GetConfig() override;
    uint64_t GetQueuedPackets() override;
    void SetRealTimeDelivery(bool realTime) override;
    void SetMaxQueueSize(uint64_t packets) override;

private:
    struct Item_t
    {
        Qor::TsPacket packet;
        bool discontinuity;
    };

    // What the reader works from: the configuration, checked and prepared once per start.
    struct Plan_t
    {
        Qor::HlsInputConfig_t config;
        std::string addressAuthority; // host[:port] of the URL: requests there carry the Host header
        std::string hostHeader;
        std::string pushRoot;         // push mode: every URL read must start with this
        unsigned char key[16] = {};
        bool hasKey = false;
        uint32_t timeoutMs = 0;
    };

    void StartThreads();
    void StopThreads();
    bool Prepare(const Qor::HlsInputConfig_t& config, Plan_t& plan, std::string& problem);

    // Reader thread.
    void ReadLoop();
    void ReadOnce(const Plan_t& plan);
    bool FetchPlaylist(const Plan_t& plan, const std::string& url, HlsPlaylist::Playlist_t& playlist);
    void ReadMedia(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Playlist_t& playlist);
    bool ReadSegment(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Segment_t& segment);
    bool KeyFor(const Plan_t& plan, const std::string& mediaUrl, const HlsPlaylist::Segment_t& segment,
                std::string& keyHex, std::string& ivHex);
    bool Admissible(const Plan_t& plan, const std::string& reference, const std::string& resolved, const char* what);
    FfHttp::Options_t RequestOptions(const Plan_t& plan, const std::string& url) const;
    void Queue(std::vector<Item_t>& items);
    // Waits up to `ms` or until stopped; false when stopped.
    bool Pause(uint32_t ms);
    void PlaylistFailed(const Plan_t& plan, const std::string& url, const std::string& error);
    // A segment or key that could not be fetched (`what` names it); said on the edge. Nothing
    // fetched for longer than the discovery timeout is a connection error, like a playlist that
    // cannot be read.
    void MediaFailed(const Plan_t& plan, const std::string& what, const std::string& error);
    bool MediaFailing(const Plan_t& plan) const;
    void SetStatus(Qor::HlsStatus_e status);
    void SetProfiles(const Qor::HlsInputProfileList_t& profiles);

    // Sender thread.
    void SendLoop();

    std::mutex m_ControlLock;
    Qor::HlsInputConfig_t m_Config;
    bool m_Configured = false;
    bool m_Started = false;
    std::thread m_Reader;
    std::thread m_Sender;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_RealTime{false};
    FfLog::Secrets m_Secrets;

    // The queue between the threads.
    std::mutex m_QueueLock;
    std::condition_variable m_QueueChanged;
    std::deque<Item_t> m_Queue;
    uint64_t m_MaxQueue = DEFAULT_MAX_QUEUE_PACKETS;
    bool m_InputEnded = false; // the reader queued the last segment of an ended playlist

    // Status, read from any thread.
    std::mutex m_StatusLock;
    Qor::HlsStatus_e m_Status = Qor::HLS_STATUS_INVALID;
    Qor::HlsCryptoMode_e m_StreamCrypto = Qor::HLS_CRYPTO_MODE_NONE;
    uint64_t m_Segments = 0;
    uint64_t m_SegmentsBase = 0;
    Qor::HlsInputProfileList_t m_Profiles;
    std::string m_LogUrl;

    // Reader state (reader thread only, reset at each start).
    Plan_t m_Plan;
    std::chrono::steady_clock::time_point m_LastPlaylistRead;
    std::chrono::steady_clock::time_point m_LastSegmentRead;
    bool m_PlaylistFailing = false;
    bool m_SegmentFailing = false;
    bool m_UnsupportedLogged = false;
    std::string m_MediaUrl;
    bool m_HaveSequence = false;
    uint64_t m_NextSequence = 0;
    std::map<std::string, std::string> m_Keys; // key URI to its 32 hexadecimal digits
    uint64_t m_SkippedBytes = 0;
};

#endif
