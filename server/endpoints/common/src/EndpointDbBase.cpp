/*
 * Shared groundwork for endpoint records: interned kind and alarm names, labels under their own
 * mutex, and alarm flags that write a logger transition only on a change. It also keeps the TS
 * bitrate and sync state, runs field checks that log a refusal and keep the old value, and updates
 * IGMP filters from a changed address list. Network lookups read the network manager's records
 * through FindNetwork, fall back to a VLAN's parent, and fill the name, MAC and address.
 * LookUpNetwork wraps FindNetwork so a repeated outcome is logged only once.
 */
#include "EndpointDbBase.h"

#include "Network.h"
#include "ZuIpAddress.h"

#include "ts-status-event.pb.h"

#include <set>
#include <stdexcept>

// The alarm count is checked after every member is built, so a kind with 65 names throws from the
// constructor and no record of it comes to exist.
EndpointDbBase::EndpointDbBase(const std::string& kind, const std::string& loggerName, const std::string& id,
                               ServerContext& context, const std::string& locationLabel,
                               const std::vector<std::string>& alarmNames, const std::string& tsStatusStream,
                               size_t tsAlarm)
    : m_Id(id)
    , m_Kind(Interned(kind))
    , m_TsStatusStream(Interned(tsStatusStream))
    , m_TsAlarm(tsAlarm)
    , m_Context(context)
    , m_Redis(context.redis)
    , m_StreamPub(context.streamPub)
    , m_Schedule(context.schedule)
    , m_NetworkManager(context.networkManager)
    , m_Enabled(false)
    , m_Logger(loggerName, context.redis)
    , m_LocationLabel(locationLabel)
    , m_AlarmNames(Interned(alarmNames))
    , m_AlarmRaised(0)
    , m_TsBitrate(0)
    , m_TsSync(false)
{
    if (alarmNames.size() > 64)
    {
        throw std::invalid_argument("a record kind has at most 64 alarms");
    }
}

// The sets are never destroyed: a record held by a static object may still name its kind while
// the program exits.
const std::string& EndpointDbBase::Interned(const std::string& text)
{
    // insert returns the element already present for a duplicate, so equal texts share one string;
    // std::set nodes never move and nothing is erased, so the returned reference stays valid.
    static std::mutex* const mutex = new std::mutex();
    static std::set<std::string>* const texts = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    return *texts->insert(text).first;
}

const std::vector<std::string>& EndpointDbBase::Interned(const std::vector<std::string>& names)
{
    // Equal alarm-name lists likewise share one stored copy, which m_AlarmNames refers to.
    static std::mutex* const mutex = new std::mutex();
    static std::set<std::vector<std::string>>* const lists = new std::set<std::vector<std::string>>();
    std::lock_guard<std::mutex> lock(*mutex);
    return *lists->insert(names).first;
}

EndpointDbBase::~EndpointDbBase() = default;

// The label is copied under m_LabelMutex and returned by value, so a concurrent StoreLocationLabel
// cannot change what the caller holds.
std::string EndpointDbBase::GetLocationLabel() const
{
    std::lock_guard<std::mutex> lock(m_LabelMutex);
    return m_LocationLabel;
}

std::string EndpointDbBase::GetDeviceLabel() const
{
    std::lock_guard<std::mutex> lock(m_LabelMutex);
    return m_DeviceLabel;
}

void EndpointDbBase::StoreLocationLabel(const std::string& label)
{
    std::lock_guard<std::mutex> lock(m_LabelMutex);
    m_LocationLabel = label;
}

void EndpointDbBase::StoreDeviceLabel(const std::string& label)
{
    std::lock_guard<std::mutex> lock(m_LabelMutex);
    m_DeviceLabel = label;
}

// The Locked helpers expect m_AlarmMutex to be held, as every caller in this file does.
bool EndpointDbBase::IsAlarmRaised(size_t alarm) const
{
    std::lock_guard<std::mutex> lock(m_AlarmMutex);
    return IsRaisedLocked(alarm);
}

// Zero is special-cased because shifting a 32-bit value by 32 is undefined. For example, prefix 24
// gives 0xFFFFFFFF << 8 = 0xFFFFFF00, which Zu::CIpAddress then prints.
std::string EndpointDbBase::PrefixToNetmask(uint32_t prefixLength)
{
    if (prefixLength > 32)
    {
        prefixLength = 32;
    }
    const unsigned int mask = prefixLength == 0 ? 0u : 0xFFFFFFFFu << (32 - prefixLength);
    return Zu::CIpAddress(mask).GetIp(false);
}

