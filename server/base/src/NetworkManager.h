#ifndef NETWORK_MANAGER_H
#define NETWORK_MANAGER_H

// The server's view of the device's network interfaces: the last record of each of four kinds
// per interface id, read from their streams, handed out as copies, with a subscriber list per
// kind that hears the id of every record that really changed. Nothing is written to Redis.
//
// Handlers run on the stream reader's thread. The gets may be called from any thread. The
// subscriber lists have a recursive lock of their own, held while subscribers run: a
// subscriber may subscribe, unsubscribe or read the records from its callback, other threads
// may subscribe too, and once Unsubscribe returns no call of that subscriber is in progress.
// (So a subscriber must not wait in its callback for a thread that is unsubscribing.)
//
// The stream reader has no way to unregister: the owner must stop its delivery before this
// object is destroyed.

#include "Logger.h"
#include "RedisStreamPub.h"

#include "ZuDelegate.h"
#include "ZuSchedule.h"

#include "network-interface-event.pb.h"
#include "network-interface-status-event.pb.h"

#include <map>
#include <mutex>
#include <string>

class RedisAccess;

class NetworkManager
{
public:
    typedef Zu::CFunctor<void(const std::string&)> Callback_t;

    NetworkManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule);
    ~NetworkManager();

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // Stream handlers.
    void DeviceNetworkInterfaceEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    void NetworkInterfaceLinkEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    void NetworkInterfaceStatusEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    void NetworkInterfaceEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);

    // Store the event's payload under its id; true when the stored records changed.
    bool SetDeviceNetworkInterface(const QorProto::DeviceNetworkInterfaceEvent& event);
    bool SetNetworkInterfaceLink(const QorProto::NetworkInterfaceLinkEvent& event);
    bool SetNetworkInterfaceStatus(const QorProto::NetworkInterfaceStatusEvent& event);
    bool SetNetworkInterface(const SystemProto::NetworkInterfaceEvent& event);

    // Remove the record of the id; true when there was one.
    bool DeleteDeviceNetworkInterface(const std::string& id);
    bool DeleteNetworkInterfaceLink(const std::string& id);
    bool DeleteNetworkInterfaceStatus(const std::string& id);
    bool DeleteNetworkInterface(const std::string& id);

    // Copies of the whole maps; later changes do not reach them.
    std::map<std::string, QorProto::DeviceNetworkInterface> GetDeviceNetworkInterface();
    std::map<std::string, QorProto::NetworkInterfaceLink> GetNetworkInterfaceLink();
    std::map<std::string, QorProto::NetworkInterfaceStatus> GetNetworkInterfaceStatus();
    std::map<std::string, SystemProto::NetworkInterface> GetNetworkInterface();

    // True when the two records differ in a field that matters.
    static bool CheckDeviceNetworkInterface(const QorProto::DeviceNetworkInterface& stored,
                                            const QorProto::DeviceNetworkInterface& received);
    static bool CheckNetworkInterfaceLink(const QorProto::NetworkInterfaceLink& stored,
                                          const QorProto::NetworkInterfaceLink& received);
    static bool CheckNetworkInterfaceStatus(const QorProto::NetworkInterfaceStatus& stored,
                                            const QorProto::NetworkInterfaceStatus& received);
    // Every field counts: name servers, label, addresses, gateway and VLAN.
    static bool CheckNetworkInterface(const SystemProto::NetworkInterface& stored,
                                      const SystemProto::NetworkInterface& received);

    void SubscribeDeviceNetworkInterface(const Callback_t& callback);
    void UnsubscribeDeviceNetworkInterface(const Callback_t& callback);
    void SubscribeNetworkInterfaceLink(const Callback_t& callback);
    void UnsubscribeNetworkInterfaceLink(const Callback_t& callback);
    void SubscribeNetworkInterfaceStatus(const Callback_t& callback);
    void UnsubscribeNetworkInterfaceStatus(const Callback_t& callback);
    void SubscribeNetworkInterface(const Callback_t& callback);
    void UnsubscribeNetworkInterface(const Callback_t& callback);

private:
    typedef Zu::CDelegate<void(const std::string&)> Delegate_t;

    template<class Event, class Record>
    void HandleBatch(const std::string& stream, const RedisStreamPub::ItemStream& items,
                     std::map<std::string, Record>& records,
                     bool (*differs)(const Record&, const Record&), Delegate_t& subscribers,
                     const char* setText, const char* deleteText);
    template<class Record>
    bool Set(std::map<std::string, Record>& records, const std::string& id, const Record& record,
             bool (*differs)(const Record&, const Record&));
    template<class Record>
    bool Delete(std::map<std::string, Record>& records, const std::string& id);
    template<class Record>
    std::map<std::string, Record> Get(const std::map<std::string, Record>& records);

    void Subscribe(Delegate_t& subscribers, const Callback_t& callback);
    void Unsubscribe(Delegate_t& subscribers, const Callback_t& callback);
    void Notify(const Delegate_t& subscribers, const std::string& id);

    [[maybe_unused]] RedisAccess& m_Redis;
    RedisStreamPub& m_StreamPub;
    [[maybe_unused]] Zu::CSchedule& m_Schedule;
    std::map<std::string, QorProto::DeviceNetworkInterface> m_DeviceNetworkInterfaces;
    std::map<std::string, QorProto::NetworkInterfaceLink> m_NetworkInterfaceLinks;
    std::map<std::string, QorProto::NetworkInterfaceStatus> m_NetworkInterfaceStatuses;
    std::map<std::string, SystemProto::NetworkInterface> m_NetworkInterfaces;
    Delegate_t m_DeviceNetworkInterfaceSubscribers;
    Delegate_t m_NetworkInterfaceLinkSubscribers;
    Delegate_t m_NetworkInterfaceStatusSubscribers;
    Delegate_t m_NetworkInterfaceSubscribers;
    std::mutex m_Mutex;
    std::recursive_mutex m_SubscriberMutex;
    Logger m_Log;
};

#endif
