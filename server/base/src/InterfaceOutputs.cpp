/*
 * Keeps the shared output map in step with the interface records and the machine. GetAdapters
 * turns device-interface ids into operating-system names taken from the status and configuration
 * records. CheckEthernetInterface asks the kernel whether a name is a non-loopback Ethernet
 * interface. Sync then opens, reopens or erases outputs to match. Follow subscribes OnRecordChange
 * to three record kinds, so each change of them reruns Sync. m_Mutex serialises the runs and
 * guards the indexes, refusals and duplicates kept from one run to the next, so that each refusal
 * is logged only once per change.
 */
#include "InterfaceOutputs.h"

#include "Network.h"

#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The flags and hardware type of an interface, through a socket of the current namespace.
bool QueryInterface(const std::string& name, short& flags, unsigned short& hardwareType)
{
    // Any socket of the current namespace can carry the interface ioctls; SOCK_CLOEXEC keeps it
    // out of child processes.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    // The memset leaves the last byte of ifr_name zero, so the name stays terminated even when it
    // is cut to IFNAMSIZ - 1 characters.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // flags is written even when the ioctl fails; the caller reads it only when true comes back.
    flags = request.ifr_flags;
    if (ok)
    {
        // The same request, its name still set, is reused; for SIOCGIFHWADDR the sa_family field
        // carries the ARPHRD link type.
        ok = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
        hardwareType = request.ifr_hwaddr.sa_family;
    }
    close(fd);
    return ok;
}
} // namespace

InterfaceOutputs::InterfaceOutputs(RedisAccess& redis, NetworkManager& networkManager,
                                   NetworkAdapterOutputMap& outputs)
    : m_Redis(redis)
    , m_NetworkManager(networkManager)
    , m_Outputs(outputs)
    , m_Following(false)
    , m_Log("qorserver", redis)
{
}

InterfaceOutputs::~InterfaceOutputs()
{
    // Only an instance that called Follow unsubscribes, with a functor built from the same member
    // and object as the one Follow subscribed.
    if (m_Following)
    {
        const NetworkManager::Callback_t callback = Zu::MakeFunctor<&InterfaceOutputs::OnRecordChange>(this);
        m_NetworkManager.UnsubscribeDeviceNetworkInterface(callback);
        m_NetworkManager.UnsubscribeNetworkInterfaceStatus(callback);
        m_NetworkManager.UnsubscribeNetworkInterface(callback);
    }
}

// The three snapshots are copies taken one after another. For each device id, a status record's
// name wins. Otherwise a configured VLAN whose parent has a status gets a derived name: parent
// status "eth0" and tag 100 give "eth0.100". Ids that match neither case are left out.
std::map<std::string, std::string> InterfaceOutputs::GetAdapters(NetworkManager& networkManager)
{
    std::map<std::string, std::string> adapters;
    const auto statuses = networkManager.GetNetworkInterfaceStatus();
    const auto devices = networkManager.GetDeviceNetworkInterface();
    const auto interfaces = networkManager.GetNetworkInterface();
    for (const auto& device : devices)
    {
        const std::string& id = device.first;
        auto status = statuses.find(id);
        if (status != statuses.end())
        {
            adapters[id] = status->second.name();
            continue;
        }
        auto config = interfaces.find(id);
        // A non-VLAN id without a status record has no name to offer yet.
        if (config == interfaces.end() || !config->second.has_vlan())
        {
            continue;
        }
        auto parent = statuses.find(config->second.vlan().parentinterfaceid());
        if (parent == statuses.end())
        {
            continue;
        }
        adapters[id] = parent->second.name() + "." + std::to_string(config->second.vlan().tagid());
    }
    return adapters;
}

std::string InterfaceOutputs::CheckEthernetInterface(const std::string& name, unsigned int& index)
{
    // Reset first, so that every refusal leaves index at 0.
    index = 0;
    // The textual check runs first, then the kernel look-up, then the ioctls, so each refusal gets
    // the reason of the first test it fails.
    if (!Network::IsPlainInterfaceName(name))
    {
        return "it is not an interface name";
    }
    index = if_nametoindex(name.c_str());
    if (index == 0)
    {
        return "no interface of that name exists";
    }
    short flags = 0;
    unsigned short hardwareType = 0;
    if (!QueryInterface(name, flags, hardwareType))
    {
        return "the interface cannot be queried";
    }
    // Loopback is tested before the hardware type so that it gets its own reason rather than the
    // generic non-Ethernet one.
    if ((flags & IFF_LOOPBACK) != 0)
    {
        return "it is the loopback interface";
    }
    if (hardwareType != ARPHRD_ETHER)
    {
        return "it is not an Ethernet interface";
    }
    return std::string();
}