void EndpointDbBase::Log(const std::string& message, Logger::Severity severity)
{
    m_Logger.Debug(message, m_Kind, m_Id, severity, "");
}

// Callers hold m_AlarmMutex, so the lock order is alarm then label. The labels are copied and the
// logger is called after m_LabelMutex is released.
void EndpointDbBase::WriteAlarm(size_t alarm, Logger::Transition transition)
{
    std::string locationLabel;
    std::string deviceLabel;
    {
        std::lock_guard<std::mutex> lock(m_LabelMutex);
        locationLabel = m_LocationLabel;
        deviceLabel = m_DeviceLabel;
    }
    m_Logger.Alarm(m_AlarmNames[alarm], transition, m_Kind, m_Id, locationLabel, deviceLabel, "");
}

// An out-of-range index is ignored. A second raise of the same alarm writes nothing, so the log
// holds only real went-bad transitions.
void EndpointDbBase::RaiseAlarm(size_t alarm)
{
    std::lock_guard<std::mutex> lock(m_AlarmMutex);
    if (alarm >= m_AlarmNames.size() || IsRaisedLocked(alarm))
    {
        return;
    }
    SetRaisedLocked(alarm, true);
    WriteAlarm(alarm, Logger::TRANSITION_WENT_BAD);
}

// Only a raised alarm writes a went-good transition; clearing a clear alarm is silent.
void EndpointDbBase::ClearAlarm(size_t alarm)
{
    std::lock_guard<std::mutex> lock(m_AlarmMutex);
    if (!IsRaisedLocked(alarm))
    {
        return;
    }
    SetRaisedLocked(alarm, false);
    WriteAlarm(alarm, Logger::TRANSITION_WENT_GOOD);
}

// Each ClearAlarm takes m_AlarmMutex on its own, so the mutex is not held across the whole loop.
void EndpointDbBase::ClearAllAlarms()
{
    for (size_t alarm = 0; alarm < m_AlarmNames.size(); ++alarm)
    {
        ClearAlarm(alarm);
    }
}

// m_StatusMutex is held around the clearing, and ClearAlarm then takes m_AlarmMutex inside it.
void EndpointDbBase::PublishDisabled()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    ClearAllAlarms();
}

// Unlike ClearAllAlarms, this zeroes every flag without writing any transition.
void EndpointDbBase::ResetAlarmFlags()
{
    std::lock_guard<std::mutex> lock(m_AlarmMutex);
    m_AlarmRaised = 0;
}

// A bitrate of 0 raises the alarm and any other bitrate clears it, writing only on an edge. For
// example, the bitrates 0, 0, 5 write one went-bad and then one went-good. While the record is
// disabled, nothing changes.
void EndpointDbBase::ApplyTsAlarmRule(size_t alarm, uint64_t bitrate)
{
    std::lock_guard<std::mutex> lock(m_AlarmMutex);
    if (alarm >= m_AlarmNames.size() || !m_Enabled.load())
    {
        return;
    }
    if (bitrate == 0 && !IsRaisedLocked(alarm))
    {
        SetRaisedLocked(alarm, true);
        WriteAlarm(alarm, Logger::TRANSITION_WENT_BAD);
    }
    else if (bitrate != 0 && IsRaisedLocked(alarm))
    {
        SetRaisedLocked(alarm, false);
        WriteAlarm(alarm, Logger::TRANSITION_WENT_GOOD);
    }
}

void EndpointDbBase::WriteEvent(const std::string& stream, const google::protobuf::Message& event)
{
    m_Redis.AddStatusEventToStream(stream, event.SerializeAsString(), true);
}

// Returns true only when the sync state flips. Starting unsynced, a bitrate of 1200 returns true;
// a following 900 returns false.
bool EndpointDbBase::StoreTsStatus(uint64_t bitrate)
{
    m_TsBitrate.store(bitrate);
    const bool sync = bitrate != 0;
    return m_TsSync.exchange(sync) != sync;
}

// Both counts pass through ConvertToGraphqlUInt before narrowing to 32 bits. Sync follows the same
// bitrate != 0 rule as StoreTsStatus.
void EndpointDbBase::WriteTsStatus(const std::string& stream, uint64_t bitrate, uint64_t packetsPer)
{
    QorProto::TsStatus status;
    status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
    status.set_packetsper(static_cast<uint32_t>(ConvertToGraphqlUInt(packetsPer)));
    status.set_sync(bitrate != 0);
    PublishStatus<QorProto::TsStatusEvent>(stream, status);
}

