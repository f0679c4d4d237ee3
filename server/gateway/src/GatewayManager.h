#ifndef GATEWAY_MANAGER_H
#define GATEWAY_MANAGER_H

// The owner of routing in the server: one endpoint manager per kind of the catalogue it is given
// (EndpointKinds), built with the server context, and one Gateway per route id of "RouteStream",
// created on the route's first record, updated by every later one and destroyed when the route
// is deleted. (The raw-Ethernet outputs of interfaces named at run time, VLANs included, are
// the server's: InterfaceOutputs follows the interface records.)
//
// Stream handlers run on the stream reader's thread. A batch keeps the last event of each id
// (a delete that comes last deletes) and applies the ids in ascending order. m_Mutex (not
// recursive) guards the routes and the maps beside them for the whole of each route operation.
//
// The transport-stream analysers follow the routes: each analyser takes the packets of the
// source or destination it names as soon as a route names that endpoint (TsAnalyzerAttachment,
// told of every route change under m_Mutex).
//
// The stream reader has no way to unregister: the owner stops it before destroying this object.

#include "EndpointKinds.h"
#include "EndpointManagers.h"
#include "Gateway.h"

#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"
#include "ServerContext.h"
#include "TsAnalyzerAttachment.h"
#include "TsAnalyzerManager.h"

#include "Logger.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include "network-interface-status-event.pb.h"
#include "route-event.pb.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class RedisAccess;

class GatewayManager
{
public:
    // Builds the manager of every kind in the catalogue's order, then registers the route
    // handler; when the stream reader is running it receives the stream's history at once.
    // Without an analyser manager (the default, for programs that run routes only) no analyser
    // is attached.
    GatewayManager(ServerContext& context, const EndpointKinds& kinds,
                   std::shared_ptr<TsAnalyzerManager> tsAnalyzerManager = std::shared_ptr<TsAnalyzerManager>());
    ~GatewayManager();

    GatewayManager(const GatewayManager&) = delete;
    GatewayManager& operator=(const GatewayManager&) = delete;

    // The endpoint managers by record kind. Each kind's manager registers here when it is
    // created; routes naming a kind without one log it as unsupported.
    EndpointManagers& GetEndpointManagers()
    {
        return m_EndpointManagers;
    }

    void GatewayEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    void SetGateway(const QorProto::RouteEvent& event);
    void DeleteGateway(const std::string& id);

    // The route of an id, or empty.
    std::shared_ptr<Gateway> GetGateway(const std::string& id);
    std::vector<std::string> GetGatewayIds();
    // The route that last named the source or destination of the uid, or empty.
    std::string GetEndpointRoute(const std::string& uid);


private:
    static Gateway::EndpointMap_t BuildEndpointMap(const google::protobuf::RepeatedPtrField<GlobalId>& ids);
    // Every source and destination uid of a route record.
    static std::vector<std::string> RouteUids(const QorProto::Route& route);
    // The same, of the record the route last took (the one it was given is not kept).
    static std::vector<std::string> GatewayUids(const Gateway& gateway);
    // The uids less the destinations the route waits for (another route feeds them): an
    // analyser of such a destination follows the route that feeds it.
    static std::vector<std::string> FedUids(const Gateway& gateway, const std::vector<std::string>& uids);
    // Under m_Mutex: once a destination was let go, the routes waiting for one ask again.
    void OfferFreedDestinations();

    RedisAccess& m_RedisAccess;
    RedisStreamPub& m_RedisStreamPub;
    Zu::CSchedule& m_Schedule;
    // The manager outlives the attachment, which holds it by reference.
    std::shared_ptr<TsAnalyzerManager> m_pTsAnalyzerManager;
    std::unique_ptr<TsAnalyzerAttachment> m_pTsAnalyzerAttachment;
    // The endpoint managers of each kind, in the catalogue's order, ahead of the registry that
    // routes reach them through.
    std::vector<std::unique_ptr<EndpointKindManager>> m_KindManagers;
    EndpointManagers m_EndpointManagers;
    std::map<std::string, std::shared_ptr<Gateway>> m_Gateways;
    std::map<std::string, std::string> m_EndpointRoutes;
    std::mutex m_Mutex;
    // Routes that name a destination another route feeds.
    std::set<std::string> m_WaitingRoutes;
    uint64_t m_SeenDestinationReleases = 0;
    Logger m_Logger;
};

#endif
