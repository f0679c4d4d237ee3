/*
 * Runs one route. It holds the source and destination endpoints obtained from the endpoint
 * managers, hooks the active source and every destination to the route process through
 * ConnectReceive and ConnectTransmit, and chooses between a primary and a backup source.
 * SetSources and SetDestinations only record a requested configuration. UpdateOp compares it with
 * the applied one, gives back the endpoints that left outside the route's lock, obtains the added
 * ones and then re-evaluates the active source. A destination that another route already feeds
 * waits in m_WaitingTransmits until TakeWaitingDestinations claims it. Switching follows the
 * sources' sync changes through HandleTsSyncLoss, a delayed check on the schedule guarded by a
 * generation number, and manual switches; each change of the active source is published as a route
 * status event.
 */
#include "Gateway.h"

#include <algorithm>

#include "Uid.h"

#include "QorStreams.h"
#include "RedisAccess.h"

#include "route-status-event.pb.h"

#include <type_traits>

namespace
{
// Location type sent with every log line that carries the route's context; Log leaves it empty
// when withContext is false.
const char* const LOCATION_TYPE = "Route";

// Puts `functor` on one of the target's lists (`subscribe`) or takes it off (`unsubscribe`).
template<class Target, class Functor>
void Connect(bool connect, Target& target, void (Target::*subscribe)(const Functor&),
             void (Target::*unsubscribe)(const Functor&), const typename std::common_type<Functor>::type& functor)
{
    (target.*(connect ? subscribe : unsubscribe))(functor);
}

// The endpoint held under uid, or none.
template<class Map>
typename Map::mapped_type FindHeld(const Map& held, const std::string& uid)
{
    // When uid is not held this yields a default-constructed value, which for the maps of
    // shared_ptr used here is null; callers test the result before using it.
    auto found = held.find(uid);
    return found != held.end() ? found->second : typename Map::mapped_type();
}

// The list through which a source tells of its sync changes: TS sync, or the media sync of a
// source without a transport stream; null for a source that tells neither.
ConcurrentDelegate<void()>* SyncChanges(Receive* receive)
{
    // TsReceive is tested first, so an endpoint that is both a TsReceive and a MediaSync is
    // followed only through its TS sync list. IsInSync tests in the same order.
    if (TsReceive* ts = dynamic_cast<TsReceive*>(receive))
    {
        return &ts->m_TsSyncDelegate;
    }
    if (MediaSync* media = dynamic_cast<MediaSync*>(receive))
    {
        return &media->m_MediaSyncDelegate;
    }
    // Callers skip subscribing and unsubscribing on null; such a source never reports a sync
    // change.
    return nullptr;
}

// The dynamic_cast filters the map: only endpoints of kind Ts get the label, and the others are
// passed over silently.
template<class Ts, class Map>
void SetLocationLabels(const Map& held, const std::string& label)
{
    for (const auto& endpoint : held)
    {
        Ts* ts = dynamic_cast<Ts*>(endpoint.second.get());
        if (ts != nullptr)
        {
            ts->SetLocationLabel(label);
        }
    }
}

// The lists of a route that has none yet, shared by every new route.
std::shared_ptr<const Gateway::GatewayConfig_t> NoLists()
{
    // Built once and then shared. A new route's applied and requested lists start as this same
    // object, so an UpdateOp that comes before any Set call finds nothing to do.
    static const std::shared_ptr<const Gateway::GatewayConfig_t> none = std::make_shared<Gateway::GatewayConfig_t>();
    return none;
}
} // namespace

// The requested configuration starts as the applied object itself, and the triggers start as
// manual only, so nothing is obtained or switched automatically until lists and triggers are set.
Gateway::Gateway(RedisAccess& redis, Zu::CSchedule& schedule, EndpointManagers& managers, const std::string& label,
                 const std::string& id, TsRtTimestampAdjuster::Clock_f clock)
    : m_RedisAccess(redis)
    , m_Schedule(schedule)
    , m_Managers(managers)
    , m_pConfig(NoLists())
    , m_pRequestedConfig(m_pConfig)
    , m_Id(id)
    , m_RouteProcess(schedule, clock)
    , m_PacketsPerFrame(0)
    , m_Label(label)
    , m_Logger("gateway", redis)
    , m_ActiveInput(ACTIVE_INPUT_PRIMARY)
    , m_InputMutex("InputGateway")
    , m_FailoverTrigger(Common::FAILOVER_TRIGGER_MANUAL_ONLY)
    , m_RestoreTrigger(Common::RESTORE_TRIGGER_MANUAL_ONLY)
    , m_Switchover(DEFAULT_SWITCHOVER_MS)
    , m_FailoverGeneration(0)
    , m_PrimaryTsSync(false)
    , m_BackupTsSync(false)
    , m_SyncSwitchingRefusedLogged(false)
    , m_Closing(false)
{
    Log("The gateway is created successfully.");
}

