#pragma once
// Helpers of the endpoint tests: the server parts an endpoint stands on (Redis connection,
// stream reader, schedule with its thread, network records), readers of the status and alarm
// streams, and stream batches built in memory.

#include "TestSupport/WaitUntil.h"
#include "TestSupport/StdoutCapture.h"
#include "DeviceManager.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"
#include "RedisAccess.h"
#include "RedisClient.h"
#include "RedisStreamPub.h"
#include "ServerContext.h"

#include "ZuSchedule.h"
#include "ZuThread.h"

#include "TestSupport/TestRedis.h"

#include "log-event.pb.h"
#include "network-interface-event.pb.h"
#include "network-interface-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace EndpointTest
{
// Polls `done` every 20 ms until it holds or `timeoutMs` passed; the last answer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    return TestSupport::WaitUntil(done, static_cast<unsigned>(timeoutMs));
}

// One stream entry whose fields carry the given values.
inline RedisStreamPub::Item Entry(const std::string& id, const std::vector<std::string>& values)
{
    RedisClient::Fields fields;
    for (const std::string& value : values)
    {
        fields.emplace_back("", value);
    }
    return RedisStreamPub::Item(id, fields);
}

template<class Event, class Record>
std::string SetEvent(const std::string& id, const Record& record)
{
    Event event;
    event.set_id(id);
    event.mutable_payload()->CopyFrom(record);
    return event.SerializeAsString();
}

template<class Event>
std::string DeleteEvent(const std::string& id)
{
    Event event;
    event.set_id(id);
    return event.SerializeAsString();
}

