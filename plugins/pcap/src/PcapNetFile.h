#ifndef PCAP_NET_FILE_H
#define PCAP_NET_FILE_H

// Ethernet frames read from, or written to, a libpcap capture file, one per call. Reading
// measures the file's duration when it is opened (unless the caller knows it), keeps the time
// of the packet last read as the position, and seeks by time from the start. Files of bare IP
// packets (link type "RAW") come out as Ethernet frames with a made-up header: zero addresses,
// type IPv4, and the multicast MAC address of an IPv4 multicast destination.
//
// Read, Write, SeekBegin, GetPosition, GetDuration, ConfigureFile and Close may be called from
// different threads: they take one lock, so a seek and a read never use the file at once.
// StopParsingFile is meant for another thread than the ConfigureFile whose duration scan it
// ends, and takes a lock of its own.

#include "QorNetInput.h"

#include "ZuUncopyable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/time.h>

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

// a - b, with the microseconds brought back into range where the subtraction leaves them out.
timeval CalculateTimeDiff(timeval a, timeval b);
long TimeValToMilliseconds(const timeval& t);
long TimeValToMicroseconds(const timeval& t);

class PcapNetFile : public Qor::NetFile, private Zu::CUncopyable
{
public:
    static constexpr unsigned int MAX_PACKET_SIZE = 9022;

    PcapNetFile();
    ~PcapNetFile() override;

    bool ConfigureFile(const std::string& path, NetFileMode_e mode, unsigned long durationMs) override;
    uint64_t GetParseProgress() override;
    void StopParsingFile() override;
    unsigned long GetDuration() override;
    unsigned long GetPosition() override;
    void SeekBegin(unsigned long ms) override;
    // False at the end of the file, for a packet that is truncated or too long, and for a frame
    // whose buffer cannot hold the packet (the packet is then skipped).
    bool Read(Qor::EthFrame& frame) override;
    void Write(const Qor::EthFrame& frame) override;

    // Closes the file being read, or completes the file being written.
    void Close();

private:
    void CloseLocked();
    unsigned long GetPositionLocked();
    void ScanDuration(unsigned long durationMs);

    std::mutex m_Lock;
    NetFileMode_e m_Mode;
    std::string m_Path;
    pcap_t* m_pHandle;
    pcap_dumper_t* m_pDumper;
    unsigned long m_Duration;
    timeval m_FirstTime;
    timeval m_CurrentTime;
    bool m_Ready;
    int m_Raw;

    std::atomic<uint64_t> m_ParseProgress;
    std::atomic<bool> m_Parsing;
    std::mutex m_ParseLock;
    std::condition_variable m_ParseDone;
    bool m_ScanRunning;
};

#endif
