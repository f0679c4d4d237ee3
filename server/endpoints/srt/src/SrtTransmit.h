#ifndef SRT_TRANSMIT_H
#define SRT_TRANSMIT_H

// The worker of an SRT destination: it owns the plug-in's SRT transport-stream output, collects
// its settings (SrtSettings), creates and configures the output on enable (SetTransmitState),
// applies later changes in one step (ResetOutput), polls the output's status every second and
// hands it on, and passes the route's packets to the output.
//
// Packets per SRT message follow PacketsPerMessage: the route's count in automatic mode (also
// when the record leaves the mode unset), the record's in manual mode; a count of 0 is never
// applied, so the output keeps its own (7) until a usable count arrives.
//
// Threads: setters, SetTransmitState and ResetOutput on the configuration path; the output's
// Configure (which pauses while the plug-in rebuilds its connection) and its deletion on the
// worker's transport work, in order, so the configuration path never waits for them; the
// status poll on the schedule's thread; packets and the route's count on the route's producing
// thread. Sends and count changes use the output under the worker's output lock; the poll
// stops (cancel and wait) before the output goes and reads it under the same lock; Configure
// runs outside it, so packets never wait for a reconfiguration.

#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "PacketsPerMessage.h"
#include "SrtSettings.h"
#include "TransportWork.h"

#include "QorSrt.h"
#include "QorTsPacket.h"

#include "ZuSchedule.h"

#include <atomic>
#include <memory>
#include <mutex>

class SrtTransmit : public SrtOutputSettings<SrtTransmit>
{
    friend class SrtSettings<Qor::SrtOutputConfig_t, SrtTransmit>;

public:
    static constexpr unsigned int POLL_PERIOD_MS = 1000;
    // The most transport-stream packets one SRT message carries (1316 bytes), and the plug-in
    // output's own count before any is given.
    static constexpr uint64_t MAX_TS_PACKETS = 7;

    SrtTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module);
    ~SrtTransmit();

    SrtTransmit(const SrtTransmit&) = delete;
    SrtTransmit& operator=(const SrtTransmit&) = delete;

    // Packets per message: the record's mode and count, and the route's count. Each applies a
    // changed count in force to the output at once.
    void SetTsPacketsAuto(bool automatic);
    void SetTsPackets(uint64_t count);
    void SetTsPacketsNow(uint64_t count);
    // The count the output uses (never 0).
    uint64_t GetTsPacketsInForce() const
    {
        return m_PacketsPerMessage.InForce();
    }

    // 1 creates and configures the output, 2 drops it and reports a last status.
    void SetTransmitState(Common::Enable_e state);
    Common::Enable_e GetTransmitState() const
    {
        return m_TransmitState;
    }
    // Configures the output again when its settings changed (or when forced).
    void ResetOutput(bool force);
    bool IsOutputDirty() const
    {
        return m_ConfigDirty;
    }
    void ResetStatistics();
    void ResetLinkStatistics(unsigned long id);
    Qor::SrtOutputStatus_t GetStatus();
    void UpdateSrtStatus();

    // The route's packet; dropped while there is no output.
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time);
    // The packets of one datagram: one lock and one call into the output.
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time);

    bool HasOutput() const;
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }

    SRT_WORKER_LIST(SrtStatus, void(const Qor::SrtOutputStatus_t&), m_SrtStatusDelegate)

private:
    void MarkConfigDirty()
    {
        m_ConfigDirty = true;
    }
    std::shared_ptr<Qor::SrtTsOutput> TakeOutput();
    void ApplyPacketsPerMessage(uint64_t count);

    std::shared_ptr<Qor::SrtModule> m_Module;
    Common::Enable_e m_TransmitState;
    bool m_ConfigDirty;
    PacketsPerMessage m_PacketsPerMessage;

    mutable std::mutex m_OutputMutex;
    std::shared_ptr<Qor::SrtTsOutput> m_Output;
    Qor::SrtOutputStatus_t m_OutputStatus;

    ConcurrentDelegate<void(const Qor::SrtOutputStatus_t&)> m_SrtStatusDelegate;
    RepeatingTimer m_StatusTimer;
    TransportWork m_Work;
};

#endif
