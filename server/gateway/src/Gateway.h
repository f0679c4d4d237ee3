#ifndef GATEWAY_H
#define GATEWAY_H

// One route: up to two sources (a primary and a backup) and any number of destinations. The
// route obtains its endpoints from their managers by kind and id, feeds the active source
// through its RouteProcess and subscribes every destination to the process's output of the
// destination's form; it gives the endpoints back when the route record no longer names them.
//
// The second half of the class chooses the active source: the primary whenever the record
// changes the sources or their roles, the backup after the primary lost its transport-stream
// sync (or its media sync, for a source without a transport stream that tells one: MediaSync)
// for the switchover time (failover), the primary again after it regained sync or the backup
// lost its own (restore), and the other side on a manual switch. Every switch is published on
// "RouteStatusStream". A primary that its manager cannot supply does not hold the route on
// nothing: the backup carries it.
//
// A destination is fed by one route at a time: a route that names a destination another route
// feeds says so and waits until that route lets it go.
//
// Endpoints are held by uid (record kind, "-", record id): two kinds with one id are two
// endpoints, and a record that changes the kind under an id replaces the endpoint.
//
// Threads and locks:
//  - configuration (the setters, UpdateOp, SetActiveController, ManualSwitchSource) runs on the
//    stream reader's thread under the route manager's lock;
//  - HandleTsSyncLoss runs on the thread that publishes a source's TS status, CheckFailover on
//    "Scheduler";
//  - m_InputMutex ("InputGateway") guards the endpoints held and the switching state for all
//    of them. It is never held while the route adds its functor to, or removes it from, a
//    source's TS-sync list, nor while an endpoint is given back or the pending check is waited
//    for: a sync call in progress may itself be waiting for the lock;
//  - SetPacketsPerFrame runs on the active source's thread; it and every change of the
//    destinations take m_TransmitMutex, which is held for nothing else.
// Media never passes through this class: sources call the process on their threads.

#include "CommonEnums.h"
#include "EndpointInterfaces.h"
#include "EndpointManagers.h"
#include "RouteProcess.h"

#include "Logger.h"

#include "ZuMutex.h"
#include "ZuSchedule.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RedisAccess;

class Gateway
{
public:
    // A source or destination the route names.
    struct EndpointRef_t
    {
        std::string type;
        std::string id;

        bool operator==(const EndpointRef_t& other) const
        {
            return type == other.type && id == other.id;
        }
        bool operator!=(const EndpointRef_t& other) const
        {
            return !(*this == other);
        }
    };
    // uid -> endpoint, in uid order.
    typedef std::map<std::string, EndpointRef_t> EndpointMap_t;

    struct GatewayConfig_t
    {
        EndpointMap_t sources;
        EndpointMap_t destinations;

        bool operator==(const GatewayConfig_t& other) const
        {
            return sources == other.sources && destinations == other.destinations;
        }
        bool operator!=(const GatewayConfig_t& other) const
        {
            return !(*this == other);
        }
    };

    static constexpr int DEFAULT_SWITCHOVER_MS = 5000;
    static constexpr int ACTIVE_INPUT_PRIMARY = 1;
    static constexpr int ACTIVE_INPUT_BACKUP = 2;

    Gateway(RedisAccess& redis, Zu::CSchedule& schedule, EndpointManagers& managers, const std::string& label,
            const std::string& id, TsRtTimestampAdjuster::Clock_f clock = nullptr);
    ~Gateway();

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Setters of the route record; each stores the value and answers whether it changed.
    bool SetPrimaryUid(const std::string& uid);
    bool SetBackupUid(const std::string& uid);
    bool SetFailoverTrigger(Common::FailoverTrigger_e trigger);
    bool SetRestoreTrigger(Common::RestoreTrigger_e trigger);
    bool SetSwitchover(int milliseconds);

    // The record's manual-switch request time; true when it differs from the one stored (a new
    // route has none: 0).
    bool StoreManualSwitchAt(int64_t seconds, int32_t nanos)
    {
        return StoreSetting(m_ManualSwitchAt, std::make_pair(seconds, nanos));
    }

    void SetLabel(const std::string& label);
    void SetSources(const EndpointMap_t& sources);
    void SetDestinations(const EndpointMap_t& destinations);
    void SetTsOutputBitrate(uint64_t bitrate);
    // Makes the held endpoints follow the lists given by SetSources and SetDestinations.
    void UpdateOp();

