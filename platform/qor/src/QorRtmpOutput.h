#ifndef QOR_RTMP_OUTPUT_H
#define QOR_RTMP_OUTPUT_H

// An RTMP publisher of H.264 video (Annex B access units) and AAC audio (ADTS frames). It
// publishes from Configure on and stops when deleted: it connects on its own thread, holds the
// stream back until the codec information and a video key frame are there, and connects again
// after an error. The media calls never wait for the network: a unit that finds the send queue
// full is dropped (video then waits for the next key frame). H.265 cannot be carried: its video
// is refused (once, with a log line) and the audio goes out alone. The media plug-in implements
// it under its key.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"

#include <string>

namespace Qor
{
struct RtmpCommonConfig_t
{
    // rtmp://host[:port]/app/stream-key. The stream key is never logged.
    std::string url;
    // Not honoured: the media library's RTMP client cannot bind to an interface.
    std::string nicName;
};

struct RtmpOutputConfig_t
{
    RtmpCommonConfig_t common;
    // Sent in the URL (user:password@host) for the server's authentication; never logged.
    std::string userName;
    std::string password;
};

class RtmpOutput
{
public:
    virtual ~RtmpOutput() = default;

    // Units dropped because the send queue was full, or held back before the stream could start.
    virtual uint64_t GetDroppedUnits() = 0;
    virtual void PutVideoAccessUnit(const AccessUnit& unit) = 0;
    virtual void PutAudioAccessUnit(const AccessUnit& unit) = 0;
    virtual void PutVideoInfo(VideoCodecInfo_t info) = 0;
    virtual void PutAudioInfo(const AudioCodecInfo_t& info) = 0;
    virtual bool Configure(const RtmpOutputConfig_t& config) = 0;
};
} // namespace Qor

#endif
