#ifndef GATEWAY_TEST_SUPPORT_H
#define GATEWAY_TEST_SUPPORT_H

// Test endpoints implementing the route's endpoint interfaces, managers for them, and a
// harness that runs the route manager against the private redis-server the way the server
// does (stream reader, "Scheduler" thread, network and device records).

#include "TestSupport/WaitUntil.h"
#include "TestSupport/StdoutCapture.h"
#include "EndpointInterfaces.h"
#include "GatewayManager.h"

#include "DeviceManager.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "QorStreams.h"

#include "ZuSchedule.h"
#include "ZuThread.h"
#include "ZuTime.h"

#include "TestSupport/TestRedis.h"

#include "route-event.pb.h"
#include "route-status-event.pb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace GatewayTest
{
// Polls until the condition holds; false after the timeout.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    // 30 s is the default here; the shared helper does the polling.
    return TestSupport::WaitUntil(condition, static_cast<unsigned>(timeoutMs));
}

// A 188-byte packet of a PID, stamped with its arrival time.
inline Qor::ArrivalTsPacket MakePacket(uint16_t pid, uint64_t arrival = Zu::Time::GetTicks27M())
{
    // The default arrival is read from the clock at each call, so packets made one after another
    // get non-decreasing times unless one is passed.
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    unsigned char* bytes = data.GetData();
    // Every byte starts as 0xFF; only the four header bytes are overwritten below.
    for (uint32_t i = 0; i < Qor::TsPacket::SIZE; ++i)
    {
        bytes[i] = 0xFF;
    }
    bytes[0] = Qor::TsPacket::SYNC_BYTE;
    // The PID is 13 bits: its top five go into the low bits of byte 1, which also clears the
    // error, start and priority flags, and its low eight go into byte 2. PID 0x1011 gives 0x10 and
    // 0x11.
    bytes[1] = static_cast<unsigned char>((pid >> 8) & 0x1F);
    bytes[2] = static_cast<unsigned char>(pid & 0xFF);
    // 0x10 means not scrambled, payload only (no adaptation field), continuity counter 0.
    bytes[3] = 0x10;
    // The arrival is narrowed to unsigned long for the packet's constructor.
    return Qor::ArrivalTsPacket(data, static_cast<unsigned long>(arrival));
}

using StdoutCapture = TestSupport::StdoutCapture;

// A TS source the test feeds by hand; its bitrate and sync read 0 and false until PublishBitrate,
// and its packets-per-frame starts at 7.
class TestTsReceive : public TsReceive
{
public:
    TestTsReceive(const std::string& id, const std::string& label)
        : m_Id(id)
        , m_Label(label)
        , m_Bitrate(0)
        , m_Sync(false)
        , m_PacketsPerFrame(7)
    {
    }

    void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override
    {
        m_PacketsPerFrameDelegate.Subscribe(functor);
        // A new subscriber gets the current count at once, so one that subscribes after
        // ReportPacketsPerFrame still sees the last value.
        functor(m_PacketsPerFrame.load());
    }
    void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t& functor) override
    {
        m_PacketsPerFrameDelegate.Unsubscribe(functor);
    }
    void SubscribeSendPacket(const PacketFunctor_t& functor) override
    {
        m_PacketDelegate.Subscribe(functor);
    }
    void UnsubscribeSendPacket(const PacketFunctor_t& functor) override
    {
        m_PacketDelegate.Unsubscribe(functor);
    }
    void SubscribeSendPackets(const PacketsFunctor_t& functor) override
    {
        m_PacketsDelegate.Subscribe(functor);
    }
    void UnsubscribeSendPackets(const PacketsFunctor_t& functor) override
    {
        m_PacketsDelegate.Unsubscribe(functor);
    }
    unsigned long GetTsBitrate() const override
    {
        return m_Bitrate.load();
    }
    bool GetTsSync() const override
    {
        return m_Sync.load();
    }
    void SetLocationLabel(const std::string& label) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Label = label;
    }

    // What the endpoint's TS status timer does: store the bitrate, and call the sync list when
    // the sync state changed.
    void PublishBitrate(unsigned long bitrate)
    {
        m_Bitrate = bitrate;
        // Sync follows the bitrate alone: any non-zero rate counts as in sync, 0 as lost.
        const bool sync = bitrate != 0;
        // exchange returns the previous state, so the sync list is called only on a change:
        // publishing 500 twice calls it once, then 0 calls it again.
        if (m_Sync.exchange(sync) != sync)
        {
            m_TsSyncDelegate();
        }
    }
    void Deliver(const Qor::TsPacket& packet)
    {
        Deliver(Qor::TsPacketSpan(packet));
    }
    // As a source that reads several datagrams at once delivers.
    void Deliver(const Qor::TsPacketSpan& packets)
    {
        // The run list gets the whole span first, then the per-packet list gets each packet in
        // span order, so both kinds of subscriber see the same packets.
        m_PacketsDelegate(packets);
        for (const Qor::TsPacket& packet : packets)
        {
            m_PacketDelegate(packet);
        }
    }
    void ReportPacketsPerFrame(unsigned long count)
    {
        m_PacketsPerFrame = count;
        // The count is stored before the list is called, so a subscriber that arrives later picks
        // it up through SubscribePacketsPerFrame.
        m_PacketsPerFrameDelegate(count);
    }
    uint32_t GetPacketSubscriberCount() const
    {
        // Counts per-packet and run subscribers together, so a route attached through either shows
        // as subscribed.
        return m_PacketDelegate.GetCount() + m_PacketsDelegate.GetCount();
    }
    uint32_t GetSyncSubscriberCount() const
    {
        return m_TsSyncDelegate.GetCount();
    }
    // Returns a copy under the mutex, since SetLocationLabel writes the label under the same mutex
    // and may run on another thread.
    std::string GetLabel()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Label;
    }
    const std::string& GetId() const
    {
        return m_Id;
    }