// The parts of the server an endpoint needs, on the private redis-server of the test, and the
// server context made of them (no transport modules).
class ServerParts
{
public:
    // Without the scheduler thread the timers of the parts built on it never fire, so a test can
    // drive their callbacks itself.
    explicit ServerParts(bool runScheduler = true)
        : m_Redis("endpoint-test")
        , m_pStreamPub(new RedisStreamPub(m_Redis, "EndpointTestSentinel"))
        , m_StreamPub(*m_pStreamPub)
        , m_SchedulerThread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "Scheduler",
                            Zu::CThread::GetPriority())
        , m_NetworkManager(m_Redis, m_StreamPub, m_Schedule)
        , m_DeviceManager(m_Redis, m_StreamPub, m_Schedule)
        , m_Context{m_Redis, m_StreamPub, m_Schedule, m_NetworkManager, m_DeviceManager, m_Outputs, nullptr, nullptr,
                    nullptr, "/tmp/.hls"}
    {
        if (runScheduler)
        {
            m_SchedulerThread.Run();
        }
    }

    ~ServerParts()
    {
        StopStreamReader();
        m_SchedulerThread.Cancel();
    }

    // The reader cannot unsubscribe: it is stopped before the components it calls go away.
    void StopStreamReader()
    {
        m_pStreamPub.reset();
    }

    // Interface records as the interface streams give them (through NetworkManager's handlers,
    // so subscribers hear of every change).
    void SetInterface(const std::string& id, const std::string& name, const std::string& address,
                      unsigned int prefixLength, bool up, const std::string& mac = "02:00:00:00:00:01",
                      const std::string& gateway = "")
    {
        SetDevice(id, address, prefixLength, gateway);
        SetStatus(id, name, mac);
        SetLink(id, up);
    }

    void SetDevice(const std::string& id, const std::string& address, unsigned int prefixLength,
                   const std::string& gateway = "")
    {
        QorProto::DeviceNetworkInterfaceEvent device;
        device.set_id(id);
        device.mutable_payload()->set_gateway(gateway);
        if (!address.empty())
        {
            QorProto::NetworkAddress* entry = device.mutable_payload()->add_addresses();
            entry->set_address(address);
            entry->set_prefixlength(prefixLength);
        }
        m_NetworkManager.DeviceNetworkInterfaceEvent("DeviceNetworkInterfaceStream",
                                                     {Entry("1-0", {device.SerializeAsString()})});
    }

    void SetStatus(const std::string& id, const std::string& name, const std::string& mac)
    {
        QorProto::NetworkInterfaceStatusEvent status;
        status.set_id(id);
        status.mutable_payload()->set_name(name);
        status.mutable_payload()->set_macaddress(mac);
        m_NetworkManager.NetworkInterfaceStatusEvent("NetworkInterfaceStatusStream",
                                                     {Entry("1-0", {status.SerializeAsString()})});
    }

    void SetLink(const std::string& id, bool up)
    {
        QorProto::NetworkInterfaceLinkEvent link;
        link.set_id(id);
        link.mutable_payload()->set_status(up ? QorProto::NetworkInterfaceLink_Status_STATUS_UP
                                              : QorProto::NetworkInterfaceLink_Status_STATUS_DOWN);
        m_NetworkManager.NetworkInterfaceLinkEvent("NetworkInterfaceLinkStream",
                                                   {Entry("1-0", {link.SerializeAsString()})});
    }

    void SetVlan(const std::string& id, const std::string& parentId, unsigned int tag)
    {
        SystemProto::NetworkInterfaceEvent vlan;
        vlan.set_id(id);
        vlan.mutable_payload()->mutable_vlan()->set_tagid(tag);
        vlan.mutable_payload()->mutable_vlan()->set_parentinterfaceid(parentId);
        m_NetworkManager.NetworkInterfaceEvent("NetworkInterfaceStream", {Entry("1-0", {vlan.SerializeAsString()})});
    }

    // The payloads written on a stream, oldest first.
    template<class Event>
    std::vector<Event> Read(const std::string& stream)
    {
        std::vector<Event> events;
        EXPECT_TRUE(m_Redis.WaitForStatusWrites(10000));  // status is written by a thread of its own
        for (const auto& item : m_Redis.GetConnection()->XRange(stream))
        {
            if (!item.second)
            {
                continue;
            }
            for (const auto& field : *item.second)
            {
                Event event;
                EXPECT_TRUE(event.ParseFromString(field.second)) << "an entry of " << stream << " does not parse";
                events.push_back(event);
            }
        }
        return events;
    }

    // Alarm records with this message and location id, as (transition) in order.
    std::vector<int> AlarmTransitions(const std::string& message, const std::string& locationId)
    {
        std::vector<int> transitions;
        for (const LogProto::LogEvent& event : Read<LogProto::LogEvent>("QorServerLogStream"))
        {
            if (event.payload().message() == message && event.payload().locationid() == locationId)
            {
                transitions.push_back(static_cast<int>(event.payload().transition()));
            }
        }
        return transitions;
    }

    std::vector<LogProto::Log> Alarms(const std::string& message, const std::string& locationId)
    {
        std::vector<LogProto::Log> alarms;
        for (const LogProto::LogEvent& event : Read<LogProto::LogEvent>("QorServerLogStream"))
        {
            if (event.payload().message() == message && event.payload().locationid() == locationId)
            {
                alarms.push_back(event.payload());
            }
        }
        return alarms;
    }

    // The payloads of one id's status events on a stream, in order; every event must carry one
    // (an event without a payload reads as a delete).
    template<class Event>
    std::vector<typename std::decay<decltype(std::declval<Event>().payload())>::type> Payloads(const std::string& stream,
                                                                                                const std::string& id)
    {
        std::vector<typename std::decay<decltype(std::declval<Event>().payload())>::type> payloads;
        for (const Event& event : Read<Event>(stream))
        {
            EXPECT_TRUE(event.has_payload()) << "a status without payload on " << stream << " reads as a delete";
            if (event.id() == id)
            {
                payloads.push_back(event.payload());
            }
        }
        return payloads;
    }

    std::vector<QorProto::TsStatus> TsStatuses(const std::string& stream, const std::string& id)
    {
        return Payloads<QorProto::TsStatusEvent>(stream, id);
    }

    RedisAccess m_Redis;
    std::unique_ptr<RedisStreamPub> m_pStreamPub;
    RedisStreamPub& m_StreamPub;
    Zu::CSchedule m_Schedule;
    Zu::CThread m_SchedulerThread;
    NetworkManager m_NetworkManager;
    DeviceManager m_DeviceManager;
    NetworkAdapterOutputMap m_Outputs;
    ServerContext m_Context;
};

using StdoutCapture = TestSupport::StdoutCapture;

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}
} // namespace EndpointTest
