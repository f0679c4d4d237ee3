#ifndef ENDPOINT_DB_BASE_H
#define ENDPOINT_DB_BASE_H

// What every endpoint record ("Db") has in common, whatever its kind: its id and kind, the
// server's references, its logger, the location and device labels of its log lines and alarms,
// its alarms with one raise and one clear per edge, status publication to Redis, the TS status
// (bitrate and sync) of the TS kinds, and the look-up of the interface that a record names (for
// its NetworkBinding, which follows the interface's changes).
//
// Threads: the configuration path (stream reader) and the timers ("Scheduler") both raise and
// clear alarms and publish; the alarm flags and their Redis writes are serialised by one lock
// so the edges reach Redis in the order they happened. Labels are read by the timers while
// routes set them: they have a lock of their own.

#include "CommonEnums.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "RedisAccess.h"
#include "RedisStreamPub.h"
#include "ServerContext.h"
#include "StatusClamp.h"

#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <google/protobuf/message.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One subscribe/unsubscribe pair of a route-facing interface on a subscriber list of the record.
#define QOR_SUBSCRIBER_SLOTS(Name, Functor, List)                                                              \
    void Subscribe##Name(const Functor& functor) override                                                      \
    {                                                                                                          \
        List.Subscribe(functor);                                                                               \
    }                                                                                                          \
    void Unsubscribe##Name(const Functor& functor) override                                                    \
    {                                                                                                          \
        List.Unsubscribe(functor);                                                                             \
    }

class EndpointDbBase
{
public:
    // What a record learns of the interface that its record names.
    struct NetworkInfo_t
    {
        std::string name;    // operating-system interface name ("eth0", "eth0.100" for a VLAN)
        std::string address; // first IPv4 address of the device record, empty when it has none
        std::string netmask; // dotted form of that address's prefix length
        std::string gateway;
        // Interface MAC: the status record's text as stored; when the record has none, the
        // system's own MAC of the interface (of its parent for a VLAN the system lacks), as
        // "00:1A:2B:3C:4D:5E"; empty when neither is known.
        std::string mac;
        Common::LinkStatus_e linkStatus = Common::LINK_STATUS_UNKNOWN;

        bool operator==(const NetworkInfo_t& other) const
        {
            return name == other.name && address == other.address && netmask == other.netmask &&
                   gateway == other.gateway && mac == other.mac && linkStatus == other.linkStatus;
        }
        bool operator!=(const NetworkInfo_t& other) const
        {
            return !(*this == other);
        }
    };

    // Which records the look-up relies on.
    enum NetworkLookup_e
    {
        // Device record, link record and status record (VLAN: the parent's status and link);
        // fails on a missing link record unless the interface is a VLAN.
        NETWORK_LOOKUP_LINK = 1,
        // Device record and status record (VLAN: the parent's status); links are not read.
        NETWORK_LOOKUP_STATUS = 2,
        // Link record and status record; the device record only for the address, when it is
        // there (a receiver that needs no address of its own).
        NETWORK_LOOKUP_NAME = 3,
    };

    virtual ~EndpointDbBase();

    EndpointDbBase(const EndpointDbBase&) = delete;
    EndpointDbBase& operator=(const EndpointDbBase&) = delete;

    const std::string& GetId() const
    {
        return m_Id;
    }
    const std::string& GetKind() const
    {
        return m_Kind;
    }
    bool IsEnabled() const
    {
        return m_Enabled.load();
    }
    std::string GetLocationLabel() const;
    std::string GetDeviceLabel() const;
    bool IsAlarmRaised(size_t alarm) const;

    // The dotted netmask of a prefix length (0 to 32).
    static std::string PrefixToNetmask(uint32_t prefixLength);

    // The enable condition shared by every record kind.
    template<class Record>
    static bool IsEnabledBy(const Record& record)
    {
        return record.active() && record.routeactive() && record.groupactive();
    }