private:
    const std::string m_Id;
    std::mutex m_Mutex;
    std::string m_Label;
    std::atomic<unsigned long> m_Bitrate;
    std::atomic<bool> m_Sync;
    std::atomic<unsigned long> m_PacketsPerFrame;
    ConcurrentDelegate<void(unsigned long)> m_PacketsPerFrameDelegate;
    ConcurrentDelegate<void(const Qor::TsPacket&)> m_PacketDelegate;
    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_PacketsDelegate;
};

// An access-unit source with four subscriber lists; only video delivery is driven from tests, and
// the label argument is ignored.
class TestAuReceive : public AuReceive
{
public:
    TestAuReceive(const std::string& id, const std::string&)
        : m_Id(id)
    {
    }

    void SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) override
    {
        m_Video.Subscribe(functor);
    }
    void UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) override
    {
        m_Video.Unsubscribe(functor);
    }
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor) override
    {
        m_VideoInfo.Subscribe(functor);
    }
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor) override
    {
        m_VideoInfo.Unsubscribe(functor);
    }
    void SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) override
    {
        m_Audio.Subscribe(functor);
    }
    void UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) override
    {
        m_Audio.Unsubscribe(functor);
    }
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor) override
    {
        m_AudioInfo.Subscribe(functor);
    }
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor) override
    {
        m_AudioInfo.Unsubscribe(functor);
    }

    void DeliverVideo(const Qor::AccessUnit& unit)
    {
        m_Video(unit);
    }
    uint32_t GetVideoSubscriberCount() const
    {
        return m_Video.GetCount();
    }

private:
    const std::string m_Id;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_Video;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfo;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_Audio;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfo;
};

// An access-unit source that tells its media sync (as NDI sources do).
class TestSyncAuReceive : public TestAuReceive, public MediaSync
{
public:
    TestSyncAuReceive(const std::string& id, const std::string& label)
        : TestAuReceive(id, label)
        , m_Sync(false)
    {
    }

    bool GetMediaSync() const override
    {
        return m_Sync.load();
    }
    // Calls the media-sync list only when the state changes, as PublishBitrate does for TS sync.
    void SetMediaSync(bool sync)
    {
        if (m_Sync.exchange(sync) != sync)
        {
            m_MediaSyncDelegate();
        }
    }

private:
    std::atomic<bool> m_Sync;
};

// A TS destination that records what the route sends instead of sending it.
class TestTsTransmit : public TsTransmit
{
public:
    TestTsTransmit(const std::string& id, const std::string& label)
        : m_Id(id)
        , m_Label(label)
        , m_Packets(0)
        , m_LastPid(0)
        , m_LastTime(0)
        , m_TimesRising(true)
        , m_PacketsPerFrame(0)
        , m_PacketsPerFrameCalls(0)
        , m_PacketsPerFrameAtFirstPacket(0)
    {
    }