Gateway::~Gateway()
{
    // No sync change may reach the route from here on, and no check may start or run: the sync
    // functors go first (a call in progress finishes meanwhile), then the pending check.
    std::vector<std::shared_ptr<Receive>> syncSources;
    Zu::CSchedule::CEvent pending;
    std::vector<Zu::CSchedule::CEvent> replaced;
    {
        InputLock lock(m_InputMutex);
        // Set first: HandleTsSyncLoss, StartFailoverDelay and RunFailoverCheck all return early
        // once it is true, so no check can be scheduled or act after this point.
        m_Closing = true;
        for (const auto& receive : m_Receives)
        {
            // Only sources that have a sync list were subscribed in CreateReceive. The shared_ptrs
            // copied here keep them alive for the unsubscribe that runs after the lock is
            // released.
            if (SyncChanges(receive.second.get()) != nullptr)
            {
                syncSources.push_back(receive.second);
            }
        }
        CancelFailoverDelay();
        // The events are copied and waited on after the lock is released. A firing check takes
        // m_InputMutex in RunFailoverCheck, so a wait made under the lock would never end.
        pending = m_FailoverEvent;
        replaced.swap(m_ReplacedFailoverEvents);
    }
    for (const auto& source : syncSources)
    {
        // Unsubscribe is given a freshly built functor for the same member and the same object as
        // the one CreateReceive subscribed.
        SyncChanges(source.get())->Unsubscribe(GetSyncFunctor());
    }
    m_Schedule.CancelAndWait(pending);
    for (const Zu::CSchedule::CEvent& event : replaced)
    {
        m_Schedule.CancelAndWait(event);
    }

    std::map<std::string, std::shared_ptr<Receive>> receives;
    std::map<std::string, std::shared_ptr<Transmit>> transmits;
    {
        InputLock lock(m_InputMutex);
        // This must come before the swap below: UnsubscribeActiveReceive finds the active uid by
        // searching m_Receives, which is empty after the swap.
        UnsubscribeActiveReceive();
        m_ActiveReceive.reset();
        receives.swap(m_Receives);
        m_WaitingTransmits.clear();
        {
            std::lock_guard<std::mutex> transmitLock(m_TransmitMutex);
            // m_TransmitMutex is taken inside m_InputMutex, the same order used in UpdateOp and
            // CreateTransmit. SetPacketsPerFrame walks m_Transmits holding only m_TransmitMutex.
            transmits.swap(m_Transmits);
        }
        for (const auto& transmit : transmits)
        {
            UnsubscribeTransmit(transmit.first, transmit.second);
        }
    }
    // Only what this route obtained goes back: an id it listed but never obtained may be
    // another route's endpoint. The endpoints go after the lock is released.
    for (const auto& receive : receives)
    {
        RemoveById(receive.first);
    }
    for (const auto& transmit : transmits)
    {
        RemoveById(transmit.first);
        // Gives back the claim made in CreateTransmit. Without this, another route's
        // ClaimDestination would keep naming this route as the feeder.
        m_Managers.ReleaseDestination(transmit.first, m_Id);
    }
    // The last references held here are dropped, so any endpoint destroyed here is destroyed
    // outside every lock.
    receives.clear();
    transmits.clear();
    Log("The gateway is deleted successfully.");
}

// Each call builds a new functor for HandleTsSyncLoss on this route. Subscribe and unsubscribe
// both take it from here, so they name the same member and object.
Gateway::SyncFunctor_t Gateway::GetSyncFunctor()
{
    return Zu::MakeFunctor<&Gateway::HandleTsSyncLoss>(this);
}

// With withContext false the line carries neither location type nor route id.
void Gateway::Log(const std::string& message, bool withContext)
{
    if (withContext)
    {
        m_Logger.Debug(message, LOCATION_TYPE, m_Id, Logger::SEVERITY_DEBUG, "");
    }
    else
    {
        m_Logger.Debug(message, "", "", Logger::SEVERITY_DEBUG, "");
    }
}

// Role uids are later compared with the keys of m_Receives, which CreateReceive builds with
// GetUid(type, id); a role matches a source only when given in that same form.
bool Gateway::SetPrimaryUid(const std::string& uid)
{
    return StoreSetting(m_PrimaryUid, uid);
}

bool Gateway::SetBackupUid(const std::string& uid)
{
    return StoreSetting(m_BackupUid, uid);
}

bool Gateway::SetFailoverTrigger(Common::FailoverTrigger_e trigger)
{
    return StoreSetting(m_FailoverTrigger, trigger);
}

bool Gateway::SetRestoreTrigger(Common::RestoreTrigger_e trigger)
{
    return StoreSetting(m_RestoreTrigger, trigger);
}

bool Gateway::SetSwitchover(int milliseconds)
{
    return StoreSetting(m_Switchover, milliseconds);
}

// An equal label returns early. Held endpoints other than TS ones keep their old label; endpoints
// obtained later read m_Label when they are created.
void Gateway::SetLabel(const std::string& label)
{
    InputLock lock(m_InputMutex);
    if (label == m_Label)
    {
        return;
    }
    m_Label = label;
    SetLocationLabels<TsReceive>(m_Receives, label);
    SetLocationLabels<TsTransmit>(m_Transmits, label);
}

void Gateway::SetSources(const EndpointMap_t& sources)
{
    SetRequested(&GatewayConfig_t::sources, sources, "Set sources.", "Source: ");
}

void Gateway::SetDestinations(const EndpointMap_t& destinations)
{
    SetRequested(&GatewayConfig_t::destinations, destinations, "Set destinations.", "Destination: ");
}

// Copy-on-write. The requested configuration is copied, one list is replaced and the pointer is
// swapped, so m_pConfig, which may be the same object, is never changed in place and UpdateOp can
// compare the two by value.
void Gateway::SetRequested(EndpointMap_t GatewayConfig_t::*list, const EndpointMap_t& endpoints,
                           const std::string& message, const std::string& prefix)
{
    InputLock lock(m_InputMutex);
    std::shared_ptr<GatewayConfig_t> requested = std::make_shared<GatewayConfig_t>(*m_pRequestedConfig);
    (*requested).*list = endpoints;
    m_pRequestedConfig = requested;
    Log(message);
    for (const auto& endpoint : endpoints)
    {
        Log(prefix + endpoint.first);
    }
}

void Gateway::SetTsOutputBitrate(uint64_t bitrate)
{
    m_RouteProcess.SetTsOutputBitrate(bitrate);
}

