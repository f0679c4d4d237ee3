#ifndef PCAP_NET_OUTPUT_IF_H
#define PCAP_NET_OUTPUT_IF_H

// The raw-Ethernet output of one network interface over libpcap: every frame is handed to the
// precise scheduler and injected on the interface at the time written in it.
//
// Configuration state as the subscribers see it: 1 at the start of every ConfigureIf, 0 once
// the interface is open, 2 when the output goes away. When the interface cannot be opened the
// state stays 1 (not configured, do not send) until a later ConfigureIf succeeds, and every
// frame sent meanwhile is dropped and reported to the overflow subscribers like a late one,
// so the owner's drop count shows what never reached the wire.

#include "QorNetOutput.h"

#include "ZuSlice.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

typedef struct pcap pcap_t;

class PcapNetOutputIf : public Qor::NetOutputIf
{
public:
    static constexpr unsigned long DEFAULT_TIMEOUT = 10000; // µs of lateness
    static constexpr int SNAPSHOT_LENGTH = 8192;

    PcapNetOutputIf();
    ~PcapNetOutputIf() override;

    void SendFrame(const Qor::EthFrame& frame) override;
    void ConfigureIf(const std::string& interfaceName) override;
    void SetTimeout(unsigned long timeout) override;
    void SetSocketSendBufferSize(int size) override;

    // Returns once every frame handed to SendFrame has been sent or dropped.
    void WaitForPendingFrames();

    // True while an interface is open for injection.
    bool IsOpen() const;

private:
    // Runs on the precise scheduler's thread, `lateness` µs after the frame's time.
    void TransmitFrame(const Zu::CSlice<unsigned char>& data, unsigned long lateness);
    void CloseHandle();

    // Guards the handle: the transmit step injects under it and closing takes it, so no frame
    // ever reaches a handle that is being closed.
    mutable std::mutex m_HandleLock;
    pcap_t* m_pHandle;
    std::atomic<uint64_t> m_PendingFrames;
    std::atomic<unsigned long> m_Timeout;
    std::atomic<int> m_SendBufferSize;
};

#endif