    unsigned long GetTsBitrate() const override
    {
        return 0;
    }
    void SetPacketsPerFrame(unsigned long packetsPerFrame) override
    {
        m_PacketsPerFrame = packetsPerFrame;
        ++m_PacketsPerFrameCalls;
    }
    void SetLocationLabel(const std::string& label) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Label = label;
    }
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) override
    {
        // Captures the packets-per-frame setting as it stood when the first packet came, so a test
        // can check the route set it before sending.
        if (m_Packets.load() == 0)
        {
            m_PacketsPerFrameAtFirstPacket = m_PacketsPerFrame.load();
        }
        // Any time below the previous one clears m_TimesRising for good; equal times leave it set.
        if (time < m_LastTime.load())
        {
            m_TimesRising = false;
        }
        m_LastTime = time;
        m_LastPid = packet.GetPid();
        ++m_Packets;
        // Only the per-PID map takes the mutex; the counters above are atomics updated before it.
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_PacketsByPid[packet.GetPid()];
    }

    uint64_t GetPackets() const
    {
        return m_Packets.load();
    }
    // Reads through operator[], so asking for an unseen PID inserts a zero entry and returns 0.
    uint64_t GetPackets(uint16_t pid)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_PacketsByPid[pid];
    }
    uint16_t GetLastPid() const
    {
        return m_LastPid.load();
    }
    bool TimesRising() const
    {
        return m_TimesRising.load();
    }
    unsigned long GetPacketsPerFrame() const
    {
        return m_PacketsPerFrame.load();
    }
    unsigned long GetPacketsPerFrameAtFirstPacket() const
    {
        return m_PacketsPerFrameAtFirstPacket.load();
    }
    std::string GetLabel()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Label;
    }

private:
    const std::string m_Id;
    std::mutex m_Mutex;
    std::string m_Label;
    std::map<uint16_t, uint64_t> m_PacketsByPid;
    std::atomic<uint64_t> m_Packets;
    std::atomic<uint16_t> m_LastPid;
    std::atomic<unsigned long> m_LastTime;
    std::atomic<bool> m_TimesRising;
    std::atomic<unsigned long> m_PacketsPerFrame;
    std::atomic<unsigned long> m_PacketsPerFrameCalls;
    std::atomic<unsigned long> m_PacketsPerFrameAtFirstPacket;
};

// An access-unit destination that counts video units and drops everything else it is given.
class TestAuTransmit : public AuTransmit
{
public:
    TestAuTransmit(const std::string&, const std::string&)
        : m_VideoUnits(0)
    {
    }
    void PutVideoAccessUnit(const Qor::AccessUnit&) override
    {
        ++m_VideoUnits;
    }
    void PutVideoInfo(const Qor::VideoCodecInfo_t&) override
    {
    }
    void PutAudioAccessUnit(const Qor::AccessUnit&) override
    {
    }
    void PutAudioInfo(const Qor::AudioCodecInfo_t&) override
    {
    }
    uint64_t GetVideoUnits() const
    {
        return m_VideoUnits.load();
    }

private:
    std::atomic<uint64_t> m_VideoUnits;
};

// The endpoint pattern's Add and Remove: the live endpoint of an id, created on demand.
template<class Endpoint>
class TestManager
{
public:
    // Returns the live endpoint of the id when there is one, so two routes adding the same id
    // share one object; every call still counts as an add.
    std::shared_ptr<Endpoint> Add(const std::string& id, const std::string& label)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::shared_ptr<Endpoint>& endpoint = m_Live[id];
        if (!endpoint)
        {
            endpoint = std::make_shared<Endpoint>(id, label);
        }
        ++m_Adds[id];
        return endpoint;
    }

    // Erasing drops only the manager's reference: a route or test still holding the shared pointer
    // keeps the endpoint alive, and a later Add creates a new one.
    void Remove(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Live.erase(id);
        ++m_Removes[id];
    }

    // The endpoint of an id, created when there is none (a test drives it before a route
    // takes it).
    std::shared_ptr<Endpoint> Get(const std::string& id)
    {
        // Unlike Add this counts nothing, so a test can create and drive an endpoint beforehand
        // without changing GetAdds.
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::shared_ptr<Endpoint>& endpoint = m_Live[id];
        if (!endpoint)
        {
            endpoint = std::make_shared<Endpoint>(id, "");
        }
        return endpoint;
    }

    bool IsLive(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Live.count(id) != 0;
    }
    unsigned int GetAdds(const std::string& id)
    {
        // operator[] makes an id never added read 0.
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Adds[id];
    }
    unsigned int GetRemoves(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Removes[id];
    }

private:
    std::mutex m_Mutex;
    std::map<std::string, std::shared_ptr<Endpoint>> m_Live;
    std::map<std::string, unsigned int> m_Adds;
    std::map<std::string, unsigned int> m_Removes;
};

