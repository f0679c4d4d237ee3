/*
 * Keeps four record maps in step with four streams: device interfaces, links, statuses and
 * interface configurations. The constructor registers one stream callback per kind. Each goes
 * through HandleBatch, which sets or deletes the record for each event. It logs and notifies that
 * kind's subscribers only when the stored record really changed, judged by that kind's Check
 * function. m_Mutex guards the maps, and readers get copies. m_SubscriberMutex guards the
 * subscriber lists and is held while they are notified. The public Set and Delete calls change the
 * maps without logging or notifying.
 */
#include "NetworkManager.h"

#include "StreamEventBatch.h"

#include "QorServerConstants.h"

namespace
{
const char* const SET_DEVICE_NETWORK_INTERFACE = "Set DeviceNetworkInterface event.";
const char* const DELETE_DEVICE_NETWORK_INTERFACE = "Delete DeviceNetworkInterface event.";
const char* const SET_NETWORK_INTERFACE_LINK = "Set NetworkInterfaceLink event.";
const char* const DELETE_NETWORK_INTERFACE_LINK = "Delete NetworkInterfaceLink event.";
const char* const SET_NETWORK_INTERFACE_STATUS = "Set NetworkInterfaceStatus event.";
const char* const DELETE_NETWORK_INTERFACE_STATUS = "Delete NetworkInterfaceStatus event.";
const char* const SET_NETWORK_INTERFACE = "Set NetworkInterface event.";
const char* const DELETE_NETWORK_INTERFACE = "Delete NetworkInterface event.";

// Addresses are compared by position on three fields only. The same addresses in a different order
// count as a change.
template<class Address>
bool AddressesDiffer(const google::protobuf::RepeatedPtrField<Address>& stored,
                     const google::protobuf::RepeatedPtrField<Address>& received)
{
    if (stored.size() != received.size())
    {
        return true;
    }
    for (int i = 0; i < stored.size(); ++i)
    {
        if (stored.Get(i).address() != received.Get(i).address() ||
            stored.Get(i).prefixlength() != received.Get(i).prefixlength() ||
            stored.Get(i).mode() != received.Get(i).mode())
        {
            return true;
        }
    }
    return false;
}
} // namespace

NetworkManager::NetworkManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule)
    : m_Redis(redis)
    , m_StreamPub(streamPub)
    , m_Schedule(schedule)
    , m_Log("network.manager", redis)
{
    // Each callback captures this, so the streams must stop calling before the manager goes.
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::DEVICE_NETWORK_INTERFACE_STREAM,
        [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            DeviceNetworkInterfaceEvent(stream, items);
        });
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::NETWORK_INTERFACE_LINK_STREAM,
        [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            NetworkInterfaceLinkEvent(stream, items);
        });
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::NETWORK_INTERFACE_STATUS_STREAM,
        [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            NetworkInterfaceStatusEvent(stream, items);
        });
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::NETWORK_INTERFACE_STREAM,
        [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            NetworkInterfaceEvent(stream, items);
        });
}

NetworkManager::~NetworkManager()
{
    // Taking the lock waits for any notification in progress before the lists are emptied.
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    m_DeviceNetworkInterfaceSubscribers.Clear();
    m_NetworkInterfaceLinkSubscribers.Clear();
    m_NetworkInterfaceStatusSubscribers.Clear();
    m_NetworkInterfaceSubscribers.Clear();
}

template<class Event, class Record>
void NetworkManager::HandleBatch(const std::string& stream, const RedisStreamPub::ItemStream& items,
                                 std::map<std::string, Record>& records,
                                 bool (*differs)(const Record&, const Record&), Delegate_t& subscribers,
                                 const char* setText, const char* deleteText)
{
    // Collect reads the batch; each entry pairs a record id with its event.
    const typename StreamEventBatch<Event>::Events_t events = StreamEventBatch<Event>::Collect(items, stream, m_Log);
    for (const auto& entry : events)
    {
        const std::string& id = entry.first;
        const Event& event = entry.second;
        bool changed;
        const char* text;
        // An event with a payload stores it; one without a payload deletes the id.
        if (StreamEventBatch<Event>::HasPayload(event))
        {
            changed = Set(records, id, event.payload(), differs);
            text = setText;
        }
        else
        {
            changed = Delete(records, id);
            text = deleteText;
        }
        // Unchanged sets and deletes of unknown ids neither log nor notify. Set and Delete have
        // released m_Mutex by now, so a subscriber may call the Get methods, as
        // InterfaceOutputs::Sync does, without blocking on that non-recursive lock.
        if (changed)
        {
            m_Log.Debug(text, "", "", Logger::SEVERITY_DEBUG, "");
            Notify(subscribers, id);
        }
    }
}

