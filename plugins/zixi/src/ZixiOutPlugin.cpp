// Entry point of libqor-zixi-out: registers the Zixi output under the key "zixi-out".

#include "ZixiOutZixiTsOutput.h"

#include "QorPluginFactory.h"
#include "QorZixi.h"

namespace
{
bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    static Qor::PluginRegistrar<Qor::ZixiTsOutput, ZixiOutZixiTsOutput> s_Registrar("zixi-out");
    s_Initialized = true;
}
