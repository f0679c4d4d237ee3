// Entry point of libqor-haivision: registers the SRT module under the key "haivision".

#include "HaivisionSrtModule.h"

#include "QorPluginFactory.h"

namespace
{
const char* const PLUGIN_KEY = "haivision";
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::SrtModule, HaivisionSrtModule> s_Registrar(PLUGIN_KEY);
    s_Initialized = true;
}