void Gateway::UpdateOp()
{
    // The endpoints left are kept here until they have been given back, so that none is
    // destroyed under the route's lock.
    std::vector<std::shared_ptr<Receive>> leftReceives;
    std::vector<std::shared_ptr<Transmit>> leftTransmits;
    std::vector<std::string> released;
    std::vector<std::string> releasedTransmits;
    EndpointMap_t addedSources;
    EndpointMap_t addedDestinations;
    {
        InputLock lock(m_InputMutex);
        // Nothing differs. The requested pointer becomes the applied object again, so both share
        // one object, and only the role report is refreshed; the sources are not re-evaluated.
        if (*m_pRequestedConfig == *m_pConfig)
        {
            m_pRequestedConfig = m_pConfig;
            SayWhatRolesLack();
            return;
        }
        Log("Update op.");
        for (const auto& source : GetDiffData(m_pConfig->sources, m_pRequestedConfig->sources))
        {
            auto held = m_Receives.find(source.first);
            if (held == m_Receives.end())
            {
                continue;
            }
            // The active source is disconnected before it is forgotten. Clearing m_ActiveReceive
            // leaves SetActiveController at the end to pick a new one.
            if (m_ActiveReceive && m_ActiveReceive == held->second)
            {
                UnsubscribeReceive(source.first);
                m_ActiveReceive.reset();
            }
            leftReceives.push_back(held->second);
            m_Receives.erase(held);
            released.push_back(source.first);
        }
        for (const auto& destination : GetDiffData(m_pConfig->destinations, m_pRequestedConfig->destinations))
        {
            // A destination that left while waiting on another route is simply dropped: it was
            // never claimed, so nothing goes back for it.
            m_WaitingTransmits.erase(destination.first);
            auto held = m_Transmits.find(destination.first);
            if (held == m_Transmits.end())
            {
                continue;
            }
            std::shared_ptr<Transmit> endpoint = held->second;
            {
                std::lock_guard<std::mutex> transmits(m_TransmitMutex);
                m_Transmits.erase(held);
            }
            UnsubscribeTransmit(destination.first, endpoint);
            leftTransmits.push_back(endpoint);
            released.push_back(destination.first);
            // Destinations are also listed in releasedTransmits because their claim must be given
            // back as well; sources only go back to their manager.
            releasedTransmits.push_back(destination.first);
        }
        // Both diffs are taken under the lock from the same two configurations, and they are used
        // after the lock is released.
        addedSources = GetDiffData(m_pRequestedConfig->sources, m_pConfig->sources);
        addedDestinations = GetDiffData(m_pRequestedConfig->destinations, m_pConfig->destinations);
    }

    // The route's lock is free here: a sync call in progress on a source being left may be
    // waiting for it, and the removal below waits for that call.
    for (const auto& receive : leftReceives)
    {
        ConcurrentDelegate<void()>* changes = SyncChanges(receive.get());
        if (changes != nullptr)
        {
            changes->Unsubscribe(GetSyncFunctor());
        }
    }
    for (const std::string& uid : released)
    {
        RemoveById(uid);
    }
    for (const std::string& uid : releasedTransmits)
    {
        m_Managers.ReleaseDestination(uid, m_Id);
    }
    leftReceives.clear();
    leftTransmits.clear();

    // CreateReceive also returns true for a source that is already held. Any true result makes
    // SetActiveController take the primary back.
    bool changed = false;
    for (const auto& source : addedSources)
    {
        if (CreateReceive(source.second.id, source.second.type))
        {
            changed = true;
        }
    }
    for (const auto& destination : addedDestinations)
    {
        // The result is not needed here: a destination refused for now is kept in
        // m_WaitingTransmits.
        CreateTransmit(destination.second.id, destination.second.type);
    }

    InputLock lock(m_InputMutex);
    // Applied only after creation has been tried. A source or destination that failed counts as
    // applied anyway, so the next UpdateOp does not retry it unless the lists change again.
    m_pConfig = m_pRequestedConfig;
    // m_InputMutex is taken again inside SetActiveController while this lock is held, here and in
    // HandleTsSyncLoss, so the route relies on that mutex admitting re-entry by the same thread.
    SetActiveController(changed);
    SayWhatRolesLack();
}

bool Gateway::CreateReceive(const std::string& id, const std::string& type)
{
    const std::string uid = GetUid(type, id);
    std::string label;
    {
        InputLock lock(m_InputMutex);
        // The count is tested before the held check. With two sources held, even a uid that is
        // already held returns false here, not true.
        if (m_Receives.size() > 1)
        {
            Log("Only two receives are supported at this time.");
            return false;
        }
        if (m_Receives.count(uid) != 0)
        {
            return true;
        }
        // The label is copied and the lock is released before AddReceive runs; a SetLabel made
        // meanwhile is not seen by this endpoint.
        label = m_Label;
    }
    std::shared_ptr<Receive> endpoint = m_Managers.AddReceive(type, id, label);
    if (!endpoint)
    {
        Log("Unsupported receive type: " + type, false);
        return false;
    }
    {
        InputLock lock(m_InputMutex);
        // emplace keeps an existing entry. If the same uid was stored while the lock was free, the
        // endpoint just obtained is not stored.
        m_Receives.emplace(uid, endpoint);
    }
    ConcurrentDelegate<void()>* changes = SyncChanges(endpoint.get());
    if (changes != nullptr)
    {
        // Subscribed only after the endpoint is in m_Receives, so a sync change that arrives at
        // once can already find it through GetPrimaryReceive or GetBackupReceive.
        changes->Subscribe(GetSyncFunctor());
    }
    return true;
}

bool Gateway::CreateTransmit(const std::string& id, const std::string& type)
{
    const std::string uid = GetUid(type, id);
    std::string label;
    {
        InputLock lock(m_InputMutex);
        if (m_Transmits.count(uid) != 0)
        {
            return true;
        }
        label = m_Label;
    }
    std::string feeder;
    // A refusal means another route feeds uid, and that route's id comes back in feeder for the
    // log line below.
    if (!m_Managers.ClaimDestination(uid, m_Id, feeder))
    {
        InputLock lock(m_InputMutex);
        // The log line is written only on the first refusal. A retry from TakeWaitingDestinations
        // finds the entry already there and stays quiet.
        if (m_WaitingTransmits.emplace(uid, EndpointRef_t{type, id}).second)
        {
            Log("The destination " + uid + " is fed by route " + feeder + ": route " + m_Id +
                " does not take it while that route feeds it.");
        }
        return false;
    }
    std::shared_ptr<Transmit> endpoint = m_Managers.AddTransmit(type, id, label);
    if (!endpoint)
    {
        // The claim just made is given back when the manager cannot supply the endpoint, so the
        // destination is not left claimed by a route that holds nothing for it.
        m_Managers.ReleaseDestination(uid, m_Id);
        Log("Unsupported transmit type: " + type, false);
        return false;
    }
    InputLock lock(m_InputMutex);
    {
        std::lock_guard<std::mutex> transmits(m_TransmitMutex);
        m_Transmits.emplace(uid, endpoint);
    }
    // Hooked to the route process under the lock and after the map holds it, so a
    // SetPacketsPerFrame running at the same time reaches it either way.
    SubscribeTransmit(uid, endpoint);
    if (m_WaitingTransmits.erase(uid) != 0)
    {
        Log("Route " + m_Id + " feeds the destination " + uid + " now.");
    }
    return true;
}

