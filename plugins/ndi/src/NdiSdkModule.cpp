/*
 * Each module object keeps the SDK initialised from its construction to its destruction and makes
 * new receivers, senders and finders as shared pointers on request. The exported entry point
 * registers the module under its key.
 */
#include "NdiSdkModule.h"

#include "NdiSdk.h"

#include "QorPluginFactory.h"

#include <mutex>

NdiSdkModule::NdiSdkModule()
{
    NDIlib_initialize();
}

NdiSdkModule::~NdiSdkModule()
{
    NDIlib_destroy();
}

std::shared_ptr<Qor::NdiInput> NdiSdkModule::CreateNdiInput()
{
    return std::make_shared<Qor::NdiInput>();
}

std::shared_ptr<Qor::NdiOutput> NdiSdkModule::CreateNdiOutput()
{
    return std::make_shared<Qor::NdiOutput>();
}

std::shared_ptr<Qor::NdiFinder> NdiSdkModule::CreateNdiFinder()
{
    return std::make_shared<Qor::NdiFinder>();
}

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    // Concurrent first calls wait for the one that registers.
    static std::once_flag s_Once;
    // A later call finds the flag already set and does nothing.
    std::call_once(s_Once, [] {
        static Qor::PluginRegistrar<Qor::NdiModule, NdiSdkModule> s_Registrar(NdiSdkModule::PLUGIN_KEY);
    });
}