// The route manager with what the server gives it, against the private redis-server (emptied
// first). Test managers serve "MpegIpSource", "SrtSource" (TS sources), "NdiSource" (access
// units), "MpegIpDestination", "SrtDestination" (TS destinations) and "NdiDestination".
class GatewayHarness
{
public:
    // With start false the stream reader is built but not started until Start, so a test can
    // prepare state before the manager begins reading.
    explicit GatewayHarness(bool start = true)
        : m_Redis("gateway-test")
        , m_SchedulerThread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "Scheduler",
                            Zu::CThread::GetPriority())
    {
        // Empties the private server so records left by earlier tests are not read back.
        TestSupport::RedisCli({"FLUSHALL"});
        m_pStreamPub.reset(new RedisStreamPub(m_Redis, QorWire::QOR_SERVER_REDIS_STREAM_PUB));
        m_pNetworkManager.reset(new NetworkManager(m_Redis, *m_pStreamPub, m_Schedule));
        m_pDeviceManager.reset(new DeviceManager(m_Redis, *m_pStreamPub, m_Schedule));
        m_pContext.reset(new ServerContext{m_Redis, *m_pStreamPub, m_Schedule, *m_pNetworkManager, *m_pDeviceManager,
                                           m_Outputs, nullptr, nullptr, nullptr, "/tmp/.hls"});
        // No kind of the build: the test managers below stand for them.
        m_pGatewayManager.reset(
            new GatewayManager(*m_pContext, EndpointKinds(), std::shared_ptr<TsAnalyzerManager>()));
        // The test managers are registered under the type names route records use, so a source
        // given as the pair ("MpegIpSource", "a") is served by m_MpegIpSources.
        EndpointManagers& managers = m_pGatewayManager->GetEndpointManagers();
        managers.RegisterReceiveManager("MpegIpSource", m_MpegIpSources);
        managers.RegisterReceiveManager("SrtSource", m_SrtSources);
        managers.RegisterReceiveManager("NdiSource", m_NdiSources);
        managers.RegisterReceiveManager("SyncingAuSource", m_SyncingAuSources);
        managers.RegisterTransmitManager("MpegIpDestination", m_MpegIpDestinations);
        managers.RegisterTransmitManager("SrtDestination", m_SrtDestinations);
        managers.RegisterTransmitManager("NdiDestination", m_NdiDestinations);
        // The thread runs ProcessSchedule on m_Schedule, which the managers above were given.
        m_SchedulerThread.Run();
        if (start)
        {
            Start();
        }
    }

    ~GatewayHarness()
    {
        // As the server: the reader stops before anything it delivers to.
        m_pStreamPub.reset();
        // Then the gateway manager goes before the network and device managers it was built from,
        // and the outputs are cleared before the scheduler thread is cancelled.
        m_pGatewayManager.reset();
        m_pDeviceManager.reset();
        m_pNetworkManager.reset();
        m_Outputs.Clear();
        m_SchedulerThread.Cancel();
    }

    void Start()
    {
        m_pStreamPub->Start();
    }

    GatewayManager& Manager()
    {
        return *m_pGatewayManager;
    }
    RedisAccess& Redis()
    {
        return m_Redis;
    }
    Zu::CSchedule& Schedule()
    {
        return m_Schedule;
    }
    NetworkManager& Network()
    {
        return *m_pNetworkManager;
    }
    NetworkAdapterOutputMap& Outputs()
    {
        return m_Outputs;
    }

    void Write(const std::string& stream, const std::string& value)
    {
        // Appends one entry with a single empty-named field holding the serialized value.
        m_Redis.GetConnection()->XAdd(stream, {{"", value}});
    }

    void WriteRoute(const QorProto::RouteEvent& event)
    {
        Write(QorWire::ROUTE_STREAM, event.SerializeAsString());
    }

    void WriteRouteDelete(const std::string& id)
    {
        // An event carrying only the id and no payload.
        QorProto::RouteEvent event;
        event.set_id(id);
        WriteRoute(event);
    }

    // Every active source published for the route, oldest first, as "<type>-<id>" ("-" for
    // none).
    std::vector<std::string> RouteStatuses(const std::string& routeId)
    {
        std::vector<std::string> statuses;
        EXPECT_TRUE(m_Redis.WaitForStatusWrites(10000));  // status is written by a thread of its own
        for (const auto& item : m_Redis.GetConnection()->XRange(QorWire::ROUTE_STATUS_STREAM))
        {
            // Entries without fields are skipped, as are fields that fail to parse or belong to
            // another route.
            if (!item.second)
            {
                continue;
            }
            for (const auto& field : *item.second)
            {
                QorProto::RouteStatusEvent event;
                if (event.ParseFromString(field.second) && event.id() == routeId)
                {
                    // Type MpegIpSource with id a gives "MpegIpSource-a"; an event with no active
                    // source gives "-", since both fields read empty.
                    statuses.push_back(event.payload().activesourceid().type() + "-" +
                                       event.payload().activesourceid().id());
                }
            }
        }
        return statuses;
    }

    std::string LastRouteStatus(const std::string& routeId)
    {
        const std::vector<std::string> statuses = RouteStatuses(routeId);
        // Empty when the route has published nothing.
        return statuses.empty() ? std::string() : statuses.back();
    }

    // The route's active source once the route exists with that source active.
    bool WaitForActive(const std::string& routeId, const std::string& uid, int timeoutMs = 30000)
    {
        // Polls the manager itself, not redis; a route not yet created counts as not active.
        return WaitUntil(
            [&] {
                std::shared_ptr<Gateway> gateway = m_pGatewayManager->GetGateway(routeId);
                return gateway && gateway->GetActiveUid() == uid;
            },
            timeoutMs);
    }

    // Public so tests can reach endpoints by id; each serves the type name it is registered under
    // in the constructor.
    TestManager<TestTsReceive> m_MpegIpSources;
    TestManager<TestTsReceive> m_SrtSources;
    TestManager<TestAuReceive> m_NdiSources;
    TestManager<TestSyncAuReceive> m_SyncingAuSources;
    TestManager<TestTsTransmit> m_MpegIpDestinations;
    TestManager<TestTsTransmit> m_SrtDestinations;
    TestManager<TestAuTransmit> m_NdiDestinations;

