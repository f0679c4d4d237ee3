#ifndef QOR_NDI_CONVERTER_H
#define QOR_NDI_CONVERTER_H

// Access units of a route to NDI frames for the sender.
//
// VideoToNdiFrame makes compressed H.264 and HEVC frames. The codec comes from the codec
// information the route hands over before the units; the picture size, frame rate, scan and
// aspect ratio from the stream's own sequence parameter set, else from that information. Every
// frame carries the stream's latest parameter sets as extra data, VPS, SPS and PPS in that order,
// each behind a four-byte start code; a unit that brings new sets carries them itself.
//
// AudioToNdiFrame makes compressed AAC frames (raw AAC, as routes carry it) with the
// AudioSpecificConfig of the stream as extra data, built from the codec information (48 kHz
// stereo where the information does not say).
//
// Each frame is a new record handed to the one subscriber, which owns it and frees it with
// DestroyVideoFrame or DestroyAudioFrame; with no subscriber the converter frees it. One caller
// at a time drives a converter; subscribers run on the caller's thread. Nothing is logged per
// unit: a run of units that cannot be converted is reported once.

#include "NdiFrame.h"

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorCodecInfo.h"
#include "QorParameterSets.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <vector>

namespace Qor
{
class VideoToNdiFrame
{
public:
    typedef Zu::CFunctor<void(const NdiFrame_t&)> FrameFunctor_t;

    VideoToNdiFrame();
    ~VideoToNdiFrame();
    VideoToNdiFrame(const VideoToNdiFrame&) = delete;
    VideoToNdiFrame& operator=(const VideoToNdiFrame&) = delete;

    void ReceiveAccessUnit(const AccessUnit& unit);
    // The unit at other times: 90 kHz ticks of the sender's own time line, which never wrap.
    void ReceiveAccessUnit(const AccessUnit& unit, int64_t pts, int64_t dts);
    void ReceiveCodecInfo(const VideoCodecInfo_t& info);
    void Subscribe(const FrameFunctor_t& functor);
    void Unsubscribe(const FrameFunctor_t& functor);

    // 90 kHz ticks to 100 ns units.
    static uint64_t ConvertRtpTimestampTo100nsUnits(uint64_t ticks);
    static int64_t TicksTo100ns(int64_t ticks);

    // The parameter sets the next frame will carry.
    const std::vector<unsigned char>& GetExtraData() const
    {
        return m_ExtraData;
    }

private:
    // Times in 100 ns units.
    void Convert(const AccessUnit& unit, int64_t pts, int64_t dts);

    VideoCodecInfo_t m_Info;
    SequenceInfo_t m_Sequence;
    bool m_HasSequence;
    std::vector<unsigned char> m_LastSps;
    std::vector<unsigned char> m_ExtraData;
    std::vector<AnnexB::Nal_t> m_Nals;
    std::vector<unsigned char> m_Sets[3];   // VPS, SPS, PPS of the unit being converted
    std::vector<unsigned char> m_Stored[3]; // the latest of each kind
    bool m_Refused;
    Zu::CDelegate<void(const NdiFrame_t&)> m_Delegate;
};

class AudioToNdiFrame
{
public:
    typedef Zu::CFunctor<void(const NdiFrame_t&)> FrameFunctor_t;

    AudioToNdiFrame();
    ~AudioToNdiFrame();
    AudioToNdiFrame(const AudioToNdiFrame&) = delete;
    AudioToNdiFrame& operator=(const AudioToNdiFrame&) = delete;

    // An AudioAccessUnit brings its own codec information; other units use the last handed over.
    void ReceiveAccessUnit(const AccessUnit& unit);
    // The unit at other times, as for video.
    void ReceiveAccessUnit(const AccessUnit& unit, int64_t pts, int64_t dts);
    void ReceiveCodecInfo(const AudioCodecInfo_t& info);
    void Subscribe(const FrameFunctor_t& functor);
    void Unsubscribe(const FrameFunctor_t& functor);

    // The two-byte AudioSpecificConfig of AAC described by `info`: the main profile for AAC main,
    // low complexity for the other kinds (their core, at the rate the frames carry).
    static void MakeAudioSpecificConfig(const AudioCodecInfo_t& info, unsigned char config[2]);

private:
    // Times in 100 ns units.
    void Convert(const AccessUnit& unit, int64_t pts, int64_t dts);

    AudioCodecInfo_t m_Info;
    unsigned char m_ExtraData[2];
    Zu::CDelegate<void(const NdiFrame_t&)> m_Delegate;
};
} // namespace Qor

#endif