// The flag is set under m_Mutex, but the subscriptions are made outside it. Notify holds the
// subscriber lock while it runs Sync, which then takes m_Mutex; subscribing while holding m_Mutex
// would take the two locks in the opposite order. A second call returns at the flag.
void InterfaceOutputs::Follow()
{
    const NetworkManager::Callback_t callback = Zu::MakeFunctor<&InterfaceOutputs::OnRecordChange>(this);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Following)
        {
            return;
        }
        m_Following = true;
    }
    m_NetworkManager.SubscribeDeviceNetworkInterface(callback);
    m_NetworkManager.SubscribeNetworkInterfaceStatus(callback);
    m_NetworkManager.SubscribeNetworkInterface(callback);
    // Records that came between the first Sync and the subscriptions.
    Sync();
}

// The id is ignored: every change re-derives the whole map from all the records.
void InterfaceOutputs::OnRecordChange(const std::string&)
{
    Sync();
}

void InterfaceOutputs::Sync()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The whole run holds m_Mutex, so a record change and the periodic check never reconcile at
    // the same time.
    const std::map<std::string, std::string> adapters = GetAdapters(m_NetworkManager);

    // Name to the first id (in id order) that names it; a second id naming it gets nothing.
    std::map<std::string, std::string> wanted;
    std::set<std::string> duplicates;
    for (const auto& adapter : adapters)
    {
        // adapters is in id order, so the first id that names an interface keeps it. For example,
        // ids "a" and "b" both naming "eth1": "a" keeps "eth1", which also goes into duplicates.
        // The error is logged only when "eth1" was not already a duplicate at the previous run.
        if (!wanted.emplace(adapter.second, adapter.first).second)
        {
            duplicates.insert(adapter.second);
            if (m_Duplicates.count(adapter.second) == 0)
            {
                m_Log.Debug("Unable to create network output " + adapter.second, "", "", Logger::SEVERITY_ERROR, "");
            }
        }
    }
    // Replacing last run's set with this one lets a name that stops being a duplicate be reported
    // again if it later becomes one.
    m_Duplicates.swap(duplicates);

    std::map<std::string, std::string> refused;
    std::set<std::string> usable;
    for (const auto& entry : wanted)
    {
        const std::string& name = entry.first;
        const std::string& id = entry.second;
        unsigned int index = 0;
        const std::string reason = CheckEthernetInterface(name, index);
        if (!reason.empty())
        {
            auto said = m_Refused.find(name);
            // A refusal is logged when the name was usable last run or its reason changed, not at
            // every Sync.
            if (said == m_Refused.end() || said->second != reason)
            {
                m_Log.Debug("The network interface " + name + " of the record ID(" + id + ") gets no output: " + reason +
                                ".",
                            "", "", Logger::SEVERITY_ERROR, "");
            }
            // refused is rebuilt at every run, so a name that becomes usable and is later refused
            // again is reported again.
            refused[name] = reason;
            continue;
        }
        usable.insert(name);
        std::shared_ptr<NetworkAdapterOutput> output = m_Outputs.Find(name);
        if (output)
        {
            // The index recorded when the output was opened is compared with the one the kernel
            // reports now.
            auto opened = m_Indexes.find(name);
            if (opened != m_Indexes.end() && opened->second != index)
            {
                // The system made the interface anew: the handle on the old one sends nowhere.
                output->ConfigureIf(name);
            }
            m_Indexes[name] = index;
            continue;
        }
        // The constructor opens the interface. The ring buffer and the UDP flow hashing are tuned
        // only here, when the output is first made, and not at an unchanged Sync.
        output = std::make_shared<NetworkAdapterOutput>(m_Redis, id, name);
        m_Outputs.Insert(name, output);
        m_Indexes[name] = index;
        Network::SetRingBuffer(name, RING_BUFFER_SIZE);
        Network::EnableUdpFlowHashOnPorts(name, true);
    }
    m_Refused.swap(refused);

    // The loop works on a copy, so Erase does not change the map it is walking. Any output whose
    // name did not pass the check this run is closed, including names that are now refused.
    for (const auto& entry : m_Outputs.GetSnapshot())
    {
        if (usable.count(entry.first) != 0)
        {
            continue;
        }
        m_Log.Debug("The network output of " + entry.first + " is closed: no usable interface record names it.", "",
                    "", Logger::SEVERITY_DEBUG, "");
        // The returned shared pointer is dropped at once; the output goes when its last holder
        // lets go.
        m_Outputs.Erase(entry.first);
        m_Indexes.erase(entry.first);
    }
}
