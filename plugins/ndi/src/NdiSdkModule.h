#ifndef QOR_NDI_SDK_MODULE_H
#define QOR_NDI_SDK_MODULE_H

// The NDI module of libqor-ndi, registered under "ndi": one NDIlib_initialize per module object,
// one NDIlib_destroy when it is deleted. The receivers, senders and finders it makes hold their
// own share of the SDK, so deleting the module never pulls the SDK from under them.

#include "NdiFinder.h"
#include "NdiInput.h"
#include "NdiOutput.h"

#include "QorModules.h"

class NdiSdkModule : public Qor::NdiModule
{
public:
    static constexpr const char* PLUGIN_KEY = "ndi";

    NdiSdkModule();
    ~NdiSdkModule() override;

    std::shared_ptr<Qor::NdiInput> CreateNdiInput() override;
    std::shared_ptr<Qor::NdiOutput> CreateNdiOutput() override;
    std::shared_ptr<Qor::NdiFinder> CreateNdiFinder() override;
};

// The plug-in's entry point; registers the module under "ndi" once per process.
extern "C" __attribute__((visibility("default"))) void InitializePlugin();

#endif