bool EndpointDbBase::ParseAddress(const std::string& text, Zu::CIpAddress& address)
{
    return address.SetIp(text);
}

// Ports must be 1 to 65535, or 0 to 65535 with zeroAllowed; for example, 70000 is refused. A
// refusal is logged and returns false, and the caller keeps its current value.
bool EndpointDbBase::CheckPort(const char* field, uint64_t value, bool zeroAllowed)
{
    if ((value != 0 || zeroAllowed) && value <= 65535)
    {
        return true;
    }
    RefuseValue(field, std::to_string(value), zeroAllowed ? "it must be 0 to 65535" : "it must be 1 to 65535");
    return false;
}

bool EndpointDbBase::CheckAddress(const char* field, const std::string& text, Zu::CIpAddress& address)
{
    if (ParseAddress(text, address))
    {
        return true;
    }
    RefuseValue(field, text, "it is not an IPv4 address");
    return false;
}

// The message says the old value is kept; that holds only while callers stop on a false check.
void EndpointDbBase::RefuseValue(const char* field, const std::string& value, const char* rule)
{
    Log("The record " + m_Kind + " " + m_Id + " is refused its " + field + " (" + value + "): " + rule +
            "; the value in use is kept.",
        Logger::SEVERITY_ERROR);
}

// Equal lists return false without calling either action. Otherwise every parseable old address is
// removed before the new ones are added, so an address in both lists ends up added again.
// Unparseable old entries are skipped silently, and unparseable new ones are logged and left out.
bool EndpointDbBase::ApplyIgmpFilterAddresses(const std::vector<std::string>& oldAddresses,
                                              const std::vector<std::string>& newAddresses,
                                              const AddressAction_t& remove, const AddressAction_t& add)
{
    if (oldAddresses == newAddresses)
    {
        return false;
    }
    for (const std::string& text : oldAddresses)
    {
        Zu::CIpAddress address;
        if (ParseAddress(text, address))
        {
            remove(address);
        }
    }
    for (const std::string& text : newAddresses)
    {
        Zu::CIpAddress address;
        if (!ParseAddress(text, address))
        {
            Log("The IGMP filter address (" + text + ") is not an IPv4 address; it is left out.",
                Logger::SEVERITY_ERROR);
            continue;
        }
        add(address);
    }
    return true;
}

// The gateway is copied in every case. Only the first address is used, and a record with no
// addresses succeeds with the address and netmask emptied.
bool EndpointDbBase::FillAddress(const QorProto::DeviceNetworkInterface& device, NetworkInfo_t& info,
                                 std::vector<std::string>& failures)
{
    info.gateway = device.gateway();
    if (device.addresses_size() == 0)
    {
        info.address.clear();
        info.netmask.clear();
        return true;
    }
    const QorProto::NetworkAddress& address = device.addresses(0);
    if (address.prefixlength() > 32)
    {
        // A netmask cannot be made of it; sending with a guessed one would pick the wrong next hop.
        failures.push_back("The prefix length " + std::to_string(address.prefixlength()) +
                           " of the interface address " + address.address() + " is above 32; the interface is not used.");
        return false;
    }
    info.address = address.address();
    info.netmask = PrefixToNetmask(address.prefixlength());
    return true;
}

// A MAC already taken from the record wins. Otherwise the interface's own OS MAC is tried, then
// the parent's. If neither is valid, info.mac stays empty.
void EndpointDbBase::FillSystemMac(NetworkInfo_t& info, const std::string& parent)
{
    if (!info.mac.empty())
    {
        return;
    }
    // The interface's own MAC is what the kernel stamps on its frames anyway; a record that
    // leaves it out must not send from 00:00:00:00:00:00.
    Zu::CMacAddress mac = Network::GetMacAddressFromOs(info.name);
    if (!mac.IsValid() && !parent.empty())
    {
        mac = Network::GetMacAddressFromOs(parent);
    }
    if (mac.IsValid())
    {
        info.mac = mac.ToString(true);
    }
}

