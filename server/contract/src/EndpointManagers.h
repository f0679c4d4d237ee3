#ifndef ENDPOINT_MANAGERS_H
#define ENDPOINT_MANAGERS_H

// The endpoint managers as the routes see them: per record kind ("MpegIpSource",
// "SrtDestination", ...) the manager's Add and Remove. The route manager registers each
// manager it owns under its kind; routes obtain their endpoints here by kind and id and give
// them back here.
//
// One endpoint record may be used by several routes at once. The manager is told to drop its
// reference (Remove) only when the last route that obtained the endpoint gives it back, so an
// endpoint that is still routed stays known to its manager and keeps following its
// configuration records.
//
// Each kind is registered with its media form, read off the record type its manager's Add
// returns (EndpointForm.h): routes wire an endpoint by the form of its kind.
//
// A kind without a registered manager gives no endpoint. All operations run on the
// configuration thread; the registry's lock only keeps a registration from racing a look-up.

#include "EndpointForm.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

class EndpointManagers
{
public:
    typedef std::function<std::shared_ptr<Receive>(const std::string& id, const std::string& label)> AddReceive_f;
    typedef std::function<std::shared_ptr<Transmit>(const std::string& id, const std::string& label)> AddTransmit_f;
    typedef std::function<void(const std::string& id)> Remove_f;

    EndpointManagers() = default;
    EndpointManagers(const EndpointManagers&) = delete;
    EndpointManagers& operator=(const EndpointManagers&) = delete;

    // A later registration of a kind replaces the earlier one.
    void RegisterReceiveKind(const std::string& kind, MediaForm_e form, AddReceive_f add, Remove_f remove);
    void RegisterTransmitKind(const std::string& kind, MediaForm_e form, AddTransmit_f add, Remove_f remove);

    // A manager with `Add(id, label)` returning a shared pointer to a Receive (or Transmit)
    // and `Remove(id)`. The manager must outlive the registry's use of it.
    template<class Manager>
    void RegisterReceiveManager(const std::string& kind, Manager& manager)
    {
        typedef typename Endpoint<Manager>::type Record_t;
        static_assert(DirectionOf<Record_t>() == ENDPOINT_DIRECTION_SOURCE, "the manager's records are not sources");
        RegisterReceiveKind(
            kind, MediaFormOf<Record_t>(),
            [&manager](const std::string& id, const std::string& label) -> std::shared_ptr<Receive> {
                return manager.Add(id, label);
            },
            [&manager](const std::string& id) { manager.Remove(id); });
    }

    template<class Manager>
    void RegisterTransmitManager(const std::string& kind, Manager& manager)
    {
        typedef typename Endpoint<Manager>::type Record_t;
        static_assert(DirectionOf<Record_t>() == ENDPOINT_DIRECTION_DESTINATION,
                      "the manager's records are not destinations");
        RegisterTransmitKind(
            kind, MediaFormOf<Record_t>(),
            [&manager](const std::string& id, const std::string& label) -> std::shared_ptr<Transmit> {
                return manager.Add(id, label);
            },
            [&manager](const std::string& id) { manager.Remove(id); });
    }

    bool HasReceiveKind(const std::string& kind) const;
    bool HasTransmitKind(const std::string& kind) const;
    // The media form of a registered kind; MEDIA_FORM_NONE for a kind without a manager.
    MediaForm_e GetForm(const std::string& kind) const;

    // The live endpoint of the kind and id from its manager, or empty (no manager for the kind,
    // or the manager gave none). Each endpoint obtained is given back with Release once.
    std::shared_ptr<Receive> AddReceive(const std::string& kind, const std::string& id, const std::string& label);
    std::shared_ptr<Transmit> AddTransmit(const std::string& kind, const std::string& id, const std::string& label);
    // Gives back one use of the endpoint; the last one tells its manager.
    void Release(const std::string& kind, const std::string& id);

    // Routes that hold the endpoint of the uid.
    unsigned int GetUseCount(const std::string& uid) const;

    // One route feeds a destination: a second stream into it would interleave two streams'
    // packets. True when the destination of the uid is free or already the route's (it is the
    // route's from then on); false, with the feeding route in `feeder`, when another route feeds
    // it.
    bool ClaimDestination(const std::string& uid, const std::string& routeId, std::string& feeder);
    // The route lets the destination go (nothing when it did not feed it).
    void ReleaseDestination(const std::string& uid, const std::string& routeId);
    // The route feeding the destination, or empty.
    std::string GetDestinationFeeder(const std::string& uid) const;
    // Counts every destination let go, so a route waiting for one knows when to ask again.
    uint64_t GetDestinationReleases() const;

    // Forgets every registration (the managers are about to go).
    void Clear();

private:
    void SetForm(const std::string& kind, MediaForm_e form);

    // The record type a manager's Add hands out.
    template<class Manager>
    struct Endpoint
    {
        typedef typename std::decay<decltype(*std::declval<Manager&>().Add(std::string(), std::string()))>::type type;
    };

    struct Kind_t
    {
        AddReceive_f m_AddReceive;
        AddTransmit_f m_AddTransmit;
        Remove_f m_Remove;
    };

    mutable std::recursive_mutex m_Mutex;
    std::map<std::string, Kind_t> m_Kinds;
    // The forms have a lock of their own that is never held while a manager runs: routes ask for
    // them under their own locks, while m_Mutex is held across managers' Add and Remove.
    mutable std::mutex m_FormMutex;
    std::map<std::string, MediaForm_e> m_Forms;
    std::map<std::string, unsigned int> m_Uses;
    std::map<std::string, std::string> m_DestinationFeeders;
    uint64_t m_DestinationReleases = 0;
};

#endif
