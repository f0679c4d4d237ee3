/*
 * Helpers for the Zixi endpoint tests. HavePlugin checks for a plug-in library before a test needs
 * it. Collector records callbacks from any thread under one mutex and hands back copies. IsZero
 * compares a status with a default-constructed one, and the record builders give enabled records
 * that SetRemotes can re-point.
 */
#pragma once
// What the Zixi endpoint tests share: the stand-in broker and feeder of the SDK tests, the
// transport stream and packets of the plug-in tests, a collector of packets and counts, and
// records aimed at the broker on 127.0.0.1.

#include "ZixiPluginTestSupport.h"

#include "QorTsPacket.h"
#include "QorZixi.h"

#include "zixi-destination-event.pb.h"
#include "zixi-source-event.pb.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace ZixiEndpointTest
{
using ZixiTest::Bytes;
using ZixiTest::ReadTsFile;
using ZixiTest::ToPacket;

// Whether the plug-in file of the key is in the plug-in directory.
inline bool HavePlugin(const std::string& key)
{
    // Looks for libqor-<key>.so under QOR_PLUGIN_DIR; an unset variable or an unreadable file
    // gives false.
    const char* directory = std::getenv("QOR_PLUGIN_DIR");
    return directory != nullptr && access((std::string(directory) + "/libqor-" + key + ".so").c_str(), R_OK) == 0;
}

// Keeps what it is handed, from any thread.
class Collector
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The bytes are copied, so the packet need not outlive the call.
        m_Packets.emplace_back(packet.GetBytes(), packet.GetBytes() + packet.GetSize());
    }
    void OnPackets(const Qor::TsPacketSpan& packets)
    {
        // Each packet takes the lock separately, so calls from another thread may fall between the
        // packets of one span.
        for (const Qor::TsPacket& packet : packets)
        {
            OnPacket(packet);
        }
    }
    void OnCount(unsigned long count)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Counts.push_back(count);
    }
    void OnInputStatus(const Qor::ZixiInputStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_InputStatuses.push_back(status);
    }
    void OnOutputStatus(const Qor::ZixiOutputStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_OutputStatuses.push_back(status);
    }
    void OnSync()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_SyncCalls;
    }
    // Each accessor returns a copy taken under the lock, so a test can read while callbacks keep
    // arriving.
    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Packets;
    }
    size_t PacketCount()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Packets.size();
    }
    std::vector<unsigned long> Counts()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Counts;
    }
    std::vector<Qor::ZixiInputStatus_t> InputStatuses()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_InputStatuses;
    }
    std::vector<Qor::ZixiOutputStatus_t> OutputStatuses()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_OutputStatuses;
    }
    int SyncCalls()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_SyncCalls;
    }
    void Clear()
    {
        // Clears every list and the sync count under one lock, so no reader sees a partly cleared
        // collector.
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Packets.clear();
        m_Counts.clear();
        m_InputStatuses.clear();
        m_OutputStatuses.clear();
        m_SyncCalls = 0;
    }

private:
    std::mutex m_Lock;
    std::vector<Bytes> m_Packets;
    std::vector<unsigned long> m_Counts;
    std::vector<Qor::ZixiInputStatus_t> m_InputStatuses;
    std::vector<Qor::ZixiOutputStatus_t> m_OutputStatuses;
    int m_SyncCalls = 0;
};

template<class Status>
bool IsZero(const Status& status)
{
    // The reference is a default-constructed Status, so the connection state is compared with
    // whatever that default is; the other four fields must be 0, and no other field is checked.
    const Status zero;
    return status.m_ConnectionState == zero.m_ConnectionState && status.m_CurrentRemoteIndex == 0 &&
           status.m_UpTime == 0 && status.m_Reconnections == 0 && status.m_DroppedPackets == 0;
}

// Enabled records with one remote on the test broker, stream "cam1", password "pw".
inline QorProto::ZixiSource SourceRecord(const std::string& interfaceId = "")
{
    QorProto::ZixiSource record;
    record.set_label("zixi in");
    record.set_active(true);
    // All three activity flags are set; tests turn one of them off to disable the record.
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_networkinterfaceid(interfaceId);
    record.set_streamid("cam1");
    record.set_remoteid("receiver");
    record.set_password("pw");
    QorProto::ZixiEndpoint* remote = record.add_remotes();
    remote->set_host("127.0.0.1");
    // The source connects to the test broker's client port, and the destination below connects to
    // its feeder port.
    remote->set_port(ZixiTest::CLIENT_PORT);
    return record;
}

inline QorProto::ZixiDestination DestinationRecord(const std::string& interfaceId = "")
{
    QorProto::ZixiDestination record;
    record.set_label("zixi out");
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_networkinterfaceid(interfaceId);
    record.set_streamid("cam1");
    record.set_password("pw");
    QorProto::ZixiEndpoint* remote = record.add_remotes();
    remote->set_host("127.0.0.1");
    remote->set_port(ZixiTest::FEEDER_PORT);
    return record;
}

template<class Record>
void SetRemotes(Record& record, const std::vector<std::pair<std::string, uint32_t>>& remotes)
{
    // Replaces the list: it is cleared first, then one remote is added per pair, in order; an
    // empty vector leaves no remotes, and ports above 65535 reach the record unchecked.
    record.clear_remotes();
    for (const auto& entry : remotes)
    {
        QorProto::ZixiEndpoint* remote = record.add_remotes();
        remote->set_host(entry.first);
        remote->set_port(entry.second);
    }
}
} // namespace ZixiEndpointTest