// m_LookUpOutcomes keeps one outcome per interface ID. The outcome is "found" or "missing"
// followed by the failure texts, so a change in either one logs the failures again. The result is
// returned whether or not anything is logged.
bool EndpointDbBase::LookUpNetwork(const std::string& interfaceId, NetworkLookup_e lookup, NetworkInfo_t& info)
{
    std::vector<std::string> failures;
    const bool found = FindNetwork(interfaceId, lookup, info, failures);
    // A record retried until its interface is complete (every second by some kinds) says what
    // is missing once per change of what it finds, not at every try.
    std::string outcome = found ? "found" : "missing";
    for (const std::string& failure : failures)
    {
        outcome += "\n" + failure;
    }
    {
        std::lock_guard<std::mutex> lock(m_LookUpMutex);
        std::string& last = m_LookUpOutcomes[interfaceId];
        if (last == outcome)
        {
            return found;
        }
        last = outcome;
    }
    for (const std::string& failure : failures)
    {
        Log(failure, Logger::SEVERITY_ERROR);
    }
    return found;
}

bool EndpointDbBase::FindNetwork(const std::string& interfaceId, NetworkLookup_e lookup, NetworkInfo_t& info,
                                 std::vector<std::string>& failures)
{
    // auto without a reference makes these local copies, so the whole lookup reads one consistent
    // set of records.
    const auto devices = m_NetworkManager.GetDeviceNetworkInterface();
    const auto statuses = m_NetworkManager.GetNetworkInterfaceStatus();
    auto device = devices.find(interfaceId);
    // Only a NETWORK_LOOKUP_NAME lookup tolerates a missing device record. It then uses this empty
    // default, so FillAddress clears the address and gateway.
    const QorProto::DeviceNetworkInterface noDevice;
    if (device == devices.end() && lookup != NETWORK_LOOKUP_NAME)
    {
        failures.push_back("Failed to find the DeviceNetworkInterface record with ID(" + interfaceId + ").");
        return false;
    }
    const QorProto::DeviceNetworkInterface& deviceRecord = device != devices.end() ? device->second : noDevice;

    std::map<std::string, QorProto::NetworkInterfaceLink> links;
    // Link and name lookups need both a link record and a status record. The status lookup in the
    // else branch needs only the status record.
    if (lookup == NETWORK_LOOKUP_LINK || lookup == NETWORK_LOOKUP_NAME)
    {
        links = m_NetworkManager.GetNetworkInterfaceLink();
        const auto link = links.find(interfaceId);
        if (link != links.end())
        {
            const auto status = statuses.find(interfaceId);
            if (status == statuses.end())
            {
                failures.push_back("Failed to find the NetworkInterfaceStatus record with ID(" + interfaceId + ").");
                return false;
            }
            info.name = status->second.name();
            info.mac = status->second.macaddress();
            FillSystemMac(info, std::string());
            info.linkStatus = Common::Translate(Common::Translate(link->second.status()));
            return FillAddress(deviceRecord, info, failures);
        }
        failures.push_back("Failed to find the NetworkInterfaceLink record with ID(" + interfaceId + ").");
    }
    else
    {
        const auto status = statuses.find(interfaceId);
        if (status != statuses.end())
        {
            info.name = status->second.name();
            info.mac = status->second.macaddress();
            FillSystemMac(info, std::string());
            return FillAddress(deviceRecord, info, failures);
        }
        failures.push_back("Failed to find the NetworkInterfaceStatus record with ID(" + interfaceId + ").");
    }

    // A VLAN interface has no link or status record of its own: it is its parent's, tagged.
    const auto interfaces = m_NetworkManager.GetNetworkInterface();
    const auto vlanInterface = interfaces.find(interfaceId);
    // An ID that is not a VLAN returns false with the failures gathered above.
    if (vlanInterface == interfaces.end() || !vlanInterface->second.has_vlan())
    {
        return false;
    }
    const SystemProto::Vlan& vlan = vlanInterface->second.vlan();
    const auto parent = statuses.find(vlan.parentinterfaceid());
    if (parent == statuses.end())
    {
        return false;
    }
    // A status lookup leaves linkStatus untouched, and links is empty in that case anyway. A
    // missing parent link also leaves it unchanged.
    if (lookup != NETWORK_LOOKUP_STATUS)
    {
        const auto parentLink = links.find(vlan.parentinterfaceid());
        if (parentLink != links.end())
        {
            info.linkStatus = Common::Translate(Common::Translate(parentLink->second.status()));
        }
    }
    // The parent's name and tag make the name; for example, parent "sta" with tag 100 gives
    // "sta.100". FillSystemMac then tries that VLAN name before the parent's name.
    info.name = parent->second.name() + "." + std::to_string(vlan.tagid());
    info.mac = parent->second.macaddress();
    FillSystemMac(info, parent->second.name());
    return FillAddress(deviceRecord, info, failures);
}
