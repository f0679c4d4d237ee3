/*
 * Connects TS analysers to the packet taps of routes, keeping analysers by id and routes by id
 * under one mutex. Each analyser has a wanted uid that comes from its db and is updated through a
 * subscription. Attach picks, among the routes naming that uid, the one applied most recently. It
 * subscribes the analyser's db to that route's source tap for the uid when the uid's kind is a TS
 * source kind, and to the route's output tap otherwise. Every public entry point takes m_Mutex,
 * while Attach, Detach and AttachWaiting run with it already held. Route changes and removals
 * detach the affected analysers and let them search again.
 */
#include "TsAnalyzerAttachment.h"

#include "TsAnalyzerUid.h"

#include "QorStreams.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace
{
// Uids of these kinds are tapped per endpoint through SubscribeSource and SendPacket. Any other
// kind is tapped on the route output through SendPacketTs.
const char* const TS_SOURCE_KINDS[] = {
    QorWire::KIND_MPEG_IP_SOURCE, QorWire::KIND_SEAMLESS_RTP_SOURCE, QorWire::KIND_SRT_SOURCE,
    QorWire::KIND_ZIXI_SOURCE,    QorWire::KIND_HLS_SOURCE,          QorWire::KIND_RIST_SOURCE,
};
} // namespace

// m_RouteOrder starts at 0, so the first applied route gets order 1. Registering as an observer is
// what feeds TsAnalyzerAdded and TsAnalyzerRemoved.
TsAnalyzerAttachment::TsAnalyzerAttachment(RedisAccess& redis, TsAnalyzerManager& analyzers)
    : m_Manager(analyzers)
    , m_Mutex()
    , m_Analyzers()
    , m_Routes()
    , m_RouteOrder(0)
    , m_Logger("tsgateway.manager", redis)
{
    m_Manager.AddObserver(this);
}

TsAnalyzerAttachment::~TsAnalyzerAttachment()
{
    // Every analyser is detached and forgotten through TsAnalyzerRemoved.
    m_Manager.RemoveObserver(this);
    // Routes are cleared under the lock only after the observer is removed, so no further analyser
    // callbacks arrive while the map is being cleared.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Routes.clear();
}

bool TsAnalyzerAttachment::IsTsSourceKind(const std::string& kind)
{
    for (const char* sourceKind : TS_SOURCE_KINDS)
    {
        if (kind == sourceKind)
        {
            return true;
        }
    }
    return false;
}

// An unknown route is ignored. Analysers on this route whose uid is still kept stay attached
// untouched. Each one whose uid is dropped is detached, and Attach then searches all routes again;
// it stays unattached if no route names its uid.
void TsAnalyzerAttachment::RouteChanging(const std::string& routeId, const std::vector<std::string>& uids)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto route = m_Routes.find(routeId);
    if (route == m_Routes.end())
    {
        return;
    }
    const std::set<std::string> kept(uids.begin(), uids.end());
    // Until RouteApplied the route offers only what it keeps, so an analyser it drops can move
    // to another route that names the same endpoint.
    std::vector<std::string>& offered = route->second.uids;
    offered.erase(std::remove_if(offered.begin(), offered.end(),
                                 [&](const std::string& uid) { return kept.count(uid) == 0; }),
                  offered.end());
    for (auto& entry : m_Analyzers)
    {
        Analyzer_t& analyzer = entry.second;
        if (analyzer.appliedRoute == routeId && kept.count(analyzer.appliedUid) == 0)
        {
            Detach(analyzer);
            Attach(analyzer);
        }
    }
}

// operator[] creates the route on first apply, and a repeat apply replaces taps and uids. The
// fresh order makes this route win over older ones for shared uids. AttachWaiting reaches only
// unattached analysers, so those already on an older route stay where they are.
void TsAnalyzerAttachment::ApplyRoute(const std::string& routeId, const RouteTaps_t& taps,
                                      const std::vector<std::string>& uids)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    Route_t& route = m_Routes[routeId];
    route.taps = taps;
    route.uids = uids;
    // Sorting then unique collapses repeats, for example {"b","a","b"} becomes {"a","b"}.
    std::sort(route.uids.begin(), route.uids.end());
    route.uids.erase(std::unique(route.uids.begin(), route.uids.end()), route.uids.end());
    route.uids.shrink_to_fit();
    route.order = ++m_RouteOrder;
    AttachWaiting();
}

// Analysers are detached while the route is still in m_Routes, because Detach looks the route up
// to unsubscribe. Erasing first would only clear their fields. AttachWaiting then lets them move
// to another route naming their uid.
void TsAnalyzerAttachment::RouteRemoved(const std::string& routeId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Routes.find(routeId) == m_Routes.end())
    {
        return;
    }
    for (auto& entry : m_Analyzers)
    {
        if (entry.second.appliedRoute == routeId)
        {
            Detach(entry.second);
        }
    }
    m_Routes.erase(routeId);
    AttachWaiting();
}

// Runs when an analyser's db reports a new analysed uid. The call is a no-op when it is already
// attached to that exact uid. An empty uid detaches it, and Attach then leaves it unattached.
void TsAnalyzerAttachment::UpdateAnalyzedUid(const std::string& analyzerId, const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Analyzers.find(analyzerId);
    if (found == m_Analyzers.end())
    {
        return;
    }
    Analyzer_t& analyzer = found->second;
    analyzer.wantedUid = uid;
    if (!analyzer.appliedRoute.empty() && analyzer.appliedUid == uid)
    {
        return;
    }
    Detach(analyzer);
    Attach(analyzer);
}

