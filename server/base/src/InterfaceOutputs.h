#ifndef INTERFACE_OUTPUTS_H
#define INTERFACE_OUTPUTS_H

// Keeps the server's map of per-interface outputs in step with the interface records and with
// the machine, for as long as the server runs: an interface named after start-up gets its
// output, one whose records go (or that leaves the machine) loses it, and one re-created by the
// system (a new index under the same name) is opened again. VLAN interfaces are named
// "<parent>.<tag>" as their records say.
//
// Only a real Ethernet interface of the machine gets an output: the name must be one the kernel
// knows (it has an index), the interface must not be the loopback and its link type must be
// Ethernet. Names of pseudo-devices a capture library would accept ("any") or of other kinds of
// devices are refused with a line naming the record and the reason, once per change of that
// reason. An interface that does not exist yet is tried again at every Sync, so the periodic
// interface check picks it up once the system has created it.
//
// Threads: Sync runs on the stream reader's thread (record changes, once Follow was called) and
// on the schedule's (the periodic check); one lock serialises the runs. Opening an output and
// tuning its interface happen only when an interface appears, never at an unchanged Sync.

#include "Logger.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

class RedisAccess;

class InterfaceOutputs
{
public:
    static constexpr unsigned int RING_BUFFER_SIZE = 1024;

    InterfaceOutputs(RedisAccess& redis, NetworkManager& networkManager, NetworkAdapterOutputMap& outputs);
    // Stops following the records; the outputs stay in the map.
    ~InterfaceOutputs();

    InterfaceOutputs(const InterfaceOutputs&) = delete;
    InterfaceOutputs& operator=(const InterfaceOutputs&) = delete;

    // Device network-interface id to operating-system interface name, from the records: the
    // status record's name, or for a VLAN its parent's name, "." and the tag.
    static std::map<std::string, std::string> GetAdapters(NetworkManager& networkManager);

    // Empty when the name is an Ethernet interface of this machine (its index in `index`), else
    // why it cannot carry a raw-Ethernet output.
    static std::string CheckEthernetInterface(const std::string& name, unsigned int& index);

    // From now on every change of a device-interface, status or configuration record runs Sync.
    void Follow();
    // Makes the map hold exactly one output per usable interface the records name.
    void Sync();

private:
    void OnRecordChange(const std::string& interfaceId);

    RedisAccess& m_Redis;
    NetworkManager& m_NetworkManager;
    NetworkAdapterOutputMap& m_Outputs;
    bool m_Following;
    std::mutex m_Mutex;
    // Under m_Mutex: the index each open output was opened on, and what was said about names
    // that get no output (by name), so each is said once per change.
    std::map<std::string, unsigned int> m_Indexes;
    std::map<std::string, std::string> m_Refused;
    std::set<std::string> m_Duplicates;
    Logger m_Log;
};

#endif
