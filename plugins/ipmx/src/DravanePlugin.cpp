// Entry point of libqor-dravane: registers the IPMX inputs and output and the SMPTE 302M
// decoder under the key "dravane". The pass-through output and the PCM converter are part of
// the library but not registered.

#include "DravaneIpmxAuInput.h"
#include "DravaneIpmxAuOutput.h"
#include "DravaneIpmxPassInput.h"
#include "DravaneSmpte302Decoder.h"

#include "QorAudio.h"
#include "QorIpmx.h"
#include "QorPluginFactory.h"

namespace
{
const char* const PLUGIN_KEY = "dravane";
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::Smpte302Decoder, DravaneSmpte302Decoder> s_DecoderRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::IpmxAuInput, Qor::DravaneIpmxAuInput> s_AuInputRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::IpmxPassInput, Qor::DravaneIpmxPassInput> s_PassInputRegistrar(PLUGIN_KEY);
    static Qor::PluginRegistrar<Qor::IpmxAuOutput, Qor::DravaneIpmxAuOutput> s_AuOutputRegistrar(PLUGIN_KEY);
    s_Initialized = true;
}
