// The module: registered under "ndi" once per process (replacing another registrar), found by the
// loader, one SDK initialisation per module object; and the receivers, senders and finders it
// made keep the SDK for themselves, so they go on working after the module is gone.

#include "NdiSdkModule.h"

#include "NdiSdk.h"
#include "SdkTestSupport.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
using SdkTest::StandinDirectory;

class OtherModule : public Qor::NdiModule
{
public:
    std::shared_ptr<Qor::NdiInput> CreateNdiInput() override
    {
        return nullptr;
    }
    std::shared_ptr<Qor::NdiOutput> CreateNdiOutput() override
    {
        return nullptr;
    }
    std::shared_ptr<Qor::NdiFinder> CreateNdiFinder() override
    {
        return nullptr;
    }
};

// Runs first: the registry of this process has never seen the plug-in.
TEST(NdiModuleTest, RegistersUnderNdiOnceReplacingAnotherRegistrar)
{
    Qor::PluginFactory<Qor::NdiModule>& registry = Qor::PluginFactory<Qor::NdiModule>::Instance();
    static Qor::PluginRegistrar<Qor::NdiModule, OtherModule> other("ndi");
    ASSERT_EQ(&other, registry.Find("ndi"));
    // Concurrent first calls: one registers, the others wait for it.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
    {
        callers.emplace_back([] { InitializePlugin(); });
    }
    for (std::thread& caller : callers)
    {
        caller.join();
    }
    Qor::IPluginRegistrar<Qor::NdiModule>* ours = registry.Find("ndi");
    ASSERT_NE(nullptr, ours);
    EXPECT_NE(&other, ours);
    InitializePlugin();
    EXPECT_EQ(ours, registry.Find("ndi"));
    EXPECT_EQ(1u, registry.GetRegistrars().count("ndi"));
    std::unique_ptr<Qor::NdiModule> module(ours->GetPlugin());
    EXPECT_NE(nullptr, dynamic_cast<NdiSdkModule*>(module.get()));
}

// The loader opens the plug-in file by key; it is the library this program links, so its
// registration is the one above.
TEST(NdiModuleTest, TheLoaderFindsTheLinkedLibrary)
{
    TestSupport::StdoutCapture out;
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("ndi")) << out.Text();
    std::unique_ptr<Qor::NdiModule> module(Qor::PluginFactory<Qor::NdiModule>::Instance().Create("ndi"));
    ASSERT_NE(nullptr, module);
    EXPECT_NE(nullptr, dynamic_cast<NdiSdkModule*>(module.get()));
    EXPECT_EQ(0u, out.Count("No plugin found"));
}

TEST(NdiModuleTest, ObjectsOutliveTheModulesThatMadeThem)
{
    StandinDirectory directory;
    TestSupport::StdoutCapture out;
    const int base = NdiStandin_GetInitCount();
    std::shared_ptr<Qor::NdiFinder> finder;
    std::shared_ptr<Qor::NdiOutput> output;
    std::shared_ptr<Qor::NdiInput> input;
    {
        NdiSdkModule first;
        EXPECT_EQ(base + 1, NdiStandin_GetInitCount());
        finder = first.CreateNdiFinder();
        output = first.CreateNdiOutput();
        input = first.CreateNdiInput();
        ASSERT_TRUE(finder && output && input);
    }
    {
        NdiSdkModule second;
        EXPECT_EQ(base + 4, NdiStandin_GetInitCount());
    }
    EXPECT_EQ(base + 3, NdiStandin_GetInitCount());
    // Discovery's pattern: the module goes right after the finder is made; the finder works on.
    Qor::NdiFinderConfig_t findConfig;
    findConfig.waitTime = 2000;
    findConfig.showLocalSources = true;
    findConfig.groups = "public";
    finder->Configure(findConfig);
    Qor::NdiOutputConfig_t outputConfig;
    outputConfig.name = "after the module";
    outputConfig.groups = "public";
    ASSERT_TRUE(output->Start());
    output->Stop();
    output->Configure(outputConfig);
    ASSERT_TRUE(output->Start());
    std::shared_ptr<Qor::NdiFinder::SourceList_t> sources = finder->GetNdiSources();
    ASSERT_EQ(1u, sources->size());
    EXPECT_EQ("after the module", sources->front().name);
    EXPECT_EQ(0u, out.Count("still alive")) << out.Text();
    EXPECT_EQ(0u, out.Count("not initialised")) << out.Text();
    finder.reset();
    output.reset();
    input.reset();
    EXPECT_EQ(base, NdiStandin_GetInitCount());
}

TEST(NdiModuleTest, AFinderTheSdkDoesNotCreateAnswersAtOnce)
{
    StandinDirectory directory;
    setenv("NDI_STANDIN_FAULTS", "find-create-null", 1);
    NdiSdkModule module;
    std::shared_ptr<Qor::NdiFinder> finder = module.CreateNdiFinder();
    // Never configured: empty at once.
    EXPECT_TRUE(finder->GetNdiSources()->empty());
    Qor::NdiFinderConfig_t config;
    config.waitTime = 60000;
    finder->Configure(config);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(finder->GetNdiSources()->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no wait without a finder";
}
} // namespace
