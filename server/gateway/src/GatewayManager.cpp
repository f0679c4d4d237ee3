/*
 * Keeps one Gateway per route record read from the route stream: it creates the route on its first
 * record, applies every later record to it and drops it on a delete. The constructor builds one
 * manager per endpoint kind and registers each with m_EndpointManagers, which every route draws
 * its endpoints from. It then attaches the analysers and subscribes to the stream. Each batch goes
 * through GatewayEvent to SetGateway or DeleteGateway, which run under m_Mutex and keep
 * m_EndpointRoutes (uid to route id) and m_WaitingRoutes current. OfferFreedDestinations hands
 * destinations that one route freed to the routes waiting for them, and runs only when the
 * managers' release counter has moved.
 */
#include "GatewayManager.h"

#include "CommonEnums.h"
#include "StreamEventBatch.h"
#include "Uid.h"

#include "RedisAccess.h"

#include "QorStreams.h"

#include <malloc.h>

#include "ZuThread.h"

#include <algorithm>
#include <iterator>

namespace
{
const char* const SET_GATEWAY_EVENT = "Set Gateway event.";
const char* const DELETE_GATEWAY_EVENT = "Delete Gateway event.";
} // namespace

GatewayManager::GatewayManager(ServerContext& context, const EndpointKinds& kinds,
                               std::shared_ptr<TsAnalyzerManager> tsAnalyzerManager)
    : m_RedisAccess(context.redis)
    , m_RedisStreamPub(context.streamPub)
    , m_Schedule(context.schedule)
    , m_pTsAnalyzerManager(std::move(tsAnalyzerManager))
    , m_Logger("tsgateway.manager", context.redis)
{
    // One kind manager per entry of kinds, in the order given; the destructor drops them in the
    // reverse order.
    for (const EndpointKind_t& kind : kinds.Get())
    {
        m_KindManagers.push_back(kind.create(context));
        m_KindManagers.back()->RegisterWith(m_EndpointManagers);
    }
    // Before the routes arrive, so none is missed.
    if (m_pTsAnalyzerManager)
    {
        m_pTsAnalyzerAttachment.reset(new TsAnalyzerAttachment(m_RedisAccess, *m_pTsAnalyzerManager));
    }
    // Registered last, after the managers and the analyser attachment exist, so any route record
    // delivered on the stream finds them.
    m_RedisStreamPub.RegisterSubscriberCallback(
        QorWire::ROUTE_STREAM, [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            GatewayEvent(stream, items);
        });
}

GatewayManager::~GatewayManager()
{
    // The analysers let go of the routes first, while every route still exists. Not under
    // m_Mutex: this takes the analyser manager's lock, which never nests inside the route
    // manager's.
    m_pTsAnalyzerAttachment.reset();
    // The routes go while every endpoint manager still exists: they give their endpoints back.
    std::map<std::string, std::shared_ptr<Gateway>> gateways;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The routes are moved out under the lock and destroyed after it is released, before
        // m_EndpointManagers.Clear(); the uid-to-route index goes with them.
        gateways.swap(m_Gateways);
        m_EndpointRoutes.clear();
    }
    gateways.clear();
    m_EndpointManagers.Clear();
    // The managers go in reverse order of creation.
    while (!m_KindManagers.empty())
    {
        m_KindManagers.pop_back();
    }
}

void GatewayManager::GatewayEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    typedef StreamEventBatch<QorProto::RouteEvent> Batch_t;
    // Collect gives the batch as (route id, event) entries; an entry without a payload is a
    // deletion of that route id.
    const Batch_t::Events_t events = Batch_t::Collect(items, stream, m_Logger);
    bool deleted = false;
    for (const auto& entry : events)
    {
        if (Batch_t::HasPayload(entry.second))
        {
            m_Logger.Debug(SET_GATEWAY_EVENT, "", "", Logger::SEVERITY_DEBUG, "");
            SetGateway(entry.second);
        }
        else
        {
            m_Logger.Debug(DELETE_GATEWAY_EVENT, "", "", Logger::SEVERITY_DEBUG, "");
            DeleteGateway(entry.first);
            deleted = true;
        }
    }
    if (deleted)
    {
        // What the deleted routes held goes back to the system, not only to the allocator:
        // a server that had many routes once does not keep their memory for good.
        malloc_trim(0);
    }
}

