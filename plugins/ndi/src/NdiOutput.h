#ifndef QOR_NDI_OUTPUT_H
#define QOR_NDI_OUTPUT_H

// Publishes one NDI sender and sends frames on it: compressed video and audio as compressed
// packets in pieces (header, payload, extra data), uncompressed video asynchronously, planar
// float audio and metadata as plain frames. The frames passed in stay the caller's; the sender
// copies what it sends.
//
// The SDK reads an asynchronous frame's buffers only at the next asynchronous send, so video
// goes out of two sets used in turn, and everything a set's send refers to (header, payload,
// extra data, the piece list) is the set's own: the caller may free its frame as soon as a send
// returns.
//
// No lock: the owner serialises every call.

#include "NdiFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

struct NdiSdkSend;

namespace Qor
{
class NdiOutput
{
public:
    NdiOutput();
    ~NdiOutput();
    NdiOutput(const NdiOutput&) = delete;
    NdiOutput& operator=(const NdiOutput&) = delete;

    void Configure(const NdiOutputConfig_t& config);
    // Creates the SDK sender; true when one exists afterwards.
    bool Start();
    void Stop();

    void SetOutputVideo(VideoFrame_t& frame);
    void SetOutputAudio(AudioFrame_t& frame);
    void SetOutputMetadata(MetadataFrame_t& frame);

private:
    struct VideoSet_t;
    struct AudioState_t;
    struct MetadataState_t;

    void SetUpVideo(const VideoFrame_t& frame);
    void SendUncompressedVideo(const VideoFrame_t& frame);
    void SendCompressedVideo(const VideoFrame_t& frame);
    void SendUncompressedAudio(const AudioFrame_t& frame);
    void SendCompressedAudio(const AudioFrame_t& frame);
    void ReleaseBuffers();

    NdiOutputConfig_t m_Config;
    NdiSdkSend* m_pSender;
    uint32_t m_Toggle;
    bool m_VideoSetUp;
    std::unique_ptr<VideoSet_t> m_Sets[2];
    std::unique_ptr<AudioState_t> m_pAudio;
    std::unique_ptr<MetadataState_t> m_pMetadata;
};
} // namespace Qor

#endif
