#ifndef SRT_RECEIVE_H
#define SRT_RECEIVE_H

// The worker of an SRT source: it owns the plug-in's SRT transport-stream input, collects its
// settings (SrtSettings), decides in one step (UpdateInput) whether the input must exist, be
// configured again, started or stopped, polls the input's status and bitrate every second and
// hands them on, and passes the input's packets (a message's packets in one call), RTP packets
// and packets-per-message reports to its subscribers.
//
// The input runs while the worker is enabled and at least one link's interface is up; it is
// always configured as a whole (a change of one link reconnects every link). Without the SRT
// module nothing is created, polled or published.
//
// Threads: setters and UpdateInput on the configuration path (one at a time); the input's
// Configure (which pauses while the plug-in rebuilds its connection) and its deletion run on
// the worker's transport work, in order, so the configuration path never waits for them; the
// polls on the schedule's thread; packets on the plug-in's receive thread. The polls stop
// (cancel and wait) before the input goes, and the input's status is read under the worker's
// lock, so no poll or reset uses an input that is being replaced or deleted; the input is
// stopped and its lists left on the configuration path before it is handed over for deletion.

#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "SrtSettings.h"
#include "TransportWork.h"

#include "QorCalculators.h"
#include "QorSrt.h"

#include "ZuSchedule.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class SrtReceive : public ReceiveWorker, public SrtSettings<Qor::SrtInputConfig_t, SrtReceive>
{
    friend class SrtSettings<Qor::SrtInputConfig_t, SrtReceive>;

public:
    static constexpr unsigned int POLL_PERIOD_MS = 1000;

    SrtReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module);
    ~SrtReceive() override;

    void SetRtpTunnelMode(Qor::SrtRtpPassthrough_e mode);
    // The interface link state of one link (any id); the overall state is up while any is.
    using ReceiveWorker::SetLinkStatus;
    void SetLinkStatus(Common::LinkStatus_e status, unsigned long id);

    // Applies the receive state, the link state and the settings; force rebuilds a running
    // input as a new object.
    void UpdateInput(bool force);
    void Start();
    void Stop();
    void ResetStatistics();
    void ResetLinkStatistics(unsigned long id);
    Qor::SrtInputStatus_t GetStatus();
    // The polls (the timers call them; tests may too).
    void UpdateSrtStatus();
    void UpdateBitrateStatus();

    bool HasInput() const;
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }

    // The packets of each received message, in one call.
    SRT_WORKER_LIST(TsPackets, void(const Qor::TsPacketSpan&), m_TsPacketDelegate)
    SRT_WORKER_LIST(InputStatus, void(unsigned long), m_InputStatusDelegate)
    SRT_WORKER_LIST(SrtStatus, void(const Qor::SrtInputStatus_t&), m_SrtStatusDelegate)
    SRT_WORKER_LIST(TpPerSrt, void(unsigned long), m_TpPerSrtDelegate)
    SRT_WORKER_LIST(RtpPacket, void(const Qor::RtpPacket&), m_RtpPacketDelegate)

private:
    void ApplyInput() override;
    void MarkConfigDirty()
    {
        MarkDirty();
    }
    void CreateInput();
    void TearDown();
    void ConfigureAndStart();

    void PutTsPackets(const Qor::TsPacketSpan& packets);
    void PutRtpPacket(const Qor::RtpPacket& packet);
    void UpdateTpPerSrtStatus(unsigned long count);

    std::shared_ptr<Qor::SrtModule> m_Module;
    // The input runs (the last apply step wanted it).
    bool m_Running;
    bool m_Force;
    std::map<unsigned long, Common::LinkStatus_e> m_LinkStatusMap;

    // The input and the status record it fills; the pointer changes only on the configuration
    // path, with both polls stopped.
    mutable std::mutex m_InputMutex;
    std::shared_ptr<Qor::SrtTsInput> m_Input;
    Qor::SrtInputStatus_t m_SrtStatus;

    Qor::BitrateCalculator m_BitrateCalculator;
    std::atomic<bool> m_LastPacketWasRtp;
    // The tunnel mode the input was configured with (the bitrate poll reads it).
    std::atomic<bool> m_TunnelApplied;

    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_TsPacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_InputStatusDelegate;
    ConcurrentDelegate<void(const Qor::SrtInputStatus_t&)> m_SrtStatusDelegate;
    ConcurrentDelegate<void(unsigned long)> m_TpPerSrtDelegate;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_RtpPacketDelegate;

    RepeatingTimer m_BitrateTimer;
    RepeatingTimer m_StatusTimer;
    TransportWork m_Work;
};

#endif
