// Entry point of libqor-zixi-in: registers the Zixi input under the key "zixi-in".

#include "ZixiInZixiTsInput.h"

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
    static Qor::PluginRegistrar<Qor::ZixiTsInput, ZixiInZixiTsInput> s_Registrar("zixi-in");
    s_Initialized = true;
}