private:
    RedisAccess m_Redis;
    // Must stay declared before m_SchedulerThread, which is built from m_Schedule in the
    // initializer list; members are constructed in declaration order.
    Zu::CSchedule m_Schedule;
    Zu::CThread m_SchedulerThread;
    NetworkAdapterOutputMap m_Outputs;
    // Held by unique_ptr so the constructor can build them in dependency order and the destructor
    // can reset them in an order of its own.
    std::unique_ptr<RedisStreamPub> m_pStreamPub;
    std::unique_ptr<NetworkManager> m_pNetworkManager;
    std::unique_ptr<DeviceManager> m_pDeviceManager;
    std::unique_ptr<ServerContext> m_pContext;
    std::unique_ptr<GatewayManager> m_pGatewayManager;
};

// A route record.
struct RouteRecord
{
    std::string id = "route-1";
    std::string label = "Route one";
    std::vector<std::pair<std::string, std::string>> sources;
    std::pair<std::string, std::string> primary;
    std::pair<std::string, std::string> backup;
    std::vector<std::pair<std::string, std::string>> destinations;
    QorProto::Route_SwitchCondition switchOn = QorProto::Route_SwitchCondition_SWITCH_CONDITION_MANUAL_ONLY;
    QorProto::Route_RestoreCondition restoreOn = QorProto::Route_RestoreCondition_RESTORE_CONDITION_MANUAL_ONLY;
    uint32_t switchover = 5000;
    int64_t manualSwitchAt = 0;
    uint64_t tsOutputBitrate = 0;

    QorProto::RouteEvent Event() const
    {
        QorProto::RouteEvent event;
        event.set_id(id);
        QorProto::Route* route = event.mutable_payload();
        route->set_label(label);
        for (const auto& source : sources)
        {
            GlobalId* globalId = route->add_sourceids();
            globalId->set_type(source.first);
            globalId->set_id(source.second);
        }
        // A primary or backup with an empty type is left out of the event, so the default pairs
        // add nothing.
        if (!primary.first.empty())
        {
            route->mutable_primarysourceid()->set_type(primary.first);
            route->mutable_primarysourceid()->set_id(primary.second);
        }
        if (!backup.first.empty())
        {
            route->mutable_backupsourceid()->set_type(backup.first);
            route->mutable_backupsourceid()->set_id(backup.second);
        }
        for (const auto& destination : destinations)
        {
            GlobalId* globalId = route->add_destinationids();
            globalId->set_type(destination.first);
            globalId->set_id(destination.second);
        }
        route->set_switchon(switchOn);
        route->set_restoreon(restoreOn);
        route->set_switchover(switchover);
        // Zero leaves manualSwitchAt unset; otherwise it is written as the seconds of the
        // timestamp.
        if (manualSwitchAt != 0)
        {
            route->mutable_manualswitchat()->set_seconds(manualSwitchAt);
        }
        // Always set, 0 included.
        route->set_tsoutputbitrate(tsOutputBitrate);
        return event;
    }
};
} // namespace GatewayTest

#endif