bool Gateway::HasWaitingDestinations() const
{
    InputLock lock(m_InputMutex);
    return !m_WaitingTransmits.empty();
}

// Works on a copy: CreateTransmit takes the lock itself and erases from m_WaitingTransmits, which
// would invalidate iteration over the map.
bool Gateway::TakeWaitingDestinations()
{
    EndpointMap_t waiting;
    {
        InputLock lock(m_InputMutex);
        waiting = m_WaitingTransmits;
    }
    bool taken = false;
    for (const auto& destination : waiting)
    {
        if (CreateTransmit(destination.second.id, destination.second.type))
        {
            taken = true;
        }
    }
    return taken;
}

std::vector<std::string> Gateway::GetWaitingDestinations() const
{
    InputLock lock(m_InputMutex);
    std::vector<std::string> uids;
    for (const auto& destination : m_WaitingTransmits)
    {
        uids.push_back(destination.first);
    }
    return uids;
}

void Gateway::RemoveById(const std::string& uid)
{
    std::string type;
    std::string id;
    SplitUid(uid, type, id);
    m_Managers.Release(type, id);
}

void Gateway::ConnectReceive(const std::string& uid, bool connect)
{
    const std::string type = GetTypeFromUid(uid);
    const RouteProcess::RouteProcessType_e routeType = GetRouteProcessType(type);
    if (connect)
    {
        // Only connecting sets the receive type; disconnecting leaves the last type in place. An
        // unknown form sets ROUTE_PROCESS_TYPE_NONE before the default case logs it.
        m_RouteProcess.SetReceiveType(routeType);
    }
    switch (routeType)
    {
    case RouteProcess::ROUTE_PROCESS_TYPE_TS:
    {
        // Each case works on m_ActiveReceive, not on the endpoint named by uid. SwitchTo sets
        // m_ActiveReceive before SubscribeReceive, and the disconnecting paths run before it is
        // cleared.
        TsReceive* ts = dynamic_cast<TsReceive*>(m_ActiveReceive.get());
        if (ts != nullptr)
        {
            // A TS source reports its own packets-per-frame count, which SetPacketsPerFrame passes
            // on to every TS destination.
            Connect(connect, *ts, &TsReceive::SubscribePacketsPerFrame, &TsReceive::UnsubscribePacketsPerFrame,
                    Zu::MakeFunctor<&Gateway::SetPacketsPerFrame>(this));
            Connect(connect, *ts, &TsReceive::SubscribeSendPackets, &TsReceive::UnsubscribeSendPackets,
                    Zu::MakeFunctor<&RouteProcess::PutTsPackets>(&m_RouteProcess));
        }
        break;
    }
    case RouteProcess::ROUTE_PROCESS_TYPE_AU:
    {
        AuReceive* au = dynamic_cast<AuReceive*>(m_ActiveReceive.get());
        if (connect && au != nullptr)
        {
            // Announced before the units are hooked up, so TS destinations already have a count
            // when the first generated packets leave.
            AnnounceGeneratedPacketsPerFrame();
        }
        if (au != nullptr)
        {
            Connect(connect, *au, &AuReceive::SubscribeVideoAccessUnit, &AuReceive::UnsubscribeVideoAccessUnit,
                    Zu::MakeFunctor<&RouteProcess::PutVideoAccessUnit>(&m_RouteProcess));
            Connect(connect, *au, &AuReceive::SubscribeAudioAccessUnit, &AuReceive::UnsubscribeAudioAccessUnit,
                    Zu::MakeFunctor<&RouteProcess::PutAudioAccessUnit>(&m_RouteProcess));
            Connect(connect, *au, &AuReceive::SubscribeVideoInfo, &AuReceive::UnsubscribeVideoInfo,
                    Zu::MakeFunctor<&RouteProcess::PutVideoInfo>(&m_RouteProcess));
            Connect(connect, *au, &AuReceive::SubscribeAudioInfo, &AuReceive::UnsubscribeAudioInfo,
                    Zu::MakeFunctor<&RouteProcess::PutAudioInfo>(&m_RouteProcess));
        }
        break;
    }
    case RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP:
    {
        MediaRtpReceive* rtp = dynamic_cast<MediaRtpReceive*>(m_ActiveReceive.get());
        if (connect && rtp != nullptr)
        {
            AnnounceGeneratedPacketsPerFrame();
            m_RouteProcess.RestartSenderTime();
        }
        if (rtp != nullptr)
        {
            Connect(connect, *rtp, &MediaRtpReceive::SubscribeVideoRtpPacket,
                    &MediaRtpReceive::UnsubscribeVideoRtpPacket,
                    Zu::MakeFunctor<&RouteProcess::PutVideoRtpPacket>(&m_RouteProcess));
            Connect(connect, *rtp, &MediaRtpReceive::SubscribeVideoRtcpPacket,
                    &MediaRtpReceive::UnsubscribeVideoRtcpPacket,
                    Zu::MakeFunctor<&RouteProcess::PutVideoRtcpPacket>(&m_RouteProcess));
            Connect(connect, *rtp, &MediaRtpReceive::SubscribeAudioRtpPacket,
                    &MediaRtpReceive::UnsubscribeAudioRtpPacket,
                    Zu::MakeFunctor<&RouteProcess::PutAudioRtpPacket>(&m_RouteProcess));
            Connect(connect, *rtp, &MediaRtpReceive::SubscribeAudioRtcpPacket,
                    &MediaRtpReceive::UnsubscribeAudioRtcpPacket,
                    Zu::MakeFunctor<&RouteProcess::PutAudioRtcpPacket>(&m_RouteProcess));
        }
        break;
    }
    default:
        Log("Unsupported receive type: " + type, false);
        break;
    }
}

