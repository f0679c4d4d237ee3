// libqor-videolan reached the way the server reaches it: the loader by key, then the registry.
// This program does not link the plug-in's classes.

#include "QorModules.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <memory>
#include <string>
#include <typeinfo>

namespace
{
TEST(RistPlugin, LoadsUnderVideolanAndRegistersOnce)
{
    // Loaded first, as the server does at start-up (see below).
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("ffmpeg"));
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("videolan"));
    auto& registry = Qor::PluginFactory<Qor::RistModule>::Instance();
    ASSERT_EQ(1u, registry.GetRegistrars().size());
    Qor::IPluginRegistrar<Qor::RistModule>* registrar = registry.Find("videolan");
    ASSERT_NE(nullptr, registrar);

    // InitializePlugin called again, directly from the file: still one registrar, the same.
    const std::string path = Qor::Plugin::Instance().GetPluginDirectory() + "/libqor-videolan.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, handle) << dlerror();
    typedef void (*Initialize_f)();
    Initialize_f initialize = reinterpret_cast<Initialize_f>(dlsym(handle, "InitializePlugin"));
    ASSERT_NE(nullptr, initialize);
    initialize();
    initialize();
    EXPECT_EQ(1u, registry.GetRegistrars().size());
    EXPECT_EQ(registrar, registry.Find("videolan"));
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("videolan"));
    EXPECT_EQ(registrar, registry.Find("videolan"));
    dlclose(handle);

    // The ffmpeg plug-in's libavformat brought the packaged librist (an older release without
    // our patches) before the RIST plug-in came: it must not be the library the RIST plug-in
    // runs on. Whatever librist a look-up through the RIST plug-in finds is ours.
    void* rist = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, rist) << dlerror();
    typedef const char* (*Version_f)();
    Version_f version = reinterpret_cast<Version_f>(dlsym(rist, "librist_version"));
    if (version != nullptr)
    {
        EXPECT_STREQ(OUR_LIBRIST_VERSION, version()) << "the RIST plug-in is bound to another librist";
    }
    dlclose(rist);

    // The module makes independent inputs and outputs, each with its own thread.
    std::unique_ptr<Qor::RistModule> module(registry.Create("videolan"));
    ASSERT_NE(nullptr, module);
    const Qor::RistModule& moduleObject = *module; // clang warns on typeid of a call
    EXPECT_STREQ("18VideoLanRistModule", typeid(moduleObject).name());
    std::unique_ptr<Qor::RistTsInput> first(module->CreateRistTsInput());
    std::unique_ptr<Qor::RistTsInput> second(module->CreateRistTsInput());
    std::unique_ptr<Qor::RistTsOutput> output(module->CreateRistTsOutput());
    ASSERT_TRUE(first && second && output);
    EXPECT_NE(first.get(), second.get());
    Qor::RistInputStatus_t status;
    status.linksStatus[1];
    EXPECT_TRUE(first->GetStatus(status));
    EXPECT_EQ(Qor::RIST_CONNECTION_CONNECTING, status.connectionState);
    Qor::RistOutputStatus_t outputStatus;
    EXPECT_TRUE(output->GetStatus(outputStatus));
    EXPECT_EQ(Qor::RIST_CONNECTION_INVALID, outputStatus.connectionState);
    // Before any configuration every packet is dropped.
    unsigned char bytes[188] = {0x47};
    output->SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes, sizeof(bytes))));
}
} // namespace