template<class Record>
bool NetworkManager::Set(std::map<std::string, Record>& records, const std::string& id, const Record& record,
                         bool (*differs)(const Record&, const Record&))
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // An empty id is never stored and reports no change.
    if (id.empty())
    {
        return false;
    }
    auto stored = records.find(id);
    if (stored == records.end())
    {
        records.emplace(id, record);
        return true;
    }
    // When the compared fields match, the stored copy is kept. A change confined to other fields
    // is neither stored nor notified; for example, a link record whose speed, duplex, status and
    // IGMP version are all unchanged keeps the old copy.
    if (!differs(stored->second, record))
    {
        return false;
    }
    stored->second = record;
    return true;
}

template<class Record>
bool NetworkManager::Delete(std::map<std::string, Record>& records, const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // True only when the id was present.
    return records.erase(id) != 0;
}

template<class Record>
std::map<std::string, Record> NetworkManager::Get(const std::map<std::string, Record>& records)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A copy taken under the lock, so callers read it without holding m_Mutex.
    return records;
}

void NetworkManager::DeviceNetworkInterfaceEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    HandleBatch<QorProto::DeviceNetworkInterfaceEvent>(stream, items, m_DeviceNetworkInterfaces, &CheckDeviceNetworkInterface,
                                                       m_DeviceNetworkInterfaceSubscribers,
                                                       SET_DEVICE_NETWORK_INTERFACE, DELETE_DEVICE_NETWORK_INTERFACE);
}

void NetworkManager::NetworkInterfaceLinkEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    HandleBatch<QorProto::NetworkInterfaceLinkEvent>(stream, items, m_NetworkInterfaceLinks, &CheckNetworkInterfaceLink,
                                                     m_NetworkInterfaceLinkSubscribers, SET_NETWORK_INTERFACE_LINK,
                                                     DELETE_NETWORK_INTERFACE_LINK);
}

void NetworkManager::NetworkInterfaceStatusEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    HandleBatch<QorProto::NetworkInterfaceStatusEvent>(stream, items, m_NetworkInterfaceStatuses,
                                                       &CheckNetworkInterfaceStatus,
                                                       m_NetworkInterfaceStatusSubscribers,
                                                       SET_NETWORK_INTERFACE_STATUS, DELETE_NETWORK_INTERFACE_STATUS);
}

void NetworkManager::NetworkInterfaceEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    HandleBatch<SystemProto::NetworkInterfaceEvent>(stream, items, m_NetworkInterfaces, &CheckNetworkInterface,
                                                    m_NetworkInterfaceSubscribers, SET_NETWORK_INTERFACE,
                                                    DELETE_NETWORK_INTERFACE);
}

// Unlike the stream path, these setters neither log nor notify subscribers.
bool NetworkManager::SetDeviceNetworkInterface(const QorProto::DeviceNetworkInterfaceEvent& event)
{
    return Set(m_DeviceNetworkInterfaces, event.id(), event.payload(), &CheckDeviceNetworkInterface);
}

bool NetworkManager::SetNetworkInterfaceLink(const QorProto::NetworkInterfaceLinkEvent& event)
{
    return Set(m_NetworkInterfaceLinks, event.id(), event.payload(), &CheckNetworkInterfaceLink);
}

bool NetworkManager::SetNetworkInterfaceStatus(const QorProto::NetworkInterfaceStatusEvent& event)
{
    return Set(m_NetworkInterfaceStatuses, event.id(), event.payload(), &CheckNetworkInterfaceStatus);
}

bool NetworkManager::SetNetworkInterface(const SystemProto::NetworkInterfaceEvent& event)
{
    return Set(m_NetworkInterfaces, event.id(), event.payload(), &CheckNetworkInterface);
}

// A direct delete, with no notification either.
bool NetworkManager::DeleteDeviceNetworkInterface(const std::string& id)
{
    return Delete(m_DeviceNetworkInterfaces, id);
}

bool NetworkManager::DeleteNetworkInterfaceLink(const std::string& id)
{
    return Delete(m_NetworkInterfaceLinks, id);
}

bool NetworkManager::DeleteNetworkInterfaceStatus(const std::string& id)
{
    return Delete(m_NetworkInterfaceStatuses, id);
}

bool NetworkManager::DeleteNetworkInterface(const std::string& id)
{
    return Delete(m_NetworkInterfaces, id);
}

// Each getter returns a snapshot copy of its map.
std::map<std::string, QorProto::DeviceNetworkInterface> NetworkManager::GetDeviceNetworkInterface()
{
    return Get(m_DeviceNetworkInterfaces);
}

std::map<std::string, QorProto::NetworkInterfaceLink> NetworkManager::GetNetworkInterfaceLink()
{
    return Get(m_NetworkInterfaceLinks);
}