void Gateway::ConnectTransmit(const std::string& uid, const std::shared_ptr<Transmit>& endpoint, bool connect)
{
    const std::string type = GetTypeFromUid(uid);
    // The destination's own form picks which output of the route process it is hooked to, whatever
    // form the active source has.
    switch (GetRouteProcessType(type))
    {
    case RouteProcess::ROUTE_PROCESS_TYPE_TS:
    {
        TsTransmit* ts = dynamic_cast<TsTransmit*>(endpoint.get());
        if (ts != nullptr)
        {
            if (connect)
            {
                // Under the lock of SetPacketsPerFrame: the destination gets the source's latest
                // count, whichever of the two runs first.
                std::lock_guard<std::mutex> transmits(m_TransmitMutex);
                ts->SetPacketsPerFrame(m_PacketsPerFrame);
            }
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeTsPackets, &RouteProcess::UnsubscribeTsPackets,
                    Zu::MakeFunctor<&TsTransmit::SendPacketsTs>(ts));
        }
        break;
    }
    case RouteProcess::ROUTE_PROCESS_TYPE_AU:
    {
        AuTransmit* au = dynamic_cast<AuTransmit*>(endpoint.get());
        if (au != nullptr)
        {
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeVideoAccessUnit,
                    &RouteProcess::UnsubscribeVideoAccessUnit, Zu::MakeFunctor<&AuTransmit::PutVideoAccessUnit>(au));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeAudioAccessUnit,
                    &RouteProcess::UnsubscribeAudioAccessUnit, Zu::MakeFunctor<&AuTransmit::PutAudioAccessUnit>(au));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeVideoInfo, &RouteProcess::UnsubscribeVideoInfo,
                    Zu::MakeFunctor<&AuTransmit::PutVideoInfo>(au));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeAudioInfo, &RouteProcess::UnsubscribeAudioInfo,
                    Zu::MakeFunctor<&AuTransmit::PutAudioInfo>(au));
        }
        break;
    }
    case RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP:
    {
        MediaRtpTransmit* rtp = dynamic_cast<MediaRtpTransmit*>(endpoint.get());
        if (rtp != nullptr)
        {
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeVideoRtpPacket,
                    &RouteProcess::UnsubscribeVideoRtpPacket,
                    Zu::MakeFunctor<&MediaRtpTransmit::PutVideoRtpPacket>(rtp));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeVideoRtcpPacket,
                    &RouteProcess::UnsubscribeVideoRtcpPacket,
                    Zu::MakeFunctor<&MediaRtpTransmit::PutVideoRtcpPacket>(rtp));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeAudioRtpPacket,
                    &RouteProcess::UnsubscribeAudioRtpPacket,
                    Zu::MakeFunctor<&MediaRtpTransmit::PutAudioRtpPacket>(rtp));
            Connect(connect, m_RouteProcess, &RouteProcess::SubscribeAudioRtcpPacket,
                    &RouteProcess::UnsubscribeAudioRtcpPacket,
                    Zu::MakeFunctor<&MediaRtpTransmit::PutAudioRtcpPacket>(rtp));
        }
        break;
    }
    default:
        Log("Unsupported transmit type: " + type, false);
        break;
    }
}

// Stored first, then pushed to every held TS destination. ConnectTransmit hands the stored value
// to destinations added later, both under m_TransmitMutex.
void Gateway::SetPacketsPerFrame(unsigned long packetsPerFrame)
{
    std::lock_guard<std::mutex> transmits(m_TransmitMutex);
    m_PacketsPerFrame = packetsPerFrame;
    for (const auto& transmit : m_Transmits)
    {
        TsTransmit* ts = dynamic_cast<TsTransmit*>(transmit.second.get());
        if (ts != nullptr)
        {
            ts->SetPacketsPerFrame(packetsPerFrame);
        }
    }
}

void Gateway::AnnounceGeneratedPacketsPerFrame()
{
    // A source of units or RTP media reports no count: the route makes the transport stream
    // itself, and its destinations (an MPEG/IP one on its automatic count, a RIST one, which has
    // no count of its own) would otherwise wait for ever for a count and send nothing.
    SetPacketsPerFrame(GENERATED_TS_PACKETS_PER_FRAME);
}

unsigned long Gateway::GetPacketsPerFrame() const
{
    std::lock_guard<std::mutex> transmits(m_TransmitMutex);
    return m_PacketsPerFrame;
}

void Gateway::SubscribeTsPacket(const RouteProcess::TsPacketFunctor_t& functor)
{
    m_RouteProcess.SubscribeTsPacket(functor);
}

void Gateway::UnsubscribeTsPacket(const RouteProcess::TsPacketFunctor_t& functor)
{
    m_RouteProcess.UnsubscribeTsPacket(functor);
}

void Gateway::SubscribeSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor)
{
    ConnectSourceTsPacket(uid, functor, true);
}

void Gateway::UnsubscribeSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor)
{
    ConnectSourceTsPacket(uid, functor, false);
}

// An unknown uid or a source other than TS connects nothing and reports nothing.
void Gateway::ConnectSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor, bool connect)
{
    InputLock lock(m_InputMutex);
    TsReceive* ts = dynamic_cast<TsReceive*>(FindHeld(m_Receives, uid).get());
    if (ts != nullptr)
    {
        Connect(connect, *ts, &TsReceive::SubscribeSendPacket, &TsReceive::UnsubscribeSendPacket, functor);
    }
}

// Any form other than the three handled here maps to NONE, which ConnectReceive and
// ConnectTransmit log as unsupported.
RouteProcess::RouteProcessType_e Gateway::GetRouteProcessType(const std::string& type) const
{
    switch (m_Managers.GetForm(type))
    {
    case MEDIA_FORM_TS:
        return RouteProcess::ROUTE_PROCESS_TYPE_TS;
    case MEDIA_FORM_AU:
        return RouteProcess::ROUTE_PROCESS_TYPE_AU;
    case MEDIA_FORM_MEDIA_RTP:
        return RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP;
    default:
        return RouteProcess::ROUTE_PROCESS_TYPE_NONE;
    }
}

// Returns the entries of a whose key is missing from b, compared by key only. For a {A,B} and b
// {B,C} the result is {A}. An entry present in both under the same key but with a changed value
// shows up in neither direction.
Gateway::EndpointMap_t Gateway::GetDiffData(const EndpointMap_t& a, const EndpointMap_t& b)
{
    EndpointMap_t diff;
    for (const auto& entry : a)
    {
        if (b.find(entry.first) == b.end())
        {
            diff.insert(entry);
        }
    }
    return diff;
}

