// Entry point of libqor-pcap: registers the plug-in's implementations under the key "pcap".

#include "PcapNetOutputIf.h"

#include "QorNetOutput.h"
#include "QorPluginFactory.h"

namespace
{
const char* const PLUGIN_KEY = "pcap";
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::NetOutputIf, PcapNetOutputIf> s_NetOutputIfRegistrar(PLUGIN_KEY);
    s_Initialized = true;
}