std::map<std::string, QorProto::NetworkInterfaceStatus> NetworkManager::GetNetworkInterfaceStatus()
{
    return Get(m_NetworkInterfaceStatuses);
}

std::map<std::string, SystemProto::NetworkInterface> NetworkManager::GetNetworkInterface()
{
    return Get(m_NetworkInterfaces);
}

bool NetworkManager::CheckDeviceNetworkInterface(const QorProto::DeviceNetworkInterface& stored,
                                                 const QorProto::DeviceNetworkInterface& received)
{
    // Only the gateway and the addresses count as a change of a device interface.
    return stored.gateway() != received.gateway() || AddressesDiffer(stored.addresses(), received.addresses());
}

bool NetworkManager::CheckNetworkInterfaceLink(const QorProto::NetworkInterfaceLink& stored,
                                               const QorProto::NetworkInterfaceLink& received)
{
    return stored.speed() != received.speed() || stored.duplex() != received.duplex() ||
           stored.status() != received.status() || stored.igmpversion() != received.igmpversion();
}

bool NetworkManager::CheckNetworkInterfaceStatus(const QorProto::NetworkInterfaceStatus& stored,
                                                 const QorProto::NetworkInterfaceStatus& received)
{
    // A change of name is what makes InterfaceOutputs open an output under another name.
    return stored.deviceuuid() != received.deviceuuid() || stored.name() != received.name() ||
           stored.macaddress() != received.macaddress();
}

bool NetworkManager::CheckNetworkInterface(const SystemProto::NetworkInterface& stored,
                                           const SystemProto::NetworkInterface& received)
{
    // A record without name servers reads as two empty texts (the default instance).
    if (stored.nameservers().primary() != received.nameservers().primary() ||
        stored.nameservers().secondary() != received.nameservers().secondary())
    {
        return true;
    }
    if (stored.label() != received.label() || stored.gateway() != received.gateway() ||
        AddressesDiffer(stored.addresses(), received.addresses()))
    {
        return true;
    }
    // Whether the record names a VLAN at all decides the interface's name (parent.tag).
    if (stored.has_vlan() != received.has_vlan())
    {
        return true;
    }
    // When neither record has a VLAN, vlan() returns the protobuf default instance, so its tag and
    // parent compare equal.
    return stored.vlan().tagid() != received.vlan().tagid() ||
           stored.vlan().parentinterfaceid() != received.vlan().parentinterfaceid();
}

void NetworkManager::Subscribe(Delegate_t& subscribers, const Callback_t& callback)
{
    // The lock is recursive, so a subscriber may subscribe or unsubscribe from inside its own
    // callback while Notify holds it.
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    subscribers.Subscribe(callback);
}

void NetworkManager::Unsubscribe(Delegate_t& subscribers, const Callback_t& callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    subscribers.Unsubscribe(callback);
}

void NetworkManager::Notify(const Delegate_t& subscribers, const std::string& id)
{
    // Held while the subscribers run, so that once Unsubscribe returns on another thread no
    // call of that subscriber is still in progress. It is recursive: a subscriber may change
    // the lists from its callback.
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    subscribers(id);
}

// The per-kind wrappers pick the list that the matching stream's HandleBatch notifies.
void NetworkManager::SubscribeDeviceNetworkInterface(const Callback_t& callback)
{
    Subscribe(m_DeviceNetworkInterfaceSubscribers, callback);
}

void NetworkManager::UnsubscribeDeviceNetworkInterface(const Callback_t& callback)
{
    Unsubscribe(m_DeviceNetworkInterfaceSubscribers, callback);
}

void NetworkManager::SubscribeNetworkInterfaceLink(const Callback_t& callback)
{
    Subscribe(m_NetworkInterfaceLinkSubscribers, callback);
}

void NetworkManager::UnsubscribeNetworkInterfaceLink(const Callback_t& callback)
{
    Unsubscribe(m_NetworkInterfaceLinkSubscribers, callback);
}

void NetworkManager::SubscribeNetworkInterfaceStatus(const Callback_t& callback)
{
    Subscribe(m_NetworkInterfaceStatusSubscribers, callback);
}

void NetworkManager::UnsubscribeNetworkInterfaceStatus(const Callback_t& callback)
{
    Unsubscribe(m_NetworkInterfaceStatusSubscribers, callback);
}

void NetworkManager::SubscribeNetworkInterface(const Callback_t& callback)
{
    Subscribe(m_NetworkInterfaceSubscribers, callback);
}

void NetworkManager::UnsubscribeNetworkInterface(const Callback_t& callback)
{
    Unsubscribe(m_NetworkInterfaceSubscribers, callback);
}
