#ifndef QOR_RTSP_INPUT_H
#define QOR_RTSP_INPUT_H

// An RTSP client that delivers whole access units with their codec information: H.264 and
// H.265 in Annex B form with the parameter sets in front of every key frame, AAC as ADTS
// frames, presentation times on the 90 kHz clock. It connects on its own thread and connects
// again after any error. The media plug-in implements it under its key.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorInput.h"

#include "ZuFunctor.h"

#include <cstdint>
#include <string>

namespace Qor
{
enum RtspTransportMode_e : int32_t
{
    RTSP_TRANSPORT_MODE_TCP = 0,
    RTSP_TRANSPORT_MODE_UDP = 1,
    RTSP_TRANSPORT_MODE_OTHER = 2 // the media library's default: UDP, then TCP
};

struct RtspInputConfig_t
{
    // rtsp://[user:password@]host[:port]/path. The password is never logged.
    std::string url;
    // Kept empty; not read.
    std::string reserved;
    RtspTransportMode_e transportMode = RTSP_TRANSPORT_MODE_TCP;
    // Milliseconds the connection may stall (connecting, or between two packets) before it
    // counts as lost and is made again.
    uint32_t timeoutMs = DEFAULT_TIMEOUT_MS;

    static constexpr uint32_t DEFAULT_TIMEOUT_MS = 5000;
};

// Start, Stop and Configure return at once; Configure on a started input connects again with
// the new configuration. Units are delivered on the input's thread; after an Unsubscribe
// returns, the removed functor is not running.
class RtspInput : public Input
{
public:
    typedef Zu::CFunctor<void(const VideoCodecInfo_t&, const AccessUnit&)> VideoFunctor_t;
    typedef Zu::CFunctor<void(const AudioCodecInfo_t&, const AccessUnit&)> AudioFunctor_t;

    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual bool Configure(const RtspInputConfig_t& config) = 0;
    virtual void SubscribeVideo(const VideoFunctor_t& functor) = 0;
    virtual void UnsubscribeVideo(const VideoFunctor_t& functor) = 0;
    virtual void SubscribeAudio(const AudioFunctor_t& functor) = 0;
    virtual void UnsubscribeAudio(const AudioFunctor_t& functor) = 0;
};
} // namespace Qor

#endif
