#ifndef TS_ANALYZER_ATTACHMENT_H
#define TS_ANALYZER_ATTACHMENT_H

// Connects each analyser to the packets of the source or destination it names, through the
// route that names that endpoint. The route manager owns one and tells it about its routes:
//
//   RouteChanging(routeId, uids)        before a route record is applied to an existing route
//                                       (uids: every source and destination uid of the new
//                                       record); analysers on endpoints the route drops are
//                                       detached while the route still holds those endpoints;
//   RouteApplied(routeId, route, uids)  after the route holds its endpoints: analysers waiting
//                                       for one of them are attached;
//   RouteRemoved(routeId)               before a route is deleted: its analysers are detached
//                                       and the route is let go.
//
// A Route is any class with the members
//   void SubscribeSourceTsPacket(const std::string& uid, const SourcePacketFunctor_t&);
//   void UnsubscribeSourceTsPacket(const std::string& uid, const SourcePacketFunctor_t&);
//   void SubscribeTsPacket(const OutputPacketFunctor_t&);
//   void UnsubscribeTsPacket(const OutputPacketFunctor_t&);
// (the source endpoint's own packets, and the route's transport-stream output). It is kept
// alive here from RouteApplied to RouteRemoved, so every subscription can always be taken back.
//
// A source of one of the six transport-stream source kinds is analysed on the packets the
// source delivers (TsAnalyzerDb::SendPacket); any other uid, a destination in particular, on
// the transport-stream output of the route that names it (TsAnalyzerDb::SendPacketTs). When
// several routes name an endpoint, the one applied last is used; an analyser moves to another
// route only when the one it uses stops naming the endpoint.
//
// Analysers are followed from the moment they are created, whatever their number: the analyser
// manager tells this object of every analyser created and deleted, and each analyser tells it
// when its record names another endpoint. A deleted analyser is detached before it is stopped.
//
// Locks: one mutex of its own, taken after the analyser manager's (the analyser calls arrive
// under it) and after the route manager's (the route calls arrive under it); it is never held
// while taking either. Route subscriptions are changed with it held, so a route's packet
// delivery must not take it (it does not: the analyser's packet path takes no lock of this
// object, the analyser manager or the route manager).

#include "TsAnalyzerManager.h"

#include "Logger.h"

#include "QorTsPacket.h"
#include "ZuFunctor.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RedisAccess;

class TsAnalyzerAttachment : private TsAnalyzerObserver
{
public:
    typedef Zu::CFunctor<void(const Qor::TsPacket&)> SourcePacketFunctor_t;
    typedef Zu::CFunctor<void(const Qor::TsPacket&, unsigned long)> OutputPacketFunctor_t;

    // The subscriptions a route offers, type-erased: the route itself and one plain function per
    // subscription (every route keeps one of these, so it is two words and four pointers, with
    // no allocation of its own).
    struct RouteTaps_t
    {
        std::shared_ptr<void> route;
        void (*subscribeSource)(void*, const std::string&, const SourcePacketFunctor_t&) = nullptr;
        void (*unsubscribeSource)(void*, const std::string&, const SourcePacketFunctor_t&) = nullptr;
        void (*subscribeOutput)(void*, const OutputPacketFunctor_t&) = nullptr;
        void (*unsubscribeOutput)(void*, const OutputPacketFunctor_t&) = nullptr;

        void SubscribeSource(const std::string& uid, const SourcePacketFunctor_t& functor) const
        {
            subscribeSource(route.get(), uid, functor);
        }
        void UnsubscribeSource(const std::string& uid, const SourcePacketFunctor_t& functor) const
        {
            unsubscribeSource(route.get(), uid, functor);
        }
        void SubscribeOutput(const OutputPacketFunctor_t& functor) const
        {
            subscribeOutput(route.get(), functor);
        }
        void UnsubscribeOutput(const OutputPacketFunctor_t& functor) const
        {
            unsubscribeOutput(route.get(), functor);
        }
    };

    template<class Route>
    static RouteTaps_t TapsOf(const std::shared_ptr<Route>& route)
    {
        RouteTaps_t taps;
        taps.route = route;
        taps.subscribeSource = [](void* r, const std::string& uid, const SourcePacketFunctor_t& functor) {
            static_cast<Route*>(r)->SubscribeSourceTsPacket(uid, functor);
        };
        taps.unsubscribeSource = [](void* r, const std::string& uid, const SourcePacketFunctor_t& functor) {
            static_cast<Route*>(r)->UnsubscribeSourceTsPacket(uid, functor);
        };
        taps.subscribeOutput = [](void* r, const OutputPacketFunctor_t& functor) {
            static_cast<Route*>(r)->SubscribeTsPacket(functor);
        };
        taps.unsubscribeOutput = [](void* r, const OutputPacketFunctor_t& functor) {
            static_cast<Route*>(r)->UnsubscribeTsPacket(functor);
        };
        return taps;
    }

    // Registers with the analyser manager, which must outlive this object.
    TsAnalyzerAttachment(RedisAccess& redis, TsAnalyzerManager& analyzers);
    // Detaches every analyser and lets every route go.
    ~TsAnalyzerAttachment();

    TsAnalyzerAttachment(const TsAnalyzerAttachment&) = delete;
    TsAnalyzerAttachment& operator=(const TsAnalyzerAttachment&) = delete;

    void RouteChanging(const std::string& routeId, const std::vector<std::string>& uids);
    template<class Route>
    void RouteApplied(const std::string& routeId, const std::shared_ptr<Route>& route,
                      const std::vector<std::string>& uids)
    {
        ApplyRoute(routeId, TapsOf(route), uids);
    }
    void ApplyRoute(const std::string& routeId, const RouteTaps_t& taps, const std::vector<std::string>& uids);
    void RouteRemoved(const std::string& routeId);

    // An analyser's record names a new endpoint (the analysed-uid callback given to every
    // analyser). An empty uid, or one no route names, leaves it detached.
    void UpdateAnalyzedUid(const std::string& analyzerId, const std::string& uid);

    // The uid the analyser takes packets from, empty while it is detached.
    std::string GetAttachedUid(const std::string& analyzerId);

    // True for the kinds whose packets are taken from the source endpoint itself.
    static bool IsTsSourceKind(const std::string& kind);

private:
    struct Analyzer_t
    {
        std::shared_ptr<TsAnalyzerDb> db;
        std::string wantedUid;
        // Empty while detached.
        std::string appliedUid;
        std::string appliedRoute;
    };

    struct Route_t
    {
        RouteTaps_t taps;
        // Sorted, without repeats.
        std::vector<std::string> uids;
        uint64_t order = 0;

        bool Names(const std::string& uid) const
        {
            return std::binary_search(uids.begin(), uids.end(), uid);
        }
    };

    void TsAnalyzerAdded(const std::shared_ptr<TsAnalyzerDb>& analyzer) override;
    void TsAnalyzerRemoved(const std::shared_ptr<TsAnalyzerDb>& analyzer) override;

    // Under m_Mutex.
    void Attach(Analyzer_t& analyzer);
    void Detach(Analyzer_t& analyzer);
    void AttachWaiting();

    TsAnalyzerManager& m_Manager;
    std::mutex m_Mutex;
    std::map<std::string, Analyzer_t> m_Analyzers;
    std::map<std::string, Route_t> m_Routes;
    uint64_t m_RouteOrder;
    Logger m_Logger;
};

#endif
