#ifndef DRAVANE_IPMX_AU_OUTPUT_H
#define DRAVANE_IPMX_AU_OUTPUT_H

// Access units to IPMX: H.264 or H.265 video and AAC or PCM audio as RTP, each unit preceded by
// an RTCP sender report with the essence's information block.
//
// The payload type of each essence comes from its codec information (PutVideoInfo,
// PutAudioInfo) or SetPayloadType, and chooses the packetizer and the data extractor that
// keeps the stored information up to date from the units themselves. Video units are queued
// (copies, at most 121 waiting; a unit arriving while more than 120 wait is dropped) and sent
// by the thread "QOR-IpmxVideoAuOutput" at the highest priority, which waits without using the
// processor while there is nothing to send and keeps at least the packet interval (29 µs by
// default) between two video RTP packets. Audio goes out at once on the caller's thread.
//
// Locks, in the order they are taken: the information lock (PutVideoInfo, PutAudioInfo), the
// video or the audio lock (packetizer, extractor, payload type of the essence; the video
// thread holds the video lock while one unit is packetized and paced out), and the lock of
// the stored information (leaf). The queue has a lock of its own that no one holds for long:
// a producer never waits for a unit being sent.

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
    IpmxPayloadType_e GetVideoPayloadType() const;
    IpmxPayloadType_e GetAudioPayloadType() const;
    VideoCodecInfo_t GetVideoInfo() const;
    AudioCodecInfo_t GetAudioInfo() const;

    // Video codec 1 gives 96, 2 gives 97; audio codecs 1 to 4 give 98, 11 gives 99; anything
    // else gives -1.
    static IpmxPayloadType_e TranslateVideoCodec(int32_t codec);
    static IpmxPayloadType_e TranslateAudioCodec(int32_t codec);

private:
    bool VideoProcessThread();
    void ProcessVideoAccessUnit(const AccessUnit& unit);
    void ScheduleVideoOutput(const RtpPacket& packet);
    void SendVideoRtcpSenderReport(const AccessUnit& unit);
    void SendAudioRtcpSenderReport(const AccessUnit& unit);
    void UpdateVideoCodecInfo(const VideoCodecInfo_t& info);
    void ApplyAudioFormatLocked();
    void TearDownPacketizer();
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

    Zu::CThread m_VideoThread;
};
} // namespace Qor

#endif
