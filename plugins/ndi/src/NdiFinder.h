#ifndef QOR_NDI_FINDER_H
#define QOR_NDI_FINDER_H

// Lists the NDI senders the SDK's finder sees. Configured once, then asked for the current list
// from one thread; a query waits up to the configured time for changes first. A finder the SDK
// could not create answers every query at once with an empty list.

#include "NdiFrame.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

struct NdiSdkFind;

namespace Qor
{
class NdiFinder
{
public:
    typedef std::list<NdiSource_t> SourceList_t;

    NdiFinder();
    ~NdiFinder();
    NdiFinder(const NdiFinder&) = delete;
    NdiFinder& operator=(const NdiFinder&) = delete;

    // Replaces the SDK finder by one made with these settings.
    void Configure(const NdiFinderConfig_t& config);
    // A new list, in the SDK's order.
    std::shared_ptr<SourceList_t> GetNdiSources() const;

private:
    uint32_t m_WaitTime;
    bool m_ShowLocalSources;
    std::string m_Groups;
    std::string m_ExtraIps;
    NdiSdkFind* m_pFinder;
};
} // namespace Qor

#endif