// Returns the requested lists, not the applied ones; until UpdateOp runs they can name endpoints
// that are not held.
Gateway::EndpointMap_t Gateway::GetSources() const
{
    InputLock lock(m_InputMutex);
    return m_pRequestedConfig->sources;
}

Gateway::EndpointMap_t Gateway::GetDestinations() const
{
    InputLock lock(m_InputMutex);
    return m_pRequestedConfig->destinations;
}

std::shared_ptr<Receive> Gateway::GetReceive(const std::string& uid) const
{
    InputLock lock(m_InputMutex);
    return FindHeld(m_Receives, uid);
}

std::shared_ptr<Transmit> Gateway::GetTransmit(const std::string& uid) const
{
    InputLock lock(m_InputMutex);
    return FindHeld(m_Transmits, uid);
}

std::string Gateway::GetLabel() const
{
    InputLock lock(m_InputMutex);
    return m_Label;
}

// --- switching -------------------------------------------------------------------------------

size_t Gateway::GetRequestedSourceCount() const
{
    // Counts requested sources, not held ones. Callers hold m_InputMutex, because
    // m_pRequestedConfig is replaced under it.
    return m_pRequestedConfig->sources.size();
}

std::shared_ptr<Receive> Gateway::GetPrimaryReceive() const
{
    // The primary needs at least one requested source and the backup exactly two; otherwise the
    // result is null, which IsInSync reads as out of sync.
    return GetRequestedSourceCount() != 0 ? FindHeld(m_Receives, m_PrimaryUid) : std::shared_ptr<Receive>();
}

std::shared_ptr<Receive> Gateway::GetBackupReceive() const
{
    return GetRequestedSourceCount() == 2 ? FindHeld(m_Receives, m_BackupUid) : std::shared_ptr<Receive>();
}

// A null receive, or an endpoint that reports neither TS nor media sync, reads as out of sync.
bool Gateway::IsInSync(const std::shared_ptr<Receive>& receive)
{
    const TsReceive* ts = dynamic_cast<const TsReceive*>(receive.get());
    if (ts != nullptr)
    {
        return ts->GetTsSync();
    }
    const MediaSync* media = dynamic_cast<const MediaSync*>(receive.get());
    return media != nullptr && media->GetMediaSync();
}

bool Gateway::GetPrimarySourceTsSync() const
{
    InputLock lock(m_InputMutex);
    return IsInSync(GetPrimaryReceive());
}

bool Gateway::GetBackupSourceTsSync() const
{
    InputLock lock(m_InputMutex);
    return IsInSync(GetBackupReceive());
}

// Searches m_Receives by pointer. The result is empty when nothing is active or when the active
// endpoint is no longer held.
std::string Gateway::GetActiveUidLocked() const
{
    if (!m_ActiveReceive)
    {
        return std::string();
    }
    for (const auto& receive : m_Receives)
    {
        if (receive.second == m_ActiveReceive)
        {
            return receive.first;
        }
    }
    return std::string();
}

std::string Gateway::GetActiveUid() const
{
    InputLock lock(m_InputMutex);
    return GetActiveUidLocked();
}

int Gateway::GetActiveInput() const
{
    InputLock lock(m_InputMutex);
    return m_ActiveInput;
}

bool Gateway::SyncSwitchingApplies()
{
    // The TS test goes by the form registered for each role uid's type, so it can hold even when
    // the roles name sources that are not held.
    const bool tsRoute = GetRouteProcessType(GetTypeFromUid(m_PrimaryUid)) == RouteProcess::ROUTE_PROCESS_TYPE_TS &&
                         GetRouteProcessType(GetTypeFromUid(m_BackupUid)) == RouteProcess::ROUTE_PROCESS_TYPE_TS;
    // Sources that tell their media sync switch like transport streams.
    const bool syncRoute = tsRoute || (SyncChanges(GetPrimaryReceive().get()) != nullptr &&
                                       SyncChanges(GetBackupReceive().get()) != nullptr);
    if (syncRoute)
    {
        // Reset so that the refusal is logged again the next time the route stops qualifying.
        m_SyncSwitchingRefusedLogged = false;
        return true;
    }
    // A source without a transport stream that tells no media sync never has sync: switching on
    // its loss would move such a route to its backup for good.
    if (!m_SyncSwitchingRefusedLogged &&
        (m_FailoverTrigger != Common::FAILOVER_TRIGGER_MANUAL_ONLY ||
         m_RestoreTrigger != Common::RESTORE_TRIGGER_MANUAL_ONLY))
    {
        m_SyncSwitchingRefusedLogged = true;
        Log("The sources carry no transport stream: switching between them is manual only.");
    }
    return false;
}

void Gateway::SetActiveController(bool force)
{
    InputLock lock(m_InputMutex);
    // Any pending check is dropped first; EvaluateSwitch below schedules a new one when a switch
    // is still due.
    CancelFailoverDelay();
    const size_t sources = GetRequestedSourceCount();
    if (sources == 0)
    {
        DropActiveSource();
        return;
    }
    if (sources == 1)
    {
        ActivePrimarySource();
        return;
    }
    const std::string active = GetActiveUidLocked();
    // m_ActiveInput is realigned with the source actually active, since the role uids may have
    // changed since it was set. An active source that matches neither role leaves it as it was.
    if (active == m_PrimaryUid)
    {
        m_ActiveInput = ACTIVE_INPUT_PRIMARY;
    }
    else if (active == m_BackupUid)
    {
        m_ActiveInput = ACTIVE_INPUT_BACKUP;
    }
    if (force)
    {
        // force comes from UpdateOp when a source was obtained or already held: the primary is
        // taken back whenever it is held, even over an active backup.
        ActivePrimarySource();
    }
    if (CarryOnBackupWithoutPrimary())
    {
        return;
    }
    // Also after a forced choice: a primary that never had sync must not hold the route while
    // its backup has sync, since no sync change would ever come to move it.
    EvaluateSwitch();
}