    // A record field that differs from the applied one is handed to apply; true when it differed.
    template<class Value, class Apply>
    static bool ApplyChanged(const Value& applied, const Value& value, const Apply& apply)
    {
        if (value == applied)
        {
            return false;
        }
        apply(value);
        return true;
    }

    // Timestamps that request an action act when seconds or nanoseconds differ.
    template<class Timestamp>
    static bool StampDiffers(const Timestamp& a, const Timestamp& b)
    {
        return a.seconds() != b.seconds() || a.nanos() != b.nanos();
    }

protected:
    // The binding looks its links' interfaces up through the record.
    friend class NetworkBinding;

    // Stores the enabled flag of the record under the status lock; true when it changed.
    template<class Record>
    bool StoreEnabled(const Record& record)
    {
        const bool enabled = IsEnabledBy(record);
        if (enabled == IsEnabled())
        {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        m_Enabled.store(enabled);
        return true;
    }

    // The addresses of an IGMP filter record, in record order.
    template<class Igmp>
    static std::vector<std::string> IgmpAddresses(const Igmp& igmp)
    {
        return std::vector<std::string>(igmp.addresses().begin(), igmp.addresses().end());
    }

    // RTP counters as published in a status record.
    template<class Counters, class Status>
    static void FillRtpStatus(const Counters& counters, Status& status)
    {
        status.set_outoforder(static_cast<uint32_t>(ConvertToGraphqlUInt(counters.m_OutOfOrder)));
        status.set_duplicate(static_cast<uint32_t>(ConvertToGraphqlUInt(counters.m_Duplicate)));
        status.set_lost(static_cast<uint32_t>(ConvertToGraphqlUInt(counters.m_Lost)));
        status.set_discontinuity(static_cast<uint32_t>(ConvertToGraphqlUInt(counters.m_Discontinuity)));
    }

    typedef std::function<void(const Zu::CIpAddress&)> AddressAction_t;

    // A kind with a transport stream names its TS status stream and which of its alarms is the
    // TS alarm (alarmNames[tsAlarm]).
    EndpointDbBase(const std::string& kind, const std::string& loggerName, const std::string& id,
                   ServerContext& context, const std::string& locationLabel,
                   const std::vector<std::string>& alarmNames, const std::string& tsStatusStream = std::string(),
                   size_t tsAlarm = 0);

    // Logger::Debug with the kind and the id as location.
    void Log(const std::string& message, Logger::Severity severity);

    void StoreLocationLabel(const std::string& label);
    void StoreDeviceLabel(const std::string& label);

    // What a Set that leaves the record disabled publishes, for a kind without a transport
    // stream: every raised alarm cleared, under the status lock. The TS bases publish more.
    void PublishDisabled();

    // Each raises or clears once per edge; ClearAllAlarms clears every raised one, in order.
    void RaiseAlarm(size_t alarm);
    void ClearAlarm(size_t alarm);
    void ClearAllAlarms();
    // Forgets every raised flag without writing anything (a record that starts afresh).
    void ResetAlarmFlags();
    // "TS Sync Loss" style rule: with bitrate 0 raised when enabled; with a bitrate cleared when
    // enabled and raised.
    void ApplyTsAlarmRule(size_t alarm, uint64_t bitrate);

    // {id = the record id, payload} written to the stream, retried until Redis takes it.
    template<class Event, class Payload>
    void PublishStatus(const std::string& stream, const Payload& payload)
    {
        Event event;
        event.set_id(m_Id);
        event.mutable_payload()->CopyFrom(payload);
        WriteEvent(stream, event);
    }
    void WriteEvent(const std::string& stream, const google::protobuf::Message& event);

    // TS status: stores the bitrate and the sync state (bitrate not 0) and tells whether sync
    // changed; WriteTsStatus publishes {bitrate, packetsPer, sync} on the stream.
    bool StoreTsStatus(uint64_t bitrate);
    void WriteTsStatus(const std::string& stream, uint64_t bitrate, uint64_t packetsPer);
    uint64_t LoadTsBitrate() const
    {
        return m_TsBitrate.load();
    }
    bool LoadTsSync() const
    {
        return m_TsSync.load();
    }

    // Dotted IPv4 text to an address; false when it is not one.
    static bool ParseAddress(const std::string& text, Zu::CIpAddress& address);
    // Values of a record's fields checked before they reach a worker: false, after a line naming
    // the record, the field and the value, when the value is out of range (the caller keeps the
    // value it had). A port is 1 to 65535 (0 too where `zeroAllowed`: "let the system choose");
    // an address is dotted IPv4 text.
    bool CheckPort(const char* field, uint64_t value, bool zeroAllowed = false);
    bool CheckAddress(const char* field, const std::string& text, Zu::CIpAddress& address);
    // When the IGMP filter addresses differ, removes the old valid ones and adds the new ones;
    // a new one that is not an IPv4 address is left out with a log line. True when they differ.
    bool ApplyIgmpFilterAddresses(const std::vector<std::string>& oldAddresses,
                                  const std::vector<std::string>& newAddresses, const AddressAction_t& remove,
                                  const AddressAction_t& add);

    // Looks the interface id up in copies of NetworkManager's records; a missing record is
    // logged "Failed to find the <record> record with ID(<id>)." (severity 2) and fails.
    // Each failure line is logged once per change of the look-up's outcome for the id.
    bool LookUpNetwork(const std::string& interfaceId, NetworkLookup_e lookup, NetworkInfo_t& info);

    const std::string m_Id;
    // What every record of a kind shares is kept once for the process (see Interned).
    const std::string& m_Kind;
    const std::string& m_TsStatusStream;
    const size_t m_TsAlarm;
    ServerContext& m_Context;
    RedisAccess& m_Redis;
    RedisStreamPub& m_StreamPub;
    Zu::CSchedule& m_Schedule;
    NetworkManager& m_NetworkManager;
    // True exactly when the applied record's active, routeActive and groupActive all are.
    std::atomic<bool> m_Enabled;
    Logger m_Logger;
    // The status lock: orders the worker's reports against disabling, so a stopped record never
    // publishes a late report after its stop.
    std::mutex m_StatusMutex;

private:
    // The one copy of a text, or of a list of alarm names, for the whole process: records of a
    // kind all name the same ones, and a server holds thousands of records.
    static const std::string& Interned(const std::string& text);
    static const std::vector<std::string>& Interned(const std::vector<std::string>& names);
    bool IsRaisedLocked(size_t alarm) const
    {
        return alarm < m_AlarmNames.size() && (m_AlarmRaised >> alarm & 1u) != 0;
    }
    void SetRaisedLocked(size_t alarm, bool raised)
    {
        const uint64_t bit = uint64_t(1) << alarm;
        m_AlarmRaised = raised ? (m_AlarmRaised | bit) : (m_AlarmRaised & ~bit);
    }

    void WriteAlarm(size_t alarm, Logger::Transition transition);
    void RefuseValue(const char* field, const std::string& value, const char* rule);
    // The look-up itself; what is missing goes to `failures`, in the order found.
    bool FindNetwork(const std::string& interfaceId, NetworkLookup_e lookup, NetworkInfo_t& info,
                     std::vector<std::string>& failures);
    bool FillAddress(const QorProto::DeviceNetworkInterface& device, NetworkInfo_t& info,
                     std::vector<std::string>& failures);
    // The system's MAC of the interface (or of `parent`) when the record gave none.
    static void FillSystemMac(NetworkInfo_t& info, const std::string& parent);

    // The last outcome of the look-up per interface id (found or not, and what was missing).
    std::mutex m_LookUpMutex;
    std::map<std::string, std::string> m_LookUpOutcomes;

    mutable std::mutex m_LabelMutex;
    std::string m_LocationLabel;
    std::string m_DeviceLabel;

    mutable std::mutex m_AlarmMutex;
    const std::vector<std::string>& m_AlarmNames;
    // Bit n: alarm n is raised.
    uint64_t m_AlarmRaised;

    std::atomic<uint64_t> m_TsBitrate;
    std::atomic<bool> m_TsSync;
};

#endif
