// Entry point of libqor-ffmpeg: registers the HLS and RTSP inputs and the RTMP output under the
// key "ffmpeg".

#include "FfLog.h"
#include "FfmpegHlsTsInput.h"
#include "FfmpegRtmpOutput.h"
#include "FfmpegRtspInput.h"

#include "QorPluginFactory.h"

namespace
{
const char* const PLUGIN_KEY = "ffmpeg";
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    FfLog::Install();
    static Qor::PluginRegistrar<Qor::HlsTsInput, FfmpegHlsTsInput> s_HlsRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::RtspInput, FfmpegRtspInput> s_RtspRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::RtmpOutput, FfmpegRtmpOutput> s_RtmpRegistrar(PLUGIN_KEY);
    s_Initialized = true;
}
