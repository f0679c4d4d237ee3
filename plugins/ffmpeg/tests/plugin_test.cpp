// libqor-ffmpeg reached the way the server reaches it: the loader by key, then one registry per
// interface. This program does not link the plug-in's classes.

#include "QorHlsTsInput.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorRtmpOutput.h"
#include "QorRtspInput.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace
{
TEST(FfmpegPlugin, ThreeInterfacesAreRegisteredUnderOneKey)
{
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("ffmpeg"));
    std::unique_ptr<Qor::HlsTsInput> hls(Qor::PluginFactory<Qor::HlsTsInput>::Instance().Create("ffmpeg"));
    std::unique_ptr<Qor::RtspInput> rtsp(Qor::PluginFactory<Qor::RtspInput>::Instance().Create("ffmpeg"));
    std::unique_ptr<Qor::RtmpOutput> rtmp(Qor::PluginFactory<Qor::RtmpOutput>::Instance().Create("ffmpeg"));
    ASSERT_NE(hls, nullptr);
    ASSERT_NE(rtsp, nullptr);
    ASSERT_NE(rtmp, nullptr);
    // typeid of named objects: clang warns on an expression with side effects.
    const Qor::HlsTsInput& hlsObject = *hls;
    const Qor::RtspInput& rtspObject = *rtsp;
    const Qor::RtmpOutput& rtmpObject = *rtmp;
    EXPECT_STREQ(typeid(hlsObject).name(), "16FfmpegHlsTsInput");
    EXPECT_STREQ(typeid(rtspObject).name(), "15FfmpegRtspInput");
    EXPECT_STREQ(typeid(rtmpObject).name(), "16FfmpegRtmpOutput");

    // What a new input reports before it has read anything, as the HLS worker polls it.
    hls->SetRealTimeDelivery(true);
    hls->SetMaxQueueSize(104550);
    EXPECT_EQ(hls->GetStatus(false).status, Qor::HLS_STATUS_INVALID);
    EXPECT_TRUE(hls->GetProfileList().empty());
    EXPECT_EQ(hls->GetCalculatedBitrate(true), 0u);
    // Unconfigured objects start, stop and go away without a peer.
    hls->Start();
    EXPECT_EQ(hls->GetStatus(false).status, Qor::HLS_STATUS_INVALID);
    hls->Stop();
    EXPECT_TRUE(rtsp->Start());
    rtsp->Stop();
    Qor::VideoCodecInfo_t info;
    rtmp->PutVideoInfo(info);
    EXPECT_EQ(rtmp->GetDroppedUnits(), 0u);
}
} // namespace
