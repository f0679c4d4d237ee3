#ifndef DRAVANE_IPMX_AU_OUTPUT_H
#define DRAVANE_IPMX_AU_OUTPUT_H

// Access units to IPMX: H.264 or H.265 video and AAC or PCM audio as RTP, each unit preceded by
// an RTCP sender report with the essence's information block.
//
// The payload type of each essence comes from its codec information (PutVideoInfo,
// PutAudioInfo) or SetPayloadType. Video keeps a data extractor that follows the stored
// information from the units themselves; so does AAC audio. PCM audio is described by the
// route's audio information alone: its units never reach an AAC extractor, so sound that happens
// to look like an ADTS header cannot change its format. SMPTE 302M audio (codec 6) goes out as
// linear PCM, 16-bit samples as L16, 20- and 24-bit ones as L24, the samples' bits unchanged.
//
// Video units are queued (copies, at most 121 waiting; a unit arriving while more than 120 wait
// is dropped) and sent by the thread "QOR-IpmxVideoAuOutput" at the highest priority, which
// waits without using the processor while there is nothing to send and keeps at least the
// packet interval (29 µs by default) between two video RTP packets. Audio units are queued too
// (at most 256) for the thread "QOR-IpmxAudioAuOutput", which sends each at the pace of its
// media time (Dravane::AudioPacer): units that arrive together leave one after the other, and
// each RTP packet carries the send time of its own first sample, which the network output
// keeps. PCM packets all hold one packet time (125 µs): the samples left over at a unit's end
// lead the next unit's first packet.
//
// Sender reports state the NTP time of their unit's media time on one time line for both
// essences (MediaTimeline), and the RTP time of that same instant: the unit's own.
//
// Locks, in the order they are taken: the information lock (PutVideoInfo, PutAudioInfo), the
// video or the audio lock (packetizer, extractor, payload type of the essence; a send thread
// holds its essence's lock while one unit is packetized), and the leaves: the lock of the stored
// information and the time line's. Each queue has a lock of its own that no one holds for long:
// a producer never waits for a unit being sent.

#include "DravaneClock.h"
#include "DravaneEdgeLog.h"

#include "QorDataExtractor.h"
#include "QorDefragmenter.h"
#include "QorIpmx.h"
#include "QorPacketizer.h"

