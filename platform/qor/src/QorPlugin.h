#ifndef QOR_PLUGIN_H
#define QOR_PLUGIN_H

#include <map>
#include <mutex>
#include <string>

namespace Qor
{
// The plug-in loader. Initialize(key) loads the plug-in file "libqor-<key>.so" from the
// installed plug-in directory beside the program (<directory of the program>/../lib/plugins)
// and runs its exported InitializePlugin, once per process; the plug-in stays loaded.
//
// Keys are short names of lower-case letters, digits and '-': anything else (a '/', a '.', a
// path) is refused, so no outside text can make the loader open another file. Failures are
// printed and reported as false; nothing is thrown.
class Plugin
{
public:
    static constexpr size_t MAX_KEY_LENGTH = 64;

    static Plugin& Instance();

    // True when the plug-in of `key` is loaded and its InitializePlugin has run (now or before).
    bool Initialize(const std::string& key);

    bool IsLoaded(const std::string& key) const;

    // The directory plug-ins are loaded from (empty when the program's path is unknown).
    const std::string& GetPluginDirectory() const
    {
        return m_Directory;
    }

    static bool IsValidKey(const std::string& key);

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

private:
    Plugin();
    ~Plugin() = default;

    std::string m_Directory;
    mutable std::recursive_mutex m_Mutex; // recursive: a plug-in may load another from InitializePlugin
    std::map<std::string, void*> m_Loaded; // key to the handle of its file
};
} // namespace Qor

#endif
