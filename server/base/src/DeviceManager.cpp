/*
 * Takes device status records from the stream callback registered at construction, keeps the last
 * one whose compared fields changed, and notifies subscribers of it. Two locks split the work:
 * m_Mutex guards only the stored event and is released before subscribers run, while
 * m_SubscriberMutex guards the subscriber list during subscribe, unsubscribe, dispatch and
 * destruction.
 */
#include "DeviceManager.h"

#include "StreamEventBatch.h"

#include "QorServerConstants.h"

DeviceManager::DeviceManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule)
    : m_Redis(redis)
    , m_StreamPub(streamPub)
    , m_Schedule(schedule)
    , m_Log("device.manager", redis)
{
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::DEVICE_STATUS_STREAM, [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            DeviceStatusEvent(stream, items);
        });
}

DeviceManager::~DeviceManager()
{
    // Taking the lock first makes destruction wait for any dispatch in progress on the reader's
    // thread before the list is emptied.
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    m_Subscribers.Clear();
}

void DeviceManager::DeviceStatusEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    typedef StreamEventBatch<QorProto::DeviceStatusEvent> Batch_t;
    const Batch_t::Events_t events = Batch_t::Collect(items, stream, m_Log);
    for (const auto& entry : events)
    {
        const QorProto::DeviceStatusEvent& event = entry.second;
        if (!Batch_t::HasPayload(event))
        {
            m_Log.Debug("Delete DeviceStatus event.", "", "", Logger::SEVERITY_DEBUG, "");
            continue;
        }
        // An unchanged record is neither logged nor passed on, so a repeated record never reaches
        // subscribers.
        if (!SetDeviceStatus(event))
        {
            continue;
        }
        m_Log.Debug("Set DeviceStatus event.", "", "", Logger::SEVERITY_DEBUG, "");
        // Held while the subscribers run: once Unsubscribe returns on another thread, no call of
        // that subscriber is in progress; recursive, so a subscriber may change the list.
        std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
        // The non-recursive m_Mutex was released when SetDeviceStatus returned, so a subscriber
        // may call GetDeviceStatusEvent without deadlocking.
        m_Subscribers(event);
    }
}

bool DeviceManager::SetDeviceStatus(const QorProto::DeviceStatusEvent& event)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The accessors give the default (all empty) record for a missing payload.
    if (!CheckDeviceStatus(m_LastEvent.payload(), event.payload()))
    {
        return false;
    }
    m_LastEvent = event;
    return true;
}

bool DeviceManager::CheckDeviceStatus(const QorProto::DeviceStatus& stored, const QorProto::DeviceStatus& received)
{
    // Only these five fields count: a record differing elsewhere is rejected and not stored, so
    // GetDeviceStatusEvent keeps the older values of other fields; a first record with all five
    // fields at their defaults equals the default record and is never stored.
    return stored.hostname() != received.hostname() ||
           stored.networknameserver().primary() != received.networknameserver().primary() ||
           stored.networknameserver().secondary() != received.networknameserver().secondary() ||
           stored.networkdefaultgatewayid() != received.networkdefaultgatewayid() ||
           stored.serialnumber() != received.serialnumber();
}

QorProto::DeviceStatusEvent DeviceManager::GetDeviceStatusEvent()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LastEvent;
}

void DeviceManager::Subscribe(const Callback_t& callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    m_Subscribers.Subscribe(callback);
}

void DeviceManager::Unsubscribe(const Callback_t& callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberMutex);
    m_Subscribers.Unsubscribe(callback);
}