#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Qor
{
class DravaneIpmxAuOutput : public IpmxAuOutput
{
public:
    // A unit that arrives while more than this many wait is dropped.
    static constexpr size_t MAX_QUEUED_UNITS = 120;
    // An audio unit that arrives while this many wait is dropped.
    static constexpr size_t MAX_QUEUED_AUDIO_UNITS = 256;
    static constexpr unsigned long DEFAULT_VIDEO_PACKET_INTERVAL = 29; // µs

    DravaneIpmxAuOutput();
    ~DravaneIpmxAuOutput() override;

    void PutVideoAccessUnit(const AccessUnit& unit) override;
    void PutAudioAccessUnit(const AccessUnit& unit) override;
    void PutAudioInfo(const AudioCodecInfo_t& info) override;
    void PutVideoInfo(const VideoCodecInfo_t& info) override;
    void SetPayloadType(IpmxPayloadType_e type) override;

    // The least time between two video RTP packets, µs (0: no pause).
    void SetVideoPacketInterval(unsigned long microseconds);

    size_t GetVideoQueueLength() const;
    uint64_t GetDroppedVideoUnits() const;
    size_t GetAudioQueueLength() const;
    uint64_t GetDroppedAudioUnits() const;
    IpmxPayloadType_e GetVideoPayloadType() const;
    IpmxPayloadType_e GetAudioPayloadType() const;
    VideoCodecInfo_t GetVideoInfo() const;
    AudioCodecInfo_t GetAudioInfo() const;

    // Video codec 1 gives 96, 2 gives 97; audio codecs 1 to 4 give 98, 11 gives 99; anything
    // else gives -1.
    static IpmxPayloadType_e TranslateVideoCodec(int32_t codec);
    static IpmxPayloadType_e TranslateAudioCodec(int32_t codec);
    // The PCM a SMPTE 302M stream is sent as: 48 kHz, L16 for 16-bit samples, else L24.
    static AudioCodecInfo_t GetPcmInfo(const AudioCodecInfo_t& smpte302);

private:
    // An audio unit as it was put, with the audio it was put for.
    struct QueuedAudio_t
    {
        std::shared_ptr<AccessUnit> m_Unit;
        int32_t m_PayloadType = IPMX_PAYLOAD_TYPE_NONE;
        bool m_Smpte302 = false;
        uint64_t m_Arrival = 0; // Clock::Now() when it was put
    };

    // When an audio unit's first sample is due, its RTP time and clock, and its samples.
    struct AudioTiming_t
    {
        uint64_t m_Due = 0;
        uint32_t m_Rtp = 0;
        uint32_t m_Rate = 0;
        uint32_t m_Samples = 0;

        // Whether a packet of this RTP time begins within the unit.
        bool Holds(uint32_t timestamp) const
        {
            const int64_t offset = static_cast<int32_t>(timestamp - m_Rtp);
            return m_Rate != 0 && offset >= 0 && offset < static_cast<int64_t>(m_Samples);
        }
    };

    bool VideoProcessThread();
    bool AudioProcessThread();
    void ProcessVideoAccessUnit(const AccessUnit& unit);
    void ScheduleVideoOutput(const RtpPacket& packet);
    void SendVideoRtcpSenderReport(const AccessUnit& unit);
    void SendAudioRtcpSenderReport(const AccessUnit& unit, uint32_t rtpTime);
    void SendAudioUnitLocked(const QueuedAudio_t& queued, uint64_t due);
    uint32_t AudioClockRate(const AccessUnit& unit) const;
    void UpdateVideoCodecInfo(const VideoCodecInfo_t& info);
    void ApplyAudioFormatLocked();
    void TearDownPacketizer();
    void RemoveAudioHelpersLocked();
    void SendAudio(const RtpPacket& packet);
    // The data extractors' information callbacks.
    void VideoCodecInfo(const VideoCodecInfo_t& info);
    void AudioCodecInfo(const AudioCodecInfo_t& info);

    std::mutex m_InfoLock;
    std::mutex m_VideoLock;
    std::mutex m_AudioLock;
    mutable std::mutex m_StoredLock;

    // Under the video lock.
    std::unique_ptr<RtpPacketizer> m_VideoPacketizer;
    std::unique_ptr<VideoDataExtractor> m_VideoExtractor;
    // Under the audio lock.
    std::unique_ptr<RtpPacketizer> m_AudioPacketizer;
    std::unique_ptr<AdtsDataExtractor> m_AudioExtractor;
    // Written under the essence's lock, read by producers without it.
    std::atomic<int32_t> m_VideoPayloadType;
    std::atomic<int32_t> m_AudioPayloadType;
    // Under the stored-information lock.
    VideoCodecInfo_t m_VideoInfo;
    AudioCodecInfo_t m_AudioInfo;

    mutable std::mutex m_QueueLock;
    std::condition_variable m_QueueCondition;
    std::deque<std::shared_ptr<AccessUnit>> m_Queue;
    bool m_Stopping;
    std::atomic<bool> m_Halt;

    std::atomic<unsigned long> m_PacketInterval;
    uint64_t m_LastVideoSend; // send time of the last video packet (µs); the video thread's own
    std::atomic<uint64_t> m_DroppedUnits;
    Dravane::EdgeLog m_DropLog;
    Dravane::EdgeLog m_InvalidLog;

    // The route's units on the output's own time line (steps of the source and its wrap do not
    // reach the RTP), and the instants the reports state.
    OutputTimeline m_OutputTime;
    MediaTimeline m_Timeline;
    // The route's audio is SMPTE 302M, sent as PCM.
    std::atomic<bool> m_Smpte302;

    mutable std::mutex m_AudioQueueLock;
    std::condition_variable m_AudioQueueCondition;
    std::deque<QueuedAudio_t> m_AudioQueue;
    bool m_AudioStopping;
    std::atomic<uint64_t> m_DroppedAudioUnits;
    Dravane::EdgeLog m_AudioDropLog;
    Dravane::EdgeLog m_DepthLog;
    // The audio thread's own.
    Dravane::AudioPacer m_Pacer;
    // The unit being packetized and the one before it (under the audio lock).
    AudioTiming_t m_Current;
    AudioTiming_t m_Previous;

    Zu::CThread m_VideoThread;
    Zu::CThread m_AudioThread;
};
} // namespace Qor

#endif
