/*
 * Wraps the SDK's finder. The constructor takes a reference on the SDK, and the destructor
 * destroys any finder before dropping that reference. Configure rebuilds the finder from stored
 * settings, and GetNdiSources waits and then copies the SDK's current list into a new one.
 */
#include "NdiFinder.h"

#include "NdiSdk.h"

namespace Qor
{
NdiFinder::NdiFinder()
    : m_WaitTime(1000)
    , m_ShowLocalSources(true)
    , m_pFinder(nullptr)
{
    // The finder holds its own share of the SDK, whatever happens to the module that made it.
    NDIlib_initialize();
}

NdiFinder::~NdiFinder()
{
    if (m_pFinder != nullptr)
    {
        NDIlib_find_destroy(m_pFinder);
    }
    NDIlib_destroy();
}

void NdiFinder::Configure(const NdiFinderConfig_t& config)
{
    // Kept in members so that the string pointers in the settings stay valid through the create
    // call.
    m_WaitTime = config.waitTime;
    m_ShowLocalSources = config.showLocalSources;
    m_Groups = config.groups;
    m_ExtraIps = config.extraIps;
    if (m_pFinder != nullptr)
    {
        NDIlib_find_destroy(m_pFinder);
        m_pFinder = nullptr;
    }
    NdiSdkFindSettings_t settings{};
    settings.showLocalSources = m_ShowLocalSources;
    settings.groups = m_Groups.c_str();
    settings.extraIps = m_ExtraIps.c_str();
    m_pFinder = NDIlib_find_create_v3(&settings);
}

std::shared_ptr<NdiFinder::SourceList_t> NdiFinder::GetNdiSources() const
{
    std::shared_ptr<SourceList_t> sources = std::make_shared<SourceList_t>();
    if (m_pFinder == nullptr)
    {
        return sources;
    }
    // Blocks for up to m_WaitTime, which is 1000 unless configured otherwise.
    NDIlib_find_wait_for_sources(m_pFinder, m_WaitTime);
    uint32_t count = 0;
    const NdiSdkSource_t* found = NDIlib_find_get_current_sources(m_pFinder, &count);
    for (uint32_t i = 0; i < count; ++i)
    {
        // A null name or URL becomes an empty string.
        sources->push_back(NdiSource_t{found[i].name != nullptr ? found[i].name : "",
                                       found[i].url != nullptr ? found[i].url : ""});
    }
    return sources;
}
} // namespace Qor
