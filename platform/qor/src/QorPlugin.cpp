/*
 * Works out the plug-in directory once, when the singleton is built, from the running program's
 * path. It checks each key before any file name is made from it. Under the recursive lock, each
 * plug-in file is loaded at most once with dlopen. Its handle is recorded before its
 * InitializePlugin is called.
 */
#include "QorPlugin.h"

#include "ZuPrintf.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

#ifndef QOR_PLUGIN_SUBDIR
#define QOR_PLUGIN_SUBDIR "lib/plugins"
#endif

namespace Qor
{
namespace
{
// <directory of the running program>/../<plug-in subdirectory>, resolved to a real path.
std::string FindPluginDirectory()
{
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back for the '\0' set below.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0)
    {
        return std::string();
    }
    exe[length] = '\0';
    std::string path(exe);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return std::string();
    }
    // For a program at /opt/q/bin/prog this gives /opt/q/bin/../lib/plugins, which realpath turns
    // into /opt/q/lib/plugins.
    const std::string wanted = path.substr(0, slash) + "/../" + QOR_PLUGIN_SUBDIR;
    char resolved[PATH_MAX];
    if (realpath(wanted.c_str(), resolved) == nullptr)
    {
        // When the directory cannot be resolved, the unresolved path is kept, so a later load
        // fails at dlopen with its own error.
        return wanted;
    }
    return std::string(resolved);
}

// The key as it may be printed: control characters and anything unexpected become '?'.
std::string Printable(const std::string& key)
{
    // Cut to MAX_KEY_LENGTH so a long refused key gives bounded output. Where char is signed,
    // bytes of 0x80 and above are negative and so also become '?'.
    std::string out = key.substr(0, Plugin::MAX_KEY_LENGTH);
    for (char& c : out)
    {
        if (c < 0x20 || c > 0x7E)
        {
            c = '?';
        }
    }
    return out;
}
} // namespace

Plugin::Plugin()
    : m_Directory(FindPluginDirectory())
{
}

Plugin& Plugin::Instance()
{
    static Plugin instance;
    return instance;
}

bool Plugin::IsValidKey(const std::string& key)
{
    if (key.empty() || key.size() > MAX_KEY_LENGTH || key.front() == '-')
    {
        return false;
    }
    for (char c : key)
    {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        {
            return false;
        }
    }
    return true;
}

bool Plugin::IsLoaded(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Loaded.count(key) != 0;
}

bool Plugin::Initialize(const std::string& key)
{
    if (!IsValidKey(key))
    {
        Zu::MyPrintf("Plugin key \"%s\" refused: only a-z, 0-9 and '-' are allowed", Printable(key).c_str());
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // A key loaded before returns true at once; its InitializePlugin is not run again.
    if (m_Loaded.count(key) != 0)
    {
        return true;
    }
    if (m_Directory.empty())
    {
        Zu::MyPrintf("Plugin %s not loaded: the program's directory is unknown", key.c_str());
        return false;
    }
    const std::string path = m_Directory + "/libqor-" + key + ".so";
    // RTLD_NOW makes every symbol resolve at load, so a plug-in with an unresolved symbol fails
    // here. RTLD_LOCAL keeps its symbols from the plug-ins loaded after it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* error = dlerror();
        Zu::MyPrintf("Plugin %s not loaded: %s", key.c_str(), error != nullptr ? error : path.c_str());
        return false;
    }
    typedef void (*Initialize_f)();
    dlerror();
    Initialize_f initialize = reinterpret_cast<Initialize_f>(dlsym(handle, "InitializePlugin"));
    if (initialize == nullptr)
    {
        Zu::MyPrintf("Plugin %s not loaded: %s exports no InitializePlugin", key.c_str(), path.c_str());
        dlclose(handle);
        return false;
    }
    // Recorded before initialize runs, so a nested Initialize of the same key from
    // InitializePlugin on this thread returns true instead of opening the file again.
    m_Loaded[key] = handle;
    initialize();
    return true;
}
} // namespace Qor
