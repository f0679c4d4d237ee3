#include "QorPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

namespace
{
// The count the test plug-in keeps, read from the file the loader loaded (0 when it is not
// loaded: RTLD_NOLOAD never loads).
int InitializeCount()
{
    const std::string path = Qor::Plugin::Instance().GetPluginDirectory() + "/libqor-coretest.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        return 0;
    }
    const int* count = static_cast<const int*>(dlsym(handle, "QorCoreTestInitializeCount"));
    const int value = count != nullptr ? *count : -1;
    dlclose(handle);
    return value;
}

TEST(Plugin, LoadsByKeyFromTheDirectoryBesideTheProgramAndInitializesOnce)
{
    Qor::Plugin& loader = Qor::Plugin::Instance();
    EXPECT_EQ(&loader, &Qor::Plugin::Instance());
    const std::string directory = loader.GetPluginDirectory();
    ASSERT_FALSE(directory.empty());
    const char* pluginDir = std::getenv("QOR_PLUGIN_DIR");
    if (pluginDir != nullptr)
    {
        char resolved[4096];
        ASSERT_NE(nullptr, realpath(pluginDir, resolved));
        EXPECT_EQ(std::string(resolved), directory);
    }
    EXPECT_FALSE(loader.IsLoaded("coretest"));
    EXPECT_EQ(0, InitializeCount());

    EXPECT_TRUE(loader.Initialize("coretest"));
    EXPECT_TRUE(loader.IsLoaded("coretest"));
    EXPECT_EQ(1, InitializeCount());
    // A second call finds it loaded and does not run InitializePlugin again.
    EXPECT_TRUE(loader.Initialize("coretest"));
    EXPECT_EQ(1, InitializeCount());
}

TEST(Plugin, UnknownAndUnsafeKeysFailCleanly)
{
    Qor::Plugin& loader = Qor::Plugin::Instance();
    const char* refused[] = {
        "",
        "../coretest",
        "../plugins/coretest",
        "coretest/../coretest",
        "/tmp/coretest",
        "CoreTest",
        "core.test",
        "coretest\n",
        "core test",
        "-coretest",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", // 65 characters
    };
    for (const char* key : refused)
    {
        EXPECT_FALSE(Qor::Plugin::IsValidKey(key)) << key;
        EXPECT_FALSE(loader.Initialize(key)) << key;
        EXPECT_FALSE(loader.IsLoaded(key)) << key;
    }
    EXPECT_TRUE(Qor::Plugin::IsValidKey("zixi-out"));
    // Valid keys without a file, or whose file has no InitializePlugin.
    EXPECT_FALSE(loader.Initialize("no-such-plugin"));
    EXPECT_FALSE(loader.IsLoaded("no-such-plugin"));
    EXPECT_FALSE(loader.Initialize("coretest-noentry"));
    EXPECT_FALSE(loader.IsLoaded("coretest-noentry"));
    // A key with a NUL inside cannot reach the file system either.
    EXPECT_FALSE(loader.Initialize(std::string("coretest\0x", 10)));
}
} // namespace
