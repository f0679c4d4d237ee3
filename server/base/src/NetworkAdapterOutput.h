#ifndef NETWORK_ADAPTER_OUTPUT_H
#define NETWORK_ADAPTER_OUTPUT_H

// The one raw-Ethernet output of an operating-system interface, made by the "pcap" plug-in and
// shared by every destination that sends on the interface. Frames the output drops are
// counted; a check every 3000 ms raises "Packets Dropped." at the first check after a drop and
// clears it at the first check without a new one.

#include "Logger.h"

#include "QorNetOutput.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class RedisAccess;

class NetworkAdapterOutput
{
public:
    static constexpr unsigned long OUTPUT_TIMEOUT = 200000; // µs of lateness before a frame is dropped
    // The environment variable that replaces OUTPUT_TIMEOUT (µs, 1 to 60000000): a shared test
    // machine can hold a thread off far longer than a host run for the server does, and a test
    // of what the routes carry must not depend on that.
    static constexpr const char* OUTPUT_TIMEOUT_VARIABLE = "QOR_OUTPUT_TIMEOUT_US";

    // OUTPUT_TIMEOUT, or the value of OUTPUT_TIMEOUT_VARIABLE when that is a number in range.
    static unsigned long GetOutputTimeout();

    NetworkAdapterOutput(RedisAccess& redis, const std::string& id, const std::string& interfaceName);
    ~NetworkAdapterOutput();

    NetworkAdapterOutput(const NetworkAdapterOutput&) = delete;
    NetworkAdapterOutput& operator=(const NetworkAdapterOutput&) = delete;

    // The shared output; empty when the "pcap" plug-in is missing.
    std::shared_ptr<Qor::NetOutputIf> GetOutput() const;
    // Reopens the output on the named interface and keeps the name.
    void ConfigureIf(const std::string& interfaceName);
    // The drop check; runs on the schedule's thread.
    void CheckInterface();
    void HandleDroppedPacket();
    void InitAlarmStatus();
    void ClearAlarmStatus();

    const std::string& GetId() const
    {
        return m_Id;
    }
    std::string GetInterfaceName() const;
    uint64_t GetDropCount() const
    {
        return m_DropCount.load();
    }

private:
    void RaiseAlarm(Logger::Transition transition);

    const std::string m_Id;
    std::string m_InterfaceName;
    std::shared_ptr<Qor::NetOutputIf> m_pOutput;
    uint64_t m_LastDropCount;
    std::atomic<uint64_t> m_DropCount;
    bool m_AlarmRaised;
    // Guards the interface name, the last drop count and the alarm flag: the check runs on the
    // schedule's thread while the route manager may reconfigure the interface.
    mutable std::mutex m_Mutex;
    Logger m_Log;
};

// The outputs by operating-system interface name. Start-up fills it, the route manager adds and
// removes VLAN interfaces on the stream reader's thread, the interface check and the CPU
// settings read it on other threads: every access goes through its lock, and readers work on
// copies of the shared outputs.
class NetworkAdapterOutputMap
{
public:
    typedef std::map<std::string, std::shared_ptr<NetworkAdapterOutput>> Map_t;

    // False, and nothing stored, when the name is already there.
    bool Insert(const std::string& name, const std::shared_ptr<NetworkAdapterOutput>& output);
    bool Contains(const std::string& name) const;
    std::shared_ptr<NetworkAdapterOutput> Find(const std::string& name) const;
    // The output removed, or empty.
    std::shared_ptr<NetworkAdapterOutput> Erase(const std::string& name);
    // A copy, in name order.
    Map_t GetSnapshot() const;
    size_t Size() const;
    void Clear();

private:
    mutable std::mutex m_Mutex;
    Map_t m_Outputs;
};

#endif
