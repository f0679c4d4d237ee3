/*
 * Wraps one output made by the "pcap" plug-in. The constructor creates it, opens the interface
 * only when CheckEthernetInterface accepts the name, sets the output timeout and subscribes a drop
 * callback. That callback only bumps an atomic counter; CheckInterface compares the counter with
 * the value seen at the last check to raise or clear the alarm. m_Mutex guards the name, the last
 * count and the alarm flag, and RaiseAlarm runs with it held. NetworkAdapterOutputMap keeps the
 * outputs by name under its own lock and hands out shared pointers.
 */
#include "NetworkAdapterOutput.h"

#include "InterfaceOutputs.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorServerConstants.h"

#include <cerrno>
#include <cstdlib>

namespace
{
const char* const PCAP_PLUGIN_KEY = "pcap";
const char* const PACKETS_DROPPED = "Packets Dropped.";
} // namespace

NetworkAdapterOutput::NetworkAdapterOutput(RedisAccess& redis, const std::string& id, const std::string& interfaceName)
    : m_Id(id)
    , m_InterfaceName(interfaceName)
    , m_LastDropCount(0)
    , m_DropCount(0)
    , m_AlarmRaised(false)
    , m_Log("networkadapteroutput", redis)
{
    // The plug-in is initialised before the factory is asked for it. A null Create leaves
    // m_pOutput empty, and each use below checks for that.
    Qor::Plugin::Instance().Initialize(PCAP_PLUGIN_KEY);
    m_pOutput.reset(Qor::PluginFactory<Qor::NetOutputIf>::Instance().Create(PCAP_PLUGIN_KEY));
    ConfigureIf(interfaceName);
    // At construction both counts are 0 and no alarm is raised, so this first check changes
    // nothing.
    CheckInterface();
    if (m_pOutput)
    {
        m_pOutput->SetTimeout(GetOutputTimeout());
        m_pOutput->SubscribeOutputOverflow(Zu::MakeFunctor<&NetworkAdapterOutput::HandleDroppedPacket>(this));
    }
}

NetworkAdapterOutput::~NetworkAdapterOutput()
{
    if (m_pOutput)
    {
        // Once this returns no drop notification of this object is running any more.
        m_pOutput->UnsubscribeOutputOverflow(Zu::MakeFunctor<&NetworkAdapterOutput::HandleDroppedPacket>(this));
    }
    // Leaves no "Packets Dropped." alarm raised for an output that is gone.
    ClearAlarmStatus();
}