    // Bound to the active TS source's packets-per-frame list.
    void SetPacketsPerFrame(unsigned long packetsPerFrame);

    // The route's transport-stream output, restamped (analysers).
    void SubscribeTsPacket(const RouteProcess::TsPacketFunctor_t& functor);
    void UnsubscribeTsPacket(const RouteProcess::TsPacketFunctor_t& functor);
    // The packets of one TS source of the route, as it delivers them (analysers).
    void SubscribeSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor);
    void UnsubscribeSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor);

    // The form of a record kind's media, as its manager registered it; ROUTE_PROCESS_TYPE_NONE
    // for a kind without a manager.
    RouteProcess::RouteProcessType_e GetRouteProcessType(const std::string& type) const;
    // The entries of a whose key is not a key of b.
    static EndpointMap_t GetDiffData(const EndpointMap_t& a, const EndpointMap_t& b);

    EndpointMap_t GetSources() const;
    EndpointMap_t GetDestinations() const;
    std::shared_ptr<Receive> GetReceive(const std::string& uid) const;
    std::shared_ptr<Transmit> GetTransmit(const std::string& uid) const;

    // A destination that another route feeds is not taken (one stream per destination); the
    // route waits for it and takes it with TakeWaitingDestinations once that route lets it go.
    // True when it took one. Under the route manager's lock, like every configuration call.
    bool HasWaitingDestinations() const;
    bool TakeWaitingDestinations();
    std::vector<std::string> GetWaitingDestinations() const;

    // Switching.
    void SetActiveController(bool force);
    void ManualSwitchSource();
    void HandleTsSyncLoss();
    void CheckFailover();
    // The uid of the active source, or empty.
    std::string GetActiveUid() const;
    int GetActiveInput() const;
    bool GetPrimarySourceTsSync() const;
    bool GetBackupSourceTsSync() const;

    const std::string& GetId() const
    {
        return m_Id;
    }
    std::string GetLabel() const;
    unsigned long GetPacketsPerFrame() const;
    RouteProcess& GetRouteProcess()
    {
        return m_RouteProcess;
    }

