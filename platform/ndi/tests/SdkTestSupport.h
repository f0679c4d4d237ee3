#ifndef NDI_SDK_TEST_SUPPORT_H
#define NDI_SDK_TEST_SUPPORT_H

// A private stand-in directory per test, and senders and receivers that clean up after
// themselves.

#include "NdiSdk.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace SdkTest
{
// Makes a directory of its own the stand-in's directory for as long as it lives, and holds one
// initialisation of the library.
class StandinDirectory
{
public:
    StandinDirectory()
    {
        char path[] = "/tmp/ndi-standin-test-XXXXXX";
        m_Path = mkdtemp(path) != nullptr ? path : "";
        setenv("NDI_STANDIN_DIR", m_Path.c_str(), 1);
        unsetenv("NDI_STANDIN_POISON");
        unsetenv("NDI_STANDIN_FAULTS");
        NDIlib_initialize();
    }

    ~StandinDirectory()
    {
        NDIlib_destroy();
        unsetenv("NDI_STANDIN_POISON");
        unsetenv("NDI_STANDIN_FAULTS");
        if (!m_Path.empty())
        {
            TestSupport::Run({"rm", "-rf", "--", m_Path});
        }
    }

    StandinDirectory(const StandinDirectory&) = delete;
    StandinDirectory& operator=(const StandinDirectory&) = delete;

    const std::string& Path() const
    {
        return m_Path;
    }

private:
    std::string m_Path;
};

inline NdiSdkSend* MakeSender(const char* name, const char* groups = nullptr)
{
    NdiSdkSendSettings_t settings{};
    settings.name = name;
    settings.groups = groups;
    return NDIlib_send_create_v2(&settings);
}

inline NdiSdkRecv* MakeReceiver(const char* sourceName, const char* url,
                                int32_t bandwidth = NDI_SDK_RECV_BANDWIDTH_HIGHEST)
{
    NdiSdkRecvSettings_t settings{};
    settings.source.name = sourceName;
    settings.source.url = url;
    settings.colorFormat = NDI_SDK_RECV_COLOR_COMPRESSED;
    settings.bandwidth = bandwidth;
    settings.allowVideoFields = true;
    settings.name = "test receiver";
    return NDIlib_recv_create_v4(&settings);
}

// Waits until the sender counts `count` receivers (the stand-in answers as soon as they say hello).
inline bool WaitForReceivers(NdiSdkSend* sender, int count)
{
    for (int i = 0; i < 100; ++i)
    {
        if (NDIlib_send_get_no_connections(sender, 100) >= count)
        {
            return true;
        }
    }
    return false;
}

// One compressed video frame as a sender hands it over: header, payload and extra data in
// pieces, then a flush so that it leaves at once.
inline void SendCompressedVideo(NdiSdkSend* sender, uint32_t fourcc, const std::vector<uint8_t>& payload,
                                const std::vector<uint8_t>& extra, int64_t pts, int64_t dts, uint32_t flags)
{
    NdiSdkCompressedPacket_t packet{};
    packet.fourcc = fourcc;
    packet.pts = pts;
    packet.dts = dts;
    packet.flags = flags;
    packet.payloadSize = static_cast<uint32_t>(payload.size());
    packet.extraSize = static_cast<uint32_t>(extra.size());
    uint8_t header[NDI_SDK_COMPRESSED_HEADER_SIZE];
    NdiSdkWriteCompressedHeader(header, &packet);
    const uint8_t* pieces[] = {header, payload.data(), extra.empty() ? nullptr : extra.data(), nullptr};
    const int32_t sizes[] = {static_cast<int32_t>(sizeof(header)), static_cast<int32_t>(payload.size()),
                             static_cast<int32_t>(extra.size()), 0};
    NdiSdkScatter_t scatter{pieces, sizes};
    NdiSdkVideoFrame_t frame{};
    frame.width = 160;
    frame.height = 120;
    frame.fourcc = fourcc;
    frame.strideOrSize = static_cast<int32_t>(payload.size());
    NDIlib_send_send_video_scatter_async(sender, &frame, &scatter);
    NDIlib_send_send_video_scatter_async(sender, nullptr, nullptr);
}

// Captures until a frame comes (up to 5 s); its type.
inline NdiSdkFrameType_e Capture(NdiSdkRecv* receiver, NdiSdkVideoFrame_t& video, NdiSdkAudioFrame_t& audio,
                                 NdiSdkMetadataFrame_t& metadata, uint32_t timeoutMs = 5000)
{
    for (uint32_t waited = 0; waited < timeoutMs; waited += 100)
    {
        const NdiSdkFrameType_e type = NDIlib_recv_capture_v3(receiver, &video, &audio, &metadata, 100);
        if (type != NDI_SDK_FRAME_NONE)
        {
            return type;
        }
    }
    return NDI_SDK_FRAME_NONE;
}
} // namespace SdkTest

#endif
