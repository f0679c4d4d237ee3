#ifndef PCAP_NET_INPUT_IF_H
#define PCAP_NET_INPUT_IF_H

// Live capture of the Ethernet frames arriving on one interface over libpcap, optionally only
// those sent to one destination address and port. A thread of its own ("QOR-PcapInIf") opens
// the interface, captures until stopped or until libpcap reports an error, and opens it again;
// every frame goes to the subscribers on that thread with its capture time in microseconds.
//
// Locks: m_RunLock serialises Start and Stop (and is held while Stop waits for the capture
// thread); m_StateLock guards the handle, the configuration and the drop base and is only ever
// held for short steps, by the capture thread too. The capture thread never takes m_RunLock,
// so Stop cannot wait on a thread that waits on Stop, and a subscriber may read or reset the
// counters (or Configure) from its callback; it may not Start or Stop the input from there.
// m_ConfigureLock only keeps one Configure's filter and interface name together.

#include "QorBufferPool.h"
#include "QorNetInput.h"

#include "ZuIpAddress.h"
#include "ZuThread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct pcap pcap_t;
struct pcap_pkthdr;

// The capture filter for a destination address and port: "dst host a.b.c.d", "dst port n",
// both joined by " && ", or empty when the address is 0.0.0.0 and the port 0. Built only from
// the address's four octets and the port's number, never from outside text.
std::string GenerateFilterExpression(const Zu::CIpAddress& address, unsigned int port);

class PcapNetInputIf : public Qor::NetInputIf
{
public:
    static constexpr unsigned int MAX_PACKET_SIZE = 9022;
    static constexpr unsigned int BUFFER_COUNT = 1000;
    static constexpr int READ_TIMEOUT_MS = 1;
    static constexpr int KERNEL_BUFFER_SIZE = 0x200000;
    static constexpr unsigned int RETRY_DELAY_MS = 1000;
    static constexpr const char* THREAD_NAME = "QOR-PcapInIf";

    PcapNetInputIf();
    ~PcapNetInputIf() override;

    void Start() override;
    void Stop() override;
    bool Configure(const std::string& interfaceName, const Zu::CIpAddress& destination, unsigned int port) override;
    Counters_t GetCounters() override;
    void ResetCounters() override;

    // True while the interface is open and capturing.
    bool IsOpen() const;

    // What the capture makes of pcap_activate's result: errors fail the open; warnings (such as
    // promiscuous mode not being supported) are logged and the capture goes on.
    static bool AcceptActivation(pcap_t* handle, int status);

    // One frame as libpcap hands it to the capture thread: copied into a buffer of the pool and
    // given to the subscribers. Public so that frames can be fed without an interface.
    void OnPacket(const pcap_pkthdr& header, const unsigned char* bytes);

private:
    // Body of the capture thread: one open and capture loop. False once Stop has begun.
    bool CaptureStep();
    // An activated and filtered handle on the configured interface, installed as m_pHandle;
    // null when it cannot be opened or Stop has begun.
    pcap_t* OpenInterface();
    static void HandlePacket(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes);
    // Under m_StateLock.
    void ResetCountersLocked();
    void CloseHandleLocked();

    std::unique_ptr<Qor::BufferPool> m_pBufferPool;
    std::unique_ptr<Zu::CThread> m_pThread;

    std::mutex m_RunLock;
    std::mutex m_ConfigureLock;
    mutable std::mutex m_StateLock;
    pcap_t* m_pHandle;
    std::string m_Filter;
    std::string m_InterfaceName;
    uint64_t m_DropBase;
    // Written under m_StateLock; the capture thread also reads it between steps.
    std::atomic<bool> m_Stopping;

    std::atomic<uint64_t> m_Packets;
    std::atomic<uint64_t> m_Bytes;
};

#endif