// Keys each GlobalId by GetUid(type, id) and skips those with an empty type or id. Two GlobalIds
// with the same type and id collapse into one entry: sources [{srt,a},{srt,a},{udp,""}] give a
// single entry.
Gateway::EndpointMap_t GatewayManager::BuildEndpointMap(const google::protobuf::RepeatedPtrField<GlobalId>& ids)
{
    Gateway::EndpointMap_t endpoints;
    for (const GlobalId& globalId : ids)
    {
        if (globalId.type().empty() || globalId.id().empty())
        {
            continue;
        }
        endpoints[GetUid(globalId.type(), globalId.id())] = Gateway::EndpointRef_t{globalId.type(), globalId.id()};
    }
    return endpoints;
}

void GatewayManager::SetGateway(const QorProto::RouteEvent& event)
{
    const std::string id = event.id();
    const QorProto::Route& route = event.payload();
    const std::string& label = route.label();

    std::lock_guard<std::mutex> lock(m_Mutex);
    // operator[] inserts an empty pointer for an unknown id, so the first record creates the route
    // with its label and later records reuse it.
    std::shared_ptr<Gateway>& gateway = m_Gateways[id];
    if (!gateway)
    {
        gateway = std::make_shared<Gateway>(m_RedisAccess, m_Schedule, m_EndpointManagers, label, id);
    }

    const Gateway::EndpointMap_t sources = BuildEndpointMap(route.sourceids());
    const Gateway::EndpointMap_t destinations = BuildEndpointMap(route.destinationids());
    // Each uid the record names maps to this route; a uid named by two routes maps to whichever
    // route's record came last.
    for (const auto& source : sources)
    {
        m_EndpointRoutes[source.first] = id;
    }
    for (const auto& destination : destinations)
    {
        m_EndpointRoutes[destination.first] = id;
    }

    // Sources first, then destinations, each in uid order.
    const std::vector<std::string> uids = RouteUids(route);
    if (m_pTsAnalyzerAttachment)
    {
        // Analysers on endpoints the route drops let go while the route still holds them.
        m_pTsAnalyzerAttachment->RouteChanging(id, uids);
    }

    // Lists, roles and triggers are all stored before SetActiveController and UpdateOp act on
    // them. SetActiveController is passed true only when the primary or backup uid changed.
    gateway->SetLabel(label);
    gateway->SetSources(sources);
    gateway->SetDestinations(destinations);
    gateway->SetTsOutputBitrate(route.tsoutputbitrate());
    const bool primaryChanged =
        gateway->SetPrimaryUid(GetUid(route.primarysourceid().type(), route.primarysourceid().id()));
    const bool backupChanged = gateway->SetBackupUid(GetUid(route.backupsourceid().type(), route.backupsourceid().id()));
    gateway->SetFailoverTrigger(Common::Translate(route.switchon()));
    gateway->SetRestoreTrigger(Common::Translate(route.restoreon()));
    gateway->SetSwitchover(static_cast<int>(route.switchover()));
    gateway->SetActiveController(primaryChanged || backupChanged);
    // The analysers are told after UpdateOp, and FedUids leaves out the destinations this route is
    // still waiting for.
    gateway->UpdateOp();
    if (m_pTsAnalyzerAttachment)
    {
        m_pTsAnalyzerAttachment->RouteApplied(id, gateway, FedUids(*gateway, uids));
    }

    // A new route starts from no request, so a first record with a time switches once.
    if (gateway->StoreManualSwitchAt(route.manualswitchat().seconds(), route.manualswitchat().nanos()))
    {
        gateway->ManualSwitchSource();
    }
    // A route that names a destination another route feeds is remembered here, so
    // OfferFreedDestinations can hand that destination over later.
    if (gateway->HasWaitingDestinations())
    {
        m_WaitingRoutes.insert(id);
    }
    // Runs after every record, because this record may have dropped destinations that other routes
    // are waiting for.
    OfferFreedDestinations();
}

