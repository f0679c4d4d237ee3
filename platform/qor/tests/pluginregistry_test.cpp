// The plug-in registry across shared objects. This one file is built twice more, with
// QOR_REGISTRY_TEST_PLUGIN set to "a" and "b", as the plug-ins libqor-regtest-a.so and
// libqor-regtest-b.so (registry.cmake); the test program loads them through Qor::Plugin, which
// opens them RTLD_LOCAL, and checks that the program and both plug-ins fill and read one map
// per interface.

#include "QorPluginFactory.h"

#include <string>
#include <vector>

namespace RegistryTest
{
// Implementations report their name and what they see of the registry from inside their own
// shared object.
class Greeter
{
public:
    virtual ~Greeter() = default;
    virtual std::string Name() const = 0;
    virtual const void* RegistryAddress() const = 0;
    virtual std::vector<std::string> KeysSeen() const = 0;
};

// A second interface: only plug-in "a" implements it.
class Counter
{
public:
    virtual ~Counter() = default;
    virtual std::string Name() const = 0;
};

inline std::vector<std::string> GreeterKeys()
{
    std::vector<std::string> keys;
    for (const auto& entry : Qor::PluginFactory<Greeter>::Instance().GetRegistrars())
    {
        keys.push_back(entry.first);
    }
    return keys;
}
} // namespace RegistryTest

#ifdef QOR_REGISTRY_TEST_PLUGIN

namespace
{
using namespace RegistryTest;

class PluginGreeter : public Greeter
{
public:
    std::string Name() const override
    {
        return QOR_REGISTRY_TEST_PLUGIN;
    }
    const void* RegistryAddress() const override
    {
        return &Qor::PluginFactory<Greeter>::Instance();
    }
    std::vector<std::string> KeysSeen() const override
    {
        return GreeterKeys();
    }
};

class PluginCounter : public Counter
{
public:
    std::string Name() const override
    {
        return std::string(QOR_REGISTRY_TEST_PLUGIN) + "-counter";
    }
};

bool s_Initialized = false;
} // namespace

extern "C" __attribute__((visibility("default"))) void InitializePlugin()
{
    if (s_Initialized)
    {
        return;
    }
    const std::string key = std::string("regtest-") + QOR_REGISTRY_TEST_PLUGIN;
    static Qor::PluginRegistrar<Greeter, PluginGreeter> s_Greeter(key);
    static Qor::PluginRegistrar<Greeter, PluginGreeter> s_SharedGreeter("regtest-shared");
    if (key == "regtest-a")
    {
        static Qor::PluginRegistrar<Counter, PluginCounter> s_Counter(key);
    }
    s_Initialized = true;
}

#else

#include "QorPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <thread>

namespace
{
using namespace RegistryTest;

class ProgramGreeter : public Greeter
{
public:
    std::string Name() const override
    {
        return "program";
    }
    const void* RegistryAddress() const override
    {
        return &Qor::PluginFactory<Greeter>::Instance();
    }
    std::vector<std::string> KeysSeen() const override
    {
        return GreeterKeys();
    }
};

class OtherProgramGreeter : public ProgramGreeter
{
public:
    std::string Name() const override
    {
        return "other";
    }
};

// Loads "a" before "b" whichever test runs first, and registers the program's own greeter.
void LoadPlugins()
{
    static Qor::PluginRegistrar<Greeter, ProgramGreeter> s_Program("regtest-program");
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("regtest-a"));
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("regtest-b"));
}

std::string NameOf(const std::string& key)
{
    std::unique_ptr<Greeter> greeter(Qor::PluginFactory<Greeter>::Instance().Create(key));
    return greeter ? greeter->Name() : std::string("(none)");
}

