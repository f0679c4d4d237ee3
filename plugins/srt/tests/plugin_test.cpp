// libqor-haivision reached the way the server reaches it: the loader by key, then the registry.

#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorSrt.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace
{
TEST(SrtPlugin, ModuleIsFoundUnderItsKeyAndMakesEveryObject)
{
    // Loads the plug-in under its key; the registry then has a registrar under the same key.
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("haivision"));
    auto& registry = Qor::PluginFactory<Qor::SrtModule>::Instance();
    Qor::IPluginRegistrar<Qor::SrtModule>* registrar = registry.Find("haivision");
    ASSERT_NE(nullptr, registrar);
    // Loading again registers nothing new.
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("haivision"));
    // The same registrar pointer, so the second load added none.
    EXPECT_EQ(registrar, registry.Find("haivision"));

    std::unique_ptr<Qor::SrtModule> module(registry.Create("haivision"));
    ASSERT_NE(nullptr, module);
    std::unique_ptr<Qor::SrtModule> second(registry.Create("haivision"));
    // Each Create makes a new module of its own.
    EXPECT_NE(module.get(), second.get());
    second.reset();

    // One module makes all four kinds of object, each owned here by a unique_ptr.
    std::unique_ptr<Qor::SrtTsInput> tsInput(module->CreateSrtTsInput());
    std::unique_ptr<Qor::SrtTsOutput> tsOutput(module->CreateSrtTsOutput());
    std::unique_ptr<Qor::SrtRtpInput> rtpInput(module->CreateSrtRtpInput());
    std::unique_ptr<Qor::SrtRtpOutput> rtpOutput(module->CreateSrtRtpOutput());
    // typeid of named objects: clang warns on an expression with side effects.
    const Qor::SrtTsInput& tsInputObject = *tsInput;
    const Qor::SrtTsOutput& tsOutputObject = *tsOutput;
    const Qor::SrtRtpInput& rtpInputObject = *rtpInput;
    const Qor::SrtRtpOutput& rtpOutputObject = *rtpOutput;
    // Itanium-ABI mangled names put the length first, e.g. HaivisionSrtTsInput has 19 characters,
    // and no namespace appears, so each class is global.
    EXPECT_STREQ("19HaivisionSrtTsInput", typeid(tsInputObject).name());
    EXPECT_STREQ("20HaivisionSrtTsOutput", typeid(tsOutputObject).name());
    EXPECT_STREQ("20HaivisionSrtRtpInput", typeid(rtpInputObject).name());
    EXPECT_STREQ("21HaivisionSrtRtpOutput", typeid(rtpOutputObject).name());

    // Unconfigured: no connection and no links; the defaults are those of the records.
    Qor::SrtInputStatus_t in;
    // Set to connected first, so the check below shows that GetStatus wrote the state.
    in.connectionState = Qor::SRT_CONNECTION_STATE_CONNECTED;
    EXPECT_TRUE(tsInput->GetStatus(in));
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, in.connectionState);
    EXPECT_TRUE(in.links.empty());
    Qor::SrtOutputStatus_t out;
    EXPECT_TRUE(rtpOutput->GetStatus(out));
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, out.connectionState);
    // An unconfigured output reports address and port as zeros.
    EXPECT_EQ("0:0", tsOutput->GetLocalAddress());

    // Default-constructed records, so these values are the defaults every configuration starts
    // from.
    const Qor::SrtInputConfig_t inputDefaults;
    const Qor::SrtOutputConfig_t outputDefaults;
    EXPECT_EQ(20u, inputDefaults.latency);
    EXPECT_EQ(125u, outputDefaults.latency);
    EXPECT_EQ(25u, outputDefaults.bandwidthOverhead);
    EXPECT_EQ(64, outputDefaults.ttl);
    EXPECT_EQ(2, outputDefaults.fecColumns);
    EXPECT_EQ(1, outputDefaults.fecRows);
    EXPECT_EQ(3000u, outputDefaults.discoveryTimeout);
    EXPECT_EQ(1316u, outputDefaults.maxPayloadSize);
}
} // namespace