void Gateway::EvaluateSwitch()
{
    // Recorded before the trigger tests, even when no switch applies, so HandleTsSyncLoss can tell
    // a real change from a repeat.
    m_PrimaryTsSync = IsInSync(GetPrimaryReceive());
    m_BackupTsSync = IsInSync(GetBackupReceive());
    if (m_FailoverTrigger != Common::FAILOVER_TRIGGER_TS_SYNC_LOSS || !SyncSwitchingApplies())
    {
        return;
    }
    // On the primary side only its loss of sync counts. On the backup side the restore trigger
    // decides: either the primary is back in sync or the backup has lost it.
    if (m_ActiveInput == ACTIVE_INPUT_PRIMARY)
    {
        if (!m_PrimaryTsSync)
        {
            StartFailoverDelay();
        }
        return;
    }
    if ((m_RestoreTrigger == Common::RESTORE_TRIGGER_PRIMARY_INPUT_TS_RESTORE && m_PrimaryTsSync) ||
        (m_RestoreTrigger == Common::RESTORE_TRIGGER_BACKUP_INPUT_TS_SYNC_LOSS && !m_BackupTsSync))
    {
        StartFailoverDelay();
    }
}

// Returns true when the primary is not held but the backup is, switching to the backup first if it
// is not already active. SetActiveController then skips the sync evaluation.
bool Gateway::CarryOnBackupWithoutPrimary()
{
    if (m_Receives.count(m_PrimaryUid) != 0)
    {
        return false;
    }
    auto backup = m_Receives.find(m_BackupUid);
    if (backup == m_Receives.end())
    {
        return false;
    }
    // A primary its manager could not supply (a kind without a manager in this build), or none
    // among the sources, never delivers anything: the route must not wait on it.
    if (m_ActiveReceive != backup->second)
    {
        // A primary missing from the sources is said with what else the roles lack.
        if (m_pRequestedConfig->sources.count(m_PrimaryUid) != 0)
        {
            Log("The primary source " + m_PrimaryUid + " of route " + m_Id + " cannot be used: the backup " +
                m_BackupUid + " carries the route.");
        }
        SwitchTo(m_BackupUid, ACTIVE_INPUT_BACKUP);
    }
    return true;
}

std::string Gateway::DescribeSides() const
{
    const auto sync = [](bool inSync) { return inSync ? "yes" : "no"; };
    return "route " + m_Id + ", primary " + m_PrimaryUid + " (TS sync: " + sync(IsInSync(GetPrimaryReceive())) +
           "), backup " + m_BackupUid + " (TS sync: " + sync(IsInSync(GetBackupReceive())) + "), active " +
           GetActiveUidLocked() + ".";
}

// Nothing happens when the primary is not held or is already active, so no status event is
// published again for the same source.
void Gateway::ActivePrimarySource()
{
    auto primary = m_Receives.find(m_PrimaryUid);
    if (primary == m_Receives.end() || m_ActiveReceive == primary->second)
    {
        return;
    }
    SwitchTo(m_PrimaryUid, ACTIVE_INPUT_PRIMARY);
}

void Gateway::SwitchTo(const std::string& uid, int side)
{
    auto target = m_Receives.find(uid);
    if (target == m_Receives.end())
    {
        return;
    }
    // The order matters. The old source is disconnected while m_ActiveReceive still points at it,
    // and m_ActiveReceive is set to the new one before SubscribeReceive, because ConnectReceive
    // works on m_ActiveReceive.
    UnsubscribeActiveReceive();
    // Published only after the held check above, so no status event names a source the route does
    // not hold.
    SetActiveSource(uid);
    m_ActiveReceive = target->second;
    SubscribeReceive(uid);
    m_ActiveInput = side;
}

void Gateway::UnsubscribeActiveReceive()
{
    if (m_ActiveReceive)
    {
        const std::string active = GetActiveUidLocked();
        if (!active.empty())
        {
            UnsubscribeReceive(active);
        }
    }
}

void Gateway::DropActiveSource()
{
    UnsubscribeActiveReceive();
    SetActiveSource(std::string());
    m_ActiveReceive.reset();
}

void Gateway::CancelFailoverDelay()
{
    // A cancelled check that is not running now never will: only those that are stay known.
    m_ReplacedFailoverEvents.erase(std::remove_if(m_ReplacedFailoverEvents.begin(), m_ReplacedFailoverEvents.end(),
                                                  [this](const Zu::CSchedule::CEvent& event) {
                                                      return !m_Schedule.IsRunning(event);
                                                  }),
                                   m_ReplacedFailoverEvents.end());
    // A cancelled event that is firing at this moment is kept in m_ReplacedFailoverEvents so the
    // destructor can wait for it.
    if (!m_FailoverEvent.IsCancelled())
    {
        m_FailoverEvent.Cancel();
        if (m_Schedule.IsRunning(m_FailoverEvent))
        {
            m_ReplacedFailoverEvents.push_back(m_FailoverEvent);
        }
    }
    // Raising the generation turns any check already past the scheduler's cancel into a no-op. A
    // check bound to 4 that fires after the counter has reached 5 returns at once in
    // RunFailoverCheck.
    ++m_FailoverGeneration;
}

void Gateway::StartFailoverDelay()
{
    CancelFailoverDelay();
    if (m_Closing)
    {
        return;
    }
    // A negative switchover counts as 0. For example, -200 gives 0 and 1500 gives 1500 ms.
    const unsigned int delay = m_Switchover > 0 ? static_cast<unsigned int>(m_Switchover) : 0u;
    // The generation current at this moment is bound into the event and compared when the event
    // fires.
    m_FailoverEvent = m_Schedule.AddEvent(
        Zu::Bind(Zu::MakeFunctor<&Gateway::RunFailoverCheck>(this), m_FailoverGeneration), delay, false);
}

void Gateway::RunFailoverCheck(unsigned long generation)
{
    // Taken before the generation test, so CancelFailoverDelay, which runs under the same lock,
    // cannot raise the generation between the test and the switch.
    InputLock lock(m_InputMutex);
    // A check cancelled or replaced while it was already firing.
    if (generation != m_FailoverGeneration || m_Closing)
    {
        return;
    }
    CheckFailover();
}