std::string TsAnalyzerAttachment::GetAttachedUid(const std::string& analyzerId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Analyzers.find(analyzerId);
    // Empty when the analyser is unknown or not attached to any route.
    return found != m_Analyzers.end() ? found->second.appliedUid : std::string();
}

void TsAnalyzerAttachment::TsAnalyzerAdded(const std::shared_ptr<TsAnalyzerDb>& db)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // operator[] creates the entry for a new id, or returns the existing one if the id was never
    // reported removed.
    Analyzer_t& analyzer = m_Analyzers[db->GetId()];
    if (analyzer.db)
    {
        // An analyser of the same id that was never reported removed: let it go first.
        Detach(analyzer);
        analyzer.db->UnsubscribeAnalyzedUid(Zu::MakeFunctor<&TsAnalyzerAttachment::UpdateAnalyzedUid>(this));
    }
    // The reset clears applied route and uid, so Attach below treats the analyser as waiting.
    analyzer = Analyzer_t();
    analyzer.db = db;
    analyzer.wantedUid = db->GetAnalyzedUid();
    db->SubscribeAnalyzedUid(Zu::MakeFunctor<&TsAnalyzerAttachment::UpdateAnalyzedUid>(this));
    Attach(analyzer);
}

void TsAnalyzerAttachment::TsAnalyzerRemoved(const std::shared_ptr<TsAnalyzerDb>& db)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Analyzers.find(db->GetId());
    // A removal for a db that is no longer the one stored under its id is ignored, so a late
    // removal cannot drop an analyser that was re-added.
    if (found == m_Analyzers.end() || found->second.db != db)
    {
        return;
    }
    db->UnsubscribeAnalyzedUid(Zu::MakeFunctor<&TsAnalyzerAttachment::UpdateAnalyzedUid>(this));
    Detach(found->second);
    m_Analyzers.erase(found);
}

void TsAnalyzerAttachment::Attach(Analyzer_t& analyzer)
{
    // Already attached analysers, and those with no wanted uid, are left as they are. This makes
    // AttachWaiting safe to call on everyone.
    if (!analyzer.appliedRoute.empty() || analyzer.wantedUid.empty())
    {
        return;
    }
    // The route applied last among those naming the endpoint.
    const Route_t* chosen = nullptr;
    const std::string* chosenId = nullptr;
    for (const auto& entry : m_Routes)
    {
        // Order is unique per apply, so there are no ties. For example, routes with orders 2 and 5
        // that both name the uid give the one with 5.
        if (entry.second.Names(analyzer.wantedUid) && (chosen == nullptr || entry.second.order > chosen->order))
        {
            chosen = &entry.second;
            chosenId = &entry.first;
        }
    }
    if (chosen == nullptr)
    {
        return;
    }
    const std::string& uid = analyzer.wantedUid;
    if (IsTsSourceKind(TsAnalyzerUid::Kind(uid)))
    {
        chosen->taps.SubscribeSource(uid, Zu::MakeFunctor<&TsAnalyzerDb::SendPacket>(analyzer.db.get()));
    }
    else
    {
        chosen->taps.SubscribeOutput(Zu::MakeFunctor<&TsAnalyzerDb::SendPacketTs>(analyzer.db.get()));
    }
    // The uid and route id are recorded so Detach can undo exactly this subscription later.
    analyzer.appliedUid = uid;
    analyzer.appliedRoute = *chosenId;
    m_Logger.Debug("Subscribe ts packet(" + uid + ") to the TS analyzer.", "", "", Logger::SEVERITY_DEBUG, "");
}

void TsAnalyzerAttachment::Detach(Analyzer_t& analyzer)
{
    if (analyzer.appliedRoute.empty())
    {
        return;
    }
    // A copy, because appliedUid is cleared before it is used to unsubscribe.
    const std::string uid = analyzer.appliedUid;
    auto route = m_Routes.find(analyzer.appliedRoute);
    // The fields are cleared before the lookup result is used, so the analyser counts as
    // unattached even when its route is already gone.
    analyzer.appliedUid.clear();
    analyzer.appliedRoute.clear();
    if (route == m_Routes.end())
    {
        return;
    }
    if (IsTsSourceKind(TsAnalyzerUid::Kind(uid)))
    {
        route->second.taps.UnsubscribeSource(uid, Zu::MakeFunctor<&TsAnalyzerDb::SendPacket>(analyzer.db.get()));
    }
    else
    {
        route->second.taps.UnsubscribeOutput(Zu::MakeFunctor<&TsAnalyzerDb::SendPacketTs>(analyzer.db.get()));
    }
    m_Logger.Debug("Unsubscribe ts packet(" + uid + ") to the TS analyzer.", "", "", Logger::SEVERITY_DEBUG, "");
}

// Offers every analyser to Attach. Attached or uid-less ones return immediately.
void TsAnalyzerAttachment::AttachWaiting()
{
    for (auto& entry : m_Analyzers)
    {
        Attach(entry.second);
    }
}
