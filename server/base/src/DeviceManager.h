#ifndef DEVICE_MANAGER_H
#define DEVICE_MANAGER_H

// The device's one status record (host name, name servers, default gateway id, serial number)
// from "DeviceStatusStream". The last record that differed from the one before is kept and
// handed to every subscriber; a record without payload is logged and changes nothing.
//
// The handler runs on the stream reader's thread; GetDeviceStatusEvent may be called from any
// thread. The subscriber list has a recursive lock of its own, held while subscribers run, so
// once Unsubscribe returns no call of that subscriber is in progress.
// The stream reader has no way to unregister: the owner must stop its delivery before this
// object is destroyed.

#include "Logger.h"
#include "RedisStreamPub.h"

#include "ZuDelegate.h"
#include "ZuSchedule.h"

#include "device-status-event.pb.h"

#include <mutex>
#include <string>

class RedisAccess;

class DeviceManager
{
public:
    typedef Zu::CFunctor<void(const QorProto::DeviceStatusEvent&)> Callback_t;

    DeviceManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule);
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void DeviceStatusEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);

    // Stores the event when its status differs from the stored one; true when it did.
    bool SetDeviceStatus(const QorProto::DeviceStatusEvent& event);
    // True when any field differs; a missing name-server record reads as two empty texts.
    static bool CheckDeviceStatus(const QorProto::DeviceStatus& stored, const QorProto::DeviceStatus& received);
    QorProto::DeviceStatusEvent GetDeviceStatusEvent();

    void Subscribe(const Callback_t& callback);
    void Unsubscribe(const Callback_t& callback);

private:
    typedef Zu::CDelegate<void(const QorProto::DeviceStatusEvent&)> Delegate_t;

    [[maybe_unused]] RedisAccess& m_Redis;
    RedisStreamPub& m_StreamPub;
    [[maybe_unused]] Zu::CSchedule& m_Schedule;
    QorProto::DeviceStatusEvent m_LastEvent;
    Delegate_t m_Subscribers;
    std::mutex m_Mutex;
    std::recursive_mutex m_SubscriberMutex;
    Logger m_Log;
};

#endif
