// Entry point of libqor-videolan: registers the RIST module under the key "videolan".

#include "VideoLanRistModule.h"

#include "QorPluginFactory.h"

namespace
{
const char* const PLUGIN_KEY = "videolan";
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::RistModule, VideoLanRistModule> s_Registrar(PLUGIN_KEY);
    s_Initialized = true;
}