void Gateway::CheckFailover()
{
    InputLock lock(m_InputMutex);
    bool toggle = false;
    if (m_ActiveInput == ACTIVE_INPUT_PRIMARY)
    {
        Log("Checking for failover.", false);
        Log("Failover check of " + DescribeSides());
        // Re-evaluated when the check fires rather than trusting the state at scheduling time,
        // since sync may have come back during the delay.
        toggle = m_FailoverTrigger == Common::FAILOVER_TRIGGER_TS_SYNC_LOSS && SyncSwitchingApplies() &&
                 !IsInSync(GetPrimaryReceive());
    }
    else
    {
        Log("Checking for restore.", false);
        Log("Restore check of " + DescribeSides());
        if (SyncSwitchingApplies())
        {
            toggle = (m_RestoreTrigger == Common::RESTORE_TRIGGER_PRIMARY_INPUT_TS_RESTORE &&
                      IsInSync(GetPrimaryReceive())) ||
                     (m_RestoreTrigger == Common::RESTORE_TRIGGER_BACKUP_INPUT_TS_SYNC_LOSS &&
                      !IsInSync(GetBackupReceive()));
        }
    }
    if (toggle)
    {
        Log("Toggling failover <-> restore.", false);
        ToggleFailover();
    }
}

void Gateway::ToggleFailover()
{
    SwitchSides("Failing over...", "Restoring...");
}

void Gateway::ManualSwitchSource()
{
    InputLock lock(m_InputMutex);
    CancelFailoverDelay();
    if (SwitchSides("manual switch to backup...", "manual switch to primary ..."))
    {
        // A check follows every manual switch. It acts only when a sync trigger is set and the new
        // side's condition holds when the delay ends.
        StartFailoverDelay();
    }
}

bool Gateway::SwitchSides(const std::string& toBackup, const std::string& toPrimary)
{
    // Refused unless exactly two sources are requested and both roles are held; the result tells
    // the caller whether a switch happened.
    if (GetRequestedSourceCount() != 2 || m_Receives.count(m_PrimaryUid) == 0 || m_Receives.count(m_BackupUid) == 0)
    {
        return false;
    }
    // The side to leave is taken from m_ActiveInput, which SetActiveController keeps aligned with
    // the source actually active.
    const bool toBackupSide = m_ActiveInput == ACTIVE_INPUT_PRIMARY;
    const std::string& from = toBackupSide ? m_PrimaryUid : m_BackupUid;
    const std::string& to = toBackupSide ? m_BackupUid : m_PrimaryUid;
    Log(toBackupSide ? toBackup : toPrimary, false);
    // The line above is the one every operator greps for; this one says which route and which
    // sources.
    Log("Route " + m_Id + " switches from " + from + " to " + to + ".");
    SwitchTo(to, toBackupSide ? ACTIVE_INPUT_BACKUP : ACTIVE_INPUT_PRIMARY);
    return true;
}

void Gateway::HandleTsSyncLoss()
{
    InputLock lock(m_InputMutex);
    // Only two-source routes switch on sync. The check on m_Closing stops a late call from the
    // destructor's unsubscribe window.
    if (m_Closing || GetRequestedSourceCount() != 2)
    {
        return;
    }
    // Called on any sync change, gain or loss. When neither side differs from what EvaluateSwitch
    // last recorded, nothing is redone.
    if (IsInSync(GetPrimaryReceive()) == m_PrimaryTsSync && IsInSync(GetBackupReceive()) == m_BackupTsSync)
    {
        return;
    }
    // With force false the current side stays unless the triggers call for a switch.
    SetActiveController(false);
}

namespace
{
// How a role of the route record reads when it names none of the route's sources.
std::string MissingRole(const std::string& field, const std::string& uid)
{
    std::string type;
    std::string id;
    SplitUid(uid, type, id);
    // A uid that does not split into both a type and an id means the role was never given, and the
    // wording says so rather than quoting the uid.
    if (type.empty() || id.empty())
    {
        return "no " + field;
    }
    return "a " + field + " (" + uid + ") that is not one of its sourceIds";
}
} // namespace

void Gateway::SayWhatRolesLack()
{
    const EndpointMap_t& sources = m_pRequestedConfig->sources;
    const std::string active = GetActiveUidLocked();
    std::string lack;
    // A missing primary is reported only when the route has sources; a route with no sources lacks
    // nothing.
    if (!sources.empty() && sources.count(m_PrimaryUid) == 0)
    {
        lack = MissingRole("primarySourceId", m_PrimaryUid);
        if (sources.size() == 1 && sources.count(m_BackupUid) != 0)
        {
            lack += " (its one source is named as the backup)";
        }
    }
    // With two sources, a backup equal to the primary counts as lacking, since switching between
    // them would change nothing.
    if (sources.size() == 2 && sources.count(m_BackupUid) != 0 && m_BackupUid == m_PrimaryUid)
    {
        lack += "a backupSourceId that names its primary";
    }
    else if (sources.size() == 2 && sources.count(m_BackupUid) == 0)
    {
        lack += (lack.empty() ? "" : " and ") + MissingRole("backupSourceId", m_BackupUid);
    }
    // Logged only when the text changes, so repeated UpdateOp calls with the same lack stay quiet.
    // An empty text resets it, so a lack that comes back is logged again.
    if (lack != m_RolesLackSaid)
    {
        m_RolesLackSaid = lack;
        if (!lack.empty())
        {
            std::string carries = "it carries nothing";
            if (!active.empty())
            {
                carries = "it carries " + active + (sources.size() == 2 ? " and cannot switch" : "");
            }
            Log("Route " + m_Id + " has " + lack + ": " + carries + ".");
        }
    }
    // With sources but nothing active, an empty active source is published once: either when no
    // status has been published yet or when the last one named a source.
    if (!sources.empty() && active.empty() && (!m_StatusPublished || !m_PublishedActive.empty()))
    {
        SetActiveSource(std::string());
    }
}

void Gateway::SetActiveSource(const std::string& uid)
{
    // What is published is recorded here so that SayWhatRolesLack does not publish the same empty
    // state twice.
    m_StatusPublished = true;
    m_PublishedActive = uid;
    std::string type;
    std::string id;
    if (!uid.empty())
    {
        SplitUid(uid, type, id);
    }
    QorProto::RouteStatusEvent event;
    event.set_id(m_Id);
    GlobalId* active = event.mutable_payload()->mutable_activesourceid();
    // An empty uid is published with an empty type and id, telling that the route carries no
    // source.
    active->set_type(type);
    active->set_id(id);
    m_RedisAccess.AddStatusEventToStream(QorWire::ROUTE_STATUS_STREAM, event.SerializeAsString(), true);
}