private:
    typedef Zu::CFunctor<void()> SyncFunctor_t;

    // The lock of m_InputMutex for a scope.
    class InputLock
    {
    public:
        explicit InputLock(Zu::CMutex& mutex)
            : m_Mutex(mutex)
        {
            m_Mutex.Lock();
        }
        ~InputLock()
        {
            m_Mutex.Unlock();
        }
        InputLock(const InputLock&) = delete;
        InputLock& operator=(const InputLock&) = delete;

    private:
        Zu::CMutex& m_Mutex;
    };

    SyncFunctor_t GetSyncFunctor();
    void Log(const std::string& message, bool withContext = true);

    // Under m_InputMutex unless said otherwise.
    bool CreateReceive(const std::string& id, const std::string& type);
    // True when the route holds the destination afterwards.
    bool CreateTransmit(const std::string& id, const std::string& type);
    // The active source's lists (subscribed with `connect`, else unsubscribed).
    void ConnectReceive(const std::string& uid, bool connect);
    // The count a route announces for the transport stream it makes itself: seven packets,
    // the 1316 bytes every transport-stream receiver over IP expects.
    static constexpr unsigned long GENERATED_TS_PACKETS_PER_FRAME = 7;
    void AnnounceGeneratedPacketsPerFrame();
    void SubscribeReceive(const std::string& uid)
    {
        ConnectReceive(uid, true);
    }
    void UnsubscribeReceive(const std::string& uid)
    {
        ConnectReceive(uid, false);
    }
    void UnsubscribeActiveReceive();
    void ConnectTransmit(const std::string& uid, const std::shared_ptr<Transmit>& endpoint, bool connect);
    void SubscribeTransmit(const std::string& uid, const std::shared_ptr<Transmit>& endpoint)
    {
        ConnectTransmit(uid, endpoint, true);
    }
    void UnsubscribeTransmit(const std::string& uid, const std::shared_ptr<Transmit>& endpoint)
    {
        ConnectTransmit(uid, endpoint, false);
    }
    // Takes m_InputMutex itself.
    void ConnectSourceTsPacket(const std::string& uid, const TsReceive::PacketFunctor_t& functor, bool connect);
    // Takes m_InputMutex itself.
    void SetRequested(EndpointMap_t GatewayConfig_t::*list, const EndpointMap_t& endpoints, const std::string& message,
                      const std::string& prefix);
    // Stores a setting of the route record; whether it changed. Takes m_InputMutex itself.
    template<class T>
    bool StoreSetting(T& setting, const T& value)
    {
        InputLock lock(m_InputMutex);
        if (value == setting)
        {
            return false;
        }
        setting = value;
        return true;
    }
    // Gives one endpoint back to its manager; without m_InputMutex.
    void RemoveById(const std::string& uid);

    size_t GetRequestedSourceCount() const;
    std::shared_ptr<Receive> GetPrimaryReceive() const;
    std::shared_ptr<Receive> GetBackupReceive() const;
    static bool IsInSync(const std::shared_ptr<Receive>& receive);
    std::string GetActiveUidLocked() const;
    // Switching on sync applies only when primary and backup both carry a transport stream or
    // tell their media sync; for other routes it is manual only (said once in the log).
    bool SyncSwitchingApplies();
    void EvaluateSwitch();
    // With the primary not held (its kind has no manager here) and the backup held, the backup
    // is made active: true then, and nothing else is decided.
    bool CarryOnBackupWithoutPrimary();
    // Which route, its two sources with their sync, and the active one, for the check lines.
    std::string DescribeSides() const;
    void ActivePrimarySource();
    void SwitchTo(const std::string& uid, int side);
    void DropActiveSource();
    void StartFailoverDelay();
    void CancelFailoverDelay();
    void RunFailoverCheck(unsigned long generation);
    void ToggleFailover();
    // To the backup when the primary is active (logging toBackup), else to the primary; false,
    // and nothing done, unless both sources are listed and held.
    bool SwitchSides(const std::string& toBackup, const std::string& toPrimary);
    void SetActiveSource(const std::string& uid);
    // After a record: a route with sources whose roles leave it without a source (no
    // primarySourceId among them), or with two but no backup among them, says so once per
    // change, naming what it lacks and what it carries; one with sources and none active says
    // so on "RouteStatusStream" too (no active source), once per change.
    void SayWhatRolesLack();

    RedisAccess& m_RedisAccess;
    Zu::CSchedule& m_Schedule;
    EndpointManagers& m_Managers;
    // The lists applied and the lists requested, under m_InputMutex. Neither is changed in
    // place: a change makes a new one, so once applied the two are one (a route keeps one copy
    // of its lists, not two).
    std::shared_ptr<const GatewayConfig_t> m_pConfig;
    std::shared_ptr<const GatewayConfig_t> m_pRequestedConfig;
    const std::string m_Id;
    std::map<std::string, std::shared_ptr<Receive>> m_Receives;
    std::map<std::string, std::shared_ptr<Transmit>> m_Transmits;
    // Destinations listed but fed by another route.
    EndpointMap_t m_WaitingTransmits;
    RouteProcess m_RouteProcess;
    unsigned long m_PacketsPerFrame;
    std::string m_Label;
    Logger m_Logger;

    std::string m_PrimaryUid;
    std::string m_BackupUid;
    std::shared_ptr<Receive> m_ActiveReceive;
    int m_ActiveInput;
    mutable Zu::CMutex m_InputMutex;
    mutable std::mutex m_TransmitMutex;
    Common::FailoverTrigger_e m_FailoverTrigger;
    Common::RestoreTrigger_e m_RestoreTrigger;
    int m_Switchover;
    std::pair<int64_t, int32_t> m_ManualSwitchAt{0, 0};
    Zu::CSchedule::CEvent m_FailoverEvent;
    // Checks replaced while they may already have been running (waiting for m_InputMutex): the
    // route must outlive them. At most one runs at a time, so this stays short.
    std::vector<Zu::CSchedule::CEvent> m_ReplacedFailoverEvents;
    // Tells a check that fires after it was cancelled or replaced to do nothing.
    unsigned long m_FailoverGeneration;
    bool m_PrimaryTsSync;
    bool m_BackupTsSync;
    bool m_SyncSwitchingRefusedLogged;
    bool m_Closing;
    // What the route's roles lack, as said last (empty: nothing), and the active source the
    // route status named last (whether it wrote one yet).
    std::string m_RolesLackSaid;
    std::string m_PublishedActive;
    bool m_StatusPublished = false;
};

#endif