TEST(PluginRegistry, ProgramAndPluginsShareOneMapPerInterface)
{
    LoadPlugins();
    auto& registry = Qor::PluginFactory<Greeter>::Instance();
    const std::vector<std::string> expected = {"regtest-a", "regtest-b", "regtest-program", "regtest-shared"};
    for (const char* key : {"regtest-a", "regtest-b"})
    {
        std::unique_ptr<Greeter> greeter(registry.Create(key));
        ASSERT_NE(greeter, nullptr) << key;
        EXPECT_EQ("regtest-" + greeter->Name(), key);
        // Seen from inside each plug-in: the same object, holding every plug-in's keys.
        EXPECT_EQ(greeter->RegistryAddress(), &registry) << key;
        std::vector<std::string> keys = greeter->KeysSeen();
        for (const auto& wanted : expected)
        {
            EXPECT_NE(std::find(keys.begin(), keys.end(), wanted), keys.end()) << key << " misses " << wanted;
        }
    }
    std::vector<std::string> keys = GreeterKeys();
    for (const auto& wanted : expected)
    {
        EXPECT_NE(std::find(keys.begin(), keys.end(), wanted), keys.end()) << "program misses " << wanted;
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(PluginRegistry, ALaterRegistrationOfAKeyReplacesTheEarlier)
{
    LoadPlugins();
    // Both plug-ins registered "regtest-shared"; "b" was loaded last.
    EXPECT_EQ(NameOf("regtest-shared"), "b");

    static Qor::PluginRegistrar<Greeter, ProgramGreeter> s_First("regtest-twice");
    EXPECT_EQ(NameOf("regtest-twice"), "program");
    static Qor::PluginRegistrar<Greeter, OtherProgramGreeter> s_Second("regtest-twice");
    EXPECT_EQ(NameOf("regtest-twice"), "other");
    EXPECT_EQ(Qor::PluginFactory<Greeter>::Instance().Find("regtest-twice"), &s_Second);
}

TEST(PluginRegistry, EachInterfaceHasItsOwnMap)
{
    LoadPlugins();
    std::unique_ptr<Counter> counter(Qor::PluginFactory<Counter>::Instance().Create("regtest-a"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->Name(), "a-counter");
    EXPECT_EQ(Qor::PluginFactory<Counter>::Instance().GetRegistrars().size(), 1u);

    // "b" registered no Counter, although its key is known to the Greeter map.
    testing::internal::CaptureStdout();
    Counter* missing = Qor::PluginFactory<Counter>::Instance().Create("regtest-b");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No plugin found for regtest-b\n");
    EXPECT_EQ(missing, nullptr);
}

TEST(PluginRegistry, AMissingKeyPrintsAndYieldsNothing)
{
    LoadPlugins();
    // The whole look-up of a creating site: load by key, then find it.
    EXPECT_FALSE(Qor::Plugin::Instance().Initialize("regtest-none"));
    testing::internal::CaptureStdout();
    Greeter* greeter = Qor::PluginFactory<Greeter>::Instance().Create("regtest-none");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No plugin found for regtest-none\n");
    EXPECT_EQ(greeter, nullptr);
    EXPECT_EQ(Qor::PluginFactory<Greeter>::Instance().Find("regtest-none"), nullptr);
}

TEST(PluginRegistry, EveryGetPluginIsANewObjectOwnedByTheCaller)
{
    LoadPlugins();
    Qor::IPluginRegistrar<Greeter>* registrar = Qor::PluginFactory<Greeter>::Instance().Find("regtest-a");
    ASSERT_NE(registrar, nullptr);
    std::unique_ptr<Greeter> first(registrar->GetPlugin());
    std::unique_ptr<Greeter> second(registrar->GetPlugin());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
}

TEST(PluginRegistry, InitializePluginAgainRegistersNothingAgain)
{
    LoadPlugins();
    const std::string path = Qor::Plugin::Instance().GetPluginDirectory() + "/libqor-regtest-a.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << path;
    auto initialize = reinterpret_cast<void (*)()>(dlsym(handle, "InitializePlugin"));
    ASSERT_NE(initialize, nullptr);
    auto& registry = Qor::PluginFactory<Greeter>::Instance();
    const size_t size = registry.GetRegistrars().size();
    initialize();
    // "a" does not take the shared key back from "b".
    EXPECT_EQ(NameOf("regtest-shared"), "b");
    EXPECT_EQ(registry.GetRegistrars().size(), size);
    dlclose(handle);
}

// Several threads asking for a registry first, at once, get the one object.
class RaceIf
{
public:
    virtual ~RaceIf() = default;
};

TEST(PluginRegistry, FirstUseFromManyThreadsMakesOneRegistry)
{
    std::atomic<bool> go{false};
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
    {
        threads.emplace_back([&, i] {
            while (!go)
            {
                std::this_thread::yield();
            }
            seen[i] = &Qor::PluginFactory<RaceIf>::Instance();
        });
    }
    go = true;
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
}
} // namespace

#endif