unsigned long NetworkAdapterOutput::GetOutputTimeout()
{
    const char* text = getenv(OUTPUT_TIMEOUT_VARIABLE);
    // Unset or empty means the built-in default.
    if (text == nullptr || *text == '\0')
    {
        return OUTPUT_TIMEOUT;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    // Rejects overflow (errno), any trailing text, a leading '-' (which strtoull would otherwise
    // wrap), zero and anything above 60000000. For example, "500000" gives 500000, while "12ms" or
    // "-1" give OUTPUT_TIMEOUT.
    if (errno != 0 || *end != '\0' || *text == '-' || value == 0 || value > 60000000ULL)
    {
        return OUTPUT_TIMEOUT;
    }
    return static_cast<unsigned long>(value);
}

std::shared_ptr<Qor::NetOutputIf> NetworkAdapterOutput::GetOutput() const
{
    return m_pOutput;
}

void NetworkAdapterOutput::ConfigureIf(const std::string& interfaceName)
{
    if (m_pOutput)
    {
        // Only a name that is an Ethernet interface of this machine reaches the capture
        // library, which would also open pseudo-devices ("any") and other kinds of devices.
        unsigned int index = 0;
        // The capture library is configured outside m_Mutex; only the name assignment below takes
        // the lock.
        const std::string refused = InterfaceOutputs::CheckEthernetInterface(interfaceName, index);
        if (!refused.empty())
        {
            m_Log.Debug("The network interface " + interfaceName + " is not opened: " + refused + ".", "", m_Id,
                        Logger::SEVERITY_ERROR, "");
        }
        else
        {
            m_pOutput->ConfigureIf(interfaceName);
            // The output's configuration state, read right after ConfigureIf, decides between the
            // success line and the error line.
            if (m_pOutput->GetConfigState() == Qor::NetOutputIf::CONFIG_STATE_CONFIGURED)
            {
                m_Log.Debug("The network interface corresponding to PCAP is " + interfaceName, "", m_Id,
                            Logger::SEVERITY_DEBUG, "");
            }
            else
            {
                m_Log.Debug("The network interface " + interfaceName + " could not be opened.", "", m_Id,
                            Logger::SEVERITY_ERROR, "");
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The name is kept even when it was refused or failed to open, so GetInterfaceName reports
    // what was asked for.
    m_InterfaceName = interfaceName;
}

std::string NetworkAdapterOutput::GetInterfaceName() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_InterfaceName;
}

void NetworkAdapterOutput::CheckInterface()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint64_t dropCount = m_DropCount.load();
    // When drops rise from 0 to 3, the alarm is raised and 3 becomes the last count. Further drops
    // keep it raised without raising it again. The first check that sees 3 again clears it.
    if (dropCount != m_LastDropCount)
    {
        m_LastDropCount = dropCount;
        if (!m_AlarmRaised)
        {
            RaiseAlarm(Logger::TRANSITION_WENT_BAD);
            m_AlarmRaised = true;
        }
    }
    else if (m_AlarmRaised)
    {
        RaiseAlarm(Logger::TRANSITION_WENT_GOOD);
        m_AlarmRaised = false;
    }
}

void NetworkAdapterOutput::HandleDroppedPacket()
{
    // Runs on the output's notification path without m_Mutex, which the atomic makes possible.
    m_DropCount.fetch_add(1);
}

void NetworkAdapterOutput::InitAlarmStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Forgets a raised alarm without writing its clearing transition.
    m_AlarmRaised = false;
}

void NetworkAdapterOutput::ClearAlarmStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_AlarmRaised)
    {
        RaiseAlarm(Logger::TRANSITION_WENT_GOOD);
        m_AlarmRaised = false;
    }
}

void NetworkAdapterOutput::RaiseAlarm(Logger::Transition transition)
{
    // Callers hold m_Mutex, which guards the read of m_InterfaceName here.
    m_Log.Alarm(PACKETS_DROPPED, transition, QorWire::KIND_NETWORK_INTERFACE, m_Id, QorWire::KIND_NETWORK_INTERFACE,
                m_InterfaceName, "");
}

bool NetworkAdapterOutputMap::Insert(const std::string& name, const std::shared_ptr<NetworkAdapterOutput>& output)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // emplace leaves an existing entry untouched and reports false.
    return m_Outputs.emplace(name, output).second;
}

bool NetworkAdapterOutputMap::Contains(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Outputs.count(name) != 0;
}

std::shared_ptr<NetworkAdapterOutput> NetworkAdapterOutputMap::Find(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Outputs.find(name);
    return it != m_Outputs.end() ? it->second : std::shared_ptr<NetworkAdapterOutput>();
}

std::shared_ptr<NetworkAdapterOutput> NetworkAdapterOutputMap::Erase(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Outputs.find(name);
    if (it == m_Outputs.end())
    {
        return std::shared_ptr<NetworkAdapterOutput>();
    }
    // The pointer is copied before the entry is erased, so the caller receives a live output.
    std::shared_ptr<NetworkAdapterOutput> output = it->second;
    m_Outputs.erase(it);
    return output;
}

NetworkAdapterOutputMap::Map_t NetworkAdapterOutputMap::GetSnapshot() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The copy is taken under the lock; the outputs it holds stay alive for as long as the copy
    // does.
    return m_Outputs;
}

size_t NetworkAdapterOutputMap::Size() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Outputs.size();
}

void NetworkAdapterOutputMap::Clear()
{
    // The outputs are released outside the lock: the last release closes the interface and
    // may write the clearing alarm.
    Map_t outputs;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // outputs is destroyed when the function ends, after the lock's block has released
        // m_Mutex.
        outputs.swap(m_Outputs);
    }
}
