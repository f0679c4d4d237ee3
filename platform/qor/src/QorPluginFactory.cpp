/*
 * Keeps one registry object per type name for the whole process. The object is made by the first
 * request for that name under a lock, and it is freed when the function-local static is destroyed
 * at exit.
 */
#include "QorPluginFactory.h"

#include <mutex>
#include <utility>

namespace Qor
{
namespace INTERNAL
{
namespace
{
class SharedFactories
{
public:
    ~SharedFactories()
    {
        for (auto& entry : m_Factories)
        {
            // Each object is freed with the destroy function passed by the first request for its
            // name.
            entry.second.second(entry.second.first);
        }
    }

    void* Get(const char* typeName, PluginFactoryCreate_f create, PluginFactoryDestroy_f destroy)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Factories.find(typeName);
        if (it == m_Factories.end())
        {
            // A name already present keeps its first object; the create and destroy of later calls
            // are never used.
            it = m_Factories.emplace(typeName, std::make_pair(create(), destroy)).first;
        }
        return it->second.first;
    }

private:
    std::mutex m_Lock;
    std::map<std::string, std::pair<void*, PluginFactoryDestroy_f>> m_Factories;
};
} // namespace

void* GetSharedPluginFactory(const char* typeName, PluginFactoryCreate_f create, PluginFactoryDestroy_f destroy)
{
    static SharedFactories factories;
    return factories.Get(typeName, create, destroy);
}
} // namespace INTERNAL
} // namespace Qor
