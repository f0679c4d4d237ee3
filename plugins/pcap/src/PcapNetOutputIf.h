#ifndef PCAP_NET_OUTPUT_IF_H
#define PCAP_NET_OUTPUT_IF_H

// The raw-Ethernet output of one network interface over libpcap: every frame is handed to the
// precise scheduler and sent on the interface at the time written in it.
//
// Sending: the scheduler hands the output its frames in batches, which go to the packet socket
// of the pcap handle with one sendmmsg call. When the interface's root queueing discipline paces
// by departure time (fq, or etf with its clock), each frame carries its time (SO_TXTIME) and is
// handed over up to one and a half wake periods ahead, so the kernel sends it at that time;
// otherwise a batch goes out at once, within half a wake period of its frames' times. Install fq
// on an output interface to get departures paced to the microsecond:
//   tc qdisc replace dev <interface> root fq flow_limit 1000
// (the flow limit covers a millisecond of frames at several Gbit/s; fq's default of 100 drops
// beyond about 1 Gbit/s). The discipline is looked at on every ConfigureIf. The kernel holds a
// frame to its time on its own clock, which a time namespace's offset does not move: a process
// in one (a container's, or the tests' shifted clocks) takes the offset off each departure time,
// or fq would drop every frame as too far ahead, or send it at once as long past.
//
// Configuration state as the subscribers see it: 1 at the start of every ConfigureIf, 0 once
// the interface is open, 2 when the output goes away. When the interface cannot be opened the
// state stays 1 (not configured, do not send) until a later ConfigureIf succeeds, and every
// frame sent meanwhile is dropped and reported to the overflow subscribers like a late one,
// so the owner's drop count shows what never reached the wire.
//
// Reconfiguring and going away wait for the frames already handed to the scheduler, so they
// leave before the handle closes; but never longer than the teardown wait (the scheduler's
// MAX_LEAD and a margin, plus a wake period): nothing an output rightly queued is due later, so
// what is still queued then was due wrongly far ahead and would hold the server's stop or an
// interface's removal as long as its error. Those frames are taken back from the scheduler and
// counted as dropped, like late ones. A frame the scheduler refuses (no transmit thread could be
// made) is counted as dropped at once, so the wait never counts on it.
//
// A frame the kernel refuses is lost alone. The first refusal after a quiet second prints
// "Failed to transmit data."; the ones after it are counted and summarised once a second
// ("Failed to transmit data: N frames refused since the last report.").

#include "QorNetOutput.h"
#include "QorPreciseScheduler.h"

#include "ZuSlice.h"

#include <atomic>
#include <cstdint>
#include <linux/net_tstamp.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

typedef struct pcap pcap_t;

class PcapNetOutputIf : public Qor::NetOutputIf
{
public:
    static constexpr unsigned long DEFAULT_TIMEOUT = 10000; // µs of lateness
    static constexpr int SNAPSHOT_LENGTH = 8192;
    static constexpr uint64_t FAILURE_SUMMARY_PERIOD = 1000000; // µs
    // µs. The margin covers a transmit thread that hands on a frame due at the bound a little
    // late on a busy machine.
    static constexpr uint64_t DEFAULT_TEARDOWN_WAIT = Qor::PreciseScheduler::MAX_LEAD + 100000;

    PcapNetOutputIf();
    ~PcapNetOutputIf() override;

    void SendFrame(const Qor::EthFrame& frame) override;
    void ConfigureIf(const std::string& interfaceName) override;
    void SetTimeout(unsigned long timeout) override;
    void SetSocketSendBufferSize(int size) override;

    // Returns once every frame handed to SendFrame has been sent or dropped; frames still
    // queued after the teardown wait (and a wake period) are taken back and counted as dropped.
    void WaitForPendingFrames();
    // The teardown wait, µs (DEFAULT_TEARDOWN_WAIT; tests shorten it).
    void SetTeardownWait(uint64_t wait);

    // True while an interface is open for injection.
    bool IsOpen() const;
    // True while frames carry their departure time to the kernel (see above).
    bool IsPacedByKernel() const;
    // How often refused frames are summarised, µs (a second by default).
    void SetFailureSummaryPeriod(uint64_t period);

    // The clock by which the root queueing discipline of an interface (by index, in the
    // calling thread's namespace) holds frames to their departure time, and for etf how long
    // before that time it wants them (ns); -1 when it does not pace (or cannot be read).
    static int GetPacingClock(unsigned int interfaceIndex, int64_t& leadNs);
    // What this process's time namespace adds to `clock` (ns): 0 outside one, and for the clocks
    // a namespace does not shift.
    static int64_t GetTimeNamespaceShift(int clock);

private:
    // Runs on a precise scheduler's thread: the frames of one flow due now, in order. The flows
    // (one per IPv4 UDP destination) may run on several threads at once.
    void TransmitBatch(Qor::PreciseScheduler::Frame_t* frames, unsigned int count, Qor::Micros_t taken);
    void ReportFailures(unsigned int failed, uint64_t now);
    void CloseHandle();

    // Guards the handle: the transmit step sends under it and closing takes it, so no frame
    // ever reaches a handle that is being closed.
    mutable std::mutex m_HandleLock;
    pcap_t* m_pHandle;
    int m_PacingClock;     // -1: no departure times
    int64_t m_PacingLeadNs; // etf's delta
    int64_t m_PacingShiftNs; // the time namespace's offset of the pacing clock
    std::atomic<bool> m_Paced;
    std::atomic<uint64_t> m_PendingFrames;
    std::atomic<unsigned long> m_Timeout;
    std::atomic<int> m_SendBufferSize;
    std::atomic<uint64_t> m_FailureSummaryPeriod;
    std::atomic<uint64_t> m_TeardownWait;

    // The transmit step's own, under m_HandleLock.
    struct Control
    {
        alignas(cmsghdr) unsigned char m_Data[CMSG_SPACE(sizeof(uint64_t))];
    };
    mmsghdr m_Messages[Qor::PreciseScheduler::MAX_BATCH];
    iovec m_Vectors[Qor::PreciseScheduler::MAX_BATCH];
    Control m_Control[Qor::PreciseScheduler::MAX_BATCH];
    uint64_t m_LastFailureLine;
    uint64_t m_UnreportedFailures;
    bool m_FailureLineShown;
};

#endif
