#ifndef TS_CONTAINER_PROCESS_H
#define TS_CONTAINER_PROCESS_H

// Turns the transport stream of a route's source into video and audio access units with their
// codec information, for destinations that take access units (and, through the route's
// packetizers, RTP).
//
// It follows one program, the first of the program map (the lowest program number), and in it
// the first H.264 or H.265 video stream and the first audio stream of an AAC kind (or SMPTE
// 302M). A new program map (a stream added or gone, the service named, a new table version)
// leaves a followed stream that is still the one to follow alone, so the unit on its way is not
// broken off; a stream no longer followed forgets its unit in progress rather than hand it on
// cut short. The
// demultiplexing, PES reassembly and elementary-stream parsing are the framework's; this class
// decides what to follow, wires the framework objects together, takes the ADTS header off the
// audio and puts the codec information in front of every unit.
//
// Threads: PutTsPacket may be called on any thread; the demultiplexer works, and every output
// is delivered, on the thread "TsContainer-schedule" that this object owns, one call at a time.
// That thread is made at the first packet (or Start): a route that converts nothing has none.
// When it cannot be made, packets wait in the demultiplexer's bounded queue and later packets try
// again (at most every 100 ms).
// Subscription changes are the owner's, made while nothing is delivered or through the lists'
// own waiting.

#include "ConcurrentDelegate.h"
#include "LogLimiter.h"

#include "QorAccessUnit.h"
#include "QorAudio.h"
#include "QorCodecInfo.h"
#include "QorDataExtractor.h"
#include "QorDefragmenter.h"
#include "QorProgram.h"
#include "QorTsContainer.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"
#include "ZuSchedule.h"
#include "ZuThreadStart.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class TsContainerProcess
{
public:
    typedef Zu::CFunctor<void(const Qor::AccessUnit&)> AccessUnitFunctor_t;
    typedef Zu::CFunctor<void(const Qor::VideoCodecInfo_t&)> VideoInfoFunctor_t;
    typedef Zu::CFunctor<void(const Qor::AudioCodecInfo_t&)> AudioInfoFunctor_t;

    TsContainerProcess();
    ~TsContainerProcess();

    TsContainerProcess(const TsContainerProcess&) = delete;
    TsContainerProcess& operator=(const TsContainerProcess&) = delete;

    void PutTsPacket(const Qor::TsPacket& packet);
    // Makes and starts the demultiplexer's thread, once; the first packet does it too.
    void Start();
    bool IsStarted() const;

    void SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor);
    void UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor);
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor);
    void SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor);
    void UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor);
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor);
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor);

    // Bound to the framework objects, on the demultiplexer's thread.
    bool ProcessTsPacket(const Qor::TsPacket& packet, Qor::TsPacket& replacement);
    void HandleProgramMap(const std::map<unsigned int, Qor::Program>& programs);
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutAacAdtsAccessUnit(const Qor::AccessUnit& unit);
    // SMPTE 302M units, with the codec information their header gives.
    void PutSmpte302AccessUnit(const Qor::AccessUnit& unit);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);
    void ReceiveAudioAacFragment(const Qor::Fragment& fragment);

private:
    // The stream followed for one essence; kind STREAM_KIND_UNKNOWN while none is.
    struct Followed_t
    {
        unsigned int programNumber = 0;
        uint32_t pid = 0;
        uint32_t kind = Qor::Program::STREAM_KIND_UNKNOWN;

        bool operator==(const Followed_t& other) const
        {
            return programNumber == other.programNumber && pid == other.pid && kind == other.kind;
        }
        bool operator!=(const Followed_t& other) const
        {
            return !(*this == other);
        }
    };

    void StartVideo(const Followed_t& video);
    void StopVideo();
    void StartAudio(const Followed_t& audio);
    void StopAudio();
    Qor::VideoDefragmenter& GetVideoDefragmenter(uint32_t kind);

    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoAuDelegate;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfoDelegate;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioAuDelegate;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfoDelegate;
    std::atomic<bool> m_Started{false};
    Zu::CStartPace m_StartPace;
    Zu::CSchedule m_Schedule;
    // Made by the first Start: a route that never converts a transport stream costs no thread.
    Zu::CScheduleThread m_Thread{m_Schedule, "TsContainer-schedule"};
    Qor::TsContainer m_TsContainer;
    // The streams followed; on the demultiplexer's thread.
    Followed_t m_Video;
    Followed_t m_Audio;
    Qor::AdtsDefragmenter m_AdtsDefragmenter;
    Qor::Smpte302Defragmenter m_Smpte302Defragmenter;
    Qor::AvcDefragmenter m_AvcDefragmenter;
    Qor::HevcDefragmenter m_HevcDefragmenter;
    std::unique_ptr<Qor::AdtsDataExtractor> m_AdtsDataExtractor;
    // The picture (size, frame rate, format) from the video's parameter sets: destinations that
    // announce a stream (RTMP, NDI) need more than the codec the program map names.
    std::unique_ptr<Qor::VideoDataExtractor> m_VideoDataExtractor;
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    // Audio frames refused, possibly every frame of a stream: a few lines, then a count.
    LogLimiter m_RefusalLog;
};

#endif