std::vector<std::string> GatewayManager::RouteUids(const QorProto::Route& route)
{
    std::vector<std::string> uids;
    for (const auto& source : BuildEndpointMap(route.sourceids()))
    {
        uids.push_back(source.first);
    }
    for (const auto& destination : BuildEndpointMap(route.destinationids()))
    {
        uids.push_back(destination.first);
    }
    return uids;
}

std::vector<std::string> GatewayManager::GatewayUids(const Gateway& gateway)
{
    std::vector<std::string> uids;
    for (const auto& source : gateway.GetSources())
    {
        uids.push_back(source.first);
    }
    for (const auto& destination : gateway.GetDestinations())
    {
        uids.push_back(destination.first);
    }
    return uids;
}

// Keeps the order of uids and drops each one the route lists as waiting.
std::vector<std::string> GatewayManager::FedUids(const Gateway& gateway, const std::vector<std::string>& uids)
{
    const std::vector<std::string> waiting = gateway.GetWaitingDestinations();
    std::vector<std::string> fed;
    for (const std::string& uid : uids)
    {
        if (std::find(waiting.begin(), waiting.end(), uid) == waiting.end())
        {
            fed.push_back(uid);
        }
    }
    return fed;
}

void GatewayManager::OfferFreedDestinations()
{
    // The managers count destination releases. If the count is unchanged since the last call, say
    // 3 then 3, nothing was freed and no route is visited. If it moves to 4, every waiting route
    // tries TakeWaitingDestinations.
    const uint64_t releases = m_EndpointManagers.GetDestinationReleases();
    if (releases == m_SeenDestinationReleases)
    {
        return;
    }
    m_SeenDestinationReleases = releases;
    for (auto waiting = m_WaitingRoutes.begin(); waiting != m_WaitingRoutes.end();)
    {
        // A waiting route that has since been deleted is dropped from the set.
        auto gateway = m_Gateways.find(*waiting);
        if (gateway == m_Gateways.end())
        {
            waiting = m_WaitingRoutes.erase(waiting);
            continue;
        }
        // The analysers are told again only when the route actually took a destination, with the
        // uids it now feeds.
        if (gateway->second->TakeWaitingDestinations() && m_pTsAnalyzerAttachment)
        {
            m_pTsAnalyzerAttachment->RouteApplied(gateway->first, gateway->second,
                                                  FedUids(*gateway->second, GatewayUids(*gateway->second)));
        }
        // A route stays in the set only while it still waits for at least one destination.
        waiting = gateway->second->HasWaitingDestinations() ? std::next(waiting) : m_WaitingRoutes.erase(waiting);
    }
}

void GatewayManager::DeleteGateway(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The analysers let go of the route before the erase below drops the manager's reference to
    // it.
    if (m_pTsAnalyzerAttachment)
    {
        m_pTsAnalyzerAttachment->RouteRemoved(id);
    }
    // Only the manager's reference goes here; a shared_ptr returned earlier by GetGateway keeps
    // the route alive until it is released.
    m_Gateways.erase(id);
    m_WaitingRoutes.erase(id);
    // Every uid that maps to this route is forgotten, including any endpoints its earlier records
    // named but later records dropped.
    for (auto entry = m_EndpointRoutes.begin(); entry != m_EndpointRoutes.end();)
    {
        if (entry->second == id)
        {
            entry = m_EndpointRoutes.erase(entry);
        }
        else
        {
            ++entry;
        }
    }
    // The route's destinations are free now: a route waiting for one takes it.
    OfferFreedDestinations();
}

std::shared_ptr<Gateway> GatewayManager::GetGateway(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Gateways.find(id);
    // An unknown id gives an empty pointer, just as GetEndpointRoute gives an empty string for an
    // unknown uid.
    return found != m_Gateways.end() ? found->second : std::shared_ptr<Gateway>();
}

std::vector<std::string> GatewayManager::GetGatewayIds()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> ids;
    for (const auto& gateway : m_Gateways)
    {
        ids.push_back(gateway.first);
    }
    return ids;
}

std::string GatewayManager::GetEndpointRoute(const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_EndpointRoutes.find(uid);
    return found != m_EndpointRoutes.end() ? found->second : std::string();
}
