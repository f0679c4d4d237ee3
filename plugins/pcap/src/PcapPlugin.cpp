// Entry point of libqor-pcap: registers the plug-in's implementations under the key "pcap".

#include "PcapNetFile.h"
#include "PcapNetInputIf.h"
#include "PcapNetOutputIf.h"

#include "QorNetInput.h"
#include "QorNetOutput.h"
#include "QorPluginFactory.h"

namespace
{
// The key each registrar below files its pcap implementation under, so all three are looked up
// together.
const char* const PLUGIN_KEY = "pcap";
bool s_Initialized = false;
} // namespace

// A repeat call returns at once; the first call constructs the three function-local registrars,
// one per interface the plug-in implements.
extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::NetFile, PcapNetFile> s_NetFileRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::NetOutputIf, PcapNetOutputIf> s_NetOutputIfRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::NetInputIf, PcapNetInputIf> s_NetInputIfRegistrar(PLUGIN_KEY);
    s_Initialized = true;
}
